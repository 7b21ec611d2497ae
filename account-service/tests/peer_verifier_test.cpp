/*
 * Checks how the process at the other end of a local socket becomes a verified caller. The pieces
 * are tested from the inside out: the instance id derived from platform, application, installation
 * and path, the list of known executables, the policy decision on collected evidence, and finally
 * the verifier that joins them. That last test connects the process to itself and scripts the
 * signature result, so a case decides what the signature says while the peer lookup is real.
 * Refusals to build a verifier or admit a peer are expected as Unauthorized.
 */
#include "corvanthel/account_service/requests/peer_verifier.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>
#include <functional>

#include "corvanthel/foundation/unique_fd.hpp"

namespace corvanthel::account_service {
namespace {

// The second check passes fields that join to the same characters, "b" with "/c" and "b/" with
// "c". Their ids must differ, so the boundary between fields has to count in the derivation.
TEST(DerivedAppInstanceId, MatchesTheFormat) {
    EXPECT_EQ(derived_app_instance_id("macos", "a", "b", "/c"),
              "desktop-instance-0bf69b32406044b93332b86f803f0fcb8aec1b56e385c14972fe3cefe081a743");
    EXPECT_NE(derived_app_instance_id("macos", "a", "b", "/c"),
              derived_app_instance_id("macos", "a", "b/", "c"));
}

const std::string sample_digest(64, 'a');

// The two trailing fields, the executable path and the identity anchor, stay empty, so an entry
// made here has the digest and the two names to match on.
MacOsExecutableIdentity identity(std::string sha256 = sample_digest, std::string app = "com.x",
                                 std::string installation = "inst") {
    return {std::move(sha256), std::move(app), std::move(installation), {}, {}};
}

TEST(MacOsPeerVerifierCreate, RefusesAMalformedList) {
    auto policy = TrustedApplicationPolicy::corvanthel_desktop("macos", "inst");
    EXPECT_TRUE(MacOsPeerVerifier::create(policy, {identity()}));
    EXPECT_TRUE(MacOsPeerVerifier::create(policy, {identity(std::string(64, 'F'))}));
    // One bad entry spoils the whole list: the fifth row starts with a good identity and is still
    // refused. The digest rows cover 63 and 65 characters as well as 64 characters ending in "g",
    // which has the right length but is not hexadecimal. An empty list is refused too.
    const std::vector<std::vector<MacOsExecutableIdentity>> bad = {
        {},
        {identity(std::string(63, 'a'))},
        {identity(std::string(65, 'a'))},
        {identity(std::string(63, 'a') + "g")},
        {identity(), identity(sample_digest, "")},
        {identity(sample_digest, "com.x", "")},
    };
    for (const auto& list : bad) {
        auto made = MacOsPeerVerifier::create(policy, list);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind(), VaultError::Kind::Unauthorized);
    }
}

TEST(MacOsExecutableIdentities, ReaderIsStrict) {
    // The object is left without its closing brace so that the cases can append members before
    // closing it.
    const std::string one = "{\"sha256\":\"" + sample_digest +
                            "\",\"applicationId\":\"com.x\",\"installationIdentity\":\"i\"";
    // An explicit null executable reads the same as an absent one, and the anchor is not mentioned
    // at all; both end up empty.
    auto read = read_macos_executable_identities("[" + one + ",\"executable\":null}]");
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->size(), 1u);
    EXPECT_FALSE((*read)[0].executable);
    EXPECT_FALSE((*read)[0].identity_anchor);

    // In order: an unknown member, a repeated member, missing members, an object where the array
    // should be, and an anchor without its fields. In the fourth, substr(1) removes the opening
    // brace, which is then put back without the bracket.
    for (const std::string& bad : {
             "[" + one + ",\"extra\":1}]",
             "[" + one + ",\"applicationId\":\"com.y\"}]",
             std::string("[{\"sha256\":\"") + sample_digest + "\"}]",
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

    // Each change spoils one field of evidence that was admitted just above, so a single missing
    // check or foreign name is enough for refusal. The last one fails on the form of the instance
    // id.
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

// Answers every signature check with one scripted result and keeps the path it
// was asked about.
struct ScriptedSignatures final : platform::CodeSignatures {
    using Result = std::expected<platform::CodeSignatureInfo, platform::CodeSignatureError>;
    explicit ScriptedSignatures(Result result) : answer(std::move(result)) {}
    Result verify(const std::filesystem::path&) const override { return answer; }
    // This is the one method that records its path. Were the verifier to call verify or read
    // instead, asked would stay empty and the path comparison in the test would fail.
    Result verify_running(const std::filesystem::path& path, int) const override {
        asked = path;
        return answer;
    }
    Result read(const std::filesystem::path&) const override { return answer; }
    Result answer;
    // Mutable because the interface makes the checks const, yet the test has to see the path
    // afterwards.
    mutable std::filesystem::path asked;
};

TEST(MacOsPeerVerifier, ChecksThePeerThroughItsSignatureAndTheList) {
    const std::string app = "com.tessiverde.desktop.palavorin";
    const platform::CodeSignatureInfo signed_as{app, "", sample_digest, {}};
    struct Case {
        std::string name;
        ScriptedSignatures::Result signature;
        std::string listed_digest;
        bool admitted;
    };
    // A peer passes when its signature result is good and both application id and digest match a
    // listed entry. The digest match ignores letter case, as the second row shows by listing 64
    // capitals against a signature with small letters. The last two rows change the application id
    // and the digest in turn.
    const std::vector<Case> cases = {
        {"listed", signed_as, sample_digest, true},
        {"digest case differs", signed_as, std::string(64, 'A'), true},
        {"signature refused", std::unexpected(platform::CodeSignatureError::UntrustedSigner),
         sample_digest, false},
        {"not listed",
         platform::CodeSignatureInfo{"com.tessiverde.desktop.other", "", sample_digest, {}},
         sample_digest, false},
        {"other bytes", platform::CodeSignatureInfo{app, "", std::string(64, 'b'), {}},
         sample_digest, false},
    };
    // The peer is this test process, over a connected pair.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The descriptors are handed over at once so that a failing assertion further down still
    // closes both.
    UniqueFd ours(pair[0]), theirs(pair[1]);
    // The expected path is this test's own executable, because a socket pair made here has this
    // process as its peer. The link under /proc exists on Linux, so the test depends on that
    // platform even though the policy says macos.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto signatures = std::make_shared<ScriptedSignatures>(c.signature);
        auto verifier =
            MacOsPeerVerifier::create(TrustedApplicationPolicy::corvanthel_desktop("macos", "inst"),
                                      {identity(c.listed_digest, app)}, signatures);
        ASSERT_TRUE(verifier);
        auto caller = verifier->verify(ours.get());
        // Compared before the outcome is looked at, so refused cases also prove that the signature
        // was asked about the peer's executable.
        EXPECT_EQ(signatures->asked, self);
        if (!c.admitted) {
            ASSERT_FALSE(caller);
            EXPECT_EQ(caller.error().kind(), VaultError::Kind::Unauthorized);
            continue;
        }
        ASSERT_TRUE(caller);
        // The listed entry has no anchor, so the instance id comes from the executable's path.
        EXPECT_EQ(
            *caller,
            (VerifiedCaller{"macos", app,
                            derived_app_instance_id("macos", app, "inst", self.string()), "inst"}));
    }
}

} // namespace
} // namespace corvanthel::account_service
