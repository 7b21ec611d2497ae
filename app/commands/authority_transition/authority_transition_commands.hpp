// Moving this device's linked session to a replacement actor from the window:
// prepare with vidudovu and park the review in the one process-wide slot,
// approve it with the typed phrase (signed and retained before anything is
// sent), cancel it, retry or resume a retained approval, and read or export the
// completion evidence. Failures are the sentences the front end shows.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/authority_transition/authority_transition_answers.hpp"
#include "commands/authority_transition/authority_transition_export.hpp"
#include "commands/shared/session_clients.hpp"
#include "corvanthel/authority_transition/authority_transition.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/signing_host/protected_signer.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

inline constexpr std::string_view transition_authority_changed =
    "The configured Vidudovu authority changed. Reconnect before recovery.";
inline constexpr std::string_view transition_preparation_unavailable =
    "Authority transition preparation is unavailable.";
inline constexpr std::string_view transition_review_pending =
    "Review or cancel the existing authority transition first.";
inline constexpr std::string_view transition_no_review =
    "No authority transition is awaiting review.";
inline constexpr std::string_view transition_confirmation_required =
    "The exact authority transition confirmation is required.";
inline constexpr std::string_view transition_session_changed =
    "The selected account or source session changed. Prepare again.";
inline constexpr std::string_view transition_review_changed =
    "The authority transition review changed or is unavailable.";
inline constexpr std::string_view confirmation_prefix = "MOVE TO ";

// The review held between preparation and approval.
struct PendingAuthorityTransition {
    authority_transition::PreparedAuthorityTransition prepared;
    authority_transition::AuthorityTransitionExpectation expectation;
    // The session captured at preparation.
    DesktopLinkedSession session;
    // The vidudovu base the preparation went to; approval submits there.
    Url vidudovu;
};

// At most one pending review for the whole process. The mutex is held only to
// test and take or store; a holder that ends abnormally releases it.
struct PendingAuthorityTransitionSlot {
    std::mutex mutex;
    std::optional<PendingAuthorityTransition> pending;
};
// PENDING_AUTHORITY_TRANSITION: created on first use, never freed.
[[nodiscard]] PendingAuthorityTransitionSlot& pending_authority_transition();

// Success is completed, the not-linked error (by kind) is nothing retained,
// any other error is its display text.
[[nodiscard]] SessionResult<AuthorityTransitionResume>
classify_authority_transition_resume(const std::expected<void, DesktopCoreError>& outcome);

// The session, selection and actor hub as a signing ceremony captured them.
struct TransitionCeremony {
    DesktopLinkedSession session;
    // Session, selection and actor authority still those captured.
    std::function<SessionResult<void>()> check;
};

// Where the commands read the installation; tests hand in their own.
struct AuthorityTransitionSources {
    std::function<SessionResult<TransitionCeremony>()> capture;
    // The vidudovu base URL of the installed authority binding.
    std::function<SessionResult<std::string>()> installed_vidudovu;
    // The configured vidudovu URL.
    std::function<SessionResult<Url>()> configured_vidudovu;
    // The current linked session.
    std::function<SessionResult<DesktopLinkedSession>()> linked_session;
    // The protected host key of the session, never created here.
    std::function<SessionResult<std::shared_ptr<const authority_transition::TransitionHostSigner>>(
        const DesktopLinkedSession&)>
        signer;
    std::function<SessionResult<void>(const DesktopLinkedSession&)> reconcile;
    CredentialStore store = CredentialStore::keychain();
    // Route and evidence items; none means the default keychain.
    std::shared_ptr<platform::Keychain> keychain;
};

// The protected signer as the transition signs with it, kept alive with it.
[[nodiscard]] std::shared_ptr<const authority_transition::TransitionHostSigner>
owned_transition_signer(ProtectedFirstNativeLantroveHostSigner signer);

[[nodiscard]] AuthorityTransitionSources
installed_authority_transition_sources(std::shared_ptr<const SessionSources> sessions);

class AuthorityTransitionCommands {
  public:
    explicit AuthorityTransitionCommands(
        AuthorityTransitionSources sources,
        PendingAuthorityTransitionSlot& slot = pending_authority_transition())
        : sources_(std::move(sources)), slot_(slot) {}

    [[nodiscard]] SessionResult<AuthorityTransitionPreview>
    prepare(const authority_transition::AuthorityTransitionPrepareRequest& request);
    [[nodiscard]] SessionResult<DesktopLinkedSession> approve(std::string_view handle,
                                                              std::string_view confirmation);
    [[nodiscard]] SessionResult<void> cancel(std::string_view handle);
    [[nodiscard]] SessionResult<DesktopLinkedSession> retry();
    [[nodiscard]] SessionResult<AuthorityTransitionResume> resume();

    [[nodiscard]] SessionResult<
        std::optional<authority_transition::AuthorityTransitionCompletionEvidence>>
    evidence();
    [[nodiscard]] SessionResult<AuthorityTransitionEvidenceExportReceipt> export_evidence();

  private:
    struct Continued {
        std::optional<DesktopLinkedSession> session;
        std::expected<void, DesktopCoreError> submission;
    };
    // The configured vidudovu URL, which must be the installed one.
    [[nodiscard]] SessionResult<Url> exact_vidudovu();
    // Retry's and resume's shared steps; a failed submission is in `submission`.
    [[nodiscard]] SessionResult<Continued> continue_retained();
    [[nodiscard]] SessionResult<void>
    keep_and_reconcile(const authority_transition::InstalledAuthorityTransition& installed);

    AuthorityTransitionSources sources_;
    PendingAuthorityTransitionSlot& slot_;
};

void bind_authority_transition_commands(CommandBindings& bindings,
                                        std::shared_ptr<AuthorityTransitionCommands> commands);

} // namespace corvanthel::app
