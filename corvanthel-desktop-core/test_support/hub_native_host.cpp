/*
 * Plays the hub's side of a native host's life, from activation through key binding to account
 * enrollment. An accepted activation creates the host as binding_required, and a consumed
 * public_key_binding intent gives it a key reference and makes it ready; GET requests report where
 * it stands. Enrollment posts are kept as raw bodies, and the registry record is built from the
 * latest one. The callbacks and routes share ownership of one mutex-guarded state, so they may
 * outlive this object.
 */
#include "hub_native_host.hpp"

#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

#include <chrono>
#include <mutex>

namespace corvanthel::testing {

struct HubNativeHost::State {
    ActorAppContext context;
    std::string device_id = "device-local-1";
    mutable std::mutex mutex;
    std::optional<Host> host;
    // Status of the refusal sent when a read finds no host; tests can change it through
    // set_absent_status.
    int absent_status = 404;
    std::function<void(std::optional<Host>&)> read_hook;
    std::size_t reads = 0;
    std::vector<std::string> enrollments;

    TestReply read_host() {
        std::function<void(std::optional<Host>&)> hook;
        std::optional<Host> answered;
        {
            std::lock_guard lock(mutex);
            // Counted before the outcome is known, so reads that end in a refusal count too.
            ++reads;
            hook = read_hook;
            // This is a copy. What the hook does to it, including resetting it to force a refusal,
            // shapes this one reply and leaves the stored host as it was.
            answered = host;
        }
        // The hook may script other fakes, so it runs unlocked.
        if (hook) {
            hook(answered);
        }
        // Locked again after the hook, so a hook that calls set_absent_status changes this very
        // answer. A set_host call from the hook shows from the next read on, because the host was
        // copied earlier.
        std::lock_guard lock(mutex);
        if (!answered) {
            return refusal_answer(absent_status, "no_native_host");
        }
        return json_answer(
            200, json::Value{{"contract", std::string(native_host_state_contract)},
                             {"principalId", context.principal_id},
                             {"actorRegistrationId", context.actor_registration_id},
                             {"appInstanceId", context.app_instance_id},
                             {"deviceId", device_id},
                             {"publicKey", answered->public_key},
                             {"keyRef", answered->key_ref ? json::Value(*answered->key_ref)
                                                          : json::Value(nullptr)},
                             {"state", answered->state}});
    }

    std::optional<Host> host_now() const {
        std::lock_guard lock(mutex);
        return host;
    }

    TestReply registry_record() const {
        std::lock_guard lock(mutex);
        // Until the first enrollment post arrives there is no record to give, so the registry
        // answers 404.
        if (enrollments.empty()) {
            return refusal_answer(404, "not_enrolled");
        }
        const auto now = std::chrono::floor<std::chrono::seconds>(current_instant());
        // The account id comes from the newest enrollment body. After two posts the second one's
        // id is reported, while enrollment_bodies() still returns both.
        const json::Value summary{
            {"contract", "corvanthel.device-account.registry-record.v3"},
            {"deviceAccountId", text_member(*json::parse(enrollments.back()), "deviceAccountId")},
            {"actorRegistrationId", context.actor_registration_id},
            {"actorAccountSpaceId", context.account_space_id},
            {"actorAccountSpaceRevision", context.account_space_revision},
            {"actorEndpointId", "aend_local"},
            {"selected", true},
            {"defaultAccount", true},
            {"display", nullptr},
            {"deviceFamilyId", "fam_local"},
            {"enrollmentHosts", json::Value::array()},
            {"appInstances", json::Value::array()},
            {"alignmentState", "aligned"},
            {"updatedAt", rfc3339::format_utc(now)}};
        // The envelope and the record inside share one clock reading: issued at 12:00:00, the
        // assertion expires at 12:04:00, and the record's updatedAt is 12:00:00 as well. The
        // signature is fixed text, not computed from the content.
        return json_answer(
            200, json::Value{{"contract", "corvanthel.actor.account-sync.v1"},
                             {"assertionId", "sync_" + fake_random_hex(8)},
                             {"actorRuntimeId", "actor-hub-local"},
                             {"actorTrustKeyId", "actor-key-local"},
                             {"revision", context.account_space_revision},
                             {"issuedAt", rfc3339::format_utc(now)},
                             {"expiresAt", rfc3339::format_utc(now + std::chrono::seconds(240))},
                             {"record", summary},
                             {"actorSignature", "Ed25519:actor-key-local:sig"}});
    }
};

HubNativeHost::HubNativeHost(LocalRemoteServices& services, ActorAppContext context,
                             HubFirstNativeHost& activations, HubSigningIntents& intents)
    : state_(std::make_shared<State>()) {
    state_->context = std::move(context);
    activations.on_accepted([state = state_](const std::string& public_key) {
        std::lock_guard lock(state->mutex);
        // Replaces the whole host, so a new activation drops the key reference of an earlier
        // binding and has to be bound again.
        state->host = Host{public_key, std::nullopt, "binding_required"};
    });
    intents.on_consumed([state = state_](const LantroveSigningIntent& intent) {
        std::lock_guard lock(state->mutex);
        // Binding applies just to a host that is waiting for it. Other operation kinds, a missing
        // host and a host already ready are passed over, so a repeated binding intent cannot swap
        // the key reference.
        if (intent.operation_kind == "public_key_binding" && state->host &&
            state->host->state == "binding_required") {
            state->host->key_ref = intent.requested_key_ref;
            state->host->state = "ready";
        }
    });
    services.hub_route("GET", std::string(host_state_path),
                       [state = state_](const RecordedRequest&) { return state->read_host(); });
    services.hub_route(
        "GET", std::string(device_account_registry_path),
        [state = state_](const RecordedRequest&) { return state->registry_record(); });
    services.hub_route("POST", std::string(device_account_enrollments_path),
                       [state = state_](const RecordedRequest& request) {
                           std::lock_guard lock(state->mutex);
                           // The body is stored exactly as received, so a test can compare what
                           // the client sent.
                           state->enrollments.push_back(request.body);
                           return json_answer(201, json::Value{{"state", "enrolled"}});
                       });
}

HubNativeHost::~HubNativeHost() = default;

void HubNativeHost::set_host(std::optional<Host> host) {
    // Passing no host makes later reads answer with the absent status.
    std::lock_guard lock(state_->mutex);
    state_->host = std::move(host);
}

std::optional<HubNativeHost::Host> HubNativeHost::host() const {
    return state_->host_now();
}

void HubNativeHost::set_absent_status(int status) {
    std::lock_guard lock(state_->mutex);
    state_->absent_status = status;
}

void HubNativeHost::on_read(std::function<void(std::optional<Host>&)> hook) {
    std::lock_guard lock(state_->mutex);
    state_->read_hook = std::move(hook);
}

const std::string& HubNativeHost::device_id() const {
    // Needs no lock, because the id is not changed after the state is created. The reference stays
    // valid as long as the state lives.
    return state_->device_id;
}

std::size_t HubNativeHost::host_reads() const {
    std::lock_guard lock(state_->mutex);
    return state_->reads;
}

std::vector<std::string> HubNativeHost::enrollment_bodies() const {
    std::lock_guard lock(state_->mutex);
    return state_->enrollments;
}

} // namespace corvanthel::testing
