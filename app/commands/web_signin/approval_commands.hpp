// The broker requests installed applications left at the actor hub for this
// installation's signer: the list the page shows, and the user's decision on
// one of them. A rejection is posted as it is; an acceptance signs the
// request's intent (with the software key, or with the protected host key as
// the one guarded step for a device-native session), has the hub consume it
// and then posts the acceptance.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commands/web_signin/web_signin_answers.hpp"
#include "commands/web_signin/web_signin_sources.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

inline constexpr std::string_view approval_decision_invalid =
    "decision must be accepted or rejected";
inline constexpr std::string_view approval_signer_mismatch =
    "actor intent does not match this Lantrove signer or runtime";
inline constexpr std::string_view approval_consumption_unconfirmed =
    "actor did not confirm exact-intent consumption";
inline constexpr std::string_view protected_consumption_unconfirmed =
    "Actor did not confirm exact protected-intent consumption.";
inline constexpr std::string_view protected_signing_task_failed = "Protected signing task failed.";

// What the page shows of one request; the four fixed texts are the same for each.
[[nodiscard]] Approval approval(BrokerRequest request);

// Every request the hub lists, in its order and whatever its state.
[[nodiscard]] CommandOutcome pending_approvals(const WebSigninSources& sources);

// null once the decision is posted. The hub's view of the request must name
// `request_id` itself; nothing is posted for a view of another request.
[[nodiscard]] CommandOutcome decide_approval(CommandContext& context, const std::string& request_id,
                                             const std::string& decision,
                                             const WebSigninSources& sources);

void bind_approval_commands(CommandBindings& bindings, WebSigninCommandSources sources);

} // namespace corvanthel::app
