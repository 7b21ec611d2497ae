/*
 * Creates, stores, reloads and uses a P-256 signing key, one for each service and app instance.
 * The store holds the private scalar as URL-safe unpadded base64, and the public point is derived
 * again on each load. Creation reads the store, takes a lock file, reads again and only then draws
 * and writes a new key, so two processes starting together settle on one key. Apart from the
 * challenge hash, failures come back as GatewayProofUnavailable.
 */
#include "corvanthel/gateway_enrollment/gateway_key.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace corvanthel {
namespace {

using encoding::Base64Alphabet;
using encoding::Padding;

DesktopCoreError unavailable() {
    return DesktopCoreError(DesktopCoreError::Kind::GatewayProofUnavailable);
}

// Has three outcomes: an error, an empty optional when the store reports Missing, or the decoded
// key. Only Missing may count as "no key", because the caller answers that by writing a new one;
// treating a refused read or undecodable text the same way would replace an existing key.
std::expected<std::optional<GatewaySigningKey>, DesktopCoreError>
read_stored(const CredentialStore& store, std::string_view service, std::string_view instance) {
    if (!is_identifier(service) || !is_identifier(instance)) {
        return std::unexpected(unavailable());
    }
    auto stored = store.get(service, gateway_key_account(instance));
    if (!stored) {
        if (stored.error() == CredentialReadError::Missing) {
            return std::optional<GatewaySigningKey>{};
        }
        return std::unexpected(unavailable());
    }
    auto key = decode_gateway_signing_key(stored->view());
    if (!key) {
        return std::unexpected(key.error());
    }
    return std::optional<GatewaySigningKey>(std::move(*key));
}

// One lock file per (service, instance) in the user's private state folder.
std::expected<ScopedFileLock, DesktopCoreError> creation_lock(std::string_view service,
                                                              std::string_view instance) {
    const char* home = std::getenv("HOME");
    // An empty HOME would make the path below relative, and processes in different working
    // directories would then lock different files.
    if (home == nullptr || *home == '\0') {
        return std::unexpected(unavailable());
    }
    const std::filesystem::path support =
        std::filesystem::path(home) / "Library" / "Application Support" / "Corvanthel";
    const std::filesystem::path folder = support / "GatewayKeyLocks";
    std::error_code ignored;
    // The error is ignored on purpose: the outcome of ensure_private_directory on the inner folder
    // decides whether to go on.
    std::filesystem::create_directories(support, ignored);
    if (!ensure_private_directory(folder)) {
        return std::unexpected(unavailable());
    }
    // The newline keeps pairs apart that would otherwise join to the same text, such as "ab" with
    // "c" and "a" with "bc". Hashing gives a file name of fixed length whatever the ids contain.
    std::string name = std::string(service);
    name += '\n';
    name += instance;
    // With 400 attempts and a 25 ms pause, a caller waits roughly 10 seconds for another holder
    // before giving up.
    auto lock = ScopedFileLock::acquire(folder / (sha256_hex(name) + ".lock"),
                                        {.attempts = 400, .pause = std::chrono::milliseconds(25)});
    if (!lock) {
        return std::unexpected(unavailable());
    }
    return std::move(*lock);
}

// Pairs a key with the stored form of the same scalar, so the caller can write the text and return
// the key without encoding it again.
struct FreshKey {
    GatewaySigningKey key;
    crypto::SecureBuffer stored_text;
};

std::expected<FreshKey, DesktopCoreError> fresh_key() {
    crypto::SecureBuffer scalar(32);
    for (;;) {
        if (!crypto::fill_random(scalar.span())) {
            return std::unexpected(unavailable());
        }
        // A draw of zero or not below the group order is thrown away.
        if (auto key = gateway_key_from_scalar(scalar)) {
            // The 32 bytes become 43 characters without padding. The plain string is copied into a
            // SecureBuffer before being wiped, so the encoded secret does not linger in ordinary
            // memory.
            std::string text =
                encoding::base64_encode(scalar.span(), Base64Alphabet::UrlSafe, Padding::Unpadded);
            crypto::SecureBuffer stored_text{std::string_view(text)};
            crypto::wipe(text);
            return FreshKey{std::move(*key), std::move(stored_text)};
        }
    }
}

} // namespace

