import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  checkReconstructionReview,
  checkReplicaApprovalAnswer,
  checkReplicaApprovalRequest,
  checkReplicaExchangeAnswer,
  checkReplicaExchangeRequest,
  checkReplicaPairingAnswer,
  checkReplicaPairingRequest,
  checkReplicaPreparationStatus,
  INVALID_PREPARATION_STATUS,
} from "./replicaChecks";
import { approvalFiles, carrier, changed, DELETE, digestRef, hex } from "./testing/fixtures";
import { INVALID_NATIVE_DATA } from "./validation";

const scope = { role: "source", runtimeFamilyId: "family-1", runtimeNetworkLaneId: "lane-1" };
const ceremony = { ceremonyId: hex("1"), reviewDigest: hex("2") };
const peer = { peerConsentId: hex("3") };

const preparation = (operation: string, expiresAt = 1900000000) => ({
  operation,
  localRole: "source",
  lifecycle: "prepared",
  expiresAt,
});

describe("checkReplicaPreparationStatus", () => {
  it("returns fresh records of the four fields", () => {
    const list = [preparation(digestRef("a")), preparation(digestRef("b"), 0)];
    const result = checkReplicaPreparationStatus(list, "source");
    expect(result).toEqual(list);
    expect(result[0]).not.toBe(list[0]);
  });

  it.each([
    ["33 entries", Array.from({ length: 33 }, (_, i) => preparation(digestRef(i.toString(16)[0])))],
    ["a repeated operation", [preparation(digestRef("a")), preparation(digestRef("a"))]],
    ["another role", [{ ...preparation(digestRef("a")), localRole: "target" }]],
    ["an extra key", [{ ...preparation(digestRef("a")), note: 1 }]],
    ["an unknown lifecycle", [{ ...preparation(digestRef("a")), lifecycle: "active" }]],
    ["an expiry past the clock's range", [preparation(digestRef("a"), 8640000000001)]],
    ["not a list", { entries: [] }],
  ])("fails with its own text for %s", (_name, list) => {
    expect(() => checkReplicaPreparationStatus(list, "source")).toThrow(INVALID_PREPARATION_STATUS);
  });
});

describe("reconstruction review", () => {
  const selection = {
    descriptorDigest: digestRef("1"),
    expectedDeviceAccount: "device-account",
    manifestDigest: digestRef("2"),
    operation: digestRef("3"),
    runtimeFamilyId: "family-1",
    runtimeNetworkLaneId: "lane-1",
    throughSequence: 12,
  };
  const answer = {
    bytes: 4096,
    checkpointSequence: 12,
    manifestDigest: digestRef("2"),
    records: 7,
    restoreAuthorized: false,
    reviewDigest: digestRef("4"),
    sourceOrigin: "https://source.example.org",
    stores: { profiles: { puts: 5, deletions: 1 }, vault: { puts: 1, deletions: 0 } },
    targetOrigin: "https://target.example.org",
  };

  it("passes a consistent review", () => {
    expect(checkReconstructionReview(answer, selection)).toBe(answer);
  });

  const manyStores = Object.fromEntries(
    Array.from({ length: 65 }, (_, i) => [`s${i}`, { puts: i === 0 ? 7 : 0, deletions: 0 }]),
  );
  it.each([
    ["counts summing to one more than records", changed(answer, "stores.vault.puts", 2)],
    ["65 stores", changed(answer, "stores", manyStores)],
    ["a store name of 235 UTF-8 bytes", changed(answer, "stores", { ["é".repeat(117) + "x"]: { puts: 7, deletions: 0 } })],
    ["a control character in a store name", changed(answer, "stores", { "a\u0085": { puts: 7, deletions: 0 } })],
    ["restoreAuthorized true", changed(answer, "restoreAuthorized", true)],
    ["equal origins", changed(answer, "targetOrigin", "https://source.example.org")],
    ["another manifest", changed(answer, "manifestDigest", digestRef("9"))],
    ["another checkpoint", changed(answer, "checkpointSequence", 13)],
    ["bytes over 192 MiB", changed(answer, "bytes", 201326593)],
    ["a store with an extra count", changed(answer, "stores.vault.moves", 0)],
  ])("fails for %s", (_name, bad) => {
    expect(() => checkReconstructionReview(bad, selection)).toThrow(INVALID_NATIVE_DATA);
  });

  it("checks the selection again first", () => {
    expect(() => checkReconstructionReview(answer, changed(selection, "throughSequence", 0))).toThrow(
      INVALID_NATIVE_DATA,
    );
  });
});

