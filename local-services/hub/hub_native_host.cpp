/*
 * Follows each app instance's host key from activation to readiness and serves the host state, the
 * enrollments and the signed registry record. An accepted activation stores the key as
 * binding_required, a consumed public_key_binding intent then makes it ready, and host reads
 * report where it stands. Posted enrollments are kept by instance, and a registry record exists
 * only for an instance that has enrolled. The callbacks given to the activations and intents fakes
 * write the same State that the routes read, under one mutex, and they share ownership of it with
 * the routes.
 */
#include "hub_native_host.hpp"

#include "fake_state.hpp"

#include "corvanthel/account_service_wire/wire_contracts.hpp"
#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/device_account_records/device_account.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <set>

namespace corvanthel::testing {

// Works in one of two forms, chosen by the constructor: with a fixed context, contexts and signer
// stay empty; with a lookup, context is never filled in and records are signed.
struct HubNativeHost::State {
    ActorAppContext context;
    AppContextLookup contexts;
    // Signs registry records; none leaves them with a placeholder signature.
    const HubSigningIntents* signer = nullptr;
    std::string device_id = "device-local-1";
    mutable std::mutex mutex;
    // Hosts and enrollments by app instance.
    std::map<std::string, Host> hosts;
    // Raw request bodies in the order they were posted; the last one of an instance is its current
    // enrollment.
    std::map<std::string, std::vector<std::string>> enrollments;
    // The same bodies across all instances in order of arrival, which the map by instance cannot
    // tell.
    std::vector<std::string> enrollment_order;
    // One counter for all instances and all services that serve records from this State, so
    // revisions rise across them together.
    std::uint64_t records_served = 0;
    // Status of a host read when there is no host to show, so a test can turn absence into another
    // failure.
    int absent_status = 404;
    std::function<void(std::optional<Host>&)> read_hook;
    std::size_t reads = 0;
    SessionDevices session_devices;

    // Without a lookup the proof is not read, and each request counts as the fixed instance's.
    std::optional<ActorAppContext> context_of(const RecordedRequest& request) const {
        if (!contexts) {
            return context;
        }
        return contexts(proven_app_instance(request));
    }

    // Takes no lock itself: callers must hold the mutex, which is not recursive, so locking here
    // would deadlock them.
    std::optional<Host> host_of(const std::string& app_instance_id) const {
        auto found = hosts.find(app_instance_id);
        return found == hosts.end() ? std::nullopt : std::optional(found->second);
    }

    // The hook gets a copy of the host. It may change or clear what this one answer shows, while
    // the stored host stays as it was.
    TestReply read_host(const RecordedRequest& request) {
        const auto requester = context_of(request);
        if (!requester) {
            return refusal_answer(404, "unknown_app_instance");
        }
        std::function<void(std::optional<Host>&)> hook;
        std::optional<Host> answered;
        {
            std::lock_guard lock(mutex);
            ++reads;
            hook = read_hook;
            answered = host_of(requester->app_instance_id);
        }
        // The hook may script other fakes, so it runs unlocked.
        if (hook) {
            hook(answered);
        }
        // Locked again for absent_status and session_devices. Both are read after the hook, so a
        // hook that sets them affects this same answer.
        std::lock_guard lock(mutex);
        if (!answered) {
            return refusal_answer(absent_status, "no_native_host");
        }
        const std::string device =
            device_named_by(session_devices, requester->app_instance_id, device_id);
        return json_answer(
            200, json::Value{{"contract", std::string(native_host_state_contract)},
                             {"principalId", requester->principal_id},
                             {"actorRegistrationId", requester->actor_registration_id},
                             {"appInstanceId", requester->app_instance_id},
                             {"deviceId", device},
                             {"publicKey", answered->public_key},
                             {"keyRef", answered->key_ref ? json::Value(*answered->key_ref)
                                                          : json::Value(nullptr)},
                             {"state", answered->state}});
    }

