// Feeds arbitrary bytes to the readers of the presence records the account
// service and vidudovu send: what a reader accepts must be written and read
// back to the same record.
#include "corvanthel/host_presence/presence_records.hpp"
#include "corvanthel/presence_flows/enrollment_completion.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

template <class T> void round_trip(std::string_view text) {
    auto record = corvanthel::read_presence_record_text<T>(text);
    if (!record) {
        return;
    }
    auto again =
        corvanthel::read_presence_record_text<T>(corvanthel::write_presence_record(*record));
    if (!again || !(*again == *record)) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip<FirstNativeLantroveHostUserPresenceAssertion>(text);
    round_trip<LantroveHostPresenceEnrollmentDescriptor>(text);
    round_trip<LantroveHostPresenceEnrollmentPreparation>(text);
    if (auto outcome = read_presence_record_text<PresenceOutcome>(text)) {
        (void)presence_outcome_assertion(std::move(*outcome));
    }
    if (auto challenge = presence_enrollment::read_challenge_text(text)) {
        (void)presence_enrollment::validate_challenge(*challenge);
    }
    return 0;
}
