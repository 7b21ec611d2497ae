// The application's own window when its page process ends: the page comes back
// by itself within seconds, at the destination the person was on, and answers
// presses, a few times within a minute; after that the window shows a plain
// page saying what happened, whose link brings the page back, there too. The
// page process is ended as a crash ends it. The driver drops its session with
// the page, so each check after an end runs in a new session on the same
// application, through its automation address. Last, a question the page asks
// (confirm) opens a dialog titled as the application, not with the page's
// address, and the key pressed there (xdotool) is the page's answer.
// Run inside a display and a session bus (app/tests/window_page_process_test.sh).
// Usage: node windowPageProcess.mjs APPLICATION

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { buildDir } from "./testHost.mjs";
import { GATE_STEPS } from "./wholeProductWalk.mjs";
import { freePort, openWindow, webdriver, windowDriver } from "./windowSession.mjs";

const GATE = "Create private account";
// The destination the page is at after each end, the person having pressed it
// before; the first is where the walk leaves it, the others are pressed in turn.
const AT_EACH_END = ["Recovery", "Settings", "Activity"];
const RELOADING = "reloading the page";
const GIVEN_UP = "the window says so instead of reloading";
const ENDED_PAGE = "This window's page stopped";
// The ends the window meets with a reload within a minute; the next shows the plain page.
const RELOADS = 3;

// The page processes the application started, through any sandbox between them.
function pageProcesses(application) {
  const parents = new Map();
  const names = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue;
    }
    const close = stat.lastIndexOf(")");
    names.set(Number(entry), stat.slice(stat.indexOf("(") + 1, close));
    parents.set(Number(entry), Number(stat.slice(close + 2).split(" ")[1]));
  }
  const descends = (pid) => {
    for (let at = parents.get(pid); at !== undefined && at > 1; at = parents.get(at)) {
      if (at === application) return true;
    }
    return false;
  };
  return [...names].filter(([pid, name]) => name.startsWith("WebKitWebProc") && descends(pid)).map(([pid]) => pid);
}

// While the page loads again, calls into it may fail: they count as "not yet".
async function until(test, what, timeout) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await test().catch(() => false);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`no ${what} within ${timeout} ms`);
    await new Promise((resolve) => setTimeout(resolve, 150));
  }
}

// A driver of its own on the running application (the address its first
// driver gave it), with a new session on its window.
async function attach(target, window) {
  const port = await freePort();
  const service = spawn("WebKitWebDriver", [`--port=${port}`, `--target=${target}`], { stdio: "ignore" });
  const base = `http://127.0.0.1:${port}`;
  try {
    await until(() => webdriver(base, "GET", "/status"), "driver on the running application", 10_000);
    const created = await webdriver(base, "POST", "/session", {
      // Never started: with a target the driver reaches the running application.
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: "/bin/false" } } },
    });
    const reports = { reports: window.driver.reports() };
    const driver = windowDriver({ base, session: created.sessionId, reports, stderr: window.stderr });
    return { driver, stop: () => service.kill() };
  } catch (error) {
    service.kill();
    throw error;
  }
}

