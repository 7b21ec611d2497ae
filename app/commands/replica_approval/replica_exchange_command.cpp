/*
 * Checks an exchange request and runs its one action against the local journals, the account's
 * carrier folder and the hub. `execute_replica_exchange` captures the operation, fixes the
 * binding, opens the journals and passes them to the helpers in an `ExchangeFrame`. The two
 * retained actions go straight to the ceremony journal, while the others open the carrier folder
 * first. Reads, writes and sends are followed by rechecks against the binding, and where one is
 * held the pairing, first seen. Failures are plain refusals until a submission is being reserved
 * or a retained one is sent; after that they report an uncertain outcome.
 */
#include "commands/replica_approval/replica_exchange_command.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/replica_approval/replica_approval_answers.hpp"
#include "commands/shared/replica_carrier_files.hpp"
#include "commands/shared/replica_clock.hpp"
#include "commands/shared/replica_journal_root.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/replica_ceremony/preparation_record.hpp"
#include "corvanthel/replica_ceremony/retained_preparations.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_enrollment/replica_proposal.hpp"
#include "corvanthel/replica_peer_consent/peer_consent_journal.hpp"
#include "corvanthel/signing_intents/signing_result.hpp"

namespace corvanthel::app {

namespace {

// Used while the call has neither tried to reserve nor sent anything. The underlying error text is
// dropped on purpose, so callers that want a cause kept must go through
// `exchange_denied_unless_said`.
std::unexpected<std::string> exchange_denied() {
    return std::unexpected(std::string(exchange_refused));
}

// A folder busy with another operation, a file that breaks the carrier file
// rule and an approval whose signature does not verify are said as such: what
// helps is pressing again or putting that file right.
std::unexpected<std::string> exchange_denied_unless_said(std::string_view carrier_failure) {
    // Only texts the predicate recognises pass through unchanged; any other carrier failure is
    // replaced by the general refusal.
    if (replica_carrier_refusal_said(carrier_failure)) {
        return std::unexpected(std::string(carrier_failure));
    }
    return exchange_denied();
}

// Used once a reservation or send has been tried. A plain refusal there would wrongly tell the
// user that nothing happened.
std::unexpected<std::string> exchange_unknown() {
    return std::unexpected(std::string(exchange_uncertain));
}

// Takes bare digits only: 64 lower-case hex characters with no prefix. `request.operation` is
// checked separately because it must carry "sha256:".
bool exchange_hex64(std::string_view text) {
    return exact_lower_hex_identifier(text, "", 64);
}

// From the reservation on, every failure may hide a sent preparation.
template <class T> SessionResult<T> exchange_uncertain_on_failure(SessionResult<T> result) {
    // Swaps the error text and leaves a success untouched, so a helper that answers with the plain
    // refusal can be reused after a send.
    if (!result) {
        return exchange_unknown();
    }
    return result;
}

// Any role other than "source" selects the target binding, so a wrong role is not noticed here.
// The reference belongs to `consent` and must not be used after that consent is moved or
// destroyed.
const ReplicaEnrollmentBinding& exchange_side_binding(const JournalConfirmedPeerConsent& consent,
                                                      std::string_view role) {
    return role == "source" ? consent.source_binding() : consent.target_binding();
}

// Everything one call works with after its start.
struct ExchangeFrame {
    // The frame owns nothing: its references and the account view point at what
    // `execute_replica_exchange` holds or was given, so a frame must not outlive that call.
    const ReplicaOperation& operation;
    const NativeReplicaJournals& journals;
    const ExchangeRequest& request;
    std::string_view expected_account;
    // The binding fixed at the start of the call. Every later recheck compares with this one,
    // never with a more recent answer.
    const ReplicaEnrollmentBinding& binding;
};

// The hub's binding for the scope, between two local checks of the selected account.
SessionResult<ReplicaEnrollmentBinding>
exchange_checked_binding(const ReplicaOperation& operation, const ApprovalScope& scope,
                         std::string_view expected,
                         ReplicaOperation::LocalCheck first = ReplicaOperation::LocalCheck::Run) {
    // `first` says whether the opening local check has to run. Only the first call in
    // `execute_replica_exchange` passes `JustMade`, because the capture has just done that check;
    // rechecks use the default and run it again.
    auto binding = operation.binding_for_account(expected, scope.role, scope.runtime_family_id,
                                                 scope.runtime_network_lane_id, first);
    if (!binding) {
        return exchange_denied();
    }
    return binding;
}

// Asks for the binding again and compares the whole value with the frame's. A binding that is
// valid but different is refused too, since the work so far was done for the earlier one.
SessionResult<void> exchange_binding_recheck(const ExchangeFrame& frame) {
    auto again =
        exchange_checked_binding(frame.operation, frame.request.scope, frame.expected_account);
    if (!again || *again != frame.binding) {
        return exchange_denied();
    }
    return {};
}

// Whether the pairing the request names is over for this binding: not listed
// as a live confirmed pairing any more (ended, cancelled or retired). A
// journal that cannot be read says nothing of it.
SessionResult<bool> exchange_pairing_over(const ExchangeFrame& frame) {
    // Has three outcomes: over, not over, and an error when the journal cannot be listed. Callers
    // must not take the error for "over", or an unreadable journal would look like an ended
    // pairing.
    auto listed = frame.journals.peer_consent.list(frame.binding, frame.operation.context(),
                                                   frame.operation.now());
    if (!listed) {
        return exchange_denied();
    }
    const auto found =
        std::ranges::find(*listed, frame.request.peer.peer_consent_id, &PeerConsentSummary::handle);
    // A missing handle, a state other than `Confirmed` and a set `expired` flag each count as
    // over. A listed, confirmed and unexpired pairing gives false.
    return found == listed->end() || found->state != PeerConsentState::Confirmed || found->expired;
}

// Reads the pairing afresh from the journal each time. It does not compare the side's binding or
// check the selected account; callers add those tests.
SessionResult<JournalConfirmedPeerConsent> exchange_confirmed_consent(const ExchangeFrame& frame) {
    auto consent =
        frame.journals.peer_consent.confirmed(frame.request.peer.peer_consent_id, frame.binding,
                                              frame.operation.context(), frame.operation.now());
    if (!consent) {
        return exchange_denied();
    }
    return std::move(*consent);
}

// Retry: the binding, the pairing still confirmed with this side's binding, the account.
SessionResult<JournalConfirmedPeerConsent> exchange_retry_consent(const ExchangeFrame& frame) {
    // The binding is checked before the journal is read and the account after it, so a switch of
    // account during the read is still caught.
    if (auto same = exchange_binding_recheck(frame); !same) {
        return std::unexpected(std::move(same.error()));
    }
    auto consent = exchange_confirmed_consent(frame);
    if (!consent) {
        return consent;
    }
    // Compares with the frame's binding rather than an earlier consent, because the retry moves
    // its first consent into the resume call and keeps none to compare with.
    if (exchange_side_binding(*consent, frame.request.scope.role) != frame.binding ||
        !frame.operation.require_selected_account(frame.expected_account)) {
        return exchange_denied();
    }
    return consent;
}

// The pairing still confirmed with the proposal and bindings first seen.
SessionResult<JournalConfirmedPeerConsent>
exchange_consent_recheck(const ExchangeFrame& frame, const JournalConfirmedPeerConsent& first) {
    if (auto same = exchange_binding_recheck(frame); !same) {
        return std::unexpected(std::move(same.error()));
    }
    auto consent = exchange_confirmed_consent(frame);
    if (!consent) {
        return consent;
    }
    // Both sides' bindings are compared, so a change on the peer's side stops the exchange just as
    // one on this side does.
    if (consent->proposal() != first.proposal() ||
        consent->source_binding() != first.source_binding() ||
        consent->target_binding() != first.target_binding() ||
        !frame.operation.require_selected_account(frame.expected_account)) {
        return exchange_denied();
    }
    // Hands back the newly read consent, not `first`. `exchange_peer_approval` takes the pairing
    // expiry and builds the submission from this newer one.
    return consent;
}

SessionResult<void> exchange_matching_review(const ReplicaEnrollmentReview& review,
                                             const ReplicaProposal& proposal, std::string_view role,
                                             std::optional<std::string_view> review_digest) {
    // The digest is compared only when given. The local approval has one named in the request; the
    // peer's approval is passed without one and is tied down by proposal and role alone.
    if (review.proposal != proposal || review.role() != role ||
        (review_digest && review.review_digest != *review_digest)) {
        return exchange_denied();
    }
    return {};
}

SessionResult<std::vector<PreparationSummary>>
exchange_ceremony_preparations(const ExchangeFrame& frame) {
    // Limited to the ceremony named in the request. A ceremony with no preparations is a success
    // with an empty list, not a refusal.
    auto listed = preparation_list_for_ceremony(
        frame.journals.ceremony, frame.request.local_ceremony.handle(), frame.binding,
        frame.operation.context(), frame.operation.now());
    if (!listed) {
        return exchange_denied();
    }
    return std::move(*listed);
}

SessionResult<json::OrderedValue> exchange_list_retained(const ExchangeFrame& frame) {
    auto listed = exchange_ceremony_preparations(frame);
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    std::vector<json::OrderedValue> preparations;
    preparations.reserve(listed->size());
    for (const auto& summary : *listed) {
        preparations.push_back(retained_preparation_answer(summary));
    }
    // Rechecked after the journal was read, so a list gathered for one binding is not answered
    // once that binding has changed.
    if (auto same = exchange_binding_recheck(frame); !same) {
        return std::unexpected(std::move(same.error()));
    }
    return replica_exchange_answer({.state = "retained", .preparations = std::move(preparations)});
}

// Sends a reserved preparation and finds the journal's record of it afterwards.
SessionResult<PreparationSummary> exchange_send_and_find(
    const ExchangeFrame& frame, const JournalReservedPreparation& reserved,
    const std::function<SessionResult<JournalConfirmedPeerConsent>()>& recheck,
    const std::function<SessionResult<std::vector<PreparationSummary>>()>& list) {
    // Identifies the reservation in the journal after the send. Matching by key keeps another
    // preparation in the same list from being reported as this one.
    const std::string key = reserved.lookup().key();
    // The hub's answer is recorded by the client; the command reads it back.
    if (!frame.operation.client().prepare_replica_enrollment(reserved, frame.binding,
                                                             frame.operation.now())) {
        return exchange_unknown();
    }
    // The text of a failed recheck is dropped: it would say "denied", although the preparation has
    // already been sent.
    if (!recheck()) {
        return exchange_unknown();
    }
    // The caller supplies the listing because the two paths read different ones: a first send
    // lists by binding, a retry by ceremony.
    auto listed = list();
    if (!listed) {
        return exchange_unknown();
    }
    const auto found = std::ranges::find_if(
        *listed, [&key](const PreparationSummary& summary) { return summary.key == key; });
    // A missing record, or one for the other role, cannot confirm what was sent, so the outcome
    // stays uncertain.
    if (found == listed->end() || found->role != frame.request.scope.role) {
        return exchange_unknown();
    }
    return *found;
}

SessionResult<json::OrderedValue> exchange_retry_retained(const ExchangeFrame& frame) {
    auto consent = exchange_retry_consent(frame);
    if (!consent) {
        return std::unexpected(std::move(consent.error()));
    }
    // Looks up the preparation already reserved under `request.operation` instead of building a
    // new submission, so a retry needs no approval files. The consent is moved into the shared
    // pointer here and `consent` must not be read afterwards.
    auto reserved = resume_preparation_for_ceremony(
        frame.journals.ceremony, frame.request.local_ceremony.handle(), frame.request.operation,
        std::make_shared<JournalConfirmedPeerConsent>(std::move(*consent)), frame.binding,
        frame.operation.context(), frame.operation.now());
    if (!reserved) {
        // Still the plain refusal, because this call has sent nothing yet.
        return exchange_denied();
    }
    // The last check before sending. It repeats the full retry check, since the pairing or the
    // account may have changed while the reservation was read.
    if (auto again = exchange_retry_consent(frame); !again) {
        return std::unexpected(std::move(again.error()));
    }
    const auto recheck = [&frame] { return exchange_retry_consent(frame); };
    auto found = exchange_send_and_find(frame, *reserved, recheck, [&frame] {
        return exchange_uncertain_on_failure(exchange_ceremony_preparations(frame));
    });
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    // `exchange_send_and_find` rechecked before it listed; this second check covers the time spent
    // reading the list. Its failure is uncertain too, as the send is done.
    if (!recheck()) {
        return exchange_unknown();
    }
    return exchange_preparation_answer(*found);
}

SessionResult<json::OrderedValue> exchange_carrier_listing(const ExchangeFrame& frame,
                                                           const ReplicaFiles& files, bool create) {
    // Only `PrepareFiles` makes the folder. The binding is then checked again before anything is
    // read on its behalf.
    if (create) {
        if (!files.prepare_directory()) {
            return exchange_denied();
        }
        if (auto same = exchange_binding_recheck(frame); !same) {
            return std::unexpected(std::move(same.error()));
        }
    }
    // Named, the pairing must still be confirmed with this side's binding, as
    // for a preview of its files. Once it is over nothing of it can be
    // previewed: the folder is listed with none of its files offered.
    std::optional<JournalConfirmedPeerConsent> pairing;
    // With `pairing` this gives three cases: `pairing` set means confirmed, `pairing_over` means
    // named but ended, and neither means the request named no pairing.
    bool pairing_over = false;
    if (frame.request.peer_given) {
        auto first = exchange_confirmed_consent(frame);
        if (!first) {
            // A failed read alone does not show that the pairing ended. Unless the list says it is
            // over, the first refusal stands, so a journal fault is not shown as an empty folder.
            auto over = exchange_pairing_over(frame);
            if (!over || !*over) {
                return std::unexpected(std::move(first.error()));
            }
            pairing_over = true;
        } else if (exchange_side_binding(*first, frame.request.scope.role) != frame.binding) {
            return exchange_denied();
        } else {
            pairing = std::move(*first);
        }
    }
    auto arrived = files.arrivals();
    if (!arrived) {
        return exchange_denied_unless_said(arrived.error());
    }
    // Arrived files of interest come from the other computer: with role "source" here, an offered
    // file must be an approval for "target".
    const std::string peer_side = frame.request.scope.role == "source" ? "target" : "source";
    std::vector<std::string> names;
    std::vector<json::OrderedValue> incoming;
    for (const auto& file : arrived->files) {
        // Every arrival is named, offered or not, so the answer's `files` can be longer than
        // `incoming`.
        names.push_back(file.name);
        // With a live pairing a file must prove to be the peer's approval of it. With an ended one
        // nothing is offered. With none named, everything is offered except this side's own
        // approvals, so even an empty or unreadable payload is listed, because
        // `replica_own_approval` answers false for it.
        const bool offered =
            pairing ? replica_pairing_peer_approval(file.payload, pairing->proposal(), peer_side,
                                                    exchange_side_binding(*pairing, peer_side))
            : pairing_over ? false
                           : !replica_own_approval(file.payload, frame.binding);
        if (offered) {
            incoming.push_back(
                json::OrderedValue{{"name", file.name}, {"arrivedAt", file.arrived_at}});
        }
    }
    // Sorts the plain names only; `incoming` keeps the order in which the arrivals were returned.
    std::ranges::sort(names);
    if (pairing) {
        // A pairing that ended while its folder was read offers nothing either.
        if (auto again = exchange_consent_recheck(frame, *pairing); !again) {
            auto over = exchange_pairing_over(frame);
            if (!over || !*over) {
                return std::unexpected(std::move(again.error()));
            }
            // Clears what was offered for the ended pairing but keeps the names. Resetting
            // `pairing` then sends control into the binding check below, which must pass since the
            // consent recheck did not.
            incoming.clear();
            pairing.reset();
        }
    }
    // Covers both a request without a pairing and one whose pairing ended. A live pairing has just
    // had its binding checked as part of `exchange_consent_recheck`.
    if (!pairing) {
        if (auto same = exchange_binding_recheck(frame); !same) {
            return std::unexpected(std::move(same.error()));
        }
    }
    return replica_exchange_answer({.state = "files",
                                    .directory = files.directory(),
                                    .files = std::move(names),
                                    .entries = arrived->entries,
                                    .incoming = std::move(incoming)});
}

// This side's approval of the local ceremony, checked against the confirmed pairing.
struct ExchangeLocalApproval {
    // The consent first seen in this call, kept as the baseline for later rechecks. The peer's
    // binding is also taken from it by reference, so it must stay in place while in use.
    JournalConfirmedPeerConsent first;
    // The compact JSON that was verified. The same bytes are exported or put into the submission,
    // so they must not be written out anew in between.
    std::string bytes;
    ReplicaEnrollmentReview review;
};

SessionResult<ExchangeLocalApproval> exchange_local_approval(const ExchangeFrame& frame) {
    auto first = exchange_confirmed_consent(frame);
    if (!first) {
        return std::unexpected(std::move(first.error()));
    }
    // The pairing must hold the binding this call works with, or an approval could be matched to a
    // pairing made under another binding.
    if (exchange_side_binding(*first, frame.request.scope.role) != frame.binding) {
        return exchange_denied();
    }
    // Adds the checks that the first read lacks, the current binding and the selected account,
    // before the completed approval is taken from the journal.
    if (auto again = exchange_consent_recheck(frame, *first); !again) {
        return std::unexpected(std::move(again.error()));
    }
    auto approval =
        frame.journals.ceremony.completed(frame.request.local_ceremony.handle(), frame.binding,
                                          frame.operation.context(), frame.operation.now());
    if (!approval) {
        return exchange_denied();
    }
    auto bytes = json::write_compact(*approval);
    if (!bytes) {
        return exchange_denied();
    }
    // The approval is verified from its serialised bytes rather than trusted as a journal value,
    // so what is checked is exactly what will leave this function.
    auto review = verify_replica_enrollment_approval(*bytes, frame.binding, frame.operation.now());
    if (!review) {
        return exchange_denied();
    }
    // Ties the approval to the pairing's proposal, to this side's role and to the review digest in
    // the request. A completed ceremony for another proposal is refused here.
    if (auto matches =
            exchange_matching_review(*review, first->proposal(), frame.request.scope.role,
                                     frame.request.local_ceremony.review_digest);
        !matches) {
        return std::unexpected(std::move(matches.error()));
    }
    // Repeated because reading and verifying took time; the returned approval was still backed by
    // the same pairing at this point.
    if (auto again = exchange_consent_recheck(frame, *first); !again) {
        return std::unexpected(std::move(again.error()));
    }
    return ExchangeLocalApproval{std::move(*first), std::move(*bytes), std::move(*review)};
}

SessionResult<json::OrderedValue> exchange_export_approval(const ExchangeFrame& frame,
                                                           const ReplicaFiles& files,
                                                           const ExchangeLocalApproval& local) {
    // The verified bytes go out unchanged. The recheck that follows comes after the write, so its
    // refusal withholds the path and does not mean that no file was written.
    auto name = files.export_approval(local.bytes, frame.binding, frame.operation.now());
    if (!name) {
        return exchange_denied_unless_said(name.error());
    }
    if (auto again = exchange_consent_recheck(frame, local.first); !again) {
        return std::unexpected(std::move(again.error()));
    }
    auto path = files.file_path(*name);
    // Only an absolute path is answered: "/a/b" passes, while "a/b" or an empty path is refused.
    if (!path || path->empty() || path->front() != '/') {
        return exchange_denied();
    }
    return replica_exchange_answer({.state = "exported", .path = std::move(*path)});
}

SessionResult<json::OrderedValue> exchange_peer_approval(const ExchangeFrame& frame,
                                                         const ReplicaFiles& files,
                                                         const ExchangeLocalApproval& local) {
    const std::string peer_side = frame.request.scope.role == "source" ? "target" : "source";
    // The key to verify against comes from the confirmed pairing, not from the file, so a file
    // cannot vouch for itself.
    const ReplicaEnrollmentBinding& peer_binding = exchange_side_binding(local.first, peer_side);
    auto read = files.read_approval(frame.request.file_name, peer_binding, frame.operation.now());
    if (!read) {
        return exchange_denied_unless_said(read.error());
    }
    const auto& [peer_bytes, peer_review] = *read;
    // A correctly signed approval may still belong to another proposal or role. No digest is
    // passed, because the request names only the local ceremony's.
    if (auto matches = exchange_matching_review(peer_review, local.first.proposal(), peer_side, {});
        !matches) {
        return std::unexpected(std::move(matches.error()));
    }
    // Read after the file, so the preview and the submission use the pairing as it stands now.
    // Later rechecks still compare with `local.first`.
    auto second = exchange_consent_recheck(frame, local.first);
    if (!second) {
        return std::unexpected(std::move(second.error()));
    }
    auto preview =
        peer_approval_preview(peer_review, local.review.intent.expires_at,
                              second->pairing_expires_at(), frame.request.scope, peer_bytes);
    if (!preview) {
        return std::unexpected(std::move(preview.error()));
    }
    // The preview action ends here with nothing recorded. `Prepare` rebuilds the same preview from
    // the file as read in this call and goes on only if its digest matches.
    if (frame.request.action == ExchangeAction::PreviewPeerApproval) {
        return replica_exchange_answer({.state = "preview", .preview = std::move(*preview)});
    }
    // A carrier file changed since its preview is refused before anything is recorded.
    if ((*preview)["previewDigest"] != frame.request.preview_digest) {
        return exchange_denied();
    }
    // The submission takes the source approval first on both computers. With role "target" here,
    // the peer's bytes become `source_approval` and the local ones `target_approval`.
    const bool source = frame.request.scope.role == "source";
    const std::string& source_approval = source ? local.bytes : peer_bytes;
    const std::string& target_approval = source ? peer_bytes : local.bytes;
    // Uses the same `peer_bytes` whose digest was just compared, without reading the file again,
    // so a change on disk after that cannot reach the submission.
    auto submission = prepare_submission(*second, source_approval, target_approval, frame.binding,
                                         frame.operation.context(), frame.operation.now());
    if (!submission) {
        return exchange_denied();
    }
    // The last recheck before the journal is written, and the last failure in this function that
    // is a plain refusal.
    if (auto again = exchange_consent_recheck(frame, local.first); !again) {
        return std::unexpected(std::move(again.error()));
    }
    // The turning point of the exchange. Even a failed reservation is answered as uncertain, since
    // the error does not show whether anything was recorded.
    auto reserved = reserve_preparation(
        frame.journals.ceremony, frame.request.local_ceremony.handle(), std::move(*submission),
        frame.binding, frame.operation.context(), frame.operation.now());
    if (!reserved) {
        return exchange_unknown();
    }
    const auto recheck = [&frame, &local] { return exchange_consent_recheck(frame, local.first); };
    // Checked between reserving and sending: if the pairing changed, nothing is sent, but the
    // reservation exists and so the answer is uncertain.
    if (!recheck()) {
        return exchange_unknown();
    }
    auto found = exchange_send_and_find(
        frame, *reserved, recheck, [&frame]() -> SessionResult<std::vector<PreparationSummary>> {
            auto listed = preparation_list(frame.journals.ceremony, frame.binding,
                                           frame.operation.context(), frame.operation.now());
            if (!listed) {
                return exchange_unknown();
            }
            return std::move(*listed);
        });
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    const std::string& lifecycle = found->status;
    // Only these four states are answered as a result. Any other status in the record is reported
    // as uncertain, not passed on.
    if (lifecycle != "prepared" && lifecycle != "unknown" && lifecycle != "revoked" &&
        lifecycle != "expired") {
        return exchange_unknown();
    }
    if (!recheck()) {
        return exchange_unknown();
    }
    return exchange_preparation_answer(*found);
}

SessionResult<json::OrderedValue> exchange_with_carrier_files(const ExchangeFrame& frame) {
    const std::string scope = frame.operation.carrier_scope();
    // The scope selects the account's folder, so its form is checked before it is used to open
    // one.
    if (!exchange_hex64(scope)) {
        return exchange_denied();
    }
    auto files =
        ReplicaFiles::for_account(ReplicaCarrierKind::Approval, scope, frame.operation.now());
    if (!files) {
        return exchange_denied();
    }
    // Opening the folder took time, so the binding is checked again before any action reads or
    // writes in it.
    if (auto same = exchange_binding_recheck(frame); !same) {
        return std::unexpected(std::move(same.error()));
    }
    switch (frame.request.action) {
    case ExchangeAction::PrepareFiles:
        return exchange_carrier_listing(frame, *files, true);
    case ExchangeAction::ListFiles:
        return exchange_carrier_listing(frame, *files, false);
    case ExchangeAction::ExportApproval:
    case ExchangeAction::PreviewPeerApproval:
    case ExchangeAction::Prepare: {
        // The three actions share this step: even a preview needs this side's completed approval,
        // because its expiry limits the preparation.
        auto local = exchange_local_approval(frame);
        if (!local) {
            return std::unexpected(std::move(local.error()));
        }
        if (frame.request.action == ExchangeAction::ExportApproval) {
            return exchange_export_approval(frame, *files, *local);
        }
        return exchange_peer_approval(frame, *files, *local);
    }
    // These two are dispatched by `execute_replica_exchange` before a folder is opened. Here they
    // fall through to the refusal.
    case ExchangeAction::ListRetained:
    case ExchangeAction::RetryRetained:
        break;
    }
    return exchange_denied();
}

std::optional<std::int64_t> exchange_intent_seconds(std::string_view text) {
    // Text that is not an RFC 3339 time gives no value, so the caller refuses instead of computing
    // with a made-up expiry.
    const auto parsed = rfc3339::parse(text);
    if (!parsed) {
        return std::nullopt;
    }
    return replica::unix_seconds(parsed->instant);
}

} // namespace

SessionResult<void> check_exchange_request(const ExchangeRequest& request,
                                           std::string_view expected_device_account_id) {
    // Accepts 1 to 256 bytes. This comes first and answers with the exchange text, while a bad
    // scope or identifier below gets the approval text.
    if (expected_device_account_id.empty() || expected_device_account_id.size() > 256) {
        return exchange_denied();
    }
    const auto approval_denied = [] {
        return std::unexpected(std::string(exchange_approval_refused));
    };
    if (!request.scope.validate()) {
        return approval_denied();
    }
    const bool peer_valid = exchange_hex64(request.peer.peer_consent_id);
    const auto& local = request.local_ceremony;
    // Checks the two digests alone. `RetryRetained` calls `local.validate()` instead, so the two
    // tests are not interchangeable.
    const bool local_digests =
        exchange_hex64(local.ceremony_id) && exchange_hex64(local.review_digest);
    switch (request.action) {
    case ExchangeAction::ListRetained:
        // Listing needs no pairing, so the peer identifier is not looked at for this action.
        if (!local_digests) {
            return approval_denied();
        }
        return {};
    case ExchangeAction::RetryRetained:
        if (!peer_valid || !local.validate()) {
            return approval_denied();
        }
        // The retry names its reservation by a prefixed digest and must repeat the typed phrase
        // exactly. Either mismatch gives the exchange text, not the approval one.
        if (!exact_lower_hex_identifier(request.operation, "sha256:", 64) ||
            request.confirmation != exchange_retry_phrase) {
            return exchange_denied();
        }
        return {};
    case ExchangeAction::PrepareFiles:
    case ExchangeAction::ListFiles:
        // The pairing is optional for the folder actions: left out it is fine, but one that is
        // given must be well formed.
        if (request.peer_given && !peer_valid) {
            return approval_denied();
        }
        return {};
    case ExchangeAction::ExportApproval:
    case ExchangeAction::PreviewPeerApproval:
    case ExchangeAction::Prepare:
        if (!peer_valid || !local_digests) {
            return approval_denied();
        }
        // An export writes a new file, so it leaves before the checks on a file name, a preview
        // digest and a phrase.
        if (request.action == ExchangeAction::ExportApproval) {
            return {};
        }
        if (!replica_approval_file_name(request.file_name)) {
            return exchange_denied();
        }
        // Only `Prepare` needs the digest and the typed phrase. A preview has no digest yet, as
        // producing it is its purpose.
        if (request.action == ExchangeAction::Prepare &&
            (!exchange_hex64(request.preview_digest) ||
             request.confirmation != exchange_prepare_phrase)) {
            return exchange_denied();
        }
        return {};
    }
    // Reached only for an action value outside the enumeration, since every case above returns.
    return exchange_denied();
}

bool replica_own_approval(std::string_view payload, const ReplicaEnrollmentBinding& binding) {
    // Every unreadable form gives false, which means "not known to be ours", not "the peer's".
    if (payload.empty()) {
        return false;
    }
    auto envelope = replica::parse(payload);
    if (!envelope || !envelope->is_object() || !envelope->contains("result")) {
        return false;
    }
    auto result = read_signing_result(envelope->at("result"));
    // Compares the key reference and the public key only. The signature is not verified here, so
    // the answer serves for sorting files and is no proof of origin.
    return result && result->key_ref == binding.key_ref &&
           result->public_key == binding.controller_key;
}

bool replica_pairing_peer_approval(std::string_view payload, const ReplicaProposal& proposal,
                                   std::string_view peer_side,
                                   const ReplicaEnrollmentBinding& peer_binding) {
    if (payload.empty()) {
        return false;
    }
    auto envelope = replica::parse(payload);
    // Each member is tested for presence and kind before it is read, because the payload is an
    // arrived file and may hold any JSON.
    if (!envelope || !envelope->is_object() || !envelope->contains("request") ||
        !envelope->contains("result")) {
        return false;
    }
    const json::Value& request = envelope->at("request");
    if (!request.is_object() || !request.contains("proposal") || !request.contains("role")) {
        return false;
    }
    const json::Value& role = request.at("role");
    if (!role.is_string() || role.get_ref<const std::string&>() != peer_side) {
        return false;
    }
    auto carried = read_replica_proposal(request.at("proposal"));
    // Compares the parsed proposals, not their text, so only a difference in the terms rules the
    // file out.
    if (!carried || *carried != proposal) {
        return false;
    }
    auto result = read_signing_result(envelope->at("result"));
    // The signature is verified last, after the key comparisons have passed. A file naming another
    // key is dropped without that work.
    return result && result->key_ref == peer_binding.key_ref &&
           result->public_key == peer_binding.controller_key &&
           replica_enrollment_approval_signature(payload, peer_binding) ==
               ReplicaApprovalSignature::Holds;
}

bool replica_approval_file_name(std::string_view text) {
    // The name rule is that of the transfer id parser: a name is valid exactly when an id can be
    // read from it.
    return replica_transfer_id(text).has_value();
}

SessionResult<json::OrderedValue> peer_approval_preview(const ReplicaEnrollmentReview& peer,
                                                        std::string_view local_intent_expires_at,
                                                        std::int64_t pairing_expires_at,
                                                        const ApprovalScope& scope,
                                                        std::string_view peer_approval_bytes) {
    const auto peer_expiry = exchange_intent_seconds(peer.intent.expires_at);
    const auto local_expiry = exchange_intent_seconds(local_intent_expires_at);
    // Both approval times must parse; with one missing, the minimum below could promise a later
    // expiry than the approvals allow.
    if (!peer_expiry || !local_expiry) {
        return exchange_denied();
    }
    const ReplicaProposal& proposal = peer.proposal;
    // The earliest bound wins. With pairing 1000, peer 900, local 950 and proposal 1200, the
    // preparation expires at 900 while the replica's own expiry is still shown as 1200.
    const std::int64_t preparation_expires_at =
        std::min({pairing_expires_at, *peer_expiry, *local_expiry, proposal.expires_at});
    return peer_approval_preview_answer({.role = peer.role(),
                                         .source_origin = proposal.source.origin,
                                         .target_origin = proposal.target.origin,
                                         .stores = proposal.stores,
                                         .mode = proposal.mode,
                                         .runtime_family_id = scope.runtime_family_id,
                                         .runtime_network_lane_id = scope.runtime_network_lane_id,
                                         .replica_expires_at = proposal.expires_at,
                                         .preparation_expires_at = preparation_expires_at,
                                         .preview_digest = sha256_hex(peer_approval_bytes)});
}

SessionResult<json::OrderedValue>
execute_replica_exchange(const ReplicaOperationSources& sources, const ExchangeRequest& request,
                         std::string_view expected_device_account_id) {
    // Runs before anything is captured or opened, so a malformed request does not touch the
    // journals, the folder or the hub.
    if (auto checked = check_exchange_request(request, expected_device_account_id); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto operation = ReplicaOperation::capture(sources);
    if (!operation) {
        return exchange_denied();
    }
    // The capture ended on a local check.
    auto binding = exchange_checked_binding(*operation, request.scope, expected_device_account_id,
                                            ReplicaOperation::LocalCheck::JustMade);
    if (!binding) {
        return std::unexpected(std::move(binding.error()));
    }
    // The journals are opened only after the binding was obtained, so a request for an account
    // without one stops earlier.
    auto root = installed_replica_root();
    if (!root) {
        return exchange_denied();
    }
    auto journals = open_replica_journals(*root, operation->now());
    if (!journals) {
        // A refusal about the clock keeps its own text, because `bind_replica_exchange` passes
        // that text on to the user; other journal errors become the plain refusal.
        if (replica_clock_refusal_said(journals.error())) {
            return std::unexpected(std::move(journals.error()));
        }
        return exchange_denied();
    }
    // Refers to the locals above, which therefore have to stay unmoved until the chosen action
    // returns.
    const ExchangeFrame frame{*operation, *journals, request, expected_device_account_id, *binding};
    switch (request.action) {
    case ExchangeAction::ListRetained:
        return exchange_list_retained(frame);
    case ExchangeAction::RetryRetained:
        return exchange_retry_retained(frame);
    // Takes the five folder actions. A new action that needs no carrier folder must get its own
    // case here, or the folder would be opened for it.
    default:
        return exchange_with_carrier_files(frame);
    }
}

void bind_replica_exchange(CommandBindings& bindings, ReplicaOperationSources sources) {
    // The handler runs after this function has returned, so the sources are held by a shared
    // pointer that it captures. Copies of the handler then share one constant set.
    auto shared = std::make_shared<const ReplicaOperationSources>(std::move(sources));
    bindings.bind("native_replica_exchange",
                  [shared](CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
                      auto view = execute_replica_exchange(
                          *shared, arguments.record<ExchangeRequest>("request"),
                          arguments.text("expectedDeviceAccountId"));
                      if (!view) {
                          // What a person must put right is said; anything
                          // else is the one sentence.
                          return std::unexpected(replica_carrier_refusal_said(view.error()) ||
                                                         replica_clock_refusal_said(view.error())
                                                     ? std::move(view.error())
                                                     : std::string(exchange_failed));
                      }
                      return std::move(*view);
                  });
}

} // namespace corvanthel::app
