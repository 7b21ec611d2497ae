// The portable key vault: the user's portable secp256k1 keys and an optional
// recovery phrase, kept as one JSON document in one keychain item. Every
// operation reads the whole document, works on its copy and, when it changes
// something, writes the whole document back as its last step, so a failure
// leaves the stored vault as it was.
//
// Changing operations hold `portable_key_vault_changes()` from their read to
// their write, so two changes never interleave and neither is lost; reading
// operations take no lock. Other code that rewrites the vault item takes the
// same lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/portable_key_vault/device_transfer_import.hpp"
#include "corvanthel/portable_key_vault/encrypted_key_backup.hpp"
#include "corvanthel/portable_key_vault/portable_key_import.hpp"
#include "corvanthel/portable_key_vault/portable_key_records.hpp"

namespace corvanthel::portable_key_vault {

inline constexpr std::string_view vault_service = "com.tessiverde.desktop.corvanthel";
inline constexpr std::string_view vault_account = "lantrove-portable-key-vault-v1";
inline constexpr std::string_view vault_format = "corvanthel-lantrove-native-portable-vault-v1";
inline constexpr std::string_view seed_format = "corvanthel-mnemonic-v1";
inline constexpr std::string_view derivation_path_prefix = "cvl-mnemonic/";
inline constexpr std::string_view signature_algorithm = "ECDSA_SECP256K1_COMPACT_SHA256";
inline constexpr std::size_t vault_key_limit = 512;

// Messages of the vault, given to the front end unchanged.
inline constexpr std::string_view store_unavailable = "the OS credential store is unavailable";
inline constexpr std::string_view store_locked = "the OS credential store is locked or unavailable";
inline constexpr std::string_view vault_corrupt = "the desktop portable Lantrove vault is corrupt";
inline constexpr std::string_view vault_not_encoded =
    "the desktop portable Lantrove vault could not be encoded";
inline constexpr std::string_view store_refused =
    "the OS credential store refused the portable Lantrove vault";
inline constexpr std::string_view private_key_invalid = "portable private key is invalid";
inline constexpr std::string_view network_invalid = "portable key network is invalid";
inline constexpr std::string_view randomness_unavailable = "secure randomness is unavailable";
inline constexpr std::string_view key_reference_invalid = "portable key reference is invalid";
inline constexpr std::string_view metadata_incomplete = "portable key metadata is incomplete";
inline constexpr std::string_view label_invalid =
    "portable key label must contain between 1 and 80 visible characters";
inline constexpr std::string_view purpose_invalid = "portable key purpose is invalid";
inline constexpr std::string_view vault_full = "portable key vault limit is 512 keys";
inline constexpr std::string_view key_already_present =
    "this private key is already present in the Lantrove vault";
inline constexpr std::string_view wif_invalid = "portable private key WIF is invalid";
inline constexpr std::string_view wif_wrong_network =
    "portable private key WIF is invalid for this network";
inline constexpr std::string_view phrase_generation_failed = "recovery phrase generation failed";
inline constexpr std::string_view phrase_invalid = "recovery phrase is invalid";
inline constexpr std::string_view phrase_confirmation_mismatch =
    "recovery phrase confirmation does not match words 3, 8, and 12";
inline constexpr std::string_view phrase_already_present =
    "this Lantrove vault already contains a recovery phrase";
inline constexpr std::string_view phrase_missing = "this Lantrove vault has no recovery phrase";
inline constexpr std::string_view stored_phrase_invalid = "the stored recovery phrase is invalid";
inline constexpr std::string_view derivation_exhausted =
    "could not derive a valid key from the recovery phrase";
inline constexpr std::string_view status_invalid = "portable key status must be active or archived";
inline constexpr std::string_view key_not_found = "portable key was not found";
inline constexpr std::string_view removal_confirmation_invalid =
    "portable key removal confirmation is invalid";
inline constexpr std::string_view digest_not_base64 = "signing digest is not valid base64";
inline constexpr std::string_view digest_wrong_size = "signing digest must contain 32 bytes";
inline constexpr std::string_view high_risk_unconfirmed =
    "payment and on-chain signing requires separate high-risk confirmation";
inline constexpr std::string_view key_unusable = "portable key could not be used for signing";
inline constexpr std::string_view signing_failed = "portable key signing failed";

// "the desktop portable Lantrove vault format {} is not supported; no data was changed"
[[nodiscard]] std::string unsupported_format_text(std::string_view format);

template <class T> using VaultResult = std::expected<T, std::string>;

// The one lock of every change to the vault item in this process.
[[nodiscard]] std::mutex& portable_key_vault_changes();

// What the vault takes from the system, replaced in tests: the secure random
// source (asked for at most 256 bytes at a time), the clock and the backup key
// derivation (a second of work per call; none means the real one).
struct VaultEnvironment {
    using BackupKeyDerivation = std::function<std::expected<crypto::SecureBuffer, std::string>(
        std::string_view passphrase, crypto::Bytes salt, std::uint32_t iterations)>;
    std::function<bool(std::span<std::uint8_t>)> random;
    std::function<std::chrono::system_clock::time_point()> now;
    BackupKeyDerivation derive_backup_key = {};
};

// A sealed backup: the bundle's public descriptor and the envelope's text.
struct EncryptedBackupExport {
    PortableKeyBundleDescriptor descriptor;
    std::string envelope_json;
};
[[nodiscard]] VaultEnvironment system_vault_environment();

// What decoding a WIF text yields.
struct PortableKeyIdentity {
    crypto::SecureBuffer private_key;
    std::string public_key_compressed;
    std::string address;
    std::string network;
};

struct PortableRecoveryPhrasePreparation {
    crypto::SecureBuffer phrase;
    std::uint32_t word_count = 12;
    std::vector<std::uint32_t> confirmation_positions{3, 8, 12};
};

struct PortableKeySignature {
    std::string key_ref;
    std::string algorithm;
    std::string compact_signature;
    std::optional<std::int64_t> recovery_id;
};

// Compact answers in member order; the phrase's text goes into a wiping buffer.
[[nodiscard]] crypto::SecureBuffer
write_preparation(const PortableRecoveryPhrasePreparation& preparation);
[[nodiscard]] std::string write_signature(const PortableKeySignature& signature);

// Validators and key forms the vault operations share.
[[nodiscard]] VaultResult<std::string> normalize_network(std::string_view network);
[[nodiscard]] VaultResult<std::uint8_t> secret_prefix(std::string_view network);
[[nodiscard]] VaultResult<void> validate_label(std::string_view label);
[[nodiscard]] VaultResult<void> validate_create_request(const PortableKeyCreateRequest& request);
[[nodiscard]] VaultResult<void> validate_key(const PortableKeyRecord& key);
[[nodiscard]] bool valid_key_reference(std::string_view key_ref);
[[nodiscard]] bool valid_prefixed_id(std::string_view text);
[[nodiscard]] VaultResult<void>
reject_duplicate(const std::vector<StoredPortableKeyRecord>& records,
                 std::string_view public_key_compressed);
[[nodiscard]] std::string key_class_for(const PortableKeyCreateRequest& request);
[[nodiscard]] VaultResult<std::string> address(crypto::Bytes public_key_compressed,
                                               std::string_view network);
[[nodiscard]] VaultResult<PortableKeyIdentity> decode_and_validate_wif(std::string_view wif,
                                                                       std::string_view network);
// 32 private-key bytes from the phrase text as given and the index, and the
// counter that produced them.
struct DerivedKey {
    crypto::SecureBuffer private_key;
    std::uint32_t counter = 0;
};
[[nodiscard]] VaultResult<DerivedKey> derive_mnemonic_key(std::string_view phrase,
                                                          std::uint32_t index);
// Every object's members sorted by name, at every depth.
[[nodiscard]] json::OrderedValue canonical_value(const json::Value& value);

class DesktopPortableKeyVault {
  public:
    explicit DesktopPortableKeyVault(std::shared_ptr<platform::Keychain> keychain,
                                     VaultEnvironment environment = system_vault_environment());

