/*
 * Exercises the account-space calls of the desktop client: reviewing and carrying out a
 * self-unlink, approving, preparing and executing a partition, and looking up past operations. The
 * first fixture scripts hub routes by hand, so a test can change a captured variable between calls
 * and see which reply fields the client checks. The second runs the same calls against a model of
 * the hub that keeps memberships, so results are judged by the state left behind. A partition
 * follows a fixed order: a reviewed scope, one consent for each member, a prepared body, then
 * execution of that body. Some tests compare the hub's request count around a refused call to show
 * that the refusal was local.
 */
#include "corvanthel/actor_hub/account_space_operations.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/foundation/json.hpp"
#include "hub_account_spaces.hpp"
#include "linked_hub.hpp"

namespace corvanthel {
namespace {

using namespace account_space;
using Kind = DesktopCoreError::Kind;

// Has the shape of a SHA-256 digest: a prefix and 64 hex digits. One value serves as both the
// membership digest of the space and the digest of the consents built by the fixture below, so
// neither is worked out from real content.
const std::string space_digest = "sha256:" + std::string(64, 'c');

// Scripts routes for one linked principal. The handlers capture locals of the test by reference,
// so changing a local after its route is registered changes the next reply.
class AccountSpaceAtHub : public ::testing::Test {
  protected:
    // The linked principal's own id is part of each route, so a handler registered here answers
    // only if the client puts that same principal in its request path.
    std::string path(std::string_view rest) const {
        return "/actor/principals/" + linked_.context.principal_id + "/account-space/" +
               std::string(rest);
    }
    // In order: contract family, version, space id, revision 5, membership digest, member count 3
    // and review token. The unlink test writes 5 and 3 out again in its expected body and receipt,
    // so a change here must be made there too.
    AccountSpaceUnlinkReview review() const {
        return {"actor-account-space-unlink-review",
                "1",
                linked_.context.account_space_id,
                5,
                space_digest,
                3,
                "unlink-review-1"};
    }
    // A sealed review of the linked space: the linked principal alone in the
    // first group, `others` more members in the second.
    AccountSpacePartitionReview partition(std::size_t others) const {
        AccountSpacePartitionReview scope;
        scope.contract = std::string(partition_review_contract);
        scope.source = {linked_.context.account_space_id, 5, space_digest};
        scope.review_token = "partition-review-1";
        // The linked principal is both the sole member and the primary. The empty string holds the
        // place of the group digest until the loop below fills it in.
        AccountSpacePartitionGroup mine{
            {linked_.context.principal_id}, linked_.context.principal_id, "", true};
        AccountSpacePartitionGroup rest;
        for (std::size_t i = 0; i < others; ++i) {
            // Starting at 1000 keeps the suffix at four digits for up to 9,000 members. The ids
            // then all have 10 + 22 + 4 = 36 bytes and come out in ascending order.
            rest.member_principal_ids.push_back("principal-" + std::string(22, 'x') +
                                                std::to_string(1000 + i));
        }
        // The first member becomes the primary, which needs `others` to be at least 1: calling
        // front() on an empty list is undefined.
        rest.primary_principal_id = rest.member_principal_ids.front();
        scope.groups = {mine, rest};
        // One for the linked principal plus the rest, so partition(2) describes 3 members and
        // partition(255) describes 256.
        scope.membership_count = 1 + others;
        // Takes the groups by reference so that the digests land in the scope itself; `mine` and
        // `rest` were copied into it and no longer matter.
        for (auto& group : scope.groups) {
            group.membership_digest = *group_membership_digest(group);
        }
        // Works on the whole scope, so it comes last, once the groups and their digests hold their
        // final values. A test that edits the scope afterwards would have to compute this again.
        scope.partition_digest = *partition_digest_of(scope);
        return scope;
    }
    std::vector<AccountSpacePartitionConsent>
    consents(const AccountSpacePartitionReview& scope) const {
        // Gives one consent per member, in group order and then member order, so the first entry
        // belongs to the linked principal and the last to the second group.
        std::vector<AccountSpacePartitionConsent> out;
        std::size_t n = 0;
        for (const auto& group : scope.groups) {
            for (const auto& member : group.member_principal_ids) {
                // As long as the ids the application draws: 36 hex digits.
                std::string id = std::to_string(n++);
                // Pads on the left: 12 becomes 34 zeros followed by 12. The counter runs on across
                // the groups, so no two consents share an id.
                id.insert(0, 36 - id.size(), '0');
                out.push_back(
                    {member, "aspartitionconsent_" + id, space_digest, "2026-12-15T03:05:00Z"});
            }
        }
        return out;
    }

