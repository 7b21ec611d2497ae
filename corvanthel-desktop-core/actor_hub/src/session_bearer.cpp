/*
 * Picks the selected device account for a linked session and loads that session's access token
 * from the credential store. Account selection tells an empty list, which is no error, from a list
 * that contradicts the session. Token loading decodes the stored credential and hands out the
 * token after binding, expiry and equality with the caller's session have held, in that order.
 */
#include "corvanthel/actor_hub/session_bearer.hpp"

#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

#include <vector>

namespace corvanthel::native_host {
namespace {

using Kind = DesktopCoreError::Kind;

} // namespace

std::expected<std::optional<DeviceAccountSummary>, DesktopCoreError>
account_selection(std::span<const DeviceAccountSummary> accounts,
                  const DesktopLinkedSession& session) {
    // Tested before the list is looked at, so a session from another provider is an error even
    // when there are no accounts.
    if (session.auth_provider != "device_native") {
        return std::unexpected(DesktopCoreError(Kind::InvalidStoredSession));
    }
    if (accounts.empty()) {
        return std::nullopt;
    }
    const DeviceAccountSummary* taken = nullptr;
    // The first selected row merely supplies the space id and revision;
    // require_selected_actor_account then judges the whole list against them and the session's
    // registration.
    for (const auto& account : accounts) {
        if (account.selected) {
            taken = &account;
            break;
        }
    }
    if (taken == nullptr) {
        return std::unexpected(DesktopCoreError(Kind::InvalidStoredSession));
    }
    auto selected = require_selected_actor_account(accounts, session.actor_registration_id,
                                                   taken->actor_account_space_id,
                                                   taken->actor_account_space_revision);
    if (!selected) {
        return std::unexpected(selected.error());
    }
    // One dereference opens the expected and the other reaches the account, which is returned by
    // value and so does not depend on the caller's span.
    return **selected;
}

// Drops rows of other registrations first, so a row selected under another registration cannot be
// taken. If none remain the result is an empty optional, while remaining rows with none selected
// are an error.
std::expected<std::optional<DeviceAccountSummary>, DesktopCoreError>
candidate_account_selection(std::span<const DeviceAccountSummary> accounts,
                            const DesktopLinkedSession& session) {
    std::vector<DeviceAccountSummary> own;
    for (const auto& account : accounts) {
        if (account.actor_registration_id == session.actor_registration_id) {
            own.push_back(account);
        }
    }
    return account_selection(own, session);
}

std::expected<crypto::SecureBuffer, DesktopCoreError>
load_linked_session_bearer_from(const CredentialStore& store, const DesktopLinkedSession& session,
                                const VerifiedApplicationIdentity& identity, rfc3339::Instant now) {
    auto stored =
        store.get(session.application_id, linked_session_account(session.app_instance_id));
    if (!stored) {
        return std::unexpected(DesktopCoreError(Kind::ActorAccountRequired));
    }
    auto credential = DesktopInstalledSessionCredential::decode(stored->view());
    if (!credential) {
        return std::unexpected(credential.error());
    }
    const auto& kept = credential->session();
    if (auto bound =
            kept.validate_binding_for(session.application_id, session.app_instance_id, identity);
        !bound) {
        return std::unexpected(bound.error());
    }
    // Expiry is read from the stored session, not from the caller's copy.
    const auto expires = rfc3339::parse(kept.expires_at);
    if (!expires) {
        return std::unexpected(DesktopCoreError(Kind::InvalidStoredSession));
    }
    // The expiry instant itself already counts as expired. This runs before the equality test, so
    // an expired credential asks for an account even if it also differs from the caller's session.
    if (now >= expires->instant) {
        return std::unexpected(DesktopCoreError(Kind::ActorAccountRequired));
    }
    if (kept != session) {
        return std::unexpected(DesktopCoreError(Kind::InvalidStoredSession));
    }
    return crypto::SecureBuffer(credential->access_token());
}

std::expected<crypto::SecureBuffer, DesktopCoreError>
load_linked_session_bearer(const DesktopLinkedSession& session,
                           const VerifiedApplicationIdentity& identity) {
    return load_linked_session_bearer_from(CredentialStore::keychain(), session, identity);
}

} // namespace corvanthel::native_host
