// A local approval that fails says why in the terminal of scripts/run: the
// signing helper's cause, which the account service only writes to its log in
// the run's home, reaches the run's own error stream while the run is live,
// and nothing that carries it outlives the run. The run's home stays after it.

import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { openNewcomer } from "./newcomerRoad.mjs";
import { startBrowser } from "./testHost.mjs";

// An approver that answers "cancelled" and says so on its error stream.
const approverDir = mkdtempSync(join(tmpdir(), "corvanthel-approval-cause-"));
const approver = join(approverDir, "approver");
writeFileSync(approver, "#!/bin/sh\necho 'no one answered the prompt' >&2\nexit 1\n");
chmodSync(approver, 0o700);

// Programs still running whose command line names `path`.
function runningUnder(path) {
  return readdirSync("/proc")
    .filter((name) => /^\d+$/.test(name))
    .flatMap((pid) => {
      try {
        const line = readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ");
        return line.includes(path) ? [line] : [];
      } catch {
        return [];
      }
    });
}

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  rmSync(approverDir, { recursive: true, force: true });
});

describe("a failed local approval through scripts/run-local", () => {
  it("prints the prompt's cause on the run's terminal and ends everything it started with the run", async () => {
    const { page, host, home } = await openNewcomer(browser, {}, { CORVANTHEL_PRESENCE_APPROVER: approver });
    try {
      await page.getByRole("button", { name: "Create private account" }).click();
      await page.getByLabel("I approve setting up local approval for this account.").check();
      await page.getByRole("button", { name: "Set up local approval" }).click();
      const cause = `scripts/run: the account service: Corvanthel protected presence helper: Corvanthel presence prompt: ${approver} ended with status 1: no one answered the prompt`;
      const deadline = Date.now() + 60_000;
      while (!host.errors.includes(cause)) {
        assert.ok(Date.now() < deadline, `no cause on the terminal: ${host.errors.join("\n")}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      await host.close();
      assert.deepEqual(runningUnder(home), []);
      // The last line names the kept home; the stream may end just after the exit.
      const kept = () => host.errors.find((line) => line.startsWith("scripts/run: this run's home"));
      for (let waited = 0; !kept() && waited < 50; waited++) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      assert.match(kept() ?? "", / stays in \/.*\/build\/run-homes\/[0-9]{8}-[0-9]{6}-[0-9]+$/);
      // Owner-only, with what the account wrote: its keychain files and agents.
      const folder = / stays in (\/.*)$/.exec(kept())[1];
      assert.equal(statSync(folder).mode & 0o777, 0o700);
      assert.equal(statSync(join(folder, "..")).mode & 0o777, 0o700);
      for (const written of ["Library/Keychains", "Library/LaunchAgents"]) {
        assert.ok(existsSync(join(folder, written)), `${written} is kept`);
      }
    } finally {
      await page.close();
    }
  });
});
