// The protected enrollment commands behind the real dispatcher, against the
// local services' hub (workflow, proposals, preparation, consumption and the
// host state) and the real signing helper of an installed copy, whose
// presence prompts an approver program answers and logs. The session and the
// account list are handed in, so a test can move them under a running flow.
#include "commands/protected_enrollment/protected_enrollment_commands.hpp"

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/helper_wire/helper_wire.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/platform/secure_key_store.hpp"
#include "corvanthel/signing_host/protected_signer.hpp"
#include "linked_app_instance.hpp"
#include "local_service_set.hpp"
#include "protected_host_installation.hpp"
#include "scratch_environment.hpp"
#include "shell/command_gate.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;
namespace ct = corvanthel::testing;
using json::Value;
using namespace std::chrono_literals;

const std::string enrollment_mismatch =
    "actor-hub signing intent is invalid, expired, or mismatched";

std::string failure_of(const CommandOutcome& outcome) {
    return outcome ? "(succeeded: " + outcome->dump() + ")" : outcome.error();
}

class ProtectedEnrollmentCommands : public ::testing::Test {
  protected:
    ProtectedEnrollmentCommands() {
        install_.realm = ct::local_actor_realm;
        session_ =
            DesktopInstalledSessionCredential::decode(
                *instance_.entry(linked_session_account(instance_.context().app_instance_id)))
                ->session();
        // The protected key exists (one prompt) and the hub holds this host ready.
        auto signer = signing_host::protected_signer(install_.sources(), session_, true);
        EXPECT_TRUE(signer) << signer.error();
        if (signer) {
            public_key_ = signer->public_key();
            key_ref_ = signer->key_ref();
        }
        ready_ = {public_key_, key_ref_, "ready"};
        set_.hosts().set_host_for(instance_.context().app_instance_id, ready_);
        proposal_ = set_.protected_enrollments().add_member_proposal("member-device-7");
        dispatcher_.emplace(bindings_, state_, host_);
        prompts_before_ = install_.prompts().size();
    }

    ProtectedEnrollmentSources sources() {
        return {
            .ceremony =
                {
                    .linked_session = [this]() -> SessionResult<DesktopLinkedSession> {
                        std::lock_guard lock(session_mutex_);
                        return session_;
                    },
                    .list_accounts = []() -> SessionResult<std::vector<DeviceAccountSummary>> {
                        return std::vector<DeviceAccountSummary>{};
                    },
                    .actor_hub_url = [this]() -> SessionResult<std::string> {
                        return set_.services().hub_url().href();
                    },
                },
            .client = [this](const DesktopLinkedSession&) -> SessionResult<ActorBrokerClient> {
                return instance_.client();
            },
            .protected_signer =
                [this](const DesktopLinkedSession& session) {
                    ++signer_builds_;
                    std::lock_guard lock(session_mutex_);
                    return signing_host::protected_signer(
                        install_.sources(), replaced_key_ ? *replaced_key_ : session, false);
                },
            .check_protected_signer =
                [this](const DesktopLinkedSession& session) {
                    std::lock_guard lock(session_mutex_);
                    return signing_host::checked_protected_helper(
                        install_.sources(), replaced_key_ ? *replaced_key_ : session);
                },
            .trusted_actor_keys = [this]() -> SessionResult<TrustedActorKeys> {
                return set_.intents().trusted_keys();
            },
            .now = [this] { return current_instant() + clock_shift_.load(); },
            .keychain = [this] { return keychain_; },
        };
    }

    std::future<CommandOutcome> start(std::string name, Value arguments = Value::object()) {
        auto replied = std::make_shared<std::promise<CommandOutcome>>();
        auto answer = replied->get_future();
        EXPECT_TRUE(dispatcher_->dispatch(
            {std::move(name), std::move(arguments), {"main"}, [replied](const CommandOutcome& o) {
                 replied->set_value(o);
             }}));
        return answer;
    }
    CommandOutcome call(std::string name, Value arguments = Value::object()) {
        return start(std::move(name), std::move(arguments)).get();
    }
    CommandOutcome prepare_seeded() {
        return call("prepare_protected_profile_enrollment",
                    {{"enrollmentId", proposal_.enrollment_id}, {"memberId", proposal_.member_id}});
    }
    CommandOutcome approve(const std::string& handle,
                           const std::string& phrase = std::string(enrollment_phrase)) {
        return call("approve_protected_profile_enrollment",
                    {{"handle", handle}, {"confirmation", phrase}});
    }
    CommandOutcome cancel(const std::string& handle) {
        return call("cancel_protected_profile_enrollment", {{"handle", handle}});
    }
    std::size_t new_prompts() const { return install_.prompts().size() - prompts_before_; }
    // The hub's host of this app instance, as later reads answer it.
    void host_becomes(std::optional<ct::HubNativeHost::Host> host) {
        set_.hosts().set_host_for(instance_.context().app_instance_id, std::move(host));
    }

