/*
 * Exercises the record that ties an installation identity and release number to the exact digests
 * of a macOS app and its protected helper, along with the private file handling beneath it. The
 * custody tests lay out executables in a temporary folder, build broker evidence from the app and
 * agent, and provision; read and load_verified then take the stored JSON back. Later fixtures
 * drive the file rules directly, then the helper check and the record's path. Errors are compared
 * by full text, so the wording, and in several tests which check reports first, is pinned too.
 */
#include "corvanthel/installation_integrity/protected_installation.hpp"

#include "corvanthel/foundation/private_files.hpp"
#include "integrity_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

namespace corvanthel {
namespace {

namespace fs = std::filesystem;
using corvanthel::testing::sha256_hex_of;

// The colon is accepted in an identity, whereas the malformed-record test shows that a space is
// refused.
const std::string identity = "desktop-installation:1";

// Each test starts with build 1 installed and an empty folder, so no record or lock file exists
// until the test provisions or puts one there.
class Custody : public corvanthel::testing::TempFolderTest {
  protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        install(root_ / "Corvanthel.app", "build 1");
        folder_ = root_ / "Broker";
        // The mode is set by a separate chmod because create_directory leaves it subject to the
        // umask, and provisioning refuses a folder that is not private.
        fs::create_directory(folder_);
        ::chmod(folder_.c_str(), 0700);
        record_path_ = folder_ / "protected-custody.json";
    }

    // Lays out the three executables of a release under `bundle`.
    void install(const fs::path& bundle, const std::string& build) {
        fs::path macos = bundle / "Contents" / "MacOS";
        fs::create_directories(macos);
        // Repoints the three members as well as writing the files, so later evidence and provision
        // calls act on the bundle installed last. The same bundle path gives an upgrade in place;
        // another path gives a moved installation.
        app_ = (macos / "corvanthel-desktop-corvanthel").string();
        agent_ = (macos / "corvanthel-lantrove-broker-helper").string();
        helper_ = (macos / "corvanthel-protected-p256-helper").string();
        put(app_, "application " + build, 0755);
        put(agent_, "agent " + build, 0755);
        put(helper_, "helper " + build, 0755);
    }

    // The digests are those of the files at the moment of this call, so evidence kept across a
    // later change to the app goes stale. The helper is not passed in, yet its path and digest
    // still end up in the provisioned record.
    BrokerInstallationEvidence evidence(std::uint64_t release) {
        auto record = BrokerInstallationEvidence::create("macos", release, app_, agent_);
        EXPECT_TRUE(record) << record.error();
        return *record;
    }

    std::expected<MacOSProtectedCustodyInstallation, std::string>
    provision(std::uint64_t release, const std::string& id = identity) {
        // Evidence is built anew on each call, so a changed app arrives as a new digest and not as
        // a mismatch with older evidence.
        return MacOSProtectedCustodyInstallation::provision(record_path_, evidence(release), id);
    }

    static struct timespec mtime_of(const fs::path& path) {
        struct stat st{};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mtim;
    }

    fs::path folder_;
    fs::path record_path_;
    std::string app_, agent_, helper_;
};

TEST_F(Custody, FirstProvisionWritesTheRecordAndASecondConfirmsIt) {
    auto first = provision(7);
    ASSERT_TRUE(first) << first.error();
    // Only the shape of the scope can be checked, since its value is not known beforehand; the
    // exact text below reuses the value returned here.
    EXPECT_TRUE(std::regex_match(first->presence_key_scope, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(first->protected_helper.sha256, sha256_hex_of("helper build 1"));
    EXPECT_EQ(mode_of(record_path_), 0600u);
    EXPECT_EQ(mode_of(folder_ / ".protected-custody.lock"), 0600u);
    // An exact listing also shows that no staging file is left behind by the write.
    EXPECT_EQ(names_in(folder_),
              (std::vector<std::string>{".protected-custody.lock", "protected-custody.json"}));
    // Pins the file byte for byte: member order, no spaces and no final newline. The agent has no
    // entry, although the evidence was built from it.
    EXPECT_EQ(slurp(record_path_),
              R"({"contract":"corvanthel.desktop.macos-protected-custody-installation.v1",)"
              R"("installationIdentity":"desktop-installation:1","releaseSequence":7,)"
              R"("foreground":{"role":"foreground","path":")" +
                  app_ + R"(","sha256":")" + sha256_hex_of("application build 1") +
                  R"("},"protectedHelper":{"role":"protected_p256_helper","path":")" + helper_ +
                  R"(","sha256":")" + sha256_hex_of("helper build 1") +
                  R"("},"presenceKeyScope":")" + first->presence_key_scope + R"("})");

