// The page's command adapter: one action per native command the front end
// uses. Outside the application an action resolves to a neutral value or
// rejects with its fixed sentence; the security-sensitive actions refuse
// malformed arguments before sending and malformed answers before resolving.

import { invokeCommand, isInsideApplication } from "./bridge";
import type { CarrierListing } from "./model";
import {
  checkContactPointAnswer,
  checkContactPointRequest,
  checkContactPointVerification,
} from "./contactPointChecks";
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
  ENROLLMENT_CONFIRMATION,
} from "./recoveryChecks";
import {
  checkReconstructionReview,
  checkReconstructionSelection,
  checkReplicaApprovalAnswer,
  checkReplicaApprovalRequest,
  checkReplicaExchangeAnswer,
  checkReplicaExchangeRequest,
  checkReplicaPairingAnswer,
  checkReplicaPairingRequest,
  checkReplicaPreparationStatus,
  REPLICA_PHRASES,
} from "./replicaChecks";
import {
  isDigestRef,
  isOpaqueId,
  isRecord,
  isReplicaRole,
  isSafeInteger,
  isText,
  requireValid,
  utf8Length,
} from "./validation";

export type Action = (...args: any[]) => Promise<any>;

type Outside = { readonly neutral: () => unknown } | { readonly reject: string };

const emptyList: Outside = { neutral: () => [] };
const nothing: Outside = { neutral: () => null };
const noValue: Outside = { neutral: () => undefined };
const rejects = (text: string): Outside => ({ reject: text });

function outsideAnswer(outside: Outside): Promise<unknown> {
  return "reject" in outside
    ? Promise.reject(new Error(outside.reject))
    : Promise.resolve(outside.neutral());
}

function argumentsOf(keys: readonly string[], values: unknown[]): Record<string, unknown> {
  const args: Record<string, unknown> = {};
  keys.forEach((key, index) => {
    args[key] = values[index];
  });
  return args;
}

function forward(command: string, keys: readonly string[], outside: Outside): Action {
  return (...values: unknown[]) =>
    isInsideApplication()
      ? invokeCommand(command, argumentsOf(keys, values))
      : outsideAnswer(outside);
}

// Unguarded actions: outside the application the bridge call itself fails.
function direct(command: string, keys: readonly string[]): Action {
  return (...values: unknown[]) => invokeCommand(command, argumentsOf(keys, values));
}

function requireInside(text: string): void {
  if (!isInsideApplication()) {
    throw new Error(text);
  }
}

function refuseUnless(condition: boolean, text: string): void {
  if (!condition) {
    throw new Error(text);
  }
}

const TAKEOVER_TARGET = "[A-Za-z0-9_.:-]{1,128}";
const PREPARE_TAKEOVER_PHRASE = new RegExp(`^PREPARE TAKEOVER AS ${TAKEOVER_TARGET}$`);
const TAKE_OVER_PHRASE = new RegExp(`^TAKE OVER AS ${TAKEOVER_TARGET}$`);

function deviceAccountIdBytesValid(id: unknown): boolean {
  return isText(id) && utf8Length(id) >= 1 && utf8Length(id) <= 256;
}

// ---- Checked actions ---------------------------------------------------------

