/*
 * Serves the broker queue on the fake hub and lets a test fill it. Both constructors end in
 * install(), whose route handler holds its own reference to the shared state, so it keeps working
 * after this object is gone. A request added by queue() waits in that state until a GET resolves
 * the requester, copies its pending entries and answers with them. The mutex guards the queue and
 * the edit hook.
 */
#include "hub_broker_requests.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "corvanthel/device_account_records/broker_queue.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

namespace corvanthel::testing {

struct HubBrokerRequests::State {
    ActorAppContext context;
    // Empty when the object was built with a fixed context; context_of then answers with that
    // context whoever asks.
    AppContextLookup contexts;
    mutable std::mutex mutex;
    // Requests by app instance, in queue order.
    std::map<std::string, std::vector<json::Value>> queued;
    std::function<void(json::Value&)> listing_edit;

    std::optional<ActorAppContext> context_of(const RecordedRequest& request) const {
        if (!contexts) {
            return context;
        }
        return contexts(proven_app_instance(request));
    }

    TestReply list(const RecordedRequest& request) {
        const auto requester = context_of(request);
        if (!requester) {
            return refusal_answer(404, "unknown_app_instance");
        }
        json::Value listing = json::Value::array();
        std::function<void(json::Value&)> edit;
        {
            std::lock_guard lock(mutex);
            // An app instance with nothing queued gets a new empty vector here, so it is answered
            // 200 with an empty array, not a refusal.
            for (const auto& entry : queued[requester->app_instance_id]) {
                if (entry["state"] == "pending") {
                    listing.push_back(entry);
                }
            }
            // Copied under the lock but run after it is released: a hook that calls queue() would
            // otherwise deadlock on this non-recursive mutex. It edits the listing about to be
            // sent, not the queue.
            edit = listing_edit;
        }
        if (edit) {
            edit(listing);
        }
        return json_answer(200, listing);
    }
};

HubBrokerRequests::HubBrokerRequests(LocalRemoteServices& services, ActorAppContext context)
    : state_(std::make_shared<State>()) {
    state_->context = std::move(context);
    install(services);
}

HubBrokerRequests::HubBrokerRequests(LocalRemoteServices& services, AppContextLookup contexts)
    : state_(std::make_shared<State>()) {
    state_->contexts = std::move(contexts);
    install(services);
}

void HubBrokerRequests::install(LocalRemoteServices& services) {
    services.hub_route("GET", std::string(broker_requests_path()),
                       [state = state_](const RecordedRequest& r) { return state->list(r); });
}

std::string HubBrokerRequests::queue(const ActorAppContext& for_instance) {
    const std::string id = "breq_" + random_b64u(12);
    // Both timestamps come from this one whole-second instant, so a request created at 12:00:00
    // expires at exactly 12:05:00.
    const auto now = std::chrono::floor<std::chrono::seconds>(current_instant());
    json::Value entry{
        {"requestId", id},
        {"actorRegistrationId", for_instance.actor_registration_id},
        {"callerAppInstanceId", "palavorin_" + random_b64u(6)},
        {"verifiedApplicationIdentity",
         {{"platform", "web_runtime"},
          {"applicationId", "palavorin-web"},
          {"signerIdentity", "actor_verified_runtime_session"}}},
        {"intentId", "intent_" + id},
        {"intentHash", std::string(64, 'b')},
        {"requiredHostCapability", "runtime_signin"},
        {"requestedKeyClass", "device_manager"},
        {"operationKind", "runtime_signin"},
        {"callbackMode", "app_link_hint"},
        {"state", "pending"},
        {"createdAt", rfc3339::format_utc(now)},
        {"expiresAt", rfc3339::format_utc(now + std::chrono::minutes(5))},
    };
    std::lock_guard lock(state_->mutex);
    state_->queued[for_instance.app_instance_id].push_back(std::move(entry));
    return id;
}

void HubBrokerRequests::edit_listing(std::function<void(json::Value&)> edit) {
    std::lock_guard lock(state_->mutex);
    state_->listing_edit = std::move(edit);
}

} // namespace corvanthel::testing
