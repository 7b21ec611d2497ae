// The takeover preparation view as the page receives it: the stage's word for each
// state and the held review, or null when none is held.
#include "commands/recovery_promotion/recovery_promotion_answers.hpp"

#include <gtest/gtest.h>

#include "commands/recovery_promotion/recovery_promotion_commands.hpp"

namespace corvanthel::app {
namespace {

namespace rpp = recovery_promotion_preparation;

// The answers are compared as whole strings, so a renamed key, a changed key order or a dropped
// null fails here just as a wrong value does.
TEST(RecoveryPromotionAnswers, PreparationViewTextForEachState) {
    // The two writers, the two terms and the counts all differ (terms 3 and 4, position 17, 2
    // objects, 512 bytes), so a mix-up between neighbouring fields shows in the expected text.
    const rpp::RecoveryPromotionPreparationReview review{.handle = "h-1",
                                                         .current_writer = "m-1",
                                                         .proposed_writer = "m-2",
                                                         .current_term = 3,
                                                         .proposed_term = 4,
                                                         .committed_log_position = 17,
                                                         .committed_checkpoint = "cp",
                                                         .committed_object_count = 2,
                                                         .committed_byte_count = 512,
                                                         .expires_at = 1767225600,
                                                         .warning = "w",
                                                         .second_approval_required = true,
                                                         .confirmation = "PREPARE TAKEOVER AS m-2"};
    // Whether a review is held is given apart from the state, because final_review_ready also
    // answers null: this view carries only the preparation's review, and the promotion's is
    // fetched separately.
    struct Case {
        PreparationState state;
        bool holds_review;
        std::string expected;
    };
    // The raw strings of the last case are adjacent literals that the compiler joins into one line
    // of JSON, without spaces or breaks.
    const Case cases[] = {
        {PreparationState::Idle, false, R"({"state":"idle","review":null})"},
        {PreparationState::Retained, false, R"({"state":"retained","review":null})"},
        {PreparationState::FinalReviewReady, false,
         R"({"state":"final_review_ready","review":null})"},
        {PreparationState::Review, true,
         R"({"state":"review","review":{"handle":"h-1","currentWriter":"m-1",)"
         R"("proposedWriter":"m-2","currentTerm":3,"proposedTerm":4,)"
         R"("committedLogPosition":17,"committedCheckpoint":"cp","committedObjectCount":2,)"
         R"("committedByteCount":512,"expiresAt":1767225600,"warning":"w",)"
         R"("secondApprovalRequired":true,"confirmation":"PREPARE TAKEOVER AS m-2"}})"},
    };
    for (const Case& c : cases) {
        // The view starts without a review, which must still come out as an explicit null and not
        // as a missing key.
        PreparationView view{.state = c.state, .review = std::nullopt};
        if (c.holds_review) {
            view.review = review;
        }
        EXPECT_EQ(answer_text("resume_recovery_promotion_preparation",
                              CommandOutcome(preparation_view_json(view)))
                      .value(),
                  c.expected);
    }
}

} // namespace
} // namespace corvanthel::app
