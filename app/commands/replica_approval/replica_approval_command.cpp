/*
 * Carries out one replica approval request: issue, resume, list, approve or cancel a signing
 * ceremony. A call checks the request, captures an operation, obtains the hub's binding for the
 * selected account, opens the journals and runs the chosen action over one frame of references.
 * The binding is fetched again after a successful action and must equal the first, or the answer
 * is withheld. Within the actions, consent, review and intent are compared repeatedly, since
 * account, pairing or hub state may change between steps. Detailed reasons travel inward as text,
 * and the bound command replaces nearly all of them with one fixed sentence.
 */
#include "commands/replica_approval/replica_approval_command.hpp"

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/shared/replica_clock.hpp"
#include "commands/shared/replica_journal_root.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/replica_enrollment/replica_model.hpp"
#include "corvanthel/replica_peer_consent/peer_consent_journal.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"

namespace corvanthel::app {

namespace {

// The signing intent's operation kind must equal this exactly, so an intent issued for another
// kind of operation is not accepted.
constexpr std::string_view approval_intent_kind = "replica_enrollment";

// The detail of a failed step; the command answers only the fixed sentence.
std::unexpected<std::string> approval_refused(std::string_view why) {
    return std::unexpected(std::string(why));
}

// Turns a condition into a result, so a chain of comparisons can end in a single return. The
// reason is used only when the condition is false.
SessionResult<void> approval_require(bool holds, std::string_view why) {
    if (!holds) {
        return approval_refused(why);
    }
    return {};
}

// Brings a core library result into this file's error type: the error becomes text and the value
// is moved out.
template <class T> SessionResult<T> approval_core(std::expected<T, DesktopCoreError> result) {
    if (!result) {
        return std::unexpected(error_text(result.error()));
    }
    // A void result has no value to move, so success is returned as an empty result; the other
    // branch would not compile for void.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// Everything one call works with, captured at its start.
struct ApprovalFrame {
    // Apart from the account view, all members are references. The frame owns nothing, so what it
    // is built from must outlive every use of it, and it must not be stored beyond the call.
    const ReplicaOperation& operation;
    const NativeReplicaJournals& journals;
    const ApprovalRequest& request;
    std::string_view expected_account;
    const ReplicaEnrollmentBinding& binding;
};

// The hub's binding for the scope, between two local checks of the selected account.
SessionResult<ReplicaEnrollmentBinding>
checked_binding(const ReplicaOperation& operation, const ApprovalScope& scope,
                std::string_view expected_account,
                ReplicaOperation::LocalCheck first = ReplicaOperation::LocalCheck::Run) {
    // The last argument lets a caller that has just made the local account check skip the first of
    // the two; by default both run.
    return operation.binding_for_account(expected_account, scope.role, scope.runtime_family_id,
                                         scope.runtime_network_lane_id, first);
}

// Asks the journal each time instead of keeping an earlier answer, so a pairing that is no longer
// confirmed is noticed at the next check. The binding is a parameter because fresh_signing_context
// tests newly fetched ones, not just the frame's.
SessionResult<JournalConfirmedPeerConsent>
current_consent(const ApprovalFrame& frame, const ReplicaEnrollmentBinding& binding) {
    return approval_core(frame.journals.peer_consent.confirmed(frame.request.peer.peer_consent_id,
                                                               binding, frame.operation.context(),
                                                               frame.operation.now()));
}

// Finds the requested ceremony among the rows listed for the frame's binding. The whole list is
// read again on each call, which is what lets approve and cancel use it to confirm the state after
// their change.
SessionResult<CeremonySummary> selected_row(const ApprovalFrame& frame) {
    auto rows = approval_core(frame.journals.ceremony.list(frame.binding, frame.operation.context(),
                                                           frame.operation.now()));
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    const auto& wanted = frame.request.ceremony;
    for (const auto& row : *rows) {
        // Both parts must match: a known id with a different digest counts as no such ceremony, so
        // a stale selection cannot reach another review.
        if (row.handle.id == wanted.ceremony_id &&
            row.handle.review_digest == wanted.review_digest) {
            return row;
        }
    }
    return approval_refused("no such ceremony");
}

// Expiry is tested apart from the state, because a row can still read Pending after its time has
// run out.
SessionResult<void> require_pending_row(const CeremonySummary& row) {
    return approval_require(row.state == CeremonyState::Pending && !row.expired,
                            "ceremony not pending");
}

// Compares the whole proposal, the local role and the digest. An equal digest alone is not taken
// as enough.
SessionResult<void> review_matches(const ReplicaEnrollmentReview& review,
                                   const ReplicaProposal& proposal, std::string_view role,
                                   std::string_view review_digest) {
    return approval_require(review.proposal == proposal && review.role() == role &&
                                review.review_digest == review_digest,
                            "review changed");
}

// The pairing is still confirmed and proposes exactly what was reviewed.
SessionResult<void> consent_matches(const ApprovalFrame& frame,
                                    const ReplicaEnrollmentBinding& binding,
                                    const ReplicaEnrollmentReview& review) {
    auto consent = current_consent(frame, binding);
    if (!consent) {
        return std::unexpected(std::move(consent.error()));
    }
    return review_matches(review, consent->proposal(), frame.request.scope.role,
                          frame.request.ceremony.review_digest);
}

// Gathers what a signature needs and rechecks it around every fetch. The order is binding,
// consent, intent, binding, consent, signing context, consent, intent, account. Each fetch takes
// time in which something may change, so dropping a later check would let a signature rest on
// older facts. Approve hands this to the journal as a callback, and resume runs it only to see
// whether signing would still be possible.
std::expected<FreshSigningContext, std::string>
fresh_signing_context(const ApprovalFrame& frame, const ReplicaEnrollmentReview& review,
                      const std::string& intent_id) {
    const auto& operation = frame.operation;
    auto first = checked_binding(operation, frame.request.scope, frame.expected_account);
    if (!first) {
        return std::unexpected(std::move(first.error()));
    }
    // Equality with the frame's binding ties this fetch to the one taken at the start of the call.
    if (*first != frame.binding) {
        return approval_refused("binding changed");
    }
    if (auto matches = consent_matches(frame, *first, review); !matches) {
        return std::unexpected(std::move(matches.error()));
    }
    auto intent = approval_core(operation.client().signing_intent(intent_id));
    if (!intent) {
        return std::unexpected(std::move(intent.error()));
    }
    // Tested before the second round of fetches, so an intent that is already used up or expired
    // ends the work early.
    if (auto pending = check_pending(*intent, intent_id, review, *first, operation.now());
        !pending) {
        return std::unexpected(std::move(pending.error()));
    }
    auto second = checked_binding(operation, frame.request.scope, frame.expected_account);
    if (!second) {
        return std::unexpected(std::move(second.error()));
    }
    // Brackets the intent fetch: the binding must be the same before and after it.
    if (*second != *first) {
        return approval_refused("binding changed");
    }
    if (auto matches = consent_matches(frame, *second, review); !matches) {
        return std::unexpected(std::move(matches.error()));
    }
    auto signing_context = operation.replica_signing_context(*second);
    if (!signing_context) {
        return std::unexpected(std::move(signing_context.error()));
    }
    // Obtaining the signing context is one more step during which the pairing may change, so
    // consent is read once more.
    if (auto matches = consent_matches(frame, *second, review); !matches) {
        return std::unexpected(std::move(matches.error()));
    }
    // The intent is not fetched again. What is new is the time, so an intent that expired since
    // the first check is refused here.
    if (auto pending = check_pending(*intent, intent_id, review, *second, operation.now());
        !pending) {
        return std::unexpected(std::move(pending.error()));
    }
    // Comes last so that the selected account is confirmed directly before the context is handed
    // over.
    if (auto selected = operation.require_selected_account(frame.expected_account); !selected) {
        return std::unexpected(std::move(selected.error()));
    }
    // Binding, intent and signing context are moved out, so nothing may read those locals after
    // this point.
    return FreshSigningContext{.binding = std::move(*second),
                               .context = operation.context(),
                               .intent = std::move(*intent),
                               .signing_context = std::move(*signing_context)};
}

// Has the hub issue an enrollment for the confirmed proposal, starts a journal ceremony for it and
// returns the review to display. Nothing is written to the ceremony journal until binding, consent
// and proposal have been compared again after the hub's answer.
SessionResult<json::OrderedValue> issue_ceremony(const ApprovalFrame& frame) {
    const auto& operation = frame.operation;
    const auto& scope = frame.request.scope;
    auto first = current_consent(frame, frame.binding);
    if (!first) {
        return std::unexpected(std::move(first.error()));
    }
    const StrictReplicaEnrollmentModel model;
    // The client takes the proposal as a JSON value, so the typed proposal is encoded to text and
    // parsed back.
    const json::Value proposal = json::Value::parse(encode_json(first->proposal()).dump());
    auto review = approval_core(operation.client().issue_replica_enrollment(
        model, proposal, scope.role, scope.runtime_family_id, scope.runtime_network_lane_id,
        frame.binding, operation.now()));
    if (!review) {
        return std::unexpected(std::move(review.error()));
    }
    auto again = checked_binding(operation, scope, frame.expected_account);
    if (!again) {
        return std::unexpected(std::move(again.error()));
    }
    if (*again != frame.binding) {
        return approval_refused("binding changed");
    }
    auto second = current_consent(frame, frame.binding);
    if (!second) {
        return std::unexpected(std::move(second.error()));
    }
    // Three proposals must agree: the one read before issuing, the one read after, and the one
    // inside the review. The role must also be the one that was asked for.
    if (auto same = approval_require(second->proposal() == first->proposal() &&
                                         review->proposal == second->proposal() &&
                                         review->role() == scope.role,
                                     "proposal changed");
        !same) {
        return std::unexpected(std::move(same.error()));
    }
    auto handle = approval_core(frame.journals.ceremony.begin(*review, operation.now()));
    if (!handle) {
        return std::unexpected(std::move(handle.error()));
    }
    // The incoming request cannot name a ceremony that has only now been created, so a copy is
    // given the new handle. The second frame refers to that copy, which therefore has to stay
    // alive until the row has been found.
    ApprovalRequest selected = frame.request;
    selected.ceremony = ApprovalSelection::from(*handle);
    const ApprovalFrame chosen{operation, frame.journals, selected, frame.expected_account,
                               frame.binding};
    auto row = selected_row(chosen);
    if (!row) {
        return std::unexpected(std::move(row.error()));
    }
    // The row is read back and must be pending before the page sees it, so the answer rests on
    // what the journal lists and not just on begin having succeeded.
    if (auto pending = require_pending_row(*row); !pending) {
        return std::unexpected(std::move(pending.error()));
    }
    return replica_approval_answer(
        {.state = "review",
         .review = readable_approval(*review, frame.request.peer.peer_consent_id, scope, *row)});
}

// Resume and approve both start from the pending row and its matching review.
SessionResult<std::pair<CeremonySummary, ReplicaEnrollmentReview>>
pending_review(const ApprovalFrame& frame) {
    // Consent comes first, so a pairing that is no longer confirmed stops the call before any
    // ceremony is looked up. Its proposal is kept for the comparison with the resumed review
    // below.
    auto consent = current_consent(frame, frame.binding);
    if (!consent) {
        return std::unexpected(std::move(consent.error()));
    }
    auto row = selected_row(frame);
    if (!row) {
        return std::unexpected(std::move(row.error()));
    }
    if (auto pending = require_pending_row(*row); !pending) {
        return std::unexpected(std::move(pending.error()));
    }
    auto review = approval_core(
        frame.journals.ceremony.resume(frame.request.ceremony.handle(), frame.binding,
                                       frame.operation.context(), frame.operation.now()));
    if (!review) {
        return std::unexpected(std::move(review.error()));
    }
    // The resumed review has to match what the pairing proposes now, not only what was stored when
    // the ceremony began.
    if (auto matches = review_matches(*review, consent->proposal(), frame.request.scope.role,
                                      frame.request.ceremony.review_digest);
        !matches) {
        return std::unexpected(std::move(matches.error()));
    }
    return std::pair{std::move(*row), std::move(*review)};
}

// Returns the same "review" view as issuing does, built from the journal's stored review and row
// rather than from a new hub enrollment.
SessionResult<json::OrderedValue> resume_ceremony(const ApprovalFrame& frame) {
    auto pending = pending_review(frame);
    if (!pending) {
        return std::unexpected(std::move(pending.error()));
    }
    const auto& [row, review] = *pending;
    // Shown again only while a signature of it would still be accepted.
    if (auto fresh = fresh_signing_context(frame, review, row.intent_id); !fresh) {
        return std::unexpected(std::move(fresh.error()));
    }
    return replica_approval_answer(
        {.state = "review",
         .review = readable_approval(review, frame.request.peer.peer_consent_id,
                                     frame.request.scope, row)});
}

// Signs the ceremony through the journal. The journal is given the signer and a callback, so the
// checks for signing run when it asks for them and not ahead of time.
SessionResult<json::OrderedValue> approve_ceremony(const ApprovalFrame& frame) {
    auto pending = pending_review(frame);
    if (!pending) {
        return std::unexpected(std::move(pending.error()));
    }
    const auto& [row, review] = *pending;
    // pending_review has already matched the review's digest to the selected one. With this test
    // the digest on display, the selected one and the stored one are all equal, so the approval
    // applies to what was shown.
    if (frame.request.displayed_review_digest != review.review_digest) {
        return approval_refused("displayed digest differs");
    }
    const std::string intent_id = row.intent_id;
    // The callback captures this function's locals by reference, so it is valid only while this
    // call is running and must not be kept.
    auto approved = approval_core(frame.journals.ceremony.approve(
        frame.request.ceremony.handle(), frame.operation.signer(),
        [&frame, &review, &intent_id] { return fresh_signing_context(frame, review, intent_id); }));
    if (!approved) {
        return std::unexpected(std::move(approved.error()));
    }
    auto after = selected_row(frame);
    if (!after) {
        return std::unexpected(std::move(after.error()));
    }
    // The answer says "completed" only when the journal, read again, lists the ceremony as
    // approved.
    if (after->state != CeremonyState::Approved) {
        return approval_refused("ceremony not approved");
    }
    return replica_approval_answer({.state = "completed", .approval = approval_summary(*after)});
}

// Needs neither a confirmed pairing nor a pending row of its own accord, unlike resume and
// approve; whether the ceremony may still be cancelled is left to the journal.
SessionResult<json::OrderedValue> cancel_ceremony(const ApprovalFrame& frame) {
    // Refuses an id and digest pair that is not listed before the journal is asked to change
    // anything.
    if (auto row = selected_row(frame); !row) {
        return std::unexpected(std::move(row.error()));
    }
    if (auto cancelled = approval_core(
            frame.journals.ceremony.cancel(frame.request.ceremony.handle(), frame.binding,
                                           frame.operation.context(), frame.operation.now()));
        !cancelled) {
        return std::unexpected(std::move(cancelled.error()));
    }
    auto after = selected_row(frame);
    if (!after) {
        return std::unexpected(std::move(after.error()));
    }
    if (after->state != CeremonyState::Cancelled) {
        return approval_refused("ceremony not cancelled");
    }
    return replica_approval_answer({.state = "cancelled", .approval = approval_summary(*after)});
}

// Lists rows in every state the journal returns, in its order. With no rows the loop adds nothing
// and the view holds an empty list.
SessionResult<json::OrderedValue> list_ceremonies(const ApprovalFrame& frame) {
    auto rows = approval_core(frame.journals.ceremony.list(frame.binding, frame.operation.context(),
                                                           frame.operation.now()));
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    std::vector<json::OrderedValue> summaries;
    summaries.reserve(rows->size());
    for (const auto& row : *rows) {
        summaries.push_back(approval_summary(row));
    }
    return replica_approval_answer({.state = "ceremonies", .ceremonies = std::move(summaries)});
}

SessionResult<json::OrderedValue> approval_action(const ApprovalFrame& frame) {
    switch (frame.request.action) {
    case ApprovalAction::Issue:
        return issue_ceremony(frame);
    case ApprovalAction::Resume:
        return resume_ceremony(frame);
    case ApprovalAction::List:
        return list_ceremonies(frame);
    case ApprovalAction::Approve:
        return approve_ceremony(frame);
    case ApprovalAction::Cancel:
        return cancel_ceremony(frame);
    }
    // Reached only when the action holds a value outside the enumerators above, which a cast could
    // produce.
    return approval_refused("unknown action");
}

} // namespace

// Decides whether an intent can still be signed for this review and binding: same id, kind, key
// and actor key, neither consumed nor cancelled, and signing data identical to the review's
// canonical intent.
SessionResult<void> check_pending(const LantroveSigningIntent& intent, std::string_view intent_id,
                                  const ReplicaEnrollmentReview& review,
                                  const ReplicaEnrollmentBinding& binding, rfc3339::Instant now) {
    const auto created = rfc3339::parse(intent.created_at);
    const auto expires = rfc3339::parse(intent.expires_at);
    // Both parsed times are tested first, so a malformed timestamp ends the chain before either is
    // dereferenced. The window includes its start and excludes its end: for 10:00:00 to 10:05:00,
    // a clock at 10:00:00 passes and one at 10:05:00 is refused.
    return approval_require(created && expires && intent.intent_id == intent_id &&
                                intent.state == "pending" && intent.consumed_at.empty() &&
                                intent.cancelled_at.empty() &&
                                intent.operation_kind == approval_intent_kind &&
                                intent.requested_key_ref == binding.key_ref &&
                                intent.actor_attestation.key_id == binding.actor_key_id &&
                                canonical_signing_data(intent) == review.canonical_intent() &&
                                created->instant <= now && now < expires->instant,
                            "signing intent not pending");
}

SessionResult<json::OrderedValue>
execute_replica_approval(const ReplicaOperationSources& sources, const ApprovalRequest& request,
                         std::string_view expected_device_account_id) {
    // Runs before the capture, so an unacceptable request causes no account, hub or journal work.
    if (!approval_request_acceptable(request, expected_device_account_id)) {
        return approval_refused("request refused");
    }
    auto operation = ReplicaOperation::capture(sources);
    if (!operation) {
        return std::unexpected(std::move(operation.error()));
    }
    // The capture ended on a local check.
    auto binding = checked_binding(*operation, request.scope, expected_device_account_id,
                                   ReplicaOperation::LocalCheck::JustMade);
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
    // Obtaining the binding and opening the journals took time, so the account is checked again
    // before an action may change anything.
    if (auto selected = operation->require_selected_account(expected_device_account_id);
        !selected) {
        return std::unexpected(std::move(selected.error()));
    }
    // The frame is a temporary that refers to locals of this function, which all live until the
    // action returns.
    auto view =
        approval_action({*operation, *journals, request, expected_device_account_id, *binding});
    // A failed action returns its own reason; the closing binding check guards successful answers
    // only.
    if (!view) {
        return view;
    }
    // The binding's check ends on the selected account's, which it stands for here.
    auto final_binding = checked_binding(*operation, request.scope, expected_device_account_id);
    // A refusal here withholds the answer but does not undo the action: a ceremony just approved
    // or cancelled stays so in the journal.
    if (!final_binding || *final_binding != *binding) {
        return approval_refused("binding changed");
    }
    return view;
}

void bind_replica_approval(CommandBindings& bindings, ReplicaOperationSources sources) {
    // The bound body may run long after this function has returned, so it holds the sources
    // through a shared pointer instead of referring to the parameter.
    auto shared = std::make_shared<const ReplicaOperationSources>(std::move(sources));
    bindings.bind("native_replica_approval",
                  [shared](CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
                      auto view = execute_replica_approval(
                          *shared, arguments.record<ApprovalRequest>("request"),
                          arguments.text("expectedDeviceAccountId"));
                      if (!view) {
                          // Only a clock refusal reaches the caller in its own words; any other
                          // reason is replaced by the fixed sentence, so internal details stay out
                          // of the answer.
                          return std::unexpected(replica_clock_refusal_said(view.error())
                                                     ? std::move(view.error())
                                                     : std::string(approval_failed));
                      }
                      return std::move(*view);
                  });
}

} // namespace corvanthel::app
