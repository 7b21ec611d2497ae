// Feeds arbitrary bytes to the readers of the hub's runtime private-object
// answers, the persona subjects it lists and the recipient key it registered.
// Each may only accept or refuse, whatever the nesting or the members.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/actor_hub/runtime_private_object.hpp"
#include "corvanthel/foundation/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text);
    if (!value) {
        return 0;
    }
    (void)read_runtime_private_object_subjects(*value);
    (void)read_runtime_private_object_recipient(*value);
    return 0;
}