    test::LinkedHub linked_;
};

// The reply first repeats review() field for field and is accepted, which pins the later refusal
// on the space id, the one field changed in between.
TEST_F(AccountSpaceAtHub, AReviewOfAnotherSpaceIsRefused) {
    auto answer = review();
    linked_.services.hub_route("GET", path("unlink-review"), [&](const auto&) {
        json::Value v{{"contractFamily", answer.contract_family},
                      {"contractVersion", answer.contract_version},
                      {"accountSpaceId", answer.account_space_id},
                      {"revision", answer.revision},
                      {"membershipDigest", answer.membership_digest},
                      {"membershipCount", answer.membership_count},
                      {"reviewToken", answer.review_token}};
        return testing::TestReply{.body = v.dump()};
    });
    const auto client = linked_.client();
    // Compares the whole review, so a field lost or swapped while decoding shows up here and stops
    // the test before the altered reply is tried.
    ASSERT_EQ(review_account_space_self_unlink(client), review());
    answer.account_space_id = "as_elsewhere";
    EXPECT_EQ(review_account_space_self_unlink(client).error().kind(),
              Kind::InvalidRuntimeContract);
}

TEST_F(AccountSpaceAtHub, UnlinkSendsTheReviewAndChecksTheReceipt) {
    std::string sent;
    // What the receipt must say was reviewed: space id, revision, membership digest and member
    // count, as an array in that order.
    json::Value scope = json::Value::array({linked_.context.account_space_id, 5, space_digest, 3});
    // Leaving moves the old space on by one, so a review made at revision 5 is answered with
    // former revision 6.
    std::uint64_t former_revision = 6;
    linked_.services.hub_route("POST", path("unlink"), [&](const testing::RecordedRequest& r) {
        sent = r.body;
        json::Value v{{"contractFamily", "actor-account-space-unlink-receipt"},
                      {"contractVersion", "1"},
                      {"operationId", "asu_desktop_1"},
                      {"detachedPrincipalId", linked_.context.principal_id},
                      {"formerAccountSpaceId", linked_.context.account_space_id},
                      {"formerAccountSpaceRevision", former_revision},
                      {"newAccountSpaceId", "as_fresh"},
                      {"newAccountSpaceRevision", 1},
                      {"ownershipMigrated", false},
                      {"authorityInherited", false},
                      {"completedAt", "2026-12-15T03:00:00Z"},
                      {"reviewedScope", scope}};
        return testing::TestReply{.body = v.dump()};
    });
    const auto client = linked_.client();
    const auto done = unlink_account_space_self(client, "asu_desktop_1", review());
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->status, "completed");
    // Compared as text, so the order of members counts: names are sorted and there are no spaces.
    // The contract family and version of the review do not go out.
    EXPECT_EQ(sent, R"({"accountSpaceId":")" + linked_.context.account_space_id +
                        R"(","accountSpaceRevision":5,"membershipCount":3,"membershipDigest":")" +
                        space_digest +
                        R"(","operationId":"asu_desktop_1","reviewToken":"unlink-review-1"})");
    // Equal to the reviewed revision, so the receipt would claim an unlink that left the space
    // unchanged. The client refuses it although the other fields still match.
    former_revision = 5;
    EXPECT_EQ(unlink_account_space_self(client, "asu_desktop_1", review()).error().kind(),
              Kind::InvalidRuntimeContract);

    // Taken after two unlinks that did reach the hub. The two refusals below must leave this count
    // as it is.
    const auto before = linked_.hub_requests();
    auto other = review();
    // A foreign space in the caller's own review is reported as bad input,
    // InvalidBrokerActivation, while the same mismatch in a hub reply is InvalidRuntimeContract.
    other.account_space_id = "as_elsewhere";
    EXPECT_EQ(unlink_account_space_self(client, "asu_desktop_1", other).error().kind(),
              Kind::InvalidBrokerActivation);
    EXPECT_EQ(unlink_account_space_self(client, "asu/desktop", review()).error().kind(),
              Kind::InvalidBrokerActivation);
    EXPECT_EQ(linked_.hub_requests(), before);
}

