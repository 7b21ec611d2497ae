#include "corvanthel/account_service/peer_verifier.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvanthel::account_service {
namespace {

TEST(CodesignValue, TakesTheFirstIdentifierLine) {
    struct Case {
        std::string output;
        std::optional<std::string> identifier;
    };
    const std::vector<Case> cases = {
        {"Executable=/a\nIdentifier=com.x\nFormat=y\n", "com.x"},
        {"Executable=/a\r\nIdentifier=com.x\r\nFormat=y\r\n", "com.x"},
        {"Identifier=first\nIdentifier=second\n", "first"},
        {"Identifier=last-line-without-feed", "last-line-without-feed"},
        {"Identifier=com.x\r", "com.x\r"}, // no line feed after it: the CR stays
        {" Identifier=indented\n", std::nullopt},
        {"Identifier=not set\nIdentifier=com.x\n", std::nullopt},
        {"Identifier=\n", std::nullopt},
        {"Executable=/a\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = codesign_value(c.output);
        if (c.identifier) {
            ASSERT_TRUE(value) << c.output;
            EXPECT_EQ(*value, *c.identifier);
        } else {
            ASSERT_FALSE(value) << c.output;
            EXPECT_EQ(value.error().kind(), VaultError::Kind::Unauthorized);
        }
    }
}

TEST(DerivedAppInstanceId, MatchesTheFormat) {
    EXPECT_EQ(derived_app_instance_id("macos", "a", "b", "/c"),
              "desktop-instance-0bf69b32406044b93332b86f803f0fcb8aec1b56e385c14972fe3cefe081a743");
    EXPECT_NE(derived_app_instance_id("macos", "a", "b", "/c"),
              derived_app_instance_id("macos", "a", "b/", "c"));
}

const std::string kDigest(64, 'a');

MacOsExecutableIdentity identity(std::string sha256 = kDigest, std::string app = "com.x",
                                 std::string installation = "inst") {
    return {std::move(sha256), std::move(app), std::move(installation), {}, {}};
}

TEST(MacOsPeerVerifierCreate, RefusesAMalformedList) {
    auto policy = TrustedApplicationPolicy::corvanthel_desktop("macos", "inst");
    EXPECT_TRUE(MacOsPeerVerifier::create(policy, {identity()}));
    EXPECT_TRUE(MacOsPeerVerifier::create(policy, {identity(std::string(64, 'F'))}));
    const std::vector<std::vector<MacOsExecutableIdentity>> bad = {
        {},
        {identity(std::string(63, 'a'))},
        {identity(std::string(65, 'a'))},
        {identity(std::string(63, 'a') + "g")},
        {identity(), identity(kDigest, "")},
        {identity(kDigest, "com.x", "")},
    };
    for (const auto& list : bad) {
        auto made = MacOsPeerVerifier::create(policy, list);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind(), VaultError::Kind::Unauthorized);
    }
}

TEST(MacOsExecutableIdentities, ReaderIsStrict) {
    const std::string one = "{\"sha256\":\"" + kDigest +
                            "\",\"applicationId\":\"com.x\",\"installationIdentity\":\"i\"";
    auto read = read_macos_executable_identities("[" + one + ",\"executable\":null}]");
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->size(), 1u);
    EXPECT_FALSE((*read)[0].executable);
    EXPECT_FALSE((*read)[0].identity_anchor);

    for (const std::string& bad : {
             "[" + one + ",\"extra\":1}]",
             "[" + one + ",\"applicationId\":\"com.y\"}]",
             std::string("[{\"sha256\":\"") + kDigest + "\"}]",
             "{" + one.substr(1) + "}",
             "[" + one + ",\"identityAnchor\":{}}]",
         }) {
        EXPECT_FALSE(read_macos_executable_identities(bad)) << bad;
    }
}

TEST(VerifyPeer, AdmitsOnlyCompleteEvidenceThePolicyAllows) {
    auto policy = TrustedApplicationPolicy::corvanthel_desktop("macos", "inst");
    PlatformPeerEvidence evidence{
        PlatformKind::MacOs,  true,  true, true, "com.tessiverde.desktop.palavorin",
        "desktop-instance-1", "inst"};
    auto caller = verify_peer(policy, evidence);
    ASSERT_TRUE(caller);
    EXPECT_EQ(*caller, (VerifiedCaller{"macos", "com.tessiverde.desktop.palavorin",
                                       "desktop-instance-1", "inst"}));

    const std::vector<std::function<void(PlatformPeerEvidence&)>> spoilers = {
        [](PlatformPeerEvidence& e) { e.process_checked = false; },
        [](PlatformPeerEvidence& e) { e.signature_checked = false; },
        [](PlatformPeerEvidence& e) { e.executable_checked = false; },
        [](PlatformPeerEvidence& e) { e.platform = PlatformKind::Linux; },
        [](PlatformPeerEvidence& e) { e.signer_identity = "other"; },
        [](PlatformPeerEvidence& e) { e.application_id = "com.example.other"; },
        [](PlatformPeerEvidence& e) { e.app_instance_id = "-leading-dash"; },
    };
    for (const auto& spoil : spoilers) {
        PlatformPeerEvidence e = evidence;
        spoil(e);
        auto result = verify_peer(policy, e);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), VaultError::Kind::Unauthorized);
    }
}

} // namespace
} // namespace corvanthel::account_service
