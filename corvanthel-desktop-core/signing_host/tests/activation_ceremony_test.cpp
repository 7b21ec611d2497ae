// The activation ceremony against the local hub, with the real signing helper
// of an installed copy answering its prompts through the approver program.
// The approver's log shows which prompts the user saw.
#include "corvanthel/signing_host/activation_ceremony.hpp"

#include "corvanthel/actor_hub/first_native_host.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/signing_host/host_activation.hpp"
#include "corvanthel/signing_host/protected_signer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "hub_first_native_host.hpp"
#include "hub_native_host.hpp"
#include "hub_signing_intents.hpp"
#include "linked_app_instance.hpp"
#include "linked_session_fixture.hpp"
#include "presence_assertions.hpp"
#include "protected_host_installation.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::signing_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path built_helper = fs::path(CORVANTHEL_BINARY_DIR) /
                              "Corvanthel.app/Contents/MacOS/corvanthel-protected-p256-helper";
// These texts are compared in full with the approver's log. If the helper's wording changes, the
// counts below turn to zero and the tests fail.
constexpr std::string_view create_prompt = "Create a protected Corvanthel approval key on this Mac";
constexpr std::string_view activate_prompt = "Activate this Mac as a Corvanthel Lantrove host";
constexpr std::string_view binding_prompt =
    "Approve the Lantrove signing request shown in Corvanthel";

// Presence assertions as the account service issues them, counted.
class IssuedPresence final : public FirstNativeLantroveHostPresenceAssertionProvider {
  public:
    std::expected<json::Value, DesktopCoreError>
    assertion(const FirstNativeLantroveHostPresenceRequest& request) const override {
        // Counted before the assertion is issued, so a request that the issuer turns down is
        // counted too.
        ++asked;
        // Rounded down to a whole second, which can never place the issue time after the present.
        return issuer.issue(
            request, {.issued_at = std::chrono::floor<std::chrono::seconds>(current_instant())});
    }
    testing::PresenceAssertionIssuer issuer;
    mutable std::atomic<int> asked{0};
};

// Each test gets its own home folder, installed helper, local hub and credential store. The
// members script the hub and the user's answers, and activate() runs the ceremony as a single
// command would.
class ActivationCeremony : public ::testing::Test {
  public:
    ActivationCeremony() {
        // The session takes its identity from the linked context, because the client was built
        // from that context and both must speak for the same principal and app instance.
        const auto& context = linked_.context();
        session_.principal_id = context.principal_id;
        session_.actor_registration_id = context.actor_registration_id;
        session_.app_instance_id = context.app_instance_id;
        session_.signer_identity = context.signer_identity;
        session_.account_space_id = context.account_space_id;
        session_.account_space_revision = context.account_space_revision;
        session_.actor_base_url = services_.hub_url().href();
        session_.auth_provider = "device_native";
    }

    CeremonySources ceremony_sources() {
        return {
            .linked_session = [this]() -> std::expected<DesktopLinkedSession, std::string> {
                // The change is made on a copy, so session_ itself stays as it was and a reset of
                // change_after_ brings the old session back.
                auto session = session_;
                // With change_after_ at 0 the session is unchanged while no activation prompt is
                // logged; after the first one, 1 > 0 holds and a new expiry is reported.
                if (change_after_ && prompts_of(activate_prompt) > *change_after_) {
                    session.expires_at = "2101-01-01T00:00:00Z";
                }
                return session;
            },
            .list_accounts = []() -> std::expected<std::vector<DeviceAccountSummary>, std::string> {
                return std::vector<DeviceAccountSummary>{};
            },
            .actor_hub_url = [this]() -> std::expected<std::string, std::string> {
                return services_.hub_url().href();
            },
        };
    }

