/*
 * Plays the hub's part in changing contact-point sets: it keeps one head per principal, subject
 * and scope, issues a signing intent for a requested change, and moves the head when the signed
 * result comes back. Issuing and applying both judge the request with extend, the first to refuse
 * early, the second because the head may have moved in between. Applying needs an earlier issue to
 * the same app instance and leaves a receipt that repeats get back. One handler serves both routes
 * and holds the mutex throughout, so the state's methods expect it held, and edits run under it
 * and must not call back into this object.
 */
#include "hub_contact_points.hpp"

#include "fake_state.hpp"

#include "contact_issuer.hpp"

#include "corvanthel/contact_points/contact_checks.hpp"
#include "corvanthel/contact_points/contact_intent.hpp"
#include "corvanthel/contact_points/contact_requests.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <tuple>

namespace corvanthel::testing {
namespace {

namespace cp = contact_points;

constexpr std::string_view hub_contacts_path = "/actor/desktop/lantrove/contact-points";
constexpr std::string_view hub_contact_issue_path =
    "/actor/desktop/lantrove/signing-intents/contact-point-mutation";

// A missing member, or an object that is not one, gives a shared JSON null, so lookups can be
// nested without checks in between. The null is static because a reference is returned; a found
// member lives only as long as the object passed in.
const json::Value& contact_field(const json::Value& object, std::string_view name) {
    static const json::Value none;
    const json::Value* found = object.is_object() ? json::member(object, name) : nullptr;
    return found != nullptr ? *found : none;
}

// Turns anything that is not a whole number into -1, so a request without a revision fails the
// comparison with the expected one instead of needing its own check.
std::int64_t contact_number(const json::Value& value) {
    return cp::whole_number(&value).value_or(-1);
}

std::int64_t contact_unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(current_instant().time_since_epoch())
        .count();
}

// The P-256 signature of the approving host key over the intent's signing bytes.
bool contact_result_verifies(const cp::ContactSigningResult& result,
                             const cp::ContactSigningIntent& intent) {
    // The key is text: this prefix, then the base64 of the curve point. The signature is base64 of
    // its DER form. Anything that does not decode counts as not verified.
    constexpr std::string_view prefix = "p256:x963:";
    if (!std::string_view(result.public_key).starts_with(prefix)) {
        return false;
    }
    auto point = encoding::base64_decode(std::string_view(result.public_key).substr(prefix.size()));
    auto der = encoding::base64_decode(result.signature);
    auto bytes = cp::intent_bytes(intent);
    if (!point || !der || !bytes) {
        return false;
    }
    auto key = crypto::p256_public_key_from_sec1(*point);
    return key && crypto::p256_verify_message_der(*key, crypto::bytes_of(*bytes), *der);
}

// The current controller's signature over the authorization without its signature.
bool contact_rehome_signed(const json::Value& authorization, std::string_view controller) {
    // The signature cannot cover itself, so it is taken out of a copy before the canonical text is
    // rebuilt; the signer must have signed that same text.
    json::Value covered = authorization;
    covered.erase("signature");
    auto text = cp::canonical(covered);
    auto key = encoding::base64_decode(controller);
    auto signature = encoding::base64_decode(text_member(authorization, "signature"));
    if (!text || !key || !signature) {
        return false;
    }
    // The domain goes in front of the text, so a signature over the bare authorization does not
    // verify.
    std::string message(cp::rehome_signature_domain);
    message += *text;
    return crypto::ed25519_verify_strict(*key, crypto::bytes_of(message), *signature);
}

// One subject's head: the last applied set, whether it is disabled, and the
// controller key that may extend it.
struct ContactHead {
    // Kept when the subject is revoked, so reads can still show the last set.
    json::Value set;
    // Stays true once set: enrolling refuses a subject that has a head, and the other operations
    // refuse a disabled one.
    bool disabled = false;
    std::string controller;
};

// What apply needs from the time of issue: the intent as it was sent, the request it was made for,
// and the app instance that asked.
struct IssuedContact {
    cp::ContactSigningIntent intent;
    json::Value request;
    ActorAppContext context;
};

using HeadKey = std::tuple<std::string, std::string, std::string>;

} // namespace

