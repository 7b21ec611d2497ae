/*
 * Opens a carrier with the recipient key from the keychain and writes the plaintext beside it, and
 * creates that key on request. decrypt_file goes from path check and bounded read to review,
 * confirmation, key lookup, recipient match, unwrapping, chunk decryption and finally the write,
 * so no plaintext reaches the disk before its hash has matched the manifest. The keychain item is
 * the state both operations share: ensure_recipient may create it, under a process-wide lock,
 * while decrypt_file only reads it. Failures travel back as fixed messages, either from here or
 * from the carrier reader.
 */
#include "corvanthel/private_object/recipient_vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/unique_fd.hpp"

namespace corvanthel::private_object {

namespace {

constexpr std::string_view vault_path_invalid = "private-object carrier path is invalid";
constexpr std::string_view vault_carrier_unavailable = "private-object carrier is unavailable";
constexpr std::string_view vault_file_invalid = "private-object carrier file is invalid";
constexpr std::string_view vault_confirmation_mismatch =
    "private-object confirmation text does not match";
constexpr std::string_view vault_custody_unavailable = "private-object custody is unavailable";
constexpr std::string_view vault_recipient_absent =
    "this device does not hold the required private-object recipient";
constexpr std::string_view vault_recipient_corrupt = "private-object recipient is corrupt";
constexpr std::string_view vault_another_device_key =
    "private-object carrier targets another device key";
constexpr std::string_view vault_unwrap_failed =
    "private-object content key could not be unwrapped";
constexpr std::string_view vault_content_key_invalid = "private-object content key is invalid";
constexpr std::string_view vault_cipher_unavailable = "private-object cipher is unavailable";
constexpr std::string_view vault_authentication_failed =
    "private-object ciphertext authentication failed";
constexpr std::string_view vault_integrity_failed = "private-object plaintext integrity failed";
constexpr std::string_view vault_directory_invalid = "private-object carrier directory is invalid";
constexpr std::string_view vault_output_taken =
    "private-object output already exists or cannot be created";
constexpr std::string_view vault_output_unsaved = "private-object output could not be saved";
constexpr std::string_view vault_generation_failed = "private-object recipient generation failed";
constexpr std::string_view vault_recipient_unprotected =
    "private-object recipient could not be protected";

// A 2048-bit modulus gives RSA ciphertexts of 256 bytes, which is wrapped_key_bytes. With another
// key size, decode_carrier would refuse the carriers sealed for it.
constexpr std::size_t vault_recipient_key_bits = 2048;

// Returns the bare unexpected, which converts to an expected of any value type with a string
// error, so one helper serves every function here.
std::unexpected<std::string> vault_refusal(std::string_view message) {
    return std::unexpected(std::string(message));
}

// Applied to the path's lstat result and again to the open handle, so both follow one rule. The
// test for at least 1 comes before the cast, since a negative st_size would turn into a huge
// unsigned number.
bool fits_carrier_bound(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_size >= 1 &&
           static_cast<std::uint64_t>(info.st_size) <= carrier_max_bytes;
}

// The chunks opened in order into one buffer of the plaintext's size.
std::expected<crypto::SecureBuffer, std::string>
open_private_object_chunks(const NativePrivateObjectCarrier& carrier,
                           const crypto::SecureBuffer& content_key) {
    const auto& manifest = carrier.manifest;
    crypto::SecureBuffer plaintext;
    // Reserved in full so the appends below need not grow the buffer; decode_carrier has already
    // limited this size to 15,728,640 bytes.
    plaintext.reserve(manifest.original_size);
    for (const auto& chunk : carrier.chunks) {
        auto sealed =
            canonical_base64(chunk.ciphertext_base64,
                             static_cast<std::size_t>(chunk.ciphertext_bytes), ciphertext_label);
        if (!sealed) {
            return std::unexpected(std::move(sealed.error()));
        }
        // The sealed bytes are the nonce followed by the ciphertext and tag. An accepted chunk
        // decodes to at least 29 bytes, 28 of overhead and one of content, so splitting off the
        // nonce stays in range.
        const crypto::Bytes whole(*sealed);
        const auto nonce = whole.first(crypto::aes256_gcm_nonce_size);
        const auto body = whole.subspan(crypto::aes256_gcm_nonce_size);
        const std::string associated = chunk_associated_data(manifest.attachment_manifest_id,
                                                             chunk.ordinal, manifest.original_size);
        auto opened =
            crypto::aes256_gcm_decrypt(content_key, nonce, body, crypto::bytes_of(associated));
        // A failed tag is reported apart from other cipher errors: the first speaks about the
        // carrier or key, the second about the cipher itself.
        if (!opened) {
            return vault_refusal(opened.error() == crypto::CryptoError::DecryptionFailed
                                     ? vault_authentication_failed
                                     : vault_cipher_unavailable);
        }
        // Tested before appending, so the buffer never holds more than the manifest promised.
        if (plaintext.size() + opened->size() > manifest.original_size) {
            return vault_refusal(vault_integrity_failed);
        }
        plaintext.append(*opened);
    }
    // The test in the loop catches only an excess, so a total that falls short is caught here. The
    // hash then ties the joined plaintext to the manifest's integrity_root, which the separate
    // chunk tags do not cover.
    if (plaintext.size() != manifest.original_size ||
        hash_bytes(plaintext) != manifest.integrity_root) {
        return vault_refusal(vault_integrity_failed);
    }
    return plaintext;
}

// Owner-only from its creation, written and synced under a temporary name and
// then renamed to the output name without replacing, its folder synced: the
// name never shows a partial plaintext, never replaces a file, and survives a
// power loss once the receipt is given. A failure before the rename leaves
// nothing behind.
std::expected<void, std::string> write_new_plaintext(const std::filesystem::path& path,
                                                     const crypto::SecureBuffer& plaintext) {
    WriteStage stage = WriteStage::Create;
    AtomicWriteOptions options;
    // With this set, an existing file of the output name makes the write fail instead of being
    // overwritten, so decrypting the same carrier twice into one folder is refused the second
    // time.
    options.keep_existing = true;
    options.failed_stage = &stage;
    // The writer reports the step that failed through the stage pointer. Create and Replace
    // concern the output name or its folder and give the "already exists or cannot be created"
    // message; other steps mean the content could not be saved.
    if (auto written = write_file_atomic(path, plaintext.view(), options); !written) {
        return vault_refusal(stage == WriteStage::Create || stage == WriteStage::Replace
                                 ? vault_output_taken
                                 : vault_output_unsaved);
    }
    return {};
}

// The sender names the file; a leading dot would let it plant a hidden
// settings file (a shell's profile in the home folder), so it is written
// visible instead.
std::string output_file_name(std::string_view original) {
    std::string name(original);
    // Only the leading run of dots changes, and the length stays the same: ".zshrc" becomes
    // "_zshrc", "..a.txt" becomes "__a.txt", and "notes.txt" is left alone.
    for (char& c : name) {
        if (c != '.') {
            break;
        }
        c = '_';
    }
    return name;
}

// One mutex for the whole process, not one per vault, because separate vault objects can share the
// same keychain item. It does not hold back another process.
std::mutex& recipient_creation_lock() {
    static std::mutex lock;
    return lock;
}

// The item's text; nothing when there is no item.
std::expected<std::optional<crypto::SecureBuffer>, std::string>
read_recipient_item(platform::Keychain& keychain) {
    auto text = keychain.get(desktop_application_id, recipient_key_account);
    if (text) {
        return std::optional(std::move(*text));
    }
    // Only Missing counts as having no item. If another keychain error were passed on as absence,
    // ensure_recipient would go on to make a new key although one may already be stored.
    if (text.error().code == platform::KeychainError::Missing) {
        return std::optional<crypto::SecureBuffer>();
    }
    return vault_refusal(vault_custody_unavailable);
}

// The key is returned only after the keychain has taken it, so no descriptor is given out for a
// key that would be lost when the process ends.
std::expected<RecipientPrivateKey, std::string> create_recipient(platform::Keychain& keychain) {
    auto generated = crypto::rsa_generate(vault_recipient_key_bits);
    if (!generated) {
        return vault_refusal(vault_generation_failed);
    }
    std::string encoded = encoding::base64_encode(generated->private_key_pkcs8.span());
    const crypto::SecureBuffer text(encoded);
    // The Base64 text is the private key in an ordinary string, so it is wiped once the
    // SecureBuffer has its copy, and before the store that can return early.
    crypto::wipe(encoded);
    if (!keychain.set(desktop_application_id, recipient_key_account, text)) {
        return vault_refusal(vault_recipient_unprotected);
    }
    return RecipientPrivateKey{std::move(generated->private_key_pkcs8)};
}

} // namespace

bool has_carrier_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view component =
        slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = component.rfind('.');
    // A dot in first position marks a hidden name, not an extension, so a file called just
    // ".corvanthel-private-object" is refused. A path ending in a slash has an empty last
    // component and fails here too.
    if (dot == std::string_view::npos || dot == 0) {
        return false;
    }
    const std::string_view extension = component.substr(dot + 1);
    return is_valid_utf8(extension) && extension == carrier_extension;
}

