// The approval, exchange and preparation status answers as the page receives
// them: each state with exactly its own members in its record's order (the
// state first), empty lists kept, and the
// four keys of a review shown as fingerprints on their own sides.
#include "commands/replica_approval/replica_approval_answers.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {
namespace {

// Builds the rows, the review and the expected texts once, then compares each answer with its full
// JSON text. That is stricter than looking members up: an extra, missing or reordered member fails
// too. A change to an answer's members or their order therefore has to be made in the expected
// text here as well.
TEST(ReplicaApprovalAnswers, EachViewCarriesOnlyItsStatesMembers) {
    // The row's times are 200,000 apart and reach the answers unchanged. A summary shows both, as
    // createdAt and expiresAt, while a review shows just the expiry, as intentExpiresAt.
    const CeremonySummary row{.handle = {.id = "c1", .review_digest = "d1"},
                              .intent_id = "intent-1",
                              .created_at = 1767225600000,
                              .expires_at = 1767225800000,
                              .expired = false,
                              .state = CeremonyState::Pending};
    // The same ceremony in a later state and past its expiry. The expected text holds "approved"
    // and "expired":true side by side, so the expiry must not replace the state word.
    CeremonySummary approved = row;
    approved.state = CeremonyState::Approved;
    approved.expired = true;
    // Each key text appears on both sides under another role, so a swap shows.
    ReplicaEnrollmentReview review;
    // A signing key is shown as the application fingerprint, a controller key as the controller
    // fingerprint. "AAAA" is the source's controller key and the target's signing key, yet the
    // expected texts begin with f38d and 80e4, because the role chooses the domain that is hashed
    // with the key.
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
    // The replica's own expiry is on another scale than the row's times: 1767300000 here against
    // 1767225800000 there. Both reach the view without conversion, as replicaExpiresAt and
    // intentExpiresAt, so code that compares the two has to bring them to one unit first.
    review.proposal.expires_at = 1767300000;
    // The title and the risk are carried into the view, but the effect is not. Adding it would put
    // the words "not shown" into the answer and fail the comparison.
    review.intent.human_summary = {.title = "Replica", .effect = "not shown", .risk = "high"};
    review.request = json::Value{{"role", "target"}};
    const ApprovalScope scope{
        .role = "target", .runtime_family_id = "fam", .runtime_network_lane_id = "lane"};

    const std::string ceremony_text = R"("ceremony":{"ceremonyId":"c1","reviewDigest":"d1"})";
    const std::string pending_text = "{" + ceremony_text +
                                     R"(,"state":"pending","createdAt":1767225600000,)"
                                     R"("expiresAt":1767225800000,"expired":false})";
    const std::string review_text =
        "{" + ceremony_text +
        R"(,"peer":{"peerConsentId":"pc-1"},"localRole":"target","title":"Replica",)"
        R"("risk":"high","sourceActorRealm":"realm-s","sourceOrigin":"https://s.example",)"
        R"("sourceControllerFingerprint":"sha256:f38d3a730b49c6931cb1e8c2c337935b8aafb7280492ee139fd76a6d051bc603",)"
        R"("sourceApplicationFingerprint":"sha256:857febdab1a7610df907864e508072589e5d35d09aa7faa542ab569ca8aa2c2e",)"
        R"("targetActorRealm":"realm-t","targetOrigin":"https://t.example",)"
        R"("targetControllerFingerprint":"sha256:2cd8b61f38103368bc9afac98d69895101add0aaecc36c7f3382812af555e668",)"
        R"("targetApplicationFingerprint":"sha256:80e4baa179ba4c2afd8d314e5fb7534bede512877cd48b8383aff56c2625cee2",)"
        R"("stores":["keys","notes"],"mode":"standby","runtimeFamilyId":"fam",)"
        R"("runtimeNetworkLaneId":"lane","replicaExpiresAt":1767300000,)"
        R"("intentExpiresAt":1767225800000})";
    // The summary's field names differ from the members the page sees: key becomes operation, role
    // becomes localRole and status becomes lifecycle. Three kinds of answer below are built from
    // this one value, so they have to agree on those names.
    const PreparationSummary retained{
        .key = "sha256:ab", .role = "source", .status = "prepared", .expires_at = 1767290000};
    const std::string retained_text =
        R"({"operation":"sha256:ab","localRole":"source","lifecycle":"prepared","expiresAt":1767290000})";

    struct Case {
        std::string name;
        // The answer is built when the loop calls this, not while the table is being filled. The
        // lambdas that capture hold references to the locals above, which therefore have to be
        // declared before the table and outlive it.
        std::function<json::OrderedValue()> answer;
        std::string expected;
    };
    const Case cases[] = {
        {"approval review",
         [&] {
             return replica_approval_answer(
                 {.state = "review", .review = readable_approval(review, "pc-1", scope, row)});
         },
         R"({"state":"review","review":)" + review_text + "}"},
        {"approval completed",
         [&] {
             return replica_approval_answer(
                 {.state = "completed", .approval = approval_summary(approved)});
         },
         R"({"state":"completed","approval":{)" + ceremony_text +
             R"(,"state":"approved","createdAt":1767225600000,"expiresAt":1767225800000,)"
             R"("expired":true}})"},
        {"ceremonies, none",
         [] {
             // A list that is set but empty has to stay in the answer as []. A member left unset
             // is dropped instead, as in the completed case, which shows no ceremonies member.
             return replica_approval_answer(
                 {.state = "ceremonies", .ceremonies = std::vector<json::OrderedValue>{}});
         },
         R"({"state":"ceremonies","ceremonies":[]})"},
        {"ceremonies",
         [&] {
             return replica_approval_answer(
                 {.state = "ceremonies",
                  .ceremonies = std::vector<json::OrderedValue>{approval_summary(row)}});
         },
         R"({"state":"ceremonies","ceremonies":[)" + pending_text + "]}"},
        {"retained, none",
         [] {
             return replica_exchange_answer(
                 {.state = "retained", .preparations = std::vector<json::OrderedValue>{}});
         },
         R"({"state":"retained","preparations":[]})"},
        {"retained",
         [&] {
             return replica_exchange_answer({.state = "retained",
                                             .preparations = std::vector<json::OrderedValue>{
                                                 retained_preparation_answer(retained)}});
         },
         R"({"state":"retained","preparations":[)" + retained_text + "]}"},
        {"files, none yet",
         [] {
             return replica_exchange_answer({.state = "files",
                                             .directory = "/d",
                                             .files = std::vector<std::string>{},
                                             .incoming = std::vector<json::OrderedValue>{}});
         },
         R"({"state":"files","directory":"/d","files":[],"incoming":[]})"},
        {"files, with the folder's entries of any name",
         [] {
             // The entry count is optional in the same way. Set to 0 it is written as "entries":0,
             // while the case above leaves it unset and gets no such member, so a count of zero
             // must not be treated as an absent one.
             return replica_exchange_answer({.state = "files",
                                             .directory = "/d",
                                             .files = std::vector<std::string>{},
                                             .entries = 0,
                                             .incoming = std::vector<json::OrderedValue>{}});
         },
         R"({"state":"files","directory":"/d","files":[],"entries":0,"incoming":[]})"},
        {"exported",
         [] { return replica_exchange_answer({.state = "exported", .path = "/d/rpcf_1"}); },
         R"({"state":"exported","path":"/d/rpcf_1"})"},
        {"preview",
         [] {
             // The two expiries differ, 30 for the replica and 20 for the preparation, so
             // exchanging them would fail the comparison. The preview stays nested under its own
             // member, unlike the preparation answer further down, whose fields stand directly
             // beside the state.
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
         R"({"state":"preview","preview":{"role":"source","sourceOrigin":"https://s.example",)"
         R"("targetOrigin":"https://t.example","stores":[],"mode":"standby",)"
         R"("runtimeFamilyId":"fam","runtimeNetworkLaneId":"lane","replicaExpiresAt":30,)"
         R"("preparationExpiresAt":20,"previewDigest":"ef"}})"},
        {"preparation", [&] { return exchange_preparation_answer(retained); },
         R"({"state":"preparation","operation":"sha256:ab","localRole":"source",)"
         R"("lifecycle":"prepared","expiresAt":1767290000})"},
        {"preparation status, none", [] { return preparation_status_answer({}); }, "[]"},
        {"preparation status", [&] { return preparation_status_answer({retained}); },
         "[" + retained_text + "]"},
    };
    for (const Case& c : cases) {
        // The exchange and preparation status answers are written under the approval command's
        // name too, so this checks how an answer is turned into text and not which command gives
        // it. The status cases expect a bare array, which shows that an answer need not be an
        // object with a state.
        EXPECT_EQ(answer_text("native_replica_approval", CommandOutcome(c.answer())).value(),
                  c.expected)
            << c.name;
    }
}

} // namespace
} // namespace corvanthel::app
