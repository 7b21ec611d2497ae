/*
 * Checks the JSON reading and text decoding beneath replica enrollment, mostly by placing inputs
 * on both sides of a limit. read_unique_json is tested for its container limits, number range and
 * messages, and parse for tighter bounds on a whole document. canonical and digest are tied
 * together by hashing the canonical text. The remaining tests cover base64, identifiers, keys and
 * origins, with small DER builders producing RSA keys for the recipient cases.
 */
#include "corvanthel/replica_enrollment/replica_json.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "presence_assertions.hpp"
#include "replica_scenario.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanthel {
namespace {

using json::Value;
using Bytes = std::vector<std::uint8_t>;

// Joins the copies with commas and no outer brackets: "0" three times gives 0,0,0.
std::string repeated(std::string_view item, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += (i ? "," : "") + std::string(item);
    }
    return out;
}

// Numbers the keys so that they differ, k0, k1 and so on; a refusal at 65 keys is then due to the
// count and not to a duplicate.
std::string object_of(std::size_t keys) {
    std::string out = "{";
    for (std::size_t i = 0; i < keys; ++i) {
        out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    }
    return out + "}";
}

// Depth counts the arrays around the scalar: 2 gives [[1]].
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

TEST(UniqueJson, LimitsAndNumbersWithTheirMessages) {
    struct Case {
        std::string text;
        std::string error; // empty: read
    };
    // Positions show when a limit strikes. Thirty-three zeros and 32 commas fill columns 2 to 66,
    // so column 67 is the closing bracket; likewise column 13 is the brace after the second "a":1.
    // Integers reach 2^53 - 1 either way. 2^64 - 1 is still read as an integer and called unsafe,
    // while one more no longer fits 64 bits and is reported as floating point, as is -0.
    const Case cases[] = {
        {"[" + repeated("0", 32) + "]", ""},
        {"[" + repeated("0", 33) + "]", "array limit at line 1 column 67"},
        {object_of(64), ""},
        {object_of(65), "duplicate key or object limit"},
        {R"({"a":1,"a":1})", "duplicate key or object limit at line 1 column 13"},
        {"9007199254740991", ""},
        {"-9007199254740991", ""},
        {"9007199254740992", "unsafe integer at line 1 column 1"},
        {"-9007199254740992", "unsafe integer"},
        {"18446744073709551615", "unsafe integer"},
        {"18446744073709551616", "invalid type: floating point `18446744073709551616`, expected "
                                 "bounded JSON at line 1 column 1"},
        {"1.0", "invalid type: floating point `1.0`, expected bounded JSON"},
        {"1e2", "expected bounded JSON"},
        {"-0", "invalid type: floating point `-0`, expected bounded JSON"},
        {"[1]\n x", "trailing characters at line 2 column 2"},
        {R"("a\u0000b")", ""},
        {"\"a\x01\"", "control character"},
        {R"("\ud800")", "hex escape"},
        {R"("\udc00")", "lone surrogate"},
        {"\"\xff\"", "invalid unicode"},
        {nested_arrays(127), ""},
        {nested_arrays(128), "recursion limit"},
    };
    for (const Case& c : cases) {
        auto value = replica::read_unique_json(c.text);
        if (c.error.empty()) {
            // The streamed part is evaluated just when the check fails, so error() is not called
            // on a value that was read.
            EXPECT_TRUE(value) << c.text.substr(0, 40) << ": " << value.error().message;
        } else {
            ASSERT_FALSE(value) << c.text.substr(0, 40);
            // Matches a part of the message, so a case may leave out the position.
            EXPECT_NE(value.error().message.find(c.error), std::string::npos)
                << value.error().message;
        }
    }
    // A repeated key is refused after its value is read, whatever the values.
    EXPECT_FALSE(replica::read_unique_json(R"({"a":[1],"a":[1]})"));
}

