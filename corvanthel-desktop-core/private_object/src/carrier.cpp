/*
 * Turns the bytes of a carrier into a checked structure or a single refusal message. The JSON
 * schemas at the top give the shape, and decode_carrier then applies the metadata, chunk
 * inventory, chunk root and wrapped key rules in that order, stopping at the first failure. The
 * order matters: the inventory arithmetic relies on the size bounds the metadata check sets, and
 * the root is worth comparing only once each chunk's declared hash and length match its bytes. The
 * helpers below hold no state and also serve the vault when it decrypts and when it names its key.
 */
#include "corvanthel/private_object/carrier.hpp"

#include <algorithm>
#include <set>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/validators.hpp"

namespace corvanthel::private_object {

namespace {

constexpr std::string_view carrier_size_invalid = "private-object carrier size is invalid";
constexpr std::string_view carrier_invalid = "private-object carrier is invalid";
constexpr std::string_view carrier_metadata_invalid = "private-object carrier metadata is invalid";
constexpr std::string_view carrier_inventory_invalid =
    "private-object carrier chunk inventory is invalid";
constexpr std::string_view carrier_root_invalid = "private-object carrier chunk root is invalid";

// Shared by all four schemas, so a nested manifest, chunk or envelope is read as strictly as the
// outer document.
constexpr json::RecordOptions carrier_record_options{.unknown = json::UnknownMembers::Refuse,
                                                     .forms = json::Forms::ObjectOnly};

const json::Record<NativePrivateObjectManifest>& carrier_manifest_schema() {
    using M = NativePrivateObjectManifest;
    // Built once, on the first call, and handed out by reference afterwards; the language makes
    // that first initialisation thread-safe.
    static const auto record =
        json::Record<M>("NativePrivateObjectManifest", carrier_record_options)
            .field("attachmentManifestId", &M::attachment_manifest_id)
            .field("attachmentKind", &M::attachment_kind)
            .field("channelId", &M::channel_id)
            .field("chunkHashRoot", &M::chunk_hash_root)
            .field("contentType", &M::content_type)
            .field("createdAt", &M::created_at)
            .field("grantMode", &M::grant_mode)
            .field("integrityRoot", &M::integrity_root)
            .field("originalFilename", &M::original_filename)
            .field("originalSize", &M::original_size);
    return record;
}

const json::Record<NativePrivateObjectChunk>& carrier_chunk_schema() {
    using C = NativePrivateObjectChunk;
    static const auto record = json::Record<C>("NativePrivateObjectChunk", carrier_record_options)
                                   .field("ordinal", &C::ordinal)
                                   .field("chunkId", &C::chunk_id)
                                   .field("ciphertextHash", &C::ciphertext_hash)
                                   .field("ciphertextBytes", &C::ciphertext_bytes)
                                   .field("ciphertextBase64", &C::ciphertext_base64);
    return record;
}

const json::Record<NativePrivateObjectEnvelope>& carrier_envelope_schema() {
    using E = NativePrivateObjectEnvelope;
    static const auto record =
        json::Record<E>("NativePrivateObjectEnvelope", carrier_record_options)
            .field("algorithm", &E::algorithm)
            .field("recipientKeyRef", &E::recipient_key_ref)
            .field("wrappedContentKey", &E::wrapped_content_key);
    return record;
}

} // namespace

// These overloads stand outside the unnamed namespace because argument-dependent lookup on the
// struct types searches corvanthel::private_object itself and would not find them in there.
json::DecodeResult decode_json(const json::Value& value, NativePrivateObjectManifest& out) {
    return carrier_manifest_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, NativePrivateObjectChunk& out) {
    return carrier_chunk_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, NativePrivateObjectEnvelope& out) {
    return carrier_envelope_schema().read_into(value, out);
}
json::OrderedValue encode_json(const NativePrivateObjectManifest& in) {
    return carrier_manifest_schema().write(in);
}
json::OrderedValue encode_json(const NativePrivateObjectChunk& in) {
    return carrier_chunk_schema().write(in);
}
json::OrderedValue encode_json(const NativePrivateObjectEnvelope& in) {
    return carrier_envelope_schema().write(in);
}

namespace {

const json::Record<NativePrivateObjectCarrier>& carrier_schema() {
    using C = NativePrivateObjectCarrier;
    static const auto record = json::Record<C>("NativePrivateObjectCarrier", carrier_record_options)
                                   .field("contractFamily", &C::contract_family)
                                   .field("contractVersion", &C::contract_version)
                                   .field("encryptionProfile", &C::encryption_profile)
                                   .field("manifest", &C::manifest)
                                   .field("chunks", &C::chunks)
                                   .field("contentKeyEnvelope", &C::content_key_envelope);
    return record;
}

bool carrier_text_has_no_control_byte(std::string_view text) {
    return std::ranges::none_of(text, [](char c) {
        // Where char is signed, a UTF-8 byte of 0x80 or more is negative and would count as below
        // 0x20, so without the cast any non-ASCII text would be refused.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// The limit counts bytes, not characters, so text outside ASCII reaches it sooner.
bool carrier_bounded_text(std::string_view text, std::size_t max_bytes) {
    return !text.empty() && text.size() <= max_bytes && carrier_text_has_no_control_byte(text);
}

// The bounds on original_size carry weight later: at least 1 means at least one chunk, and at most
// 15,728,640 means at most four (3.75 chunks rounded up). carrier_inventory_holds must therefore
// run only after this has passed.
bool carrier_metadata_holds(const NativePrivateObjectCarrier& carrier) {
    const auto& m = carrier.manifest;
    const auto& kind = m.attachment_kind;
    return carrier.contract_family == carrier_contract_family &&
           carrier.contract_version == carrier_contract_version &&
           carrier.encryption_profile == encryption_profile &&
           opaque(m.attachment_manifest_id, "att_") &&
           (kind == "file" || kind == "audio" || kind == "image" || kind == "video") &&
           carrier_bounded_text(m.channel_id, 256) && hash(m.chunk_hash_root) &&
           carrier_bounded_text(m.content_type, 255) && m.grant_mode == grant_mode &&
           hash(m.integrity_root) && safe_filename(m.original_filename) && m.original_size >= 1 &&
           m.original_size <= plaintext_max_bytes &&
           carrier.content_key_envelope.algorithm == recipient_algorithm &&
           opaque(carrier.content_key_envelope.recipient_key_ref, "ckr_");
}

// The chunks in array order: sizes, ordinals, ids, lengths and hashes. Each
// decoded chunk is dropped before the next is decoded.
std::expected<void, std::string>
carrier_inventory_holds(const NativePrivateObjectCarrier& carrier) {
    const std::uint64_t size = carrier.manifest.original_size;
    // Settled before the loop so that the subtraction below cannot wrap: with the count exact,
    // each index times the chunk size stays under the plaintext size.
    if (carrier.chunks.size() != chunk_count(size)) {
        return std::unexpected(std::string(carrier_inventory_invalid));
    }
    // The views point into the carrier's own chunk ids, which stay unchanged for as long as the
    // set lives.
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < carrier.chunks.size(); ++i) {
        const auto& chunk = carrier.chunks[i];
        // Every chunk but the last is full. For 10,000,000 bytes there are three: the first two
        // must decode to 4,194,332 bytes each, and the last, with 1,611,392 bytes remaining, to
        // 1,611,420.
        const std::uint64_t remaining = size - chunk_plaintext_bytes * i;
        const std::size_t expected =
            static_cast<std::size_t>(std::min(remaining, chunk_plaintext_bytes)) +
            chunk_overhead_bytes;
        // The length demanded comes from the manifest's size, not from the chunk's own
        // ciphertext_bytes, which is compared with the result afterwards.
        auto decoded = canonical_base64(chunk.ciphertext_base64, expected, ciphertext_label);
        if (!decoded) {
            return std::unexpected(std::move(decoded.error()));
        }
        // An ordinal must equal its array position, so array order is plaintext order and the
        // vault can append chunks as they come. The insert reports false for an id already seen,
        // which refuses duplicates.
        if (chunk.ordinal != i || !opaque(chunk.chunk_id, "chk_") ||
            !seen.insert(chunk.chunk_id).second || chunk.ciphertext_bytes != decoded->size() ||
            chunk.ciphertext_hash != hash_bytes(*decoded)) {
            return std::unexpected(std::string(carrier_inventory_invalid));
        }
    }
    return {};
}

} // namespace

std::expected<NativePrivateObjectCarrier, std::string> decode_carrier(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > carrier_max_bytes) {
        return std::unexpected(std::string(carrier_size_invalid));
    }
    // Parsing starts only after the size check, so the parser never gets more than 22,020,096
    // bytes.
    auto carrier = carrier_schema().read_text(bytes);
    if (!carrier) {
        return std::unexpected(std::string(carrier_invalid));
    }
    if (!carrier_metadata_holds(*carrier)) {
        return std::unexpected(std::string(carrier_metadata_invalid));
    }
    if (auto inventory = carrier_inventory_holds(*carrier); !inventory) {
        return std::unexpected(std::move(inventory.error()));
    }
    // The root is computed over declared hashes and lengths rather than the ciphertext itself. It
    // covers the real bytes only because the inventory check has just matched those declarations
    // to them.
    if (chunk_root(carrier->chunks) != carrier->manifest.chunk_hash_root) {
        return std::unexpected(std::string(carrier_root_invalid));
    }
    // Only the form is checked here, 256 bytes in canonical Base64; the decoded bytes are dropped,
    // and decrypt_file decodes them again when it has a key.
    if (auto wrapped = canonical_base64(carrier->content_key_envelope.wrapped_content_key,
                                        wrapped_key_bytes, wrapped_key_label);
        !wrapped) {
        return std::unexpected(std::move(wrapped.error()));
    }
    return std::move(*carrier);
}

std::expected<std::vector<std::uint8_t>, std::string>
canonical_base64(std::string_view text, std::size_t expected, std::string_view label) {
    // Encoding again and comparing leaves one accepted text per byte string. A lenient decoder
    // could read both "QQ==" and "QR==" as the single byte "A", but only the first is what
    // encoding that byte gives.
    auto decoded = encoding::base64_decode(text);
    if (!decoded || decoded->size() != expected || encoding::base64_encode(*decoded) != text) {
        return std::unexpected(std::string(label) + " is invalid");
    }
    return std::move(*decoded);
}

std::string chunk_root(const std::vector<NativePrivateObjectChunk>& chunks) {
    crypto::Sha256 hasher;
    hasher.update(chunk_root_label).update("\n");
    // The explicit length is needed: built from the literal alone, the view would stop at the zero
    // byte and be empty, and the fields would run together.
    const std::string_view zero("\0", 1);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& chunk = chunks[i];
        // Each chunk adds one line: position, id, hash and length, parted by zero bytes. A lone
        // chunk of a one-byte plaintext gives 0, its id, its hash and 29. The format must stay
        // byte for byte what the sealing side hashes, or valid carriers are refused.
        hasher.update(std::to_string(i))
            .update(zero)
            .update(chunk.chunk_id)
            .update(zero)
            .update(chunk.ciphertext_hash)
            .update(zero)
            .update(std::to_string(chunk.ciphertext_bytes))
            .update("\n");
    }
    const auto digest = hasher.finish();
    return "sha256:" + encoding::hex_encode_lower(digest);
}

std::string hash_bytes(crypto::Bytes bytes) {
    return "sha256:" + digest_hex(bytes);
}

std::string digest_hex(crypto::Bytes bytes) {
    return encoding::hex_encode_lower(crypto::sha256(bytes));
}

bool hash(std::string_view text) {
    return is_sha256_digest(text);
}

bool opaque(std::string_view text, std::string_view prefix) {
    // The bounds are for the whole text, prefix included; with a four-byte prefix that leaves 8 to
    // 124 characters. As no zero byte can pass, an id cannot blur the zero-separated fields of
    // chunk_root and chunk_associated_data.
    if (text.size() < 12 || text.size() > 128 || !text.starts_with(prefix)) {
        return false;
    }
    return std::ranges::all_of(text.substr(prefix.size()), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == ':' || c == '_';
    });
}

