/*
 * Moves a linked desktop session from its current actor origin to a new one in three stages:
 * prepare, approve and retain, submit. prepare_from_store posts the request and
 * PreparedAuthorityTransition::accept checks the answer. approve_and_retain_in signs it and stores
 * the approved request with its expectation. submit_retained later loads that record and posts it,
 * and install_from_store checks the receipt and replaces the stored session credential. The
 * credential store is the state the stages share, and each stage first checks the session against
 * the verified identity.
 */
#include "corvanthel/authority_transition/authority_transition.hpp"

#include <chrono>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/host_presence/protected_host_signer.hpp"
#include "corvanthel/linked_session/native_routing.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

namespace corvanthel::authority_transition {

namespace {

// Refuses unknown members and accepts only the JSON object form, so an answer or stored text with
// one extra member is refused instead of being read in part. The prepare request is the one record
// here that does not use these options.
json::RecordOptions transition_strict() {
    return {.unknown = json::UnknownMembers::Refuse, .forms = json::Forms::ObjectOnly};
}

// Wraps contract_error so that a failed check can return from a function with any expected value
// type. The caller learns that the contract was not met, but not which comparison failed.
std::unexpected<DesktopCoreError> transition_refused() {
    return std::unexpected(contract_error());
}

// Reports a retained entry that could not be read for a reason other than absence. It is kept
// apart from the not-linked error so that an unreadable store is not taken for an empty one.
std::unexpected<DesktopCoreError> transition_store_error() {
    return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::GatewayProofUnavailable));
}

// Covers two absences: no readable session credential for the account, and no retained transition
// to submit.
std::unexpected<DesktopCoreError> transition_not_linked() {
    return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::ActorAccountRequired));
}

// Means that a credential was found and decoded, but describes a different session from the one
// the caller passed in.
std::unexpected<DesktopCoreError> transition_stored_session_error() {
    return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidStoredSession));
}

// Scheme, host, no credentials, query or fragment, and the root path.
bool transition_origin_shape(const Url& url) {
    // Plain http passes only for two spellings of the local machine; any other http host is
    // refused, including the IPv6 loopback address. For https the host is not restricted.
    if (url.scheme() == "http") {
        const std::string host = url.hostname();
        if (host != "127.0.0.1" && host != "localhost") {
            return false;
        }
    } else if (url.scheme() != "https") {
        return false;
    }
    // An http or https URL written without a path parses to the path "/", so this accepts a bare
    // origin and refuses one with a path such as "/v1".
    return !url.has_credentials() && !url.has_query() && !url.has_fragment() &&
           url.pathname() == "/";
}

// Returns a view into the caller's text, so that text must outlive the result. Passing a temporary
// works only inside one full expression, as prepare_from_store does. Text made of slashes alone
// comes back empty.
std::string_view without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) {
        text.remove_suffix(1);
    }
    return text;
}

