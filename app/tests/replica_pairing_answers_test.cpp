// The pairing views as the page receives them: each state with exactly its own
// members, empty lists kept, and the candidate, review and preview records whole.
#include "commands/replica_pairing/replica_pairing_answers.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace corvanthel::app {
namespace {

TEST(ReplicaPairingAnswers, EachViewCarriesOnlyItsStatesMembers) {
    const PeerConsentSummary summary{.handle = "pc-1",
                                     .local_role = "target",
                                     .pairing_end = 1767225600,
                                     .expired = false,
                                     .state = PeerConsentState::Reviewing};
    const PeerConsentReview review{.handle = "pc-1",
                                   .fingerprint = "AB12",
                                   .source_origin = "https://s.example",
                                   .target_origin = "https://t.example",
                                   .local_role = "source",
                                   .stores = {"keys"},
                                   .runtime_family_id = "fam",
                                   .runtime_network_lane_id = "lane",
                                   .mode = "standby",
                                   .pairing_expires_at = 10,
                                   .replica_expires_at = 20,
                                   .comparison_recorded = true};
    const PeerCandidatePreview preview{.candidate_digest = "sha256:cd",
                                       .role = "target",
                                       .origin = "https://t.example",
                                       .runtime_family_id = "fam",
                                       .runtime_network_lane_id = "lane",
                                       .stores = {},
                                       .mode = "standby",
                                       .pairing_expires_at = 10,
                                       .replica_expires_at = 20};
    const std::string review_text =
        R"({"comparisonRecorded":true,"fingerprint":"AB12","handle":"pc-1","localRole":"source",)"
        R"("mode":"standby","pairingExpiresAt":10,"replicaExpiresAt":20,"runtimeFamilyId":"fam",)"
        R"("runtimeNetworkLaneId":"lane","sourceOrigin":"https://s.example","stores":["keys"],)"
        R"("targetOrigin":"https://t.example"})";
    const std::string candidate_text =
        R"({"expired":false,"handle":"pc-1","localRole":"target","pairingExpiresAt":1767225600,)"
        R"("state":"reviewing"})";
    struct Case {
        std::string name;
        std::function<ReplicaPairingView()> view;
        std::string expected;
    };
    const Case cases[] = {
        {"cancelled", [] { return ReplicaPairingView{.state = "cancelled"}; },
         R"({"state":"cancelled"})"},
        {"files, none yet",
         [] {
             return ReplicaPairingView{
                 .state = "files", .directory = "/d", .files = std::vector<std::string>{}};
         },
         R"({"directory":"/d","files":[],"state":"files"})"},
        {"started",
         [&] {
             return ReplicaPairingView{.state = "started",
                                       .candidate = pairing_candidate_answer(summary)};
         },
         R"({"candidate":)" + candidate_text + R"(,"state":"started"})"},
        {"candidates, none",
         [] {
             return ReplicaPairingView{.state = "candidates",
                                       .candidates = std::vector<json::Value>{}};
         },
         R"({"candidates":[],"state":"candidates"})"},
        {"candidates",
         [&] {
             return ReplicaPairingView{
                 .state = "candidates",
                 .candidates = std::vector<json::Value>{pairing_candidate_answer(summary)}};
         },
         R"({"candidates":[)" + candidate_text + R"(],"state":"candidates"})"},
        {"comparison recorded",
         [&] {
             return ReplicaPairingView{.state = "comparison_recorded",
                                       .review = pairing_review_answer(review)};
         },
         R"({"review":)" + review_text + R"(,"state":"comparison_recorded"})"},
        {"exported", [] { return ReplicaPairingView{.state = "exported", .path = "/d/f.json"}; },
         R"({"path":"/d/f.json","state":"exported"})"},
        {"retired none", [] { return ReplicaPairingView{.state = "retired", .count = 0}; },
         R"({"count":0,"state":"retired"})"},
        {"preview",
         [&] {
             return ReplicaPairingView{.state = "preview",
                                       .preview = pairing_preview_answer(preview)};
         },
         R"({"preview":{"candidateDigest":"sha256:cd","mode":"standby","origin":"https://t.example",)"
         R"("pairingExpiresAt":10,"replicaExpiresAt":20,"role":"target","runtimeFamilyId":"fam",)"
         R"("runtimeNetworkLaneId":"lane","stores":[]},"state":"preview"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::write_compact(replica_pairing_answer(c.view())).value(), c.expected)
            << c.name;
    }
}

} // namespace
} // namespace corvanthel::app