// Accepts a single path component only, so joining it to the carrier's folder cannot lead out of
// that folder. Names with a leading dot do pass here; output_file_name deals with them.
bool safe_filename(std::string_view name) {
    return !name.empty() && name.size() <= 512 && carrier_text_has_no_control_byte(name) &&
           name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

std::string chunk_associated_data(std::string_view manifest_id, std::uint64_t ordinal,
                                  std::uint64_t original_size) {
    // Feeds the AES-GCM tag check, so a chunk moved to another position, object or declared size
    // fails to open. The sealing side must have built exactly the same bytes.
    std::string data(encryption_profile);
    data.push_back('\0');
    data.append(manifest_id);
    data.push_back('\0');
    data.append(std::to_string(ordinal));
    data.push_back('\0');
    data.append(std::to_string(original_size));
    return data;
}

std::uint64_t chunk_count(std::uint64_t size) {
    // Rounds up: 4,194,304 bytes take one chunk, 4,194,305 take two and 0 takes none. The sum
    // would wrap close to the 64-bit limit, so the size has to be bounded first.
    return (size + chunk_plaintext_bytes - 1) / chunk_plaintext_bytes;
}

std::expected<PrivateObjectRecipientDescriptor, std::string>
descriptor(const RecipientPrivateKey& key) {
    // The public half is derived from the private key on each call rather than stored, so the two
    // cannot drift apart.
    auto spki = crypto::rsa_public_key_from_private(key.pkcs8);
    if (!spki) {
        return std::unexpected(std::string(public_key_invalid));
    }
    return descriptor_of_public_key(*spki);
}

PrivateObjectRecipientDescriptor descriptor_of_public_key(crypto::Bytes spki) {
    // 24 hex digits are the first 12 bytes of the digest. With the prefix the name has 28
    // characters, which meets the opaque rule that recipient_key_ref must pass in a carrier.
    return {.recipient_ref = "ckr_" + digest_hex(spki).substr(0, 24),
            .algorithm = std::string(recipient_algorithm),
            .public_key = encoding::base64_encode(spki),
            .custody = std::string(recipient_custody)};
}

} // namespace corvanthel::private_object