    // A consumed binding of the activated key makes its host ready.
    void bind(const std::string& app_instance_id, const LantroveSigningIntent& intent) {
        std::lock_guard lock(mutex);
        auto found = hosts.find(app_instance_id);
        // Moves a host only from binding_required to ready: a host without a key ref and an intent
        // for ref k1 give a ready host with k1. A host that is already ready keeps its key ref,
        // and other kinds of intent change nothing.
        if (intent.operation_kind == "public_key_binding" && found != hosts.end() &&
            found->second.state == "binding_required") {
            found->second.key_ref = intent.requested_key_ref;
            found->second.state = "ready";
        }
    }

    std::optional<Host> host_now() const {
        std::lock_guard lock(mutex);
        return host_of(context.app_instance_id);
    }

    // Stores the body as received and answers 201 without judging it; enrolling again adds a body
    // rather than replacing one.
    TestReply enroll(const RecordedRequest& request) {
        const auto requester = context_of(request);
        if (!requester) {
            return refusal_answer(404, "unknown_app_instance");
        }
        std::lock_guard lock(mutex);
        enrollments[requester->app_instance_id].push_back(request.body);
        enrollment_order.push_back(request.body);
        return json_answer(201, json::Value{{"state", "enrolled"}});
    }

    // The instance and its enrollments, in identifier order, as an account
    // service needs them to let that instance act on the account.
    void list_instance(json::Value& summary, const ActorAppContext& requester,
                       const json::Value& enrollment, const std::string& now) const {
        // A set gives the sorted order and drops duplicates: if the body names the same id that is
        // derived from the registration and the device, the record lists one enrollment host,
        // otherwise two.
        std::set<std::string> enrollment_ids;
        if (auto named = text_member(enrollment, "enrollmentId"); !named.empty()) {
            enrollment_ids.insert(std::move(named));
        }
        if (auto device = session_devices(requester.app_instance_id)) {
            if (auto id = desktop_device_account_enrollment_id(requester.actor_registration_id,
                                                               *device)) {
                enrollment_ids.insert(*id);
            }
        }
        summary["appInstances"] = json::Value::array({{{"appInstanceId", requester.app_instance_id},
                                                       {"productId", requester.application_id},
                                                       {"status", "active"},
                                                       {"lastSeenAt", now}}});
        for (const auto& id : enrollment_ids) {
            // Appends to the array the caller has already put in the summary.
            summary["enrollmentHosts"].push_back({{"enrollmentId", id},
                                                  {"appInstanceId", requester.app_instance_id},
                                                  {"state", "active"},
                                                  {"lastValidatedAt", now}});
        }
    }

