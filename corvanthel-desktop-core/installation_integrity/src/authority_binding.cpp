/*
 * Turns three pinned snapshots (the authority binding, the Actor keys and the receipt keys) into
 * one VerifiedAuthorityBinding, and decides whether a new release may take over from the installed
 * scope. verify compares the three digests before it parses anything, checks the primary
 * authorities, resolves their key ids in the trust maps and then does the same for each recovery
 * route. The first failure ends it, so a caller gets either a complete binding or an error text.
 * The two lookups read the verified routes, and validate_scope_transition compares a candidate
 * with what was installed before.
 */
#include "corvanthel/installation_integrity/authority_binding.hpp"

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/installation_integrity/actor_trust.hpp"
#include "corvanthel/installation_integrity/integrity_files.hpp"
#include "corvanthel/installation_integrity/receipt_trust.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

namespace corvanthel {

// Declared ahead of the schemas because the records nest: a recovery route holds an Actor and a
// receipt authority, and Binding holds all three types. The record fields need these overloads to
// convert their members.
json::DecodeResult decode_json(const json::Value& value, ActorAuthority& out);
json::DecodeResult decode_json(const json::Value& value, VidudovuAuthority& out);
json::DecodeResult decode_json(const json::Value& value, RecoveryAuthority& out);
json::OrderedValue encode_json(const ActorAuthority& in);
json::OrderedValue encode_json(const VidudovuAuthority& in);
json::OrderedValue encode_json(const RecoveryAuthority& in);

namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> authority_fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

constexpr std::string_view receipt_key_suffix = "-lantrove-host-enrollment-receipt";
constexpr std::string_view identifiers_invalid =
    "authority binding identifiers or purpose are invalid";
constexpr std::string_view route_invalid = "recovery authority route is invalid or ambiguous";
constexpr std::string_view route_keys_shared =
    "recovery Actor and Vidudovu authorities must use distinct keys";

// The binding as it stands in the JSON, before its values are checked. verify moves its parts into
// the result only after they have passed.
struct Binding {
    std::string contract;
    ActorAuthority actor;
    VidudovuAuthority vidudovu;
    std::vector<RecoveryAuthority> recovery_authorities;
};

const json::Record<ActorAuthority>& actor_schema() {
    static const auto schema =
        json::Record<ActorAuthority>("ActorAuthority")
            .field("baseUrl", &ActorAuthority::base_url)
            .field("realmId", &ActorAuthority::realm_id)
            .field("runtimeId", &ActorAuthority::runtime_id)
            .field("verificationKeyId", &ActorAuthority::verification_key_id);
    return schema;
}

const json::Record<VidudovuAuthority>& vidudovu_schema() {
    static const auto schema = json::Record<VidudovuAuthority>("VidudovuAuthority")
                                   .field("baseUrl", &VidudovuAuthority::base_url)
                                   .field("realmId", &VidudovuAuthority::realm_id)
                                   .field("runtimeId", &VidudovuAuthority::runtime_id)
                                   .field("receiptKeyId", &VidudovuAuthority::receipt_key_id);
    return schema;
}

const json::Record<RecoveryAuthority>& recovery_schema() {
    static const auto schema =
        json::Record<RecoveryAuthority>("RecoveryAuthority")
            .field("sourceActorRealmId", &RecoveryAuthority::source_actor_realm_id)
            .field("actor", &RecoveryAuthority::actor)
            .field("vidudovu", &RecoveryAuthority::vidudovu);
    return schema;
}

const json::Record<Binding>& binding_schema() {
    static const auto schema = json::Record<Binding>("Binding")
                                   .field("contract", &Binding::contract)
                                   .field("actor", &Binding::actor)
                                   .field("vidudovu", &Binding::vidudovu)
                                   .field("recoveryAuthorities", &Binding::recovery_authorities);
    return schema;
}

// Every record of the binding is an object: the array form is not accepted.
template <class T>
json::DecodeResult read_authority_object(const json::Record<T>& schema, const json::Value& value,
                                         T& out) {
    if (!value.is_object()) {
        return std::unexpected(json::invalid_type(value, "struct " + schema.type_name()));
    }
    return schema.read_into(value, out);
}

// The part before the suffix must be an identifier by itself, so the bare suffix is refused. The
// suffix has 33 characters and the whole id may have 128, which leaves 1 to 95 characters for that
// part.
bool receipt_key_id_valid(std::string_view id) {
    return authority_binding::identifier(id) && id.size() >= receipt_key_suffix.size() &&
           id.ends_with(receipt_key_suffix) &&
           authority_binding::identifier(id.substr(0, id.size() - receipt_key_suffix.size()));
}

std::string runtime_key_id(std::string_view runtime_id) {
    return std::string(actor_trust::runtime_key_prefix) + std::string(runtime_id);
}

} // namespace

