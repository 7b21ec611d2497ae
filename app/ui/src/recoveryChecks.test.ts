import { describe, expect, it } from "vitest";
import {
  checkCredentialWitnessStatus,
  checkEnrollmentList,
  checkEnrollmentResult,
  checkEnrollmentReview,
  checkEnrollmentWorkflow,
  checkHomeOperation,
  checkHomeOperationCompletion,
  checkPreparationState,
  checkPromotionReview,
  checkSourceAbsentAdmission,
  checkTransitionEvidence,
  checkTransitionEvidenceExport,
  INVALID_HOME_COMPLETION,
  INVALID_HOME_OPERATION,
  INVALID_PREPARATION_REVIEW,
  INVALID_PREPARATION_STATE,
  INVALID_PROMOTION_REVIEW,
  isRoutingAttestation,
  TAKEOVER_WARNING,
} from "./recoveryChecks";
import { changed, DELETE, digestRef, hex } from "./testing/fixtures";
import { INVALID_NATIVE_DATA } from "./validation";

describe("protected profile enrollment", () => {
  const workflow = {
    contract: "corvanthel.actor-protected-profile-enrollment-workflow.v1",
    enrollmentId: "enr-1",
    localMemberId: "member-1",
    state: "pending",
    expiresAt: 1800000000,
  };
  const entry = (enrollmentId: string, memberId: string) => ({
    enrollmentId,
    memberId,
    proposalDigest: digestRef("1"),
    receivedAt: 1700000000,
    expiresAt: 1700003600,
  });
  const review = {
    handle: digestRef("2"),
    enrollmentId: "enr-1",
    memberId: "member-1",
    memberRole: "writer",
    effect: "Adds a writer.",
    expiresAt: 1700000600,
    enrollmentExpiresAt: 1700003600,
    confirmation: "AUTHORIZE PROTECTED ACTOR",
  };
  const result = {
    contract: "corvanthel.lantrove.protected-profile-enrollment-result.v1",
    state: "approved",
    enrollmentId: "enr-1",
    memberId: "member-1",
    consentDigest: digestRef("3"),
  };

  it("accepts well-formed answers", () => {
    expect(checkEnrollmentWorkflow(workflow)).toBe(workflow);
    expect(checkEnrollmentReview(review)).toBe(review);
    expect(checkEnrollmentResult(result)).toBe(result);
    const list = [entry("enr-1", "m-1"), entry("enr-1", "m-2")];
    expect(checkEnrollmentList(list)).toBe(list);
  });

  it.each([
    ["workflow in an unknown state", () => checkEnrollmentWorkflow({ ...workflow, state: "running" })],
    ["workflow of another contract", () => checkEnrollmentWorkflow({ ...workflow, contract: "v2" })],
    ["a list repeating one enrollment and member", () => checkEnrollmentList([entry("enr-1", "m-1"), entry("enr-1", "m-1")])],
    ["a list of 257 entries", () => checkEnrollmentList(Array.from({ length: 257 }, (_, i) => entry(`e${i}`, "m")))],
    ["an entry expiring when received", () => checkEnrollmentList([{ ...entry("e", "m"), expiresAt: 1700000000 }])],
    ["a review with another phrase", () => checkEnrollmentReview({ ...review, confirmation: "AUTHORIZE" })],
    ["a review for an unknown role", () => checkEnrollmentReview({ ...review, memberRole: "admin" })],
    ["a review whose enrollment ends first", () => checkEnrollmentReview({ ...review, enrollmentExpiresAt: 1700000600 })],
    ["a review with an effect of 1025 characters", () => checkEnrollmentReview({ ...review, effect: "e".repeat(1025) })],
    ["a result not approved", () => checkEnrollmentResult({ ...result, state: "pending" })],
  ])("refuses %s", (_name, check) => {
    expect(check).toThrow(INVALID_NATIVE_DATA);
  });
});

