// Checks of the replica ceremonies' requests before they are sent and of their
// answers before a panel shows them. Every failure throws; the first failed
// rule ends the check.

import {
  exactRecord,
  invalid,
  hasExactKeys,
  isAbsolutePath,
  isDigestRef,
  isEpochMillis,
  isEpochSeconds,
  isHexDigest,
  isHttpsOrigin,
  isIntegerIn,
  isOpaqueId,
  isPositiveTime,
  isPublicHttpsOrigin,
  isRecord,
  isReplicaCarrierName,
  isReplicaRole,
  isSafeInteger,
  isStoreList,
  isText,
  requireValid,
  utf8Length,
  type JsonRecord,
  type ReplicaRole,
} from "./validation";

export const INVALID_PREPARATION_STATUS = "Invalid replica preparation status";

export const REPLICA_PHRASES = {
  initializeJournals: "INITIALIZE LOCAL REPLICA JOURNALS",
  retryRetained: "RETRY RETAINED REPLICA PREPARATION",
  prepare: "PREPARE READ-ONLY REPLICA",
  approve: "APPROVE READ-ONLY REPLICA",
  cancelApproval: "CANCEL REPLICA APPROVAL",
  beginTarget: "START READ-ONLY TARGET PAIRING",
  joinTarget: "JOIN READ-ONLY TARGET PAIRING",
  retireExpired: "RETIRE EXPIRED LOCAL PAIRINGS",
} as const;

const ORIGIN_LIMIT = 512;
const NINETY_DAYS_SECONDS = 7776000;
const MODE = "read-only-mirror";

export interface ReplicaPreparation {
  operation: string;
  localRole: ReplicaRole;
  lifecycle: "unknown" | "prepared" | "revoked" | "expired";
  expiresAt: number;
}

function isOneOf<T extends string>(value: unknown, options: readonly T[]): value is T {
  return isText(value) && (options as readonly string[]).includes(value);
}

function requireUnique(values: unknown[]): void {
  requireValid(new Set(values).size === values.length);
}

export function checkReplicaScope(scope: unknown): JsonRecord {
  const record = exactRecord(scope, "role,runtimeFamilyId,runtimeNetworkLaneId");
  requireValid(isReplicaRole(record.role));
  requireValid(isOpaqueId(record.runtimeFamilyId) && isOpaqueId(record.runtimeNetworkLaneId));
  return record;
}

export function checkCeremonyRef(value: unknown): JsonRecord {
  const record = exactRecord(value, "ceremonyId,reviewDigest");
  requireValid(isHexDigest(record.ceremonyId) && isHexDigest(record.reviewDigest));
  return record;
}

export function checkPeerRef(value: unknown): JsonRecord {
  const record = exactRecord(value, "peerConsentId");
  requireValid(isHexDigest(record.peerConsentId));
  return record;
}

export function sameCeremony(left: unknown, right: unknown): boolean {
  return (
    isRecord(left) &&
    isRecord(right) &&
    left.ceremonyId === right.ceremonyId &&
    left.reviewDigest === right.reviewDigest
  );
}

export function checkCeremonyStatus(value: unknown): JsonRecord {
  const record = exactRecord(value, "ceremony,state,createdAt,expiresAt,expired");
  checkCeremonyRef(record.ceremony);
  requireValid(isOneOf(record.state, ["pending", "signing", "approved", "cancelled", "expired"]));
  requireValid(isEpochMillis(record.createdAt) && isEpochMillis(record.expiresAt));
  requireValid((record.expiresAt as number) > (record.createdAt as number));
  requireValid(typeof record.expired === "boolean");
  return record;
}

function isPreparationFields(record: JsonRecord, role: unknown): boolean {
  return (
    isDigestRef(record.operation) &&
    record.localRole === role &&
    isOneOf(record.lifecycle, ["unknown", "prepared", "revoked", "expired"]) &&
    isIntegerIn(record.expiresAt, 0, 8640000000000)
  );
}

