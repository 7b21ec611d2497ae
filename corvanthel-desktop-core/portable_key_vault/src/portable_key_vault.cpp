/*
 * Keeps secp256k1 private keys, and at most one recovery phrase, as a single JSON document in the
 * platform keychain. Each operation that changes the vault checks its request, takes the
 * process-wide change lock, reads the whole document, edits that copy in memory and writes it all
 * back. A new key goes through build_record and then reject_duplicate, whether its 32 bytes come
 * from the random source, a WIF text or the phrase. The keychain write is the last step that can
 * fail, so an earlier error leaves the stored document as it was. The key operations hand back
 * descriptors or a signature, while the working copy with the secrets is wiped by VaultHeldState.
 */
#include "corvanthel/portable_key_vault/portable_key_vault.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/portable_key_vault/recovery_phrase.hpp"

namespace corvanthel::portable_key_vault {

namespace {

// Most bytes asked of the random source in one call; fill_random splits a 600-byte request into
// 256, 256 and 88.
constexpr std::size_t vault_random_request_limit = 256;
// Counted in code points of the trimmed label, not in bytes.
constexpr std::size_t vault_label_limit = 80;
// Number of counter values derive_mnemonic_key tries for one index before it gives up.
constexpr std::uint32_t vault_derivation_attempts = 1024;
// Hashed ahead of the phrase for each derived key, so changing a single byte here makes the same
// phrase and index yield different keys.
constexpr std::string_view vault_derivation_domain = "corvanthel-lantrove:";

// The name is the canonical spelling that records store; the prefixes are the first byte of the
// Base58Check payload for a WIF secret and for an address.
struct VaultNetwork {
    std::string_view name;
    std::uint8_t secret_prefix;
    std::uint8_t address_prefix;
};

// The alias table refers to these entries by position, so reordering them redirects the aliases.
// The testnet and local entries share both prefixes, so a WIF or address cannot tell them apart;
// only the stored name does.
constexpr std::array<VaultNetwork, 3> vault_networks{{
    {"mainnet", 0x80, 0x00},
    {"testnet", 0xEF, 0x6F},
    {"local", 0xEF, 0x6F},
}};

// The network member is an index into vault_networks and is used without a bounds check.
struct VaultNetworkAlias {
    std::string_view alias;
    std::size_t network;
};

// Aliases must be written in lower case, because vault_network lowers the requested name before it
// compares.
constexpr std::array<VaultNetworkAlias, 12> vault_network_aliases{{
    {"main", 0},
    {"mainnet", 0},
    {"chain-mainnet", 0},
    {"corvanthel-mainnet", 0},
    {"test", 1},
    {"testnet", 1},
    {"chain-testnet", 1},
    {"corvanthel-testnet", 1},
    {"local", 2},
    {"localpool", 2},
    {"chain-local", 2},
    {"corvanthel-local", 2},
}};

// Lowers ASCII letters and looks for an exact alias: "Chain-Mainnet" becomes "chain-mainnet",
// which selects entry 0, named "mainnet". White space is not trimmed, so " main" is refused. The
// returned pointer refers to the constant table and stays valid for the life of the program.
VaultResult<const VaultNetwork*> vault_network(std::string_view name) {
    std::string lowered(name);
    std::ranges::transform(lowered, lowered.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    for (const auto& alias : vault_network_aliases) {
        if (alias.alias == lowered) {
            return &vault_networks[alias.network];
        }
    }
    return std::unexpected(std::string(network_invalid));
}

VaultResult<void> vault_failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

bool vault_blank(std::string_view text) {
    return trim_unicode_white_space(text).empty();
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9 count
// as one character. The result is meaningful only for valid UTF-8, which validate_label checks
// first.
std::size_t vault_code_points(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

std::string vault_lower_ascii(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

// Empty text passes, so a caller that needs digits must check the length as well, as validate_key
// does.
bool vault_hex_digits(std::string_view text) {
    return std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Wipes the working copy of the vault on every path out of an operation.
class VaultHeldState {
  public:
    // Takes the state by move, so the strings wiped at the end are the ones the operation worked
    // on.
    explicit VaultHeldState(PortableVaultState state) : state_(std::move(state)) {}
    // Also runs on early returns and while an exception unwinds, which is why the operations need
    // no wipe of their own for the state.
    ~VaultHeldState() { wipe(state_); }
    // A copy would be a second set of secrets with its own lifetime.
    VaultHeldState(const VaultHeldState&) = delete;
    VaultHeldState& operator=(const VaultHeldState&) = delete;
    PortableVaultState& operator*() { return state_; }
    PortableVaultState* operator->() { return &state_; }

  private:
    PortableVaultState state_;
};

// The first entry whose descriptor carries the reference, byte for byte.
StoredPortableKeyRecord* vault_find(PortableVaultState& state, std::string_view key_ref) {
    // The result points into the vector, so adding or erasing records can leave it dangling.
    for (auto& record : state.records) {
        if (record.descriptor.key_ref == key_ref) {
            return &record;
        }
    }
    return nullptr;
}

// Names the classes for which sign_digest demands an explicit confirmation. key_class_for does not
// produce "payment_cold", but a record read from the keychain is still tested for it.
bool vault_high_risk(std::string_view key_class) {
    return key_class == "onchain_application" || key_class == "payment_hot" ||
           key_class == "payment_cold";
}

} // namespace

std::string unsupported_format_text(std::string_view format) {
    return fmt::format(
        "the desktop portable Lantrove vault format {} is not supported; no data was changed",
        format);
}

// One mutex is shared by all vault objects in the process, created on first use. It is not
// recursive, so code that holds it must not call a method that takes it, such as
// install_private_key. It does not hold back other processes that use the same keychain entry.
std::mutex& portable_key_vault_changes() {
    static std::mutex changes;
    return changes;
}

// The detailed error of the random source is reduced to a yes or no here;
// DesktopPortableKeyVault::fill_random turns a no into its own error text.
VaultEnvironment system_vault_environment() {
    return {
        .random = [](std::span<std::uint8_t> out) { return crypto::fill_random(out).has_value(); },
        .now = [] { return std::chrono::system_clock::now(); },
    };
}

// The writer passes its chunks straight to a SecureBuffer, so the finished text with the phrase is
// not gathered in an ordinary string. An empty buffer means that writing failed.
crypto::SecureBuffer write_preparation(const PortableRecoveryPhrasePreparation& preparation) {
    crypto::SecureBuffer text;
    json::TextWriter w([&text](std::string_view chunk) { text.append(chunk); });
    w.begin_object();
    w.key("phrase");
    w.string(preparation.phrase.view());
    w.key("wordCount");
    w.unsigned_integer(preparation.word_count);
    w.key("confirmationPositions");
    w.begin_array();
    for (auto position : preparation.confirmation_positions) {
        w.unsigned_integer(position);
    }
    w.end_array();
    w.end_object();
    if (!w.finish()) {
        return {};
    }
    return text;
}

// The recoveryId member is written even without a value, as null, so readers find the same members
// each time. An empty string means that writing failed.
std::string write_signature(const PortableKeySignature& signature) {
    std::string text;
    json::TextWriter w([&text](std::string_view chunk) { text.append(chunk); });
    w.begin_object();
    w.key("keyRef");
    w.string(signature.key_ref);
    w.key("algorithm");
    w.string(signature.algorithm);
    w.key("compactSignature");
    w.string(signature.compact_signature);
    w.key("recoveryId");
    if (signature.recovery_id) {
        w.signed_integer(*signature.recovery_id);
    } else {
        w.null();
    }
    w.end_object();
    if (!w.finish()) {
        return {};
    }
    return text;
}

// Different spellings end up as one stored name: "MAIN" and "corvanthel-mainnet" both give
// "mainnet".
VaultResult<std::string> normalize_network(std::string_view network) {
    auto found = vault_network(network);
    if (!found) {
        return std::unexpected(found.error());
    }
    return std::string((*found)->name);
}

VaultResult<std::uint8_t> secret_prefix(std::string_view network) {
    auto found = vault_network(network);
    if (!found) {
        return std::unexpected(found.error());
    }
    return (*found)->secret_prefix;
}

VaultResult<void> validate_label(std::string_view label) {
    // Every character counts for visibility, the ends included; only the
    // trimmed text counts for length.
    if (!is_valid_utf8(label) || has_control_character(label)) {
        return vault_failure(label_invalid);
    }
    // A label made only of white space trims to length 0 and is refused. The label itself is not
    // changed here; build_record and update_key trim it again before storing it.
    const std::size_t length = vault_code_points(trim_unicode_white_space(label));
    if (length < 1 || length > vault_label_limit) {
        return vault_failure(label_invalid);
    }
    return {};
}

// Checks label, network and purpose in that order, and the first failure decides the error text.
// The three purpose fields are matched separately and with exact case, so any combination of
// listed values passes.
VaultResult<void> validate_create_request(const PortableKeyCreateRequest& request) {
    if (auto label = validate_label(request.label); !label) {
        return label;
    }
    if (auto network = vault_network(request.network); !network) {
        return std::unexpected(network.error());
    }
    const auto one_of = [](std::string_view value, std::initializer_list<std::string_view> set) {
        return std::ranges::find(set, value) != set.end();
    };
    if (!one_of(request.key_type, {"transaction", "payment", "signin"}) ||
        !one_of(request.category, {"signin", "onchain", "payments"}) ||
        !one_of(request.role, {"payment", "transactional", "identity"})) {
        return vault_failure(purpose_invalid);
    }
    return {};
}

// Allows 1 to 128 bytes. The references made by build_record fit well inside: "key_" plus 32 hex
// digits is 36 characters.
bool valid_key_reference(std::string_view key_ref) {
    return !key_ref.empty() && key_ref.size() <= 128 && std::ranges::all_of(key_ref, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == ':' || c == '_';
    });
}

// The minimum of 20 includes the prefix, so at least 16 characters must follow "kcp_". There is no
// upper limit.
bool valid_prefixed_id(std::string_view text) {
    constexpr std::string_view prefix = "kcp_";
    return text.size() >= 20 && text.starts_with(prefix) &&
           std::ranges::all_of(text.substr(prefix.size()), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

// Checks a record against its own secret: the public key and address are computed again from the
// WIF text and compared with the stored ones, so a record that mixes parts of two keys is refused.
// The plain text checks come first.
VaultResult<void> validate_key(const PortableKeyRecord& key) {
    if (!valid_key_reference(key.key_ref)) {
        return vault_failure(key_reference_invalid);
    }
    const auto& public_key = key.public_key_compressed;
    // A compressed public key is 33 bytes, one byte 02 or 03 for the parity of y and 32 bytes of
    // x, which makes 66 hex digits.
    if (public_key.size() != 66 ||
        !(public_key.starts_with("02") || public_key.starts_with("03")) ||
        !vault_hex_digits(public_key) || vault_blank(key.label) || vault_blank(key.key_type) ||
        vault_blank(key.category) || vault_blank(key.role) || vault_blank(key.status) ||
        vault_blank(key.source)) {
        return vault_failure(metadata_incomplete);
    }
    auto identity = decode_and_validate_wif(key.private_key_wif, key.network);
    if (!identity) {
        return std::unexpected(identity.error());
    }
    // The computed key is lower-case hex while the record may use capitals, so the record's side
    // is lowered first.
    if (identity->public_key_compressed != vault_lower_ascii(public_key)) {
        return std::unexpected(
            fmt::format("portable key {} does not match its public key", key.key_ref));
    }
    // A record may lack an address, and then this check is skipped. The comparison keeps case,
    // because case carries meaning in Base58.
    if (key.address && *key.address != identity->address) {
        return std::unexpected(
            fmt::format("portable key {} does not match its address", key.key_ref));
    }
    return {};
}

// Must run before a record is appended, because it also enforces the size limit: a vault that
// already holds vault_key_limit records is refused. Duplicates are found by public key alone, so a
// WIF imported for "testnet" cannot be added again for "local".
VaultResult<void> reject_duplicate(const std::vector<StoredPortableKeyRecord>& records,
                                   std::string_view public_key_compressed) {
    if (records.size() >= vault_key_limit) {
        return vault_failure(vault_full);
    }
    const std::string wanted = vault_lower_ascii(public_key_compressed);
    for (const auto& record : records) {
        if (vault_lower_ascii(record.descriptor.public_key_compressed) == wanted) {
            return vault_failure(key_already_present);
        }
    }
    return {};
}

// The category decides first, and key_type matters only when the category is neither "onchain" nor
// "payments". For example, "signin" with key type "transaction" gives "onchain_application", which
// needs confirmation to sign, while "signin" with "payment" gives "principal_authority", which
// does not.
std::string key_class_for(const PortableKeyCreateRequest& request) {
    if (request.category == "onchain") {
        return "onchain_application";
    }
    if (request.category == "payments") {
        return "payment_hot";
    }
    if (request.key_type == "transaction") {
        return "onchain_application";
    }
    return "principal_authority";
}

// Hashes the public key with SHA-256 and then RIPEMD-160 and puts the network's prefix in front, 1
// + 20 = 21 bytes, before Base58Check adds its checksum. The prefix 0x00 of mainnet makes those
// addresses start with "1".
VaultResult<std::string> address(crypto::Bytes public_key_compressed, std::string_view network) {
    auto found = vault_network(network);
    if (!found) {
        return std::unexpected(found.error());
    }
    const auto hash = crypto::ripemd160(crypto::sha256(public_key_compressed));
    std::array<std::uint8_t, 21> payload{};
    payload[0] = (*found)->address_prefix;
    std::ranges::copy(hash, payload.begin() + 1);
    return encoding::base58check_encode(payload);
}

VaultResult<PortableKeyIdentity> decode_and_validate_wif(std::string_view wif,
                                                         std::string_view network) {
    auto decoded = encoding::base58check_decode(wif);
    if (!decoded) {
        return std::unexpected(std::string(wif_invalid));
    }
    // The secret moves to a wiping buffer at once and the plain decoded bytes are erased, so the
    // returns below leave no copy in that vector.
    crypto::SecureBuffer payload(*decoded);
    crypto::wipe(*decoded);
    // A compressed-key WIF payload is 1 prefix byte, 32 key bytes and 1 marker byte. The 33-byte
    // form for uncompressed keys has no marker and is refused here, with the wrong-network text.
    if (payload.size() != 34) {
        return std::unexpected(std::string(wif_wrong_network));
    }
    auto found = vault_network(network);
    if (!found) {
        return std::unexpected(found.error());
    }
    // Byte 0 must match the requested network, and byte 33 must be the marker 0x01 for a
    // compressed public key.
    if (payload.data()[0] != (*found)->secret_prefix || payload.data()[33] != 0x01) {
        return std::unexpected(std::string(wif_wrong_network));
    }
    PortableKeyIdentity identity;
    // Bytes 1 to 32 are the private key, without prefix and marker.
    identity.private_key = crypto::SecureBuffer(payload.span().subspan(1, 32));
    if (!crypto::secp256k1_private_key_is_valid(identity.private_key)) {
        return std::unexpected(std::string(wif_invalid));
    }
    auto public_key = crypto::secp256k1_public_key(identity.private_key);
    if (!public_key) {
        return std::unexpected(std::string(wif_invalid));
    }
    auto key_address = address(*public_key, network);
    if (!key_address) {
        return std::unexpected(key_address.error());
    }
    identity.public_key_compressed = encoding::hex_encode_lower(*public_key);
    identity.address = std::move(*key_address);
    // Stores the canonical name, not the spelling the caller used.
    identity.network = std::string((*found)->name);
    return identity;
}

// Derives a key as SHA-256 over the domain, the phrase, ":", the index, ":" and a counter, not
// through a BIP-32 key tree. The same phrase and index give the same key each time. The phrase is
// hashed byte for byte, so callers must pass the normalized text; a difference that validation
// tolerates would still lead to another key.
VaultResult<DerivedKey> derive_mnemonic_key(std::string_view phrase, std::uint32_t index) {
    if (!valid_english_mnemonic(phrase)) {
        return std::unexpected(std::string(phrase_invalid));
    }
    // Four bytes with the highest first, whatever the host's byte order: 258 becomes 00 00 01 02.
    // Changing this layout changes the derived keys.
    const auto be32 = [](std::uint32_t v) {
        return std::array<std::uint8_t, 4>{
            static_cast<std::uint8_t>(v >> 24U), static_cast<std::uint8_t>(v >> 16U),
            static_cast<std::uint8_t>(v >> 8U), static_cast<std::uint8_t>(v)};
    };
    const auto index_bytes = be32(index);
    // A digest is usable only if it is from 1 up to the curve order minus 1. Nearly all digests
    // are, so counter 0 normally succeeds; otherwise the next counter gives a fresh digest for the
    // same index.
    for (std::uint32_t counter = 0; counter < vault_derivation_attempts; ++counter) {
        const auto counter_bytes = be32(counter);
        crypto::Sha256 hasher;
        hasher.update(vault_derivation_domain)
            .update(phrase)
            .update(std::string_view(":"))
            .update(index_bytes)
            .update(std::string_view(":"))
            .update(counter_bytes);
        auto digest = hasher.finish();
        if (crypto::secp256k1_private_key_is_valid(digest)) {
            // The key is copied into a SecureBuffer before the stack copy is wiped; a rejected
            // digest is wiped as well.
            DerivedKey key{crypto::SecureBuffer(crypto::Bytes(digest)), counter};
            crypto::wipe(digest);
            return key;
        }
        crypto::wipe(digest);
    }
    return std::unexpected(std::string(derivation_exhausted));
}

// Rebuilds the value recursively into a type that keeps insertion order, so the member order found
// here carries over to the result. Array elements keep their order and scalars are copied.
json::OrderedValue canonical_value(const json::Value& value) {
    // A parsed object already keeps its members in byte order of their names.
    if (value.is_object()) {
        json::OrderedValue object = json::OrderedValue::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            object[it.key()] = canonical_value(it.value());
        }
        return object;
    }
    if (value.is_array()) {
        json::OrderedValue array = json::OrderedValue::array();
        for (const auto& element : value) {
            array.push_back(canonical_value(element));
        }
        return array;
    }
    return json::OrderedValue(value);
}

DesktopPortableKeyVault::DesktopPortableKeyVault(std::shared_ptr<platform::Keychain> keychain,
                                                 VaultEnvironment environment)
    : keychain_(std::move(keychain)), environment_(std::move(environment)) {}

// Takes no lock itself. An operation that means to write must hold the change lock from before
// this call until write_state returns, or two operations could each write back a copy without the
// other's change. The result contains private keys, so callers put it into a VaultHeldState.
VaultResult<PortableVaultState> DesktopPortableKeyVault::read_state() const {
    if (!keychain_) {
        return std::unexpected(std::string(store_unavailable));
    }
    auto stored = keychain_->get(vault_service, vault_account);
    if (!stored) {
        // No entry yet means an empty vault, not an error. The other failures must stay errors: if
        // a locked store were read as empty, the next write would replace the existing keys.
        if (stored.error().code == platform::KeychainError::Missing) {
            return PortableVaultState{std::string(vault_format), {}, std::nullopt};
        }
        if (stored.error().code == platform::KeychainError::InvalidName) {
            return std::unexpected(std::string(store_unavailable));
        }
        return std::unexpected(std::string(store_locked));
    }
    auto parsed = json::parse_secret(stored->view());
    // The raw text is cleared before the parse result is examined, so it goes on failure too.
    stored->clear();
    if (!parsed) {
        return std::unexpected(std::string(vault_corrupt));
    }
    // The format is read on its own before the schema is applied, so a document in another format
    // is reported as unsupported rather than as corrupt.
    const json::Value* format = json::member(**parsed, "format");
    if (format == nullptr || !format->is_string()) {
        return std::unexpected(std::string(vault_corrupt));
    }
    if (format->get_ref<const std::string&>() != vault_format) {
        return std::unexpected(unsupported_format_text(format->get_ref<const std::string&>()));
    }
    auto state = portable_vault_state_schema().read_secret(
        **parsed, [](PortableVaultState& partial) { wipe(partial); });
    if (!state) {
        return std::unexpected(std::string(vault_corrupt));
    }
    // Stored-state check: the format again, and no key reference twice.
    std::vector<std::string_view> refs;
    // These are views into the records' own strings, valid only while the records stay unchanged.
    // Sorting them brings equal references side by side without touching the order of the records.
    refs.reserve(state->records.size());
    for (const auto& record : state->records) {
        refs.push_back(record.descriptor.key_ref);
    }
    std::ranges::sort(refs);
    if (state->format != vault_format || std::ranges::adjacent_find(refs) != refs.end()) {
        // No VaultHeldState owns this state yet, so it must be wiped by hand.
        wipe(*state);
        return std::unexpected(std::string(vault_corrupt));
    }
    return std::move(*state);
}

// Replaces the whole stored document, so the caller must pass the complete state and hold the
// change lock. The text is finished before the keychain is called, and a failed encoding therefore
// leaves the old entry in place.
VaultResult<void> DesktopPortableKeyVault::write_state(const PortableVaultState& state) const {
    if (!keychain_) {
        return vault_failure(store_unavailable);
    }
    crypto::SecureBuffer text;
    json::TextWriter w([&text](std::string_view chunk) { text.append(chunk); });
    write_text(w, state);
    if (!w.finish()) {
        return vault_failure(vault_not_encoded);
    }
    if (auto written = keychain_->set(vault_service, vault_account, text); !written) {
        if (written.error().code == platform::KeychainError::InvalidName) {
            return vault_failure(store_unavailable);
        }
        return vault_failure(store_refused);
    }
    return {};
}

// On failure the first part of the buffer may already be filled, so callers must discard it. An
// absent random function counts as a failure, and an empty buffer succeeds without a call.
VaultResult<void> DesktopPortableKeyVault::fill_random(std::span<std::uint8_t> out) const {
    while (!out.empty()) {
        const std::size_t take = std::min(out.size(), vault_random_request_limit);
        if (!environment_.random || !environment_.random(out.first(take))) {
            return vault_failure(randomness_unavailable);
        }
        out = out.subspan(take);
    }
    return {};
}

// The argument counts bytes, not digits: 16 gives 32 hex characters.
VaultResult<std::string> DesktopPortableKeyVault::random_hex(std::size_t bytes) const {
    std::vector<std::uint8_t> random(bytes);
    if (auto filled = fill_random(random); !filled) {
        return std::unexpected(filled.error());
    }
    return encoding::hex_encode_lower(random);
}

// Builds a complete record but does not store it. Until the caller moves the record into the
// state, the caller must wipe it on failure. The derivation arguments are set only for keys that
// come from the recovery phrase.
VaultResult<StoredPortableKeyRecord> DesktopPortableKeyVault::build_record(
    crypto::Bytes private_key, const PortableKeyCreateRequest& request, std::string_view source,
    std::optional<std::int64_t> derivation_index,
    std::optional<std::string> derivation_path) const {
    if (private_key.size() != 32 || !crypto::secp256k1_private_key_is_valid(private_key)) {
        return std::unexpected(std::string(private_key_invalid));
    }
    auto public_key = crypto::secp256k1_public_key(private_key);
    if (!public_key) {
        return std::unexpected(std::string(private_key_invalid));
    }
    auto network = normalize_network(request.network);
    if (!network) {
        return std::unexpected(network.error());
    }
    auto prefix = secret_prefix(*network);
    if (!prefix) {
        return std::unexpected(prefix.error());
    }
    // Lays out prefix, 32 key bytes and the marker 0x01, the same 34 bytes that
    // decode_and_validate_wif expects. Reserving the full size first means the buffer need not
    // grow while it holds the secret.
    crypto::SecureBuffer payload;
    payload.reserve(34);
    payload.append(crypto::Bytes(&*prefix, 1));
    payload.append(private_key);
    const std::uint8_t compressed = 0x01;
    payload.append(crypto::Bytes(&compressed, 1));
    std::string wif = encoding::base58check_encode(payload);
    payload.clear();

    // Cuts the time to whole seconds, so 12:00:00.987 is stored as 12:00:00. Descriptor and key
    // share this one value.
    const auto now = std::chrono::floor<std::chrono::seconds>(environment_.now());
    const std::string created_at = rfc3339::format_utc(
        rfc3339::Instant(std::chrono::duration_cast<rfc3339::Nanoseconds>(now.time_since_epoch())));
    auto random = random_hex(16);
    if (!random) {
        // The WIF text is an ordinary string holding the secret, so it needs wiping by hand on
        // each return until the record takes it over.
        wipe_text(wif);
        return std::unexpected(random.error());
    }
    auto key_address = address(*public_key, *network);
    if (!key_address) {
        wipe_text(wif);
        return std::unexpected(key_address.error());
    }
    const std::string label(trim_unicode_white_space(request.label));

    StoredPortableKeyRecord record;
    record.descriptor = {
        .key_ref = "key_" + *random,
        .public_key_compressed = encoding::hex_encode_lower(*public_key),
        .address = *key_address,
        .label = label,
        .key_class = key_class_for(request),
        .network = *network,
        .source = std::string(source),
        .status = "active",
        .created_at = created_at,
    };
    // Repeats fields of the descriptor, so a later change to label or status has to be made in
    // both places, as update_key does.
    record.key = {
        .key_ref = record.descriptor.key_ref,
        .private_key_wif = std::move(wif),
        .public_key_compressed = record.descriptor.public_key_compressed,
        .address = *key_address,
        .label = label,
        .key_type = request.key_type,
        .category = request.category,
        .role = request.role,
        .status = "active",
        .wallet_id = std::nullopt,
        .network = *network,
        .source = std::string(source),
        .derivation_index = derivation_index,
        .derivation_path = std::move(derivation_path),
        .created_at = created_at,
    };
    // Decodes the WIF text that was just encoded and compares it with the public key and address,
    // so a record that does not fit together is caught before it can be stored.
    if (auto valid = validate_key(record.key); !valid) {
        wipe(record);
        return std::unexpected(valid.error());
    }
    return record;
}

VaultResult<PortableKeyDescriptor>
DesktopPortableKeyVault::install_private_key(crypto::Bytes private_key,
                                             const PortableKeyCreateRequest& request,
                                             std::string_view source) const {
    // Held from the read to the write, so no other change in this process can slip in between and
    // be overwritten. Callers must not already hold it.
    std::lock_guard changes(portable_key_vault_changes());
    auto read = read_state();
    if (!read) {
        return std::unexpected(read.error());
    }
    VaultHeldState state(std::move(*read));
    auto record = build_record(private_key, request, source, std::nullopt, std::nullopt);
    if (!record) {
        return std::unexpected(record.error());
    }
    if (auto fresh = reject_duplicate(state->records, record->descriptor.public_key_compressed);
        !fresh) {
        // The record is not part of the held state yet, so its secret is not covered by that wipe.
        wipe(*record);
        return std::unexpected(fresh.error());
    }
    // Copied before the record is moved from, because the move leaves its strings unspecified.
    PortableKeyDescriptor descriptor = record->descriptor;
    state->records.push_back(std::move(*record));
    // If the write fails, the new key existed only in the working copy, which is then wiped, and
    // the caller gets an error instead of a descriptor.
    if (auto written = write_state(*state); !written) {
        return std::unexpected(written.error());
    }
    return descriptor;
}

VaultResult<PortableKeyDescriptor>
DesktopPortableKeyVault::generate_key(const PortableKeyCreateRequest& request) const {
    if (auto valid = validate_create_request(request); !valid) {
        return std::unexpected(valid.error());
    }
    crypto::SecureBuffer scalar(32);
    // Draws all 32 bytes again when the number is zero or not below the curve order. Repeating the
    // draw keeps the keys evenly distributed, which reducing the number to the range would not
    // quite do.
    do {
        if (auto filled = fill_random(scalar.span()); !filled) {
            return std::unexpected(filled.error());
        }
    } while (!crypto::secp256k1_private_key_is_valid(scalar));
    return install_private_key(scalar, request, "generated");
}

VaultResult<PortableKeyDescriptor>
DesktopPortableKeyVault::import_wif(const PortableKeyCreateRequest& request,
                                    std::string_view wif) const {
    if (auto valid = validate_create_request(request); !valid) {
        return std::unexpected(valid.error());
    }
    // The WIF prefix must fit the requested network: a request for "main" accepts only 0x80. The
    // decoded key then takes the same path as a generated one.
    auto identity = decode_and_validate_wif(wif, request.network);
    if (!identity) {
        return std::unexpected(identity.error());
    }
    return install_private_key(identity->private_key, request, "wif_import");
}

VaultResult<PortableRecoveryPhrasePreparation>
DesktopPortableKeyVault::prepare_recovery_phrase() const {
    // 16 bytes are 128 bits; with the 4 checksum bits of BIP-39 that makes 132 bits, or 12 words
    // of 11 bits.
    crypto::SecureBuffer entropy(16);
    if (!fill_random(entropy.span())) {
        return std::unexpected(std::string(phrase_generation_failed));
    }
    auto phrase = mnemonic_from_entropy(entropy);
    if (!phrase) {
        return std::unexpected(std::string(phrase_generation_failed));
    }
    // Nothing is stored at this point. The phrase enters the vault only when
    // import_recovery_phrase is called with it and its confirmation words.
    PortableRecoveryPhrasePreparation preparation;
    preparation.phrase = std::move(*phrase);
    return preparation;
}

VaultResult<PortableKeyDescriptor> DesktopPortableKeyVault::import_recovery_phrase(
    const PortableKeyCreateRequest& request, std::string_view phrase,
    const std::vector<std::string>& expected_words) const {
    if (auto valid = validate_create_request(request); !valid) {
        return std::unexpected(valid.error());
    }
    // This one normalized text is validated, split into words, hashed and stored, so keys derived
    // later from the stored phrase start from the same bytes as the first.
    const crypto::SecureBuffer normalized = normalize_phrase(phrase);
    if (!valid_english_mnemonic(normalized.view())) {
        return std::unexpected(std::string(phrase_invalid));
    }
    // Words 3, 8 and 12 whatever the phrase's length.
    std::vector<std::string_view> words;
    // Splits at each space. With "ab cd", size 5, the first word ends at 2 and the next starts at
    // 3; no further space is found, so it ends at 5, start becomes 6 and the loop stops.
    for (std::size_t start = 0; start <= normalized.size();) {
        std::size_t end = normalized.view().find(' ', start);
        if (end == std::string_view::npos) {
            end = normalized.size();
        }
        words.push_back(normalized.view().substr(start, end - start));
        start = end + 1;
    }
    // Positions count from 1, hence the minus 1 below. The shortest valid BIP-39 phrase has 12
    // words, so position 12 exists once the phrase has been validated.
    constexpr std::array<std::size_t, 3> positions{3, 8, 12};
    if (expected_words.size() != positions.size()) {
        return std::unexpected(std::string(phrase_confirmation_mismatch));
    }
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // Outer white space and ASCII capitals are forgiven, so " Abandon" matches "abandon";
        // anything else must match exactly.
        crypto::SecureBuffer typed(trim_unicode_white_space(expected_words[i]));
        for (auto& c : typed.span()) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<std::uint8_t>(c - 'A' + 'a');
            }
        }
        if (typed.view() != words[positions[i] - 1]) {
            return std::unexpected(std::string(phrase_confirmation_mismatch));
        }
    }

    // Taken only after the phrase and its confirmation have passed, so a mistyped word never
    // reaches the keychain.
    std::lock_guard changes(portable_key_vault_changes());
    auto read = read_state();
    if (!read) {
        return std::unexpected(read.error());
    }
    VaultHeldState state(std::move(*read));
    // A vault holds one phrase, and a second import is refused even if the phrase is the same.
    if (state->seed) {
        return std::unexpected(std::string(phrase_already_present));
    }
    // The imported phrase yields its first key at index 0, which is why the seed is stored below
    // with 1 as the next index.
    auto derived = derive_mnemonic_key(normalized.view(), 0);
    if (!derived) {
        return std::unexpected(derived.error());
    }
    auto record = build_record(derived->private_key, request, "mnemonic", 0,
                               std::string(derivation_path_prefix) + "0");
    if (!record) {
        return std::unexpected(record.error());
    }
    if (auto fresh = reject_duplicate(state->records, record->descriptor.public_key_compressed);
        !fresh) {
        wipe(*record);
        return std::unexpected(fresh.error());
    }
    PortableKeyDescriptor descriptor = record->descriptor;
    // Phrase and first key go into the same write, so neither is stored without the other.
    state->seed = PortableSeedMaterial{std::string(seed_format), std::string(normalized.view()), 1};
    state->records.push_back(std::move(*record));
    if (auto written = write_state(*state); !written) {
        return std::unexpected(written.error());
    }
    return descriptor;
}

VaultResult<PortableKeyDescriptor> DesktopPortableKeyVault::generate_from_recovery_phrase(
    const PortableKeyCreateRequest& request) const {
    if (auto valid = validate_create_request(request); !valid) {
        return std::unexpected(valid.error());
    }
    std::lock_guard changes(portable_key_vault_changes());
    auto read = read_state();
    if (!read) {
        return std::unexpected(read.error());
    }
    VaultHeldState state(std::move(*read));
    if (!state->seed) {
        return std::unexpected(std::string(phrase_missing));
    }
    auto& seed = *state->seed;
    // The sign has to be checked before the conversion below, since -1 would turn into index
    // 4294967295.
    if (seed.format != seed_format || seed.next_derivation_index < 0) {
        return std::unexpected(std::string(stored_phrase_invalid));
    }
    // The low 32 bits, as an unsigned index.
    const auto index = static_cast<std::uint32_t>(seed.next_derivation_index);
    auto derived = derive_mnemonic_key(seed.value, index);
    if (!derived) {
        return std::unexpected(derived.error());
    }
    // The index is recorded twice, as a number and as the end of the path: index 3 gives a path
    // that ends in "3".
    auto record =
        build_record(derived->private_key, request, "mnemonic", static_cast<std::int64_t>(index),
                     std::string(derivation_path_prefix) + std::to_string(index));
    if (!record) {
        return std::unexpected(record.error());
    }
    if (auto fresh = reject_duplicate(state->records, record->descriptor.public_key_compressed);
        !fresh) {
        wipe(*record);
        return std::unexpected(fresh.error());
    }
    PortableKeyDescriptor descriptor = record->descriptor;
    // The advanced index is saved in the same write as the new key. After using index 4 it stores
    // 5; if the write fails, the stored value is still 4 and the next attempt derives the same key
    // again.
    seed.next_derivation_index = static_cast<std::int64_t>(index) + 1;
    state->records.push_back(std::move(*record));
    if (auto written = write_state(*state); !written) {
        return std::unexpected(written.error());
    }
    return descriptor;
}

VaultResult<std::vector<PortableKeyDescriptor>>
DesktopPortableKeyVault::list_key_descriptors() const {
    auto read = read_state();
    if (!read) {
        return std::unexpected(read.error());
    }
    VaultHeldState state(std::move(*read));
    auto descriptors = listing_projection(state->records);
    // Sorts by key reference in byte order. New references are random, so this order says nothing
    // about age.
    std::ranges::stable_sort(descriptors, {}, &PortableKeyDescriptor::key_ref);
    return descriptors;
}

namespace {

// Under the change lock, lets `change` act on the key's stored record and writes the
// state; answers the descriptor `change` gives.
template <class Change>
VaultResult<PortableKeyDescriptor> change_stored_key(const DesktopPortableKeyVault& vault,
                                                     std::string_view key_ref, Change change) {
    std::lock_guard changes(portable_key_vault_changes());
    auto read = vault.read_state();
    if (!read) {
        return std::unexpected(read.error());
    }
    VaultHeldState state(std::move(*read));
    auto* record = vault_find(*state, key_ref);
    // An unknown reference ends here, before anything is written.
    if (record == nullptr) {
        return std::unexpected(std::string(key_not_found));
    }
    // The callback may erase the record, as remove_key does, so neither the pointer nor anything
    // read through it may be used afterwards. It therefore returns the descriptor by value.
    PortableKeyDescriptor descriptor = change(*state, *record);
    if (auto written = vault.write_state(*state); !written) {
        return std::unexpected(written.error());
    }
    return descriptor;
}

} // namespace

VaultResult<PortableKeyDescriptor>
DesktopPortableKeyVault::update_key(std::string_view key_ref, std::string_view label,
                                    std::string_view status) const {
    if (auto valid = validate_label(label); !valid) {
        return std::unexpected(valid.error());
    }
    // Label and status are both checked before the lock is taken, so a bad value for one cannot
    // lead to a change of the other.
    if (status != "active" && status != "archived") {
        return std::unexpected(std::string(status_invalid));
    }
    return change_stored_key(*this, key_ref,
                             [&](PortableVaultState&, StoredPortableKeyRecord& record) {
                                 const std::string trimmed(trim_unicode_white_space(label));
                                 // Label and status each live in the descriptor and in the key,
                                 // and both copies must be set together or the two halves of the
                                 // record disagree.
                                 record.descriptor.label = trimmed;
                                 record.key.label = trimmed;
                                 record.descriptor.status = std::string(status);
                                 record.key.status = std::string(status);
                                 return record.descriptor;
                             });
}

VaultResult<PortableKeyDescriptor>
DesktopPortableKeyVault::remove_key(std::string_view key_ref,
                                    std::string_view confirmation_text) const {
    // The text must match exactly, case and spacing included: removing "key_ab12" takes "REMOVE
    // key_ab12".
    if (confirmation_text != fmt::format("REMOVE {}", key_ref)) {
        return std::unexpected(std::string(removal_confirmation_invalid));
    }
    return change_stored_key(
        *this, key_ref, [](PortableVaultState& state, StoredPortableKeyRecord& record) {
            // Copied first, because the next two steps destroy the record.
            PortableKeyDescriptor descriptor = record.descriptor;
            // The secret has to be wiped while the record is still in place; after the erase, the
            // reference names another record or the end of the vector.
            wipe(record);
            // The distance from the start of the vector gives the position, 2 for the third
            // record. This requires a reference to the element itself, not to a copy.
            state.records.erase(state.records.begin() + (&record - state.records.data()));
            return descriptor;
        });
}

VaultResult<PortableKeySignature>
DesktopPortableKeyVault::sign_digest(std::string_view key_ref, std::string_view digest_base64,
                                     bool high_risk_confirmed) const {
    // The caller supplies the 32-byte hash, not the message, and it is signed as it stands. Its
    // form is checked before the keychain is read.
    auto digest = encoding::base64_decode(digest_base64);
    if (!digest) {
        return std::unexpected(std::string(digest_not_base64));
    }
    if (digest->size() != 32) {
        return std::unexpected(std::string(digest_wrong_size));
    }
    auto read = read_state();
    if (!read) {
        return std::unexpected(read.error());
    }
    VaultHeldState state(std::move(*read));
    auto* record = vault_find(*state, key_ref);
    if (record == nullptr) {
        return std::unexpected(std::string(key_not_found));
    }
    // The class kept in the descriptor decides: "payment_hot" is refused without confirmation,
    // while "principal_authority" signs without it.
    if (vault_high_risk(record->descriptor.key_class) && !high_risk_confirmed) {
        return std::unexpected(std::string(high_risk_unconfirmed));
    }
    // Decoding also checks the stored secret against its recorded network and puts the key into a
    // SecureBuffer for signing.
    auto identity = decode_and_validate_wif(record->key.private_key_wif, record->key.network);
    if (!identity) {
        return std::unexpected(identity.error());
    }
    if (!crypto::secp256k1_private_key_is_valid(identity->private_key)) {
        return std::unexpected(std::string(key_unusable));
    }
    auto signature = crypto::secp256k1_sign_digest(identity->private_key, *digest);
    if (!signature) {
        return std::unexpected(std::string(signing_failed));
    }
    // No recovery id is supplied, so write_signature writes null for it.
    return PortableKeySignature{std::string(key_ref), std::string(signature_algorithm),
                                encoding::base64_encode(*signature), std::nullopt};
}

} // namespace corvanthel::portable_key_vault