describe("authority transition evidence", () => {
  const claims = {
    applicationId: "app-1",
    bearerSha256: hex("a"),
    expiresAt: 1700003600,
    issuedAt: 1700000000,
    issuerKeyId: "key-1",
    realmId: "realm-1",
  };
  const attestation = (override: Record<string, unknown> = {}, claimOverride = {}) =>
    JSON.stringify({
      version: "corvanthel-native-session-route-v1",
      claims: { ...claims, ...claimOverride },
      signature: `${"S".repeat(86)}==`,
      ...override,
    });
  const evidence = {
    contract: "corvanthel.desktop.authority-transition-completion-evidence.v1",
    transitionId: "tr-1",
    requestDigest: digestRef("1"),
    evidenceDigest: digestRef("2"),
    configurationDigest: digestRef("3"),
    promotionTerm: 2,
    committedLogPosition: 40,
    newActorRuntimeId: "runtime-1",
    sourcePrincipalId: "principal-1",
    newActorRegistrationId: "registration-1",
    newActorBaseUrl: "https://actor.example.org",
    applicationId: "app-1",
    appInstanceId: "instance-1",
    appliedAt: "2025-01-01T00:00:00Z",
    sessionExpiresAt: "2025-01-01T01:00:00Z",
    routingAttestation: attestation(),
  };

  it("accepts consistent evidence", () => {
    expect(checkTransitionEvidence(evidence)).toBe(evidence);
  });

  it.each([
    ["an attestation naming another application", { routingAttestation: attestation({}, { applicationId: "app-2" }) }],
    ["an attestation of 63 characters", { routingAttestation: "x".repeat(63) }],
    ["an attestation that is not JSON", { routingAttestation: `{${"x".repeat(70)}` }],
    ["an attestation with an extra key", { routingAttestation: attestation({ note: 1 }) }],
    ["an attestation expiring when issued", { routingAttestation: attestation({}, { expiresAt: 1700000000 }) }],
    ["a session expiring when applied", { sessionExpiresAt: "2025-01-01T00:00:00Z" }],
    ["a session expiring in the same instant written with an offset", { sessionExpiresAt: "2025-01-01T01:00:00+01:00" }],
    ["a promotion term of 0", { promotionTerm: 0 }],
    ["a base URL with a path", { newActorBaseUrl: "https://actor.example.org/v1" }],
  ])("refuses %s", (_name, override) => {
    expect(() => checkTransitionEvidence({ ...evidence, ...override })).toThrow(INVALID_NATIVE_DATA);
  });

  it("isRoutingAttestation never throws", () => {
    expect(isRoutingAttestation(attestation(), "app-1")).toBe(true);
    expect(isRoutingAttestation(attestation(), "app-2")).toBe(false);
    expect(isRoutingAttestation(`"${"x".repeat(70)}"`, "app-1")).toBe(false);
    expect(isRoutingAttestation(null, "app-1")).toBe(false);
  });

  const exported = {
    transitionId: "tr-1",
    filePath: "/home/a/corvanthel-authority-transition-tr-1.json",
    byteCount: 65536,
    appliedAt: "2025-01-01T00:00:00Z",
  };
  it.each([
    ["the export result", exported, true],
    ["a file of another transition", { ...exported, filePath: "/home/a/corvanthel-authority-transition-tr-2.json" }, false],
    ["a file name without its folder", { ...exported, filePath: "corvanthel-authority-transition-tr-1.json" }, false],
    ["65537 bytes", { ...exported, byteCount: 65537 }, false],
    ["0 bytes", { ...exported, byteCount: 0 }, false],
  ])("export: %s", (_name, answer, valid) => {
    const check = () => checkTransitionEvidenceExport(answer);
    if (valid) expect(check()).toBe(answer);
    else expect(check).toThrow(INVALID_NATIVE_DATA);
  });

  it("source-absent admission", () => {
    const answer = {
      clientRequestDigest: digestRef("4"),
      contract: "corvanthel.actor.source-absent-native-admission-response",
      state: "session_refreshed",
    };
    expect(checkSourceAbsentAdmission(answer)).toBe(answer);
    expect(() => checkSourceAbsentAdmission({ ...answer, state: "pending" })).toThrow(INVALID_NATIVE_DATA);
  });
});

