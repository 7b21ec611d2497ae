// Partitioning a connected view through the application's own dispatcher
// against the local services, started so that the newcomer's installation
// shares an account space with two standing-by members: the review carrier the
// services wrote into the run's home is imported, approved here, the two other
// members' approval carriers are added, and the partition executes once the
// phrase is typed; a folder then grown past what the page lists is said, with
// the carriers no press can use named for removal.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { openNewcomer, press, walkToShell } from "./newcomerRoad.mjs";
import { carrierLabel as label, writtenCarriers } from "./localServices.mjs";
import { startBrowser } from "./testHost.mjs";

// Resolves once every refresh of the shell asked for so far has had its carrier
// list answered, and the page a moment to apply it: a refresh still under way
// would put back the partition state from before a later import.
async function refreshesSettled(host, page) {
  const count = (test) => host.reports.filter(test).length;
  const command = "list_account_space_partition_carriers";
  for (let tries = 0; tries < 300; tries += 1) {
    if (count((report) => report.call === command) === count((report) => report.answered === command)) break;
    await page.waitForTimeout(100);
  }
  await page.waitForTimeout(500);
}

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

describe("account space partition through scripts/run-local", () => {
  it("imports the review, approves it, adds the other approvals and executes with the phrase", async () => {
    // Features still to come answer nothing, so the shell's refresh reaches the carriers.
    const { page, host, home, line } = await openNewcomer(
      browser,
      {
        claim_home_native_operation_activation: null,
        pending_native_web_signin: null,
        fresh_identity_status: null,
        device_access_closure_operations: [],
      },
      { CORVANTHEL_LOCAL_ACCOUNT_SPACE: "1" },
    );
    try {
      assert.ok(home, `the one line names the home: ${line}`);
      await walkToShell(page, host, "Ada Spaces");

      const [review, ...consents] = writtenCarriers();
      assert.match(review ?? "", /^corvanthel-account-partition-review-[0-9a-f]{64}\.json$/);
      assert.equal(consents.length, 2);

      const section = page.getByRole("region", { name: "Partition a connected view" });
      const reviewButton = section.getByRole("button", { name: `Review partition carrier ${label(review)}` });
      if (!(await reviewButton.isVisible())) {
        await press(host, section.getByRole("button", { name: "Refresh carrier folder" }), "list_account_space_partition_carriers");
      }
      await reviewButton.waitFor();
      await refreshesSettled(host, page);
      await press(host, reviewButton, "import_account_space_partition_review_file");
      await section.getByText("Reviewed result: 3 identities in 2 groups.").waitFor();
      await section.getByText("Group 1: 2 identities").waitFor();
      await section.getByText("Group 2: 1 identity").waitFor();

      await press(host, section.getByRole("button", { name: "Approve this exact grouping" }), "approve_account_space_partition");
      await section.getByText("Approvals collected: 1 of 3.", { exact: false }).waitFor();
      await section.getByText("This identity’s approval carrier was written to", { exact: false }).waitFor();

      const execute = section.getByRole("button", { name: "Partition connected view" });
      for (const [index, consent] of consents.entries()) {
        await press(
          host,
          section.getByRole("button", { name: `Add approval carrier ${label(consent)}` }),
          "import_account_space_partition_consent_file",
        );
        await section.getByText(`Approvals collected: ${index + 2} of 3.`, { exact: false }).waitFor();
      }

      const phrase = section.getByLabel("Account Space partition confirmation");
      await phrase.fill("PARTITION CONNECTED");
      assert.equal(await execute.isDisabled(), true);
      await phrase.fill("PARTITION CONNECTED VIEW");
      await press(host, execute, "execute_account_space_partition");
      await section
        .getByText("The connected view was partitioned atomically. Ownership and authority were not transferred.")
        .waitFor();

      // Seventy approval carriers of a partition long over: the folder now
      // holds more than the page lists, and the page names them for removal.
      const lapsed = Array.from({ length: 70 }, (_, n) => {
        const id = String(n).padStart(36, "0");
        const name = `corvanthel-account-partition-consent-${id}.json`;
        writeFileSync(
          join(home, "Corvanthel Account Space Carriers", name),
          JSON.stringify({
            contract: "corvanthel.account-space-partition-consent.v1",
            version: "1.0.0",
            operationId: "aspartition_long_over",
            partitionDigest: `sha256:${"e".repeat(64)}`,
            consent: {
              issuerPrincipalId: "principal-standing-by-1",
              consentId: `aspartitionconsent_${id}`,
              consentDigest: `sha256:${"a".repeat(64)}`,
              expiresAt: "2026-01-01T00:00:00Z",
            },
          }),
        );
        return name;
      });
      await press(host, section.getByRole("button", { name: "Refresh carrier folder" }), "list_account_space_partition_carriers");
      await section.getByText("holds more carrier files than the 64 this page lists", { exact: false }).waitFor();
      const named = await section.getByRole("list", { name: "Carrier files to remove" }).getByRole("listitem").allInnerTexts();
      for (const name of lapsed) {
        assert.ok(named.includes(name), `${name} is not named for removal`);
      }
      await host.close();
    } finally {
      await page.close();
    }
  });
});
