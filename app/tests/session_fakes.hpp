// An account service that answers by operation from a small script, and session
// sources over it, for the session command tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/shared/session_clients.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app::testing {

// Replaces the account service and the other session sources with in-memory ones, so a test can
// script the answers and inspect what was asked. FakeSessionSources hands the commands its
// ScriptedAccountService, or a transport placed in front of it, along with a binding and stores
// held as plain fields. A request reaching exchange is recorded, refused if a failure is set, and
// otherwise answered by its operation name, partly from fields that earlier requests changed.
// Tests set the fields first, dispatch, and read the recorded requests after the command has
// answered, an order dispatch_and_wait provides.
inline json::Value protocol_answer() {
    return json::parse(R"({"result":"protocol","payload":{
        "contract":"corvanthel.desktop.account-service.ipc.v3","protocolVersion":3,
        "minimumClientVersion":3,"registryContract":"corvanthel.device-account.registry-record.v3",
        "capabilities":["account_discovery","app_bootstrap_delivery","app_bootstrap_coordination",
        "fresh_identity_logical_credential_slot"],"lantrovePosture":"not_lantrove_host"}})")
        .value();
}

// One summary of the account list; `selected` and `aligned` vary per case.
inline json::Value account_summary(std::string_view id, bool selected, bool aligned,
                                   std::string_view registration = "areg_1") {
    // The text holds the fixed part of the record; the four fields assigned below replace what it
    // says for them, so `selected` being true here has no effect on the result.
    auto summary =
        json::parse(
            R"({"contract":"corvanthel.device-account.registry-record.v3","deviceAccountId":"",
            "actorRegistrationId":"","actorAccountSpaceId":"as_space-1",
            "actorAccountSpaceRevision":7,"actorEndpointId":"aend_1","selected":true,
            "defaultAccount":true,"display":null,"deviceFamilyId":"fam_1","enrollmentHosts":[],
            "appInstances":[],"alignmentState":"aligned","updatedAt":"2024-05-01T10:00:00Z"})")
            .value();
    summary["deviceAccountId"] = std::string(id);
    summary["actorRegistrationId"] = std::string(registration);
    summary["selected"] = selected;
    summary["alignmentState"] = aligned ? "aligned" : "pending";
    return summary;
}

// The refusal text of `outcome`, or "succeeded" when it holds a value, so a
// test compares a wrong success with its expected refusal instead of reading
// an error that is not there.
template <typename T> std::string refusal_of(const std::expected<T, std::string>& outcome) {
    return outcome ? std::string("succeeded") : outcome.error();
}

// One call through the dispatcher, answered before this returns.
inline CommandOutcome dispatch_and_wait(Dispatcher& dispatcher, std::string name,
                                        json::Value arguments = json::Value::object()) {
    // The callback holds this local promise by reference, so the function must not return while a
    // known command can still reply; waiting on the future below keeps the promise alive until
    // then.
    std::promise<CommandOutcome> replied;
    auto answer = replied.get_future();
    if (!dispatcher.dispatch(
            {std::move(name), std::move(arguments), {"main"}, [&](const CommandOutcome& o) {
                 replied.set_value(o);
             }})) {
        // No command took the name, so nothing will fulfil the promise and waiting for it would
        // never end.
        return std::unexpected(std::string("not a command"));
    }
    return answer.get();
}

