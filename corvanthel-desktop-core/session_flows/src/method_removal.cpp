/*
 * Removes a sign-in method in two steps: a review that fetches and checks a server challenge, and
 * a confirm that signs that challenge and sends the signature back. DesktopMethodRemoval does the
 * work for one linked session and holds the checked review between the steps; confirm() without a
 * held review is refused. MethodRemovalHost keeps one such object at a time behind a mutex and
 * supplies the check that the signed-in session is still the one captured. The session and stored
 * credential are checked again around the requests. The two free functions at the end run load,
 * review and confirm, and turn failures into fixed texts.
 */
#include "corvanthel/session_flows/method_removal.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;

// Nearly every broken rule below ends in this one error kind, so a caller can't tell from it which
// rule failed.
DesktopCoreError removal_contract_error() {
    return DesktopCoreError(Kind::InvalidRuntimeContract);
}

// The server's answer to the challenge request, as decoded. The validator compares its fields with
// constants and with the token inside challenge_id before a review is made from them.
struct Challenge {
    std::string contract;
    std::string challenge_id;
    std::string method;
    std::string expires_at;
    std::string request_method;
    std::string request_path;
    std::string proof_message;
    bool existing_sessions_revoked = false;
};

// Built once, on the first call. The names are the JSON keys of the challenge, and confirm()
// rebuilds an object with the same eight keys, so a field added here must be added there too.
const json::Record<Challenge>& removal_challenge_record() {
    static const auto record =
        json::Record<Challenge>("Challenge")
            .field("contract", &Challenge::contract)
            .field("challengeId", &Challenge::challenge_id)
            .field("method", &Challenge::method)
            .field("expiresAt", &Challenge::expires_at)
            .field("requestMethod", &Challenge::request_method)
            .field("requestPath", &Challenge::request_path)
            .field("proofMessage", &Challenge::proof_message)
            .field("existingSessionsRevoked", &Challenge::existing_sessions_revoked);
    return record;
}

// A non-negative integer literal no larger than 2^53 - 1.
std::optional<std::int64_t> safe_integer(const json::Value* value) {
    // A missing member arrives as a null pointer and gives no value, as do strings, negative
    // numbers and fractions.
    if (value == nullptr || !value->is_number_unsigned()) {
        return std::nullopt;
    }
    const std::uint64_t number = value->get<std::uint64_t>();
    // The bound is tested while the number is still unsigned, so a huge value can't turn negative
    // in the cast and slip under the limit.
    if (number > static_cast<std::uint64_t>(max_json_safe_integer)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
}

// The token's claims: checked in the order the rules are given.
std::expected<void, DesktopCoreError> check_claims(const json::Value& payload,
                                                   const json::Value& expected, std::int64_t now,
                                                   std::int64_t& expires_ms) {
    // The ten expected claims plus the five read by name below make fifteen. With the exact count,
    // a payload that carries any further claim is refused. Adding a claim means changing
    // expected() and both numbers together.
    if (!payload.is_object() || !expected.is_object() || expected.size() != 10 ||
        payload.size() != 15) {
        return std::unexpected(removal_contract_error());
    }
    // Each expected value must be a non-empty string. Without that test, a blank session field
    // would match an equally blank claim and prove nothing.
    for (const auto& [name, value] : expected.items()) {
        const json::Value* claim = json::member(payload, name);
        if (!value.is_string() || value.get_ref<const std::string&>().empty() || claim == nullptr ||
            *claim != value) {
            return std::unexpected(removal_contract_error());
        }
    }
    const json::Value* user = json::member(payload, "userId");
    const json::Value* credential = json::member(payload, "credentialId");
    const json::Value* nonce = json::member(payload, "nonce");
    const json::Value* issued_value = json::member(payload, "issuedAt");
    const json::Value* expires_value = json::member(payload, "expiresAt");
    // The count alone doesn't show which names are present: a payload of fifteen members may hold
    // others in place of these five, so each pointer is tested before use.
    if (user == nullptr || credential == nullptr || nonce == nullptr || issued_value == nullptr ||
        expires_value == nullptr) {
        return std::unexpected(removal_contract_error());
    }
    const auto issued = safe_integer(issued_value);
    const auto expires = safe_integer(expires_value);
    // The type tests come before each get_ref, and the prefix test guarantees the four characters
    // that substr(4) skips below.
    if (!credential->is_string() ||
        !credential->get_ref<const std::string&>().starts_with("dnc_") || !nonce->is_string() ||
        !issued || !expires) {
        return std::unexpected(removal_contract_error());
    }
    const std::string_view credential_rest =
        std::string_view(credential->get_ref<const std::string&>()).substr(4);
    const std::string& nonce_text = nonce->get_ref<const std::string&>();
    // What follows the prefix must be 1 to 128 base64url characters, so "dnc_" alone is refused.
    if (credential_rest.empty() || credential_rest.size() > 128 ||
        !is_base64url_text(credential_rest) || nonce_text.size() != 43 ||
        !is_base64url_text(nonce_text)) {
        return std::unexpected(removal_contract_error());
    }
    // Zero passes safe_integer() but is not accepted as a user id.
    const auto user_id = safe_integer(user);
    if (!user_id || *user_id < 1) {
        return std::unexpected(removal_contract_error());
    }
    // Milliseconds, like now and both claims: a token may be stamped up to five seconds ahead of
    // the local clock. Near the top of the range the sum is capped instead of overflowing.
    constexpr std::int64_t skew = 5000;
    const std::int64_t latest_issue = now > std::numeric_limits<std::int64_t>::max() - skew
                                          ? std::numeric_limits<std::int64_t>::max()
                                          : now + skew;
    // With now at 1,000,000, an issue time of 1,005,000 passes and 1,005,001 does not. An expiry
    // equal to now is already too late. A token issued at 1,000,000 may expire at 1,120,000 at the
    // latest. The subtraction can't overflow, because both values lie between 0 and 2^53 - 1.
    if (*issued > latest_issue || *expires <= now || *expires <= *issued ||
        *expires - *issued > 120'000) {
        return std::unexpected(removal_contract_error());
    }
    // Written only once all the claims have passed; on an error the caller's variable keeps its
    // old value.
    expires_ms = *expires;
    return {};
}

} // namespace

