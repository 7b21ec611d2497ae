// The application's own window under WebKitWebDriver: the application started
// through scripts/run-local with --automation (a build with the test option
// hands the session its window "main"), and a driver over that session with the
// same interface as the browser walk's. The window writes every call and its
// answer's kind to CORVANTHEL_AUTOMATION_REPORTS. Run inside a display and a
// session bus.

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { artefactDir } from "./harness.mjs";
import { callsSettled } from "./newcomerRoad.mjs";
import { repoRoot } from "./testHost.mjs";
import { errorLinesInPage } from "./walkDriver.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export function freePort() {
  return new Promise((done) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// A command the driver leaves unanswered (its window gone, say) fails after
// `timeout` instead of holding the run.
export async function webdriver(base, method, path, body, timeout = 120_000) {
  const reply = await fetch(base + path, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeout),
  });
  const answer = await reply.json();
  if (!reply.ok) {
    throw new Error(`${method} ${path}: ${answer.value?.error}: ${answer.value?.message}`);
  }
  return answer.value;
}

// Runs in the page: finds the first element of `role` whose accessible name
// matches, inside the region named `within`. Names are read the simple way the
// page gives them: aria-label, aria-labelledby, a wrapping or pointing label,
// else the element's own text.
const PRELUDE = `
const norm = (text) => (text ?? "").replace(/\\s+/g, " ").trim();
const matches = (text, spec) => {
  text = norm(text);
  if (spec.regex) return new RegExp(spec.regex, spec.flags).test(text);
  return spec.exact ? text === norm(spec.text) : text.toLowerCase().includes(norm(spec.text).toLowerCase());
};
const byIds = (ids) => ids.split(/\\s+/).map((id) => document.getElementById(id)?.innerText ?? "").join(" ");
const nameOf = (el) => {
  if (el.getAttribute("aria-label")) return el.getAttribute("aria-label");
  if (el.getAttribute("aria-labelledby")) return byIds(el.getAttribute("aria-labelledby"));
  if (el.labels && el.labels.length) {
    return [...el.labels].map((label) => {
      const copy = label.cloneNode(true);
      copy.querySelectorAll("input, select, textarea").forEach((field) => field.remove());
      return copy.innerText ?? copy.textContent;
    }).join(" ");
  }
  const copy = el.cloneNode(true);
  copy.querySelectorAll("[aria-hidden=true]").forEach((hidden) => hidden.remove());
  return copy.textContent;
};
const SELECTORS = {
  button: "button, [role=button], input[type=button], input[type=submit]",
  checkbox: "input[type=checkbox], [role=checkbox]",
  option: "option",
  heading: "h1, h2, h3, h4, h5, h6, [role=heading]",
  textbox: "textarea, input:not([type]), input[type=text], input[type=password], [role=textbox]",
  link: "a[href], [role=link]",
  region: "section[aria-label], section[aria-labelledby], [role=region]",
  navigation: "nav, [role=navigation]",
  field: "input, select, textarea",
};
const visible = (el) => el.tagName === "OPTION" || el.getClientRects().length > 0;
`;

const FIND = `
const [role, name, within] = arguments;
${PRELUDE}
let scope = document;
if (within) {
  scope = [...document.querySelectorAll(SELECTORS.region)].find((el) => visible(el) && matches(nameOf(el), within));
  if (!scope) return null;
}
return [...scope.querySelectorAll(SELECTORS[role] ?? role)].find((el) => visible(el) && matches(nameOf(el), name)) ?? null;
`;

const TEXT = `
const [within] = arguments;
${PRELUDE}
let scope = document.body;
if (within) {
  scope = [...document.querySelectorAll(SELECTORS.region)].find((el) => visible(el) && matches(nameOf(el), within));
  if (!scope) return null;
}
return scope.innerText;
`;

// Runs in the page: some shown element's text matches the pattern, as a
// pattern for a line is matched in the browser.
const MATCHES_ELEMENT = `
const [within, pattern] = arguments;
${PRELUDE}
let scope = document.body;
if (within) {
  scope = [...document.querySelectorAll(SELECTORS.region)].find((el) => visible(el) && matches(nameOf(el), within));
  if (!scope) return false;
}
const re = new RegExp(pattern.regex, pattern.flags);
return [...scope.querySelectorAll("*")].some((el) => visible(el) && re.test(norm(el.textContent)));
`;

const spec = (text, exact = true) =>
  text instanceof RegExp ? { regex: text.source, flags: text.flags } : { text, exact };

