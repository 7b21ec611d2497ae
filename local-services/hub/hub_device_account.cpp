/*
 * Runs a bootstrap in four steps, each opening the way for the next: file_request stores a record
 * and registers its decision route, decide issues a grant and registers its consume route, consume
 * checks the target's proof and stores an assertion, and exchange takes that assertion back and
 * issues a session. The maps in State carry the data between the steps. One mutex guards them, and
 * the routes share ownership of State, while the services are held by reference and must outlive
 * its use.
 */
#include "hub_device_account.hpp"

#include "fake_state.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

#include <chrono>
#include <map>
#include <mutex>

namespace corvanthel::testing {
namespace {

// The lines as the hub and the auth host rebuild them, each ended by a line feed.
std::string lines_of(const json::Value& object, std::initializer_list<std::string_view> names) {
    std::string text;
    for (std::string_view name : names) {
        // An integer is written as its JSON digits and other members through text_member, so an
        // accountSpaceId of a1 and an accountSpaceRevision of 7 give the lines a1 and 7. The order
        // of the names is the order of the lines, so reordering a list changes the signed text.
        const json::Value* found = json::member(object, name);
        text += found != nullptr && found->is_number_integer() ? found->dump()
                                                               : text_member(object, name);
        text += '\n';
    }
    return text;
}

// Writes one family per line in array order; a missing member gives no lines. Callers append this
// last, so a varying number of families leaves the other lines where they are.
std::string family_lines(const json::Value& object) {
    std::string text;
    for (const auto& family : object.value("runtimeFamilies", json::Value::array())) {
        text += family.get<std::string>() + "\n";
    }
    return text;
}

} // namespace

struct HubDeviceAccount::State {
    LocalRemoteServices& services;
    SourceLookup lookup;
    mutable std::mutex mutex;
    // The edits are called with the mutex held, so they must not call back into anything that
    // locks this State. An empty one leaves the answer as built.
    Edit edit_request;
    Edit edit_decision;
    Edit edit_consume;
    Edit edit_exchange;
    std::map<std::string, json::Value> requests;    // by hub request id
    std::map<std::string, json::Value> grants;      // by grant id
    // An entry also marks its grant as consumed, so it may be added only after the proof has been
    // found to hold.
    std::map<std::string, json::Value> assertions;  // by grant id
    std::map<std::string, ActorAppContext> sources; // by hub request id and by grant id
    std::vector<std::string> request_bodies;
    std::vector<std::string> consume_targets;
    std::vector<std::string> exchange_bodies;
    // Counts grants, not posts: a refused or repeated consumption leaves it unchanged.
    std::size_t consumed = 0;

    State(LocalRemoteServices& s, SourceLookup l) : services(s), lookup(std::move(l)) {}

    // Stores the request as pending under the id its body gives and opens a decision route for
    // that id. The owning pointer is passed in as self because the new route has to keep State
    // alive on its own.
    TestReply file_request(const std::shared_ptr<State>& self, const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        // Recorded before any check, so refused bodies can be read back too.
        request_bodies.push_back(request.body);
        auto body = json::parse(request.body);
        if (!body || !body->is_object() ||
            text_member(*body, "audience") != "corvanthel-rt-vidudovu") {
            return refusal_answer(400, "invalid_request");
        }
        auto found = lookup(proven_app_instance(request));
        if (!found) {
            return refusal_answer(403, "unknown_source");
        }
        const ActorAppContext& source = *found;
        const std::string id = text_member(*body, "requestId");
        // The source is copied here, so the later steps work with the context as it was at filing,
        // even if the lookup would answer differently by then. Filing the same id again replaces
        // both the source and the record.
        sources[id] = source;
        json::Value record = *body;
        record["contract"] = "corvanthel.device-account.app-bootstrap-request.v1";
        record["sourceAppInstanceId"] = source.app_instance_id;
        record["state"] = "pending";
        requests[id] = record;
        services.hub_route(
            "POST", "/actor/desktop/device-account/bootstrap-requests/" + id + "/decision",
            [self, id](const RecordedRequest& r) { return self->decide(self, id, r); });
        // The record is already stored, so an edit changes what the source reads back but not what
        // decide puts into the grant.
        if (edit_request) {
            edit_request(record);
        }
        return json_answer(200, record);
    }