// A member of an object as a string; nothing for a missing or other value.
const std::string* transition_string(const json::Value& object, std::string_view name) {
    // The returned pointer refers into `object` and dangles once that value is moved or destroyed.
    // Callers therefore finish their comparisons before they move the JSON onwards.
    const json::Value* value = json::member(object, name);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool transition_string_is(const json::Value& object, std::string_view name,
                          std::string_view expected) {
    // A missing member, a non-string value and a different string all give false, so one test
    // covers presence, type and content.
    const std::string* text = transition_string(object, name);
    return text != nullptr && *text == expected;
}

// A missing member compares as null.
bool transition_same_member(const json::Value& a, const json::Value& b, std::string_view name) {
    // The shared null stands in for an absent member on either side. Absent on both sides is
    // equal, absent against an explicit null is equal, and absent against a string is not.
    static const json::Value null_value;
    const json::Value* x = json::member(a, name);
    const json::Value* y = json::member(b, name);
    return json::same_value(x != nullptr ? *x : null_value, y != nullptr ? *y : null_value);
}

// The decoded answer of the prepare call, held only until accept has compared its parts with each
// other and with the session. What survives is moved into PreparedAuthorityTransition.
struct PreparationResponseWire {
    std::string contract;
    std::string request_digest;
    AuthorityTransitionReview review;
    std::string signing_message;
    // Kept as raw JSON because it is the body that is later signed and submitted. Members that
    // accept does not look at are carried along instead of being dropped.
    json::Value admission;
    std::string preparation_digest;
};

// The record is built once, on the first call, and then shared by reference. Initialisation of a
// function-local static is thread-safe, so concurrent first calls need no lock. The other record
// functions follow the same pattern.
const json::Record<PreparationResponseWire>& preparation_response_record() {
    static const auto record = [] {
        json::Record<PreparationResponseWire> r("PreparationResponse", transition_strict());
        r.field("contract", &PreparationResponseWire::contract)
            .field("requestDigest", &PreparationResponseWire::request_digest)
            .field("review", &PreparationResponseWire::review)
            .field("signingMessage", &PreparationResponseWire::signing_message)
            .field("admission", &PreparationResponseWire::admission)
            .field("preparationDigest", &PreparationResponseWire::preparation_digest);
        return r;
    }();
    return record;
}

// These names are also the format of the stored entry. Renaming or removing one makes entries
// already in the store unreadable, because their old member then counts as unknown and is refused.
const json::Record<RetainedAuthorityTransition>& retained_record() {
    static const auto record = [] {
        json::Record<RetainedAuthorityTransition> r("RetainedAuthorityTransition",
                                                    transition_strict());
        r.field("contract", &RetainedAuthorityTransition::contract)
            .field("request", &RetainedAuthorityTransition::request)
            .field("expectation", &RetainedAuthorityTransition::expectation)
            .field("principalId", &RetainedAuthorityTransition::principal_id)
            .field("accountSpaceId", &RetainedAuthorityTransition::account_space_id)
            .field("accountSpaceRevision", &RetainedAuthorityTransition::account_space_revision)
            .field("actorRegistrationId", &RetainedAuthorityTransition::actor_registration_id)
            .field("actorBaseUrl", &RetainedAuthorityTransition::actor_base_url)
            .field("applicationId", &RetainedAuthorityTransition::application_id)
            .field("appInstanceId", &RetainedAuthorityTransition::app_instance_id);
        return r;
    }();
    return record;
}

// The replacement bearer token is wiped with the record.
struct ReplacementSessionWire {
    // Declaring the destructor would suppress the implicit move operations, and moves would
    // silently become copies of the token. Spelling out all the defaults keeps moves available.
    ReplacementSessionWire() = default;
    ReplacementSessionWire(const ReplacementSessionWire&) = default;
    ReplacementSessionWire(ReplacementSessionWire&&) = default;
    ReplacementSessionWire& operator=(const ReplacementSessionWire&) = default;
    ReplacementSessionWire& operator=(ReplacementSessionWire&&) = default;
    // Runs for every instance, including copies and those dropped on an early return, so no
    // refusal path in install_from_store has to wipe the token by hand.
    ~ReplacementSessionWire() { crypto::wipe(access_token); }

    std::string contract;
    std::string access_token;
    std::string principal_id;
    std::string account_space_id;
    std::uint64_t account_space_revision = 0;
    std::string actor_registration_id;
    std::string actor_base_url;
    std::string device_id;
    std::string app_instance_id;
    std::string application_id;
    std::string platform;
    std::string signer_identity;
    std::string assurance_class;
    std::vector<std::string> runtime_families;
    std::string expires_at;
    std::string routing_attestation;
};

// The receipt for an applied transition. install_from_store compares it with the expectation, then
// takes the new session from replacement_session and most of the completion evidence from the
// other fields.
struct TransitionResponseWire {
    std::string contract;
    std::string transition_id;
    std::string status;
    std::string request_digest;
    std::string evidence_digest;
    std::string configuration_digest;
    std::uint64_t promotion_term = 0;
    std::uint64_t committed_log_position = 0;
    std::string new_actor_runtime_id;
    std::string applied_at;
    // Must be a declared field, since strict decoding would refuse it as unknown.
    // install_from_store does not branch on it, so true and false are treated alike.
    bool idempotent = false;
    ReplacementSessionWire replacement_session;
};

const json::Record<ReplacementSessionWire>& replacement_session_record() {
    static const auto record = [] {
        json::Record<ReplacementSessionWire> r("ReplacementSession", transition_strict());
        r.field("contract", &ReplacementSessionWire::contract)
            .field("accessToken", &ReplacementSessionWire::access_token)
            .field("principalId", &ReplacementSessionWire::principal_id)
            .field("accountSpaceId", &ReplacementSessionWire::account_space_id)
            .field("accountSpaceRevision", &ReplacementSessionWire::account_space_revision)
            .field("actorRegistrationId", &ReplacementSessionWire::actor_registration_id)
            .field("actorBaseUrl", &ReplacementSessionWire::actor_base_url)
            .field("deviceId", &ReplacementSessionWire::device_id)
            .field("appInstanceId", &ReplacementSessionWire::app_instance_id)
            .field("applicationId", &ReplacementSessionWire::application_id)
            .field("platform", &ReplacementSessionWire::platform)
            .field("signerIdentity", &ReplacementSessionWire::signer_identity)
            .field("assuranceClass", &ReplacementSessionWire::assurance_class)
            .field("runtimeFamilies", &ReplacementSessionWire::runtime_families)
            .field("expiresAt", &ReplacementSessionWire::expires_at)
            .field("routingAttestation", &ReplacementSessionWire::routing_attestation);
        return r;
    }();
    return record;
}

// This pair matches the decode_json and encode_json overloads of the public records, so that the
// session can be handled as a member of another record. Nothing in this namespace calls them
// directly, hence the attribute that silences the unused warning.
[[maybe_unused]] json::DecodeResult decode_json(const json::Value& value,
                                                ReplacementSessionWire& out) {
    return replacement_session_record().read_into(value, out);
}
[[maybe_unused]] json::OrderedValue encode_json(const ReplacementSessionWire& value) {
    return replacement_session_record().write(value);
}

const json::Record<TransitionResponseWire>& transition_response_record() {
    static const auto record = [] {
        json::Record<TransitionResponseWire> r("TransitionResponse", transition_strict());
        r.field("contract", &TransitionResponseWire::contract)
            .field("transitionId", &TransitionResponseWire::transition_id)
            .field("status", &TransitionResponseWire::status)
            .field("requestDigest", &TransitionResponseWire::request_digest)
            .field("evidenceDigest", &TransitionResponseWire::evidence_digest)
            .field("configurationDigest", &TransitionResponseWire::configuration_digest)
            .field("promotionTerm", &TransitionResponseWire::promotion_term)
            .field("committedLogPosition", &TransitionResponseWire::committed_log_position)
            .field("newActorRuntimeId", &TransitionResponseWire::new_actor_runtime_id)
            .field("appliedAt", &TransitionResponseWire::applied_at)
            .field("idempotent", &TransitionResponseWire::idempotent)
            .field("replacementSession", &TransitionResponseWire::replacement_session);
        return r;
    }();
    return record;
}

// Whole seconds in UTC with "Z".
std::string transition_utc_seconds(rfc3339::Instant instant) {
    // Floor rounds towards the earlier second: 12:00:05.900 becomes 12:00:05. The evidence
    // therefore never names a moment later than the one in the receipt.
    return rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(instant));
}

// The installed credential of `session`, which must still be the stored one.
std::expected<DesktopInstalledSessionCredential, DesktopCoreError>
installed_credential(const CredentialStore& store, const DesktopLinkedSession& session) {
    // The entry is found by application id together with an account name derived from the app
    // instance id, the same key that install_from_store writes to.
    auto stored =
        store.get(session.application_id, linked_session_account(session.app_instance_id));
    if (!stored) {
        return transition_not_linked();
    }
    auto credential = DesktopInstalledSessionCredential::decode(stored->view());
    if (!credential) {
        return std::unexpected(credential.error());
    }
    // Finding the account is not enough, because a replacement is written under the same name. A
    // caller still holding the session from before an installation has a different actor_base_url
    // and is refused here, so its old view is not paired with the new token.
    if (credential->session() != session) {
        return transition_stored_session_error();
    }
    return std::move(*credential);
}

