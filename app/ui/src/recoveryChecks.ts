// Checks of the answers that decide dangerous recovery steps: protected profile
// enrollment, authority-transition evidence, the protected credential, takeover
// preparation and promotion, and the Home-operation hand-off.

import {
  exactRecord,
  hasExactKeys,
  isDigestRef,
  isEpochSeconds,
  isHttpsOrigin,
  isIntegerIn,
  isOpaqueId,
  isRecord,
  isSafeInteger,
  isText,
  requireValid,
  SIGNATURE_BASE64,
  timestampMillis,
  type JsonRecord,
} from "./validation";

export const INVALID_PREPARATION_REVIEW = "Invalid recovery preparation review";
export const INVALID_PREPARATION_STATE = "Invalid recovery preparation state";
export const INVALID_PROMOTION_REVIEW = "Invalid recovery promotion review";
export const INVALID_HOME_OPERATION = "Native Home operation response is invalid";
export const INVALID_HOME_COMPLETION = "Native Home operation completion is invalid";

export const ENROLLMENT_CONFIRMATION = "AUTHORIZE PROTECTED ACTOR";
export const TAKEOVER_WARNING =
  "Durable promises may fence the current writer; a second approval is required to install the candidate.";

function isOneOf(value: unknown, options: readonly string[]): boolean {
  return isText(value) && options.includes(value);
}

type Assert = (condition: boolean) => asserts condition;

function failWith(text: string): Assert {
  return (condition: boolean) => {
    if (!condition) {
      throw new Error(text);
    }
  };
}

// ---- Protected profile enrollment -------------------------------------------

export function checkEnrollmentWorkflow(answer: unknown): JsonRecord {
  const record = exactRecord(answer, "contract,enrollmentId,localMemberId,state,expiresAt");
  requireValid(record.contract === "corvanthel.actor-protected-profile-enrollment-workflow.v1");
  requireValid(isOpaqueId(record.enrollmentId) && isOpaqueId(record.localMemberId));
  requireValid(isOneOf(record.state, ["pending", "expired", "completed"]));
  requireValid(isEpochSeconds(record.expiresAt));
  return record;
}

export function checkEnrollmentList(answer: unknown): JsonRecord[] {
  requireValid(Array.isArray(answer) && answer.length <= 256);
  const pairs = new Set<string>();
  for (const entry of answer as unknown[]) {
    const record = exactRecord(entry, "enrollmentId,memberId,proposalDigest,receivedAt,expiresAt");
    requireValid(isOpaqueId(record.enrollmentId) && isOpaqueId(record.memberId));
    requireValid(isDigestRef(record.proposalDigest));
    requireValid(isEpochSeconds(record.receivedAt) && isEpochSeconds(record.expiresAt));
    requireValid((record.expiresAt as number) > (record.receivedAt as number));
    // Opaque ids cannot hold a line break, so it separates the pair unambiguously.
    const pair = `${record.enrollmentId}\n${record.memberId}`;
    requireValid(!pairs.has(pair));
    pairs.add(pair);
  }
  return answer as JsonRecord[];
}

export function checkEnrollmentReview(answer: unknown): JsonRecord {
  const record = exactRecord(
    answer,
    "handle,enrollmentId,memberId,memberRole,effect,expiresAt,enrollmentExpiresAt,confirmation",
  );
  requireValid(isDigestRef(record.handle));
  requireValid(isOpaqueId(record.enrollmentId) && isOpaqueId(record.memberId));
  requireValid(isOneOf(record.memberRole, ["writer", "full-data-replica", "voter"]));
  requireValid(isText(record.effect) && record.effect.length >= 1 && record.effect.length <= 1024);
  requireValid(isEpochSeconds(record.expiresAt) && isEpochSeconds(record.enrollmentExpiresAt));
  requireValid((record.enrollmentExpiresAt as number) > (record.expiresAt as number));
  requireValid(record.confirmation === ENROLLMENT_CONFIRMATION);
  return record;
}

export function checkEnrollmentResult(answer: unknown): JsonRecord {
  const record = exactRecord(answer, "contract,state,enrollmentId,memberId,consentDigest");
  requireValid(record.contract === "corvanthel.lantrove.protected-profile-enrollment-result.v1");
  requireValid(record.state === "approved");
  requireValid(isOpaqueId(record.enrollmentId) && isOpaqueId(record.memberId));
  requireValid(isDigestRef(record.consentDigest));
  return record;
}

// ---- Authority transition evidence ------------------------------------------

