// A newcomer's first run the way scripts/run starts it: the local services, a
// signed copy of the bundle with the test host as its application, a home of
// its own, and no command scripted: every answer is the application's own,
// against the local fakes of the two remote services.

import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { repoRoot, startBrowser } from "./testHost.mjs";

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
  it("starts a private account and is offered the steps that make this computer its host", async () => {
    const { page, host, violations } = await browser.open({}, "/", {
      start: {
        launcher: ["bash", join(repoRoot, "scripts/run-local")],
        args: ["--installed"],
        // The system prompts of the presence key approve at once.
        env: { ...process.env, CORVANTHEL_PRESENCE_APPROVER: "/bin/true" },
        startTimeout: 30_000,
      },
    });
    try {
      const line = host.text.find((text) => text.startsWith("scripts/run: "));
      const home = / with the separate home (\/\S+)$/.exec(line ?? "")?.[1];
      assert.ok(home, `the one line names the home: ${line}`);

      await page.getByRole("button", { name: "Create private account" }).click();
      await page.getByRole("heading", { name: "This session cannot enable Lantrove custody" }).waitFor();
      await page.getByText("Account connection: Protected on this computer").waitFor();

      for (const panel of ["Set up local approval", "Refresh this account", "Activate protected Lantrove"]) {
        await page.getByRole("heading", { name: panel }).waitFor();
      }
      const called = host.calls().map((call) => call.call);
      assert.ok(called.indexOf("start_device_native_account") > called.indexOf("desktop_connection_status"));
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
