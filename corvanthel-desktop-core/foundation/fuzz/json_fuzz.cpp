// Feeds arbitrary bytes to the JSON reader in both modes, then to the writers,
// the secret guard and the canonical encoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/foundation/canonical_json.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/validators.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto strict = json::parse(text, {.duplicates = json::Duplicates::Refuse});
    auto value = json::parse(text);
    if (strict && !value) {
        __builtin_trap(); // strict accepts a subset of what value mode accepts
    }
    if (value) {
        (void)reject_secret_material(*value);
        (void)canonical_json_digest(*value);
        if (auto canonical = canonical_json::encode(*value)) {
            // Canonical text reads back to the same text.
            auto again = json::parse(*canonical, {.duplicates = json::Duplicates::Refuse});
            if (!again || canonical_json::encode(*again) != canonical) {
                __builtin_trap();
            }
        }
    }
    (void)json::parse_ordered(text);
    return 0;
}
