// The protected Actor takeover panel of the Recovery destination on a test host
// started the way scripts/run starts the application, every answer the
// application's own: the local hub names this computer's host the candidate
// writer, the panel's own buttons prepare and install the takeover, each
// approval signed by the protected host key after its presence prompt. The
// hub fails the preparation's delivery once, and the retained preparation is
// repaired by its button without another prompt.

import assert from "node:assert/strict";
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artefactDir } from "./harness.mjs";
import { openLocally } from "./localServices.mjs";
import { callsSettled, invoke, openNewcomer, press, walkToShell } from "./newcomerRoad.mjs";
import { startBrowser } from "./testHost.mjs";

// An approver that approves every prompt and logs it, one line each.
const approverDir = mkdtempSync(join(tmpdir(), "corvanthel-takeover-"));
const prompts = join(approverDir, "prompts.log");
const approver = join(approverDir, "approver");
writeFileSync(prompts, "");
writeFileSync(approver, `#!/bin/sh\necho prompted >> '${prompts}'\nexit 0\n`);
chmodSync(approver, 0o700);
const promptCount = () => readFileSync(prompts, "utf8").split("\n").filter(Boolean).length;

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  rmSync(approverDir, { recursive: true, force: true });
});

describe("protected Actor takeover through scripts/run-local", () => {
  it("prepares, repairs the retained preparation and installs the replacement writer with the panel's buttons", async () => {
    const { page, host, violations } = await openNewcomer(browser, {}, { CORVANTHEL_PRESENCE_APPROVER: approver });
    try {
      await walkToShell(page, host, "Ada Takeover");
      await page.getByRole("navigation", { name: "Corvanthel" }).getByRole("button", { name: "Recovery" }).click();
      const start = page.getByRole("region", { name: "Protected Actor takeover" });
      await start.waitFor();
      await callsSettled(host);

      await press(
        host,
        start.getByRole("button", { name: "Prepare protected Actor recovery" }),
        "begin_recovery_promotion_preparation",
      );
      const preparation = page.getByRole("region", { name: "Prepare protected Actor recovery" });
      await preparation.waitFor();
      const preparePhrase = (await preparation.locator("code").textContent()).trim();
      assert.match(preparePhrase, /^PREPARE TAKEOVER AS \S+$/);
      const approvePreparation = preparation.getByRole("button", { name: "Approve preparation with OS presence" });
      const prepareField = preparation.getByLabel("Recovery preparation confirmation");
      await prepareField.fill(preparePhrase.toLowerCase());
      assert.equal(await approvePreparation.isDisabled(), true);
      await prepareField.fill(preparePhrase);

      // The hub answers the signed preparation's delivery with a failure once:
      // the approval is kept and only its exact repair is offered.
      await openLocally("CORVANTHEL_TAKEOVER_FAILURE_URL", {});
      const beforePreparation = promptCount();
      await press(host, approvePreparation, "approve_recovery_promotion_preparation");
      assert.equal(promptCount(), beforePreparation + 1);
      const repair = start.getByRole("button", { name: "Resume exact recovery preparation" });
      await repair.waitFor();
      assert.equal(await start.getByRole("button", { name: "Prepare protected Actor recovery" }).count(), 0);
      await page.screenshot({ path: join(artefactDir, "takeover-retained.png"), fullPage: true });

      // The repair sends the retained approval again, with no second prompt.
      await press(host, repair, "retry_recovery_promotion_preparation");
      const final = page.getByRole("region", { name: "Replace the protected Actor writer" });
      await final.waitFor();
      assert.equal(promptCount(), beforePreparation + 1);
      const takeoverPhrase = (await final.locator("code").textContent()).trim();
      assert.match(takeoverPhrase, /^TAKE OVER AS \S+$/);
      assert.ok(
        (await final.textContent()).includes(takeoverPhrase.slice("TAKE OVER AS ".length)),
        "the final review names the replacement writer it asks for",
      );
      await final.getByLabel("Protected takeover confirmation").fill(takeoverPhrase);
      await press(
        host,
        final.getByRole("button", { name: "Install replacement with second OS presence" }),
        "approve_recovery_promotion",
      );
      await start.getByText("The replacement Actor writer was installed after both protected approvals.").waitFor();
      assert.equal(promptCount(), beforePreparation + 2);
      await page.screenshot({ path: join(artefactDir, "takeover-completed.png"), fullPage: true });

      // Both retained entries are gone: nothing to review, nothing to resume.
      assert.deepEqual(await invoke(page, "pending_recovery_promotion"), { answer: null });
      assert.deepEqual(await invoke(page, "resume_recovery_promotion_preparation"), {
        answer: { state: "idle", review: null },
      });
      assert.deepEqual(violations, []);
      await host.close();
    } finally {
      await page.close();
    }
  });
});
