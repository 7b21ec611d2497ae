#include "corvanthel/account_service/actor_sync_checks.hpp"

#include "corvanthel/account_service/service_values.hpp"
#include "corvanthel/crypto.hpp"
#include "corvanthel/encoding.hpp"

#include <chrono>

namespace corvanthel::account_service {

namespace {

using namespace std::chrono_literals;

VaultError refused() { return VaultError(VaultError::Kind::InvalidActorSync); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

std::expected<void, VaultError> check_actor_sync_form(const interim::ActorAccountSyncAssertion& assertion,
                                                      rfc3339::Instant clock) {
    if (assertion.contract != actor_sync_contract) return std::unexpected(refused());
    if (!identifier(assertion.assertion_id) || !identifier(assertion.actor_runtime_id) ||
        !identifier(assertion.actor_trust_key_id) || assertion.revision == 0)
        return std::unexpected(refused());
    if (assertion.actor_signature.size() > 512) return std::unexpected(refused());
    if (!timestamp(assertion.issued_at) || !timestamp(assertion.expires_at))
        return std::unexpected(refused());
    const auto issued = parsed_timestamp(assertion.issued_at)->instant;
    const auto expires = parsed_timestamp(assertion.expires_at)->instant;
    if (issued > clock + 30s || !(expires > clock) || !(expires > issued) ||
        expires - issued > std::chrono::nanoseconds(300s))
        return std::unexpected(refused());
    return {};
}

std::expected<std::string, VaultError>
actor_sync_signed_message(const interim::ActorAccountSyncAssertion& assertion) {
    json::Value message = json::Value::object();
    message["contract"] = assertion.contract;
    message["assertionId"] = assertion.assertion_id;
    message["actorRuntimeId"] = assertion.actor_runtime_id;
    message["actorTrustKeyId"] = assertion.actor_trust_key_id;
    message["revision"] = assertion.revision;
    message["issuedAt"] = assertion.issued_at;
    message["expiresAt"] = assertion.expires_at;
    message["record"] = to_json_value(assertion.record);
    auto text = json::write_compact(message);
    if (!text) return std::unexpected(VaultError::serialization(text.error().message));
    return std::move(*text);
}

std::expected<void, VaultError> check_actor_sync_signature(const interim::ActorAccountSyncAssertion& assertion,
                                                           const ActorTrustKeys& keys) {
    auto key = keys.find(assertion.actor_trust_key_id);
    if (key == keys.end()) return std::unexpected(refused());
    const std::string prefix = "Ed25519:" + assertion.actor_trust_key_id + ":";
    if (!assertion.actor_signature.starts_with(prefix)) return std::unexpected(refused());
    auto signature = encoding::base64_decode(
        std::string_view(assertion.actor_signature).substr(prefix.size()),
        encoding::Base64Alphabet::Standard, encoding::Padding::Padded);
    if (!signature || signature->size() != 64) return std::unexpected(refused());
    auto message = actor_sync_signed_message(assertion);
    if (!message) return std::unexpected(message.error());
    if (!crypto::ed25519_public_key_is_valid(key->second) ||
        !crypto::ed25519_verify_strict(key->second, bytes_of(*message), *signature))
        return std::unexpected(refused());
    return {};
}

} // namespace corvanthel::account_service