std::expected<std::filesystem::path, std::string> validate_carrier_path(std::string_view path) {
    if (path.empty() || path.front() != '/' || !has_carrier_extension(path)) {
        return vault_refusal(vault_path_invalid);
    }
    // The view need not end in a zero byte, which lstat requires, hence the copy.
    const std::string owned(path);
    struct stat info{};
    // lstat describes a final symbolic link itself rather than its target, so a link fails the
    // regular-file test that follows.
    if (::lstat(owned.c_str(), &info) != 0) {
        return vault_refusal(vault_carrier_unavailable);
    }
    if (!fits_carrier_bound(info)) {
        return vault_refusal(vault_file_invalid);
    }
    std::error_code error;
    // Resolves links in the parent folders as well as "." and ".." parts. It has to follow the
    // lstat check, because it would also resolve a final link and so hide it.
    auto canonical = std::filesystem::canonical(owned, error);
    if (error) {
        return vault_refusal(vault_carrier_unavailable);
    }
    return canonical;
}

std::expected<std::string, std::string> read_carrier_file(const std::filesystem::path& path) {
    auto canonical = validate_carrier_path(path.native());
    if (!canonical) {
        return std::unexpected(std::move(canonical.error()));
    }
    return read_validated_carrier(*canonical);
}

std::expected<std::string, std::string>
read_validated_carrier(const std::filesystem::path& canonical) {
    // Whatever replaced the checked file since (a link, a FIFO, a folder, a
    // bigger file) is judged on the handle, and the read is bounded.
    auto opened = open_no_follow(canonical);
    if (!opened) {
        // ELOOP is how a no-follow open reports a symbolic link at the end of the path. It gets
        // the same message as a link found by validate_carrier_path, while other failures count as
        // unavailable.
        return vault_refusal(opened.error().at_open && opened.error().sys_errno == ELOOP
                                 ? vault_file_invalid
                                 : vault_carrier_unavailable);
    }
    if (!fits_carrier_bound(opened->st)) {
        return vault_refusal(vault_file_invalid);
    }
    // The extra byte exposes a file that grew after its size was checked: 22,020,097 bytes come
    // back and decode_carrier refuses them, instead of a cut-off file being parsed as if whole.
    auto bytes = read_up_to(opened->fd.get(), carrier_max_bytes + 1);
    if (!bytes) {
        return vault_refusal(vault_carrier_unavailable);
    }
    // The decoded form is dropped and the raw bytes are returned, so callers decode them again
    // when they need the fields.
    if (auto carrier = decode_carrier(*bytes); !carrier) {
        return std::unexpected(std::move(carrier.error()));
    }
    return std::move(*bytes);
}