// The driver over a WebDriver session on the application's window.
export function windowDriver({ base, session, reports, stderr }) {
  const at = `/session/${session}`;
  const run = (script, args) => webdriver(base, "POST", `${at}/execute/sync`, { script, args });
  const until = async (test, what, timeout = 30_000) => {
    const deadline = Date.now() + timeout;
    for (;;) {
      const value = await test();
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`no ${what} within ${timeout} ms`);
      await new Promise((resolve) => setTimeout(resolve, 150));
    }
  };
  const find = (role, name, options = {}) =>
    run(FIND, [role, spec(name, options.exact ?? true), options.within ? spec(options.within) : null]);
  const element = (role, name, options) =>
    until(() => find(role, name, options), `${role} "${name}"${options?.within ? ` in ${options.within}` : ""}`);
  const id = (found) => {
    if (found?.[ELEMENT] === undefined) throw new Error(`not an element: ${JSON.stringify(found)}`);
    return found[ELEMENT];
  };
  const textOf = (within) => run(TEXT, [within ? spec(within) : null]);
  const hasText = (text, within) =>
    text instanceof RegExp
      ? run(MATCHES_ELEMENT, [within ? spec(within) : null, spec(text)])
      : textOf(within).then((all) => all !== null && all.replace(/\s+/g, " ").includes(text));
  return {
    kind: "window",
    // A script run in the page, for what no control on it does.
    script: run,
    async go(destination) {
      const button = await until(
        () => run(`return [...document.querySelectorAll("nav button")].find((b) => b.querySelector(".nav-name")?.textContent === arguments[0]) ?? null;`, [destination]),
        `the ${destination} button`,
      );
      await webdriver(base, "POST", `${at}/element/${id(button)}/click`, {});
      await until(
        () => run(`return document.querySelector('nav button[aria-current="page"]')?.innerText.includes(arguments[0]);`, [destination]),
        `${destination} marked current`,
      );
    },
    async click(role, name, options = {}) {
      const found = await element(role, name, options);
      await until(() => run("return !arguments[0].disabled;", [found]), `${name} enabled`);
      await webdriver(base, "POST", `${at}/element/${id(found)}/click`, {});
    },
    async fill(label, value, options = {}) {
      const found = await element("field", label, options);
      await webdriver(base, "POST", `${at}/element/${id(found)}/clear`, {});
      await webdriver(base, "POST", `${at}/element/${id(found)}/value`, { text: value });
    },
    async check(label, options = {}) {
      const found = await element("checkbox", label, options);
      if (!(await run("return arguments[0].checked;", [found]))) {
        await webdriver(base, "POST", `${at}/element/${id(found)}/click`, {});
      }
    },
    async select(label, option, options = {}) {
      const found = await element("field", label, options);
      await run(
        `const [field, option] = arguments;
         const index = option.index ?? [...field.options].findIndex((o) => o.textContent.trim() === option.label);
         field.selectedIndex = index;
         field.dispatchEvent(new Event("change", { bubbles: true }));`,
        [found, option],
      );
    },
    waitForText: (text, options = {}) =>
      until(
        async () => (options.gone ? !(await hasText(text, options.within)) : hasText(text, options.within)),
        `text ${text}${options.gone ? " gone" : ""}`,
        options.timeout ?? 30_000,
      ),
    has: async (role, name, options = {}) => (await find(role, name, options)) !== null,
    value: async (role, name, options = {}) => run("return arguments[0].value;", [await element(role, name, options)]),
    readText: async (css, options = {}) =>
      (
        await run(
          `const [css, within] = arguments; const root = within ?? document; return root.querySelector(css)?.innerText ?? "";`,
          [css, options.within ? await element("region", options.within) : null],
        )
      ).trim(),
    pageText: () => textOf(null),
    errorLines: () => run(`return (${errorLinesInPage.toString()})();`, []),
    settle: () => callsSettled(reports),
    reports: () => reports.reports,
    unbound: () => reports.reports.find((report) => report.unbound !== undefined)?.unbound ?? [],
    violations: () => stderr.lines.filter((line) => line.includes("content policy violation")),
    async deliverLink(url) {
      await new Promise((done, fail) => {
        const child = spawn("bash", [join(repoRoot, "scripts/run"), url], { stdio: "inherit" });
        child.once("exit", (code) => (code === 0 ? done() : fail(new Error(`scripts/run ${url} ended with ${code}`))));
      });
    },
    async snapshot(name) {
      const png = await webdriver(base, "GET", `${at}/screenshot`, undefined, 20_000);
      writeFileSync(join(artefactDir, `${name}.png`), Buffer.from(png, "base64"));
    },
  };
}

// Follows the reports file as the window appends to it.
function followReports(path) {
  const holder = { reports: [] };
  let read = 0;
  const timer = setInterval(() => {
    if (!existsSync(path)) return;
    const text = readFileSync(path, "utf8");
    const end = text.lastIndexOf("\n") + 1;
    for (const line of text.slice(read, end).split("\n")) {
      if (line !== "") holder.reports.push(JSON.parse(line));
    }
    read = end;
  }, 50);
  holder.stop = () => clearInterval(timer);
  return holder;
}


