/*
 * Lists the broker requests held at the hub and carries a decision on one of them back to it. A
 * decision fetches the hub's view of the request, then either posts a rejection or takes one of
 * two signing paths, picked by the linked session's provider. Both paths sign, consume, check the
 * confirmation and accept, in that order, and stop at the first failure, so no acceptance is
 * posted for an intent whose consumption was not confirmed.
 */
#include "commands/web_signin/approval_commands.hpp"

#include <memory>
#include <utility>

#include "corvanthel/actor_hub/hub_signing_intents.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/signing_intents/consumed_intent.hpp"

namespace corvanthel::app {

namespace {

constexpr std::string_view approval_device_native = "device_native";
constexpr std::string_view request_id_refused =
    "invalid args `requestId` for command `decide_approval`: not an identifier";

std::unexpected<std::string> approval_failed(std::string_view message) {
    return std::unexpected(std::string(message));
}

// Takes the whole result so that one helper serves hub calls of different value types. It reads
// the error, so it may be used only on a result that failed.
template <class T>
std::unexpected<std::string> approval_hub_failed(const std::expected<T, DesktopCoreError>& r) {
    return std::unexpected(error_text(r.error()));
}

// The hub confirmed consuming exactly this request's intent.
bool approval_consumption_confirmed(const ConsumedSigningIntent& consumed,
                                    const BrokerRequest& request) {
    // Both parts must match: a reply that says consumed but carries the reference of another
    // intent counts as unconfirmed.
    return consumed.state == "consumed" &&
           consumed.signed_result_ref == signed_result_ref_for(request.intent_id);
}

SessionResult<void> post_approval_rejection(const ActorBrokerClient& client,
                                            const BrokerRequest& request) {
    auto path = broker_request_decision_path(request.request_id);
    if (!path) {
        return approval_hub_failed(path);
    }
    const json::Value body{{"intentId", request.intent_id}, {"state", "rejected"}};
    // The decoded value is dropped, but decoding still matters: a reply that does not decode makes
    // the rejection fail instead of passing as posted.
    auto result = decode_hub_reply(client.send("POST", *path, body),
                                   [](const json::Value& v) { return read_broker_result(v); });
    if (!result) {
        return approval_hub_failed(result);
    }
    return {};
}

SessionResult<void> accept_with_software_signer(const ActorBrokerClient& client,
                                                const BrokerRequest& request,
                                                const WebSigninSources& sources) {
    auto signer = sources.software_signer();
    if (!signer) {
        return std::unexpected(std::move(signer.error()));
    }
    auto intent = client.signing_intent(request.intent_id);
    if (!intent) {
        return approval_hub_failed(intent);
    }
    auto keys = sources.trusted_actor_keys();
    if (!keys) {
        return std::unexpected(std::move(keys.error()));
    }
    // The intent came from the hub, so it is checked against the client's context, the request,
    // the actor keys and the current time before the key is used on it.
    if (auto valid =
            corvanthel::validate(*intent, client.context(), &request, *keys, sources.now());
        !valid) {
        return approval_hub_failed(valid);
    }
    // All three must hold. An intent that passed validation but asks for another key, another
    // operation or another runtime family stops here, before anything is signed.
    if (intent->operation_kind != "runtime_signin" ||
        intent->requested_key_ref != signer->key_ref() ||
        intent->network_context.runtime_family_id != "palavorin") {
        return approval_failed(approval_signer_mismatch);
    }
    auto result = signer->sign(*intent);
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    // From this call on the hub's state may have changed: a failure in a later step can leave the
    // intent consumed with no acceptance posted.
    auto consumed = client.consume_signing_intent(*result);
    if (!consumed) {
        return approval_hub_failed(consumed);
    }
    if (!approval_consumption_confirmed(*consumed, request)) {
        return approval_failed(approval_consumption_unconfirmed);
    }
    if (auto accepted = client.accept_consumed_intent(request); !accepted) {
        return approval_hub_failed(accepted);
    }
    return {};
}

// The protected approval task, run while NATIVE_ACCOUNT_CEREMONY is held.
SessionResult<void> accept_with_protected_signer(const ActorBrokerClient& client,
                                                 const BrokerRequest& request,
                                                 const WebSigninSources& sources) {
    // The sources return a finished signature and the intent itself is not seen here, so the
    // confirmation below rests on the request's intent id alone.
    auto result = sources.sign_request(client, request);
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    auto consumed = client.consume_signing_intent(*result);
    if (!consumed) {
        return approval_hub_failed(consumed);
    }
    if (!approval_consumption_confirmed(*consumed, request)) {
        return approval_failed(protected_consumption_unconfirmed);
    }
    if (auto accepted = client.accept_consumed_intent(request); !accepted) {
        return approval_hub_failed(accepted);
    }
    return {};
}

} // namespace

// Taking the request by value lets a caller that is done with it move its strings through without
// copying them.
Approval approval(BrokerRequest request) {
    return {
        .request_id = std::move(request.request_id),
        .intent_id = std::move(request.intent_id),
        .app_name = "Palavorin",
        .title = "Sign in to Palavorin",
        .effect = "Allow the verified Palavorin app to use this Lantrove.",
        .risk = "medium",
        .state = std::move(request.state),
    };
}

CommandOutcome pending_approvals(const WebSigninSources& sources) {
    auto client = registered_hub_client(sources);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    auto reply = client->send("GET", broker_requests_path());
    if (!reply) {
        return std::unexpected(error_text(reply.error()));
    }
    auto requests = read_broker_requests(*reply);
    if (!requests) {
        // A reply that arrived but cannot be read as a list is reported as a contract error, apart
        // from the failed send above.
        return std::unexpected(
            error_text(DesktopCoreError::invalid_actor_hub_contract(requests.error().message)));
    }
    json::OrderedValue list = json::OrderedValue::array();
    // Each request is moved into its answer, so the elements are spent after the loop. No requests
    // give an empty array, not null.
    for (auto& request : *requests) {
        list.push_back(approval_body(approval(std::move(request))));
    }
    return list;
}

CommandOutcome decide_approval(CommandContext& context, const std::string& request_id,
                               const std::string& decision, const WebSigninSources& sources) {
    // The id goes into the request's path: anything but an identifier is the
    // caller's argument, refused before anything is sent.
    if (!is_identifier(request_id)) {
        // In the dispatcher's frame for a refused argument.
        return std::unexpected(std::string(request_id_refused));
    }
    auto client = registered_hub_client(sources);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    auto request = client->host_request(request_id);
    if (!request) {
        return approval_hub_failed(request);
    }
    // A view of another request must not receive this decision.
    if (request->request_id != request_id) {
        return std::unexpected(
            error_text(DesktopCoreError(DesktopCoreError::Kind::InvalidSigningIntent)));
    }
    // A rejection needs neither the linked session nor a signer, so it is settled before either is
    // asked for.
    if (decision == "rejected") {
        if (auto posted = post_approval_rejection(*client, *request); !posted) {
            return std::unexpected(std::move(posted.error()));
        }
        return nullptr;
    }
    // The word is compared exactly and only after the hub was asked for the request: "Accepted"
    // with a capital costs that fetch, then fails here with nothing signed or posted.
    if (decision != "accepted") {
        return approval_failed(approval_decision_invalid);
    }
    // The inner block ends the session's lifetime before signing begins; only this flag outlives
    // it.
    bool device_native = false;
    {
        auto session = sources.linked_session();
        if (!session) {
            return std::unexpected(std::move(session.error()));
        }
        device_native = session->auth_provider == approval_device_native;
    }
    SessionResult<void> accepted;
    if (device_native) {
        // The task captures by reference and uses this function's locals, so it has to finish
        // before the call returns.
        accepted = run_guarded_step(
            context,
            [&]() -> SessionResult<void> {
                return accept_with_protected_signer(*client, *request, sources);
            },
            protected_signing_task_failed);
    } else {
        accepted = accept_with_software_signer(*client, *request, sources);
    }
    if (!accepted) {
        return std::unexpected(std::move(accepted.error()));
    }
    return nullptr;
}

// Each lambda keeps its own copy of shared and calls it when the command runs, so the sources are
// obtained for each call and not at binding time.
void bind_approval_commands(CommandBindings& bindings, WebSigninCommandSources shared) {
    bindings.bind("pending_approvals", [shared](CommandContext&, const CommandArguments&) {
        return pending_approvals(*shared());
    });
    bindings.bind("decide_approval",
                  [shared](CommandContext& context, const CommandArguments& arguments) {
                      return decide_approval(context, arguments.text("requestId"),
                                             arguments.text("decision"), *shared());
                  });
}

} // namespace corvanthel::app
