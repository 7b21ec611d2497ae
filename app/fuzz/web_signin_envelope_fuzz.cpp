// Feeds arbitrary bytes to the readers of a native web sign-in as the auth
// host presents it, the request alone and the envelope that carries it, and
// to the checks an envelope goes through before anything is shown. The
// expected request and realm are the envelope's own, so envelopes that read
// reach the origin, callback, expiry and digest checks; a request that reads
// must write back to one that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/web_signin/native_web_signin_request.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    using namespace corvanthel::app;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text);
    if (!value) {
        return 0;
    }
    if (auto request = read_native_web_signin_request(*value)) {
        (void)native_web_signin_request_digest(*request);
        (void)native_web_signin_presentation(*request);
        auto again = read_native_web_signin_request(
            json::to_value(write_native_web_signin_request(*request)));
        if (!again || !(*again == *request)) {
            __builtin_trap();
        }
    }
    if (auto envelope = read_native_web_signin_envelope(*value)) {
        const rfc3339::Instant now = rfc3339::parse("2026-06-01T00:00:00Z")->instant;
        (void)validate_native_web_signin_envelope(*envelope, envelope->request.request_id,
                                                  envelope->request.actor_realm, now);
    }
    return 0;
}