// Gives the caller the method and expiry as JSON, in that order, and leaves out the challenge id.
// If writing fails, the result is an empty object, not an error.
std::string MethodRemovalReview::body() const {
    json::OrderedValue value = json::OrderedValue::object();
    value["method"] = method;
    value["expiresAt"] = expires_at;
    return json::write_compact(value).value_or("{}");
}

bool is_removable_sign_in_method(std::string_view method) {
    return std::find(removable_sign_in_methods.begin(), removable_sign_in_methods.end(), method) !=
           removable_sign_in_methods.end();
}

// Builds the text that is signed: contract, POST, path and challenge id, each ended by a newline,
// the last one included. The validator compares the server's proofMessage with this same
// function's result, so what was checked and what confirm() signs are the same bytes.
std::string method_removal_message(std::string_view challenge_id) {
    std::string text(method_removal_contract);
    text += "\nPOST\n";
    text += method_removal_path;
    text += '\n';
    text += challenge_id;
    text += '\n';
    return text;
}

// Works from the outside in: the plain fields, the shape of the token, its decoded payload, the
// claims, and last the agreement of the two expiry times. review() runs it on the server's answer
// and confirm() runs it again on a rebuilt copy with a later clock.
std::expected<MethodRemovalReview, DesktopCoreError>
validate_method_removal_challenge(const json::Value& challenge_value, const json::Value& expected,
                                  std::int64_t now) {
    // Decoding failures keep the reader's message under a different error kind; the rule checks
    // after it give the plain contract error.
    auto read = removal_challenge_record().read(challenge_value);
    if (!read) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(read.error().message));
    }
    const Challenge& c = *read;
    // The method asked for must equal the one in the outer fields here, and check_claims()
    // compares it with the token's own claim, so all three agree.
    const json::Value* expected_method = json::member(expected, "method");
    if (c.contract != method_removal_contract || c.request_method != "POST" ||
        c.request_path != method_removal_path || c.existing_sessions_revoked ||
        c.proof_message != method_removal_message(c.challenge_id) ||
        !is_removable_sign_in_method(c.method) || expected_method == nullptr ||
        !expected_method->is_string() ||
        expected_method->get_ref<const std::string&>() != c.method ||
        c.challenge_id.size() > 8192) {
        return std::unexpected(removal_contract_error());
    }
    // The id has the form dnmr1.payload.tail, with a tail of exactly 43 base64url characters. It
    // was limited to 8192 characters above, before any splitting or decoding. The count of parts
    // is tested first so that the indexes exist.
    const auto parts = split_at_dots(c.challenge_id);
    if (parts.size() != 3 || parts[0] != "dnmr1" || parts[1].empty() ||
        !is_base64url_text(parts[1]) || parts[2].size() != 43 || !is_base64url_text(parts[2])) {
        return std::unexpected(removal_contract_error());
    }
    using encoding::Base64Alphabet;
    using encoding::Padding;
    auto payload_bytes =
        encoding::base64_decode(parts[1], Base64Alphabet::UrlSafe, Padding::Unpadded);
    // Encoding the bytes again must give back the same text. This refuses a second spelling of the
    // same bytes: "QQ" stands for the letter A, while "QR" differs from it only in unused trailing
    // bits and would come back as "QQ".
    if (!payload_bytes || encoding::base64_encode(*payload_bytes, Base64Alphabet::UrlSafe,
                                                  Padding::Unpadded) != parts[1]) {
        return std::unexpected(removal_contract_error());
    }
    auto payload = json::parse(std::string_view(
        reinterpret_cast<const char*>(payload_bytes->data()), payload_bytes->size()));
    if (!payload) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(payload.error().message));
    }
    std::int64_t expires_ms = 0;
    if (auto claims = check_claims(*payload, expected, now, expires_ms); !claims) {
        return std::unexpected(claims.error());
    }
    const auto stated = rfc3339::parse(c.expires_at);
    if (!stated) {
        return std::unexpected(removal_contract_error());
    }
    // The expiry shown to the user must be the one inside the token. The text is reduced to whole
    // milliseconds first, so 1970-01-01T00:02:00Z has to meet a claim of 120000.
    const auto stated_ms =
        std::chrono::floor<std::chrono::milliseconds>(stated->instant).time_since_epoch().count();
    if (stated_ms != expires_ms) {
        return std::unexpected(removal_contract_error());
    }
    return MethodRemovalReview{c.method, c.expires_at, c.challenge_id};
}

