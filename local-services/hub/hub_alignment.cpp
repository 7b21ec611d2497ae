/*
 * Runs an account alignment between a target app and one fixed account, entirely in memory. A
 * session is made through create, directly or by the creation route, and starts out awaiting
 * approval; set_state then plays the person deciding. Once it is approved, the target proves its
 * key to consume and receives an assertion, which the auth server's exchange route trades for an
 * access token. The order matters: consume refuses a session that is not approved, and exchange
 * refuses an assertion that consume did not give out. Handlers and setters share one State under
 * its mutex.
 */
#include "hub_alignment.hpp"

#include "fake_state.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/form_urlencoded.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

namespace corvanthel::testing {
namespace {

// Builds the text that a signature covers, one value per line with the families last and a newline
// after the final one too: lines "a", "b" with family "x" give "a\nb\nx\n". Order and newlines are
// part of what is signed, so a signer has to produce the same bytes.
std::string joined(const std::vector<std::string>& lines, const json::Value& families) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    for (const auto& family : families) {
        text += family.get<std::string>() + "\n";
    }
    return text;
}

// The nonce is kept beside the record because the record carries just its hash, and the record is
// what status sends out.
struct Session {
    json::Value record;
    std::string nonce;
};

} // namespace

// Held by shared_ptr so that route handlers capturing it keep it alive. The mutex covers the
// sessions, assertions, edits, logs and counters; the account is set at construction and not
// changed afterwards. Edits run while the mutex is held, so an edit must not call back into a
// method that takes it, such as set_state.
struct HubAlignment::State {
    LocalRemoteServices& services;
    AlignmentAccount account;
    mutable std::mutex mutex;
    Edit edit_session;
    Edit edit_consume;
    Edit edit_exchange;
    std::map<std::string, Session> sessions;
    std::map<std::string, json::Value> assertions; // by session id
    std::vector<std::string> status_targets;
    std::vector<std::string> consume_bodies;
    std::size_t exchanges = 0;
    // While unset, the creation route grants the lifetime that was asked for.
    std::optional<std::chrono::seconds> longest_lifetime;

    State(LocalRemoteServices& s, AlignmentAccount a) : services(s), account(std::move(a)) {}

    // The session, when the request names it with its own nonce.
    Session* named(const std::string& id, const RecordedRequest& request) {
        // The nonce must be the whole query and in form-encoded shape: for the nonce "rdv:0a" the
        // target has to end in "?nonce=rdv%3A0a", and anything after it makes the match fail. An
        // unknown id and a wrong nonce both give null, so callers answer them alike. The caller
        // must hold the mutex, and goes on holding it while it uses the pointer.
        auto found = sessions.find(id);
        const std::string query =
            "?nonce=" +
            form_urlencode(found == sessions.end() ? std::string() : found->second.nonce);
        if (found == sessions.end() || !request.target.ends_with(query)) {
            return nullptr;
        }
        return &found->second;
    }

    TestReply status(const std::string& id, const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        // Logged before the session is looked up, so refused requests appear in status_targets as
        // well.
        status_targets.push_back(request.target);
        Session* session = named(id, request);
        if (session == nullptr) {
            return refusal_answer(404, "unknown_session");
        }
        // A copy, so an edit changes what the client sees while consume goes on working from the
        // stored record.
        json::Value answer = session->record;
        if (edit_session) {
            edit_session(answer);
        }
        return json_answer(200, answer);
    }

