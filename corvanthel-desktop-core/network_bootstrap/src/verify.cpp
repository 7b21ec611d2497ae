/*
 * Checks a signed bootstrap document against a policy text and turns it into a VerifiedBootstrap
 * that can look up services. verify parses both texts, requires the document to be its own
 * canonical encoding, checks the policy, then checks the payload against that policy, and finally
 * checks the signature and any checkpoint. The first failure ends the run with its text. Later
 * steps read members without testing their type again, so they rely on the earlier checks having
 * passed. The Policy struct points into parsed JSON that lives only as long as verify runs,
 * whereas the returned object holds its own copies, and its resolve tests the time again.
 */
#include "corvanthel/network_bootstrap/verify.hpp"

#include <array>
#include <functional>
#include <initializer_list>
#include <unordered_set>

#include "corvanthel/foundation/canonical_json.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/foundation/validators.hpp"

namespace corvanthel::network_bootstrap {

namespace {

using json::Value;
template <class T> using Check = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// The largest integer a double holds exactly along with all smaller ones, 2^53 - 1. Keeping times
// below it also leaves room to add future_skew_seconds in 64 bits without wrapping.
constexpr std::uint64_t max_safe_integer = (std::uint64_t{1} << 53) - 1;
constexpr std::uint64_t future_skew_seconds = 300;
// 7,776,000 seconds is 90 days of 86,400 seconds.
constexpr std::uint64_t max_validity_seconds = 7'776'000;
constexpr std::string_view bootstrap_contract = "corvanthel.network-bootstrap";
// Put before the payload when the signed message is built, so a signature made over the bare
// payload does not verify.
constexpr std::string_view signature_prefix = "corvanthel.network-bootstrap\n";
constexpr std::string_view mirror_suffix = "/.well-known/corvanthel/bootstrap.json";

std::unexpected<std::string> verify_fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// A static gives at() something to refer to that outlives the call.
const Value& null_value() {
    static const Value null;
    return null;
}

// An absent member reads as JSON null.
const Value& at(const Value& object, std::string_view name) {
    const Value* found = json::member(object, name);
    return found ? *found : null_value();
}

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Accepts 1 to 128 bytes that start with an ASCII letter or digit and go on with those or - . : _
// characters. "node-1" passes, "-node" does not.
bool is_identifier_text(std::string_view text) {
    if (text.empty() || text.size() > 128) {
        return false;
    }
    if (!is_ascii_alnum(static_cast<unsigned char>(text.front()))) {
        return false;
    }
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') {
            return false;
        }
    }
    return true;
}

// The view points into the value's own string, so the value must outlive it.
Check<std::string_view> check_string(const Value& value) {
    if (!value.is_string()) {
        return verify_fail("Bootstrap expected string");
    }
    return std::string_view(value.get_ref<const std::string&>());
}

// Passing true for empty_allowed lets an empty string through as "not set"; a missing member still
// fails, since it reads as null and not as a string.
Check<std::string_view> check_identifier(const Value& value, bool empty_allowed = false) {
    auto text = check_string(value);
    if (!text) {
        return text;
    }
    if (text->empty() && empty_allowed) {
        return text;
    }
    if (!is_identifier_text(*text)) {
        return verify_fail("Bootstrap identifier");
    }
    return text;
}

Check<std::uint64_t> check_number(const Value& value) {
    // Fractions, exponents and "-0" are held as floats; negative integers as signed.
    if (!value.is_number_unsigned()) {
        return verify_fail("Bootstrap invalid integer");
    }
    auto number = value.get<std::uint64_t>();
    if (number > max_safe_integer) {
        return verify_fail("Bootstrap invalid integer");
    }
    return number;
}

bool is_hash_text(std::string_view text) {
    return exact_lower_hex_identifier(text, "", 64);
}

Status check_hash(const Value& value) {
    auto text = check_string(value);
    if (!text) {
        return std::unexpected(text.error());
    }
    if (!is_hash_text(*text)) {
        return verify_fail("Bootstrap invalid hash");
    }
    return {};
}

Status check_list(const Value& value, std::size_t minimum, std::size_t maximum) {
    if (!value.is_array()) {
        return verify_fail("Bootstrap expected array");
    }
    if (value.size() < minimum || value.size() > maximum) {
        return verify_fail("Bootstrap list size");
    }
    return {};
}

