#include "commands/session/presence_commands.hpp"

#include <future>

#include "corvanthel/foundation/validators.hpp"

#include <gtest/gtest.h>

#include "auth_source_absent.hpp"
#include "commands/host_presence/host_presence_group.hpp"
#include "commands/session/device_native_account.hpp"
#include "commands/session/session_commands.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/signing_host/ceremony.hpp"
#include "hub_alignment.hpp"
#include "hub_credential_witnesses.hpp"
#include "linked_app_instance.hpp"
#include "linked_session_fixture.hpp"
#include "local_service_set.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "session_fakes.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

// Expected where the hub answers with success but the command rejects the witness it was given. It
// is matched as the start of the error, so text after it would pass.
const std::string presence_mismatched = "runtime returned an invalid or mismatched public contract";

// A device-native session linked through the local services, the account
// service scripted, and every command reached through the dispatcher.
class PresenceCommands : public ::testing::Test {
  protected:
    // Points the shared sources at the local servers but does not link, so a test can also look at
    // the commands of an installation without a session.
    PresenceCommands() {
        env_.set("HOME", home_.path());
        sources_->binding.actor.base_url = services_.hub_server().origin();
        sources_->binding.vidudovu.base_url = services_.auth_server().origin();
        sources_->trust_ = services_.trust();
    }

    // Links by calling the function directly and not through the dispatcher. A failed assertion
    // leaves this helper alone; the calling test goes on with the failure recorded.
    void link() {
        auto linked = start_device_native_account(*sources_);
        ASSERT_TRUE(linked) << linked.error();
    }

    std::future<CommandOutcome> dispatch(std::string name) {
        // A promise cannot be copied, so it is shared: the callback stays copyable and keeps the
        // promise alive after this function has returned. The command has to reply exactly once,
        // since a second set_value would throw.
        auto replied = std::make_shared<std::promise<CommandOutcome>>();
        // Taken before the dispatch, because the reply may arrive before dispatch returns.
        auto answer = replied->get_future();
        EXPECT_TRUE(dispatcher_.dispatch(
            {std::move(name),
             json::Value::object(),
             {"main"},
             [replied](const CommandOutcome& outcome) { replied->set_value(outcome); }}));
        return answer;
    }

    std::string error_of(std::string name) {
        auto outcome = dispatch(std::move(name)).get();
        // An unexpected success becomes a text that begins with "answered", so the comparison in
        // the test fails and shows the answer.
        return outcome ? std::string("answered ") + outcome->dump() : outcome.error();
    }

    [[nodiscard]] DesktopLinkedSession stored_session() const {
        // Reads the store on each call, so it shows what the last command wrote. It needs a linked
        // session that loads for the test identity, as value() is taken without a check.
        return load_linked_session_from_store(sources_->store_, test::app_id, test::instance_id,
                                              test::verified_identity())
            .value();
    }

    // Stores the linked session again with one field changed.
    void restore_session_with(const std::function<void(DesktopLinkedSession&)>& change) {
        const std::string account = linked_session_account(test::instance_id);
        auto stored = sources_->store_.get(test::app_id, account);
        ASSERT_TRUE(stored);
        auto credential = DesktopInstalledSessionCredential::decode(stored->view());
        ASSERT_TRUE(credential);
        DesktopLinkedSession session = credential->session();
        change(session);
        // The access token and the routing attestation are carried over unchanged, so a refusal
        // that follows is owed to the changed session field alone.
        auto changed = DesktopInstalledSessionCredential::new_with_routing(
            credential->access_token(), credential->routing_attestation(), session);
        ASSERT_TRUE(changed) << changed.error().to_string();
        ASSERT_TRUE(sources_->store_.set_validated(test::app_id, account, *changed->serialize()));
    }

    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
    corvanthel::testing::LocalRemoteServices services_;
    std::shared_ptr<testing::FakeSessionSources> sources_ =
        std::make_shared<testing::FakeSessionSources>();
    PendingState state_;
    testing::RecordingHost host_;
    // Runs while the fixture is being built, so sources_ must stay declared above it and
    // dispatcher_ below it.
    CommandBindings bindings_ = [this] {
        CommandBindings bindings;
        bind_session_commands(bindings, sources_);
        bind_presence_commands(bindings, sources_);
        register_host_presence(bindings, sources_);
        return bindings;
    }();
    Dispatcher dispatcher_{bindings_, state_, host_};
};