    ct::TempDir home_;
    ct::EnvGuard env_;
    ct::ProtectedHostInstallation install_{home_.path(), env_, ct::built_protected_helper()};
    ct::LocalServiceSet set_;
    ct::LinkedAppInstance instance_{set_.services(), "desktop-instance-enroll"};
    std::mutex session_mutex_;
    DesktopLinkedSession session_;
    // When set, the signer is built for this session's key instead: the host key replaced.
    std::optional<DesktopLinkedSession> replaced_key_;
    std::string public_key_;
    std::string key_ref_;
    ct::HubNativeHost::Host ready_;
    ct::HubEnrollmentProposal proposal_;
    std::atomic<int> signer_builds_ = 0;
    std::atomic<std::chrono::nanoseconds> clock_shift_{0ns};
    std::size_t prompts_before_ = 0;
    // The helper's keychain as the flows see it; none unless a test hands it in.
    std::shared_ptr<platform::Keychain> keychain_;
    PendingState state_;
    testing::RecordingHost host_;
    CommandBindings bindings_ = [this] {
        CommandBindings bindings;
        bind_protected_enrollment_commands(bindings, sources());
        return bindings;
    }();
    std::optional<Dispatcher> dispatcher_;
};

TEST_F(ProtectedEnrollmentCommands, WorkflowProposalsReviewAndOneSignedApproval) {
    EXPECT_EQ(failure_of(call("protected_profile_enrollment_workflow_status")),
              "actor-hub rejected the request (404 Not Found): Actor rejected the bounded native "
              "approval read");
    const auto started = call("start_or_resume_protected_profile_enrollment_workflow");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["state"], "pending");
    EXPECT_EQ((*started)["contract"], "corvanthel.actor-protected-profile-enrollment-workflow.v1");
    EXPECT_EQ(call("protected_profile_enrollment_workflow_status"), started);

    const auto listed = call("list_protected_profile_enrollments");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(listed->is_array());
    ASSERT_EQ(listed->size(), 1U);
    EXPECT_EQ((*listed)[0]["enrollmentId"], proposal_.enrollment_id);
    EXPECT_EQ((*listed)[0]["proposalDigest"], proposal_.proposal_digest);

    const auto view = prepare_seeded();
    ASSERT_TRUE(view) << view.error();
    const std::string handle = (*view)["handle"].get<std::string>();
    EXPECT_EQ(handle.size(), 71U);
    EXPECT_TRUE(handle.starts_with("sha256:"));
    EXPECT_EQ((*view)["memberId"], "member-device-7");
    EXPECT_EQ((*view)["memberRole"], "writer");
    EXPECT_EQ((*view)["enrollmentExpiresAt"], proposal_.expires_at);
    EXPECT_EQ((*view)["confirmation"], "AUTHORIZE PROTECTED ACTOR");
    EXPECT_EQ(call("pending_protected_profile_enrollment"), view);

    // Neither a near phrase nor another handle reaches a prompt, and the review stays.
    for (const auto& [given, phrase] : std::vector<std::pair<std::string, std::string>>{
             {handle, "authorize protected actor"},
             {handle, "AUTHORIZE PROTECTED ACTOR "},
             {"sha256:" + std::string(64, '0'), "AUTHORIZE PROTECTED ACTOR"}}) {
        EXPECT_EQ(failure_of(approve(given, phrase)), enrollment_confirmation_required) << phrase;
    }
    EXPECT_EQ(new_prompts(), 0U);
    EXPECT_EQ(call("pending_protected_profile_enrollment"), view);

    const auto approval = approve(handle);
    ASSERT_TRUE(approval) << approval.error();
    EXPECT_EQ((*approval)["contract"],
              "corvanthel.lantrove.protected-profile-enrollment-result.v1");
    EXPECT_EQ((*approval)["state"], "approved");
    EXPECT_EQ((*approval)["enrollmentId"], proposal_.enrollment_id);
    EXPECT_EQ((*approval)["memberId"], "member-device-7");
    EXPECT_EQ(new_prompts(), 1U);
    EXPECT_EQ(set_.intents().consumed(), 1U);
    EXPECT_EQ(call("pending_protected_profile_enrollment"), Value(nullptr));
    EXPECT_EQ(failure_of(approve(handle)), enrollment_review_unavailable);
}

