// The client through which the application and the account service use a
// protected P-256 key: it checks the installed signing helper file, starts
// that same checked file once per operation with the twelve arguments, reads
// its bounded answer and checks it, down to verifying each signature.
#pragma once

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/unique_fd.hpp"
#include "corvanthel/helper_wire/helper_wire.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace corvanthel::host_presence {

enum class SigningHelperError : std::uint8_t {
    InstallationInvalid,
    Unavailable,
    PermissionsInvalid,
    Unreadable,
    DigestSubstituted,
    OutputUnavailable,
    OutputFailed,
    OutputExceededLimit,
    Failed,
    Cancelled,
    Rejected,
    TimedOut,
    ResponseInvalid,
    ResponseScopeInvalid,
    FailureResponseInvalid,
    Locked,
    PresenceUnavailable,
    InvalidDescriptor,
    PolicyInvalid,
    PublicKeyInvalid,
    ScopeInvalid,
    DidNotAuthorize,
    SignatureInvalid,
};

// The fixed text of each error; callers show it or match it exactly
// ("protected_presence_cancelled" is a cancelled prompt however it was reported).
[[nodiscard]] std::string_view message(SigningHelperError error);

struct ProtectedP256Descriptor {
    std::string public_key{}; // "p256:x963:" form
    std::string custody_mechanism{};
    std::string user_presence_mechanism{};

    bool operator==(const ProtectedP256Descriptor&) const = default;
};

inline constexpr std::size_t helper_output_limit = 16384;
inline constexpr std::uintmax_t helper_file_limit = 16 * 1024 * 1024;

struct HelperTimeLimits {
    std::chrono::milliseconds describe{std::chrono::seconds(10)};
    std::chrono::milliseconds operation{std::chrono::seconds(125)}; // prompts included
};

class InstalledProtectedP256Signer {
  public:
    // Keeps the five values and checks the installation once.
    [[nodiscard]] static std::expected<InstalledProtectedP256Signer, SigningHelperError>
    create(std::filesystem::path helper_path, std::string expected_digest, std::string purpose,
           std::string platform, std::string key_scope, HelperTimeLimits limits = {});

    [[nodiscard]] const std::filesystem::path& helper_path() const { return helper_path_; }
    [[nodiscard]] const std::string& expected_digest() const { return expected_digest_; }

    // The key's description; never prompts.
    [[nodiscard]] std::expected<ProtectedP256Descriptor, SigningHelperError> descriptor() const;
    // Creates the key if it is missing (the helper asks the person first).
    [[nodiscard]] std::expected<ProtectedP256Descriptor, SigningHelperError>
    initialize_after_user_approval() const;
    // The raw r || s signature of the digest, verified with the key's public key.
    [[nodiscard]] std::expected<crypto::P256Signature, SigningHelperError>
    sign_sha256_digest(std::string_view operation, std::string_view challenge_ref,
                       std::span<const std::uint8_t, 32> digest) const;

  private:
    InstalledProtectedP256Signer() = default;

    // The checked, open helper file.
    [[nodiscard]] std::expected<UniqueFd, SigningHelperError> validate_installation() const;
    [[nodiscard]] std::expected<HelperResponse, SigningHelperError>
    invoke(std::string_view operation, std::string_view challenge_ref,
           std::span<const std::uint8_t, 32> digest, std::chrono::milliseconds limit) const;
    [[nodiscard]] std::expected<ProtectedP256Descriptor, SigningHelperError>
    read_descriptor(const HelperResponse& response) const;
    // "describe" or "initialize", whose reference is the operation's own name.
    [[nodiscard]] std::expected<ProtectedP256Descriptor, SigningHelperError>
    run_key_operation(std::string_view operation, std::chrono::milliseconds limit) const;
    [[nodiscard]] std::expected<crypto::P256PublicKey, SigningHelperError>
    validate_response_policy(const HelperResponse& response) const;

    std::filesystem::path helper_path_;
    std::string expected_digest_;
    std::string purpose_;
    std::string platform_;
    std::string key_scope_;
    HelperTimeLimits limits_;
};

// "p256:x963:" and the canonical padded Base64 of a point on P-256.
[[nodiscard]] std::expected<crypto::P256PublicKey, SigningHelperError>
decode_public_key(std::string_view text);

// The helper's output read as an answer, then checked against the signer's
// purpose and key scope; a failure state becomes its error.
[[nodiscard]] std::expected<HelperResponse, SigningHelperError>
read_checked_answer(std::string_view output, std::string_view purpose, std::string_view key_scope);

} // namespace corvanthel::host_presence
