/*
 * Checks how the answer describing a reconstruction is turned into a summary for review, and when
 * it is refused. A fixture holds a valid manifest and two bindings; it computes the manifest
 * digest on demand, wraps both in an answer and passes that on with the expected descriptor and
 * digest. Tests edit the manifest before asking for the review, so the digest follows the edit and
 * the manifest's own rules decide. The last test covers bad arguments and a stated digest that
 * does not belong to the manifest.
 */
#include "corvanthel/replica_enrollment/replica_reconstruction.hpp"

#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_enrollment/replica_proposal.hpp"
#include "replica_world.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvanthel {
namespace {

using json::Value;

// Serves both as the manifest's descriptorDigest and as the descriptor the caller expects; the two
// have to be equal.
const std::string descriptor = "sha256:" + std::string(64, 'd');

// The manifest is open to edits, and nothing derived from it is stored, so there is no cached
// digest to refresh after a change.
struct ManifestFixture {
    testing::ReplicaWorld world{rfc3339::parse("2026-03-01T12:00:00Z")->instant};
    // The counts agree with each other: 6 puts and 1 deletion in one store plus 3 puts and 0
    // deletions in the other make the 10 records. An edit to one side has to be matched on the
    // other, or the total check refuses the manifest.
    Value manifest{
        {"contract", reconstruction_manifest_contract},
        {"descriptorDigest", descriptor},
        {"through", {{"sequence", 4}, {"hash", "sha256:" + std::string(64, 'a')}}},
        {"source", {{"actorRef", "actor-a"}, {"principalId", "principal-a"}}},
        {"target", {{"actorRef", "actor-b"}, {"principalId", "principal-b"}}},
        {"runtime", {{"familyId", "family-1"}, {"laneId", "lane-1"}}},
        {"records", 10},
        {"bytes", 2048},
        {"recordsDigest", "sha256:" + std::string(64, 'b')},
        {"stores",
         {{"profiles", {{"puts", 6}, {"deletions", 1}, {"dependencyStatus", "not_validated"}}},
          {"continuity_application_state",
           {{"puts", 3}, {"deletions", 0}, {"dependencyStatus", "not_validated"}}}}},
        {"reconstructionComplete", true},
        {"dependenciesValidated", false},
        {"currentSecurityValidated", false},
        {"restoreAuthorized", false}};

    // The contract name is also the hash domain. Hashing the current manifest on each call keeps
    // the digest true after an edit.
    [[nodiscard]] std::string digest() const {
        return domain_hash(reconstruction_manifest_contract, manifest);
    }
    // The digest goes in twice, as the answer's claim and as the caller's expectation, so a
    // refusal in the table below is not a digest mismatch.
    [[nodiscard]] auto review() const {
        const Value answer{{"manifestDigest", digest()}, {"manifest", manifest}};
        return prepare_reconstruction_review(answer.dump(), descriptor, digest(),
                                             world.source.binding, world.target.binding);
    }
};

TEST(ReconstructionReview, SummaryAndAnswer) {
    ManifestFixture f;
    auto summary = f.review();
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_EQ(summary->checkpoint_sequence, 4u);
    EXPECT_EQ(summary->records, 10u);
    // Stores come out in name order, although the fixture lists profiles first.
    EXPECT_EQ(summary->stores.begin()->first, "continuity_application_state");
    // The review digest ties the manifest digest to both bindings, each hashed under its own role.
    // A change in either binding therefore gives another review digest for the same manifest.
    const std::string expected_review =
        domain_hash(reconstruction_review_domain,
                    Value{{"manifestDigest", f.digest()},
                          {"sourceBindingDigest",
                           *replica_enrollment_binding_digest(f.world.source.binding, "source")},
                          {"targetBindingDigest",
                           *replica_enrollment_binding_digest(f.world.target.binding, "target")}});
    EXPECT_EQ(summary->review_digest, expected_review);
    // The text is compared whole, so member order counts. Per store it carries puts and deletions
    // but not dependencyStatus, and it states restoreAuthorized as false.
    EXPECT_EQ(
        summary->answer(),
        R"({"manifestDigest":")" + f.digest() + R"(","reviewDigest":")" + expected_review +
            R"(","sourceOrigin":"https://hub-a.replica.example","targetOrigin":"https://hub-b.replica.example","checkpointSequence":4,"records":10,"bytes":2048,"stores":{"continuity_application_state":{"puts":3,"deletions":0},"profiles":{"puts":6,"deletions":1}},"restoreAuthorized":false})");
    // The digest of a reordered, spaced answer is the same.
    const Value answer{{"manifest", f.manifest}, {"manifestDigest", f.digest()}};
    // The digest is taken over the parsed manifest rather than the received characters, so
    // indentation does not disturb it.
    auto spaced = prepare_reconstruction_review(answer.dump(3), descriptor, f.digest(),
                                                f.world.source.binding, f.world.target.binding);
    ASSERT_TRUE(spaced);
    EXPECT_EQ(*spaced, *summary);
}