// The member a workflow brings is listed with that workflow's enrollment, leaves
// the list once its consent was taken, and resuming then finds the workflow
// completed, as the hub keeps it.
TEST_F(ProtectedEnrollmentCommands, AWorkflowCompletesOnceItsOwnMemberConsented) {
    set_.protected_enrollments().propose_to_each_workflow("member-device-9");
    const auto started = call("start_or_resume_protected_profile_enrollment_workflow");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["state"], "pending");
    const auto listed = call("list_protected_profile_enrollments");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2U);
    const Value own = (*listed)[1];
    EXPECT_EQ(own["memberId"], "member-device-9");
    EXPECT_EQ(own["enrollmentId"], (*started)["enrollmentId"]);

    const auto view = call("prepare_protected_profile_enrollment",
                           {{"enrollmentId", own["enrollmentId"]}, {"memberId", own["memberId"]}});
    ASSERT_TRUE(view) << view.error();
    // A review alone consents to nothing.
    EXPECT_EQ((*call("start_or_resume_protected_profile_enrollment_workflow"))["state"], "pending");
    const auto approval = approve((*view)["handle"].get<std::string>());
    ASSERT_TRUE(approval) << approval.error();

    const auto left = call("list_protected_profile_enrollments");
    ASSERT_TRUE(left) << left.error();
    ASSERT_EQ(left->size(), 1U);
    EXPECT_EQ((*left)[0]["memberId"], "member-device-7");
    const auto resumed = call("start_or_resume_protected_profile_enrollment_workflow");
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ((*resumed)["state"], "completed");
    EXPECT_EQ(call("protected_profile_enrollment_workflow_status"), resumed);
}

// The hub refuses the first submission: the signed result is kept, the review
// cannot be cancelled, and the retry sends the same bytes without a prompt.
TEST_F(ProtectedEnrollmentCommands, RefusedSubmissionIsRetriedWithTheSameSignature) {
    const auto view = prepare_seeded();
    ASSERT_TRUE(view) << view.error();
    const std::string handle = (*view)["handle"].get<std::string>();
    set_.intents().refuse_next_consumes(1, 409);
    EXPECT_EQ(failure_of(approve(handle)),
              std::string(enrollment_retained_prefix) +
                  "actor-hub rejected the request (409 Conflict): Actor rejected the bounded "
                  "native approval mutation");
    EXPECT_EQ(new_prompts(), 1U);
    EXPECT_EQ(failure_of(cancel(handle)), enrollment_already_signed);
    EXPECT_EQ(call("pending_protected_profile_enrollment"), view);

    const auto approval = approve(handle);
    ASSERT_TRUE(approval) << approval.error();
    EXPECT_EQ(new_prompts(), 1U);
    const auto bodies = set_.intents().consume_bodies();
    ASSERT_EQ(bodies.size(), 2U);
    EXPECT_EQ(bodies[0], bodies[1]);
    // Keys in ascending byte order.
    EXPECT_TRUE(bodies[0].starts_with(R"({"contract":"corvanthel.lantrove.protected-profile-)"
                                      R"(enrollment-signing-result.v1","controllerSignature":")"))
        << bodies[0];
}

TEST_F(ProtectedEnrollmentCommands, CancelledPromptLeavesTheReviewUnsignedAndCancellable) {
    const auto view = prepare_seeded();
    ASSERT_TRUE(view) << view.error();
    const std::string handle = (*view)["handle"].get<std::string>();
    install_.answer_prompts(1);
    EXPECT_EQ(failure_of(approve(handle)), enrollment_signing_failed);
    EXPECT_EQ(new_prompts(), 1U);
    EXPECT_TRUE(set_.intents().consume_bodies().empty());

    // Unsigned, so it can be cancelled; the handle must match exactly.
    std::string upper = handle;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(failure_of(cancel(upper)), enrollment_review_changed);
    EXPECT_EQ(failure_of(cancel(handle + " ")), enrollment_review_changed);
    EXPECT_EQ(cancel(handle), Value(nullptr));
    EXPECT_EQ(call("pending_protected_profile_enrollment"), Value(nullptr));
    EXPECT_EQ(failure_of(cancel(handle)), enrollment_review_changed);
    EXPECT_TRUE(prepare_seeded());
}