    // An absent item reads as the empty vault.
    [[nodiscard]] VaultResult<PortableVaultState> read_state() const;
    [[nodiscard]] VaultResult<void> write_state(const PortableVaultState& state) const;
    [[nodiscard]] VaultResult<std::string> random_hex(std::size_t bytes) const;
    [[nodiscard]] VaultResult<StoredPortableKeyRecord>
    build_record(crypto::Bytes private_key, const PortableKeyCreateRequest& request,
                 std::string_view source, std::optional<std::int64_t> derivation_index,
                 std::optional<std::string> derivation_path) const;

    [[nodiscard]] VaultResult<PortableKeyDescriptor>
    generate_key(const PortableKeyCreateRequest& request) const;
    [[nodiscard]] VaultResult<PortableKeyDescriptor>
    import_wif(const PortableKeyCreateRequest& request, std::string_view wif) const;
    [[nodiscard]] VaultResult<PortableRecoveryPhrasePreparation> prepare_recovery_phrase() const;
    [[nodiscard]] VaultResult<PortableKeyDescriptor>
    import_recovery_phrase(const PortableKeyCreateRequest& request, std::string_view phrase,
                           const std::vector<std::string>& expected_words) const;
    [[nodiscard]] VaultResult<PortableKeyDescriptor>
    generate_from_recovery_phrase(const PortableKeyCreateRequest& request) const;

