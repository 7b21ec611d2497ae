// Protected replica approval and the approval exchange between two browser
// contexts standing for the target and the source host, each with a recorded
// pairing comparison. The exported approval file name is carried from one page
// to the other the way the user would.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  connectedScript,
  initializeJournals,
  nativeCalls,
  openRecordedPairingReview,
  replicaApprovalReview,
  rescript,
  startHarness,
} from "./harness.mjs";

const FAR = 4102444800;
const hex = (digit) => digit.repeat(64);
const FOLDER = "/home/ada/.corvanthel/approvals";
const scope = { runtimeFamilyId: "palavorin", runtimeNetworkLaneId: "prod" };
const other = (role) => (role === "target" ? "source" : "target");

// The record's expiry is its review's intent expiry.
const INTENT_EXPIRY = (FAR - 86400) * 1000;
const ceremony = (digit) => ({ ceremonyId: hex(digit), reviewDigest: hex("c") });
const approval = (digit, state) => ({
  ceremony: ceremony(digit),
  state,
  createdAt: Date.now(),
  expiresAt: INTENT_EXPIRY,
  expired: false,
});
const approvalReview = (digit, role) => ({
  state: "review",
  review: replicaApprovalReview({
    ceremony: ceremony(digit),
    role,
    scope,
    replicaExpiresAt: FAR,
    intentExpiresAt: INTENT_EXPIRY,
  }),
});

// Opens the Recovery destination and resumes the pairing whose comparison
// this host recorded, which opens the approval panel under it with its
// (empty) list loaded.
async function openApproval(open, role, digit) {
  const page = await open(
    connectedScript({
      native_replica_pairing: {
        state: "candidates",
        candidates: [{ handle: hex("d"), state: "confirmed", localRole: role, pairingExpiresAt: FAR, expired: false }],
      },
    }),
  );
  await page.getByTestId("corvanthel-product-shell").waitFor();
  await page.getByRole("button", { name: "Recovery", exact: true }).click();
  await initializeJournals(page);
  await openRecordedPairingReview(page, {
    role,
    scope,
    handle: hex("d"),
    fingerprint: hex("f"),
    expiresAt: FAR,
    alongside: { native_replica_approval: { state: "ceremonies", ceremonies: [] } },
  });
  const panel = page.getByRole("region", { name: "Protected replica approval" });
  await panel.getByText("No local approval ceremonies in this scope.").waitFor();
  const opening = (await nativeCalls(page)).filter((call) => call.command === "native_replica_approval");
  assert.deepEqual(
    opening.map((call) => call.args.request),
    [{ action: "list", scope: { role, ...scope } }],
  );
  return { page, panel, role, digit };
}

// Answers the next request of one command and presses the button that sends it.
async function step(host, command, answer, button, waiting) {
  await rescript(host.page, { [command]: answer });
  await host.panel.getByRole("button", { name: button, exact: true }).click();
  await host.panel.getByText(waiting).waitFor({ state: "detached" });
}
const approvalStep = (host, answer, button) =>
  step(host, "native_replica_approval", answer, button, /^Waiting for the native approval operation/);

const lastRequest = async (page, command) =>
  (await nativeCalls(page)).filter((call) => call.command === command).at(-1).args;