export function checkReplicaPreparationStatus(list: unknown, role: unknown): ReplicaPreparation[] {
  const fail = (): never => {
    throw new Error(INVALID_PREPARATION_STATUS);
  };
  if (!Array.isArray(list) || list.length > 32) {
    fail();
  }
  const seen = new Set<unknown>();
  const result: ReplicaPreparation[] = [];
  for (const entry of list as unknown[]) {
    if (!hasExactKeys(entry, "operation,localRole,lifecycle,expiresAt")) {
      return fail();
    }
    if (!isPreparationFields(entry, role) || seen.has(entry.operation)) {
      fail();
    }
    seen.add(entry.operation);
    result.push({
      operation: entry.operation as string,
      localRole: entry.localRole as ReplicaRole,
      lifecycle: entry.lifecycle as ReplicaPreparation["lifecycle"],
      expiresAt: entry.expiresAt as number,
    });
  }
  return result;
}

// ---- Reconstruction review --------------------------------------------------

export function checkReconstructionSelection(selection: unknown): JsonRecord {
  const record = exactRecord(
    selection,
    "descriptorDigest,expectedDeviceAccount,manifestDigest,operation,runtimeFamilyId,runtimeNetworkLaneId,throughSequence",
  );
  const account = record.expectedDeviceAccount;
  requireValid(isText(account) && account.length >= 1 && account.length <= 256);
  requireValid(isOpaqueId(record.runtimeFamilyId) && isOpaqueId(record.runtimeNetworkLaneId));
  requireValid(
    isDigestRef(record.operation) &&
      isDigestRef(record.descriptorDigest) &&
      isDigestRef(record.manifestDigest),
  );
  requireValid(isSafeInteger(record.throughSequence) && record.throughSequence > 0);
  return record;
}

const STORE_NAME_FORBIDDEN = /[\u0000-\u001f\u007f-\u009f]/;

export function checkReconstructionReview(answer: unknown, selection: unknown): JsonRecord {
  const request = checkReconstructionSelection(selection);
  const record = exactRecord(
    answer,
    "bytes,checkpointSequence,manifestDigest,records,restoreAuthorized,reviewDigest,sourceOrigin,stores,targetOrigin",
  );
  requireValid(record.manifestDigest === request.manifestDigest);
  requireValid(record.checkpointSequence === request.throughSequence);
  requireValid(isDigestRef(record.reviewDigest));
  requireValid(isPublicHttpsOrigin(record.sourceOrigin) && isPublicHttpsOrigin(record.targetOrigin));
  requireValid(record.sourceOrigin !== record.targetOrigin);
  requireValid(record.restoreAuthorized === false);
  requireValid(isIntegerIn(record.records, 0, 10000));
  requireValid(isIntegerIn(record.bytes, 0, 201326592));
  requireValid(isRecord(record.stores));
  const stores = Object.entries(record.stores);
  requireValid(stores.length >= 1 && stores.length <= 64);
  let total = 0;
  for (const [name, counts] of stores) {
    requireValid(name.length > 0 && utf8Length(name) <= 234 && !STORE_NAME_FORBIDDEN.test(name));
    const entry = exactRecord(counts, "puts,deletions");
    requireValid(isIntegerIn(entry.puts, 0, 10000) && isIntegerIn(entry.deletions, 0, 10000));
    total += (entry.puts as number) + (entry.deletions as number);
  }
  requireValid(total === record.records);
  return record;
}

// ---- Carrier exchange ------------------------------------------------------

const EXCHANGE_KEYS: Record<string, string> = {
  list_retained: "action,scope,localCeremony",
  retry_retained: "action,scope,peer,localCeremony,operation,confirmation",
  // A listing may name its pairing: then only that pairing's peer approval is
  // offered (the exchange names it; the pairing panel, before any, does not).
  prepare_files: "action,scope|action,scope,peer",
  list_files: "action,scope|action,scope,peer",
  export_approval: "action,scope,peer,localCeremony",
  preview_peer_approval: "action,scope,peer,localCeremony,fileName",
  prepare: "action,scope,peer,localCeremony,fileName,previewDigest,confirmation",
};

// An action's keys; "|" parts the key lists of its shapes.
function actionKeys(table: Record<string, string>, request: unknown): [JsonRecord, string] {
  requireValid(isRecord(request));
  const action = request.action;
  requireValid(isText(action) && Object.hasOwn(table, action));
  const shapes = table[action].split("|");
  const shape = shapes.find((keys) => keys.split(",").length === Object.keys(request).length) ?? shapes[0];
  return [exactRecord(request, shape), action];
}

