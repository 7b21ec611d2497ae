// Whole start-fresh runs on an installation the newcomer's road made a ready
// host, against the local services and the account service itself: what one
// run asks of the signing helper and of the person.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fresh_identity_home_fixture.hpp"

namespace corvanthel::app::testing {
namespace {

// Answers every prompt as the installation's approver does, and takes a moment
// over the presence assertion, as a person does: the candidate's new key has
// then settled before its first signature, whatever the machine's speed.
void approve_like_a_person(const FreshIdentityHome& home) {
    const auto folder = home.home.path();
    std::ofstream(folder / "approver", std::ios::trunc)
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (folder / "prompts").string() << "'\n"
        << "if [ \"$1\" = '" << presence_assertion_prompt << "' ]; then sleep 0.1; fi\nexit 0\n";
}

// Each run reads the current host key once and creates the candidate's; the
// candidate's key signs twice (its activation and its binding) and is never read
// again; the person approves those three and the presence assertion. The second
// run starts from the account the first switched to.
TEST(FreshIdentityRoad, EachRunStartsTheHelperOnceForItsReadAndOncePerSignature) {
    FreshIdentityHome home;
    const auto failed = home.walk_to_ready_host();
    ASSERT_FALSE(failed) << *failed;
    approve_like_a_person(home);
    std::string previous = linked_session(*home.sources).value().app_instance_id;
    for (int run = 1; run <= 2; ++run) {
        const auto before = home.counted();
        auto outcome = home.begin_fresh_identity();
        ASSERT_TRUE(outcome) << "run " << run << ": " << outcome.error();
        const auto after = home.counted();
        EXPECT_EQ((*outcome)["status"], "completed") << run;
        EXPECT_EQ((*outcome)["checkpoint"], "active_switched") << run;
        EXPECT_EQ(after.key_reads - before.key_reads, 2U) << run;
        EXPECT_EQ(after.key_signatures - before.key_signatures, 2U) << run;
        EXPECT_EQ(after.prompts - before.prompts, 4U) << run;
        EXPECT_EQ(home.call("fresh_identity_status").value(), nullptr) << run;
        const auto current = linked_session(*home.sources);
        ASSERT_TRUE(current) << current.error();
        EXPECT_TRUE(current->app_instance_id.starts_with("freshapp_")) << run;
        EXPECT_NE(current->app_instance_id, previous) << run;
        previous = current->app_instance_id;
    }
}

} // namespace
} // namespace corvanthel::app::testing