std::expected<RecipientPrivateKey, std::string>
decode_private_key(const crypto::SecureBuffer& text) {
    auto decoded = encoding::base64_decode(text.view());
    if (!decoded) {
        return vault_refusal(vault_recipient_corrupt);
    }
    RecipientPrivateKey key{crypto::SecureBuffer(crypto::Bytes(*decoded))};
    // The decoder returned the private key in an ordinary vector; it is wiped as soon as the
    // SecureBuffer holds its own copy.
    crypto::wipe(*decoded);
    // The derived public key is not used; deriving it is the test that the bytes really are an RSA
    // private key, so a damaged item is reported as corrupt here rather than later as a failed
    // unwrap.
    if (!crypto::rsa_public_key_from_private(key.pkcs8)) {
        return vault_refusal(vault_recipient_corrupt);
    }
    return key;
}

PrivateObjectRecipientVault::PrivateObjectRecipientVault(
    std::shared_ptr<platform::Keychain> keychain)
    : keychain_(std::move(keychain)) {}

std::expected<PrivateObjectReview, std::string>
PrivateObjectRecipientVault::review(std::string_view carrier_bytes) {
    // Runs the full decode, so the facts shown have passed every carrier rule, although nothing
    // has been decrypted yet and the integrity root is still unproven.
    auto carrier = decode_carrier(carrier_bytes);
    if (!carrier) {
        return std::unexpected(std::move(carrier.error()));
    }
    auto& manifest = carrier->manifest;
    return PrivateObjectReview{
        .attachment_manifest_id = std::move(manifest.attachment_manifest_id),
        .original_filename = std::move(manifest.original_filename),
        .content_type = std::move(manifest.content_type),
        .original_size = manifest.original_size,
        .recipient_key_ref = std::move(carrier->content_key_envelope.recipient_key_ref),
    };
}

