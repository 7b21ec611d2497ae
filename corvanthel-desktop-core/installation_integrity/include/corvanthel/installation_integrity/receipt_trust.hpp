// Trust files installed in the application bundle: the bounded, no-follow read of
// a public trust file, the parser of a trust key map (key id to 32-byte Ed25519
// public key), the pinned-digest check of the auth service's receipt trust and
// the rule under which one release's receipt trust may replace another's.
// Failures are plain texts that callers pass on unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel::receipt_trust {

template <class T> using TrustResult = std::expected<T, std::string>;

using TrustKey = std::array<std::uint8_t, 32>;
using ReceiptTrustKeys = std::map<std::string, TrustKey>;

inline constexpr std::size_t public_trust_max_bytes = 16384;
inline constexpr std::size_t trust_map_max_members = 16;
inline constexpr std::string_view receipt_trust_file_name =
    "desktop-account-service-presence-trust-keys.json";

// The bundle's resource folder of a running executable: the parent of the
// executable's folder, joined with "Resources".
[[nodiscard]] std::filesystem::path
bundle_resources_folder(const std::filesystem::path& executable);

// Absolute path only; a final symbolic link is refused; the opened handle must be
// a regular file, not writable by group or others, owned by root or the
// effective user, holding 1 to 16,384 bytes.
[[nodiscard]] TrustResult<std::string> read_bounded_public_trust(const std::filesystem::path& path);

[[nodiscard]] TrustResult<ReceiptTrustKeys> parse_public_verification_keys(std::string_view bytes);

// Returns the exact bytes that passed the parse, for the caller to hash and hand on.
[[nodiscard]] TrustResult<std::string>
read_bundled_receipt_trust(const std::filesystem::path& path);

[[nodiscard]] TrustResult<ReceiptTrustKeys>
verify_vidudovu_receipt_trust(std::string_view bytes, std::string_view expected_sha256);

[[nodiscard]] TrustResult<void>
validate_receipt_trust_transition(std::optional<std::uint64_t> installed_sequence,
                                  std::optional<std::string_view> installed_sha256,
                                  std::uint64_t candidate_sequence,
                                  std::string_view candidate_sha256);

} // namespace corvanthel::receipt_trust
