/*
 * Checks how a verified application identity is read from JSON, compared and written, and how a
 * five-member device scope becomes compact bytes. The tests start from one valid sample and change
 * a single member. Reading a parsed value tolerates unknown members and positional arrays, while
 * reading raw text also refuses a repeated name.
 */
#include "corvanthel/device_account_records/application_identity.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace corvanthel {
namespace {

using json::Value;
using test::with;

Value identity_json() {
    return Value{{"platform", "macos"},
                 {"applicationId", "com.tessiverde.desktop.corvanthel"},
                 {"signerIdentity", "team.signer"}};
}

TEST(VerifiedApplicationIdentity, Shape) {
    test::expect_read_cases(
        read_verified_application_identity,
        test::shape_cases(test::RecordShape("VerifiedApplicationIdentity", identity_json(),
                                            {"platform", "applicationId", "signerIdentity"}, 3)
                              .ignoring_unknown()));
}

TEST(VerifiedApplicationIdentity, ReadsContentAsSent) {
    auto extra = read_verified_application_identity(with(identity_json(), "version", 2));
    ASSERT_TRUE(extra);
    EXPECT_EQ(*extra, *read_verified_application_identity(identity_json()));

    // Presence and type are what count here: an empty platform is kept as sent.
    auto empty_platform = read_verified_application_identity(with(identity_json(), "platform", ""));
    ASSERT_TRUE(empty_platform);
    EXPECT_EQ(empty_platform->platform, "");

    // Array elements are matched by position, so this order must stay platform, applicationId,
    // signerIdentity.
    auto array = read_verified_application_identity(
        Value::array({"macos", "com.tessiverde.desktop.corvanthel", "team.signer"}));
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, *read_verified_application_identity(identity_json()));
}

TEST(VerifiedApplicationIdentity, TextRefusesRepeatedMembers) {
    // Neither "a" nor "b" wins: the second applicationId ends the read with an error.
    auto repeated = read_verified_application_identity_text(
        R"({"platform":"macos","applicationId":"a","applicationId":"b","signerIdentity":"s"})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message, "duplicate field `applicationId`");
    EXPECT_TRUE(read_verified_application_identity_text(
        R"({"platform":"macos","applicationId":"a","signerIdentity":"s"})"));
}

TEST(VerifiedApplicationIdentity, EqualityIsExact) {
    VerifiedApplicationIdentity a{"macos", "com.tessiverde.desktop.corvanthel", "s"};
    VerifiedApplicationIdentity b = a;
    EXPECT_EQ(a, b);
    // One capital letter is enough to make two identities differ.
    b.application_id = "com.tessiverde.desktop.Corvanthel";
    EXPECT_NE(a, b);
}

TEST(VerifiedApplicationIdentity, WritesMembersInOrder) {
    auto text = write_verified_application_identity_text({"macos", "app", "signer"});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"platform":"macos","applicationId":"app","signerIdentity":"signer"})");
}

TEST(DeviceNativeScope, CompactBytesInFixedOrder) {
    auto bytes = write_device_native_scope({"macos", "a", "b", "c", "d"});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(
        *bytes,
        R"({"platform":"macos","applicationId":"a","signerIdentity":"b","appInstanceId":"c","appInstancePublicKey":"d"})");
    // The braces and four commas take 6 bytes and the members 18, 19, 20, 19 and 26, giving 108
    // with no spaces.
    EXPECT_EQ(bytes->size(), 108u);

    // The quote and newline are escaped, but the slash and the two UTF-8 bytes of é pass through
    // unchanged.
    auto quoted = write_device_native_scope({"macos", "a", "b", "c", "d\"/\n\xc3\xa9"});
    ASSERT_TRUE(quoted);
    EXPECT_TRUE(quoted->ends_with(R"("appInstancePublicKey":"d\"/\n)"
                                  "\xc3\xa9\"}"));
}

} // namespace
} // namespace corvanthel