struct HubContactPoints::State {
    State(HubSigningIntents& signing_intents, AppContextLookup lookup, std::string hub_id,
          std::string key_id, HostKeyLookup keys)
        : intents(signing_intents), contexts(std::move(lookup)),
          issuer(signing_intents.actor_key(), std::move(key_id), std::move(hub_id)),
          host_key(std::move(keys)) {}

    // Not owned; it must outlive this state, which also stays alive through the route handlers.
    HubSigningIntents& intents;
    AppContextLookup contexts;
    ContactIssuer issuer;
    HostKeyLookup host_key;
    mutable std::mutex mutex;
    std::map<HeadKey, ContactHead> heads;
    std::map<std::string, IssuedContact> issued;
    // Keyed by intent id, one for each applied intent; this is what makes a repeated apply
    // harmless to the head.
    std::map<std::string, json::Value> receipts;
    AnswerEdit edit;
    std::function<void(json::Value&)> intent_edit;
    int issue_failures = 0;

    // Uses the scope's canonical text, so one scope written with its members in another order
    // still finds the same head. A scope with no canonical form is keyed by the empty text.
    static HeadKey key_of(std::string_view principal, std::string_view subject,
                          const json::Value& scope) {
        auto canonical = cp::canonical(scope);
        return {std::string(principal), std::string(subject), canonical.value_or("")};
    }

    // Answers and refusals of the operations both pass through here, so an edit sees them by route
    // word and status before they are sent.
    TestReply answer(std::string_view route, int status, json::Value value) const {
        if (edit) {
            edit(route, status, value);
        }
        return json_answer(status, value);
    }

    TestReply refuse(std::string_view route, int status, std::string_view word) const {
        return answer(route, status, json::Value{{"error", std::string(word)}});
    }

