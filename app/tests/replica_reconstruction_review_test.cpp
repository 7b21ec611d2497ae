/*
 * Drives the reconstruction review command through the dispatcher and pins where each kind of bad
 * call ends. A selection that cannot be read is refused even while the ceremony lock is held, a
 * readable one then meets the lock, and one that breaks a rule is refused before the sources are
 * captured. The capture itself always fails here with "no session", so that text marks a selection
 * that passed.
 */
#include "commands/replica_approval/replica_reconstruction_review.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replica_command_fixture.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

using json::Value;

const std::string review_selector = "sha256:" + std::string(64, 'b');

// Starts from a valid selection of seven keys. A known key replaces its value, an unknown one
// becomes an eighth, and an empty key leaves the selection valid and ignores the value.
Value review_selection(std::string_view key, Value value) {
    Value selection{{"expectedDeviceAccount", "dacct_1"},
                    {"runtimeFamilyId", "evm"},
                    {"runtimeNetworkLaneId", "mainnet"},
                    {"operation", review_selector},
                    {"descriptorDigest", review_selector},
                    {"manifestDigest", review_selector},
                    {"throughSequence", 3}};
    if (!key.empty()) {
        selection[std::string(key)] = std::move(value);
    }
    return selection;
}

// The command through the dispatcher, over sources whose capture only counts.
class ReconstructionReviewCommand : public testing::CountingReplicaCommand {
  protected:
    ReconstructionReviewCommand() {
        // The fixture takes one binding function, so both groups of commands are registered from
        // this lambda; the sources go to the review alone.
        bind([](CommandBindings& bindings, ReplicaOperationSources sources) {
            bind_replica_approval_records(bindings);
            bind_replica_reconstruction_review(bindings, std::move(sources));
        });
    }
    CommandOutcome run(Value selection) {
        return dispatch("native_replica_reconstruction_review",
                        Value{{"selection", std::move(selection)}});
    }
};

TEST_F(ReconstructionReviewCommand, TheSelectionsRulesAnswerTheirOwnTextsBeforeTheCapture) {
    // Each case spoils one field and keeps the rest valid, so the answer can be traced to that
    // field's rule.
    const std::vector<std::pair<Value, std::string>> cases{
        {review_selection("throughSequence", 0), std::string(reconstruction_selection_invalid)},
        {review_selection("runtimeNetworkLaneId", "main/net"),
         std::string(reconstruction_scope_invalid)},
        {review_selection("descriptorDigest", std::string(64, 'b')),
         std::string(preparation_selector_invalid)},
    };
    for (const auto& [selection, answer] : cases) {
        EXPECT_EQ(run(selection).error(), answer) << selection.dump();
    }
    EXPECT_EQ(captures_, 0);
    // A valid selection reaches the capture, whose own text is answered.
    EXPECT_EQ(run(review_selection("", nullptr)).error(), "no session");
    EXPECT_EQ(captures_, 1);
}

TEST_F(ReconstructionReviewCommand, AMalformedSelectionOrAHeldLockEndsBeforeTheBody) {
    std::unique_lock held(NATIVE_ACCOUNT_CEREMONY);
    // An unknown key, a number sent as text, and an array of six values where seven are needed.
    for (const Value& selection :
         {review_selection("extra", 1), review_selection("throughSequence", "3"),
          Value::array(
              {"dacct_1", "evm", "mainnet", review_selector, review_selector, review_selector})}) {
        const auto outcome = run(selection);
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().starts_with(
            "invalid args `selection` for command `native_replica_reconstruction_review`: "))
            << outcome.error();
    }
    EXPECT_EQ(run(review_selection("", nullptr)).error(), ceremony_running);
    EXPECT_EQ(captures_, 0);
}

} // namespace
} // namespace corvanthel::app
