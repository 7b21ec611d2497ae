/*
 * Signs files and folders with Ed25519 and verifies them again, using canonical JSON records. A
 * file's record lies beside it under the file's name plus a suffix; a folder's is a manifest
 * inside it that lists the files and links below it. Signing hashes the contents, adds the
 * signer's key to the record, signs its canonical text and writes it out. Verifying parses the
 * record, requires its key among the trusted ones, checks the signature and then compares the
 * contents. Two process-wide caches of one entry each, guarded by mutexes, spare repeated checks
 * of an unchanged signer list and file record.
 */
#include "corvanthel/platform/code_signature.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvanthel/foundation/canonical_json.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/file_digests.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/platform/peer_credentials.hpp"
#include "corvanthel/platform/tool_paths.hpp"

namespace corvanthel::platform {

namespace {

// Each reader demands its own contract string, and the string is part of the signed text, so a
// file's record cannot pass for a folder's manifest even when the same key signed both.
constexpr std::string_view file_contract = "corvanthel.desktop.code-signature.v1";
constexpr std::string_view bundle_contract = "corvanthel.desktop.bundle-signature.v1";
constexpr std::string_view signers_contract = "corvanthel.desktop.trusted-code-signers.v1";
// 4 << 20 is 4,194,304 bytes (4 MiB). The limit is shared by file records, manifests and the
// signer list; a manifest grows with the number of files in its folder.
constexpr std::size_t max_record_bytes = 4 << 20;

using Result = std::expected<CodeSignatureInfo, CodeSignatureError>;

// Any failure here, a missing file included, is Unreadable; NotSigned is kept for a missing
// record. The digest is lowercase hex and is compared as text, so a record holding uppercase
// digits would not match.
std::expected<std::string, CodeSignatureError> hash_file(const std::filesystem::path& path) {
    auto digest = path_sha256(path);
    if (!digest) {
        return std::unexpected(CodeSignatureError::Unreadable);
    }
    return encoding::hex_encode_lower(*digest);
}

// A repeated member name is refused, since readers could differ on which of the two values counts.
// Success means the value is an object, so callers look up members without testing for that.
std::expected<json::Value, CodeSignatureError> parse_json_object(std::string_view text) {
    auto value = json::parse(text, {.duplicates = json::Duplicates::Refuse});
    if (!value || !value->is_object()) {
        return std::unexpected(CodeSignatureError::Malformed);
    }
    return std::move(*value);
}

std::expected<json::Value, CodeSignatureError> read_json_file(const std::filesystem::path& path) {
    auto bytes = read_file_bounded(path, max_record_bytes);
    if (!bytes) {
        return std::unexpected(bytes.error().code == FileError::Missing
                                   ? CodeSignatureError::NotSigned
                                   : CodeSignatureError::Unreadable);
    }
    return parse_json_object(*bytes);
}

// An absent member and one of another type both come back as empty text. The callers' own checks
// then refuse it, except for teamIdentifier, which parse_record accepts empty.
std::string text_member(const json::Value& v, std::string_view name) {
    const json::Value* m = json::member(v, name);
    return (m && m->is_string()) ? m->get<std::string>() : std::string();
}

// The signed text is the canonical form of the record without its signature.
std::expected<std::string, CodeSignatureError> signed_text(json::Value record) {
    // The record was taken by value, so the caller's copy keeps its signature. Erasing an absent
    // member does nothing, which lets signing and verifying share this function and arrive at the
    // same bytes.
    record.erase("signature");
    auto text = canonical_json::encode(record);
    if (!text) {
        return std::unexpected(CodeSignatureError::Malformed);
    }
    return std::move(*text);
}

// Checks the length alone: 32 bytes, which is 44 characters of padded Base64. Whether the bytes
// are a usable public key is tested in read_trusted_signers; a record's key must later equal one
// from the trusted list.
std::expected<crypto::Ed25519PublicKey, CodeSignatureError> decode_key(std::string_view text) {
    auto bytes = encoding::base64_decode(text, encoding::Base64Alphabet::Standard,
                                         encoding::Padding::Padded);
    if (!bytes || bytes->size() != 32) {
        return std::unexpected(CodeSignatureError::Malformed);
    }
    crypto::Ed25519PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// The result holds only what the record claims. Nothing in it is proven until
// check_record_signature has passed and the contents have been hashed.
Result parse_record(const json::Value& record, std::string_view contract) {
    if (text_member(record, "contract") != contract) {
        return std::unexpected(CodeSignatureError::Malformed);
    }
    CodeSignatureInfo info;
    info.identifier = text_member(record, "identifier");
    info.team_identifier = text_member(record, "teamIdentifier");
    info.sha256_hex = text_member(record, "sha256");
    // A SHA-256 digest is 32 bytes, so 64 hex characters. The characters themselves are not
    // examined: text that is not lowercase hex simply never equals a computed digest.
    if (info.identifier.empty() || info.sha256_hex.size() != 64) {
        return std::unexpected(CodeSignatureError::Malformed);
    }
    auto key = decode_key(text_member(record, "signerKey"));
    if (!key) {
        return std::unexpected(key.error());
    }
    info.signer = *key;
    return info;
}

std::expected<void, CodeSignatureError>
check_record_signature(const json::Value& record, const CodeSignatureInfo& info,
                       const std::vector<crypto::Ed25519PublicKey>& trusted) {
    // The key comes from the record itself, so a valid signature alone would show only that its
    // maker holds some key. Membership in the trusted list gives it meaning; an empty list refuses
    // every record.
    if (std::find(trusted.begin(), trusted.end(), info.signer) == trusted.end()) {
        return std::unexpected(CodeSignatureError::UntrustedSigner);
    }
    // The text is rebuilt from the whole record rather than from the parsed info, so members that
    // info does not carry, such as a manifest's "files", are covered by the signature too.
    auto text = signed_text(record);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto signature =
        encoding::base64_decode(text_member(record, "signature"),
                                encoding::Base64Alphabet::Standard, encoding::Padding::Padded);
    if (!signature ||
        !crypto::ed25519_verify_strict(info.signer, crypto::bytes_of(*text), *signature)) {
        return std::unexpected(CodeSignatureError::BadSignature);
    }
    return {};
}

// The suffix is appended to the full name and replaces no extension, so "a.so" and "a.bin" in one
// folder have separate records.
std::filesystem::path record_path(const std::filesystem::path& path) {
    return path.string() + std::string(file_signature_suffix);
}

// An error counts as not being a folder, so a path that does not exist goes down the single-file
// route and is reported by the record lookup there.
bool is_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// Relative path -> digest of every regular file below root except the manifest.
std::expected<json::Value, CodeSignatureError> bundle_files(const std::filesystem::path& bundle) {
    json::Value files = json::Value::object();
    // Every entry is named by its own path below the root, taken apart lexically:
    // resolving it would name a symbolic link after its target, where it would
    // stand in for the target's own entry.
    const std::filesystem::path root = bundle.has_filename() ? bundle : bundle.parent_path();
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(root, ec), end;
    if (ec) {
        return std::unexpected(CodeSignatureError::Unreadable);
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            return std::unexpected(CodeSignatureError::Unreadable);
        }
        auto status = it->symlink_status(ec);
        if (ec) {
            return std::unexpected(CodeSignatureError::Unreadable);
        }
        std::string relative = it->path().lexically_relative(root).generic_string();
        // The manifest cannot contain its own digest. The comparison is with the path relative to
        // the root, so a file of the same name in another folder is still listed.
        if (relative == bundle_manifest) {
            continue;
        }
        // A link is listed by its target's text, for example "symlink:../lib/a.so", so pointing it
        // elsewhere changes the entry. The prefix keeps such an entry from ever equaling a hex
        // digest.
        if (std::filesystem::is_symlink(status)) {
            files[relative] = "symlink:" + std::filesystem::read_symlink(it->path(), ec).string();
        } else if (std::filesystem::is_regular_file(status)) {
            auto digest = hash_file(it->path());
            if (!digest) {
                return std::unexpected(digest.error());
            }
            files[relative] = *digest;
        } else if (!std::filesystem::is_directory(status)) {
            // A socket, FIFO or device has no fixed contents to list, so one anywhere below the
            // root stops signing as well as verifying. Folders are walked but get no entry of
            // their own.
            return std::unexpected(CodeSignatureError::Modified);
        }
    }
    return files;
}

std::expected<void, CodeSignatureError> write_signed(const std::filesystem::path& target,
                                                     json::Value record,
                                                     const crypto::Ed25519KeyPair& signer) {
    // The key has to be in the record before the signed text is made, because the signature covers
    // it; the signature is added only afterwards.
    record["signerKey"] = encoding::base64_encode(
        signer.public_key(), encoding::Base64Alphabet::Standard, encoding::Padding::Padded);
    auto text = signed_text(record);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto signature = crypto::ed25519_sign(signer, crypto::bytes_of(*text));
    record["signature"] = encoding::base64_encode(signature, encoding::Base64Alphabet::Standard,
                                                  encoding::Padding::Padded);
    auto out = canonical_json::encode(record);
    if (!out) {
        return std::unexpected(CodeSignatureError::Malformed);
    }
    // The final newline is outside the signed text. That does no harm, because a verifier parses
    // the file and encodes the record again instead of checking the raw bytes.
    if (!write_file_atomic(target, *out + "\n", 0644)) {
        return std::unexpected(CodeSignatureError::WriteFailed);
    }
    return {};
}

// The last answer of a pure check, kept with the exact input it was given.
// Every connection to the service checks the same trust file and signature
// record; checking a public key or a signature again would give the same answer
// for the same bytes, so only a byte-for-byte equal input reuses it.
template <class Input, class Answer> class LastAnswer {
  public:
    // Hands out a copy made under the lock, so a caller holds no reference into an entry that
    // another thread may replace.
    std::optional<Answer> find(const Input& input) const {
        std::lock_guard guard(mutex_);
        if (last_ && last_->first == input) {
            return last_->second;
        }
        return std::nullopt;
    }
    void keep(Input input, Answer answer) {
        std::lock_guard guard(mutex_);
        last_.emplace(std::move(input), std::move(answer));
    }

  private:
    mutable std::mutex mutex_;
    // One slot bounds the memory. Two inputs used in turn displace each other, which costs a fresh
    // check each time but never gives a wrong answer.
    std::optional<std::pair<Input, Answer>> last_;
};

using SignerList = std::vector<crypto::Ed25519PublicKey>;

LastAnswer<std::string, SignerList>& checked_signer_lists() {
    static LastAnswer<std::string, SignerList> cache;
    return cache;
}

// The signer list is part of the input: a record accepted under keys A and B is checked afresh
// once the list holds only A, though its own bytes are the same.
LastAnswer<std::pair<std::string, SignerList>, CodeSignatureInfo>& checked_records() {
    static LastAnswer<std::pair<std::string, SignerList>, CodeSignatureInfo> cache;
    return cache;
}

// Holds no state of its own: both verifying methods ask for the signer list on each call, and fail
// before looking at the code when the list cannot be loaded.
class InstalledCodeSignatures final : public CodeSignatures {
  public:
    Result verify(const std::filesystem::path& path) const override {
        auto trusted = load_trusted_signers(trusted_code_signers_path());
        if (!trusted) {
            return std::unexpected(trusted.error());
        }
        return verify_signature(path, *trusted);
    }
    // The contents are hashed through the open descriptor, while the path serves to find the
    // record. Another file put at that path does not change what is hashed.
    Result verify_running(const std::filesystem::path& path, int file) const override {
        auto trusted = load_trusted_signers(trusted_code_signers_path());
        if (!trusted) {
            return std::unexpected(trusted.error());
        }
        return verify_open_file_signature(path, file, *trusted);
    }
    // Consults no signer list, so the answer is the record's unproven claim.
    Result read(const std::filesystem::path& path) const override { return read_signature(path); }
};

} // namespace

std::string_view message(CodeSignatureError error) {
    switch (error) {
    case CodeSignatureError::NotSigned:
        return "code object is not signed at all";
    case CodeSignatureError::Malformed:
        return "the signature record is malformed";
    case CodeSignatureError::UntrustedSigner:
        return "the signer is not trusted";
    case CodeSignatureError::BadSignature:
        return "the signature is invalid";
    case CodeSignatureError::Modified:
        return "the signed contents were modified";
    case CodeSignatureError::Unreadable:
        return "the signed contents could not be read";
    case CodeSignatureError::WriteFailed:
        return "the signature could not be written";
    }
    // Reached only by a value outside the enumerators. With no default case, a compiler can warn
    // when a new error lacks its text.
    return "code signature failure";
}

// All or nothing: one key that is not text, has the wrong length or is not a valid public key
// refuses the whole list. An empty array is accepted and trusts nobody.
std::expected<std::vector<crypto::Ed25519PublicKey>, CodeSignatureError>
read_trusted_signers(std::string_view text) {
    std::string input(text);
    if (auto known = checked_signer_lists().find(input)) {
        return std::move(*known);
    }
    auto value = parse_json_object(text);
    if (!value) {
        return std::unexpected(value.error());
    }
    const json::Value* keys = json::member(*value, "publicKeys");
    if (text_member(*value, "contract") != signers_contract || keys == nullptr ||
        !keys->is_array()) {
        return std::unexpected(CodeSignatureError::Malformed);
    }
    std::vector<crypto::Ed25519PublicKey> out;
    for (const auto& k : *keys) {
        if (!k.is_string()) {
            return std::unexpected(CodeSignatureError::Malformed);
        }
        auto key = decode_key(k.get<std::string>());
        if (!key || !crypto::ed25519_public_key_is_valid(*key)) {
            return std::unexpected(CodeSignatureError::Malformed);
        }
        out.push_back(*key);
    }
    // Only a fully checked list gets here, so a hit above stands for a past success, and a
    // malformed list is parsed again each time.
    checked_signer_lists().keep(std::move(input), out);
    return out;
}

std::expected<std::vector<crypto::Ed25519PublicKey>, CodeSignatureError>
load_trusted_signers(const std::filesystem::path& path) {
    auto bytes = settled_file_texts().read(path, max_record_bytes);
    if (!bytes) {
        // Unlike a missing record, a missing signer list is not told apart from other read
        // failures.
        return std::unexpected(CodeSignatureError::Unreadable);
    }
    return read_trusted_signers(*bytes);
}

// With null `trusted` the record is only parsed: no signature is checked and the cache is neither
// asked nor filled.
Result read_file_signature_record(std::string_view text,
                                  const std::vector<crypto::Ed25519PublicKey>* trusted) {
    std::optional<std::pair<std::string, SignerList>> input;
    if (trusted != nullptr) {
        input.emplace(std::string(text), *trusted);
        if (auto known = checked_records().find(*input)) {
            return std::move(*known);
        }
    }
    auto record = parse_json_object(text);
    if (!record) {
        return std::unexpected(record.error());
    }
    auto info = parse_record(*record, file_contract);
    if (!info || trusted == nullptr) {
        return info;
    }
    if (auto ok = check_record_signature(*record, *info, *trusted); !ok) {
        return std::unexpected(ok.error());
    }
    // Kept only after the signature check, so an unverified or refused record never enters the
    // cache. `input` is set here, as a null `trusted` has already returned.
    checked_records().keep(std::move(*input), *info);
    return info;
}

// Parses only: neither the signature nor the contents are compared with anything, so a record for
// altered contents still reads successfully.
Result read_signature(const std::filesystem::path& path) {
    if (is_folder(path)) {
        auto record = read_json_file(path / bundle_manifest);
        if (!record) {
            return std::unexpected(record.error());
        }
        return parse_record(*record, bundle_contract);
    }
    auto record = read_json_file(record_path(path));
    if (!record) {
        return std::unexpected(record.error());
    }
    return parse_record(*record, file_contract);
}

Result verify_signature(const std::filesystem::path& path,
                        const std::vector<crypto::Ed25519PublicKey>& trusted) {
    const bool bundle = is_folder(path);
    auto record = read_json_file(bundle ? path / bundle_manifest : record_path(path));
    if (!record) {
        return std::unexpected(record.error());
    }
    auto info = parse_record(*record, bundle ? bundle_contract : file_contract);
    if (!info) {
        return info;
    }
    // Comes before any hashing, so the digests compared below are known to be signed, and a
    // refused record costs no walk through the folder.
    if (auto ok = check_record_signature(*record, *info, trusted); !ok) {
        return std::unexpected(ok.error());
    }
    if (bundle) {
        const json::Value* listed = json::member(*record, "files");
        auto present = bundle_files(path);
        if (!present) {
            return std::unexpected(present.error());
        }
        // Comparing the two whole objects catches an added, a removed and a changed file alike.
        if (listed == nullptr || *listed != *present) {
            return std::unexpected(CodeSignatureError::Modified);
        }
        // The record's sha256 must also be the digest of the canonical list, as sign_bundle
        // computed it. Callers receive that value in the info, so it has to stand for the files
        // actually found.
        auto list_text = canonical_json::encode(*present);
        if (!list_text ||
            encoding::hex_encode_lower(crypto::sha256(*list_text)) != info->sha256_hex) {
            return std::unexpected(CodeSignatureError::Modified);
        }
        return info;
    }
    auto digest = hash_file(path);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    if (*digest != info->sha256_hex) {
        return std::unexpected(CodeSignatureError::Modified);
    }
    return info;
}

// For single files only: the record must carry the file contract, so a folder's manifest in its
// place is Malformed.
Result verify_open_file_signature(const std::filesystem::path& path, int file,
                                  const std::vector<crypto::Ed25519PublicKey>& trusted) {
    // Read again whenever it may have changed; a settled, unchanged record is
    // not, as its bytes are known.
    auto text = settled_file_texts().read(record_path(path), max_record_bytes);
    if (!text) {
        return std::unexpected(text.error().code == FileError::Missing
                                   ? CodeSignatureError::NotSigned
                                   : CodeSignatureError::Unreadable);
    }
    auto info = read_file_signature_record(*text, &trusted);
    if (!info) {
        return info;
    }
    // The record and the signers are checked every time; only the digest of an
    // unchanged file is taken from an earlier read.
    auto digest = hash_open_file(file);
    if (!digest) {
        return std::unexpected(CodeSignatureError::Unreadable);
    }
    if (encoding::hex_encode_lower(*digest) != info->sha256_hex) {
        return std::unexpected(CodeSignatureError::Modified);
    }
    return info;
}

// Made on first use and shared by all callers; the object is const and stateless, so they need no
// locking around it.
std::shared_ptr<const CodeSignatures> installed_code_signatures() {
    static const auto shared = std::make_shared<const InstalledCodeSignatures>();
    return shared;
}

// The file must have its final contents by now, as any later change verifies as Modified. The
// identifier must not be empty, since parse_record refuses such a record.
std::expected<void, CodeSignatureError> sign_file(const std::filesystem::path& path,
                                                  std::string_view identifier,
                                                  std::string_view team_identifier,
                                                  const crypto::Ed25519KeyPair& signer) {
    auto digest = hash_file(path);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    json::Value record = {{"contract", file_contract},
                          {"identifier", identifier},
                          {"teamIdentifier", team_identifier},
                          {"sha256", *digest}};
    return write_signed(record_path(path), std::move(record), signer);
}

// Sign single files inside the folder first: their records are ordinary files to bundle_files, so
// one added or rewritten afterwards makes the folder Modified. Signing again over an old manifest
// is fine, as the list leaves it out.
std::expected<void, CodeSignatureError> sign_bundle(const std::filesystem::path& root,
                                                    std::string_view identifier,
                                                    std::string_view team_identifier,
                                                    const crypto::Ed25519KeyPair& signer) {
    auto files = bundle_files(root);
    if (!files) {
        return std::unexpected(files.error());
    }
    auto list_text = canonical_json::encode(*files);
    if (!list_text) {
        return std::unexpected(CodeSignatureError::Malformed);
    }
    json::Value record = {{"contract", bundle_contract},
                          {"identifier", identifier},
                          {"teamIdentifier", team_identifier},
                          {"sha256", encoding::hex_encode_lower(crypto::sha256(*list_text))},
                          {"files", *files}};
    return write_signed(root / bundle_manifest, std::move(record), signer);
}

} // namespace corvanthel::platform