async function approveLocally(host) {
  const { panel, digit, role } = host;
  // One press issues the review and lists the new record, whose review is the issue's.
  const issued = { sequence: [approvalReview(digit, role), { state: "ceremonies", ceremonies: [approval(digit, "pending")] }] };
  await approvalStep(host, issued, "Request approval review");
  await panel.getByText(/^Approval requested, not signed/).waitFor();
  await panel.getByRole("heading", { name: "Approve private Actor synchronization" }).waitFor();
  await panel.getByLabel("Protected replica approval confirmation").fill("APPROVE READ-ONLY REPLICA");
  // The press signs, and the approved record its answer names stays chosen:
  // its exchange opens, prepares its folder and writes the approval there.
  await rescript(host.page, {
    native_replica_exchange: {
      sequence: [
        { state: "files", directory: FOLDER, files: [], entries: 0, incoming: [] },
        { state: "exported", path: `${FOLDER}/${exportedName(digit)}` },
      ],
    },
  });
  const approved = { state: "completed", approval: approval(digit, "approved") };
  await approvalStep(host, approved, "Approve with OS presence");
  const sent = (await nativeCalls(host.page)).filter((call) => call.command === "native_replica_approval").slice(-2);
  assert.deepEqual(
    sent.map((call) => call.args.request),
    [
      { action: "list", scope: { role, ...scope } },
      {
        action: "approve",
        scope: { role, ...scope },
        peer: { peerConsentId: hex("d") },
        ceremony: ceremony(digit),
        displayedReviewDigest: hex("c"),
        confirmation: "APPROVE READ-ONLY REPLICA",
      },
    ],
  );
  assert.match(
    await panel.getByLabel("Local approval ceremony").locator("option:checked").textContent(),
    /^Approval 1: Approved locally only, ends .+$/,
  );
  const exchange = host.page.getByRole("region", { name: "Exchange approvals and prepare" });
  await exchange.getByText(`Exported approval: ${FOLDER}/${exportedName(digit)}`).waitFor();
  const opening = (await nativeCalls(host.page)).filter((call) => call.command === "native_replica_exchange");
  assert.deepEqual(
    opening.map((call) => call.args.request.action),
    ["prepare_files", "export_approval"],
  );
  return { ...host, panel: exchange };
}

// The approval file the exchange writes for the ceremony `digit`.
const exportedName = (digit) => `rpcf_${digit.repeat(32)}.corvanthel-replica.json`;

const exchangeStep = (host, answer, button) =>
  step(host, "native_replica_exchange", answer, button, "Waiting for the native approval exchange operation.");

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

describe("replica approval", () => {
  it("approves on both hosts, swaps the approval files and prepares once", async () => {
    const target = await approveLocally(await openApproval((script) => harness.open(script), "target", "a"));
    const source = await approveLocally(await openApproval((script) => harness.openApart(script), "source", "b"));

    // Each approval was written as its exchange opened: its name is carried.
    const carried = {};
    for (const host of [target, source]) {
      const shown = await host.panel.getByText(/^Exported approval: /).textContent();
      carried[host.role] = shown.replace("Exported approval: ", "").split("/").at(-1);
    }

    for (const host of [target, source]) {
      const incoming = carried[other(host.role)];
      const preview = {
        role: other(host.role),
        sourceOrigin: "https://source.example",
        targetOrigin: "https://target.example",
        stores: ["profiles"],
        mode: "read-only-mirror",
        ...scope,
        replicaExpiresAt: FAR,
        preparationExpiresAt: FAR - 86400,
        previewDigest: hex("e"),
      };
      // The one file the listing for this pairing names, the other
      // computer's approval of it, is chosen and previewed with the load.
      const arrivedAt = FAR * 1000 - 60_000;
      const listed = { state: "files", directory: FOLDER, files: [incoming], entries: 1, incoming: [{ name: incoming, arrivedAt }] };
      const carriedIn = { sequence: [listed, { state: "preview", preview }] };
      await exchangeStep(host, carriedIn, "Load approval files");
      await host.panel.getByRole("heading", { name: "Verified peer approval" }).waitFor();
      assert.equal(await host.panel.getByLabel("Incoming approval file").inputValue(), "0");
      await host.panel.getByLabel("Read-only preparation confirmation").fill("PREPARE READ-ONLY REPLICA");
      const observed = {
        state: "preparation",
        operation: `sha256:${hex("7")}`,
        localRole: host.role,
        lifecycle: "prepared",
        expiresAt: FAR,
      };
      await exchangeStep(host, observed, "Prepare inactive replica");
      await host.panel.getByText(/^Local preparation observation: prepared\./).waitFor();
      const sent = (await lastRequest(host.page, "native_replica_exchange")).request;
      assert.equal(sent.fileName, incoming);
      assert.deepEqual(sent.localCeremony, ceremony(host.digit));
      assert.equal(await host.panel.getByRole("button", { name: "Prepare inactive replica" }).count(), 0);
    }
    await source.page.close();
    await target.page.close();
  });
});
