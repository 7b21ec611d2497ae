/*
 * Reads and writes a signing result as a strict record of eight text fields, and can also build it
 * as an ordered JSON value. The schema and signing_result_value each list the fields on their own,
 * so a field added or renamed in one has to be changed in the other as well.
 */
#include "corvanthel/signing_intents/signing_result.hpp"

namespace corvanthel {

const signing_intents::StrictRecord<LantroveSigningResult>& signing_result_schema() {
    static const auto s = [] {
        using R = LantroveSigningResult;
        // The second string is a message text with the element count written by hand. It has to
        // follow the number of fields added below.
        signing_intents::StrictRecord<R> r("struct LantroveSigningResult",
                                           "struct LantroveSigningResult with 8 elements");
        r.text("contract", &R::contract)
            .text("outcome", &R::outcome)
            .text("intentId", &R::intent_id)
            .text("intentHash", &R::intent_hash)
            .text("keyRef", &R::key_ref)
            .text("publicKey", &R::public_key)
            .text("signature", &R::signature)
            .text("decidedAt", &R::decided_at);
        return r;
    }();
    return s;
}

std::expected<LantroveSigningResult, json::JsonError>
read_signing_result(const json::Value& value) {
    return signing_result_schema().read_value(value);
}

std::expected<LantroveSigningResult, json::JsonError>
read_signing_result_text(std::string_view text) {
    return signing_result_schema().read_text(text);
}

std::string write_signing_result(const LantroveSigningResult& result) {
    return signing_result_schema().write(result);
}

// Assigns the members in the same order as the schema lists them. The result is a value that can
// be placed inside a larger document, where write_signing_result gives finished text.
json::OrderedValue signing_result_value(const LantroveSigningResult& result) {
    json::OrderedValue out = json::OrderedValue::object();
    out["contract"] = result.contract;
    out["outcome"] = result.outcome;
    out["intentId"] = result.intent_id;
    out["intentHash"] = result.intent_hash;
    out["keyRef"] = result.key_ref;
    out["publicKey"] = result.public_key;
    out["signature"] = result.signature;
    out["decidedAt"] = result.decided_at;
    return out;
}

} // namespace corvanthel