// One route answers with changing statuses: 404 is an ordinary result held in the variant, 500 is
// an error that keeps its status, and 200 gives the decoded operation. The body stays the same in
// these three calls, so the status alone decides the outcome.
TEST_F(AccountSpaceAtHub, LookupsTellNotFoundFromFailureAndNeverBuildAPathFromABadId) {
    int status = 404;
    std::string answered_id = "aspartition_1";
    linked_.services.hub_route("GET", path("partition-operations/aspartition_1"), [&](const auto&) {
        json::Value v{{"contractFamily", "actor-account-space-partition-operation-status"},
                      {"contractVersion", "1"},
                      {"operationId", answered_id},
                      {"status", "completed"},
                      {"resultGroupCount", 2},
                      {"ownershipMigrated", false},
                      {"authorityInherited", false},
                      {"completedAt", "2026-12-15T03:00:00Z"}};
        return testing::TestReply{.status = status, .body = v.dump()};
    });
    const auto client = linked_.client();
    auto found = account_space_partition_operation(client, "aspartition_1");
    ASSERT_TRUE(found);
    EXPECT_TRUE(std::holds_alternative<AccountSpaceOperationNotFound>(*found));
    status = 500;
    found = account_space_partition_operation(client, "aspartition_1");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().status(), 500);
    status = 200;
    found = account_space_partition_operation(client, "aspartition_1");
    ASSERT_TRUE(found);
    EXPECT_TRUE(std::holds_alternative<AccountSpacePartitionOperationStatus>(*found));
    // Differs from the requested id in letter case alone, so the id in the answer has to match
    // exactly.
    answered_id = "ASPARTITION_1";
    EXPECT_EQ(account_space_partition_operation(client, "aspartition_1").error().kind(),
              Kind::InvalidRuntimeContract);

    const auto before = linked_.hub_requests();
    // Placed after partition-operations/ and normalised, this id would lead to the unlink-review
    // route, and `a/b` would add a path segment. Both are refused without a request.
    EXPECT_FALSE(account_space_partition_operation(client, "../unlink-review"));
    EXPECT_FALSE(account_space_unlink_operation(client, "a/b"));
    EXPECT_EQ(linked_.hub_requests(), before);
}

// The principal that approves must be the issuer named in the reply. The same arguments succeed
// first and fail once the reply names someone else.
TEST_F(AccountSpaceAtHub, TheConsentMustBeTheOneAskedFor) {
    std::string issuer = linked_.context.principal_id;
    linked_.services.hub_route("POST", path("partition-consents"),
                               [&](const testing::RecordedRequest& r) {
                                   const auto body = *json::parse(r.body);
                                   // Consent id and expiry are echoed from the request, so they
                                   // match in both calls and the issuer is the one thing that
                                   // differs.
                                   json::Value v{{"issuerPrincipalId", issuer},
                                                 {"consentId", body["consentId"]},
                                                 {"consentDigest", space_digest},
                                                 {"expiresAt", body["expiresAt"]}};
                                   return testing::TestReply{.body = v.dump()};
                               });
    const auto client = linked_.client();
    const auto scope = partition(2);
    const auto consent = approve_account_space_partition(
        client, "realm-1", "aspartition_1", "aspartitionconsent_ab", "2026-12-15T03:05:00Z", scope);
    ASSERT_TRUE(consent) << consent.error().to_string();
    EXPECT_EQ(consent->consent_id, "aspartitionconsent_ab");
    issuer = "someone-else";
    EXPECT_EQ(approve_account_space_partition(client, "realm-1", "aspartition_1",
                                              "aspartitionconsent_ab", "2026-12-15T03:05:00Z",
                                              scope)
                  .error()
                  .kind(),
              Kind::InvalidRuntimeContract);
}

