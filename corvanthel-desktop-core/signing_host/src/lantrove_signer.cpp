/*
 * Keeps a P-256 software key in the credential store, signs intents with it, and finds the actor
 * keys that the verified installation trusts. The key is loaded or created under one lock, and its
 * public point gives the key reference and public key text placed in signing results. The trust
 * half goes from the home folder to the installation evidence, then to the running program, and
 * from these to the authority binding that holds the actor keys. Its sources are functions in a
 * struct, so a caller can replace them.
 */
#include "corvanthel/signing_host/lantrove_signer.hpp"

#include "corvanthel/account_service_client/installed_authority_binding.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/installation_integrity/broker_launch_agent.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace corvanthel::signing_host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view account_service_folder_name = "AccountService";

// Held from the read of the stored key until a new one is stored; a shorter hold would let two
// threads both find it missing.
std::mutex software_key_creation;

std::string with_prefix(std::string_view prefix, std::string rest) {
    std::string text(prefix);
    text += rest;
    return text;
}

// Accepts just the text that load_or_create writes: 32 bytes as unpadded URL-safe base64, which is
// 43 characters. Whatever fails a step is reported as corrupt and is not replaced by a new key.
std::expected<crypto::P256PrivateKey, std::string> stored_key(const crypto::SecureBuffer& text) {
    auto decoded = encoding::base64_decode(text.view(), encoding::Base64Alphabet::UrlSafe,
                                           encoding::Padding::Unpadded);
    if (!decoded) {
        return std::unexpected(std::string(stored_signer_corrupt));
    }
    // The scalar moves into a SecureBuffer and the decoded copy is wiped before the length check,
    // so the early returns below leave no plain copy in it.
    crypto::SecureBuffer scalar(crypto::Bytes(decoded->data(), decoded->size()));
    crypto::wipe(*decoded);
    if (scalar.size() != 32) {
        return std::unexpected(std::string(stored_signer_corrupt));
    }
    // 43 base64 characters carry 258 bits for a 256-bit scalar, so the last character has two
    // spare bits. Encoding again writes them as zero, and a text that differs from the result is
    // refused.
    std::string again = encoding::base64_encode(scalar.span(), encoding::Base64Alphabet::UrlSafe,
                                                encoding::Padding::Unpadded);
    const bool canonical = again == text.view();
    crypto::wipe(again);
    if (!canonical) {
        return std::unexpected(std::string(stored_signer_corrupt));
    }
    auto key = crypto::p256_private_key_from_scalar(scalar);
    if (!key) {
        return std::unexpected(std::string(stored_signer_corrupt));
    }
    return std::move(*key);
}

// Loops until a draw is a valid scalar and returns an error only when the random source fails. For
// P-256 about one draw in 2^32 is out of range, so a second round is very rare.
std::expected<crypto::P256PrivateKey, std::string> fresh_key() {
    for (;;) {
        auto bytes = crypto::random_bytes(32);
        if (!bytes) {
            return std::unexpected(std::string(randomness_unavailable));
        }
        // A draw outside [1, n-1] is discarded (and wiped with its buffer).
        if (auto key = crypto::p256_private_key_from_scalar(*bytes)) {
            return std::move(*key);
        }
    }
}

std::string decided_at_now() {
    // Rounded down to milliseconds to fit the three fraction digits that are written.
    return rfc3339::format_utc(
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()), 3);
}

} // namespace

std::expected<DesktopLantroveSigner, std::string>
DesktopLantroveSigner::load_or_create(const CredentialStore& store) {
    // Two first uses in this process end with the one key that was stored.
    std::lock_guard lock(software_key_creation);
    auto stored = store.get(credential_service, software_signer_account);
    if (stored) {
        auto key = stored_key(*stored);
        if (!key) {
            return std::unexpected(key.error());
        }
        return from_signing_key(std::move(*key));
    }
    // Only a missing item may lead to a new key. After another read error a key may still be
    // there, and storing a fresh one could replace it and change this signer's identity.
    if (stored.error() != CredentialReadError::Missing) {
        return std::unexpected(std::string(credential_store_locked));
    }
    auto key = fresh_key();
    if (!key) {
        return std::unexpected(key.error());
    }
    std::string encoded = encoding::base64_encode(
        key->scalar.span(), encoding::Base64Alphabet::UrlSafe, encoding::Padding::Unpadded);
    // The encoded text is the private key, so the ordinary string is wiped as soon as the
    // SecureBuffer has been built from it.
    crypto::SecureBuffer text(encoded);
    crypto::wipe(encoded);
    // The new key is used only after it is stored; otherwise the next start would find nothing and
    // create a different one.
    if (!store.set_validated(credential_service, software_signer_account, std::move(text))) {
        return std::unexpected(std::string(credential_store_refused));
    }
    return from_signing_key(std::move(*key));
}

std::expected<DesktopLantroveSigner, std::string> DesktopLantroveSigner::load_or_create() {
    return load_or_create(CredentialStore::keychain());
}