    TestReply consume(const std::string& id, const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        consume_bodies.push_back(request.body);
        Session* session = named(id, request);
        if (session == nullptr) {
            return refusal_answer(404, "unknown_session");
        }
        json::Value& record = session->record;
        // Checked before the body is read, so a session still awaiting approval, or one already
        // consumed, gets 409 whatever the proof looks like.
        if (text_member(record, "state") != "approved") {
            return refusal_answer(409, "not_approved");
        }
        auto body = json::parse(request.body);
        if (!body || !body->is_object()) {
            return refusal_answer(400, "invalid_body");
        }
        // Apart from the fixed texts and the id from the route, the signed values come from the
        // stored record and not from the request. The challenge is among them, so a proof signed
        // for an earlier approval fails once set_state has approved the session again with another
        // challenge.
        const std::string text = joined(
            {"corvanthel.lantrove.alignment-consume-proof.v1", id,
             text_member(record, "rendezvousNonceHash"), text_member(record, "targetAppInstanceId"),
             text_member(record, "targetPublicKey"), "corvanthel-rt-vidudovu",
             text_member(record, "consumeChallenge"), text_member(record, "expiresAt")},
            record["runtimeFamilies"]);
        // The key is the one recorded at creation. The app instance and the whole application
        // identity in the body must also equal the record, so a valid signature with a different
        // identity is still refused.
        if (!gateway_signature_holds(text_member(record, "targetPublicKey"), text,
                                     text_member(*body, "proofSignature")) ||
            text_member(*body, "targetAppInstanceId") !=
                text_member(record, "targetAppInstanceId") ||
            (*body)["targetApplicationIdentity"] != record["targetApplicationIdentity"]) {
            return refusal_answer(401, "invalid_proof");
        }
        // Reached after every check has passed, so a refused proof leaves the session approved and
        // the target can try again. From here on a second consume gets 409.
        record["state"] = "consumed";
        record["consumedAt"] =
            rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(current_instant()));
        json::Value assertion = {
            {"contractFamily", "actor-alignment-session-bootstrap-assertion"},
            {"contractVersion", "1"},
            {"requestedOutcome", "align_account"},
            {"alignmentSessionId", id},
            {"accountSpaceId", account.account_space_id},
            {"accountSpaceRevision", account.account_space_revision},
            {"actorRegistrationId", account.actor_registration_id},
            {"principalId", account.principal_id},
            {"audience", "corvanthel-rt-vidudovu"},
            {"targetAppInstanceId", record["targetAppInstanceId"]},
            {"targetPublicKey", record["targetPublicKey"]},
            {"targetApplicationIdentity", record["targetApplicationIdentity"]},
            {"actorRuntimeId", record["actorRuntimeId"]},
            {"actorRef", "actor:" + services.hub_server().origin()},
            {"actorSignature", encoding::base64_encode(crypto::bytes_of(fake_random_hex(32)))},
            {"expiresAt", record["expiresAt"]},
            {"runtimeFamilies", record["runtimeFamilies"]},
        };
        // Stored before the edit runs. If an edit alters the assertion in the answer, the client
        // holds one that differs from this copy, and exchange refuses it with 403.
        assertions[id] = assertion;
        json::Value answer = {{"actorAssertion", assertion}};
        if (edit_consume) {
            edit_consume(answer);
        }
        return json_answer(200, answer);
    }

    TestReply exchange(const RecordedRequest& request) {
        // A unique_lock rather than a lock_guard, because the mutex is released part of the way
        // through.
        std::unique_lock lock(mutex);
        auto body = json::parse(request.body);
        if (!body || !body->is_object() || !body->contains("actorAssertion")) {
            return refusal_answer(400, "invalid_body");
        }
        const json::Value& assertion = (*body)["actorAssertion"];
        auto found = assertions.find(text_member(assertion, "alignmentSessionId"));
        // Compared as a whole JSON value, so a change to any field counts as unknown. Past this
        // point the fields read from the request's assertion equal those that consume gave out.
        if (found == assertions.end() || found->second != assertion) {
            return refusal_answer(403, "unknown_assertion");
        }
        const std::string key = text_member(assertion, "targetPublicKey");
        const std::string instance = text_member(assertion, "targetAppInstanceId");
        // The signature covers a different leading text and list of values than the consume proof
        // does, so the proof signature cannot be reused here. The actor's signature is included,
        // which ties the exchange to this one assertion.
        const std::string text = joined(
            {"corvanthel.vidudovu.alignment-exchange.v1",
             text_member(assertion, "alignmentSessionId"), account.account_space_id,
             std::to_string(account.account_space_revision), account.actor_registration_id,
             instance, key, "corvanthel-rt-vidudovu", text_member(assertion, "actorRuntimeId"),
             text_member(assertion, "actorSignature"), text_member(assertion, "expiresAt")},
            assertion["runtimeFamilies"]);
        if (!gateway_signature_holds(key, text, text_member(*body, "targetExchangeSignature"))) {
            return refusal_answer(401, "invalid_signature");
        }
        // Counted once the signature holds and before the session is issued; refused exchanges are
        // left out.
        ++exchanges;
        // The mutex is not held while the services issue the session, so other handlers may run in
        // between. What is used afterwards is local to this request or the unchanging account; the
        // lock is taken again before edit_exchange is read.
        lock.unlock();
        const IssuedSession issued = services.issue_session(instance, key, account.principal_id);
        lock.lock();
        json::Value answer = {
            {"accessToken", issued.access_token},
            {"contractFamily", "vidudovu-alignment-session-bootstrap"},
            {"contractVersion", "1"},
            {"principalId", account.principal_id},
            {"accountSpaceId", account.account_space_id},
            {"accountSpaceRevision", account.account_space_revision},
            {"actorRegistrationId", account.actor_registration_id},
            {"appInstanceId", instance},
            {"applicationId", assertion["targetApplicationIdentity"]["applicationId"]},
            {"runtimeFamilies", assertion["runtimeFamilies"]},
            {"expiresAt", rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(
                              current_instant() + std::chrono::hours(24)))},
        };
        if (issued.routing_attestation) {
            answer["routingAttestation"] = *issued.routing_attestation;
        }
        // By now the session is issued and counted, so an edit changes just the answer.
        if (edit_exchange) {
            edit_exchange(answer);
        }
        return json_answer(200, answer);
    }
};

