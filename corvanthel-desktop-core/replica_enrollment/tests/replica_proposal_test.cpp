/*
 * Checks how a replica enrollment proposal is read from text and how an enrollment binding is
 * hashed. A scenario built for one fixed time supplies a valid proposal, which the tests encode to
 * JSON, alter, write back to text and parse against a chosen current time. The table of cases
 * pairs an edit with a clock offset, so content rules and the validity window go through the same
 * call. The binding test rebuilds the hashed text by hand and compares it with the library's
 * digest.
 */
#include "corvanthel/replica_enrollment/replica_proposal.hpp"

#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "record_cases.hpp"
#include "replica_scenario.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvanthel {
namespace {

using json::Value;
using namespace std::chrono_literals;

// The parse result is dereferenced without a check, so the text has to be a valid RFC 3339
// timestamp.
rfc3339::Instant at(const char* text) {
    return rfc3339::parse(text)->instant;
}

class ReplicaProposalParse : public ::testing::Test {
  protected:
    // Returns a new value on each call, so a test can edit it without touching the scenario's own
    // proposal.
    Value proposal_value() const { return json::to_value(encode_json(scenario_.proposal)); }
    std::expected<ReplicaProposal, DesktopCoreError> parse(const Value& value,
                                                           rfc3339::Instant now) const {
        // Goes through text because the parser takes text, so an edited value meets the same
        // reading path as a received proposal.
        return parse_replica_enrollment_proposal(*json::write_compact(value), now);
    }

    // Noon is 1772366400 in Unix seconds, and the golden text below has issuedAt 1772366340, so
    // the scenario's present lies 60 seconds inside the window.
    test::ReplicaScenario scenario_{at("2026-03-01T12:00:00Z")};
};

TEST_F(ReplicaProposalParse, GoldenTextAndBothForms) {
    const ReplicaProposal& p = scenario_.proposal;
    const std::string text = *json::write_compact(encode_json(p));
    // The two golden pieces pin the start and the end of the text, including member order; the
    // keys and digests between them are left to the round trip below.
    EXPECT_TRUE(text.starts_with(
        R"({"contract":"corvanthel.lantrove.replica-enrollment-proposal.v1","enrollmentId":)"
        R"("enrollment-1","source":{"actorRef":"actor-a","origin":"https://hub-a.replica.example",)"
        R"("principalId":"principal-a","signingKey":")"))
        << text;
    EXPECT_TRUE(text.ends_with(
        R"(","stores":["continuity_application_state","profiles"],"issuedAt":1772366340,)"
        R"("expiresAt":1772369940,"mode":"read-only-mirror"})"))
        << text;
    auto parsed = parse_replica_enrollment_proposal(text, scenario_.now);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, p);
    // The same order as in the written text: the golden start shows the first three names and the
    // golden end the last four.
    const std::vector<std::string> order{"contract",
                                         "enrollmentId",
                                         "source",
                                         "target",
                                         "sourceBindingDigest",
                                         "targetBindingDigest",
                                         "recipientKeySpki",
                                         "stores",
                                         "issuedAt",
                                         "expiresAt",
                                         "mode"};
    test::RecordShape shape("ReplicaProposal", proposal_value(), order, order.size());
    test::expect_read_cases([](const Value& v) { return read_replica_proposal(v); },
                            test::shape_cases(shape));
}