export function isRoutingAttestation(value: unknown, applicationId: unknown): boolean {
  if (!isText(value) || value.length < 64 || value.length > 16384) {
    return false;
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(value);
  } catch {
    return false;
  }
  if (!hasExactKeys(parsed, "version,claims,signature")) {
    return false;
  }
  const claims = parsed.claims;
  if (!hasExactKeys(claims, "applicationId,bearerSha256,expiresAt,issuedAt,issuerKeyId,realmId")) {
    return false;
  }
  return (
    parsed.version === "corvanthel-native-session-route-v1" &&
    isText(parsed.signature) &&
    SIGNATURE_BASE64.test(parsed.signature) &&
    isText(applicationId) &&
    claims.applicationId === applicationId &&
    isText(claims.bearerSha256) &&
    /^[0-9a-f]{64}$/.test(claims.bearerSha256) &&
    isSafeInteger(claims.issuedAt) &&
    claims.issuedAt > 0 &&
    isSafeInteger(claims.expiresAt) &&
    claims.expiresAt > claims.issuedAt &&
    isOpaqueId(claims.issuerKeyId) &&
    isOpaqueId(claims.realmId)
  );
}

export function checkTransitionEvidence(answer: unknown): JsonRecord {
  const record = exactRecord(
    answer,
    "contract,transitionId,requestDigest,evidenceDigest,configurationDigest,promotionTerm,committedLogPosition,newActorRuntimeId,sourcePrincipalId,newActorRegistrationId,newActorBaseUrl,applicationId,appInstanceId,appliedAt,sessionExpiresAt,routingAttestation",
  );
  requireValid(record.contract === "corvanthel.desktop.authority-transition-completion-evidence.v1");
  requireValid(
    [
      record.transitionId,
      record.newActorRuntimeId,
      record.sourcePrincipalId,
      record.newActorRegistrationId,
      record.applicationId,
      record.appInstanceId,
    ].every(isOpaqueId),
  );
  requireValid(
    [record.requestDigest, record.evidenceDigest, record.configurationDigest].every(isDigestRef),
  );
  requireValid(isSafeInteger(record.promotionTerm) && record.promotionTerm > 0);
  requireValid(isSafeInteger(record.committedLogPosition) && record.committedLogPosition > 0);
  requireValid(isHttpsOrigin(record.newActorBaseUrl));
  const applied = timestampMillis(record.appliedAt);
  const sessionExpires = timestampMillis(record.sessionExpiresAt);
  requireValid(Number.isFinite(applied) && Number.isFinite(sessionExpires));
  requireValid(sessionExpires > applied);
  requireValid(isRoutingAttestation(record.routingAttestation, record.applicationId));
  return record;
}

export function checkTransitionEvidenceExport(answer: unknown): JsonRecord {
  const record = exactRecord(answer, "transitionId,filePath,byteCount,appliedAt");
  requireValid(isOpaqueId(record.transitionId));
  const path = record.filePath;
  requireValid(isText(path) && path.length >= 1 && path.length <= 4096);
  requireValid(path.endsWith(`/corvanthel-authority-transition-${record.transitionId}.json`));
  requireValid(isIntegerIn(record.byteCount, 1, 65536));
  requireValid(Number.isFinite(timestampMillis(record.appliedAt)));
  return record;
}

export function checkSourceAbsentAdmission(answer: unknown): JsonRecord {
  const record = exactRecord(answer, "clientRequestDigest,contract,state");
  requireValid(record.contract === "corvanthel.actor.source-absent-native-admission-response");
  requireValid(record.state === "session_refreshed");
  requireValid(isDigestRef(record.clientRequestDigest));
  return record;
}

// ---- Protected native credential --------------------------------------------

const WITNESS_BASE_KEYS = "authorityConfigured,contractFamily,contractVersion,status";
const WITNESS_FULL_KEYS = `${WITNESS_BASE_KEYS},accountSpaceCurrent,accountSpaceRevision,credentialRevision,securityFloor,tombstoneFloor,witnessedAt`;

// The members only an enrolled credential has. The native side writes them
// for every witness, null where the credential is not enrolled.
const WITNESS_ENROLLED_KEYS = WITNESS_FULL_KEYS.split(",").filter((key) => !WITNESS_BASE_KEYS.split(",").includes(key));

export function checkCredentialWitnessStatus(answer: unknown): JsonRecord {
  requireValid(isRecord(answer));
  const status = answer.status;
  requireValid(isOneOf(status, ["not_enrolled", "active", "revoked"]));
  const notEnrolled = status === "not_enrolled";
  // Not enrolled: the enrolled-only members are absent or null, never set.
  const present = notEnrolled
    ? Object.fromEntries(Object.entries(answer).filter(([key, value]) => value !== null || !WITNESS_ENROLLED_KEYS.includes(key)))
    : answer;
  requireValid(hasExactKeys(present, notEnrolled ? WITNESS_BASE_KEYS : WITNESS_FULL_KEYS));
  const record = answer;
  requireValid(record.contractFamily === "actor-protected-native-credential-witness-status");
  requireValid(record.contractVersion === "1" && record.authorityConfigured === true);
  if (notEnrolled) {
    return record;
  }
  requireValid(typeof record.accountSpaceCurrent === "boolean");
  requireValid(isSafeInteger(record.credentialRevision) && record.credentialRevision >= 1);
  requireValid(isSafeInteger(record.accountSpaceRevision) && record.accountSpaceRevision >= 1);
  requireValid(isSafeInteger(record.securityFloor) && record.securityFloor >= 0);
  requireValid(isSafeInteger(record.tombstoneFloor) && record.tombstoneFloor >= 0);
  requireValid(isIntegerIn(record.witnessedAt, 1, 253402300799));
  if (status === "active") {
    requireValid(record.tombstoneFloor === 0);
  } else {
    requireValid(record.tombstoneFloor > 0 && record.tombstoneFloor >= record.securityFloor);
  }
  return record;
}

