/*
 * Checks how receipt trust, a small JSON map from key IDs to base64 public keys, is read, parsed,
 * pinned and upgraded. A bounded reader applies the path, file type, size, mode and owner rules,
 * and the parser turns the text into 32-byte keys. The bundled read joins those two steps, and
 * verification adds a digest pin over the exact text. The transition test covers which release and
 * digest may follow an installed one. Refusals are compared by their full texts, which tell the
 * failing stage apart.
 */
#include "corvanthel/installation_integrity/receipt_trust.hpp"

#include "integrity_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace corvanthel::receipt_trust {
namespace {

namespace fs = std::filesystem;
using corvanthel::testing::fresh_public_key_text;
using corvanthel::testing::sha256_hex_of;

// 32 bytes of 0x01 in canonical padded base64.
const std::string key_a = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

// Writes the members in the order given and escapes nothing, so IDs and values must not contain
// quotes or backslashes. A vector, unlike a map, would also keep repeated IDs.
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

class PublicTrustRead : public corvanthel::testing::TempFolderTest {};

TEST_F(PublicTrustRead, SizeBoundsAndRoundTrip) {
    fs::path path = root_ / "trust.json";
    // A brace followed by spaces is not valid JSON, so success here shows that this reader checks
    // the size and leaves parsing to others. The bound is inclusive, as one more space is refused.
    std::string exact(public_trust_max_bytes, ' ');
    exact.front() = '{';
    put(path, exact, 0644);
    auto read = read_bounded_public_trust(path);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, exact);

    put(path, exact + " ", 0644);
    EXPECT_EQ(read_bounded_public_trust(path).error(),
              "public trust resource exceeds its size bound");
    put(path, "", 0644);
    EXPECT_EQ(read_bounded_public_trust(path).error(),
              "public trust resource exceeds its size bound");
}

TEST_F(PublicTrustRead, Refusals) {
    fs::path file = root_ / "trust.json";
    put(file, "{}", 0644);
    EXPECT_EQ(read_bounded_public_trust("trust.json").error(),
              "receipt trust path must be absolute");
    EXPECT_EQ(read_bounded_public_trust(root_ / "missing.json").error(),
              "receipt trust resource is unavailable");

    fs::create_symlink(file, root_ / "link.json");
    EXPECT_EQ(read_bounded_public_trust(root_ / "link.json").error(),
              "receipt trust resource is unavailable");

    fs::create_directory(root_ / "folder");
    EXPECT_EQ(read_bounded_public_trust(root_ / "folder").error(),
              "public trust resource is not a regular file");
    // Opening a FIFO for reading normally blocks until a writer appears. There is none here, so
    // the reader must reach its file type check without waiting, or this test would hang.
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_bounded_public_trust(root_ / "fifo").error(),
              "public trust resource is not a regular file");

    // Each mode sets a write bit for group or others: 0664 for group, 0646 and 0602 for others.
    // Reading by everyone is allowed, as 0444 shows below, because the contents are public.
    for (mode_t mode : {0664, 0646, 0602}) {
        put(file, "{}", mode);
        EXPECT_EQ(read_bounded_public_trust(file).error(),
                  "receipt trust resource permissions are unsafe")
            << std::oct << mode;
    }
    put(file, "{}", 0444);
    EXPECT_TRUE(read_bounded_public_trust(file));
}

TEST_F(PublicTrustRead, OwnerMustBeRootOrTheEffectiveUser) {
    if (!running_as_root()) {
        GTEST_SKIP() << "changing a file's owner needs root";
    }
    fs::path file = root_ / "trust.json";
    put(file, "{}", 0644);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_bounded_public_trust(file).error(),
              "receipt trust resource permissions are unsafe");
    // Root is also the effective user here, so this owner meets both halves of the rule at once.
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    EXPECT_TRUE(read_bounded_public_trust(file));
}

