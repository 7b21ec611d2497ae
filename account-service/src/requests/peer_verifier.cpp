/*
 * Decides which application is on the other end of a local connection. MacOsPeerVerifier::verify
 * goes from the socket to the process, its open executable and its code signature, then to the
 * listed identity with the signature's identifier, and hands the evidence to verify_peer for the
 * policy's decision. Refusals of a peer share one Unauthorized error, so it does not tell which
 * step failed. The list itself is read from JSON, and the application instance id is either
 * derived by hashing or resolved through an identity anchor.
 */
#include "corvanthel/account_service/requests/peer_verifier.hpp"

#include <unistd.h>

#include <filesystem>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/platform/peer_credentials.hpp"

namespace corvanthel::account_service {

namespace {

// This word goes into the hash behind derived instance ids, so another value would give the same
// installation another id.
constexpr std::string_view mac_os = host_platform_word;

std::unexpected<VaultError> peer_refused() {
    return std::unexpected(VaultError(VaultError::Kind::Unauthorized));
}

// Either letter case is accepted, which is why verify compares digests without regard to case.
bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (char c : text) {
        bool digit = c >= '0' && c <= '9';
        bool lower = c >= 'a' && c <= 'f';
        bool upper = c >= 'A' && c <= 'F';
        if (!digit && !lower && !upper) {
            return false;
        }
    }
    return true;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Adding 32 turns 'A' (65) into 'a' (97). Other bytes stay as they are, and the locale
        // plays no part.
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

// Compares names component by component, so "/a//b" and "/a/b/" both match "/a/b". Nothing is
// looked up on disk: links and ".." are not resolved.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto ia = a.begin(), ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        if (ia->native() != ib->native()) {
            return false;
        }
    }
    // Empty components come from trailing separators, which name the same path.
    while (ia != a.end() && ia->empty()) {
        ++ia;
    }
    while (ib != b.end() && ib->empty()) {
        ++ib;
    }
    return ia == a.end() && ib == b.end();
}

// With a repeated application id the first entry wins. verify and listed_app_instance_id both
// search through here, so they settle on the same entry. The pointer leads into the vector and is
// good only while that vector stays unchanged.
const MacOsExecutableIdentity* first_listed(const std::vector<MacOsExecutableIdentity>& identities,
                                            std::string_view application_id) {
    for (const auto& identity : identities) {
        if (identity.application_id == application_id) {
            return &identity;
        }
    }
    return nullptr;
}

} // namespace

std::string_view platform_word(PlatformKind kind) {
    switch (kind) {
    case PlatformKind::MacOs:
        return host_platform_word;
    case PlatformKind::Windows:
        return "windows";
    case PlatformKind::Linux:
        return "linux";
    }
    return host_platform_word;
}

std::expected<VerifiedCaller, VaultError> verify_peer(const TrustedApplicationPolicy& policy,
                                                      const PlatformPeerEvidence& evidence) {
    // The policy is not consulted until the process, signature and executable checks are all
    // marked as done.
    if (!evidence.process_checked || !evidence.signature_checked || !evidence.executable_checked) {
        return peer_refused();
    }
    VerifiedCaller caller{std::string(platform_word(evidence.platform)), evidence.application_id,
                          evidence.app_instance_id, evidence.signer_identity};
    if (!policy.verify(caller)) {
        return peer_refused();
    }
    return caller;
}

std::expected<std::vector<MacOsExecutableIdentity>, json::JsonError>
read_macos_executable_identities(std::string_view bytes) {
    // The record is built on the first call and reused. The two members with defaults may be
    // absent, but an entry that has an identity anchor needs its executable too, which
    // listed_app_instance_id enforces.
    static const json::Record<MacOsExecutableIdentity> record = [] {
        json::Record<MacOsExecutableIdentity> r("MacOsExecutableIdentity");
        r.field("sha256", &MacOsExecutableIdentity::sha256)
            .field("applicationId", &MacOsExecutableIdentity::application_id)
            .field("installationIdentity", &MacOsExecutableIdentity::installation_identity)
            .field_or_default("executable", &MacOsExecutableIdentity::executable)
            .field_or_default("identityAnchor", &MacOsExecutableIdentity::identity_anchor);
        return r;
    }();
    auto value = json::parse(bytes, {.duplicates = json::Duplicates::Refuse});
    if (!value) {
        return std::unexpected(value.error());
    }
    return json::read_list(record, *value);
}

