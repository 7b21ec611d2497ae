// The pairing views as the page receives them: each state with exactly its own
// members in its record's order (the state first), empty lists kept, and the candidate, review and
// preview records whole.
#include "commands/replica_pairing/replica_pairing_answers.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {
namespace {

// Compares exact JSON text, so a renamed key, a changed member order, added whitespace or an extra
// member fails the case. Each view goes through replica_pairing_answer and then answer_text under
// the native_replica_pairing command name, which covers the conversion and the serialisation
// together.
TEST(ReplicaPairingAnswers, EachViewCarriesOnlyItsStatesMembers) {
    // The field names differ from the wire names: pairing_end comes out as pairingExpiresAt, and
    // the enum value Reviewing as the text "reviewing".
    const PeerConsentSummary summary{.handle = "pc-1",
                                     .local_role = "target",
                                     .pairing_end = 1767225600,
                                     .expired = false,
                                     .state = PeerConsentState::Reviewing};
    // The wire order is not the order of these initialisers: comparison_recorded is set last here,
    // but comparisonRecorded is expected second, right after the handle.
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
    // The stores list is empty on purpose, so the expected text must hold "stores":[] inside the
    // nested record and not drop the key.
    const PeerCandidatePreview preview{.candidate_digest = "sha256:cd",
                                       .role = "target",
                                       .origin = "https://t.example",
                                       .runtime_family_id = "fam",
                                       .runtime_network_lane_id = "lane",
                                       .stores = {},
                                       .mode = "standby",
                                       .pairing_expires_at = 10,
                                       .replica_expires_at = 20};
    // Adjacent raw literals join into one string without a separator, so each piece has to carry
    // its own commas.
    const std::string review_text =
        R"({"handle":"pc-1","comparisonRecorded":true,"fingerprint":"AB12",)"
        R"("sourceOrigin":"https://s.example","targetOrigin":"https://t.example",)"
        R"("localRole":"source","stores":["keys"],"runtimeFamilyId":"fam",)"
        R"("runtimeNetworkLaneId":"lane","mode":"standby","pairingExpiresAt":10,)"
        R"("replicaExpiresAt":20})";
    // Shared by two cases: as the single object under "candidate" and as an element of the
    // "candidates" array, so both must render a summary alike.
    const std::string candidate_text =
        R"({"handle":"pc-1","state":"reviewing","localRole":"target",)"
        R"("pairingExpiresAt":1767225600,"expired":false})";
    // The view is built only when the loop calls it; the lambdas that capture by reference read
    // the records above, which outlive the loop.
    struct Case {
        std::string name;
        std::function<ReplicaPairingView()> view;
        std::string expected;
    };
    // Members a case does not name keep their defaults and must be missing from the text. A zero
    // that was set is still written: the retired case expects "count":0.
    const Case cases[] = {
        {"cancelled", [] { return ReplicaPairingView{.state = "cancelled"}; },
         R"({"state":"cancelled"})"},
        {"files, none yet",
         [] {
             // An explicitly empty vector counts as present and gives "files":[], while the
             // cancelled case, which leaves files unset, gives no such key.
             return ReplicaPairingView{
                 .state = "files", .directory = "/d", .files = std::vector<std::string>{}};
         },
         R"({"state":"files","directory":"/d","files":[]})"},
        {"files, with the folder's entries of any name",
         [] {
             // The entry count is independent of the list: one file name is given with entries 3,
             // and both values appear unchanged.
             return ReplicaPairingView{.state = "files",
                                       .directory = "/d",
                                       .files = std::vector<std::string>{"rpcf_1"},
                                       .entries = 3};
         },
         R"({"state":"files","directory":"/d","files":["rpcf_1"],"entries":3})"},
        {"started",
         [&] {
             return ReplicaPairingView{.state = "started",
                                       .candidate = pairing_candidate_answer(summary)};
         },
         R"({"state":"started","candidate":)" + candidate_text + "}"},
        {"candidates, none",
         [] {
             // Same rule for a list of records: set but empty is written as [].
             return ReplicaPairingView{.state = "candidates",
                                       .candidates = std::vector<json::OrderedValue>{}};
         },
         R"({"state":"candidates","candidates":[]})"},
        {"candidates",
         [&] {
             return ReplicaPairingView{
                 .state = "candidates",
                 .candidates = std::vector<json::OrderedValue>{pairing_candidate_answer(summary)}};
         },
         R"({"state":"candidates","candidates":[)" + candidate_text + "]}"},
        {"comparison recorded",
         [&] {
             return ReplicaPairingView{.state = "comparison_recorded",
                                       .review = pairing_review_answer(review)};
         },
         R"({"state":"comparison_recorded","review":)" + review_text + "}"},
        {"exported", [] { return ReplicaPairingView{.state = "exported", .path = "/d/f.json"}; },
         R"({"state":"exported","path":"/d/f.json"})"},
        {"retired none", [] { return ReplicaPairingView{.state = "retired", .count = 0}; },
         R"({"state":"retired","count":0})"},
        {"preview",
         [&] {
             return ReplicaPairingView{.state = "preview",
                                       .preview = pairing_preview_answer(preview)};
         },
         R"({"state":"preview","preview":{"candidateDigest":"sha256:cd","role":"target",)"
         R"("origin":"https://t.example","runtimeFamilyId":"fam","runtimeNetworkLaneId":"lane",)"
         R"("stores":[],"mode":"standby","pairingExpiresAt":10,"replicaExpiresAt":20}})"},
    };
    // EXPECT_EQ does not stop the loop, so one run reports every mismatching case by its name.
    for (const Case& c : cases) {
        EXPECT_EQ(
            answer_text("native_replica_pairing", CommandOutcome(replica_pairing_answer(c.view())))
                .value(),
            c.expected)
            << c.name;
    }
}

} // namespace
} // namespace corvanthel::app
