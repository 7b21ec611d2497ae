/*
 * Serves two hub endpoints from one shared state: registering an app instance, and handing out a
 * device account record. Both constructors serve the registration, while the record is served only
 * when a session lookup is given. The route handlers hold their own reference to the state, so it
 * lives on while the routes do, even after the HubAccountLink is gone. Accepted registrations are
 * collected in arrival order for registrations() to return.
 */
#include "hub_account_link.hpp"

#include "fake_state.hpp"

#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

#include <mutex>

namespace corvanthel::testing {

// The two lookups are set in the constructors before a route is added and not changed afterwards,
// so the handlers call them without the mutex; the mutex guards the registrations, which grow with
// requests.
struct HubAccountLink::State {
    mutable std::mutex mutex;
    SessionLookup session;
    AppContextLookup registrants;
    std::vector<json::Value> registrations;

    TestReply register_instance(const RecordedRequest& request) {
        // The body must be an object of exactly three members, with appInstanceId and role as
        // non-empty texts; the name of the third is not checked. Duplicate names are refused at
        // parsing, so a repeated member cannot hide behind the size check.
        auto body = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
        if (!body || !body->is_object() || body->size() != 3 ||
            text_member(*body, "appInstanceId").empty() || text_member(*body, "role").empty()) {
            return refusal_answer(400, "invalid_registration");
        }
        // With a lookup, the instance named in the body must be the one the request's proof leads
        // to, so one instance cannot register another. Without a lookup the body alone decides.
        if (registrants) {
            const auto registrant = registrants(proven_app_instance(request));
            if (!registrant || registrant->app_instance_id != text_member(*body, "appInstanceId")) {
                return refusal_answer(404, "unknown_app_instance");
            }
        }
        // The lock is taken only after the checks, so the registrant lookup runs outside it and
        // refused bodies are not recorded.
        std::lock_guard lock(mutex);
        registrations.push_back(*body);
        return json_answer(200, {{"appInstanceId", (*body)["appInstanceId"]},
                                 {"role", (*body)["role"]},
                                 {"state", "registered"}});
    }

    TestReply registry_record() const {
        // The session is looked up anew for each request, so a changed link shows in the next
        // record; without a session the answer is 404.
        auto linked = session();
        if (!linked) {
            return refusal_answer(404, "unknown_registration");
        }
        // One reading of the clock serves all the times, so updatedAt equals issuedAt and the
        // assertion expires exactly five minutes after them.
        const rfc3339::Instant now = current_instant();
        json::Value record = {{"contract", "corvanthel.device-account.registry-record.v3"},
                              {"deviceAccountId", "dacc_" + fake_random_hex(8)},
                              {"actorRegistrationId", linked->actor_registration_id},
                              {"actorAccountSpaceId", linked->account_space_id},
                              {"actorAccountSpaceRevision", linked->account_space_revision},
                              {"actorEndpointId", "aend_1"},
                              {"selected", false},
                              {"defaultAccount", true},
                              {"display", nullptr},
                              {"deviceFamilyId", "fam_1"},
                              {"enrollmentHosts", json::Value::array()},
                              {"appInstances", json::Value::array()},
                              {"alignmentState", "aligned"},
                              {"updatedAt", rfc3339::format_utc(now)}};
        // The assertion's revision repeats the record's account space revision. The assertion id
        // and signature are made up per answer, so two answers for an unchanged session still
        // differ.
        return json_answer(200, {{"contract", "corvanthel.device-account.actor-sync-assertion.v1"},
                                 {"assertionId", "asa_" + fake_random_hex(8)},
                                 {"actorRuntimeId", "runtime-1"},
                                 {"actorTrustKeyId", "key-1"},
                                 {"revision", linked->account_space_revision},
                                 {"issuedAt", rfc3339::format_utc(now)},
                                 {"expiresAt", rfc3339::format_utc(now + std::chrono::minutes(5))},
                                 {"record", record},
                                 {"actorSignature", random_b64u(64)}});
    }
};

HubAccountLink::HubAccountLink(LocalRemoteServices& services, SessionLookup session)
    : state_(std::make_shared<State>()) {
    // The lookup has to be in place before the routes are added, because a handler calls it as
    // soon as a request arrives.
    state_->session = std::move(session);
    route_registrations(services);
    services.hub_route(
        "GET", std::string(device_account_registry_path),
        [state = state_](const RecordedRequest&) { return state->registry_record(); });
}

HubAccountLink::HubAccountLink(LocalRemoteServices& services, AppContextLookup registrants)
    : state_(std::make_shared<State>()) {
    state_->registrants = std::move(registrants);
    route_registrations(services);
}

void HubAccountLink::route_registrations(LocalRemoteServices& services) {
    services.hub_route("POST", std::string(app_instances_path),
                       [state = state_](const RecordedRequest& request) {
                           return state->register_instance(request);
                       });
}

HubAccountLink::~HubAccountLink() = default;

std::vector<json::Value> HubAccountLink::registrations() const {
    return snapshot(*state_, &State::registrations);
}

} // namespace corvanthel::testing