    ActivationSources activation_sources() {
        return {
            .protected_signer =
                [this](const DesktopLinkedSession& session, bool initialize) {
                    // The ceremony decides through initialize whether the helper may create the
                    // key; the fixture only adds the installed sources.
                    return protected_signer(install_.sources(), session, initialize);
                },
            .actor_realm = [this]() -> std::expected<std::string, std::string> {
                return install_.realm;
            },
            .trusted_keys = [this]() -> std::expected<TrustedActorKeys, std::string> {
                return intents_.trusted_keys();
            },
            .store = linked_.store(),
            .trust = services_.trust(),
            .synchronize_account =
                [this](const ActorAccountSyncAssertion& record,
                       const ActorAppContext&) -> std::expected<void, std::string> {
                // Nothing is really synchronized. The recorded ids let a test count how often the
                // ceremony got as far as the account records.
                synchronized_.push_back(record.record.device_account_id);
                return {};
            },
        };
    }

    // Captures a new ceremony on each call, so a second call acts like a new command that finds
    // only what the client, the store and the hub have kept.
    std::expected<FirstNativeLantroveHostActivationStatus, std::string> activate() {
        auto ceremony = Ceremony::capture(ceremony_sources());
        if (!ceremony) {
            return std::unexpected(ceremony.error());
        }
        return activate_with_ceremony(*ceremony, client_, activation_sources(), true);
    }

    std::optional<std::string> pending_activation() const {
        return linked_.entry(client_.pending_first_native_lantrove_host_account());
    }
    // Holds the issued binding until it is consumed; the tests look at it to see whether an
    // interrupted binding can be resumed.
    std::optional<std::string> binding_journal() const {
        return linked_.entry(client_.native_binding_account());
    }
    // Counts over the whole log of the test, so tests with several cases compare with a count
    // taken earlier.
    std::size_t prompts_of(std::string_view reason) const {
        return static_cast<std::size_t>(std::ranges::count(install_.prompts(), reason));
    }

    // Members are built in this order and later ones take references to earlier ones: the
    // installation needs the home folder and environment guard, and the hub parts need the
    // services. Reordering them would pass objects that do not exist yet.
    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::ProtectedHostInstallation install_{home_.path(), env_, built_helper};
    testing::LocalRemoteServices services_;
    testing::LinkedAppInstance linked_{services_, test::instance_id};
    testing::HubFirstNativeHost activations_{services_, install_.realm, linked_.context()};
    testing::HubSigningIntents intents_{services_, linked_.context()};
    testing::HubNativeHost hub_{services_, linked_.context(), activations_, intents_};
    std::shared_ptr<IssuedPresence> presence_ = std::make_shared<IssuedPresence>();
    ActorBrokerClient client_ = linked_.client_with_presence(presence_);
    DesktopLinkedSession session_ = test::valid_session();
    // The session reads as refreshed once the user was asked to activate more
    // often than this.
    std::optional<std::size_t> change_after_;
    std::vector<std::string> synchronized_;
};

// Runs the full path from no key and no host: the key is created, the host activated and the key
// bound, with one prompt for each step.
TEST_F(ActivationCeremony, AbsentHostBecomesBoundAndReadyThenNeedsNoPrompt) {
    auto status = activate();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->state, "active");
    EXPECT_EQ(status->code, "protected_host_ready");

    // This read comes before the prompts are compared, so the list of exactly three also shows
    // that reading an existing key asks nothing.
    auto signer = protected_signer(install_.sources(), session_, false);
    ASSERT_TRUE(signer) << signer.error();
    const auto host = hub_.host();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->state, "ready");
    EXPECT_EQ(host->public_key, signer->public_key());
    EXPECT_EQ(host->key_ref, signer->key_ref());
    EXPECT_EQ(install_.prompts(),
              (std::vector<std::string>{std::string(create_prompt), std::string(activate_prompt),
                                        std::string(binding_prompt)}));
    EXPECT_EQ(hub_.enrollment_bodies().size(), 1U);
    EXPECT_EQ(synchronized_.size(), 1U);
    // Both stored records are gone once the work is complete; one left behind would make the next
    // run try to resume.
    EXPECT_FALSE(pending_activation());
    EXPECT_FALSE(binding_journal());
    const auto binding = json::Value::parse(intents_.binding_bodies().at(0));
    EXPECT_EQ(binding["chainNetworkId"], "chain-testnet");
    EXPECT_EQ(binding["securityLevel"], "first_native_user_presence");

    // A ready host of this key goes straight to the account records.
    auto again = activate();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(install_.prompts().size(), 3U);
    EXPECT_EQ(activations_.challenges_issued(), 1U);
    EXPECT_EQ(hub_.enrollment_bodies().size(), 1U);
    // The prompt, challenge and enrollment counts stay where they were, while the account records
    // are written on every successful run.
    EXPECT_EQ(synchronized_.size(), 2U);
}

