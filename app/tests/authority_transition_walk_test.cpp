// The authority transition through the real dispatcher, a copy of the real
// signing helper whose presence prompts an approver program answers, and the
// standalone local services: the installation links on the device-native road,
// its protected host is ready at the hub, and it moves its session to the
// recovery route's hub. The account service is scripted, as in the other walks;
// the keychain is a file keychain in a temporary home, so a second process sees
// what the first retained.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "auth_authority_transition.hpp"
#include "commands/authority_transition/authority_transition_commands.hpp"
#include "commands/authority_transition/authority_transition_reconciliation.hpp"
#include "commands/authority_transition/authority_transition_route.hpp"
#include "commands/session/session_commands.hpp"
#include "commands/shared/registered_client.hpp"
#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "local_service_set.hpp"
#include "protected_host_fixture.hpp"
#include "scratch_environment.hpp"
#include "session_fakes.hpp"
#include "shell_test_host.hpp"
#include "walk_fixtures.hpp"

namespace corvanthel::app {
namespace {

namespace at = authority_transition;
namespace ct = corvanthel::testing;
namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

class TransitionWalk : public ::testing::Test {
  protected:
    // One run of the application: its own review slot and dispatcher.
    struct Process {
        explicit Process(TransitionWalk& walk) : bindings(walk.bound(slot)) {}
        PendingAuthorityTransitionSlot slot;
        CommandBindings bindings;
        PendingState state;
        testing::RecordingHost host;
        Dispatcher dispatcher{bindings, state, host};
    };

    void SetUp() override {
        env_.set("HOME", home_.path());
        env_.set("CORVANTHEL_KEYCHAIN", "file");
        env_.set("CORVANTHEL_PRESENCE_APPROVER", approver_.program.string());
        const auto ca = home_.path() / "local-ca.pem";
        std::ofstream(ca) << set_.services().auth_server().ca_pem();
        env_.set(std::string(extra_trust_ca_variable), ca.string());
        auto verified = set_.release_trust_files().verified();
        ASSERT_TRUE(verified) << verified.error();
        sources_->binding = std::move(*verified);
        sources_->trust_ = set_.services().trust();
        sources_->store_ = CredentialStore(keychain_);
        sources_->service->caller.app_instance_id = "desktop-instance-moving";
        process_.emplace(*this);

        auto started = call("start_device_native_account");
        ASSERT_TRUE(started) << started.error();
        before_ = testing::list_linked_account(*sources_);
        const auto context = set_.linked(instance());
        ASSERT_TRUE(context);
        ASSERT_NO_FATAL_FAILURE(host_key_.create(dir_.path(), *context));
        auto signer = host_key_.signer();
        ASSERT_TRUE(signer) << signer.error();
        set_.hosts().set_host_for(
            instance(), ct::HubNativeHost::Host{signer->public_key(), signer->key_ref(), "ready"});
        // The device account the hub keeps for the listed one; the recovery
        // hub hands its record on after the move.
        auto hub = client(*sources_);
        ASSERT_TRUE(hub) << hub.error();
        auto enrolled = hub->send("POST", device_account_enrollments_path,
                                  Value{{"deviceAccountId", "dacc_1"}});
        ASSERT_TRUE(enrolled) << enrolled.error().to_string();
    }

    CommandBindings bound(PendingAuthorityTransitionSlot& slot) {
        CommandBindings bindings;
        bind_session_commands(bindings, sources_);
        auto transition = installed_authority_transition_sources(sources_);
        transition.installed_vidudovu = [this]() -> SessionResult<std::string> {
            return sources_->binding.vidudovu.base_url;
        };
        transition.signer = [this](const DesktopLinkedSession&)
            -> SessionResult<std::shared_ptr<const at::TransitionHostSigner>> {
            auto signer = host_key_.signer();
            if (!signer) {
                return std::unexpected(signer.error());
            }
            return owned_transition_signer(std::move(*signer));
        };
        // The check after retention is the last step before the submission:
        // a process told to stop there says so and waits to be killed.
        transition.capture = [this, capture = transition.capture]() {
            auto ceremony = capture();
            if (ceremony) {
                ceremony->check = [this, check = std::move(ceremony->check)] {
                    if (stop_before_submission_) {
                        std::ofstream(stopped_marker()) << "";
                        for (;;) {
                            ::pause();
                        }
                    }
                    return check();
                };
            }
            return ceremony;
        };
        transition.reconcile = [this](const DesktopLinkedSession& session) {
            return reconcile_authority_transition_session(*sources_, session, keychain_);
        };
        transition.store = CredentialStore(keychain_);
        transition.keychain = keychain_;
        bind_authority_transition_commands(
            bindings, std::make_shared<AuthorityTransitionCommands>(std::move(transition), slot));
        return bindings;
    }

