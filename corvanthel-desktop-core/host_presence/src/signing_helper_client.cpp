/*
 * Runs an installed helper program that holds a P-256 key, and turns its answers into descriptors
 * and verified signatures. Each call validates the installation again, starts the helper with the
 * request on its command line, and passes its standard output through parsing, scope, state and
 * policy checks in that order. Descriptor requests and signing share this path and differ in the
 * answer state they accept. Failures at each step become one error enum, whose texts are also used
 * to translate errors from the installation check.
 */
#include "corvanthel/host_presence/signing_helper_client.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/process.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/installation_integrity/protected_installation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace corvanthel::host_presence {

namespace {

namespace fs = std::filesystem;
using E = SigningHelperError;

// Holds what one platform's helper may report: up to two custody mechanisms and exactly one user
// presence mechanism.
struct MechanismRow {
    std::string_view platform;
    std::array<std::string_view, 2> custody;
    std::string_view user_presence;
};

constexpr std::array<MechanismRow, 3> mechanism_rows = {{
    {"macos",
     {"macos_secure_enclave_p256_non_exportable", "macos_keychain_access_control_p256"},
     "macos_local_authentication_per_use"},
    {"windows", {"windows_tpm2_p256_non_exportable", ""}, "windows_cng_high_protection_per_use"},
    {"linux", {"linux_tpm2_p256_non_exportable", ""}, "linux_polkit_pam_one_use"},
}};

// Accepts only the mechanisms listed for this platform, so a "linux" signer refuses an answer
// naming a macOS custody mechanism. The empty check comes before the lookup so that a blank slot
// in a row can never count as a match. An unlisted platform gives false.
bool accepted_mechanisms(std::string_view platform, const HelperResponse& response) {
    for (const MechanismRow& row : mechanism_rows) {
        if (row.platform != platform) {
            continue;
        }
        return !response.custody_mechanism.empty() &&
               std::ranges::find(row.custody, response.custody_mechanism) != row.custody.end() &&
               response.user_presence_mechanism == row.user_presence;
    }
    return false;
}

bool is_platform(std::string_view platform) {
    return std::ranges::any_of(mechanism_rows,
                               [&](const MechanismRow& row) { return row.platform == platform; });
}

// The installation check's texts are this client's error texts.
SigningHelperError from_installation_text(std::string_view text) {
    // The match is on the exact wording returned by message(). Rewording one of these five texts
    // there, without the same change in the installation check, makes that error fall through to
    // Unavailable.
    for (auto error : {E::InstallationInvalid, E::Unavailable, E::PermissionsInvalid, E::Unreadable,
                       E::DigestSubstituted}) {
        if (message(error) == text) {
            return error;
        }
    }
    return E::Unavailable;
}

// A folder that others may write to lets them swap the helper between runs.
// A folder reached through a link is checked where it really is.
std::expected<void, SigningHelperError> check_parent_folder(const fs::path& helper_path) {
    // The mode and owner are read from the opened descriptor, so both describe the same folder
    // even if the path changes in between. O_DIRECTORY makes the open fail when the parent is not
    // a directory.
    UniqueFd folder(::open(helper_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st{};
    if (!folder || ::fstat(folder.get(), &st) != 0) {
        return std::unexpected(E::Unavailable);
    }
    // The mask 022 picks the write bits of group and others: 0755 passes, while 0775 leaves 020
    // and fails. The owner must be root or the effective user, because an owner can change the
    // mode at will.
    if ((st.st_mode & 022) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
        return std::unexpected(E::PermissionsInvalid);
    }
    return {};
}

// Only a failed start means the helper is unavailable. Io shares the final return, which also
// covers a value outside the enum.
SigningHelperError from_process(ProcessError error) {
    switch (error) {
    case ProcessError::StartFailed:
        return E::Unavailable;
    case ProcessError::TimedOut:
        return E::TimedOut;
    case ProcessError::OutputTooLarge:
        return E::OutputExceededLimit;
    case ProcessError::Io:
        break;
    }
    return E::OutputFailed;
}

} // namespace

// These texts are compared as well as shown, since from_installation_text finds an error by its
// wording. The switch has no default, which lets a compiler warn when a new enumerator is left
// out, and the last return serves values outside the enum.
std::string_view message(SigningHelperError error) {
    switch (error) {
    case E::InstallationInvalid:
        return "protected presence helper installation is invalid";
    case E::Unavailable:
        return "protected presence helper is unavailable";
    case E::PermissionsInvalid:
        return "protected presence helper permissions are invalid";
    case E::Unreadable:
        return "protected presence helper is unreadable";
    case E::DigestSubstituted:
        return "protected presence helper digest is substituted";
    case E::OutputUnavailable:
        return "protected presence helper output is unavailable";
    case E::OutputFailed:
        return "protected presence helper output failed";
    case E::OutputExceededLimit:
        return "protected presence helper output exceeded limit";
    case E::Failed:
        return "protected presence helper failed";
    case E::Cancelled:
        return "protected_presence_cancelled";
    case E::Rejected:
        return "protected presence helper rejected the operation";
    case E::TimedOut:
        return "protected presence helper timed out";
    case E::ResponseInvalid:
        return "protected presence helper response is invalid";
    case E::ResponseScopeInvalid:
        return "protected presence helper response scope is invalid";
    case E::FailureResponseInvalid:
        return "protected presence helper failure response is invalid";
    case E::Locked:
        return "protected_presence_locked";
    case E::PresenceUnavailable:
        return "protected_presence_unavailable";
    case E::InvalidDescriptor:
        return "protected presence helper returned an invalid descriptor";
    case E::PolicyInvalid:
        return "protected presence helper policy is invalid";
    case E::PublicKeyInvalid:
        return "protected presence helper public key is invalid";
    case E::ScopeInvalid:
        return "protected presence helper scope is invalid";
    case E::DidNotAuthorize:
        return "protected presence helper did not authorize signing";
    case E::SignatureInvalid:
        return "protected presence helper signature is invalid";
    }
    return "protected presence helper failed";
}

std::expected<crypto::P256PublicKey, SigningHelperError> decode_public_key(std::string_view text) {
    if (!text.starts_with(public_key_prefix)) {
        return std::unexpected(E::PublicKeyInvalid);
    }
    auto body = text.substr(public_key_prefix.size());
    auto bytes = encoding::base64_decode(body);
    // An uncompressed SEC1 point is the marker 0x04 followed by 32 bytes each for X and Y, 65 in
    // all. Encoding the bytes again must give the same text, so a key has one accepted spelling
    // and can be compared as a string.
    if (!bytes || bytes->size() != 65 || (*bytes)[0] != 0x04 ||
        encoding::base64_encode(*bytes) != body) {
        return std::unexpected(E::PublicKeyInvalid);
    }
    auto key = crypto::p256_public_key_from_sec1(*bytes);
    if (!key) {
        return std::unexpected(E::PublicKeyInvalid);
    }
    return *key;
}

std::expected<HelperResponse, SigningHelperError>
read_checked_answer(std::string_view output, std::string_view purpose, std::string_view key_scope) {
    auto response = read_helper_response(output);
    if (!response) {
        return std::unexpected(E::ResponseInvalid);
    }
    // The answer has to repeat the purpose and key scope of the request, so one made for another
    // key is refused before its state is looked at.
    if (response->contract != helper_response_contract || response->purpose != purpose ||
        response->key_scope != key_scope) {
        return std::unexpected(E::ResponseScopeInvalid);
    }
    const std::string& state = response->state;
    if (state == "locked" || state == "unavailable" || state == "cancelled") {
        // A failure answer must carry no key, mechanism or signature. A "locked" answer with a
        // signature is therefore reported as FailureResponseInvalid, not as Locked.
        if (!response->public_key.empty() || !response->custody_mechanism.empty() ||
            !response->user_presence_mechanism.empty() || !response->signature.empty()) {
            return std::unexpected(E::FailureResponseInvalid);
        }
        return std::unexpected(state == "locked"        ? E::Locked
                               : state == "unavailable" ? E::PresenceUnavailable
                                                        : E::Cancelled);
    }
    // States other than those three come back unjudged, even unknown ones. The callers decide:
    // read_descriptor requires "ready" and sign_sha256_digest requires "signed".
    return std::move(*response);
}

std::expected<InstalledProtectedP256Signer, SigningHelperError>
InstalledProtectedP256Signer::create(fs::path helper_path, std::string expected_digest,
                                     std::string purpose, std::string platform,
                                     std::string key_scope, HelperTimeLimits limits) {
    InstalledProtectedP256Signer signer;
    signer.helper_path_ = std::move(helper_path);
    signer.expected_digest_ = std::move(expected_digest);
    signer.purpose_ = std::move(purpose);
    signer.platform_ = std::move(platform);
    signer.key_scope_ = std::move(key_scope);
    signer.limits_ = limits;
    // The descriptor opened by this check is closed here. It serves to fail early, and invoke
    // opens and verifies the helper again for each run.
    if (auto checked = signer.validate_installation(); !checked) {
        return std::unexpected(checked.error());
    }
    return signer;
}

// Checks the plain fields first, then the parent folder, then opens the helper and verifies its
// digest, so no file is touched for a malformed configuration. On success the caller owns the open
// descriptor.
std::expected<UniqueFd, SigningHelperError>
InstalledProtectedP256Signer::validate_installation() const {
    if (!is_platform(platform_) || !is_helper_purpose(purpose_) ||
        !is_lower_hex64(expected_digest_) || !is_lower_hex64(key_scope_) ||
        !helper_path_.is_absolute()) {
        return std::unexpected(E::InstallationInvalid);
    }
    if (auto parent = check_parent_folder(helper_path_); !parent) {
        return std::unexpected(parent.error());
    }
    auto handle = open_verified_protected_helper(helper_path_, expected_digest_);
    if (!handle) {
        return std::unexpected(from_installation_text(handle.error()));
    }
    return std::move(*handle);
}

namespace {

// What the helper wrote on its error stream (its error codes, why a presence
// prompt failed) goes to our own, line by line, so the cause is in the log.
void log_helper_output(std::string_view text) {
    // Only the first 4096 bytes are logged, so the last line may be cut short.
    text = text.substr(0, 4096);
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string line = printable_line(text.substr(0, end));
        // Without a newline the remainder is the last line and the loop ends: "a\nb" logs "a",
        // then "b".
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty()) {
            std::fprintf(stderr, "Corvanthel protected presence helper: %s\n", line.c_str());
        }
    }
    std::fflush(stderr);
}

} // namespace