describe("exchange", () => {
  const requests = {
    list_retained: { action: "list_retained", scope, localCeremony: ceremony },
    retry_retained: {
      action: "retry_retained",
      scope,
      peer,
      localCeremony: ceremony,
      operation: digestRef("5"),
      confirmation: "RETRY RETAINED REPLICA PREPARATION",
    },
    prepare_files: { action: "prepare_files", scope },
    list_files: { action: "list_files", scope },
    list_files_for_pairing: { action: "list_files", scope, peer },
    export_approval: { action: "export_approval", scope, peer, localCeremony: ceremony },
    preview_peer_approval: {
      action: "preview_peer_approval",
      scope,
      peer,
      localCeremony: ceremony,
      fileName: carrier("a"),
    },
    prepare: {
      action: "prepare",
      scope,
      peer,
      localCeremony: ceremony,
      fileName: carrier("a"),
      previewDigest: hex("6"),
      confirmation: "PREPARE READ-ONLY REPLICA",
    },
  };

  it.each(Object.entries(requests))("accepts a well-formed %s request", (_name, request) => {
    expect(checkReplicaExchangeRequest(request)).toBe(request);
  });

  it.each([
    ["an unknown action", { action: "delete", scope }],
    ["a prototype key as action", { action: "toString", scope }],
    ["list_files with a local ceremony", { action: "list_files", scope, localCeremony: ceremony }],
    ["list_files with a bad peer", { action: "list_files", scope, peer: { peerConsentId: "x" } }],
    ["a lower-case phrase", changed(requests.prepare, "confirmation", "prepare read-only replica")],
    ["a phrase with a trailing blank", changed(requests.prepare, "confirmation", "PREPARE READ-ONLY REPLICA ")],
    ["a bad carrier name", changed(requests.prepare, "fileName", "replica.json")],
    ["a scope role 'both'", changed(requests.prepare_files, "scope.role", "both")],
    ["a bad peer", changed(requests.export_approval, "peer.peerConsentId", "x")],
    ["a bad retained operation", changed(requests.retry_retained, "operation", hex("5"))],
  ])("refuses %s", (_name, request) => {
    expect(() => checkReplicaExchangeRequest(request)).toThrow(INVALID_NATIVE_DATA);
  });

  const preview = {
    role: "target",
    sourceOrigin: "https://source.example.org",
    targetOrigin: "https://target.example.org",
    stores: ["profiles"],
    mode: "read-only-mirror",
    runtimeFamilyId: "family-1",
    runtimeNetworkLaneId: "lane-1",
    replicaExpiresAt: 1800000000 + 7776000,
    preparationExpiresAt: 1800000000,
    previewDigest: hex("7"),
  };

  it.each([
    ["list_retained", { state: "retained", preparations: [preparation(digestRef("a"))] }],
    ["retry_retained", { state: "preparation", ...preparation(digestRef("5")) }],
    ["prepare", { state: "preparation", ...preparation(digestRef("8")) }],
    ["export_approval", { state: "exported", path: `/home/a/${carrier("b")}` }],
    ["preview_peer_approval", { state: "preview", preview }],
    ["prepare_files", approvalFiles("/home/a", [carrier("b"), carrier("c")])],
    ["list_files", approvalFiles("/home/a", [carrier("b"), carrier("c")], undefined, 64)],
  ])("accepts a well-formed %s answer", (action, answer) => {
    const request = requests[action as keyof typeof requests];
    expect(checkReplicaExchangeAnswer(answer, request)).toBe(answer);
  });

  it.each([
    ["list_retained with expiry 0", "list_retained", { state: "retained", preparations: [preparation(digestRef("a"), 0)] }],
    ["retry_retained for another operation", "retry_retained", { state: "preparation", ...preparation(digestRef("6")) }],
    ["export to a path not ending in a carrier", "export_approval", { state: "exported", path: "/home/a/other.json" }],
    ["preview 7776001 s apart", "preview_peer_approval", { state: "preview", preview: changed(preview, "preparationExpiresAt", 1800000000 - 1) }],
    ["preview with the scope's own role", "preview_peer_approval", { state: "preview", preview: changed(preview, "role", "source") }],
    ["preview of another lane", "preview_peer_approval", { state: "preview", preview: changed(preview, "runtimeNetworkLaneId", "lane-2") }],
    ["preview without its digest", "preview_peer_approval", { state: "preview", preview: changed(preview, "previewDigest", DELETE) }],
    ["a repeated file", "prepare_files", approvalFiles("/home/a", [carrier("b"), carrier("b")], [])],
    ["a listing without its incoming files", "prepare_files", { state: "files", directory: "/home/a", files: [carrier("b")], entries: 1 }],
    ["a listing without its entries", "prepare_files", { state: "files", directory: "/home/a", files: [carrier("b")], incoming: [] }],
    ["fewer entries than files", "prepare_files", approvalFiles("/home/a", [carrier("b"), carrier("c")], [], 1)],
    ["65 entries", "prepare_files", approvalFiles("/home/a", [carrier("b")], [], 65)],
    ["an incoming file it does not list", "prepare_files", approvalFiles("/home/a", [carrier("b")], [{ name: carrier("c"), arrivedAt: 1 }])],
    [
      "incoming files oldest first",
      "prepare_files",
      approvalFiles("/home/a", [carrier("b"), carrier("c")], [{ name: carrier("b"), arrivedAt: 1 }, { name: carrier("c"), arrivedAt: 2 }]),
    ],
    ["an incoming file twice", "prepare_files", approvalFiles("/home/a", [carrier("b"), carrier("c")], [{ name: carrier("b"), arrivedAt: 2 }, { name: carrier("b"), arrivedAt: 1 }])],
    ["an arrival that is no time", "prepare_files", approvalFiles("/home/a", [carrier("b")], [{ name: carrier("b"), arrivedAt: 1.5 }])],
    ["a wrong state", "prepare_files", { state: "exported", directory: "/home/a", files: [] }],
  ])("refuses %s", (_name, action, answer) => {
    const request = requests[action as keyof typeof requests];
    expect(() => checkReplicaExchangeAnswer(answer, request)).toThrow(INVALID_NATIVE_DATA);
  });

  it("keeps the status text for a malformed retained list", () => {
    const answer = { state: "retained", preparations: [preparation(digestRef("a")), preparation(digestRef("a"))] };
    expect(() => checkReplicaExchangeAnswer(answer, requests.list_retained)).toThrow(
      INVALID_PREPARATION_STATUS,
    );
  });
});

