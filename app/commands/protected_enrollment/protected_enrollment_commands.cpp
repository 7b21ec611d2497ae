/*
 * Runs protected enrollment from the hub's workflow and proposals to a signed approval. Each hub
 * command captures an operation, which ties together the session, client, signer, key item and
 * host state, makes its exchange, and repeats the local checks before it trusts the answer.
 * Preparing a review puts the operation and the hub's preparation in a single slot shared by the
 * commands. Approval takes the review out of the slot, signs at most once, sends the result to the
 * hub, and puts the review back when a step fails. Cancel and the pending view work on the slot
 * alone.
 */
#include "commands/protected_enrollment/protected_enrollment_commands.hpp"

#include <chrono>
#include <utility>

#include "commands/shared/host_commands.hpp"
#include "corvanthel/actor_hub/hub_signing_intents.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/signing_host/protected_signer.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"

namespace corvanthel::app {

namespace {

std::unexpected<std::string> enrollment_failed(std::string_view text) {
    return std::unexpected(std::string(text));
}

std::string enrollment_mismatch_text() {
    return error_text(DesktopCoreError(DesktopCoreError::Kind::InvalidSigningIntent));
}

std::string enrollment_contract_text() {
    return error_text(DesktopCoreError(DesktopCoreError::Kind::InvalidRuntimeContract));
}

// A hub answer read into its record; a reader failure names the reader's message.
template <class Record, class Reader>
SessionResult<Record> enrollment_record(std::expected<json::Value, DesktopCoreError> answer,
                                        Reader read) {
    if (!answer) {
        return std::unexpected(error_text(answer.error()));
    }
    auto record = read(*answer);
    if (!record) {
        return std::unexpected(
            error_text(DesktopCoreError::invalid_actor_hub_contract(record.error().message)));
    }
    return std::move(*record);
}

// The hub keeps no workflow for an account never enrolled and refuses a status
// read of it so; the page reads that as "not protected yet".
bool no_workflow_kept(const DesktopCoreError& error) {
    return error.kind() == DesktopCoreError::Kind::ActorHubRejected && error.status() == 404;
}

// Capture, one hub exchange, the status's own rules, then the recheck.
// `no_workflow`, when given, is set when the hub keeps no workflow.
SessionResult<ProtectedProfileEnrollmentWorkflowStatus>
workflow_exchange(const ProtectedEnrollmentSources& sources, bool start,
                  bool* no_workflow = nullptr) {
    auto operation = ProtectedEnrollmentOperation::capture(sources);
    if (!operation) {
        return std::unexpected(std::move(operation.error()));
    }
    const ActorBrokerClient& hub = operation->client();
    const std::string path(enrollment_workflow_path);
    // Starting or resuming is a POST with an empty object, reading the status a GET on the same
    // path; both answers go through the same reader and rules.
    auto answer = start
                      ? hub.send_approval_post(path, json::Value::object(), enrollment_answer_limit)
                      : hub.send_approval_get(path, enrollment_answer_limit);
    // This has to look at the error before `answer` is moved into the reader below. The flag is
    // written only when the exchange fails, so the caller must set it to false beforehand.
    if (!answer && no_workflow != nullptr) {
        *no_workflow = no_workflow_kept(answer.error());
    }
    auto status = enrollment_record<ProtectedProfileEnrollmentWorkflowStatus>(
        std::move(answer), [](const json::Value& v) { return read_enrollment_workflow_status(v); });
    if (!status) {
        return std::unexpected(std::move(status.error()));
    }
    auto valid = validate(*status);
    if (!valid) {
        return std::unexpected(error_text(valid.error()));
    }
    // The exchange took time, so a status is dropped if the session, key or host changed while the
    // hub was answering.
    if (auto checked = operation->check_local(sources); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return std::move(*valid);
}

ReviewView view_of(const ProtectedProfileEnrollmentPreparation& preparation) {
    const ProtectedProfileEnrollmentReview& review = preparation.review;
    // Filled by position, so the order must follow the members of ReviewView; two swapped texts
    // would still compile. The handle comes from the intent and is what cancel and approve must
    // later be given.
    return {review_handle(preparation.intent),
            review.enrollment_id,
            review.member_id,
            review.member_role,
            review.effect,
            review.expires_at,
            review.enrollment_expires_at,
            std::string(enrollment_phrase)};
}

// The approval after the review was taken out of the slot; `taken` goes back
// whenever the review stays usable, with its signed result once there is one.
SessionResult<ProtectedProfileEnrollmentApproval>
approve_taken(const ProtectedEnrollmentSources& sources, PendingEnrollmentSlot& slot,
              PendingApproval taken, std::string_view handle, std::string_view confirmation) {
    // Moves `taken` away, so nothing may use it after this call; that is why the callers return
    // the result at once. If another review has filled the slot meanwhile, the caller gets the
    // error of the restore in place of `text`.
    const auto give_back = [&slot, &taken](std::string text) {
        if (auto restored = restore(slot, std::move(taken)); !restored) {
            return std::unexpected(std::move(restored.error()));
        }
        return std::unexpected(std::move(text));
    };
    // Both the handle and the phrase must match exactly before any key is used. A typing mistake
    // only returns the review to the slot, and the user can try again.
    if (handle != taken.view.handle || confirmation != enrollment_phrase) {
        return give_back(std::string(enrollment_confirmation_required));
    }
    // The operation was captured by the earlier prepare command and has been waiting in the slot,
    // so its kept command session is told that a new command begins before the checks use it.
    taken.operation.next_command();
    if (auto checked = taken.operation.check_local(sources); !checked) {
        return give_back(std::move(checked.error()));
    }
    const LantroveSigningIntent& intent = taken.preparation.intent;
    // A result kept from an earlier attempt is used again, so a retry makes no second signature.
    // If the first approval signs but its send to the hub fails, the result goes back to the slot
    // with the review, and the second approval skips this block and sends the same result. A
    // failure inside the block leaves nothing signed to keep.
    if (!taken.signed_result) {
        auto keys = ProtectedEnrollmentOperation::trusted_actor_keys(sources);
        if (!keys) {
            return give_back(std::move(keys.error()));
        }
        auto made = taken.operation.signer().sign_protected_profile_enrollment(
            intent, taken.operation.client().context(), *keys, sources.now());
        if (!made) {
            return give_back(std::string(enrollment_signing_failed));
        }
        taken.signed_result = enrollment_signing_result(*made);
    }
    // Checked again because signing took time; nothing is sent to the hub if the session, key or
    // host changed during it.
    if (auto checked = taken.operation.check_local(sources); !checked) {
        return give_back(std::move(checked.error()));
    }
    // From here on a signed result exists, so every failure text carries the prefix and the result
    // returns to the slot with the review.
    const auto retained = [&give_back](const DesktopCoreError& error) {
        return give_back(std::string(enrollment_retained_prefix) + error_text(error));
    };
    const ProtectedProfileEnrollmentSigningResult& result = *taken.signed_result;
    // The result must answer this very intent, with the requested key and the controller key the
    // intent names, before it leaves this computer. The test that the enrollment part is present
    // must stay ahead of the comparison that dereferences it.
    if (result.contract != enrollment_signing_result_contract || result.outcome != "approved" ||
        result.intent_id != intent.intent_id || result.key_ref != intent.requested_key_ref ||
        !intent.protected_profile_enrollment ||
        result.public_key != intent.protected_profile_enrollment->controller_public_key) {
        return retained(DesktopCoreError(DesktopCoreError::Kind::InvalidSigningIntent));
    }
    // The result is written by its own writer and parsed back, because the client takes a JSON
    // value as the body and not text.
    auto body = json::parse(write_signing_result(result));
    if (!body) {
        return retained(DesktopCoreError(DesktopCoreError::Kind::InvalidSigningIntent));
    }
    auto answer = taken.operation.client().send_approval_post(
        signing_intent_path(result.intent_id, "/consume"), *body, enrollment_answer_limit);
    // A failed send does not prove that the hub received nothing. Keeping the signed result lets
    // the next approval send the identical one.
    if (!answer) {
        return retained(answer.error());
    }
    auto approval = read_enrollment_approval(*answer);
    if (!approval) {
        return retained(DesktopCoreError::invalid_actor_hub_contract(approval.error().message));
    }
    if (!is_valid_for(*approval, taken.preparation)) {
        return retained(DesktopCoreError(DesktopCoreError::Kind::InvalidRuntimeContract));
    }
    // Success is the one way out that does not give the review back, so it ends here and the slot
    // stays free for the next one.
    return std::move(*approval);
}

template <class T> CommandOutcome enrollment_answer(SessionResult<T> result) {
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    // `body` is chosen by the record's type, so a new answer type needs its own overload. The
    // ordered parse keeps the members as they were written; a text that does not parse becomes the
    // contract error.
    auto value = json::parse_ordered(body(*result));
    if (!value) {
        return std::unexpected(enrollment_contract_text());
    }
    return std::move(*value);
}

} // namespace

ProtectedEnrollmentSources
installed_protected_enrollment_sources(std::shared_ptr<const SessionSources> sources) {
    HostCommandSources host = installed_host_command_sources(sources);
    // Client and signer are functions of a session, so each check can ask again instead of
    // trusting an earlier object. The lambdas hold shares of the session sources or of the host
    // signer, which keeps these alive with the returned object.
    return {
        .ceremony = ceremony_sources(sources),
        .client =
            [sources](const DesktopLinkedSession& session) {
                return client_for_session(*sources, session);
            },
        .protected_signer =
            [signer = host.signer](const DesktopLinkedSession& session) {
                return signing_host::protected_signer(signer, session, false);
            },
        .check_protected_signer =
            [signer = host.signer](const DesktopLinkedSession& session) {
                return signing_host::checked_protected_helper(signer, session);
            },
        .trusted_actor_keys = host.trusted_actor_keys,
        .now = [] { return current_instant(); },
        .keychain = [] { return platform::default_keychain(); },
        .command_session = [sources] { return one_command_sources(sources); },
    };
}

SessionResult<ProtectedEnrollmentOperation>
ProtectedEnrollmentOperation::capture(const ProtectedEnrollmentSources& sources) {
    // When the sources offer a command session, the ceremony is captured over it and the operation
    // keeps it; otherwise the plain ceremony sources serve and `command` stays null.
    auto command = sources.command_session ? sources.command_session() : nullptr;
    auto ceremony =
        signing_host::Ceremony::capture(command ? ceremony_sources(command) : sources.ceremony);
    if (!ceremony) {
        return std::unexpected(std::move(ceremony.error()));
    }
    auto client = sources.client(ceremony->session());
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    // The command's one read of the key through the helper; its item is watched from here on.
    const auto started = std::chrono::system_clock::now();
    auto signer = sources.protected_signer(ceremony->session());
    if (!signer) {
        return std::unexpected(std::move(signer.error()));
    }
    signing_host::ProtectedKeyWitness key_item(sources.keychain ? sources.keychain() : nullptr,
                                               signer->key_scope());
    // The start time was taken before the signer was read, so the watched span covers the read
    // itself. Taken afterwards, it would leave out a change of the key item made during the read.
    key_item.vouch_since(started);
    // The signer read took time, so the ceremony is checked again before the host state is asked
    // for.
    if (auto checked = ceremony->check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto host = client->native_host_state();
    if (!host) {
        return std::unexpected(error_text(host.error()));
    }
    // The key is compared before readiness, so a revoked host reads as a mismatch.
    if (!host->require_key(signer->public_key(), signer->key_ref())) {
        return std::unexpected(enrollment_mismatch_text());
    }
    if (host->state != "ready") {
        return enrollment_failed(enrollment_signer_not_ready);
    }
    ProtectedEnrollmentOperation operation(std::move(*ceremony), std::move(*client),
                                           std::move(*signer), std::move(*host),
                                           std::move(key_item), std::move(command));
    // The finished operation must pass the same check that later steps repeat, so no caller
    // receives one that was already out of date when it was put together.
    if (auto checked = operation.check_local(sources); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return operation;
}

SessionResult<void>
ProtectedEnrollmentOperation::check_local(const ProtectedEnrollmentSources& sources) const {
    if (auto checked = ceremony_.check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // The installation's checks run every time, as a fresh signer would make
    // them; an unchanged key item only spares the helper's describe.
    bool vouched = false;
    // This source is optional. Without it nothing vouches for the key, and a fresh signer is made
    // at every check.
    if (sources.check_protected_signer) {
        auto helper = sources.check_protected_signer(ceremony_.session());
        if (!helper) {
            return std::unexpected(std::move(helper.error()));
        }
        // The fresh signer is spared only when both hold: the key item has not changed and this
        // helper is the one that built the kept signer. Either one alone leaves `vouched` false.
        vouched = key_item_.unchanged() && helper->built(signer_);
    }
    if (!vouched) {
        auto fresh = sources.protected_signer(ceremony_.session());
        if (!fresh) {
            return std::unexpected(std::move(fresh.error()));
        }
        // Key and reference are both compared, so a new key under the old reference is refused as
        // well as the same key under a new one.
        if (fresh->public_key() != signer_.public_key() || fresh->key_ref() != signer_.key_ref()) {
            return enrollment_failed(enrollment_host_changed);
        }
    }
    auto host = client_.native_host_state();
    if (!host) {
        return std::unexpected(error_text(host.error()));
    }
    // The whole state is compared with the captured one, not just its "ready" mark, so any
    // difference in it stops the operation.
    if (*host != host_state_) {
        return enrollment_failed(enrollment_host_changed);
    }
    // The ceremony is checked a second time because the helper and host calls ran since the first;
    // a change during them is caught here.
    return ceremony_.check();
}

// Does nothing when the operation was captured without a command session, or when that session
// keeps no caller.
void ProtectedEnrollmentOperation::next_command() {
    if (command_ == nullptr) {
        return;
    }
    if (CommandCaller* kept = command_->command_caller(); kept != nullptr) {
        kept->next_command();
    }
}

SessionResult<TrustedActorKeys>
ProtectedEnrollmentOperation::trusted_actor_keys(const ProtectedEnrollmentSources& sources) {
    return sources.trusted_actor_keys();
}

std::string review_handle(const LantroveSigningIntent& intent) {
    // Three parts, each ended by a newline so that they cannot run together: the fixed line, the
    // intent's id and its hash. The same intent gives the same handle each time, and a change to
    // its id or hash gives another. The handle is 71 characters long: 7 for "sha256:" and 64 hex
    // digits.
    const std::string text = std::string(enrollment_review_line) + "\n" + intent.intent_id + "\n" +
                             intent_hash(intent) + "\n";
    return "sha256:" + encoding::hex_encode_lower(crypto::sha256(text));
}

SessionResult<ProtectedProfileEnrollmentWorkflowStatus>
workflow_status(const ProtectedEnrollmentSources& sources, bool* no_workflow) {
    return workflow_exchange(sources, false, no_workflow);
}

// Gives no flag for a missing workflow, so here a 404 is an ordinary error.
SessionResult<ProtectedProfileEnrollmentWorkflowStatus>
start_or_resume_workflow(const ProtectedEnrollmentSources& sources) {
    return workflow_exchange(sources, true);
}

SessionResult<std::vector<ProtectedProfileEnrollmentProposalSummary>>
list_enrollments(const ProtectedEnrollmentSources& sources) {
    auto operation = ProtectedEnrollmentOperation::capture(sources);
    if (!operation) {
        return std::unexpected(std::move(operation.error()));
    }
    auto list = enrollment_record<ProtectedProfileEnrollmentProposalList>(
        operation->client().send_approval_get(std::string(enrollment_proposals_path),
                                              enrollment_answer_limit),
        [](const json::Value& v) { return read_enrollment_proposal_list(v); });
    if (!list) {
        return std::unexpected(std::move(list.error()));
    }
    // The reader has settled the form of the list; this applies the rules for its content. The
    // local check comes last, so a list fetched for a session that has since changed is not shown.
    auto accepted = accept_proposal_list(*list);
    if (!accepted) {
        return std::unexpected(error_text(accepted.error()));
    }
    if (auto checked = operation->check_local(sources); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return std::move(*accepted);
}

SessionResult<ReviewView> prepare(const ProtectedEnrollmentSources& sources,
                                  PendingEnrollmentSlot& slot, std::string_view enrollment_id,
                                  std::string_view member_id) {
    // An early look that spares a capture and a hub request when a review is already waiting. It
    // reserves nothing, since the lock is released at once; the test at the end decides.
    const bool occupied =
        slot.with([](const std::optional<PendingApproval>& held) { return held.has_value(); });
    if (occupied) {
        return enrollment_failed(enrollment_review_pending);
    }
    auto operation = ProtectedEnrollmentOperation::capture(sources);
    if (!operation) {
        return std::unexpected(std::move(operation.error()));
    }
    // Both ids are checked before they go into the request, and the answer is later validated
    // against the same two.
    if (!is_identifier(enrollment_id) || !is_identifier(member_id)) {
        return std::unexpected(enrollment_mismatch_text());
    }
    const json::Value request{{"enrollmentId", std::string(enrollment_id)},
                              {"memberId", std::string(member_id)}};
    auto preparation = enrollment_record<ProtectedProfileEnrollmentPreparation>(
        operation->client().send_approval_post(std::string(enrollment_proposals_path), request,
                                               enrollment_answer_limit),
        [](const json::Value& v) { return read_enrollment_preparation(v); });
    if (!preparation) {
        return std::unexpected(std::move(preparation.error()));
    }
    auto valid = validate(*preparation, operation->client().context(), enrollment_id, member_id);
    if (!valid) {
        return std::unexpected(error_text(valid.error()));
    }
    // The role shown for review must be the one the signature would grant.
    if (!consent_names_reviewed_role(*valid)) {
        return enrollment_failed(enrollment_review_changed);
    }
    if (auto checked = operation->check_local(sources); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // Made before the preparation is moved into the slot. The slot gets a copy, because the view
    // is also the answer.
    ReviewView view = view_of(*valid);
    return slot.with([&](std::optional<PendingApproval>& held) -> SessionResult<ReviewView> {
        // Two calls may both have found the slot empty and asked the hub. The first to get here
        // stores its review; the second is told that one is pending, and its own preparation is
        // dropped.
        if (held) {
            return enrollment_failed(enrollment_review_pending);
        }
        held.emplace(PendingApproval{std::move(*operation), std::move(*valid), view, std::nullopt});
        return view;
    });
}

// Answers a copy, so the caller holds nothing inside the slot once the lock is released. While an
// approval is running the slot is empty, and this reports no review.
SessionResult<std::optional<ReviewView>> pending_review(PendingEnrollmentSlot& slot) {
    return slot.with([](const std::optional<PendingApproval>& held) {
        return held ? std::optional<ReviewView>(held->view) : std::nullopt;
    });
}

SessionResult<void> cancel(PendingEnrollmentSlot& slot, std::string_view handle,
                           rfc3339::Instant now) {
    return slot.with([&](std::optional<PendingApproval>& held) -> SessionResult<void> {
        // The handle must name the review now held, so a page showing an older one cannot cancel
        // its successor.
        if (!held || held->view.handle != handle) {
            return enrollment_failed(enrollment_review_changed);
        }
        // A signed review may still be sent to the hub, so it can be dropped only after its intent
        // expires. With an expiry of 12:00:00 a cancel at 11:59:59 is refused and one at 12:00:00
        // goes through. An expiry that cannot be parsed counts as not yet reached.
        if (held->signed_result) {
            const auto expires = rfc3339::parse(held->preparation.intent.expires_at);
            if (!expires || now < expires->instant) {
                return enrollment_failed(enrollment_already_signed);
            }
        }
        held.reset();
        return {};
    });
}

SessionResult<void> restore(PendingEnrollmentSlot& slot, PendingApproval approval) {
    return slot.with([&](std::optional<PendingApproval>& held) -> SessionResult<void> {
        // A review prepared in the meantime is never overwritten; the one being returned is
        // dropped and the caller learns that it was replaced.
        if (held) {
            return enrollment_failed(enrollment_review_replaced);
        }
        held.emplace(std::move(approval));
        return {};
    });
}

SessionResult<ProtectedProfileEnrollmentApproval> approve(const ProtectedEnrollmentSources& sources,
                                                          PendingEnrollmentSlot& slot,
                                                          std::string_view handle,
                                                          std::string_view confirmation) {
    // Taking the review out under the lock lets the slow signing and hub work run without it. A
    // second approval in that time finds the slot empty and is refused, so the two cannot both
    // sign. The reset is needed because an optional still counts as filled after its value has
    // been moved out.
    auto taken = slot.with([](std::optional<PendingApproval>& held) {
        std::optional<PendingApproval> out = std::move(held);
        held.reset();
        return out;
    });
    if (!taken) {
        return enrollment_failed(enrollment_review_unavailable);
    }
    return approve_taken(sources, slot, std::move(*taken), handle, confirmation);
}

void bind_protected_enrollment_commands(CommandBindings& bindings,
                                        ProtectedEnrollmentSources sources) {
    // The commands share one constant set of sources, kept alive by the lambdas that hold it.
    auto shared = std::make_shared<const ProtectedEnrollmentSources>(std::move(sources));
    // One pending review for the life of these bindings, that is of the process.
    auto slot = std::make_shared<PendingEnrollmentSlot>();
    bindings.bind("protected_profile_enrollment_workflow_status",
                  [shared](CommandContext& context, const CommandArguments&) {
                      bool no_workflow = false;
                      auto answer = enrollment_answer(workflow_status(*shared, &no_workflow));
                      // The command still answers the error; this flag only marks that the failure
                      // stands for a state, an account without a workflow, so it must be set after
                      // the exchange has run.
                      context.failure_is_state = no_workflow;
                      return answer;
                  });
    bindings.bind("start_or_resume_protected_profile_enrollment_workflow",
                  [shared](CommandContext&, const CommandArguments&) {
                      return enrollment_answer(start_or_resume_workflow(*shared));
                  });
    bindings.bind("list_protected_profile_enrollments",
                  [shared](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      auto listed = list_enrollments(*shared);
                      if (!listed) {
                          return std::unexpected(std::move(listed.error()));
                      }
                      // The summaries are written as text and parsed back in order, since a
                      // command answers a JSON value.
                      auto value = json::parse_ordered(write_proposal_summaries(*listed));
                      if (!value) {
                          return std::unexpected(enrollment_contract_text());
                      }
                      return std::move(*value);
                  });
    bindings.bind(
        "prepare_protected_profile_enrollment",
        [shared, slot](CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
            auto view =
                prepare(*shared, *slot, arguments.text("enrollmentId"), arguments.text("memberId"));
            if (!view) {
                return std::unexpected(std::move(view.error()));
            }
            return review_view_body(*view);
        });
    bindings.bind("pending_protected_profile_enrollment",
                  [slot](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      auto view = pending_review(*slot);
                      if (!view) {
                          return std::unexpected(std::move(view.error()));
                      }
                      // No pending review is a normal answer and gives null; an error is left for
                      // a failure to read the slot.
                      if (!*view) {
                          return nullptr;
                      }
                      return review_view_body(**view);
                  });
    bindings.bind(
        "cancel_protected_profile_enrollment",
        [shared, slot](CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
            // The time comes from the sources and not straight from the clock, so a test can place
            // it before or after the expiry.
            auto cancelled = cancel(*slot, arguments.text("handle"), shared->now());
            if (!cancelled) {
                return std::unexpected(std::move(cancelled.error()));
            }
            return nullptr;
        });
    bindings.bind("approve_protected_profile_enrollment",
                  [shared, slot](CommandContext&, const CommandArguments& arguments) {
                      return enrollment_answer(approve(*shared, *slot, arguments.text("handle"),
                                                       arguments.text("confirmation")));
                  });
}

} // namespace corvanthel::app
