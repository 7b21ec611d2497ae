/*
 * Checks the broker helper's functions by calling them directly, with an installation laid out on
 * disk as their input. For observation, a fixture first turns the application and agent into
 * evidence, then hands that to the platform check; tests alter the bundle or the launch agent file
 * between calls and compare the exact error text. Provisioning writes evidence to a file, which is
 * loaded again and compared with the paths that went in.
 */
#include "corvanthel/broker_helper/broker_agent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "corvanthel/installation_integrity/broker_launch_agent.hpp"
#include "installed_broker.hpp"

namespace corvanthel::broker_helper {
namespace {

namespace fs = std::filesystem;
using testing::InstalledBroker;

// Each of the three parts fills 16 bits, the first one highest: 1.2.3 is 1 x 4294967296 + 2 x
// 65536 + 3 = 4295098371. So 65535 is the largest part, and 65536 is refused rather than carried
// into its neighbour. A suffix after a hyphen does not change the number, but a dot inside it
// makes a fourth part and is refused.
TEST(BrokerReleaseSequence, VersionsAndTheirSequences) {
    struct Case {
        const char* version;
        std::optional<std::uint64_t> sequence;
        const char* error;
    };
    const char* invalid = "Corvanthel release version is invalid";
    const std::vector<Case> cases = {
        {"0.1.18", 65554, nullptr},
        {"1.2.3", 4295098371ULL, nullptr},
        {"0.1.18-rc", 65554, nullptr},
        {"+0.+1.+18", 65554, nullptr},
        {"65535.65535.65535", 0xffffffffffffULL, nullptr},
        {"0.0.0", std::nullopt, "Corvanthel release sequence must be positive"},
        {"1.2", std::nullopt, invalid},
        {"1.2.3.4", std::nullopt, invalid},
        {"0.1.18-rc.1", std::nullopt, invalid},
        {"1..3", std::nullopt, invalid},
        {"1.2.-4", std::nullopt, invalid},
        {"1.65536.0", std::nullopt, invalid},
        {"1.+.0", std::nullopt, invalid},
        {"1.-2.0", std::nullopt, invalid},
        {"99999999999999999999.0.1", std::nullopt, invalid},
    };
    for (const Case& c : cases) {
        auto sequence = release_sequence_for_version(c.version);
        if (c.sequence) {
            ASSERT_TRUE(sequence) << c.version;
            EXPECT_EQ(*sequence, *c.sequence) << c.version;
        } else {
            ASSERT_FALSE(sequence) << c.version;
            EXPECT_EQ(sequence.error(), c.error) << c.version;
        }
    }
}

TEST(BrokerEnvironment, DirectoryVariables) {
    testing::EnvGuard env;
    // An empty variable counts as missing: HOME gets the same message here as the unset TMPDIR
    // below.
    env.set("HOME", "");
    EXPECT_EQ(required_directory_environment("HOME").error(),
              "HOME is required for the Corvanthel broker helper");
    env.unset("TMPDIR");
    EXPECT_EQ(required_directory_environment("TMPDIR").error(),
              "TMPDIR is required for the Corvanthel broker helper");
    env.set("HOME", "relative/home");
    EXPECT_EQ(required_directory_environment("HOME").error(), "HOME must be an absolute directory");
    // The check is on the form of the path alone; nothing here creates this folder, and it is
    // still returned.
    env.set("HOME", "/nowhere/at/all");
    EXPECT_EQ(required_directory_environment("HOME").value(), fs::path("/nowhere/at/all"));
}

class BrokerObservation : public ::testing::Test {
  protected:
    // The platform check is handed only the evidence, so the home folder reaches it through HOME.
    void SetUp() override { env.set("HOME", installed.home().string()); }

    // Evidence is made anew at each call from the files as they are then, so a test can change one
    // and ask again.
    std::expected<InstalledBrokerObservation, std::string> observe() const {
        auto evidence = create_installation_evidence(installed.application(), installed.agent());
        EXPECT_TRUE(evidence) << evidence.error();
        return observe_installed_platform(*evidence);
    }
    // Folds both outcomes into one string, so a row can expect "accepted" or an exact error in a
    // single comparison.
    std::string refusal() const {
        auto observed = observe();
        return observed ? "accepted" : observed.error();
    }

