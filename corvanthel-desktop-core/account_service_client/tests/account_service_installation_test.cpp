/*
 * Checks the text forms that the account service's installation data is kept in: a written record
 * or identity list is compared byte for byte and read back, and malformed input has to be refused.
 * One decoder takes both JSON and XML property lists, so its cases feed it each form. The full
 * record built here is the common reference for the JSON round trip and the property list. The
 * last test hashes a real temporary file.
 */
#include "corvanthel/account_service_client/account_service_installation.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvanthel {
namespace {

const std::string digest_a(64, 'a');

// Values are matched to the struct by position, so they must follow its member order: protocol
// version 3 and release sequence 14 come before the four later digests, and the two vault schema
// versions come last.
InstallationRecord full_record() {
    return {std::string(installation_record_contract),
            "corvanthel-local-installation-v1",
            digest_a,
            3,
            14,
            digest_a,
            digest_a,
            digest_a,
            digest_a,
            3,
            3};
}

TEST(InstallationRecordFormat, WritesAllMembersInOrderAndReadsBack) {
    InstallationRecord record = full_record();
    // An absent optional member has to be written as null rather than left out, and that null has
    // to read back as absent for the round trip to give an equal record.
    record.authority_binding_sha256.reset();
    const std::string text = write_installation_record(record).value();
    EXPECT_EQ(text, "{\n"
                    "  \"contract\": \"corvanthel.desktop.local-installation.v1\",\n"
                    "  \"installationIdentity\": \"corvanthel-local-installation-v1\",\n"
                    "  \"serviceSha256\": \"" +
                        digest_a +
                        "\",\n"
                        "  \"protocolVersion\": 3,\n"
                        "  \"releaseSequence\": 14,\n"
                        "  \"actorTrustKeysSha256\": \"" +
                        digest_a +
                        "\",\n"
                        "  \"lantrovePresenceTrustKeysSha256\": \"" +
                        digest_a +
                        "\",\n"
                        "  \"authorityBindingSha256\": null,\n"
                        "  \"executableIdentitiesSha256\": \"" +
                        digest_a +
                        "\",\n"
                        "  \"vaultSchemaVersion\": 3,\n"
                        "  \"minimumReadableVaultSchemaVersion\": 3\n"
                        "}");
    EXPECT_EQ(read_installation_record_json(text).value(), record);
}

TEST(InstallationRecordFormat, Decoder) {
    const std::string minimal =
        R"({"contract":"c","installationIdentity":"i","serviceSha256":"s"})";
    // Three members are enough for the decoder, and white space before the opening brace is
    // skipped; an optional member left out stays empty.
    auto read = decode_macos_installation_record("\n\n  " + minimal);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_FALSE(read->protocol_version.has_value());

    struct Case {
        std::string bytes;
        std::string error;
    };
    // 16385 is 16 * 1024 + 1. That input holds nothing but spaces, yet the size error is expected
    // and not the format one, so the length has to be judged before the content. The other cases
    // are an unknown member, a repeated one and a negative number.
    const Case cases[] = {
        {"", "installation record exceeds its size bound"},
        {std::string(16385, ' '), "installation record exceeds its size bound"},
        {R"({"contract":"c","installationIdentity":"i","serviceSha256":"s","extra":1})",
         "invalid installation record"},
        {R"({"contract":"c","contract":"c","installationIdentity":"i","serviceSha256":"s"})",
         "invalid installation record"},
        {R"({"contract":"c","installationIdentity":"i","serviceSha256":"s","releaseSequence":-1})",
         "invalid installation record"},
    };
    for (const Case& c : cases) {
        auto result = decode_macos_installation_record(c.bytes);
        ASSERT_FALSE(result.has_value()) << c.bytes.substr(0, 40);
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(InstallationRecordFormat, PropertyListRecord) {
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>contract</key><string>corvanthel.desktop.local-installation.v1</string>"
        "<key>installationIdentity</key><string>corvanthel-local-installation-v1</string>"
        "<key>serviceSha256</key><string>" +
        digest_a +
        "</string>"
        "<key>protocolVersion</key><integer>3</integer>"
        "<key>releaseSequence</key><integer>14</integer>"
        "<key>actorTrustKeysSha256</key><string>" +
        digest_a +
        "</string>"
        "<key>lantrovePresenceTrustKeysSha256</key><string>" +
        digest_a +
        "</string>"
        "<key>authorityBindingSha256</key><string>" +
        digest_a +
        "</string>"
        "<key>executableIdentitiesSha256</key><string>" +
        digest_a +
        "</string>"
        "<key>vaultSchemaVersion</key><integer>3</integer>"
        "<key>minimumReadableVaultSchemaVersion</key><integer>3</integer>"
        "</dict></plist>";
    auto record = decode_macos_installation_record(plist);
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(*record, full_record());
    // Text that can't be parsed and a well-formed list holding a date give one shared error,
    // distinct from the one for JSON with wrong members.
    EXPECT_EQ(decode_macos_installation_record("<plist><broken").error(),
              "installation record decoder failed");
    EXPECT_EQ(
        decode_macos_installation_record(
            "<plist><dict><key>contract</key><date>2020-01-01T00:00:00Z</date></dict></plist>")
            .error(),
        "installation record decoder failed");
}

TEST(MacIdentityFormat, ListRoundTripWithAbsentMembersWrittenAsNull) {
    // The input leaves out the executable and the anchor, so writing it back gives more members
    // than were read: both come out as null.
    const std::string text =
        R"([{"sha256":")" + digest_a +
        R"(","applicationId":"com.tessiverde.desktop.corvanthel","installationIdentity":"i"}])";
    auto list = read_mac_identities(text).value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].executable.has_value());
    EXPECT_FALSE(list[0].identity_anchor.has_value());
    EXPECT_EQ(write_mac_identities(list).value(),
              "[\n  {\n    \"sha256\": \"" + digest_a +
                  "\",\n    \"applicationId\": \"com.tessiverde.desktop.corvanthel\",\n"
                  "    \"installationIdentity\": \"i\",\n    \"executable\": null,\n"
                  "    \"identityAnchor\": null\n  }\n]");
    EXPECT_FALSE(read_mac_identities(
        R"([{"sha256":"a","applicationId":"b","installationIdentity":"i","x":1}])"));
    EXPECT_FALSE(read_mac_identities(R"({"sha256":"a"})"));
    // The byte 0xff occurs in no valid UTF-8 text, so the writer has to refuse the list.
    MacIdentity bad{digest_a, "a", "i", std::string("\xff"), std::nullopt};
    EXPECT_FALSE(write_mac_identities({bad}).has_value());
}

TEST(PreparedPolicyFormat, Strict) {
    EXPECT_TRUE(
        read_prepared_policy(R"({"contract":"c","sourcePolicySha256":"s","identities":[]})"));
    // An empty identity list is accepted above, but the member itself can't be missing.
    EXPECT_FALSE(read_prepared_policy(R"({"contract":"c","sourcePolicySha256":"s"})"));
    EXPECT_FALSE(
        read_prepared_policy(R"({"contract":"c","sourcePolicySha256":"s","identities":[],"x":0})"));
}

TEST(FileSha256, DigestOrFixedText) {
    const auto path =
        std::filesystem::temp_directory_path() / ("sha-" + std::to_string(::getpid()));
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before it is hashed.
    std::ofstream(path) << "abc";
    EXPECT_EQ(file_sha256(path).value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::filesystem::remove(path);
    EXPECT_EQ(file_sha256(path).error().to_string(),
              "desktop account service request failed: Account Service executable is unavailable");
}

} // namespace
} // namespace corvanthel
