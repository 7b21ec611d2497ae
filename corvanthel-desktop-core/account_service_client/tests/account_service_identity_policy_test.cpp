/*
 * Checks how the list of trusted executables is updated when an application is installed or
 * replaced. Tests work in a temporary directory with a service folder for the policy file and a
 * state folder for stored anchors. update returns a new list, and install also writes it back, so
 * successive installs build on each other. The first tests cover fresh, sibling and repeated
 * installs and damaged policies. The derived fixture covers a prepared plan that carries an
 * identity over after the recorded executable was replaced in place, and the ways such a plan is
 * refused.
 */
#include "corvanthel/account_service_client/account_service_identity_policy.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "corvanthel/account_service_client/account_service_release_transition.hpp"
#include "corvanthel/installation_integrity/installation_continuity.hpp"

namespace fs = std::filesystem;

namespace corvanthel {
namespace {

const std::string main_app_id = "com.tessiverde.desktop.corvanthel";
const std::string sibling_app_id = "com.tessiverde.desktop.palavorin";
const std::string identity_name(local_installation_identity);

class IdentityPolicy : public ::testing::Test {
  public:
    void SetUp() override {
        // mkdtemp overwrites the X characters with the name it picks, so the pattern must be a
        // writable array and root_ is read from it afterwards.
        char pattern[] = "/tmp/cvp-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        service_ = root_ / "AccountService";
        state_ = root_ / "AccountServiceState";
        fs::create_directories(service_);
        fs::create_directories(state_);
        ::chmod(state_.c_str(), 0700);
        // The files are hashed and not run, so different text is all it takes to stand for
        // different builds.
        main_exe_ = executable("main-v2", "main application, release 14");
        sibling_exe_ = executable("sibling", "sibling application");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path executable(const std::string& name, const std::string& bytes) {
        const fs::path path = root_ / name;
        // The unnamed stream is closed at the end of this statement, so the bytes are in the file
        // before it is hashed.
        std::ofstream(path) << bytes;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    std::string digest(const fs::path& path) { return file_sha256(path).value(); }

    // Hashes the executable at the time of the call, so a file replaced in place is seen with its
    // new digest.
    std::expected<std::vector<MacIdentity>, DesktopCoreError> update(const std::string& app,
                                                                     const fs::path& exe) {
        return update_executable_identity_policy(app, exe, digest(exe), service_, state_);
    }
    // Runs the update and writes its result the way the installer does.
    std::vector<MacIdentity> install(const std::string& app, const fs::path& exe) {
        auto list = update(app, exe);
        // Records a refusal without stopping; value_or then makes install write and return an
        // empty list.
        EXPECT_TRUE(list) << (list ? "" : list.error().detail());
        write_policy(list.value_or(std::vector<MacIdentity>{}));
        return list.value_or(std::vector<MacIdentity>{});
    }
    void write_policy(const std::vector<MacIdentity>& list) {
        std::ofstream(service_ / "macos-identities.json", std::ios::trunc)
            << write_mac_identities(list).value();
    }
    // Builds the anchor a test expects, using the digest the file has now. To describe an older
    // build it must be called before the file is overwritten, as PreparedPlan::SetUp does.
    InstallationIdentityAnchor anchor_for(const std::string& app, const fs::path& exe) {
        return InstallationIdentityAnchor::capture("macos", app, identity_name, exe.string(),
                                                   digest(exe))
            .value();
    }
    // Folds both outcomes into one string, so an update that succeeds by mistake shows up as a
    // failed comparison and error() is not called on a value.
    std::string error(const std::expected<std::vector<MacIdentity>, DesktopCoreError>& r) {
        return r ? "updated" : r.error().detail();
    }

    fs::path root_, service_, state_, main_exe_, sibling_exe_;
};

// After a first install the anchor is found in two places, the returned entry and the store under
// the state folder, and both must agree.
TEST_F(IdentityPolicy, FreshInstallCapturesAndRetainsOneAnchor) {
    const auto list = install(main_app_id, main_exe_);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].sha256, digest(main_exe_));
    EXPECT_EQ(list[0].installation_identity, identity_name);
    EXPECT_EQ(list[0].executable, main_exe_.string());
    ASSERT_TRUE(list[0].identity_anchor);
    EXPECT_EQ(*list[0].identity_anchor, anchor_for(main_app_id, main_exe_));
    // The test opens the store itself, which shows that the anchor was stored and not just
    // returned.
    auto store = DurableIdentityStore::open(state_ / "installation-identities").value();
    EXPECT_EQ(store.load("macos", main_app_id, identity_name).value(), list[0].identity_anchor);
    // The list reads back with its anchor.
    EXPECT_EQ(read_mac_identities(write_mac_identities(list).value()).value(), list);
}

// The sibling is installed first, so its second place in the list comes from sorting and not from
// the order of installation.
TEST_F(IdentityPolicy, SiblingIsAddedAndSortedAfterTheMainApplication) {
    const auto first = install(sibling_app_id, sibling_exe_);
    const auto list = install(main_app_id, main_exe_);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].application_id, main_app_id);
    // Updating one application must leave the whole entry of the other as it was, anchor included.
    EXPECT_EQ(list[1], first[0]);
    // A new build of the main application keeps the anchor it was first trusted with.
    const fs::path newer = executable("main-v3", "main application, release 15");
    const auto again = install(main_app_id, newer);
    // The digest follows the new build while the anchor stays, so the two must not be refreshed
    // together.
    EXPECT_EQ(again[0].sha256, digest(newer));
    EXPECT_EQ(again[0].identity_anchor, list[0].identity_anchor);
}