// Found by argument-dependent lookup from the record readers.
json::DecodeResult decode_json(const json::Value& value, ActorAuthority& out) {
    return read_authority_object(actor_schema(), value, out);
}
json::DecodeResult decode_json(const json::Value& value, VidudovuAuthority& out) {
    return read_authority_object(vidudovu_schema(), value, out);
}
json::DecodeResult decode_json(const json::Value& value, RecoveryAuthority& out) {
    return read_authority_object(recovery_schema(), value, out);
}
json::OrderedValue encode_json(const ActorAuthority& in) {
    return actor_schema().write(in);
}
json::OrderedValue encode_json(const VidudovuAuthority& in) {
    return vidudovu_schema().write(in);
}
json::OrderedValue encode_json(const RecoveryAuthority& in) {
    return recovery_schema().write(in);
}

namespace authority_binding {

// Accepts 1 to 128 ASCII characters that begin with a letter or digit. "realm-1.eu" passes;
// "-realm", an empty text and anything with a slash or a space do not.
bool identifier(std::string_view text) {
    auto alnum = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    return !text.empty() && text.size() <= 128 && alnum(text.front()) &&
           std::ranges::all_of(text, [&](char c) {
               return alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
           });
}

// Binds the bytes to a digest of exactly 64 characters. The size limit is tested before the hash,
// so oversized input is never hashed, and an empty snapshot fails even if its digest was pinned.
std::expected<void, std::string> pinned(std::string_view snapshot, std::string_view pin) {
    if (snapshot.empty() || snapshot.size() > authority_snapshot_max_bytes || pin.size() != 64 ||
        sha256_hex(snapshot) != pin) {
        return authority_fail("authority snapshot is missing, oversized or differs from its pin");
    }
    return {};
}

std::expected<Url, std::string> canonical_origin(std::string_view text) {
    auto url = Url::parse(text);
    if (!url) {
        return authority_fail("invalid authority origin");
    }
    // The host is compared in its serialized form, which is why the IPv6 loopback address appears
    // with brackets. Plain HTTP is accepted for these three hosts alone.
    std::string host = url->host_value() ? serialize_host(*url->host_value()) : std::string();
    const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    if (text.size() > 2048 ||
        !(url->scheme() == "https" || (url->scheme() == "http" && loopback)) ||
        !url->username().empty() || !url->password().empty() || url->has_query() ||
        url->has_fragment() || url->pathname() != "/" || text != url->serialize_origin()) {
        return authority_fail(
            "authority endpoint must be an exact canonical HTTPS origin (or loopback HTTP)");
    }
    return std::move(*url);
}

} // namespace authority_binding

fs::path installed_authority_binding_path(const fs::path& home) {
    return home / "Library" / "Application Support" / "Corvanthel" / "AccountService" /
           std::string(installed_authority_binding_file_name);
}

std::expected<std::string, std::string> read_bundled_authority_binding(const fs::path& path) {
    auto bytes = receipt_trust::read_bounded_public_trust(path);
    if (!bytes) {
        return authority_fail("authority-binding resource is missing, unsafe or oversized");
    }
    return std::move(*bytes);
}