    // Members are destroyed in reverse order, so env goes before the installation whose home it
    // names.
    InstalledBroker installed;
    testing::EnvGuard env;
};

TEST_F(BrokerObservation, InstalledBundleAndLaunchAgentAreAccepted) {
    auto observed = observe();
    ASSERT_TRUE(observed) << observed.error();
    EXPECT_EQ(observed->protocol_handler_path, installed.application());
    EXPECT_EQ(observed->supervision_identifier,
              "com.tessiverde.desktop.corvanthel.lantrove-broker");
}

TEST_F(BrokerObservation, UrlSchemeRegistration) {
    const char* unavailable = "Corvanthel URL scheme registration is unavailable";
    struct Case {
        std::vector<std::string> schemes;
        const char* error;
    };
    // Exactly one scheme is wanted, in lower case: an extra one, a repeat, none, or a capital C
    // are each refused.
    for (const Case& c : std::vector<Case>{{{"corvanthel", "other"}, unavailable},
                                           {{"corvanthel", "corvanthel"}, unavailable},
                                           {{}, unavailable},
                                           {{"Corvanthel"}, unavailable}}) {
        installed.declare_url_schemes(c.schemes);
        EXPECT_EQ(refusal(), c.error) << c.schemes.size();
    }
    // A list with no URL types gets the same error as text that is no property list, not the one
    // for wrong schemes.
    installed.write_info_plist(R"(<plist version="1.0"><dict><key>CFBundleIdentifier</key>)"
                               R"(<string>x</string></dict></plist>)");
    EXPECT_EQ(refusal(), "Corvanthel URL scheme evidence is invalid");
    installed.write_info_plist("not a property list");
    EXPECT_EQ(refusal(), "Corvanthel URL scheme evidence is invalid");
    // Entries of the wrong shape are skipped, not refused.
    installed.write_info_plist(
        R"({"CFBundleURLTypes":[5,{"CFBundleURLSchemes":"x"},{"CFBundleURLSchemes":[1,"corvanthel"]}]})");
    // The 5 is no dictionary, the "x" no array and the 1 no string, which leaves one matching
    // scheme. The text is JSON, so the reader is not bound to XML.
    EXPECT_EQ(refusal(), "accepted");
}

TEST_F(BrokerObservation, ApplicationOutsideABundle) {
    fs::path loose = installed.root() / "loose" / "corvanthel-desktop-corvanthel";
    testing::write_file(loose, "#!/bin/sh\n", 0755);
    // Evidence can be made for a loose executable; it is the platform check that asks for a
    // bundle.
    auto evidence = create_installation_evidence(loose, installed.agent());
    ASSERT_TRUE(evidence) << evidence.error();
    EXPECT_EQ(observe_installed_platform(*evidence).error(),
              "Corvanthel application bundle identity is invalid");
}

TEST_F(BrokerObservation, LaunchAgentFileMustBeTheUsersExactText) {
    const std::string exact = broker_launch_agent_text(installed.agent());
    const char* substituted = "Corvanthel LaunchAgent supervision is unavailable or substituted";
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        const char* error;
    };
    // Holds every expected phrase, but launchd would run another program.
    std::string commented = exact;
    // 15 is the length of the two opening tags, 7 and 8 characters. Only they are swapped, so the
    // agent's path and the rest of the expected text stay in the file.
    commented.replace(commented.find("<array><string>"), 15,
                      "<array><string>/tmp/other</string><!-- <string>");
    // The exact text does not make up for wrong permissions, as the group writable row shows. A
    // byte 0xff cannot occur in UTF-8, so that row fails on reading and not on the comparison.
    const std::vector<Case> cases = {
        {"group writable", exact, 0664, "installed broker metadata identity is invalid"},
        {"empty", "", 0644, "installed broker metadata identity is invalid"},
        {"not UTF-8", exact + "\xff", 0644, "installed broker metadata is unreadable"},
        {"trailing line feed", exact + "\n", 0644, substituted},
        {"phrases in a comment", commented, 0644, substituted},
        {"read-only is fine", exact, 0400, nullptr},
    };
    for (const Case& c : cases) {
        installed.write_launch_agent(c.text, c.mode);
        EXPECT_EQ(refusal(), c.error ? c.error : "accepted") << c.name;
    }

