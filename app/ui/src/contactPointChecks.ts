// Checks of the public contact-point lifecycle: the request record before it is
// sent and the answer before a panel shows it. Every failure throws the shared
// invalid-data text.

import {
  exactRecord,
  hasExactKeys,
  invalid,
  isCompactText,
  isDigestRef,
  isHexDigest,
  isOpaqueId,
  isPublicHttpsOrigin,
  isRecord,
  isSafeInteger,
  isText,
  PUBLIC_KEY_BASE64,
  requireValid,
  SIGNATURE_BASE64,
  type JsonRecord,
} from "./validation";

export const CONTACT_POINT_CONFIRMATIONS = [
  "APPROVE PUBLIC CONTACT POINT CHANGE",
  "REHOME PUBLIC CONTACT POINT CONTROLLER",
  "PERMANENTLY REVOKE PUBLIC CONTACT POINTS",
] as const;

// Typed before retained records that no longer load are moved aside.
export const SET_ASIDE_CONFIRMATION = "SET ASIDE UNREADABLE CONTACT OPERATION";

const OPERATIONS = ["enroll", "advance", "rehome", "revoke"];

function isOneOf(value: unknown, options: readonly string[]): boolean {
  return isText(value) && options.includes(value);
}

function isPublicKey(value: unknown): boolean {
  return isText(value) && PUBLIC_KEY_BASE64.test(value);
}

function isShortText(value: unknown, maximum: number): boolean {
  return isText(value) && value.length <= maximum;
}

export function isContactScope(value: unknown): boolean {
  if (!hasExactKeys(value, "contextId,kind,runtimeFamilyId,runtimeNetworkLaneId")) {
    return false;
  }
  if (!isOneOf(value.kind, ["public", "context", "relationship"])) {
    return false;
  }
  if (!isOpaqueId(value.runtimeFamilyId) || !isOpaqueId(value.runtimeNetworkLaneId)) {
    return false;
  }
  if (value.kind === "public") {
    return value.contextId === null;
  }
  return isOpaqueId(value.contextId);
}

export function isContactPoint(value: unknown, withKey = true): boolean {
  const keys = withKey ? "actorRef,baseUrl,pointId,publicKey" : "actorRef,baseUrl,pointId";
  return (
    hasExactKeys(value, keys) &&
    isCompactText(value.pointId, 128) &&
    isCompactText(value.actorRef) &&
    isPublicHttpsOrigin(value.baseUrl) &&
    (!withKey || isPublicKey(value.publicKey))
  );
}

function isPointList(value: unknown, withKey: boolean): boolean {
  return (
    Array.isArray(value) &&
    value.length >= 1 &&
    value.length <= 8 &&
    value.every((point) => isContactPoint(point, withKey))
  );
}

function isSignedSet(value: unknown): boolean {
  return (
    hasExactKeys(
      value,
      "anchorRef,authorityEpoch,contractFamily,contractVersion,digest,expiresAt,issuedAt,points,previousDigest,revision,scope,signature,subjectId",
    ) &&
    value.contractFamily === "corvanthel-contact-point-set" &&
    value.contractVersion === "1" &&
    isDigestRef(value.anchorRef) &&
    isDigestRef(value.digest) &&
    isOpaqueId(value.subjectId) &&
    isContactScope(value.scope) &&
    isSafeInteger(value.authorityEpoch) &&
    isSafeInteger(value.revision) &&
    isSafeInteger(value.issuedAt) &&
    isSafeInteger(value.expiresAt) &&
    (value.previousDigest === null || isDigestRef(value.previousDigest)) &&
    isPointList(value.points, true) &&
    isText(value.signature) &&
    SIGNATURE_BASE64.test(value.signature)
  );
}

export function isContactPointSetItem(value: unknown): boolean {
  return (
    hasExactKeys(value, "disabled,set") &&
    typeof value.disabled === "boolean" &&
    isSignedSet(value.set)
  );
}

function isPendingOperation(value: unknown): boolean {
  return (
    hasExactKeys(value, "intentExpiresAt,operation,operationId,reviewDigest") &&
    isCompactText(value.operationId) &&
    isDigestRef(value.reviewDigest) &&
    isOneOf(value.operation, OPERATIONS) &&
    isShortText(value.intentExpiresAt, 64)
  );
}

export function isContactPointReceipt(value: unknown): boolean {
  return (
    hasExactKeys(
      value,
      "appliedAt,contract,disabled,intentHash,intentId,operation,principalId,requestDigest,resultingRevision,resultingSetDigest,subjectId",
    ) &&
    value.contract === "corvanthel.actor.contact-point-mutation-receipt.v1" &&
    isCompactText(value.intentId) &&
    isHexDigest(value.intentHash) &&
    isDigestRef(value.requestDigest) &&
    isDigestRef(value.resultingSetDigest) &&
    isOneOf(value.operation, OPERATIONS) &&
    isCompactText(value.principalId) &&
    isCompactText(value.subjectId, 128) &&
    isSafeInteger(value.resultingRevision) &&
    isSafeInteger(value.appliedAt) &&
    typeof value.disabled === "boolean"
  );
}

const CHANGE_REVIEW_KEYS: Record<string, string> = {
  enroll: "effect,expiresAt,operation,points,principalId,revision,risk,scope,setDigest,subjectId",
  advance:
    "currentRevision,currentSetDigest,effect,expiresAt,operation,points,principalId,revision,risk,scope,setDigest,subjectId",
  rehome:
    "currentRevision,currentSetDigest,effect,expiresAt,operation,points,principalId,revision,risk,scope,setDigest,subjectId",
  revoke: "currentRevision,currentSetDigest,effect,operation,principalId,risk,scope,subjectId",
};