export function checkReplicaExchangeRequest(request: unknown): JsonRecord {
  const [record, action] = actionKeys(EXCHANGE_KEYS, request);
  checkReplicaScope(record.scope);
  if ("peer" in record) checkPeerRef(record.peer);
  if ("localCeremony" in record) checkCeremonyRef(record.localCeremony);
  if ("fileName" in record) requireValid(isReplicaCarrierName(record.fileName));
  if (action === "retry_retained") {
    requireValid(isDigestRef(record.operation));
    requireValid(record.confirmation === REPLICA_PHRASES.retryRetained);
  }
  if (action === "prepare") {
    requireValid(isHexDigest(record.previewDigest));
    requireValid(record.confirmation === REPLICA_PHRASES.prepare);
  }
  return record;
}

function answerWithState(answer: unknown, state: string, keys: string): JsonRecord {
  requireValid(isRecord(answer) && answer.state === state);
  return exactRecord(answer, keys);
}

// A listing names the carrier files and counts the folder's entries of any
// name, those files among them.
function checkFileList(record: JsonRecord): void {
  requireValid(isAbsolutePath(record.directory));
  const files = record.files;
  requireValid(Array.isArray(files) && files.length <= 64);
  requireValid((files as unknown[]).every(isReplicaCarrierName));
  requireUnique(files as unknown[]);
  requireValid(isIntegerIn(record.entries, (files as unknown[]).length, 64));
}

// The exchange's listing also names, newest first, the files that may be the
// other computer's approval of the pairing the listing named, by what each
// holds, each with when it came into the folder (Unix milliseconds).
function checkIncoming(record: JsonRecord): void {
  const incoming = record.incoming;
  requireValid(Array.isArray(incoming) && incoming.length <= (record.files as unknown[]).length);
  let newer = Number.MAX_SAFE_INTEGER;
  const names = (incoming as unknown[]).map((entry) => {
    const file = exactRecord(entry, "name,arrivedAt");
    requireValid((record.files as unknown[]).includes(file.name));
    requireValid(isSafeInteger(file.arrivedAt) && file.arrivedAt >= 0 && file.arrivedAt <= newer);
    newer = file.arrivedAt as number;
    return file.name;
  });
  requireUnique(names);
}

function oppositeRole(role: unknown): ReplicaRole {
  return role === "source" ? "target" : "source";
}

function checkExchangePreview(preview: unknown, scope: JsonRecord): void {
  const record = exactRecord(
    preview,
    "role,sourceOrigin,targetOrigin,stores,mode,runtimeFamilyId,runtimeNetworkLaneId,replicaExpiresAt,preparationExpiresAt,previewDigest",
  );
  requireValid(record.role === oppositeRole(scope.role));
  requireValid(
    record.runtimeFamilyId === scope.runtimeFamilyId &&
      record.runtimeNetworkLaneId === scope.runtimeNetworkLaneId,
  );
  requireValid(
    isHttpsOrigin(record.sourceOrigin, ORIGIN_LIMIT) &&
      isHttpsOrigin(record.targetOrigin, ORIGIN_LIMIT),
  );
  requireValid(isStoreList(record.stores) && record.mode === MODE);
  requireValid(isHexDigest(record.previewDigest));
  requireValid(isEpochSeconds(record.replicaExpiresAt) && isEpochSeconds(record.preparationExpiresAt));
  const replica = record.replicaExpiresAt as number;
  const preparation = record.preparationExpiresAt as number;
  requireValid(preparation <= replica && replica - preparation <= NINETY_DAYS_SECONDS);
}

