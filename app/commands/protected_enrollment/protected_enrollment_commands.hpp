// Protected profile enrollment as this controller device runs it: the fixed
// picture a flow works against (session, selected account, hub client,
// protected signer, the hub's host state), the workflow read and start, the
// member proposals, the one pending review with its handle, and its approval
// with one signature under user presence. The signed result travels with the
// pending review, so a retry resubmits it without asking for presence again.
// Nothing is stored outside the running application.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/protected_enrollment/protected_enrollment_answers.hpp"
#include "commands/shared/session_clients.hpp"
#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/host_presence/protected_host_signer.hpp"
#include "corvanthel/protected_profile_enrollment/enrollment_records.hpp"
#include "corvanthel/signing_host/ceremony.hpp"
#include "corvanthel/signing_host/protected_key_witness.hpp"
#include "corvanthel/signing_host/protected_signer.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

inline constexpr std::string_view enrollment_phrase = "AUTHORIZE PROTECTED ACTOR";
inline constexpr std::string_view enrollment_review_line =
    "corvanthel.desktop.protected-profile-enrollment-review.v1";
inline constexpr std::size_t enrollment_answer_limit = 65'536;
inline constexpr std::string_view enrollment_workflow_path =
    "/actor/desktop/lantrove/protected-profile-enrollment/workflow";
inline constexpr std::string_view enrollment_proposals_path =
    "/actor/desktop/lantrove/signing-intents/protected-profile-enrollment";

inline constexpr std::string_view enrollment_host_changed =
    "The account, protected key, or Actor host changed. No approval was submitted.";
inline constexpr std::string_view enrollment_signer_not_ready =
    "The protected signer is not ready.";
inline constexpr std::string_view enrollment_review_unavailable =
    "Protected enrollment review is unavailable.";
inline constexpr std::string_view enrollment_review_pending =
    "A protected enrollment review is already pending.";
inline constexpr std::string_view enrollment_review_changed =
    "The protected enrollment review changed or is unavailable.";
inline constexpr std::string_view enrollment_already_signed =
    "The approval was already signed and must be submitted or allowed to expire.";
inline constexpr std::string_view enrollment_review_replaced =
    "Another protected enrollment review replaced the pending operation.";
inline constexpr std::string_view enrollment_confirmation_required =
    "The exact protected enrollment confirmation is required.";
inline constexpr std::string_view enrollment_signing_failed =
    "Protected enrollment signing was cancelled, locked, or expired.";
inline constexpr std::string_view enrollment_retained_prefix =
    "The signed protected enrollment approval was retained for retry: ";

// Where the enrollment flows read the installation. The installed form reads
// the session sources, the installed copy and its trust; tests hand in their own.
struct ProtectedEnrollmentSources {
    signing_host::CeremonySources ceremony;
    std::function<SessionResult<ActorBrokerClient>(const DesktopLinkedSession&)> client;
    // The protected host signer of the verified installation; never creates a key.
    std::function<SessionResult<ProtectedFirstNativeLantroveHostSigner>(
        const DesktopLinkedSession&)>
        protected_signer;
    // The installation's checks of `protected_signer` without the helper's
    // describe. Unset, every recheck reads the key through `protected_signer`.
    std::function<SessionResult<signing_host::CheckedProtectedHelper>(const DesktopLinkedSession&)>
        check_protected_signer{};
    std::function<SessionResult<TrustedActorKeys>()> trusted_actor_keys;
    std::function<rfc3339::Instant()> now;
    // The keychain the helper keeps the host key in. The key is read through
    // the helper at capture; a recheck reads it again only when its item there
    // moved, and every recheck reads it when there is no keychain.
    std::function<std::shared_ptr<platform::Keychain>()> keychain{};
    // The session sources of one command, which ask who the caller is once;
    // the ceremony is read over them when set, over `ceremony` when not.
    std::function<std::shared_ptr<const SessionSources>()> command_session{};
};

[[nodiscard]] ProtectedEnrollmentSources
installed_protected_enrollment_sources(std::shared_ptr<const SessionSources> sources);

// The picture captured at the start of a flow and compared with a fresh one
// before anything the hub answered is used.
class ProtectedEnrollmentOperation {
  public:
    // Ceremony, hub client, signer, the hub's host state for this key (ready),
    // and one passed check_local.
    [[nodiscard]] static SessionResult<ProtectedEnrollmentOperation>
    capture(const ProtectedEnrollmentSources& sources);