// No partition route is scripted, because preparing only checks the consents against the scope and
// builds the body; sending it is a separate call.
TEST_F(AccountSpaceAtHub, APartitionIsCheckedAndBoundedBeforeItIsSent) {
    const auto client = linked_.client();
    const auto small = partition(2);
    auto prepared = prepare_account_space_partition(client, "realm-1", "aspartition_1",
                                                    "2026-12-15T03:00:00Z", small, consents(small));
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    // The limit is measured on the encoded body, the same bytes that execution posts later, and
    // not on the scope or the number of members.
    EXPECT_LE(prepared->body.size(), hub_request_limit);

    auto missing_one = consents(small);
    // Leaves two consents for the three members of partition(2), so one member has not agreed.
    missing_one.pop_back();
    EXPECT_FALSE(prepare_account_space_partition(client, "realm-1", "aspartition_1",
                                                 "2026-12-15T03:00:00Z", small, missing_one));
    auto twice = consents(small);
    // There are still three consents, so counting them would not reveal the problem: the first
    // member now appears twice and the last one not at all.
    twice.back().issuer_principal_id = twice.front().issuer_principal_id;
    EXPECT_FALSE(prepare_account_space_partition(client, "realm-1", "aspartition_1",
                                                 "2026-12-15T03:00:00Z", small, twice));

    // A full space of 256 members with their consents is valid yet too large to send.
    const auto full = partition(255);
    // Asserted first so that the refusal below cannot come from a malformed scope. With a consent
    // for each member as well, size is the ground that remains.
    ASSERT_TRUE(full.is_valid());
    const auto before = linked_.hub_requests();
    const auto refused = prepare_account_space_partition(
        client, "realm-1", "aspartition_1", "2026-12-15T03:00:00Z", full, consents(full));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::InvalidBrokerActivation);
    EXPECT_EQ(linked_.hub_requests(), before);
}

// Execution has to post the prepared bytes as they are. Encoding the scope a second time could
// give a body that never went through the size and consent checks.
TEST_F(AccountSpaceAtHub, TheBytesCheckedAreTheBytesSent) {
    const auto client = linked_.client();
    const auto scope = partition(2);
    const auto prepared = *prepare_account_space_partition(
        client, "realm-1", "aspartition_1", "2026-12-15T03:00:00Z", scope, consents(scope));
    std::string sent;
    linked_.services.hub_route("POST", path("partition"), [&](const testing::RecordedRequest& r) {
        sent = r.body;
        // The receipt lists one result for each group of the scope, in the same order, and repeats
        // its primary, digest and member count. The first is flagged as retaining the source
        // space.
        json::Value groups = json::Value::array();
        for (std::size_t g = 0; g < scope.groups.size(); ++g) {
            groups.push_back(
                json::Value{{"accountSpaceId", "as_result" + std::to_string(g)},
                            {"revision", 1},
                            {"primaryPrincipalId", scope.groups[g].primary_principal_id},
                            {"membershipDigest", scope.groups[g].membership_digest},
                            {"memberCount", scope.groups[g].member_principal_ids.size()},
                            {"retainedSourceSpace", g == 0}});
        }
        // Names the source space at its reviewed revision 5, whereas the unlink receipt above
        // gives the revision after the change.
        json::Value v{{"contractFamily", "actor-account-space-partition-receipt"},
                      {"contractVersion", "1"},
                      {"operationId", "aspartition_1"},
                      {"sourceAccountSpaceId", scope.source.account_space_id},
                      {"sourceRevision", scope.source.revision},
                      {"partitionDigest", scope.partition_digest},
                      {"groups", groups},
                      {"ownershipMigrated", false},
                      {"authorityInherited", false},
                      {"completedAt", "2026-12-15T03:00:01Z"}};
        return testing::TestReply{.body = v.dump()};
    });
    const auto done = execute_account_space_partition(client, prepared);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->result_group_count, 2U);
    EXPECT_EQ(sent, prepared.body);
    const auto body = *json::parse(sent);
    // A consent is built from four values but goes out with three members, so one of them is not
    // sent.
    EXPECT_EQ(body["memberConsents"][0].size(), 3U);
    EXPECT_EQ(body["contract"], "actor.account-space-partition-request.v1");
}

} // namespace
} // namespace corvanthel