std::expected<void, DesktopCoreError> validate_vidudovu_origin(const Url& origin) {
    const std::string host = origin.hostname();
    const bool scheme_ok =
        origin.scheme() == "https" ||
        (origin.scheme() == "http" && (host == "127.0.0.1" || host == "localhost"));
    if (origin.has_credentials() || origin.has_query() || origin.has_fragment() ||
        origin.pathname() != "/" || !scheme_ok) {
        return std::unexpected(
            DesktopCoreError::host_presence_unavailable("lantrove_presence_enrollment_rejected"));
    }
    return {};
}

DesktopMethodRemoval::DesktopMethodRemoval(DesktopVidudovuAccountClient client,
                                           std::string actor_realm, CredentialStore store,
                                           TrustRoots trust)
    : client_(std::move(client)), actor_realm_(std::move(actor_realm)), store_(std::move(store)),
      trust_(std::move(trust)) {}

// Checks the origin and the realm before the stored credential is read. The store and trust roots
// are handed to the client as they are and moved into the new object only afterwards, since
// unchanged() and gateway_key() need them later.
std::expected<DesktopMethodRemoval, DesktopCoreError> DesktopMethodRemoval::load(
    const Url& vidudovu_origin, std::string actor_realm, const DesktopLinkedSession& session,
    const VerifiedApplicationIdentity& identity, CredentialStore store, TrustRoots trust) {
    if (auto origin = validate_vidudovu_origin(vidudovu_origin); !origin) {
        return std::unexpected(origin.error());
    }
    // The length test comes first, so actor_realm[0] exists. The casts matter because isalnum is
    // undefined for negative char values. "a:b" passes; ":ab" fails on its first character and
    // "ab" on its length.
    const bool realm_ok = actor_realm.size() >= 3 && actor_realm.size() <= 128 &&
                          std::isalnum(static_cast<unsigned char>(actor_realm[0])) &&
                          std::all_of(actor_realm.begin(), actor_realm.end(), [](char c) {
                              return std::isalnum(static_cast<unsigned char>(c)) || c == '.' ||
                                     c == '_' || c == ':' || c == '-';
                          });
    if (!realm_ok) {
        return std::unexpected(removal_contract_error());
    }
    auto client = DesktopVidudovuAccountClient::load_from_store(vidudovu_origin, session, identity,
                                                                store, trust);
    if (!client) {
        return std::unexpected(client.error());
    }
    return DesktopMethodRemoval(std::move(*client), std::move(actor_realm), std::move(store),
                                std::move(trust));
}

// Lists what the token must say about this session, this key and this origin. The names are those
// of the token's claims, and check_claims() insists on exactly ten of them.
json::Value DesktopMethodRemoval::expected(std::string_view method,
                                           const DesktopLantroveGatewayEnrollment& gateway) const {
    const DesktopLinkedSession& s = client_.session();
    return {{"method", std::string(method)},
            {"principalId", s.principal_id},
            {"deviceId", s.device_id},
            {"applicationId", s.application_id},
            {"appInstanceId", s.app_instance_id},
            {"platform", s.platform},
            {"signerIdentity", s.signer_identity},
            {"publicKey", gateway.public_key()},
            {"vidudovuOrigin", client_.base_url().serialize_origin()},
            {"actorRealm", actor_realm_}};
}

