// A release's three trust files that verify together (authority binding,
// actor trust keys, vidudovu receipt trust keys), for the installer tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvanthel::testing {

struct ReleaseTrustFiles {
    std::string binding;
    std::string actor_trust;
    std::string presence_trust;
};

// `actor_origin` changes the custody scope; `key_seed` the keys, not the scope.
[[nodiscard]] ReleaseTrustFiles
make_release_trust_files(const std::string& actor_origin = "https://actor.example",
                         int key_seed = 1,
                         const std::string& vidudovu_origin = "https://vidudovu.example");

// A recovery route of the release: the replacement actor and vidudovu that
// serve accounts of the source realm once its own services are gone.
struct ReleaseRecoveryRoute {
    std::string source_actor_realm_id;
    std::string actor_origin;
    std::string actor_realm_id;
    std::string actor_runtime_id;
    std::vector<std::uint8_t> actor_public_key;
    std::string vidudovu_origin;
    std::string vidudovu_realm_id;
    std::string vidudovu_runtime_id;
    std::string receipt_key_id;
    std::vector<std::uint8_t> receipt_public_key;
};

// The same files naming real public keys: the actor's Ed25519 key (under the
// runtime's ids) and vidudovu's receipt key, for services that sign with them,
// and the recovery routes with their keys.
[[nodiscard]] ReleaseTrustFiles
make_release_trust_files(const std::string& actor_origin, const std::string& vidudovu_origin,
                         std::span<const std::uint8_t> actor_public_key,
                         std::span<const std::uint8_t> receipt_public_key,
                         std::span<const ReleaseRecoveryRoute> recovery_routes = {});

} // namespace corvanthel::testing
