// Feeds arbitrary bytes to the readers of the hub's two answers in a first
// native host activation, the challenge and the receipt, and to the checks
// each goes through. The context is taken from the receipt's own app
// instance, so receipts that read reach the checks beyond the identity
// comparison; a challenge that reads must write back to one that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/actor_hub/first_native_host.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text);
    if (!value) {
        return 0;
    }
    const rfc3339::Instant now = rfc3339::parse("2026-06-01T00:00:00Z")->instant;
    if (auto challenge = read_first_native_host_challenge(*value)) {
        (void)validate_first_native_lantrove_host_challenge(*challenge, now);
        const ActorAppContext context{
            .principal_id = "principal",
            .account_space_id = "space",
            .actor_registration_id = "registration",
            .app_instance_id = "instance",
            .platform = "linux",
            .application_id = "application",
            .signer_identity = "signer",
        };
        const FirstNativeLantroveHostKey key{.algorithm = "ES256",
                                             .custody_class = "protected",
                                             .public_key = "p256:x963:",
                                             .user_presence_required = true};
        (void)canonical_first_native_lantrove_host_proof("realm", context, key, {}, *challenge);
        FirstNativeLantroveHostChallenge again;
        if (!decode_json(json::to_value(encode_json(*challenge)), again) ||
            !(again == *challenge)) {
            __builtin_trap();
        }
    }
    if (auto receipt = read_first_native_host_receipt(*value)) {
        ActorAppContext context;
        context.app_instance_id = receipt->app_instance_id;
        (void)validate_first_native_lantrove_host_receipt(*receipt, context, now);
    }
    return 0;
}