TEST(ReplicaParse, BoundsOnSizeDepthAndCount) {
    // One digit and limit - 1 spaces make exactly the limit, showing that trailing whitespace
    // counts toward the size.
    const std::string padded = "1" + std::string(replica::document_limit - 1, ' ');
    struct Case {
        std::string name;
        std::string text;
        bool parsed;
    };
    // The root, 31 arrays of 15 zeros (16 values each) and one more array.
    const std::string blocks = "[" + repeated("[" + repeated("0", 15) + "]", 31) + ",";
    // The last array adds itself and 14 zeros: 497 + 15 = 512. The root then holds 32 items, the
    // most an array may have in the test above, so the total is what the next text exceeds.
    const std::string five_hundred_twelve = blocks + "[" + repeated("0", 14) + "]]";
    // One more zero makes 513 values without lengthening the root.
    const std::string five_hundred_thirteen = blocks + "[" + repeated("0", 15) + "]]";
    const Case cases[] = {
        {"exactly the size limit", padded, true},
        {"one byte of whitespace more", padded + " ", false},
        {"a scalar inside 10 arrays", nested_arrays(10), true},
        {"a scalar inside 11 arrays", nested_arrays(11), false},
        {"512 values", five_hundred_twelve, true},
        {"513 values", five_hundred_thirteen, false},
        {"a second value", "{} {}", false},
        {"a duplicate key", R"({"a":1,"a":2})", false},
    };
    for (const Case& c : cases) {
        auto value = replica::parse(c.text);
        EXPECT_EQ(value.has_value(), c.parsed) << c.name;
        if (!value) {
            // Whichever bound is broken, parse reports this one error kind.
            EXPECT_EQ(value.error().kind(), DesktopCoreError::Kind::InvalidSigningIntent);
        }
    }
}

TEST(ReplicaParse, ExactKeySets) {
    const Value object{{"a", 1}, {"b", 2}};
    EXPECT_TRUE(replica::exact(object, {"a", "b"}));
    EXPECT_FALSE(replica::exact(object, {"a"}));
    EXPECT_FALSE(replica::exact(object, {"a", "b", "c"}));
    // Same number of keys but another name, so comparing sizes would not be enough.
    EXPECT_FALSE(replica::exact(object, {"a", "c"}));
    // An array of two items is refused although its size matches the two names.
    EXPECT_FALSE(replica::exact(Value::array({1, 2}), {"a", "b"}));
}

