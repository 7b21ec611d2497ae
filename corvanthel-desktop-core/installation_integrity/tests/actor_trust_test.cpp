/*
 * Exercises the actor key map through its parser, its pin check and its bundled-file reader. The
 * maps are built as raw JSON text from freshly generated keys, so the tests compare relations
 * between keys and not fixed values. A rule runs through the cases: each runtime id must appear
 * twice, bare and with the actor-runtime: prefix, both times with the same key.
 */
#include "corvanthel/installation_integrity/actor_trust.hpp"

#include "integrity_fixture.hpp"

#include <gtest/gtest.h>

namespace corvanthel::actor_trust {
namespace {

namespace fs = std::filesystem;
using corvanthel::testing::fresh_public_key_text;
using corvanthel::testing::sha256_hex_of;

// Nothing is escaped, so ids and values must not hold quotes or backslashes. Member order is kept
// as given.
std::string map_of(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) {
            text += ",";
        }
        text += "\"" + members[i].first + "\":\"" + members[i].second + "\"";
    }
    return text + "}";
}

const std::string pairs_message = "Actor verification keys require exact runtime/key-ID pairs";

TEST(ActorTrustParse, PairsGiveBothIdsOneKey) {
    std::string k1 = fresh_public_key_text(), k2 = fresh_public_key_text();
    // The second pair lists its bare id first, showing that the order of the two halves does not
    // matter.
    auto keys = parse_actor_trust(
        map_of({{"actor-runtime:rt-1", k1}, {"rt-1", k1}, {"2nd", k2}, {"actor-runtime:2nd", k2}}));
    ASSERT_TRUE(keys) << keys.error();
    ASSERT_EQ(keys->size(), 4u);
    EXPECT_EQ(keys->at("rt-1"), keys->at("actor-runtime:rt-1"));
    EXPECT_EQ(keys->at("rt-1").size(), 32u);
    EXPECT_NE(keys->at("rt-1"), keys->at("2nd"));
}

TEST(ActorTrustParse, BrokenPairsAreRefused) {
    std::string k1 = fresh_public_key_text(), k2 = fresh_public_key_text();
    // In turn: either half alone, two different keys for one pair, an empty runtime id, a runtime
    // id that itself carries the prefix, a runtime id starting with a dash, and a complete pair
    // beside a lone member.
    std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
        {{"rt", k1}},
        {{"actor-runtime:rt", k1}},
        {{"rt", k1}, {"actor-runtime:rt", k2}},
        {{"actor-runtime:", k1}},
        {{"actor-runtime:actor-runtime:rt", k1}, {"actor-runtime:rt", k1}},
        {{"-rt", k1}, {"actor-runtime:-rt", k1}},
        {{"rt", k1}, {"actor-runtime:rt", k1}, {"other", k1}},
    };
    for (const auto& members : cases) {
        auto keys = parse_actor_trust(map_of(members));
        ASSERT_FALSE(keys) << map_of(members);
        EXPECT_EQ(keys.error(), pairs_message) << map_of(members);
    }
    // An empty map or undecodable key text fails as a bad map, before pairing comes into question.
    EXPECT_EQ(parse_actor_trust("{}").error(), "invalid bounded Actor verification-key map");
    EXPECT_EQ(parse_actor_trust(map_of({{"rt", "short"}})).error(),
              "invalid bounded Actor verification-key map");
}

TEST(ActorTrustVerify, PinThenParse) {
    std::string k = fresh_public_key_text();
    std::string text = map_of({{"rt", k}, {"actor-runtime:rt", k}});
    std::string pin = sha256_hex_of(text);
    ASSERT_TRUE(verify_actor_trust(text, pin));
    std::string upper = pin;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // A pin in upper case, one of 63 characters and the digest of other text share one message.
    for (const std::string& bad : {upper, pin.substr(0, 63), sha256_hex_of("x")}) {
        EXPECT_EQ(verify_actor_trust(text, bad).error(),
                  "Actor verification keys do not match the installed release");
    }
    // The pin matches here, so the pairing error shows that content is still checked after the
    // digest.
    std::string unpaired = map_of({{"rt", k}});
    EXPECT_EQ(verify_actor_trust(unpaired, sha256_hex_of(unpaired)).error(), pairs_message);
}

class BundledActorTrust : public corvanthel::testing::TempFolderTest {};

TEST_F(BundledActorTrust, ReadsExactBytesAndHidesReadFailures) {
    std::string k = fresh_public_key_text();
    // The trailing newline would be lost if the reader returned re-serialised JSON instead of the
    // bytes it read.
    std::string text = map_of({{"rt", k}, {"actor-runtime:rt", k}}) + "\n";
    fs::path file = root_ / std::string(actor_trust_file_name);
    put(file, text, 0644);
    auto bytes = read_bundled_actor_trust(file);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, text);

    const std::string hidden = "Actor verification-key resource is missing, unsafe or oversized";
    fs::create_symlink(file, root_ / "link.json");
    EXPECT_EQ(read_bundled_actor_trust(root_ / "link.json").error(), hidden);
    EXPECT_EQ(read_bundled_actor_trust(root_ / "missing.json").error(), hidden);
    // 16385 is one byte more than 16384, and the file is refused for its size with the same
    // message as a missing one.
    put(root_ / "big.json", std::string(16385, ' '), 0644);
    EXPECT_EQ(read_bundled_actor_trust(root_ / "big.json").error(), hidden);
    put(root_ / "open.json", text, 0666);
    EXPECT_EQ(read_bundled_actor_trust(root_ / "open.json").error(), hidden);

    // A readable file with bad content keeps the parser's own message; the shared one covers
    // failures to read.
    put(file, map_of({{"rt", k}}), 0644);
    EXPECT_EQ(read_bundled_actor_trust(file).error(), pairs_message);
}

} // namespace
} // namespace corvanthel::actor_trust
