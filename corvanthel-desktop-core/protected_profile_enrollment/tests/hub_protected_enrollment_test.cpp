/*
 * Drives the test hub's enrollment workflow and proposal routes through a linked client. The
 * fixture's two helpers pass each answer through reading and then validation, and turn a failure
 * at any stage into its text, so a test compares either a checked record or one message. The
 * workflow, the proposals and the queued refusals live in the hub object, which tests also change
 * directly between requests.
 */
#include "hub_protected_enrollment.hpp"

#include <gtest/gtest.h>

#include "corvanthel/protected_profile_enrollment/enrollment_records.hpp"
#include "linked_app_instance.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"

namespace corvanthel {
namespace {

constexpr std::size_t enrollment_answer_limit = 65'536;

class HubEnrollment : public ::testing::Test {
  protected:
    HubEnrollment() {
        env_.set("HOME", home_.path());
        // Created here and not in the member list, so that HOME already points at the scratch
        // directory when the instance is set up.
        instance_.emplace(services_, "enrollment-instance-1");
    }

    // A post starts the workflow and a get only reads it. Both answer with the same kind of
    // record, so they share the checks below.
    std::expected<ProtectedProfileEnrollmentWorkflowStatus, std::string> status(bool start) {
        auto hub = instance_->client();
        const std::string path(testing::hub_enrollment_workflow_path);
        auto answer =
            start ? hub.send_approval_post(path, json::Value::object(), enrollment_answer_limit)
                  : hub.send_approval_get(path, enrollment_answer_limit);
        if (!answer) {
            return std::unexpected(answer.error().to_string());
        }
        auto read = read_enrollment_workflow_status(*answer);
        if (!read) {
            return std::unexpected(read.error().message);
        }
        auto valid = validate(*read);
        if (!valid) {
            return std::unexpected(valid.error().to_string());
        }
        return *valid;
    }

    std::expected<std::vector<ProtectedProfileEnrollmentProposalSummary>, std::string> proposals() {
        auto answer = instance_->client().send_approval_get(
            std::string(testing::hub_enrollment_proposals_path), enrollment_answer_limit);
        if (!answer) {
            return std::unexpected(answer.error().to_string());
        }
        auto read = read_enrollment_proposal_list(*answer);
        if (!read) {
            return std::unexpected(read.error().message);
        }
        // Acceptance checks the contract, the count and each entry, and hands back the bare
        // summaries.
        auto accepted = accept_proposal_list(*read);
        if (!accepted) {
            return std::unexpected(accepted.error().to_string());
        }
        return *accepted;
    }

    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::LocalRemoteServices services_;
    std::optional<testing::LinkedAppInstance> instance_;
    // The lookup reads instance_ at the time of each call, because it is still empty while the
    // members are being built. An id other than the linked instance's finds no context.
    testing::HubProtectedEnrollment hub_{
        services_, [this](std::string_view id) -> std::optional<ActorAppContext> {
            if (!instance_ || id != instance_->context().app_instance_id) {
                return std::nullopt;
            }
            return instance_->context();
        }};
};

TEST_F(HubEnrollment, WorkflowIsReadAfterItsStartAndResumedAsItStands) {
    // Reading does not start a workflow, so before the first post there is nothing to find.
    EXPECT_EQ(status(false).error(),
              "actor-hub rejected the request (404 Not Found): Actor rejected the bounded native "
              "approval read");
    const auto started = status(true);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->state, "pending");
    EXPECT_EQ(status(false), started);
    // A second start returns the workflow already there, unchanged, yet it is counted, which is
    // why the hub reports 2.
    EXPECT_EQ(status(true), started);
    EXPECT_EQ(hub_.starts(), 2U);

    hub_.refuse_next(1, 409);
    EXPECT_EQ(status(true).error(),
              "actor-hub rejected the request (409 Conflict): Actor rejected the bounded native "
              "approval mutation");
    // The refused post is not counted, so the number stays at 2.
    EXPECT_EQ(hub_.starts(), 2U);
}

TEST_F(HubEnrollment, ProposalsAreListedInTheOrderAdded) {
    const auto none = proposals();
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    const auto first = hub_.add_member_proposal("member-a");
    hub_.add_member_proposal("member-b");
    const auto listed = proposals();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2U);
    EXPECT_EQ(listed->at(0).enrollment_id, first.enrollment_id);
    EXPECT_EQ(listed->at(0).proposal_digest, first.proposal_digest);
    EXPECT_EQ(listed->at(1).member_id, "member-b");

    // An invalid proposal a test adds reaches the client, which refuses the list.
    hub_.add_proposal({"penr_x", "member-c", "sha256:" + std::string(64, 'A'), 5, 5});
    // The added entry has an uppercase digest and two equal times, either of which is refused. It
    // spoils the whole list, including the two good proposals before it.
    EXPECT_EQ(proposals().error(), "runtime returned an invalid or mismatched public contract");
}

} // namespace
} // namespace corvanthel