TEST(ReplicaCanonical, SortedCompactAndItsDigest) {
    // Keys go in as b, a and must come out as a, b. The string mixes characters that are escaped,
    // the newline and 0x01, with ones that stay as they are: the slash, 0x7f and the two UTF-8
    // bytes.
    const Value value{{"b", 1}, {"a", {true, nullptr, "line\nfeed/\x7f\xc3\xa9\x01"}}};
    const std::string text = replica::canonical(value);
    EXPECT_EQ(text, "{\"a\":[true,null,\"line\\nfeed/\x7f\xc3\xa9\\u0001\"],\"b\":1}");
    EXPECT_EQ(replica::digest(value), sha256_hex(text));
    // A literal hash pins the digest of {} independently of sha256_hex, which the check above uses
    // on both sides of the argument.
    EXPECT_EQ(replica::digest(Value::object()),
              "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(ReplicaEncodings, Base64TextForms) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    };
    // Decoding accepts one spelling per value. In "QQ==" the second Q leaves four spare bits at
    // zero; in "QR==" the R sets one of them, so it is refused. Missing padding, the URL alphabet
    // and inner spaces fail too. Empty text is valid and gives no bytes. 8192 characters decode to
    // 8192 / 4 * 3 = 6144 bytes, and four more exceed the limit.
    const Case cases[] = {
        {"QQ==", Bytes{0x41}},
        {"QQ", std::nullopt},
        {"QR==", std::nullopt},
        {"-_8=", std::nullopt},
        {"QQ ==", std::nullopt},
        {"", Bytes{}},
        {std::string(8192, 'A'), Bytes(6144, 0)},
        {std::string(8192, 'A') + "AAAA", std::nullopt},
    };
    for (const Case& c : cases) {
        auto decoded = replica::bytes(c.text);
        // Has to stop the test on a mismatch, because the comparison below dereferences both
        // sides.
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text.substr(0, 12);
        if (decoded) {
            EXPECT_EQ(*decoded, *c.bytes);
        }
    }
    // 8193 characters are refused before decoding, even when they would decode.
    EXPECT_FALSE(replica::bytes(std::string(8193, 'A')));
}

TEST(ReplicaEncodings, IdentifiersAndKeys) {
    // An identifier has 1 to 128 characters, and punctuation may come first.
    EXPECT_TRUE(replica::identifier("a"));
    EXPECT_TRUE(replica::identifier(std::string(128, 'z')));
    EXPECT_TRUE(replica::identifier("-a.b:c_"));
    EXPECT_FALSE(replica::identifier(""));
    EXPECT_FALSE(replica::identifier(std::string(129, 'z')));
    EXPECT_FALSE(replica::identifier("a b"));

    std::array<std::uint8_t, 32> scalar{};
    // A fixed scalar gives the same key on each run, so the altered points below are the same too.
    scalar.fill(0x33);
    const auto key = *crypto::p256_private_key_from_scalar(scalar);
    const auto point = *crypto::p256_public_key(key);
    const std::string good = testing::p256_key_text(key);
    // The uncompressed point is 65 bytes: 0x04, 32 of x and 32 of y. Taking 33 keeps the prefix
    // and x, and the prefix then becomes 0x02, a well-formed compressed key that is still refused.
    Bytes compressed(point.begin(), point.begin() + 33);
    compressed[0] = 0x02;
    Bytes not_uncompressed(point.begin(), point.end());
    not_uncompressed[0] = 0x05;
    Bytes off_curve(point.begin(), point.end());
    // Byte 64 is the last of y; flipping its low bit moves y by one while x stays, so the point
    // leaves the curve.
    off_curve[64] ^= 0x01;
    struct Case {
        std::string text;
        bool valid;
    };
    const Case controllers[] = {
        {good, true},
        {"P256:X963:" + good.substr(10), false},
        {"p256:x963:" + encoding::base64_encode(compressed), false},
        {"p256:x963:" + encoding::base64_encode(not_uncompressed), false},
        {"p256:x963:" + encoding::base64_encode(off_curve), false},
        {"p256:x963:", false},
    };
    for (const Case& c : controllers) {
        EXPECT_EQ(replica::controller(c.text).has_value(), c.valid) << c.text;
    }

    const auto ed = *crypto::ed25519_generate();
    Bytes not_a_point(32, 0);
    not_a_point[0] = 2; // y = 2 has no x on the curve
    // ed_key checks the length and that the bytes decode to a point, no more. It accepts the
    // identity, so a caller that must refuse small-order keys, as assertion verification does,
    // needs a check of its own.
    const Case ed_keys[] = {
        {encoding::base64_encode(ed.public_key()), true},
        {encoding::base64_encode(Bytes(31, 1)), false},
        {encoding::base64_encode(Bytes(33, 1)), false},
        {encoding::base64_encode(not_a_point), false},
        // The identity point is of small order, and still a point.
        {encoding::base64_encode(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         true},
    };
    for (const Case& c : ed_keys) {
        EXPECT_EQ(replica::ed_key(c.text).has_value(), c.valid) << c.text;
    }
}

TEST(ReplicaEncodings, Origins) {
    struct Case {
        std::string text;
        bool valid;
    };
    // An origin must already be in canonical form: lower case, no trailing slash and no default
    // port 443, though 8443 is kept. Digits are fine in "c9" but not in the last label, which also
    // needs more than one letter. IP addresses, single-label hosts and local names are refused, as
    // is a 64-character label, one over the DNS limit of 63.
    const Case cases[] = {
        {"https://hub.example.com", true},
        {"https://hub.example.com:8443", true},
        {"https://a-b.c9.example", true},
        {"https://hub.example.com/", false},
        {"https://hub.example.com/path", false},
        {"https://hub.example.com:443", false},
        {"https://Hub.example.com", false},
        {"https://user@hub.example.com", false},
        {"https://127.0.0.1", false},
        {"https://hub", false},
        {"https://hub.e", false},
        {"https://hub.ex4mple", false},
        {"https://hub.localhost", false},
        {"https://hub.internal", false},
        {"https://hub.local", false},
        {"https://-hub.example", false},
        {"https://hub-.example", false},
        {"http://hub.example.com", false},
        {"https://hub.example.com?q", false},
        {"https://" + std::string(64, 'a') + ".example", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replica::origin(c.text).has_value(), c.valid) << c.text;
    }
}

// DER pieces to build RSA keys that differ from a good one in one respect.
Bytes der(std::uint8_t tag, const Bytes& content) {
    // DER wants the shortest length form: one byte below 0x80, then 0x81 and one byte, then 0x82
    // and two. Content of 257 bytes gets 82 01 01. Two bytes are the most written here, so content
    // must stay below 65536 bytes.
    Bytes out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else if (content.size() < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(content.size())});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(content.size() >> 8),
                               static_cast<std::uint8_t>(content.size())});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
