/*
 * Queues home-native requests by ref and answers their claims and completions, each ref on its own
 * pair of routes. A request enters through queue() or through a POST to the open route, which ends
 * in the same static State::queue. The handlers look the operation up at the moment they answer,
 * so a change made by set_operation shows in the next claim or completion. Hooks and edits are
 * copied under the mutex and run outside it, which lets them call back into this class. Routes
 * hold the State weakly and answer 404 once the object is gone.
 */
#include "hub_home_native.hpp"

#include "fake_state.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "corvanthel/actor_hub/home_native_operation.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

namespace corvanthel::testing {

// Uses contexts when it is set and the one fixed context otherwise. Entries in requests are never
// removed, so a ref can be claimed and completed again and again.
struct HubHomeNative::State {
    // Kept for the whole life of the State, because each new ref registers routes; the services
    // must therefore outlive it.
    LocalRemoteServices& services;
    ActorAppContext context;
    AppContextLookup contexts;
    mutable std::mutex mutex;
    std::map<std::string, HomeNativeLantroveOperation> requests;
    std::function<void()> claim_hook;
    std::function<void(const std::string&)> queued_hook;
    std::function<void(json::Value&)> claim_edit;
    std::function<void(json::Value&)> completion_edit;
    std::size_t claims = 0;
    std::size_t completions = 0;

    explicit State(LocalRemoteServices& s) : services(s) {}

    // Static and given the shared_ptr, because the route handlers need a weak_ptr made from it.
    static std::string queue(const std::shared_ptr<State>& self,
                             HomeNativeLantroveOperation operation, std::string request_id) {
        if (request_id.empty()) {
            request_id = "request_" + random_b64u(24);
        }
        bool fresh = false;
        {
            std::lock_guard lock(self->mutex);
            // The second member is true only for a new ref. Queueing a known ref again just
            // replaces its operation and keeps the routes it already has. The lock ends here, so
            // the routes are registered without it.
            fresh = self->requests.insert_or_assign(request_id, operation).second;
        }
        // Routes are exact paths, so each ref gets its own pair.
        if (fresh) {
            // A strong share in the handlers would keep the State alive for as long as the
            // services keep the routes.
            const std::weak_ptr<State> weak = self;
            // A ref for which no path can be built gets no route, yet it stays queued and is
            // returned.
            if (auto claim = home_native_claim_path(request_id)) {
                self->services.hub_route(
                    "POST", *claim, [weak, request_id](const RecordedRequest& r) {
                        auto state = weak.lock();
                        return state ? state->claim(request_id, r) : refusal_answer(404, "gone");
                    });
            }
            if (auto completion = home_native_completion_path(request_id)) {
                self->services.hub_route(
                    "POST", *completion, [weak, request_id](const RecordedRequest& r) {
                        auto state = weak.lock();
                        return state ? state->complete(request_id, r) : refusal_answer(404, "gone");
                    });
            }
        }
        return request_id;
    }

    // With a fixed context the proof is not looked at, and each request is taken to come from that
    // one instance.
    std::optional<ActorAppContext> context_of(const RecordedRequest& request) const {
        if (!contexts) {
            return context;
        }
        return contexts(proven_app_instance(request));
    }

    // Returns a copy, so the caller holds nothing inside the map once the lock is released.
    std::optional<HomeNativeLantroveOperation> operation_of(const std::string& id) const {
        std::lock_guard lock(mutex);
        auto found = requests.find(id);
        return found == requests.end() ? std::nullopt : std::optional(found->second);
    }

    // The order matters: the claim is counted, the hook runs, and only then are the operation and
    // the edit read. A hook can thus see its own claim in claims(), and can change the operation
    // or install an edit for this very answer.
    TestReply claim(const std::string& id, const RecordedRequest& request) {
        const auto requester = context_of(request);
        if (!requester) {
            return refusal_answer(404, "unknown_app_instance");
        }
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            ++claims;
            hook = claim_hook;
        }
        if (hook) {
            hook();
        }
        const auto operation = operation_of(id);
        if (!operation) {
            return refusal_answer(404, "unknown_broker_request");
        }
        const auto now = std::chrono::floor<std::chrono::seconds>(current_instant());
        const std::string runtime_id = "home-web-runtime";
        // The capability and the kind both come from the operation just read, so they agree even
        // after set_operation. The ids are derived: for ref r1 the intent is home_intent_r1. A
        // claim at 10:00:00 expires at 10:04:00, and a later claim of the same ref starts a new
        // 240 seconds.
        HomeNativeLantroveRequest record{
            .contract = std::string(home_native_request_contract),
            .request_id = id,
            .actor_registration_id = requester->actor_registration_id,
            .caller_app_instance_id = "home_runtime_" + requester->app_instance_id,
            .verified_application_identity = {.platform = "web_runtime",
                                              .application_id = runtime_id,
                                              .signer_identity = "actor_verified_runtime_session"},
            .intent_id = "home_intent_" + id,
            .intent_hash = std::string(64, 'a'),
            .required_host_capability = std::string(required_host_capability(*operation)),
            .requested_key_class = "device_manager",
            .operation_kind = *operation,
            .callback_mode = "app_link_hint",
            .state = "pending",
            .created_at = rfc3339::format_utc(now),
            .expires_at = rfc3339::format_utc(now + std::chrono::seconds(240)),
            .home_runtime_context = {.runtime_id = runtime_id,
                                     .runtime_family_id = "home",
                                     .runtime_network_lane_id = "shared",
                                     .runtime_origin = "https://home.localhost",
                                     .runtime_persona_id = {}},
        };
        // Parsed back into a JSON value so that an edit can change or remove any member; the
        // result is sent without another check.
        json::Value answer = *json::parse(write_home_native_request(record));
        std::function<void(json::Value&)> edit;
        {
            std::lock_guard lock(mutex);
            edit = claim_edit;
        }
        if (edit) {
            edit(answer);
        }
        return json_answer(200, answer);
    }

