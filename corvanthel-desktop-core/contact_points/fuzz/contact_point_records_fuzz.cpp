// Feeds arbitrary bytes to the readers of contact-point records the hub sends:
// scopes and points, public sets, signing intents, issuances and signing
// results. Each may only accept or refuse.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/contact_points/contact_intent.hpp"
#include "corvanthel/contact_points/contact_model.hpp"
#include "corvanthel/contact_points/contact_set.hpp"
#include "corvanthel/foundation/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    using namespace corvanthel::contact_points;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)read_contact_intent_text(text);
    (void)read_signing_result_text(text);
    auto value = json::parse(text);
    if (!value) {
        return 0;
    }
    if (auto points = read_contact_points(*value)) {
        (void)points_valid(*points);
        (void)write_contact_points(*points);
    }
    if (auto scope = read_contact_scope(*value)) {
        (void)write_contact_scope(*scope);
    }
    (void)validate_public_set(*value);
    (void)set_digest(*value);
    (void)read_contact_binding(*value);
    (void)read_issuance(*value);
    (void)canonical(*value);
    return 0;
}
