/*
 * Keeps broker requests in memory and answers the hub routes over them: a listing, a host view, a
 * decision and a by-hand opener. Queueing first has an intent issued, then stores a pending entry
 * with that intent's id and hash; accepting the request later looks the same intent up to see
 * whether it was consumed. One mutex guards the queue, the owners, the edits and the counters.
 * Edits, the opener's target and the hook are copied under it and run after its release, so they
 * may call back into this object. Route handlers hold the state weakly and answer 404 "gone" once
 * it is destroyed.
 */
#include "hub_broker_requests.hpp"

#include "fake_state.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "corvanthel/actor_hub/hub_signing_intents.hpp"
#include "corvanthel/actor_hub/proof_provider.hpp"
#include "corvanthel/device_account_records/broker_queue.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/signing_intents/consumed_intent.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"

namespace corvanthel::testing {

namespace {

// Drops the fraction of a second, so a decision at 12:00:07.9 is stamped with second 07.
std::string broker_now_text() {
    return rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(current_instant()));
}

// The members a decision body holds, exactly.
bool has_exactly(const json::Value& body, std::initializer_list<std::string_view> names) {
    // The size check is what refuses extra members: with two names asked for, a body of three
    // members fails even if both names are there. The names must be distinct for this to hold.
    if (!body.is_object() || body.size() != names.size()) {
        return false;
    }
    for (auto name : names) {
        if (!json::member(body, name) || !json::member(body, name)->is_string()) {
            return false;
        }
    }
    return true;
}

} // namespace

// Shared by the route handlers through weak pointers. The two references are not owned, so the
// services and the signing intents must outlive this state.
struct HubBrokerRequests::State {
    LocalRemoteServices& services;
    HubSigningIntents& intents;
    ActorAppContext context;
    // Empty when the queue was built for one fixed context; context_of tells the two modes apart
    // by that.
    AppContextLookup contexts;
    mutable std::mutex mutex;
    // Requests in queue order, and the app instance each was queued for.
    std::vector<json::Value> queued;
    // Keyed by request id. The entry's own callerAppInstanceId is the asking application, not the
    // instance it was queued for, so ownership has to be looked up here.
    std::map<std::string, std::string> owner;
    std::function<void(json::Value&)> listing_edit;
    std::function<void(json::Value&)> host_edit;
    std::function<std::optional<ActorAppContext>()> opener_target;
    std::function<void(const std::string&)> queued_hook;
    // Counted once the proof has passed and before the request is looked up, so unknown ids and
    // unknown routes count and a refused proof does not.
    std::size_t below = 0;
    std::vector<std::string> decisions;

    State(LocalRemoteServices& s, HubSigningIntents& i) : services(s), intents(i) {}

    // In fixed mode the one context answers whichever instance the proof names. With a lookup, an
    // instance it does not know gives nullopt, which the callers turn into a 404.
    std::optional<ActorAppContext> context_of(const RecordedRequest& request) const {
        if (!contexts) {
            return context;
        }
        return contexts(proven_app_instance(request));
    }

    // The requester's request of that id; null when there is none.
    json::Value* find(const std::string& app_instance_id, const std::string& id) {
        // The caller holds the lock and drops the pointer before releasing it: it points into
        // `queued`, and a later push_back may move the entries. The id is compared first, so
        // owner[id] is read just for ids that queue() has recorded and adds no stray owner.
        for (auto& entry : queued) {
            if (entry["requestId"] == id && owner[id] == app_instance_id) {
                return &entry;
            }
        }
        return nullptr;
    }