Bytes integer(Bytes magnitude) {
    // DER integers are signed, so a set top bit needs a leading zero to stay positive: 256 bytes
    // of 0xC5 become 257. The magnitude must not be empty, since its first byte is read.
    if (magnitude[0] & 0x80) {
        magnitude.insert(magnitude.begin(), 0);
    }
    return der(0x02, magnitude);
}
// Wraps modulus and exponent as a public key beside its algorithm. Without parameters the field is
// left out, which differs from passing an encoded NULL; trailing bytes go after the outer
// sequence, outside its length.
std::string spki(const Bytes& modulus, const Bytes& exponent, std::optional<Bytes> parameters,
                 const Bytes& trailing = {}) {
    const Bytes oid = der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01});
    const Bytes algorithm = der(0x30, parameters ? cat({oid, *parameters}) : oid);
    const Bytes key = der(0x30, cat({integer(modulus), integer(exponent)}));
    // The content of a bit string starts with its number of unused bits, zero here because the key
    // fills whole bytes.
    const Bytes bits = der(0x03, cat({Bytes{0}, key}));
    return encoding::base64_encode(cat({der(0x30, cat({algorithm, bits})), trailing}));
}

TEST(ReplicaEncodings, RecipientKeys) {
    // 0xC5 has its top and lowest bits set, so 256 of them form an odd number of exactly 2048
    // bits.
    Bytes modulus(256, 0xC5);
    const Bytes f4{0x01, 0x00, 0x01};
    const Bytes null{0x05, 0x00};
    Bytes even = modulus;
    even.back() = 0xC4;
    Bytes short_by_a_bit = modulus;
    // 0x45 clears the top bit: still 256 bytes, but 2047 bits, so a check on the byte count would
    // miss it.
    short_by_a_bit[0] = 0x45;
    const auto p256 = *crypto::p256_public_key(*crypto::p256_generate());
    // A well-formed key of another algorithm, so its refusal rests on the key type and not on
    // broken DER.
    const Bytes p256_spki = *crypto::p256_public_key_to_spki(p256);
    struct Case {
        std::string name;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"a generated 2048-bit key", test::replica_recipient_spki, true},
        {"2048 bits built here", spki(modulus, f4, null), true},
        {"3072 bits", spki(Bytes(384, 0xC5), f4, null), true},
        {"4096 bits", spki(Bytes(512, 0xC5), f4, null), true},
        {"1024 bits", spki(Bytes(128, 0xC5), f4, null), false},
        {"2047 bits", spki(short_by_a_bit, f4, null), false},
        {"an even modulus", spki(even, f4, null), false},
        {"exponent 3", spki(modulus, {0x03}, null), false},
        {"no parameters", spki(modulus, f4, std::nullopt), false},
        {"parameters other than NULL", spki(modulus, f4, der(0x04, {})), false},
        {"one trailing byte", spki(modulus, f4, null, {0x00}), false},
        {"a P-256 key", encoding::base64_encode(p256_spki), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replica::recipient(c.text).has_value(), c.valid) << c.name;
    }
}

} // namespace
} // namespace corvanthel
