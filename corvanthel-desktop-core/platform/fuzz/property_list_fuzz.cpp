// Arbitrary bytes as a property list in any of its three forms: whatever reads
// converts to JSON text that reads back as the same value, or is refused as
// text that is not UTF-8.
#include "corvanthel/platform/property_list.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    using namespace corvanthel::platform;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto value = read_property_list(bytes);
    auto text = property_list_to_json(bytes);
    if (!value) {
        if (text) {
            __builtin_trap();
        }
        return 0;
    }
    if (!text) {
        if (text.error() != PropertyListError::InvalidText) {
            __builtin_trap();
        }
        return 0;
    }
    auto again = json::parse(*text);
    if (!again || *again != *value) {
        __builtin_trap();
    }
    return 0;
}