    const std::string bytes = slurp(record_path_);
    // Equal bytes alone would not prove that the file was left untouched, because a rewrite could
    // produce the same text. Seconds and nanoseconds are both compared, as a rewrite within the
    // same second differs only in the latter.
    const auto before = mtime_of(record_path_);
    auto second = provision(7);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(slurp(record_path_), bytes);
    EXPECT_EQ(mtime_of(record_path_).tv_nsec, before.tv_nsec);
    EXPECT_EQ(mtime_of(record_path_).tv_sec, before.tv_sec);

    auto loaded = MacOSProtectedCustodyInstallation::load_verified(record_path_, identity);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, *first);
}

TEST_F(Custody, NewerReleaseReplacesTheRecordAndKeepsTheKeyScope) {
    auto first = provision(7);
    ASSERT_TRUE(first) << first.error();
    // The bundle path stays and the contents change, so the new record differs in digests and
    // release but not in paths. Release 8 is above the stored 7, which is what lets it replace the
    // record.
    install(root_ / "Corvanthel.app", "build 2");
    auto second = provision(8);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->release_sequence, 8u);
    EXPECT_EQ(second->presence_key_scope, first->presence_key_scope);
    EXPECT_EQ(MacOSProtectedCustodyInstallation::read(record_path_).value(), *second);
}

TEST_F(Custody, EveryOtherChangeIsRefusedAndLeavesTheFile) {
    ASSERT_TRUE(provision(7));
    const std::string bytes = slurp(record_path_);
    const std::string refused = "protected custody update requires a newer exact installation";

    // Against the stored release 7, these calls try a lower number, another identity at the same
    // number, and then a changed helper without a new number. Release 8 from Moved.app shows that
    // a higher number does not excuse changed paths.
    EXPECT_EQ(provision(6).error(), refused);
    EXPECT_EQ(provision(7, "another-installation").error(), refused);
    put(helper_, "helper build 1b", 0755);
    EXPECT_EQ(provision(7).error(), refused);
    install(root_ / "Moved.app", "build 2");
    EXPECT_EQ(provision(8).error(), refused);
    EXPECT_EQ(slurp(record_path_), bytes);
}