const recoveryActions = {
  async protectedProfileEnrollmentWorkflowStatus() {
    requireInside("Protected Actor enrollment is unavailable");
    return checkEnrollmentWorkflow(await invokeCommand("protected_profile_enrollment_workflow_status"));
  },
  async startOrResumeProtectedProfileEnrollmentWorkflow() {
    requireInside("Protected Actor enrollment is unavailable");
    return checkEnrollmentWorkflow(
      await invokeCommand("start_or_resume_protected_profile_enrollment_workflow"),
    );
  },
  async listProtectedProfileEnrollments() {
    requireInside("Protected Actor enrollment is unavailable");
    return checkEnrollmentList(await invokeCommand("list_protected_profile_enrollments"));
  },
  async prepareProtectedProfileEnrollment(enrollmentId: unknown, memberId: unknown) {
    const text = "Invalid protected Actor enrollment selection";
    requireInside(text);
    refuseUnless(isOpaqueId(enrollmentId) && isOpaqueId(memberId), text);
    return checkEnrollmentReview(
      await invokeCommand("prepare_protected_profile_enrollment", { enrollmentId, memberId }),
    );
  },
  async pendingProtectedProfileEnrollment() {
    requireInside("Protected Actor enrollment is unavailable");
    const answer = await invokeCommand("pending_protected_profile_enrollment");
    return answer === null ? null : checkEnrollmentReview(answer);
  },
  async approveProtectedProfileEnrollment(handle: unknown, confirmation: unknown) {
    const text = "Invalid protected Actor enrollment approval";
    requireInside(text);
    refuseUnless(isDigestRef(handle) && confirmation === ENROLLMENT_CONFIRMATION, text);
    return checkEnrollmentResult(
      await invokeCommand("approve_protected_profile_enrollment", { handle, confirmation }),
    );
  },
  async cancelProtectedProfileEnrollment(handle: unknown) {
    const text = "Invalid protected Actor enrollment cancellation";
    requireInside(text);
    refuseUnless(isDigestRef(handle), text);
    await invokeCommand("cancel_protected_profile_enrollment", { handle });
  },
  async protectedNativeCredentialStatus() {
    requireInside("Native protected credential status is unavailable");
    return checkCredentialWitnessStatus(await invokeCommand("protected_native_credential_status"));
  },
  async enrollProtectedNativeCredential() {
    requireInside("Native protected credential enrollment is unavailable");
    return checkCredentialWitnessStatus(await invokeCommand("protected_native_credential_enroll"));
  },
  async revokeProtectedNativeCredential() {
    requireInside("Native protected credential revocation is unavailable");
    return checkCredentialWitnessStatus(await invokeCommand("protected_native_credential_revoke"));
  },
  async submitSourceAbsentNativeAdmission() {
    requireInside("Native source-absent recovery is unavailable");
    return checkSourceAbsentAdmission(await invokeCommand("submit_source_absent_native_admission"));
  },
  async beginRecoveryPromotionPreparation() {
    requireInside("Native recovery preparation is unavailable");
    return checkPreparationState(await invokeCommand("begin_recovery_promotion_preparation"));
  },
  async resumeRecoveryPromotionPreparation() {
    requireInside("Native recovery preparation is unavailable");
    return checkPreparationState(await invokeCommand("resume_recovery_promotion_preparation"));
  },
  async approveRecoveryPromotionPreparation(handle: unknown, confirmation: unknown) {
    const text = "Invalid recovery preparation approval";
    requireInside(text);
    refuseUnless(
      isDigestRef(handle) && isText(confirmation) && PREPARE_TAKEOVER_PHRASE.test(confirmation),
      text,
    );
    return checkPreparationState(
      await invokeCommand("approve_recovery_promotion_preparation", { handle, confirmation }),
    );
  },
  async cancelRecoveryPromotionPreparation(handle: unknown) {
    const text = "Invalid recovery preparation cancellation";
    requireInside(text);
    refuseUnless(isDigestRef(handle), text);
    await invokeCommand("cancel_recovery_promotion_preparation", { handle });
  },
  async retryRecoveryPromotionPreparation() {
    requireInside("Native recovery preparation is unavailable");
    return checkPreparationState(await invokeCommand("retry_recovery_promotion_preparation"));
  },
  async pendingRecoveryPromotion() {
    requireInside("Native recovery takeover is unavailable");
    const answer = await invokeCommand("pending_recovery_promotion");
    return answer === null ? null : checkPromotionReview(answer);
  },
  async approveRecoveryPromotion(handle: unknown, confirmation: unknown) {
    requireInside("Native recovery takeover is unavailable");
    refuseUnless(
      isDigestRef(handle) && isText(confirmation) && TAKE_OVER_PHRASE.test(confirmation),
      "Invalid recovery takeover approval",
    );
    const answer = await invokeCommand("approve_recovery_promotion", { handle, confirmation });
    // "refused": the hub refused the takeover for good and the signed approval was dropped.
    refuseUnless(
      answer === "completed" || answer === "retained" || answer === "refused",
      "Invalid recovery takeover result",
    );
    return answer as "completed" | "retained" | "refused";
  },
  async retryRecoveryPromotion() {
    requireInside("Native recovery takeover is unavailable");
    const answer = await invokeCommand("retry_recovery_promotion");
    refuseUnless(answer === null || answer === "refused", "Invalid recovery takeover result");
    return answer === null ? undefined : "refused";
  },
  async resumeActorAuthorityTransition() {
    requireInside("Native authority recovery is unavailable");
    const answer = await invokeCommand("resume_actor_authority_transition");
    const valid =
      isRecord(answer) &&
      Object.keys(answer).length === 1 &&
      (answer.state === "no_retained_transition" || answer.state === "completed");
    refuseUnless(valid, "Native authority recovery returned an invalid result");
    return (answer as { state: "no_retained_transition" | "completed" }).state;
  },
  async retryActorAuthorityTransition() {
    requireInside("Native authority recovery is unavailable");
    await invokeCommand("retry_actor_authority_transition");
  },
  async actorAuthorityTransitionCompletionEvidence() {
    requireInside("Native authority recovery evidence is unavailable");
    const answer = await invokeCommand("actor_authority_transition_completion_evidence");
    return answer === null ? null : checkTransitionEvidence(answer);
  },
  async exportActorAuthorityTransitionCompletionEvidence() {
    requireInside("Native authority recovery evidence export is unavailable");
    return checkTransitionEvidenceExport(
      await invokeCommand("export_actor_authority_transition_completion_evidence"),
    );
  },
};