// A hub may answer 403 instead of 404 for a host that does not exist, and the ceremony must take
// either as a reason to activate.
TEST_F(ActivationCeremony, AbsentHostReadAs403IsActivatedLikeA404) {
    hub_.set_absent_status(403);
    auto status = activate();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(activations_.activations_accepted(), 1U);
}

// A refused post must keep the signed activation, so that the next run can send it again without
// asking the user.
TEST_F(ActivationCeremony, ConflictThenRetryPostsTheSameBytesWithoutAnotherPrompt) {
    activations_.fail_next_activations(1, 409);
    auto conflict = activate();
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error(), activation_unfinished);
    EXPECT_TRUE(pending_activation());
    EXPECT_EQ(prompts_of(activate_prompt), 1U);

    auto status = activate();
    ASSERT_TRUE(status) << status.error();
    const auto bodies = activations_.activation_bodies();
    ASSERT_EQ(bodies.size(), 2U);
    // Equal bodies, one challenge and one presence assertion together show that the stored
    // activation was sent again and not rebuilt.
    EXPECT_EQ(bodies[1], bodies[0]);
    EXPECT_EQ(activations_.challenges_issued(), 1U);
    EXPECT_EQ(presence_->asked.load(), 1);
    EXPECT_EQ(prompts_of(activate_prompt), 1U);
    EXPECT_EQ(prompts_of(create_prompt), 1U);
    EXPECT_FALSE(pending_activation());
}

// Three things go wrong while the prompt is open. Each must end with nothing stored for a later
// retry, since a kept record would be posted by the next run.
TEST_F(ActivationCeremony, PromptFaultsStoreNothingAndPostNothing) {
    struct Case {
        std::string name;
        std::function<void(ActivationCeremony&)> script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"the challenge expires while the user is asked",
         [](ActivationCeremony& t) {
             // The challenge lives 2 s and the user takes 3 s, so it has expired by about a second
             // when the approval arrives.
             t.activations_.set_challenge_lifetime(2s);
             t.install_.answer_prompts(0, 3);
         },
         std::string(activation_unfinished)},
        {"the session is refreshed while the user is asked",
         [](ActivationCeremony& t) { t.change_after_ = t.prompts_of(activate_prompt); },
         std::string(activation_unfinished)},
        {"the user cancels", [](ActivationCeremony& t) { t.install_.answer_prompts(1); },
         std::string(activation_unfinished)},
    };
    // The key exists already, so each run asks exactly once, to activate.
    ASSERT_TRUE(protected_signer(install_.sources(), session_, true));
    for (const Case& c : cases) {
        // The settings of the case before are undone first, or its delay, short challenge or
        // refreshed session would decide this case as well.
        install_.answer_prompts(0);
        activations_.set_challenge_lifetime(120s);
        change_after_.reset();
        const auto asked = prompts_of(activate_prompt);
        c.script(*this);
        auto status = activate();
        ASSERT_FALSE(status) << c.name;
        EXPECT_EQ(status.error(), c.message) << c.name;
        // One more prompt proves that the run got as far as asking the user and did not fail
        // earlier with the same message.
        EXPECT_EQ(prompts_of(activate_prompt), asked + 1) << c.name;
        EXPECT_FALSE(pending_activation()) << c.name;
        EXPECT_FALSE(hub_.host()) << c.name;
    }
    // Checked once after the loop, which covers all cases because the hub keeps the bodies of the
    // whole test.
    EXPECT_TRUE(activations_.activation_bodies().empty());
}

