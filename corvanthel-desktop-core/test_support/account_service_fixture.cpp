/*
 * Produces the three JSON texts of a release's trust set: the binding, which names services and
 * key ids, and two maps from key id to base64 public key. Each key id written into the binding is
 * also entered in the matching map, which is what makes the files fit together. The overload with
 * a seed makes up its keys and hands over to the one that takes real keys.
 */
#include "account_service_fixture.hpp"

#include <cstdint>
#include <vector>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/json.hpp"

namespace corvanthel::testing {

namespace {

// Just 32 copies of the seed's low byte, so seeds 1 and 257 give the same key.
std::vector<std::uint8_t> key_bytes(int seed) {
    return std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(seed));
}

} // namespace

ReleaseTrustFiles make_release_trust_files(const std::string& actor_origin,
                                           const std::string& vidudovu_origin,
                                           std::span<const std::uint8_t> actor_public_key,
                                           std::span<const std::uint8_t> receipt_public_key,
                                           std::span<const ReleaseRecoveryRoute> recovery_routes) {
    using Json = json::OrderedValue;
    // The ordered JSON type keeps members in the order written here, so the output text is stable.
    Json binding{{"contract", "corvanthel.desktop.authority-binding.v2"},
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
    // The actor key is entered twice, under the bare runtime id and under the prefixed id that the
    // binding uses as verificationKeyId.
    actor["rt-main"] = encoding::base64_encode(actor_public_key);
    actor["actor-runtime:rt-main"] = encoding::base64_encode(actor_public_key);
    Json presence = Json::object();
    presence["vid-lantrove-host-enrollment-receipt"] = encoding::base64_encode(receipt_public_key);
    for (const auto& route : recovery_routes) {
        // For the runtime id "rt-b" this gives "actor-runtime:rt-b", the same pattern as the main
        // actor's key id.
        const std::string key_id = "actor-runtime:" + route.actor_runtime_id;
        binding["recoveryAuthorities"].push_back(
            Json{{"sourceActorRealmId", route.source_actor_realm_id},
                 {"actor", Json{{"baseUrl", route.actor_origin},
                                {"realmId", route.actor_realm_id},
                                {"runtimeId", route.actor_runtime_id},
                                {"verificationKeyId", key_id}}},
                 {"vidudovu", Json{{"baseUrl", route.vidudovu_origin},
                                   {"realmId", route.vidudovu_realm_id},
                                   {"runtimeId", route.vidudovu_runtime_id},
                                   {"receiptKeyId", route.receipt_key_id}}}});
        // Entries are set by id, so a route that reuses an earlier runtime id or receipt key id
        // replaces that key in the map.
        actor[route.actor_runtime_id] = encoding::base64_encode(route.actor_public_key);
        actor[key_id] = encoding::base64_encode(route.actor_public_key);
        presence[route.receipt_key_id] = encoding::base64_encode(route.receipt_public_key);
    }
    return {binding.dump(), actor.dump(), presence.dump()};
}

ReleaseTrustFiles make_release_trust_files(const std::string& actor_origin, int key_seed,
                                           const std::string& vidudovu_origin) {
    // The offset of 100 keeps the two keys different: the default seed 1 gives bytes of 1 for the
    // actor and 101 for the receipt key. The temporary vectors live until the call returns, long
    // enough for the spans that view them.
    return make_release_trust_files(actor_origin, vidudovu_origin, key_bytes(key_seed),
                                    key_bytes(key_seed + 100));
}

} // namespace corvanthel::testing