    // Approves a filed request and turns it into a grant. A second approval makes another grant
    // under a new random id and leaves the first in place.
    TestReply decide(const std::shared_ptr<State>& self, const std::string& id,
                     const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        // Compared as text, so the same object with a space after the colon is refused with 400.
        if (request.body != R"({"approved":true})") {
            return refusal_answer(400, "invalid_decision");
        }
        // These lookups cannot miss, because the route is registered only after file_request has
        // stored both entries and nothing erases them.
        json::Value& record = requests.at(id);
        const ActorAppContext& source = sources.at(id);
        record["state"] = "approved";
        // Floored to whole seconds once and used for both times, which keeps them exactly five
        // minutes apart: 12:00:00.7 gives 12:00:00 and 12:05:00.
        const auto now = std::chrono::floor<std::chrono::seconds>(current_instant());
        const std::string grant_id = "dabg_" + fake_random_hex(16);
        json::Value grant = {
            {"contract", "corvanthel.device-account.app-bootstrap-grant.v1"},
            {"grantId", grant_id},
            {"requestId", id},
            {"actorRegistrationId", source.actor_registration_id},
            {"accountSpaceId", source.account_space_id},
            {"accountSpaceRevision", source.account_space_revision},
            {"targetAppInstanceId", record["targetAppInstanceId"]},
            {"targetPublicKey", record["targetPublicKey"]},
            {"targetApplicationIdentity", record["targetApplicationIdentity"]},
            {"audience", "corvanthel-rt-vidudovu"},
            {"scope", "app_bootstrap"},
            {"state", "issued"},
            {"challenge", fake_random_hex(32)},
            {"challengeHash", record["challengeHash"]},
            {"issuedAt", rfc3339::format_utc(now)},
            {"expiresAt", rfc3339::format_utc(now + std::chrono::minutes(5))},
            {"runtimeFamilies", record["runtimeFamilies"]},
        };
        // Stored before the edit below. The proof text is rebuilt from this copy, so a target that
        // signs a challenge changed by the edit is refused with 401.
        grants[grant_id] = grant;
        // The grant gets its own copy of the source, so filing the request id again does not
        // change whom this grant stands for.
        sources[grant_id] = source;
        // Consumption is the one request without a proof: the grant is its own authority.
        services.hub_server().route(
            "POST", "/actor/public/device-account/bootstrap-grants/" + grant_id + "/consume",
            [self, grant_id](const RecordedRequest& r) { return self->consume(grant_id, r); });
        json::Value answer = {{"request", record}, {"grant", grant}};
        if (edit_decision) {
            edit_decision(answer);
        }
        return json_answer(200, answer);
    }

    // Trades a grant for an assertion once the target has proved that it holds its key. The
    // signature is checked before earlier use, so a spent grant answers 409 to a proof that holds
    // and 401 to one that does not.
    TestReply consume(const std::string& grant_id, const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        consume_targets.push_back(request.target);
        auto body = json::parse(request.body);
        const json::Value& grant = grants.at(grant_id);
        const ActorAppContext& source = sources.at(grant_id);
        if (!body || !body->is_object() || body->size() != 1) {
            return refusal_answer(400, "invalid_body");
        }
        // A label line, eight lines from the grant, then one line per family: two families make
        // eleven lines. The label differs from the one in exchange, so a signature made for one
        // step does not verify in the other.
        const std::string text =
            "corvanthel.device-account.app-bootstrap-proof.v1\n" +
            lines_of(grant, {"grantId", "requestId", "actorRegistrationId", "targetAppInstanceId",
                             "audience", "challenge", "challengeHash", "expiresAt"}) +
            family_lines(grant);
        if (!gateway_signature_holds(text_member(grant, "targetPublicKey"), text,
                                     text_member(*body, "proofSignature"))) {
            return refusal_answer(401, "invalid_proof");
        }
        if (assertions.contains(grant_id)) {
            return refusal_answer(409, "grant_consumed");
        }
        ++consumed;
        // The account and principal come from the source, while the application, instance and key
        // come from the grant. The expiry is the grant's own, not a new span starting now.
        json::Value assertion = {
            {"contractFamily", "actor-device-account-session-bootstrap-assertion"},
            {"contractVersion", "1"},
            {"targetApplicationIdentity", grant["targetApplicationIdentity"]},
            {"audience", "corvanthel-rt-vidudovu"},
            {"bootstrapGrantId", grant_id},
            {"accountSpaceId", source.account_space_id},
            {"accountSpaceRevision", source.account_space_revision},
            {"actorRegistrationId", source.actor_registration_id},
            {"principalId", source.principal_id},
            {"deviceId", "dev_" + fake_random_hex(8)},
            {"targetAppInstanceId", grant["targetAppInstanceId"]},
            {"targetPublicKey", grant["targetPublicKey"]},
            {"actorRuntimeId", "actor-runtime-main"},
            {"actorSignature", encoding::base64_encode(crypto::bytes_of(fake_random_hex(32)))},
            {"expiresAt", grant["expiresAt"]},
            {"runtimeFamilies", grant["runtimeFamilies"]},
        };
        json::Value answer = {{"actorAssertion", assertion}};
        if (edit_consume) {
            edit_consume(answer);
        }
        // The assertion as handed out is the one the exchange accepts back.
        assertions[grant_id] = answer.is_object() && answer.contains("actorAssertion")
                                   ? answer["actorAssertion"]
                                   : assertion;
        return json_answer(200, answer);
    }