TEST_F(ActivationCeremony, SlowPromptStillAcceptsACorrectReceipt) {
    // The hub's clock runs 29 s ahead and the user takes 2 s: the receipt is
    // more than 30 s after the start, but not after the moment it arrives.
    install_.answer_prompts(0, 2);
    // The stamp is made after the 2 s prompt. Rounding down takes off less than one second, so it
    // still lies more than 1 + 29 = 30 s after the start, yet at most 29 s after its arrival.
    activations_.edit_receipts([](json::Value& r) {
        r["registeredAt"] =
            rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(current_instant()) + 29s);
    });
    auto status = activate();
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(pending_activation());
}

TEST_F(ActivationCeremony, PendingRecordOfAnotherContextIsReplaced) {
    // The failed post leaves a genuine pending record behind, which the test then alters.
    activations_.fail_next_activations(1);
    ASSERT_FALSE(activate());
    auto stored = pending_activation();
    ASSERT_TRUE(stored);
    auto record = json::Value::parse(*stored);
    // Only the realm is changed and the record stays well formed, so it is turned down for its
    // context and not for being unreadable.
    record["actorRealm"] = "realm-other";
    ASSERT_TRUE(linked_.store().set_validated(desktop_application_id,
                                              client_.pending_first_native_lantrove_host_account(),
                                              crypto::SecureBuffer(*json::write_compact(record))));

    auto status = activate();
    ASSERT_TRUE(status) << status.error();
    // The second challenge and the second prompt show that the approval given for the other realm
    // was not used again.
    EXPECT_EQ(activations_.challenges_issued(), 2U);
    EXPECT_EQ(prompts_of(activate_prompt), 2U);
    EXPECT_FALSE(pending_activation());
}

// Stops the first run between the user's approval and the hub's consumption. The second run must
// finish from the journal alone.
TEST_F(ActivationCeremony, InterruptedBindingIsResumedWithoutASecondSignature) {
    intents_.fail_next_consumes(1);
    auto interrupted = activate();
    ASSERT_FALSE(interrupted);
    EXPECT_TRUE(binding_journal());
    // Activation itself has succeeded by now, so the host exists and lacks only its binding.
    EXPECT_EQ(hub_.host()->state, "binding_required");

    auto status = activate();
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(binding_journal());
    EXPECT_EQ(hub_.host()->state, "ready");
    // One prompt and one issued binding, but two equal consume posts: the retry sent the signature
    // already made.
    EXPECT_EQ(prompts_of(binding_prompt), 1U);
    EXPECT_EQ(intents_.binding_bodies().size(), 1U);
    EXPECT_EQ(intents_.consume_bodies().size(), 2U);
    EXPECT_EQ(intents_.consume_bodies()[1], intents_.consume_bodies()[0]);
}

// A journal is worth resuming only while its intent is open. Once that is cancelled, the run must
// drop it and ask for a new binding.
TEST_F(ActivationCeremony, CancelledBindingIsDroppedAndBoundAgain) {
    intents_.fail_next_consumes(1);
    ASSERT_FALSE(activate());
    const auto journal = binding_journal();
    ASSERT_TRUE(journal);
    // The id is taken from the journal so that the hub cancels the very intent the next run will
    // try to resume.
    const auto intent_id = json::Value::parse(*journal)["intent"]["intentId"].get<std::string>();
    intents_.edit_intent(intent_id, [](LantroveSigningIntent& i) { i.state = "cancelled"; });

    auto status = activate();
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(binding_journal());
    // Unlike the resumed case, a second intent is issued and the user is asked a second time,
    // since the old signature belongs to the cancelled one.
    EXPECT_EQ(intents_.binding_bodies().size(), 2U);
    EXPECT_EQ(prompts_of(binding_prompt), 2U);
    EXPECT_EQ(hub_.host()->state, "ready");
}

