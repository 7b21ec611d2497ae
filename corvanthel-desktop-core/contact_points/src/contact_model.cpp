/*
 * Reads, writes and checks contact scopes and contact points, and supplies the canonical JSON and
 * digests that other contact code builds on. Reading and judging are separate steps: the readers
 * apply the schemas and report a JsonError, while subject_scope and points_valid test limits,
 * origins, keys and distinctness and report fixed messages. A caller that needs valid data
 * therefore runs the checks after reading. For hashing, a value goes through canonical_value, then
 * compact writing, then digest. The last helpers inspect JSON that has not been read into a
 * record.
 */
#include "corvanthel/contact_points/contact_model.hpp"

#include "corvanthel/contact_points/contact_codecs.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/url.hpp"

#include <limits>
#include <set>
#include <variant>

namespace corvanthel::contact_points {

namespace {

using signing_intents::Node;
using signing_intents::StrictRecord;

constexpr std::string_view bounded_identifier_required =
    "A bounded contact identifier is required.";
constexpr std::string_view contact_scope_invalid = "Invalid contact scope.";
constexpr std::string_view point_count_invalid = "One to eight contact points are required.";
constexpr std::string_view contact_origin_required =
    "A canonical HTTPS contact origin is required.";
constexpr std::string_view proof_key_required = "A 32-byte contact proof key is required.";
constexpr std::string_view points_not_distinct =
    "Contact ids, origins and proof keys must be distinct.";
constexpr std::string_view canonical_invalid = "Canonical contact data is invalid.";
constexpr std::string_view contact_response_invalid = "Invalid contact response.";

std::unexpected<std::string> contact_model_failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The command request's positional forms: the elements are read first, then the
// length is judged against the four members.
template <class T>
std::expected<T, json::JsonError> read_in_sequence(const StrictRecord<T>& schema,
                                                   const json::Value& value) {
    // Arrays of up to four elements, and values that are not arrays, take the ordinary schema
    // path; only longer arrays need the two-step judgement below.
    if (!value.is_array() || value.size() <= 4) {
        return schema.read_value(value);
    }
    json::Value head = json::Value::array();
    for (std::size_t i = 0; i < 4; ++i) {
        head.push_back(value[i]);
    }
    // A bad element among the first four wins over the length. Five elements with a faulty second
    // one report that element; five with four good leading ones report "invalid length 5, expected
    // 4 elements in sequence".
    if (auto r = schema.read_value(head); !r) {
        return r;
    }
    return std::unexpected(json::JsonError{"invalid length " + std::to_string(value.size()) +
                                           ", expected 4 elements in sequence"});
}

bool has_forbidden_code_point(std::string_view text) {
    // The test runs on code points, not bytes, because bytes 0x80 to 0x9f also occur inside
    // ordinary characters: U+00C0 is encoded as C3 80 and must not be taken for a control
    // character. The first range includes the plain space, 0x20.
    for (char32_t c : decode_utf8_lossy_code_points(text)) {
        if (c <= 0x20 || (c >= 0x7f && c <= 0x9f) || is_unicode_white_space(c)) {
            return true;
        }
    }
    return false;
}

bool is_contact_host_label(std::string_view label) {
    // 63 bytes is the DNS limit for one label. Uppercase letters are refused by the loop below, as
    // is anything outside ASCII, so an international name passes only in its xn-- form.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
    }
    for (char c : label) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

} // namespace

const StrictRecord<ContactScope>& contact_scope_schema() {
    static const auto schema = contact_point_scope_schema_named("ContactScope");
    return schema;
}

const StrictRecord<ContactPointInput>& contact_point_schema() {
    static const auto schema = [] {
        using P = ContactPointInput;
        // The four in the text matches the four members and also the length fixed in
        // read_in_sequence; adding a member means changing all of them.
        StrictRecord<P> s("struct ContactPointInput", "struct ContactPointInput with 4 elements");
        s.text("pointId", &P::point_id)
            .text("actorRef", &P::actor_ref)
            .text("baseUrl", &P::base_url)
            .text("publicKey", &P::public_key);
        return s;
    }();
    return schema;
}

std::expected<ContactScope, json::JsonError> read_contact_scope(const json::Value& value) {
    return contact_scope_schema().read_value(value);
}

std::expected<ContactPointInput, json::JsonError> read_contact_point(const json::Value& value) {
    return contact_point_schema().read_value(value);
}

std::expected<std::vector<ContactPointInput>, json::JsonError>
read_contact_points(const json::Value& value) {
    // The list is turned into nodes once and each child is read from its node. The first faulty
    // element ends the read and the points gathered so far are dropped.
    const Node node = signing_intents::from_value(value);
    if (node.kind != Node::Kind::Array) {
        return std::unexpected(signing_intents::invalid_type(node, "a sequence"));
    }
    std::vector<ContactPointInput> points;
    points.reserve(node.children.size());
    for (const Node& element : node.children) {
        auto point = contact_point_schema().read(element);
        if (!point) {
            return std::unexpected(point.error());
        }
        points.push_back(std::move(*point));
    }
    return points;
}

std::expected<ContactScope, json::JsonError> read_request_scope(const json::Value& value) {
    return read_in_sequence(contact_scope_schema(), value);
}

std::expected<ContactPointInput, json::JsonError> read_request_point(const json::Value& value) {
    return read_in_sequence(contact_point_schema(), value);
}

std::expected<std::vector<ContactPointInput>, json::JsonError>
read_request_points(const json::Value& value) {
    if (!value.is_array()) {
        return std::unexpected(json::invalid_type(value, "a sequence"));
    }
    std::vector<ContactPointInput> points;
    // Unlike read_contact_points, each element goes through read_request_point, so a point given
    // as an overlong array has its first four elements judged before its length.
    for (const json::Value& element : value) {
        auto point = read_request_point(element);
        if (!point) {
            return std::unexpected(point.error());
        }
        points.push_back(std::move(*point));
    }
    return points;
}

json::Value write_contact_scope(const ContactScope& scope) {
    json::Value out = json::Value::object();
    out["kind"] = scope.kind;
    out["runtimeFamilyId"] = scope.runtime_family_id;
    out["runtimeNetworkLaneId"] = scope.runtime_network_lane_id;
    // An absent context is written as null rather than left out, so the canonical text of a scope
    // always carries the same four names.
    out["contextId"] = scope.context_id ? json::Value(*scope.context_id) : json::Value(nullptr);
    return out;
}

json::Value write_contact_point(const ContactPointInput& point) {
    json::Value out = json::Value::object();
    out["pointId"] = point.point_id;
    out["actorRef"] = point.actor_ref;
    out["baseUrl"] = point.base_url;
    out["publicKey"] = point.public_key;
    return out;
}

json::Value write_contact_points(const std::vector<ContactPointInput>& points) {
    json::Value out = json::Value::array();
    for (const ContactPointInput& point : points) {
        out.push_back(write_contact_point(point));
    }
    return out;
}

// The limit is inclusive and counts bytes, not characters: with a limit of 4, two letters of two
// bytes each fit and a third does not.
bool is_bounded_identifier(std::string_view text, std::size_t limit) {
    return !text.empty() && text.size() <= limit && !has_forbidden_code_point(text);
}

Check identifier(std::string_view text, std::size_t limit) {
    if (!is_bounded_identifier(text, limit)) {
        return contact_model_failure(bounded_identifier_required);
    }
    return {};
}

// Checks the subject and the two runtime names first, then the pairing of kind and context:
// "public" must come without a context id, "context" and "relationship" must have one, and that id
// is itself bounded. A public scope with a context id matches neither branch and ends as an
// invalid scope, as does an unknown kind.
Check subject_scope(std::string_view subject_id, const ContactScope& scope) {
    if (auto r = identifier(subject_id, subject_id_limit); !r) {
        return r;
    }
    if (auto r = identifier(scope.runtime_family_id, reference_limit); !r) {
        return r;
    }
    if (auto r = identifier(scope.runtime_network_lane_id, reference_limit); !r) {
        return r;
    }
    if (scope.kind == "public" && !scope.context_id) {
        return {};
    }
    if ((scope.kind == "context" || scope.kind == "relationship") && scope.context_id) {
        return identifier(*scope.context_id, reference_limit);
    }
    return contact_model_failure(contact_scope_invalid);
}

bool is_contact_origin(std::string_view text) {
    auto url = Url::parse(text);
    if (!url || url->scheme() != "https" || url->has_credentials()) {
        return false;
    }
    if (url->pathname() != "/" || url->has_query() || url->has_fragment()) {
        return false;
    }
    if (url->serialize_origin() != text) {
        return false;
    }
    // Only a host held as a domain name goes on; a missing host or another kind of host leaves the
    // pointer null.
    const auto* domain = url->host_value() ? std::get_if<UrlDomain>(&*url->host_value()) : nullptr;
    if (domain == nullptr) {
        return false;
    }
    const std::string_view host = domain->name;
    // A name without a dot, such as "localhost", fails the first test; the suffix tests catch
    // names like "printer.local".
    if (host.find('.') == std::string_view::npos || host.ends_with(".localhost") ||
        host.ends_with(".local") || host.ends_with(".internal")) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        // For the last label dot is npos, and substr cuts the oversized count at the end of the
        // host. A trailing dot leaves an empty last label, which is refused.
        if (!is_contact_host_label(host.substr(start, dot - start))) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

bool is_proof_key(std::string_view text) {
    auto decoded = encoding::base64_decode(text);
    // Encoding the decoded bytes again and comparing refuses other spellings of the same key. In
    // 32 bytes of base64 the last character before the padding has two unused bits, so a lenient
    // decoder could accept several texts for one key, and the distinctness test in points_valid
    // compares texts.
    return decoded && decoded->size() == 32 && encoding::base64_encode(*decoded) == text;
}

Check points_valid(const std::vector<ContactPointInput>& points) {
    if (points.empty() || points.size() > 8) {
        return contact_model_failure(point_count_invalid);
    }
    // The sets hold views into the caller's points, which stay untouched while the loop runs.
    // Points are judged in order, so the first faulty one decides the message, and two points may
    // share an actorRef but not an id, origin or key.
    std::set<std::string_view> ids;
    std::set<std::string_view> origins;
    std::set<std::string_view> keys;
    for (const ContactPointInput& point : points) {
        if (auto r = identifier(point.point_id, point_id_limit); !r) {
            return r;
        }
        if (auto r = identifier(point.actor_ref, reference_limit); !r) {
            return r;
        }
        if (!is_contact_origin(point.base_url)) {
            return contact_model_failure(contact_origin_required);
        }
        if (!is_proof_key(point.public_key)) {
            return contact_model_failure(proof_key_required);
        }
        const bool fresh_id = ids.insert(point.point_id).second;
        const bool fresh_origin = origins.insert(point.base_url).second;
        const bool fresh_key = keys.insert(point.public_key).second;
        if (!fresh_id || !fresh_origin || !fresh_key) {
            return contact_model_failure(points_not_distinct);
        }
    }
    return {};
}

// Arrays keep their element order, since it carries meaning: [2,1] stays [2,1]. Scalars come back
// unchanged.
json::Value canonical_value(const json::Value& value) {
    // Objects of a json::Value keep their members in byte order of the names
    // already; rebuilding keeps that promise explicit for every depth.
    if (value.is_object()) {
        json::Value out = json::Value::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            out[it.key()] = canonical_value(it.value());
        }
        return out;
    }
    if (value.is_array()) {
        json::Value out = json::Value::array();
        for (const json::Value& element : value) {
            out.push_back(canonical_value(element));
        }
        return out;
    }
    return value;
}

Outcome<std::string> canonical(const json::Value& value) {
    auto text = json::write_compact(canonical_value(value));
    if (!text) {
        return contact_model_failure(canonical_invalid);
    }
    return std::move(*text);
}

std::string hex(crypto::Bytes bytes) {
    return encoding::hex_encode_lower(bytes);
}

// The domain is hashed directly before the data with nothing added between them: domain "a:" and
// data "{}" hash the four bytes a:{}. The result is "sha256:" and 64 lowercase hex digits.
std::string digest(std::string_view domain, std::string_view data) {
    crypto::Sha256 hasher;
    hasher.update(domain).update(data);
    const crypto::Sha256Digest sum = hasher.finish();
    return "sha256:" + hex(sum);
}

// Equal size plus the presence of each name rules out extra members without looking for them: for
// names a and b, an object with a and c has the right size but lacks b. This holds only if the
// caller lists each name once.
Check exact(const json::Value& value, std::initializer_list<std::string_view> names) {
    if (!value.is_object() || value.size() != names.size()) {
        return contact_model_failure(contact_response_invalid);
    }
    for (std::string_view name : names) {
        if (json::member(value, name) == nullptr) {
            return contact_model_failure(contact_response_invalid);
        }
    }
    return {};
}

std::optional<std::int64_t> whole_number(const json::Value* value) {
    if (value == nullptr || !value->is_number_integer()) {
        return std::nullopt;
    }
    // Unsigned values are tested before the cast: 9223372036854775807 is returned, while
    // 9223372036854775808 gives nullopt instead of turning negative.
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(v);
    }
    return value->get<std::int64_t>();
}

} // namespace corvanthel::contact_points