describe("approval", () => {
  const approve = {
    action: "approve",
    scope,
    peer,
    ceremony,
    displayedReviewDigest: hex("2"),
    confirmation: "APPROVE READ-ONLY REPLICA",
  };
  const cancel = { action: "cancel", scope, ceremony, confirmation: "CANCEL REPLICA APPROVAL" };
  const issue = { action: "issue", scope, peer };
  const resume = { action: "resume", scope, peer, ceremony };

  it.each([
    ["approve", approve],
    ["cancel", cancel],
    ["issue", issue],
    ["resume", resume],
    ["list", { action: "list", scope }],
  ])("accepts a well-formed %s request", (_name, request) => {
    expect(checkReplicaApprovalRequest(request)).toBe(request);
  });

  it.each([
    ["approve whose displayed digest differs", changed(approve, "displayedReviewDigest", hex("9"))],
    ["approve with the cancel phrase", changed(approve, "confirmation", "CANCEL REPLICA APPROVAL")],
    ["cancel with a peer", { ...cancel, peer }],
  ])("refuses %s", (_name, request) => {
    expect(() => checkReplicaApprovalRequest(request)).toThrow(INVALID_NATIVE_DATA);
  });

  const status = (state: string, ref = ceremony) => ({
    ceremony: ref,
    state,
    createdAt: 1700000000000,
    expiresAt: 1700000600000,
    expired: false,
  });
  const review = {
    ceremony,
    peer,
    localRole: "source",
    title: "Approve private Actor synchronization",
    risk: "high",
    sourceActorRealm: "realm-a",
    sourceOrigin: "https://source.example.org",
    sourceControllerFingerprint: digestRef("a"),
    sourceApplicationFingerprint: digestRef("b"),
    targetActorRealm: "realm-b",
    targetOrigin: "https://target.example.org",
    targetControllerFingerprint: digestRef("c"),
    targetApplicationFingerprint: digestRef("d"),
    stores: ["continuity_application_state", "profiles"],
    mode: "read-only-mirror",
    runtimeFamilyId: "family-1",
    runtimeNetworkLaneId: "lane-1",
    replicaExpiresAt: 1700086400,
    intentExpiresAt: 1700000600000,
  };

  it.each([
    ["list", { action: "list", scope }, { state: "ceremonies", ceremonies: [status("pending")] }],
    ["issue", issue, { state: "review", review }],
    ["resume", resume, { state: "review", review }],
    ["approve", approve, { state: "completed", approval: status("approved") }],
    ["cancel", cancel, { state: "cancelled", approval: status("cancelled") }],
  ])("accepts a well-formed %s answer", (_name, request, answer) => {
    expect(checkReplicaApprovalAnswer(answer, request)).toBe(answer);
  });

  const otherCeremony = { ceremonyId: hex("4"), reviewDigest: hex("2") };
  it.each([
    ["a review whose replica expiry equals the intent expiry", issue, { state: "review", review: changed(review, "replicaExpiresAt", 1700000600) }],
    ["a review more than 90 days past the intent", issue, { state: "review", review: changed(review, "replicaExpiresAt", 1700000600 + 7776001) }],
    ["a review for another peer", issue, { state: "review", review: changed(review, "peer.peerConsentId", hex("8")) }],
    ["a review of another ceremony on resume", resume, { state: "review", review: changed(review, "ceremony", otherCeremony) }],
    ["a review with equal application fingerprints", issue, { state: "review", review: changed(review, "targetApplicationFingerprint", digestRef("b")) }],
    ["a review with equal origins", issue, { state: "review", review: changed(review, "targetOrigin", "https://source.example.org") }],
    ["a review with another title", issue, { state: "review", review: changed(review, "title", "Approve") }],
    ["an approval still pending", approve, { state: "completed", approval: status("pending") }],
    ["an approval of another ceremony", approve, { state: "completed", approval: status("approved", otherCeremony) }],
    ["a list with a repeated ceremony", { action: "list", scope }, { state: "ceremonies", ceremonies: [status("pending"), status("expired")] }],
    ["a status expiring at its creation", { action: "list", scope }, { state: "ceremonies", ceremonies: [changed(status("pending"), "expiresAt", 1700000000000)] }],
  ])("refuses %s", (_name, request, answer) => {
    expect(() => checkReplicaApprovalAnswer(answer, request)).toThrow(INVALID_NATIVE_DATA);
  });
});

