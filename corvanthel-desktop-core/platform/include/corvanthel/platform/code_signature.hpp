// Code signatures: a detached record beside each signed file ("<file>.codesig")
// and one manifest for a whole bundle ("Contents/code-signature.json"), each
// signed with Ed25519 by a signer key that must appear in the trusted signer
// file installed with the system. The identifier alone proves nothing: a
// self-made program can claim any identifier, but not a trusted signer's key.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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

inline constexpr std::string_view file_signature_suffix = ".codesig";
inline constexpr std::string_view bundle_manifest = "Contents/code-signature.json";

[[nodiscard]] std::expected<std::vector<crypto::Ed25519PublicKey>, CodeSignatureError>
load_trusted_signers(const std::filesystem::path& path);
// The trusted signer file's text.
[[nodiscard]] std::expected<std::vector<crypto::Ed25519PublicKey>, CodeSignatureError>
read_trusted_signers(std::string_view text);

// A signed file's record from its text, without looking at the file; with
// `trusted`, the record's signature must verify by one of those signers.
[[nodiscard]] std::expected<CodeSignatureInfo, CodeSignatureError>
read_file_signature_record(std::string_view text,
                           const std::vector<crypto::Ed25519PublicKey>* trusted = nullptr);

// Reads the record without checking the signer or the bytes (for --display).
[[nodiscard]] std::expected<CodeSignatureInfo, CodeSignatureError>
read_signature(const std::filesystem::path& path);

// Checks the record's signature, its signer against `trusted` and the file's
// current bytes against the signed digest. A folder is checked as a bundle.
[[nodiscard]] std::expected<CodeSignatureInfo, CodeSignatureError>
verify_signature(const std::filesystem::path& path,
                 const std::vector<crypto::Ed25519PublicKey>& trusted);

// Checks the record beside `path` against `file`, an open handle on the running
// executable, so the bytes checked are the bytes that run and are read once.
// sha256_hex is then the digest of those bytes.
[[nodiscard]] std::expected<CodeSignatureInfo, CodeSignatureError>
verify_open_file_signature(const std::filesystem::path& path, int file,
                           const std::vector<crypto::Ed25519PublicKey>& trusted);

// The checks one program makes of another's signature, behind one interface so
// that tests can stand in for signed programs they cannot build.
class CodeSignatures {
  public:
    virtual ~CodeSignatures() = default;
    // verify_signature against the trusted signers.
    [[nodiscard]] virtual std::expected<CodeSignatureInfo, CodeSignatureError>
    verify(const std::filesystem::path& path) const = 0;
    // verify_open_file_signature against the trusted signers.
    [[nodiscard]] virtual std::expected<CodeSignatureInfo, CodeSignatureError>
    verify_running(const std::filesystem::path& path, int file) const = 0;
    // read_signature: what the record claims, unchecked.
    [[nodiscard]] virtual std::expected<CodeSignatureInfo, CodeSignatureError>
    read(const std::filesystem::path& path) const = 0;
};

// Checks against the trusted signer file at trusted_code_signers_path(), read
// afresh for every check so a replaced file takes effect at once.
[[nodiscard]] std::shared_ptr<const CodeSignatures> installed_code_signatures();

[[nodiscard]] std::expected<void, CodeSignatureError>
sign_file(const std::filesystem::path& path, std::string_view identifier,
          std::string_view team_identifier, const crypto::Ed25519KeyPair& signer);

// Signs every regular file below `root` (signature records included, so sign the
// executables first) into the bundle manifest.
[[nodiscard]] std::expected<void, CodeSignatureError>
sign_bundle(const std::filesystem::path& root, std::string_view identifier,
            std::string_view team_identifier, const crypto::Ed25519KeyPair& signer);

} // namespace corvanthel::platform
