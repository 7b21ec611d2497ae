// The hub's answer once it has consumed a signed intent. Only read, never written; each
// flow that consumed an intent checks the fields it relies on.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel {

struct ConsumedSigningIntent {
    std::string intent_id;
    std::string state;
    std::string signed_result_ref;
    std::string trusted_device_id; // empty when the hub left it out
    std::string consumed_at;       // never interpreted
    bool operator==(const ConsumedSigningIntent&) const = default;
};

[[nodiscard]] std::expected<ConsumedSigningIntent, json::JsonError>
read_consumed_signing_intent(const json::Value& value);

// "actor:lantrove-signing-result:" followed by the intent id.
[[nodiscard]] std::string signed_result_ref_for(std::string_view intent_id);

} // namespace corvanthel
