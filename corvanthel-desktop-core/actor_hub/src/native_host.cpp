/*
 * Decodes, writes and checks the hub's record of the device and key that host this app instance,
 * and fetches it. native_host_state gets the reply, has it parsed and screened, and passes it to
 * host_state_of, which decodes it and validates it against the client's context. A shared reader,
 * if there is one, can serve a single reply to several callers, but decoding and validation run
 * for each caller. The key and intent checks are separate from validate, so code that relies on a
 * particular key has to call them as well.
 */
#include "corvanthel/actor_hub/native_host.hpp"

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/actor_hub/first_native_host.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;

std::unexpected<DesktopCoreError> host_state_mismatched() {
    return std::unexpected(DesktopCoreError(Kind::InvalidSigningIntent));
}

// A 2xx reply to the host read that is not JSON (a proxy's page, a body cut
// short) answers nothing that can be read: like a reply broken off, the read
// failed and says nothing of the host.
std::expected<json::Value, DesktopCoreError> host_state_reply(std::string_view bytes) {
    auto value = json::parse(bytes);
    if (!value) {
        return std::unexpected(DesktopCoreError::actor_hub_request_failed(
            "error decoding response body: " + value.error().message));
    }
    // Screened as raw JSON, before the record reader sees it, so a refused reply is never decoded
    // into a host state.
    if (auto screened = reject_secret_material(*value); !screened) {
        return std::unexpected(screened.error());
    }
    return std::move(*value);
}

const json::Record<NativeHostState>& host_record() {
    static const auto record = [] {
        using H = NativeHostState;
        json::Record<H> r("NativeHostState");
        // keyRef is the one optional member; whether it must be there depends on the state, which
        // NativeHostState::validate decides.
        r.field("contract", &H::contract)
            .field("principalId", &H::principal_id)
            .field("actorRegistrationId", &H::actor_registration_id)
            .field("appInstanceId", &H::app_instance_id)
            .field("deviceId", &H::device_id)
            .field("publicKey", &H::public_key)
            .field_optional("keyRef", &H::key_ref)
            .field("state", &H::state);
        return r;
    }();
    return record;
}

} // namespace

json::DecodeResult decode_json(const json::Value& value, NativeHostState& out) {
    return host_record().read_into(value, out);
}

json::OrderedValue encode_json(const NativeHostState& in) {
    return native_host_state_value(in);
}

json::OrderedValue native_host_state_value(const NativeHostState& host) {
    auto value = host_record().write(host);
    // A host without a key ref still gets the member, as an explicit null, whatever the record
    // does with an empty optional.
    if (!host.key_ref) {
        value["keyRef"] = nullptr;
    }
    return value;
}

std::expected<NativeHostState, json::JsonError> read_native_host_state(const json::Value& value) {
    return host_record().read(value);
}

std::expected<NativeHostState, json::JsonError> read_native_host_state_text(std::string_view text) {
    return host_record().read_text(text);
}

std::expected<void, DesktopCoreError>
NativeHostState::validate(const ActorAppContext& context) const {
    // The state decides about the key ref: "ready" needs a well-formed one, "binding_required" and
    // "revoked" must have none. A "ready" host without a ref fails, and so does any state outside
    // these three, with or without a ref.
    const bool key_ref_agrees = state == "ready" ? key_ref && is_identifier(*key_ref)
                                : state == "binding_required" || state == "revoked"
                                    ? !key_ref.has_value()
                                    : false;
    // Principal, registration and app instance are compared with the context. The device id and
    // public key have no counterpart there, so only their form is checked.
    if (contract != native_host_state_contract || principal_id != context.principal_id ||
        actor_registration_id != context.actor_registration_id ||
        app_instance_id != context.app_instance_id || !is_identifier(device_id) ||
        !validate_first_native_lantrove_host_public_key(public_key) || !key_ref_agrees) {
        return host_state_mismatched();
    }
    return {};
}

std::expected<void, DesktopCoreError>
NativeHostState::validate_binding_intent(const LantroveSigningIntent& intent,
                                         std::string_view key_ref) const {
    // Rebuilds the payload the intent should have been issued for and compares digests. Names,
    // values and compact spacing all enter the hash, so changing any of them here makes intents
    // for the same key stop matching.
    const json::Value binding{
        {"actorRegistrationRef", actor_registration_id},
        {"appInstanceId", app_instance_id},
        {"deviceId", device_id},
        {"keyAlgorithm", "ECDSA_P256_SHA256_X963"},
        {"keyClass", "device_manager"},
        {"keyRef", std::string(key_ref)},
        {"publicKey", public_key},
    };
    auto text = json::write_compact(binding);
    if (!text) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(text.error().message));
    }
    // Lowercase matters, since the digest is compared as text: "ab" in the intent matches, "AB"
    // does not.
    const auto digest = encoding::hex_encode_lower(crypto::sha256(*text));
    if (intent.operation_kind != "public_key_binding" || intent.requested_key_ref != key_ref ||
        intent.payload_hash.algorithm != "sha256" || intent.payload_hash.value != digest) {
        return host_state_mismatched();
    }
    return {};
}

std::expected<void, DesktopCoreError> NativeHostState::require_key(std::string_view key,
                                                                   std::string_view ref) const {
    // A missing key ref is let through, because a host in "binding_required" has none yet; then
    // the public key and the state decide. If the host has a ref, it must equal `ref`.
    if (public_key != key || state == "revoked" || (key_ref && *key_ref != ref)) {
        return host_state_mismatched();
    }
    return {};
}

// --- the exchanges at the hub --------------------------------------------------------------

std::expected<json::Value, DesktopCoreError>
ActorBrokerClient::register_app_instance(std::string_view device_id, std::string_view role) const {
    // The reply is handed back as JSON and is not decoded into a host state.
    return send("POST", app_instances_path,
                json::Value{{"appInstanceId", context_.app_instance_id},
                            {"deviceId", std::string(device_id)},
                            {"role", std::string(role)}});
}

std::expected<NativeHostState, DesktopCoreError> ActorBrokerClient::native_host_state() const {
    // Hides the member function of the same name inside this method. Parsing and screening belong
    // to the read itself, so callers that join it receive a value that has been through both.
    auto send = [this]() -> std::expected<json::Value, DesktopCoreError> {
        auto reply = send_approval_get_text(host_state_path, host_state_reply_limit);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        return host_state_reply(*reply);
    };
    // Without a shared reader each call makes its own request.
    if (!reads_) {
        return host_state_of(send());
    }
    // Only a read for the very same context joins; each caller still checks the answer below.
    std::string key = base_url_.href();
    for (const auto* part :
         {&context_.principal_id, &context_.account_space_id, &context_.actor_registration_id,
          &context_.app_instance_id, &context_.platform, &context_.application_id,
          &context_.signer_identity}) {
        key += '\n' + *part;
    }
    key += '\n' + std::to_string(context_.account_space_revision);
    return host_state_of(reads_->read(std::move(key), send));
}

// Runs on the caller's side of a shared read, so a joined reply is still judged against this
// client's own context. A failed read passes through with its error unchanged.
std::expected<NativeHostState, DesktopCoreError>
ActorBrokerClient::host_state_of(std::expected<json::Value, DesktopCoreError> reply) const {
    if (!reply) {
        return std::unexpected(reply.error());
    }
    auto host = read_native_host_state(*reply);
    if (!host) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(host.error().message));
    }
    if (auto valid = host->validate(context_); !valid) {
        return std::unexpected(valid.error());
    }
    return std::move(*host);
}

} // namespace corvanthel