std::expected<DesktopLantroveSigner, std::string>
DesktopLantroveSigner::from_signing_key(crypto::P256PrivateKey key) {
    auto point = crypto::p256_public_key(key);
    if (!point) {
        return std::unexpected(std::string(stored_signer_corrupt));
    }
    DesktopLantroveSigner signer(std::move(key), *point);
    // The reference depends on the public point alone, so the same key has the same reference
    // after each load. The first 12 digest bytes give 24 hex digits, which with the 11-character
    // prefix make 35 characters.
    const auto digest = crypto::sha256(crypto::Bytes(point->data(), point->size()));
    signer.key_ref_ = with_prefix(
        "pk_desktop_", encoding::hex_encode_lower(std::span(digest.data(), std::size_t{12})));
    signer.public_key_ = with_prefix("p256:x963:", encoding::base64_encode(*point));
    return signer;
}

std::expected<LantroveSigningResult, std::string>
DesktopLantroveSigner::sign(const LantroveSigningIntent& intent) const {
    const auto digest = crypto::sha256(canonical_signing_data(intent));
    auto raw = crypto::p256_sign_digest(key_, digest);
    // The fresh signature is verified against the public point kept beside the key, so a signature
    // that does not match the published key never leaves this method.
    if (!raw || !crypto::p256_verify_digest(point_, digest, *raw)) {
        return std::unexpected(std::string(signer_invalid_signature));
    }
    auto der = crypto::p256_signature_to_der(*raw);
    if (!der) {
        return std::unexpected(std::string(signer_invalid_signature));
    }
    // The intent's id and hash tie the result to what was signed. The signature goes out as base64
    // of its DER form, while the check above ran on the raw form.
    return LantroveSigningResult{std::string(signing_result_contract),
                                 "approved",
                                 intent.intent_id,
                                 intent_hash(intent),
                                 key_ref_,
                                 public_key_,
                                 encoding::base64_encode(*der),
                                 decided_at_now()};
}

InstalledTrustSources installed_trust_sources() {
    InstalledTrustSources sources;
    sources.home = []() -> std::expected<fs::path, std::string> {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            return std::unexpected(
                std::string("HOME is required for the Corvanthel broker helper"));
        }
        // A relative home would make the evidence path depend on the current directory.
        if (*home != '/') {
            return std::unexpected(std::string("HOME must be an absolute directory"));
        }
        return fs::path(home);
    };
    sources.verified_installation =
        [](const fs::path& path) -> std::expected<BrokerInstallationEvidence, std::string> {
        auto evidence = BrokerInstallationEvidence::load(path, host_platform_word);
        if (!evidence) {
            return std::unexpected(evidence.error());
        }
        // Loading the evidence is not enough: it is handed out only after the installed copy has
        // been checked against it, for its own foreground path and the broker's launch agent
        // label.
        if (auto installed = evidence->verify_installed(
                host_platform_word, evidence->foreground.path, broker_launch_agent_label);
            !installed) {
            return std::unexpected(installed.error());
        }
        return evidence;
    };
    sources.running_executable = []() -> std::optional<fs::path> {
        std::error_code ec;
        // The error code form keeps a failed read from throwing; it becomes an empty result, which
        // the caller reports as foreground_unavailable.
        auto path = fs::read_symlink("/proc/self/exe", ec);
        if (ec || path.empty()) {
            return std::nullopt;
        }
        return path;
    };
    return sources;
}

std::expected<VerifiedAuthorityBinding, std::string>
installed_authority_binding(const InstalledTrustSources& sources) {
    auto home = sources.home();
    if (!home) {
        return std::unexpected(home.error());
    }
    const fs::path evidence_path = broker_installation_evidence_path(*home);
    auto evidence = sources.verified_installation(evidence_path);
    if (!evidence) {
        return std::unexpected(evidence.error());
    }
    // The "Corvanthel" folder that holds both Broker/ and AccountService/.
    const fs::path broker_folder = evidence_path.parent_path();
    // The root folder is its own parent, so a parent equal to the folder means that nothing lies
    // above it and no sibling folder can be named.
    if (!evidence_path.has_parent_path() || !broker_folder.has_parent_path() ||
        broker_folder.parent_path() == broker_folder) {
        return std::unexpected(std::string(policy_root_unavailable));
    }
    // With the evidence in /h/Corvanthel/Broker, this gives /h/Corvanthel/AccountService.
    const fs::path account_service_folder =
        broker_folder.parent_path() / account_service_folder_name;
    auto running = sources.running_executable();
    if (!running) {
        return std::unexpected(std::string(foreground_unavailable));
    }
    return load_installed_macos_authority_binding(account_service_folder, *running, *evidence);
}

std::expected<VerifiedAuthorityBinding, std::string> installed_authority_binding() {
    return installed_authority_binding(installed_trust_sources());
}

// The installation is verified again on each call and no result is kept here, so a caller that
// asks twice sees changes made in between.
std::expected<TrustedActorKeys, std::string>
trusted_actor_keys(const InstalledTrustSources& sources) {
    auto binding = installed_authority_binding(sources);
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return TrustedActorKeys(binding->actor_keys.begin(), binding->actor_keys.end());
}

std::expected<TrustedActorKeys, std::string> trusted_actor_keys() {
    return trusted_actor_keys(installed_trust_sources());
}

} // namespace corvanthel::signing_host