// Whatever is wrong with the existing policy, the update is refused with the same text and does
// not treat the policy as absent.
TEST_F(IdentityPolicy, ExistingPolicyRefusals) {
    const std::string entry_main = R"({"sha256":")" + std::string(64, 'a') +
                                   R"(","applicationId":")" + main_app_id +
                                   R"(","installationIdentity":")" + identity_name + R"("})";
    const std::string entry_sibling = R"({"sha256":")" + std::string(64, 'a') +
                                      R"(","applicationId":")" + sibling_app_id +
                                      R"(","installationIdentity":")" + identity_name + R"("})";
    const std::string foreign =
        R"({"sha256":"x","applicationId":"com.example.other","installationIdentity":")" +
        identity_name + R"("})";
    const std::string other_identity = R"({"sha256":"x","applicationId":")" + sibling_app_id +
                                       R"(","installationIdentity":"another"})";
    // The cases are, in order: the sibling listed twice, the main application listed twice, an
    // application outside the known ones, another installation identity, an object where a list is
    // needed, and a trailing comma, which JSON does not allow.
    const std::string cases[] = {
        "[" + entry_main + "," + entry_sibling + "," + entry_sibling + "]",
        "[" + entry_main + "," + entry_main + "]",
        "[" + foreign + "]",
        "[" + other_identity + "]",
        "{}",
        "[" + entry_main + ",]",
    };
    for (const std::string& text : cases) {
        std::ofstream(service_ / "macos-identities.json", std::ios::trunc) << text;
        EXPECT_EQ(error(update(main_app_id, main_exe_)), installation_mismatch_text) << text;
    }
}

TEST_F(IdentityPolicy, LegacyEntryWithoutPlanIsAnchoredToItsRecordedExecutable) {
    const fs::path old = executable("main-v1", "main application, release 12");
    // An entry without an anchor. Its executable still exists with the recorded digest, so an
    // anchor can be made from it.
    write_policy(
        {MacIdentity{digest(old), main_app_id, identity_name, old.string(), std::nullopt}});
    const auto list = install(main_app_id, main_exe_);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].sha256, digest(main_exe_));
    // The anchor names main-v1, the executable on record, although the entry now carries the
    // digest of main-v2.
    EXPECT_EQ(list[0].identity_anchor, anchor_for(main_app_id, old));
}

TEST_F(IdentityPolicy, AnEntryMissingFromThePolicyGetsTheStoredAnchorBack) {
    const auto first = install(main_app_id, main_exe_);
    // Removes the policy but not the state folder, so the anchor has to come from the store. A new
    // capture would name main-v3, which the last check of this test rules out.
    fs::remove(service_ / "macos-identities.json");
    const fs::path newer = executable("main-v3", "main application, release 15");
    const auto list = install(main_app_id, newer);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].identity_anchor, first[0].identity_anchor);
    EXPECT_EQ(list[0].identity_anchor->original_executable, main_exe_.string());
}

// Sets up an entry without an anchor whose recorded digest no longer fits the file at its path.
// The old build can no longer be checked from disk, so a plan has to supply its anchor.
class PreparedPlan : public IdentityPolicy {
  public:
    void SetUp() override {
        IdentityPolicy::SetUp();
        // A legacy entry whose executable has since been replaced in place.
        old_ = executable("main-app", "main application, release 12");
        // Digest and anchor must be taken before the file is overwritten below; afterwards the
        // same calls would describe release 14.
        old_sha_ = digest(old_);
        old_anchor_ = anchor_for(main_app_id, old_);
        write_policy(
            {MacIdentity{old_sha_, main_app_id, identity_name, old_.string(), std::nullopt}});
        std::ofstream(old_, std::ios::trunc) << "main application, release 14";
    }
    // Repeats the policy entry, adds the given anchor and ties the plan to the policy file through
    // its digest. That digest is read at the time of the call, so a policy changed later no longer
    // fits the plan.
    json::OrderedValue plan(std::optional<InstallationIdentityAnchor> anchor) {
        json::OrderedValue identities = json::OrderedValue::array();
        identities.push_back(encode_json(
            MacIdentity{old_sha_, main_app_id, identity_name, old_.string(), std::move(anchor)}));
        return json::OrderedValue{
            {"contract", prepared_continuity_contract},
            {"sourcePolicySha256", digest(service_ / "macos-identities.json")},
            {"identities", identities}};
    }
    // The default mode gives access to the owner alone. It is set explicitly because the umask
    // decides the mode of a new file, and a file left by an earlier case would keep its old one.
    void put_plan(const std::string& text,
                  fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
        const fs::path path = service_ / "identity-continuity.prepared.json";
        std::ofstream(path, std::ios::trunc) << text;
        fs::permissions(path, mode);
    }
    fs::path old_;
    std::string old_sha_;
    InstallationIdentityAnchor old_anchor_;
};