describe("checkCredentialWitnessStatus", () => {
  const base = {
    authorityConfigured: true,
    contractFamily: "actor-protected-native-credential-witness-status",
    contractVersion: "1",
    status: "not_enrolled",
  };
  const active = {
    ...base,
    status: "active",
    accountSpaceCurrent: true,
    accountSpaceRevision: 1,
    credentialRevision: 1,
    securityFloor: 3,
    tombstoneFloor: 0,
    witnessedAt: 1700000000,
  };
  const revoked = { ...active, status: "revoked", tombstoneFloor: 3 };

  it.each([
    ["not_enrolled", base, true],
    ["active", active, true],
    ["revoked with the tombstone at the floor", revoked, true],
    ["not_enrolled carrying witnessedAt", { ...base, witnessedAt: 1700000000 }, false],
    [
      "not_enrolled as the native side writes it, every other member null",
      {
        ...base,
        credentialRevision: null,
        accountSpaceRevision: null,
        accountSpaceCurrent: null,
        securityFloor: null,
        tombstoneFloor: null,
        witnessedAt: null,
      },
      true,
    ],
    ["not_enrolled with an unknown member null", { ...base, note: null }, false],
    // Falsy but present: only null stands for an absent enrolled-only member.
    ["not_enrolled with accountSpaceCurrent false", { ...base, accountSpaceCurrent: false }, false],
    ["not_enrolled with accountSpaceCurrent true", { ...base, accountSpaceCurrent: true }, false],
    ["not_enrolled with securityFloor 0", { ...base, securityFloor: 0 }, false],
    ["active with a member null", { ...active, securityFloor: null }, false],
    ["active with tombstone 1", { ...active, tombstoneFloor: 1 }, false],
    ["revoked below the security floor", { ...revoked, tombstoneFloor: 2 }, false],
    ["revoked with tombstone 0", { ...revoked, securityFloor: 0, tombstoneFloor: 0 }, false],
    ["an authority not configured", { ...base, authorityConfigured: false }, false],
    ["contract version 1 as a number", { ...base, contractVersion: 1 }, false],
    ["an unknown status", { ...base, status: "pending" }, false],
    ["active without accountSpaceCurrent", changed(active, "accountSpaceCurrent", DELETE), false],
    ["a witness time past the year 9999", { ...active, witnessedAt: 253402300800 }, false],
  ])("%s", (_name, answer, valid) => {
    const check = () => checkCredentialWitnessStatus(answer);
    if (valid) expect(check()).toBe(answer);
    else expect(check).toThrow(INVALID_NATIVE_DATA);
  });
});

