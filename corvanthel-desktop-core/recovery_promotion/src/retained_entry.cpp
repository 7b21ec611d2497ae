/*
 * Reads and writes credential-store entries keyed by the session's application id and an account,
 * translating the store's own failures into DesktopCoreError.
 */
#include "retained_entry.hpp"

#include <utility>

#include "corvanthel/recovery_promotion/recovery_promotion.hpp"

namespace corvanthel::recovery_promotion {

std::expected<crypto::SecureBuffer, DesktopCoreError>
read_retained_entry(const DesktopLinkedSession& session,
                    const VerifiedApplicationIdentity& identity, const CredentialStore& store,
                    std::string_view account) {
    // Runs before the store is touched, so a failed binding check returns its own error and no
    // secret is read.
    if (auto bound = session.validate_identity_binding(identity); !bound) {
        return std::unexpected(bound.error());
    }
    auto entry = store.get(session.application_id, account);
    if (!entry) {
        // Missing stays distinct from other read failures, so callers can tell an absent entry
        // from a store that could not deliver one.
        if (entry.error() == CredentialReadError::Missing) {
            return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::ActorAccountRequired));
        }
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::GatewayProofUnavailable));
    }
    // Moves the buffer out of the local result instead of requesting a copy of the secret.
    return std::move(*entry);
}

std::expected<void, DesktopCoreError> keep_retained_entry(const DesktopLinkedSession& session,
                                                          const CredentialStore& store,
                                                          std::string_view account,
                                                          std::string_view text) {
    auto kept = store.keep_write_once(session.application_id, account, text);
    if (!kept) {
        // A Different refusal becomes a contract error; any other refusal is reported as
        // GatewayProofUnavailable, as for failed reads.
        if (kept.error() == WriteOnceRefusal::Different) {
            return std::unexpected(contract_error());
        }
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::GatewayProofUnavailable));
    }
    return {};
}

} // namespace corvanthel::recovery_promotion