// The exchange route exists from construction on and serves every session, while the status and
// consume routes are added for each session by create.
HubAlignment::HubAlignment(LocalRemoteServices& services, AlignmentAccount account)
    : state_(std::make_shared<State>(services, std::move(account))) {
    auto state = state_;
    services.auth_server().route("POST", "/api/session-bootstrap/alignment",
                                 [state](const RecordedRequest& r) { return state->exchange(r); });
}

HubAlignment::~HubAlignment() = default;

// Both times start from the current second, rounded down: at 10:00:00.7 with a lifetime of 300
// seconds, createdAt is 10:00:00 and expiresAt 10:05:00. The result is a copy of the session as
// first made, so later state changes show up through the status route and not in it.
json::Value HubAlignment::create(const ActorAppContext& target, const std::string& public_key,
                                 const std::vector<std::string>& runtime_families,
                                 std::chrono::seconds lifetime) {
    const auto now = std::chrono::floor<std::chrono::seconds>(current_instant());
    const std::string id = "als_" + fake_random_hex(12);
    const std::string nonce = "rdv:" + fake_random_hex(12);
    const std::string expires = rfc3339::format_utc(now + lifetime);
    const std::string key_hash = sha256_hex(public_key);
    json::Value session = {
        {"contractFamily", "lantrove-identity-alignment-session"},
        {"contractVersion", "1"},
        {"alignmentSessionId", id},
        {"rendezvousNonceHash", sha256_hex(nonce)},
        {"initiatorSurface", "desktop_corvanthel"},
        {"approverSurface", "mobile_corvanthel"},
        {"requestedOutcome", "align_account"},
        {"targetAppInstanceId", target.app_instance_id},
        {"targetApplicationIdentity",
         {{"platform", target.platform},
          {"applicationId", target.application_id},
          {"signerIdentity", target.signer_identity}}},
        {"targetPublicKey", public_key},
        {"targetPublicKeyHash", key_hash},
        {"audience", "corvanthel-rt-vidudovu"},
        {"runtimeFamilies", runtime_families},
        {"state", "awaiting_approval"},
        {"actorRef", "actor:" + state_->account.actor_registration_id},
        {"actorRuntimeId", "actor-runtime-main"},
        {"actorTrustKeyRef", "trust-key-1"},
        {"rendezvousSignature", "c2lnbmF0dXJl"},
        {"createdAt", rfc3339::format_utc(now)},
        {"expiresAt", expires},
    };
    // Carries the nonce in the clear, which the target needs for the query of its status and
    // consume requests; the session record has just the hash.
    const json::Value rendezvous = {
        {"contractFamily", "lantrove-identity-alignment-rendezvous"},
        {"contractVersion", "1"},
        {"alignmentSessionId", id},
        {"rendezvousNonce", nonce},
        {"actorRef", "actor:" + state_->account.actor_registration_id},
        {"actorRuntimeId", "actor-runtime-main"},
        {"actorTrustKeyRef", "trust-key-1"},
        {"targetPublicKeyHash", key_hash},
        {"expiresAt", expires},
        {"actorSignature", "ab+/cd=="},
    };
    {
        std::lock_guard lock(state_->mutex);
        // Stored before the routes are added, so the first request to reach them finds the
        // session.
        state_->sessions[id] = Session{session, nonce};
    }
    auto state = state_;
    const std::string path = "/actor/desktop/lantrove/alignment/v1/sessions/" + id;
    state_->services.hub_route(
        "GET", path, [state, id](const RecordedRequest& r) { return state->status(id, r); });
    state_->services.hub_route("POST", path + "/consume", [state, id](const RecordedRequest& r) {
        return state->consume(id, r);
    });
    return {{"session", session}, {"rendezvous", rendezvous}, {"shortCode", "AB12-C3D"}};
}