// POSTs `body` to `path` of the auth host with the credential's bearer, wiped
// once sent; the answer of at most `limit` bytes, or a non-2xx status refused
// with `rejection`.
std::expected<std::vector<std::uint8_t>, DesktopCoreError>
post_with_bearer(const Url& vidudovu, std::string_view path,
                 const DesktopInstalledSessionCredential& credential, std::string body,
                 std::size_t limit, std::string_view rejection) {
    // The client and the URL are built before the token is touched, so a failure in either returns
    // without a header copy of the token ever existing.
    auto client = bounded_builder().build();
    if (!client) {
        return std::unexpected(client.error());
    }
    auto url = Url::parse(path, &vidudovu);
    if (!url) {
        return transition_refused();
    }
    // The header value is built at its final size and moved, never copied, so
    // the one copy of the token outside the credential is the one wiped below.
    constexpr std::string_view scheme = "Bearer ";
    const std::string_view token = credential.access_token();
    std::string authorization;
    authorization.reserve(scheme.size() + token.size());
    authorization.append(scheme).append(token);
    HttpRequest http{.method = "POST", .url = std::move(*url), .body = std::move(body)};
    // Room for both headers up front means the second push_back does not reallocate the vector and
    // relocate the header that holds the token.
    http.headers.reserve(2);
    http.headers.push_back(
        {.name = "Authorization", .value = std::move(authorization), .sensitive = true});
    http.headers.push_back({.name = "content-type", .value = "application/json"});
    auto response = client->send(http);
    // Done before the result is examined, so a failed send wipes the token as well. It relies on
    // Authorization being the first header; a header inserted ahead of it would be wiped in its
    // place.
    crypto::wipe(http.headers.front().value);
    if (!response) {
        return std::unexpected(response.error());
    }
    const std::uint16_t status = response->status();
    // The size limit applies before the status is judged, so an oversized error page is reported
    // as a body error and not as a rejection. The status is saved first because the response is
    // moved here.
    auto bytes = bounded_response_bytes(std::move(*response), limit);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // Only 200 to 299 counts as success. The error carries the status and the fixed rejection
    // text; the body that was read is discarded and does not reach the caller.
    if (status < 200 || status > 299) {
        return std::unexpected(DesktopCoreError::runtime_rejected(status, std::string(rejection)));
    }
    return bytes;
}

} // namespace

DesktopCoreError contract_error() {
    return DesktopCoreError(DesktopCoreError::Kind::InvalidRuntimeContract);
}

// The text must already be in the exact form the parser would give it, less the trailing slash. A
// bare origin passes, while the same origin with a slash at the end fails, because the normalised
// side has had its slash removed. This lets origins be compared elsewhere as plain strings.
bool exact_origin(std::string_view text) {
    auto url = Url::parse(text);
    if (!url || !transition_origin_shape(*url)) {
        return false;
    }
    const std::string href = url->href();
    return without_trailing_slashes(href) == text;
}

// Applies the same shape rules as exact_origin, but compares with the serialised origin instead of
// the trimmed href. Text that does not parse gives false.
bool exact_transition_origin(std::string_view text) {
    auto url = Url::parse(text);
    return url && transition_origin_shape(*url) && url->serialize_origin() == text;
}