TEST_F(PresenceCommands, EnrollmentWaitsForNoOtherCeremony) {
    link();
    // Counted after link(), so the comparison below sees what the refused command adds and nothing
    // else.
    const auto before = sources_->service->operations.size();
    {
        // The test holds the guard while it waits for the reply, so the command has to refuse at
        // once; one that waited for the guard would hang here.
        std::lock_guard held(NATIVE_ACCOUNT_CEREMONY);
        EXPECT_EQ(error_of("enroll_lantrove_host_presence"), ceremony_running);
    }
    EXPECT_EQ(sources_->service->operations.size(), before);
}

TEST_F(PresenceCommands, EnrollmentRefusalsBeforeTheEnrollment) {
    EXPECT_EQ(error_of("enroll_lantrove_host_presence"),
              "this desktop application must be linked to a Corvanthel actor account");
    link();
    // The session stays linked but names another provider, which is enough for the host policy to
    // refuse it.
    restore_session_with([](auto& s) { s.auth_provider = "desktop_browser_authorization"; });
    EXPECT_EQ(error_of("enroll_lantrove_host_presence"), signing_host::host_policy_refused);

    // Puts the provider back, so that the next refusal can come from the changed authority alone.
    restore_session_with([](auto& s) { s.auth_provider = "device_native"; });
    // The discovered and the configured hub both move to another address while the stored session
    // keeps the old one; this disagreement is what the command reports.
    sources_->discovered_actor = "https://127.0.0.1:1";
    sources_->binding.actor.base_url = "https://127.0.0.1:1";
    EXPECT_EQ(error_of("enroll_lantrove_host_presence"), enrollment_authority_changed);
    // Shows that none of the three refusals got as far as the account service's enrollment
    // operation.
    EXPECT_EQ(sources_->service->count("initialize_lantrove_host_presence_enrollment"), 0u);
}

// The configured hub is written with a trailing "/" and the stored one
// without: the same authority. The enrollment then fails at the account
// service, which is told to the user only as the fixed sentence.
TEST_F(PresenceCommands, EnrollmentFailureIsTheFixedSentence) {
    link();
    ASSERT_FALSE(stored_session().actor_base_url.ends_with('/'));
    EXPECT_EQ(error_of("enroll_lantrove_host_presence"), presence_enrollment_unfinished);
    // Pins the length of the sentence. The comparison above uses the constant on both sides and
    // would not notice an edit to it.
    EXPECT_EQ(presence_enrollment_unfinished.size(), 167u);
    // One call in all, so the failed enrollment was not tried again.
    EXPECT_EQ(sources_->service->count("initialize_lantrove_host_presence_enrollment"), 1u);
}

// Builds a witness that the commands accept for the given status. One that is not enrolled has the
// first four members alone; the others belong to an account that has held a credential.
json::Value witness(std::string_view status) {
    json::Value w = {{"contractFamily", "actor-protected-native-credential-witness-status"},
                     {"contractVersion", "1"},
                     {"status", status},
                     {"authorityConfigured", true}};
    if (status != "not_enrolled") {
        w["credentialRevision"] = 3;
        w["accountSpaceRevision"] = 7;
        w["accountSpaceCurrent"] = true;
        w["securityFloor"] = 2;
        // A revoked witness carries 4, above its credential revision of 3. The case below that
        // lowers it to 1 is refused.
        w["tombstoneFloor"] = status == "revoked" ? 4 : 0;
        w["witnessedAt"] = 1767225600;
    }
    return w;
}