TEST_F(Custody, HeldLockMakesProvisioningBusy) {
    ASSERT_TRUE(provision(7));
    // There is no O_CREAT, so the lock file must already exist; the provision above made it.
    int raw = ::open((folder_ / ".protected-custody.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    // The lock is held until the end of the test, so it is still taken when provision runs. It has
    // to conflict with a separate open of the same file within one process, and provision reports
    // busy instead of waiting.
    auto held = ScopedFileLock::try_acquire(UniqueFd(raw));
    ASSERT_TRUE(held);
    EXPECT_EQ(provision(7).error(), "protected custody installation is busy");
}

TEST_F(Custody, ProvisionRefusesAnUnsafeLockFileOrFolder) {
    // A lock file with the wrong mode is refused, not repaired.
    put(folder_ / ".protected-custody.lock", "", 0644);
    EXPECT_EQ(provision(7).error(), "protected custody file permissions are invalid");
    fs::remove(folder_ / ".protected-custody.lock");
    // The link's target does not exist, so an open that followed the link and created the file
    // would make it appear. The check for its absence catches that.
    fs::create_symlink(root_ / "elsewhere", folder_ / ".protected-custody.lock");
    EXPECT_EQ(provision(7).error(), "protected custody policy lock is unavailable");
    EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
    // Clears the link so that the folder's mode is the only rule left to break.
    fs::remove(folder_ / ".protected-custody.lock");
    ::chmod(folder_.c_str(), 0750);
    EXPECT_EQ(provision(7).error(), "custody policy parent is not private");
}

TEST_F(Custody, ProvisionPassesOnEvidenceAndHelperFailures) {
    // Taken before the app changes, so it holds the digest of build 1 and provision must hash the
    // file again to notice the difference.
    auto record = evidence(7);
    put(app_, "application build 2", 0755);
    EXPECT_EQ(MacOSProtectedCustodyInstallation::provision(record_path_, record, identity).error(),
              "broker installed component digest does not match");
    // Puts the app back so that the evidence matches again and the missing helper alone decides
    // the result.
    put(app_, "application build 1", 0755);
    fs::remove(helper_);
    EXPECT_EQ(MacOSProtectedCustodyInstallation::provision(record_path_, record, identity).error(),
              "broker installed component is unavailable");
    EXPECT_FALSE(fs::exists(record_path_));
}

TEST_F(Custody, ExistingRecordThatCannotBeReadIsNeverOverwritten) {
    // This is well-formed JSON but not a record. If it were treated like a missing file, provision
    // would write a new record over it.
    put(record_path_, "{}", 0600);
    EXPECT_EQ(provision(7).error(), "protected custody installation record is invalid");
    EXPECT_EQ(slurp(record_path_), "{}");
}

TEST_F(Custody, LoadVerifiedNoticesChangedIdentityAndExecutables) {
    ASSERT_TRUE(provision(7));
    EXPECT_EQ(MacOSProtectedCustodyInstallation::load_verified(record_path_, "other").error(),
              "protected custody installation identity changed");
    put(helper_, "helper build 2", 0755);
    EXPECT_EQ(MacOSProtectedCustodyInstallation::load_verified(record_path_, identity).error(),
              "protected custody installed executable changed");
    // Restores the recorded bytes, so the group write bit in 0775 is the only thing that can fail.
    put(helper_, "helper build 1", 0775);
    EXPECT_EQ(MacOSProtectedCustodyInstallation::load_verified(record_path_, identity).error(),
              "protected custody file permissions are invalid");
    fs::remove(helper_);
    // The app behind this link has mode 0755 and a digest other than the recorded one, yet the
    // answer is about permissions. The link itself is therefore refused before a digest is
    // compared.
    fs::create_symlink(app_, helper_);
    EXPECT_EQ(MacOSProtectedCustodyInstallation::load_verified(record_path_, identity).error(),
              "protected custody file permissions are invalid");
}

TEST_F(Custody, ReadRefusesMalformedRecords) {
    auto first = provision(7);
    ASSERT_TRUE(first);
    const std::string good = slurp(record_path_);
    // Changes the first match only. The searched text must occur in the good record, since
    // std::string::replace throws std::out_of_range when given the npos of a failed find.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string upper_scope = [&] {
        std::string s = first->presence_key_scope;
        for (char& c : s) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return s;
    }();
    // Two messages divide the refusals. A wrong shape, such as an extra or repeated member, text
    // after the object or a quoted number, makes the record invalid. Well-shaped members with
    // refused values, such as release 0, an upper case scope or one digest for both executables,
    // make the scope invalid. A final newline and a doubled slash in a path still load.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {good.substr(0, good.size() - 1) + R"(,"extra":1})",
         "protected custody installation record is invalid"},
        {good.substr(0, good.size() - 1) + R"(,"releaseSequence":7})",
         "protected custody installation record is invalid"},
        {good + "x", "protected custody installation record is invalid"},
        {good + "\n", "loaded"},
        {replace(R"("releaseSequence":7)", R"("releaseSequence":"7")"),
         "protected custody installation record is invalid"},
        {replace(first->presence_key_scope, upper_scope),
         "protected custody installation scope is invalid"},
        {replace(first->protected_helper.sha256, first->foreground.sha256),
         "protected custody installation scope is invalid"},
        {replace(R"("releaseSequence":7)", R"("releaseSequence":0)"),
         "protected custody installation scope is invalid"},
        {replace("desktop-installation:1", "desktop installation"),
         "protected custody installation scope is invalid"},
        {replace(R"("role":"foreground")", R"("role":"broker_helper")"),
         "protected custody installation scope is invalid"},
        {replace("MacOS/corvanthel-protected-p256-helper", "MacOS/other-helper"),
         "protected custody installation scope is invalid"},
        {replace("MacOS/corvanthel-protected-p256-helper",
                 "MacOS//corvanthel-protected-p256-helper"),
         "loaded"},
    };
    for (const Case& c : cases) {
        put(record_path_, c.text, 0600);
        auto read = MacOSProtectedCustodyInstallation::read(record_path_);
        EXPECT_EQ(read ? std::string("loaded") : read.error(), c.message) << c.text;
    }
}

class PrivateRecord : public corvanthel::testing::TempFolderTest {
  protected:
    // Folds both outcomes into one string, so a table can expect either a byte count such as "read
    // 16384" or an error text.
    std::string read_error(const fs::path& path) {
        auto read = read_private_record(path);
        return read ? "read " + std::to_string(read->size()) : read.error();
    }
};

