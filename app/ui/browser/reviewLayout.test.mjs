// What a person reads at the window's default size: a contact set's row keeps
// its parts apart, and the replica approval review keeps each label whole on
// one line and wraps a digest only inside its own value column. Screenshots of
// both go to the artefact folder.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  artefactDir,
  connectedScript,
  initializeJournals,
  openRecordedPairingReview,
  replicaApprovalReview,
  rescript,
  startHarness,
} from "./harness.mjs";

// The application window's default content size.
const WINDOW = { width: 960, height: 640 };
const FAR = 4102444800;
const hex = (digit) => digit.repeat(64);
const scope = { runtimeFamilyId: "palavorin", runtimeNetworkLaneId: "prod" };
const ceremony = { ceremonyId: hex("a"), reviewDigest: hex("c") };
const INTENT_EXPIRY = (FAR - 86400) * 1000;

const contactSet = {
  disabled: false,
  set: {
    anchorRef: `sha256:${hex("1")}`,
    authorityEpoch: 3,
    contractFamily: "corvanthel-contact-point-set",
    contractVersion: "1",
    digest: `sha256:${hex("2")}`,
    expiresAt: FAR,
    issuedAt: 1700000000,
    points: [{ actorRef: "actor:1", baseUrl: "https://contact.example.org", pointId: "point-1", publicKey: `${"A".repeat(43)}=` }],
    previousDigest: null,
    revision: 11,
    scope: { contextId: null, kind: "public", ...scope },
    signature: `${"B".repeat(86)}==`,
    subjectId: "subject-1",
  },
};

const review = replicaApprovalReview({
  ceremony,
  role: "target",
  scope,
  replicaExpiresAt: FAR,
  intentExpiresAt: INTENT_EXPIRY,
});

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

// Opens Recovery at the window's size with one contact set and a pairing whose
// comparison this host recorded.
async function openRecovery() {
  const page = await harness.open(
    connectedScript({
      native_public_contact_points: { state: "records", items: [contactSet], pending: null },
      native_replica_pairing: {
        state: "candidates",
        candidates: [{ handle: hex("d"), state: "confirmed", localRole: "target", pairingExpiresAt: FAR, expired: false }],
      },
    }),
  );
  await page.setViewportSize(WINDOW);
  await page.getByTestId("corvanthel-product-shell").waitFor();
  await page.getByRole("button", { name: "Recovery", exact: true }).click();
  return page;
}

// Brings the approval review of the recorded pairing on screen.
async function openApprovalReview(page) {
  await initializeJournals(page);
  await openRecordedPairingReview(page, {
    role: "target",
    scope,
    handle: hex("d"),
    fingerprint: hex("f"),
    expiresAt: FAR,
  });
  const panel = page.getByRole("region", { name: "Protected replica approval" });
  const pending = { ceremony, state: "pending", createdAt: Date.now(), expiresAt: INTENT_EXPIRY, expired: false };
  await rescript(page, { native_replica_approval: { state: "ceremonies", ceremonies: [pending] } });
  await panel.getByRole("button", { name: "Load approvals", exact: true }).click();
  await panel.getByLabel("Local approval ceremony").selectOption({ index: 1 });
  await rescript(page, { native_replica_approval: { state: "review", review } });
  await panel.getByRole("button", { name: "Resume selected approval", exact: true }).click();
  const details = panel.locator(".replica-consent-identities");
  await details.waitFor();
  return details;
}

describe("layout at the window's default size", () => {
  it("sets a contact set's revision, point count and state apart", async () => {
    const page = await openRecovery();
    try {
      const panel = page.getByRole("region", { name: "Public contact points" });
      const row = panel.locator(".contact-set-row");
      await row.waitFor();
      await row.screenshot({ path: join(artefactDir, "contact-set-row.png") });
      const text = (await row.innerText()).replace(/\s+/g, " ");
      assert.match(text, /Revision 11 · 1 point · Active/, text);
    } finally {
      await page.close();
    }
  });

  it("keeps the approval review's labels whole and wraps each digest in its own column", async () => {
    const page = await openRecovery();
    try {
      const details = await openApprovalReview(page);
      await details.screenshot({ path: join(artefactDir, "replica-approval-review.png") });
      const pairs = await details.evaluate((list) =>
        [...list.querySelectorAll("dt")].map((term) => {
          const value = term.nextElementSibling;
          const line = parseFloat(getComputedStyle(term).lineHeight) || parseFloat(getComputedStyle(term).fontSize) * 1.4;
          const t = term.getBoundingClientRect();
          const v = value.getBoundingClientRect();
          return { label: term.textContent, labelLines: Math.round(t.height / line), labelWidth: t.width, valueWidth: v.width };
        }),
      );
      assert.equal(pairs.length, 8);
      for (const pair of pairs) {
        assert.equal(pair.labelLines, 1, `${pair.label} on one line: ${JSON.stringify(pair)}`);
        // A digest of 71 characters gets a column wide enough for whole lines, not a few letters.
        assert.ok(pair.valueWidth >= 300, `${pair.label}'s value column: ${JSON.stringify(pair)}`);
      }
      const overflow = await details.evaluate((list) => list.scrollWidth - list.clientWidth);
      assert.ok(overflow <= 0, `the review fits its width (${overflow}px over)`);
    } finally {
      await page.close();
    }
  });
});
