// Test fixtures: deep copies of a valid record with one change, names and
// digests, and the native side's answers the panel tests share.

export const DELETE = Symbol("delete");

export function changed<T>(base: T, path: string, value: unknown): T {
  const copy = structuredClone(base) as Record<string, unknown>;
  const keys = path.split(".");
  let target: Record<string, unknown> = copy;
  for (const key of keys.slice(0, -1)) {
    target = target[key] as Record<string, unknown>;
  }
  const last = keys[keys.length - 1];
  if (value === DELETE) {
    delete target[last];
  } else {
    target[last] = value;
  }
  return copy as T;
}

export const hex = (digit: string) => digit.repeat(64);
export const digestRef = (digit: string) => `sha256:${hex(digit)}`;
export const carrier = (digit: string) => `rpcf_${digit.repeat(32)}.corvanthel-replica.json`;
// The exchange's listing of an approval folder holding `files`: `incoming`
// names those this computer did not write, newest first; by default every
// file, come in just now, newest first in the order given, a second apart.
export const approvalFiles = (
  directory: string,
  files: string[],
  incoming: Array<{ name: string; arrivedAt: number }> = files.map((name, at) => ({
    name,
    arrivedAt: Date.now() - at * 1000,
  })),
  entries = files.length,
) => ({ state: "files", directory, files: [...files], entries, incoming });
// The other computer's approval as an exchange previews it, by the role that made it.
export const peerApprovalPreview = (role: "source" | "target", preparationExpiresAt: number) => ({
  state: "preview",
  preview: {
    role,
    sourceOrigin: "https://source.example",
    targetOrigin: "https://target.example",
    stores: ["profiles"],
    mode: "read-only-mirror",
    runtimeFamilyId: "fam",
    runtimeNetworkLaneId: "lane",
    replicaExpiresAt: preparationExpiresAt + 86400,
    preparationExpiresAt,
    previewDigest: hex("e"),
  },
});

// A review for the source of runtime fam / lane; `changes` replaces any field.
export const approvalReview = (
  ceremony: { ceremonyId: string; reviewDigest: string },
  peerConsentId: string,
  intentExpiresAt: number,
  changes: Record<string, unknown> = {},
) => ({
  ceremony,
  peer: { peerConsentId },
  localRole: "source",
  title: "Approve private Actor synchronization",
  risk: "high",
  sourceActorRealm: "realm-a",
  sourceOrigin: "https://source.example",
  sourceControllerFingerprint: `sha256:${hex("1")}`,
  sourceApplicationFingerprint: `sha256:${hex("2")}`,
  targetActorRealm: "realm-b",
  targetOrigin: "https://target.example",
  targetControllerFingerprint: `sha256:${hex("3")}`,
  targetApplicationFingerprint: `sha256:${hex("4")}`,
  stores: ["continuity_application_state", "profiles"],
  mode: "read-only-mirror",
  runtimeFamilyId: "fam",
  runtimeNetworkLaneId: "lane",
  replicaExpiresAt: Math.floor(intentExpiresAt / 1000) + 86400,
  intentExpiresAt,
  ...changes,
});

// An account's public contact points as the native side lists them, and the
// review of their revoke.
const CONTACT_SCOPE = { kind: "relationship", runtimeFamilyId: "palavorin", runtimeNetworkLaneId: "prod", contextId: "ctx1" };
export const listedContactPoints = {
  state: "records",
  items: [{ disabled: false, set: { subjectId: "alice", scope: CONTACT_SCOPE, points: [], revision: 1, digest: digestRef("1"), expiresAt: 1893456000 } }],
  pending: null,
};
export const contactRevokeReview = {
  state: "review",
  operationId: "op1",
  reviewDigest: digestRef("r"),
  intentExpiresAt: "2100-01-01T00:05:00Z",
  approvalAvailable: true,
  approvalBlocker: null,
  review: {
    operation: "revoke",
    risk: "high",
    principalId: "principal-1",
    subjectId: "alice",
    scope: CONTACT_SCOPE,
    effect: "Revokes the set",
    currentRevision: 1,
    currentSetDigest: digestRef("1"),
  },
};

// A protected Actor's reviews as the native side hands them, far from their
// expiry: a takeover's preparation, its final promotion, and an enrollment.
export const FAR = 4102444800;
export const takeoverReview = {
  handle: digestRef("p"),
  currentWriter: "writer.a",
  proposedWriter: "writer.b",
  currentTerm: 3,
  proposedTerm: 4,
  committedCheckpoint: "ckpt.9",
  committedLogPosition: 42,
  committedObjectCount: 1200,
  committedByteCount: 5000000,
  expiresAt: FAR,
  warning: "A second approval is required to install the candidate.",
  secondApprovalRequired: true,
  confirmation: "PREPARE TAKEOVER AS writer.b",
};
export const promotionReview = {
  ...takeoverReview,
  handle: digestRef("f"),
  failedWriter: "writer.a",
  replacementWriter: "writer.b",
  confirmation: "TAKE OVER AS writer.b",
};
export const enrollmentReview = {
  handle: digestRef("h"),
  enrollmentId: "enr_1",
  memberId: "writer.1",
  memberRole: "full-data-replica",
  effect: "Replicates the protected profile",
  expiresAt: FAR,
  enrollmentExpiresAt: FAR + 60,
  confirmation: "AUTHORIZE PROTECTED ACTOR",
};