    // Checks that the assertion is one consume handed out and that the target's key signed over
    // it, then issues the session. The key is taken from the posted assertion, which proves
    // something only because the comparison with the stored copy comes first.
    TestReply exchange(const RecordedRequest& request) {
        std::unique_lock lock(mutex);
        exchange_bodies.push_back(request.body);
        auto body = json::parse(request.body);
        if (!body || !body->is_object() || !body->contains("actorAssertion")) {
            return refusal_answer(400, "invalid_body");
        }
        const json::Value& assertion = (*body)["actorAssertion"];
        auto found = assertions.find(text_member(assertion, "bootstrapGrantId"));
        // The whole assertion must equal the stored one, so a change to any member is refused,
        // even to one outside the signed lines such as principalId.
        if (found == assertions.end() || found->second != assertion) {
            return refusal_answer(403, "unknown_assertion");
        }
        const std::string text =
            "corvanthel.vidudovu.device-account-exchange.v1\n" +
            lines_of(assertion,
                     {"bootstrapGrantId", "accountSpaceId", "accountSpaceRevision",
                      "actorRegistrationId", "deviceId", "targetAppInstanceId", "targetPublicKey",
                      "audience", "actorRuntimeId", "actorSignature", "expiresAt"}) +
            family_lines(assertion);
        const std::string key = text_member(assertion, "targetPublicKey");
        if (!gateway_signature_holds(key, text, text_member(*body, "targetExchangeSignature"))) {
            return refusal_answer(401, "invalid_signature");
        }
        // What issue_session needs is copied out before the mutex is released. The principal is
        // the source's, so an edit that rewrote principalId in the assertion shows in the answer
        // but not in whom the session is issued for.
        const json::Value identity = assertion["targetApplicationIdentity"];
        const std::string instance = text_member(assertion, "targetAppInstanceId");
        const std::string principal = sources.at(found->first).principal_id;
        // Other requests can be handled while the session is issued. The assertion stays readable
        // without the mutex because it refers into the local body, not into State.
        lock.unlock();
        const IssuedSession issued = services.issue_session(instance, key, principal);
        // Taken again because edit_exchange is read and called below.
        lock.lock();
        // The session's expiry is a day from now and does not depend on the assertion's.
        json::Value answer = {
            {"accessToken", issued.access_token},
            {"contractFamily", "vidudovu-native-session-bootstrap"},
            {"contractVersion", "1"},
            {"principalId", assertion["principalId"]},
            {"accountSpaceId", assertion["accountSpaceId"]},
            {"accountSpaceRevision", assertion["accountSpaceRevision"]},
            {"actorRegistrationId", assertion["actorRegistrationId"]},
            {"deviceId", assertion["deviceId"]},
            {"appInstanceId", instance},
            {"applicationId", identity["applicationId"]},
            {"runtimeFamilies", assertion["runtimeFamilies"]},
            {"expiresAt", rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(
                              current_instant() + std::chrono::hours(24)))},
        };
        // Without an attestation the member is absent rather than null.
        if (issued.routing_attestation) {
            answer["routingAttestation"] = *issued.routing_attestation;
        }
        if (edit_exchange) {
            edit_exchange(answer);
        }
        return json_answer(200, answer);
    }
};

// Answers each lookup with the one given context, whatever id is asked for, so no filing is
// refused for an unknown source.
HubDeviceAccount::HubDeviceAccount(LocalRemoteServices& services, ActorAppContext source)
    : HubDeviceAccount(services, [source = std::move(source)](std::string_view) {
          return std::optional<ActorAppContext>(source);
      }) {}

HubDeviceAccount::HubDeviceAccount(LocalRemoteServices& services, SourceLookup sources)
    : state_(std::make_shared<State>(services, std::move(sources))) {
    // Only the two fixed paths are registered here; decision and consume routes are added per
    // request and per grant.
    auto state = state_;
    services.hub_route("POST", "/actor/desktop/device-account/bootstrap-requests",
                       [state](const RecordedRequest& r) { return state->file_request(state, r); });
    services.auth_server().route("POST", "/api/session-bootstrap/device-account",
                                 [state](const RecordedRequest& r) { return state->exchange(r); });
}

HubDeviceAccount::~HubDeviceAccount() = default;

// A new edit takes the place of the earlier one, and an empty one brings back unedited answers.
void HubDeviceAccount::edit_requests(Edit edit) {
    replace(*state_, &State::edit_request, std::move(edit));
}
void HubDeviceAccount::edit_decisions(Edit edit) {
    replace(*state_, &State::edit_decision, std::move(edit));
}
void HubDeviceAccount::edit_consume_answers(Edit edit) {
    replace(*state_, &State::edit_consume, std::move(edit));
}
void HubDeviceAccount::edit_exchange_answers(Edit edit) {
    replace(*state_, &State::edit_exchange, std::move(edit));
}

std::vector<std::string> HubDeviceAccount::request_bodies() const {
    return snapshot(*state_, &State::request_bodies);
}
std::vector<std::string> HubDeviceAccount::consume_targets() const {
    return snapshot(*state_, &State::consume_targets);
}
std::vector<std::string> HubDeviceAccount::exchange_bodies() const {
    return snapshot(*state_, &State::exchange_bodies);
}
// A grant consumed once and then posted again gives 1 here, although consume_targets then holds
// two entries.
std::size_t HubDeviceAccount::grants_consumed() const {
    return snapshot(*state_, &State::consumed);
}

} // namespace corvanthel::testing
