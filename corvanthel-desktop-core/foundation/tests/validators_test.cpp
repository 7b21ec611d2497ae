#include "corvanthel/foundation/validators.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvanthel {
namespace {

json::Value parse(const char* text) {
    return *json::parse(text);
}

TEST(SecretGuard, RefusesSecretMemberNamesAtAnyDepth) {
    struct Case {
        const char* text;
        bool refused;
    };
    const Case cases[] = {
        {"{}", false},
        {"[]", false},
        {R"("password")", false},
        {R"({"note":"my password is here"})", false},
        {R"({"password":""})", true},
        {R"([{"a":{"Seed":1}}])", true},
        {R"({"private_key":1})", true},
        {R"({"PRIVATE-KEY":1})", true},
        {R"({"privateKey":1})", true},
        {R"({"private key":1})", true},
        {R"({"accessToken":1})", true},
        {R"({"Access_Token":1})", true},
        {R"({"Mnemonic":1})", true},
        {R"({"pass-phrase":1})", true},
        {R"({"Pass Word":1})", true},
        {R"({"SEED":1})", true},
        {R"({"WIF":1})", true},
        {R"({"private_key_ref":1})", false},
        {R"({"privateKeyWif":1})", false},
        {R"({"privateKeyPkcs8Base64":1})", false},
        {R"({"recoverySeedProtected":1})", false},
        {R"({"pass_word":1})", false},
        {R"({"wif_import":1})", false},
        {R"({"a":[1,{"b":[{"c":{"wif":null}}]}]})", true},
    };
    for (const Case& c : cases) {
        auto r = reject_secret_material(parse(c.text));
        EXPECT_EQ(!r.has_value(), c.refused) << c.text;
        if (!r) {
            EXPECT_EQ(r.error().kind(), DesktopCoreError::Kind::SecretMaterial);
        }
    }
}

TEST(SecretGuard, DeepestAcceptedValueDoesNotExhaustTheStack) {
    std::string deep = std::string(127, '[') + "{\"seed\":1}" + std::string(127, ']');
    auto value = json::parse(deep);
    ASSERT_TRUE(value);
    EXPECT_FALSE(reject_secret_material(*value));
}

TEST(Validators, Identifiers) {
    EXPECT_FALSE(is_identifier("ab"));
    EXPECT_TRUE(is_identifier("abc"));
    EXPECT_FALSE(is_identifier("-abc"));
    EXPECT_TRUE(is_identifier("a.b:c_d-e"));
    EXPECT_TRUE(is_identifier(std::string(128, 'a')));
    EXPECT_FALSE(is_identifier(std::string(129, 'a')));
    EXPECT_FALSE(is_identifier("ab c"));
    EXPECT_FALSE(is_identifier("ab\xc3\xa9"));

    EXPECT_FALSE(opaque_prefixed_identifier("kri_" + std::string(7, 'a'), "kri_"));
    EXPECT_TRUE(opaque_prefixed_identifier("kri_" + std::string(8, 'a'), "kri_"));
    EXPECT_TRUE(opaque_prefixed_identifier("kri_" + std::string(252, 'a'), "kri_"));
    EXPECT_FALSE(opaque_prefixed_identifier("kri_" + std::string(253, 'a'), "kri_"));
    EXPECT_FALSE(opaque_prefixed_identifier("kri_abcdefg.h", "kri_"));
    EXPECT_FALSE(opaque_prefixed_identifier("dck_abcdefgh", "kri_"));

    EXPECT_TRUE(exact_lower_hex_identifier("pnhc_" + std::string(48, 'f'), "pnhc_", 48));
    EXPECT_FALSE(exact_lower_hex_identifier("pnhc_" + std::string(47, 'f'), "pnhc_", 48));
    EXPECT_FALSE(exact_lower_hex_identifier("pnhc_" + std::string(48, 'F'), "pnhc_", 48));

    EXPECT_FALSE(is_account_space_identifier("as_"));
    EXPECT_TRUE(is_account_space_identifier("as_a"));
    EXPECT_TRUE(is_account_space_identifier("as_" + std::string(252, 'z')));
    EXPECT_FALSE(is_account_space_identifier("as_" + std::string(253, 'z')));
    EXPECT_FALSE(is_account_space_identifier("AS_abc"));
    EXPECT_FALSE(is_account_space_identifier("as_a.b"));
}

TEST(Validators, DigestsAndCoordinates) {
    auto empty = canonical_json_digest(json::Value::object());
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    EXPECT_TRUE(is_sha256_digest(*empty));
    std::string upper = *empty;
    upper[10] = 'A';
    EXPECT_FALSE(is_sha256_digest(upper));
    EXPECT_FALSE(is_sha256_digest(empty->substr(0, 70)));
    EXPECT_FALSE(is_sha256_digest("SHA256:" + empty->substr(7)));

    EXPECT_EQ(canonical_json_digest(parse(R"({"a":1,"b":2})")),
              canonical_json_digest(parse(R"({"b":2,"a":1})")));
    EXPECT_NE(canonical_json_digest(parse("[1,2]")), canonical_json_digest(parse("[2,1]")));
    EXPECT_FALSE(canonical_json_digest(json::Value(std::string("\xff"))));

    const std::string coordinate = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"; // 32 bytes
    EXPECT_TRUE(canonical_base64_url_coordinate(coordinate));
    EXPECT_FALSE(canonical_base64_url_coordinate(coordinate + "="));
    EXPECT_FALSE(canonical_base64_url_coordinate(coordinate + "A"));
    std::string unused_bits = coordinate;
    unused_bits.back() = 'V'; // 'U' with an unused bit set
    EXPECT_FALSE(canonical_base64_url_coordinate(unused_bits));
    EXPECT_FALSE(canonical_base64_url_coordinate(coordinate.substr(0, 42)));
}

TEST(Validators, Sha256Hex) {
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(sha256_hex("abc"), abc);
    EXPECT_EQ(sha256_reference("abc"), "sha256:" + abc);
    std::string upper = abc;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    for (const auto& [text, hex] :
         std::vector<std::pair<std::string, bool>>{{abc, true},
                                                   {upper, true},
                                                   {abc.substr(1), false},
                                                   {abc + "0", false},
                                                   {"g" + abc.substr(1), false},
                                                   {"sha256:" + abc.substr(7), false}}) {
        EXPECT_EQ(is_sha256_hex(text), hex) << text;
    }
}

TEST(Validators, RequiredJsonString) {
    struct Case {
        const char* text;
        const char* result; // nullptr: refused
    };
    const Case cases[] = {
        {R"({"a":"x"})", "x"},       {R"({"a":" "})", " "},        {R"({"a":""})", nullptr},
        {R"({"a":"x\r"})", nullptr}, {R"({"a":"x\ny"})", nullptr}, {R"({"a":null})", nullptr},
        {R"({"a":1})", nullptr},     {R"({"b":"x"})", nullptr},    {R"(["a"])", nullptr},
    };
    for (const Case& c : cases) {
        auto r = required_json_string(parse(c.text), "a");
        if (c.result) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, c.result);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().kind(), DesktopCoreError::Kind::InvalidStoredSession);
        }
    }
}

} // namespace
} // namespace corvanthel