TEST_F(ReplicaProposalParse, RulesAndWindow) {
    const std::int64_t issued = scenario_.proposal.issued_at;
    // Builds the current time from Unix seconds, the unit in which the proposal states issuedAt
    // and expiresAt.
    const auto seconds_at = [](std::int64_t s) {
        return rfc3339::Instant{
            std::chrono::duration_cast<rfc3339::Nanoseconds>(std::chrono::seconds(s))};
    };
    // Name and value are captured by copy, since the returned closure runs later in the loop.
    // Assigning through the index also adds a member that is absent, which is how the extra key
    // gets in.
    const auto set = [](const char* name, Value member) {
        return [name, member](Value& p) { p[name] = member; };
    };
    const std::string upper = "sha256:" + std::string(64, 'A');
    struct Case {
        std::string name;
        std::function<void(Value&)> change;
        std::int64_t now_offset; // from issuedAt
        bool accepted;
    };
    // The window includes issuedAt and excludes expiresAt: with the built span of 3600 seconds,
    // offset 0 passes and offset 3600 fails. The longest span is 90 days, 90 * 86400 = 7776000
    // seconds, and one more second is refused. Origins and signing keys must differ between the
    // two sides, while a shared controller key is accepted.
    const Case cases[] = {
        {"as built", [](Value&) {}, 60, true},
        {"now equal to issuedAt", [](Value&) {}, 0, true},
        {"now before issuedAt", [](Value&) {}, -1, false},
        {"now equal to expiresAt", [](Value&) {}, 3600, false},
        {"a span of exactly 90 days", set("expiresAt", issued + 7'776'000), 60, true},
        {"one second longer", set("expiresAt", issued + 7'776'001), 60, false},
        {"issuedAt 0", set("issuedAt", 0), 0, false},
        {"issuedAt as text", set("issuedAt", std::to_string(issued)), 60, false},
        {"stores in descending order", set("stores", {"profiles", "continuity_application_state"}),
         60, false},
        {"a store twice", set("stores", {"profiles", "profiles"}), 60, false},
        {"no stores", set("stores", Value::array()), 60, false},
        {"three stores", set("stores", {"continuity_application_state", "profiles", "x"}), 60,
         false},
        {"another store", set("stores", {"documents"}), 60, false},
        {"profiles alone", set("stores", {"profiles"}), 60, true},
        {"the same origin on both sides",
         [](Value& p) { p["target"]["origin"] = p["source"]["origin"]; }, 60, false},
        {"the same signing key on both sides",
         [](Value& p) { p["target"]["signingKey"] = p["source"]["signingKey"]; }, 60, false},
        {"the same controller key on both sides",
         [](Value& p) { p["target"]["controllerKey"] = p["source"]["controllerKey"]; }, 60, true},
        {"an upper-case digest", set("sourceBindingDigest", upper), 60, false},
        {"a digest without prefix", set("targetBindingDigest", std::string(64, 'a')), 60, false},
        {"a digest of 63 digits", set("targetBindingDigest", "sha256:" + std::string(63, 'a')), 60,
         false},
        {"another contract version",
         set("contract", "corvanthel.lantrove.replica-enrollment-proposal.v2"), 60, false},
        {"another mode", set("mode", "read-write"), 60, false},
        {"an extra key", set("extra", 1), 60, false},
        {"no mode", [](Value& p) { p.erase("mode"); }, 60, false},
        {"a recipient that is not RSA", set("recipientKeySpki", "QQ=="), 60, false},
        {"a peer origin with a path",
         [](Value& p) { p["source"]["origin"] = "https://hub-a.replica.example/x"; }, 60, false},
    };
    for (const Case& c : cases) {
        Value p = proposal_value();
        c.change(p);
        // The offset counts from the scenario's original issuedAt, even in a case that overwrites
        // that member.
        auto parsed = parse(p, seconds_at(issued + c.now_offset));
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
        if (!parsed) {
            // Callers see one error kind for a malformed member, a broken rule and a missed window
            // alike.
            EXPECT_EQ(parsed.error().kind(), DesktopCoreError::Kind::InvalidSigningIntent);
        }
    }
    // The window is judged in whole seconds of the current time.
    EXPECT_TRUE(parse(proposal_value(), seconds_at(issued + 3600) - 1ms));
    // Here the fraction is dropped downwards: 3599.999 seconds counts as 3599 and is still inside,
    // while one millisecond before issuedAt counts as the second before it and is outside.
    EXPECT_FALSE(parse(proposal_value(), seconds_at(issued) - 1ms));
}

TEST(ReplicaBindingDigest, RoleIsHashedAndRulesHold) {
    test::ReplicaScenario scenario(at("2026-03-01T12:00:00Z"));
    const ReplicaEnrollmentBinding& source = scenario.source;
    auto digest = replica_enrollment_binding_digest(source, "source");
    ASSERT_TRUE(digest);
    const std::string canonical = replica::canonical(json::to_value(encode_json(source)));
    // An absent recipient key is hashed as an explicit null, so leaving the member out would give
    // another digest.
    EXPECT_NE(canonical.find(R"("replicaRecipientKeySpki":null)"), std::string::npos);
    // The hashed text is a domain line, a role line and the canonical JSON, with a line feed after
    // each of the first two. Changing any of them changes the digests that proposals carry.
    EXPECT_EQ(*digest, sha256_reference("corvanthel.lantrove.replica-enrollment-binding.v1\n"
                                        "source\n" +
                                        canonical));
    // Pinned: the scenario's keys are fixed, so the text and its digest are too.
    EXPECT_EQ(*digest, "sha256:ac63adb49aae639cd30900ebd12b20c0a1280058b95394c8c615c79765447960");
    EXPECT_TRUE(replica_enrollment_binding_digest(scenario.target, "target"));

    struct Case {
        std::string name;
        std::function<void(ReplicaEnrollmentBinding&)> change;
        std::string role;
    };
    // The role is matched exactly, capital letter included, and it decides about the recipient
    // key: a source must have none, a target must have one.
    const Case refused[] = {
        {"role Source", [](auto&) {}, "Source"},
        {"a source as target", [](auto&) {}, "target"},
        {"a source with a recipient key",
         [](auto& b) { b.replica_recipient_key_spki = test::replica_recipient_spki; }, "source"},
        {"a space in the key ref", [](auto& b) { b.key_ref = "key ref"; }, "source"},
        {"an origin with a port 443",
         [](auto& b) { b.origin = "https://hub-a.replica.example:443"; }, "source"},
        {"a controller key without prefix",
         [](auto& b) { b.controller_key = b.controller_key.substr(10); }, "source"},
        {"a replica key of 31 bytes", [](auto& b) { b.replica_signing_key = "AAAA"; }, "source"},
    };
    for (const Case& c : refused) {
        // Edits go to a copy, because source refers to the scenario's own binding.
        ReplicaEnrollmentBinding b = source;
        c.change(b);
        EXPECT_FALSE(replica_enrollment_binding_digest(b, c.role)) << c.name;
    }
    ReplicaEnrollmentBinding without_recipient = scenario.target;
    without_recipient.replica_recipient_key_spki.reset();
    EXPECT_FALSE(replica_enrollment_binding_digest(without_recipient, "target"));
}

} // namespace
} // namespace corvanthel