// One lock guards the script and the recorded requests, so commands may call from several threads.
// The fields are public: a test that touches them while a command is still running has to take
// `mutex` itself, or use count.
class ScriptedAccountService final : public AccountServiceTransport {
  public:
    std::expected<json::Value, std::string> exchange(json::Value request) override {
        const auto operation = request.value("operation", std::string());
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            // Recorded ahead of the failure check, so count includes refused requests. A set
            // `failure` refuses every operation until the test clears it.
            operations.push_back(operation);
            if (failure) {
                return std::unexpected(*failure);
            }
            if (operation == "list_accounts") {
                // Copied under the lock but called after its release. The mutex is not recursive,
                // so a hook run under it would deadlock on calling count or sending a request of
                // its own.
                hook = on_list;
            }
        }
        if (hook) {
            hook();
        }
        // Locked again after the hook, so the answer is built from the state the hook leaves: if
        // it replaces `accounts`, this same answer carries the new list.
        std::lock_guard lock(mutex);
        json::Value answer = json::Value::object();
        if (operation == "negotiate") {
            return protocol_answer();
        }
        if (operation == "describe_caller") {
            answer["result"] = "caller";
            answer["payload"] = {{"platform", caller.platform},
                                 {"applicationId", caller.application_id},
                                 {"appInstanceId", caller.app_instance_id},
                                 {"signerIdentity", caller.signer_identity}};
        } else if (operation == "list_accounts") {
            answer["result"] = "accounts";
            answer["payload"] = accounts;
        } else if (operation == "bootstrap_disposition") {
            answer["result"] = "bootstrap_disposition";
            answer["payload"] = {{"state", disposition.state},
                                 {"deviceAccountId", disposition.device_account_id},
                                 {"sourceAppInstanceId", disposition.source_app_instance_id}};
        } else if (operation == "begin_bootstrap") {
            // Stored before the id is formed, so the size already counts this request: the first
            // gets lbr_1, the second lbr_2.
            begun.push_back(request["payload"]);
            const auto& p = request["payload"];
            answer["result"] = "bootstrap_request";
            // The key, challenge hash, families and times are echoed from the request, while the
            // target fields come from `caller`, so this answer agrees with describe_caller unless
            // a test changes `caller` in between.
            answer["payload"] = {{"contract", "corvanthel.device-account.bootstrap-request.v1"},
                                 {"requestId", "lbr_" + std::to_string(begun.size())},
                                 {"deviceAccountId", p["deviceAccountId"]},
                                 {"enrollmentId", "denr_1"},
                                 {"sourceAppInstanceId", ""},
                                 {"targetProductId", "corvanthel"},
                                 {"targetPlatform", caller.platform},
                                 {"targetApplicationId", caller.application_id},
                                 {"targetAppInstanceId", caller.app_instance_id},
                                 {"targetSignerIdentity", caller.signer_identity},
                                 {"targetPublicKey", p["targetPublicKey"]},
                                 {"challengeHash", p["challengeHash"]},
                                 {"runtimeFamilies", p["runtimeFamilies"]},
                                 {"state", "pending"},
                                 {"createdAt", p["now"]},
                                 {"expiresAt", p["expiresAt"]}};
        } else if (operation == "synchronize_actor_account") {
            // The service adopts the hub's record as the selected account.
            json::Value record = request["payload"]["assertion"]["record"];
            record["selected"] = true;
            // Replaces the whole list: accounts scripted earlier are gone, and a later
            // list_accounts returns just this record.
            accounts = json::Value::array({record});
            answer["result"] = "updated";
        } else if (operation == "deliver_ready_bootstrap") {
            // Noted before the check for a grant, so attempts that end in grant_unavailable leave
            // their time here too.
            delivery_times.push_back(request["payload"]["now"]);
            if (!delivery) {
                return std::unexpected(std::string("grant_unavailable"));
            }
            answer["result"] = "bootstrap_delivery";
            answer["payload"] = *delivery;
        } else if (operation.find("fresh_identity") != std::string::npos && slot) {
            // Any operation whose name contains fresh_identity comes here while `slot` is set. The
            // result of `slot_for` is sent in place of the slot, not merged into it, so it must be
            // the complete payload.
            slot_requests.push_back(request);
            answer["result"] = "fresh_identity_credential_slot";
            answer["payload"] = slot_for ? slot_for(operation, *slot) : *slot;
        } else if (operation == "select_account") {
            selections.push_back(request["payload"]);
            // The scripted word is sent as it stands, and only "accounts" adds a payload, an empty
            // list. `accounts` is not touched, so a selection here does not change what
            // list_accounts returns.
            answer["result"] = select_answer;
            if (select_answer == "accounts") {
                answer["payload"] = json::Value::array();
            }
        } else {
            return std::unexpected("no answer scripted for " + operation);
        }
        return answer;
    }

    [[nodiscard]] std::size_t count(std::string_view operation) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count(operations.begin(), operations.end(), operation));
    }

    std::mutex mutex;
    std::vector<std::string> operations;
    std::optional<std::string> failure;
    json::Value accounts = json::Value::array();
    LocalApplicationIdentity caller{std::string(host_platform_word),
                                    std::string(desktop_application_id), "desktop-instance-0001",
                                    "team.signer"};
    std::vector<json::Value> selections;
    std::vector<json::Value> begun;
    // What deliver_ready_bootstrap hands over; none answers as the service does
    // when no grant is ready.
    std::optional<json::Value> delivery;
    std::vector<json::Value> delivery_times;
    std::string select_answer = "updated";
    AccountBootstrapDisposition disposition{"device_native_start_available", "", ""};
    // Runs outside the lock before the account list is answered.
    std::function<void()> on_list;
    // The logical credential slot the four slot requests answer, as it is or as
    // `slot_for` turns it for the request's operation; none leaves them unscripted.
    std::optional<json::Value> slot;
    std::function<json::Value(const std::string&, const json::Value&)> slot_for;
    std::vector<json::Value> slot_requests;
};

