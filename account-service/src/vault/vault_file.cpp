#include "corvanthel/account_service/vault/vault_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/unique_fd.hpp"

namespace corvanthel::account_service {

namespace {

VaultError unavailable() {
    return VaultError(VaultError::Kind::VaultUnavailable);
}

VaultWriteStepHook g_step_hook = nullptr;

void step(std::string_view name, const std::filesystem::path& target) {
    if (g_step_hook != nullptr) {
        g_step_hook(name, target);
    }
}

VaultError io_error(const FileFailure& failure) {
    // Every refusal without an errno (owner, mode, kind of file) is one of access.
    return VaultError::io(failure.sys_errno != 0 ? failure.sys_errno : EACCES);
}

std::expected<void, VaultError> ensure_parent(const std::filesystem::path& folder) {
    // Owner-only, and checked when it already exists, so nobody else can swap
    // the vault or its lock underneath us.
    if (auto made = ensure_private_directory(folder, g_step_hook); !made) {
        return std::unexpected(io_error(made.error()));
    }
    return {};
}

// The vault bytes this process last sealed or opened, with a digest of the key
// that opens them. A file that still holds exactly these bytes is known to open
// with that key, so a save need not decrypt it again; anything else, including a
// file changed behind our back, is checked in full.
// The bytes are kept in whichever buffer they were sealed or read into, so
// remembering them costs no copy.
using FileBytes = std::variant<std::vector<std::uint8_t>, crypto::SecureBuffer>;

crypto::Bytes bytes_of(const FileBytes& bytes) {
    return std::visit([](const auto& b) { return crypto::Bytes(b.data(), b.size()); }, bytes);
}

struct KnownFile {
    std::filesystem::path path;
    FileBytes bytes;
    crypto::Sha256Digest key_digest{};
    std::uint64_t generation = 0;
};

std::mutex g_known_mutex;
std::optional<KnownFile> g_known;
std::uint64_t g_generations = 0;

std::uint64_t remember(const std::filesystem::path& path, FileBytes bytes, crypto::Bytes key) {
    const crypto::Sha256Digest digest = crypto::sha256(key);
    std::optional<KnownFile> previous;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(g_known_mutex);
        previous.swap(g_known);
        g_known = KnownFile{path, std::move(bytes), digest, ++g_generations};
        generation = g_known->generation;
    }
    return generation;
}

void forget() {
    std::lock_guard guard(g_known_mutex);
    g_known.reset();
}

// The generation of the known file when `bytes` are exactly its bytes and `key`
// is the key that opens them, else 0.
std::uint64_t known_generation(const std::filesystem::path& path, crypto::Bytes bytes,
                               crypto::Bytes key) {
    const crypto::Sha256Digest digest = crypto::sha256(key);
    std::lock_guard guard(g_known_mutex);
    if (!g_known || g_known->path != path) {
        return 0;
    }
    const crypto::Bytes known = bytes_of(g_known->bytes);
    const bool same = known.size() == bytes.size() &&
                      std::memcmp(known.data(), bytes.data(), bytes.size()) == 0 &&
                      crypto::constant_time_equal(g_known->key_digest, digest);
    return same ? g_known->generation : 0;
}

// Which file a read found: the vault is only ever replaced by a rename, never
// changed in place, so the same file is the same bytes.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

std::expected<crypto::SecureBuffer, VaultError> read_bounded(const std::filesystem::path& path,
                                                             FileIdentity* identity);

// Keeps the checked current vault as ".backup" by linking it under a staging
// name and renaming that over the old backup: the bytes are already durable, so
// only the folder is synced, which makes the backup's new name durable before
// the vault itself is replaced.
std::expected<void, VaultError> link_backup(const std::filesystem::path& vault,
                                            const FileIdentity& checked) {
    auto backup = companion_path(vault, ".backup");
    if (!backup) {
        return std::unexpected(backup.error());
    }
    auto staging = companion_path(*backup, ".tmp");
    if (!staging) {
        return std::unexpected(staging.error());
    }
    if (::unlink(staging->c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(VaultError::io(errno));
    }
    if (::link(vault.c_str(), staging->c_str()) != 0) {
        return std::unexpected(VaultError::io(errno));
    }
    step("backup-linked", *backup);
    // The link must name the file that was checked, not a vault swapped in since.
    struct stat linked{};
    if (::lstat(staging->c_str(), &linked) != 0) {
        const int error = errno;
        ::unlink(staging->c_str());
        return std::unexpected(VaultError::io(error));
    }
    if (linked.st_dev != checked.device || linked.st_ino != checked.inode) {
        ::unlink(staging->c_str());
        return std::unexpected(unavailable());
    }
    if (::rename(staging->c_str(), backup->c_str()) != 0) {
        const int error = errno;
        ::unlink(staging->c_str());
        return std::unexpected(VaultError::io(error));
    }
    // When the backup already was this very file (a save that stopped after
    // this point), the rename leaves both names in place.
    if (::unlink(staging->c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(VaultError::io(errno));
    }
    step("backup-renamed", *backup);
    if (auto synced = sync_folder(vault.parent_path()); !synced) {
        return std::unexpected(io_error(synced.error()));
    }
    return {};
}

} // namespace

void set_vault_write_step_hook(VaultWriteStepHook hook) {
    g_step_hook = hook;
}

VaultWriteStepHook vault_write_step_hook() {
    return g_step_hook;
}

std::expected<std::filesystem::path, VaultError> companion_path(const std::filesystem::path& path,
                                                                std::string_view suffix) {
    if (!path.has_filename()) {
        return std::unexpected(VaultError::io_invalid_input("vault path has no file name"));
    }
    std::filesystem::path out = path;
    out.replace_filename(path.filename().string() + std::string(suffix));
    return out;
}

std::expected<bool, VaultError> path_exists(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    return std::unexpected(VaultError::io(errno));
}

namespace {

VaultError open_error(const FileFailure& failure) {
    switch (failure.code) {
    case FileError::SymbolicLink:
    case FileError::NotRegularFile:
    case FileError::TooLarge:
        return unavailable();
    default:
        return io_error(failure);
    }
}

std::expected<crypto::SecureBuffer, VaultError> read_bounded(const std::filesystem::path& path,
                                                             FileIdentity* identity) {
    auto file = open_file_bounded(path, max_vault_file_bytes);
    if (!file) {
        return std::unexpected(open_error(file.error()));
    }
    // Not zeroed first: the read fills every byte or the buffer is dropped.
    crypto::SecureBuffer bytes;
    bytes.resize_for_overwrite(file->size);
    if (auto read = read_exactly(*file, std::as_writable_bytes(bytes.span())); !read) {
        // EAGAIN: the file changed size while it was read.
        if (read.error().sys_errno == EAGAIN) {
            return std::unexpected(unavailable());
        }
        return std::unexpected(io_error(read.error()));
    }
    if (identity != nullptr) {
        struct stat st{};
        if (::fstat(file->fd.get(), &st) != 0) {
            return std::unexpected(VaultError::io(errno));
        }
        *identity = {st.st_dev, st.st_ino};
    }
    return bytes;
}

// Whether the file still holds exactly the known bytes and `key` opens them,
// compared piece by piece as it is read: no copy of the whole file is made.
std::expected<bool, VaultError> file_is_known(const std::filesystem::path& path, crypto::Bytes key,
                                              FileIdentity& identity) {
    auto file = open_file_bounded(path, max_vault_file_bytes);
    if (!file) {
        return std::unexpected(open_error(file.error()));
    }
    struct stat st{};
    if (::fstat(file->fd.get(), &st) != 0) {
        return std::unexpected(VaultError::io(errno));
    }
    identity = {st.st_dev, st.st_ino};
    const crypto::Sha256Digest digest = crypto::sha256(key);
    std::lock_guard guard(g_known_mutex);
    if (!g_known || g_known->path != path ||
        !crypto::constant_time_equal(g_known->key_digest, digest)) {
        return false;
    }
    const crypto::Bytes known = bytes_of(g_known->bytes);
    if (known.size() != file->size) {
        return false;
    }
    // On the heap: a small thread's whole stack could not hold it. Sealed
    // bytes, so no wipe.
    std::vector<std::uint8_t> piece(65536);
    std::size_t at = 0;
    for (;;) {
        const ssize_t n = ::read(file->fd.get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(VaultError::io(errno));
        }
        if (n == 0) {
            break;
        }
        const auto got = static_cast<std::size_t>(n);
        if (got > known.size() - at || std::memcmp(piece.data(), known.data() + at, got) != 0) {
            return false;
        }
        at += got;
    }
    return at == known.size();
}

} // namespace

std::expected<crypto::SecureBuffer, VaultError>
read_bounded_regular(const std::filesystem::path& path) {
    return read_bounded(path, nullptr);
}

namespace {

// Keeps the checked current vault as backup on a thread of its own; when no
// thread can be had, it is kept when its result is asked for.
std::future<std::expected<void, VaultError>> backup_beside(const std::filesystem::path& vault,
                                                           const FileIdentity& checked) {
    const auto keep = [vault, checked] { return link_backup(vault, checked); };
    try {
        return std::async(std::launch::async, keep);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, keep);
    }
}

// `parent_checked`: the caller has just made sure of the folder. `backup`, when
// valid, is the current vault being kept as backup meanwhile: the new bytes
// replace the vault only once that backup is durable, and its failure is the
// write's.
std::expected<void, VaultError>
write_sealed(const std::filesystem::path& path, crypto::Bytes bytes, bool parent_checked,
             std::future<std::expected<void, VaultError>> backup = {}) {
    if (bytes.size() > max_vault_file_bytes) {
        return std::unexpected(VaultError::invalid_record("bounded vault snapshot"));
    }
    if (!path.has_parent_path() || path.parent_path().empty()) {
        return std::unexpected(VaultError::io_invalid_input("vault path has no parent"));
    }
    if (!parent_checked) {
        if (auto made = ensure_parent(path.parent_path()); !made) {
            return made;
        }
    }
    if (auto temporary = companion_path(path, ".tmp"); !temporary) {
        return std::unexpected(temporary.error());
    }
    AtomicWriteOptions options;
    options.temporary_suffix = ".tmp";
    options.hook = g_step_hook;
    std::expected<void, VaultError> kept;
    if (backup.valid()) {
        options.before_replacing = [&backup, &kept, &path]() -> FileResult<void> {
            kept = backup.get();
            if (!kept) {
                return std::unexpected(FileFailure{FileError::Io, path.string(), 0});
            }
            return {};
        };
    }
    auto written = write_file_atomic(path, bytes, options);
    // A write that failed before the backup was waited for waits for it now:
    // the backup's failure came first.
    if (backup.valid()) {
        kept = backup.get();
    }
    if (!kept) {
        return std::unexpected(kept.error());
    }
    if (!written) {
        return std::unexpected(io_error(written.error()));
    }
    return {};
}

} // namespace

std::expected<void, VaultError> write_atomic_bytes(const std::filesystem::path& path,
                                                   crypto::Bytes bytes) {
    return write_sealed(path, bytes, false);
}

std::expected<std::vector<std::uint8_t>, VaultError> encrypt_bytes(crypto::Bytes plaintext,
                                                                   crypto::Bytes key) {
    if (key.size() != vault_key_size) {
        return std::unexpected(VaultError(VaultError::Kind::CredentialUnavailable));
    }
    std::array<std::uint8_t, crypto::aes256_gcm_nonce_size> nonce{};
    if (!crypto::fill_random(nonce)) {
        return std::unexpected(VaultError(VaultError::Kind::CredentialUnavailable));
    }
    // Sealed straight after the header, in the one buffer that is written out.
    std::vector<std::uint8_t> out(vault_header_bytes + plaintext.size() +
                                  crypto::aes256_gcm_tag_size);
    std::copy(vault_magic_v3.begin(), vault_magic_v3.end(), out.begin());
    std::copy(nonce.begin(), nonce.end(), out.begin() + vault_magic_v3.size());
    if (!crypto::aes256_gcm_encrypt_into(key, nonce, plaintext,
                                         crypto::bytes_of(vault_associated_data_v3),
                                         std::span(out).subspan(vault_header_bytes))) {
        return std::unexpected(unavailable());
    }
    return out;
}

std::expected<crypto::SecureBuffer, VaultError>
decrypt_encrypted_bytes(crypto::Bytes file, crypto::Bytes key, std::string_view magic,
                        std::string_view associated_data) {
    if (file.size() < min_vault_file_bytes || key.size() != vault_key_size) {
        return std::unexpected(unavailable());
    }
    if (!std::equal(magic.begin(), magic.end(), file.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
        return std::unexpected(unavailable());
    }
    auto plain =
        crypto::aes256_gcm_decrypt(key, file.subspan(7, 12), file.subspan(vault_header_bytes),
                                   crypto::bytes_of(associated_data));
    if (!plain) {
        return std::unexpected(unavailable());
    }
    return std::move(*plain);
}

EncryptedVaultFile EncryptedVaultFile::with_legacy_v2_path(std::filesystem::path legacy) const {
    EncryptedVaultFile out = *this;
    // Compared component by component, as paths.
    if (legacy == vault_path_) {
        out.legacy_path_.reset();
    } else {
        out.legacy_path_ = std::move(legacy);
    }
    return out;
}

std::expected<json::Value, VaultError>
EncryptedVaultFile::load_current_value(const std::filesystem::path& path,
                                       VaultCredentialStore& store) {
    std::uint64_t generation = 0;
    return load_current_value(path, store, generation);
}

namespace {

struct FileAndKey {
    crypto::SecureBuffer bytes;
    VaultKey key;
};

std::expected<FileAndKey, VaultError> read_with_current_key(const std::filesystem::path& path,
                                                            VaultCredentialStore& store) {
    auto bytes = read_bounded_regular(path);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto key = store.load_current_key();
    if (!key) {
        return std::unexpected(key.error());
    }
    if (!*key) {
        return std::unexpected(VaultError(VaultError::Kind::CredentialUnavailable));
    }
    return FileAndKey{std::move(*bytes), std::move(**key)};
}

} // namespace

std::expected<json::SecretValue, VaultError>
EncryptedVaultFile::parse_current_plaintext(std::string_view plaintext) {
    // The decrypted vault: read without the library's lexer, into a tree that
    // wipes its strings.
    auto value = json::parse_secret(plaintext);
    if (!value) {
        return std::unexpected(unavailable());
    }
    const json::Value* version = json::member(**value, "schemaVersion");
    if (version == nullptr || !version->is_number_unsigned() ||
        version->get<std::uint64_t>() > 65535) {
        return std::unexpected(unavailable());
    }
    auto found = static_cast<std::uint16_t>(version->get<std::uint64_t>());
    if (found != 3) {
        return std::unexpected(VaultError::incompatible_vault_version(found, 3, 3));
    }
    return std::move(*value);
}

std::expected<std::uint64_t, VaultError>
EncryptedVaultFile::open_current(const std::filesystem::path& path, VaultCredentialStore& store,
                                 const PlaintextReader& read) {
    return open_current(path, store, read, nullptr);
}

std::expected<std::uint64_t, VaultError>
EncryptedVaultFile::open_current(const std::filesystem::path& path, VaultCredentialStore& store,
                                 const PlaintextReader& read, const KnownContent& have) {
    // One read serves both the comparison with the known file and the decryption.
    auto file = read_with_current_key(path, store);
    if (!file) {
        return std::unexpected(file.error());
    }
    if (have) {
        if (const std::uint64_t known = known_generation(path, file->bytes, file->key);
            known != 0 && have(known)) {
            return known;
        }
    }
    auto plain =
        decrypt_encrypted_bytes(file->bytes, file->key, vault_magic_v3, vault_associated_data_v3);
    if (!plain) {
        return std::unexpected(plain.error());
    }
    if (auto accepted = read(plain->view()); !accepted) {
        return std::unexpected(accepted.error());
    }
    return remember(path, std::move(file->bytes), file->key);
}

std::expected<json::Value, VaultError>
EncryptedVaultFile::load_current_value(const std::filesystem::path& path,
                                       VaultCredentialStore& store, std::uint64_t& generation) {
    std::optional<json::Value> value;
    auto opened = open_current(path, store,
                               [&value](std::string_view text) -> std::expected<void, VaultError> {
                                   auto parsed = parse_current_plaintext(text);
                                   if (!parsed) {
                                       return std::unexpected(parsed.error());
                                   }
                                   value = std::move(**parsed);
                                   return {};
                               });
    if (!opened) {
        return std::unexpected(opened.error());
    }
    generation = *opened;
    return std::move(*value);
}

std::expected<void, VaultError> EncryptedVaultFile::save_text(std::string_view snapshot_json,
                                                              VaultCredentialStore& store) const {
    std::uint64_t generation = 0;
    return save_text(snapshot_json, store, generation);
}

std::expected<void, VaultError> EncryptedVaultFile::save_text(std::string_view snapshot_json,
                                                              VaultCredentialStore& store,
                                                              std::uint64_t& generation) const {
    auto key = store.load_or_create_key();
    if (!key) {
        return std::unexpected(key.error());
    }
    if (key->size() != vault_key_size) {
        return std::unexpected(VaultError(VaultError::Kind::CredentialUnavailable));
    }
    if (snapshot_json.size() > max_vault_file_bytes) {
        return std::unexpected(VaultError::invalid_record("bounded vault snapshot"));
    }
    auto sealed = encrypt_bytes(crypto::bytes_of(snapshot_json), *key);
    if (!sealed) {
        return std::unexpected(sealed.error());
    }

    auto exists = path_exists(vault_path_);
    if (!exists) {
        return std::unexpected(exists.error());
    }
    bool parent_checked = false;
    // The backup's folder sync and the new bytes' data sync wait on the disk
    // together rather than one after the other.
    std::future<std::expected<void, VaultError>> backup;
    if (*exists) {
        // Never replace a vault the current key cannot open; keep it as backup.
        FileIdentity identity;
        auto known = file_is_known(vault_path_, *key, identity);
        if (!known) {
            return std::unexpected(known.error());
        }
        if (!*known) {
            auto current = read_bounded(vault_path_, &identity);
            if (!current) {
                return std::unexpected(current.error());
            }
            auto opened =
                decrypt_encrypted_bytes(*current, *key, vault_magic_v3, vault_associated_data_v3);
            if (!opened) {
                return std::unexpected(opened.error());
            }
        }
        // The folder is checked before anything in it changes.
        if (!vault_path_.has_parent_path() || vault_path_.parent_path().empty()) {
            return std::unexpected(VaultError::io_invalid_input("vault path has no parent"));
        }
        if (auto made = ensure_parent(vault_path_.parent_path()); !made) {
            return made;
        }
        parent_checked = true;
        backup = backup_beside(vault_path_, identity);
    }
    // Until the new bytes are in place nothing about the file is known.
    forget();
    if (auto written = write_sealed(vault_path_, *sealed, parent_checked, std::move(backup));
        !written) {
        return written;
    }
    generation = remember(vault_path_, std::move(*sealed), *key);
    return {};
}

std::expected<VaultProcessLock, VaultError>
VaultProcessLock::acquire(const std::filesystem::path& vault_path) {
    auto lock_path = companion_path(vault_path, ".lock");
    if (!lock_path) {
        return std::unexpected(lock_path.error());
    }
    if (!lock_path->has_parent_path() || lock_path->parent_path().empty()) {
        return std::unexpected(VaultError::io_invalid_input("vault lock has no parent"));
    }
    if (auto made = ensure_parent(lock_path->parent_path()); !made) {
        return std::unexpected(made.error());
    }
    // A holder elsewhere is waited for briefly: about 50 ms in all.
    auto lock = ScopedFileLock::acquire(*lock_path,
                                        {.attempts = 26, .pause = std::chrono::milliseconds(2)});
    if (!lock) {
        if (lock.error().code == FileError::Busy) {
            return std::unexpected(VaultError(VaultError::Kind::VaultBusy));
        }
        return std::unexpected(io_error(lock.error()));
    }
    return VaultProcessLock(std::move(*lock));
}

} // namespace corvanthel::account_service