// Accepts "sha256:" followed by 64 lowercase hex digits, 71 characters in all. Uppercase digits
// are refused, so one digest has one spelling and callers can compare digests with plain string
// equality.
bool hash(std::string_view text) {
    constexpr std::string_view prefix = "sha256:";
    if (text.size() != prefix.size() + 64 || !text.starts_with(prefix)) {
        return false;
    }
    for (char c : text.substr(prefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Ties the signing message to the request digest: accept recomputes this value and refuses the
// answer if either part was changed without the other.
std::string preparation_digest(std::string_view request_digest, std::string_view signing_message) {
    json::OrderedValue object = json::OrderedValue::object();
    // The hash covers the compact JSON bytes, so member names, their order and the absence of
    // whitespace are all part of the result. Both sides must build the same text.
    object["requestDigest"] = std::string(request_digest);
    object["signingMessage"] = std::string(signing_message);
    // Invalid UTF-8 cannot be written; such an answer never matches any digest.
    auto text = json::write_compact(object);
    return text ? sha256_reference(*text) : std::string();
}

// Hashes the domain text, a newline and then the configuration exactly as received. The prefix
// keeps this digest distinct from a plain hash of the same JSON, and since the text is not parsed
// or normalised, even one added space gives another digest.
std::string configuration_digest(std::string_view configuration_json) {
    std::string text(configuration_domain);
    text += '\n';
    text += configuration_json;
    return sha256_reference(text);
}

// ---- records -----------------------------------------------------------------------

const json::Record<AuthorityTransitionPrepareRequest>& prepare_request_record() {
    // Unlike the other records here, this one also accepts the array form. An array carries no
    // names, so the order of the field calls matters as well as their spelling.
    static const auto record = [] {
        json::Record<AuthorityTransitionPrepareRequest> r(
            "AuthorityTransitionPrepareRequest",
            json::RecordOptions{.unknown = json::UnknownMembers::Refuse,
                                .forms = json::Forms::ObjectOrArray});
        r.field("contract", &AuthorityTransitionPrepareRequest::contract)
            .field("transitionId", &AuthorityTransitionPrepareRequest::transition_id)
            .field("protectedAuthorityRealmId",
                   &AuthorityTransitionPrepareRequest::protected_authority_realm_id)
            .field("newActorOrigin", &AuthorityTransitionPrepareRequest::new_actor_origin)
            .field("newActorRuntimeId", &AuthorityTransitionPrepareRequest::new_actor_runtime_id)
            .field("newActorRegistrationId",
                   &AuthorityTransitionPrepareRequest::new_actor_registration_id)
            .field("configurationJson", &AuthorityTransitionPrepareRequest::configuration_json)
            .field("promotionEvidenceJson",
                   &AuthorityTransitionPrepareRequest::promotion_evidence_json)
            .field("expiresAt", &AuthorityTransitionPrepareRequest::expires_at);
        return r;
    }();
    return record;
}
json::DecodeResult decode_json(const json::Value& value, AuthorityTransitionPrepareRequest& out) {
    return prepare_request_record().read_into(value, out);
}
json::OrderedValue encode_json(const AuthorityTransitionPrepareRequest& value) {
    return prepare_request_record().write(value);
}

std::expected<void, DesktopCoreError>
accept_prepare_request(const AuthorityTransitionPrepareRequest& request) {
    // Identifiers and the origin are checked for form, while the two JSON texts are only measured,
    // not parsed. The limits are inclusive and count bytes: a configuration of exactly
    // largest_configuration bytes passes and one byte more is refused.
    if (request.contract != prepare_request_contract || !is_identifier(request.transition_id) ||
        !is_identifier(request.protected_authority_realm_id) ||
        !exact_origin(request.new_actor_origin) || !is_identifier(request.new_actor_runtime_id) ||
        !is_identifier(request.new_actor_registration_id) ||
        request.configuration_json.size() > largest_configuration ||
        request.promotion_evidence_json.size() > largest_promotion_evidence) {
        return transition_refused();
    }
    return {};
}

// Describes the part of the answer meant for showing to a person. accept compares its operation,
// principal and both origins with the session and the request before passing it on.
const json::Record<AuthorityTransitionReview>& review_record() {
    static const auto record = [] {
        json::Record<AuthorityTransitionReview> r("AuthorityTransitionReview", transition_strict());
        r.field("operation", &AuthorityTransitionReview::operation)
            .field("principalId", &AuthorityTransitionReview::principal_id)
            .field("fromActorOrigin", &AuthorityTransitionReview::from_actor_origin)
            .field("toActorOrigin", &AuthorityTransitionReview::to_actor_origin)
            .field("expiresAt", &AuthorityTransitionReview::expires_at);
        return r;
    }();
    return record;
}
json::DecodeResult decode_json(const json::Value& value, AuthorityTransitionReview& out) {
    return review_record().read_into(value, out);
}
json::OrderedValue encode_json(const AuthorityTransitionReview& value) {
    return review_record().write(value);
}

// Holds the values that the receipt must repeat. It is stored inside the retained record, so a
// submission made later can still check the receipt against what was approved.
const json::Record<AuthorityTransitionExpectation>& expectation_record() {
    static const auto record = [] {
        json::Record<AuthorityTransitionExpectation> r("AuthorityTransitionExpectation",
                                                       transition_strict());
        r.field("transitionId", &AuthorityTransitionExpectation::transition_id)
            .field("requestDigest", &AuthorityTransitionExpectation::request_digest)
            .field("configurationDigest", &AuthorityTransitionExpectation::configuration_digest)
            .field("newActorRuntimeId", &AuthorityTransitionExpectation::new_actor_runtime_id)
            .field("newActorRegistrationId",
                   &AuthorityTransitionExpectation::new_actor_registration_id)
            .field("newActorBaseUrl", &AuthorityTransitionExpectation::new_actor_base_url);
        return r;
    }();
    return record;
}
json::DecodeResult decode_json(const json::Value& value, AuthorityTransitionExpectation& out) {
    return expectation_record().read_into(value, out);
}
json::OrderedValue encode_json(const AuthorityTransitionExpectation& value) {
    return expectation_record().write(value);
}

// Runs when an expectation is first derived and again before installation, because by then it may
// have been read back from the store or supplied by a caller.
bool expectation_well_formed(const AuthorityTransitionExpectation& expectation) {
    return is_identifier(expectation.transition_id) && hash(expectation.request_digest) &&
           hash(expectation.configuration_digest) &&
           is_identifier(expectation.new_actor_runtime_id) &&
           is_identifier(expectation.new_actor_registration_id) &&
           exact_origin(expectation.new_actor_base_url);
}

std::expected<std::vector<std::uint8_t>, DesktopCoreError>
ProtectedTransitionHostSigner::sign_authority_transition(std::string_view challenge_ref,
                                                         std::string_view message) const {
    // Passes both arguments through unchanged. The length of the returned signature is checked by
    // approve, not here.
    return signer_.sign_authority_transition(challenge_ref, message);
}

// ---- preparation -------------------------------------------------------------------

std::expected<PreparedAuthorityTransition, DesktopCoreError>
PreparedAuthorityTransition::accept(std::string_view answer,
                                    const AuthorityTransitionPrepareRequest& request,
                                    const DesktopLinkedSession& session) {
    // From here on, every mismatch ends in the same refusal, and nothing is moved out of the
    // response until all comparisons have passed.
    auto response = preparation_response_record().read_text(answer);
    if (!response) {
        return transition_refused();
    }
    const json::Value& admission = response->admission;
    const json::Value* transition = json::member(admission, "transition");
    if (!admission.is_object() || transition == nullptr) {
        return transition_refused();
    }

    // The signing message is one contract line followed by a JSON object. Requiring the exact
    // first line, newline included, fixes what kind of statement is being signed before the rest
    // is parsed.
    const std::string& message = response->signing_message;
    const std::string first_line = std::string(native_approval_contract) + "\n";
    if (message.size() < first_line.size() || !message.starts_with(first_line)) {
        return transition_refused();
    }
    // Parses the signed text itself, so the checks below see what the signature will cover and not
    // only the unsigned copy in the admission.
    auto body = json::parse(std::string_view(message).substr(first_line.size()));
    if (!body || !body->is_object()) {
        return transition_refused();
    }

    const json::Value* approval = json::member(admission, "nativeApproval");
    if (approval == nullptr) {
        return transition_refused();
    }
    // The digest's form is checked here because the approval id below cuts off its prefix by
    // position. Recomputing preparation_digest then ties the digest and the message together.
    if (response->contract != preparation_contract || !hash(response->request_digest) ||
        response->preparation_digest !=
            preparation_digest(response->request_digest, response->signing_message)) {
        return transition_refused();
    }

    // The review must describe this session's move: the same principal, from the actor it uses
    // now, to the origin that was asked for. Otherwise a person could be shown one move while
    // another is signed.
    const AuthorityTransitionReview& review = response->review;
    if (review.operation != review_operation || review.principal_id != session.principal_id ||
        review.from_actor_origin != session.actor_base_url ||
        review.to_actor_origin != request.new_actor_origin) {
        return transition_refused();
    }

    if (!transition_string_is(admission, "contract", admission_contract)) {
        return transition_refused();
    }

    // The revision must be a JSON unsigned integer equal to the session's. With a session at
    // revision 4, the number 4 passes, while the string "4", 4.0 and 5 all fail.
    const json::Value* revision = json::member(*transition, "actorAccountSpaceRevision");
    const bool transition_holds =
        transition_string_is(*transition, "transitionId", request.transition_id) &&
        transition_string_is(*transition, "actorPrincipalId", session.principal_id) &&
        transition_string_is(*transition, "actorAccountSpaceId", session.account_space_id) &&
        revision != nullptr && revision->is_number_unsigned() &&
        revision->get<std::uint64_t>() == session.account_space_revision &&
        transition_string_is(*transition, "oldActorOrigin", session.actor_base_url) &&
        transition_string_is(*transition, "oldActorRegistrationId",
                             session.actor_registration_id) &&
        transition_string_is(*transition, "newActorOrigin", request.new_actor_origin) &&
        transition_string_is(*transition, "newActorRuntimeId", request.new_actor_runtime_id) &&
        transition_string_is(*transition, "newActorRegistrationId",
                             request.new_actor_registration_id);
    if (!transition_holds) {
        return transition_refused();
    }

    // The approval must name the same request digest and must not carry a proof yet, since approve
    // is the step that adds it.
    if (!transition_string_is(*approval, "requestDigest", response->request_digest) ||
        json::member(*approval, "proof") != nullptr) {
        return transition_refused();
    }

    // The signed body must name this principal, application and app instance. Without this, a
    // message prepared for another installation could be signed by this host.
    if (!transition_string_is(*body, "requestDigest", response->request_digest) ||
        !transition_string_is(*body, "principalId", session.principal_id) ||
        !transition_string_is(*body, "applicationId", session.application_id) ||
        !transition_string_is(*body, "appInstanceId", session.app_instance_id)) {
        return transition_refused();
    }

    // The id is derived from the digest and not taken on its own: "ata_" plus the 64 hex digits
    // after the prefix, 68 characters in total.
    const std::string approval_id =
        "ata_" + response->request_digest.substr(std::string_view("sha256:").size());
    if (!transition_string_is(*approval, "contract", native_approval_contract) ||
        !transition_string_is(*approval, "approvalId", approval_id)) {
        return transition_refused();
    }

    // The approval object that is submitted and the message that is signed must agree on these
    // members. The contract and approvalId of the body are checked only through this comparison,
    // because the approval side was matched just above.
    for (std::string_view name :
         {"contract", "approvalId", "requestDigest", "sessionRef", "issuedAt", "expiresAt"}) {
        if (!transition_same_member(*approval, *body, name)) {
            return transition_refused();
        }
    }

    // The local references and pointers into the response must not be used after these moves. The
    // admission becomes `request`, the JSON that is approved and later submitted.
    return PreparedAuthorityTransition{
        .review = std::move(response->review),
        .request_digest = std::move(response->request_digest),
        .signing_message = std::move(response->signing_message),
        .request = std::move(response->admission),
    };
}

// Checks run from cheap to costly: origin, request, identity, stored credential, then the network.
// A refused input therefore never causes the bearer token to be read or sent.
std::expected<PreparedAuthorityTransition, DesktopCoreError>
prepare_from_store(const Url& vidudovu, const AuthorityTransitionPrepareRequest& request,
                   const DesktopLinkedSession& session, const VerifiedApplicationIdentity& identity,
                   const CredentialStore& store) {
    if (!exact_origin(without_trailing_slashes(vidudovu.href()))) {
        return transition_refused();
    }
    if (auto accepted = accept_prepare_request(request); !accepted) {
        return transition_refused();
    }
    if (auto bound = session.validate_identity_binding(identity); !bound) {
        return std::unexpected(bound.error());
    }
    auto credential = installed_credential(store, session);
    if (!credential) {
        return std::unexpected(credential.error());
    }
    auto body = json::write_compact(encode_json(request));
    if (!body) {
        return transition_refused();
    }
    auto bytes = post_with_bearer(vidudovu, prepare_path, *credential, std::move(*body),
                                  largest_preparation, preparation_rejection_detail);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // A view over the received bytes without a copy. It is valid for the call because `bytes`
    // lives until the function returns.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return PreparedAuthorityTransition::accept(text, request, session);
}

std::expected<AuthorityTransitionExpectation, DesktopCoreError>
PreparedAuthorityTransition::expectation() const {
    // An absent transition is replaced by null, so the lookups below find no strings and one null
    // test handles both a missing object and a missing member.
    static const json::Value null_value;
    const json::Value* found = json::member(request, "transition");
    const json::Value& transition = found != nullptr ? *found : null_value;
    const std::string* configuration = transition_string(transition, "configurationJson");
    const std::string* transition_id = transition_string(transition, "transitionId");
    const std::string* runtime_id = transition_string(transition, "newActorRuntimeId");
    const std::string* registration_id = transition_string(transition, "newActorRegistrationId");
    const std::string* origin = transition_string(transition, "newActorOrigin");
    if (configuration == nullptr || transition_id == nullptr || runtime_id == nullptr ||
        registration_id == nullptr || origin == nullptr) {
        return transition_refused();
    }
    // The configuration digest is computed here from the text inside the approved JSON, while the
    // request digest is the one accept has already checked. The other values are copied, so the
    // result does not depend on this object's lifetime.
    AuthorityTransitionExpectation expectation{
        .transition_id = *transition_id,
        .request_digest = request_digest,
        .configuration_digest = configuration_digest(*configuration),
        .new_actor_runtime_id = *runtime_id,
        .new_actor_registration_id = *registration_id,
        .new_actor_base_url = *origin,
    };
    if (!expectation_well_formed(expectation)) {
        return transition_refused();
    }
    return expectation;
}

// Signs the message and returns the request with a proof added to its nativeApproval. It can be
// called only on an rvalue, so one preparation gives at most one signed request.
std::expected<json::Value, DesktopCoreError>
PreparedAuthorityTransition::approve(const TransitionHostSigner& signer) && {
    // Consumed whatever the outcome.
    PreparedAuthorityTransition self = std::move(*this);
    constexpr std::string_view prefix = "sha256:";
    if (!hash(self.request_digest)) {
        return transition_refused();
    }
    // The reference is "psi_" plus the first 32 hex digits of the digest, 36 characters long. The
    // hash check above guarantees that those digits exist.
    const std::string challenge_ref = "psi_" + self.request_digest.substr(prefix.size(), 32);
    auto signature = signer.sign_authority_transition(challenge_ref, self.signing_message);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    // ES256 uses the raw form of the signature, two 32-byte integers side by side. A DER-encoded
    // signature of another length is refused here instead of being submitted.
    if (signature->size() != 64) {
        return transition_refused();
    }
    // The approval is looked up and checked to be an object before it is written to, because
    // assigning a member to another kind of value would fail.
    auto approval = self.request.find("nativeApproval");
    if (!self.request.is_object() || approval == self.request.end() || !approval->is_object()) {
        return transition_refused();
    }
    json::Value proof = json::Value::object();
    proof["algorithm"] = "ES256";
    // URL-safe base64 without padding turns the 64 bytes into 86 characters, the form in which
    // JOSE writes signatures.
    proof["signature"] = encoding::base64_encode(*signature, encoding::Base64Alphabet::UrlSafe,
                                                 encoding::Padding::Unpadded);
    (*approval)["proof"] = std::move(proof);
    return std::move(self.request);
}

// Signs the preparation, confirms that the result matches the expectation and stores both as one
// record. An existing entry is never overwritten: identical text counts as success, anything else
// is refused.
std::expected<void, DesktopCoreError> PreparedAuthorityTransition::approve_and_retain_in(
    const TransitionHostSigner& signer, const AuthorityTransitionExpectation& expectation,
    const DesktopLinkedSession& session, const VerifiedApplicationIdentity& identity,
    const CredentialStore& store) && {
    PreparedAuthorityTransition self = std::move(*this);
    // Compared before signing, so the host signer is not asked to sign a preparation that the
    // given expectation does not describe.
    if (expectation.request_digest != self.request_digest) {
        return transition_refused();
    }
    if (auto bound = session.validate_identity_binding(identity); !bound) {
        return std::unexpected(bound.error());
    }
    auto approved = std::move(self).approve(signer);
    if (!approved) {
        return std::unexpected(approved.error());
    }

    static const json::Value null_value;
    const json::Value* found = json::member(*approved, "transition");
    const json::Value& transition = found != nullptr ? *found : null_value;
    const std::string* configuration = transition_string(transition, "configurationJson");
    // These comparisons read the approved JSON that will be stored. A record whose expectation
    // disagreed with its own request could not pass installation later, so it is refused before it
    // is written.
    if (!transition_string_is(transition, "transitionId", expectation.transition_id) ||
        !transition_string_is(transition, "newActorRuntimeId", expectation.new_actor_runtime_id) ||
        !transition_string_is(transition, "newActorRegistrationId",
                              expectation.new_actor_registration_id) ||
        !transition_string_is(transition, "newActorOrigin", expectation.new_actor_base_url) ||
        configuration == nullptr ||
        configuration_digest(*configuration) != expectation.configuration_digest) {
        return transition_refused();
    }

    // The session fields are copied in so that retained_belongs_to can later tell whether the
    // entry still fits the session. `configuration` points into the JSON being moved here and must
    // not be read after this.
    const RetainedAuthorityTransition retained{
        .contract = std::string(retained_contract),
        .request = std::move(*approved),
        .expectation = expectation,
        .principal_id = session.principal_id,
        .account_space_id = session.account_space_id,
        .account_space_revision = session.account_space_revision,
        .actor_registration_id = session.actor_registration_id,
        .actor_base_url = session.actor_base_url,
        .application_id = session.application_id,
        .app_instance_id = session.app_instance_id,
    };
    auto text = write_retained(retained);
    if (!text) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(text.error().message));
    }
    // The store takes a SecureBuffer, so the text is copied into one, and the ordinary string is
    // then overwritten with zeros.
    crypto::SecureBuffer record(*text);
    std::fill(text->begin(), text->end(), '\0');
    const std::string account = retention_account(session);
    auto existing = store.get(session.application_id, account);
    if (existing) {
        // Compares the complete stored text, signature included. Storing the very same record
        // again succeeds without a write, while a different pending transition for this app
        // instance is left untouched and the call is refused.
        if (existing->view() == record.view()) {
            return {};
        }
        return transition_refused();
    }
    // Only a confirmed absence allows the write. With any other read error an entry may exist, and
    // writing could replace a pending transition.
    if (existing.error() != CredentialReadError::Missing) {
        return transition_store_error();
    }
    return store.set_validated(session.application_id, account, std::move(record));
}

std::expected<void, DesktopCoreError> PreparedAuthorityTransition::approve_and_retain(
    const TransitionHostSigner& signer, const AuthorityTransitionExpectation& expectation,
    const DesktopLinkedSession& session, const VerifiedApplicationIdentity& identity) && {
    // The same steps against the platform keychain. The move hands over the preparation, so it is
    // used up here too.
    return std::move(*this).approve_and_retain_in(signer, expectation, session, identity,
                                                  CredentialStore::keychain());
}

// ---- retention ---------------------------------------------------------------------

std::expected<RetainedAuthorityTransition, json::JsonError>
read_retained_text(std::string_view text) {
    // Decodes strictly but does not check who the entry belongs to; load_retained_transition does
    // that with retained_belongs_to.
    return retained_record().read_text(text);
}

std::expected<std::string, json::JsonError>
write_retained(const RetainedAuthorityTransition& retained) {
    // The output must be the same for equal input, because the check for an existing entry
    // compares stored and new text byte by byte.
    return json::write_compact(retained_record().write(retained));
}

// The name depends only on the app instance id, so within one application each instance has room
// for one pending transition.
std::string retention_account(const DesktopLinkedSession& session) {
    return std::string(retained_account_prefix) + session.app_instance_id;
}

bool retained_belongs_to(const RetainedAuthorityTransition& retained,
                         const DesktopLinkedSession& session) {
    // Compares with the session as it was before the move. Installation changes the registration
    // and the base URL, so an entry left over from a finished transition no longer matches the new
    // session.
    return retained.contract == retained_contract &&
           retained.principal_id == session.principal_id &&
           retained.account_space_id == session.account_space_id &&
           retained.account_space_revision == session.account_space_revision &&
           retained.actor_registration_id == session.actor_registration_id &&
           retained.actor_base_url == session.actor_base_url &&
           retained.application_id == session.application_id &&
           retained.app_instance_id == session.app_instance_id;
}

// ---- submission and installation ---------------------------------------------------

const json::Record<AuthorityTransitionCompletionEvidence>& evidence_record() {
    using E = AuthorityTransitionCompletionEvidence;
    static const auto record = [] {
        json::Record<E> r("AuthorityTransitionCompletionEvidence", transition_strict());
        r.field("contract", &E::contract)
            .field("transitionId", &E::transition_id)
            .field("requestDigest", &E::request_digest)
            .field("evidenceDigest", &E::evidence_digest)
            .field("configurationDigest", &E::configuration_digest)
            .field("promotionTerm", &E::promotion_term)
            .field("committedLogPosition", &E::committed_log_position)
            .field("newActorRuntimeId", &E::new_actor_runtime_id)
            .field("sourcePrincipalId", &E::source_principal_id)
            .field("newActorRegistrationId", &E::new_actor_registration_id)
            .field("newActorBaseUrl", &E::new_actor_base_url)
            .field("applicationId", &E::application_id)
            .field("appInstanceId", &E::app_instance_id)
            .field("appliedAt", &E::applied_at)
            .field("sessionExpiresAt", &E::session_expires_at)
            .field("routingAttestation", &E::routing_attestation);
        return r;
    }();
    return record;
}
json::DecodeResult decode_json(const json::Value& value,
                               AuthorityTransitionCompletionEvidence& out) {
    return evidence_record().read_into(value, out);
}
json::OrderedValue encode_json(const AuthorityTransitionCompletionEvidence& value) {
    return evidence_record().write(value);
}

// Turns a receipt into the new stored session. The store is written once, after every check has
// passed, so a refusal at any earlier step leaves the old credential in place.
std::expected<InstalledAuthorityTransition, DesktopCoreError>
install_from_store(std::string_view body, const AuthorityTransitionExpectation& expectation,
                   const DesktopLinkedSession& session, const VerifiedApplicationIdentity& identity,
                   rfc3339::Instant now, const CredentialStore& store) {
    // An empty body or one above the limit is refused before parsing. The limit is tested here as
    // well because this function takes the receipt text directly.
    if (body.empty() || body.size() > largest_receipt) {
        return transition_refused();
    }
    if (!expectation_well_formed(expectation)) {
        return transition_refused();
    }
    // `now` is a parameter, so the identity check, the receipt times and the new credential are
    // all judged against the same instant.
    if (auto bound = session.validate_identity_binding(identity, now); !bound) {
        return std::unexpected(bound.error());
    }
    // The record wipes its token itself, read in full or not.
    auto receipt =
        transition_response_record().read_secret_text(body, [](TransitionResponseWire&) {});
    if (!receipt) {
        return transition_refused();
    }
    const ReplacementSessionWire& replacement = receipt->replacement_session;
    auto applied_at = rfc3339::parse(receipt->applied_at);
    auto expires_at = rfc3339::parse(replacement.expires_at);
    if (!applied_at || !expires_at) {
        return transition_refused();
    }

    // The digests and ids must repeat the expected values. The evidence digest is checked for form
    // only, as the expectation holds no value for it, and a zero term or log position is refused.
    if (receipt->contract != receipt_contract || receipt->status != applied_status ||
        receipt->transition_id != expectation.transition_id ||
        receipt->request_digest != expectation.request_digest || !hash(receipt->evidence_digest) ||
        receipt->configuration_digest != expectation.configuration_digest ||
        receipt->promotion_term == 0 || receipt->committed_log_position == 0 ||
        receipt->new_actor_runtime_id != expectation.new_actor_runtime_id) {
        return transition_refused();
    }
    // Allows the sender's clock to run ahead by at most receipt_clock_lead_seconds. A time exactly
    // at that limit passes and one second beyond it is refused.
    if (applied_at->instant > now + std::chrono::seconds(receipt_clock_lead_seconds)) {
        return transition_refused();
    }

    // Only the actor may change: registration and base URL come from the expectation, and
    // everything about the person, device and application must equal the current session. The
    // revision may stay or grow, so from 4 both 4 and 5 pass while 3 is refused.
    if (replacement.contract != replacement_session_contract ||
        replacement.principal_id != session.principal_id ||
        replacement.account_space_id != session.account_space_id ||
        replacement.account_space_revision < session.account_space_revision ||
        replacement.actor_registration_id != expectation.new_actor_registration_id ||
        replacement.actor_base_url != expectation.new_actor_base_url ||
        replacement.device_id != session.device_id ||
        replacement.app_instance_id != session.app_instance_id ||
        replacement.application_id != session.application_id ||
        replacement.platform != session.platform ||
        replacement.signer_identity != session.signer_identity ||
        replacement.assurance_class != session.assurance_class ||
        replacement.runtime_families != session.runtime_families) {
        return transition_refused();
    }
    // The new session must end strictly after `now` and no later than longest_session_seconds from
    // it. An expiry equal to `now` is refused, while one exactly at the upper limit passes.
    if (expires_at->instant <= now ||
        expires_at->instant > now + std::chrono::seconds(longest_session_seconds)) {
        return transition_refused();
    }

    if (auto token = validate_access_token(replacement.access_token); !token) {
        return std::unexpected(token.error());
    }
    // The token and the routing attestation are also validated together, so two values that are
    // each well formed but do not fit one another are refused.
    if (auto pair =
            validate_native_routing_pair(replacement.access_token, replacement.routing_attestation);
        !pair) {
        return std::unexpected(pair.error());
    }

    // The store is read again here, after the network round trip, because the session could have
    // been changed or removed while the request was under way.
    const std::string account = linked_session_account(session.app_instance_id);
    auto stored = store.get(session.application_id, account);
    if (!stored) {
        return transition_refused();
    }
    auto installed_credential = DesktopInstalledSessionCredential::decode(stored->view());
    if (!installed_credential) {
        return std::unexpected(installed_credential.error());
    }
    // Stops a late receipt from overwriting a newer session that another flow has stored under the
    // same account.
    if (installed_credential->session() != session) {
        return transition_stored_session_error();
    }

    // Starts from the current session and replaces just the four fields that a transition may
    // change; the checks above have shown that the others are equal.
    DesktopLinkedSession installed = session;
    installed.actor_registration_id = replacement.actor_registration_id;
    installed.actor_base_url = replacement.actor_base_url;
    installed.expires_at = replacement.expires_at;
    installed.account_space_revision = replacement.account_space_revision;
    // The changed session must pass the same identity check as the old one before a credential is
    // built from it.
    if (auto bound = installed.validate_identity_binding(identity, now); !bound) {
        return std::unexpected(bound.error());
    }
    auto credential = DesktopInstalledSessionCredential::new_with_routing(
        replacement.access_token, std::nullopt, installed, now);
    if (!credential) {
        return std::unexpected(credential.error());
    }
    auto serialized = credential->serialize();
    if (!serialized) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract("the credential is not UTF-8 text"));
    }
    // The app instance id is unchanged, so this writes to the same account and replaces the old
    // credential in place. If the write fails, no evidence is returned.
    if (auto written = store.set_validated(session.application_id, account, std::move(*serialized));
        !written) {
        return std::unexpected(written.error());
    }

    // Built only after the store has accepted the credential, so its existence means that the new
    // session was installed. It names both the source principal and the new actor, and carries the
    // routing attestation to the caller, but not the access token.
    AuthorityTransitionCompletionEvidence evidence{
        .contract = std::string(evidence_contract),
        .transition_id = receipt->transition_id,
        .request_digest = receipt->request_digest,
        .evidence_digest = receipt->evidence_digest,
        .configuration_digest = receipt->configuration_digest,
        .promotion_term = receipt->promotion_term,
        .committed_log_position = receipt->committed_log_position,
        .new_actor_runtime_id = receipt->new_actor_runtime_id,
        .source_principal_id = session.principal_id,
        .new_actor_registration_id = replacement.actor_registration_id,
        .new_actor_base_url = replacement.actor_base_url,
        .application_id = session.application_id,
        .app_instance_id = session.app_instance_id,
        .applied_at = transition_utc_seconds(applied_at->instant),
        .session_expires_at = transition_utc_seconds(expires_at->instant),
        .routing_attestation = replacement.routing_attestation,
    };
    return InstalledAuthorityTransition{.session = std::move(installed),
                                        .evidence = std::move(evidence)};
}

