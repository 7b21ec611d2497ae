// A window session started while a run of the same build folder is live: its
// scripts/run-local refuses to start over that run, and the session fails with
// run-local's words naming it instead of waiting for a window that never comes.
// A copy of sleep in a build folder of the test's own stands in for the live
// run's application; WebKitWebDriver needs no display to get that far.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";
import { openWindow } from "./windowSession.mjs";

const onPath = (tool) => {
  try {
    return execFileSync("sh", ["-c", `command -v ${tool}`], { encoding: "utf8" }).trim();
  } catch {
    return "";
  }
};

describe("a window session beside a live run", () => {
  it("fails naming the live run instead of waiting for its window", async (t) => {
    if (!onPath("WebKitWebDriver")) {
      t.skip("WebKitWebDriver is not installed (scripts/setup installs it)");
      return;
    }
    const build = realpathSync(mkdtempSync(join(tmpdir(), "corvanthel-window-beside-")));
    const app = join(build, "run-home", "corvanthel-desktop-corvanthel");
    mkdirSync(join(build, "run-home"));
    copyFileSync(onPath("sleep"), app);
    const live = spawn(app, ["300"], { stdio: "ignore" });
    try {
      writeFileSync(
        join(build, "run-home", "instance"),
        `pid=${live.pid}\napp=${app}\nhome=${build}\nruntime=${build}\nprogram=${app}\n`,
      );
      await assert.rejects(
        openWindow(app, { name: "window-beside-live", env: { CORVANTHEL_BUILD_DIR: build } }),
        new RegExp(`scripts/run-local ended \\(status 1\\) before the window came:[^]*a run of this checkout is live \\(process ${live.pid}\\)`),
      );
      assert.equal(live.exitCode, null, "the live run's application was stopped");
    } finally {
      live.kill();
      rmSync(build, { recursive: true, force: true });
    }
  });
});
