/*
 * Exercises load_installed_macos_authority_binding against an installation laid out in a temporary
 * folder. SetUp prepares a matching record with two digests left open, a test changes whatever it
 * wants to be wrong, install writes the files and fills in what is still open, and load runs the
 * loader on them. Changes to the record or identities therefore have to come before install, while
 * damage to files on disk comes after it. The tests cover the accepted case, the refusal texts,
 * which refusal wins when two apply, and a record replaced while it is being verified.
 */
#include "corvanthel/account_service_client/installed_authority_binding.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "account_service_fixture.hpp"
#include "corvanthel/account_service_client/account_service_installation.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "integrity_fixture.hpp"

namespace corvanthel {
namespace {

namespace fs = std::filesystem;
using testing::sha256_hex_of;

// Shared by install, our_identity and the copy in ForegroundChecks, so all three give the same
// digest and a refusal there cannot come from differing contents.
const std::string app_bytes = "#!/bin/sh\n# the app\n";

// A complete installation: the application and broker agent with their
// evidence, and the account service folder the installer leaves.
class InstalledAuthorityBinding : public testing::TempFolderTest {
  protected:
    // Also run between the cases of RefusalsEachWithTheirText, so whatever a case may change has
    // to be reset here. The evidence is not reset because install rebuilds it each time.
    void SetUp() override {
        TempFolderTest::SetUp();
        app = root_ / "Applications/Corvanthel.app/Contents/MacOS/corvanthel-desktop-corvanthel";
        agent = root_ / "Applications/Corvanthel.app/Contents/MacOS/broker-agent";
        folder = root_ / "AccountService";
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        trust = testing::make_release_trust_files();
        identities.clear();
        identities_text.clear();
        service = "#!/bin/sh\n# service\n";
        // The values are positional. The empty service digest and the absent identities digest
        // mean "not chosen yet": install computes them, unless a test has set them first.
        record = InstallationRecord{std::string(installation_record_contract),
                                    "corvanthel-local-installation-v1",
                                    "",
                                    3,
                                    14,
                                    sha256_hex_of(trust.actor_trust),
                                    sha256_hex_of(trust.presence_trust),
                                    sha256_hex_of(trust.binding),
                                    std::nullopt,
                                    3,
                                    3};
    }

    // Lays the executables and files down; the evidence matches the executables.
    void install(const fs::path& application) {
        fs::create_directories(application.parent_path());
        fs::create_directories(agent.parent_path());
        put(application, app_bytes, 0755);
        put(agent, "#!/bin/sh\n# the agent\n", 0755);
        // Has to follow the two writes above: it is given paths rather than contents, and the
        // foreground digest it yields goes into the default identity below. The release is fixed
        // at 14 here, so a test that changes the record's release makes the two disagree.
        evidence = BrokerInstallationEvidence::create(host_platform_word, 14, application.string(),
                                                      agent.string())
                       .value();
        // A default entry is added only when the test gave none. On a second install the earlier
        // entry stays, and still matches because the application's bytes are the same.
        if (identities.empty()) {
            identities.push_back(
                MacIdentity{evidence.foreground.sha256, std::string(desktop_application_id),
                            "corvanthel-local-installation-v1", std::nullopt, std::nullopt});
        }
        // A text set by the test wins, even when it is not what the identities list would produce.
        if (identities_text.empty()) {
            identities_text = write_mac_identities(identities).value();
        }
        put(folder / "corvanthel-desktop-account-service", service, 0700);
        if (record.service_sha256.empty()) {
            record.service_sha256 = sha256_hex_of(service);
        }
        // The pin is taken from the final text, so a test that supplies odd text still gets a
        // matching digest. With "{}" the digest agrees, and the refusal comes from the content
        // instead.
        if (!record.executable_identities_sha256) {
            record.executable_identities_sha256 = sha256_hex_of(identities_text);
        }
        put(folder / "installation-record.plist", write_installation_record(record).value());
        put(folder / "macos-identities.json", identities_text);
        put(folder / "actor-trust-keys.json", trust.actor_trust);
        put(folder / "lantrove-presence-trust-keys.json", trust.presence_trust);
        put(folder / "authority-binding.json", trust.binding);
    }