// A signed review the hub never accepted keeps the slot only while its intent
// could still be accepted.
TEST_F(ProtectedEnrollmentCommands, SignedReviewIsCancelledOnceItsIntentExpired) {
    const auto view = prepare_seeded();
    ASSERT_TRUE(view) << view.error();
    const std::string handle = (*view)["handle"].get<std::string>();
    set_.intents().refuse_next_consumes(1, 409);
    ASSERT_FALSE(approve(handle));
    EXPECT_EQ(failure_of(cancel(handle)), enrollment_already_signed);
    EXPECT_EQ(failure_of(prepare_seeded()), enrollment_review_pending);

    clock_shift_ = std::chrono::minutes(5);
    EXPECT_EQ(cancel(handle), Value(nullptr));
    EXPECT_EQ(call("pending_protected_profile_enrollment"), Value(nullptr));
    clock_shift_ = 0ns;
    EXPECT_TRUE(prepare_seeded());
}

TEST_F(ProtectedEnrollmentCommands, PreparationRefusalsSendNothing) {
    const std::string mismatch = enrollment_mismatch;
    const struct {
        std::string enrollment_id;
        std::string member_id;
        std::string error;
    } cases[] = {
        {"ab", proposal_.member_id, mismatch},
        {"-" + proposal_.enrollment_id, proposal_.member_id, mismatch},
        {std::string(129, 'a'), proposal_.member_id, mismatch},
        {proposal_.enrollment_id, "m7", mismatch},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of(call("prepare_protected_profile_enrollment",
                                  {{"enrollmentId", c.enrollment_id}, {"memberId", c.member_id}})),
                  c.error)
            << c.enrollment_id << " " << c.member_id;
    }
    EXPECT_EQ(set_.protected_enrollments().preparations(), 0U);

    // A proposal the hub does not hold is its refusal; the slot stays empty.
    EXPECT_EQ(failure_of(call("prepare_protected_profile_enrollment",
                              {{"enrollmentId", "penr_unknown"}, {"memberId", "member-device-7"}})),
              "actor-hub rejected the request (404 Not Found): Actor rejected the bounded native "
              "approval mutation");
    EXPECT_EQ(call("pending_protected_profile_enrollment"), Value(nullptr));
    EXPECT_EQ(set_.protected_enrollments().preparations(), 1U);

    ASSERT_TRUE(prepare_seeded());
    const int builds = signer_builds_;
    EXPECT_EQ(failure_of(prepare_seeded()), enrollment_review_pending);
    EXPECT_EQ(signer_builds_, builds);
    EXPECT_EQ(set_.protected_enrollments().preparations(), 2U);
}

// The review shows "writer"; a consent granting anything else is never held for signing.
TEST_F(ProtectedEnrollmentCommands, ConsentNamingAnotherRoleThanTheReviewIsRefused) {
    for (const std::string role : {"voter", "full-data-replica", "Writer", ""}) {
        set_.protected_enrollments().consent_role(role);
        EXPECT_EQ(failure_of(prepare_seeded()), enrollment_review_changed) << role;
        EXPECT_EQ(call("pending_protected_profile_enrollment"), Value(nullptr)) << role;
    }
    EXPECT_EQ(new_prompts(), 0U);
    set_.protected_enrollments().consent_role("writer");
    EXPECT_TRUE(prepare_seeded());
}

TEST_F(ProtectedEnrollmentCommands, GuardedCommandsWaitForNoOtherNativeOperation) {
    const auto view = prepare_seeded();
    ASSERT_TRUE(view) << view.error();
    const int builds = signer_builds_;
    std::unique_lock held(NATIVE_ACCOUNT_CEREMONY);
    // The approval does not take the review out of its slot.
    EXPECT_EQ(failure_of(approve((*view)["handle"].get<std::string>())), ceremony_running);
    EXPECT_EQ(call("pending_protected_profile_enrollment"), view);
    EXPECT_EQ(new_prompts(), 0U);
    EXPECT_EQ(failure_of(call("start_or_resume_protected_profile_enrollment_workflow")),
              ceremony_running);
    EXPECT_EQ(failure_of(call("list_protected_profile_enrollments")), ceremony_running);
    EXPECT_EQ(failure_of(prepare_seeded()), ceremony_running);
    EXPECT_EQ(set_.protected_enrollments().starts(), 0U);
    EXPECT_EQ(signer_builds_, builds);
    // The status read takes no lock.
    EXPECT_EQ(failure_of(call("protected_profile_enrollment_workflow_status")),
              "actor-hub rejected the request (404 Not Found): Actor rejected the bounded native "
              "approval read");
}