// Each command sends its action, and shows the witness only when it is valid
// and, for enroll and revoke, in the state the action leads to.
TEST_F(PresenceCommands, WitnessCommands) {
    link();
    struct Case {
        const char* action;
        json::Value answer;
        int status;
        std::string error; // empty: the witness is answered
    };
    // Takes the witness by value and changes one member, so each refused case differs from a valid
    // witness in a single place.
    auto with = [](json::Value w, const char* member, json::Value value) {
        w[member] = std::move(value);
        return w;
    };
    // The status command accepts a valid witness in any of the states tried, while enroll needs
    // active and revoke needs revoked. So the same active witness passes for two of the commands
    // and is a mismatch for revoke.
    const Case cases[] = {
        {"status", witness("active"), 200, ""},
        {"status", witness("not_enrolled"), 200, ""},
        {"enroll", witness("active"), 201, ""},
        {"revoke", witness("revoked"), 200, ""},
        {"revoke", witness("active"), 200, presence_mismatched},
        {"enroll", witness("not_enrolled"), 200, presence_mismatched},
        {"enroll", witness("revoked"), 200, presence_mismatched},
        {"status", with(witness("not_enrolled"), "witnessedAt", 5), 200, presence_mismatched},
        {"status", with(witness("revoked"), "tombstoneFloor", 1), 200, presence_mismatched},
        {"status", with(witness("active"), "contractVersion", "2"), 200, presence_mismatched},
        {"enroll", with(witness("active"), "authorityConfigured", false), 200, presence_mismatched},
        {"status", with(witness("active"), "extra", 1), 200,
         "actor-hub returned an invalid public contract: "},
        {"revoke", json::Value{{"error", "busy"}}, 503,
         "Corvanthel's service did not answer: actor-hub rejected the request (503"},
    };
    for (const auto& c : cases) {
        services_.hub_reply("POST", std::string(protected_credential_witnesses_path),
                            {.status = c.status, .body = c.answer.dump()});
        // The server keeps the requests of earlier cases, so the count is taken anew each time. A
        // difference of one also shows that the 503 case is not sent a second time.
        const auto sent = services_.hub_server().requests().size();
        auto outcome = dispatch(std::string("protected_native_credential_") + c.action).get();
        const auto requests = services_.hub_server().requests();
        ASSERT_EQ(requests.size(), sent + 1) << c.answer.dump();
        // Compares the exact text, for example {"action":"status"}, so an added member or a space
        // would fail.
        EXPECT_EQ(requests.back().body, std::string(R"({"action":")") + c.action + "\"}");
        if (c.error.empty()) {
            ASSERT_TRUE(outcome) << c.action << " " << outcome.error();
            // Rebuilt from the status alone. Members the hub left out must come back as null, so a
            // not_enrolled witness of four members is answered with ten.
            auto expected = witness(c.answer["status"].get<std::string>());
            for (const char* member :
                 {"credentialRevision", "accountSpaceRevision", "accountSpaceCurrent",
                  "securityFloor", "tombstoneFloor", "witnessedAt"}) {
                if (!expected.contains(member)) {
                    expected[member] = nullptr;
                }
            }
            EXPECT_EQ(json::to_value(*outcome), expected) << c.action;
        } else {
            ASSERT_FALSE(outcome) << c.action << " " << c.answer.dump();
            EXPECT_TRUE(outcome.error().starts_with(c.error)) << outcome.error();
        }
    }
}

// Skips link() on purpose: the missing session has to be noticed before anything goes to the hub.
TEST_F(PresenceCommands, WitnessCommandWithoutASessionSendsNothing) {
    EXPECT_EQ(error_of("protected_native_credential_status"),
              "this desktop application must be linked to a Corvanthel actor account");
    EXPECT_TRUE(services_.hub_server().requests().empty());
}

// The hub's alignment creation: the created session for the request's key,
// with the body kept for the test.
class HostAlignmentCommands : public PresenceCommands {
  protected:
    // The handler loads the stored session when a request arrives, so link() must come before the
    // first creation. The session it creates is bound to the public key in the request and lasts
    // 240 seconds.
    void serve_creation() {
        services_.hub_route("POST", "/actor/desktop/lantrove/alignment/v1/sessions",
                            [this](const corvanthel::testing::RecordedRequest& request) {
                                creation_bodies_.push_back(request.body);
                                auto body = json::parse(request.body).value();
                                return corvanthel::testing::json_answer(
                                    200, hub_.create(stored_session().actor_context(),
                                                     body["targetPublicKey"].get<std::string>(),
                                                     {"home"}, std::chrono::seconds(240)));
                            });
    }

    // Built from services_, a member of the base class, which is therefore constructed before it
    // and destroyed after it.
    corvanthel::testing::HubAlignment hub_{services_};
    std::vector<std::string> creation_bodies_;
};

