/*
 * Reads and writes the web sign-in request and its envelope through one member table each, and
 * decides whether a fetched envelope may be shown or signed. An envelope is first read strictly
 * into its struct, then validated against the request id and realm the caller expects. Validation
 * goes from fixed members to origin, callback, expiry and digest, and stops at the first fault
 * with that step's sentence. The digest is recomputed from the same table that reads the request,
 * so the member names here are part of what is hashed.
 */
#include "commands/web_signin/native_web_signin_request.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "shell/pending_state.hpp"

namespace corvanthel::app {

namespace {

// Built on first use and shared afterwards. The names are the JSON names and enter the digest, so
// renaming one makes every digest check fail against a sender that keeps the old name. The order
// matters for the array form, which is read by position, but not for the digest, which sorts by
// name.
const json::Record<NativeWebSigninRequest>& web_signin_request_record() {
    static const auto record = [] {
        using R = NativeWebSigninRequest;
        json::Record<R> r("NativeWebSigninRequest");
        r.field("contract", &R::contract)
            .field("requestId", &R::request_id)
            .field("requestDigest", &R::request_digest)
            .field("targetOrigin", &R::target_origin)
            .field("callbackUrl", &R::callback_url)
            .field("audience", &R::audience)
            .field("actorRealm", &R::actor_realm)
            .field("displayCode", &R::display_code)
            .field("expiresAt", &R::expires_at);
        return r;
    }();
    return record;
}

} // namespace

json::DecodeResult decode_json(const json::Value& value, NativeWebSigninRequest& out) {
    return web_signin_request_record().read_into(value, out);
}

json::OrderedValue encode_json(const NativeWebSigninRequest& request) {
    return web_signin_request_record().write(request);
}

namespace {

// actorIntent stays a raw JSON value, so its content is not checked here and reaches the hub as it
// was received.
const json::Record<NativeWebSigninEnvelope>& web_signin_envelope_record() {
    static const auto record = [] {
        using E = NativeWebSigninEnvelope;
        json::Record<E> r("NativeWebSigninEnvelope");
        r.field("contract", &E::contract)
            .field("state", &E::state)
            .field("request", &E::request)
            .field("actorIntent", &E::actor_intent);
        return r;
    }();
    return record;
}

// True for empty text, so callers pair it with an exact length check.
bool all_bytes(std::string_view text, bool (*allowed)(char)) {
    return std::ranges::all_of(text, allowed);
}

bool decimal_digit(char c) {
    return c >= '0' && c <= '9';
}

bool lower_hex_digit(char c) {
    return decimal_digit(c) || (c >= 'a' && c <= 'f');
}

bool loopback_host(const UrlHost& host) {
    if (const auto* domain = std::get_if<UrlDomain>(&host)) {
        return domain->name == "localhost";
    }
    if (const auto* v4 = std::get_if<UrlIpv4>(&host)) {
        return v4->address == 0x7f000001U;
    }
    if (const auto* v6 = std::get_if<UrlIpv6>(&host)) {
        return *v6 == UrlIpv6{{0, 0, 0, 0, 0, 0, 0, 1}};
    }
    return false;
}

// The target origin exactly as its own ASCII serialization, https or loopback http.
std::optional<UrlOrigin> web_origin(std::string_view text) {
    auto url = Url::parse(text);
    if (!url) {
        return std::nullopt;
    }
    UrlOrigin origin = url->origin();
    // Comparing with the serialization refuses every other spelling of the same origin, such as
    // one with a trailing slash or an explicit default port. What the user is shown is then
    // exactly the origin that was checked.
    if (origin.is_opaque() || origin.serialize() != text) {
        return std::nullopt;
    }
    const bool secure = origin.scheme() == "https";
    const bool local = origin.scheme() == "http" && loopback_host(origin.host());
    if (!secure && !local) {
        return std::nullopt;
    }
    return origin;
}

// Path and query are left free; another origin, user information or a fragment refuses the
// callback.
bool callback_on(std::string_view text, const UrlOrigin& origin) {
    auto url = Url::parse(text);
    return url && same_origin(url->origin(), origin) && url->username().empty() &&
           url->password().empty() && !url->has_fragment();
}

std::unexpected<std::string> refused(std::string_view message) {
    return std::unexpected(std::string(message));
}

} // namespace

std::expected<NativeWebSigninRequest, json::JsonError>
read_native_web_signin_request(const json::Value& value) {
    return web_signin_request_record().read(value);
}

std::expected<NativeWebSigninEnvelope, json::JsonError>
read_native_web_signin_envelope(const json::Value& value) {
    return web_signin_envelope_record().read(value);
}

json::OrderedValue write_native_web_signin_request(const NativeWebSigninRequest& r) {
    return web_signin_request_record().write(r);
}

std::optional<std::string> native_web_signin_request_digest(const NativeWebSigninRequest& request) {
    // A plain value orders its members by name, as the digest wants.
    json::Value covered = json::to_value(write_native_web_signin_request(request));
    // The digest cannot cover itself, so it is taken out before hashing; the eight other members
    // stay in.
    covered.erase("requestDigest");
    auto text = json::write_compact(covered);
    if (!text) {
        return std::nullopt;
    }
    return encoding::hex_encode_lower(crypto::sha256(*text));
}

json::OrderedValue native_web_signin_presentation(const NativeWebSigninRequest& r) {
    json::OrderedValue shown = json::OrderedValue::object();
    shown["requestId"] = r.request_id;
    shown["targetOrigin"] = r.target_origin;
    shown["displayCode"] = r.display_code;
    shown["expiresAt"] = r.expires_at;
    return shown;
}

std::expected<void, std::string>
validate_native_web_signin_envelope(const NativeWebSigninEnvelope& envelope,
                                    std::string_view expected_request_id,
                                    std::string_view expected_actor_realm) {
    return validate_native_web_signin_envelope(envelope, expected_request_id, expected_actor_realm,
                                               current_instant());
}

std::expected<void, std::string>
validate_native_web_signin_envelope(const NativeWebSigninEnvelope& envelope,
                                    std::string_view expected_request_id,
                                    std::string_view expected_actor_realm, rfc3339::Instant now) {
    const NativeWebSigninRequest& r = envelope.request;
    // Approved and consumed pass as well, since the commands treat them as settled rather than
    // faulty. Any other state, such as cancelled, is refused.
    const bool known_state =
        envelope.state == "pending" || envelope.state == "approved" || envelope.state == "consumed";
    // The length checks come before the byte checks because empty text would pass those.
    // Upper-case hex is refused here, which lets the digest be compared as plain text below.
    if (envelope.contract != web_signin_presentation_contract || !known_state ||
        r.contract != web_signin_request_contract || r.request_id != expected_request_id ||
        r.audience != web_signin_audience || r.actor_realm != expected_actor_realm ||
        r.display_code.size() != 8 || !all_bytes(r.display_code, decimal_digit) ||
        r.request_digest.size() != 64 || !all_bytes(r.request_digest, lower_hex_digit)) {
        return refused(web_signin_presentation_invalid);
    }
    const auto origin = web_origin(r.target_origin);
    if (!origin) {
        return refused(web_signin_origin_invalid);
    }
    if (!callback_on(r.callback_url, *origin)) {
        return refused(web_signin_callback_invalid);
    }
    const auto expires = rfc3339::parse(r.expires_at);
    if (!expires) {
        return refused(web_signin_expiry_invalid);
    }
    // An expiry equal to now is already too late, while one exactly at the longest lifetime still
    // passes. With the four minutes the header gives and now at 12:00:00, 12:00:01 to 12:04:00
    // pass and 12:04:01 is refused, with the same sentence as an expired request.
    if (expires->instant <= now || expires->instant > now + web_signin_longest_lifetime) {
        return refused(web_signin_expired);
    }
    // The approval later compares only id, digest, origin and code with the hub's scope. This
    // check is what ties the remaining members, such as the callback and the expiry, to that
    // digest.
    const auto digest = native_web_signin_request_digest(r);
    if (!digest) {
        return refused(web_signin_presentation_invalid);
    }
    if (*digest != r.request_digest) {
        return refused(web_signin_digest_invalid);
    }
    return {};
}

} // namespace corvanthel::app