// An account the hub keeps no workflow for is the page's "not protected yet":
// refreshed over and over, it writes no failure line; any other failure of the
// same read still does.
TEST_F(ProtectedEnrollmentCommands, TheTerminalGetsNoLineForAnAccountNeverEnrolled) {
    const ApplicationContext context = inner();
    CommandGate gate(context.permissions, *dispatcher_);
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    gate.log_failures_to(log);
    const auto status = [&gate] {
        std::promise<CommandOutcome> replied;
        gate.call("protected_profile_enrollment_workflow_status", Value::object(), page_source(),
                  [&replied](const CommandOutcome& outcome) { replied.set_value(outcome); });
        return replied.get_future().get();
    };
    const auto logged = [log] {
        std::fflush(log);
        std::rewind(log);
        std::string text(4096, '\0');
        text.resize(std::fread(text.data(), 1, text.size(), log));
        return text;
    };
    for (int refresh = 0; refresh < 3; ++refresh) {
        EXPECT_EQ(failure_of(status()),
                  "actor-hub rejected the request (404 Not Found): Actor rejected the bounded "
                  "native approval read");
    }
    EXPECT_EQ(logged(), "");
    set_.protected_enrollments().refuse_next(1, 503);
    EXPECT_FALSE(status());
    EXPECT_EQ(logged(), "Corvanthel command protected_profile_enrollment_workflow_status failed: "
                        "Corvanthel's service did not answer: "
                        "actor-hub rejected the request (503 Service Unavailable): Actor rejected "
                        "the bounded native approval read\n");
    std::fclose(log);
}

// What the hub says of this host decides whether a flow may start, and any
// change between the capture's read and its recheck stops it.
TEST_F(ProtectedEnrollmentCommands, HostStateDecidesCaptureAndRecheck) {
    const std::string changed(enrollment_host_changed);
    const std::string other_ref = "pk_desktop_" + std::string(24, 'f');
    const struct {
        const char* name;
        ct::HubNativeHost::Host first;
        std::optional<ct::HubNativeHost::Host> second;
        std::string error;
    } cases[] = {
        {"revoked", {public_key_, std::nullopt, "revoked"}, std::nullopt, enrollment_mismatch},
        {"binding required",
         {public_key_, std::nullopt, "binding_required"},
         std::nullopt,
         std::string(enrollment_signer_not_ready)},
        {"another key ref", {public_key_, other_ref, "ready"}, std::nullopt, enrollment_mismatch},
        {"key ref moved on recheck", ready_,
         ct::HubNativeHost::Host{public_key_, other_ref, "ready"}, changed},
        {"host gone on recheck", ready_,
         ct::HubNativeHost::Host{public_key_, std::nullopt, "binding_required"}, changed},
    };
    for (const auto& c : cases) {
        host_becomes(c.first);
        std::atomic<int> reads = 0;
        set_.hosts().on_read([&](std::optional<ct::HubNativeHost::Host>& host) {
            if (++reads > 1 && c.second) {
                host = c.second;
            }
        });
        EXPECT_EQ(failure_of(call("list_protected_profile_enrollments")), c.error) << c.name;
    }
    set_.hosts().on_read({});
    host_becomes(ready_);
    EXPECT_TRUE(call("list_protected_profile_enrollments"));
}