std::expected<HelperResponse, SigningHelperError>
InstalledProtectedP256Signer::invoke(std::string_view operation, std::string_view challenge_ref,
                                     std::span<const std::uint8_t, 32> digest,
                                     std::chrono::milliseconds limit) const {
    // The handle must live until run_process returns, because the spec below holds only its raw
    // descriptor number.
    auto handle = validate_installation();
    if (!handle) {
        return std::unexpected(handle.error());
    }
    ProcessSpec spec{.program = helper_path_,
                     .program_fd = handle->get(),
                     .args = {"--contract", std::string(helper_request_contract), "--purpose",
                              purpose_, "--operation", std::string(operation), "--challenge-ref",
                              std::string(challenge_ref), "--sha256",
                              encoding::hex_encode_lower(digest), "--key-scope", key_scope_},
                     .stdout_mode = StreamMode::Capture,
                     .stderr_mode = StreamMode::Capture,
                     .max_output_bytes = helper_output_limit,
                     .timeout = limit};
    // The start itself failing is never read as the helper's own exit status.
    auto run = run_process(spec);
    if (!run) {
        return std::unexpected(from_process(run.error()));
    }
    // Logged before the exit status is judged, so that a failed run leaves its cause behind too.
    log_helper_output(run->stderr_text);
    // Success needs both exit status 0 and some output. Status 0 with empty output falls through
    // to Rejected, as does any other status except 126, which means the operation was cancelled.
    if (run->exited && run->exit_status == 0 && !run->stdout_text.empty()) {
        return read_checked_answer(run->stdout_text, purpose_, key_scope_);
    }
    if (run->exited && run->exit_status == 126) {
        return std::unexpected(E::Cancelled);
    }
    return std::unexpected(E::Rejected);
}