    CommandOutcome call(std::string name, Value arguments = Value::object()) {
        return testing::dispatch_and_wait(process_->dispatcher, std::move(name),
                                          std::move(arguments));
    }

    [[nodiscard]] const std::string& instance() const {
        return sources_->service->caller.app_instance_id;
    }
    [[nodiscard]] std::string recovery_origin() const {
        return set_.recovery_hub_url().serialize_origin();
    }

    // A move of this installation's session to the recovery route's actor.
    [[nodiscard]] Value request(const std::string& transition_id) const {
        return {{"contract", at::prepare_request_contract},
                {"transitionId", transition_id},
                {"protectedAuthorityRealmId", ct::local_recovery_actor_realm},
                {"newActorOrigin", recovery_origin()},
                {"newActorRuntimeId", ct::local_recovery_actor_runtime},
                {"newActorRegistrationId", before_.actor_registration_id},
                {"configurationJson", R"({"members":["a","b"]})"},
                {"promotionEvidenceJson", R"({"term":2})"},
                {"expiresAt", "2030-01-01T00:00:00Z"}};
    }

    // Prepared through the dispatcher; answers the handle.
    std::string prepare(const std::string& transition_id) {
        auto preview =
            call("prepare_actor_authority_transition", {{"request", request(transition_id)}});
        EXPECT_TRUE(preview) << preview.error();
        if (!preview) {
            return {};
        }
        EXPECT_EQ((*preview)["confirmation"], "MOVE TO " + recovery_origin());
        EXPECT_EQ((*preview)["review"]["fromActorOrigin"], before_.actor_base_url);
        EXPECT_EQ((*preview)["review"]["toActorOrigin"], recovery_origin());
        return (*preview)["handle"].get<std::string>();
    }

    CommandOutcome approve(const std::string& handle) {
        return call("approve_actor_authority_transition",
                    {{"handle", handle}, {"confirmation", "MOVE TO " + recovery_origin()}});
    }

    [[nodiscard]] DesktopLinkedSession stored() const {
        auto text =
            sources_->store_.get(desktop_application_id, linked_session_account(instance()));
        EXPECT_TRUE(text);
        return DesktopInstalledSessionCredential::decode(std::string(text->view()))->session();
    }

    // Written by a process stopped before its submission.
    [[nodiscard]] fs::path stopped_marker() const { return dir_.path() / "stopped"; }