// The local half of the picture moving under a capture: the recheck inside it
// names what moved.
TEST_F(ProtectedEnrollmentCommands, LocalChangesDuringCaptureStopTheFlow) {
    DesktopLinkedSession elsewhere = session_;
    elsewhere.app_instance_id = "desktop-instance-other";
    // Another protected key of this helper, under another scope.
    ASSERT_TRUE(signing_host::protected_signer(install_.sources(), elsewhere, true));
    const struct {
        const char* name;
        std::function<void()> change;
        std::string error;
    } cases[] = {
        {"key replaced", [&] { replaced_key_ = elsewhere; }, std::string(enrollment_host_changed)},
        {"session changed", [&] { session_.device_id = "device-elsewhere"; },
         std::string(signing_host::ceremony_changed)},
    };
    const DesktopLinkedSession original = session_;
    for (const auto& c : cases) {
        std::atomic<int> reads = 0;
        // The capture's own host read comes after its first ceremony check and signer.
        set_.hosts().on_read([&](std::optional<ct::HubNativeHost::Host>&) {
            if (++reads == 1) {
                std::lock_guard lock(session_mutex_);
                c.change();
            }
        });
        EXPECT_EQ(failure_of(call("protected_profile_enrollment_workflow_status")), c.error)
            << c.name;
        set_.hosts().on_read({});
        std::lock_guard lock(session_mutex_);
        replaced_key_.reset();
        session_ = original;
    }
}

// With the helper's keychain handed in, each flow reads the host key through
// the helper once, at capture, and the approval none (it rechecks the
// review's capture); a recheck reads it again only when the key's item moved,
// and a replaced or removed key ends the flow as before. Every recheck makes
// the installation's checks, so a newer release or another custody record
// ends it even while the item stands.
TEST_F(ProtectedEnrollmentCommands, RechecksStartTheHelperOnlyForAMovedKeyItem) {
    keychain_ = platform::make_file_keychain(home_.path() / "Library" / "Keychains" / "corvanthel");
    // Past the clock tick of the key's write, so a capture can vouch for its item.
    std::this_thread::sleep_for(80ms);
    const struct {
        const char* name;
        std::function<CommandOutcome()> run;
        int helper_reads;
        std::size_t prompts;
    } commands[] = {
        {"list", [this] { return call("list_protected_profile_enrollments"); }, 1, 0},
        {"prepare", [this] { return prepare_seeded(); }, 1, 0},
        {"approve",
         [this] {
             const auto view = call("pending_protected_profile_enrollment");
             return approve((*view)["handle"].get<std::string>());
         },
         0, 1},
    };
    for (const auto& c : commands) {
        const int reads = signer_builds_;
        const auto prompts = new_prompts();
        const auto ran = c.run();
        EXPECT_TRUE(ran) << c.name << ": " << failure_of(ran);
        EXPECT_EQ(signer_builds_ - reads, c.helper_reads) << c.name;
        EXPECT_EQ(new_prompts() - prompts, c.prompts) << c.name;
    }

    DesktopLinkedSession elsewhere = session_;
    elsewhere.app_instance_id = "desktop-instance-other";
    const auto mine = signing_host::protected_signer(install_.sources(), session_, false);
    const auto other = signing_host::protected_signer(install_.sources(), elsewhere, true);
    ASSERT_TRUE(mine && other);
    const std::string label(platform::secure_key_label);
    const auto tag_of = [](const ProtectedFirstNativeLantroveHostSigner& signer) {
        return host_presence::protected_key_tag(host_presence::purpose_lantrove_host,
                                                signer.key_scope());
    };
    const auto original = keychain_->get(label, tag_of(*mine));
    const auto other_value = keychain_->get(label, tag_of(*other));
    ASSERT_TRUE(original && other_value);
    const auto put = [&](const crypto::SecureBuffer& value) {
        ASSERT_TRUE(keychain_->set(label, tag_of(*mine), value.span()));
    };
    // What the helper answers for a missing key, as every recheck reported it.
    ASSERT_TRUE(keychain_->remove(label, tag_of(*mine)));
    const auto missing = signing_host::protected_signer(install_.sources(), session_, false);
    ASSERT_FALSE(missing);
    // A newer release, or a custody record that is not this installation's,
    // placed under the running flow.
    const struct {
        const char* name;
        std::function<void()> change;
        int helper_reads;
        std::string error; // empty: the flow succeeds
    } changes[] = {
        {"untouched", [] {}, 1, ""},
        // Both rechecks of the flow read it: the item moved since the capture.
        {"rewritten with the same bytes", [&] { put(*original); }, 3, ""},
        {"replaced with another key", [&] { put(*other_value); }, 2,
         std::string(enrollment_host_changed)},
        {"removed", [&] { ASSERT_TRUE(keychain_->remove(label, tag_of(*mine))); }, 2,
         missing.error()},
        // The key item stands, yet the capture's own recheck refuses.
        {"release sequence raised between reads", [&] { ++install_.verified.release_sequence; }, 1,
         std::string(signing_host::custody_policy_stale)},
        {"custody record replaced", [&] { install_.record_another_installation(); }, 1,
         "protected custody installation identity changed"},
        // The checks pass, yet the kept signer runs the former helper: both
        // rechecks read the key afresh.
        {"a newer release with another helper", [&] { install_.install_newer_release(); }, 3, ""},
    };
    for (const auto& c : changes) {
        put(*original);
        install_.verified = install_.evidence();
        install_.restore_custody_record();
        std::this_thread::sleep_for(80ms);
        std::atomic<int> host_reads = 0;
        // The capture reads the key, then the hub's host: the item moves in between.
        set_.hosts().on_read([&](std::optional<ct::HubNativeHost::Host>&) {
            if (++host_reads == 1) {
                c.change();
            }
        });
        const int reads = signer_builds_;
        const auto listed = call("list_protected_profile_enrollments");
        set_.hosts().on_read({});
        EXPECT_EQ(signer_builds_ - reads, c.helper_reads) << c.name;
        EXPECT_EQ(listed ? std::string() : listed.error(), c.error) << c.name;
    }
    put(*original);
    install_.verified = install_.evidence();
    install_.restore_custody_record();
}