export function checkReplicaExchangeAnswer(answer: unknown, request: unknown): JsonRecord {
  const sent = checkReplicaExchangeRequest(request);
  const scope = sent.scope as JsonRecord;
  switch (sent.action) {
    case "list_retained": {
      const record = answerWithState(answer, "retained", "state,preparations");
      const preparations = checkReplicaPreparationStatus(record.preparations, scope.role);
      requireValid(preparations.every((entry) => isEpochSeconds(entry.expiresAt)));
      return record;
    }
    case "retry_retained":
    case "prepare": {
      const record = answerWithState(
        answer,
        "preparation",
        "state,operation,localRole,lifecycle,expiresAt",
      );
      requireValid(isEpochSeconds(record.expiresAt));
      requireValid(isPreparationFields(record, scope.role));
      if (sent.action === "retry_retained") {
        requireValid(record.operation === sent.operation);
      }
      return record;
    }
    case "export_approval": {
      const record = answerWithState(answer, "exported", "state,path");
      requireValid(isAbsolutePath(record.path));
      const path = record.path as string;
      requireValid(isReplicaCarrierName(path.slice(path.lastIndexOf("/") + 1)));
      return record;
    }
    case "preview_peer_approval": {
      const record = answerWithState(answer, "preview", "state,preview");
      checkExchangePreview(record.preview, scope);
      return record;
    }
    default: {
      const record = answerWithState(answer, "files", "state,directory,files,entries,incoming");
      checkFileList(record);
      checkIncoming(record);
      return record;
    }
  }
}

// ---- Approval --------------------------------------------------------------

const APPROVAL_KEYS: Record<string, string> = {
  list: "action,scope",
  issue: "action,scope,peer",
  resume: "action,scope,peer,ceremony",
  approve: "action,scope,peer,ceremony,displayedReviewDigest,confirmation",
  cancel: "action,scope,ceremony,confirmation",
};

export function checkReplicaApprovalRequest(request: unknown): JsonRecord {
  const [record, action] = actionKeys(APPROVAL_KEYS, request);
  checkReplicaScope(record.scope);
  if ("peer" in record) checkPeerRef(record.peer);
  if ("ceremony" in record) checkCeremonyRef(record.ceremony);
  if (action === "approve") {
    requireValid(record.confirmation === REPLICA_PHRASES.approve);
    requireValid(isHexDigest(record.displayedReviewDigest));
    requireValid(record.displayedReviewDigest === (record.ceremony as JsonRecord).reviewDigest);
  }
  if (action === "cancel") {
    requireValid(record.confirmation === REPLICA_PHRASES.cancelApproval);
  }
  return record;
}

function checkApprovalReview(review: unknown, request: JsonRecord): void {
  const scope = request.scope as JsonRecord;
  const record = exactRecord(
    review,
    "ceremony,peer,localRole,title,risk,sourceActorRealm,sourceOrigin,sourceControllerFingerprint,sourceApplicationFingerprint,targetActorRealm,targetOrigin,targetControllerFingerprint,targetApplicationFingerprint,stores,mode,runtimeFamilyId,runtimeNetworkLaneId,replicaExpiresAt,intentExpiresAt",
  );
  checkCeremonyRef(record.ceremony);
  checkPeerRef(record.peer);
  requireValid(
    record.localRole === scope.role &&
      record.runtimeFamilyId === scope.runtimeFamilyId &&
      record.runtimeNetworkLaneId === scope.runtimeNetworkLaneId,
  );
  requireValid(record.title === "Approve private Actor synchronization" && record.risk === "high");
  requireValid(isOpaqueId(record.sourceActorRealm) && isOpaqueId(record.targetActorRealm));
  requireValid(
    isHttpsOrigin(record.sourceOrigin, ORIGIN_LIMIT) &&
      isHttpsOrigin(record.targetOrigin, ORIGIN_LIMIT) &&
      record.sourceOrigin !== record.targetOrigin,
  );
  requireValid(
    isDigestRef(record.sourceControllerFingerprint) &&
      isDigestRef(record.sourceApplicationFingerprint) &&
      isDigestRef(record.targetControllerFingerprint) &&
      isDigestRef(record.targetApplicationFingerprint) &&
      record.sourceApplicationFingerprint !== record.targetApplicationFingerprint,
  );
  requireValid(isStoreList(record.stores) && record.mode === MODE);
  requireValid(isPositiveTime(record.replicaExpiresAt) && isEpochMillis(record.intentExpiresAt));
  const replicaMillis = (record.replicaExpiresAt as number) * 1000;
  const intent = record.intentExpiresAt as number;
  requireValid(replicaMillis > intent && replicaMillis - intent <= NINETY_DAYS_SECONDS * 1000);
  requireValid(isRecord(request.peer));
  requireValid((record.peer as JsonRecord).peerConsentId === request.peer.peerConsentId);
  if ("ceremony" in request) {
    requireValid(sameCeremony(record.ceremony, request.ceremony));
  }
}