    // Sorted by key reference, archived keys included.
    [[nodiscard]] VaultResult<std::vector<PortableKeyDescriptor>> list_key_descriptors() const;
    [[nodiscard]] VaultResult<PortableKeyDescriptor>
    update_key(std::string_view key_ref, std::string_view label, std::string_view status) const;
    [[nodiscard]] VaultResult<PortableKeyDescriptor>
    remove_key(std::string_view key_ref, std::string_view confirmation_text) const;
    [[nodiscard]] VaultResult<PortableKeySignature> sign_digest(std::string_view key_ref,
                                                                std::string_view digest_base64,
                                                                bool high_risk_confirmed) const;

    // Bundles out of and into the vault. The import only adds what the vault
    // lacks, and only when the approval matches a fresh comparison.
    [[nodiscard]] VaultResult<PortableKeyBundle>
    build_export_bundle(const std::vector<std::string>& key_refs, bool include_seed,
                        std::string_view source_host_ref, bool high_risk_confirmed,
                        bool with_destination_secret) const;
    // A device transfer's receipt comes back without an id: its caller names
    // the one it recorded. An import past the vault's bound writes nothing.
    [[nodiscard]] VaultResult<KeyImportReceipt> import_bundle_merge_only(
        const PortableKeyBundle& bundle, const PortableKeyBundleDescriptor& reviewed_descriptor,
        std::string_view reviewed_hash, const std::vector<std::string>& acknowledgements,
        std::string_view confirmation_text, bool device_transfer) const;

    // Device-transfer import. Every attempt of one pending import passes the
    // same reviewed comparison, receipt id and import time; a retry after the
    // import completed answers the same receipt and writes nothing.
    [[nodiscard]] VaultResult<KeyImportComparison>
    compare_device_transfer_bundle(const PortableKeyBundle& bundle) const;
    [[nodiscard]] VaultResult<KeyImportReceipt> import_or_resume_device_transfer_bundle_merge_only(
        const PortableKeyBundle& bundle, const KeyImportComparison& reviewed,
        const std::vector<std::string>& acknowledgements, std::string_view confirmation_text,
        std::string_view pending_receipt_id, std::string_view pending_imported_at) const;

    // Passphrase backups; the passphrase and derived key live for one call.
    [[nodiscard]] VaultResult<EncryptedBackupExport>
    export_encrypted_backup(const std::vector<std::string>& key_refs, bool include_seed,
                            std::string_view source_host_ref, bool high_risk_confirmed,
                            std::string_view passphrase) const;
    [[nodiscard]] VaultResult<PortableKeyBundle>
    open_encrypted_backup(std::string_view envelope_json, std::string_view passphrase) const;
    [[nodiscard]] VaultResult<KeyImportComparison>
    compare_encrypted_backup_json(std::string_view envelope_json,
                                  std::string_view passphrase) const;
    [[nodiscard]] VaultResult<KeyImportReceipt> import_encrypted_backup_merge_only(
        std::string_view envelope_json, std::string_view passphrase,
        const PortableKeyBundleDescriptor& reviewed_descriptor, std::string_view reviewed_hash,
        const std::vector<std::string>& acknowledgements, std::string_view confirmation_text) const;

  private:
    [[nodiscard]] std::string now_text() const;
    [[nodiscard]] VaultResult<crypto::SecureBuffer>
    derive_backup_key(std::string_view passphrase, crypto::Bytes salt,
                      std::uint32_t iterations) const;
    [[nodiscard]] VaultResult<void> fill_random(std::span<std::uint8_t> out) const;
    [[nodiscard]] VaultResult<PortableKeyDescriptor>
    install_private_key(crypto::Bytes private_key, const PortableKeyCreateRequest& request,
                        std::string_view source) const;

    std::shared_ptr<platform::Keychain> keychain_;
    VaultEnvironment environment_;
};

} // namespace corvanthel::portable_key_vault