    // Whether the request extends the head it names; the refusal word when not.
    // Gives the head the request would leave.
    std::expected<std::pair<HeadKey, ContactHead>, std::string>
    extend(const std::string& principal, const json::Value& request) const {
        // Changes nothing itself: issue discards the head it returns and apply stores it. The
        // order of the checks decides which word a request with several mismatches gets.
        const std::string operation = text_member(request, "operation");
        const json::Value& set = contact_field(request, "set");
        const bool revoke = operation == "revoke";
        const std::string subject =
            revoke ? text_member(request, "subjectId") : text_member(set, "subjectId");
        // A revocation carries no new set, so it names its subject and scope at the top level; the
        // other operations name them inside the set.
        const json::Value& scope =
            revoke ? contact_field(request, "scope") : contact_field(set, "scope");
        HeadKey key = key_of(principal, subject, scope);
        auto found = heads.find(key);
        if (operation == "enroll") {
            // A revoked subject still has its head, so it cannot be enrolled again either.
            if (found != heads.end()) {
                return std::unexpected("subject_already_enrolled");
            }
            // The first set has nothing before it: revision 1, and a previousDigest that is null
            // or absent.
            if (contact_number(contact_field(set, "revision")) != 1 ||
                !contact_field(set, "previousDigest").is_null()) {
                return std::unexpected("revision_mismatch");
            }
            const std::string controller =
                text_member(contact_field(request, "controllerBinding"), "controllerPublicKey");
            return std::pair{key, ContactHead{set, false, controller}};
        }
        if (found == heads.end()) {
            return std::unexpected("subject_not_enrolled");
        }
        const ContactHead& head = found->second;
        if (head.disabled) {
            return std::unexpected("subject_disabled");
        }
        // The request must name the key that holds the head now; after a rehome that is the new
        // controller, and the old one is refused here.
        if (text_member(request, "controllerPublicKey") != head.controller) {
            return std::unexpected("controller_mismatch");
        }
        // With the head at revision 4, a revocation must name revision 4 and its digest, while an
        // advance or rehome must bring a set of revision 5 whose previousDigest is the digest of
        // revision 4.
        const std::int64_t revision = contact_number(contact_field(head.set, "revision"));
        const std::string digest = text_member(head.set, "digest");
        if (revoke) {
            if (contact_number(contact_field(request, "expectedRevision")) != revision) {
                return std::unexpected("revision_mismatch");
            }
            if (text_member(request, "expectedDigest") != digest) {
                return std::unexpected("previous_digest_mismatch");
            }
            // The set and its revision stay as they are; just the disabled flag changes.
            return std::pair{key, ContactHead{head.set, true, head.controller}};
        }
        if (contact_number(contact_field(set, "revision")) != revision + 1) {
            return std::unexpected("revision_mismatch");
        }
        if (text_member(set, "previousDigest") != digest) {
            return std::unexpected("previous_digest_mismatch");
        }
        if (operation == "advance") {
            return std::pair{key, ContactHead{set, false, head.controller}};
        }
        // Judged last, so an unknown operation on a subject that is not enrolled is refused as
        // subject_not_enrolled.
        if (operation != "rehome") {
            return std::unexpected("unknown_operation");
        }
        const json::Value& authorization = contact_field(request, "authorization");
        // Ties the authorization to this one step, from the current set to the new one, so it
        // cannot carry the subject to a different set.
        if (text_member(authorization, "previousSetDigest") != digest ||
            text_member(authorization, "nextSetDigest") != text_member(set, "digest")) {
            return std::unexpected("rehome_authorization_mismatch");
        }
        // The controller being replaced has to sign, which is why the head's key is used and not
        // the next one named in the authorization.
        if (!contact_rehome_signed(authorization, head.controller)) {
            return std::unexpected("rehome_authorization_unsigned");
        }
        const std::int64_t now = contact_unix_now();
        // Valid from issuedAt up to but not including expiresAt: for 100 and 160, second 100
        // passes and second 160 is refused. A missing expiresAt reads as -1 and so counts as
        // expired.
        if (now < contact_number(contact_field(authorization, "issuedAt")) ||
            now >= contact_number(contact_field(authorization, "expiresAt"))) {
            return std::unexpected("rehome_authorization_expired");
        }
        // The next controller takes over together with the set, and later requests must name it.
        return std::pair{
            key, ContactHead{set, false, text_member(authorization, "nextControllerPublicKey")}};
    }

    json::Value item_of(const ContactHead& head) const {
        return json::Value{{"set", head.set}, {"disabled", head.disabled}};
    }

    TestReply list(const ActorAppContext& context) {
        json::Value items = json::Value::array();
        // Goes through the heads in key order, by subject and then scope within a principal, and
        // includes disabled ones. They all fit one page, hence the null cursor.
        for (const auto& [key, head] : heads) {
            if (std::get<0>(key) == context.principal_id) {
                items.push_back(item_of(head));
            }
        }
        return answer("list", 200,
                      json::Value{{"contract", "corvanthel.actor.contact-point-list.v1"},
                                  {"items", std::move(items)},
                                  {"nextCursor", nullptr}});
    }

    TestReply read(const ActorAppContext& context, const json::Value& body) {
        // The principal comes from the requester's context and not from the body, so another
        // principal's subject is answered as not found.
        auto found = heads.find(key_of(context.principal_id, text_member(body, "subjectId"),
                                       contact_field(body, "scope")));
        if (found == heads.end()) {
            return refuse("read", 404, "contact_subject_not_found");
        }
        return answer("read", 200,
                      json::Value{{"contract", "corvanthel.actor.contact-point-read.v1"},
                                  {"item", item_of(found->second)}});
    }

