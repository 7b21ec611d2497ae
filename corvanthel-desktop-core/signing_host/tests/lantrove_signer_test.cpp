#include "corvanthel/signing_host/lantrove_signer.hpp"

#include <gtest/gtest.h>

#include "scratch_environment.hpp"

namespace corvanthel::signing_host {
namespace {

namespace fs = std::filesystem;

// Sources that record where the evidence was looked for and fail at a chosen
// step; the binding itself is the account service client's to check.
struct RecordingTrust {
    std::expected<fs::path, std::string> home = fs::path("/home/someone");
    std::expected<BrokerInstallationEvidence, std::string> evidence = BrokerInstallationEvidence{};
    std::optional<fs::path> running = fs::path("/opt/Corvanthel.app/Contents/MacOS/app");
    fs::path evidence_asked;

    InstalledTrustSources sources() {
        return {[this] { return home; },
                [this](const fs::path& path) {
                    evidence_asked = path;
                    return evidence;
                },
                [this] { return running; }};
    }
};

TEST(InstalledTrust, EachStepFailsWithItsOwnText) {
    struct Case {
        const char* name;
        void (*change)(RecordingTrust&);
        std::string text;
    };
    const std::vector<Case> cases{
        {"home", [](RecordingTrust& t) { t.home = std::unexpected(std::string("no home")); },
         "no home"},
        {"evidence",
         [](RecordingTrust& t) { t.evidence = std::unexpected(std::string("evidence gone")); },
         "evidence gone"},
        {"running executable", [](RecordingTrust& t) { t.running.reset(); },
         std::string(foreground_unavailable)},
    };
    for (const auto& c : cases) {
        RecordingTrust trust;
        c.change(trust);
        auto binding = installed_authority_binding(trust.sources());
        ASSERT_FALSE(binding) << c.name;
        EXPECT_EQ(binding.error(), c.text) << c.name;
        auto keys = trusted_actor_keys(trust.sources());
        ASSERT_FALSE(keys) << c.name;
        EXPECT_EQ(keys.error(), c.text) << c.name;
    }
}

TEST(InstalledTrust, EvidenceIsReadFromTheBrokerFolderUnderHome) {
    RecordingTrust trust;
    trust.evidence = std::unexpected(std::string("stop here"));
    (void)installed_authority_binding(trust.sources());
    EXPECT_EQ(trust.evidence_asked,
              fs::path("/home/someone/Library/Application Support/Corvanthel/Broker/"
                       "broker-installation.json"));
}

TEST(InstalledTrust, InstalledSourcesNeedAnAbsoluteHomeAndTheEvidence) {
    testing::TempDir home;
    testing::EnvGuard env;
    env.unset("HOME");
    EXPECT_EQ(trusted_actor_keys().error(), "HOME is required for the Corvanthel broker helper");
    env.set("HOME", "relative/home");
    EXPECT_EQ(trusted_actor_keys().error(), "HOME must be an absolute directory");
    // No evidence file: the evidence loader's own refusal, not a binding.
    env.set("HOME", home.path().string());
    auto keys = trusted_actor_keys();
    ASSERT_FALSE(keys);
    EXPECT_NE(keys.error(), "HOME must be an absolute directory");
}

} // namespace
} // namespace corvanthel::signing_host
