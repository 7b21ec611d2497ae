// Arbitrary bytes as the executable identity list the peer verifier is built
// from: a list reads or is refused, and a verifier made from any list that
// reads is refused or holds only well-formed entries.
#include "corvanthel/account_service/requests/peer_verifier.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel::account_service;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto identities = read_macos_executable_identities(bytes);
    if (!identities) {
        return 0;
    }
    const bool well_formed =
        !identities->empty() && std::ranges::all_of(*identities, [](const auto& identity) {
            return identity.sha256.size() == 64 && !identity.application_id.empty() &&
                   !identity.installation_identity.empty();
        });
    auto verifier = MacOsPeerVerifier::create(
        TrustedApplicationPolicy::corvanthel_desktop("macos", "corvanthel-local-installation-v1"),
        std::move(*identities));
    if (verifier && !well_formed) {
        __builtin_trap();
    }
    if (!verifier && verifier.error().kind() != VaultError::Kind::Unauthorized) {
        __builtin_trap();
    }
    return 0;
}
