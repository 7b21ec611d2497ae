// The views the commands answer, as the bridge writes them for the page: each
// keeps its record's member order, so its first member leads the text.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/account_space/account_space_answers.hpp"
#include "commands/recovery_promotion/recovery_promotion_commands.hpp"
#include "commands/replica_approval/replica_approval_answers.hpp"
#include "commands/replica_pairing/replica_pairing_answers.hpp"
#include "commands/session/session_answers.hpp"
#include "commands/web_signin/web_signin_answers.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {
namespace {

// Each answer goes through answer_text under its command's name, as page_answer() does for a
// dispatched command, but no command runs here: the records are filled in by hand.
TEST(PageAnswerOrder, EachViewLeadsWithItsFirstMember) {
    const struct {
        std::string command;
        // A function, so that each value is built when its turn in the loop comes.
        std::function<json::OrderedValue()> answer;
        std::string first;
    } cases[] = {
        {"desktop_connection_status",
         [] { return connection_status_body({"connected", "a", "linked"}); }, "state"},
        {"begin_device_account_bootstrap",
         [] { return account_bootstrap_state_body({.request_id = "r", .state = "waiting"}); },
         "requestId"},
        {"lantrove_signer_status",
         [] { return signer_status_body({"ready", "k", "software", "dacc_1", "aligned"}); },
         "state"},
        {"native_replica_approval",
         [] {
             return replica_approval_answer(
                 {.state = "ceremonies", .ceremonies = std::vector<json::OrderedValue>{}});
         },
         "state"},
        {"native_replica_exchange",
         [] {
             return replica_exchange_answer(
                 {.state = "files", .directory = "/d", .files = std::vector<std::string>{}});
         },
         "state"},
        {"native_replica_preparation_status",
         [] { return exchange_preparation_answer({"sha256:ab", "source", "prepared", 10}); },
         "state"},
        {"native_replica_pairing",
         [] {
             return replica_pairing_answer(
                 {.state = "candidates", .candidates = std::vector<json::OrderedValue>{}});
         },
         "state"},
        {"resume_recovery_promotion_preparation",
         [] { return preparation_view_json({PreparationState::Idle, std::nullopt}); }, "state"},
        {"account_space_self_unlink_status",
         [] { return separation_answer_value({"none", 2, std::nullopt}); }, "state"},
        {"account_space_partition_status",
         [] {
             // Filled in by name after default construction: only the state and the count are set,
             // and the rest keeps its defaults.
             PartitionAnswer answer;
             answer.state = "review";
             answer.membership_count = 2;
             return partition_answer_value(answer);
         },
         "state"},
    };
    for (const auto& c : cases) {
        // The order is checked on the written text, because parsing it back could lose the order
        // the page sees.
        const auto text = answer_text(c.command, CommandOutcome(c.answer()));
        // Stops the whole test at the first command without a text, as the next line reads it.
        ASSERT_TRUE(text) << c.command;
        // The quotes and the colon belong to the prefix: for state the text must begin with
        // {"state": so neither a longer name that starts alike nor a space before the colon
        // passes.
        EXPECT_TRUE(text->starts_with("{\"" + c.first + "\":")) << c.command << ": " << *text;
    }
}

} // namespace
} // namespace corvanthel::app