// Gives one text per JSON value, which check_unique uses as its set key.
std::string compact(const Value& value) {
    auto text = json::write_compact(value);
    // Values reaching here passed the canonical encoder, so they are printable ASCII.
    return text ? *text : value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// Compares entries by the compact text of whatever project returns. The projected value need not
// be a string: quotes stay in the text, so "1" and 1 count as different.
Status check_unique(const Value& list, const std::function<const Value&(const Value&)>& project) {
    std::unordered_set<std::string> seen;
    seen.reserve(list.size());
    for (const Value& entry : list) {
        if (!seen.insert(compact(project(entry))).second) {
            return verify_fail("Bootstrap duplicate entry");
        }
    }
    return {};
}

// The projection for lists whose entries must differ as a whole, such as origins and capabilities.
const Value& whole(const Value& entry) {
    return entry;
}

std::function<const Value&(const Value&)> by_member(std::string_view name) {
    // The lambda keeps only a view of the name, so callers must pass text that outlives the
    // function, such as a literal. The spelled-out return type keeps it returning a reference;
    // deduction would copy the value.
    return [name](const Value& entry) -> const Value& { return at(entry, name); };
}

// Equal counts plus every name present means the object has exactly these members, with no extras.
// This holds only if the names passed in are distinct.
Status check_fields(const Value& value, std::initializer_list<std::string_view> names) {
    if (!value.is_object()) {
        return verify_fail("Bootstrap expected object");
    }
    if (value.size() != names.size()) {
        return verify_fail("Bootstrap invalid fields");
    }
    for (std::string_view name : names) {
        if (!json::member(value, name)) {
            return verify_fail("Bootstrap invalid fields");
        }
    }
    return {};
}

// Decodes base64 that must yield exactly length bytes: 32 for a public key, 64 for a signature.
Check<std::vector<std::uint8_t>> check_decoded(const Value& value, std::size_t length) {
    auto text = check_string(value);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto bytes = encoding::base64_decode(*text);
    if (!bytes) {
        // Non-canonical base64 is reported with the length text and other decoding errors with the
        // base64 text, so the two messages do not split neatly by cause.
        if (bytes.error() == encoding::EncodingError::NonCanonical) {
            return verify_fail("Bootstrap invalid key/signature length");
        }
        return verify_fail("Bootstrap invalid base64");
    }
    if (bytes->size() != length) {
        return verify_fail("Bootstrap invalid key/signature length");
    }
    return std::move(*bytes);
}

bool is_digits_and_dots(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.')) {
            return false;
        }
    }
    return true;
}