export function checkReplicaApprovalAnswer(answer: unknown, request: unknown): JsonRecord {
  requireValid(isRecord(request));
  switch (request.action) {
    case "list": {
      const record = answerWithState(answer, "ceremonies", "state,ceremonies");
      const ceremonies = record.ceremonies;
      requireValid(Array.isArray(ceremonies) && ceremonies.length <= 32);
      const statuses = (ceremonies as unknown[]).map(checkCeremonyStatus);
      requireUnique(statuses.map((status) => (status.ceremony as JsonRecord).ceremonyId));
      return record;
    }
    case "issue":
    case "resume": {
      const record = answerWithState(answer, "review", "state,review");
      checkApprovalReview(record.review, request);
      return record;
    }
    case "approve":
    case "cancel": {
      const expected = request.action === "approve" ? "approved" : "cancelled";
      const record = answerWithState(
        answer,
        request.action === "approve" ? "completed" : "cancelled",
        "state,approval",
      );
      const approval = checkCeremonyStatus(record.approval);
      requireValid(sameCeremony(approval.ceremony, request.ceremony));
      requireValid(approval.state === expected);
      return record;
    }
    default:
      return invalid();
  }
}

// ---- Pairing ---------------------------------------------------------------

const PAIRING_KEYS: Record<string, string> = {
  prepare_files: "action",
  list_files: "action",
  preview_file: "action,fileName",
  begin_target:
    "action,runtimeFamilyId,runtimeNetworkLaneId,stores,replicaExpiresAt,confirmation",
  join_target: "action,fileName,candidateDigest,confirmation",
  list: "action,scope",
  retire_expired: "action,scope,confirmation",
  export: "action,scope,handle",
  review: "action,scope,handle",
  cancel: "action,scope,handle",
  import: "action,scope,handle,fileName,candidateDigest",
  confirm: "action,scope,handle,displayedFingerprint,independentlyCompared",
};

export function checkReplicaPairingRequest(request: unknown): JsonRecord {
  const [record, action] = actionKeys(PAIRING_KEYS, request);
  if ("scope" in record) checkReplicaScope(record.scope);
  if ("handle" in record) requireValid(isHexDigest(record.handle));
  if ("candidateDigest" in record) requireValid(isHexDigest(record.candidateDigest));
  if ("fileName" in record) requireValid(isReplicaCarrierName(record.fileName));
  switch (action) {
    case "begin_target": {
      requireValid(isOpaqueId(record.runtimeFamilyId) && isOpaqueId(record.runtimeNetworkLaneId));
      requireValid(isStoreList(record.stores));
      requireValid(isPositiveTime(record.replicaExpiresAt));
      const ahead = (record.replicaExpiresAt as number) - Date.now() / 1000;
      requireValid(ahead > 300 && ahead <= NINETY_DAYS_SECONDS);
      requireValid(record.confirmation === REPLICA_PHRASES.beginTarget);
      break;
    }
    case "join_target":
      requireValid(record.confirmation === REPLICA_PHRASES.joinTarget);
      break;
    case "retire_expired":
      requireValid(record.confirmation === REPLICA_PHRASES.retireExpired);
      break;
    case "confirm":
      requireValid(
        isHexDigest(record.displayedFingerprint) &&
          isHexDigest(record.independentlyCompared) &&
          record.displayedFingerprint === record.independentlyCompared,
      );
      break;
  }
  return record;
}

const PAIRING_VIEW_KEYS =
  "runtimeFamilyId,runtimeNetworkLaneId,stores,mode,pairingExpiresAt,replicaExpiresAt";