// Sends an approved request and installs the session from the answer. The expectation comes from
// the caller and not from the answer, so the receipt is judged against something known beforehand.
std::expected<InstalledAuthorityTransition, DesktopCoreError>
submit_from_store(const CredentialStore& store, const Url& vidudovu, const json::Value& request,
                  const AuthorityTransitionExpectation& expectation,
                  const DesktopLinkedSession& session,
                  const VerifiedApplicationIdentity& identity) {
    const std::string base_text = vidudovu.href();
    if (!exact_origin(without_trailing_slashes(base_text))) {
        return transition_refused();
    }
    if (auto bound = session.validate_identity_binding(identity); !bound) {
        return std::unexpected(bound.error());
    }
    // The JSON is serialised and measured before the credential is read, so an oversized request
    // is refused without touching the token or the network.
    auto body = json::write_compact(request);
    if (!body || body->empty() || body->size() > largest_submission) {
        return transition_refused();
    }

    // This credential only authorises the request. install_from_store reads and checks the stored
    // one again before replacing it.
    auto credential = installed_credential(store, session);
    if (!credential) {
        return std::unexpected(credential.error());
    }
    auto bytes = post_with_bearer(vidudovu, submit_path, *credential, std::move(*body),
                                  largest_receipt, rejection_detail);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // The receipt carries the replacement bearer token.
    const crypto::SecureBuffer receipt(*bytes);
    // The receipt now lives in the secure buffer, so the plain copy received from the client is
    // wiped before any check can return early.
    crypto::wipe(*bytes);
    // The time is taken after the answer has arrived, so a slow request does not make an expired
    // session look current.
    return install_from_store(receipt.view(), expectation, session, identity, current_instant(),
                              store);
}

