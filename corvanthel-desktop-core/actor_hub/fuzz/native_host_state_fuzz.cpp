// Feeds arbitrary bytes to the reader of the hub's native host state, as its
// answer and as stored text, and to the checks a state that reads goes
// through. The context is taken from the state's own members, so states that
// read reach the checks beyond the identity comparison; a state that reads
// must write back to one that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/foundation/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)read_native_host_state_text(text);
    auto value = json::parse(text);
    if (!value) {
        return 0;
    }
    auto host = read_native_host_state(*value);
    if (!host) {
        return 0;
    }
    const ActorAppContext context{
        .principal_id = host->principal_id,
        .account_space_id = "space",
        .actor_registration_id = host->actor_registration_id,
        .app_instance_id = host->app_instance_id,
        .platform = "linux",
        .application_id = "application",
        .signer_identity = "signer",
    };
    (void)host->validate(context);
    (void)host->require_key(host->public_key, host->key_ref.value_or(""));
    LantroveSigningIntent intent;
    intent.operation_kind = "public_key_binding";
    intent.requested_key_ref = host->key_ref.value_or("key");
    (void)host->validate_binding_intent(intent, intent.requested_key_ref);

    auto again = read_native_host_state(json::to_value(native_host_state_value(*host)));
    if (!again || !(*again == *host)) {
        __builtin_trap();
    }
    return 0;
}
