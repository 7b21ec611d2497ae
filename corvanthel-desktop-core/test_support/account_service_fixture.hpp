// A release's three trust files that verify together (authority binding,
// actor trust keys, vidudovu receipt trust keys), for the installer tests.
#pragma once

#include <string>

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

} // namespace corvanthel::testing