TEST(ReconstructionReview, ManifestRules) {
    using Change = std::function<void(Value&)>;
    struct Case {
        const char* name;
        Change change;
        bool accepted;
    };
    // Builds a store entry that is valid apart from the counts under test.
    const auto store = [](int puts, int deletions) {
        return Value{
            {"puts", puts}, {"deletions", deletions}, {"dependencyStatus", "not_validated"}};
    };
    // The four flags must be present as booleans with the fixture's values. Bounds are tested on
    // both sides where it matters: bytes up to 201326592, which is 192 * 1024 * 1024, and store
    // names up to 234 bytes. The largest accepted sequence shown is 9007199254740991, or 2^53 - 1,
    // the last integer up to which a double is exact. The bytes C2 85 are the UTF-8 form of the
    // control character U+0085.
    const Case cases[] = {
        {"restore authorised", [](Value& m) { m["restoreAuthorized"] = true; }, false},
        {"dependencies validated", [](Value& m) { m["dependenciesValidated"] = true; }, false},
        {"security validated", [](Value& m) { m["currentSecurityValidated"] = true; }, false},
        {"incomplete", [](Value& m) { m["reconstructionComplete"] = false; }, false},
        {"a flag as a string", [](Value& m) { m["restoreAuthorized"] = "false"; }, false},
        {"a flag missing", [](Value& m) { m.erase("dependenciesValidated"); }, false},
        {"records one short", [](Value& m) { m["records"] = 9; }, false},
        {"records one over", [](Value& m) { m["records"] = 11; }, false},
        {"10000 records",
         [&](Value& m) {
             // Puts and deletions both count: 5000 + 0 + 0 + 5000 is exactly 10000.
             m["records"] = 10000;
             m["stores"] = {{"a", store(5000, 0)}, {"b", store(0, 5000)}};
         },
         true},
        {"a running total past 10000",
         [&](Value& m) {
             // One deletion more gives 5001 + 5000 = 10001, while records still says 10000.
             m["records"] = 10000;
             m["stores"] = {{"a", store(5000, 1)}, {"b", store(0, 5000)}};
         },
         false},
        {"no stores",
         [](Value& m) {
             m["stores"] = Value::object();
             // Brings the total in line with the empty map, 0 against 0; the manifest is refused
             // all the same.
             m["records"] = 0;
         },
         false},
        {"a store name with a line feed", [&](Value& m) { m["stores"] = {{"a\nb", store(10, 0)}}; },
         false},
        {"a store name with a C1 control",
         [&](Value& m) { m["stores"] = {{"a\xc2\x85", store(10, 0)}}; }, false},
        {"a 234-byte store name",
         [&](Value& m) { m["stores"] = {{std::string(234, 's'), store(10, 0)}}; }, true},
        {"a 235-byte store name",
         [&](Value& m) { m["stores"] = {{std::string(235, 's'), store(10, 0)}}; }, false},
        {"a validated store",
         [](Value& m) { m["stores"]["profiles"]["dependencyStatus"] = "validated"; }, false},
        {"sequence 0", [](Value& m) { m["through"]["sequence"] = 0; }, false},
        {"the largest sequence", [](Value& m) { m["through"]["sequence"] = 9007199254740991LL; },
         true},
        {"bytes at the bound", [](Value& m) { m["bytes"] = 201326592; }, true},
        {"bytes past the bound", [](Value& m) { m["bytes"] = 201326593; }, false},
        {"another descriptor",
         [](Value& m) { m["descriptorDigest"] = "sha256:" + std::string(64, 'e'); }, false},
        {"another target principal", [](Value& m) { m["target"]["principalId"] = "principal-z"; },
         false},
        {"another lane", [](Value& m) { m["runtime"]["laneId"] = "lane-2"; }, false},
        {"an upper-case records digest",
         [](Value& m) { m["recordsDigest"] = "sha256:" + std::string(64, 'B'); }, false},
    };
    for (const Case& c : cases) {
        // A new fixture per case keeps one edit from leaking into the next.
        ManifestFixture f;
        c.change(f.manifest);
        auto summary = f.review();
        EXPECT_EQ(summary.has_value(), c.accepted) << c.name;
        if (summary) {
            // Even an accepted manifest yields a summary that authorises no restore.
            EXPECT_FALSE(summary->restore_authorized);
        }
    }
}

TEST(ReconstructionReview, RefusedBeforeTheAnswerIsRead) {
    ManifestFixture f;
    const std::string answer = "not json";
    const std::string upper = "sha256:" + std::string(64, 'D');
    // The expected descriptor must be in lower-case hex, just like the digests inside the
    // manifest.
    EXPECT_FALSE(prepare_reconstruction_review(answer, upper, f.digest(), f.world.source.binding,
                                               f.world.target.binding));
    // Two targets that do not fit the source: one shares its origin, the other sits on a different
    // lane. Both are copies of the valid target binding with a single member changed.
    auto same_origin = f.world.target.binding;
    same_origin.origin = f.world.source.binding.origin;
    auto other_lane = f.world.target.binding;
    other_lane.runtime_network_lane_id = "lane-2";
    for (const auto& target : {same_origin, other_lane}) {
        EXPECT_FALSE(prepare_reconstruction_review(f.manifest.dump(), descriptor, f.digest(),
                                                   f.world.source.binding, target));
    }
    // A stated digest that matches what the caller expects while the manifest
    // hashes to something else.
    const std::string expected = "sha256:" + std::string(64, 'c');
    const Value lying{{"manifestDigest", expected}, {"manifest", f.manifest}};
    // Agreement between the stated and the expected digest is not enough; the manifest itself has
    // to hash to that value.
    EXPECT_FALSE(prepare_reconstruction_review(lying.dump(), descriptor, expected,
                                               f.world.source.binding, f.world.target.binding));
}

} // namespace
} // namespace corvanthel
