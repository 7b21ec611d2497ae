// Signing intents after the hub issued them: read one by its id, hand in the
// signed result, accept a consumed intent as a broker request's decision, and
// ask whether this device is an active signer of the principal. Answers are
// decoded but not judged; the callers judge them.
#pragma once

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace corvanthel {

inline constexpr std::string_view signing_intents_path = "/actor/desktop/lantrove/signing-intents";
inline constexpr std::size_t signing_intent_reply_limit = 65'536;

// "/actor/desktop/lantrove/signing-intents/" + id (+ suffix); the id must
// already have passed the identifier check.
[[nodiscard]] std::string signing_intent_path(std::string_view intent_id,
                                              std::string_view suffix = {});
// "/actor/mobile/principals/" + principal + "/trusted-devices"
[[nodiscard]] std::string trusted_devices_path(std::string_view principal_id);

// True when the reply's "devices" list a device with exactly this id, signer
// key and app instance as a trusted active signer for intents, with
// "revokedAt" present and empty; the first match ends the search.
[[nodiscard]] bool lists_active_signer(const json::Value& reply, std::string_view device_id,
                                       std::string_view signer_public_key,
                                       std::string_view app_instance_id);

// A hub reply decoded by `read`; one that does not read is the public-contract error.
template <class Read>
auto decode_hub_reply(std::expected<json::Value, DesktopCoreError> reply, Read read)
    -> std::expected<typename decltype(read(*reply))::value_type, DesktopCoreError> {
    if (!reply) {
        return std::unexpected(reply.error());
    }
    auto decoded = read(*reply);
    if (!decoded) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(decoded.error().message));
    }
    return std::move(*decoded);
}

} // namespace corvanthel
