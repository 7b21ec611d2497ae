// The hub's record of this app instance as a signing host, and the checks
// every reader applies before trusting it: that it is ours, that a binding
// intent binds exactly the given key to it, and that a key may sign for it.
#pragma once

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel {

inline constexpr std::string_view native_host_state_contract =
    "corvanthel.lantrove.native-host-state.v1";
inline constexpr std::string_view app_instances_path = "/actor/desktop/lantrove/app-instances";
inline constexpr std::string_view host_state_path =
    "/actor/desktop/lantrove/signing-intents/host-state";
inline constexpr std::size_t host_state_reply_limit = 16'384;

struct NativeHostState {
    std::string contract;
    std::string principal_id;
    std::string actor_registration_id;
    std::string app_instance_id;
    std::string device_id;
    std::string public_key;
    std::optional<std::string> key_ref;
    std::string state;

    // Ours: contract, principal, registration and app instance of `context`,
    // an identifier device, a host public key, and a key ref exactly when ready.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    validate(const ActorAppContext& context) const;
    // The intent binds `key_ref` and this host's key, device and registration.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    validate_binding_intent(const LantroveSigningIntent& intent, std::string_view key_ref) const;
    [[nodiscard]] std::expected<void, DesktopCoreError> require_key(std::string_view public_key,
                                                                    std::string_view key_ref) const;

    bool operator==(const NativeHostState&) const = default;
};

[[nodiscard]] std::expected<NativeHostState, json::JsonError>
read_native_host_state(const json::Value& value);
[[nodiscard]] std::expected<NativeHostState, json::JsonError>
read_native_host_state_text(std::string_view text);
// Compact, members in record order, a missing key ref as null.
[[nodiscard]] json::OrderedValue native_host_state_value(const NativeHostState& host);

json::DecodeResult decode_json(const json::Value& value, NativeHostState& out);
json::OrderedValue encode_json(const NativeHostState& in);

} // namespace corvanthel