    TestReply issue(const ActorAppContext& context, const json::Value& body) {
        // Counted down before the request is looked at, so a malformed request uses up a failure
        // too. After fail_next_issues(2) two calls get 503 and the third is handled normally.
        if (issue_failures > 0) {
            --issue_failures;
            return refuse("issue", 503, "unavailable");
        }
        const json::Value& request = contact_field(body, "request");
        if (text_member(request, "principalId") != context.principal_id) {
            return refuse("issue", 403, "principal_mismatch");
        }
        // Just an early refusal; the head stays where it is until apply, so several intents may be
        // open for the same step.
        if (auto extended = extend(context.principal_id, request); !extended) {
            return refuse("issue", 409, extended.error());
        }
        auto key = host_key ? host_key(context) : std::nullopt;
        if (!key) {
            return refuse("issue", 409, "host_not_ready");
        }
        auto answered = issuer.issue(request, context, *key, current_instant());
        if (!answered) {
            return refuse("issue", 400, answered.error());
        }
        // An edited intent is attested again, so the edit reaches the caller under a matching
        // attestation. An edit that leaves the intent unreadable stays in the answer and ends in
        // the 500 below.
        if (intent_edit) {
            intent_edit(answered->at("intent"));
            auto edited = cp::read_contact_intent(answered->at("intent"));
            if (edited) {
                issuer.attest(*edited);
                (*answered)["intent"] = cp::write_contact_intent(*edited);
            }
        }
        // Read back from the answer, so the intent kept for apply is the one the caller receives,
        // edits included.
        auto intent = cp::read_contact_intent(answered->at("intent"));
        if (!intent) {
            return refuse("issue", 500, "intent_unreadable");
        }
        // Served for consumption as the general intent it also reads as.
        auto general = read_signing_intent_text(cp::write_contact_intent_text(*intent));
        // An intent that does not read as a general one is still answered and recorded here, but
        // is not handed to the signing intent routes.
        if (general) {
            general->state = "pending";
            intents.issue_to(*general, context);
        }
        issued[intent->intent_id] = IssuedContact{*intent, request, context};
        return answer("issue", 200, std::move(*answered));
    }

    TestReply apply(const ActorAppContext& context, const json::Value& body) {
        if (text_member(body, "principalId") != context.principal_id) {
            return refuse("apply", 403, "principal_mismatch");
        }
        auto result = cp::read_signing_result(contact_field(body, "result"));
        if (!result) {
            return refuse("apply", 400, "invalid_result");
        }
        // Comes before the head is checked, because a repeat would fail there: once revision 5 is
        // applied, the same request for revision 5 no longer extends the head. The caller gets the
        // first receipt again and nothing moves.
        if (auto first = receipts.find(result->intent_id); first != receipts.end()) {
            return answer("apply", 200, first->second);
        }
        auto found = issued.find(result->intent_id);
        // An intent issued to another app instance is answered like one that was never issued.
        if (found == issued.end() ||
            found->second.context.app_instance_id != context.app_instance_id) {
            return refuse("apply", 404, "unknown_intent");
        }
        const IssuedContact& contact = found->second;
        // Compares the whole request, so nothing in it can change between issue and apply.
        if (contact_field(body, "request") != contact.request) {
            return refuse("apply", 409, "request_mismatch");
        }
        // The hash is computed from the stored intent and the result must repeat it along with the
        // key reference. A result with another outcome than "approved" gets the same
        // signature_invalid.
        auto hash = cp::contact_intent_hash(contact.intent);
        if (result->outcome != "approved" || !hash || result->intent_hash != *hash ||
            result->key_ref != contact.intent.requested_key_ref ||
            !contact_result_verifies(*result, contact.intent)) {
            return refuse("apply", 403, "signature_invalid");
        }
        // Checked again because two intents can be issued for the same step: if both bring
        // revision 5, the first applied wins and the second gets revision_mismatch.
        auto extended = extend(context.principal_id, contact.request);
        if (!extended) {
            return refuse("apply", 409, extended.error());
        }
        // The first write in this method, so a refusal above leaves heads and receipts untouched.
        heads[extended->first] = std::move(extended->second);
        json::Value receipt = issuer.receipt(contact.intent, *result, contact_unix_now());
        // Stored before the answer passes through the edit, so an edited answer does not change
        // the receipt that repeats start from.
        receipts[result->intent_id] = receipt;
        return answer("apply", 200, std::move(receipt));
    }