// Checks mechanisms, contract, purpose and scope, then decodes the public key for the caller.
// Contract and scope are tested here as well as in read_checked_answer, so the result does not
// depend on where the response came from. A key that fails to decode is reported as PolicyInvalid,
// not PublicKeyInvalid.
std::expected<crypto::P256PublicKey, SigningHelperError>
InstalledProtectedP256Signer::validate_response_policy(const HelperResponse& response) const {
    if (!accepted_mechanisms(platform_, response) ||
        response.contract != helper_response_contract || response.purpose != purpose_ ||
        response.key_scope != key_scope_) {
        return std::unexpected(E::PolicyInvalid);
    }
    auto key = decode_public_key(response.public_key);
    if (!key) {
        return std::unexpected(E::PolicyInvalid);
    }
    return *key;
}

std::expected<ProtectedP256Descriptor, SigningHelperError>
InstalledProtectedP256Signer::read_descriptor(const HelperResponse& response) const {
    // A descriptor answer must be "ready" and carry no signature, so a signing answer cannot pass
    // for one.
    if (response.state != "ready" || !response.signature.empty()) {
        return std::unexpected(E::InvalidDescriptor);
    }
    if (auto policy = validate_response_policy(response); !policy) {
        return std::unexpected(policy.error());
    }
    // The key is returned in its text form. The decoded key served only to prove that the text is
    // valid.
    return ProtectedP256Descriptor{response.public_key, response.custody_mechanism,
                                   response.user_presence_mechanism};
}