TEST_F(HostAlignmentCommands, BeginKeepsThePendingAlignmentAndCompleteInstallsTheSession) {
    link();
    serve_creation();
    // Taken before the command runs, as the lower end for the expiry check further down.
    const auto before = std::chrono::system_clock::now();
    auto begun = dispatch("begin_lantrove_host_alignment").get();
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ((*begun)["state"], "awaiting_approval");
    EXPECT_TRUE(
        (*begun)["deepLink"].get<std::string>().starts_with("corvanthel://lantrove-align?"));
    // The pending alignment is stored under a prefix and the instance id, apart from the linked
    // session, so both can be present until the alignment is completed.
    const std::string pending_account =
        std::string(pending_alignment_account_prefix) + std::string(test::instance_id);
    EXPECT_TRUE(sources_->store_.get(test::app_id, pending_account));

    ASSERT_EQ(creation_bodies_.size(), 1u);
    const std::string& text = creation_bodies_[0];
    auto body = json::parse(text).value();
    EXPECT_EQ(json::write_compact(body).value(), text); // members in name order, compact
    EXPECT_EQ(body.size(), 13u);
    const std::string nonce = body["clientNonce"];
    // The prefix takes 11 characters, which leaves 24 for the rest of the nonce.
    EXPECT_EQ(nonce.size(), 35u);
    EXPECT_TRUE(nonce.starts_with("aln_client_"));
    EXPECT_EQ(body["requestedOutcome"], "align_account");
    EXPECT_EQ(body["audience"], "corvanthel-rt-vidudovu");
    EXPECT_EQ(body["targetAppInstanceId"], test::instance_id);
    EXPECT_EQ(body["targetApplicationIdentity"]["applicationId"], test::app_id);
    const auto expires = rfc3339::parse(body["expiresAt"].get<std::string>());
    ASSERT_TRUE(expires);
    // Twenty characters is a UTC time in whole seconds, such as 2030-01-02T03:04:05Z, with no
    // fraction.
    EXPECT_EQ(body["expiresAt"].get<std::string>().size(), 20u);
    const auto ahead = expires->instant - before;
    // Allows a second on either side of 240. Dropping the fraction can shorten the span: a start
    // at 10.9 gives 250.9, written as 250, which is 239.1 ahead.
    EXPECT_TRUE(ahead >= std::chrono::seconds(239) && ahead <= std::chrono::seconds(241));

    // Completing before the approval repeats the answer of the beginning and is no error, so the
    // command can be asked again until the state changes.
    auto waiting = dispatch("complete_lantrove_host_alignment").get();
    ASSERT_TRUE(waiting) << waiting.error();
    EXPECT_EQ(*waiting, *begun);
    hub_.set_state((*begun)["alignmentSessionId"].get<std::string>(), "approved");
    auto ready = dispatch("complete_lantrove_host_alignment").get();
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ((*ready)["state"], "session_ready");
    // Completion clears the pending entry as well as replacing the session, so nothing is left
    // over to be completed twice.
    EXPECT_FALSE(sources_->store_.get(test::app_id, pending_account));
    EXPECT_EQ(stored_session().assurance_class, "lantrove_aligned");
}

TEST_F(HostAlignmentCommands, RefusedCreationKeepsTheEarlierPendingAlignment) {
    link();
    serve_creation();
    auto first = dispatch("begin_lantrove_host_alignment").get();
    ASSERT_TRUE(first) << first.error();
    const std::string pending_account =
        std::string(pending_alignment_account_prefix) + std::string(test::instance_id);
    // Copies the bytes, because the view points into a value that is gone at the end of this
    // statement.
    const std::string kept(sources_->store_.get(test::app_id, pending_account)->view());

    // A created alignment that already expired, then a refusal.
    services_.hub_route("POST", "/actor/desktop/lantrove/alignment/v1/sessions",
                        [this](const corvanthel::testing::RecordedRequest& request) {
                            auto body = json::parse(request.body).value();
                            return corvanthel::testing::json_answer(
                                200, hub_.create(stored_session().actor_context(),
                                                 body["targetPublicKey"].get<std::string>(),
                                                 {"home"}, std::chrono::seconds(-5)));
                        });
    // The hub answers this creation with success, but the session expired five seconds ago, so the
    // command itself has to turn it down.
    EXPECT_FALSE(dispatch("begin_lantrove_host_alignment").get());
    services_.hub_reply("POST", "/actor/desktop/lantrove/alignment/v1/sessions",
                        {.status = 409, .body = "taken"});
    EXPECT_EQ(error_of("begin_lantrove_host_alignment"),
              "actor-hub rejected the request (409 Conflict): taken");
    // The stored bytes are the same after both failures, so a new pending alignment may replace
    // the earlier one only once its creation has been accepted.
    EXPECT_EQ(sources_->store_.get(test::app_id, pending_account)->view(), kept);
}

} // namespace
} // namespace corvanthel::app

