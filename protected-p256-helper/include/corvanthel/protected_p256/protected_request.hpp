// One request of the signing helper, read strictly from its twelve
// command-line arguments, and the answer built for it.
#pragma once

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/helper_wire/helper_wire.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanthel::protected_p256 {

// Why a request got no key or signature. Only the first comes from reading the
// arguments; the custody produces the others.
enum class CustodyFailure : std::uint8_t {
    InvalidRequest,
    Unavailable,
    Locked,
    Cancelled,
    InvalidKey,
    InvalidSignature,
};

struct ProtectedRequest {
    std::string purpose{};
    std::string operation{};
    std::string challenge_ref{};
    crypto::Sha256Digest digest{}; // all zero for "describe" and "initialize"
    std::string key_scope{};
};

// What this custody really provides, named in every answer that carries a key:
// a key made in software and kept as a keychain item with access control, or
// a key made inside the TPM that cannot leave it (the non-exportable custody).
inline constexpr std::string_view custody_mechanism = "macos_keychain_access_control_p256";
inline constexpr std::string_view tpm_custody_mechanism =
    "macos_secure_enclave_p256_non_exportable";
inline constexpr std::string_view user_presence_mechanism = "macos_local_authentication_per_use";

// The arguments after the program name.
[[nodiscard]] std::expected<ProtectedRequest, CustodyFailure>
read_protected_request(std::span<const std::string_view> args);

// The key's name in the key store: one per (purpose, key scope).
[[nodiscard]] std::string application_tag(const ProtectedRequest& request);

// The text the person is shown when this request asks for approval.
[[nodiscard]] std::string_view approval_reason(std::string_view operation);

// An answer in `state` for the request; the mechanisms (`custody` and the
// presence one) are named exactly when a public key is given.
[[nodiscard]] host_presence::HelperResponse
build_answer(const ProtectedRequest& request, std::string_view state,
             const std::optional<crypto::P256PublicKey>& public_key = std::nullopt,
             const std::optional<crypto::P256Signature>& signature = std::nullopt,
             std::string_view custody = custody_mechanism);

// The answer for a custody failure: "cancelled", "locked" or "unavailable", no key.
[[nodiscard]] host_presence::HelperResponse failure_answer(const ProtectedRequest& request,
                                                           CustodyFailure failure);

} // namespace corvanthel::protected_p256
