// Every strict decoder must either refuse a text or give bytes that encode back to that very
// text.
#include "corvanthel/foundation/encoding.hpp"

#include <cstdlib>
#include <string_view>

namespace {

using namespace corvanthel::encoding;

// Aborts explicitly instead of using assert, so the check also holds in builds that define NDEBUG.
void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
        for (auto padding : {Padding::Padded, Padding::Unpadded}) {
            if (auto bytes = base64_decode(text, alphabet, padding)) {
                // Spare bits must be zero: "QQ==" is the byte 0x41, and accepting "QR==" for that
                // byte would encode back to "QQ==" and abort.
                require(base64_encode(*bytes, alphabet, padding) == text);
            }
        }
    }
    if (auto bytes = hex_decode(text)) {
        // Encoding gives lower case, so the decoder has to refuse "4A".
        require(hex_encode_lower(*bytes) == text);
    }
    // Inputs above 256 bytes reach only the base64 and hex decoders.
    if (size <= 256) {
        if (auto bytes = base58_decode(text)) {
            require(base58_encode(*bytes) == text);
        }
        if (auto payload = base58check_decode(text)) {
            require(base58check_encode(*payload) == text);
        }
    }
    return 0;
}