// Loads the account client again from the store for the same session and compares access tokens. A
// credential replaced since load() therefore stops the removal.
std::expected<void, DesktopCoreError> DesktopMethodRemoval::unchanged() const {
    const DesktopLinkedSession& s = client_.session();
    auto again = DesktopVidudovuAccountClient::load_from_store(
        client_.base_url(), s, {s.platform, s.application_id, s.signer_identity}, store_, trust_);
    if (!again) {
        return std::unexpected(again.error());
    }
    if (!again->same_access_token(client_)) {
        return std::unexpected(removal_contract_error());
    }
    return {};
}

// Loads the key anew for each step instead of keeping it. If the key changes between review() and
// confirm(), its public key no longer matches the publicKey claim and the second validation fails.
std::expected<DesktopLantroveGatewayEnrollment, DesktopCoreError>
DesktopMethodRemoval::gateway_key() const {
    const DesktopLinkedSession& s = client_.session();
    return DesktopLantroveGatewayEnrollment::load_existing_in(store_, s.application_id,
                                                              s.app_instance_id, trust_);
}

namespace {

std::int64_t now_ms() {
    return std::chrono::floor<std::chrono::milliseconds>(current_instant())
        .time_since_epoch()
        .count();
}

// The session check, then the credential check.
std::expected<void, DesktopCoreError> still_current(const MethodRemovalSessionCheck& check,
                                                    const DesktopMethodRemoval& removal) {
    // Both parts must pass, the session check first. It runs again after each request, because the
    // signed-in session or stored credential may change while the request is under way.
    if (auto checked = check(); !checked) {
        return checked;
    }
    return removal.unchanged();
}

} // namespace

// Asks for a challenge, validates it and holds the result for confirm().
std::expected<MethodRemovalReview, DesktopCoreError>
DesktopMethodRemoval::review(std::string_view method, const MethodRemovalSessionCheck& check) {
    // Dropped before anything can fail, so a failed review leaves nothing to confirm, not even an
    // earlier success.
    review_.reset();
    if (!is_removable_sign_in_method(method)) {
        return std::unexpected(removal_contract_error());
    }
    if (auto current = still_current(check, *this); !current) {
        return std::unexpected(current.error());
    }
    auto gateway = gateway_key();
    if (!gateway) {
        return std::unexpected(gateway.error());
    }
    auto answer =
        client_.send(AccountApiMethod::Post, method_removal_path,
                     json::Value{{"action", "challenge"}, {"method", std::string(method)}});
    if (!answer) {
        return std::unexpected(answer.error());
    }
    // The answer is looked at only if the session it was requested for is still current.
    if (auto current = still_current(check, *this); !current) {
        return std::unexpected(current.error());
    }
    auto review = validate_method_removal_challenge(*answer, expected(method, *gateway), now_ms());
    if (!review) {
        return std::unexpected(review.error());
    }
    review_ = *review;
    return review;
}

// Uses up the held review whatever the outcome: after any failure a new review() is needed.
std::expected<void, DesktopCoreError>
DesktopMethodRemoval::confirm(std::string_view method, const MethodRemovalSessionCheck& check) {
    if (!review_) {
        return std::unexpected(removal_contract_error());
    }
    // Moving the value out leaves the optional engaged, so the reset is what makes a second call
    // fail. A call that names the wrong method also spends the review.
    const MethodRemovalReview held = std::move(*review_);
    review_.reset();
    if (method != held.method) {
        return std::unexpected(removal_contract_error());
    }
    if (auto current = still_current(check, *this); !current) {
        return std::unexpected(current.error());
    }
    auto gateway = gateway_key();
    if (!gateway) {
        return std::unexpected(gateway.error());
    }
    // Puts the challenge back together so that the same validator can run again. The constant
    // fields are bound to pass; what is really tested anew is the expiry against the present time
    // and the claims against the current key and session.
    const json::Value rebuilt = {{"contract", method_removal_contract},
                                 {"challengeId", held.challenge_id},
                                 {"method", held.method},
                                 {"expiresAt", held.expires_at},
                                 {"requestMethod", "POST"},
                                 {"requestPath", method_removal_path},
                                 {"proofMessage", method_removal_message(held.challenge_id)},
                                 {"existingSessionsRevoked", false}};
    if (auto still =
            validate_method_removal_challenge(rebuilt, expected(method, *gateway), now_ms());
        !still) {
        return std::unexpected(still.error());
    }
    auto signature = gateway->sign(method_removal_message(held.challenge_id));
    if (!signature) {
        return std::unexpected(signature.error());
    }
    // The last check before the request that removes the method, since loading the key and signing
    // came after the previous one.
    if (auto current = still_current(check, *this); !current) {
        return std::unexpected(current.error());
    }
    auto answer = client_.send(AccountApiMethod::Post, method_removal_path,
                               json::Value{{"action", "confirm"},
                                           {"challengeId", held.challenge_id},
                                           {"method", std::string(method)},
                                           {"signature", *signature}});
    if (!answer) {
        return std::unexpected(answer.error());
    }
    // From here on the server has already answered the confirm request, so an error doesn't show
    // that the method is still in place.
    if (auto current = still_current(check, *this); !current) {
        return std::unexpected(current.error());
    }
    // The answer must equal this object exactly; an extra member or a true existingSessionsRevoked
    // is an error.
    const json::Value removed = {
        {"existingSessionsRevoked", false}, {"method", std::string(method)}, {"state", "removed"}};
    if (*answer != removed) {
        return std::unexpected(removal_contract_error());
    }
    return {};
}

