// A refresh while a person types a confirmation phrase, in a real engine with
// real keys: the activation event refreshes the page, and the keys typed after
// it still go into the same field of the same open review.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { connectedScript, emitActivation, nativeCalls, startHarness } from "./harness.mjs";

const PHRASE = "PERMANENTLY REVOKE PUBLIC CONTACT POINTS";
const SCOPE = { kind: "relationship", runtimeFamilyId: "palavorin", runtimeNetworkLaneId: "prod", contextId: "ctx1" };
const digest = (digit) => `sha256:${digit.repeat(64)}`;
const set = {
  anchorRef: digest("a"),
  authorityEpoch: 1,
  contractFamily: "corvanthel-contact-point-set",
  contractVersion: "1",
  digest: digest("1"),
  expiresAt: 1893456000,
  issuedAt: 1893450000,
  points: [{ actorRef: "actor-1", baseUrl: "https://a.example", pointId: "p1", publicKey: `${"A".repeat(43)}=` }],
  previousDigest: null,
  revision: 1,
  scope: SCOPE,
  signature: `${"S".repeat(86)}==`,
  subjectId: "alice",
};
const records = { state: "records", items: [{ disabled: false, set }], pending: null };
const review = {
  state: "review",
  operationId: "op1",
  reviewDigest: digest("e"),
  intentExpiresAt: "2030-01-01T00:05:00Z",
  approvalAvailable: true,
  approvalBlocker: null,
  review: { operation: "revoke", risk: "high", principalId: "principal-1", subjectId: "alice", scope: SCOPE, effect: "Revokes the set", currentRevision: 1, currentSetDigest: digest("1") },
};

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

describe("a refresh while a phrase is typed", () => {
  it("keeps the review, the field's text and the keyboard's focus, so later keys go on into the field", async () => {
    // The list on showing, the revoke review, then the list after the refresh.
    const page = await harness.open(connectedScript({ native_public_contact_points: { sequence: [records, review, records] } }));
    try {
      await page.getByRole("button", { name: "Recovery", exact: true }).click();
      const panel = page.getByRole("region", { name: "Public contact points" });
      await panel.getByRole("button", { name: "Prepare terminal revoke" }).click();
      const field = panel.getByLabel(`Type ${PHRASE} to continue`);
      await field.click();
      await page.keyboard.type("PERMANENTLY REVOKE ");
      const scrolled = await page.evaluate(() => window.scrollY);
      const contactCalls = async () =>
        (await nativeCalls(page)).filter((call) => call.command === "native_public_contact_points").length;
      assert.equal(await contactCalls(), 2);

      await emitActivation(page);
      // The page refreshed and the panel read its list again.
      await page.waitForFunction(
        () => window.__nativeTest.calls.filter((call) => call.command === "native_public_contact_points").length === 3,
      );
      await page.keyboard.type("PUBLIC CONTACT POINTS");

      assert.equal(await field.inputValue(), PHRASE);
      assert.equal(await field.evaluate((element) => element === document.activeElement), true);
      assert.equal(await page.evaluate(() => window.scrollY), scrolled);
      assert.equal(await panel.getByRole("button", { name: "Approve with Lantrove" }).isDisabled(), false);
      assert.equal(await panel.getByText("The contact-point operation did not complete.", { exact: false }).count(), 0);
    } finally {
      await page.close();
    }
  });
});