// The signature is converted to DER and then to base64, with alphabet and padding left to the
// encoder's defaults, unlike the stored scalar, which names both.
std::expected<std::string, DesktopCoreError> GatewaySigningKey::sign(std::string_view text) const {
    auto signature = crypto::p256_sign_message(key_, crypto::bytes_of(text));
    if (!signature) {
        return std::unexpected(unavailable());
    }
    auto der = crypto::p256_signature_to_der(*signature);
    if (!der) {
        return std::unexpected(unavailable());
    }
    return encoding::base64_encode(*der);
}

// Rejects a scalar that cannot be a private key, which fresh_key relies on to discard bad draws.
// The public point is computed once here and kept with the key.
std::expected<GatewaySigningKey, DesktopCoreError> gateway_key_from_scalar(crypto::Bytes scalar) {
    auto key = crypto::p256_private_key_from_scalar(scalar);
    if (!key) {
        return std::unexpected(unavailable());
    }
    auto point = crypto::p256_public_key(*key);
    if (!point) {
        return std::unexpected(unavailable());
    }
    return GatewaySigningKey(std::move(*key), *point);
}

std::expected<GatewaySigningKey, DesktopCoreError>
decode_gateway_signing_key(std::string_view text) {
    auto bytes = encoding::base64_decode(text, Base64Alphabet::UrlSafe, Padding::Unpadded);
    if (!bytes) {
        return std::unexpected(unavailable());
    }
    crypto::SecureBuffer scalar{crypto::Bytes(*bytes)};
    // The decoded bytes are wiped once copied, and before the checks below, so the early return
    // leaves no plain copy behind.
    crypto::wipe(*bytes);
    // Encoding the scalar again must reproduce the text exactly, so one key has just one accepted
    // spelling. 43 characters carry 258 bits for a 256-bit scalar, and the two spare bits could
    // otherwise differ unnoticed.
    if (scalar.size() != 32 || encoding::base64_encode(scalar.span(), Base64Alphabet::UrlSafe,
                                                       Padding::Unpadded) != text) {
        return std::unexpected(unavailable());
    }
    return gateway_key_from_scalar(scalar);
}

std::string gateway_public_key(const GatewaySigningKey& key) {
    return std::string(gateway_public_key_prefix) + encoding::base64_encode(key.public_point());
}

std::string gateway_key_account(std::string_view app_instance_id) {
    return std::string(gateway_key_account_prefix) + std::string(app_instance_id);
}

// The first read takes no lock, so a start with a stored key never touches the lock folder.
std::expected<GatewaySigningKey, DesktopCoreError>
load_or_create_gateway_signing_key_in(const CredentialStore& store, std::string_view service,
                                      std::string_view app_instance_id) {
    auto stored = read_stored(store, service, app_instance_id);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    if (*stored) {
        return std::move(**stored);
    }
    // Read again under the lock: another first use may have stored its key meanwhile.
    auto lock = creation_lock(service, app_instance_id);
    // The lock lives until this function returns, so the second read and the write both happen
    // while it is held. Releasing it sooner would let another process write a different key in
    // between.
    if (!lock) {
        return std::unexpected(lock.error());
    }
    stored = read_stored(store, service, app_instance_id);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    if (*stored) {
        return std::move(**stored);
    }
    auto fresh = fresh_key();
    if (!fresh) {
        return std::unexpected(fresh.error());
    }
    // A key that could not be stored is not returned, since the next start would not find it and
    // would create another.
    if (auto written = store.set_validated(service, gateway_key_account(app_instance_id),
                                           std::move(fresh->stored_text));
        !written) {
        return std::unexpected(unavailable());
    }
    return std::move(fresh->key);
}

std::expected<GatewaySigningKey, DesktopCoreError>
load_existing_gateway_signing_key_from(const CredentialStore& store, std::string_view service,
                                       std::string_view app_instance_id) {
    auto stored = read_stored(store, service, app_instance_id);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    // Here a missing key is an error, and this path neither creates one nor takes the lock.
    if (!*stored) {
        return std::unexpected(unavailable());
    }
    return std::move(**stored);
}

// Returns the SHA-256 of 32 random bytes as 64 lowercase hex characters. The draw itself is not
// returned, so only its hash leaves this function.
std::expected<std::string, DesktopCoreError> fresh_bootstrap_challenge_hash() {
    crypto::SecureBuffer draw(32);
    if (!crypto::fill_random(draw.span())) {
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidAlignmentBootstrap));
    }
    return encoding::hex_encode_lower(crypto::sha256(draw.span()));
}

} // namespace corvanthel