    ct::TempDir dir_;
    ct::TempDir home_;
    ct::EnvGuard env_;
    testing::PresenceApprover approver_{dir_.path()};
    ct::LocalServiceSet set_;
    // Files in the test's own home, which the process that is killed shares.
    std::shared_ptr<platform::Keychain> keychain_ =
        platform::make_file_keychain(home_.path() / "keychain");
    std::shared_ptr<testing::FakeSessionSources> sources_ =
        std::make_shared<testing::FakeSessionSources>();
    testing::ProtectedHostKey host_key_;
    DesktopLinkedSession before_;
    bool stop_before_submission_ = false;
    std::optional<Process> process_;
};

TEST_F(TransitionWalk, SessionMovesAndItsEvidenceIsExportedOnce) {
    const std::string handle = prepare("transition-walk-1");
    ASSERT_FALSE(handle.empty());
    const std::size_t prompts = approver_.prompts();
    auto moved = approve(handle);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_GT(approver_.prompts(), prompts);
    EXPECT_EQ(set_.transitions().submissions(), 1);
    EXPECT_EQ((*moved)["actorBaseUrl"], recovery_origin());
    EXPECT_EQ((*moved)["principalId"], before_.principal_id);
    EXPECT_EQ(stored().actor_base_url, recovery_origin());
    // Reconciled with the recovery hub's record.
    EXPECT_EQ(sources_->service->count("synchronize_actor_account"), 1u);

    auto evidence = call("actor_authority_transition_completion_evidence");
    ASSERT_TRUE(evidence) << evidence.error();
    EXPECT_EQ((*evidence)["transitionId"], "transition-walk-1");

    auto first = call("export_actor_authority_transition_completion_evidence");
    ASSERT_TRUE(first) << first.error();
    auto second = call("export_actor_authority_transition_completion_evidence");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    const fs::path file = (*first)["filePath"].get<std::string>();
    EXPECT_EQ(file.parent_path().parent_path(), home_.path());
    EXPECT_EQ(fs::file_size(file), (*first)["byteCount"].get<std::uint64_t>());
    auto parsed = json::parse(read_file_bounded(file, 65'536).value());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, *evidence);

    // Done: a later resume completes without a second submission.
    EXPECT_EQ(call("resume_actor_authority_transition").value(), (Value{{"state", "completed"}}));
    EXPECT_EQ(set_.transitions().submissions(), 1);
}

// The application ends after the approval and its route are retained and
// before anything is sent; started again, resume finishes the move.
TEST_F(TransitionWalk, ResumeFinishesWhatAnEndedProcessRetained) {
    const std::string handle = prepare("transition-walk-2");
    ASSERT_FALSE(handle.empty());

    stop_before_submission_ = true;
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // A process of its own: the parent's dispatcher threads are not here.
        PendingState state;
        testing::RecordingHost host;
        Dispatcher dispatcher{process_->bindings, state, host};
        auto outcome = testing::dispatch_and_wait(
            dispatcher, "approve_actor_authority_transition",
            {{"handle", handle}, {"confirmation", "MOVE TO " + recovery_origin()}});
        std::_Exit(outcome ? 3 : 4);
    }
    int status = 0;
    bool stopped = false;
    for (int i = 0; i < 1200 && !stopped; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            break;
        }
        stopped = fs::exists(stopped_marker());
        std::this_thread::sleep_for(50ms);
    }
    stop_before_submission_ = false;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(stopped) << "the approving process ended early with status " << status;
    EXPECT_EQ(set_.transitions().submissions(), 0);
    EXPECT_EQ(stored(), before_);
    auto route = load_authority_transition_route(instance(), keychain_);
    ASSERT_TRUE(route) << route.error();
    EXPECT_TRUE(route->has_value());

    // Started again: nothing pending in memory, the retained approval resumes.
    process_.reset();
    process_.emplace(*this);
    EXPECT_EQ(testing::refusal_of(
                  call("approve_actor_authority_transition",
                       {{"handle", handle}, {"confirmation", "MOVE TO " + recovery_origin()}})),
              transition_no_review);
    auto resumed = call("resume_actor_authority_transition");
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(*resumed, (Value{{"state", "completed"}}));
    EXPECT_EQ(set_.transitions().submissions(), 1);
    EXPECT_EQ(stored().actor_base_url, recovery_origin());
    EXPECT_EQ(sources_->service->count("synchronize_actor_account"), 1u);
    auto evidence = call("actor_authority_transition_completion_evidence");
    ASSERT_TRUE(evidence) << evidence.error();
    EXPECT_EQ((*evidence)["transitionId"], "transition-walk-2");
    EXPECT_TRUE(call("export_actor_authority_transition_completion_evidence"));
}

// The runtime's refusal is the user's sentence, and the session stays.
TEST_F(TransitionWalk, RefusedSubmissionKeepsTheSession) {
    const std::string handle = prepare("transition-walk-3");
    ASSERT_FALSE(handle.empty());
    set_.transitions().refuse_next_submission(409);
    auto refused = approve(handle);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "runtime rejected the request (409 Conflict): authority transition rejected");
    EXPECT_EQ(stored(), before_);
    EXPECT_EQ(call("actor_authority_transition_completion_evidence").value(), Value(nullptr));
}

} // namespace
} // namespace corvanthel::app
