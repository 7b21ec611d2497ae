/*
 * Decides whether an account sync assertion is acceptable, in two separate steps:
 * check_actor_sync_form looks at fields and times, check_actor_sync_signature at the trust key and
 * the signed payload. Neither changes any state, and a caller needs both to pass.
 */
#include "corvanthel/account_service/accounts/actor_sync_checks.hpp"

#include "corvanthel/account_service/values/service_values.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <chrono>

namespace corvanthel::account_service {

namespace {

using namespace std::chrono_literals;

// One error for nearly every failure, so the sender does not learn which rule was broken.
VaultError refused() {
    return VaultError(VaultError::Kind::InvalidActorSync);
}

} // namespace

// Revision 0 is refused, so real revisions start at 1.
std::expected<void, VaultError> check_actor_sync_form(const ActorAccountSyncAssertion& assertion,
                                                      rfc3339::Instant clock) {
    if (assertion.contract != actor_sync_contract) {
        return std::unexpected(refused());
    }
    if (!identifier(assertion.assertion_id) || !identifier(assertion.actor_runtime_id) ||
        !identifier(assertion.actor_trust_key_id) || assertion.revision == 0) {
        return std::unexpected(refused());
    }
    if (assertion.actor_signature.size() > 512) {
        return std::unexpected(refused());
    }
    if (!timestamp(assertion.issued_at) || !timestamp(assertion.expires_at)) {
        return std::unexpected(refused());
    }
    // The dereferences rely on the timestamp checks just above.
    const auto issued = parsed_timestamp(assertion.issued_at)->instant;
    const auto expires = parsed_timestamp(assertion.expires_at)->instant;
    // At a clock of 12:00:00, an issue time of 12:00:30 passes and 12:00:31 fails; a lifetime of
    // exactly 300 seconds passes.
    if (issued > clock + 30s || !(expires > clock) || !(expires > issued) ||
        expires - issued > std::chrono::nanoseconds(300s)) {
        return std::unexpected(refused());
    }
    return {};
}

std::expected<void, VaultError>
check_actor_sync_signature(const ActorAccountSyncAssertion& assertion, const ActorTrustKeys& keys) {
    auto key = keys.find(assertion.actor_trust_key_id);
    if (key == keys.end()) {
        return std::unexpected(refused());
    }
    // Key ids may hold ":", so the prefix is matched whole, never split.
    const std::string prefix = "Ed25519:" + assertion.actor_trust_key_id + ":";
    const std::string_view text = assertion.actor_signature;
    if (text.size() > 512 || !text.starts_with(prefix)) {
        return std::unexpected(refused());
    }
    // An Ed25519 signature is 64 bytes, so any other decoded length is refused before
    // verification.
    auto signature = encoding::base64_decode(
        text.substr(prefix.size()), encoding::Base64Alphabet::Standard, encoding::Padding::Padded);
    if (!signature || signature->size() != 64) {
        return std::unexpected(refused());
    }
    // An empty payload means it could not be built, which is reported as a serialization error and
    // not as a bad signature.
    const std::string message = actor_account_sync_payload(assertion);
    if (message.empty()) {
        return std::unexpected(VaultError::serialization("actor sync payload"));
    }
    if (!crypto::ed25519_public_key_is_valid(key->second) ||
        !crypto::ed25519_verify_strict(key->second, crypto::bytes_of(message), *signature)) {
        return std::unexpected(refused());
    }
    return {};
}

} // namespace corvanthel::account_service