// A picture that moves after signing stops the submission but keeps the signature.
TEST_F(ProtectedEnrollmentCommands, RecheckAfterSigningKeepsTheSignedResult) {
    const auto view = prepare_seeded();
    ASSERT_TRUE(view) << view.error();
    const std::string handle = (*view)["handle"].get<std::string>();
    std::atomic<int> reads = 0;
    // Prepare's reads are done; the approval's first recheck reads once, the second after signing.
    set_.hosts().on_read([&](std::optional<ct::HubNativeHost::Host>& host) {
        if (++reads > 1) {
            host =
                ct::HubNativeHost::Host{public_key_, "pk_desktop_" + std::string(24, 'e'), "ready"};
        }
    });
    EXPECT_EQ(failure_of(approve(handle)), enrollment_host_changed);
    EXPECT_EQ(new_prompts(), 1U);
    EXPECT_TRUE(set_.intents().consume_bodies().empty());
    EXPECT_EQ(failure_of(cancel(handle)), enrollment_already_signed);

    set_.hosts().on_read({});
    ASSERT_TRUE(approve(handle));
    EXPECT_EQ(new_prompts(), 1U);
}

// An answer that does not confirm this review keeps the signed result; the
// retry resends it and the hub answers the same result with its approval.
TEST_F(ProtectedEnrollmentCommands, UnfitApprovalAnswersAreRetainedForRetry) {
    const std::string contract = "runtime returned an invalid or mismatched public contract";
    const struct {
        const char* name;
        std::function<void(Value&)> edit;
        std::string error_start;
    } cases[] = {
        {"state", [](Value& a) { a["state"] = "pending"; }, contract},
        {"enrollment", [](Value& a) { a["enrollmentId"] = "penr_other"; }, contract},
        {"digest", [](Value& a) { a["consentDigest"] = "sha256:ABC"; }, contract},
        {"oversize", [](Value& a) { a["note"] = std::string(70'000, 'n'); }, contract},
        {"secret member", [](Value& a) { a["detail"] = Value{{"privateKey", "x"}}; },
         "secret-bearing data is forbidden at the desktop broker boundary"},
        {"extra member", [](Value& a) { a["note"] = "x"; },
         "actor-hub returned an invalid public contract: "},
    };
    std::size_t signed_reviews = 0;
    for (const auto& c : cases) {
        const auto view = prepare_seeded();
        ASSERT_TRUE(view) << view.error();
        const std::string handle = (*view)["handle"].get<std::string>();
        set_.intents().edit_consumed(c.edit);
        const std::string failure = failure_of(approve(handle));
        EXPECT_TRUE(failure.starts_with(std::string(enrollment_retained_prefix) + c.error_start))
            << c.name << ": " << failure;
        ++signed_reviews;
        EXPECT_EQ(call("pending_protected_profile_enrollment"), view) << c.name;
        set_.intents().edit_consumed({});
        const auto approval = approve(handle);
        ASSERT_TRUE(approval) << c.name << ": " << approval.error();
        EXPECT_EQ((*approval)["state"], "approved");
        EXPECT_EQ(new_prompts(), signed_reviews) << c.name;
    }
}

} // namespace
} // namespace corvanthel::app
