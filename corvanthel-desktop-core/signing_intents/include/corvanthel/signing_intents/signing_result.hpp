// This installation's signed answer to an intent, as it is sent to the hub, kept in
// journals and read back from envelopes. Reading and writing check no values: each
// feature that relies on a result checks its contract, hash, key and signature.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/signing_intents/strict_record.hpp"

namespace corvanthel {

inline constexpr std::string_view signing_result_contract = "corvanthel.lantrove.signing-result.v1";

struct LantroveSigningResult {
    std::string contract;
    std::string outcome;
    std::string intent_id;
    std::string intent_hash;
    std::string key_ref;
    std::string public_key;
    std::string signature;
    std::string decided_at;
    bool operator==(const LantroveSigningResult&) const = default;
};

[[nodiscard]] const signing_intents::StrictRecord<LantroveSigningResult>& signing_result_schema();

[[nodiscard]] std::expected<LantroveSigningResult, json::JsonError>
read_signing_result(const json::Value& value);
[[nodiscard]] std::expected<LantroveSigningResult, json::JsonError>
read_signing_result_text(std::string_view text);
[[nodiscard]] std::string write_signing_result(const LantroveSigningResult& result);
// The same members in the same order, as a value to place inside a larger one.
[[nodiscard]] json::OrderedValue signing_result_value(const LantroveSigningResult& result);

} // namespace corvanthel
