// Feeds arbitrary bytes, as an answer body, to the readers of the hub's two
// inventories of an account (the device access closure operations and the
// owners holding security dependencies). Each may only accept or refuse; what
// it accepts must write back to a body that reads as the same inventory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/fresh_identity/security_inventories.hpp"

namespace {

template <class T, class Read> void reads_back(const T& inventory, Read read) {
    auto text = corvanthel::json::write_compact(encode_json(inventory));
    if (!text) {
        __builtin_trap();
    }
    auto again = read(*text);
    if (!again || !(*again == inventory)) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto closures = read_device_access_closure_inventory(body)) {
        (void)closures->is_acceptable();
        reads_back(*closures, read_device_access_closure_inventory);
    }
    if (auto dependencies = read_security_dependency_inventory(body)) {
        (void)dependencies->is_valid();
        reads_back(*dependencies, read_security_dependency_inventory);
    }
    return 0;
}