namespace corvanthel::app {
namespace {

// The refusals of the admission before anything is admitted, each through the
// dispatcher under the ceremony guard.
class SourceAbsentAdmission : public PresenceCommands {
  protected:
    void SetUp() override {
        // Linking comes first because the next line copies the session that it stores.
        link();
        sources_->refreshable = stored_session();
    }

    VerifiedRecoveryAuthority authority(std::string actor, std::string vidudovu,
                                        std::string realm = "realm-main") const {
        // The realm decides whether an authority applies to this installation: with "realm-other"
        // the test gets the same sentence as with no authority at all. The remaining values are
        // placeholders that the refusals do not depend on.
        VerifiedRecoveryAuthority a;
        a.source_actor_realm_id = std::move(realm);
        a.actor = {std::move(actor), "realm-replacement", "runtime-replacement", "key-r"};
        a.vidudovu = {std::move(vidudovu), "realm-recovery", "runtime-recovery", "receipt-r"};
        a.actor_key = std::vector<std::uint8_t>(32, 4);
        return a;
    }
};

// Goes through the refusals with one linked session, changing one thing at a time. Later steps
// rely on the authorities and the binding that earlier ones left in place.
TEST_F(SourceAbsentAdmission, RefusalsBeforeTheAdmission) {
    const std::string hub = services_.hub_server().origin();
    const std::string auth = services_.auth_server().origin();
    {
        std::lock_guard held(NATIVE_ACCOUNT_CEREMONY);
        EXPECT_EQ(error_of("submit_source_absent_native_admission"), ceremony_running);
    }
    EXPECT_EQ(error_of("submit_source_absent_native_admission"),
              "No independently trusted recovery authority is installed.");

    sources_->binding.verified_recovery_authorities = {authority(hub, auth, "realm-other")};
    EXPECT_EQ(error_of("submit_source_absent_native_admission"),
              "No independently trusted recovery authority is installed.");

    // An authority that cannot be read ends the run before a later one is asked.
    sources_->binding.verified_recovery_authorities = {authority("not a url", auth),
                                                       authority(hub, auth)};
    EXPECT_EQ(error_of("submit_source_absent_native_admission"),
              "The installed recovery authority is invalid.");

    // The local auth host has no recovery route: every authority refuses.
    sources_->binding.verified_recovery_authorities = {authority(hub, auth), authority(hub, auth)};
    EXPECT_EQ(error_of("submit_source_absent_native_admission"),
              "No independently trusted recovery authority accepted this installation.");

    // The session's hub with trailing "/" still matches; another hub does not.
    sources_->binding.actor.base_url = hub + "//";
    EXPECT_EQ(error_of("submit_source_absent_native_admission"),
              "No independently trusted recovery authority accepted this installation.");
    // Same authorities as before, but now the configured hub differs from the session's, and the
    // command stops at that disagreement.
    sources_->binding.actor.base_url = "https://127.0.0.1:1";
    EXPECT_EQ(error_of("submit_source_absent_native_admission"),
              "The installed account authority changed. Reconnect before recovery.");
    // Puts the hub back, so that the last refusal comes from the removed credential alone.
    sources_->binding.actor.base_url = hub;

    ASSERT_TRUE(
        sources_->store_.remove(test::app_id, std::string(source_absent_credential_id_prefix) +
                                                  std::string(test::instance_id)));
    // The installed authorities would still refuse, yet the answer names the missing target, so
    // the target is looked up before they are asked.
    EXPECT_EQ(error_of("submit_source_absent_native_admission"),
              "No source-absent recovery target is available for this installation.");
}

} // namespace
} // namespace corvanthel::app

namespace corvanthel::app {
namespace {

// The commands against the local services, with the binding their release
// trust files verify to; the account service stays scripted.
class AtLocalServices : public PresenceCommands {
  protected:
    // The binding and the trust are replaced before link(), so the session is made under the
    // verified binding and not under the addresses set by the constructor.
    void SetUp() override {
        auto verified = set_.release_trust_files().verified();
        ASSERT_TRUE(verified) << verified.error();
        sources_->binding = std::move(*verified);
        sources_->trust_ = set_.services().trust();
        link();
    }

