// What the promotion and its preparation both do with their retained approval,
// each under its own account: the entry read behind the identity binding, and
// the entry kept once.
#pragma once

#include <expected>
#include <string_view>

#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

namespace corvanthel::recovery_promotion {

// The identity binding checked, then the entry read: a missing one is
// ActorAccountRequired, an unreadable one GatewayProofUnavailable.
[[nodiscard]] std::expected<crypto::SecureBuffer, DesktopCoreError>
read_retained_entry(const DesktopLinkedSession& session,
                    const VerifiedApplicationIdentity& identity, const CredentialStore& store,
                    std::string_view account);

// Other bytes already there are a contract error, a store failure is
// GatewayProofUnavailable.
[[nodiscard]] std::expected<void, DesktopCoreError>
keep_retained_entry(const DesktopLinkedSession& session, const CredentialStore& store,
                    std::string_view account, std::string_view text);

} // namespace corvanthel::recovery_promotion
