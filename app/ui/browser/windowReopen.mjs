// The application's own window closed while a browser sign-in waits: the
// window hides, the process goes on waiting and says so on its terminal, and a
// second launch or a link shows the same window again, the sign-in still
// waiting in it. The browser is a stand-in that records the link it is handed
// and opens nothing, so the sign-in waits for an answer that never comes.
// Run inside a display and a session bus (app/tests/window_reopen_test.sh).
// Usage: node windowReopen.mjs APPLICATION WINDOW_CLOSE_TOOL

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildDir, repoRoot } from "./testHost.mjs";
import { openWindow } from "./windowSession.mjs";

const SIGN_IN = "Continue with a sign-in method";
const STILL_WAITING = "still waiting for the browser sign-in to come back";

// Each way a user brings the window back: what scripts/run is given.
const WAYS_BACK = [
  { name: "a second launch", args: [] },
  { name: "a link", args: ["corvanthel://recovery"] },
];

async function until(test, what, timeout = 20_000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`no ${what} within ${timeout} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

function runScript(args) {
  return new Promise((done, fail) => {
    const child = spawn("bash", [join(repoRoot, "scripts/run"), ...args], { stdio: "inherit" });
    child.once("exit", (code) => (code === 0 ? done() : fail(new Error(`scripts/run ${args.join(" ")} ended with ${code}`))));
  });
}

async function main() {
  const [application, tool] = process.argv.slice(2);
  if (!application || !tool) throw new Error("usage: node windowReopen.mjs APPLICATION WINDOW_CLOSE_TOOL");
  const browser = mkdtempSync(join(tmpdir(), "corvanthel-stand-in-browser-"));
  const opened = join(browser, "opened");
  writeFileSync(join(browser, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> ${JSON.stringify(opened)}\n`, {
    mode: 0o700,
  });
  const window = await openWindow(application, {
    name: "window-reopen",
    env: { PATH: `${browser}:${process.env.PATH}` },
  });
  const d = window.driver;
  // While the sign-in waits, the page holds its buttons disabled.
  const signInWaits = () =>
    d.script(
      "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === arguments[0] && b.disabled);",
      [SIGN_IN],
    );
  try {
    await d.waitForText("Create private account", { timeout: 60_000 });
    await d.click("button", "Choose how to continue");
    await d.click("button", SIGN_IN);
    await until(() => existsSync(opened) && readFileSync(opened, "utf8").includes("://"), "link handed to the browser");
    await until(signInWaits, "sign-in waiting in the page");

    const instance = readFileSync(join(buildDir, "run-home/instance"), "utf8");
    const pid = Number(/^pid=(\d+)$/m.exec(instance)?.[1]);
    assert.ok(pid > 0, `no application process in ${instance}`);
    const windowState = () => execFileSync(tool, ["state", String(pid)], { encoding: "utf8" }).trim();
    assert.equal(windowState(), "shown");

    for (const way of WAYS_BACK) {
      const said = window.stderr.lines.filter((line) => line.includes(STILL_WAITING)).length;
      execFileSync(tool, ["close", String(pid)]);
      await until(() => windowState() === "hidden", `hidden window before ${way.name}`);
      await until(
        () => window.stderr.lines.filter((line) => line.includes(STILL_WAITING)).length > said,
        `terminal line on what the application waits for, before ${way.name}`,
      );
      assert.ok(existsSync(`/proc/${pid}`), `the application ended when its window closed, before ${way.name}`);

      await runScript(way.args);
      await until(() => windowState() === "shown", `window shown again by ${way.name}`);
      assert.ok(await signInWaits(), `the page no longer waits for the sign-in after ${way.name}`);
      console.log(`the window came back by ${way.name}, the sign-in still waiting`);
    }
    assert.equal(readFileSync(opened, "utf8").trim().split("\n").length, 1, "the browser was opened again");
  } catch (error) {
    await window.report();
    throw error;
  } finally {
    await window.close();
    rmSync(browser, { recursive: true, force: true });
  }
}

await main();
