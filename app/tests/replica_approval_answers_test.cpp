// The approval, exchange and preparation status answers as the page receives
// them: each state with exactly its own members, empty lists kept, and the
// four keys of a review shown as fingerprints on their own sides.
#include "commands/replica_approval/replica_approval_answers.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanthel::app {
namespace {

TEST(ReplicaApprovalAnswers, EachViewCarriesOnlyItsStatesMembers) {
    const CeremonySummary row{.handle = {.id = "c1", .review_digest = "d1"},
                              .intent_id = "intent-1",
                              .created_at = 1767225600000,
                              .expires_at = 1767225800000,
                              .expired = false,
                              .state = CeremonyState::Pending};
    CeremonySummary approved = row;
    approved.state = CeremonyState::Approved;
    approved.expired = true;
    // Each key text appears on both sides under another role, so a swap shows.
    ReplicaEnrollmentReview review;
    review.proposal.source = {.actor_ref = "realm-s",
                              .origin = "https://s.example",
                              .principal_id = "p-s",
                              .signing_key = "BBBB",
                              .controller_key = "AAAA"};
    review.proposal.target = {.actor_ref = "realm-t",
                              .origin = "https://t.example",
                              .principal_id = "p-t",
                              .signing_key = "AAAA",
                              .controller_key = "BBBB"};
    review.proposal.stores = {"keys", "notes"};
    review.proposal.mode = "standby";
    review.proposal.expires_at = 1767300000;
    review.intent.human_summary = {.title = "Replica", .effect = "not shown", .risk = "high"};
    review.request = json::Value{{"role", "target"}};
    const ApprovalScope scope{
        .role = "target", .runtime_family_id = "fam", .runtime_network_lane_id = "lane"};

    const std::string ceremony_text = R"("ceremony":{"ceremonyId":"c1","reviewDigest":"d1"})";
    const std::string pending_text = "{" + ceremony_text +
                                     R"(,"createdAt":1767225600000,"expired":false,)"
                                     R"("expiresAt":1767225800000,"state":"pending"})";
    const std::string review_text =
        "{" + ceremony_text +
        R"(,"intentExpiresAt":1767225800000,"localRole":"target",)"
        R"("mode":"standby","peer":{"peerConsentId":"pc-1"},"replicaExpiresAt":1767300000,)"
        R"("risk":"high","runtimeFamilyId":"fam","runtimeNetworkLaneId":"lane",)"
        R"("sourceActorRealm":"realm-s",)"
        R"("sourceApplicationFingerprint":"sha256:857febdab1a7610df907864e508072589e5d35d09aa7faa542ab569ca8aa2c2e",)"
        R"("sourceControllerFingerprint":"sha256:f38d3a730b49c6931cb1e8c2c337935b8aafb7280492ee139fd76a6d051bc603",)"
        R"("sourceOrigin":"https://s.example","stores":["keys","notes"],)"
        R"("targetActorRealm":"realm-t",)"
        R"("targetApplicationFingerprint":"sha256:80e4baa179ba4c2afd8d314e5fb7534bede512877cd48b8383aff56c2625cee2",)"
        R"("targetControllerFingerprint":"sha256:2cd8b61f38103368bc9afac98d69895101add0aaecc36c7f3382812af555e668",)"
        R"("targetOrigin":"https://t.example","title":"Replica"})";
    const PreparationSummary retained{
        .key = "sha256:ab", .role = "source", .status = "prepared", .expires_at = 1767290000};
    const std::string retained_text =
        R"({"expiresAt":1767290000,"lifecycle":"prepared","localRole":"source","operation":"sha256:ab"})";

    struct Case {
        std::string name;
        std::function<json::Value()> answer;
        std::string expected;
    };
    const Case cases[] = {
        {"approval review",
         [&] {
             return replica_approval_answer(
                 {.state = "review", .review = readable_approval(review, "pc-1", scope, row)});
         },
         R"({"review":)" + review_text + R"(,"state":"review"})"},
        {"approval completed",
         [&] {
             return replica_approval_answer(
                 {.state = "completed", .approval = approval_summary(approved)});
         },
         R"({"approval":{)" + ceremony_text +
             R"(,"createdAt":1767225600000,"expired":true,"expiresAt":1767225800000,)"
             R"("state":"approved"},"state":"completed"})"},
        {"ceremonies, none",
         [] {
             return replica_approval_answer(
                 {.state = "ceremonies", .ceremonies = std::vector<json::Value>{}});
         },
         R"({"ceremonies":[],"state":"ceremonies"})"},
        {"ceremonies",
         [&] {
             return replica_approval_answer(
                 {.state = "ceremonies",
                  .ceremonies = std::vector<json::Value>{approval_summary(row)}});
         },
         R"({"ceremonies":[)" + pending_text + R"(],"state":"ceremonies"})"},
        {"retained, none",
         [] {
             return replica_exchange_answer(
                 {.state = "retained", .preparations = std::vector<json::Value>{}});
         },
         R"({"preparations":[],"state":"retained"})"},
        {"retained",
         [&] {
             return replica_exchange_answer(
                 {.state = "retained",
                  .preparations = std::vector<json::Value>{retained_preparation_answer(retained)}});
         },
         R"({"preparations":[)" + retained_text + R"(],"state":"retained"})"},
        {"files, none yet",
         [] {
             return replica_exchange_answer(
                 {.state = "files", .directory = "/d", .files = std::vector<std::string>{}});
         },
         R"({"directory":"/d","files":[],"state":"files"})"},
        {"exported",
         [] { return replica_exchange_answer({.state = "exported", .path = "/d/rpcf_1"}); },
         R"({"path":"/d/rpcf_1","state":"exported"})"},
        {"preview",
         [] {
             return replica_exchange_answer(
                 {.state = "preview",
                  .preview = peer_approval_preview_answer({.role = "source",
                                                           .source_origin = "https://s.example",
                                                           .target_origin = "https://t.example",
                                                           .stores = {},
                                                           .mode = "standby",
                                                           .runtime_family_id = "fam",
                                                           .runtime_network_lane_id = "lane",
                                                           .replica_expires_at = 30,
                                                           .preparation_expires_at = 20,
                                                           .preview_digest = "ef"})});
         },
         R"({"preview":{"mode":"standby","preparationExpiresAt":20,"previewDigest":"ef",)"
         R"("replicaExpiresAt":30,"role":"source","runtimeFamilyId":"fam",)"
         R"("runtimeNetworkLaneId":"lane","sourceOrigin":"https://s.example","stores":[],)"
         R"("targetOrigin":"https://t.example"},"state":"preview"})"},
        {"preparation", [&] { return exchange_preparation_answer(retained); },
         R"({"expiresAt":1767290000,"lifecycle":"prepared","localRole":"source",)"
         R"("operation":"sha256:ab","state":"preparation"})"},
        {"preparation status, none", [] { return preparation_status_answer({}); }, "[]"},
        {"preparation status", [&] { return preparation_status_answer({retained}); },
         "[" + retained_text + "]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::write_compact(c.answer()).value(), c.expected) << c.name;
    }
}

} // namespace
} // namespace corvanthel::app