// Accepts a lowercase dotted DNS name of at most 253 characters with labels of 1 to 63. It works
// on the text alone and looks nothing up.
Status check_public_hostname(std::string_view host) {
    constexpr std::array<std::string_view, 5> private_suffixes = {".local", ".localhost",
                                                                  ".internal", ".invalid", ".test"};
    auto refuse = [] { return verify_fail("Bootstrap public hostname"); };
    if (host.size() > 253) {
        return refuse();
    }
    // A single-label name such as "localhost" is refused here, since the suffix list below matches
    // only names with a dot before the suffix.
    if (host.find('.') == std::string_view::npos) {
        return refuse();
    }
    if (is_digits_and_dots(host)) {
        return refuse();
    }
    for (std::string_view suffix : private_suffixes) {
        if (host.ends_with(suffix)) {
            return refuse();
        }
    }
    std::size_t start = 0;
    while (true) {
        std::size_t end = host.find('.', start);
        std::string_view label = host.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // An empty label comes from a leading, trailing or doubled dot: "a.example." splits into
        // "a", "example" and "", and is refused.
        if (label.empty() || label.size() > 63) {
            return refuse();
        }
        for (char ch : label) {
            if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) {
                return refuse();
            }
        }
        if (label.front() == '-' || label.back() == '-') {
            return refuse();
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return {};
}

// The text must be an http or https origin and nothing more. Public scope adds two demands: https,
// and a host that is a domain name passing check_public_hostname.
Status check_origin(std::string_view text, bool is_public) {
    auto url = Url::parse(text);
    if (!url) {
        return verify_fail("Bootstrap invalid origin");
    }
    if (url->scheme() != "http" && url->scheme() != "https") {
        return verify_fail("Bootstrap invalid origin");
    }
    if (url->serialize_origin() != text || !url->username().empty() || !url->password().empty()) {
        return verify_fail("Bootstrap invalid origin");
    }
    if (!is_public) {
        return {};
    }
    if (url->scheme() != "https") {
        return verify_fail("Bootstrap public HTTPS required");
    }
    const auto& host = url->host_value();
    // An IP address host is held as another alternative of the variant, so this test must come
    // before std::get, which would throw.
    if (!host || !std::holds_alternative<UrlDomain>(*host)) {
        return verify_fail("Bootstrap public hostname");
    }
    return check_public_hostname(std::get<UrlDomain>(*host).name);
}

// Looser than the public rule: single labels such as "localhost", upper case and dotted IPv4 text
// are all accepted for seeds in local scope.
bool is_local_seed_hostname(std::string_view host) {
    if (host.empty() || host.size() > 253) {
        return false;
    }
    for (char ch : host) {
        if (!is_ascii_alnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '.') {
            return false;
        }
    }
    return true;
}

bool window_holds(std::uint64_t issued_at, std::uint64_t expires_at, std::uint64_t now) {
    // With now at 1000, an issue time of 1300 is accepted and 1301 is not, while an expiry of 1000
    // has already passed. Testing issued_at < expires_at first keeps the later subtraction from
    // wrapping. The caller must have bounded now.
    return issued_at < expires_at && issued_at <= now + future_skew_seconds && now < expires_at &&
           expires_at - issued_at <= max_validity_seconds;
}

bool contains_string(const Value& list, std::string_view text) {
    for (const Value& entry : list) {
        if (entry.is_string() && entry.get_ref<const std::string&>() == text) {
            return true;
        }
    }
    return false;
}

// The policy members later steps need, once its own checks have passed.
struct Policy {
    // These pointers refer into the parsed policy value, which must stay alive and unchanged while
    // the struct is in use.
    const Value* network_id = nullptr;
    const Value* scope = nullptr;
    std::uint64_t minimum_sequence = 0;
    const Value* origins = nullptr;
    const Value* keys = nullptr;
    const Value* chain_genesis = nullptr;
    bool is_public = false;
};

// Checks the policy's values and collects them for the payload checks. verify has already
// confirmed its set of members, so this function looks at their contents.
Check<Policy> check_policy(const Value& policy) {
    Policy out;
    out.network_id = &at(policy, "networkId");
    if (auto r = check_identifier(*out.network_id); !r) {
        return std::unexpected(r.error());
    }

    out.scope = &at(policy, "scope");
    if (!out.scope->is_string()) {
        return verify_fail("Bootstrap scope");
    }
    const auto& scope = out.scope->get_ref<const std::string&>();
    if (scope != "local" && scope != "public") {
        return verify_fail("Bootstrap scope");
    }
    out.is_public = scope == "public";

    auto minimum = check_number(at(policy, "minimumSequence"));
    if (!minimum) {
        return std::unexpected(minimum.error());
    }
    // Sequences start at 1, so a floor of zero is refused as a policy that sets none.
    if (*minimum == 0) {
        return verify_fail("Bootstrap sequence floor");
    }
    out.minimum_sequence = *minimum;

    // These origins are the complete list that mirrors and services may use. Each one must suit
    // the policy's own scope, so a public policy cannot list an http origin.
    out.origins = &at(policy, "origins");
    if (auto r = check_list(*out.origins, 1, 256); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = check_unique(*out.origins, whole); !r) {
        return std::unexpected(r.error());
    }
    for (const Value& origin : *out.origins) {
        auto text = check_string(origin);
        if (!text) {
            return std::unexpected(text.error());
        }
        if (auto r = check_origin(*text, out.is_public); !r) {
            return std::unexpected(r.error());
        }
    }

    out.keys = &at(policy, "keys");
    if (auto r = check_list(*out.keys, 1, 8); !r) {
        return std::unexpected(r.error());
    }
    // Key ids must differ so that the signing key lookup in verify can have only one match.
    if (auto r = check_unique(*out.keys, by_member("keyId")); !r) {
        return std::unexpected(r.error());
    }
    for (const Value& key : *out.keys) {
        if (auto r = check_fields(key, {"keyId", "publicKeyBase64"}); !r) {
            return std::unexpected(r.error());
        }
        if (auto r = check_identifier(at(key, "keyId")); !r) {
            return std::unexpected(r.error());
        }
        // Only the encoding and length are checked for every key; whether the bytes are a curve
        // point is tested later, for the one key that is used.
        if (auto r = check_decoded(at(key, "publicKeyBase64"), 32); !r) {
            return std::unexpected(r.error());
        }
    }

    out.chain_genesis = &at(policy, "chainGenesis");
    if (!out.chain_genesis->is_object()) {
        return verify_fail("Bootstrap genesis policy");
    }
    if (out.chain_genesis->size() > 16) {
        return verify_fail("Bootstrap genesis limit");
    }
    for (auto it = out.chain_genesis->begin(); it != out.chain_genesis->end(); ++it) {
        // The key is wrapped in a temporary Value, so the view inside the result must not be used
        // afterwards; only success or failure is tested.
        if (auto r = check_identifier(Value(it.key())); !r) {
            return std::unexpected(r.error());
        }
        if (auto r = check_hash(it.value()); !r) {
            return std::unexpected(r.error());
        }
    }
    return out;
}

Status check_mirrors(const Value& mirrors, const Policy& policy) {
    // Public scope needs at least two distinct mirrors, local scope one; four is the limit for
    // both.
    if (auto r = check_list(mirrors, policy.is_public ? 2 : 1, 4); !r) {
        return r;
    }
    if (auto r = check_unique(mirrors, whole); !r) {
        return r;
    }
    for (const Value& mirror : mirrors) {
        auto text = check_string(mirror);
        if (!text) {
            return std::unexpected(text.error());
        }
        if (text->size() < mirror_suffix.size() || !text->ends_with(mirror_suffix)) {
            return verify_fail("Bootstrap mirror path");
        }
        std::string_view origin = text->substr(0, text->size() - mirror_suffix.size());
        if (auto r = check_origin(origin, policy.is_public); !r) {
            return r;
        }
        if (!contains_string(*policy.origins, origin)) {
            return verify_fail("Bootstrap unapproved mirror");
        }
    }
    return {};
}

Status check_services(const Value& services, const Policy& policy) {
    if (auto r = check_list(services, 1, 256); !r) {
        return r;
    }
    // Unique ids let a default name exactly one service, and let resolve stop at its first match.
    if (auto r = check_unique(services, by_member("id")); !r) {
        return r;
    }
    for (const Value& service : services) {
        if (auto r = check_fields(service, {"id", "kind", "siteId", "origin", "actorRealmId",
                                            "runtimeFamilyId", "runtimeNetworkLaneId",
                                            "capabilities", "trustKeyRef"});
            !r) {
            return r;
        }
        for (std::string_view name : {"id", "kind", "siteId", "trustKeyRef"}) {
            if (auto r = check_identifier(at(service, name)); !r) {
                return std::unexpected(r.error());
            }
        }
        // These three may be empty but must be present as strings, which is what makes the get_ref
        // calls below valid.
        for (std::string_view name : {"actorRealmId", "runtimeFamilyId", "runtimeNetworkLaneId"}) {
            if (auto r = check_identifier(at(service, name), true); !r) {
                return std::unexpected(r.error());
            }
        }
        bool family_empty = at(service, "runtimeFamilyId").get_ref<const std::string&>().empty();
        bool lane_empty = at(service, "runtimeNetworkLaneId").get_ref<const std::string&>().empty();
        // A family without a lane, or a lane without a family, is refused; both set or both empty
        // is fine.
        if (family_empty != lane_empty) {
            return verify_fail("Bootstrap incomplete family/lane");
        }

        auto origin = check_string(at(service, "origin"));
        if (!origin) {
            return std::unexpected(origin.error());
        }
        if (auto r = check_origin(*origin, policy.is_public); !r) {
            return r;
        }
        // Being well formed is not enough: the pinned policy must list this exact origin text, so
        // a signed document cannot bring in a new host.
        if (!contains_string(*policy.origins, *origin)) {
            return verify_fail("Bootstrap unapproved service origin");
        }

        const Value& capabilities = at(service, "capabilities");
        if (auto r = check_list(capabilities, 0, 32); !r) {
            return r;
        }
        if (auto r = check_unique(capabilities, whole); !r) {
            return r;
        }
        for (const Value& capability : capabilities) {
            if (auto r = check_identifier(capability); !r) {
                return std::unexpected(r.error());
            }
        }
    }
    return {};
}

// Maps selector names to service ids. At least one entry is required, and each value must equal
// the id of a service in the same document; a value that is not a string matches none, because ids
// are strings.
Status check_defaults(const Value& defaults, const Value& services) {
    if (!defaults.is_object()) {
        return verify_fail("Bootstrap defaults");
    }
    if (defaults.empty() || defaults.size() > 256) {
        return verify_fail("Bootstrap defaults size");
    }
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        if (auto r = check_identifier(Value(it.key())); !r) {
            return std::unexpected(r.error());
        }
        bool found = false;
        for (const Value& service : services) {
            if (at(service, "id") == it.value()) {
                found = true;
                break;
            }
        }
        if (!found) {
            return verify_fail("Bootstrap missing default service");
        }
    }
    return {};
}