// The handler calls create through this object, so the object has to outlive any request to the
// route.
void HubAlignment::serve_creation(AppContextLookup targets) {
    state_->services.hub_route(
        "POST", "/actor/desktop/lantrove/alignment/v1/sessions",
        [this, targets = std::move(targets)](const RecordedRequest& request) {
            // The target comes from the app instance the request proves, and the body must then
            // name the same one. An unknown instance gets 404 even when the body is malformed.
            const auto target = targets(proven_app_instance(request));
            auto body = json::parse(request.body);
            if (!target) {
                return refusal_answer(404, "unknown_app_instance");
            }
            if (!body || !body->is_object() ||
                text_member(*body, "targetAppInstanceId") != target->app_instance_id) {
                return refusal_answer(400, "invalid_request");
            }
            const auto expires = rfc3339::parse(text_member(*body, "expiresAt"));
            const json::Value* families = json::member(*body, "runtimeFamilies");
            if (!expires || families == nullptr || !families->is_array()) {
                return refusal_answer(400, "invalid_request");
            }
            std::vector<std::string> asked;
            for (const json::Value& family : *families) {
                // An entry that is not a string becomes an empty one, so the number and order of
                // families stay as asked.
                asked.push_back(family.is_string() ? family.get<std::string>() : std::string());
            }
            // Rounded up because create rounds the current time down: asked to expire at 10:05:00
            // when it is 10:00:00.7, the 299.3 seconds left become 300, and 10:00:00 plus 300
            // gives the asked time back.
            auto lifetime =
                std::chrono::ceil<std::chrono::seconds>(expires->instant - current_instant());
            {
                // Released before create is called, since create locks the same mutex and it is
                // not recursive.
                std::lock_guard lock(state_->mutex);
                if (state_->longest_lifetime) {
                    // The smaller value wins: 300 seconds asked under a limit of 60 gives 60,
                    // while a limit of 600 leaves 300.
                    lifetime = std::min(lifetime, *state_->longest_lifetime);
                }
            }
            return json_answer(
                200, create(*target, text_member(*body, "targetPublicKey"), asked, lifetime));
        });
}

// Applies to sessions made later through the creation route; a direct call of create keeps the
// lifetime it is given.
void HubAlignment::shorten_lifetimes(std::chrono::seconds longest) {
    std::lock_guard lock(state_->mutex);
    state_->longest_lifetime = longest;
}

void HubAlignment::set_state(const std::string& session_id, const std::string& state) {
    std::lock_guard lock(state_->mutex);
    // Throws std::out_of_range for an id that create did not return.
    json::Value& record = state_->sessions.at(session_id).record;
    record["state"] = state;
    record["decidedAt"] =
        rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(current_instant()));
    // The challenge exists just while the session is approved or consumed after approval. Each
    // approval draws another one, and any other state set here removes it.
    if (state == "approved") {
        record["consumeChallenge"] = "cch_" + fake_random_hex(16);
    } else {
        record.erase("consumeChallenge");
    }
}

// Applied to a copy of the record in each later status answer; an empty edit leaves the answers as
// they are.
void HubAlignment::edit_sessions(Edit edit) {
    replace(*state_, &State::edit_session, std::move(edit));
}
void HubAlignment::edit_consume_answers(Edit edit) {
    replace(*state_, &State::edit_consume, std::move(edit));
}
void HubAlignment::edit_exchange_answers(Edit edit) {
    replace(*state_, &State::edit_exchange, std::move(edit));
}

std::vector<std::string> HubAlignment::status_targets() const {
    return snapshot(*state_, &State::status_targets);
}
std::vector<std::string> HubAlignment::consume_bodies() const {
    return snapshot(*state_, &State::consume_bodies);
}
std::size_t HubAlignment::exchanges() const {
    return snapshot(*state_, &State::exchanges);
}
// Refers into the shared state, so it must not be used after that state is gone. No lock is needed
// because the account does not change.
const AlignmentAccount& HubAlignment::account() const {
    return state_->account;
}

} // namespace corvanthel::testing
