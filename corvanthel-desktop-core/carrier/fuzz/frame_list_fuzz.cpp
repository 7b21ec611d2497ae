// Feeds arbitrary bytes to the frame list reader and the decoder under both profiles: a
// list that reads must write back to text that reads as the same list, a decoded
// payload must encode and decode to itself, and nothing may fail but by its error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/carrier/carrier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel::carrier;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto frames = read_frame_list_text(text);
    if (!frames) {
        return 0;
    }
    auto written = write_frame_list_text(*frames);
    if (!written) {
        __builtin_trap();
    }
    auto again = read_frame_list_text(*written);
    if (!again || *again != *frames) {
        __builtin_trap();
    }
    for (const auto profile : {CarrierProfile::KeyReplication, CarrierProfile::ReplicaEnrollment}) {
        auto decoded = decode(profile, *frames);
        if (!decoded) {
            continue;
        }
        auto encoded =
            encode(profile, decoded->payload, decoded->transfer_id, decoded->payload_kind);
        if (!encoded) {
            __builtin_trap();
        }
        auto round = decode(profile, *encoded);
        if (!round || round->payload != decoded->payload) {
            __builtin_trap();
        }
    }
    return 0;
}