function checkPairingView(view: unknown, kind: "preview" | "review", request: JsonRecord): JsonRecord {
  const extra =
    kind === "preview"
      ? "candidateDigest,role,origin"
      : "handle,fingerprint,sourceOrigin,targetOrigin,localRole,comparisonRecorded";
  const record = exactRecord(view, `${PAIRING_VIEW_KEYS},${extra}`);
  requireValid(isOpaqueId(record.runtimeFamilyId) && isOpaqueId(record.runtimeNetworkLaneId));
  requireValid(isStoreList(record.stores) && record.mode === MODE);
  requireValid(isPositiveTime(record.pairingExpiresAt) && isPositiveTime(record.replicaExpiresAt));
  requireValid((record.replicaExpiresAt as number) > (record.pairingExpiresAt as number));
  if (kind === "preview") {
    requireValid(isHexDigest(record.candidateDigest) && isReplicaRole(record.role));
    requireValid(isHttpsOrigin(record.origin, ORIGIN_LIMIT));
    return record;
  }
  requireValid(isHexDigest(record.handle) && isHexDigest(record.fingerprint));
  requireValid(isReplicaRole(record.localRole));
  requireValid(
    isHttpsOrigin(record.sourceOrigin, ORIGIN_LIMIT) &&
      isHttpsOrigin(record.targetOrigin, ORIGIN_LIMIT),
  );
  requireValid(typeof record.comparisonRecorded === "boolean");
  if (isRecord(request.scope)) {
    const scope = request.scope;
    requireValid(
      record.localRole === scope.role &&
        record.runtimeFamilyId === scope.runtimeFamilyId &&
        record.runtimeNetworkLaneId === scope.runtimeNetworkLaneId,
    );
  }
  if ("handle" in request) {
    requireValid(record.handle === request.handle);
  }
  return record;
}

function checkCandidates(candidates: unknown[], request: JsonRecord): void {
  const role = isRecord(request.scope) ? request.scope.role : "target";
  const handles = candidates.map((candidate) => {
    const record = exactRecord(candidate, "handle,state,localRole,pairingExpiresAt,expired");
    requireValid(isHexDigest(record.handle));
    requireValid(isOneOf(record.state, ["candidate", "reviewing", "confirmed", "cancelled"]));
    requireValid(record.localRole === role);
    requireValid(isPositiveTime(record.pairingExpiresAt));
    requireValid(typeof record.expired === "boolean");
    return record.handle;
  });
  requireUnique(handles);
}

export function checkReplicaPairingAnswer(answer: unknown, request: unknown): JsonRecord {
  requireValid(isRecord(request) && isRecord(answer) && "state" in answer);
  switch (request.action) {
    case "prepare_files":
    case "list_files": {
      const record = answerWithState(answer, "files", "state,directory,files,entries");
      checkFileList(record);
      return record;
    }
    case "export": {
      const record = answerWithState(answer, "exported", "state,path");
      requireValid(isAbsolutePath(record.path));
      return record;
    }
    case "cancel":
      return answerWithState(answer, "cancelled", "state");
    case "retire_expired": {
      const record = answerWithState(answer, "retired", "state,count");
      requireValid(isIntegerIn(record.count, 0, 32));
      return record;
    }
    case "list": {
      const record = answerWithState(answer, "candidates", "state,candidates");
      requireValid(Array.isArray(record.candidates) && record.candidates.length <= 32);
      checkCandidates(record.candidates as unknown[], request);
      return record;
    }
    case "begin_target": {
      const record = answerWithState(answer, "started", "state,candidate");
      checkCandidates([record.candidate], request);
      const candidate = record.candidate as JsonRecord;
      requireValid(candidate.state === "candidate" && candidate.expired === false);
      return record;
    }
    case "preview_file": {
      const record = answerWithState(answer, "preview", "state,preview");
      checkPairingView(record.preview, "preview", request);
      return record;
    }
    case "join_target":
    case "import":
    case "review": {
      const record = answerWithState(answer, "review", "state,review");
      const review = checkPairingView(record.review, "review", request);
      if (request.action === "join_target") {
        requireValid(review.localRole === "source");
      }
      return record;
    }
    case "confirm": {
      const record = answerWithState(answer, "comparison_recorded", "state,review");
      const review = checkPairingView(record.review, "review", request);
      requireValid(review.fingerprint === request.displayedFingerprint);
      requireValid(review.comparisonRecorded === true);
      return record;
    }
    default:
      return invalid();
  }
}