    // Nothing marks the request as done, so repeating a valid completion gives another consumed
    // record with a new time.
    TestReply complete(const std::string& id, const RecordedRequest& request) {
        if (!context_of(request)) {
            return refusal_answer(404, "unknown_app_instance");
        }
        const auto operation = operation_of(id);
        if (!operation) {
            return refusal_answer(404, "unknown_broker_request");
        }
        const auto body = json::parse(request.body);
        // Unreadable JSON, another operation, another outcome and another contract all end in the
        // same 409, and none of them is counted.
        if (!body || text_member(*body, "operation") != wire_name(*operation) ||
            text_member(*body, "outcome") != "opened" ||
            text_member(*body, "contract") != home_native_completion_contract) {
            return refusal_answer(409, "operation_mismatch");
        }
        const HomeNativeLantroveCompletion record{
            .contract = std::string(home_native_completion_contract),
            .request_id = id,
            .operation = *operation,
            .state = "consumed",
            .consumed_at =
                rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(current_instant())),
        };
        json::Value answer = *json::parse(write_home_native_completion(record));
        std::function<void(json::Value&)> edit;
        {
            std::lock_guard lock(mutex);
            // Only accepted completions count, whereas a claim is counted before its ref is looked
            // up.
            ++completions;
            edit = completion_edit;
        }
        if (edit) {
            edit(answer);
        }
        return json_answer(200, answer);
    }
};

HubHomeNative::HubHomeNative(LocalRemoteServices& services, ActorAppContext context)
    : state_(std::make_shared<State>(services)) {
    // Set before the opener is registered, since the handlers read it without the lock.
    state_->context = std::move(context);
    install_opener();
}

HubHomeNative::HubHomeNative(LocalRemoteServices& services, AppContextLookup contexts)
    : state_(std::make_shared<State>(services)) {
    state_->contexts = std::move(contexts);
    install_opener();
}

void HubHomeNative::install_opener() {
    const std::weak_ptr<State> weak = state_;
    state_->services.hub_server().route(
        "POST", std::string(home_native_open_path), [weak](const RecordedRequest& request) {
            auto state = weak.lock();
            if (!state) {
                return refusal_answer(404, "gone");
            }
            // Stays the choice for an empty body, for one that is not a JSON object and for an
            // object without an operation; only an operation that is present but unknown gets the
            // 400.
            auto operation = HomeNativeLantroveOperation::HomeLantroveOverview;
            if (auto body = json::parse(request.body); body && body->is_object()) {
                if (const json::Value* named = json::member(*body, "operation")) {
                    auto read = read_home_native_operation(*named);
                    if (!read) {
                        return refusal_answer(400, "unknown_operation");
                    }
                    operation = *read;
                }
            }
            // The ref is queued and its routes registered before the hook hears of it, so the hook
            // may claim it at once.
            const std::string id = State::queue(state, operation, {});
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard lock(state->mutex);
                hook = state->queued_hook;
            }
            if (hook) {
                hook(id);
            }
            return json_answer(201, {{"requestId", id}, {"link", link(id)}});
        });
}

// The ref is appended as it stands, without escaping.
std::string HubHomeNative::link(std::string_view request_id) {
    return "corvanthel://lantrove/requests/" + std::string(request_id);
}

// Runs for requests that come through the open route; a direct call of queue() does not trigger
// it.
void HubHomeNative::on_queued(std::function<void(const std::string&)> hook) {
    replace(*state_, &State::queued_hook, std::move(hook));
}

std::string HubHomeNative::queue(HomeNativeLantroveOperation operation, std::string request_id) {
    return State::queue(state_, operation, std::move(request_id));
}

// Meant for a ref that is already queued, as only queue() registers routes.
void HubHomeNative::set_operation(const std::string& request_id,
                                  HomeNativeLantroveOperation operation) {
    std::lock_guard lock(state_->mutex);
    state_->requests[request_id] = operation;
}

// An empty function turns the hook off, as the handler tests it before the call; the same holds
// for the edits.
void HubHomeNative::on_claim(std::function<void()> hook) {
    replace(*state_, &State::claim_hook, std::move(hook));
}

void HubHomeNative::edit_claims(std::function<void(json::Value&)> edit) {
    replace(*state_, &State::claim_edit, std::move(edit));
}

void HubHomeNative::edit_completions(std::function<void(json::Value&)> edit) {
    replace(*state_, &State::completion_edit, std::move(edit));
}

std::size_t HubHomeNative::claims() const {
    return snapshot(*state_, &State::claims);
}

std::size_t HubHomeNative::completions() const {
    return snapshot(*state_, &State::completions);
}

} // namespace corvanthel::testing
