/*
 * Runs an actor authority transition from review to installed session. prepare leaves one reviewed
 * transition in a process-wide slot; approve takes it out, signs and stores the approval, stores a
 * route binding, submits, then keeps the evidence and reconciles. retry and resume share
 * continue_retained, which finishes a transition from what is already stored, without a new review
 * or signature. Sessions, signer, store and keychain come through AuthorityTransitionSources,
 * filled near the end, where the page commands are also bound to the methods.
 */
#include "commands/authority_transition/authority_transition_commands.hpp"

#include "commands/authority_transition/authority_transition_evidence.hpp"
#include "commands/authority_transition/authority_transition_export.hpp"
#include "commands/authority_transition/authority_transition_reconciliation.hpp"
#include "commands/authority_transition/authority_transition_route.hpp"
#include "commands/shared/host_commands.hpp"
#include "corvanthel/signing_host/ceremony.hpp"
#include "corvanthel/signing_host/lantrove_signer.hpp"
#include "corvanthel/signing_host/protected_signer.hpp"

namespace corvanthel::app {

namespace at = authority_transition;

namespace {

// Built from the session itself, so the session and the identity passed together to the store
// calls agree.
VerifiedApplicationIdentity transition_identity(const DesktopLinkedSession& session) {
    return {session.platform, session.application_id, session.signer_identity};
}

// Drops trailing slashes so that they do not decide the comparison: "host/base//" becomes
// "host/base", and a text of slashes alone becomes empty. The result is a view into the argument's
// characters, which must outlive it.
std::string_view transition_base_text(std::string_view text) {
    while (text.ends_with('/')) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

// The slot is allocated once and never freed, so no destructor runs on it at process exit while
// another thread may still use it. Every caller gets the same object, and its mutex guards the
// pending review.
PendingAuthorityTransitionSlot& pending_authority_transition() {
    static auto* slot = new PendingAuthorityTransitionSlot();
    return *slot;
}

// For resume, having nothing to continue is an ordinary result, so the ActorAccountRequired kind
// becomes a value here. Other kinds stay errors and keep their text.
SessionResult<AuthorityTransitionResume>
classify_authority_transition_resume(const std::expected<void, DesktopCoreError>& outcome) {
    if (outcome) {
        return AuthorityTransitionResume::Completed;
    }
    if (outcome.error().kind() == DesktopCoreError::Kind::ActorAccountRequired) {
        return AuthorityTransitionResume::NoRetainedTransition;
    }
    return std::unexpected(error_text(outcome.error()));
}

// Gives the configured URL only when it names the same base as the installed binding. Only the
// configured side is trimmed, so the installed text must carry no trailing slash to match:
// configured "host/base/" equals installed "host/base".
SessionResult<Url> AuthorityTransitionCommands::exact_vidudovu() {
    auto installed = sources_.installed_vidudovu();
    if (!installed) {
        return std::unexpected(std::move(installed.error()));
    }
    auto configured = sources_.configured_vidudovu();
    if (!configured) {
        return std::unexpected(std::move(configured.error()));
    }
    if (transition_base_text(configured->href()) != *installed) {
        return std::unexpected(std::string(transition_authority_changed));
    }
    return std::move(*configured);
}

// The ceremony is checked both before and after prepare_from_store, so no preview is offered for a
// ceremony that stopped passing its check meanwhile. The slot is filled last, so an earlier
// failure leaves it as it was.
SessionResult<AuthorityTransitionPreview>
AuthorityTransitionCommands::prepare(const at::AuthorityTransitionPrepareRequest& request) {
    auto ceremony = sources_.capture();
    if (!ceremony) {
        return std::unexpected(std::move(ceremony.error()));
    }
    auto vidudovu = exact_vidudovu();
    if (!vidudovu) {
        return std::unexpected(std::move(vidudovu.error()));
    }
    if (auto checked = ceremony->check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const DesktopLinkedSession& session = ceremony->session;
    auto prepared = at::prepare_from_store(*vidudovu, request, session,
                                           transition_identity(session), sources_.store);
    if (!prepared) {
        return std::unexpected(error_text(prepared.error()));
    }
    if (auto checked = ceremony->check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto expectation = prepared->expectation();
    if (!expectation) {
        return std::unexpected(error_text(expectation.error()));
    }
    // The request digest serves as the handle, and the phrase is the prefix followed by the new
    // base URL; approve rebuilds that phrase from the stored expectation and compares both
    // exactly. The preview is filled here because prepared and expectation are moved into the slot
    // below.
    AuthorityTransitionPreview preview{
        .handle = expectation->request_digest,
        .review = prepared->review,
        .confirmation = std::string(confirmation_prefix) + expectation->new_actor_base_url,
    };
    std::lock_guard lock(slot_.mutex);
    // One review can wait at a time. A second prepare meets this refusal after its own preparation
    // has run, and the first review stays until it is approved or cancelled.
    if (slot_.pending) {
        return std::unexpected(std::string(transition_review_pending));
    }
    // The session is kept with the review so that approve can tell whether the linked session has
    // changed since.
    slot_.pending = PendingAuthorityTransition{
        .prepared = std::move(*prepared),
        .expectation = std::move(*expectation),
        .session = session,
        .vidudovu = std::move(*vidudovu),
    };
    return preview;
}

// The review is used up once the handle and phrase match, and a later failure does not put it
// back. Before the approval is retained, the caller has to prepare again; after that, retry or
// resume can carry it on.
SessionResult<DesktopLinkedSession>
AuthorityTransitionCommands::approve(std::string_view handle, std::string_view confirmation) {
    std::optional<PendingAuthorityTransition> taken;
    {
        // The lock covers only the comparison and the take, so prepare and cancel are not blocked
        // while the signer and the submission run. Two approvals with the same handle cannot both
        // pass: the second finds the slot empty.
        std::lock_guard lock(slot_.mutex);
        if (!slot_.pending) {
            return std::unexpected(std::string(transition_no_review));
        }
        const std::string phrase =
            std::string(confirmation_prefix) + slot_.pending->expectation.new_actor_base_url;
        // A mismatch leaves the review in place, so a mistyped phrase can be entered again with
        // the same handle.
        if (handle != slot_.pending->expectation.request_digest || confirmation != phrase) {
            return std::unexpected(std::string(transition_confirmation_required));
        }
        taken = std::move(slot_.pending);
        // Moving from an optional leaves it engaged, holding a moved-from value. Without the reset
        // the slot would still count as pending and the next prepare would be refused.
        slot_.pending.reset();
    }
    PendingAuthorityTransition& pending = *taken;
    auto ceremony = sources_.capture();
    if (!ceremony) {
        return std::unexpected(std::move(ceremony.error()));
    }
    const DesktopLinkedSession& session = ceremony->session;
    // The whole session is compared, so a review prepared under one session is not signed under
    // another.
    if (session != pending.session) {
        return std::unexpected(std::string(transition_session_changed));
    }
    const VerifiedApplicationIdentity identity = transition_identity(session);
    auto signer = sources_.signer(session);
    if (!signer) {
        return std::unexpected(std::move(signer.error()));
    }
    // The signed approval is in the store before anything is submitted, which is what lets
    // continue_retained finish the work after a failure further down.
    if (auto retained = std::move(pending.prepared)
                            .approve_and_retain_in(**signer, pending.expectation, session, identity,
                                                   sources_.store);
        !retained) {
        return std::unexpected(error_text(retained.error()));
    }
    // Stored ahead of the submission so that continue_retained can match the replacement session
    // if the run stops after the install but before reconciling.
    if (auto route =
            retain_authority_transition_route(pending.expectation, session, sources_.keychain);
        !route) {
        return std::unexpected(std::move(route.error()));
    }
    // Last check before submission, as time may have passed in signing. A failure here leaves the
    // approval and the route stored.
    if (auto checked = ceremony->check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto installed = at::submit_retained(sources_.store, pending.vidudovu, session, identity);
    if (!installed) {
        return std::unexpected(error_text(installed.error()));
    }
    if (auto kept = keep_and_reconcile(*installed); !kept) {
        return std::unexpected(std::move(kept.error()));
    }
    return std::move(installed->session);
}

// An empty slot and a handle from another review get the same refusal, and a mismatch removes
// nothing. Once approve has taken the review, it can no longer be cancelled.
SessionResult<void> AuthorityTransitionCommands::cancel(std::string_view handle) {
    std::lock_guard lock(slot_.mutex);
    if (!slot_.pending || handle != slot_.pending->expectation.request_digest) {
        return std::unexpected(std::string(transition_review_changed));
    }
    slot_.pending.reset();
    return {};
}

SessionResult<void>
AuthorityTransitionCommands::keep_and_reconcile(const at::InstalledAuthorityTransition& installed) {
    // The transition is complete: a refused evidence write does not undo it.
    (void)retain_authority_transition_evidence(installed.evidence, installed.session,
                                               sources_.keychain);
    // A failed reconcile is reported even though the transition is installed by now. A later retry
    // or resume reconciles again when the linked session matches the stored route.
    return sources_.reconcile(installed.session);
}

// Failures come on two levels. The outer error is text from a local step; submission carries the
// core error of the retained approval with its kind intact, for
// classify_authority_transition_resume. The session is set exactly when submission succeeded.
SessionResult<AuthorityTransitionCommands::Continued>
AuthorityTransitionCommands::continue_retained() {
    // A linked session that cannot be read is not reported here; the work goes on to the capture
    // below.
    if (auto current = sources_.linked_session()) {
        auto route = load_authority_transition_route(current->app_instance_id, sources_.keychain);
        if (!route) {
            return std::unexpected(std::move(route.error()));
        }
        // A match means the replacement session is already linked, so only reconciling is left and
        // nothing is submitted again. With no stored route, or one that does not match, the full
        // path below runs.
        if (route->has_value() && (*route)->matches_replacement(*current)) {
            if (auto reconciled = sources_.reconcile(*current); !reconciled) {
                return std::unexpected(std::move(reconciled.error()));
            }
            return Continued{.session = std::move(*current), .submission = {}};
        }
    }
    auto ceremony = sources_.capture();
    if (!ceremony) {
        return std::unexpected(std::move(ceremony.error()));
    }
    auto vidudovu = exact_vidudovu();
    if (!vidudovu) {
        return std::unexpected(std::move(vidudovu.error()));
    }
    if (auto checked = ceremony->check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const DesktopLinkedSession& session = ceremony->session;
    const VerifiedApplicationIdentity identity = transition_identity(session);
    // The route binding is kept before the retained approval is sent: without
    // it the installed replacement could never be recognised.
    auto expectation = at::retained_expectation(sources_.store, session, identity);
    // Turning this error into text here would lose the kind that resume decides by, so it travels
    // in submission.
    if (!expectation) {
        return Continued{.session = std::nullopt,
                         .submission = std::unexpected(std::move(expectation.error()))};
    }
    // approve writes the route too, but it can stop between storing the approval and storing the
    // route. Writing it again closes that gap.
    if (auto route = retain_authority_transition_route(*expectation, session, sources_.keychain);
        !route) {
        return std::unexpected(std::move(route.error()));
    }
    auto installed = at::submit_retained(sources_.store, *vidudovu, session, identity);
    if (!installed) {
        return Continued{.session = std::nullopt,
                         .submission = std::unexpected(std::move(installed.error()))};
    }
    if (auto kept = keep_and_reconcile(*installed); !kept) {
        return std::unexpected(std::move(kept.error()));
    }
    return Continued{.session = std::move(installed->session), .submission = {}};
}

// Every failed submission is an error here, including the kind that resume reports as
// NoRetainedTransition.
SessionResult<DesktopLinkedSession> AuthorityTransitionCommands::retry() {
    auto continued = continue_retained();
    if (!continued) {
        return std::unexpected(std::move(continued.error()));
    }
    if (!continued->submission) {
        return std::unexpected(error_text(continued->submission.error()));
    }
    // The dereference holds because continue_retained pairs each successful submission with a
    // session.
    return std::move(*continued->session);
}

SessionResult<AuthorityTransitionResume> AuthorityTransitionCommands::resume() {
    auto continued = continue_retained();
    if (!continued) {
        return std::unexpected(std::move(continued.error()));
    }
    return classify_authority_transition_resume(continued->submission);
}

// The outer result carries a failure, while an empty optional inside a success means there is no
// evidence for the linked session.
SessionResult<std::optional<at::AuthorityTransitionCompletionEvidence>>
AuthorityTransitionCommands::evidence() {
    auto session = sources_.linked_session();
    if (!session) {
        return std::unexpected(std::move(session.error()));
    }
    return authority_transition_completion_evidence_for(*session, sources_.keychain);
}

SessionResult<AuthorityTransitionEvidenceExportReceipt>
AuthorityTransitionCommands::export_evidence() {
    auto session = sources_.linked_session();
    if (!session) {
        return std::unexpected(std::move(session.error()));
    }
    return export_authority_transition_completion_evidence_for(*session, sources_.keychain);
}

namespace {

// The protected signer kept alive with its adapter.
class OwnedProtectedTransitionSigner final : public at::TransitionHostSigner {
  public:
    // The adapter is built from the member signer_, as the parameter has been moved from by then.
    explicit OwnedProtectedTransitionSigner(ProtectedFirstNativeLantroveHostSigner signer)
        : signer_(std::move(signer)), adapter_(signer_) {}
    std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_authority_transition(std::string_view challenge_ref,
                              std::string_view message) const override {
        return adapter_.sign_authority_transition(challenge_ref, message);
    }

  private:
    // Declaration order matters: signer_ is constructed before the adapter built from it and
    // destroyed after it.
    ProtectedFirstNativeLantroveHostSigner signer_;
    at::ProtectedTransitionHostSigner adapter_;
};

} // namespace

std::shared_ptr<const at::TransitionHostSigner>
owned_transition_signer(ProtectedFirstNativeLantroveHostSigner signer) {
    // make_shared constructs the object in place, so signer_ is not moved again once the adapter
    // has been built from it.
    return std::make_shared<const OwnedProtectedTransitionSigner>(std::move(signer));
}

// The closures capture shared pointers or copies, so they stay usable after this function's locals
// are gone. sessions must not be null, since its store is read here.
AuthorityTransitionSources
installed_authority_transition_sources(std::shared_ptr<const SessionSources> sessions) {
    auto host = installed_host_command_sources(sessions);
    auto ceremony = ceremony_sources(sessions);
    auto trust = host.signer.installation;
    return {
        .capture = [ceremony]() -> SessionResult<TransitionCeremony> {
            auto captured = signing_host::Ceremony::capture(ceremony);
            if (!captured) {
                return std::unexpected(std::move(captured.error()));
            }
            // Session and check come from one captured ceremony. The closure shares its ownership,
            // keeping the ceremony alive as long as the check can be called.
            auto shared = std::make_shared<const signing_host::Ceremony>(std::move(*captured));
            return TransitionCeremony{.session = shared->session(),
                                      .check = [shared] { return shared->check(); }};
        },
        .installed_vidudovu = [trust]() -> SessionResult<std::string> {
            auto binding = signing_host::installed_authority_binding(trust);
            if (!binding) {
                return std::unexpected(std::move(binding.error()));
            }
            return binding->vidudovu.base_url;
        },
        .configured_vidudovu = [sessions] { return configured_url(*sessions, vidudovu_selector); },
        .linked_session = [sessions] { return linked_session(*sessions); },
        .signer = [signer_sources = host.signer](const DesktopLinkedSession& session)
            -> SessionResult<std::shared_ptr<const at::TransitionHostSigner>> {
            auto signer = signing_host::protected_signer(signer_sources, session, false);
            if (!signer) {
                return std::unexpected(std::move(signer.error()));
            }
            return owned_transition_signer(std::move(*signer));
        },
        .reconcile =
            [sessions](const DesktopLinkedSession& session) {
                return reconcile_authority_transition_session(*sessions, session);
            },
        .store = sessions->store(),
        .keychain = {},
    };
}

// Each handler holds its own shared pointer to commands, so the object lives at least as long as
// the handlers do. A method's error text is passed on unchanged as the failed outcome.
void bind_authority_transition_commands(CommandBindings& bindings,
                                        std::shared_ptr<AuthorityTransitionCommands> commands) {
    // The reader is registered under the record's type name; the prepare handler then takes its
    // "request" argument as that already parsed type.
    bindings.bind_record("AuthorityTransitionPrepareRequest",
                         record_reader([](const json::Value& value) {
                             return at::prepare_request_record().read(value);
                         }));
    bindings.bind("prepare_actor_authority_transition",
                  [commands](CommandContext&, const CommandArguments& a) -> CommandOutcome {
                      const auto& request =
                          a.record<at::AuthorityTransitionPrepareRequest>("request");
                      auto preview = commands->prepare(request);
                      if (!preview) {
                          return std::unexpected(std::move(preview.error()));
                      }
                      return preview_json(*preview);
                  });
    bindings.bind("approve_actor_authority_transition",
                  [commands](CommandContext&, const CommandArguments& a) -> CommandOutcome {
                      auto session = commands->approve(a.text("handle"), a.text("confirmation"));
                      if (!session) {
                          return std::unexpected(std::move(session.error()));
                      }
                      return encode_json(*session);
                  });
    bindings.bind("cancel_actor_authority_transition",
                  [commands](CommandContext&, const CommandArguments& a) -> CommandOutcome {
                      auto cancelled = commands->cancel(a.text("handle"));
                      if (!cancelled) {
                          return std::unexpected(std::move(cancelled.error()));
                      }
                      // A successful cancel has nothing to report, so the answer is null.
                      return json::Value(nullptr);
                  });
    bindings.bind("retry_actor_authority_transition",
                  [commands](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      auto session = commands->retry();
                      if (!session) {
                          return std::unexpected(std::move(session.error()));
                      }
                      return encode_json(*session);
                  });
    bindings.bind("resume_actor_authority_transition",
                  [commands](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      auto resumed = commands->resume();
                      if (!resumed) {
                          return std::unexpected(std::move(resumed.error()));
                      }
                      return resume_json(*resumed);
                  });
    bindings.bind("actor_authority_transition_completion_evidence",
                  [commands](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      auto evidence = commands->evidence();
                      if (!evidence) {
                          return std::unexpected(std::move(evidence.error()));
                      }
                      // Having no evidence is a normal answer, sent as null and so kept apart from
                      // a failed lookup.
                      if (!*evidence) {
                          return json::Value(nullptr);
                      }
                      return at::encode_json(**evidence);
                  });
    bindings.bind("export_actor_authority_transition_completion_evidence",
                  [commands](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      auto receipt = commands->export_evidence();
                      if (!receipt) {
                          return std::unexpected(std::move(receipt.error()));
                      }
                      // The receipt is written as text and parsed back into a JSON value; the
                      // ordered parse keeps the members in the order they were written.
                      auto parsed = json::parse_ordered(write_export_receipt(*receipt));
                      if (!parsed) {
                          return std::unexpected(
                              std::string("The evidence export receipt is invalid."));
                      }
                      return std::move(*parsed);
                  });
}

} // namespace corvanthel::app
