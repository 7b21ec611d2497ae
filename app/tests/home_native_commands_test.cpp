// The home-native claim and completion against the local hub's home-native
// requests, over the shell's pending activation and claim. The hub's hooks
// change the local state while a request is in flight to show how races end.
#include "commands/web_signin/home_native_commands.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "hub_home_native.hpp"
#include "linked_app_instance.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "web_signin_fakes.hpp"

namespace corvanthel::app {
namespace {

namespace ct = corvanthel::testing;
using json::Value;
using Op = HomeNativeLantroveOperation;

// Shared by several refusals: a ref of the wrong length, a claim answer that does not match, and a
// completion that does not confirm. The text alone cannot tell which check refused, so the tests
// pair it with hub counts or the held state.
const std::string home_refused =
    "activation must contain one opaque broker request id and no other data";

// GoogleTest builds a new fixture for each test, so the pending activation, the claim and the
// hub's counters never carry over between tests. Inside one test they do carry over, and the
// looped tests either reset them or depend on that.
class HomeNativeCommands : public ::testing::Test {
  public:
    // The order matters: the environment points at the scratch directory before the linked
    // instance is built, the hub takes its context from that instance, and the sources are made
    // from it last.
    void SetUp() override {
        env_.set("HOME", dir_.path().string());
        env_.set("CORVANTHEL_KEYCHAIN", "file");
        linked_.emplace(services_, "desktop-instance-0001");
        hub_.emplace(services_, linked_->context());
        sources_ = testing::registered_hub_sources(*linked_);
    }

    // Replaces whatever activation is held. The parse must also accept refs of 31 and 105
    // characters, since the length test expects the claim to refuse them, not the parser. A failed
    // ASSERT here leaves only this helper; the calling test runs on.
    void activate(const std::string& request_id) {
        auto parsed = BrokerActivation::parse("corvanthel://lantrove/requests/" + request_id);
        ASSERT_TRUE(parsed) << request_id;
        ASSERT_TRUE(state_.broker_activation.with(
            [&](std::optional<BrokerActivation>& held) { held = *parsed; }));
    }
    // The dereference unwraps the result of the locked access, not the claim, so an empty return
    // means that no claim is held.
    std::optional<ClaimedHomeNativeOperation> held_claim() {
        return *state_.home_native_operation.with(
            [](std::optional<ClaimedHomeNativeOperation>& held) { return held; });
    }
    // Writes the slot directly, without the command or the hub; nullopt clears it.
    void set_claim(std::optional<ClaimedHomeNativeOperation> claim) {
        ASSERT_TRUE(state_.home_native_operation.with(
            [&](std::optional<ClaimedHomeNativeOperation>& held) { held = claim; }));
    }
    std::optional<std::string> pending_id() {
        return *state_.broker_activation.with(
            [](std::optional<BrokerActivation>& held) -> std::optional<std::string> {
                return held ? std::optional(held->request_id()) : std::nullopt;
            });
    }
    // Works on the same two slots that the helpers above change, which is how a hub hook can alter
    // the state under a running claim.
    CommandOutcome claim() {
        return claim_home_native_operation_activation(state_.broker_activation,
                                                      state_.home_native_operation, sources_);
    }
    CommandOutcome complete() {
        return complete_home_native_operation_activation(state_.broker_activation,
                                                         state_.home_native_operation, sources_);
    }

    // Members are destroyed in reverse order, so the hub and the linked instance go before the
    // services they were built on, and the environment guard goes before the directory HOME points
    // to.
    ct::TempDir dir_;
    ct::EnvGuard env_;
    ct::LocalRemoteServices services_;
    std::optional<ct::LinkedAppInstance> linked_;
    std::optional<ct::HubHomeNative> hub_;
    WebSigninSources sources_;
    PendingState state_;
};

// A success becomes a text that matches no expected error, so a comparison fails readably instead
// of reading an error that does not exist.
std::string error_of(const CommandOutcome& outcome) {
    return outcome ? "(succeeded)" : outcome.error();
}

TEST_F(HomeNativeCommands, ClaimsAndCompletesTheActivatedOperation) {
    const std::string id = hub_->queue(Op::HomeBackupManagement);
    activate(id);

    auto claimed = claim();
    ASSERT_TRUE(claimed) << claimed.error();
    // Comparing the dumped text also fixes the member order and shows that the ref is not part of
    // the answer; it is kept only in the held claim.
    EXPECT_EQ(claimed->dump(),
              R"({"operation":"home_backup_management","destination":"Recovery"})");
    EXPECT_EQ(held_claim(), (ClaimedHomeNativeOperation{id, Op::HomeBackupManagement}));

    // A second claim of the held ref answers the claim without asking the hub.
    auto again = claim();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *claimed);
    EXPECT_EQ(hub_->claims(), 1U);