namespace corvanthel {
namespace {

using namespace account_space;

// The hub's own model of account spaces: three principals in one space.
class AccountSpaceModelAtHub : public ::testing::Test {
  protected:
    // Puts the linked principal and two others in one space at revision 5. The tests below rely on
    // the count of 3 and on revision 6 after one change.
    AccountSpaceModelAtHub() {
        spaces_.link_space(linked_.context.account_space_id, 5,
                           {linked_.context.principal_id, "principal-two", "principal-three"});
    }
    // Must stay declared before spaces_: members are initialised in declaration order, and the
    // model is built from the services held here.
    test::LinkedHub linked_;
    testing::HubAccountSpaces spaces_{linked_.services};
};

TEST_F(AccountSpaceModelAtHub, SeparationLeavesTheSpaceAndIsFoundAfterwards) {
    const auto client = linked_.client();
    const auto review = review_account_space_self_unlink(client);
    ASSERT_TRUE(review) << review.error().to_string();
    EXPECT_EQ(review->membership_count, 3U);
    // The id is unknown before the unlink, so finding it afterwards shows that the unlink itself
    // recorded the operation.
    auto lookup = account_space_unlink_operation(client, "asu_desktop_7");
    ASSERT_TRUE(lookup);
    EXPECT_TRUE(std::holds_alternative<AccountSpaceOperationNotFound>(*lookup));

    const auto done = unlink_account_space_self(client, "asu_desktop_7", *review);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_NE(spaces_.membership(linked_.context.principal_id)->account_space_id,
              linked_.context.account_space_id);
    // One change takes the space seen by a remaining member from revision 5 to 6. That is why the
    // review made at 5 cannot be used for a second unlink, even under a new operation id.
    EXPECT_EQ(spaces_.membership("principal-two")->revision, 6U);
    lookup = account_space_unlink_operation(client, "asu_desktop_7");
    ASSERT_TRUE(lookup);
    EXPECT_TRUE(std::holds_alternative<AccountSpaceUnlinkOperationStatus>(*lookup));
    // The same review again is stale at the hub.
    EXPECT_FALSE(unlink_account_space_self(client, "asu_desktop_8", *review));
}

TEST_F(AccountSpaceModelAtHub, APartitionWithEveryConsentSplitsTheSpace) {
    const auto client = linked_.client();
    // The linked principal forms a group alone. As the last checks show, that group keeps the
    // original space id while the other two members move to another space.
    const auto scope = spaces_.partition_review(
        linked_.context.account_space_id,
        {{linked_.context.principal_id}, {"principal-two", "principal-three"}});
    ASSERT_TRUE(scope.is_valid());
    // The same operation id runs through approval, preparation and the final lookup. This call
    // yields the linked principal's consent alone.
    const auto mine = approve_account_space_partition(
        client, "realm-1", "aspartition_9", "aspartitionconsent_01", "2026-12-15T03:05:00Z", scope);
    ASSERT_TRUE(mine) << mine.error().to_string();
    std::vector<AccountSpacePartitionConsent> consents{*mine};
    for (const char* other : {"principal-two", "principal-three"}) {
        // The other members' consents are put together by hand, since this client approves as the
        // linked principal. Without them the scope would lack two of its three consents and could
        // not be prepared.
        consents.push_back({other, std::string("aspartitionconsent_") + other,
                            "sha256:" + std::string(64, 'd'), "2026-12-15T03:05:00Z"});
    }
    const auto prepared = prepare_account_space_partition(client, "realm-1", "aspartition_9",
                                                          "2026-12-15T03:01:00Z", scope, consents);
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    const auto done = execute_account_space_partition(client, *prepared);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(spaces_.membership(linked_.context.principal_id)->account_space_id,
              linked_.context.account_space_id);
    EXPECT_NE(spaces_.membership("principal-two")->account_space_id,
              linked_.context.account_space_id);
    const auto lookup = account_space_partition_operation(client, "aspartition_9");
    ASSERT_TRUE(lookup);
    EXPECT_TRUE(std::holds_alternative<AccountSpacePartitionOperationStatus>(*lookup));
}

} // namespace
} // namespace corvanthel