Status check_chains(const Value& chains, const Policy& policy) {
    if (auto r = check_list(chains, 0, 16); !r) {
        return r;
    }
    // Each chain network may appear once, so it has a single genesis hash and one seed list.
    if (auto r = check_unique(chains, by_member("chainNetworkId")); !r) {
        return r;
    }
    for (const Value& chain : chains) {
        if (auto r = check_fields(chain, {"chainNetworkId", "genesisHash", "seeds"}); !r) {
            return r;
        }
        auto network = check_identifier(at(chain, "chainNetworkId"));
        if (!network) {
            return std::unexpected(network.error());
        }
        const Value* expected = json::member(*policy.chain_genesis, *network);
        // A chain missing from the policy fails just as a differing hash does. The document's hash
        // needs no format check of its own, because it must equal one that check_policy has
        // already passed.
        if (!expected || *expected != at(chain, "genesisHash")) {
            return verify_fail("Bootstrap genesis mismatch");
        }
        const Value& seeds = at(chain, "seeds");
        if (auto r = check_list(seeds, 0, 16); !r) {
            return r;
        }
        if (auto r = check_unique(seeds, whole); !r) {
            return r;
        }
        for (const Value& seed : seeds) {
            if (auto r = check_fields(seed, {"hostname", "port"}); !r) {
                return r;
            }
            auto hostname = check_string(at(seed, "hostname"));
            if (!hostname) {
                return std::unexpected(hostname.error());
            }
            // Public seeds must have a public DNS name; in local scope the looser hostname rule
            // applies.
            if (policy.is_public) {
                if (auto r = check_public_hostname(*hostname); !r) {
                    return r;
                }
            } else if (!is_local_seed_hostname(*hostname)) {
                return verify_fail("Bootstrap seed hostname");
            }
            auto port = check_number(at(seed, "port"));
            if (!port) {
                return std::unexpected(port.error());
            }
            // Zero and anything above 65,535 are not usable port numbers.
            if (*port < 1 || *port > 65'535) {
                return verify_fail("Bootstrap seed port");
            }
        }
    }
    return {};
}