    auto completed = complete();
    ASSERT_TRUE(completed) << completed.error();
    EXPECT_EQ(*completed, (Value{{"operation", "home_backup_management"}, {"state", "consumed"}}));
    // A confirmed completion empties both slots, so the same ref cannot be completed again from
    // local state.
    EXPECT_FALSE(held_claim());
    EXPECT_FALSE(pending_id());
}

TEST_F(HomeNativeCommands, WithoutPendingOrClaimNothingReachesTheHub) {
    auto claimed = claim();
    ASSERT_TRUE(claimed) << claimed.error();
    // Claiming with nothing pending is a success with a null answer, while completing with nothing
    // claimed is an error.
    EXPECT_TRUE(claimed->is_null());
    EXPECT_EQ(error_of(complete()), "No Home native operation has been opened");

    // A claim held for another ref refuses before any hub call.
    activate(hub_->queue(Op::HomeAccountReview));
    set_claim(
        ClaimedHomeNativeOperation{"request_other_ref_0000000000000000", Op::HomeKeyManagement});
    EXPECT_EQ(error_of(claim()), "Another Home native operation is already claimed");
    EXPECT_EQ(hub_->claims(), 0U);
    EXPECT_EQ(hub_->completions(), 0U);
}

TEST_F(HomeNativeCommands, RefsAreBoundedByLength) {
    // The prefix "request_" takes 8 characters, so size 32 gives 24 x's. A size below 8 would wrap
    // around.
    const auto ref_of = [](std::size_t size) { return "request_" + std::string(size - 8, 'x'); };
    const struct {
        std::size_t size;
        bool accepted;
    } cases[] = {{31, false}, {32, true}, {104, true}, {105, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // An accepted case leaves its claim held. Without this reset, the 104 case would be
        // refused because the claim of the 32 case names another ref.
        set_claim(std::nullopt);
        const std::string id = ref_of(c.size);
        hub_->queue(Op::HomeLantroveOverview, id);
        activate(id);
        const std::size_t before = hub_->claims();
        auto claimed = claim();
        if (c.accepted) {
            ASSERT_TRUE(claimed) << claimed.error();
            EXPECT_EQ(hub_->claims(), before + 1);
        } else {
            EXPECT_EQ(error_of(claimed), home_refused);
            EXPECT_EQ(hub_->claims(), before);
            EXPECT_FALSE(held_claim());
        }
    }
}

TEST_F(HomeNativeCommands, HubClaimAnswersThatDoNotFitAreRefused) {
    const std::string id = hub_->queue(Op::HomeUnlinkReview);
    const std::string other = hub_->queue(Op::HomeUnlinkReview);
    activate(id);
    const struct {
        const char* name;
        std::function<void(Value&)> edit;
        std::string error;
    } cases[] = {
        {"another request", [&](Value& v) { v["requestId"] = other; }, home_refused},
        {"not pending", [](Value& v) { v["state"] = "consumed"; }, home_refused},
        {"wrong capability", [](Value& v) { v["requiredHostCapability"] = "other"; }, home_refused},
        {"extra member", [](Value& v) { v["extra"] = 1; },
         "actor-hub returned an invalid public contract: "},
    };
    // The activation is made once, before the loop, so each refusal must leave it pending. Were it
    // dropped, the next claim would succeed with null.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub_->edit_claims(c.edit);
        const std::string error = error_of(claim());
        // Only the start is compared, because the contract error continues with details after its
        // colon.
        EXPECT_TRUE(error.starts_with(c.error)) << error;
        EXPECT_FALSE(held_claim());
    }
}

TEST_F(HomeNativeCommands, ClaimRacesEndByTheRecheck) {
    const std::string id = hub_->queue(Op::HomeSessionRevokeReview);
    const std::string other = hub_->queue(Op::HomeSessionRevokeReview);
    const struct {
        const char* name;
        std::function<void()> meanwhile;
        std::string error; // empty: the claim succeeds
        std::optional<ClaimedHomeNativeOperation> held;
    } cases[] = {
        {"activation replaced", [&] { activate(other); },
         "The pending Home native operation changed during claim", std::nullopt},
        {"activation cleared",
         [&] {
             (void)state_.broker_activation.with(
                 [](std::optional<BrokerActivation>& held) { held.reset(); });
         },
         "The pending Home native operation changed during claim", std::nullopt},
        {"same claim stored",
         [&] { set_claim(ClaimedHomeNativeOperation{id, Op::HomeSessionRevokeReview}); }, "",
         ClaimedHomeNativeOperation{id, Op::HomeSessionRevokeReview}},
        {"other operation stored",
         [&] { set_claim(ClaimedHomeNativeOperation{id, Op::HomeKeyManagement}); },
         "Another Home native operation won the local claim",
         ClaimedHomeNativeOperation{id, Op::HomeKeyManagement}},
        {"other ref stored",
         [&] { set_claim(ClaimedHomeNativeOperation{other, Op::HomeSessionRevokeReview}); },
         "Another Home native operation won the local claim",
         ClaimedHomeNativeOperation{other, Op::HomeSessionRevokeReview}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both slots are set again for each case, since the hook of the case before may have
        // replaced the activation, cleared it or stored a claim.
        set_claim(std::nullopt);
        activate(id);
        hub_->on_claim(c.meanwhile);
        auto claimed = claim();
        if (c.error.empty()) {
            ASSERT_TRUE(claimed) << claimed.error();
            EXPECT_EQ((*claimed)["operation"], "home_session_revoke_review");
        } else {
            EXPECT_EQ(error_of(claimed), c.error);
        }
        // A lost race must not overwrite the winner: with the same ref but home key management
        // stored meanwhile, that claim stays. If the activation changed instead, nothing is
        // stored.
        EXPECT_EQ(held_claim(), c.held);
    }
}

TEST_F(HomeNativeCommands, CompletionThatDoesNotConfirmKeepsTheClaim) {
    const std::string id = hub_->queue(Op::HomeKeyManagement);
    activate(id);
    ASSERT_TRUE(claim());
    const struct {
        const char* name;
        std::function<void(Value&)> edit;
    } cases[] = {
        {"another state", [](Value& v) { v["state"] = "pending"; }},
        {"another operation", [](Value& v) { v["operation"] = "home_restore_management"; }},
        {"fractional consumedAt", [](Value& v) { v["consumedAt"] = "2026-06-01T12:00:00.000Z"; }},
        {"offset consumedAt", [](Value& v) { v["consumedAt"] = "2026-06-01T12:00:00+00:00"; }},
        {"another request",
         [](Value& v) { v["requestId"] = "request_another_ref_00000000000000"; }},
    };
    // One claim serves every case, because each refused completion must leave it in place. The two
    // consumedAt cases name a plausible instant in UTC, so it is their spelling that is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub_->edit_completions(c.edit);
        EXPECT_EQ(error_of(complete()), home_refused);
        EXPECT_EQ(held_claim(), (ClaimedHomeNativeOperation{id, Op::HomeKeyManagement}));
        EXPECT_EQ(pending_id(), id);
    }
    // The hub refuses a completion of another operation; its refusal passes on.
    hub_->edit_completions({});
    // Only the hub's record changes; the local claim still names key management, so the completion
    // sends an operation the hub no longer has for this ref.
    hub_->set_operation(id, Op::HomeAccountReview);
    EXPECT_EQ(error_of(complete()),
              R"(actor-hub rejected the request (409 Conflict): {"error":"operation_mismatch"})");
    EXPECT_EQ(held_claim(), (ClaimedHomeNativeOperation{id, Op::HomeKeyManagement}));
}

TEST_F(HomeNativeCommands, CompletionLeavesStateThatChangedMeanwhile) {
    const std::string id = hub_->queue(Op::HomeAlignmentReview);
    const std::string next = hub_->queue(Op::HomeLantroveOverview);
    activate(id);
    ASSERT_TRUE(claim());
    // The edit leaves the answer itself untouched and serves only as a hook that swaps both slots
    // before the command sees the reply.
    hub_->edit_completions([&](Value&) {
        activate(next);
        set_claim(ClaimedHomeNativeOperation{next, Op::HomeLantroveOverview});
    });
    auto completed = complete();
    ASSERT_TRUE(completed) << completed.error();
    EXPECT_EQ((*completed)["operation"], "home_alignment_review");
    // The answer reports the finished operation, yet the slots now belong to the next one.
    // Clearing them without comparing would lose a request that was never completed.
    EXPECT_EQ(pending_id(), next);
    EXPECT_EQ(held_claim(), (ClaimedHomeNativeOperation{next, Op::HomeLantroveOverview}));
}

} // namespace
} // namespace corvanthel::app
