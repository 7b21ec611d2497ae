#include "commands/web_signin/approval_commands.hpp"

#include <memory>
#include <utility>

namespace corvanthel::app {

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

json::OrderedValue approval_body(const Approval& approval) {
    json::OrderedValue body = json::OrderedValue::object();
    body["requestId"] = approval.request_id;
    body["intentId"] = approval.intent_id;
    body["appName"] = approval.app_name;
    body["title"] = approval.title;
    body["effect"] = approval.effect;
    body["risk"] = approval.risk;
    body["state"] = approval.state;
    return body;
}

CommandOutcome pending_approvals(const ApprovalSources& sources) {
    auto client = sources.client();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    auto reply = client->send("GET", broker_requests_path());
    if (!reply) {
        return std::unexpected(error_text(reply.error()));
    }
    auto requests = read_broker_requests(*reply);
    if (!requests) {
        return std::unexpected(
            error_text(DesktopCoreError::invalid_actor_hub_contract(requests.error().message)));
    }
    json::OrderedValue list = json::OrderedValue::array();
    for (auto& request : *requests) {
        list.push_back(approval_body(approval(std::move(request))));
    }
    return json::to_value(list);
}

void bind_approval_commands(CommandBindings& bindings, ApprovalSources sources) {
    auto shared = std::make_shared<const ApprovalSources>(std::move(sources));
    bindings.bind("pending_approvals", [shared](CommandContext&, const CommandArguments&) {
        return pending_approvals(*shared);
    });
}

} // namespace corvanthel::app