// Copies one service out of the JSON. The typed get calls throw on a wrong type, so call this only
// on entries that check_services has accepted.
Service read_service(const Value& value) {
    auto text = [&](std::string_view name) { return at(value, name).get<std::string>(); };
    Service service;
    service.id = text("id");
    service.kind = text("kind");
    service.site_id = text("siteId");
    service.origin = text("origin");
    service.actor_realm_id = text("actorRealmId");
    service.runtime_family_id = text("runtimeFamilyId");
    service.runtime_network_lane_id = text("runtimeNetworkLaneId");
    for (const Value& capability : at(value, "capabilities")) {
        service.capabilities.push_back(capability.get<std::string>());
    }
    service.trust_key_ref = text("trustKeyRef");
    return service;
}

json::ParseOptions bootstrap_parse_options() {
    // Nesting is bounded by the canonical encoder with its own text; the reader
    // only has to stay within the input size.
    return {.duplicates = json::Duplicates::KeepLast, .max_depth = max_text_bytes + 1};
}

} // namespace

std::expected<VerifiedBootstrap, std::string> verify(std::string_view document,
                                                     std::string_view policy_text,
                                                     std::uint64_t now,
                                                     const std::optional<Checkpoint>& checkpoint) {
    // Runs before any parsing, so oversized input costs no work. Bounding now here is what lets
    // window_holds add the skew without overflow.
    if (document.size() > max_text_bytes || policy_text.size() > max_text_bytes ||
        now > max_safe_integer) {
        return verify_fail("Bootstrap size/time limit");
    }
    auto envelope = json::parse(document, bootstrap_parse_options());
    if (!envelope) {
        return verify_fail("Bootstrap malformed envelope");
    }
    auto policy_value = json::parse(policy_text, bootstrap_parse_options());
    if (!policy_value) {
        return verify_fail("Bootstrap malformed policy");
    }

    auto canonical = canonical_json::encode(*envelope);
    if (!canonical) {
        return std::unexpected(canonical.error());
    }
    // The document must be byte for byte what the encoder produces. Extra spaces or reordered
    // members fail, and so does a repeated member: the parser keeps only the last one, so the
    // re-encoded text comes out shorter.
    if (*canonical != document) {
        return verify_fail("Bootstrap noncanonical wire");
    }
    // The policy only has to be encodable; its text may be laid out differently, since the result
    // is not compared.
    if (auto r = canonical_json::encode(*policy_value); !r) {
        return std::unexpected(r.error());
    }

    // The three outer members are checked before anything reads them. The signature covers the
    // payload, while keyId only selects which policy key to try.
    if (auto r = check_fields(*envelope, {"payload", "keyId", "signature"}); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = check_fields(*policy_value, {"networkId", "scope", "minimumSequence", "origins",
                                              "keys", "chainGenesis"});
        !r) {
        return std::unexpected(r.error());
    }
    auto policy = check_policy(*policy_value);
    if (!policy) {
        return std::unexpected(policy.error());
    }

    const Value& payload = at(*envelope, "payload");
    if (auto r = check_fields(payload, {"contract", "revision", "networkId", "scope", "releaseId",
                                        "sequence", "issuedAt", "expiresAt", "mirrors", "services",
                                        "defaults", "chains"});
        !r) {
        return std::unexpected(r.error());
    }
    const Value& contract = at(payload, "contract");
    const Value& revision = at(payload, "revision");
    // Both type tests come before the typed reads, since get_ref throws on a value that is not a
    // string.
    if (!contract.is_string() || contract.get_ref<const std::string&>() != bootstrap_contract ||
        !revision.is_number_unsigned() || revision.get<std::uint64_t>() != 1) {
        return verify_fail("Bootstrap contract");
    }
    // Compared as whole JSON values. The policy's side has passed its checks, so equality also
    // proves that the payload's type and format are right.
    if (at(payload, "networkId") != *policy->network_id || at(payload, "scope") != *policy->scope) {
        return verify_fail("Bootstrap network/scope mismatch");
    }
    if (auto r = check_identifier(at(payload, "releaseId")); !r) {
        return std::unexpected(r.error());
    }
    auto sequence = check_number(at(payload, "sequence"));
    if (!sequence) {
        return std::unexpected(sequence.error());
    }
    // The policy's floor applies even with no checkpoint, so a fresh installation still refuses
    // documents older than the policy allows. A sequence equal to the floor passes.
    if (*sequence < policy->minimum_sequence) {
        return verify_fail("Bootstrap sequence floor");
    }
    auto issued_at = check_number(at(payload, "issuedAt"));
    if (!issued_at) {
        return std::unexpected(issued_at.error());
    }
    auto expires_at = check_number(at(payload, "expiresAt"));
    if (!expires_at) {
        return std::unexpected(expires_at.error());
    }
    // The document must be valid at the caller's time, not merely when it was issued.
    if (!window_holds(*issued_at, *expires_at, now)) {
        return verify_fail("Bootstrap validity window");
    }

    if (auto r = check_mirrors(at(payload, "mirrors"), *policy); !r) {
        return std::unexpected(r.error());
    }
    const Value& services = at(payload, "services");
    if (auto r = check_services(services, *policy); !r) {
        return std::unexpected(r.error());
    }
    // Must follow check_services, since the defaults are matched against the ids it has confirmed
    // to be unique identifiers.
    if (auto r = check_defaults(at(payload, "defaults"), services); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = check_chains(at(payload, "chains"), *policy); !r) {
        return std::unexpected(r.error());
    }

    const Value& key_id = at(*envelope, "keyId");
    const Value* signing_key = nullptr;
    for (const Value& key : *policy->keys) {
        // A keyId in the document that is not a string simply matches nothing and ends as an
        // untrusted key.
        if (at(key, "keyId") == key_id) {
            signing_key = &key;
            break;
        }
    }
    if (!signing_key) {
        return verify_fail("Bootstrap untrusted key");
    }
    auto public_key = check_decoded(at(*signing_key, "publicKeyBase64"), 32);
    if (!public_key) {
        return std::unexpected(public_key.error());
    }
    // 32 bytes need not encode a point on the curve, so this is tested separately before the key
    // is used.
    if (!crypto::ed25519_public_key_is_point(*public_key)) {
        return verify_fail("Bootstrap invalid key");
    }

    auto signature = check_decoded(at(*envelope, "signature"), 64);
    if (!signature) {
        return std::unexpected(signature.error());
    }

    // The payload is encoded on its own, giving the signer and this check the same bytes whatever
    // surrounds it in the envelope.
    auto payload_text = canonical_json::encode(payload);
    if (!payload_text) {
        return std::unexpected(payload_text.error());
    }
    std::string message;
    message.reserve(signature_prefix.size() + payload_text->size());
    message.append(signature_prefix).append(*payload_text);
    if (!crypto::ed25519_verify_strict(*public_key, crypto::bytes_of(message), *signature)) {
        return verify_fail("Bootstrap invalid signature");
    }
    // The digest covers the payload text without the signature prefix, and checkpoints must hold
    // the same form to compare equal. The signature is not part of it either, so signing the same
    // payload with another key leaves the digest unchanged.
    std::string digest = encoding::hex_encode_lower(crypto::sha256(*payload_text));

    if (checkpoint) {
        // The checkpoint is checked like any other input, so a malformed one gives an error and is
        // not treated as absent.
        if (checkpoint->sequence < 1 || checkpoint->sequence > max_safe_integer) {
            return verify_fail("Bootstrap checkpoint sequence");
        }
        if (!is_hash_text(checkpoint->payload_sha256)) {
            return verify_fail("Bootstrap invalid hash");
        }
        // With a checkpoint at 7, a document at 6 is refused, one at 8 is accepted, and one at 7
        // is accepted only if its digest is the same. Two different payloads can therefore not
        // share a sequence across a checkpoint.
        if (*sequence < checkpoint->sequence) {
            return verify_fail("Bootstrap rollback");
        }
        if (*sequence == checkpoint->sequence && digest != checkpoint->payload_sha256) {
            return verify_fail("Bootstrap equivocation");
        }
    }

    // Everything is copied into the result because the parsed envelope is destroyed when this
    // function returns.
    VerifiedBootstrap verified;
    for (const Value& service : services) {
        verified.services_.push_back(read_service(service));
    }
    verified.payload_sha256_ = std::move(digest);
    verified.sequence_ = *sequence;
    verified.issued_at_ = *issued_at;
    verified.expires_at_ = *expires_at;
    verified.payload_ = payload;
    return verified;
}

