// The encrypted vault container: "CVDAV3\0", a 12-byte nonce, then AES-256-GCM
// ciphertext and tag under the keychain-held key, with a fixed label as
// associated data. Reads take only bounded regular files; writes go through a
// ".tmp" companion, a data sync, a rename and a folder sync, and keep the
// previous readable version as ".backup" first (linked, not copied). The snapshot layer above reads
// and writes the JSON inside.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/account_service/vault/vault_key_store.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/private_files.hpp"

namespace corvanthel::account_service {

inline constexpr std::size_t max_vault_file_bytes = 12'582'912;
inline constexpr std::size_t vault_header_bytes = 19;
inline constexpr std::size_t min_vault_file_bytes = vault_header_bytes + 16;
inline constexpr std::string_view vault_magic_v3{"CVDAV3\0", 7};
inline constexpr std::string_view vault_magic_v2{"CVDAV2\0", 7};
// Fixed forever: every vault ever written must still open.
inline constexpr std::string_view vault_associated_data_v3 =
    "corvanthel.desktop.account-service.device-account-vault.v3";
inline constexpr std::string_view vault_associated_data_v2 =
    "corvanthel.desktop.account-service.device-account-vault.v2";
static_assert(vault_associated_data_v3.size() == 58 && vault_associated_data_v2.size() == 58);

[[nodiscard]] std::expected<std::filesystem::path, VaultError>
companion_path(const std::filesystem::path& path, std::string_view suffix);

// Refuses anything but a regular file of at most max_vault_file_bytes, without
// following a symbolic link. The returned bytes are wiped when released.
[[nodiscard]] std::expected<crypto::SecureBuffer, VaultError>
read_bounded_regular(const std::filesystem::path& path);

// Creates the parent folder 0700 (checking owner and mode when it exists), then
// writes through the ".tmp" companion.
[[nodiscard]] std::expected<void, VaultError> write_atomic_bytes(const std::filesystem::path& path,
                                                                 crypto::Bytes bytes);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, VaultError>
encrypt_bytes(crypto::Bytes plaintext, crypto::Bytes key);

[[nodiscard]] std::expected<crypto::SecureBuffer, VaultError>
decrypt_encrypted_bytes(crypto::Bytes file, crypto::Bytes key, std::string_view magic,
                        std::string_view associated_data);

// True when the path names something (following links); only "does not exist"
// counts as absent, every other failure is an error.
[[nodiscard]] std::expected<bool, VaultError> path_exists(const std::filesystem::path& path);

// Called at each durable step of a write ("temporary-created", "data-written",
// "data-synced", "renamed", "folder-synced") with the target path, and for each
// folder the service creates (its vault's and its socket's included) with
// "folder-created" and the folder, then "parent-synced" and its parent; null
// outside the crash tests, which end the process there.
using VaultWriteStepHook = DurableStepHook;
void set_vault_write_step_hook(VaultWriteStepHook hook);
[[nodiscard]] VaultWriteStepHook vault_write_step_hook();

class EncryptedVaultFile {
  public:
    explicit EncryptedVaultFile(std::filesystem::path vault_path)
        : vault_path_(std::move(vault_path)) {}

    // Ignored when it names the vault itself.
    [[nodiscard]] EncryptedVaultFile with_legacy_v2_path(std::filesystem::path legacy) const;

    [[nodiscard]] const std::filesystem::path& vault_path() const { return vault_path_; }
    [[nodiscard]] const std::optional<std::filesystem::path>& legacy_path() const {
        return legacy_path_;
    }

    // Reads, decrypts and parses a version 3 file and checks its schemaVersion;
    // reading the snapshot from the value is the caller's.
    [[nodiscard]] static std::expected<json::Value, VaultError>
    load_current_value(const std::filesystem::path& path, VaultCredentialStore& store);
    // The same, also giving the opened file's generation (see below).
    [[nodiscard]] static std::expected<json::Value, VaultError>
    load_current_value(const std::filesystem::path& path, VaultCredentialStore& store,
                       std::uint64_t& generation);

    // Reads and decrypts a version 3 file and hands the plaintext to `read`; when
    // that accepts it, the file becomes the one last opened and its generation is
    // the result. `read` parses and checks the schemaVersion itself.
    using PlaintextReader = std::function<std::expected<void, VaultError>(std::string_view)>;
    [[nodiscard]] static std::expected<std::uint64_t, VaultError>
    open_current(const std::filesystem::path& path, VaultCredentialStore& store,
                 const PlaintextReader& read);
    // The same, except that when the file read is the known one and `have` says
    // its generation's content is already at hand, that generation is the result
    // without decrypting anything. Every file this process seals or opens gets a
    // new generation number; a file is the known one when it holds exactly the
    // bytes this process last sealed or opened there and the current key is the
    // one they were sealed or opened with, so it opens to the same content.
    using KnownContent = std::function<bool(std::uint64_t generation)>;
    [[nodiscard]] static std::expected<std::uint64_t, VaultError>
    open_current(const std::filesystem::path& path, VaultCredentialStore& store,
                 const PlaintextReader& read, const KnownContent& have);
    // Parses the plaintext of a version 3 file (in the secret mode) and checks
    // its schemaVersion.
    [[nodiscard]] static std::expected<json::SecretValue, VaultError>
    parse_current_plaintext(std::string_view plaintext);

    // Seals the snapshot's compact JSON text and replaces the vault, after
    // copying the current version (which must open with the current key) to
    // ".backup". A failure leaves the vault as it was.
    [[nodiscard]] std::expected<void, VaultError> save_text(std::string_view snapshot_json,
                                                            VaultCredentialStore& store) const;
    // The same, also giving the written file's generation.
    [[nodiscard]] std::expected<void, VaultError> save_text(std::string_view snapshot_json,
                                                            VaultCredentialStore& store,
                                                            std::uint64_t& generation) const;

  private:
    std::filesystem::path vault_path_;
    std::optional<std::filesystem::path> legacy_path_;
};

// An exclusive advisory lock on the vault's ".lock" companion, held while the
// object lives. A holder elsewhere gives VaultBusy after about 50 ms.
class VaultProcessLock {
  public:
    [[nodiscard]] static std::expected<VaultProcessLock, VaultError>
    acquire(const std::filesystem::path& vault_path);

  private:
    explicit VaultProcessLock(ScopedFileLock lock) : lock_(std::move(lock)) {}
    ScopedFileLock lock_;
};

} // namespace corvanthel::account_service
