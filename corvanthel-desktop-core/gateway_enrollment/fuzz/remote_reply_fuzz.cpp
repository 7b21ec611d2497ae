// The readers of what the auth host and the actor hub send back: the
// device-native challenge and session bootstrap records with their checks, and
// the hub reply screening with the refusal text made from a reply body.
#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/gateway_enrollment/device_native.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const rfc3339::Instant now = rfc3339::parse("2026-06-01T00:00:00Z")->instant;
    if (auto challenge = read_device_native_challenge_text(bytes)) {
        (void)check_device_native_challenge(*challenge, "sha256:" + std::string(64, '0'), now);
        (void)write_device_native_challenge(*challenge);
    }
    if (auto answer = read_device_native_session_bootstrap_text(bytes)) {
        (void)answer->valid_presence_metadata("p256:x963:", now);
        (void)write_device_native_session_bootstrap(*answer);
    }
    (void)read_hub_reply(bytes);
    (void)reply_text(bytes);
    (void)is_device_native_challenge_token(bytes);
    (void)valid_gateway_request_path(bytes);
    (void)canonical_actor_timestamp(bytes);
    return 0;
}
