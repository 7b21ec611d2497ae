// Feeds arbitrary bytes, as the account API's answer, to the screening, reader
// and checks of the provider link hand-off, once against a fixed service base
// and once against the origin of the link itself, so a link that reads reaches
// the path and expiry checks. An accepted link must read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/linked_session/vidudovu_account_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto answer = json::parse(text, {.duplicates = json::Duplicates::Refuse});
    if (!answer || !reject_secret_material(*answer)) {
        return 0;
    }
    static const Url service = *Url::parse("https://auth.corvanthel.test:8443/");
    (void)check_provider_link_handoff(*answer, service);
    auto handoff = read_provider_link_handoff(*answer);
    if (!handoff) {
        return 0;
    }
    auto own = Url::parse(handoff->url);
    if (!own) {
        return 0;
    }
    if (auto accepted = check_provider_link_handoff(*answer, *own)) {
        if (!(*accepted == *handoff)) {
            __builtin_trap();
        }
    }
    return 0;
}