    TestReply contact_points(const ActorAppContext& context, const json::Value& body) {
        // Doubles as the route word for the edits, so an edit also sees operations that are
        // refused as unknown.
        const std::string operation = text_member(body, "operation");
        if (text_member(body, "contract") != cp::management_contract) {
            return refuse(operation, 400, "invalid_contract");
        }
        if (operation == "list") {
            return list(context);
        }
        if (operation == "read") {
            return read(context, body);
        }
        if (operation == "apply") {
            return apply(context, body);
        }
        return refuse(operation, 400, "unknown_operation");
    }
};

HubContactPoints::HubContactPoints(LocalRemoteServices& services, HubSigningIntents& intents,
                                   AppContextLookup contexts, std::string actor_hub_id,
                                   std::string actor_key_id, HostKeyLookup host_key)
    : state_(std::make_shared<State>(intents, std::move(contexts), std::move(actor_hub_id),
                                     std::move(actor_key_id), std::move(host_key))) {
    // Captures the state by shared pointer, so it lives as long as the routes do. The lock covers
    // the whole request, which makes checking a head and moving it one step.
    const auto serve = [state = state_](const RecordedRequest& request, bool issuing) -> TestReply {
        std::lock_guard lock(state->mutex);
        auto context = state->contexts(proven_app_instance(request));
        if (!context) {
            // This refusal and the one for an unreadable body are sent directly and do not pass
            // through the answer edit.
            return refusal_answer(403, "unknown_app_instance");
        }
        auto body = json::parse(request.body);
        if (!body || !body->is_object()) {
            return refusal_answer(400, "invalid_request");
        }
        return issuing ? state->issue(*context, *body) : state->contact_points(*context, *body);
    };
    services.hub_route("POST", std::string(hub_contacts_path),
                       [serve](const RecordedRequest& r) { return serve(r, false); });
    services.hub_route("POST", std::string(hub_contact_issue_path),
                       [serve](const RecordedRequest& r) { return serve(r, true); });
}

HubContactPoints::~HubContactPoints() = default;

void HubContactPoints::edit_answers(AnswerEdit edit) {
    replace(*state_, &State::edit, std::move(edit));
}

// Sets the count rather than adding to it, so 0 cancels failures still to come.
void HubContactPoints::fail_next_issues(int count) {
    replace(*state_, &State::issue_failures, count);
}

void HubContactPoints::edit_intents(std::function<void(json::Value&)> edit) {
    replace(*state_, &State::intent_edit, std::move(edit));
}

// Returns a copy of the head in the form the read route answers, or nullopt when the subject was
// never enrolled under that principal and scope.
std::optional<json::Value> HubContactPoints::head(std::string_view principal_id,
                                                  std::string_view subject_id,
                                                  const json::Value& scope) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->heads.find(State::key_of(principal_id, subject_id, scope));
    if (found == state_->heads.end()) {
        return std::nullopt;
    }
    return state_->item_of(found->second);
}

// Counts applied intents; a repeated apply returns the old receipt and adds nothing.
std::size_t HubContactPoints::applied() const {
    return locked(*state_, [](const State& s) { return s.receipts.size(); });
}

// Counts intents handed out, applied or not; refused requests are not among them.
std::size_t HubContactPoints::issued() const {
    return locked(*state_, [](const State& s) { return s.issued.size(); });
}

} // namespace corvanthel::testing