// ---- Takeover preparation and promotion -------------------------------------

function committedStateHolds(record: JsonRecord): boolean {
  return (
    isSafeInteger(record.currentTerm) &&
    record.currentTerm >= 1 &&
    isSafeInteger(record.proposedTerm) &&
    isIntegerIn(record.committedLogPosition, 0, Number.MAX_SAFE_INTEGER) &&
    isIntegerIn(record.committedObjectCount, 0, 1000000000) &&
    isIntegerIn(record.committedByteCount, 0, 1125899906842624) &&
    isSafeInteger(record.expiresAt) &&
    record.expiresAt > 0
  );
}

export function checkPreparationReview(answer: unknown): JsonRecord {
  const valid: Assert = failWith(INVALID_PREPARATION_REVIEW);
  valid(
    hasExactKeys(
      answer,
      "committedByteCount,committedCheckpoint,committedLogPosition,committedObjectCount,confirmation,currentTerm,currentWriter,expiresAt,handle,proposedTerm,proposedWriter,secondApprovalRequired,warning",
    ),
  );
  const record = answer as JsonRecord;
  valid(isDigestRef(record.handle));
  valid(
    isOpaqueId(record.currentWriter) &&
      isOpaqueId(record.proposedWriter) &&
      isOpaqueId(record.committedCheckpoint),
  );
  valid(record.currentWriter !== record.proposedWriter);
  valid(committedStateHolds(record));
  valid((record.proposedTerm as number) > (record.currentTerm as number));
  valid(record.warning === TAKEOVER_WARNING);
  valid(record.secondApprovalRequired === true);
  valid(record.confirmation === `PREPARE TAKEOVER AS ${record.proposedWriter}`);
  return record;
}

export function checkPreparationState(answer: unknown): { state: string; review: JsonRecord | null } {
  const valid: Assert = failWith(INVALID_PREPARATION_STATE);
  valid(hasExactKeys(answer, "review,state"));
  const record = answer as JsonRecord;
  valid(isOneOf(record.state, ["idle", "review", "retained", "final_review_ready"]));
  if (record.state === "review") {
    return { state: "review", review: checkPreparationReview(record.review) };
  }
  valid(record.review === null);
  return { state: record.state as string, review: null };
}

export function checkPromotionReview(answer: unknown): JsonRecord {
  const valid: Assert = failWith(INVALID_PROMOTION_REVIEW);
  valid(
    hasExactKeys(
      answer,
      "committedByteCount,committedCheckpoint,committedLogPosition,committedObjectCount,confirmation,currentTerm,expiresAt,failedWriter,handle,proposedTerm,replacementWriter",
    ),
  );
  const record = answer as JsonRecord;
  valid(isDigestRef(record.handle));
  valid(
    isOpaqueId(record.failedWriter) &&
      isOpaqueId(record.replacementWriter) &&
      isOpaqueId(record.committedCheckpoint),
  );
  valid(committedStateHolds(record));
  valid(record.proposedTerm === (record.currentTerm as number) + 1);
  valid(record.confirmation === `TAKE OVER AS ${record.replacementWriter}`);
  return record;
}

// ---- Home operations --------------------------------------------------------

export const homeOperationDestinations: Readonly<Record<string, string>> = Object.freeze({
  home_lantrove_overview: "Lantrove",
  home_account_review: "Apps",
  home_alignment_review: "Lantrove",
  home_unlink_review: "Settings",
  home_session_revoke_review: "Settings",
  home_key_management: "Lantrove",
  home_backup_management: "Recovery",
  home_restore_management: "Recovery",
});

function isHomeOperation(value: unknown): value is string {
  return isText(value) && Object.hasOwn(homeOperationDestinations, value);
}

export function checkHomeOperation(
  answer: unknown,
): { operation: string; destination: string } | null {
  if (answer === null) {
    return null;
  }
  const valid: Assert = failWith(INVALID_HOME_OPERATION);
  valid(hasExactKeys(answer, "operation,destination"));
  const record = answer as JsonRecord;
  valid(isHomeOperation(record.operation));
  valid(record.destination === homeOperationDestinations[record.operation as string]);
  return { operation: record.operation as string, destination: record.destination as string };
}

export function checkHomeOperationCompletion(answer: unknown): {
  operation: string;
  state: "consumed";
} {
  const valid: Assert = failWith(INVALID_HOME_COMPLETION);
  valid(hasExactKeys(answer, "operation,state"));
  const record = answer as JsonRecord;
  valid(isHomeOperation(record.operation) && record.state === "consumed");
  return { operation: record.operation as string, state: "consumed" };
}
