#include "account_service_fixture.hpp"

#include <cstdint>
#include <vector>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/json.hpp"

namespace corvanthel::testing {

namespace {

std::string key_text(int seed) {
    std::vector<std::uint8_t> bytes(32, static_cast<std::uint8_t>(seed));
    return encoding::base64_encode(bytes);
}

} // namespace

ReleaseTrustFiles make_release_trust_files(const std::string& actor_origin, int key_seed,
                                           const std::string& vidudovu_origin) {
    using Json = json::OrderedValue;
    const Json binding{{"contract", "corvanthel.desktop.authority-binding.v2"},
                       {"actor", Json{{"baseUrl", actor_origin},
                                      {"realmId", "realm-a"},
                                      {"runtimeId", "rt-main"},
                                      {"verificationKeyId", "actor-runtime:rt-main"}}},
                       {"vidudovu", Json{{"baseUrl", vidudovu_origin},
                                         {"realmId", "vid"},
                                         {"runtimeId", "vid-runtime"},
                                         {"receiptKeyId", "vid-lantrove-host-enrollment-receipt"}}},
                       {"recoveryAuthorities", Json::array()}};
    Json actor = Json::object();
    actor["rt-main"] = key_text(key_seed);
    actor["actor-runtime:rt-main"] = key_text(key_seed);
    Json presence = Json::object();
    presence["vid-lantrove-host-enrollment-receipt"] = key_text(key_seed + 100);
    return {binding.dump(), actor.dump(), presence.dump()};
}

} // namespace corvanthel::testing