// The file does not have the recorded digest, so the update fails instead of anchoring the
// identity to the new content.
TEST_F(PreparedPlan, WithoutAPlanTheReplacedExecutableCannotBeAnchored) {
    EXPECT_EQ(error(update(main_app_id, old_)), installation_continuity::invalid());
}

TEST_F(PreparedPlan, AMatchingPlanCarriesTheIdentityOver) {
    put_plan(plan(old_anchor_).dump());
    auto list = update(main_app_id, old_);
    ASSERT_TRUE(list) << list.error().detail();
    ASSERT_EQ(list->size(), 1u);
    // The anchor still describes release 12, while the digest checked next is that of release 14.
    EXPECT_EQ((*list)[0].identity_anchor, old_anchor_);
    EXPECT_EQ((*list)[0].sha256, digest(old_));
    // A successful update leaves the plan in place, so a caller must not take its presence to mean
    // that it is still unused.
    EXPECT_TRUE(fs::exists(service_ / "identity-continuity.prepared.json"));
}

TEST_F(PreparedPlan, Refusals) {
    struct Case {
        std::string name;
        // Takes the fixture as an argument, so the lambdas in the table need no capture.
        std::function<void(PreparedPlan&)> arrange;
        std::string error;
    };
    // Rows from the policy digest onwards start from a good plan and change one thing, so the
    // message shows which check refused it.
    const Case cases[] = {
        {"readable by others",
         [](PreparedPlan& t) {
             t.put_plan(t.plan(t.old_anchor_).dump(),
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
         },
         "Prepared installation continuity is not protected"},
        {"too large",
         [](PreparedPlan& t) {
             std::string text = t.plan(t.old_anchor_).dump();
             // One byte more than 1 MiB, which is 1048576. Trailing spaces keep the text valid
             // JSON, so its size is the one thing wrong.
             text.resize(1048577, ' ');
             t.put_plan(text);
         },
         "Prepared installation continuity is not protected"},
        {"not a plan", [](PreparedPlan& t) { t.put_plan("{\"contract\":1}"); },
         "Prepared installation continuity is invalid"},
        {"policy digest of an older policy",
         [](PreparedPlan& t) {
             auto p = t.plan(t.old_anchor_);
             p["sourcePolicySha256"] = std::string(64, '0');
             t.put_plan(p.dump());
         },
         "Prepared installation continuity does not match this installation"},
        {"other contract",
         [](PreparedPlan& t) {
             auto p = t.plan(t.old_anchor_);
             p["contract"] = "corvanthel.desktop.prepared-installation-continuity.v2";
             t.put_plan(p.dump());
         },
         "Prepared installation continuity does not match this installation"},
        {"another application",
         [](PreparedPlan& t) {
             auto p = t.plan(t.old_anchor_);
             p["identities"][0]["applicationId"] = sibling_app_id;
             t.put_plan(p.dump());
         },
         "Prepared installation continuity changes an application"},
        {"another digest",
         [](PreparedPlan& t) {
             auto p = t.plan(t.old_anchor_);
             p["identities"][0]["sha256"] = std::string(64, 'c');
             t.put_plan(p.dump());
         },
         "Prepared installation continuity changes executable trust"},
        {"no anchor", [](PreparedPlan& t) { t.put_plan(t.plan(std::nullopt).dump()); },
         "Prepared installation continuity has no identity anchor"},
        {"anchor of another executable",
         [](PreparedPlan& t) { t.put_plan(t.plan(t.anchor_for(main_app_id, t.main_exe_)).dump()); },
         "Prepared installation continuity does not identify the previous executable"},
        {"anchor tampered",
         [](PreparedPlan& t) {
             auto anchor = t.old_anchor_;
             // The anchor still names the right executable, but one altered field makes it
             // invalid. The error is the general continuity one and not a sentence about the plan.
             anchor.app_instance_id = "desktop-instance-00";
             t.put_plan(t.plan(anchor).dump());
         },
         std::string(installation_continuity::invalid())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the plan file and its mode, so nothing of the row before remains in it.
        c.arrange(*this);
        // Compares the exact text, so a plan refused for the wrong reason fails the test as well.
        EXPECT_EQ(error(update(main_app_id, old_)), c.error);
    }
}

} // namespace
} // namespace corvanthel
