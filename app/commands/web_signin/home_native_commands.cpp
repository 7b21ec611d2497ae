/*
 * Answers two commands that work on two guarded slots, the pending broker activation and the
 * claimed operation. Claiming copies the activation's request id, answers from the local slot if
 * that id is already held, and otherwise claims at the hub, reads the activation again and stores
 * the claim. Completing starts from the stored claim, so a claim must have succeeded first, and it
 * empties the slots once the hub has agreed.
 */
#include "commands/web_signin/home_native_commands.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "corvanthel/actor_hub/home_native_operation.hpp"

namespace corvanthel::app {

namespace {

std::unexpected<std::string> home_native_failed(std::string_view message) {
    return std::unexpected(std::string(message));
}

using ClaimSlot = std::optional<ClaimedHomeNativeOperation>;

json::OrderedValue home_activation_answer(HomeNativeLantroveOperation operation) {
    return json::OrderedValue{{"operation", std::string(wire_name(operation))},
                              {"destination", std::string(destination(operation))}};
}

// The outer failure means the state could not be entered; an empty inner optional means nothing is
// pending. The lambda returns a copy, so callers work on it outside the lock.
SessionResult<std::optional<BrokerActivation>> activation_copy(PendingBrokerActivation& pending) {
    auto copied = pending.with([](std::optional<BrokerActivation>& held) { return held; });
    if (!copied) {
        return home_native_failed(home_activation_unavailable);
    }
    return std::move(*copied);
}

} // namespace

CommandOutcome claim_home_native_operation_activation(PendingBrokerActivation& pending,
                                                      PendingHomeNativeOperation& claimed,
                                                      const WebSigninSources& sources) {
    auto activation = activation_copy(pending);
    if (!activation) {
        return std::unexpected(std::move(activation.error()));
    }
    if (!*activation) {
        return nullptr;
    }
    const std::string request_id = (*activation)->request_id();

    enum class Held : std::uint8_t { None, Same, Other };
    // The claim is copied out with the verdict, so the Same case can answer without entering the
    // state again. The return type is spelled out because braced returns cannot be deduced.
    auto held = claimed.with([&](ClaimSlot& slot) -> std::pair<Held, ClaimSlot> {
        if (!slot) {
            return {Held::None, std::nullopt};
        }
        return {slot->request_id == request_id ? Held::Same : Held::Other, slot};
    });
    if (!held) {
        return home_native_failed(home_claim_unavailable);
    }
    // Repeating the command for the same activation gives the same answer without asking the hub
    // again.
    if (held->first == Held::Same) {
        return home_activation_answer(held->second->operation);
    }
    if (held->first == Held::Other) {
        return home_native_failed(home_claimed_for_another);
    }

    auto client = registered_hub_client(sources);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    auto request = client->claim_home_native_operation(request_id, sources.now());
    if (!request) {
        return std::unexpected(error_text(request.error()));
    }
    const ClaimedHomeNativeOperation claim{request_id, request->operation_kind};

    auto still = activation_copy(pending);
    if (!still) {
        return std::unexpected(std::move(still.error()));
    }
    // The activation may have been cleared or replaced during the hub call. If r1 was claimed and
    // r2 is now pending, the command fails and r1 is not stored locally.
    if (!*still || (*still)->request_id() != request_id) {
        return home_native_failed(home_pending_changed);
    }

    auto stored = claimed.with([&](ClaimSlot& slot) {
        if (!slot) {
            slot = claim;
            return true;
        }
        // Two calls for one activation can both reach this point. The later one finds an equal
        // claim and succeeds too; a different claim is kept and makes this call fail.
        return *slot == claim;
    });
    if (!stored) {
        return home_native_failed(home_claim_unavailable);
    }
    if (!*stored) {
        return home_native_failed(home_claim_lost);
    }
    return home_activation_answer(claim.operation);
}

CommandOutcome complete_home_native_operation_activation(PendingBrokerActivation& pending,
                                                         PendingHomeNativeOperation& claimed,
                                                         const WebSigninSources& sources) {
    auto copied = claimed.with([](ClaimSlot& slot) { return slot; });
    if (!copied) {
        return home_native_failed(home_claim_unavailable);
    }
    if (!*copied) {
        return home_native_failed(home_nothing_opened);
    }
    const ClaimedHomeNativeOperation claim = **copied;

    auto client = registered_hub_client(sources);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    // The hub is told before either slot is touched, so a failed call leaves the claim in place
    // and the command can be repeated.
    if (auto completed = client->complete_home_native_operation(claim); !completed) {
        return std::unexpected(error_text(completed.error()));
    }

    // Only what is unchanged since the copy is cleared; a newer value stays.
    if (!claimed.with([&](ClaimSlot& slot) {
            // An empty slot compares unequal to the claim, so one that was cleared in the meantime
            // is not an error.
            if (slot == claim) {
                slot.reset();
            }
        })) {
        return home_native_failed(home_claim_unavailable);
    }
    // The claim is already cleared at this point. If this state cannot be entered, the command
    // reports failure although the hub call succeeded.
    if (!pending.with([&](std::optional<BrokerActivation>& held) {
            if (held && held->request_id() == claim.request_id) {
                held.reset();
            }
        })) {
        return home_native_failed(home_activation_unavailable);
    }
    return json::OrderedValue{{"operation", std::string(wire_name(claim.operation))},
                              {"state", "consumed"}};
}

void bind_home_native_commands(CommandBindings& bindings, WebSigninCommandSources shared) {
    bindings.bind("claim_home_native_operation_activation", [shared](CommandContext& context,
                                                                     const CommandArguments&) {
        return claim_home_native_operation_activation(
            context.state.broker_activation, context.state.home_native_operation, *shared());
    });
    bindings.bind("complete_home_native_operation_activation", [shared](CommandContext& context,
                                                                        const CommandArguments&) {
        return complete_home_native_operation_activation(
            context.state.broker_activation, context.state.home_native_operation, *shared());
    });
}

} // namespace corvanthel::app