// Hashes a fixed tag followed by the four parts, each part preceded by a zero byte. The result is
// the prefix and the lower-case hex digest. A change to the tag, the order or the separators would
// change the id of installations already known by it.
std::string derived_app_instance_id(std::string_view platform, std::string_view application_id,
                                    std::string_view installation_identity,
                                    std::string_view executable_path) {
    crypto::Sha256 hasher;
    const char zero = '\0';
    hasher.update(std::string_view("corvanthel.desktop.app-installation.v2"));
    for (std::string_view part : {platform, application_id, installation_identity}) {
        // The separator keeps neighbouring parts apart: without it "ab" then "c" would hash the
        // same as "a" then "bc".
        hasher.update(std::string_view(&zero, 1));
        hasher.update(part);
    }
    hasher.update(std::string_view(&zero, 1));
    hasher.update(executable_path);
    return "desktop-instance-" + encoding::hex_encode_lower(hasher.finish());
}

std::expected<MacOsPeerVerifier, VaultError>
MacOsPeerVerifier::create(TrustedApplicationPolicy policy,
                          std::vector<MacOsExecutableIdentity> identities,
                          std::shared_ptr<const platform::CodeSignatures> signatures) {
    // verify dereferences the signatures pointer and searches the list without further checks, so
    // both are settled here.
    if (identities.empty() || !signatures) {
        return peer_refused();
    }
    // One malformed entry refuses the whole list, so a verifier exists only with full digests and
    // non-empty ids.
    for (const auto& identity : identities) {
        if (!is_hex_digest(identity.sha256) || identity.application_id.empty() ||
            identity.installation_identity.empty()) {
            return peer_refused();
        }
    }
    return MacOsPeerVerifier(std::move(policy), std::move(identities), std::move(signatures));
}

std::expected<VerifiedCaller, VaultError> MacOsPeerVerifier::verify(int connection_fd) const {
    // The process that connected, as a handle: what is read about it under its
    // id below counts only if that process still runs once it has been read.
    auto peer = platform::peer_process(connection_fd);
    // The peer must run as the same effective user as this service.
    if (!peer || peer->credentials.uid != ::geteuid()) {
        return peer_refused();
    }

    // The executable is opened once: the bytes hashed below are the bytes running.
    auto executable = platform::open_process_executable(peer->credentials.pid);
    if (!executable) {
        return peer_refused();
    }
    // A signed executable says nothing of a library loaded beside it.
    if (!platform::check_process_code(peer->credentials.pid, executable->file.get()) ||
        !platform::process_still_running(peer->process.get())) {
        // The liveness test comes after the last use of the process id. Had the process exited and
        // its id been reused, the executable opened above could belong to a different process.
        return peer_refused();
    }
    const std::string path = executable->path.string();

    // One read of the running file serves the signature and the listed digest.
    auto signature = signatures_->verify_running(executable->path, executable->file.get());
    if (!signature) {
        return peer_refused();
    }
    // The application id comes from the signature of the running file, not from anything the peer
    // sends.
    const std::string& identifier = signature->identifier;

    const MacOsExecutableIdentity* listed = first_listed(identities_, identifier);
    if (listed == nullptr) {
        return peer_refused();
    }

    // A signature with the right identifier is not enough: the file must also have the listed
    // digest, so a different build of the same application is refused until it is listed.
    if (!equal_ignoring_ascii_case(signature->sha256_hex, listed->sha256)) {
        return peer_refused();
    }

    auto app_instance_id = listed_app_instance_id(identities_, identifier, executable->path);
    if (!app_instance_id) {
        return peer_refused();
    }

    // The three flags can be set outright because the returns above have already dealt with each
    // failure. The signer identity is taken from the listed entry, and verify_peer still puts the
    // whole to the policy.
    return verify_peer(policy_, PlatformPeerEvidence{
                                    .platform = PlatformKind::MacOs,
                                    .process_checked = true,
                                    .signature_checked = true,
                                    .executable_checked = true,
                                    .application_id = identifier,
                                    .app_instance_id = std::move(*app_instance_id),
                                    .signer_identity = listed->installation_identity,
                                });
}

std::optional<std::string>
listed_app_instance_id(const std::vector<MacOsExecutableIdentity>& identities,
                       std::string_view application_id, const std::filesystem::path& executable) {
    const MacOsExecutableIdentity* listed = first_listed(identities, application_id);
    if (listed == nullptr) {
        return std::nullopt;
    }
    // Without an anchor the executable's path is part of the hash, so the same application started
    // from another path gets another id.
    if (!listed->identity_anchor) {
        return derived_app_instance_id(mac_os, application_id, listed->installation_identity,
                                       executable.string());
    }
    // With an anchor the path is not hashed but must match the listed one. An entry that lists no
    // executable can't match, and verify then refuses the peer.
    if (!listed->executable ||
        !same_path_components(std::filesystem::path(*listed->executable), executable)) {
        return std::nullopt;
    }
    auto anchored =
        listed->identity_anchor->resolve(mac_os, application_id, listed->installation_identity);
    if (!anchored) {
        return std::nullopt;
    }
    return std::move(*anchored);
}

} // namespace corvanthel::account_service