describe("pairing", () => {
  const now = Date.UTC(2025, 0, 1) + 500; // half a second into a whole second
  const nowSeconds = now / 1000;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(now);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const beginTarget = (replicaExpiresAt: number) => ({
    action: "begin_target",
    runtimeFamilyId: "family-1",
    runtimeNetworkLaneId: "lane-1",
    stores: ["profiles"],
    replicaExpiresAt,
    confirmation: "START READ-ONLY TARGET PAIRING",
  });

  it.each([
    ["301 s ahead (300.5 after the fraction)", Math.floor(nowSeconds) + 301, true],
    ["300 s ahead of the whole second", Math.floor(nowSeconds) + 300, false],
    ["exactly 90 days ahead of the whole second", Math.floor(nowSeconds) + 7776000, true],
    ["one second past 90 days", Math.ceil(nowSeconds) + 7776000, false],
  ])("begin_target %s", (_name, expiry, valid) => {
    const check = () => checkReplicaPairingRequest(beginTarget(expiry));
    if (valid) expect(check).not.toThrow();
    else expect(check).toThrow(INVALID_NATIVE_DATA);
  });

  const confirm = {
    action: "confirm",
    scope,
    handle: hex("a"),
    displayedFingerprint: hex("b"),
    independentlyCompared: hex("b"),
  };
  it.each([
    ["confirm with differing fingerprints", changed(confirm, "independentlyCompared", hex("c"))],
    ["join_target with the wrong phrase", { action: "join_target", fileName: carrier("a"), candidateDigest: hex("a"), confirmation: "JOIN" }],
    ["retire_expired without its phrase", { action: "retire_expired", scope, confirmation: "" }],
    ["export with a prefixed handle", { action: "export", scope, handle: digestRef("a") }],
    ["prepare_files with a scope", { action: "prepare_files", scope }],
  ])("refuses %s", (_name, request) => {
    expect(() => checkReplicaPairingRequest(request)).toThrow(INVALID_NATIVE_DATA);
  });

  const view = {
    runtimeFamilyId: "family-1",
    runtimeNetworkLaneId: "lane-1",
    stores: ["profiles"],
    mode: "read-only-mirror",
    pairingExpiresAt: 1735700000,
    replicaExpiresAt: 1736000000,
  };
  const reviewView = {
    ...view,
    handle: hex("a"),
    fingerprint: hex("b"),
    sourceOrigin: "https://source.example.org",
    targetOrigin: "https://target.example.org",
    localRole: "source",
    comparisonRecorded: true,
  };
  const candidate = (handle: string, role = "source") => ({
    handle,
    state: "candidate",
    localRole: role,
    pairingExpiresAt: 1735700000,
    expired: false,
  });
  const join = { action: "join_target", fileName: carrier("a"), candidateDigest: hex("c"), confirmation: "JOIN READ-ONLY TARGET PAIRING" };

  it.each([
    ["confirm", confirm, { state: "comparison_recorded", review: reviewView }],
    ["review", { action: "review", scope, handle: hex("a") }, { state: "review", review: reviewView }],
    ["join_target", join, { state: "review", review: reviewView }],
    ["list", { action: "list", scope }, { state: "candidates", candidates: [candidate(hex("1")), candidate(hex("2"))] }],
    ["begin_target", beginTarget(0), { state: "started", candidate: candidate(hex("1"), "target") }],
    ["retire_expired", { action: "retire_expired", scope }, { state: "retired", count: 32 }],
    ["cancel", { action: "cancel", scope, handle: hex("a") }, { state: "cancelled" }],
    ["list_files", { action: "list_files" }, { state: "files", directory: "/home/a", files: [carrier("a")], entries: 24 }],
    ["preview_file", { action: "preview_file", fileName: carrier("a") }, { state: "preview", preview: { ...view, candidateDigest: hex("c"), role: "source", origin: "https://source.example.org" } }],
  ])("accepts a well-formed %s answer", (_name, request, answer) => {
    expect(checkReplicaPairingAnswer(answer, request)).toBe(answer);
  });

  it.each([
    ["confirm with comparisonRecorded false", confirm, { state: "comparison_recorded", review: changed(reviewView, "comparisonRecorded", false) }],
    ["confirm of another fingerprint", confirm, { state: "comparison_recorded", review: changed(reviewView, "fingerprint", hex("d")) }],
    ["review of another handle", { action: "review", scope, handle: hex("a") }, { state: "review", review: changed(reviewView, "handle", hex("e")) }],
    ["review in another role", { action: "review", scope, handle: hex("a") }, { state: "review", review: changed(reviewView, "localRole", "target") }],
    ["join_target as target", join, { state: "review", review: changed(reviewView, "localRole", "target") }],
    ["retire_expired with count 33", { action: "retire_expired", scope }, { state: "retired", count: 33 }],
    ["retire_expired with a fractional count", { action: "retire_expired", scope }, { state: "retired", count: 1.5 }],
    ["a repeated candidate handle", { action: "list", scope }, { state: "candidates", candidates: [candidate(hex("1")), candidate(hex("1"))] }],
    ["begin_target whose candidate is a source", beginTarget(0), { state: "started", candidate: candidate(hex("1")) }],
    ["begin_target whose candidate is expired", beginTarget(0), { state: "started", candidate: { ...candidate(hex("1"), "target"), expired: true } }],
    ["begin_target whose candidate is reviewing", beginTarget(0), { state: "started", candidate: { ...candidate(hex("1"), "target"), state: "reviewing" } }],
    ["a view whose replica expiry is not after the pairing", { action: "review", scope, handle: hex("a") }, { state: "review", review: changed(reviewView, "replicaExpiresAt", 1735700000) }],
    ["an answer without state", { action: "cancel", scope, handle: hex("a") }, {}],
    ["a listing without its entries", { action: "list_files" }, { state: "files", directory: "/home/a", files: [carrier("a")] }],
    ["a listing of more files than entries", { action: "list_files" }, { state: "files", directory: "/home/a", files: [carrier("a")], entries: 0 }],
  ])("refuses %s", (_name, request, answer) => {
    expect(() => checkReplicaPairingAnswer(answer, request)).toThrow(INVALID_NATIVE_DATA);
  });
});
