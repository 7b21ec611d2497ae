/*
 * Answers a status request in one pass: arguments are checked first, then one captured operation
 * supplies the binding, the account context and the clock for everything that follows. The
 * journals are opened under the installed root, one receipt is refreshed if asked for, and only
 * then is the list read. Local checks are repeated between these steps, so an answer is given only
 * if the last one, after the list, still passes. The first step to fail ends the request with its
 * text.
 */
#include "commands/replica_approval/replica_preparation_status.hpp"

#include <memory>
#include <utility>

#include "commands/replica_approval/replica_approval_answers.hpp"
#include "commands/shared/replica_journal_root.hpp"
#include "corvanthel/replica_ceremony/retained_preparations.hpp"

namespace corvanthel::app {

namespace {

// Copies the text into an owned string, which lets the header's string_view constants serve as the
// error of each result type used here.
std::unexpected<std::string> status_failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The hub's current receipt of one retained preparation, recorded in the
// journal; the binding must not move while it is asked for.
SessionResult<void> refresh_preparation_receipt(const ReplicaOperation& operation,
                                                const NativeReplicaJournals& journals,
                                                const ReplicaEnrollmentBinding& binding,
                                                std::string_view role, std::string_view selector) {
    // The selector is resolved in the local journal under this binding and account context, so the
    // hub is asked only about a preparation found there.
    auto lookup = preparation_lookup(journals.ceremony, selector, binding, operation.context(),
                                     operation.now());
    if (!lookup) {
        return status_failure(preparation_unavailable);
    }
    // Stands directly before the hub call, so a failed check ends the refresh with no request
    // sent.
    if (auto checked = operation.check_local(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    if (!operation.client().replica_preparation_receipt(*lookup, binding, operation.now())) {
        return status_failure(preparation_refresh_failed);
    }
    // Reads the binding afresh for the same role, family and lane, because the hub call takes time
    // in which it may have moved.
    auto again =
        operation.binding(role, binding.runtime_family_id, binding.runtime_network_lane_id);
    if (!again) {
        return std::unexpected(std::move(again.error()));
    }
    // The whole binding is compared. A difference fails the command, but the refresh that has just
    // succeeded is not undone.
    if (*again != binding) {
        return status_failure(preparation_binding_changed);
    }
    return {};
}

} // namespace

// `journals_absent` is written only when the journals fail to open; on other paths it keeps its
// value, so the caller must set it beforehand.
SessionResult<json::OrderedValue> replica_preparation_status(
    const ReplicaOperationSources& sources, std::string_view role,
    std::string_view runtime_family_id, std::string_view runtime_network_lane_id,
    const std::optional<std::string>& refresh_operation, bool* journals_absent) {
    // The match is exact: "Source" or an empty role is refused before anything is captured.
    if (role != "source" && role != "target") {
        return status_failure(replica_role_invalid);
    }
    // A malformed selector is refused here, before the capture and before any journal is opened.
    if (refresh_operation) {
        if (auto valid = validate_preparation_selector(*refresh_operation); !valid) {
            return std::unexpected(std::move(valid.error()));
        }
    }
    auto operation = ReplicaOperation::capture(sources);
    if (!operation) {
        return std::unexpected(std::move(operation.error()));
    }
    auto binding = operation->binding(role, runtime_family_id, runtime_network_lane_id);
    if (!binding) {
        return std::unexpected(std::move(binding.error()));
    }
    auto root = installed_replica_root();
    if (!root) {
        return std::unexpected(std::move(root.error()));
    }
    auto journals = open_replica_journals(*root, operation->now());
    if (!journals) {
        if (journals_absent != nullptr) {
            *journals_absent = replica_root_absent(*root);
        }
        return std::unexpected(std::move(journals.error()));
    }
    if (auto checked = operation->check_local(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    if (refresh_operation) {
        // Runs before the list is read, so the summaries are taken after the refresh. A failed
        // refresh ends the command without a list.
        if (auto refreshed = refresh_preparation_receipt(*operation, *journals, *binding, role,
                                                         *refresh_operation);
            !refreshed) {
            return std::unexpected(std::move(refreshed.error()));
        }
    }
    auto summaries =
        preparation_list(journals->ceremony, *binding, operation->context(), operation->now());
    if (!summaries) {
        return status_failure(preparation_list_unavailable);
    }
    // Covers the time spent on the refresh and the list: summaries read while the local state
    // changed are dropped, not answered.
    if (auto checked = operation->check_local(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return preparation_status_answer(*summaries);
}

void bind_replica_preparation_status(CommandBindings& bindings, ReplicaOperationSources sources) {
    // The handler holds a shared pointer to constant sources, so they live as long as the handler
    // or a copy of it does.
    auto shared = std::make_shared<const ReplicaOperationSources>(std::move(sources));
    bindings.bind(
        "native_replica_preparation_status",
        [shared](CommandContext& context, const CommandArguments& arguments) -> CommandOutcome {
            // Starts false on each call, so a failure other than journals that were never
            // initialized is not marked as state.
            bool absent = false;
            CommandOutcome answer = replica_preparation_status(
                *shared, arguments.text("role"), arguments.text("runtimeFamilyId"),
                arguments.text("runtimeNetworkLaneId"), arguments.optional_text("refreshOperation"),
                &absent);
            // The page reads status to learn whether the journals exist: before
            // their first initialization it is told so as ever, and the
            // terminal gets no line asking for a repair nobody needs.
            context.failure_is_state = absent;
            return answer;
        });
}

} // namespace corvanthel::app
