// Arbitrary bytes through the request decoder, and whatever decodes back out
// through the answer writer's building blocks.
#include "corvanthel/account_service/requests/ipc_request.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel::account_service;
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    auto decoded = decode_ipc_request(message);
    if (decoded) {
        // A decoded request always names one of the kinds.
        if (ipc_kind_word(*decoded).empty()) {
            __builtin_trap();
        }
    } else if (decoded.error().kind() != VaultError::Kind::Serialization) {
        __builtin_trap();
    }
    return 0;
}