// Rejects once the run's launcher notes at `path` that scripts/run-local
// ended, with its status and its last lines in `stderr`; `stop` ends the watch.
function whenRunEnds(path, stderr) {
  let stopped = false;
  const ended = (async () => {
    while (!stopped) {
      if (existsSync(path)) {
        const status = readFileSync(path, "utf8").trim();
        // Its last lines come through the driver's output a moment after.
        await new Promise((resolve) => setTimeout(resolve, 300));
        const said = stderr.lines.slice(-10).join("\n");
        throw new Error(`scripts/run-local ended (status ${status}) before the window came:\n${said}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  })();
  return { ended, stop: () => (stopped = true) };
}

// Starts WebKitWebDriver and, through it, APPLICATION under scripts/run-local
// with --automation, `env` added to the run's environment; resolves to the
// driver on its window once the session stands, and rejects at once when
// scripts/run-local ends before that (a live run of the same build folder
// refuses it, naming that run). `close` ends the session and the run
// (scripts/run-local, ended, stops everything it started); `report` keeps a
// snapshot and the last lines and calls after a failure.
export async function openWindow(application, { name, env = {} }) {
  mkdirSync(artefactDir, { recursive: true });
  const work = join(tmpdir(), `corvanthel-${name}-${process.pid}`);
  mkdirSync(work, { recursive: true });
  const reportsPath = join(work, "reports.jsonl");
  const runPidPath = join(work, "run.pid");
  const runEndedPath = join(work, "run.ended");
  // WebKitWebDriver starts its browser binary with no arguments of ours but
  // the capability's: this launcher puts scripts/run-local in front. The
  // driver waits for a browser that never comes when run-local ends first, so
  // the launcher notes its end.
  const launcher = join(work, "launch");
  writeFileSync(
    launcher,
    // In a session of its own, so the driver's ending it does not cut its clean-up short.
    `#!/bin/sh\nsetsid bash ${JSON.stringify(join(repoRoot, "scripts/run-local"))} ${JSON.stringify(application)} "$@" &\n` +
      `echo $! > ${JSON.stringify(runPidPath)}\nwait $!\n` +
      `echo $? > ${JSON.stringify(`${runEndedPath}.new`)} && mv ${JSON.stringify(`${runEndedPath}.new`)} ${JSON.stringify(runEndedPath)}\n`,
    { mode: 0o700 },
  );
  const port = await freePort();
  const stderr = { lines: [] };
  const service = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: {
      ...process.env,
      CORVANTHEL_PRESENCE_APPROVER: "/bin/true",
      CORVANTHEL_AUTOMATION_REPORTS: reportsPath,
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  for (const stream of [service.stdout, service.stderr]) {
    let pending = "";
    stream.on("data", (chunk) => {
      pending += chunk;
      const lines = pending.split("\n");
      pending = lines.pop();
      for (const line of lines) {
        stderr.lines.push(line);
        if (process.env.CORVANTHEL_WALK_VERBOSE) console.error(line);
      }
    });
  }
  const base = `http://127.0.0.1:${port}`;
  const reports = followReports(reportsPath);
  const runPid = () => (existsSync(runPidPath) ? Number(readFileSync(runPidPath, "utf8")) : 0);
  let session;
  const close = async () => {
    if (session) await webdriver(base, "DELETE", `/session/${session}`, undefined, 10_000).catch(() => undefined);
    reports.stop();
    service.kill();
    const pid = runPid();
    if (pid > 0) {
      try {
        process.kill(pid, "SIGTERM");
      } catch {
        // already gone
      }
      for (let waited = 0; waited < 150 && existsSync(`/proc/${pid}`); waited++) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
    rmSync(work, { recursive: true, force: true });
  };
  const report = async (snapshotName) => {
    if (session) {
      await windowDriver({ base, session, reports, stderr }).snapshot(snapshotName).catch(() => undefined);
    }
    console.error(stderr.lines.slice(-40).join("\n"));
    console.error(JSON.stringify(reports.reports.slice(-20)));
  };
  const runEnd = whenRunEnds(runEndedPath, stderr);
  try {
    for (let tries = 0; ; tries++) {
      try {
        await webdriver(base, "GET", "/status");
        break;
      } catch (error) {
        if (tries > 100) throw error;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
    const created = await Promise.race([
      webdriver(base, "POST", "/session", {
        capabilities: {
          alwaysMatch: {
            "webkitgtk:browserOptions": { binary: launcher, args: ["--automation"] },
          },
        },
      }),
      runEnd.ended,
    ]);
    runEnd.stop();
    session = created.sessionId;
    // The size the browser walk uses, so the panels lay out alike.
    await webdriver(base, "POST", `/session/${session}/window/rect`, { width: 1180, height: 860 }).catch((error) =>
      console.error(`the window keeps its size: ${error.message}`),
    );
  } catch (error) {
    runEnd.stop();
    await report(`${name}-failed`);
    await close();
    throw error;
  }
  const driver = windowDriver({ base, session, reports, stderr });
  return { driver, stderr, work, runPid, close, report: () => report(`${name}-failed`) };
}
