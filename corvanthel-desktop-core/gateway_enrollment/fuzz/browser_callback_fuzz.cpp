// What a local browser may send the one-shot callback listener, and the
// invitation links a user pastes: neither may crash the reader, and a request
// the reader accepts always yields a well-formed code.
#include "corvanthel/gateway_enrollment/browser_authorization.hpp"
#include "corvanthel/gateway_enrollment/invitation_enrollment.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    static const DesktopBrowserAuthorization authorization{
        .authorize_url = *Url::parse("https://auth.test/api/desktop/authorize?state=s"),
        .code_verifier = crypto::SecureBuffer(std::string(64, 'v')),
        .state = std::string(43, 's'),
        .redirect_uri = "http://localhost:4321/corvanthel-vidudovu/callback",
        .target_product_id = "corvanthel",
        .device_id = "device-1",
        .platform = "macos",
        .signer_identity = "signer",
        .runtime_families = {"home"},
    };
    const BrowserCallbackAnswer answer = answer_browser_callback(bytes, authorization);
    if (answer.result && !is_authorization_code(*answer.result)) {
        std::abort();
    }
    (void)parse_invitation(bytes);
    return 0;
}