// The commands hold their sources as a pointer to const, so the overrides are const and a test
// changes the fields through its own non-const handle. The overrides read the fields on each call,
// so a change made between two commands takes effect.
class FakeSessionSources final : public SessionSources {
  public:
    FakeSessionSources() {
        binding.actor = {"https://actor.example", "realm-main", "runtime-1", "key-1"};
        binding.vidudovu = {"https://vidudovu.example", "realm-main", "runtime-v", "receipt-1"};
    }

    std::expected<VerifiedAuthorityBinding, std::string> authority_binding() const override {
        if (binding_failure) {
            return std::unexpected(*binding_failure);
        }
        return binding;
    }
    std::expected<Url, std::string>
    discovered_service_url(std::string_view service,
                           std::string_view expected_origin) const override {
        // Any service name other than "actor" uses the vidudovu replacement. With no replacement
        // set, the expected origin itself comes back, so discovery agrees with the binding; with
        // one set, that URL is returned whatever origin was expected.
        const auto& replaced = service == "actor" ? discovered_actor : discovered_vidudovu;
        auto parsed = Url::parse(replaced.value_or(std::string(expected_origin)));
        if (!parsed) {
            return std::unexpected(std::string("unparsable discovered URL"));
        }
        return std::move(*parsed);
    }
    std::expected<std::shared_ptr<AccountServiceTransport>, std::string>
    account_service_transport() const override {
        // Once `front` is set, `service` records just what `front` passes on, so its counts show
        // the requests that got through, not those the commands sent.
        if (front) {
            return front;
        }
        return service;
    }
    std::expected<std::optional<AuthorityTransitionRoute>, std::string>
    transition_route(const DesktopLinkedSession&) const override {
        return route;
    }
    CredentialStore store() const override { return store_; }
    TrustRoots trust() const override { return trust_; }
    // Each call returns the same object, so commands over one instance share their reads, while a
    // second FakeSessionSources starts with its own.
    std::shared_ptr<AccountServiceReadSharing> account_reads() const override { return reads; }
    std::shared_ptr<ActorHubReadSharing> hub_reads() const override { return hub_shared; }
    std::expected<DesktopLinkedSession, DesktopCoreError>
    stored_refreshable_session(std::string_view,
                               const VerifiedApplicationIdentity&) const override {
        return refreshable;
    }
    std::expected<void, DesktopCoreError> renew_session(const Url& vidudovu_url,
                                                        const DesktopLinkedSession&,
                                                        const DeviceAccountClient&) const override {
        // Counted before the failure is returned, so `renewals` includes attempts that
        // `renew_failure` refuses.
        ++renewals;
        renewed_at = vidudovu_url.href();
        if (renew_failure) {
            return std::unexpected(*renew_failure);
        }
        return {};
    }

    VerifiedAuthorityBinding binding;
    std::optional<std::string> binding_failure;
    std::optional<std::string> discovered_actor;
    std::optional<std::string> discovered_vidudovu;
    std::shared_ptr<ScriptedAccountService> service = std::make_shared<ScriptedAccountService>();
    // What carries the requests to `service` when it is not called directly.
    std::shared_ptr<AccountServiceTransport> front;
    // This service's reads, shared as the installed service's are.
    std::shared_ptr<AccountServiceReadSharing> reads =
        std::make_shared<AccountServiceReadSharing>();
    std::shared_ptr<ActorHubReadSharing> hub_shared = std::make_shared<ActorHubReadSharing>();
    std::optional<AuthorityTransitionRoute> route;
    CredentialStore store_ = CredentialStore::in_memory();
    TrustRoots trust_;
    std::expected<DesktopLinkedSession, DesktopCoreError> refreshable =
        std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidStoredSession));
    std::optional<DesktopCoreError> renew_failure;
    mutable std::atomic<int> renewals = 0;
    mutable std::string renewed_at;
};

} // namespace corvanthel::app::testing