// Returns a check that compares the present session with a copy taken now. It also holds a pointer
// to this host, so it must not outlive the host; review() and confirm() use it only during their
// own call.
MethodRemovalSessionCheck MethodRemovalHost::check_for(DesktopLinkedSession captured) const {
    return [this, captured = std::move(captured)]() -> std::expected<void, DesktopCoreError> {
        // An unset callback and a callback that fails give the same error. Only a session that was
        // read and differs gives the contract error.
        if (!current_) {
            return std::unexpected(DesktopCoreError(Kind::InvalidStoredSession));
        }
        auto current = current_();
        if (!current) {
            return std::unexpected(DesktopCoreError(Kind::InvalidStoredSession));
        }
        if (*current != captured) {
            return std::unexpected(removal_contract_error());
        }
        return {};
    };
}

// Takes over the removal object and keeps it only if its review succeeds. The mutex stays held
// during the requests, so cancel() and pending() on another thread wait until they end.
std::expected<MethodRemovalReview, DesktopCoreError>
MethodRemovalHost::review(DesktopMethodRemoval removal, std::string_view method) {
    std::lock_guard lock(mutex_);
    // An earlier pending removal is given up even when the new review then fails.
    slot_.reset();
    auto review = removal.review(method, check_for(removal.session()));
    if (review) {
        // The object carries its held review along, which is what confirm() will look for.
        slot_.emplace(std::move(removal));
    }
    return review;
}

std::expected<void, DesktopCoreError> MethodRemovalHost::confirm(std::string_view method) {
    std::lock_guard lock(mutex_);
    if (!slot_) {
        return std::unexpected(removal_contract_error());
    }
    // Taken out of the slot before the attempt, so a confirm works at most once per review, and
    // pending() is false afterwards whether or not it succeeded.
    DesktopMethodRemoval removal = std::move(*slot_);
    slot_.reset();
    return removal.confirm(method, check_for(removal.session()));
}

// Forgets the pending removal locally; no request is sent.
void MethodRemovalHost::cancel() {
    std::lock_guard lock(mutex_);
    slot_.reset();
}

// Tells whether a review is held, without looking at its expiry. An expired one still counts as
// pending until confirm() refuses it.
bool MethodRemovalHost::pending() const {
    std::lock_guard lock(mutex_);
    return slot_.has_value();
}

// Maps each failure to one of two fixed texts, one for loading the access and one for preparing
// the review. The detailed error goes no further.
std::expected<std::string, std::string> review_sign_in_method_removal(MethodRemovalHost& host,
                                                                      MethodRemovalInputs inputs,
                                                                      std::string_view method) {
    auto removal = DesktopMethodRemoval::load(inputs.vidudovu_origin, std::move(inputs.actor_realm),
                                              inputs.session, inputs.identity,
                                              std::move(inputs.store), std::move(inputs.trust));
    if (!removal) {
        return std::unexpected(std::string(removal_access_unverified_text));
    }
    auto review = host.review(std::move(*removal), method);
    if (!review) {
        return std::unexpected(std::string(removal_not_prepared_text));
    }
    return review->body();
}

// Needs an earlier successful review on the same host, which supplies the session and challenge;
// only the method is passed again, and it must match.
std::expected<void, std::string> confirm_sign_in_method_removal(MethodRemovalHost& host,
                                                                std::string_view method) {
    if (!host.confirm(method)) {
        return std::unexpected(std::string(removal_not_confirmed_text));
    }
    return {};
}

} // namespace corvanthel
