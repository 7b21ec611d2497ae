// Code signatures: a detached record beside each signed file ("<file>.codesig")
// and one manifest for a whole bundle ("Contents/code-signature.json"), each
// signed with Ed25519 by a signer key that must appear in the trusted signer
// file installed with the system. The identifier alone proves nothing: a
// self-made program can claim any identifier, but not a trusted signer's key.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/crypto.hpp"

namespace corvanthel::platform {

enum class CodeSignatureError : std::uint8_t {
    NotSigned,       // no signature record
    Malformed,       // the record cannot be read
    UntrustedSigner, // the signer key is not in the trusted list
    BadSignature,    // the record's signature does not verify
    Modified,        // the signed bytes changed, or a bundle file was added or removed
    Unreadable,      // the signed file or a trust file cannot be read
    WriteFailed,
};

[[nodiscard]] std::string_view message(CodeSignatureError error);

struct CodeSignatureInfo {
    std::string identifier;
    std::string team_identifier; // empty when not set
    std::string sha256_hex;      // of the signed file, or of the bundle manifest's file list
    crypto::Ed25519PublicKey signer{};
};

inline constexpr std::string_view kFileSignatureSuffix = ".codesig";
inline constexpr std::string_view kBundleManifest = "Contents/code-signature.json";

[[nodiscard]] std::expected<std::vector<crypto::Ed25519PublicKey>, CodeSignatureError>
load_trusted_signers(const std::filesystem::path& path);

// Reads the record without checking the signer or the bytes (for --display).
[[nodiscard]] std::expected<CodeSignatureInfo, CodeSignatureError>
read_signature(const std::filesystem::path& path);

// Checks the record's signature, its signer against `trusted` and the file's
// current bytes against the signed digest. A folder is checked as a bundle.
[[nodiscard]] std::expected<CodeSignatureInfo, CodeSignatureError>
verify_signature(const std::filesystem::path& path,
                 const std::vector<crypto::Ed25519PublicKey>& trusted);

[[nodiscard]] std::expected<void, CodeSignatureError>
sign_file(const std::filesystem::path& path, std::string_view identifier,
          std::string_view team_identifier, const crypto::Ed25519KeyPair& signer);

// Signs every regular file below `root` (signature records included, so sign the
// executables first) into the bundle manifest.
[[nodiscard]] std::expected<void, CodeSignatureError>
sign_bundle(const std::filesystem::path& root, std::string_view identifier,
            std::string_view team_identifier, const crypto::Ed25519KeyPair& signer);

} // namespace corvanthel::platform