TEST(ReceiptTrustParse, AcceptsABoundedMapOfCanonicalKeys) {
    std::vector<std::pair<std::string, std::string>> members;
    for (int i = 0; i < 16; ++i) {
        // The first key has known bytes, so its decoded value can be compared; the others are
        // freshly generated.
        members.emplace_back("key-" + std::to_string(i), i == 0 ? key_a : fresh_public_key_text());
    }
    // Tries the longest accepted ID, 128 characters, and then the punctuation an ID may contain.
    // The refusal table covers 129 characters, a slash, a space and an empty ID.
    members[1].first = std::string(128, 'k');
    members[2].first = "Az09-.:_";
    auto keys = parse_public_verification_keys(map_of(members));
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(keys->size(), 16u);
    TrustKey ones;
    ones.fill(1);
    EXPECT_EQ(keys->at("key-0"), ones);
    // White space around the object is fine.
    EXPECT_TRUE(parse_public_verification_keys(" \n{\"a\":\"" + key_a + "\"}\n "));
}

TEST(ReceiptTrustParse, RefusalTexts) {
    std::vector<std::pair<std::string, std::string>> seventeen;
    for (int i = 0; i < 17; ++i) {
        seventeen.emplace_back("k" + std::to_string(i), key_a);
    }
    // Padding hides the difference in size: 31, 32 and 33 bytes all take 44 base64 characters,
    // with two, one and no padding signs. The length must therefore be checked after decoding.
    const std::string key31 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==";
    const std::string key33 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB";
    // Shape errors, including a repeated ID and a seventeenth member, share the map text; an empty
    // map, a bad ID and a bad key have their own. In the noncanonical case the last digit changes
    // from E (000100) to F (000101). Only the top four bits carry data there, so both decode to
    // the same 32 bytes, but the unused bits must be zero.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "Vidudovu receipt trust exceeds its size bound"},
        {std::string(16385, ' '), "Vidudovu receipt trust exceeds its size bound"},
        {"[]", "invalid Vidudovu receipt trust map"},
        {"\"a\"", "invalid Vidudovu receipt trust map"},
        {"{\"a\":1}", "invalid Vidudovu receipt trust map"},
        {"{\"a\":{\"b\":\"c\"}}", "invalid Vidudovu receipt trust map"},
        {"{\"a\":\"" + key_a + "\",\"a\":\"" + key_a + "\"}", "invalid Vidudovu receipt trust map"},
        {map_of(seventeen), "invalid Vidudovu receipt trust map"},
        {"{\"a\":\"" + key_a + "\"} x", "invalid Vidudovu receipt trust map"},
        {"{\"a\":\"" + key_a + "\"", "invalid Vidudovu receipt trust map"},
        {"{}", "Vidudovu receipt trust is empty"},
        {map_of({{std::string(129, 'k'), key_a}}), "invalid Vidudovu receipt trust key ID"},
        {map_of({{"a/b", key_a}}), "invalid Vidudovu receipt trust key ID"},
        {map_of({{"a b", key_a}}), "invalid Vidudovu receipt trust key ID"},
        {map_of({{"", key_a}}), "invalid Vidudovu receipt trust key ID"},
        {map_of({{"a", "not base64!"}}), "invalid Vidudovu receipt trust key"},
        {map_of({{"a", key_a.substr(0, 43)}}), "invalid Vidudovu receipt trust key"},
        {map_of({{"a", key_a.substr(0, 42) + "F="}}), "noncanonical Vidudovu receipt trust key"},
        {map_of({{"a", key31}}), "Vidudovu receipt trust key must be 32 bytes"},
        {map_of({{"a", key33}}), "Vidudovu receipt trust key must be 32 bytes"},
    };
    for (const Case& c : cases) {
        auto keys = parse_public_verification_keys(c.text);
        // Stops the test on an unexpected success, because error() may not be called on a result
        // that holds a value.
        ASSERT_FALSE(keys) << c.text;
        EXPECT_EQ(keys.error(), c.message) << c.text.substr(0, 80);
    }
}

class BundledReceiptTrust : public corvanthel::testing::TempFolderTest {};

