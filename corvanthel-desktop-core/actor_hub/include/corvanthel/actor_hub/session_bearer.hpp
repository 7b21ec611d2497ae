// What ties a native host to what the device already holds: the device account
// a device-native linked session speaks for, and that session's bearer, handed
// out only while the stored copy is exactly the caller's session, bound to the
// verified application and unexpired.
#pragma once

#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/device_account_records/device_account.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <expected>
#include <optional>
#include <span>

namespace corvanthel::native_host {

// Nothing for an empty list; the selected account checked against the
// session's registration (its own space and revision stand for the session's).
[[nodiscard]] std::expected<std::optional<DeviceAccountSummary>, DesktopCoreError>
account_selection(std::span<const DeviceAccountSummary> accounts,
                  const DesktopLinkedSession& session);

// The same for a fresh-identity candidate, which holds no device account of its
// own until the switch while the account it leaves stays selected: only the
// accounts of the candidate's own actor registration are looked at.
[[nodiscard]] std::expected<std::optional<DeviceAccountSummary>, DesktopCoreError>
candidate_account_selection(std::span<const DeviceAccountSummary> accounts,
                            const DesktopLinkedSession& session);

[[nodiscard]] std::expected<crypto::SecureBuffer, DesktopCoreError>
load_linked_session_bearer_from(const CredentialStore& store, const DesktopLinkedSession& session,
                                const VerifiedApplicationIdentity& identity,
                                rfc3339::Instant now = current_instant());
[[nodiscard]] std::expected<crypto::SecureBuffer, DesktopCoreError>
load_linked_session_bearer(const DesktopLinkedSession& session,
                           const VerifiedApplicationIdentity& identity);

} // namespace corvanthel::native_host
