import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { broker, remoteEnrollmentActions } from "./broker";
import {
  BRIDGE_GLOBAL,
  BROKER_ACTIVATION_EVENT,
  invokeCommand,
  isInsideApplication,
  listenEvent,
  type NativeBridge,
} from "./bridge";
import { failureText } from "./display";
import { INVALID_PREPARATION_STATUS } from "./replicaChecks";
import { INVALID_PREPARATION_STATE } from "./recoveryChecks";
import { approvalFiles, carrier, digestRef, hex } from "./testing/fixtures";
import { INVALID_NATIVE_DATA } from "./validation";

type Call = { command: string; args: Record<string, unknown> };

// A scripted stand-in for the window's native bridge, which rejects a failed
// command with `new Error(text)` as both bridges do; `rejections` are thrown
// as they are, for a bridge that handed on something else.
class FakeBridge implements NativeBridge {
  calls: Call[] = [];
  answers = new Map<string, unknown>();
  failures = new Map<string, string>();
  rejections = new Map<string, unknown>();
  listeners: Array<{ event: string; handler: (event: { event: string; payload: unknown }) => void }> = [];

  async invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    if (this.failures.has(command)) {
      throw new Error(this.failures.get(command));
    }
    if (this.rejections.has(command)) {
      throw this.rejections.get(command);
    }
    return this.answers.get(command);
  }

  async listen(event: string, handler: (event: { event: string; payload: unknown }) => void) {
    const entry = { event, handler };
    this.listeners.push(entry);
    return () => {
      this.listeners = this.listeners.filter((other) => other !== entry);
    };
  }
}

let bridge: FakeBridge;

function insideApplication() {
  bridge = new FakeBridge();
  vi.stubGlobal("window", { [BRIDGE_GLOBAL]: bridge });
}