    std::string queue(const ActorAppContext& for_instance, std::string key_ref) {
        const std::string id = "breq_" + random_b64u(12);
        // Issued before the lock is taken and before the entry is built, because the entry copies
        // the intent's id, hash, key class and times. Request and intent therefore expire
        // together.
        const auto intent = intents.issue_runtime_signin(for_instance, std::move(key_ref));
        json::Value entry{
            {"requestId", id},
            {"actorRegistrationId", for_instance.actor_registration_id},
            {"callerAppInstanceId", "palavorin_" + random_b64u(6)},
            {"verifiedApplicationIdentity",
             {{"platform", "web_runtime"},
              {"applicationId", "palavorin-web"},
              {"signerIdentity", "actor_verified_runtime_session"}}},
            {"intentId", intent.intent_id},
            {"intentHash", intent_hash(intent)},
            {"requiredHostCapability", "runtime_signin"},
            {"requestedKeyClass", intent.requested_key_class},
            {"operationKind", intent.operation_kind},
            {"callbackMode", "app_link_hint"},
            {"state", "pending"},
            {"createdAt", intent.created_at},
            {"expiresAt", intent.expires_at},
        };
        // Entry and owner are stored under one lock, so a listing cannot meet an entry whose owner
        // is not yet known.
        std::lock_guard lock(mutex);
        queued.push_back(std::move(entry));
        owner[id] = for_instance.app_instance_id;
        return id;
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
            // Decided entries stay in the queue and are filtered out here, which keeps them
            // readable through request() and lets a second decision be answered with 409.
            for (const auto& entry : queued) {
                if (entry["state"] == "pending" &&
                    owner[text_member(entry, "requestId")] == requester->app_instance_id) {
                    listing.push_back(entry);
                }
            }
            edit = listing_edit;
        }
        // Works on copies of the entries, so an edit changes this answer and leaves the queue as
        // it was.
        if (edit) {
            edit(listing);
        }
        return json_answer(200, listing);
    }

    // Host views and decisions; the proof is checked first, as on every hub route.
    TestReply below_queue(const RecordedRequest& request) {
        // A missing header is checked as an empty proof. An empty reason means the proof passed;
        // otherwise the reason becomes part of the refusal word, "stale" giving "proof_stale".
        if (const std::string reason =
                services.check_proof(request.header(gateway_proof_header).value_or(""),
                                     request.method, request.target, request.body);
            !reason.empty()) {
            return refusal_answer(401, "proof_" + reason);
        }
        const auto requester = context_of(request);
        const std::string prefix = std::string(broker_requests_path()) + "/";
        // Splits what follows the queue's path: "breq_ab/decision" gives id "breq_ab" and suffix
        // "/decision". Without a slash the whole rest is the id and the suffix is empty, which
        // ends as unknown_route for a known id.
        const std::string rest = request.path.substr(prefix.size());
        const auto slash = rest.find('/');
        const std::string id = rest.substr(0, slash);
        const std::string suffix = slash == std::string::npos ? "" : rest.substr(slash);
        std::function<void(json::Value&)> edit;
        json::Value view;
        {
            std::lock_guard lock(mutex);
            ++below;
            // Another instance's request is answered exactly like one that does not exist.
            json::Value* found = requester ? find(requester->app_instance_id, id) : nullptr;
            if (found == nullptr) {
                return refusal_answer(404, "unknown_broker_request");
            }
            if (request.method == "POST" && suffix == "/decision") {
                // Recorded before it is judged, so decision_bodies() also holds decisions that are
                // then refused.
                decisions.push_back(request.body);
                return decide(*found, request.body);
            }
            if (request.method != "GET" || suffix != "/host") {
                return refusal_answer(404, "unknown_route");
            }
            // Copied so that the edit can run after the lock is released without touching the
            // stored entry.
            view = *found;
            edit = host_edit;
        }
        if (edit) {
            edit(view);
        }
        return json_answer(200, view);
    }

    // Under the lock.
    TestReply decide(json::Value& entry, const std::string& text) {
        // Refusing duplicate members keeps a body from naming two states or two intents. Every
        // refusal below returns before the entry is changed.
        auto body = json::parse(text, {.duplicates = json::Duplicates::Refuse});
        const std::string intent_id = text_member(entry, "intentId");
        if (!body || text_member(*body, "intentId") != intent_id) {
            return refusal_answer(400, "invalid_decision");
        }
        // Checked after the intent id: a repeated decision with the right intent gets 409, one
        // with a wrong intent gets 400 whatever the state.
        if (entry["state"] != "pending") {
            return refusal_answer(409, "broker_request_decided");
        }
        const std::string state = text_member(*body, "state");
        json::Value result{{"requestId", entry["requestId"]}, {"intentId", intent_id}};
        // A rejection that also carries a signedResultRef fails the exact check, misses the
        // accepted branch too and ends as invalid_decision.
        if (state == "rejected" && has_exactly(*body, {"intentId", "state"})) {
            entry["state"] = "rejected";
        } else if (state == "accepted" &&
                   has_exactly(*body, {"intentId", "signedResultRef", "state"})) {
            // Accepted only over this request's own consumed intent.
            const auto intent = intents.intent(intent_id);
            // On this refusal the entry stays pending, so the same acceptance can succeed once the
            // intent has been consumed.
            if (!intent || intent->state != "consumed" ||
                text_member(*body, "signedResultRef") != signed_result_ref_for(intent_id)) {
                return refusal_answer(409, "intent_not_consumed");
            }
            entry["state"] = "accepted";
            entry["consumedAt"] = intent->consumed_at;
            result["signedResultRef"] = signed_result_ref_for(intent_id);
            result["consumedAt"] = intent->consumed_at;
        } else {
            return refusal_answer(400, "invalid_decision");
        }
        // Reached just after one of the two branches moved the state. The answer repeats the
        // stored values, so it agrees with what request() returns later.
        entry["decidedAt"] = broker_now_text();
        result["state"] = entry["state"];
        result["decidedAt"] = entry["decidedAt"];
        return json_answer(200, result);
    }
};