export function isContactPointChangeReview(value: unknown): boolean {
  if (!isRecord(value) || !isText(value.operation) || !Object.hasOwn(CHANGE_REVIEW_KEYS, value.operation)) {
    return false;
  }
  const operation = value.operation;
  if (!hasExactKeys(value, CHANGE_REVIEW_KEYS[operation])) {
    return false;
  }
  const common =
    value.risk === "high" &&
    isCompactText(value.principalId) &&
    isCompactText(value.subjectId, 128) &&
    isContactScope(value.scope) &&
    isText(value.effect) &&
    value.effect.length >= 1 &&
    value.effect.length <= 2048;
  const current =
    operation === "enroll" ||
    (isSafeInteger(value.currentRevision) && isDigestRef(value.currentSetDigest));
  const next =
    operation === "revoke" ||
    (isSafeInteger(value.revision) &&
      isSafeInteger(value.expiresAt) &&
      isDigestRef(value.setDigest) &&
      isPointList(value.points, false));
  return common && current && next;
}

const REQUEST_KEYS: Record<string, string> = {
  list: "action",
  read: "action,scope,subjectId",
  verification_material: "action,scope,subjectId",
  prepare_enroll: "action,expiresAt,points,scope,subjectId",
  prepare_advance: "action,expiresAt,points,scope,subjectId",
  prepare_rehome: "action,expiresAt,points,scope,subjectId",
  prepare_revoke: "action,scope,subjectId",
  apply: "action,confirmation,displayedReviewDigest,operationId",
  retry: "action,operationId",
  cancel: "action,operationId",
  discard_retained: "action,confirmation",
};

export function checkContactPointRequest(request: unknown): JsonRecord {
  requireValid(isRecord(request));
  const action = request.action;
  requireValid(isText(action) && Object.hasOwn(REQUEST_KEYS, action));
  const record = exactRecord(request, REQUEST_KEYS[action as string]);
  if ("subjectId" in record) {
    requireValid(isOpaqueId(record.subjectId) && isContactScope(record.scope));
  }
  if ("points" in record) {
    requireValid(isPointList(record.points, true) && isSafeInteger(record.expiresAt));
  }
  if ("operationId" in record) {
    requireValid(isOpaqueId(record.operationId));
  }
  if (action === "apply") {
    requireValid(isDigestRef(record.displayedReviewDigest));
    requireValid(isOneOf(record.confirmation, CONTACT_POINT_CONFIRMATIONS));
  }
  if (action === "discard_retained") {
    requireValid(record.confirmation === SET_ASIDE_CONFIRMATION);
  }
  return record;
}

export function checkContactPointAnswer(answer: unknown): JsonRecord {
  requireValid(isRecord(answer) && isText(answer.state));
  switch (answer.state) {
    case "records": {
      const record = exactRecord(answer, "items,pending,state");
      const items = record.items;
      requireValid(Array.isArray(items) && items.length <= 64 && items.every(isContactPointSetItem));
      requireValid(record.pending === null || isPendingOperation(record.pending));
      return record;
    }
    case "record": {
      const record = exactRecord(answer, "item,state");
      requireValid(isContactPointSetItem(record.item));
      return record;
    }
    case "review": {
      const record = exactRecord(
        answer,
        "approvalAvailable,approvalBlocker,intentExpiresAt,operationId,review,reviewDigest,state",
      );
      requireValid(isCompactText(record.operationId) && isDigestRef(record.reviewDigest));
      requireValid(isShortText(record.intentExpiresAt, 64));
      requireValid(isContactPointChangeReview(record.review));
      requireValid(
        (record.approvalAvailable === true && record.approvalBlocker === null) ||
          (record.approvalAvailable === false &&
            record.approvalBlocker === "typed_contact_intent_signer_unavailable"),
      );
      return record;
    }
    case "applied": {
      const record = exactRecord(answer, "receipt,state");
      requireValid(isContactPointReceipt(record.receipt));
      return record;
    }
    case "cancelled": {
      const record = exactRecord(answer, "operationId,state");
      requireValid(isCompactText(record.operationId));
      return record;
    }
    case "discarded": {
      // One record per slot, the prepared and the issued one.
      const record = exactRecord(answer, "count,state");
      requireValid(record.count === 1 || record.count === 2);
      return record;
    }
    default:
      return invalid();
  }
}

// The answer to "verification_material" must describe the subject and scope
// that were asked for, so a panel never verifies against another set.
export function checkContactPointVerification(answer: unknown, request: unknown): JsonRecord {
  const record = exactRecord(answer, "controllerPublicKey,item,state");
  requireValid(record.state === "verification");
  requireValid(isContactPointSetItem(record.item));
  const item = record.item as JsonRecord;
  requireValid(item.disabled === false);
  requireValid(isPublicKey(record.controllerPublicKey));
  requireValid(isRecord(request) && isRecord(request.scope));
  const set = item.set as JsonRecord;
  const scope = set.scope as JsonRecord;
  const asked = request.scope as JsonRecord;
  requireValid(set.subjectId === request.subjectId);
  requireValid(
    scope.kind === asked.kind &&
      scope.runtimeFamilyId === asked.runtimeFamilyId &&
      scope.runtimeNetworkLaneId === asked.runtimeNetworkLaneId &&
      scope.contextId === asked.contextId,
  );
  return record;
}
