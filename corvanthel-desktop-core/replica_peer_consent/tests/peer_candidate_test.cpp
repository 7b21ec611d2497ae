/*
 * Tests the rules for the candidates two replicas exchange when they pair, from a single candidate
 * up to the proposal both sides derive. The tests start from the source and target that a
 * ReplicaWorld builds for one fixed instant, and most cases then change one thing in a copy, so a
 * refusal points at the rule that was broken. Validity, strict parsing and the preview are checked
 * on one candidate, then transcript, fingerprint and proposal on a pair. The last test covers the
 * digest that ties a binding to the application context it runs in.
 */
#include "corvanthel/replica_peer_consent/peer_candidate.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "replica_world.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvanthel {
namespace {

using json::Value;
using testing::ReplicaWorld;
using namespace std::chrono_literals;

// Every world below is built from this fixed instant, so the offsets in the window checks are
// measured from a known point and not from the clock.
const rfc3339::Instant pairing_time = rfc3339::parse("2026-03-01T12:00:00Z")->instant;

// Sizes 31, 32 and 33 all encode to 44 characters, with two, one and no padding signs. The length
// of the text therefore can't tell them apart, and the size cases need a check on the decoded
// bytes or the padding.
std::string nonce_text(std::size_t size) {
    return encoding::base64_encode(std::vector<std::uint8_t>(size, 0x33));
}

TEST(PeerCandidate, ValidityBounds) {
    ReplicaWorld world(pairing_time);
    using Change = std::function<void(Candidate&)>;
    // The change edits a copy of the source candidate, and valid is the verdict expected
    // afterwards.
    struct Case {
        const char* name;
        Change change;
        bool valid;
    };
    // Limits are tested on both sides where they are inclusive: 300 s passes and 301 s fails, and
    // 90 days is 90 * 86,400 = 7,776,000 s, which passes while one second more fails.
    const Case cases[] = {
        {"pairing window of 300 s", [](Candidate& c) { c.pairing_expires_at = c.created_at + 300; },
         true},
        {"pairing window of 301 s", [](Candidate& c) { c.pairing_expires_at = c.created_at + 301; },
         false},
        {"empty pairing window", [](Candidate& c) { c.pairing_expires_at = c.created_at; }, false},
        {"replica span of 90 days",
         [](Candidate& c) { c.replica_expires_at = c.created_at + 7'776'000; }, true},
        {"replica span one second longer",
         [](Candidate& c) { c.replica_expires_at = c.created_at + 7'776'001; }, false},
        {"replica ending with the pairing window",
         [](Candidate& c) { c.replica_expires_at = c.pairing_expires_at; }, false},
        {"replica ending past the last representable second",
         [](Candidate& c) {
             // The span here is 7,000,000 s, below the 7,776,000 s limit, and the pairing window
             // is 10 s. Both durations are acceptable, which leaves the absolute end as the reason
             // for refusal.
             c.created_at = 8'640'000'000'001 - 7'000'000;
             c.pairing_expires_at = c.created_at + 10;
             c.replica_expires_at = 8'640'000'000'001;
         },
         false},
        {"stores in descending order",
         [](Candidate& c) { c.stores = {"profiles", "continuity_application_state"}; }, false},
        {"a store twice", [](Candidate& c) { c.stores = {"profiles", "profiles"}; }, false},
        {"no store", [](Candidate& c) { c.stores = {}; }, false},
        {"three stores",
         [](Candidate& c) { c.stores = {"continuity_application_state", "profiles", "profiles"}; },
         false},
        {"profiles alone", [](Candidate& c) { c.stores = {"profiles"}; }, true},
        {"application state alone",
         [](Candidate& c) { c.stores = {"continuity_application_state"}; }, true},
        {"nonce without padding", [](Candidate& c) { c.nonce = nonce_text(32).substr(0, 43); },
         false},
        {"nonce with a non-canonical last character",
         [](Candidate& c) {
             // Index 42 is the last character before the padding sign at 43. "M" is 12 (001100)
             // and "N" is 13 (001101), and the low two bits carry no data for 32 bytes, so a
             // lenient decoder would return the same nonce from two different texts.
             std::string text = nonce_text(32);
             text[42] = 'N'; // 0x33 ends in "M="; "N" sets a bit that decoding drops
             c.nonce = text;
         },
         false},
        {"nonce of 31 bytes", [](Candidate& c) { c.nonce = nonce_text(31); }, false},
        {"nonce of 33 bytes", [](Candidate& c) { c.nonce = nonce_text(33); }, false},
        {"source binding with a recipient key",
         [](Candidate& c) { c.binding.replica_recipient_key_spki = testing::world_recipient_spki; },
         false},
        {"another role", [](Candidate& c) { c.role = "mirror"; }, false},
        {"another mode", [](Candidate& c) { c.mode = "read-write"; }, false},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one change from leaking into the next.
        Candidate candidate = world.source_candidate;
        c.change(candidate);
        EXPECT_EQ(candidate_valid(candidate).has_value(), c.valid) << c.name;
    }
    // The mirror of the source case above: a source must not carry a recipient key, and a target
    // must.
    Candidate target = world.target_candidate;
    target.binding.replica_recipient_key_spki.reset();
    EXPECT_FALSE(candidate_valid(target));
}

TEST(PeerCandidate, StrictReading) {
    ReplicaWorld world(pairing_time);
    const std::string text = *json::write_compact(encode_json(world.source_candidate));
    auto read = parse_candidate(text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, world.source_candidate);

    Value extra = *json::parse(text);
    extra["extra"] = 1;
    Value no_mode = *json::parse(text);
    no_mode.erase("mode");
    // The source has no recipient key, yet its JSON must still contain the member. Leaving it out
    // is refused, so absence is not read as an empty value.
    Value no_recipient = *json::parse(text);
    no_recipient["binding"].erase("replicaRecipientKeySpki");
    // The duplicate is spliced into the text just after the opening brace, because a parsed object
    // can't hold the same key twice.
    std::string duplicated = text;
    duplicated.insert(1, R"("mode":"read-only-mirror",)");
    // Trailing spaces are legal JSON, so the last input shows that parseable text can still be
    // refused; the padding alone takes it past 32,768 bytes.
    for (const std::string& bad : {extra.dump(), no_mode.dump(), no_recipient.dump(), duplicated,
                                   text + std::string(32'768, ' ')}) {
        EXPECT_FALSE(parse_candidate(bad)) << bad.substr(0, 80);
    }
}

TEST(PeerCandidate, PreviewWindow) {
    ReplicaWorld world(pairing_time);
    const Candidate& c = world.target_candidate;
    const std::string text = *json::write_compact(encode_json(c));
    // Candidates count whole seconds while an Instant counts nanoseconds, hence the conversion.
    const auto at = [](std::int64_t second) {
        return rfc3339::Instant{
            std::chrono::duration_cast<rfc3339::Nanoseconds>(std::chrono::seconds(second))};
    };
    auto preview = preview_peer_candidate(text, at(c.created_at));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->role, "target");
    EXPECT_EQ(preview->origin, "https://hub-b.replica.example");
    EXPECT_EQ(preview->candidate_digest, peer_hash(peer_candidate_review_tag, candidate_value(c)));
    // The window is half open: the creation second is accepted above, while the expiry second and
    // the second before creation are refused.
    EXPECT_FALSE(preview_peer_candidate(text, at(c.pairing_expires_at)));
    EXPECT_FALSE(preview_peer_candidate(text, at(c.created_at - 1)));
}

TEST(PeerCandidate, PairRuleAndFingerprint) {
    ReplicaWorld world(pairing_time);
    // The local candidate comes first and the peer second, so these are the same two candidates as
    // each side would hold them.
    const CandidatePair at_source{world.source_candidate, world.target_candidate};
    const CandidatePair at_target{world.target_candidate, world.source_candidate};
    // Either side derives the same transcript, fingerprint and proposal.
    EXPECT_EQ(transcript(at_source), transcript(at_target));
    ASSERT_TRUE(fingerprint(at_source));
    EXPECT_EQ(fingerprint(at_source), fingerprint(at_target));
    EXPECT_EQ(fingerprint(at_source)->size(), 64u);
    // Built from the target's view but compared with the source's fingerprint, so the id is shown
    // to agree across sides.
    auto made = proposal(at_target);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(made->enrollment_id, "rpc_" + *fingerprint(at_source));
    EXPECT_EQ(made->issued_at, world.target_candidate.created_at);
    // Either candidate would give this value, since a pair with differing replica expiries is
    // refused below.
    EXPECT_EQ(made->expires_at, world.source_candidate.replica_expires_at);

    using Change = std::function<void(Candidate & peer)>;
    // Role and nonce must differ between the two; stores, replica expiry, runtime family and lane
    // must match. A peer offering profiles alone is valid by itself, so that refusal comes from
    // the comparison.
    const std::pair<const char*, Change> breaks[] = {
        {"the same role", [&](Candidate& p) { p = world.source_candidate; }},
        {"the same nonce", [&](Candidate& p) { p.nonce = world.source_candidate.nonce; }},
        {"other stores", [](Candidate& p) { p.stores = {"profiles"}; }},
        {"another replica expiry", [](Candidate& p) { p.replica_expires_at -= 1; }},
        {"another runtime family", [](Candidate& p) { p.binding.runtime_family_id = "family-2"; }},
        {"another lane", [](Candidate& p) { p.binding.runtime_network_lane_id = "lane-2"; }},
    };
    for (const auto& [name, change] : breaks) {
        CandidatePair pair = at_source;
        change(*pair.peer);
        EXPECT_FALSE(transcript(pair)) << name;
        EXPECT_FALSE(fingerprint(pair)) << name;
        EXPECT_FALSE(proposal(pair)) << name;
    }
    // A pair still waiting for its peer has no order.
    EXPECT_FALSE(ordered(CandidatePair{world.source_candidate, std::nullopt}));

    // The later creation at the end of the earlier window makes no proposal.
    CandidatePair closed = at_source;
    // The peer's window opens in the second the local one closes. Were the local expiry 300, the
    // peer's would run from 300 to 310, and with the end excluded they share no second. The
    // transcript doesn't depend on that overlap, but the proposal does.
    closed.peer->created_at = closed.local.pairing_expires_at;
    closed.peer->pairing_expires_at = closed.peer->created_at + 10;
    EXPECT_TRUE(transcript(closed));
    EXPECT_FALSE(proposal(closed));
}

TEST(PeerCandidate, PreparationTranscriptOrderAndWindow) {
    ReplicaWorld world(pairing_time);
    const Value s = candidate_value(world.source_candidate);
    const Value t = candidate_value(world.target_candidate);
    auto made = preparation_transcript(s, t, pairing_time);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(made->second, world.proposal);
    EXPECT_EQ(made->first,
              *transcript(CandidatePair{world.source_candidate, world.target_candidate}));
    // Unlike a CandidatePair, the arguments have a fixed order, source then target, and a swap is
    // refused instead of sorted.
    EXPECT_FALSE(preparation_transcript(t, s, pairing_time));
    // A candidate open at pairing_time was created no later than that, and its window lasts at
    // most 300 s, so this instant is past the end.
    EXPECT_FALSE(preparation_transcript(s, t, pairing_time + 300s));
    EXPECT_FALSE(preparation_transcript(s, t, pairing_time - 55s));
}

TEST(PeerCandidate, LocalContext) {
    ReplicaWorld world(pairing_time);
    const auto& side = world.source;
    auto digest = local_context(side.binding, side.context);
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->size(), 64u);
    using Change = std::function<void(ActorAppContext&)>;
    // Each entry spoils one field of a context accepted above, while the binding stays as it was.
    const std::pair<const char*, Change> refusals[] = {
        {"another application", [](ActorAppContext& c) { c.application_id = "com.example.other"; }},
        {"another platform", [](ActorAppContext& c) { c.platform = "ios"; }},
        {"no signer identity", [](ActorAppContext& c) { c.signer_identity.clear(); }},
        {"a 257-byte signer identity",
         [](ActorAppContext& c) { c.signer_identity = std::string(257, 's'); }},
        {"revision 0", [](ActorAppContext& c) { c.account_space_revision = 0; }},
        {"another principal", [](ActorAppContext& c) { c.principal_id = "principal-z"; }},
    };
    for (const auto& [name, change] : refusals) {
        ActorAppContext context = side.context;
        change(context);
        EXPECT_FALSE(local_context(side.binding, context)) << name;
    }
    ActorAppContext next = side.context;
    // The binding is unchanged, so a different result can only come from the revision; a digest
    // taken at one revision doesn't stand for the next.
    next.account_space_revision += 1;
    EXPECT_NE(local_context(side.binding, next), digest);
}

} // namespace
} // namespace corvanthel
