// The broker requests installed applications left at the actor hub for this
// installation's signer: the list the page shows, and the user's decision on
// one of them. A rejection is posted as it is; an acceptance signs the
// request's intent (with the software key, or with the protected host key as
// the one guarded step for a device-native session), has the hub consume it
// and then posts the acceptance.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "commands/session/session_clients.hpp"
#include "commands/web_signin/web_signin_answers.hpp"
#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/device_account_records/broker_queue.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/signing_host/lantrove_signer.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"
#include "corvanthel/signing_intents/signing_result.hpp"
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

struct ApprovalSources {
    // The actor hub client registered for this app instance.
    std::function<SessionResult<ActorBrokerClient>()> client;
    std::function<SessionResult<DesktopLinkedSession>()> linked_session;
    std::function<SessionResult<signing_host::DesktopLantroveSigner>()> software_signer;
    // The installed authority binding's actor keys.
    std::function<SessionResult<TrustedActorKeys>()> trusted_actor_keys;
    // The request's intent signed with the protected host key, the user present.
    std::function<SessionResult<LantroveSigningResult>(const ActorBrokerClient&,
                                                       const BrokerRequest&)>
        protected_sign;
    std::function<rfc3339::Instant()> now;
};

[[nodiscard]] ApprovalSources
installed_approval_sources(std::shared_ptr<const SessionSources> sources);

// Every request the hub lists, in its order and whatever its state.
[[nodiscard]] CommandOutcome pending_approvals(const ApprovalSources& sources);

// null once the decision is posted. The hub's view of the request must name
// `request_id` itself; nothing is posted for a view of another request.
[[nodiscard]] CommandOutcome decide_approval(CommandContext& context, const std::string& request_id,
                                             const std::string& decision,
                                             const ApprovalSources& sources);

void bind_approval_commands(CommandBindings& bindings, ApprovalSources sources);

} // namespace corvanthel::app
