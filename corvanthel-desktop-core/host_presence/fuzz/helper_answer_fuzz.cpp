// Feeds arbitrary bytes to the client as the signing helper's output: the
// answer reader with its scope and failure-state checks, and the public key
// text reader. What is accepted must survive being written and read again.
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/host_presence/signing_helper_client.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel::host_presence;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const std::string scope(64, 'a');

    if (auto response = read_helper_response(text)) {
        auto written = write_helper_response(*response);
        if (written) {
            auto again = read_helper_response(*written);
            if (!again || !(*again == *response)) {
                __builtin_trap();
            }
        }
    }
    if (auto answer = read_checked_answer(text, "lantrove_host", scope)) {
        const std::string& state = answer->state;
        if (answer->purpose != "lantrove_host" || answer->key_scope != scope ||
            state == "cancelled" || state == "locked" || state == "unavailable") {
            __builtin_trap();
        }
        (void)decode_public_key(answer->public_key);
    }
    if (auto key = decode_public_key(text)) {
        if (std::string(public_key_prefix) + corvanthel::encoding::base64_encode(*key) != text) {
            __builtin_trap();
        }
    }
    return 0;
}