std::expected<VerifiedAuthorityBinding, std::string> VerifiedAuthorityBinding::verify(
    std::string_view binding_bytes, std::string_view binding_pin,
    std::string_view actor_trust_bytes, std::string_view actor_trust_pin,
    std::string_view receipt_trust_bytes, std::string_view receipt_trust_pin) {
    using authority_binding::canonical_origin;
    using authority_binding::identifier;
    // All three digests are checked before any of the snapshots is parsed, so no JSON reaches the
    // parser unless it matches its pin.
    for (auto [bytes, pin] :
         {std::pair{binding_bytes, binding_pin}, std::pair{actor_trust_bytes, actor_trust_pin},
          std::pair{receipt_trust_bytes, receipt_trust_pin}}) {
        if (auto ok = authority_binding::pinned(bytes, pin); !ok) {
            return std::unexpected(ok.error());
        }
    }

    // Repeated member names are refused, so one value cannot hide another. The deepest expected
    // nesting is four levels (binding, route list, route, authority), well within the limit of 8.
    auto value =
        json::parse(binding_bytes, {.duplicates = json::Duplicates::Refuse, .max_depth = 8});
    Binding binding;
    if (!value || !value->is_object() || !binding_schema().read_into(*value, binding)) {
        return authority_fail("invalid authority binding shape");
    }

    for (const std::string* origin : {&binding.actor.base_url, &binding.vidudovu.base_url}) {
        if (auto ok = canonical_origin(*origin); !ok) {
            return std::unexpected(ok.error());
        }
    }
    const ActorAuthority& actor = binding.actor;
    const VidudovuAuthority& vidudovu = binding.vidudovu;
    // The Actor key id is not a free choice: it must be the runtime prefix followed by the runtime
    // id. This ties the key looked up below to the runtime that the binding names.
    if (binding.contract != authority_binding_contract || !identifier(actor.realm_id) ||
        !identifier(actor.runtime_id) || !identifier(actor.verification_key_id) ||
        actor.verification_key_id != runtime_key_id(actor.runtime_id) ||
        !receipt_key_id_valid(vidudovu.receipt_key_id) || !identifier(vidudovu.realm_id) ||
        !identifier(vidudovu.runtime_id)) {
        return authority_fail(identifiers_invalid);
    }

    // This call compares the digest again and then applies the pair rule, so a key found under the
    // prefixed id is also known to be the one listed under the plain runtime id.
    auto actor_keys = actor_trust::verify_actor_trust(actor_trust_bytes, actor_trust_pin);
    if (!actor_keys) {
        return std::unexpected(actor_keys.error());
    }
    auto primary_actor = actor_keys->find(actor.verification_key_id);
    if (primary_actor == actor_keys->end()) {
        return authority_fail("selected Actor authority is absent from the release keys");
    }
    const std::vector<std::uint8_t>& primary_actor_key = primary_actor->second;

    auto receipt_keys =
        receipt_trust::verify_vidudovu_receipt_trust(receipt_trust_bytes, receipt_trust_pin);
    if (!receipt_keys) {
        return std::unexpected(receipt_keys.error());
    }
    auto primary_receipt = receipt_keys->find(vidudovu.receipt_key_id);
    if (primary_receipt == receipt_keys->end()) {
        return authority_fail(
            "selected Vidudovu receipt authority is absent from the release keys");
    }
    const receipt_trust::TrustKey& primary_receipt_key = primary_receipt->second;

    // Actor keys are byte vectors and receipt keys are 32-byte arrays, so the lengths are compared
    // before the contents.
    auto equals_key = [](const std::vector<std::uint8_t>& a, const receipt_trust::TrustKey& b) {
        return a.size() == b.size() && std::ranges::equal(a, b);
    };
    auto any_actor_key_is = [&](const receipt_trust::TrustKey& key) {
        return std::ranges::any_of(
            *actor_keys, [&](const auto& entry) { return equals_key(entry.second, key); });
    };
    // The search covers the whole Actor map, not just the selected runtime. A key held in both
    // roles could make signatures that verify for either one.
    if (any_actor_key_is(primary_receipt_key)) {
        return authority_fail("Actor and Vidudovu receipt authority must not reuse a key");
    }

    VerifiedAuthorityBinding verified;
    // The same key is stored under both names, so a lookup by runtime id or by key id gives the
    // same answer. Other Actor keys of the release are left out of the result.
    verified.actor_keys = {{actor.runtime_id, primary_actor_key},
                           {actor.verification_key_id, primary_actor_key}};

    // An empty list is accepted and leaves the binding without recovery routes.
    if (binding.recovery_authorities.size() > max_recovery_authorities) {
        return authority_fail("authority binding must declare bounded recovery authorities");
    }
    // These four sets live across the loop and catch repeats between routes. A failed insert means
    // that an earlier route already used the value, and it ends the whole verification, so
    // half-filled sets are never reused.
    std::set<std::tuple<std::string, std::string, std::string>> realm_triples;
    std::set<std::pair<std::string, std::string>> origin_pairs;
    // Fixed-size entries (every route key is 32 bytes, checked below): g++ 12 at -O3
    // misreads the byte-vector comparison a set of vectors would need.
    std::set<std::array<std::uint8_t, 32>> route_actor_keys;
    std::set<receipt_trust::TrustKey> route_receipt_keys;
    for (const RecoveryAuthority& route : binding.recovery_authorities) {
        for (const std::string* origin : {&route.actor.base_url, &route.vidudovu.base_url}) {
            if (auto ok = canonical_origin(*origin); !ok) {
                return std::unexpected(ok.error());
            }
        }
        // A route must lead to another realm than its source and must share neither origin with
        // the primary authorities. The two emplace calls both test and record the route: after (A,
        // B, C), another route may use (A, B, D), but a second (A, B, C) is refused. Origins are
        // unique as pairs, not one by one.
        if (!identifier(route.source_actor_realm_id) ||
            route.source_actor_realm_id == route.actor.realm_id ||
            !identifier(route.actor.realm_id) || !identifier(route.actor.runtime_id) ||
            route.actor.verification_key_id != runtime_key_id(route.actor.runtime_id) ||
            !identifier(route.vidudovu.realm_id) || !identifier(route.vidudovu.runtime_id) ||
            !receipt_key_id_valid(route.vidudovu.receipt_key_id) ||
            route.actor.base_url == actor.base_url ||
            route.vidudovu.base_url == vidudovu.base_url ||
            !realm_triples
                 .emplace(route.source_actor_realm_id, route.actor.realm_id,
                          route.vidudovu.realm_id)
                 .second ||
            !origin_pairs.emplace(route.actor.base_url, route.vidudovu.base_url).second) {
            return authority_fail(route_invalid);
        }
        auto route_actor = actor_keys->find(route.actor.verification_key_id);
        if (route_actor == actor_keys->end()) {
            return authority_fail("recovery Actor authority is absent from the release keys");
        }
        // The length must be known before the copy below, which writes into a fixed array of 32
        // bytes.
        if (route_actor->second.size() != 32) {
            return authority_fail("recovery Actor authority key is invalid");
        }
        const std::vector<std::uint8_t>& route_actor_key = route_actor->second;
        std::array<std::uint8_t, 32> route_actor_entry{};
        std::ranges::copy(route_actor_key, route_actor_entry.begin());
        auto route_receipt = receipt_keys->find(route.vidudovu.receipt_key_id);
        if (route_receipt == receipt_keys->end()) {
            return authority_fail("recovery Vidudovu authority is absent from the release keys");
        }
        const receipt_trust::TrustKey& route_receipt_key = route_receipt->second;
        // Keys must differ across roles and across routes. The route's Actor key may equal neither
        // primary key nor its own receipt key, its receipt key may match no Actor key of the
        // release, and the two inserts refuse a key that an earlier route already uses in the same
        // role.
        if ((primary_actor_key.size() == 32 && route_actor_key == primary_actor_key) ||
            equals_key(route_actor_key, primary_receipt_key) ||
            equals_key(route_actor_key, route_receipt_key) ||
            route_receipt_key == primary_receipt_key || any_actor_key_is(route_receipt_key) ||
            !route_actor_keys.insert(route_actor_entry).second ||
            !route_receipt_keys.insert(route_receipt_key).second) {
            return authority_fail(route_keys_shared);
        }
        // The entry takes copies of the route and its keys, because the trust maps end with this
        // function and the binding is moved from below.
        verified.verified_recovery_authorities.push_back(
            VerifiedRecoveryAuthority{route.source_actor_realm_id, route.actor, route.vidudovu,
                                      route_actor_key, route_receipt_key});
    }

    // The moves come last: actor and vidudovu are references into binding, and the checks and key
    // lookups above read through them.
    verified.contract = std::move(binding.contract);
    verified.actor = std::move(binding.actor);
    verified.vidudovu = std::move(binding.vidudovu);
    verified.recovery_authorities = std::move(binding.recovery_authorities);
    verified.snapshot_pins = {std::string(binding_pin), std::string(actor_trust_pin),
                              std::string(receipt_trust_pin)};
    verified.vidudovu_receipt_key = primary_receipt_key;
    return verified;
}