// Each case lets activation succeed and then stops the binding at a different point. The consumed
// flag tells which traces must be left: a journal and a ready host, or neither.
TEST_F(ActivationCeremony, BindingStopsOnHostChangesAndUnconfirmedConsumption) {
    ASSERT_TRUE(protected_signer(install_.sources(), session_, true));
    struct Case {
        std::string name;
        std::function<void(ActivationCeremony&)> script;
        std::string message;
        // The hub consumed the binding but its answer did not confirm it.
        bool consumed;
    };
    const std::vector<Case> cases = {
        {"the host turns ready under another key reference during approval",
         [](ActivationCeremony& t) {
             t.hub_.on_read([&t](std::optional<testing::HubNativeHost::Host>& host) {
                 // The change waits for the binding prompt, so the host read before it is normal
                 // and the one read after it differs. The public key is left alone; only the
                 // reference and the state change.
                 if (host && t.prompts_of(binding_prompt) > 0) {
                     host->key_ref = "pk_desktop_000000000000000000000000";
                     host->state = "ready";
                 }
             });
         },
         std::string(host_changed_during_approval), false},
        {"the user cancels the binding",
         [](ActivationCeremony& t) {
             // Refusing from the start would also cancel the activation prompt. The hook waits for
             // a hub read after that prompt and only then sets the answer to refusal, so just the
             // binding is cancelled.
             const auto activated_before = t.prompts_of(activate_prompt);
             t.hub_.on_read([&t, activated_before](std::optional<testing::HubNativeHost::Host>&) {
                 if (t.prompts_of(activate_prompt) > activated_before) {
                     t.install_.answer_prompts(1);
                 }
             });
         },
         std::string(binding_signature_failed), false},
        {"the hub names another device",
         [](ActivationCeremony& t) { t.intents_.set_trusted_device("device-other-1"); },
         "actor-hub signing intent is invalid, expired, or mismatched", true},
        {"the chain network is no identifier",
         [](ActivationCeremony& t) { t.env_.set("CORVANTHEL_DESKTOP_CHAIN_NETWORK_ID", ""); },
         std::string(chain_network_invalid), false},
    };
    for (const Case& c : cases) {
        // Removing the host makes each case activate again, and clearing the hook keeps the script
        // of one case out of the next.
        hub_.set_host(std::nullopt);
        hub_.on_read({});
        install_.answer_prompts(0);
        intents_.set_trusted_device(hub_.device_id());
        env_.unset("CORVANTHEL_DESKTOP_CHAIN_NETWORK_ID");
        // A case that was consumed leaves its journal behind, and the next run would resume that
        // binding and not start its own.
        ASSERT_TRUE(
            linked_.store().remove(desktop_application_id, client_.native_binding_account()));
        c.script(*this);
        auto status = activate();
        ASSERT_FALSE(status) << c.name;
        EXPECT_EQ(status.error(), c.message) << c.name;
        // When the hub has consumed the binding but the answer is not accepted, the journal must
        // stay, because the outcome is still unconfirmed on this side.
        EXPECT_EQ(binding_journal().has_value(), c.consumed) << c.name;
        ASSERT_TRUE(hub_.host()) << c.name;
        EXPECT_EQ(hub_.host()->state, c.consumed ? "ready" : "binding_required") << c.name;
    }
}

// A host record that does not fit this key must stop the ceremony early, without asking the user
// or issuing a binding.
TEST_F(ActivationCeremony, RevokedOrForeignHostEndsBeforeAnyPrompt) {
    ASSERT_TRUE(protected_signer(install_.sources(), session_, true));
    const auto signer = *protected_signer(install_.sources(), session_, false);
    // One host for each ground of refusal: the right key but revoked, another key, and the right
    // key under another reference. The last is even ready, so the state alone must not let it
    // through.
    const std::vector<testing::HubNativeHost::Host> hosts = {
        {signer.public_key(), std::nullopt, "revoked"},
        {testing::p256_key_text(*crypto::p256_generate()), std::nullopt, "binding_required"},
        {signer.public_key(), "pk_desktop_000000000000000000000000", "ready"},
    };
    for (const auto& host : hosts) {
        hub_.set_host(host);
        auto status = activate();
        ASSERT_FALSE(status) << host.state;
        EXPECT_EQ(status.error(), "actor-hub signing intent is invalid, expired, or mismatched");
    }
    // The single prompt is the key creation at the top of the test; the three runs added none.
    EXPECT_EQ(install_.prompts().size(), 1U);
    EXPECT_TRUE(intents_.binding_bodies().empty());
}

} // namespace
} // namespace corvanthel::signing_host