namespace {

// Shared by the two functions below, so that reading the expectation and submitting apply the same
// rules for absence, decoding and ownership.
std::expected<RetainedAuthorityTransition, DesktopCoreError>
load_retained_transition(const CredentialStore& store, const DesktopLinkedSession& session,
                         const VerifiedApplicationIdentity& identity) {
    if (auto bound = session.validate_identity_binding(identity); !bound) {
        return std::unexpected(bound.error());
    }
    auto stored = store.get(session.application_id, retention_account(session));
    if (!stored) {
        // Only a truly absent entry means there is nothing to submit.
        if (stored.error() == CredentialReadError::Missing) {
            return transition_not_linked();
        }
        return transition_store_error();
    }
    // Text that does not decode and a record made for another session are refused alike. The entry
    // is not removed in either case.
    auto retained = read_retained_text(stored->view());
    if (!retained || !retained_belongs_to(*retained, session)) {
        return transition_refused();
    }
    return std::move(*retained);
}

} // namespace

// Gives the caller the expectation of a pending transition without signing, sending or changing
// anything. The other parts of the record are dropped.
std::expected<AuthorityTransitionExpectation, DesktopCoreError>
retained_expectation(const CredentialStore& store, const DesktopLinkedSession& session,
                     const VerifiedApplicationIdentity& identity) {
    auto retained = load_retained_transition(store, session, identity);
    if (!retained) {
        return std::unexpected(retained.error());
    }
    return std::move(retained->expectation);
}

