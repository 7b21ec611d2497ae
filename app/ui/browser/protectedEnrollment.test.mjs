// The protected enrollment panel on a test host started the way scripts/run
// starts the application, with every answer the application's own: the
// newcomer becomes this computer's host, protects the account, reviews the
// member request the local hub holds and approves it with the typed phrase and
// the presence prompt.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artefactDir } from "./harness.mjs";
import { callsSettled, invoke, openNewcomer, press, walkToShell } from "./newcomerRoad.mjs";
import { startBrowser } from "./testHost.mjs";

// The commands of features still to come that the page's refresh cycle reads
// answer as an account without them would, so the shell loads its panels; every
// other command, the enrollment's among them, runs the application's own body.
const NOT_YET_BUILT = {
  fresh_identity_status: null,
  portable_key_list_backup_files: [],
  device_access_closure_operations: [],
  security_dependency_inventory: { allOwnersFreshComplete: true, items: [] },
};

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

describe("protected enrollment through scripts/run-local", () => {
  it("protects the account and approves the member request the hub holds", async () => {
    const { page, host, violations } = await openNewcomer(browser, NOT_YET_BUILT);
    try {
      await walkToShell(page, host, "Ada Protector");
      await page.getByRole("button", { name: "Recovery", exact: true }).click();
      const panel = page.getByRole("region", { name: "Protect this account across Actors" });
      await panel.waitFor();
      await callsSettled(host);

      await press(
        host,
        panel.getByRole("button", { name: "Protect this account" }),
        "start_or_resume_protected_profile_enrollment_workflow",
      );
      await panel.getByText("Enrollment pending").waitFor();
      const request = panel.getByRole("listitem").filter({ hasText: "member-device-1" });
      await request.waitFor();

      const prepared = await press(
        host,
        request.getByRole("button", { name: "Review" }),
        "prepare_protected_profile_enrollment",
      );
      assert.equal(prepared.error, undefined);
      await panel.getByText("Type AUTHORIZE PROTECTED ACTOR to approve", { exact: false }).waitFor();
      const shown = await invoke(page, "pending_protected_profile_enrollment");
      assert.equal(shown.answer.memberId, "member-device-1");
      assert.equal(shown.answer.confirmation, "AUTHORIZE PROTECTED ACTOR");
      assert.match(shown.answer.handle, /^sha256:[0-9a-f]{64}$/);

      const approve = panel.getByRole("button", { name: "Approve with OS presence" });
      await panel.getByLabel("Protected Actor confirmation").fill("authorize protected actor");
      assert.equal(await approve.isDisabled(), true);
      await panel.getByLabel("Protected Actor confirmation").fill("AUTHORIZE PROTECTED ACTOR");
      await press(host, approve, "approve_protected_profile_enrollment");
      await panel.getByText("This Actor member now holds your protected local consent.", { exact: false }).waitFor();
      await page.screenshot({ path: join(artefactDir, "protected-enrollment.png"), fullPage: true });

      const approval = host.reports.find(
        (report) => report.answered === "approve_protected_profile_enrollment" && report.error === undefined,
      );
      assert.ok(approval, "the approval was answered");
      assert.deepEqual(await invoke(page, "pending_protected_profile_enrollment"), { answer: null });
      assert.deepEqual(violations, []);
      await host.close();
    } finally {
      await page.close();
    }
  });
});
