/*
 * Keeps the vault's JSON text in an encrypted file and reads it back. Loading runs from a
 * size-limited read through decryption and parsing to a check of the schema version. Saving seals
 * the new text in memory, proves that the present file opens with the same key, copies that file
 * to a backup and only then replaces it. The temporary, backup and lock files sit beside the vault
 * under its name with a suffix. Loading and saving do not take the process lock themselves, so a
 * caller that needs other processes kept out acquires it first and holds it throughout.
 */
#include "corvanthel/account_service/vault_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "corvanthel/foundation/private_files.hpp"

namespace corvanthel::account_service {

namespace {

// One error stands for a file that is too large, too short, wrongly marked, undecryptable or not
// valid JSON, so callers cannot tell these apart.
VaultError unavailable() {
    return VaultError(VaultError::Kind::VaultUnavailable);
}

// A plain pointer read without a lock, so it has to be set before other threads start writing. It
// is handed on to the directory and file helpers as it is, null included.
VaultWriteStepHook g_step_hook = nullptr;

VaultError io_error(const FileFailure& failure) {
    // Every refusal without an errno (owner, mode, kind of file) is one of access.
    return VaultError::io(failure.sys_errno != 0 ? failure.sys_errno : EACCES);
}

std::expected<void, VaultError> ensure_parent(const std::filesystem::path& folder) {
    // Owner-only, and checked when it already exists, so nobody else can swap
    // the vault or its lock underneath us.
    if (auto made = ensure_private_directory(folder, g_step_hook); !made)
        return std::unexpected(io_error(made.error()));
    return {};
}

} // namespace

void set_vault_write_step_hook(VaultWriteStepHook hook) {
    g_step_hook = hook;
}

// Appends to the whole file name and keeps its extension, so "vault.bin" with ".backup" gives
// "vault.bin.backup" in the same folder. A path ending in a separator has no file name and is
// refused.
std::expected<std::filesystem::path, VaultError> companion_path(const std::filesystem::path& path,
                                                                std::string_view suffix) {
    if (!path.has_filename())
        return std::unexpected(VaultError::io_invalid_input("vault path has no file name"));
    std::filesystem::path out = path;
    out.replace_filename(path.filename().string() + std::string(suffix));
    return out;
}

std::expected<bool, VaultError> path_exists(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return true;
    // Only ENOENT counts as absent. A failure such as a denied folder comes back as an error, so a
    // vault that cannot be reached is not mistaken for one that was never made.
    if (errno == ENOENT)
        return false;
    return std::unexpected(VaultError::io(errno));
}

std::expected<crypto::SecureBuffer, VaultError>
read_bounded_regular(const std::filesystem::path& path) {
    auto file = open_file_bounded(path, kMaxVaultFileBytes);
    if (!file) {
        switch (file.error().code) {
        case FileError::SymbolicLink:
        case FileError::NotRegularFile:
        case FileError::TooLarge:
            return std::unexpected(unavailable());
        default:
            return std::unexpected(io_error(file.error()));
        }
    }
    // Sized from what was found on opening, which the bound above has already limited. An empty
    // file gives an empty buffer here and is turned down later by the minimum size in
    // decrypt_encrypted_bytes.
    crypto::SecureBuffer bytes(file->size);
    if (auto read = read_exactly(*file, std::as_writable_bytes(bytes.span())); !read) {
        // EAGAIN: the file changed size while it was read.
        if (read.error().sys_errno == EAGAIN)
            return std::unexpected(unavailable());
        return std::unexpected(io_error(read.error()));
    }
    return bytes;
}

std::expected<void, VaultError> write_atomic_bytes(const std::filesystem::path& path,
                                                   crypto::Bytes bytes) {
    // Applies to the bytes as stored, header included. A text just within the limit passes the
    // same test in save_text and can still be refused here once it is sealed. Nothing on disk has
    // been touched at this point.
    if (bytes.size() > kMaxVaultFileBytes)
        return std::unexpected(VaultError::invalid_record("bounded vault snapshot"));
    // A bare file name has an empty parent and is refused, not taken as relative to the working
    // directory.
    if (!path.has_parent_path() || path.parent_path().empty())
        return std::unexpected(VaultError::io_invalid_input("vault path has no parent"));
    if (auto made = ensure_parent(path.parent_path()); !made)
        return made;
    // Asked only for its error: a path without a file name stops here, before the atomic write
    // derives its temporary name from the same suffix.
    if (auto temporary = companion_path(path, ".tmp"); !temporary)
        return std::unexpected(temporary.error());
    AtomicWriteOptions options;
    options.temporary_suffix = ".tmp";
    options.hook = g_step_hook;
    auto written = write_file_atomic(path, bytes, options);
    if (!written)
        return std::unexpected(io_error(written.error()));
    return {};
}

std::expected<std::vector<std::uint8_t>, VaultError> encrypt_bytes(crypto::Bytes plaintext,
                                                                   crypto::Bytes key) {
    if (key.size() != kVaultKeySize)
        return std::unexpected(VaultError(VaultError::Kind::CredentialUnavailable));
    std::array<std::uint8_t, crypto::aes256_gcm_nonce_size> nonce{};
    // Each call draws a fresh nonce, because repeating one under the same key breaks AES-GCM. If
    // no random bytes are to be had the call fails, so the zero-filled array is not used as a
    // nonce.
    if (!crypto::fill_random(nonce))
        return std::unexpected(VaultError(VaultError::Kind::CredentialUnavailable));
    auto sealed =
        crypto::aes256_gcm_encrypt(key, nonce, plaintext, crypto::bytes_of(kVaultAssociatedDataV3));
    if (!sealed)
        return std::unexpected(unavailable());
    std::vector<std::uint8_t> out;
    // The layout is magic, nonce, then sealed data. decrypt_encrypted_bytes reads it back by fixed
    // offsets, so the two must change together.
    out.reserve(kVaultHeaderBytes + sealed->size());
    out.insert(out.end(), kVaultMagicV3.begin(), kVaultMagicV3.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
}

std::expected<crypto::SecureBuffer, VaultError>
decrypt_encrypted_bytes(crypto::Bytes file, crypto::Bytes key, std::string_view magic,
                        std::string_view associated_data) {
    // Must come first: the comparison of the magic and the subspans below read from the file
    // without checking its length again. A key of the wrong size gives VaultUnavailable here,
    // while encrypt_bytes answers CredentialUnavailable.
    if (file.size() < kMinVaultFileBytes || key.size() != kVaultKeySize)
        return std::unexpected(unavailable());
    if (!std::equal(magic.begin(), magic.end(), file.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
        return std::unexpected(unavailable());
    // Bytes 7 to 18 are the nonce, which holds only for a magic of seven bytes. Magic and
    // associated data come from the caller so that an older format with the same layout can be
    // opened too.
    auto plain =
        crypto::aes256_gcm_decrypt(key, file.subspan(7, 12), file.subspan(kVaultHeaderBytes),
                                   crypto::bytes_of(associated_data));
    if (!plain)
        return std::unexpected(unavailable());
    return std::move(*plain);
}

EncryptedVaultFile EncryptedVaultFile::with_legacy_v2_path(std::filesystem::path legacy) const {
    // Works on a copy and leaves this object as it was. A legacy path equal to the vault's own is
    // dropped, so the vault cannot be taken for its own predecessor.
    EncryptedVaultFile out = *this;
    // Compared component by component, as paths.
    if (legacy == vault_path_)
        out.legacy_path_.reset();
    else
        out.legacy_path_ = std::move(legacy);
    return out;
}

std::expected<json::Value, VaultError>
EncryptedVaultFile::load_current_value(const std::filesystem::path& path,
                                       VaultCredentialStore& store) {
    auto bytes = read_bounded_regular(path);
    if (!bytes)
        return std::unexpected(bytes.error());
    auto key = store.load_current_key();
    if (!key)
        return std::unexpected(key.error());
    // A missing key is an error here and no new one is made, since a fresh key could not open a
    // file that already exists.
    if (!*key)
        return std::unexpected(VaultError(VaultError::Kind::CredentialUnavailable));
    auto plain = decrypt_encrypted_bytes(*bytes, **key, kVaultMagicV3, kVaultAssociatedDataV3);
    if (!plain)
        return std::unexpected(plain.error());
    auto value = json::parse(plain->view());
    if (!value)
        return std::unexpected(unavailable());
    // The range is tested before the value is narrowed to 16 bits: 65539 would otherwise become 3
    // and pass as the current version. A negative number, a fraction or a string is refused as
    // unreadable, while a readable version such as 2 gets the version error.
    const json::Value* version = json::member(*value, "schemaVersion");
    if (version == nullptr || !version->is_number_unsigned() ||
        version->get<std::uint64_t>() > 65535)
        return std::unexpected(unavailable());
    auto found = static_cast<std::uint16_t>(version->get<std::uint64_t>());
    if (found != 3)
        return std::unexpected(VaultError::incompatible_vault_version(found, 3, 3));
    return std::move(*value);
}

std::expected<void, VaultError> EncryptedVaultFile::save_text(std::string_view snapshot_json,
                                                              VaultCredentialStore& store) const {
    // Creates a key when there is none. If a vault file already exists in that case, the new key
    // fails to open it below, and the save stops with the file untouched.
    auto key = store.load_or_create_key();
    if (!key)
        return std::unexpected(key.error());
    if (key->size() != kVaultKeySize)
        return std::unexpected(VaultError(VaultError::Kind::CredentialUnavailable));
    if (snapshot_json.size() > kMaxVaultFileBytes)
        return std::unexpected(VaultError::invalid_record("bounded vault snapshot"));
    auto sealed = encrypt_bytes(crypto::bytes_of(snapshot_json), *key);
    if (!sealed)
        return std::unexpected(sealed.error());

    auto exists = path_exists(vault_path_);
    if (!exists)
        return std::unexpected(exists.error());
    if (*exists) {
        // Never replace a vault the current key cannot open; keep it as backup.
        auto current = read_bounded_regular(vault_path_);
        if (!current)
            return std::unexpected(current.error());
        // Opened only as a test; the plaintext is not used.
        auto opened =
            decrypt_encrypted_bytes(*current, *key, kVaultMagicV3, kVaultAssociatedDataV3);
        if (!opened)
            return std::unexpected(opened.error());
        auto backup = companion_path(vault_path_, ".backup");
        if (!backup)
            return std::unexpected(backup.error());
        // The backup gets the sealed bytes exactly as they were read, and it is written before the
        // vault is replaced. If the last write fails, the previous content is still held in the
        // backup. Each save overwrites the one before, so the backup is a single step back.
        if (auto w = write_atomic_bytes(*backup, *current); !w)
            return w;
    }
    return write_atomic_bytes(vault_path_, *sealed);
}

std::expected<VaultProcessLock, VaultError>
VaultProcessLock::acquire(const std::filesystem::path& vault_path) {
    // The lock is a file of its own because each save replaces the vault file, and a lock held on
    // that file would stay with the replaced one.
    auto lock_path = companion_path(vault_path, ".lock");
    if (!lock_path)
        return std::unexpected(lock_path.error());
    if (!lock_path->has_parent_path() || lock_path->parent_path().empty())
        return std::unexpected(VaultError::io_invalid_input("vault lock has no parent"));
    if (auto made = ensure_parent(lock_path->parent_path()); !made)
        return std::unexpected(made.error());
    // A holder elsewhere is waited for briefly: about 50 ms in all.
    auto lock = ScopedFileLock::acquire(
        *lock_path, {.attempts = 26, .pause = std::chrono::milliseconds(2)});
    // With 26 attempts there are 25 pauses of 2 ms between them, which makes the 50 ms. Running
    // out of attempts gives VaultBusy, which a caller can tell from a lock file that could not be
    // opened.
    if (!lock) {
        if (lock.error().code == FileError::Busy)
            return std::unexpected(VaultError(VaultError::Kind::VaultBusy));
        return std::unexpected(io_error(lock.error()));
    }
    // The lock moves into the returned object, so the caller has to keep that object for as long
    // as it needs the vault to itself.
    return VaultProcessLock(std::move(*lock));
}

} // namespace corvanthel::account_service