async function main() {
  const application = process.argv[2];
  if (!application) throw new Error("usage: node windowPageProcess.mjs APPLICATION");
  const window = await openWindow(application, { name: "window-page-process" });
  const said = (text) => window.stderr.lines.filter((line) => line.includes(text)).length;
  const shows = (d, text) => d.pageText().then((all) => (all ?? "").replace(/\s+/g, " ").includes(text));
  let attached;
  try {
    await window.driver.waitForText(GATE, { timeout: 60_000 });
    const instance = readFileSync(join(buildDir, "run-home/instance"), "utf8");
    const pid = Number(/^pid=(\d+)$/m.exec(instance)?.[1]);
    assert.ok(pid > 0, `no application process in ${instance}`);
    // The address the first driver gave the application to reach it by.
    const environment = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
    const target = environment.find((line) => line.startsWith("WEBKIT_INSPECTOR_SERVER="))?.split("=")[1];
    assert.ok(target, "the application has no automation address");
    // Ends the page process and attaches a new session; resolves to its driver.
    const endPage = async () => {
      const pages = pageProcesses(pid);
      assert.ok(pages.length > 0, "the application has no page process");
      for (const page of pages) process.kill(page, "SIGKILL");
      attached?.stop();
      attached = await attach(target, window);
      return attached.driver;
    };

    // Into the product, so the page has destinations to come back to.
    for (const step of GATE_STEPS) await step.run(window.driver);
    await window.driver.go(AT_EACH_END[0]);
    // The destination marked current once the product is shown again.
    const destinationShown = (d) =>
      d.script(
        `if (!document.querySelector('[data-testid="corvanthel-product-shell"]')) return null;
         return document.querySelector('nav [aria-current="page"] .nav-name')?.textContent ?? "";`,
        [],
      );

    for (let end = 1; end <= RELOADS; end++) {
      const ended = Date.now();
      const d = await endPage();
      const shown = await until(() => destinationShown(d), `page back after its process ended (${end})`, 30_000);
      assert.equal(shown, AT_EACH_END[end - 1], `the destination after the reload (${end})`);
      // Pressed, the page answers: the next destination becomes current.
      const next = AT_EACH_END[end] ?? AT_EACH_END[0];
      await d.go(next);
      console.log(`the page came back at ${shown} ${Date.now() - ended} ms after its process ended (${end}), and answers`);
    }
    assert.equal(said(RELOADING), RELOADS, "one terminal line per reload");
    const last = AT_EACH_END[0];

    const d = await endPage();
    await until(() => shows(d, ENDED_PAGE), "the plain page after too many ends", 20_000);
    assert.equal(said(RELOADING), RELOADS, "the page was reloaded once more within the minute");
    assert.equal(said(GIVEN_UP), 1, "no terminal line on the page given up");
    await d.click("link", "Reload the page");
    const shown = await until(() => destinationShown(d), "page back through the plain page's link", 30_000);
    assert.equal(shown, last, "the destination after the plain page's link");
    await d.go("Home");
    console.log(`after too many ends the window said so, and its link brought the page back at ${shown}`);

    // The page's questions in a dialog of the application's own: one more
    // toplevel window titled as the main one, none named after the page; the
    // key pressed there is the page's answer.
    const windows = () =>
      execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" })
        .split("\n")
        .map((line) => /^\s*(0x[0-9a-f]+) "(.*)": \(/.exec(line))
        .filter(Boolean)
        .map(([, id, name]) => ({ id, name }));
    const ours = (list) => list.filter((w) => w.name === "Corvanthel").map((w) => w.id);
    for (const { ask, key, answer } of [
      { ask: "window.confirm('Revoke this witness?')", key: "Return", answer: true },
      { ask: "window.confirm('Revoke this witness?')", key: "Escape", answer: false },
      { ask: "window.prompt('Name', 'ada')", key: "Return", answer: "ada" },
      { ask: "window.prompt('Name', 'ada')", key: "Escape", answer: null },
      { ask: "window.alert('Saved.')", key: "Return", answer: null },
    ]) {
      const before = ours(windows());
      await d.script(
        `window.answered = undefined; setTimeout(() => { window.answered = { value: ${ask} ?? null }; }, 0);`,
        [],
      );
      const shown = await until(
        async () => {
          const now = windows();
          assert.deepEqual(now.filter((w) => w.name.startsWith("JavaScript - ")), [], "a dialog is titled with the page's address");
          return ours(now).find((id) => !before.includes(id)) ?? false;
        },
        `dialog titled as the application for ${ask}`,
        10_000,
      );
      execFileSync("xdotool", ["windowfocus", "--sync", shown]);
      execFileSync("xdotool", ["key", key]);
      const answered = await until(() => d.script("return window.answered ?? null;", []), `the answer to ${ask} after ${key}`, 10_000);
      assert.equal(answered.value, answer, `the answer to ${ask} after ${key}`);
      assert.ok(!ours(windows()).includes(shown), `the dialog of ${ask} closed after ${key}`);
    }
    console.log("the page's questions opened dialogs titled as the application, which answered them");
  } catch (error) {
    if (attached) await attached.driver.snapshot("window-page-process-failed").catch(() => undefined);
    await window.report();
    throw error;
  } finally {
    attached?.stop();
    await window.close();
  }
}

await main();