TEST_F(BundledReceiptTrust, ReturnsTheExactBytesOrPrefixesTheParseText) {
    fs::path file = root_ / std::string(receipt_trust_file_name);
    // The leading space and final newline are there to show that the file's bytes come back as
    // stored, not rebuilt from the parsed map. Parse errors gain a prefix, while the reader's own
    // errors, such as the one for mode 0666, pass through unchanged.
    std::string text = " {\"vidudovu-1\":\"" + key_a + "\"}\n";
    put(file, text, 0644);
    auto bytes = read_bundled_receipt_trust(file);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, text);

    put(file, map_of({{"a", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=="}}), 0644);
    EXPECT_EQ(read_bundled_receipt_trust(file).error(),
              "Vidudovu receipt trust: Vidudovu receipt trust key must be 32 bytes");
    put(file, "{}", 0644);
    EXPECT_EQ(read_bundled_receipt_trust(file).error(),
              "Vidudovu receipt trust: Vidudovu receipt trust is empty");
    put(file, "{}", 0666);
    EXPECT_EQ(read_bundled_receipt_trust(file).error(),
              "receipt trust resource permissions are unsafe");
}

TEST(ReceiptTrustVerify, PinMustBeTheExactLowerCaseDigest) {
    std::string text = map_of({{"v", key_a}});
    std::string pin = sha256_hex_of(text);
    auto keys = verify_vidudovu_receipt_trust(text, pin);
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(keys->size(), 1u);

    std::string upper = pin;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Tries the right digest in upper case, one cut to 63 digits, a well-formed but wrong one, and
    // an empty pin; an empty pin does not switch the check off.
    for (const std::string& bad : {upper, pin.substr(1), std::string(64, '0'), std::string()}) {
        EXPECT_EQ(verify_vidudovu_receipt_trust(text, bad).error(),
                  "Vidudovu receipt trust does not match the installed release");
    }
    // The pin matches here, so the refusal comes from parsing: a correct digest does not excuse an
    // empty map.
    EXPECT_EQ(verify_vidudovu_receipt_trust("{}", sha256_hex_of("{}")).error(),
              "Vidudovu receipt trust: Vidudovu receipt trust is empty");
}

TEST(ReceiptTrustTransition, Rules) {
    const std::string a(64, 'a'), b(64, 'b'), upper(64, 'A');
    using Opt = std::optional<std::string_view>;
    // With nothing installed, a digest must be absent too and the candidate must be at least 1.
    // From release 5, release 4 is refused and 6 may bring a new digest, while 5 is accepted only
    // with the digest already installed. An installed release without a digest can therefore move
    // to 6 but cannot confirm 5. Malformed digests and an installed release of 0 are refused even
    // when the candidate is newer.
    struct Case {
        std::optional<std::uint64_t> installed;
        Opt installed_digest;
        std::uint64_t candidate;
        std::string candidate_digest;
        bool accepted;
    } cases[] = {
        {std::nullopt, std::nullopt, 1, a, true},
        {std::nullopt, Opt(a), 1, a, false},
        {std::nullopt, std::nullopt, 0, a, false},
        {std::nullopt, std::nullopt, 1, upper, false},
        {0, std::nullopt, 1, a, false},
        {5, Opt(upper), 6, a, false},
        {5, Opt(a), 4, a, false},
        {5, Opt(a), 6, b, true},
        {5, std::nullopt, 6, b, true},
        {5, Opt(a), 5, a, true},
        {5, Opt(a), 5, b, false},
        {5, std::nullopt, 5, a, false},
    };
    for (const Case& c : cases) {
        auto r = validate_receipt_trust_transition(c.installed, c.installed_digest, c.candidate,
                                                   c.candidate_digest);
        EXPECT_EQ(r.has_value(), c.accepted) << c.candidate;
        if (!r) {
            EXPECT_EQ(r.error(), "Vidudovu receipt trust requires a newer exact release");
        }
    }
}

TEST(BundleResources, FolderBesideTheExecutablesFolder) {
    // The executable's name and its MacOS folder are dropped, and Resources is added to the
    // Contents folder that remains.
    EXPECT_EQ(
        bundle_resources_folder("/opt/Corvanthel.app/Contents/MacOS/corvanthel-desktop-corvanthel"),
        fs::path("/opt/Corvanthel.app/Contents/Resources"));
}

} // namespace
} // namespace corvanthel::receipt_trust
