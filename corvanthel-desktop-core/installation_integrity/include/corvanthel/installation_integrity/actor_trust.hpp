// The actor trust keys of the bundle: a trust key map whose key ids come in
// pairs, a runtime id R and "actor-runtime:" + R, both naming one key, so a
// signature that names either form finds it. Failures are plain texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel::actor_trust {

template <class T> using TrustResult = std::expected<T, std::string>;

using ActorTrustKeys = std::map<std::string, std::vector<std::uint8_t>>;

inline constexpr std::string_view actor_trust_file_name =
    "desktop-account-service-actor-trust-keys.json";
inline constexpr std::string_view runtime_key_prefix = "actor-runtime:";

[[nodiscard]] TrustResult<ActorTrustKeys> parse_actor_trust(std::string_view bytes);

[[nodiscard]] TrustResult<ActorTrustKeys> verify_actor_trust(std::string_view bytes,
                                                             std::string_view expected_sha256);

// Returns the exact bytes that passed the parse.
[[nodiscard]] TrustResult<std::string> read_bundled_actor_trust(const std::filesystem::path& path);

} // namespace corvanthel::actor_trust
