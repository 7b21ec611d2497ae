/*
 * Exercises the codec through its public functions, on payloads from patterned that can be rebuilt
 * wherever the expected bytes are needed. encoded supplies well-formed frames; the refusal tests
 * damage a fresh copy and compare the exact message, which also pins the order in which decode
 * applies its rules. The remaining tests cover ids and kinds for each profile and the JSON forms
 * of a frame list.
 */
#include "corvanthel/carrier/carrier.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/foundation/encoding.hpp"

namespace corvanthel::carrier {
namespace {

using Frames = std::vector<CarrierFrame>;
constexpr auto key_profile = CarrierProfile::KeyReplication;
constexpr auto replica_profile = CarrierProfile::ReplicaEnrollment;
const std::string invitation_id = "kri_0123456789abcdef";
const std::string replica_id = "rpcf_0123456789abcdef0123456789abcdef";

std::vector<std::uint8_t> patterned(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Gives 7, 138, 18 for the first three bytes and repeats every 251. As 251 is prime and
        // does not divide 800, neighbouring full chunks differ, so chunks joined in the wrong
        // order change the payload.
        bytes[i] = static_cast<std::uint8_t>((i * 131 + 7) % 251);
    }
    return bytes;
}

// The size must lie within the profile's bounds: value() throws when encode refuses.
Frames encoded(std::size_t size, CarrierProfile profile = key_profile) {
    const std::string& id = profile == key_profile ? invitation_id : replica_id;
    const char* kind = profile == key_profile ? "invitation" : "candidate";
    return encode(profile, patterned(size), id, kind).value();
}

// An empty string stands for success, so a collection that decodes by mistake cannot match an
// expected message.
std::string decode_error(CarrierProfile profile, const Frames& frames) {
    auto decoded = decode(profile, frames);
    return decoded ? std::string() : decoded.error();
}

std::string base64url_of(const std::vector<std::uint8_t>& bytes) {
    return encoding::base64_encode(bytes, encoding::Base64Alphabet::UrlSafe,
                                   encoding::Padding::Unpadded);
}

TEST(CarrierEncode, CutsIntoChunksOfEightHundredBytesWithinEachProfilesBounds) {
    struct Case {
        const char* name;
        CarrierProfile profile;
        std::size_t size;
        // Empty when the encoding should succeed; the two counts below are compared only in that
        // case.
        std::string_view error;
        std::size_t frames;
        // Length of the last chunk's base64url text: three bytes make four characters, one left
        // over makes two, and two make three. So 800 bytes give 266 * 4 + 3 = 1,067, and the 400
        // at the end of 2,000 give 133 * 4 + 2 = 534.
        std::size_t last_text;
    };
    // Sizes sit on both sides of each bound. The replica limit of 131,072 bytes makes 163 full
    // chunks and one of 672 bytes, hence 164 frames and 896 characters in the last.
    const std::vector<Case> cases = {
        {"one full chunk", key_profile, 800, {}, 1, 1'067},
        {"one byte over", key_profile, 801, {}, 2, 2},
        {"two and a half", key_profile, 2'000, {}, 3, 534},
        {"frame cap", key_profile, 3'276'800, {}, 4'096, 1'067},
        {"one byte past the frame cap", key_profile, 3'276'801, too_many_frames, 0, 0},
        {"empty", key_profile, 0, payload_outside_limit, 0, 0},
        {"past the payload limit", key_profile, 16'777'217, payload_outside_limit, 0, 0},
        {"replica limit", replica_profile, 131'072, {}, 164, 896},
        {"past the replica limit", replica_profile, 131'073, payload_outside_limit, 0, 0},
        {"empty replica", replica_profile, 0, payload_outside_limit, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& id = c.profile == key_profile ? invitation_id : replica_id;
        // Uses the kinds that encoded does not, so both kinds of each profile pass through encode
        // in this suite.
        auto frames = encode(c.profile, patterned(c.size), id,
                             c.profile == key_profile ? "envelope" : "approval");
        if (!c.error.empty()) {
            ASSERT_FALSE(frames);
            EXPECT_EQ(frames.error(), c.error);
            continue;
        }
        ASSERT_TRUE(frames) << frames.error();
        ASSERT_EQ(frames->size(), c.frames);
        EXPECT_EQ(frames->back().chunk.size(), c.last_text);
        for (std::size_t i = 0; i < frames->size(); ++i) {
            const CarrierFrame& f = (*frames)[i];
            EXPECT_EQ(f.sequence_index, i);
            EXPECT_EQ(f.frame_count, c.frames);
            EXPECT_EQ(f.payload_byte_length, c.size);
            EXPECT_EQ(f.format, format_tag(c.profile));
            EXPECT_TRUE(validate(c.profile, f));
        }
        // Decoding the frames as well shows that the cut loses nothing at the edges, for example
        // when the last chunk is a single byte.
        auto decoded = decode(c.profile, *frames);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->payload, patterned(c.size));
    }
}

TEST(CarrierEncode, DigestsAreBareLowerCaseHex) {
    const auto frames = encoded(3);
    ASSERT_EQ(frames.size(), 1u);
    // SHA-256 of the three bytes 07 8a 0d written out, no "sha256:" prefix.
    EXPECT_EQ(frames[0].payload_sha256, hash(patterned(3)));
    EXPECT_EQ(frames[0].payload_sha256.size(), 64u);
    // Ties hash to the known SHA-256 of empty input, where the comparison above shows only that
    // encode and hash agree. It is called directly because encode refuses an empty payload.
    EXPECT_EQ(hash(std::vector<std::uint8_t>{}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CarrierDecode, AcceptsFramesInAnyOrderAndOtherChunkings) {
    // Seven frames, six of 800 bytes and one of 200, so reversing the list puts the short chunk
    // first.
    Frames frames = encoded(5'000);
    std::ranges::reverse(frames);
    auto reversed = decode(key_profile, frames);
    ASSERT_TRUE(reversed) << reversed.error();
    EXPECT_EQ(reversed->payload, patterned(5'000));
    EXPECT_EQ(reversed->transfer_id, invitation_id);
    EXPECT_EQ(reversed->payload_kind, "invitation");

    // A fixed seed makes the generator produce the same sequence on each run, so a failure can be
    // repeated.
    std::mt19937 shuffle_source(49);
    std::ranges::shuffle(frames, shuffle_source);
    EXPECT_EQ(decode(key_profile, frames)->payload, patterned(5'000));

    // A sender that cut 1,000 bytes into chunks of 1 and 999 is understood too.
    const auto payload = patterned(1'000);
    // Both copies already carry the right payload length, digest and identity for 1,000 bytes; the
    // loop rewrites what belongs to the single chunk, along with the count.
    Frames odd(2, encoded(1'000).front());
    const std::vector<std::vector<std::uint8_t>> parts = {{payload.begin(), payload.begin() + 1},
                                                          {payload.begin() + 1, payload.end()}};
    for (std::size_t i = 0; i < 2; ++i) {
        odd[i].sequence_index = i;
        odd[i].frame_count = 2;
        odd[i].chunk = base64url_of(parts[i]);
        odd[i].chunk_sha256 = hash(parts[i]);
    }
    EXPECT_EQ(decode(key_profile, odd)->payload, payload);
}

TEST(CarrierDecode, RefusesTamperedCollectionsWithTheFirstFailingRule) {
    struct Case {
        const char* name;
        std::function<void(Frames&)> edit;
        std::string_view error;
    };
    // Each edit starts from three frames of 800, 800 and 400 bytes. The message shows which rule
    // fires first: a list of 4,097 is refused for its size before its count is compared, and a
    // declared count of 4 in a later frame is valid alone but disagrees with the first frame. An
    // index of 3 with a count of 3 already fails validate.
    const std::vector<Case> cases = {
        {"a frame left out", [](Frames& f) { f.pop_back(); }, collection_incomplete},
        {"an extra copy", [](Frames& f) { f.push_back(f[0]); }, collection_incomplete},
        {"one frame replaced by a copy of another", [](Frames& f) { f[2] = f[0]; },
         duplicate_frame},
        {"empty list", [](Frames& f) { f.clear(); }, collection_unbounded},
        {"4,097 frames", [](Frames& f) { f.resize(4'097, f[0]); }, collection_unbounded},
        {"padded chunk", [](Frames& f) { f[2].chunk += "="; }, encoding_invalid},
        {"standard alphabet", [](Frames& f) { f[0].chunk[0] = '+'; }, encoding_invalid},
        {"chunk of one character", [](Frames& f) { f[1].chunk = "A"; }, encoding_invalid},
        {"chunk over the text bound",
         [](Frames& f) { f[1].chunk = std::string(max_chunk_text + 1, 'A'); }, frame_invalid},
        {"chunk text of another frame", [](Frames& f) { f[1].chunk = f[0].chunk; }, chunk_mismatch},
        {"non-zero trailing bits",
         [](Frames& f) {
             // 534 characters carry 400 bytes with four spare bits; set one.
             char& last = f[2].chunk.back();
             // The last character is one of A, Q, g, w; its successor sets a spare bit.
             last = static_cast<char>(last + 1);
         },
         encoding_invalid},
        {"upper-case chunk digest",
         [](Frames& f) {
             // Upper-case hex names the same digest, but validate refuses its form before the
             // chunk is decoded, so the error is not chunk_mismatch.
             auto& d = f[1].chunk_sha256;
             std::ranges::transform(d, d.begin(),
                                    [](char c) { return static_cast<char>(std::toupper(c)); });
         },
         frame_invalid},
        {"upper-case payload digest in the reference frame",
         [](Frames& f) {
             // All frames are changed alike, so they still agree with each other and the form of
             // the digest is what fails.
             for (auto& frame : f) {
                 for (char& c : frame.payload_sha256) {
                     c = static_cast<char>(std::toupper(c));
                 }
             }
         },
         frame_invalid},
        {"another transfer id", [](Frames& f) { f[2].transfer_id = "kri_other-transfer"; },
         metadata_changed},
        {"another kind", [](Frames& f) { f[1].payload_kind = "envelope"; }, metadata_changed},
        {"another declared count in a later frame", [](Frames& f) { f[1].frame_count = 4; },
         metadata_changed},
        {"sequence index past the count", [](Frames& f) { f[1].sequence_index = 3; },
         frame_invalid},
        {"format of the other profile",
         [](Frames& f) { f[2].format = std::string(replica_enrollment_format); }, frame_invalid},
        {"declared one byte short",
         [](Frames& f) {
             // With 1,999 declared everywhere, the running total is 1,600 after two chunks and
             // 2,000 after the third, which crosses the declared length inside the loop.
             for (auto& frame : f) {
                 --frame.payload_byte_length;
             }
         },
         budget_exceeded},
        {"declared one byte long",
         [](Frames& f) {
             // With 2,001 declared, the 2,000 bytes never exceed it, so the difference shows only
             // in the final length comparison.
             for (auto& frame : f) {
                 ++frame.payload_byte_length;
             }
         },
         payload_mismatch},
        {"payload digest of other bytes",
         [](Frames& f) {
             // The new digest has the right form and is the same in each frame, so nothing fails
             // until the joined payload is hashed.
             for (auto& frame : f) {
                 frame.payload_sha256 = hash(patterned(1));
             }
         },
         payload_mismatch},
        {"a bad frame first decides before a later one",
         [](Frames& f) {
             // The second frame's text fails to decode before the third frame's format is looked
             // at, which holds only while validation and decoding go through the list together.
             f[1].chunk = "A";
             f[2].format = "x";
         },
         encoding_invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Encoded anew for each case, so one edit never reaches the next.
        Frames frames = encoded(2'000);
        c.edit(frames);
        EXPECT_EQ(decode_error(key_profile, frames), c.error);
    }
}

TEST(CarrierDecode, RefusesAnotherProfilesTransfer) {
    // Three frames are within either profile's frame limit, so these get past the size check and
    // fail on the format tag in validate.
    EXPECT_EQ(decode_error(replica_profile, encoded(2'000)), frame_invalid);
    EXPECT_EQ(decode_error(key_profile, encoded(2'000, replica_profile)), frame_invalid);
    // 257 frames are too many for the replica profile before any frame is looked at.
    EXPECT_EQ(decode_error(replica_profile, encoded(257 * 800)), collection_unbounded);
}

TEST(CarrierIdentity, TransferIdsAndKindsFollowTheProfile) {
    struct Case {
        CarrierProfile profile;
        std::string id;
        std::string kind;
        bool accepted;
    };
    // The first four rows test the length limits: 4 + 8 = 12 and 4 + 252 = 256 characters are
    // accepted, one fewer or one more is not. The krt_ id with "invitation" shows that the prefix
    // does not decide the kind.
    const std::vector<Case> cases = {
        {key_profile, "kri_12345678", "invitation", true},
        {key_profile, "kri_1234567", "invitation", false},
        {key_profile, "krt_" + std::string(252, 'a'), "envelope", true},
        {key_profile, "krt_" + std::string(253, 'a'), "envelope", false},
        {key_profile, "krt_abc_DEF-123", "invitation", true},
        {key_profile, "kri_1234.5678", "invitation", false},
        {key_profile, "krx_12345678", "invitation", false},
        {key_profile, "kri_12345678", "Invitation", false},
        {key_profile, "kri_12345678", "approval", false},
        {replica_profile, replica_id, "approval", true},
        {replica_profile, replica_id, "candidate", true},
        {replica_profile, "rpcf_0123456789ABCDEF0123456789abcdef", "approval", false},
        {replica_profile, replica_id + "0", "approval", false},
        {replica_profile, replica_id, "invitation", false},
        {replica_profile, "kri_12345678", "candidate", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + " " + c.kind);
        EXPECT_EQ(identity(c.profile, c.id, c.kind), c.accepted);
        // Ten bytes are within both profiles' bounds, so only the identity check can make encode
        // refuse, and it must agree with identity.
        auto frames = encode(c.profile, patterned(10), c.id, c.kind);
        EXPECT_EQ(frames.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(frames.error(), identity_invalid);
        }
    }
}

TEST(CarrierFrameList, ReadsObjectsOrNineValueArraysAndNothingLooser) {
    // 900 bytes make two frames, so the list forms are tested with more than one element.
    const Frames frames = encoded(900);
    const std::string text = write_frame_list_text(frames).value();
    EXPECT_TRUE(text.starts_with(
        R"([{"format":"corvanthel-lantrove-key-replication-frame-v1","transferId":)"));
    EXPECT_EQ(read_frame_list_text(text).value(), frames);
    EXPECT_EQ(read_frame_list_text(" \n" + text + "\r\n\t ").value(), frames);

    json::Value arrays = json::Value::array();
    for (const CarrierFrame& f : frames) {
        // Values stand in the order in which frame_record declares its fields; in this form
        // position alone says which is which.
        arrays.push_back({f.format, f.transfer_id, f.payload_kind, f.sequence_index, f.frame_count,
                          f.payload_byte_length, f.payload_sha256, f.chunk_sha256, f.chunk});
    }
    EXPECT_EQ(read_frame_list(arrays).value(), frames);

    const json::Value object = json::Value::parse(text)[0];
    struct Case {
        const char* name;
        std::function<void(json::Value&)> edit;
    };
    // Each edit breaks one thing in a good frame. Numbers must be whole, not negative and not
    // written as text, with no conversion attempted.
    const std::vector<Case> refused = {
        {"extra member", [](json::Value& f) { f["extra"] = 1; }},
        {"missing chunk digest", [](json::Value& f) { f.erase("chunkSha256"); }},
        {"negative index", [](json::Value& f) { f["sequenceIndex"] = -1; }},
        {"fractional count", [](json::Value& f) { f["frameCount"] = 1.5; }},
        {"count as text", [](json::Value& f) { f["frameCount"] = "1"; }},
        {"not an object", [](json::Value& f) { f = "frame"; }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        json::Value edited = object;
        c.edit(edited);
        EXPECT_FALSE(read_frame_list(json::Value::array({edited})));
    }
    json::Value eight = arrays[0];
    // Index 8 is the ninth and last value, the chunk; an array must hold exactly nine, so eight
    // and ten are both refused.
    eight.erase(8);
    json::Value ten = arrays[0];
    ten.push_back("x");
    EXPECT_FALSE(read_frame_list(json::Value::array({eight})));
    EXPECT_FALSE(read_frame_list(json::Value::array({ten})));
    // A good frame by itself is refused too, because the reader expects a list even for one frame.
    EXPECT_FALSE(read_frame_list(object));

    const std::string repeated = R"([{"format":"a","format":"b"}])";
    EXPECT_FALSE(read_frame_list_text(repeated));
    EXPECT_FALSE(read_frame_list_text(text + "x"));
}

} // namespace
} // namespace corvanthel::carrier