    // Has its own services, separate from the services_ of the base class. Tests on this fixture
    // have to look here for what the commands sent.
    corvanthel::testing::LocalServiceSet set_;
};

// The admission against the local services' recovery route.
class SourceAbsentRoute : public AtLocalServices {
  protected:
    void SetUp() override {
        // An override does not run the one it replaces, so this call is needed to set the binding
        // and the link before the session is copied.
        AtLocalServices::SetUp();
        sources_->refreshable = stored_session();
    }
};

// An authority that cannot be reached is passed over; the next one admits the
// installation and its session moves to that route's hub, where the device
// account this fixture never enrolled has no record: the sentence of that step.
TEST_F(SourceAbsentRoute, AnUnreachableAuthorityIsPassedOverForTheNextOne) {
    auto& routes = sources_->binding.verified_recovery_authorities;
    ASSERT_EQ(routes.size(), 1u);
    // A copy and not a reference, because the insertion below may move the vector's elements.
    auto unreachable = routes[0];
    unreachable.vidudovu.base_url = "https://127.0.0.1:1";
    // Put in front, so the unreachable authority is tried before the working one.
    routes.insert(routes.begin(), unreachable);

    EXPECT_EQ(error_of("submit_source_absent_native_admission"),
              "Recovery session was issued, but account synchronization is unavailable. Retry "
              "with the same account.");
    // One request in all: the failed first authority did not make the command ask the second one
    // twice.
    EXPECT_EQ(set_.recovery_authority().target_requests(), 1u);
    EXPECT_TRUE(set_.recovery_authority().admitted(test::instance_id));
    // The command ended in an error, but the new session is already stored with the recovery hub's
    // address. The admission is kept, and only the later synchronization is left to repeat.
    EXPECT_EQ(stored_session().actor_base_url, set_.recovery_hub_url().serialize_origin());
    EXPECT_EQ(stored_session().assurance_class, "device_key_current_writer_readmitted");
}

} // namespace
} // namespace corvanthel::app

namespace corvanthel::app {
namespace {

// The local services' hub keeps the linked app instance's witness, as the page
// presses Load, Enroll, Load, Revoke, Load (and the two presses its buttons
// never offer); each witness passes the commands' own checks.
using CredentialWitnessAtLocalHub = AtLocalServices;

TEST_F(CredentialWitnessAtLocalHub, EnrollThenRevokeAsThePageLoadsBetween) {
    const std::string refused = "actor-hub rejected the request (409 Conflict): ";
    const struct {
        std::string command;
        std::string answer; // the witness's status, or the start of the error
    } presses[] = {
        {"protected_native_credential_status", "not_enrolled"},
        {"protected_native_credential_revoke", refused},
        {"protected_native_credential_enroll", "active"},
        {"protected_native_credential_status", "active"},
        {"protected_native_credential_enroll", "active"},
        {"protected_native_credential_revoke", "revoked"},
        {"protected_native_credential_status", "revoked"},
        {"protected_native_credential_enroll", refused},
    };
    for (const auto& press : presses) {
        const auto outcome = dispatch(press.command).get();
        // Brings both outcomes down to one text, so a single comparison covers a witness's status
        // and the start of an error.
        const std::string seen =
            outcome ? outcome->at("status").get<std::string>() : outcome.error();
        EXPECT_TRUE(seen.starts_with(press.answer)) << press.command << ": " << seen;
    }
}

TEST(CredentialWitnessFake, AnAppInstanceTheHubNeverLinkedIsNotFound) {
    corvanthel::testing::TempDir home;
    corvanthel::testing::EnvGuard env;
    env.set("HOME", home.path());
    corvanthel::testing::LocalRemoteServices services;
    // The lookup finds no context for whichever instance is asked about, so the fake has to answer
    // 404 even though the caller has a working client.
    corvanthel::testing::HubCredentialWitnesses witnesses(
        services, [](std::string_view) { return std::optional<ActorAppContext>(); });
    corvanthel::testing::LinkedAppInstance stranger(services, "witness-stranger");
    const auto answer =
        stranger.client().send("POST", corvanthel::testing::hub_credential_witnesses_path,
                               json::Value{{"action", "status"}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().to_string().starts_with("actor-hub rejected the request (404"))
        << answer.error().to_string();
}

} // namespace
} // namespace corvanthel::app