std::expected<PrivateObjectDecryptionReceipt, std::string>
PrivateObjectRecipientVault::decrypt_file(const std::filesystem::path& carrier_path,
                                          std::string_view confirmation) const {
    auto bytes = read_carrier_file(carrier_path);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    auto reviewed = review(*bytes);
    if (!reviewed) {
        return std::unexpected(std::move(reviewed.error()));
    }
    // An exact match with no trimming or case folding: for the id att_abcdefgh the text must be
    // "OPEN att_abcdefgh". It comes before the keychain is read, so a wrong confirmation never
    // touches the key.
    if (confirmation != std::string(confirmation_prefix) + reviewed->attachment_manifest_id) {
        return vault_refusal(vault_confirmation_mismatch);
    }
    if (!keychain_) {
        return vault_refusal(vault_custody_unavailable);
    }
    // No key is created when none is found: the carrier was sealed for a key that already existed,
    // and a fresh one could not open it.
    auto text = keychain_->get(desktop_application_id, recipient_key_account);
    if (!text) {
        return vault_refusal(text.error().code == platform::KeychainError::InvalidName
                                 ? vault_custody_unavailable
                                 : vault_recipient_absent);
    }
    auto key = decode_private_key(*text);
    // Cleared before the result is looked at, so the key's text is gone on the failure path as
    // well.
    text->clear();
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    // The review kept only a few fields, so the carrier is decoded again, from the bytes already
    // in memory; reading the file again could yield different content from what was confirmed.
    auto carrier = decode_carrier(*bytes);
    if (!carrier) {
        return std::unexpected(std::move(carrier.error()));
    }
    auto recipient = descriptor(*key);
    if (!recipient) {
        return std::unexpected(std::move(recipient.error()));
    }
    // Compared before any RSA work, so a carrier meant for another computer gets its own message
    // rather than a general unwrap failure.
    if (carrier->content_key_envelope.recipient_key_ref != recipient->recipient_ref) {
        return vault_refusal(vault_another_device_key);
    }
    auto wrapped = canonical_base64(carrier->content_key_envelope.wrapped_content_key,
                                    wrapped_key_bytes, wrapped_key_label);
    if (!wrapped) {
        return std::unexpected(std::move(wrapped.error()));
    }
    auto content_key = crypto::rsa_oaep_sha256_decrypt(key->pkcs8, *wrapped);
    // The private key is not needed past this point and is cleared before the result is checked;
    // the content key is treated the same way after the chunks are opened.
    key->pkcs8.clear();
    if (!content_key) {
        return vault_refusal(vault_unwrap_failed);
    }
    // OAEP with SHA-256 under a 2048-bit key can carry up to 190 bytes, so a successful unwrap
    // does not by itself prove a 32-byte AES-256 key.
    if (content_key->size() != content_key_bytes) {
        return vault_refusal(vault_content_key_invalid);
    }
    auto plaintext = open_private_object_chunks(*carrier, *content_key);
    content_key->clear();
    if (!plaintext) {
        return std::unexpected(std::move(plaintext.error()));
    }
    if (!carrier_path.has_parent_path() || carrier_path.parent_path().empty()) {
        return vault_refusal(vault_directory_invalid);
    }
    auto& manifest = carrier->manifest;
    // Uses the folder of the path as the caller gave it, not its canonical form, so the receipt
    // shows the location in the caller's own spelling.
    const auto output = carrier_path.parent_path() / output_file_name(manifest.original_filename);
    if (auto written = write_new_plaintext(output, *plaintext); !written) {
        return std::unexpected(std::move(written.error()));
    }
    // original_filename keeps the sender's name while output_path holds the name really written;
    // they differ when leading dots were replaced.
    return PrivateObjectDecryptionReceipt{
        .attachment_manifest_id = std::move(manifest.attachment_manifest_id),
        .original_filename = std::move(manifest.original_filename),
        .output_path = output,
        .plaintext_bytes = manifest.original_size,
    };
}

std::expected<PrivateObjectRecipientDescriptor, std::string>
PrivateObjectRecipientVault::ensure_recipient() const {
    if (!keychain_) {
        return vault_refusal(vault_custody_unavailable);
    }
    // This first look takes no lock, so once the key exists, calls do not wait for each other on
    // the creation lock.
    auto item = read_recipient_item(*keychain_);
    if (!item) {
        return std::unexpected(std::move(item.error()));
    }
    std::optional<RecipientPrivateKey> key;
    if (*item) {
        auto decoded = decode_private_key(**item);
        // An item that cannot be decoded is an error, never a reason to make a new key: replacing
        // it would leave carriers sealed for the old key impossible to open.
        if (!decoded) {
            return std::unexpected(std::move(decoded.error()));
        }
        key = std::move(*decoded);
    } else {
        // Two first calls must not each make a key: one would be registered
        // and the other kept. The second finds the first one's item.
        std::lock_guard creating(recipient_creation_lock());
        auto again = read_recipient_item(*keychain_);
        if (!again) {
            return std::unexpected(std::move(again.error()));
        }
        // The lock is still held while create_recipient stores the key. Released any earlier, it
        // would let a second caller find no item and make another key.
        auto made = *again ? decode_private_key(**again) : create_recipient(*keychain_);
        if (!made) {
            return std::unexpected(std::move(made.error()));
        }
        key = std::move(*made);
    }
    // Both branches end here, so a new key and a stored one are described by the same derivation,
    // and repeated calls on one key give equal descriptors.
    return descriptor(*key);
}

} // namespace corvanthel::private_object