describe("takeover preparation and promotion", () => {
  const preparation = {
    committedByteCount: 1024,
    committedCheckpoint: "checkpoint-1",
    committedLogPosition: 0,
    committedObjectCount: 10,
    confirmation: "PREPARE TAKEOVER AS writer-b",
    currentTerm: 1,
    currentWriter: "writer-a",
    expiresAt: 1700000600,
    handle: digestRef("1"),
    proposedTerm: 3,
    proposedWriter: "writer-b",
    secondApprovalRequired: true,
    warning: TAKEOVER_WARNING,
  };
  const promotion = {
    committedByteCount: 1024,
    committedCheckpoint: "checkpoint-1",
    committedLogPosition: 5,
    committedObjectCount: 10,
    confirmation: "TAKE OVER AS writer-b",
    currentTerm: 1,
    expiresAt: 1700000600,
    failedWriter: "writer-a",
    handle: digestRef("2"),
    proposedTerm: 2,
    replacementWriter: "writer-b",
  };

  it("returns a fresh state record holding the checked review", () => {
    const answer = { state: "review", review: preparation };
    const result = checkPreparationState(answer);
    expect(result).toEqual(answer);
    expect(result).not.toBe(answer);
    expect(checkPreparationState({ review: null, state: "retained" })).toEqual({ state: "retained", review: null });
  });

  it.each([
    ["an idle state with a review", { state: "idle", review: preparation }, INVALID_PREPARATION_STATE],
    ["a review state without review", { state: "review", review: null }, INVALID_PREPARATION_REVIEW],
    ["an unknown state", { state: "done", review: null }, INVALID_PREPARATION_STATE],
    ["an extra key", { state: "idle", review: null, note: 1 }, INVALID_PREPARATION_STATE],
    ["the proposed writer being the current one", { state: "review", review: { ...preparation, proposedWriter: "writer-a", confirmation: "PREPARE TAKEOVER AS writer-a" } }, INVALID_PREPARATION_REVIEW],
    ["a warning without its full stop", { state: "review", review: { ...preparation, warning: TAKEOVER_WARNING.slice(0, -1) } }, INVALID_PREPARATION_REVIEW],
    ["a phrase naming another writer", { state: "review", review: { ...preparation, confirmation: "PREPARE TAKEOVER AS writer-c" } }, INVALID_PREPARATION_REVIEW],
    ["a proposed term not above the current", { state: "review", review: { ...preparation, proposedTerm: 1 } }, INVALID_PREPARATION_REVIEW],
    ["no second approval", { state: "review", review: { ...preparation, secondApprovalRequired: false } }, INVALID_PREPARATION_REVIEW],
    ["a byte count above 2^50", { state: "review", review: { ...preparation, committedByteCount: 2 ** 50 + 1 } }, INVALID_PREPARATION_REVIEW],
  ])("refuses %s", (_name, answer, text) => {
    expect(() => checkPreparationState(answer)).toThrow(text);
  });

  it("accepts a promotion whose replacement equals the failed writer", () => {
    const same = { ...promotion, replacementWriter: "writer-a", confirmation: "TAKE OVER AS writer-a" };
    expect(checkPromotionReview(same)).toBe(same);
  });

  it.each([
    ["a term two above the current", { ...promotion, proposedTerm: 3 }],
    ["a phrase naming another writer", { ...promotion, confirmation: "TAKE OVER AS writer-c" }],
    ["an object count above a billion", { ...promotion, committedObjectCount: 1000000001 }],
    ["a negative log position", { ...promotion, committedLogPosition: -1 }],
    ["null", null],
  ])("refuses a promotion with %s", (_name, answer) => {
    expect(() => checkPromotionReview(answer)).toThrow(INVALID_PROMOTION_REVIEW);
  });
});

describe("Home operations", () => {
  it.each([
    ["home_backup_management", "Recovery"],
    ["home_account_review", "Apps"],
    ["home_unlink_review", "Settings"],
    ["home_key_management", "Lantrove"],
  ])("%s opens %s", (operation, destination) => {
    const answer = { operation, destination };
    const result = checkHomeOperation(answer);
    expect(result).toEqual(answer);
    expect(result).not.toBe(answer);
  });

  it("passes a null claim", () => {
    expect(checkHomeOperation(null)).toBeNull();
  });

  it.each([
    ["a wrong destination", { operation: "home_backup_management", destination: "Settings" }],
    ["an unknown operation", { operation: "home_other", destination: "Settings" }],
    ["an inherited name", { operation: "constructor", destination: "Settings" }],
    ["an extra key", { operation: "home_account_review", destination: "Apps", state: "claimed" }],
  ])("refuses a claim with %s", (_name, answer) => {
    expect(() => checkHomeOperation(answer)).toThrow(INVALID_HOME_OPERATION);
  });

  it("checks completions", () => {
    const done = { operation: "home_restore_management", state: "consumed" };
    expect(checkHomeOperationCompletion(done)).toEqual(done);
    expect(() => checkHomeOperationCompletion({ ...done, state: "claimed" })).toThrow(INVALID_HOME_COMPLETION);
    expect(() => checkHomeOperationCompletion(null)).toThrow(INVALID_HOME_COMPLETION);
  });
});
