// A newcomer's first run the way scripts/run starts it: the local services, a
// signed copy of the bundle with the test host as its application, a home of
// its own, and no command scripted: every answer is the application's own,
// against the local fakes of the two remote services.

import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artefactDir } from "./harness.mjs";
import { openNewcomer, reachShell } from "./newcomerRun.mjs";
import { repoRoot, startBrowser } from "./testHost.mjs";

const DESTINATIONS = ["Home", "Lantrove", "Activity", "Apps", "Recovery", "Settings"];

// Programs still running whose command line names `path`.
function runningUnder(path) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const line = readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ");
      if (line.includes(path)) found.push(line);
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

describe("newcomer through scripts/run-local", () => {
  it("starts a private account, makes this computer its host, sets up a Persona and reaches the shell", async () => {
    const { page, host, violations, line, home } = await openNewcomer(browser);
    try {
      assert.ok(home, `the one line names the home: ${line}`);
      await reachShell(page, host);
      const navigation = page.getByRole("navigation", { name: "Corvanthel" });
      for (const destination of DESTINATIONS) {
        await navigation.getByRole("button", { name: destination }).waitFor();
      }
      await page.screenshot({ path: join(artefactDir, "newcomer-shell.png"), fullPage: true });

      const called = host.calls().map((call) => call.call);
      const order = [
        "desktop_connection_status",
        "start_device_native_account",
        "enroll_lantrove_host_presence",
        "refresh_device_native_session",
        "activate_first_native_lantrove_host",
        "desktop_persona_presentation",
        "activate_desktop_persona",
      ];
      let at = -1;
      for (const command of order) {
        const next = called.indexOf(command, at + 1);
        assert.ok(next > at, `${command} called after the step before it: ${called.join(", ")}`);
        at = next;
      }
      const activation = host.calls().find((call) => call.call === "activate_desktop_persona");
      assert.deepEqual(activation.args, { displayName: "Ada Newcomer", acceptedSuggestionSource: "manual" });
      assert.deepEqual(violations, []);

      // Ending the application ends the run: the agents it installed and the services stop.
      await host.close();
      assert.deepEqual(runningUnder(home), []);
      assert.deepEqual(runningUnder(join(repoRoot, "build/run-home")), []);
    } finally {
      await page.close();
    }
  });
});
