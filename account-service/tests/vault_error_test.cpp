/*
 * Pins what a VaultError shows to the outside: its message, the code sent to IPC callers and the
 * code written to logs. A table pairs errors, made from a bare kind or by a factory that carries
 * detail, with the exact strings expected. The remaining tests show that the detail reaches the
 * message and the comparison but not the codes, and that an errno stays readable inside an I/O
 * error. The tests share no state and touch no files.
 */
#include "corvanthel/account_service/vault/vault_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace corvanthel::account_service {
namespace {

using Kind = VaultError::Kind;

// The two codes can be views because the table fills them with string literals, which live as long
// as the program.
struct Row {
    VaultError error;
    std::string text;
    std::string_view ipc;
    std::string_view log;
};

// Callers and logs get separate columns because the two codes differ for several kinds: a missing
// credential is `credential_unavailable` to the caller but `vault_unavailable` in the log, and an
// I/O failure is `invalid_request` to the caller but `io_failure` in the log.
TEST(VaultError, TextsAndCodesOfEveryKind) {
    const Row rows[] = {
        {VaultError::invalid_record("bounded vault snapshot"),
         "invalid public Device Account Vault record: bounded vault snapshot", "invalid_request",
         "invalid_request"},
        {VaultError(Kind::SecretMaterial),
         "secret material is forbidden in the Device Account Vault", "invalid_request",
         "invalid_request"},
        {VaultError(Kind::Unauthorized), "verified caller does not own this operation",
         "unauthorized", "unauthorized"},
        {VaultError(Kind::GrantUnavailable),
         "bootstrap grant is unavailable, expired, revoked, or already delivered",
         "grant_unavailable", "invalid_request"},
        {VaultError(Kind::AccountUnavailable), "device account does not exist",
         "account_unavailable", "invalid_request"},
        {VaultError(Kind::AccountChoiceRequired),
         "operation would create ambiguous account selection", "account_choice_required",
         "invalid_request"},
        {VaultError(Kind::RemoteRevocationRequired),
         "a fresh trusted Actor lifecycle receipt is required before local removal",
         "remote_revocation_required", "invalid_request"},
        {VaultError(Kind::IncompatibleProtocol), "protocol version is not compatible",
         "incompatible_protocol", "incompatible_protocol"},
        {VaultError::incompatible_vault_version(2, 3, 3),
         "vault schema version 2 is outside the readable range 3..=3", "incompatible_vault_version",
         "incompatible_vault_version"},
        {VaultError(Kind::CredentialUnavailable), "protected vault credential is unavailable",
         "credential_unavailable", "vault_unavailable"},
        {VaultError(Kind::InstallationIdentityRecoveryRequired),
         "The older installation identity needs verified recovery; existing vaults and keys have "
         "not been replaced",
         "installation_identity_recovery_required", "invalid_request"},
        {VaultError(Kind::VaultUnavailable),
         "encrypted vault is corrupt or was copied without its OS credential", "vault_unavailable",
         "vault_unavailable"},
        {VaultError(Kind::VaultBusy),
         "another account-service or maintenance process holds the vault lock", "vault_busy",
         "vault_busy"},
        {VaultError::io_invalid_input("vault path has no file name"),
         "durable vault I/O failed: vault path has no file name", "invalid_request", "io_failure"},
        {VaultError::serialization("unexpected end"), "vault serialization failed: unexpected end",
         "invalid_request", "invalid_request"},
        {VaultError(Kind::InvalidActorSync),
         "Actor account synchronization assertion is invalid, untrusted, expired, or stale",
         "invalid_actor_sync", "invalid_request"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.error.message(), row.text);
        EXPECT_EQ(ipc_error_code(row.error), row.ipc) << row.text;
        EXPECT_EQ(public_log_code(row.error), row.log) << row.text;
    }
}

TEST(VaultError, CodesDependOnTheKindAlone) {
    // Version 9 lies above its range 1..=2 and version 2 lies below 3..=3, yet both must give the
    // same code.
    EXPECT_EQ(ipc_error_code(VaultError::incompatible_vault_version(9, 1, 2)),
              ipc_error_code(VaultError::incompatible_vault_version(2, 3, 3)));
    EXPECT_EQ(public_log_code(VaultError::io(EACCES)), "io_failure");
    EXPECT_EQ(ipc_error_code(VaultError::io(EACCES)), "invalid_request");
}

TEST(VaultError, OperatingSystemErrorKeepsItsNumberAndText) {
    VaultError error = VaultError::io(ENOENT);
    EXPECT_EQ(error.kind(), Kind::Io);
    EXPECT_EQ(error.os_errno(), ENOENT);
    EXPECT_TRUE(error.message().starts_with("durable vault I/O failed: "));
    // Only the fixed prefix and the number are pinned; the words between them come from the system
    // and may vary. ENOENT is 2.
    EXPECT_NE(error.message().find("(os error 2)"), std::string::npos);
}

TEST(VaultError, EqualityComparesPayloads) {
    EXPECT_EQ(VaultError::invalid_record("account map key"),
              VaultError::invalid_record("account map key"));
    EXPECT_NE(VaultError::invalid_record("account map key"),
              VaultError::invalid_record("bootstrap delivery"));
    // The readable range is the same on both sides, so the version found, 2 against 4, must be
    // what makes them differ.
    EXPECT_NE(VaultError::incompatible_vault_version(2, 3, 3),
              VaultError::incompatible_vault_version(4, 3, 3));
}

} // namespace
} // namespace corvanthel::account_service
