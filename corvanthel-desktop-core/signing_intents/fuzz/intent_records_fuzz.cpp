// Feeds arbitrary bytes to the intent, consumed-intent, signing-result and home-native
// readers, as text and as a parsed value; whatever reads must write back to text that
// reads as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/signing_intents/consumed_intent.hpp"
#include "corvanthel/signing_intents/home_native_request.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"
#include "corvanthel/signing_intents/signing_result.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"

namespace {

using namespace corvanthel;

// Checks that the readers and writers of these records agree, with __builtin_trap as the failure
// signal. The entry point first gives the raw bytes to the text readers, then parses them as JSON
// and gives the value to the value readers; input that a reader refuses is passed over. An
// accepted record is written and read back through both the text and the value reader, or through
// the value reader alone for the home-native records, and must equal the first.
template <class T, class ReadText, class ReadValue, class Write>
void round_trip(const std::expected<T, json::JsonError>& read, ReadText read_text,
                ReadValue read_value, Write write) {
    if (!read) {
        return;
    }
    const std::string text = write(*read);
    auto again = read_text(text);
    if (!again || !(*again == *read)) {
        __builtin_trap();
    }
    auto value = json::parse(text, {.duplicates = json::Duplicates::Refuse});
    if (!value) {
        __builtin_trap();
    }
    auto from_value = read_value(*value);
    if (!from_value || !(*from_value == *read)) {
        __builtin_trap();
    }
}

template <class T, class ReadValue, class Write>
void value_round_trip(const std::expected<T, json::JsonError>& read, ReadValue read_value,
                      Write write) {
    if (!read) {
        return;
    }
    // The writer's own output must parse with duplicates refused, so a member written twice traps
    // here.
    auto value = json::parse(write(*read), {.duplicates = json::Duplicates::Refuse});
    if (!value) {
        __builtin_trap();
    }
    auto again = read_value(*value);
    if (!again || !(*again == *read)) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto write_intent = [](const LantroveSigningIntent& i) {
        return write_signing_intent(i);
    };
    auto intent = read_signing_intent_text(text);
    round_trip(intent, read_signing_intent_text, read_signing_intent, write_intent);
    // An accepted intent must also hash without a crash; the hash itself is not compared.
    if (intent) {
        (void)intent_hash(*intent);
    }
    const auto write_result = [](const LantroveSigningResult& r) {
        return write_signing_result(r);
    };
    round_trip(read_signing_result_text(text), read_signing_result_text, read_signing_result,
               write_result);

    // Parsed after the text readers have run, so bytes that are not JSON still reach those
    // readers.
    auto value = json::parse(text);
    if (!value) {
        return 0;
    }
    // The value reader also takes the array form, so an intent given as a bare array is checked
    // against its written text too.
    round_trip(read_signing_intent(*value), read_signing_intent_text, read_signing_intent,
               write_intent);
    round_trip(read_signing_result(*value), read_signing_result_text, read_signing_result,
               write_result);
    value_round_trip(read_home_native_request(*value), read_home_native_request,
                     write_home_native_request);
    value_round_trip(read_home_native_completion(*value), read_home_native_completion,
                     write_home_native_completion);
    // The consumed intent has no writer: its positional form must read the same.
    if (auto consumed = read_consumed_signing_intent(*value)) {
        // The order follows the fields of ConsumedSigningIntent: the array form carries no names,
        // so two swapped entries would fail the comparison below whenever their values differ.
        const json::Value fields =
            json::Value::array({consumed->intent_id, consumed->state, consumed->signed_result_ref,
                                consumed->trusted_device_id, consumed->consumed_at});
        auto again = read_consumed_signing_intent(fields);
        if (!again || !(*again == *consumed)) {
            __builtin_trap();
        }
    }
    return 0;
}