    // Ceremony, then the installation's checks and the same key (the captured
    // one while the checks name its helper and key and its keychain item is
    // unchanged, else a fresh signer's), then the same host state in every
    // member, then the ceremony again.
    [[nodiscard]] SessionResult<void> check_local(const ProtectedEnrollmentSources& sources) const;
    // A later command goes on with this capture: what the capturing command
    // kept of the account service is asked again.
    void next_command();
    // The installed actor trust keys, read afresh on every call.
    [[nodiscard]] static SessionResult<TrustedActorKeys>
    trusted_actor_keys(const ProtectedEnrollmentSources& sources);

    [[nodiscard]] const ActorBrokerClient& client() const { return client_; }
    [[nodiscard]] const ProtectedFirstNativeLantroveHostSigner& signer() const { return signer_; }
    [[nodiscard]] const NativeHostState& host_state() const { return host_state_; }

  private:
    ProtectedEnrollmentOperation(signing_host::Ceremony ceremony, ActorBrokerClient client,
                                 ProtectedFirstNativeLantroveHostSigner signer,
                                 NativeHostState host_state,
                                 signing_host::ProtectedKeyWitness key_item,
                                 std::shared_ptr<const SessionSources> command)
        : ceremony_(std::move(ceremony)), client_(std::move(client)), signer_(std::move(signer)),
          host_state_(std::move(host_state)), key_item_(std::move(key_item)),
          command_(std::move(command)) {}

    signing_host::Ceremony ceremony_;
    ActorBrokerClient client_;
    ProtectedFirstNativeLantroveHostSigner signer_;
    NativeHostState host_state_;
    signing_host::ProtectedKeyWitness key_item_;
    // The capturing command's sources, when it had its own.
    std::shared_ptr<const SessionSources> command_;
};

// "sha256:" and the hex SHA-256 of the review line, the intent id and its
// intent hash, each ended by a line feed.
[[nodiscard]] std::string review_handle(const LantroveSigningIntent& intent);

struct PendingApproval {
    ProtectedEnrollmentOperation operation;
    ProtectedProfileEnrollmentPreparation preparation;
    ReviewView view;
    std::optional<ProtectedProfileEnrollmentSigningResult> signed_result;
};

// The one pending review of the process. Its lock is held only to test, copy
// or move the record, never across a request or a presence prompt; a holder
// that ends abnormally releases it.
class PendingEnrollmentSlot {
  public:
    template <class F> auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(value_);
    }

  private:
    std::mutex mutex_;
    std::optional<PendingApproval> value_;
};

// `no_workflow`, when given, is set when the hub keeps no workflow for the account.
[[nodiscard]] SessionResult<ProtectedProfileEnrollmentWorkflowStatus>
workflow_status(const ProtectedEnrollmentSources& sources, bool* no_workflow = nullptr);
[[nodiscard]] SessionResult<ProtectedProfileEnrollmentWorkflowStatus>
start_or_resume_workflow(const ProtectedEnrollmentSources& sources);
[[nodiscard]] SessionResult<std::vector<ProtectedProfileEnrollmentProposalSummary>>
list_enrollments(const ProtectedEnrollmentSources& sources);

[[nodiscard]] SessionResult<ReviewView> prepare(const ProtectedEnrollmentSources& sources,
                                                PendingEnrollmentSlot& slot,
                                                std::string_view enrollment_id,
                                                std::string_view member_id);
[[nodiscard]] SessionResult<std::optional<ReviewView>> pending_review(PendingEnrollmentSlot& slot);
// A signed review is refused until its signing intent has expired at `now`:
// from then on its result can never be accepted, so it no longer holds the slot.
[[nodiscard]] SessionResult<void> cancel(PendingEnrollmentSlot& slot, std::string_view handle,
                                         rfc3339::Instant now);
// Takes the record in every case; into an empty slot only.
[[nodiscard]] SessionResult<void> restore(PendingEnrollmentSlot& slot, PendingApproval approval);
[[nodiscard]] SessionResult<ProtectedProfileEnrollmentApproval>
approve(const ProtectedEnrollmentSources& sources, PendingEnrollmentSlot& slot,
        std::string_view handle, std::string_view confirmation);

void bind_protected_enrollment_commands(CommandBindings& bindings,
                                        ProtectedEnrollmentSources sources);

} // namespace corvanthel::app
