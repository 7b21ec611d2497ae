/*
 * Pins the limits, the order of checks and the fixed error texts for contact identifiers, scopes,
 * point lists and origins, then canonical JSON, domain digests and the record readers. The tests
 * are mainly tables: a row holds an input and the expected outcome, and an empty expected error
 * means success. Where an input breaks two rules, the expected text shows which check comes first.
 * The two record tests at the end read the same shapes through two families of readers, which
 * differ in how they report an array that is too long.
 */
#include "corvanthel/contact_points/contact_model.hpp"

#include "contact_fixture.hpp"
#include "corvanthel/contact_points/contact_codecs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanthel::contact_points {
namespace {

using test::ContactScene;

// The texts are spelled out here instead of being taken from the module, so a change of wording
// there shows up as a failing test.
const std::string bounded = "A bounded contact identifier is required.";
const std::string scope_text = "Invalid contact scope.";
const std::string count_text = "One to eight contact points are required.";
const std::string origin_text = "A canonical HTTPS contact origin is required.";
const std::string key_text = "A 32-byte contact proof key is required.";
const std::string distinct_text = "Contact ids, origins and proof keys must be distinct.";

// Repeats whole pieces, which the string constructor cannot do for a character of more than one
// byte. A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// The limit counts bytes, not characters: 64 two-byte characters just fit into 128, and 65 do not.
// Empty text, control characters and Unicode white space are refused whatever the limit.
TEST(ContactIdentifier, LimitsAndCharacters) {
    struct Row {
        std::string text;
        std::size_t limit;
        bool ok;
    };
    // Some literals are split in two because a hex escape takes in every hex digit that follows.
    // Written as one literal, the b after \x7f would become part of the escape.
    const std::vector<Row> rows = {
        {std::string(128, 'a'), 128, true},
        {std::string(129, 'a'), 128, false},
        {std::string(256, 'a'), 256, true},
        {std::string(257, 'a'), 256, false},
        {repeat("\xc3\xa9", 64), 128, true},  // 128 bytes
        {repeat("\xc3\xa9", 65), 128, false}, // 130 bytes
        {"", 128, false},
        {"a b", 128, false},
        {"a\tb", 128, false},
        {"a\nb", 128, false},
        {"a\x7f"
         "b",
         128, false},
        {"a\xc2\x85"
         "b",
         128, false}, // U+0085
        {"a\xc2\x9f"
         "b",
         128, false}, // U+009F
        {"a\xc2\xa0"
         "b",
         128, false},                  // U+00A0
        {"a\xe1\x9a\x80", 128, false}, // U+1680
        {"a\xe2\x80\x8a", 128, false}, // U+200A
        {"a\xe2\x80\xa8", 128, false}, // U+2028
        {"a\xe2\x80\xa9", 128, false}, // U+2029
        {"a\xe2\x80\xaf", 128, false}, // U+202F
        {"a\xe2\x81\x9f", 128, false}, // U+205F
        {"a\xe3\x80\x80", 128, false}, // U+3000
        {"a/b:c", 128, true},
        {"caf\xc3\xa9", 128, true},
        {"a\xe2\x80\x8b", 128, true}, // U+200B is not white space
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        auto r = identifier(row.text, row.limit);
        EXPECT_EQ(r.has_value(), row.ok);
        // Every refusal has the same text, so a caller cannot tell from the error whether the
        // length or a character was at fault.
        if (!r) {
            EXPECT_EQ(r.error(), bounded);
        }
    }
}

// A public scope must have no context, and context and relationship scopes must have one. Presence
// and content fail differently: an empty context on a public scope is an invalid scope, while on a
// context scope it is a bad identifier. Kinds are compared with their exact case.
TEST(ContactScopeCheck, KindsAndContexts) {
    struct Row {
        std::string name;
        std::string subject;
        ContactScope scope;
        std::optional<std::string> error;
    };
    const std::vector<Row> rows = {
        {"public", "s", {"public", "f", "l", std::nullopt}, std::nullopt},
        {"context", "s", {"context", "f", "l", "c"}, std::nullopt},
        {"relationship", "s", {"relationship", "f", "l", "c"}, std::nullopt},
        {"public with empty context", "s", {"public", "f", "l", ""}, scope_text},
        {"public with context", "s", {"public", "f", "l", "c"}, scope_text},
        {"context with empty context", "s", {"context", "f", "l", ""}, bounded},
        {"context without context", "s", {"context", "f", "l", std::nullopt}, scope_text},
        {"capital kind", "s", {"Public", "f", "l", std::nullopt}, scope_text},
        {"unknown kind", "s", {"contact", "f", "l", "c"}, scope_text},
        {"long subject", std::string(129, 's'), {"public", "f", "l", std::nullopt}, bounded},
        {"spaced family", "s", {"public", "f f", "l", std::nullopt}, bounded},
        {"empty lane", "s", {"public", "f", "", std::nullopt}, bounded},
        // The identifiers are checked before the kind.
        {"bad subject and kind", "", {"other", "f", "l", std::nullopt}, bounded},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = subject_scope(row.subject, row.scope);
        if (!row.error) {
            EXPECT_TRUE(r) << r.error();
        } else {
            // Must come before error() is used, since a successful result holds no error to read.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *row.error);
        }
    }
}

// Checks the count first, then each point in turn. Ids, origins and proof keys may not repeat
// within a list, but several points may share an actor.
TEST(ContactPoints, ListRules) {
    // Takes the given number of points from the fixture and lets the row damage the whole list in
    // place. The undamaged lists of one and eight points pass, so a refusal comes from the damage
    // or the count.
    auto with = [](int count, auto change) {
        auto points = ContactScene::points(count);
        change(points);
        return points;
    };
    auto same = [](auto&) {};
    struct Row {
        std::string name;
        std::vector<ContactPointInput> points;
        std::optional<std::string> error;
    };
    // On the key rows: 32 bytes are 256 bits, and 43 base64 characters carry 258, so the last two
    // bits must be zero. F has the value 5, binary 000101, which sets one of them. The 33-byte key
    // takes 44 characters, just like a padded 32-byte key, so the text length alone cannot tell
    // them apart.
    const std::vector<Row> rows = {
        {"one", with(1, same), std::nullopt},
        {"eight", with(8, same), std::nullopt},
        {"none", with(0, same), count_text},
        // The count is refused before any point is looked at.
        {"nine with a bad point", with(9, [](auto& p) { p[0].base_url = "http://x"; }), count_text},
        {"same origin", with(2, [](auto& p) { p[1].base_url = p[0].base_url; }), distinct_text},
        {"same id", with(2, [](auto& p) { p[1].point_id = p[0].point_id; }), distinct_text},
        {"same key", with(2, [](auto& p) { p[1].public_key = p[0].public_key; }), distinct_text},
        {"same actor", with(2, [](auto& p) { p[1].actor_ref = p[0].actor_ref; }), std::nullopt},
        {"unpadded key", with(1, [](auto& p) { p[0].public_key.pop_back(); }), key_text},
        // The last character carries a set unused bit.
        {"trailing bits", with(1, [](auto& p) { p[0].public_key[42] = 'F'; }), key_text},
        {"31 bytes",
         with(1, [](auto& p) { p[0].public_key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=="; }),
         key_text},
        {"33 bytes",
         with(1, [](auto& p) { p[0].public_key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB"; }),
         key_text},
        {"url-safe key",
         with(1, [](auto& p) { p[0].public_key = "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_8="; }),
         key_text},
        {"empty id", with(1, [](auto& p) { p[0].point_id.clear(); }), bounded},
        {"long actor", with(1, [](auto& p) { p[0].actor_ref = std::string(257, 'a'); }), bounded},
        // The first failing point decides, whatever fails in a later one.
        {"second point bad after first",
         with(2,
              [](auto& p) {
                  // The two points fail with different texts. Getting the key text shows that the
                  // first point is checked completely before the second; checking all ids first
                  // would give the identifier text.
                  p[0].public_key = "x";
                  p[1].point_id.clear();
              }),
         key_text},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = points_valid(row.points);
        if (!row.error) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *row.error);
        }
    }
}

// The text must already be in canonical form, as nothing is trimmed, lowercased or rewritten. A
// default port, a trailing slash, a capital letter or a leading space is therefore refused,
// although a URL parser might treat it as the same origin.
TEST(ContactOrigin, OnlyBarePublicHttpsOrigins) {
    struct Row {
        std::string text;
        bool ok;
    };
    // Hosts need at least two labels and may not be IP addresses or local names. The two long rows
    // sit on either side of the DNS limit of 63 characters for a label. The bytes of the
    // internationalised host are split from the rest because c is a hex digit and would be read
    // into the escape.
    const std::vector<Row> rows = {
        {"https://example.com", true},
        {"https://a.b-c.example.com", true},
        {"https://example.com:8443", true},
        {"https://example.com/", false},
        {"https://example.com:443", false},
        {"https://Example.com", false},
        {"HTTPS://example.com", false},
        {"https://b\xc3\xbc"
         "cher.example",
         false},
        // The URL module refuses every internationalised host, its ASCII form included.
        {"https://xn--bcher-kva.example", false},
        {"http://example.com", false},
        {"https://user@example.com", false},
        {"https://user:pw@example.com", false},
        {"https://example.com?x=1", false},
        {"https://example.com/#f", false},
        {"https://example.com/path", false},
        {"https://192.0.2.1", false},
        {"https://[2001:db8::1]", false},
        {"https://localhost", false},
        {"https://example", false},
        {"https://app.localhost", false},
        {"https://printer.local", false},
        {"https://svc.internal", false},
        {"https://a..example.com", false},
        {"https://example.com.", false},
        {"https://.example.com", false},
        {"https://my_host.example.com", false},
        {"https://-a.example.com", false},
        {"https://a-.example.com", false},
        {"https://" + std::string(63, 'a') + ".example.com", true},
        {"https://" + std::string(64, 'a') + ".example.com", false},
        {" https://example.com", false},
        {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // This check gives a plain yes or no, so the rows hold no error text.
        EXPECT_EQ(is_contact_origin(row.text), row.ok);
    }
}

// Digests and signatures depend on this form, so any change in sorting, spacing or escaping
// changes them for the same data.
TEST(ContactCanonical, SortsEveryDepthAndEscapesOnlyWhatItMust) {
    // The object inside the array is sorted as well, not just the outer one.
    const auto nested = json::Value::parse(R"({"b":1,"a":[{"d":null,"c":true}]})");
    EXPECT_EQ(*canonical(nested), R"({"a":[{"c":true,"d":null}],"b":1})");

    json::Value text = json::Value::object();
    text["s"] = "line\nend caf\xc3\xa9 a/b \x01\x7f\"\\";
    EXPECT_EQ(*canonical(text), "{\"s\":\"line\\nend caf\xc3\xa9 a/b \\u0001\x7f\\\"\\\\\"}");

    // Names are compared by byte value, so the capital Z (0x5a) comes before a (0x61). A sort that
    // ignores case would put it last.
    json::Value order = json::Value::object();
    order["a"] = 1;
    order["Z"] = -2;
    order["contextId"] = nullptr;
    order["kind"] = "k";
    EXPECT_EQ(*canonical(order), R"({"Z":-2,"a":1,"contextId":null,"kind":"k"})");

    json::Value broken = json::Value::object();
    // A single ff byte is not UTF-8. The function reports this as an error value that callers must
    // check before using the text.
    broken["s"] = std::string("\xff");
    EXPECT_EQ(canonical(broken).error(), "Canonical contact data is invalid.");
}

// The same value is digested under four domains and must give four different results, so a digest
// made for one purpose cannot stand in for another. The literals also pin the domain strings:
// editing one of them changes its digest.
TEST(ContactDigest, EachDomainAndHex) {
    const std::vector<std::pair<std::string_view, std::string>> rows = {
        {set_domain, "sha256:ef6ccd8b68ca8e5de5d74c04eeadbe42881c977a57b0b6006901f40f1d1c6051"},
        {account_domain, "sha256:a5d3935da5d1aa93ece7a24960f6b909fc386bfa9bdeac2ed00c7b9c3777d9b0"},
        {principal_domain,
         "sha256:48e077a092d237881ce52593f3cc21b50249f9ce0bac46faf31308b2e88f9ff4"},
        {review_domain, "sha256:a32b210157f9b176f065b9524ecd213916876e8cbc0a90bdc78daaf1e048429b"},
    };
    for (const auto& [domain, expected] : rows) {
        SCOPED_TRACE(domain);
        EXPECT_EQ(digest(domain, "subject-1"), expected);
    }
    // Covers the leading zeros: 0x00 and 0x0f must each give two digits, as otherwise different
    // byte sequences could share one text.
    const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0};
    EXPECT_EQ(hex(bytes), "000fa0");
    EXPECT_EQ(hex({}), "");
}

// Compares names only. Both members must be there and no other, in either order, while their
// values are not looked at, so null passes. An array or a string that holds the same words is not
// an object and fails.
TEST(ContactExact, MembersExactlyAsNamed) {
    struct Row {
        std::string json;
        bool ok;
    };
    const std::vector<Row> rows = {
        {R"({"disabled":false,"set":{}})", true},
        {R"({"set":null,"disabled":null})", true},
        {R"({"set":{}})", false},
        {R"({"disabled":true,"set":{},"more":1})", false},
        {R"(["disabled","set"])", false},
        {R"("disabled")", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        auto r = exact(json::Value::parse(row.json), {"disabled", "set"});
        EXPECT_EQ(r.has_value(), row.ok);
        if (!r) {
            EXPECT_EQ(r.error(), "Invalid contact response.");
        }
    }
}

// A record can come as an object or as an array in declaration order. In the object the context
// may be left out or null, but the array needs all four places, so three elements fail and a null
// in the fourth is fine.
TEST(ContactRecords, ScopeAndPointReadersAndWriters) {
    struct Row {
        std::string json;
        // Here the texts name the type and the field at fault, unlike the single fixed texts of
        // the rule checks above.
        std::optional<std::string> error; // none: reads
    };
    const std::vector<Row> scope_rows = {
        {R"({"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l"})", std::nullopt},
        {R"({"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l","contextId":null})",
         std::nullopt},
        {R"(["context","f","l","c"])", std::nullopt},
        {R"(["public","f","l",null])", std::nullopt},
        {R"({"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l","contextId":7})",
         "invalid type: integer `7`, expected a string"},
        {R"({"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l","colour":"red"})",
         "unknown field `colour`, expected one of `kind`, `runtimeFamilyId`, "
         "`runtimeNetworkLaneId`, `contextId`"},
        {R"({"kind":"public"})", "missing field `runtimeFamilyId`"},
        {R"(["public","f","l"])", "invalid length 3, expected struct ContactScope with 4 elements"},
        {R"(["public","f","l",null,"x"])", "invalid length 5, expected fewer elements in array"},
        {"null", "invalid type: null, expected struct ContactScope"},
    };
    for (const Row& row : scope_rows) {
        SCOPED_TRACE(row.json);
        auto r = read_contact_scope(json::Value::parse(row.json));
        if (!row.error) {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, *row.error);
        }
    }
    // The first row leaves the context out, and it is written back as null. Both spellings of an
    // absent context therefore have one canonical text and one digest.
    auto scope = read_contact_scope(json::Value::parse(scope_rows[0].json));
    EXPECT_EQ(scope->context_id, std::nullopt);
    EXPECT_EQ(
        *canonical(write_contact_scope(*scope)),
        R"({"contextId":null,"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l"})");

    const auto points = ContactScene::points(2);
    auto back = read_contact_points(write_contact_points(points));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, points);
    // With single letters in place of real values, this also shows that the reader checks only the
    // shape; the rules for keys and origins belong to points_valid. The key is the last of the
    // four places.
    auto positional = read_contact_points(json::Value::parse(R"([["p","a","b","k"]])"));
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->front().public_key, "k");
    EXPECT_EQ(read_contact_points(json::Value::parse("{}")).error().message,
              "invalid type: map, expected a sequence");
    // An empty list reads without error here, and points_valid is what refuses it by its count.
    EXPECT_TRUE(read_contact_points(json::Value::array())->empty());
    EXPECT_EQ(read_contact_points(json::Value::parse(R"([["p","a","b"]])")).error().message,
              "invalid length 3, expected struct ContactPointInput with 4 elements");
}

// The request readers accept the same forms as the record readers. They differ when an array is
// too long: the error gives the expected number of elements instead of asking for fewer.
TEST(ContactRecords, CommandRequestFormsAreBoundedByTheirSequence) {
    struct Row {
        std::string json;
        std::optional<std::string> error;
    };
    // The fourth row breaks two rules: it has five elements and a number as context. The elements
    // are read in order before the surplus is noticed, so the type error is reported.
    const std::vector<Row> rows = {
        {R"(["public","f","l",null])", std::nullopt},
        {R"(["public","f","l"])", "invalid length 3, expected struct ContactScope with 4 elements"},
        {R"(["public","f","l",null,"x"])", "invalid length 5, expected 4 elements in sequence"},
        // An element that does not read is reported before the length.
        {R"(["public","f","l",7,"x"])", "invalid type: integer `7`, expected a string"},
        {R"({"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l"})", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        auto r = read_request_scope(json::Value::parse(row.json));
        if (!row.error) {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, *row.error);
        }
    }
    // The same bound applies to each point inside a list: the five elements counted here are those
    // of the inner array.
    EXPECT_EQ(read_request_points(json::Value::parse(R"([["p","a","b","k","x"]])")).error().message,
              "invalid length 5, expected 4 elements in sequence");
    EXPECT_EQ(read_request_points(json::Value::parse("null")).error().message,
              "invalid type: null, expected a sequence");
    EXPECT_EQ(read_request_points(json::Value::parse(R"([["p","a","b","k"]])"))->size(), 1u);
}

} // namespace
} // namespace corvanthel::contact_points