function outsideApplication() {
  vi.stubGlobal("window", {});
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

async function rejection(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  throw new Error("expected a rejection");
}

async function rejectionText(promise: Promise<unknown>): Promise<string> {
  const error = await rejection(promise);
  return error instanceof Error ? error.message : String(error);
}

type ActionName = keyof typeof broker;
const action = (name: string) => broker[name as ActionName] as (...args: unknown[]) => Promise<unknown>;

// Forwarding actions: command, argument keys in positional order, and what the
// action does outside the application.
type Outside = { resolves: unknown } | { rejects: string };
const forwarding: Array<[string, string, string[], Outside]> = [
  ["connectionStatus", "desktop_connection_status", [], { resolves: { state: "device_native_start_available", accountLabel: "No account connected", accountPosture: "disconnected" } }],
  ["deviceAccountChoices", "list_device_account_choices", [], { resolves: [] }],
  ["selectDeviceAccount", "select_device_account", ["deviceAccountId"], { rejects: "Native Corvanthel is required to select a Device Account" }],
  ["startDeviceNativeAccount", "start_device_native_account", [], { rejects: "Native Corvanthel is required for device-native start" }],
  ["linkExistingAccount", "link_existing_actor_account", [], { rejects: "Native Corvanthel is required for account linking" }],
  ["browserSignInLink", "browser_sign_in_link", [], { resolves: null }],
  ["personaPresentation", "desktop_persona_presentation", [], { rejects: "Native Corvanthel is required to load Persona setup" }],
  ["activatePersona", "activate_desktop_persona", ["displayName", "acceptedSuggestionSource"], { rejects: "Native Corvanthel is required to activate a Persona" }],
  ["selectPersona", "select_desktop_persona", ["personaId"], { rejects: "Native Corvanthel is required to select a Persona" }],
  ["beginAccountBootstrap", "begin_device_account_bootstrap", [], { rejects: "Native Corvanthel is required to reuse a Device Account" }],
  ["completeAccountBootstrap", "complete_device_account_bootstrap", [], { rejects: "Native Corvanthel is required to finish Device Account setup" }],
  ["beginLantroveAlignment", "begin_lantrove_host_alignment", [], { rejects: "Native Corvanthel is required for Lantrove alignment" }],
  ["completeLantroveAlignment", "complete_lantrove_host_alignment", [], { rejects: "Native Corvanthel is required to finish Lantrove alignment" }],
  ["activateFirstNativeLantroveHost", "activate_first_native_lantrove_host", [], { rejects: "Native Corvanthel is required for first Lantrove-host activation" }],
  ["enrollLantroveHostPresence", "enroll_lantrove_host_presence", [], { rejects: "Native Corvanthel is required for local approval enrollment" }],
  ["refreshDeviceNativeSession", "refresh_device_native_session", [], { rejects: "Native Corvanthel is required for account session refresh" }],
  ["signInMethods", "desktop_sign_in_methods", [], { rejects: "Native Corvanthel is required to load sign-in methods" }],
  ["manageSignInMethods", "open_desktop_sign_in_method_management", [], { rejects: "Native Corvanthel is required to manage sign-in methods" }],
  ["openPhoneEnrollment", "open_phone_enrollment", [], { rejects: "Native Corvanthel is required to add a phone" }],
  ["pending", "pending_approvals", [], { resolves: [] }],
  ["decide", "decide_approval", ["requestId", "decision"], { rejects: "Native Corvanthel is required for approvals" }],
  ["pendingBootstraps", "pending_device_account_bootstraps", [], { resolves: [] }],
  ["decideBootstrap", "decide_device_account_bootstrap", ["requestId", "decision"], { rejects: "Native Corvanthel is required for account bootstrap" }],
  ["pendingNativeWebSignin", "pending_native_web_signin", [], { resolves: null }],
  ["heldNativeWebSignin", "held_native_web_signin", [], { resolves: null }],
  ["approveNativeWebSignin", "approve_native_web_signin", ["requestId"], { rejects: "Native Corvanthel is required for web sign-in approval" }],
  ["rejectNativeWebSignin", "reject_native_web_signin", ["requestId"], { rejects: "Native Corvanthel is required for web sign-in rejection" }],
  ["claimDirectNavigation", "claim_direct_navigation", [], { resolves: null }],
  ["claimUnknownLink", "claim_unknown_link", [], { resolves: false }],
  ["claimRefusedWebSignin", "claim_refused_web_signin", [], { resolves: null }],
  ["setAppBadge", "set_app_badge", ["count"], { resolves: undefined }],
  ["privateObjectRecipient", "private_object_recipient", [], { rejects: "Native private-object custody is unavailable" }],
  ["pendingPrivateObjectReview", "pending_private_object_review", [], { resolves: null }],
  ["decryptPendingPrivateObject", "decrypt_pending_private_object", ["confirmation"], { rejects: "Native private-object custody is unavailable" }],
  ["cancelPendingPrivateObject", "cancel_pending_private_object", [], { resolves: undefined }],
  ["accountSpaceSelfUnlinkStatus", "account_space_self_unlink_status", [], { resolves: { state: "idle", membershipCount: null, requiredConfirmation: null } }],
  ["reviewAccountSpaceSelfUnlink", "review_account_space_self_unlink", [], { rejects: "Native account separation is unavailable" }],
  ["executeAccountSpaceSelfUnlink", "execute_account_space_self_unlink", ["confirmation"], { rejects: "Native account separation is unavailable" }],
  ["accountSpacePartitionCarriers", "list_account_space_partition_carriers", [], { resolves: { carriers: [], folder: "", unread: 0, removable: [] } }],
  ["accountSpacePartitionStatus", "account_space_partition_status", [], { resolves: { state: "idle", membershipCount: null, groupCounts: [], approvalCount: 0, requiredApprovalCount: 0, expiresAt: null, requiredConfirmation: null, invitationFile: null, consentFile: null } }],
  ["importAccountSpacePartitionReviewFile", "import_account_space_partition_review_file", ["fileName"], { rejects: "Native Account Space partition review is unavailable" }],
  ["approveAccountSpacePartition", "approve_account_space_partition", [], { rejects: "Native Account Space partition approval is unavailable" }],
  ["importAccountSpacePartitionConsentFile", "import_account_space_partition_consent_file", ["fileName"], { rejects: "Native Account Space partition approval is unavailable" }],
  ["executeAccountSpacePartition", "execute_account_space_partition", ["confirmation"], { rejects: "Native Account Space partition is unavailable" }],
  ["cancelAccountSpacePartition", "cancel_account_space_partition", [], { rejects: "Native Account Space partition is unavailable" }],
  ["freshIdentityStatus", "fresh_identity_status", [], { resolves: null }],
  ["beginFreshIdentity", "begin_fresh_identity", ["confirmation"], { rejects: "Native fresh-identity separation is unavailable" }],
  ["resumeFreshIdentity", "resume_fresh_identity", [], { rejects: "Native fresh-identity separation is unavailable" }],
  ["securityDependencyInventory", "security_dependency_inventory", [], { rejects: "Native security dependency evidence is unavailable" }],
  ["deviceAccessClosureOperations", "device_access_closure_operations", [], { resolves: [] }],
  ["signerStatus", "lantrove_signer_status", [], { rejects: "Native Lantrove signer is unavailable" }],
  ["enableSigner", "enable_lantrove_signer", [], { rejects: "Native Lantrove signer is unavailable" }],
  ["portableKeyInventory", "portable_key_inventory", [], { resolves: [] }],
  ["portableKeyGenerate", "portable_key_generate", ["request"], { rejects: "Native Lantrove key generation is unavailable" }],
  ["portableKeyImportWif", "portable_key_import_wif", ["request", "privateKeyWif"], { rejects: "Native Lantrove WIF import is unavailable" }],
  ["portableKeyPrepareRecoveryPhrase", "portable_key_prepare_recovery_phrase", [], { rejects: "Native Lantrove recovery phrase generation is unavailable" }],
  ["portableKeyImportRecoveryPhrase", "portable_key_import_recovery_phrase", ["request", "phrase", "expectedWords"], { rejects: "Native Lantrove recovery phrase import is unavailable" }],
  ["portableKeyGenerateFromRecoveryPhrase", "portable_key_generate_from_recovery_phrase", ["request"], { rejects: "Native Lantrove recovery phrase is unavailable" }],
  ["portableKeyUpdate", "portable_key_update", ["keyRef", "label", "status"], { rejects: "Native Lantrove key editing is unavailable" }],
  ["portableKeyRemove", "portable_key_remove", ["keyRef", "confirmationText"], { rejects: "Native Lantrove key removal is unavailable" }],
  ["portableKeyExportBackupFile", "portable_key_export_backup_file", ["keyRefs", "includeSeed", "highRiskConfirmed", "passphrase"], { rejects: "Native Lantrove portable-key backup is unavailable" }],
  ["portableKeyListBackupFiles", "portable_key_list_backup_files", [], { resolves: [] }],
  ["portableKeyBackupFileImportPreview", "portable_key_backup_file_import_preview", ["bundleId", "passphrase"], { rejects: "Native Lantrove backup restore preview is unavailable" }],
  ["portableKeyImportBackupFile", "portable_key_import_backup_file", ["bundleId", "passphrase", "expectedDescriptor", "expectedComparisonHash", "acknowledgements", "confirmationText"], { rejects: "Native Lantrove backup restore is unavailable" }],
  ["portableKeyBeginReceiveTransfer", "portable_key_begin_receive_transfer", [], { rejects: "Native Lantrove device transfer is unavailable" }],
  ["portableKeyCancelReceiveTransfer", "portable_key_cancel_receive_transfer", [], { rejects: "Native Lantrove device transfer is unavailable" }],
  ["portableKeyCreateDeviceTransfer", "portable_key_create_device_transfer", ["invitationFrames", "comparisonCode", "keyRefs", "includeSeed", "highRiskConfirmed"], { rejects: "Native Lantrove device transfer is unavailable" }],
  ["portableKeyDeviceTransferImportPreview", "portable_key_device_transfer_import_preview", ["envelopeFrames", "comparisonCode", "transferCode"], { rejects: "Native Lantrove device transfer is unavailable" }],
  ["portableKeyImportDeviceTransfer", "portable_key_import_device_transfer", ["envelopeFrames", "comparisonCode", "transferCode", "expectedReplicationId", "expectedEnvelopeSha256", "expectedDescriptor", "expectedComparisonHash", "acknowledgements", "confirmationText"], { rejects: "Native Lantrove device transfer is unavailable" }],
  ["portableKeyConfirmSourceTransfer", "portable_key_confirm_source_transfer", ["sourceReceiptId", "targetReceiptJson", "confirmationText"], { rejects: "Native Lantrove device transfer is unavailable" }],
];

describe("bridge", () => {
  it("tells inside from outside anew on every call", () => {
    outsideApplication();
    expect(isInsideApplication()).toBe(false);
    insideApplication();
    expect(isInsideApplication()).toBe(true);
    vi.unstubAllGlobals();
    expect(isInsideApplication()).toBe(false);
  });

  it("sends an empty object by default", async () => {
    insideApplication();
    bridge.answers.set("claim_direct_navigation", "Recovery");
    await expect(invokeCommand("claim_direct_navigation")).resolves.toBe("Recovery");
    expect(bridge.calls).toEqual([{ command: "claim_direct_navigation", args: {} }]);
  });

  it.each([
    ["an Error, as both bridges reject", new Error("The account session expired.")],
    ["a bare text", "The account session expired."],
  ])("hands a native failure on as an Error whose message is the native text, from %s", async (_, rejected) => {
    insideApplication();
    bridge.rejections.set("pending_approvals", rejected);
    const failure = await rejection(invokeCommand("pending_approvals"));
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe("The account session expired.");
    expect(failureText(failure)).toBe("The account session expired.");
  });

  it("rejects a call outside the application", async () => {
    outsideApplication();
    await expect(invokeCommand("pending_approvals")).rejects.toBeInstanceOf(Error);
  });

  it("subscribes and unsubscribes to the activation event", async () => {
    insideApplication();
    const seen: string[] = [];
    const stop = await listenEvent(BROKER_ACTIVATION_EVENT, (event) => seen.push(event.event));
    bridge.listeners.forEach((entry) => entry.handler({ event: entry.event, payload: null }));
    stop();
    expect(seen).toEqual([BROKER_ACTIVATION_EVENT]);
    expect(bridge.listeners).toHaveLength(0);
  });
});

describe("adapter surface", () => {
  it("carries 105 actions and the four enrollment actions", () => {
    expect(Object.keys(broker)).toHaveLength(105);
    expect(Object.keys(remoteEnrollmentActions).sort()).toEqual(["begin", "cancel", "finish", "review"]);
  });
});

describe("forwarding actions", () => {
  it.each(forwarding)("%s sends %s with its keys and returns the answer unchanged", async (name, command, keys) => {
    insideApplication();
    const values = keys.map((key) => `value of ${key}`);
    const answer = { answer: name };
    bridge.answers.set(command, answer);
    await expect(action(name)(...values)).resolves.toBe(answer);
    expect(bridge.calls).toEqual([
      { command, args: Object.fromEntries(keys.map((key, index) => [key, values[index]])) },
    ]);
  });

  it.each(forwarding)("%s outside the application", async (name, _command, _keys, outside) => {
    outsideApplication();
    if ("resolves" in outside) {
      await expect(action(name)()).resolves.toEqual(outside.resolves);
    } else {
      await expect(rejectionText(action(name)())).resolves.toBe(outside.rejects);
    }
  });

  it("hands out a fresh neutral record on every call", async () => {
    outsideApplication();
    const first = (await broker.connectionStatus()) as Record<string, unknown>;
    first.state = "connected";
    await expect(broker.connectionStatus()).resolves.toMatchObject({ state: "device_native_start_available" });
  });

  it("checks the claimed and completed Home operation", async () => {
    insideApplication();
    bridge.answers.set("claim_home_native_operation_activation", { operation: "home_backup_management", destination: "Settings" });
    await expect(rejectionText(broker.claimHomeNativeOperationActivation())).resolves.toBe("Native Home operation response is invalid");
    bridge.answers.set("claim_home_native_operation_activation", null);
    await expect(broker.claimHomeNativeOperationActivation()).resolves.toBeNull();
    bridge.answers.set("complete_home_native_operation_activation", { operation: "home_backup_management", state: "claimed" });
    await expect(rejectionText(broker.completeHomeNativeOperationActivation())).resolves.toBe("Native Home operation completion is invalid");
    outsideApplication();
    await expect(broker.claimHomeNativeOperationActivation()).resolves.toBeNull();
    await expect(rejectionText(broker.completeHomeNativeOperationActivation())).resolves.toBe(
      "Native Corvanthel is required to complete a Home operation",
    );
  });
});

describe("unguarded actions", () => {
  const unguarded: Array<[string, (...args: unknown[]) => Promise<unknown>, string, string[]]> = [
    ["reviewSignInMethodRemoval", broker.reviewSignInMethodRemoval, "review_desktop_sign_in_method_removal", ["method"]],
    ["confirmSignInMethodRemoval", broker.confirmSignInMethodRemoval, "confirm_desktop_sign_in_method_removal", ["method"]],
    ["cancelSignInMethodRemoval", broker.cancelSignInMethodRemoval, "cancel_desktop_sign_in_method_removal", []],
    ["begin", remoteEnrollmentActions.begin, "begin_remote_device_enrollment", ["payload"]],
    ["review", remoteEnrollmentActions.review, "review_remote_device_enrollment", []],
    ["finish", remoteEnrollmentActions.finish, "finish_remote_device_enrollment", ["requestDigest"]],
    ["cancel", remoteEnrollmentActions.cancel, "cancel_remote_device_enrollment", []],
  ];

  it.each(unguarded)("%s sends its keys and rejects outside without a fixed text", async (_name, run, command, keys) => {
    insideApplication();
    const values = keys.map((key) => `value of ${key}`);
    bridge.answers.set(command, "answer");
    await expect(run(...values)).resolves.toBe("answer");
    expect(bridge.calls).toEqual([{ command, args: Object.fromEntries(keys.map((key, i) => [key, values[i]])) }]);
    outsideApplication();
    await expect(run(...values)).rejects.toBeDefined();
  });
});

// ---- Checked actions ----------------------------------------------------------

const scope = { role: "source", runtimeFamilyId: "family-1", runtimeNetworkLaneId: "lane-1" };
const contactScope = { contextId: null, kind: "public", runtimeFamilyId: "family-1", runtimeNetworkLaneId: "lane-1" };
const preparationRecord = { operation: digestRef("a"), localRole: "source", lifecycle: "prepared", expiresAt: 1900000000 };
const enrollmentReview = {
  handle: digestRef("2"),
  enrollmentId: "enr-1",
  memberId: "member-1",
  memberRole: "voter",
  effect: "Adds a voter.",
  expiresAt: 1700000600,
  enrollmentExpiresAt: 1700003600,
  confirmation: "AUTHORIZE PROTECTED ACTOR",
};
const witness = {
  authorityConfigured: true,
  contractFamily: "actor-protected-native-credential-witness-status",
  contractVersion: "1",
  status: "not_enrolled",
};
const idle = { state: "idle", review: null };
const selection = {
  descriptorDigest: digestRef("1"),
  expectedDeviceAccount: "device-account",
  manifestDigest: digestRef("2"),
  operation: digestRef("3"),
  runtimeFamilyId: "family-1",
  runtimeNetworkLaneId: "lane-1",
  throughSequence: 1,
};
const reconstruction = {
  bytes: 10,
  checkpointSequence: 1,
  manifestDigest: digestRef("2"),
  records: 1,
  restoreAuthorized: false,
  reviewDigest: digestRef("4"),
  sourceOrigin: "https://source.example.org",
  stores: { profiles: { puts: 1, deletions: 0 } },
  targetOrigin: "https://target.example.org",
};

// Well-formed calls: action, arguments, command, arguments sent, native answer, resolved value.
const checkedCalls: Array<[string, unknown[], string, Record<string, unknown>, unknown, unknown]> = [
  ["protectedProfileEnrollmentWorkflowStatus", [], "protected_profile_enrollment_workflow_status", {}, { contract: "corvanthel.actor-protected-profile-enrollment-workflow.v1", enrollmentId: "e", localMemberId: "m", state: "completed", expiresAt: 1 }, "same"],
  ["listProtectedProfileEnrollments", [], "list_protected_profile_enrollments", {}, [], "same"],
  ["prepareProtectedProfileEnrollment", ["enr-1", "member-1"], "prepare_protected_profile_enrollment", { enrollmentId: "enr-1", memberId: "member-1" }, enrollmentReview, "same"],
  ["pendingProtectedProfileEnrollment", [], "pending_protected_profile_enrollment", {}, null, null],
  ["approveProtectedProfileEnrollment", [digestRef("2"), "AUTHORIZE PROTECTED ACTOR"], "approve_protected_profile_enrollment", { handle: digestRef("2"), confirmation: "AUTHORIZE PROTECTED ACTOR" }, { contract: "corvanthel.lantrove.protected-profile-enrollment-result.v1", state: "approved", enrollmentId: "e", memberId: "m", consentDigest: digestRef("3") }, "same"],
  ["cancelProtectedProfileEnrollment", [digestRef("2")], "cancel_protected_profile_enrollment", { handle: digestRef("2") }, null, undefined],
  ["protectedNativeCredentialStatus", [], "protected_native_credential_status", {}, witness, "same"],
  ["enrollProtectedNativeCredential", [], "protected_native_credential_enroll", {}, witness, "same"],
  ["revokeProtectedNativeCredential", [], "protected_native_credential_revoke", {}, witness, "same"],
  ["submitSourceAbsentNativeAdmission", [], "submit_source_absent_native_admission", {}, { clientRequestDigest: digestRef("1"), contract: "corvanthel.actor.source-absent-native-admission-response", state: "session_refreshed" }, "same"],
  ["beginRecoveryPromotionPreparation", [], "begin_recovery_promotion_preparation", {}, idle, idle],
  ["approveRecoveryPromotionPreparation", [digestRef("1"), "PREPARE TAKEOVER AS writer-b"], "approve_recovery_promotion_preparation", { handle: digestRef("1"), confirmation: "PREPARE TAKEOVER AS writer-b" }, { state: "final_review_ready", review: null }, { state: "final_review_ready", review: null }],
  ["cancelRecoveryPromotionPreparation", [digestRef("1")], "cancel_recovery_promotion_preparation", { handle: digestRef("1") }, null, undefined],
  ["pendingRecoveryPromotion", [], "pending_recovery_promotion", {}, null, null],
  ["approveRecoveryPromotion", [digestRef("1"), "TAKE OVER AS writer-b"], "approve_recovery_promotion", { handle: digestRef("1"), confirmation: "TAKE OVER AS writer-b" }, "retained", "retained"],
  ["approveRecoveryPromotion", [digestRef("1"), "TAKE OVER AS writer-b"], "approve_recovery_promotion", { handle: digestRef("1"), confirmation: "TAKE OVER AS writer-b" }, "refused", "refused"],
  ["retryRecoveryPromotion", [], "retry_recovery_promotion", {}, null, undefined],
  ["retryRecoveryPromotion", [], "retry_recovery_promotion", {}, "refused", "refused"],
  ["resumeActorAuthorityTransition", [], "resume_actor_authority_transition", {}, { state: "completed" }, "completed"],
  ["retryActorAuthorityTransition", [], "retry_actor_authority_transition", {}, { session: 1 }, undefined],
  ["actorAuthorityTransitionCompletionEvidence", [], "actor_authority_transition_completion_evidence", {}, null, null],
  ["exportActorAuthorityTransitionCompletionEvidence", [], "export_actor_authority_transition_completion_evidence", {}, { transitionId: "t", filePath: "/h/corvanthel-authority-transition-t.json", byteCount: 9, appliedAt: "2025-01-01T00:00:00Z" }, "same"],
  ["initializeNativeReplicaJournals", ["INITIALIZE LOCAL REPLICA JOURNALS"], "initialize_native_replica_journals", { confirmation: "INITIALIZE LOCAL REPLICA JOURNALS" }, null, undefined],
  ["nativeReplicaPreparationStatus", [{ ...scope, extra: "not sent" }], "native_replica_preparation_status", scope, [preparationRecord], [preparationRecord]],
  ["nativeReplicaPreparationStatus", [{ ...scope, refreshOperation: digestRef("a") }], "native_replica_preparation_status", { ...scope, refreshOperation: digestRef("a") }, [], []],
  ["nativeReplicaReconstructionReview", [selection], "native_replica_reconstruction_review", { selection }, reconstruction, "same"],
  ["nativeReplicaPairing", [{ action: "list_files" }, "é".repeat(256)], "native_replica_pairing", { request: { action: "list_files" }, expectedDeviceAccountId: "é".repeat(256) }, { state: "files", directory: "/h", files: [], entries: 0 }, "same"],
  ["nativeReplicaExchange", [{ action: "list_files", scope }, "device-1"], "native_replica_exchange", { request: { action: "list_files", scope }, expectedDeviceAccountId: "device-1" }, approvalFiles("/h", [carrier("a")]), "same"],
  ["nativeReplicaApproval", [{ action: "list", scope }, "device-1"], "native_replica_approval", { request: { action: "list", scope }, expectedDeviceAccountId: "device-1" }, { state: "ceremonies", ceremonies: [] }, "same"],
  ["nativePublicContactPoints", [{ action: "list" }, "device-1"], "native_public_contact_points", { request: { action: "list" }, expectedDeviceAccountId: "device-1" }, { items: [], pending: null, state: "records" }, "same"],
];

describe("checked actions", () => {
  it.each(checkedCalls)("%s sends exactly its keys once", async (name, args, command, sent, answer, expected) => {
    insideApplication();
    bridge.answers.set(command, answer);
    const result = await action(name)(...args);
    expect(bridge.calls).toEqual([{ command, args: sent }]);
    if (expected === "same") expect(result).toBe(answer);
    else expect(result).toEqual(expected);
  });

  // Refusals before the call: nothing is sent.
  const refusals: Array<[string, string, unknown[], string]> = [
    ["prepareProtectedProfileEnrollment", "a member id of 129 characters", ["enr-1", "m".repeat(129)], "Invalid protected Actor enrollment selection"],
    ["approveProtectedProfileEnrollment", "a bare handle", [hex("2"), "AUTHORIZE PROTECTED ACTOR"], "Invalid protected Actor enrollment approval"],
    ["approveProtectedProfileEnrollment", "a phrase with a trailing blank", [digestRef("2"), "AUTHORIZE PROTECTED ACTOR "], "Invalid protected Actor enrollment approval"],
    ["cancelProtectedProfileEnrollment", "a missing handle", [], "Invalid protected Actor enrollment cancellation"],
    ["approveRecoveryPromotionPreparation", "a phrase without a writer", [digestRef("1"), "PREPARE TAKEOVER AS "], "Invalid recovery preparation approval"],
    ["cancelRecoveryPromotionPreparation", "a bare handle", [hex("1")], "Invalid recovery preparation cancellation"],
    ["approveRecoveryPromotion", "'TAKE OVER AS ' with nothing behind it", [digestRef("1"), "TAKE OVER AS "], "Invalid recovery takeover approval"],
    ["approveRecoveryPromotion", "a writer with a slash", [digestRef("1"), "TAKE OVER AS a/b"], "Invalid recovery takeover approval"],
    ["initializeNativeReplicaJournals", "the phrase in lower case", ["initialize local replica journals"], "Explicit journal confirmation required"],
    ["nativeReplicaPreparationStatus", "a refresh operation that is no digest reference", [{ ...scope, refreshOperation: hex("a") }], "Replica scope required"],
    ["nativeReplicaPreparationStatus", "the role 'both'", [{ ...scope, role: "both" }], "Replica scope required"],
    ["nativeReplicaPreparationStatus", "no scope", [undefined], "Replica scope required"],
    ["nativeReplicaReconstructionReview", "a zero sequence", [{ ...selection, throughSequence: 0 }], INVALID_NATIVE_DATA],
    ["nativePublicContactPoints", "an id of 256 characters over 256 bytes", [{ action: "list" }, "é".repeat(256)], INVALID_NATIVE_DATA],
    ["nativeReplicaExchange", "an id of 256 characters over 256 bytes", [{ action: "list_files", scope }, "é".repeat(256)], INVALID_NATIVE_DATA],
    ["nativeReplicaApproval", "an id of 256 characters over 256 bytes", [{ action: "list", scope }, "é".repeat(256)], INVALID_NATIVE_DATA],
    ["nativeReplicaPairing", "an id of 257 characters", [{ action: "list_files" }, "a".repeat(257)], INVALID_NATIVE_DATA],
    ["nativeReplicaPairing", "an empty id", [{ action: "list_files" }, ""], INVALID_NATIVE_DATA],
    ["nativeReplicaPairing", "a malformed request", [{ action: "list_files", extra: 1 }, "device-1"], INVALID_NATIVE_DATA],
    ["nativePublicContactPoints", "a malformed request", [{ action: "apply", operationId: "op" }, "device-1"], INVALID_NATIVE_DATA],
  ];

  it.each(refusals)("%s refuses %s before sending", async (name, _case, args, text) => {
    insideApplication();
    await expect(rejectionText(action(name)(...args))).resolves.toBe(text);
    expect(bridge.calls).toEqual([]);
  });

  // Answers that fail their check: the action rejects with the checker's text.
  const badAnswers: Array<[string, string, unknown[], unknown, string]> = [
    ["approveRecoveryPromotion", "an object", [digestRef("1"), "TAKE OVER AS writer-b"], { state: "completed" }, "Invalid recovery takeover result"],
    ["approveRecoveryPromotion", "another word", [digestRef("1"), "TAKE OVER AS writer-b"], "rejected", "Invalid recovery takeover result"],
    ["retryRecoveryPromotion", "the word completed", [], "completed", "Invalid recovery takeover result"],
    ["resumeActorAuthorityTransition", "an extra key", [], { state: "completed", at: 1 }, "Native authority recovery returned an invalid result"],
    ["resumeActorAuthorityTransition", "another state", [], { state: "retained" }, "Native authority recovery returned an invalid result"],
    ["beginRecoveryPromotionPreparation", "an idle state with a review", [], { state: "idle", review: {} }, INVALID_PREPARATION_STATE],
    ["pendingRecoveryPromotion", "an empty review", [], {}, "Invalid recovery promotion review"],
    ["pendingProtectedProfileEnrollment", "an empty review", [], {}, INVALID_NATIVE_DATA],
    ["protectedNativeCredentialStatus", "an unknown status", [], { ...witness, status: "unknown" }, INVALID_NATIVE_DATA],
    ["actorAuthorityTransitionCompletionEvidence", "an empty record", [], {}, INVALID_NATIVE_DATA],
    ["nativeReplicaPreparationStatus", "a record of the other role", [scope], [{ ...preparationRecord, localRole: "target" }], INVALID_PREPARATION_STATUS],
    ["nativeReplicaPairing", "a wrong state", [{ action: "list_files" }, "device-1"], { state: "exported", path: "/h" }, INVALID_NATIVE_DATA],
    ["nativePublicContactPoints", "an unknown state", [{ action: "list" }, "device-1"], { state: "done" }, INVALID_NATIVE_DATA],
  ];

  it.each(badAnswers)("%s drops %s", async (name, _case, args, answer, text) => {
    insideApplication();
    const command = checkedCalls.find(([other]) => other === name)![2];
    bridge.answers.set(command, answer);
    await expect(rejectionText(action(name)(...args))).resolves.toBe(text);
    expect(bridge.calls).toHaveLength(1);
  });

  it("checks verification material against the request rather than as a list answer", async () => {
    insideApplication();
    const request = { action: "verification_material", scope: contactScope, subjectId: "subject-1" };
    bridge.answers.set("native_public_contact_points", { items: [], pending: null, state: "records" });
    await expect(rejectionText(broker.nativePublicContactPoints(request, "device-1"))).resolves.toBe(INVALID_NATIVE_DATA);
  });

  const outside: Array<[string, unknown[], string]> = [
    ["protectedProfileEnrollmentWorkflowStatus", [], "Protected Actor enrollment is unavailable"],
    ["startOrResumeProtectedProfileEnrollmentWorkflow", [], "Protected Actor enrollment is unavailable"],
    ["listProtectedProfileEnrollments", [], "Protected Actor enrollment is unavailable"],
    ["prepareProtectedProfileEnrollment", ["enr-1", "member-1"], "Invalid protected Actor enrollment selection"],
    ["pendingProtectedProfileEnrollment", [], "Protected Actor enrollment is unavailable"],
    ["approveProtectedProfileEnrollment", [digestRef("2"), "AUTHORIZE PROTECTED ACTOR"], "Invalid protected Actor enrollment approval"],
    ["cancelProtectedProfileEnrollment", [digestRef("2")], "Invalid protected Actor enrollment cancellation"],
    ["protectedNativeCredentialStatus", [], "Native protected credential status is unavailable"],
    ["enrollProtectedNativeCredential", [], "Native protected credential enrollment is unavailable"],
    ["revokeProtectedNativeCredential", [], "Native protected credential revocation is unavailable"],
    ["submitSourceAbsentNativeAdmission", [], "Native source-absent recovery is unavailable"],
    ["beginRecoveryPromotionPreparation", [], "Native recovery preparation is unavailable"],
    ["resumeRecoveryPromotionPreparation", [], "Native recovery preparation is unavailable"],
    ["approveRecoveryPromotionPreparation", [digestRef("1"), "PREPARE TAKEOVER AS w"], "Invalid recovery preparation approval"],
    ["cancelRecoveryPromotionPreparation", [digestRef("1")], "Invalid recovery preparation cancellation"],
    ["retryRecoveryPromotionPreparation", [], "Native recovery preparation is unavailable"],
    ["pendingRecoveryPromotion", [], "Native recovery takeover is unavailable"],
    ["approveRecoveryPromotion", [digestRef("1"), "TAKE OVER AS w"], "Native recovery takeover is unavailable"],
    ["retryRecoveryPromotion", [], "Native recovery takeover is unavailable"],
    ["resumeActorAuthorityTransition", [], "Native authority recovery is unavailable"],
    ["retryActorAuthorityTransition", [], "Native authority recovery is unavailable"],
    ["actorAuthorityTransitionCompletionEvidence", [], "Native authority recovery evidence is unavailable"],
    ["exportActorAuthorityTransitionCompletionEvidence", [], "Native authority recovery evidence export is unavailable"],
    ["nativePublicContactPoints", [{ action: "list" }, "device-1"], "Native public contact-point lifecycle is unavailable"],
    ["nativeReplicaExchange", [{ action: "list_files", scope }, "device-1"], "Native replica exchange is unavailable"],
    ["nativeReplicaApproval", [{ action: "list", scope }, "device-1"], "Native replica approval is unavailable"],
    ["nativeReplicaPairing", [{ action: "list_files" }, "device-1"], "Native replica pairing is unavailable"],
    ["initializeNativeReplicaJournals", ["INITIALIZE LOCAL REPLICA JOURNALS"], "Native replica journals are unavailable"],
    ["nativeReplicaPreparationStatus", [scope], "Native replica journals are unavailable"],
    ["nativeReplicaReconstructionReview", [selection], "Native recovery inventory is unavailable"],
  ];

  it.each(outside)("%s outside the application", async (name, args, text) => {
    outsideApplication();
    await expect(rejectionText(action(name)(...args))).resolves.toBe(text);
  });

  it("covers every action in one of the tables", () => {
    const named = new Set([
      ...forwarding.map(([name]) => name),
      ...outside.map(([name]) => name),
      "claimHomeNativeOperationActivation",
      "completeHomeNativeOperationActivation",
      "reviewSignInMethodRemoval",
      "confirmSignInMethodRemoval",
      "cancelSignInMethodRemoval",
    ]);
    expect([...named].sort()).toEqual(Object.keys(broker).sort());
  });
});

describe("pairing clock", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.UTC(2025, 0, 1));
  });

  it("refuses a begin_target expiry too close to now before sending", async () => {
    insideApplication();
    const request = {
      action: "begin_target",
      runtimeFamilyId: "family-1",
      runtimeNetworkLaneId: "lane-1",
      stores: ["profiles"],
      replicaExpiresAt: Date.UTC(2025, 0, 1) / 1000 + 300,
      confirmation: "START READ-ONLY TARGET PAIRING",
    };
    await expect(rejectionText(broker.nativeReplicaPairing(request, "device-1"))).resolves.toBe(INVALID_NATIVE_DATA);
    expect(bridge.calls).toEqual([]);
  });
});
