/*
 * Reads the record of a spent intent from parsed JSON through one strict schema, and derives the
 * reference that names its signed result.
 */
#include "corvanthel/signing_intents/consumed_intent.hpp"

#include "corvanthel/signing_intents/strict_record.hpp"

namespace corvanthel {

namespace {

const signing_intents::StrictRecord<ConsumedSigningIntent>& schema() {
    static const auto s = [] {
        using C = ConsumedSigningIntent;
        signing_intents::StrictRecord<C> r("struct ConsumedSigningIntent",
                                           "struct ConsumedSigningIntent with 5 elements");
        // The array form takes members in this order. trustedDeviceId may be absent from an
        // object, but an array must still hold it, because the required consumedAt comes after it.
        r.text("intentId", &C::intent_id)
            .text("state", &C::state)
            .text("signedResultRef", &C::signed_result_ref)
            .text("trustedDeviceId", &C::trusted_device_id, signing_intents::Presence::Defaulted)
            .text("consumedAt", &C::consumed_at);
        return r;
    }();
    return s;
}

} // namespace

std::expected<ConsumedSigningIntent, json::JsonError>
read_consumed_signing_intent(const json::Value& value) {
    return schema().read_value(value);
}

std::string signed_result_ref_for(std::string_view intent_id) {
    return "actor:lantrove-signing-result:" + std::string(intent_id);
}

} // namespace corvanthel