    // With own set, the record carries that signer's runtime, key id and signature; otherwise it
    // is the hub's own.
    TestReply registry_record(const RecordedRequest& request,
                              const HubNativeHost::RecordSigner* own = nullptr) {
        const auto requester = context_of(request);
        if (!requester) {
            return refusal_answer(404, "unknown_app_instance");
        }
        // Held to the end: the enrollment iterator, the session devices and the counter are all
        // used under it.
        std::lock_guard lock(mutex);
        auto enrolled = enrollments.find(requester->app_instance_id);
        if (enrolled == enrollments.end() || enrolled->second.empty()) {
            return refusal_answer(404, "not_enrolled");
        }
        const auto now = std::chrono::floor<std::chrono::seconds>(current_instant());
        // An account service takes a record only under a display label.
        const json::Value display =
            signer != nullptr ? json::Value{{"label", "This computer"}} : json::Value(nullptr);
        // Built from the newest enrollment, so an instance that enrolled with dacc_1 and then
        // dacc_2 gets a record for dacc_2.
        json::Value summary{{"contract", "corvanthel.device-account.registry-record.v3"},
                            {"deviceAccountId",
                             text_member(*json::parse(enrolled->second.back()), "deviceAccountId")},
                            {"actorRegistrationId", requester->actor_registration_id},
                            {"actorAccountSpaceId", requester->account_space_id},
                            {"actorAccountSpaceRevision", requester->account_space_revision},
                            {"actorEndpointId", "aend_local"},
                            {"selected", true},
                            {"defaultAccount", true},
                            {"display", display},
                            {"deviceFamilyId", "fam_local"},
                            {"enrollmentHosts", json::Value::array()},
                            {"appInstances", json::Value::array()},
                            {"alignmentState", "aligned"},
                            {"updatedAt", rfc3339::format_utc(now)}};
        // Without session devices both lists stay empty, and the record describes the account but
        // no instance.
        if (session_devices) {
            list_instance(summary, *requester, *json::parse(enrolled->second.back()),
                          rfc3339::format_utc(now));
        }
        // Each record served is a newer assertion, as an account service
        // takes none at a revision it already applied.
        ++records_served;
        // With a signer the revision is the counter, so successive records carry 1, 2, 3. Without
        // one it is the context's own revision and repeats from record to record.
        json::Value assertion{
            {"contract", std::string(wire::actor_sync_contract)},
            {"assertionId", "sync_" + fake_random_hex(8)},
            {"actorRuntimeId", "actor-hub-local"},
            {"actorTrustKeyId", "actor-key-local"},
            {"revision", signer != nullptr ? records_served : requester->account_space_revision},
            {"issuedAt", rfc3339::format_utc(now)},
            {"expiresAt", rfc3339::format_utc(now + std::chrono::seconds(240))},
            {"record", summary}};
        // The ids are replaced before the text is written, because the signature covers them. The
        // signature is added last and is not part of the signed text; a member added after it
        // would go out unsigned.
        if (own != nullptr) {
            assertion["actorRuntimeId"] = own->runtime_id;
            assertion["actorTrustKeyId"] = own->key_id;
            const std::string text = *json::write_compact(assertion);
            assertion["actorSignature"] =
                "Ed25519:" + own->key_id + ":" +
                encoding::base64_encode(crypto::ed25519_sign(*own->key, crypto::bytes_of(text)));
        } else if (signer == nullptr) {
            assertion["actorSignature"] = "Ed25519:actor-key-local:sig";
        } else {
            // Signed over the sorted compact text of everything else.
            assertion["actorTrustKeyId"] = signer->trusted_keys().begin()->first;
            // The right side must see the key id but no signature yet, so the line above has to
            // come first.
            assertion["actorSignature"] = signer->actor_signature(*json::write_compact(assertion));
        }
        return json_answer(200, assertion);
    }
};

// Leaves signer unset even though it is given the intents, so the hub's own records carry a fixed
// signature text and a null display.
HubNativeHost::HubNativeHost(LocalRemoteServices& services, ActorAppContext context,
                             HubFirstNativeHost& activations, HubSigningIntents& intents)
    : state_(std::make_shared<State>()) {
    state_->context = std::move(context);
    activations.on_accepted([state = state_](const std::string& public_key) {
        std::lock_guard lock(state->mutex);
        // Replaces whatever host the instance had: activating a new key over a ready host drops
        // the key ref and asks for a new binding.
        state->hosts[state->context.app_instance_id] =
            Host{public_key, std::nullopt, "binding_required"};
    });
    intents.on_consumed([state = state_](const LantroveSigningIntent& intent) {
        state->bind(state->context.app_instance_id, intent);
    });
    install(services);
}

HubNativeHost::HubNativeHost(LocalRemoteServices& services, AppContextLookup contexts,
                             HubFirstNativeHost& activations, HubSigningIntents& intents)
    : state_(std::make_shared<State>()) {
    state_->contexts = std::move(contexts);
    // A plain pointer, so the intents object must outlive the last registry record served.
    state_->signer = &intents;
    activations.on_accepted_for([state = state_](const ActorAppContext& context,
                                                 const std::string& public_key) {
        std::lock_guard lock(state->mutex);
        state->hosts[context.app_instance_id] = Host{public_key, std::nullopt, "binding_required"};
    });
    intents.on_consumed_for(
        [state = state_](const ActorAppContext& context, const LantroveSigningIntent& intent) {
            state->bind(context.app_instance_id, intent);
        });
    // Web sign-ins are issued for the requester's ready host key only.
    intents.set_web_signin_host_key(
        [state = state_](const ActorAppContext& context) -> std::optional<std::string> {
            std::lock_guard lock(state->mutex);
            auto host = state->host_of(context.app_instance_id);
            if (!host || host->state != "ready") {
                return std::nullopt;
            }
            return host->key_ref;
        });
    install(services);
}

// Applies the same rule as the web sign-in callback: a host still in binding_required has no
// usable key ref, and neither has a missing host.
std::optional<std::string> HubNativeHost::ready_key_ref(const ActorAppContext& context) const {
    std::lock_guard lock(state_->mutex);
    auto host = state_->host_of(context.app_instance_id);
    if (!host || host->state != "ready") {
        return std::nullopt;
    }
    return host->key_ref;
}

// Called at the end of both constructors, when the State is filled, since a handler may read it as
// soon as its route exists.
void HubNativeHost::install(LocalRemoteServices& services) {
    services.hub_route("GET", std::string(host_state_path),
                       [state = state_](const RecordedRequest& r) { return state->read_host(r); });
    services.hub_route(
        "GET", std::string(device_account_registry_path),
        [state = state_](const RecordedRequest& r) { return state->registry_record(r); });
    services.hub_route("POST", std::string(device_account_enrollments_path),
                       [state = state_](const RecordedRequest& r) { return state->enroll(r); });
}

// Lets another service answer from the same enrollments under its own signer. The signer is held
// by a shared_ptr, so copies of the handler share one signer. Its key must be set, as signing
// dereferences it.
void HubNativeHost::serve_registry_records(LocalRemoteServices& other, RecordSigner signer) {
    other.hub_route(
        "GET", std::string(device_account_registry_path),
        [state = state_, signer = std::make_shared<const RecordSigner>(std::move(signer))](
            const RecordedRequest& r) { return state->registry_record(r, signer.get()); });
}

// Releases only this object's share; the routes and callbacks hold theirs and go on working.
HubNativeHost::~HubNativeHost() = default;

// Registry records call this callback with the mutex held, so it must not call methods here that
// take the lock, such as host().
void HubNativeHost::set_session_devices(SessionDevices devices) {
    replace(*state_, &State::session_devices, std::move(devices));
}

// Reads the newest enrollment, as the registry record does; without an enrollment, or with a body
// that is not JSON, there is no id.
std::optional<std::string>
HubNativeHost::device_account_id(std::string_view app_instance_id) const {
    std::lock_guard lock(state_->mutex);
    auto enrolled = state_->enrollments.find(std::string(app_instance_id));
    if (enrolled == state_->enrollments.end() || enrolled->second.empty()) {
        return std::nullopt;
    }
    auto body = json::parse(enrolled->second.back());
    if (!body) {
        return std::nullopt;
    }
    return text_member(*body, "deviceAccountId");
}

// Skips activation and binding and stores the state text unchecked; only ready and
// binding_required have an effect here. No host means erased, so the next read gives the absent
// status. Acts on the fixed context; with a lookup, use set_host_for.
void HubNativeHost::set_host(std::optional<Host> host) {
    std::lock_guard lock(state_->mutex);
    if (host) {
        state_->hosts[state_->context.app_instance_id] = std::move(*host);
    } else {
        state_->hosts.erase(state_->context.app_instance_id);
    }
}

// Like set_host, looks only under the fixed context's instance; host_for serves the lookup form.
std::optional<HubNativeHost::Host> HubNativeHost::host() const {
    return state_->host_now();
}

void HubNativeHost::set_host_for(const std::string& app_instance_id, std::optional<Host> host) {
    std::lock_guard lock(state_->mutex);
    if (host) {
        state_->hosts[app_instance_id] = std::move(*host);
    } else {
        state_->hosts.erase(app_instance_id);
    }
}

std::optional<HubNativeHost::Host>
HubNativeHost::host_for(const std::string& app_instance_id) const {
    std::lock_guard lock(state_->mutex);
    return state_->host_of(app_instance_id);
}

void HubNativeHost::set_absent_status(int status) {
    replace(*state_, &State::absent_status, status);
}

void HubNativeHost::on_read(std::function<void(std::optional<Host>&)> hook) {
    replace(*state_, &State::read_hook, std::move(hook));
}

// Returned by reference without the lock, which works because nothing changes device_id after
// construction.
const std::string& HubNativeHost::device_id() const {
    return state_->device_id;
}

// Includes reads that found no host, but not those from unknown instances.
std::size_t HubNativeHost::host_reads() const {
    return snapshot(*state_, &State::reads);
}

std::vector<std::string> HubNativeHost::enrollment_bodies() const {
    return snapshot(*state_, &State::enrollment_order);
}

} // namespace corvanthel::testing