std::expected<Service, std::string>
VerifiedBootstrap::resolve(std::string_view selector, std::string_view kind,
                           const std::optional<std::string>& actor_realm,
                           const std::optional<RuntimePair>& runtime, std::uint64_t now) const {
    // Tests the time again because the object may be held long after verify ran. The bound on now
    // comes first so that adding the skew cannot wrap; the length of the window cannot change and
    // is not retested.
    if (now > max_safe_integer || now >= expires_at_ || issued_at_ > now + future_skew_seconds) {
        return verify_fail("Bootstrap validity window");
    }
    // The selector is a key of the defaults map, not a service id; its value gives the id to look
    // for.
    const Value* selected = json::member(at(payload_, "defaults"), selector);
    if (!selected || !selected->is_string()) {
        return verify_fail("Bootstrap missing selection");
    }
    const auto& id = selected->get_ref<const std::string&>();
    for (const Service& service : services_) {
        if (service.id != id) {
            continue;
        }
        // The kind must match in every case, while realm and runtime are compared only when the
        // caller supplies them. An empty realm passed in is still compared, so it matches only a
        // service with none. A mismatch is an error, with no search for another service.
        if (service.kind != kind || (actor_realm && service.actor_realm_id != *actor_realm) ||
            (runtime && (service.runtime_family_id != runtime->family ||
                         service.runtime_network_lane_id != runtime->lane))) {
            return verify_fail("Bootstrap authority/scope mismatch");
        }
        return service;
    }
    // Verification guarantees every default names a service.
    return verify_fail("Bootstrap authority/scope mismatch");
}

} // namespace corvanthel::network_bootstrap
