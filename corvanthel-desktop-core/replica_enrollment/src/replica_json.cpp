/*
 * Supplies the strict reading and format checks that the replica enrollment code builds on. Text
 * is read under fixed limits into a JSON value, and small helpers then pull out members, check
 * exact shapes and produce the canonical text that digests and signatures are taken over. The
 * format checks accept one spelling per value, mostly by decoding the text and comparing its
 * re-encoding with the input. Refusals on the `DesktopCoreError` paths share the single error from
 * `mismatch`.
 */
#include "corvanthel/replica_enrollment/replica_json.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/url.hpp"

#include <limits>
#include <span>
#include <variant>

namespace corvanthel::replica {
namespace {

// Shared by the three readers below; the ledger and record readers each change one option on a
// copy.
constexpr json::StrictOptions unique_reading{.max_depth = 127,
                                             .max_object_entries = 64,
                                             .max_array_elements = 32,
                                             .refuse_repeats = true,
                                             .safe_integers = true};
// The ledger is the first, its maps the second.
constexpr std::size_t ledger_record_depth = 3;
// Tighter than the reader's own depth of 127 and applied only by `parse`. With the root at 0,
// eleven levels fit.
constexpr std::size_t parse_depth_limit = 10;
constexpr std::size_t parse_value_limit = 512;

// Depth first, the root at depth 0; every value counts once, keys never.
bool within_walk_limits(const json::Value& value, std::size_t depth, std::size_t& count) {
    // `count` is shared by the whole recursion, so the limit covers the document and not each
    // branch: the 513th value fails. The depth test comes first and ends the descent.
    if (depth > parse_depth_limit || ++count > parse_value_limit) {
        return false;
    }
    if (value.is_array() || value.is_object()) {
        for (const auto& child : value) {
            if (!within_walk_limits(child, depth + 1, count)) {
                return false;
            }
        }
    }
    return true;
}

bool is_lower_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool host_labels_fit(std::string_view host) {
    if (host.find('.') == std::string_view::npos || host.size() > 253) {
        return false;
    }
    // A trailing dot leaves this label empty, so "example.org." is refused here as well.
    const std::string_view last = host.substr(host.rfind('.') + 1);
    if (last.size() < 2 || last == "localhost" || last == "internal" || last == "local") {
        return false;
    }
    for (char c : last) {
        if (c < 'a' || c > 'z') {
            return false;
        }
    }
    std::size_t start = 0;
    // For "ab.cd" `start` takes the values 0, 3 and then 6, which is past the size of 5 and ends
    // the loop.
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string_view::npos) {
            end = host.size();
        }
        const std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > 63 || !is_lower_alnum(label.front()) ||
            !is_lower_alnum(label.back())) {
            return false;
        }
        for (char c : label) {
            if (!is_lower_alnum(c) && c != '-') {
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}

// One strict DER element: its tag and content, the length in its shortest form.
struct DerElement {
    std::uint8_t tag = 0;
    // A view into the caller's buffer, so it must not outlive the decoded bytes.
    std::span<const std::uint8_t> content;
};

// Takes one element off the front of `in`. On failure `in` is left as it was, so callers test the
// result and then whether anything remains.
std::optional<DerElement> der_read(std::span<const std::uint8_t>& in) {
    if (in.size() < 2) {
        return std::nullopt;
    }
    const std::uint8_t tag = in[0];
    std::size_t length = in[1];
    std::size_t header = 2;
    // The long form is allowed only when needed: 82 01 22 gives 290, while 81 7F is refused
    // because 127 fits the short form. A bare 80 and more than two length octets are refused too.
    if (length & 0x80) {
        const std::size_t octets = length & 0x7F;
        if (octets == 0 || octets > 2 || in.size() < 2 + octets || in[2] == 0) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t i = 0; i < octets; ++i) {
            length = (length << 8) | in[2 + i];
        }
        if (length < 0x80) {
            return std::nullopt;
        }
        header += octets;
    }
    // `header` is at most `in.size()` by now, so the subtraction cannot wrap. Adding `length` to
    // `header` instead would need its own overflow check.
    if (in.size() - header < length) {
        return std::nullopt;
    }
    DerElement element{tag, in.subspan(header, length)};
    in = in.subspan(header + length);
    return element;
}

// A non-negative DER INTEGER in its minimal form; the magnitude without the
// sign octet.
std::optional<std::span<const std::uint8_t>> der_unsigned(const DerElement& element) {
    const auto c = element.content;
    // A set top bit would make the number negative in DER.
    if (element.tag != 0x02 || c.empty() || (c[0] & 0x80)) {
        return std::nullopt;
    }
    // A leading zero is allowed only to keep the next octet's top bit from reading as a sign: 00
    // C1 is minimal, 00 41 is not.
    if (c.size() > 1 && c[0] == 0 && !(c[1] & 0x80)) {
        return std::nullopt;
    }
    return c[0] == 0 && c.size() > 1 ? c.subspan(1) : c;
}

// Walks the key from the outside in: a sequence holding the algorithm and a bit string, which
// wraps a second sequence of modulus and exponent. Each level must be used up entirely, so extra
// bytes anywhere are refused. `der` is a copy of the span, and the caller's view does not move.
bool rsa_spki_fits(std::span<const std::uint8_t> der) {
    static constexpr std::array<std::uint8_t, 9> rsa_oid{0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                         0x0D, 0x01, 0x01, 0x01};
    auto spki = der_read(der);
    if (!spki || spki->tag != 0x30 || !der.empty()) {
        return false;
    }
    auto body = spki->content;
    // If the first read fails, the second starts from the same bytes; the joint test below catches
    // that case.
    auto algorithm = der_read(body);
    auto key_bits = der_read(body);
    if (!algorithm || algorithm->tag != 0x30 || !key_bits || key_bits->tag != 0x03 ||
        !body.empty()) {
        return false;
    }
    auto algorithm_body = algorithm->content;
    auto oid = der_read(algorithm_body);
    auto parameters = der_read(algorithm_body);
    // The parameters must be present as an empty NULL; leaving them out is refused.
    if (!oid || oid->tag != 0x06 || !std::ranges::equal(oid->content, rsa_oid) || !parameters ||
        parameters->tag != 0x05 || !parameters->content.empty() || !algorithm_body.empty()) {
        return false;
    }
    // The first octet of a bit string counts its unused bits, which must be 0 for whole bytes.
    if (key_bits->content.empty() || key_bits->content[0] != 0) {
        return false;
    }
    auto key = key_bits->content.subspan(1);
    auto sequence = der_read(key);
    if (!sequence || sequence->tag != 0x30 || !key.empty()) {
        return false;
    }
    auto numbers = sequence->content;
    auto modulus_element = der_read(numbers);
    auto exponent_element = der_read(numbers);
    if (!modulus_element || !exponent_element || !numbers.empty()) {
        return false;
    }
    auto modulus = der_unsigned(*modulus_element);
    auto exponent = der_unsigned(*exponent_element);
    if (!modulus || !exponent) {
        return false;
    }
    // Sizes are in bytes, so 2048, 3072 or 4096 bits. The top bit must be set because a 2041-bit
    // modulus would also fill 256 bytes. An even modulus is refused.
    const std::size_t size = modulus->size();
    if ((size != 256 && size != 384 && size != 512) || !((*modulus)[0] & 0x80) ||
        !((*modulus)[size - 1] & 1)) {
        return false;
    }
    static constexpr std::array<std::uint8_t, 3> f4{0x01, 0x00, 0x01};
    return std::ranges::equal(*exponent, f4);
}

} // namespace