// Returns the matching routes in the order of the binding, or an empty list. The pointers refer to
// elements of this object's vector, so they are valid only while the object lives and that vector
// is unchanged.
std::vector<const VerifiedRecoveryAuthority*>
VerifiedAuthorityBinding::recovery_authorities_for_source(std::string_view realm) const {
    std::vector<const VerifiedRecoveryAuthority*> out;
    for (const auto& route : verified_recovery_authorities) {
        if (route.source_actor_realm_id == realm) {
            out.push_back(&route);
        }
    }
    return out;
}

// Compares the origin as an exact string, which works because verify accepted canonical origins
// only; a trailing slash in the argument finds nothing. The first match in binding order is
// returned, as a pointer into this object, and null means that no route has this origin.
const VerifiedRecoveryAuthority*
VerifiedAuthorityBinding::recovery_authority_for_actor_origin(std::string_view origin) const {
    for (const auto& route : verified_recovery_authorities) {
        if (route.actor.base_url == origin) {
            return &route;
        }
    }
    return nullptr;
}

std::expected<void, std::string>
validate_scope_transition(const PreviousAuthorityScope& previous,
                          const VerifiedAuthorityBinding& candidate, std::uint64_t release_sequence,
                          std::string_view application_scope) {
    if (release_sequence == 0 || !authority_binding::identifier(application_scope)) {
        return authority_fail("invalid candidate release or application scope");
    }
    if (std::holds_alternative<NoPreviousAuthorityScope>(previous)) {
        return {};
    }
    // An earlier scope that exists but could not be verified is not treated like a first
    // installation: it blocks the change instead of being overwritten.
    if (std::holds_alternative<UnverifiedAuthorityScope>(previous)) {
        return authority_fail("previous authority scope requires verified preparation or recovery");
    }
    const auto& installed = std::get<VerifiedAuthorityScope>(previous);
    const std::uint64_t p = installed.release_sequence;
    // With release 7 installed, a candidate 6 is refused, a candidate 7 must carry an identical
    // binding, and a candidate 8 may bring other receipt key ids or recovery routes. Even then the
    // Actor authority, the receipt origin and the application scope must stay as they were.
    if (p < 1 || p > release_sequence || installed.application_scope != application_scope ||
        installed.binding.actor != candidate.actor ||
        installed.binding.vidudovu.base_url != candidate.vidudovu.base_url ||
        (p == release_sequence && !(installed.binding == candidate))) {
        return authority_fail("upgrade would change custody scope or replace same-sequence trust");
    }
    return {};
}

} // namespace corvanthel