    // The evidence is that of the latest install, so passing another path varies the running
    // executable alone.
    std::expected<VerifiedAuthorityBinding, std::string> load(const fs::path& running) {
        return load_installed_macos_authority_binding(folder, running, evidence);
    }

  public:
    // Public because the case lambdas reach these through a reference to the fixture type, while
    // each test body is in a derived class, where protected access through a base reference does
    // not compile.
    fs::path app, agent, folder;
    testing::ReleaseTrustFiles trust;
    std::string service;
    InstallationRecord record;
    std::vector<MacIdentity> identities;
    std::string identities_text;
    BrokerInstallationEvidence evidence;
};

TEST_F(InstalledAuthorityBinding, CompleteInstallationGivesTheVerifiedBinding) {
    install(app);
    auto binding = load(app);
    ASSERT_TRUE(binding) << binding.error();
    EXPECT_EQ(binding->snapshot_pins[0], sha256_hex_of(trust.binding));
    // Repeated or trailing separators do not make another executable.
    EXPECT_TRUE(load(root_ / "Applications//Corvanthel.app/Contents/MacOS/"
                             "corvanthel-desktop-corvanthel"));
}

// The same entry install would add by itself, built from the bytes because the cases need it
// before install has created any evidence.
MacIdentity our_identity() {
    return MacIdentity{sha256_hex_of(app_bytes), std::string(desktop_application_id),
                       "corvanthel-local-installation-v1", std::nullopt, std::nullopt};
}

TEST_F(InstalledAuthorityBinding, RefusalsEachWithTheirText) {
    using T = InstalledAuthorityBinding;
    // Shared by the cases where the record disagrees with the release or the service. Releases 13
    // and 15 lie on either side of the installed 14, so a newer number is refused as well as an
    // older one.
    const std::string release = "Actor trust Account Service release is incomplete or mismatched";
    const std::string not_provisioned =
        "Actor trust is not provisioned for this exact Corvanthel executable";
    struct Case {
        const char* name;
        std::function<void(T&)> change;
        std::string text;
    };
    const std::vector<Case> cases{
        {"release 13", [](T& t) { t.record.release_sequence = 13; }, release},
        {"release 15", [](T& t) { t.record.release_sequence = 15; }, release},
        {"no protocol version", [](T& t) { t.record.protocol_version.reset(); }, release},
        {"other installation identity",
         [](T& t) { t.record.installation_identity = "corvanthel-local-installation-v2"; },
         release},
        {"minimum readable schema 2",
         [](T& t) { t.record.minimum_readable_vault_schema_version = 2; }, release},
        {"no binding pin", [](T& t) { t.record.authority_binding_sha256.reset(); }, release},
        {"no presence pin", [](T& t) { t.record.lantrove_presence_trust_keys_sha256.reset(); },
         release},
        {"service digest in upper case",
         [](T& t) {
             // The right digest with its letters raised: it names the same bytes, so the refusal
             // shows that the spelling matters too.
             std::string upper = sha256_hex_of(t.service);
             for (char& c : upper) {
                 // The cast to unsigned char is needed because toupper is undefined for negative
                 // values other than EOF.
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
             t.record.service_sha256 = upper;
         },
         release},
        {"service replaced", [](T& t) { t.record.service_sha256 = std::string(64, 'a'); }, release},
        {"identities reindented",
         [](T& t) {
             t.identities = {our_identity()};
             // The pin covers the text without the extra newline added below. The entries stay
             // valid, so one byte of whitespace is enough to count as a changed policy.
             t.record.executable_identities_sha256 =
                 sha256_hex_of(write_mac_identities(t.identities).value());
             t.identities_text = write_mac_identities(t.identities).value() + "\n";
         },
         "Actor trust executable identity policy changed"},
        {"identities not a list", [](T& t) { t.identities_text = "{}"; },
         "Actor trust executable identity policy is invalid"},
        {"two entries for the application",
         [](T& t) { t.identities = {our_identity(), our_identity()}; }, not_provisioned},
        {"only another application's entry",
         [](T& t) {
             // This case and the next two each alter one member of an otherwise matching entry,
             // showing that application, digest and installation identity all have to match.
             MacIdentity other = our_identity();
             other.application_id = "com.tessiverde.desktop.palavorin";
             t.identities = {other};
         },
         not_provisioned},
        {"another executable's digest",
         [](T& t) {
             MacIdentity other = our_identity();
             other.sha256 = std::string(64, 'b');
             t.identities = {other};
         },
         not_provisioned},
        {"entry for another installation",
         [](T& t) {
             MacIdentity other = our_identity();
             other.installation_identity = "corvanthel-local-installation-v2";
             t.identities = {other};
         },
         not_provisioned},
        {"no actor trust pin", [](T& t) { t.record.actor_trust_keys_sha256.reset(); },
         "installed Actor trust pin is absent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Before install, which keeps the values set here and computes its digests around them.
        c.change(*this);
        install(app);
        auto result = load(app);
        // Stops the test when a load succeeds, since the next line may read the error only if
        // there is one.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.text);
    }
}

TEST_F(InstalledAuthorityBinding, ForegroundChecks) {
    const std::string text = "Actor trust requires the installed Corvanthel foreground";
    // Moved aside by the system: the evidence names that path, still refused.
    const fs::path moved = root_ / "private/var/AppTranslocation/X/d/Corvanthel.app/Contents/"
                                   "MacOS/corvanthel-desktop-corvanthel";
    install(moved);
    EXPECT_EQ(load(moved).error(), text);

    install(app);
    const fs::path copy = root_ / "elsewhere/corvanthel-desktop-corvanthel";
    fs::create_directories(copy.parent_path());
    // Same bytes as the installed application, so what sets this copy apart is its path.
    put(copy, app_bytes, 0755);
    // Another executable than the registered handler is refused by the evidence check.
    install(app);
    EXPECT_EQ(load(copy).error(), "broker protocol registration or supervision is substituted");
}

TEST_F(InstalledAuthorityBinding, ReaderTextComesBeforeTheMissingPin) {
    // Two faults at once: the pin is absent and the file is gone. The pin's own text must not
    // appear, so the failure to read the file has to be reported first.
    record.actor_trust_keys_sha256.reset();
    install(app);
    fs::remove(folder / "actor-trust-keys.json");
    auto result = load(app);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error(), "installed Actor trust pin is absent");
}

TEST_F(InstalledAuthorityBinding, ChangeDuringVerificationAsksForARetry) {
    install(app);
    // Two texts of the same record: only the re-read can tell them apart.
    const std::string first = write_installation_record(record).value();
    // The trailing newline changes the bytes but not the record, so either version passes
    // verification when it stays in place for the whole load.
    const std::string second = first + "\n";
    std::atomic<bool> done{false};
    std::thread installer([&] {
        for (bool flip = false; !done; flip = !flip) {
            // Written under another name and then renamed over the record, so a reader opening the
            // record finds one complete text or the other, never a half-written file.
            put(folder / "staged", flip ? second : first);
            fs::rename(folder / "staged", folder / "installation-record.plist");
        }
    });
    // A file replaced while it is being read is refused by the reader (its old
    // inode has no link left); either way nothing is handed out.
    const std::set<std::string> expected{
        "Actor trust installation changed during verification; retry",
        "protected custody file permissions are invalid"};
    int retries = 0;
    // Ends at the first retry answer, with 5000 loads as the limit. Loads that succeed between two
    // replacements are fine and are not counted.
    for (int i = 0; i < 5000 && retries == 0; ++i) {
        auto result = load(app);
        if (!result) {
            // EXPECT rather than ASSERT: returning from here would destroy a thread that has not
            // been joined, which terminates the program.
            EXPECT_TRUE(expected.contains(result.error())) << result.error();
            // The set is sorted and a capital "A" comes before "p", so its first element is the
            // retry text. The permissions refusal is accepted but does not count.
            retries += result.error() == *expected.begin() ? 1 : 0;
        }
    }
    // Must come before the join, because the installer thread loops until it sees this flag.
    done = true;
    installer.join();
    EXPECT_GT(retries, 0);
}

} // namespace
} // namespace corvanthel