TEST_F(PrivateRecord, BoundsAndFileRules) {
    fs::path file = root_ / "record.json";
    // The limit is inclusive: 16384 bytes are read and 16385 are not, and an empty file gets the
    // same text as one that is too long. A read bit for group or others is refused, while 0400
    // passes because the owner's write bit is not required.
    struct Case {
        std::string bytes;
        mode_t mode;
        std::string message;
    } cases[] = {
        {"x", 0600, "read 1"},
        {std::string(16384, 'x'), 0600, "read 16384"},
        {std::string(16385, 'x'), 0600, "protected record exceeds limit"},
        {"", 0600, "protected record exceeds limit"},
        {"x", 0640, "protected custody file permissions are invalid"},
        {"x", 0604, "protected custody file permissions are invalid"},
        {"x", 0400, "read 1"},
    };
    for (const Case& c : cases) {
        put(file, c.bytes, c.mode);
        EXPECT_EQ(read_error(file), c.message) << c.bytes.size() << " " << std::oct << c.mode;
    }
    put(file, "x", 0600);
    EXPECT_EQ(read_error(root_ / "missing.json"), "protected custody file is unavailable");
    // The target passes on its own, so the refusal comes from the link.
    fs::create_symlink(file, root_ / "link.json");
    EXPECT_EQ(read_error(root_ / "link.json"), "protected custody file permissions are invalid");
    // A second hard link raises the link count of the file itself, so even its first name is now
    // refused.
    fs::create_hard_link(file, root_ / "second-name.json");
    EXPECT_EQ(read_error(file), "protected custody file permissions are invalid");
    fs::remove(root_ / "second-name.json");
    fs::create_directory(root_ / "folder.json");
    EXPECT_EQ(read_error(root_ / "folder.json"), "protected custody file permissions are invalid");
    // A bare file name has an empty parent path, so the parent lookup fails before the file is
    // considered.
    EXPECT_EQ(read_error("record.json"), "custody policy parent is unavailable");
}

TEST_F(PrivateRecord, FolderRules) {
    fs::path folder = root_ / "private";
    fs::create_directory(folder);
    // The file itself obeys the rules, so the refusals below come from its folder.
    put(folder / "r.json", "x", 0600);
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(read_error(folder / "r.json"), "custody policy parent is not private");
    EXPECT_EQ(write_private_record(folder / "r.json", "y").error(),
              "custody policy parent is not private");
    ::chmod(folder.c_str(), 0700);
    // The folder behind the link has mode 0700 by now, so the refusal shows that the parent is
    // examined without following a link.
    fs::create_directory_symlink(folder, root_ / "linked");
    EXPECT_EQ(read_error(root_ / "linked" / "r.json"), "custody policy parent is not private");
    EXPECT_EQ(read_error(root_ / "missing" / "r.json"), "custody policy parent is unavailable");
    // In std::filesystem the parent of "/" is "/" itself, and this case has its own error text.
    EXPECT_EQ(read_error("/"), "missing custody policy parent");
    EXPECT_EQ(private_parent(folder / "r.json").value(), folder);
}

TEST_F(PrivateRecord, OwnerMustBeTheEffectiveUser) {
    if (!running_as_root()) {
        GTEST_SKIP() << "changing an owner needs root";
    }
    fs::path file = root_ / "r.json";
    put(file, "x", 0600);
    // The number only has to differ from 0, the effective user when running as root.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_error(file), "protected custody file permissions are invalid");
    EXPECT_EQ(write_private_record(file, "y").error(),
              "protected custody file permissions are invalid");
    // The owner rule holds for both values of the flag. With false, mode 0644 passes below once
    // root owns the file again.
    EXPECT_EQ(protected_file(file, true).error(), "protected custody file permissions are invalid");
    EXPECT_EQ(protected_file(file, false).error(),
              "protected custody file permissions are invalid");
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    ::chmod(file.c_str(), 0644);
    EXPECT_TRUE(protected_file(file, false));
    // The file still has mode 0644, which a private read would refuse too. Getting the folder's
    // text shows that the parent is checked first.
    ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_error(file), "custody policy parent is not private");
    ASSERT_EQ(::chown(root_.c_str(), 0, 0), 0);
}