HubBrokerRequests::HubBrokerRequests(LocalRemoteServices& services, ActorAppContext context,
                                     HubSigningIntents& intents)
    : state_(std::make_shared<State>(services, intents)) {
    // Set before install, since the routes can be called as soon as they are registered.
    state_->context = std::move(context);
    install(services);
}

HubBrokerRequests::HubBrokerRequests(LocalRemoteServices& services, AppContextLookup contexts,
                                     HubSigningIntents& intents)
    : state_(std::make_shared<State>(services, intents)) {
    state_->contexts = std::move(contexts);
    install(services);
}

void HubBrokerRequests::install(LocalRemoteServices& services) {
    // The routes stay registered with the services and may outlive this object; a shared pointer
    // in them would keep the state alive after it.
    const std::weak_ptr<State> weak = state_;
    services.hub_route("GET", std::string(broker_requests_path()),
                       [weak](const RecordedRequest& r) {
                           auto state = weak.lock();
                           return state ? state->list(r) : refusal_answer(404, "gone");
                       });
    // Exact routes (the home-native exchanges) still take their own paths.
    for (const char* method : {"GET", "POST"}) {
        services.hub_server().route_below(
            method, std::string(broker_requests_path()) + "/", [weak](const RecordedRequest& r) {
                auto state = weak.lock();
                return state ? state->below_queue(r) : refusal_answer(404, "gone");
            });
    }
}

std::string HubBrokerRequests::queue(const ActorAppContext& for_instance, std::string key_ref) {
    return state_->queue(for_instance, std::move(key_ref));
}

// Searches by id alone, whoever owns the request, and returns a copy. An unknown id gives a JSON
// null.
json::Value HubBrokerRequests::request(const std::string& request_id) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& entry : state_->queued) {
        if (entry["requestId"] == request_id) {
            return entry;
        }
    }
    return nullptr;
}

void HubBrokerRequests::serve_opener(std::function<std::optional<ActorAppContext>()> target) {
    {
        std::lock_guard lock(state_->mutex);
        state_->opener_target = std::move(target);
    }
    const std::weak_ptr<State> weak = state_;
    state_->services.hub_server().route(
        "POST", std::string(broker_request_open_path), [weak](const RecordedRequest&) {
            auto state = weak.lock();
            if (!state) {
                return refusal_answer(404, "gone");
            }
            // Both callbacks are copied out because they are test code that may use this object,
            // and because queue() below takes the same mutex, which is not recursive.
            std::function<std::optional<ActorAppContext>()> target;
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard lock(state->mutex);
                target = state->opener_target;
                hook = state->queued_hook;
            }
            // No target set, a target naming no instance and an instance without a signing key all
            // end in the same 409.
            const auto context = target ? target() : std::nullopt;
            const auto key_ref =
                context ? state->intents.signing_key_ref(*context) : std::optional<std::string>();
            if (!key_ref) {
                return refusal_answer(409, "no_signing_key");
            }
            const std::string id = state->queue(*context, *key_ref);
            // Runs after the request is stored and before the answer is sent, so the hook can
            // already read or decide it by id.
            if (hook) {
                hook(id);
            }
            json::Value answer{{"requestId", id}};
            {
                std::lock_guard lock(state->mutex);
                // find cannot return null here: the entry was just queued for this instance, and
                // entries are not removed from the queue.
                answer["intentId"] = state->find(context->app_instance_id, id)->at("intentId");
            }
            return json_answer(201, answer);
        });
}

void HubBrokerRequests::on_queued(std::function<void(const std::string&)> hook) {
    replace(*state_, &State::queued_hook, std::move(hook));
}

void HubBrokerRequests::edit_listing(std::function<void(json::Value&)> edit) {
    replace(*state_, &State::listing_edit, std::move(edit));
}

void HubBrokerRequests::edit_host_views(std::function<void(json::Value&)> edit) {
    replace(*state_, &State::host_edit, std::move(edit));
}

std::size_t HubBrokerRequests::requests_below() const {
    return snapshot(*state_, &State::below);
}

std::vector<std::string> HubBrokerRequests::decision_bodies() const {
    return snapshot(*state_, &State::decisions);
}

} // namespace corvanthel::testing