std::expected<ProtectedP256Descriptor, SigningHelperError>
InstalledProtectedP256Signer::run_key_operation(std::string_view operation,
                                                std::chrono::milliseconds limit) const {
    // Describing and initializing have no digest to sign. The operation name fills the challenge
    // reference and 32 zero bytes fill the digest, so the helper gets the same set of arguments as
    // for signing.
    static constexpr std::array<std::uint8_t, 32> zero{};
    auto response = invoke(operation, operation, zero, limit);
    if (!response) {
        return std::unexpected(response.error());
    }
    return read_descriptor(*response);
}

std::expected<ProtectedP256Descriptor, SigningHelperError>
InstalledProtectedP256Signer::descriptor() const {
    return run_key_operation("describe", limits_.describe);
}

std::expected<ProtectedP256Descriptor, SigningHelperError>
InstalledProtectedP256Signer::initialize_after_user_approval() const {
    // Runs under the same time limit as signing, not the one for describing.
    return run_key_operation("initialize", limits_.operation);
}

std::expected<crypto::P256Signature, SigningHelperError>
InstalledProtectedP256Signer::sign_sha256_digest(std::string_view operation,
                                                 std::string_view challenge_ref,
                                                 std::span<const std::uint8_t, 32> digest) const {
    // Purpose and operation together fix the prefix that the challenge reference must have. A
    // mismatch is refused before the helper starts, so the user is not asked to approve it.
    auto prefix = signing_prefix(purpose_, operation);
    if (!prefix || !is_challenge_reference(challenge_ref, *prefix)) {
        return std::unexpected(E::ScopeInvalid);
    }
    auto response = invoke(operation, challenge_ref, digest, limits_.operation);
    if (!response) {
        return std::unexpected(response.error());
    }
    // An answer such as "ready" gets through read_checked_answer, but it does not stand for an
    // approved signature.
    if (response->state != "signed") {
        return std::unexpected(E::DidNotAuthorize);
    }
    auto key = validate_response_policy(*response);
    if (!key) {
        return std::unexpected(key.error());
    }
    // The signature is URL-safe base64 without padding, unlike the public key, which
    // decode_public_key reads with the default alphabet.
    auto bytes = encoding::base64_decode(response->signature, encoding::Base64Alphabet::UrlSafe,
                                         encoding::Padding::Unpadded);
    // A raw P-256 signature is two 32-byte numbers, 64 bytes together. It is verified over the
    // caller's own digest, so a signature made over other data is refused.
    if (!bytes || bytes->size() != 64 || !crypto::p256_verify_digest(*key, digest, *bytes)) {
        return std::unexpected(E::SignatureInvalid);
    }
    // The copy does not check its destination, so it relies on the size test above.
    crypto::P256Signature signature{};
    std::ranges::copy(*bytes, signature.begin());
    return signature;
}

} // namespace corvanthel::host_presence