// Unsigned values above the signed 64-bit maximum yield nothing instead of wrapping to a negative
// number. A number written as 1.0 is not an integer here.
std::optional<std::int64_t> integer(const json::Value* value) {
    if (!value || !value->is_number_integer()) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        const auto wide = value->get<std::uint64_t>();
        if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(wide);
    }
    return value->get<std::int64_t>();
}

// Null stands for both a missing member and one that is not a string. The pointer refers into
// `object`, which must outlive it unchanged.
const std::string* text_member(const json::Value& object, std::string_view name) {
    const json::Value* value = json::member(object, name);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

DesktopCoreError mismatch() {
    return DesktopCoreError(DesktopCoreError::Kind::InvalidSigningIntent);
}

std::expected<json::Value, json::JsonError> read_unique_json(std::string_view text) {
    auto document = json::read_document(text, unique_reading);
    if (!document) {
        return std::unexpected(document.error());
    }
    return json::to_value(*document);
}

std::expected<json::DocumentNode, json::JsonError> read_unique_ledger(std::string_view text) {
    json::StrictOptions deferring = unique_reading;
    // Only the outer levels are read in this pass; `read_unique_record` is the reader for a record
    // on its own.
    deferring.defer_depth = ledger_record_depth;
    return json::read_document(text, deferring);
}

std::expected<json::Value, json::JsonError> read_unique_record(std::string_view text) {
    json::StrictOptions alone = unique_reading;
    // A record read alone starts two levels higher than it sits in the ledger, so its limit is 127
    // - 2 = 125 and the overall depth stays the same.
    alone.max_depth -= ledger_record_depth - 1;
    auto document = json::read_document(text, alone);
    if (!document) {
        return std::unexpected(document.error());
    }
    return json::to_value(*document);
}

std::expected<json::Value, DesktopCoreError> parse(std::string_view text) {
    // Size is checked before any reading, so an oversized text costs nothing further.
    if (text.size() > document_limit) {
        return std::unexpected(mismatch());
    }
    auto value = read_unique_json(text);
    std::size_t count = 0;
    if (!value || !within_walk_limits(*value, 0, count)) {
        return std::unexpected(mismatch());
    }
    return std::move(*value);
}

// Equal size plus every name present leaves no room for an unknown member: with names a and b, the
// object {a, c} has the right size but fails on b. This needs the listed names to be distinct.
// Values are not looked at.
std::expected<void, DesktopCoreError> exact(const json::Value& value,
                                            std::initializer_list<std::string_view> names) {
    if (!value.is_object() || value.size() != names.size()) {
        return std::unexpected(mismatch());
    }
    for (std::string_view name : names) {
        if (!json::member(value, name)) {
            return std::unexpected(mismatch());
        }
    }
    return {};
}

// Digests and signed texts are taken over this output, so any change to it invalidates those
// already made.
std::string canonical(const json::Value& value) {
    if (auto text = json::write_compact(value)) {
        return std::move(*text);
    }
    // Only a string that is not UTF-8 fails; such a value never comes from the reader.
    return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// Plain hex without a "sha256:" prefix, so it does not compare equal to a `domain_hash` reference.
std::string digest(const json::Value& value) {
    return encoding::hex_encode_lower(crypto::sha256(canonical(value)));
}

// Re-encoding catches alternative spellings: "QR==" carries stray bits after the byte that "QQ=="
// encodes, so it is refused. Callers that need a certain length check it themselves.
std::expected<std::vector<std::uint8_t>, DesktopCoreError> bytes(std::string_view text) {
    if (text.size() > base64_text_limit) {
        return std::unexpected(mismatch());
    }
    auto decoded = encoding::base64_decode(text);
    if (!decoded || encoding::base64_encode(*decoded) != text) {
        return std::unexpected(mismatch());
    }
    return std::move(*decoded);
}

// ASCII only, 1 to 128 bytes. Spaces, slashes and line feeds are refused.
bool identifier(std::string_view text) {
    if (text.empty() || text.size() > 128) {
        return false;
    }
    for (char c : text) {
        const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
        if (!fits) {
            return false;
        }
    }
    return true;
}

std::expected<crypto::P256PublicKey, DesktopCoreError> controller(std::string_view text) {
    constexpr std::string_view prefix = "p256:x963:";
    if (!text.starts_with(prefix)) {
        return std::unexpected(mismatch());
    }
    auto point = bytes(text.substr(prefix.size()));
    if (!point) {
        return std::unexpected(point.error());
    }
    // An uncompressed point is the octet 04 followed by two 32-byte coordinates, 65 bytes in all.
    if (point->size() != 65 || (*point)[0] != 0x04) {
        return std::unexpected(mismatch());
    }
    auto key = crypto::p256_public_key_from_sec1(*point);
    if (!key) {
        return std::unexpected(mismatch());
    }
    return *key;
}

std::expected<std::array<std::uint8_t, 32>, DesktopCoreError> ed_key(std::string_view text) {
    auto key = bytes(text);
    if (!key) {
        return std::unexpected(key.error());
    }
    // The size test comes first, so the copy below fills the 32-byte array exactly.
    if (key->size() != 32 || !crypto::ed25519_public_key_is_point(*key)) {
        return std::unexpected(mismatch());
    }
    std::array<std::uint8_t, 32> out{};
    std::ranges::copy(*key, out.begin());
    return out;
}

std::expected<void, DesktopCoreError> origin(std::string_view text) {
    if (text.size() < 8 || text.size() > 512 || !text.starts_with("https://")) {
        return std::unexpected(mismatch());
    }
    auto url = Url::parse(text);
    if (!url || !url->host_value() || url->serialize_origin() != text) {
        return std::unexpected(mismatch());
    }
    // Hosts that are addresses rather than domain names give a null pointer here and are refused.
    const auto* domain = std::get_if<UrlDomain>(&*url->host_value());
    if (!domain || !host_labels_fit(domain->name)) {
        return std::unexpected(mismatch());
    }
    return {};
}

// Only says whether the key fits; the decoded bytes are dropped, so a caller that wants the key
// decodes the text again.
std::expected<void, DesktopCoreError> recipient(std::string_view text) {
    auto der = bytes(text);
    if (!der) {
        return std::unexpected(der.error());
    }
    if (!rsa_spki_fits(*der)) {
        return std::unexpected(mismatch());
    }
    return {};
}

} // namespace corvanthel::replica
