/*
 * Seals a portable key bundle under a passphrase into a JSON envelope, and opens such an envelope
 * to compare or import it. Export builds and validates the bundle, draws a salt and a nonce,
 * derives the key and encrypts the canonical bundle with AES-256-GCM. The public descriptor
 * travels in the clear but is bound to the ciphertext as associated data. Opening runs the checks
 * that need no key first, then derives the key, decrypts, and holds the recovered bundle against
 * the descriptor. Comparing and importing both start by opening the envelope, then pass the bundle
 * to the shared import code.
 */
#include "corvanthel/portable_key_vault/encrypted_key_backup.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/secret_residue.hpp"
#include "corvanthel/portable_key_vault/portable_key_import.hpp"
#include "corvanthel/portable_key_vault/portable_key_vault.hpp"

namespace corvanthel::portable_key_vault {

namespace {

constexpr std::size_t backup_salt_size = 16;
// 16 MiB, counted on the decoded bytes with the authentication tag included.
constexpr std::size_t backup_ciphertext_max = 16777216;
// The labels only open the error texts of the base64 check.
constexpr std::string_view backup_salt_label = "backup KDF salt";
constexpr std::string_view backup_iv_label = "backup encryption IV";
constexpr std::string_view backup_ciphertext_label = "backup ciphertext";

std::unexpected<std::string> backup_failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The prefix and at least eight characters of letters, digits, hyphen or underscore.
bool backup_valid_replication_id(std::string_view id) {
    return id.size() >= 12 && id.starts_with("krt_") &&
           std::ranges::all_of(id.substr(4), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

// Accepts just the one protection scheme that export writes. The iteration count must be present,
// which open_encrypted_backup relies on when it dereferences it. Its lower bound keeps a weakened
// envelope out, and its upper bound limits the work an envelope can demand before the passphrase
// is even tested. Memory and parallelism must be absent, because PBKDF2 takes neither.
bool backup_within_policy(const EncryptedBackupEnvelope& envelope) {
    const auto& protection = envelope.protection;
    return envelope.format == envelope_format &&
           backup_valid_replication_id(envelope.replication_id) &&
           rfc3339::valid(envelope.created_at) && protection.kind == backup_protection_kind &&
           protection.algorithm == backup_algorithm && protection.iterations &&
           *protection.iterations >= backup_iterations &&
           *protection.iterations <= backup_iterations_max && !protection.memory_kib &&
           !protection.parallelism;
}

// Wipes a bundle that held private keys on every path out.
struct BackupHeldBundle {
    // Open to its users, so that a finished bundle can be exchanged out and the destructor left
    // with an empty one.
    PortableKeyBundle bundle;
    BackupHeldBundle() = default;
    explicit BackupHeldBundle(PortableKeyBundle held) : bundle(std::move(held)) {}
    ~BackupHeldBundle() { wipe(bundle); }
    BackupHeldBundle(const BackupHeldBundle&) = delete;
    BackupHeldBundle& operator=(const BackupHeldBundle&) = delete;
};

} // namespace

// Built on the first call and shared from then on; the language makes that initialisation happen
// once even with several threads. The three optional members may be missing from the text, and
// backup_within_policy then decides which of them must be there.
const json::Record<EncryptedBackupProtection>& encrypted_backup_protection_schema() {
    static const auto schema = [] {
        json::Record<EncryptedBackupProtection> r("EncryptedBackupProtection");
        r.field("kind", &EncryptedBackupProtection::kind)
            .field("algorithm", &EncryptedBackupProtection::algorithm)
            .field_optional("iterations", &EncryptedBackupProtection::iterations)
            .field_optional("memoryKib", &EncryptedBackupProtection::memory_kib)
            .field_optional("parallelism", &EncryptedBackupProtection::parallelism)
            .field("salt", &EncryptedBackupProtection::salt);
        return r;
    }();
    return schema;
}

json::DecodeResult decode_json(const json::Value& value, EncryptedBackupProtection& out) {
    return encrypted_backup_protection_schema().read_into(value, out);
}

// Absent optional members are left out rather than written as null.
json::OrderedValue encode_json(const EncryptedBackupProtection& in) {
    // The members follow the schema's order, with the salt last.
    json::OrderedValue out = json::OrderedValue::object();
    out["kind"] = in.kind;
    out["algorithm"] = in.algorithm;
    if (in.iterations) {
        out["iterations"] = *in.iterations;
    }
    if (in.memory_kib) {
        out["memoryKib"] = *in.memory_kib;
    }
    if (in.parallelism) {
        out["parallelism"] = *in.parallelism;
    }
    out["salt"] = in.salt;
    return out;
}

// The envelope's members, all of them required. The names are the stored format, so renaming one
// would make existing backups unreadable.
const json::Record<EncryptedBackupEnvelope>& encrypted_backup_envelope_schema() {
    static const auto schema = [] {
        json::Record<EncryptedBackupEnvelope> r("EncryptedBackupEnvelope");
        r.field("format", &EncryptedBackupEnvelope::format)
            .field("replicationId", &EncryptedBackupEnvelope::replication_id)
            .field("bundleDescriptor", &EncryptedBackupEnvelope::bundle_descriptor)
            .field("protection", &EncryptedBackupEnvelope::protection)
            .field("createdAt", &EncryptedBackupEnvelope::created_at)
            .field("associatedData", &EncryptedBackupEnvelope::associated_data)
            .field("iv", &EncryptedBackupEnvelope::iv)
            .field("ciphertext", &EncryptedBackupEnvelope::ciphertext);
        return r;
    }();
    return schema;
}

// Gives an empty text when the writer fails, which export_encrypted_backup takes as its sign of
// failure.
std::string write_envelope(const EncryptedBackupEnvelope& envelope) {
    std::string text;
    // The writer appends through a reference, so the text is declared before it and outlives it.
    json::TextWriter w([&text](std::string_view chunk) { text.append(chunk); });
    encrypted_backup_envelope_schema().write_to(w, envelope);
    if (!w.finish()) {
        return {};
    }
    return text;
}

// Counts characters rather than bytes, from 12 to 1024 inclusive, by leaving out UTF-8
// continuation bytes, whose top two bits are 10. An é is stored as C3 A9: C3 masked with C0 gives
// C0 and counts, A9 gives 80 and does not. Twelve of them are 24 bytes but 12 characters, just
// enough.
std::expected<void, std::string> check_backup_passphrase(std::string_view passphrase) {
    const auto characters = std::ranges::count_if(
        passphrase, [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; });
    if (characters < 12 || characters > 1024) {
        return backup_failure(passphrase_length_invalid);
    }
    return {};
}

// The standard derivation, used when the environment supplies none. It puts no bounds on the
// iteration count; on opening, the policy check has already done so.
std::expected<crypto::SecureBuffer, std::string>
derive_pbkdf2_backup_key(std::string_view passphrase, crypto::Bytes salt,
                         std::uint32_t iterations) {
    // A view of the passphrase's own bytes, so no further copy of it is made here.
    const crypto::Bytes password(reinterpret_cast<const std::uint8_t*>(passphrase.data()),
                                 passphrase.size());
    auto key = crypto::pbkdf2_hmac_sha256(password, salt, iterations, crypto::aes256_gcm_key_size);
    if (!key) {
        return backup_failure(backup_decryption_setup_failed);
    }
    return std::move(*key);
}

// Builds the text that AES-GCM authenticates along with the ciphertext. Export seals with it, and
// decode_encrypted_backup builds it again from the envelope's visible fields, so equal fields must
// give equal bytes. The members come out as bundleDescriptor, format, invitationId, protectionKind
// and replicationId, whatever the order of the assignments below.
std::expected<std::string, std::string>
replication_associated_data(std::string_view format, std::string_view replication_id,
                            const PortableKeyBundleDescriptor& descriptor,
                            std::string_view protection_kind) {
    // A Value keeps members in byte order, which is the canonical form.
    json::Value data = json::Value::object();
    // Adding, dropping or renaming a member here, or in the lines below, changes the text and
    // makes backups already written fail the comparison.
    data["bundleDescriptor"] = json::Value{
        {"bundleId", descriptor.bundle_id},
        {"createdAt", descriptor.created_at},
        {"sourceHostRef", descriptor.source_host_ref},
        {"includesSeed", descriptor.includes_seed},
        {"keyCount", descriptor.key_count},
        {"keyRefs", descriptor.key_refs},
    };
    data["format"] = format;
    data["invitationId"] = "";
    data["protectionKind"] = protection_kind;
    data["replicationId"] = replication_id;
    auto text = json::write_compact(data);
    if (!text) {
        return backup_failure(backup_metadata_not_encoded);
    }
    return std::move(*text);
}

// Accepts a text only if it is the one standard encoding of its bytes and their number lies from
// min to max, both included. Encoding the result again exposes other spellings: "AB==" carries the
// byte 00 with a stray low bit, and that byte encodes as "AA==", so the text is refused.
std::expected<std::vector<std::uint8_t>, std::string>
decode_canonical_base64_range(std::string_view text, std::size_t min, std::size_t max,
                              std::string_view label) {
    auto decoded = encoding::base64_decode(text);
    if (!decoded) {
        return std::unexpected(fmt::format("{} is not valid base64", label));
    }
    if (decoded->size() < min || decoded->size() > max ||
        encoding::base64_encode(*decoded) != text) {
        return std::unexpected(fmt::format("{} is not canonical or has an invalid size", label));
    }
    return std::move(*decoded);
}

// Does all the checking that needs no passphrase, from cheap to detailed: size, JSON, format,
// schema, policy, descriptor, field sizes and associated data. Success shows a well-formed and
// consistent envelope; only the decryption in open_encrypted_backup shows that it is genuine.
std::expected<EncryptedBackupEnvelope, std::string> decode_encrypted_backup(std::string_view text) {
    // Tested before parsing, so an oversized text costs no parsing work.
    if (text.size() > backup_envelope_limit) {
        return backup_failure(backup_too_large);
    }
    // A plaintext bundle given in its place holds keys.
    auto parsed = json::parse_secret(text, {.duplicates = json::Duplicates::Refuse});
    if (!parsed) {
        return backup_failure(backup_json_invalid);
    }
    // Looked at before the schema, so that someone who picks a plaintext bundle is told so instead
    // of getting a general error about the envelope. The string test must come before get_ref,
    // which needs a string value.
    if (const json::Value* format = json::member(**parsed, "format");
        format != nullptr && format->is_string() &&
        format->get_ref<const std::string&>() == bundle_format) {
        return backup_failure(plaintext_bundle_refused);
    }
    auto envelope = encrypted_backup_envelope_schema().read(**parsed);
    if (!envelope) {
        return backup_failure(backup_envelope_invalid);
    }
    if (!backup_within_policy(*envelope)) {
        return backup_failure(backup_outside_policy);
    }
    if (auto valid = validate_public_descriptor(envelope->bundle_descriptor); !valid) {
        return std::unexpected(valid.error());
    }
    // The decoded salt, nonce and ciphertext are dropped after these checks, as the envelope keeps
    // the texts; open_encrypted_backup decodes them again for use.
    if (auto salt = decode_canonical_base64_range(envelope->protection.salt, backup_salt_size,
                                                  backup_salt_size, backup_salt_label);
        !salt) {
        return std::unexpected(salt.error());
    }
    if (auto iv = decode_canonical_base64_range(envelope->iv, crypto::aes256_gcm_nonce_size,
                                                crypto::aes256_gcm_nonce_size, backup_iv_label);
        !iv) {
        return std::unexpected(iv.error());
    }
    if (auto sealed =
            decode_canonical_base64_range(envelope->ciphertext, crypto::aes256_gcm_tag_size,
                                          backup_ciphertext_max, backup_ciphertext_label);
        !sealed) {
        return std::unexpected(sealed.error());
    }
    // Built from the fields the reader will see, not taken from the envelope's own copy. An edited
    // descriptor or id therefore no longer matches the stored text, and if the stored text is
    // edited to suit, the GCM tag fails later.
    auto expected =
        replication_associated_data(envelope->format, envelope->replication_id,
                                    envelope->bundle_descriptor, envelope->protection.kind);
    if (!expected) {
        return std::unexpected(expected.error());
    }
    if (*expected != envelope->associated_data) {
        return backup_failure(backup_not_authenticated);
    }
    return std::move(*envelope);
}

// The environment may replace the derivation. Its result can have any length, so both callers test
// the key size before they use the key.
VaultResult<crypto::SecureBuffer>
DesktopPortableKeyVault::derive_backup_key(std::string_view passphrase, crypto::Bytes salt,
                                           std::uint32_t iterations) const {
    if (environment_.derive_backup_key) {
        return environment_.derive_backup_key(passphrase, salt, iterations);
    }
    return derive_pbkdf2_backup_key(passphrase, salt, iterations);
}

// Runs from passphrase to sealed text and returns the descriptor beside the envelope. Each failure
// leaves before any envelope text exists, and the plaintext bundle is wiped on the way out.
VaultResult<EncryptedBackupExport> DesktopPortableKeyVault::export_encrypted_backup(
    const std::vector<std::string>& key_refs, bool include_seed, std::string_view source_host_ref,
    bool high_risk_confirmed, std::string_view passphrase) const {
    // The key derivation and the sealing copy the passphrase and the keys through
    // this thread's stack and registers.
    const SecretResidueGuard residue;
    // Tested first, so a passphrase of the wrong length is refused before the vault is read.
    if (auto valid = check_backup_passphrase(passphrase); !valid) {
        return std::unexpected(valid.error());
    }
    // The last argument asks for no destination secret, which belongs to device transfers and not
    // to backups.
    auto built =
        build_export_bundle(key_refs, include_seed, source_host_ref, high_risk_confirmed, false);
    if (!built) {
        return std::unexpected(built.error());
    }
    BackupHeldBundle held(std::move(*built));
    PortableKeyBundleDescriptor descriptor = bundle_descriptor(held.bundle);
    // The same test that opening applies, so a bundle that could not be restored is not sealed in
    // the first place.
    if (auto valid = validate_bundle(held.bundle); !valid) {
        return std::unexpected(valid.error());
    }
    if (held.bundle.destination_confirmation_secret) {
        return backup_failure(backup_carries_transfer_secret);
    }
    // Fresh for each export. The salt gives the same passphrase a different key each time, and a
    // GCM nonce must not be used twice with one key.
    std::array<std::uint8_t, backup_salt_size> salt{};
    std::array<std::uint8_t, crypto::aes256_gcm_nonce_size> nonce{};
    if (!fill_random(salt) || !fill_random(nonce)) {
        return backup_failure(randomness_unavailable);
    }
    auto replication = random_hex(16);
    if (!replication) {
        return std::unexpected(replication.error());
    }
    EncryptedBackupEnvelope envelope;
    envelope.format = std::string(envelope_format);
    envelope.replication_id = "krt_" + *replication;
    envelope.bundle_descriptor = descriptor;
    envelope.protection = {
        .kind = std::string(backup_protection_kind),
        .algorithm = std::string(backup_algorithm),
        .iterations = backup_iterations,
        .memory_kib = std::nullopt,
        .parallelism = std::nullopt,
        .salt = encoding::base64_encode(salt),
    };
    // Needs the format, the id and the protection kind set above, and must be ready before
    // sealing, since the tag covers it.
    auto associated = replication_associated_data(envelope.format, envelope.replication_id,
                                                  descriptor, envelope.protection.kind);
    if (!associated) {
        return std::unexpected(associated.error());
    }
    envelope.associated_data = std::move(*associated);
    // The canonical form in a buffer for secrets, as this text holds the private keys.
    auto plaintext = canonical_json(held.bundle);
    if (!plaintext) {
        return std::unexpected(plaintext.error());
    }
    auto key = derive_backup_key(passphrase, salt, backup_iterations);
    if (!key) {
        return std::unexpected(key.error());
    }
    if (key->size() != crypto::aes256_gcm_key_size) {
        return backup_failure(backup_encryption_setup_failed);
    }
    // Points into the envelope's own string, which must stay unchanged until the sealing is done.
    const crypto::Bytes associated_bytes(
        reinterpret_cast<const std::uint8_t*>(envelope.associated_data.data()),
        envelope.associated_data.size());
    auto sealed = crypto::aes256_gcm_encrypt(*key, nonce, *plaintext, associated_bytes);
    if (!sealed) {
        return backup_failure(backup_not_sealed);
    }
    // The envelope's own time, separate from the bundle's creation time in the descriptor.
    envelope.created_at = now_text();
    envelope.iv = encoding::base64_encode(nonce);
    envelope.ciphertext = encoding::base64_encode(*sealed);
    std::string text = write_envelope(envelope);
    if (text.empty()) {
        return backup_failure(backup_envelope_not_encoded);
    }
    // The envelope took a copy of the descriptor earlier, so this one can be moved out.
    return EncryptedBackupExport{std::move(descriptor), std::move(text)};
}

// Returns a validated bundle with private keys in it, which the caller must wipe; the callers here
// put it in a BackupHeldBundle at once.
VaultResult<PortableKeyBundle>
DesktopPortableKeyVault::open_encrypted_backup(std::string_view envelope_json,
                                               std::string_view passphrase) const {
    const SecretResidueGuard residue;
    if (auto valid = check_backup_passphrase(passphrase); !valid) {
        return std::unexpected(valid.error());
    }
    auto envelope = decode_encrypted_backup(envelope_json);
    if (!envelope) {
        return std::unexpected(envelope.error());
    }
    auto salt = decode_canonical_base64_range(envelope->protection.salt, backup_salt_size,
                                              backup_salt_size, backup_salt_label);
    auto nonce = decode_canonical_base64_range(envelope->iv, crypto::aes256_gcm_nonce_size,
                                               crypto::aes256_gcm_nonce_size, backup_iv_label);
    auto sealed = decode_canonical_base64_range(envelope->ciphertext, crypto::aes256_gcm_tag_size,
                                                backup_ciphertext_max, backup_ciphertext_label);
    // Reports the first of the three that failed, in the order salt, nonce, ciphertext.
    if (!salt || !nonce || !sealed) {
        return std::unexpected(!salt ? salt.error() : !nonce ? nonce.error() : sealed.error());
    }
    // The count is present and within bounds, because decode_encrypted_backup refuses an envelope
    // where it is not.
    auto key = derive_backup_key(passphrase, *salt, *envelope->protection.iterations);
    if (!key) {
        return std::unexpected(key.error());
    }
    if (key->size() != crypto::aes256_gcm_key_size) {
        return backup_failure(backup_decryption_setup_failed);
    }
    const crypto::Bytes associated_bytes(
        reinterpret_cast<const std::uint8_t*>(envelope->associated_data.data()),
        envelope->associated_data.size());
    // GCM gives one answer for a wrong key and for changed data, so a wrong passphrase and a
    // modified file share one error. No plaintext is used unless the tag matches.
    auto plaintext = crypto::aes256_gcm_decrypt(*key, *nonce, *sealed, associated_bytes);
    if (!plaintext) {
        return backup_failure(backup_passphrase_or_modified);
    }
    auto read = read_portable_key_bundle(plaintext->view());
    if (!read) {
        return backup_failure(backup_payload_invalid);
    }
    // Held from here on, so the failures below wipe the keys too.
    BackupHeldBundle held(std::move(*read));
    if (auto valid = validate_bundle(held.bundle); !valid) {
        return std::unexpected(valid.error());
    }
    if (held.bundle.destination_confirmation_secret) {
        return backup_failure(backup_contains_transfer_secret);
    }
    // The descriptor shown in the clear must describe what was actually sealed, otherwise a user
    // would review one set of keys and import another.
    if (auto matches = validate_descriptor(envelope->bundle_descriptor, held.bundle); !matches) {
        return std::unexpected(matches.error());
    }
    // Takes the bundle out and leaves an empty one for the destructor to wipe.
    return std::exchange(held.bundle, {});
}

// Previews an import without changing the vault. The hash and the confirmation text in the result
// are what import_encrypted_backup_merge_only expects back.
VaultResult<KeyImportComparison>
DesktopPortableKeyVault::compare_encrypted_backup_json(std::string_view envelope_json,
                                                       std::string_view passphrase) const {
    auto opened = open_encrypted_backup(envelope_json, passphrase);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    BackupHeldBundle held(std::move(*opened));
    auto read = read_state();
    if (!read) {
        return std::unexpected(read.error());
    }
    auto comparison = compare_bundle_against_state(held.bundle, *read);
    // The comparison holds its own strings, so the vault copy can go before it is returned,
    // whether comparing succeeded or not.
    wipe(*read);
    return comparison;
}

// Opens the envelope afresh instead of keeping the bundle from the preview; the reviewed
// descriptor and hash tie the two steps together.
VaultResult<KeyImportReceipt> DesktopPortableKeyVault::import_encrypted_backup_merge_only(
    std::string_view envelope_json, std::string_view passphrase,
    const PortableKeyBundleDescriptor& reviewed_descriptor, std::string_view reviewed_hash,
    const std::vector<std::string>& acknowledgements, std::string_view confirmation_text) const {
    auto opened = open_encrypted_backup(envelope_json, passphrase);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    BackupHeldBundle held(std::move(*opened));
    // The final false marks an ordinary import: acknowledged conflicts are skipped instead of
    // refused, and the merge draws the receipt id itself.
    return import_bundle_merge_only(held.bundle, reviewed_descriptor, reviewed_hash,
                                    acknowledgements, confirmation_text, false);
}

} // namespace corvanthel::portable_key_vault