const replicaActions = {
  async nativePublicContactPoints(request: unknown, expectedDeviceAccountId: unknown) {
    requireInside("Native public contact-point lifecycle is unavailable");
    requireValid(deviceAccountIdBytesValid(expectedDeviceAccountId));
    checkContactPointRequest(request);
    const verification = (request as { action: string }).action === "verification_material";
    const answer = await invokeCommand("native_public_contact_points", {
      request,
      expectedDeviceAccountId,
    });
    return verification
      ? checkContactPointVerification(answer, request)
      : checkContactPointAnswer(answer);
  },
  async nativeReplicaExchange(request: unknown, expectedDeviceAccountId: unknown) {
    requireInside("Native replica exchange is unavailable");
    requireValid(deviceAccountIdBytesValid(expectedDeviceAccountId));
    checkReplicaExchangeRequest(request);
    const answer = await invokeCommand("native_replica_exchange", { request, expectedDeviceAccountId });
    return checkReplicaExchangeAnswer(answer, request);
  },
  async nativeReplicaApproval(request: unknown, expectedDeviceAccountId: unknown) {
    requireInside("Native replica approval is unavailable");
    requireValid(deviceAccountIdBytesValid(expectedDeviceAccountId));
    checkReplicaApprovalRequest(request);
    const answer = await invokeCommand("native_replica_approval", { request, expectedDeviceAccountId });
    return checkReplicaApprovalAnswer(answer, request);
  },
  async nativeReplicaPairing(request: unknown, expectedDeviceAccountId: unknown) {
    requireInside("Native replica pairing is unavailable");
    requireValid(
      isText(expectedDeviceAccountId) &&
        expectedDeviceAccountId.length >= 1 &&
        expectedDeviceAccountId.length <= 256,
    );
    checkReplicaPairingRequest(request);
    const answer = await invokeCommand("native_replica_pairing", { request, expectedDeviceAccountId });
    return checkReplicaPairingAnswer(answer, request);
  },
  async initializeNativeReplicaJournals(confirmation: unknown) {
    requireInside("Native replica journals are unavailable");
    refuseUnless(
      confirmation === REPLICA_PHRASES.initializeJournals,
      "Explicit journal confirmation required",
    );
    await invokeCommand("initialize_native_replica_journals", { confirmation });
  },
  async nativeReplicaPreparationStatus(scope: unknown) {
    requireInside("Native replica journals are unavailable");
    const given = isRecord(scope) ? scope : {};
    const { role, runtimeFamilyId, runtimeNetworkLaneId, refreshOperation } = given;
    const refresh = refreshOperation !== undefined && refreshOperation !== null;
    refuseUnless(
      isRecord(scope) &&
        isReplicaRole(role) &&
        isOpaqueId(runtimeFamilyId) &&
        isOpaqueId(runtimeNetworkLaneId) &&
        (!refresh || isDigestRef(refreshOperation)),
      "Replica scope required",
    );
    const args: Record<string, unknown> = { role, runtimeFamilyId, runtimeNetworkLaneId };
    if (refresh) {
      args.refreshOperation = refreshOperation;
    }
    return checkReplicaPreparationStatus(
      await invokeCommand("native_replica_preparation_status", args),
      role,
    );
  },
  async nativeReplicaReconstructionReview(selection: unknown) {
    requireInside("Native recovery inventory is unavailable");
    checkReconstructionSelection(selection);
    const answer = await invokeCommand("native_replica_reconstruction_review", { selection });
    return checkReconstructionReview(answer, selection);
  },
};

// ---- Forwarding and unguarded actions ----------------------------------------

// The account-space records with no operation under way.
export const IDLE_SELF_UNLINK = Object.freeze({
  state: "idle",
  membershipCount: null,
  requiredConfirmation: null,
});

