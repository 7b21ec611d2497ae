// The authority binding of a release: which actor hub and vidudovu authorities,
// and up to eight recovery routes, this release trusts. A binding is only ever
// used verified, together with the actor trust keys and the vidudovu receipt
// trust keys, against the SHA-256 pins of all three files. Also the rule under
// which an installed binding may be replaced by a new release's one, and the
// bounded read of the bundle's binding file. Failures are plain texts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvanthel/foundation/url.hpp"

namespace corvanthel {

inline constexpr std::string_view authority_binding_contract =
    "corvanthel.desktop.authority-binding.v2";
inline constexpr std::string_view authority_binding_file_name =
    "desktop-account-service-authority-binding.json";
inline constexpr std::string_view installed_authority_binding_file_name = "authority-binding.json";
inline constexpr std::size_t authority_snapshot_max_bytes = 16384;
inline constexpr std::size_t max_recovery_authorities = 8;

struct ActorAuthority {
    std::string base_url;
    std::string realm_id;
    std::string runtime_id;
    std::string verification_key_id;
    bool operator==(const ActorAuthority&) const = default;
};

struct VidudovuAuthority {
    std::string base_url;
    std::string realm_id;
    std::string runtime_id;
    std::string receipt_key_id;
    bool operator==(const VidudovuAuthority&) const = default;
};

struct RecoveryAuthority {
    std::string source_actor_realm_id;
    ActorAuthority actor;
    VidudovuAuthority vidudovu;
    bool operator==(const RecoveryAuthority&) const = default;
};

struct VerifiedRecoveryAuthority {
    std::string source_actor_realm_id;
    ActorAuthority actor;
    VidudovuAuthority vidudovu;
    std::vector<std::uint8_t> actor_key;
    std::array<std::uint8_t, 32> vidudovu_receipt_key{};
    bool operator==(const VerifiedRecoveryAuthority&) const = default;
};

struct VerifiedAuthorityBinding {
    std::string contract;
    ActorAuthority actor;
    VidudovuAuthority vidudovu;
    std::vector<RecoveryAuthority> recovery_authorities;
    // Binding, actor trust keys, vidudovu receipt trust keys, as supplied.
    std::array<std::string, 3> snapshot_pins;
    // The primary actor's runtime id and verification key id, both to its key.
    std::map<std::string, std::vector<std::uint8_t>> actor_keys;
    std::array<std::uint8_t, 32> vidudovu_receipt_key{};
    std::vector<VerifiedRecoveryAuthority> verified_recovery_authorities;

    // The only way to make one. Stops at the first failing check.
    [[nodiscard]] static std::expected<VerifiedAuthorityBinding, std::string>
    verify(std::string_view binding, std::string_view binding_pin, std::string_view actor_trust,
           std::string_view actor_trust_pin, std::string_view receipt_trust,
           std::string_view receipt_trust_pin);

    // Routes serving accounts of the realm, in binding order.
    [[nodiscard]] std::vector<const VerifiedRecoveryAuthority*>
    recovery_authorities_for_source(std::string_view realm) const;

    // The first route whose actor origin is exactly this text, or null.
    [[nodiscard]] const VerifiedRecoveryAuthority*
    recovery_authority_for_actor_origin(std::string_view origin) const;

    bool operator==(const VerifiedAuthorityBinding&) const = default;
};

struct NoPreviousAuthorityScope {};
struct UnverifiedAuthorityScope {};
struct VerifiedAuthorityScope {
    std::uint64_t release_sequence = 0;
    VerifiedAuthorityBinding binding;
    std::string application_scope;
};
using PreviousAuthorityScope =
    std::variant<NoPreviousAuthorityScope, VerifiedAuthorityScope, UnverifiedAuthorityScope>;

// A newer release may change everything but the actor authority and the
// vidudovu origin; a release of the same sequence may change nothing.
[[nodiscard]] std::expected<void, std::string>
validate_scope_transition(const PreviousAuthorityScope& previous,
                          const VerifiedAuthorityBinding& candidate, std::uint64_t release_sequence,
                          std::string_view application_scope);

// The bundle's binding file through the bounded public trust read; unparsed.
[[nodiscard]] std::expected<std::string, std::string>
read_bundled_authority_binding(const std::filesystem::path& path);

// `HOME`/Library/Application Support/Corvanthel/AccountService/authority-binding.json
[[nodiscard]] std::filesystem::path
installed_authority_binding_path(const std::filesystem::path& home);

namespace authority_binding {

// 1 to 16,384 bytes whose lower-case hex SHA-256 is exactly the pin.
[[nodiscard]] std::expected<void, std::string> pinned(std::string_view snapshot,
                                                      std::string_view pin);

// An exact canonical https origin, or http on a loopback host.
[[nodiscard]] std::expected<Url, std::string> canonical_origin(std::string_view text);

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":", "_", the first a letter or digit.
[[nodiscard]] bool identifier(std::string_view text);

} // namespace authority_binding

} // namespace corvanthel
