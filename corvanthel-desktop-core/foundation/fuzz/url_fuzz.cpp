// Fuzzes the URL parser and the broker activation link parser. Beyond not
// crashing, a parsed URL must read back as itself.
#include "corvanthel/foundation/broker_activation.hpp"
#include "corvanthel/foundation/url.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto url = corvanthel::Url::parse(text);
    if (url) {
        auto href = url->href();
        auto again = corvanthel::Url::parse(href);
        // The second href is compared with the first, not with the input, since parsing may
        // normalize the text.
        if (!again || again->href() != href) {
            __builtin_trap();
        }
        (void)url->serialize_origin();
        (void)url->host();
        (void)url->search();
        (void)url->hash();
    }

    // The base carries user, password, port, path, query and fragment, so a relative reference has
    // each of these to inherit or replace. It is parsed once and kept for later inputs.
    static const auto base = corvanthel::Url::parse("https://user:pw@base.example:8443/a/b?q#f");
    auto relative = corvanthel::Url::parse(text, &*base);
    if (relative) {
        auto href = relative->href();
        auto again = corvanthel::Url::parse(href);
        if (!again || again->href() != href) {
            __builtin_trap();
        }
    }

    auto activation = corvanthel::BrokerActivation::parse(text);
    // A link that ends at "/requests/" names no request, so success with an empty identifier
    // counts as a failure.
    if (activation && activation->request_id().empty()) {
        __builtin_trap();
    }
    return 0;
}