// Submits the pending transition and clears its entry once the new session is stored. The request
// is sent as it was approved, so no signer is needed at this stage.
std::expected<InstalledAuthorityTransition, DesktopCoreError>
submit_retained(const CredentialStore& store, const Url& vidudovu,
                const DesktopLinkedSession& session, const VerifiedApplicationIdentity& identity) {
    auto retained = load_retained_transition(store, session, identity);
    if (!retained) {
        return std::unexpected(retained.error());
    }
    const std::string account = retention_account(session);
    auto installed = submit_from_store(store, vidudovu, retained->request, retained->expectation,
                                       session, identity);
    // On failure the retained entry stays, so the same approved request can be submitted again
    // without another signature.
    if (!installed) {
        return installed;
    }
    // The replacement is installed now: a leftover entry no longer belongs to the
    // new session and is refused before any request, so a failed removal must not
    // lose the session and evidence the caller still has to keep.
    (void)store.remove(session.application_id, account);
    return installed;
}

std::expected<InstalledAuthorityTransition, DesktopCoreError>
submit_retained_authority_transition_with_evidence(const Url& vidudovu,
                                                   const DesktopLinkedSession& session,
                                                   const VerifiedApplicationIdentity& identity) {
    // Runs the submission against the platform keychain, the same store that approve_and_retain
    // writes to.
    return submit_retained(CredentialStore::keychain(), vidudovu, session, identity);
}

} // namespace corvanthel::authority_transition
