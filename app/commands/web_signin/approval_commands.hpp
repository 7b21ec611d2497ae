// The broker requests installed applications left at the actor hub for this
// installation's signer, as the page lists them for the user to decide.
#pragma once

#include <functional>
#include <string>

#include "commands/session/session_clients.hpp"
#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/device_account_records/broker_queue.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

// What the page shows of one request; the four fixed texts are the same for each.
struct Approval {
    std::string request_id;
    std::string intent_id;
    std::string app_name;
    std::string title;
    std::string effect;
    std::string risk;
    std::string state;
};

[[nodiscard]] Approval approval(BrokerRequest request);
// The members in declaration order.
[[nodiscard]] json::OrderedValue approval_body(const Approval& approval);

struct ApprovalSources {
    // The actor hub client of the current linked session.
    std::function<SessionResult<ActorBrokerClient>()> client;
};

// Every request the hub lists, in its order and whatever its state.
[[nodiscard]] CommandOutcome pending_approvals(const ApprovalSources& sources);

void bind_approval_commands(CommandBindings& bindings, ApprovalSources sources);

} // namespace corvanthel::app