TEST_F(PrivateRecord, WriteReplacesAtomicallyAndCleansUp) {
    fs::path file = root_ / "r.json";
    ASSERT_TRUE(write_private_record(file, "first"));
    EXPECT_EQ(mode_of(file), 0600u);
    // A staging file left by a crash before its rename: the old record stands,
    // and the next write draws a name of its own.
    put(root_ / ".custody-00000000000000000000000000000000.tmp", "second, half writ", 0600);
    EXPECT_EQ(read_private_record(file).value(), "first");
    ASSERT_TRUE(write_private_record(file, "second"));
    EXPECT_EQ(read_private_record(file).value(), "second");
    // Removed so that the listing below can expect r.json alone and thereby show that the failed
    // write cleaned up its staging file.
    fs::remove(root_ / ".custody-00000000000000000000000000000000.tmp");

    // The text is 21 bytes against a limit of 4, so the write cannot complete. The callback
    // returns 0 only for the expected error, and the checks that follow confirm that the second
    // record still stands.
    int status = run_with_file_size_limit(4, [&] {
        auto r = write_private_record(file, "a longer third record");
        return !r && r.error() == "custody policy write failed" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_private_record(file).value(), "second");
    EXPECT_EQ(names_in(root_), std::vector<std::string>{"r.json"});

    fs::remove(file);
    put(root_ / "target", "target");
    // A write that followed this link would change the target, so its contents are compared after
    // the refusal.
    fs::create_symlink(root_ / "target", file);
    EXPECT_EQ(write_private_record(file, "x").error(),
              "protected custody file permissions are invalid");
    EXPECT_EQ(slurp(root_ / "target"), "target");
}

class HelperInstallation : public corvanthel::testing::TempFolderTest {
  protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        helper_ = root_ / "corvanthel-protected-p256-helper";
        put(helper_, "helper", 0755);
    }
    // The defaults describe an installation that passes, so a call names only what it varies. An
    // empty digest is replaced by that of the bytes written in SetUp, which means this function
    // cannot test an empty digest.
    std::string check(const fs::path& path, std::string sha = "",
                      std::string purpose = "account_service_presence",
                      std::string platform = "macos", std::string scope = std::string(64, 'a')) {
        if (sha.empty()) {
            sha = sha256_hex_of("helper");
        }
        auto r = check_protected_helper_installation(path, sha, purpose, platform, scope);
        return r ? "ok" : r.error();
    }
    fs::path helper_;
};

TEST_F(HelperInstallation, Rules) {
    const std::string invalid = "protected presence helper installation is invalid";
    EXPECT_EQ(check(helper_), "ok");
    EXPECT_EQ(check(helper_, "", "lantrove_host", "windows"), "ok");
    // An upper case digest is malformed and gets the general text, whereas a well-formed digest of
    // other bytes, further down, gets the substitution text.
    EXPECT_EQ(check(helper_, std::string(64, 'A')), invalid);
    EXPECT_EQ(check(helper_, "", "signing"), invalid);
    EXPECT_EQ(check(helper_, "", "lantrove_host", "linux"), invalid);
    EXPECT_EQ(check(helper_, "", "lantrove_host", "macos", "short"), invalid);
    EXPECT_EQ(check("corvanthel-protected-p256-helper"), invalid);
    EXPECT_EQ(check(root_ / "missing"), "protected presence helper is unavailable");
    EXPECT_EQ(check(root_), invalid);
    fs::create_symlink(helper_, root_ / "link");
    EXPECT_EQ(check(root_ / "link"), invalid);
    EXPECT_EQ(check(helper_, sha256_hex_of("other")),
              "protected presence helper digest is substituted");
    ::chmod(helper_.c_str(), 0775);
    EXPECT_EQ(check(helper_), "protected presence helper permissions are invalid");
    ::chmod(helper_.c_str(), 0755);
    // Grows the file to one byte over 16 MiB (16 * 1048576 + 1). Its digest no longer matches
    // either, but the general text comes back, so size is judged before the digest.
    ASSERT_EQ(::truncate(helper_.c_str(), 16777217), 0);
    EXPECT_EQ(check(helper_), invalid);
}

TEST(CustodyPaths, RecordLivesBesideTheBrokerEvidence) {
    // Comparing the two parents, not a fixed folder, lets both files move together but not apart.
    EXPECT_EQ(protected_custody_record_path("/home/u").parent_path(),
              broker_installation_evidence_path("/home/u").parent_path());
    EXPECT_EQ(protected_custody_record_path("/home/u").filename(), "protected-custody.json");
}

} // namespace
} // namespace corvanthel
