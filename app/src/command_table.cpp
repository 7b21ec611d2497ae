/*
 * Holds the fixed catalogue of commands and answers lookups in it. Each row gives a command's
 * name, group, mode, page arguments, state parameters, result description and, for some, a failure
 * text. The rows stand in ascending byte order of their names, and find_command depends on that
 * because it searches by halving; command_table hands out the same rows for walking, and
 * state_parameter_name turns a row's state parameters into text. Nothing here runs a command or
 * changes a row. The vector is filled during static initialisation, so static initialisers in
 * other source files must not count on it.
 */
#include "corvanthel/app/command_table.hpp"

#include <algorithm>

namespace corvanthel::app {

namespace {

// clang-format off
const std::vector<CommandSpec> commands{
    {"account_space_partition_status", "Account space partition", Mode::Task, {}, {StateParameter::PendingAccountSpacePartitionReview}, "AccountSpacePartitionPresentation", {}},
    {"account_space_self_unlink_status", "Account space partition", Mode::Task, {}, {}, "AccountSpaceSelfUnlinkPresentation", {}},
    {"activate_desktop_persona", "Desktop session commands", Mode::Task, {{"displayName", ArgumentKind::Text}, {"acceptedSuggestionSource", ArgumentKind::Text}}, {}, "DesktopPersonaResult", {}},
    {"activate_first_native_lantrove_host", "Desktop session commands", Mode::Guarded, {}, {}, "FirstNativeLantroveHostActivationStatus", "Protected activation task failed."},
    {"actor_authority_transition_completion_evidence", "Authority transition", Mode::Immediate, {}, {}, "AuthorityTransitionCompletionEvidence or null", {}},
    {"approve_account_space_partition", "Account space partition", Mode::Task, {}, {StateParameter::PendingAccountSpacePartitionReview}, "AccountSpacePartitionPresentation", {}},
    {"approve_actor_authority_transition", "Authority transition", Mode::Task, {{"handle", ArgumentKind::Text}, {"confirmation", ArgumentKind::Text}}, {}, "DesktopLinkedSession", {}},
    {"approve_native_web_signin", "Web sign-in approval", Mode::Task, {{"requestId", ArgumentKind::Text}}, {StateParameter::PendingNativeWebSignin}, "request id and state (as AccountBootstrapState)", "Protected web sign-in task failed."},
    {"approve_protected_profile_enrollment", "Protected profile enrollment", Mode::Guarded, {{"handle", ArgumentKind::Text}, {"confirmation", ArgumentKind::Text}}, {}, "ProtectedProfileEnrollmentApproval", "Protected enrollment approval task failed."},
    {"approve_recovery_promotion", "Recovery promotion", Mode::Task, {{"handle", ArgumentKind::Text}, {"confirmation", ArgumentKind::Text}}, {}, "the text \"completed\" or \"retained\"", {}},
    {"approve_recovery_promotion_preparation", "Recovery promotion", Mode::Task, {{"handle", ArgumentKind::Text}, {"confirmation", ArgumentKind::Text}}, {}, "PreparationView", {}},
    {"begin_device_account_bootstrap", "Desktop session commands", Mode::Immediate, {}, {}, "AccountBootstrapState", {}},
    {"begin_fresh_identity", "Fresh identity", Mode::Guarded, {{"confirmation", ArgumentKind::Text}}, {}, "FreshIdentityPresentation", "Fresh-identity task failed."},
    {"begin_lantrove_host_alignment", "Desktop session commands", Mode::Task, {}, {}, "DesktopAlignmentStatus", {}},
    {"begin_recovery_promotion_preparation", "Recovery promotion", Mode::Task, {}, {}, "PreparationView", {}},
    {"begin_remote_device_enrollment", "Desktop session commands", Mode::Task, {{"payload", ArgumentKind::Text}}, {}, "EnrollmentReview", {}},
    {"cancel_account_space_partition", "Account space partition", Mode::Task, {}, {StateParameter::PendingAccountSpacePartitionReview}, "AccountSpacePartitionPresentation", {}},
    {"cancel_actor_authority_transition", "Authority transition", Mode::Immediate, {{"handle", ArgumentKind::Text}}, {}, "null", {}},
    {"cancel_desktop_sign_in_method_removal", "Desktop session commands", Mode::Task, {}, {}, "null", {}},
    {"cancel_pending_private_object", "Private objects", Mode::Immediate, {}, {StateParameter::PendingPrivateObjectFile}, "null", {}},
    {"cancel_protected_profile_enrollment", "Protected profile enrollment", Mode::Immediate, {{"handle", ArgumentKind::Text}}, {}, "null", {}},
    {"cancel_recovery_promotion_preparation", "Recovery promotion", Mode::Immediate, {{"handle", ArgumentKind::Text}}, {}, "null", {}},
    {"cancel_remote_device_enrollment", "Desktop session commands", Mode::Task, {}, {}, "null", {}},
    {"claim_direct_navigation", "Application shell", Mode::Immediate, {}, {StateParameter::PendingDirectNavigation}, "text or null", {}},
    {"claim_home_native_operation_activation", "Web sign-in approval", Mode::Task, {}, {StateParameter::PendingBrokerActivation, StateParameter::PendingHomeNativeOperation}, "HomeNativeOperationActivation or null", {}},
    {"complete_device_account_bootstrap", "Desktop session commands", Mode::Task, {}, {}, "AccountBootstrapState", {}},
    {"complete_home_native_operation_activation", "Web sign-in approval", Mode::Task, {}, {StateParameter::PendingBrokerActivation, StateParameter::PendingHomeNativeOperation}, "HomeNativeOperationCompletion", {}},
    {"complete_lantrove_host_alignment", "Desktop session commands", Mode::Task, {}, {}, "DesktopAlignmentStatus", {}},
    {"confirm_desktop_sign_in_method_removal", "Linked session and account client", Mode::Task, {{"method", ArgumentKind::Text}}, {}, "null", {}},
    {"decide_approval", "Web sign-in approval", Mode::Guarded, {{"requestId", ArgumentKind::Text}, {"decision", ArgumentKind::Text}}, {}, "null", "Protected signing task failed."},
    {"decide_device_account_bootstrap", "Desktop session commands", Mode::Task, {{"requestId", ArgumentKind::Text}, {"decision", ArgumentKind::Text}}, {}, "null", {}},
    {"decrypt_pending_private_object", "Private objects", Mode::Immediate, {{"confirmation", ArgumentKind::Text}}, {StateParameter::PendingPrivateObjectFile}, "PrivateObjectDecryptionReceipt", {}},
    {"desktop_connection_status", "Desktop session commands", Mode::Task, {}, {}, "ConnectionStatus", {}},
    {"desktop_persona_presentation", "Desktop session commands", Mode::Task, {}, {}, "DesktopPersonaPresentation", {}},
    {"desktop_sign_in_methods", "Desktop session commands", Mode::Task, {}, {}, "DesktopSignInMethods", {}},
    {"device_access_closure_operations", "Fresh identity", Mode::Task, {}, {}, "list of DeviceAccessClosureSummary", {}},
    {"enable_lantrove_signer", "Web sign-in approval", Mode::Task, {}, {}, "SignerStatus", {}},
    {"enroll_lantrove_host_presence", "Desktop session commands", Mode::Guarded, {}, {}, "null", "Presence enrollment task failed."},
    {"execute_account_space_partition", "Account space partition", Mode::Task, {{"confirmation", ArgumentKind::Text}}, {StateParameter::PendingAccountSpacePartitionReview}, "AccountSpacePartitionPresentation", {}},
    {"execute_account_space_self_unlink", "Account space partition", Mode::Task, {{"confirmation", ArgumentKind::Text}}, {StateParameter::PendingAccountSpaceUnlinkReview}, "AccountSpaceSelfUnlinkPresentation", {}},
    {"export_actor_authority_transition_completion_evidence", "Authority transition", Mode::Immediate, {}, {}, "AuthorityTransitionEvidenceExportReceipt", {}},
    {"finish_remote_device_enrollment", "Desktop session commands", Mode::Task, {{"requestDigest", ArgumentKind::Text}}, {}, "ConnectionStatus", {}},
    {"fresh_identity_status", "Fresh identity", Mode::Immediate, {}, {}, "FreshIdentityPresentation or null", {}},
    {"import_account_space_partition_consent_file", "Account space partition", Mode::Task, {{"fileName", ArgumentKind::Text}}, {StateParameter::PendingAccountSpacePartitionReview}, "AccountSpacePartitionPresentation", {}},
    {"import_account_space_partition_review_file", "Account space partition", Mode::Task, {{"fileName", ArgumentKind::Text}}, {StateParameter::PendingAccountSpacePartitionReview}, "AccountSpacePartitionPresentation", {}},
    {"initialize_native_replica_journals", "Replica pairing", Mode::Guarded, {{"confirmation", ArgumentKind::Text}}, {}, "null", "Replica journal initialization task failed."},
    {"lantrove_signer_status", "Web sign-in approval", Mode::Task, {}, {}, "SignerStatus", {}},
    {"link_existing_actor_account", "Desktop session commands", Mode::Blocking, {}, {}, "ConnectionStatus", {}},
    {"list_account_space_partition_carriers", "Account space partition", Mode::Task, {}, {}, "list of text", {}},
    {"list_device_account_choices", "Desktop session commands", Mode::Immediate, {}, {}, "list of DeviceAccountChoice", {}},
    {"list_protected_profile_enrollments", "Protected profile enrollment", Mode::Guarded, {}, {}, "list of ProtectedProfileEnrollmentProposalSummary", "Protected enrollment listing task failed."},
    {"native_public_contact_points", "Contact point commands", Mode::Guarded, {{"request", ArgumentKind::Record, "ContactPointRequest"}, {"expectedDeviceAccountId", ArgumentKind::Text}}, {}, "ContactPointView", "Public contact-point readiness task failed."},
    {"native_replica_approval", "Replica approval and exchange", Mode::Guarded, {{"request", ArgumentKind::Record, "ApprovalRequest"}, {"expectedDeviceAccountId", ArgumentKind::Text}}, {}, "ApprovalView", "Native replica approval task failed."},
    {"native_replica_exchange", "Replica approval and exchange", Mode::Guarded, {{"request", ArgumentKind::Record, "ExchangeRequest"}, {"expectedDeviceAccountId", ArgumentKind::Text}}, {}, "ExchangeView", "Native replica exchange task failed; reconcile preparation status before retrying."},
    {"native_replica_pairing", "Replica pairing", Mode::Guarded, {{"request", ArgumentKind::Record, "PairingRequest"}, {"expectedDeviceAccountId", ArgumentKind::Text}}, {}, "PairingView", "Native replica pairing task failed."},
    {"native_replica_preparation_status", "Replica approval and exchange", Mode::Guarded, {{"role", ArgumentKind::Text}, {"runtimeFamilyId", ArgumentKind::Text}, {"runtimeNetworkLaneId", ArgumentKind::Text}, {"refreshOperation", ArgumentKind::OptionalText}}, {}, "list of ReplicaPreparationStatus", "Replica preparation status task failed."},
    {"native_replica_reconstruction_review", "Replica approval and exchange", Mode::Guarded, {{"selection", ArgumentKind::Record, "ReplicaReconstructionSelection"}}, {}, "ReconstructionSummary", "Native recovery inventory task failed."},
    {"open_desktop_sign_in_method_management", "Desktop session commands", Mode::Task, {}, {}, "null", {}},
    {"open_phone_enrollment", "Desktop session commands", Mode::Task, {}, {}, "null", {}},
    {"pending_approvals", "Web sign-in approval", Mode::Task, {}, {}, "list of Approval", {}},
    {"pending_device_account_bootstraps", "Desktop session commands", Mode::Task, {}, {}, "list of BootstrapApproval", {}},
    {"pending_native_web_signin", "Web sign-in approval", Mode::Task, {}, {StateParameter::PendingNativeWebSignin}, "NativeWebSigninPresentation or null", {}},
    {"pending_private_object_review", "Private objects", Mode::Immediate, {}, {StateParameter::PendingPrivateObjectFile}, "PrivateObjectReview or null", {}},
    {"pending_protected_profile_enrollment", "Protected profile enrollment", Mode::Immediate, {}, {}, "ReviewView or null", {}},
    {"pending_recovery_promotion", "Recovery promotion", Mode::Immediate, {}, {}, "RecoveryPromotionReview or null", {}},
    {"portable_key_backup_file_import_preview", "Portable key vault", Mode::Task, {{"bundleId", ArgumentKind::Text}, {"passphrase", ArgumentKind::Text}}, {}, "KeyImportComparison", {}},
    {"portable_key_begin_receive_transfer", "Key replication", Mode::Task, {}, {}, "ReceiveInvitationOutput", {}},
    {"portable_key_cancel_receive_transfer", "Key replication", Mode::Task, {}, {}, "null", {}},
    {"portable_key_confirm_source_transfer", "Key replication", Mode::Task, {{"sourceReceiptId", ArgumentKind::Text}, {"targetReceiptJson", ArgumentKind::Text}, {"confirmationText", ArgumentKind::Text}}, {}, "KeyReplicationSourceConfirmation", {}},
    {"portable_key_create_device_transfer", "Key replication", Mode::Task, {{"invitationFrames", ArgumentKind::RecordList, "CarrierFrame"}, {"comparisonCode", ArgumentKind::Text}, {"keyRefs", ArgumentKind::TextList}, {"includeSeed", ArgumentKind::Boolean}, {"highRiskConfirmed", ArgumentKind::Boolean}}, {}, "SourceTransferOutput", {}},
    {"portable_key_device_transfer_import_preview", "Key replication", Mode::Task, {{"envelopeFrames", ArgumentKind::RecordList, "CarrierFrame"}, {"comparisonCode", ArgumentKind::Text}, {"transferCode", ArgumentKind::Text}}, {}, "DeviceImportPreview", {}},
    {"portable_key_export_backup_file", "Portable key vault", Mode::Task, {{"keyRefs", ArgumentKind::TextList}, {"includeSeed", ArgumentKind::Boolean}, {"highRiskConfirmed", ArgumentKind::Boolean}, {"passphrase", ArgumentKind::Text}}, {}, "LocalBackupFileReceipt", {}},
    {"portable_key_generate", "Portable key vault", Mode::Task, {{"request", ArgumentKind::Record, "PortableKeyCreateRequest"}}, {}, "PortableKeyDescriptor", {}},
    {"portable_key_generate_from_recovery_phrase", "Portable key vault", Mode::Task, {{"request", ArgumentKind::Record, "PortableKeyCreateRequest"}}, {}, "PortableKeyDescriptor", {}},
    {"portable_key_import_backup_file", "Portable key vault", Mode::Task, {{"bundleId", ArgumentKind::Text}, {"passphrase", ArgumentKind::Text}, {"expectedDescriptor", ArgumentKind::Record, "PortableKeyBundleDescriptor"}, {"expectedComparisonHash", ArgumentKind::Text}, {"acknowledgements", ArgumentKind::TextList}, {"confirmationText", ArgumentKind::Text}}, {}, "KeyImportReceipt", {}},
    {"portable_key_import_device_transfer", "Key replication", Mode::Task, {{"envelopeFrames", ArgumentKind::RecordList, "CarrierFrame"}, {"comparisonCode", ArgumentKind::Text}, {"transferCode", ArgumentKind::Text}, {"expectedReplicationId", ArgumentKind::Text}, {"expectedEnvelopeSha256", ArgumentKind::Text}, {"expectedDescriptor", ArgumentKind::Record, "PortableKeyBundleDescriptor"}, {"expectedComparisonHash", ArgumentKind::Text}, {"acknowledgements", ArgumentKind::TextList}, {"confirmationText", ArgumentKind::Text}}, {}, "DeviceImportResult", {}},
    {"portable_key_import_recovery_phrase", "Portable key vault", Mode::Task, {{"request", ArgumentKind::Record, "PortableKeyCreateRequest"}, {"phrase", ArgumentKind::Text}, {"expectedWords", ArgumentKind::TextList}}, {}, "PortableKeyDescriptor", {}},
    {"portable_key_import_wif", "Portable key vault", Mode::Task, {{"request", ArgumentKind::Record, "PortableKeyCreateRequest"}, {"privateKeyWif", ArgumentKind::Text}}, {}, "PortableKeyDescriptor", {}},
    {"portable_key_inventory", "Portable key vault", Mode::Task, {}, {}, "list of PortableKeyDescriptor", {}},
    {"portable_key_list_backup_files", "Portable key vault", Mode::Task, {}, {}, "list of LocalBackupFileSummary", {}},
    {"portable_key_prepare_recovery_phrase", "Portable key vault", Mode::Task, {}, {}, "PortableRecoveryPhrasePreparation", {}},
    {"portable_key_remove", "Portable key vault", Mode::Task, {{"keyRef", ArgumentKind::Text}, {"confirmationText", ArgumentKind::Text}}, {}, "PortableKeyDescriptor", {}},
    {"portable_key_sign_digest", "Portable key vault", Mode::Task, {{"keyRef", ArgumentKind::Text}, {"digestBase64", ArgumentKind::Text}, {"highRiskConfirmed", ArgumentKind::Boolean}}, {}, "PortableKeySignature", {}},
    {"portable_key_update", "Portable key vault", Mode::Task, {{"keyRef", ArgumentKind::Text}, {"label", ArgumentKind::Text}, {"status", ArgumentKind::Text}}, {}, "PortableKeyDescriptor", {}},
    {"prepare_actor_authority_transition", "Authority transition", Mode::Task, {{"request", ArgumentKind::Record, "AuthorityTransitionPrepareRequest"}}, {}, "AuthorityTransitionPreview", {}},
    {"prepare_protected_profile_enrollment", "Protected profile enrollment", Mode::Guarded, {{"enrollmentId", ArgumentKind::Text}, {"memberId", ArgumentKind::Text}}, {}, "ReviewView", "Protected enrollment preparation task failed."},
    {"private_object_recipient", "Private objects", Mode::Task, {}, {}, "PrivateObjectRecipientRegistration", {}},
    {"protected_native_credential_enroll", "Host user presence", Mode::Task, {}, {}, "ProtectedNativeCredentialStatus", {}},
    {"protected_native_credential_revoke", "Host user presence", Mode::Task, {}, {}, "ProtectedNativeCredentialStatus", {}},
    {"protected_native_credential_status", "Host user presence", Mode::Task, {}, {}, "ProtectedNativeCredentialStatus", {}},
    {"protected_profile_enrollment_workflow_status", "Protected profile enrollment", Mode::Blocking, {}, {}, "ProtectedProfileEnrollmentWorkflowStatus", "Protected enrollment status task failed."},
    {"refresh_device_native_session", "Desktop session commands", Mode::Guarded, {}, {}, "null", "Session refresh task failed."},
    {"reject_native_web_signin", "Web sign-in approval", Mode::Task, {{"requestId", ArgumentKind::Text}}, {StateParameter::PendingNativeWebSignin}, "request id and state (as AccountBootstrapState)", {}},
    {"resume_actor_authority_transition", "Authority transition", Mode::Task, {}, {}, "AuthorityTransitionResume", {}},
    {"resume_fresh_identity", "Fresh identity", Mode::Guarded, {}, {}, "FreshIdentityPresentation", "Fresh-identity resume task failed."},
    {"resume_recovery_promotion_preparation", "Recovery promotion", Mode::Task, {}, {}, "PreparationView", {}},
    {"retry_actor_authority_transition", "Authority transition", Mode::Task, {}, {}, "DesktopLinkedSession", {}},
    {"retry_recovery_promotion", "Recovery promotion", Mode::Task, {}, {}, "null", {}},
    {"retry_recovery_promotion_preparation", "Recovery promotion", Mode::Task, {}, {}, "PreparationView", {}},
    {"review_account_space_self_unlink", "Account space partition", Mode::Task, {}, {StateParameter::PendingAccountSpaceUnlinkReview}, "AccountSpaceSelfUnlinkPresentation", {}},
    {"review_desktop_sign_in_method_removal", "Linked session and account client", Mode::Task, {{"method", ArgumentKind::Text}}, {}, "MethodRemovalReview", {}},
    {"review_remote_device_enrollment", "Desktop session commands", Mode::Task, {}, {}, "EnrollmentReview", {}},
    {"security_dependency_inventory", "Fresh identity", Mode::Task, {}, {}, "SecurityDependencyInventory", {}},
    {"select_desktop_persona", "Desktop session commands", Mode::Task, {{"personaId", ArgumentKind::Text}}, {}, "DesktopPersonaResult", {}},
    {"select_device_account", "Desktop session commands", Mode::Task, {{"deviceAccountId", ArgumentKind::Text}}, {}, "ConnectionStatus", {}},
    {"set_app_badge", "Application shell", Mode::Immediate, {{"count", ArgumentKind::Count32}}, {StateParameter::CallingWindow}, "null", {}},
    {"start_device_native_account", "Desktop session commands", Mode::Guarded, {}, {}, "ConnectionStatus", "Device-native account task failed."},
    {"start_or_resume_protected_profile_enrollment_workflow", "Protected profile enrollment", Mode::Guarded, {}, {}, "ProtectedProfileEnrollmentWorkflowStatus", "Protected enrollment start task failed."},
    {"submit_source_absent_native_admission", "Desktop session commands", Mode::Guarded, {}, {}, "SourceAbsentNativeAdmissionStatus", "Source-absent admission task failed."},
};
// clang-format on

} // namespace

// Maps a state parameter to a fixed text. The views point at string literals, so they stay valid
// for the whole run and a caller may keep them without copying. Except for the calling window, the
// text is the enumerator's own spelling, so renaming an enumerator means changing its literal here
// by hand as well; the compiler does not tie the two together.
std::string_view state_parameter_name(StateParameter parameter) {
    // The switch has no default branch on purpose of use: with the usual switch warnings on, a
    // compiler can then point out an enumerator added to StateParameter without a case here, where
    // a default would hide it.
    switch (parameter) {
    // Listed by approve_native_web_signin, pending_native_web_signin and reject_native_web_signin.
    // The approving and rejecting rows also take a requestId from the page, while the pending row
    // takes no argument and may give null.
    case StateParameter::PendingNativeWebSignin:
        return "PendingNativeWebSignin";
    // Listed by claim_direct_navigation alone, an Immediate row without page arguments whose
    // result is a text or null.
    case StateParameter::PendingDirectNavigation:
        return "PendingDirectNavigation";
    // Listed by claim_home_native_operation_activation and
    // complete_home_native_operation_activation, in both cases ahead of
    // PendingHomeNativeOperation. These are the rows with two state parameters, so code that reads
    // a row's states must take the whole list and not just its first entry.
    case StateParameter::PendingBrokerActivation:
        return "PendingBrokerActivation";
    // Listed by cancel_pending_private_object, decrypt_pending_private_object and
    // pending_private_object_review, all Immediate. Of these only the decrypting row takes a page
    // argument, a confirmation text. The row private_object_recipient shares their group but lists
    // no state, so the group name does not tell which state a command needs.
    case StateParameter::PendingPrivateObjectFile:
        return "PendingPrivateObjectFile";
    // Appears in the same two rows as PendingBrokerActivation and never without it. Both rows are
    // Task commands with no page arguments, so the state parameters are the only inputs they list.
    case StateParameter::PendingHomeNativeOperation:
        return "PendingHomeNativeOperation";
    // Listed by review_account_space_self_unlink and execute_account_space_self_unlink; the
    // executing row also wants a confirmation text. The matching status row,
    // account_space_self_unlink_status, lists no state. This is a separate parameter from the
    // partition review below although both serve the same group, and no row lists the two
    // together.
    case StateParameter::PendingAccountSpaceUnlinkReview:
        return "PendingAccountSpaceUnlinkReview";
    // Listed by the partition rows for status, approve, cancel and execute and by the two file
    // imports. The executing row adds a confirmation text, the imports add a fileName, and the
    // other three take nothing from the page. The row list_account_space_partition_carriers
    // belongs to the same group but lists no state.
    case StateParameter::PendingAccountSpacePartitionReview:
        return "PendingAccountSpacePartitionReview";
    // The one text that differs from its enumerator: the result is "window", not "CallingWindow",
    // so code that compares these texts with enumerator spellings has to allow for it. Only
    // set_app_badge lists this parameter, next to its Count32 argument "count".
    case StateParameter::CallingWindow:
        return "window";
    }
    // Reached only by a value that matches no case, such as an integer cast to the enumeration.
    // Such a value gets a plain text instead of running off the end of a function that must return
    // a view, which would be undefined behaviour.
    return "unknown";
}

// Gives a view of the whole table in name order, without copying. The vector is const and never
// grows, so the span and pointers to its rows stay valid until static objects are destroyed at
// exit. Code that walks the rows can count on some regularities: every Guarded row has a failure
// text and no Immediate row has one, while Task and Blocking rows occur both with and without it.
// Arguments of kind Record or RecordList also name their record type as a third value; the other
// kinds leave it out.
std::span<const CommandSpec> command_table() {
    // A new row has to go in at its sorted place, or lookups can miss it and even rows that were
    // found before. The order is by bytes: the underscore sorts after digits and capitals but
    // before small letters, and a name sorts before any longer name that begins with it, as
    // approve_recovery_promotion does before approve_recovery_promotion_preparation. A row named
    // portable_key_rename, for example, would belong between portable_key_remove and
    // portable_key_sign_digest, since "m" comes before "n".
    return commands;
}

// Finds a row by its exact name, or gives null when there is none, so callers must test the result
// before using it. The pointer refers to the table's own row: it is not the caller's to free, and
// it stays valid as long as the table does.
const CommandSpec* find_command(std::string_view name) {
    // The empty braces choose the default less-than order and the last argument makes the search
    // compare each row's name rather than the whole row. The result is the first row whose name is
    // not less than the one asked for, which need not be a match: "claim" lands on
    // claim_direct_navigation, an empty name on the first row, and "zzz" on the end. Names are
    // unique in the table; were one repeated, only its first row would ever be found.
    auto found = std::ranges::lower_bound(commands, name, {}, &CommandSpec::name);
    // The end test has to come first, because reading a name through the end iterator is
    // undefined. The equality test then turns a near miss into null: for "claim" the row found is
    // claim_direct_navigation, the names differ, and the answer is null, so a prefix never selects
    // a command. Case counts too: "Set_app_badge" sorts before every row because capitals precede
    // small letters, lands on account_space_partition_status and also gives null. For
    // "set_app_badge" both tests hold and the row's address is returned.
    return found != commands.end() && found->name == name ? &*found : nullptr;
}

} // namespace corvanthel::app