export const IDLE_PARTITION = Object.freeze({
  state: "idle",
  membershipCount: null,
  groupCounts: [],
  approvalCount: 0,
  requiredApprovalCount: 0,
  expiresAt: null,
  requiredConfirmation: null,
  invitationFile: null,
  consentFile: null,
});

// The carrier listing of a home with no carrier folder.
export const NO_CARRIERS: CarrierListing = Object.freeze({ carriers: [], folder: "", unread: 0, removable: [] });

// A listing answer as the page keeps it; anything else lists nothing.
export function carrierListing(answer: unknown): CarrierListing {
  const names = (value: unknown) => (Array.isArray(value) ? value.filter(isText) : []);
  if (!isRecord(answer)) {
    return NO_CARRIERS;
  }
  return {
    carriers: names(answer.carriers),
    folder: isText(answer.folder) ? answer.folder : "",
    unread: isSafeInteger(answer.unread) && answer.unread > 0 ? answer.unread : 0,
    removable: names(answer.removable),
  };
}

const forwardingActions = {
  connectionStatus: forward("desktop_connection_status", [], {
    neutral: () => ({
      state: "device_native_start_available",
      accountLabel: "No account connected",
      accountPosture: "disconnected",
    }),
  }),
  deviceAccountChoices: forward("list_device_account_choices", [], emptyList),
  selectDeviceAccount: forward(
    "select_device_account",
    ["deviceAccountId"],
    rejects("Native Corvanthel is required to select a Device Account"),
  ),
  startDeviceNativeAccount: forward(
    "start_device_native_account",
    [],
    rejects("Native Corvanthel is required for device-native start"),
  ),
  linkExistingAccount: forward(
    "link_existing_actor_account",
    [],
    rejects("Native Corvanthel is required for account linking"),
  ),
  browserSignInLink: forward("browser_sign_in_link", [], nothing),
  personaPresentation: forward(
    "desktop_persona_presentation",
    [],
    rejects("Native Corvanthel is required to load Persona setup"),
  ),
  activatePersona: forward(
    "activate_desktop_persona",
    ["displayName", "acceptedSuggestionSource"],
    rejects("Native Corvanthel is required to activate a Persona"),
  ),
  selectPersona: forward(
    "select_desktop_persona",
    ["personaId"],
    rejects("Native Corvanthel is required to select a Persona"),
  ),
  beginAccountBootstrap: forward(
    "begin_device_account_bootstrap",
    [],
    rejects("Native Corvanthel is required to reuse a Device Account"),
  ),
  completeAccountBootstrap: forward(
    "complete_device_account_bootstrap",
    [],
    rejects("Native Corvanthel is required to finish Device Account setup"),
  ),
  beginLantroveAlignment: forward(
    "begin_lantrove_host_alignment",
    [],
    rejects("Native Corvanthel is required for Lantrove alignment"),
  ),
  completeLantroveAlignment: forward(
    "complete_lantrove_host_alignment",
    [],
    rejects("Native Corvanthel is required to finish Lantrove alignment"),
  ),
  activateFirstNativeLantroveHost: forward(
    "activate_first_native_lantrove_host",
    [],
    rejects("Native Corvanthel is required for first Lantrove-host activation"),
  ),
  enrollLantroveHostPresence: forward(
    "enroll_lantrove_host_presence",
    [],
    rejects("Native Corvanthel is required for local approval enrollment"),
  ),
  refreshDeviceNativeSession: forward(
    "refresh_device_native_session",
    [],
    rejects("Native Corvanthel is required for account session refresh"),
  ),

  signInMethods: forward(
    "desktop_sign_in_methods",
    [],
    rejects("Native Corvanthel is required to load sign-in methods"),
  ),
  reviewSignInMethodRemoval: direct("review_desktop_sign_in_method_removal", ["method"]),
  confirmSignInMethodRemoval: direct("confirm_desktop_sign_in_method_removal", ["method"]),
  cancelSignInMethodRemoval: direct("cancel_desktop_sign_in_method_removal", []),
  manageSignInMethods: forward(
    "open_desktop_sign_in_method_management",
    [],
    rejects("Native Corvanthel is required to manage sign-in methods"),
  ),
  openPhoneEnrollment: forward(
    "open_phone_enrollment",
    [],
    rejects("Native Corvanthel is required to add a phone"),
  ),

  pending: forward("pending_approvals", [], emptyList),
  decide: forward(
    "decide_approval",
    ["requestId", "decision"],
    rejects("Native Corvanthel is required for approvals"),
  ),
  pendingBootstraps: forward("pending_device_account_bootstraps", [], emptyList),
  decideBootstrap: forward(
    "decide_device_account_bootstrap",
    ["requestId", "decision"],
    rejects("Native Corvanthel is required for account bootstrap"),
  ),
  pendingNativeWebSignin: forward("pending_native_web_signin", [], nothing),
  heldNativeWebSignin: forward("held_native_web_signin", [], nothing),
  approveNativeWebSignin: forward(
    "approve_native_web_signin",
    ["requestId"],
    rejects("Native Corvanthel is required for web sign-in approval"),
  ),
  rejectNativeWebSignin: forward(
    "reject_native_web_signin",
    ["requestId"],
    rejects("Native Corvanthel is required for web sign-in rejection"),
  ),
  async claimHomeNativeOperationActivation() {
    if (!isInsideApplication()) {
      return null;
    }
    return checkHomeOperation(await invokeCommand("claim_home_native_operation_activation"));
  },
  async completeHomeNativeOperationActivation() {
    requireInside("Native Corvanthel is required to complete a Home operation");
    return checkHomeOperationCompletion(
      await invokeCommand("complete_home_native_operation_activation"),
    );
  },
  claimDirectNavigation: forward("claim_direct_navigation", [], nothing),
  claimUnknownLink: forward("claim_unknown_link", [], { neutral: () => false }),
  claimRefusedWebSignin: forward("claim_refused_web_signin", [], nothing),
  setAppBadge: forward("set_app_badge", ["count"], noValue),

  privateObjectRecipient: forward(
    "private_object_recipient",
    [],
    rejects("Native private-object custody is unavailable"),
  ),
  pendingPrivateObjectReview: forward("pending_private_object_review", [], nothing),
  decryptPendingPrivateObject: forward(
    "decrypt_pending_private_object",
    ["confirmation"],
    rejects("Native private-object custody is unavailable"),
  ),
  cancelPendingPrivateObject: forward("cancel_pending_private_object", [], noValue),

  accountSpaceSelfUnlinkStatus: forward("account_space_self_unlink_status", [], {
    neutral: () => structuredClone(IDLE_SELF_UNLINK),
  }),
  reviewAccountSpaceSelfUnlink: forward(
    "review_account_space_self_unlink",
    [],
    rejects("Native account separation is unavailable"),
  ),
  executeAccountSpaceSelfUnlink: forward(
    "execute_account_space_self_unlink",
    ["confirmation"],
    rejects("Native account separation is unavailable"),
  ),
  accountSpacePartitionCarriers: forward("list_account_space_partition_carriers", [], {
    neutral: () => structuredClone(NO_CARRIERS),
  }),
  accountSpacePartitionStatus: forward("account_space_partition_status", [], {
    neutral: () => structuredClone(IDLE_PARTITION),
  }),
  importAccountSpacePartitionReviewFile: forward(
    "import_account_space_partition_review_file",
    ["fileName"],
    rejects("Native Account Space partition review is unavailable"),
  ),
  approveAccountSpacePartition: forward(
    "approve_account_space_partition",
    [],
    rejects("Native Account Space partition approval is unavailable"),
  ),
  importAccountSpacePartitionConsentFile: forward(
    "import_account_space_partition_consent_file",
    ["fileName"],
    rejects("Native Account Space partition approval is unavailable"),
  ),
  executeAccountSpacePartition: forward(
    "execute_account_space_partition",
    ["confirmation"],
    rejects("Native Account Space partition is unavailable"),
  ),
  cancelAccountSpacePartition: forward(
    "cancel_account_space_partition",
    [],
    rejects("Native Account Space partition is unavailable"),
  ),
  freshIdentityStatus: forward("fresh_identity_status", [], nothing),
  beginFreshIdentity: forward(
    "begin_fresh_identity",
    ["confirmation"],
    rejects("Native fresh-identity separation is unavailable"),
  ),
  resumeFreshIdentity: forward(
    "resume_fresh_identity",
    [],
    rejects("Native fresh-identity separation is unavailable"),
  ),
  securityDependencyInventory: forward(
    "security_dependency_inventory",
    [],
    rejects("Native security dependency evidence is unavailable"),
  ),
  deviceAccessClosureOperations: forward("device_access_closure_operations", [], emptyList),

  signerStatus: forward("lantrove_signer_status", [], rejects("Native Lantrove signer is unavailable")),
  enableSigner: forward("enable_lantrove_signer", [], rejects("Native Lantrove signer is unavailable")),
  portableKeyInventory: forward("portable_key_inventory", [], emptyList),
  portableKeyGenerate: forward(
    "portable_key_generate",
    ["request"],
    rejects("Native Lantrove key generation is unavailable"),
  ),
  portableKeyImportWif: forward(
    "portable_key_import_wif",
    ["request", "privateKeyWif"],
    rejects("Native Lantrove WIF import is unavailable"),
  ),
  portableKeyPrepareRecoveryPhrase: forward(
    "portable_key_prepare_recovery_phrase",
    [],
    rejects("Native Lantrove recovery phrase generation is unavailable"),
  ),
  portableKeyImportRecoveryPhrase: forward(
    "portable_key_import_recovery_phrase",
    ["request", "phrase", "expectedWords"],
    rejects("Native Lantrove recovery phrase import is unavailable"),
  ),
  portableKeyGenerateFromRecoveryPhrase: forward(
    "portable_key_generate_from_recovery_phrase",
    ["request"],
    rejects("Native Lantrove recovery phrase is unavailable"),
  ),
  portableKeyUpdate: forward(
    "portable_key_update",
    ["keyRef", "label", "status"],
    rejects("Native Lantrove key editing is unavailable"),
  ),
  portableKeyRemove: forward(
    "portable_key_remove",
    ["keyRef", "confirmationText"],
    rejects("Native Lantrove key removal is unavailable"),
  ),
  portableKeyExportBackupFile: forward(
    "portable_key_export_backup_file",
    ["keyRefs", "includeSeed", "highRiskConfirmed", "passphrase"],
    rejects("Native Lantrove portable-key backup is unavailable"),
  ),
  portableKeyListBackupFiles: forward("portable_key_list_backup_files", [], emptyList),
  portableKeyBackupFileImportPreview: forward(
    "portable_key_backup_file_import_preview",
    ["bundleId", "passphrase"],
    rejects("Native Lantrove backup restore preview is unavailable"),
  ),
  portableKeyImportBackupFile: forward(
    "portable_key_import_backup_file",
    [
      "bundleId",
      "passphrase",
      "expectedDescriptor",
      "expectedComparisonHash",
      "acknowledgements",
      "confirmationText",
    ],
    rejects("Native Lantrove backup restore is unavailable"),
  ),
  portableKeyBeginReceiveTransfer: forward(
    "portable_key_begin_receive_transfer",
    [],
    rejects("Native Lantrove device transfer is unavailable"),
  ),
  portableKeyCancelReceiveTransfer: forward(
    "portable_key_cancel_receive_transfer",
    [],
    rejects("Native Lantrove device transfer is unavailable"),
  ),
  portableKeyCreateDeviceTransfer: forward(
    "portable_key_create_device_transfer",
    ["invitationFrames", "comparisonCode", "keyRefs", "includeSeed", "highRiskConfirmed"],
    rejects("Native Lantrove device transfer is unavailable"),
  ),
  portableKeyDeviceTransferImportPreview: forward(
    "portable_key_device_transfer_import_preview",
    ["envelopeFrames", "comparisonCode", "transferCode"],
    rejects("Native Lantrove device transfer is unavailable"),
  ),
  portableKeyImportDeviceTransfer: forward(
    "portable_key_import_device_transfer",
    [
      "envelopeFrames",
      "comparisonCode",
      "transferCode",
      "expectedReplicationId",
      "expectedEnvelopeSha256",
      "expectedDescriptor",
      "expectedComparisonHash",
      "acknowledgements",
      "confirmationText",
    ],
    rejects("Native Lantrove device transfer is unavailable"),
  ),
  portableKeyConfirmSourceTransfer: forward(
    "portable_key_confirm_source_transfer",
    ["sourceReceiptId", "targetReceiptJson", "confirmationText"],
    rejects("Native Lantrove device transfer is unavailable"),
  ),
};

export const broker = Object.freeze({
  ...forwardingActions,
  ...recoveryActions,
  ...replicaActions,
});

export type Broker = typeof broker;

export const remoteEnrollmentActions = Object.freeze({
  begin: direct("begin_remote_device_enrollment", ["payload"]),
  review: direct("review_remote_device_enrollment", []),
  finish: direct("finish_remote_device_enrollment", ["requestDigest"]),
  cancel: direct("cancel_remote_device_enrollment", []),
});
