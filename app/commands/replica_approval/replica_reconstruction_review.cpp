/*
 * Obtains a verified reconstruction summary for one selected preparation on the target side. The
 * selection is validated, the account and binding are fixed, and the preparation is looked up in
 * the local journal before the hub is asked. After the hub's reply the binding is read again and
 * compared, and the account is checked once more, so a summary is answered only if both still
 * hold. The bound command then turns the summary's text into JSON.
 */
#include "commands/replica_approval/replica_reconstruction_review.hpp"

#include <memory>
#include <utility>

#include "commands/shared/replica_journal_root.hpp"
#include "corvanthel/replica_ceremony/retained_preparations.hpp"
#include "corvanthel/replica_enrollment/replica_model.hpp"

namespace corvanthel::app {

namespace {

// Both binding reads use this one role, so the comparison after the hub call sets like against
// like.
constexpr std::string_view review_role = "target";

std::unexpected<std::string> review_failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

} // namespace

SessionResult<ReconstructionSummary>
replica_reconstruction_review(const ReplicaOperationSources& sources,
                              const ReplicaReconstructionSelection& selection) {
    if (auto valid = validate_reconstruction_selection(selection); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    auto operation = ReplicaOperation::capture(sources);
    if (!operation) {
        return std::unexpected(std::move(operation.error()));
    }
    // Run three times: after the capture, before the hub call and before the answer. Each run
    // tests the operation against the account the selection names, so a change between the steps
    // is noticed.
    const auto require_account = [&]() {
        return operation->require_selected_account(selection.expected_device_account);
    };
    if (auto selected = require_account(); !selected) {
        return std::unexpected(std::move(selected.error()));
    }
    auto binding = operation->binding(review_role, selection.runtime_family_id,
                                      selection.runtime_network_lane_id);
    if (!binding) {
        return std::unexpected(std::move(binding.error()));
    }
    auto root = installed_replica_root();
    if (!root) {
        return std::unexpected(std::move(root.error()));
    }
    auto journals = open_replica_journals(*root, operation->now());
    if (!journals) {
        return std::unexpected(std::move(journals.error()));
    }
    // The selected preparation must be found in the journal under the present binding and account
    // context. The hub call needs this lookup, so a miss ends the review before any request.
    auto lookup = preparation_lookup(journals->ceremony, selection.operation, *binding,
                                     operation->context(), operation->now());
    if (!lookup) {
        return review_failure(reconstruction_target_unavailable);
    }
    if (auto selected = require_account(); !selected) {
        return std::unexpected(std::move(selected.error()));
    }
    const StrictReplicaEnrollmentModel model;
    // The lookup, the binding, both digests and the sequence limit go in together. Whatever goes
    // wrong in the exchange, the caller gets the one fixed text and not the underlying reason.
    auto review = operation->client().exchange_reconstruction_review(
        model, *lookup, *binding, selection.descriptor_digest, selection.manifest_digest,
        selection.through_sequence, operation->now());
    if (!review) {
        return review_failure(reconstruction_unverified);
    }
    // Asks again with the same role, family and lane, since the first binding may be out of date
    // once the hub has replied.
    auto again = operation->binding(review_role, selection.runtime_family_id,
                                    selection.runtime_network_lane_id);
    if (!again) {
        return std::unexpected(std::move(again.error()));
    }
    if (*again != *binding) {
        return review_failure(reconstruction_binding_changed);
    }
    // The last step before the answer: a summary fetched for one account is not handed out after
    // another has been selected.
    if (auto selected = require_account(); !selected) {
        return std::unexpected(std::move(selected.error()));
    }
    return std::move(*review);
}

void bind_replica_reconstruction_review(CommandBindings& bindings,
                                        ReplicaOperationSources sources) {
    auto shared = std::make_shared<const ReplicaOperationSources>(std::move(sources));
    bindings.bind("native_replica_reconstruction_review",
                  [shared](CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
                      auto summary = replica_reconstruction_review(
                          *shared, arguments.record<ReplicaReconstructionSelection>("selection"));
                      if (!summary) {
                          return std::unexpected(std::move(summary.error()));
                      }
                      // The summary supplies its answer as text. Parsing into an ordered value
                      // keeps the member order of that text, and text that does not parse is
                      // reported as unverified, not passed on.
                      auto answer = json::parse_ordered(summary->answer());
                      if (!answer) {
                          return std::unexpected(std::string(reconstruction_unverified));
                      }
                      return std::move(*answer);
                  });
}

} // namespace corvanthel::app