    // The removal also frees the name for the link made below, as create_symlink throws on an
    // existing path.
    fs::remove(installed.launch_agent_path());
    EXPECT_EQ(refusal(), "installed broker metadata is unavailable");
    fs::path target = installed.root() / "agent.plist";
    testing::write_file(target, exact);
    fs::create_symlink(target, installed.launch_agent_path());
    EXPECT_EQ(refusal(), "installed broker metadata identity is invalid");
}

TEST(BrokerLaunchAgentText, AgentPathIsEscapedOnce) {
    // An ampersand in the path: written once as &amp;, never raw.
    const std::string text = broker_launch_agent_text("/Apps/A&B <'\"/agent");
    // The whole text is pinned because the installed file must match it exactly. It ends in one
    // line feed of its own, so the row above that adds another is refused.
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\"><dict>\n"
              "<key>Label</key><string>com.tessiverde.desktop.corvanthel.lantrove-broker</string>\n"
              "<key>ProgramArguments</key><array><string>/Apps/A&amp;B &lt;&apos;&quot;/agent"
              "</string><string>--serve</string></array>\n"
              "<key>RunAtLoad</key><true/>\n"
              "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
              "<key>ProcessType</key><string>Background</string>\n"
              "</dict></plist>\n");
    // A path that already looks escaped is still taken as raw: its ampersand is escaped again, so
    // a reader gets the same path back.
    EXPECT_NE(broker_launch_agent_text("/a/&lt;").find("/a/&amp;lt;</string>"), std::string::npos);
}

// Provisioning runs in this very process, so this test program plays the agent.
class BrokerProvisioning : public ::testing::Test {
  protected:
    void SetUp() override { self = fs::read_symlink("/proc/self/exe"); }
    fs::path self;
    InstalledBroker installed;
};

TEST_F(BrokerProvisioning, WritesEvidenceThatReadsBackEqual) {
    ASSERT_TRUE(provision(installed.application(), self, installed.evidence_path()));
    auto loaded = BrokerInstallationEvidence::load(installed.evidence_path(), "macos");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->foreground.path, installed.application().string());
    EXPECT_EQ(loaded->broker_helper.path, self.string());
    EXPECT_EQ(loaded->release_sequence, 65554U);
}

TEST_F(BrokerProvisioning, RefusesOtherExecutablesAndBadPaths) {
    fs::path link = installed.root() / "agent-link";
    fs::create_symlink(self, link);
    fs::path relative = fs::relative(installed.application(), fs::current_path());
    struct Case {
        std::string application, agent, error;
    };
    // The agent must be the running program under its own path: a missing file counts as another
    // executable, while a link to the program fails on identity. The relative row names the right
    // application, but not by an absolute path.
    const std::vector<Case> cases = {
        {installed.application(), installed.agent(),
         "Corvanthel broker helper cannot provision another executable"},
        {installed.application(), installed.root() / "missing",
         "Corvanthel broker helper cannot provision another executable"},
        {installed.application(), link, "broker installed component identity is invalid"},
        {relative, self, "broker installation component evidence is invalid"},
    };
    for (const Case& c : cases) {
        auto provisioned = provision(c.application, c.agent, installed.evidence_path());
        ASSERT_FALSE(provisioned) << c.agent;
        EXPECT_EQ(provisioned.error(), c.error) << c.agent;
    }
    // A refusal must leave no evidence behind, so after all four there is still no file.
    EXPECT_FALSE(fs::exists(installed.evidence_path()));
}

} // namespace
} // namespace corvanthel::broker_helper
