// Feeds arbitrary bytes to the agent as one connection's input: the frame
// reader, then the handling of whatever it accepted, with a launch that only
// counts. A handled request must answer with a frame the reader takes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvanthel/broker_helper/broker_protocol.hpp"

namespace {

using namespace corvanthel;
using namespace corvanthel::broker_helper;

ReadExact reader_of(std::string_view bytes) {
    return [bytes](std::span<char> out) mutable {
        if (bytes.size() < out.size()) {
            return false;
        }
        std::copy_n(bytes.data(), out.size(), out.data());
        bytes.remove_prefix(out.size());
        return true;
    };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto value = read_broker_helper_request(reader_of(input));
    if (!value) {
        return 0;
    }
    BrokerActivationReplayWindow window;
    auto handled = handle_broker_helper_message(
        *value, window,
        [](const BrokerActivation&) -> std::expected<void, std::string> { return {}; });
    if (!handled) {
        return 0;
    }
    std::string written;
    auto ok = write_broker_helper_response(
        [&](std::string_view bytes) {
            written += bytes;
            return true;
        },
        *handled);
    if (!ok || !read_broker_helper_request(reader_of(written))) {
        std::abort();
    }
    return 0;
}
