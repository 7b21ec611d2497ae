/*
 * Holds three keychain stores (memory, file and Secret Service) to one shared contract, then tests
 * what belongs to the file store alone and how the default store is chosen. The contract tests get
 * their store from a factory and use only get, set and remove, so the same bodies run against each
 * store. The file store tests also go behind that interface: they change modes, owners, links and
 * names on disk and expect the next call to refuse. Secret Service tests are skipped unless an
 * environment variable marks the session prepared for them.
 */
#include "corvanthel/platform/keychain.hpp"

#include "corvanthel/foundation/private_files.hpp"
#include "scratch_environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvanthel::platform {
namespace {

namespace fs = std::filesystem;
using crypto::SecureBuffer;

using corvanthel::testing::EnvGuard;
using corvanthel::testing::TempDir;

// Turns a value or an error into one string, so a failed comparison prints the cause. A stored
// "second" comes back as it is, while an error appears as its message in angle brackets.
std::string text_of(const KeychainResult<SecureBuffer>& result) {
    return result ? std::string(result->view()) : "<" + result.error().message() + ">";
}

// --- the one contract every store keeps -----------------------------------------------------

struct Backend {
    // Serves as the suffix of the test names, and SetUp compares it with "SecretService" to decide
    // on skipping, so the two spellings must stay the same.
    std::string name;
    // Receives the test's scratch folder. Only the file store uses it; the other two factories
    // ignore it.
    std::function<std::shared_ptr<Keychain>(const fs::path& scratch)> make;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Backend. Without it a failing test would print the parameter as raw bytes.
void PrintTo(const Backend& backend, std::ostream* out) {
    *out << backend.name;
}

class KeychainContract : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        // Skipping inside SetUp also keeps the test body from running. That is needed because the
        // return comes before the store is made, and the body dereferences keychain_ at once.
        if (GetParam().name == "SecretService" &&
            std::getenv("CORVANTHEL_TEST_SECRET_SERVICE") == nullptr) {
            GTEST_SKIP() << "Secret Service tests run only inside their own session bus and "
                            "keyring (the keychain_secret_service CTest test starts them)";
        }
        ASSERT_FALSE(scratch_.path().empty());
        keychain_ = GetParam().make(scratch_.path());
        // The Secret Service keyring outlives one test; a fresh service name keeps
        // the tests apart.
        service_ = "test." + std::to_string(::getpid()) + "." +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    // Declared before keychain_ and so destroyed after it: the folder outlives this reference to
    // the store that works in it.
    TempDir scratch_;
    std::shared_ptr<Keychain> keychain_;
    std::string service_;
};

TEST_P(KeychainContract, LifecycleOfOneItem) {
    Keychain& k = *keychain_;
    auto missing = k.get(service_, "entry-v1:one");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, KeychainError::Missing);

    ASSERT_TRUE(k.set(service_, "entry-v1:one", SecureBuffer(std::string_view("{\"a\":1}"))));
    EXPECT_EQ(text_of(k.get(service_, "entry-v1:one")), "{\"a\":1}");

    ASSERT_TRUE(k.set(service_, "entry-v1:one", SecureBuffer(std::string_view("second"))));
    EXPECT_EQ(text_of(k.get(service_, "entry-v1:one")), "second");

    ASSERT_TRUE(k.remove(service_, "entry-v1:one"));
    auto gone = k.get(service_, "entry-v1:one");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, KeychainError::Missing);
    // Removing an item twice, or one that was never written, counts as success. A caller can ask
    // for an item to be gone without first checking that it exists.
    EXPECT_TRUE(k.remove(service_, "entry-v1:one"));
    EXPECT_TRUE(k.remove(service_, "never-written-v1"));
}

// Absence is reported as the Missing error, so a stored value of length zero has to come back as a
// success with an empty buffer.
TEST_P(KeychainContract, EmptyValueIsAValueNotAMissingItem) {
    ASSERT_TRUE(keychain_->set(service_, "empty-v1", SecureBuffer()));
    auto got = keychain_->get(service_, "empty-v1");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
}

TEST_P(KeychainContract, ValueBytesComeBackUnchanged) {
    // All 256 byte values go through, among them NUL, newline and bytes that are not valid UTF-8,
    // which would expose a store that handles values as text.
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<std::uint8_t>(i));
    }
    ASSERT_TRUE(keychain_->set(service_, "bytes-v1", SecureBuffer(crypto::Bytes(all))));
    auto got = keychain_->get(service_, "bytes-v1");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::vector<std::uint8_t>(got->data(), got->data() + got->size()), all);
}

TEST_P(KeychainContract, PairsAreIndependent) {
    Keychain& k = *keychain_;
    std::string other = service_ + ".other";
    struct Pair {
        std::string service;
        std::string account;
        std::string value;
    } pairs[] = {
        {service_, "a-v1", "1"},
        {other, "a-v1", "2"},
        {service_, "b-v1", "3"},
        // Same concatenation, different split.
        {service_ + "x", "y", "4"},
        {service_, "xy", "5"},
    };
    // Everything is written before anything is read. Pairs 4 and 5 both join to the service name
    // plus "xy", so a store keyed on the joined text would return "5" where "4" is expected.
    for (const auto& p : pairs) {
        ASSERT_TRUE(k.set(p.service, p.account, SecureBuffer(std::string_view(p.value))));
    }
    for (const auto& p : pairs) {
        EXPECT_EQ(text_of(k.get(p.service, p.account)), p.value) << p.service << " " << p.account;
    }
    // The removed pair shares its account with one survivor and its service with the other, so
    // matching on only half of the pair would delete too much.
    ASSERT_TRUE(k.remove(service_, "a-v1"));
    EXPECT_EQ(text_of(k.get(other, "a-v1")), "2");
    EXPECT_EQ(text_of(k.get(service_, "b-v1")), "3");
}

TEST_P(KeychainContract, EmptyOrNulNamesAreRefused) {
    Keychain& k = *keychain_;
    // The explicit length of 3 keeps the NUL and the "b" in the string; built from the literal
    // alone it would stop at "a".
    const std::string nul("a\0b", 3);
    struct Names {
        std::string service;
        std::string account;
    } cases[] = {{"", "acct-v1"}, {service_, ""}, {"", ""}, {nul, "acct-v1"}, {service_, nul}};
    for (const auto& c : cases) {
        auto got = k.get(c.service, c.account);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, KeychainError::InvalidName);
        auto set = k.set(c.service, c.account, SecureBuffer(std::string_view("x")));
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().code, KeychainError::InvalidName);
        auto removed = k.remove(c.service, c.account);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().code, KeychainError::InvalidName);
    }
    // A refused NUL name must not have stored anything under its prefix.
    EXPECT_EQ(k.get("a", "acct-v1").error().code, KeychainError::Missing);
}

// The last argument names each instance, giving tests such as
// Memory/KeychainContract.LifecycleOfOneItem/Memory.
INSTANTIATE_TEST_SUITE_P(Memory, KeychainContract,
                         ::testing::Values(Backend{
                             "Memory", [](const fs::path&) { return make_memory_keychain(); }}),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(File, KeychainContract,
                         ::testing::Values(Backend{"File",
                                                   [](const fs::path& scratch) {
                                                       // The test does not create "kc" itself, so the first
                                                       // set has to make the store's folder.
                                                       return make_file_keychain(scratch / "kc");
                                                   }}),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(SecretService, KeychainContract,
                         ::testing::Values(Backend{
                             "SecretService",
                             [](const fs::path&) { return make_secret_service_keychain(); }}),
                         [](const auto& info) { return info.param.name; });

TEST(SecretServiceSetup, TheTestKeyringIsTheOneInUse) {
    if (std::getenv("CORVANTHEL_TEST_SECRET_SERVICE") == nullptr) {
        GTEST_SKIP() << "runs inside the keychain_secret_service CTest test only";
    }
    EXPECT_TRUE(secret_service_available());
    TempDir home;
    EnvGuard env;
    // With no explicit choice set, the default selection decides. HOME points at a scratch folder,
    // so a fall back to the file store would leave a visible folder there.
    env.unset("CORVANTHEL_KEYCHAIN");
    env.set("HOME", home.path());
    auto chosen = make_default_keychain();
    ASSERT_TRUE(chosen->set("test.default", "chosen-v1", SecureBuffer(std::string_view("v"))));
    // It went to the Secret Service, not to the file store.
    EXPECT_FALSE(fs::exists(home.path() / "Library" / "Keychains" / "corvanthel"));
    // A second store object reads the item back, which shows that it lives in the service and not
    // in the object that wrote it.
    EXPECT_EQ(text_of(make_secret_service_keychain()->get("test.default", "chosen-v1")), "v");
}

// --- the file store's own checks -------------------------------------------------------------

class FileKeychainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only the path is set here. Neither the folder nor its parent is created, so tests can
        // see whether an operation makes them.
        folder_ = scratch_.path() / "Keychains" / "corvanthel";
        keychain_ = make_file_keychain(folder_);
    }

    // Names starting with a dot are listed too, so a temporary file left behind would be counted.
    // The folder must exist, since the iterator throws otherwise.
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            out.push_back(entry.path());
        }
        return out;
    }
    // A wrong count is recorded as a failure but does not stop the test. The empty path covers the
    // case of no files, where front() would be undefined.
    fs::path only_file() const {
        auto all = files();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? fs::path() : all.front();
    }
    // Uses lstat so that a link is measured itself and not its target. The mask 07777 keeps the
    // setuid, setgid and sticky bits, so a stray one would fail the comparison as well.
    static mode_t mode_of(const fs::path& p) {
        struct stat st{};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // Always asks for the item "svc" / "acct-v1", so the caller must have stored it under those
    // names. The ASSERT leaves only this helper; the calling test goes on.
    void expect_unavailable(const std::string& why) {
        auto got = keychain_->get("svc", "acct-v1");
        ASSERT_FALSE(got) << why;
        EXPECT_EQ(got.error().code, KeychainError::Unavailable) << why;
    }

    TempDir scratch_;
    fs::path folder_;
    std::shared_ptr<Keychain> keychain_;
};

TEST_F(FileKeychainTest, WritesOwnerOnlyFilesNamedByDigest) {
    ::umask(0022);
    ASSERT_TRUE(keychain_->set("svc", "acct-v1", SecureBuffer(std::string_view("secret"))));
    // Under umask 0022 the customary creation modes 0777 and 0666 would end as 0755 and 0644.
    // Seeing 0700 and 0600 means the store asks for private modes itself.
    EXPECT_EQ(mode_of(folder_), 0700u);
    fs::path file = only_file();
    EXPECT_EQ(mode_of(file), 0600u);
    std::string name = file.filename().string();
    // 64 lowercase hex digits spell a 32-byte digest, so neither the service nor the account can
    // be read from the folder listing.
    EXPECT_EQ(name.size(), 64u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Replacing leaves one file and no temporary behind.
    ASSERT_TRUE(keychain_->set("svc", "acct-v1", SecureBuffer(std::string_view("again"))));
    EXPECT_EQ(only_file(), file);
}

// Creating, replacing and removing an item each end durable: a removed item
// (a cleared record, a spent one-use key) must not come back after a power loss.
TEST_F(FileKeychainTest, EveryChangeOfAnItemEndsDurable) {
    // The log has to exist before the first set, so that it covers creating, replacing and
    // removing alike.
    FileOperationLog log;
    ASSERT_TRUE(keychain_->set("svc", "acct-v1", SecureBuffer(std::string_view("secret"))));
    ASSERT_TRUE(keychain_->set("svc", "acct-v1", SecureBuffer(std::string_view("again"))));
    const fs::path item = only_file();
    ASSERT_TRUE(keychain_->remove("svc", "acct-v1"));
    EXPECT_TRUE(files().empty());
    const auto operations = log.operations(scratch_.path());
    EXPECT_EQ(durability_faults(operations), std::vector<std::string>{});
    // Guards the subtraction below: size() is unsigned, so with fewer than two entries size() - 2
    // would wrap to a huge index.
    ASSERT_GE(operations.size(), 2u);
    EXPECT_EQ(operations[operations.size() - 2],
              (FileOperation{FileOperationKind::Unlink, item, {}}));
    // The folder sync must come after the unlink. Removing a file changes the folder's own entry,
    // and a sync made earlier would not cover that change.
    EXPECT_EQ(operations.back(), (FileOperation{FileOperationKind::FolderSync, folder_, {}}));
}

TEST_F(FileKeychainTest, MissingFolderMeansMissingItem) {
    auto got = keychain_->get("svc", "acct-v1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, KeychainError::Missing);
    EXPECT_TRUE(keychain_->remove("svc", "acct-v1"));
    // Looking up or removing a missing item must not create the folder as a side effect.
    EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(FileKeychainTest, FolderOpenToOthersIsRefusedForEveryOperation) {
    ASSERT_TRUE(keychain_->set("svc", "acct-v1", SecureBuffer(std::string_view("secret"))));
    // Mode 0755 lets group and others list and enter the folder. The item file itself is
    // untouched, so the folder's mode alone causes the refusals.
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    auto got = keychain_->get("svc", "acct-v1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, KeychainError::Unavailable);
    // The error detail names the folder, so a user can tell which one to correct.
    EXPECT_NE(got.error().detail.find(folder_.string()), std::string::npos);
    EXPECT_EQ(keychain_->set("svc", "acct-v1", SecureBuffer(std::string_view("x"))).error().code,
              KeychainError::Unavailable);
    EXPECT_EQ(keychain_->remove("svc", "acct-v1").error().code, KeychainError::Unavailable);
    // Nothing was loosened or tightened behind the user's back.
    EXPECT_EQ(mode_of(folder_), 0755u);
}

TEST_F(FileKeychainTest, FolderThatIsASymbolicLinkIsRefused) {
    fs::path real = scratch_.path() / "real";
    auto real_store = make_file_keychain(real);
    // The link's target is a complete store that holds the very item asked for, so following the
    // link would succeed; the refusal can only be about the link.
    ASSERT_TRUE(real_store->set("svc", "acct-v1", SecureBuffer(std::string_view("secret"))));
    fs::create_directories(folder_.parent_path());
    fs::create_directory_symlink(real, folder_);
    expect_unavailable("folder is a symbolic link");
    EXPECT_EQ(keychain_->set("svc", "acct-v1", SecureBuffer(std::string_view("x"))).error().code,
              KeychainError::Unavailable);
}

TEST_F(FileKeychainTest, FolderOrFileOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing an owner needs root";
    }
    ASSERT_TRUE(keychain_->set("svc", "acct-v1", SecureBuffer(std::string_view("secret"))));
    fs::path file = only_file();
    // Root can open the file whoever owns it, so the refusal has to come from comparing owners and
    // not from a failed open.
    ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0);
    expect_unavailable("file of another user");
    // Giving the file back makes the item readable again, so the next refusal is due to the
    // folder's owner alone.
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    EXPECT_EQ(text_of(keychain_->get("svc", "acct-v1")), "secret");
    ASSERT_EQ(::chown(folder_.c_str(), 12345, 12345), 0);
    expect_unavailable("folder of another user");
}

TEST_F(FileKeychainTest, ItemFilesThatAreNotPlainPrivateFilesAreRefused) {
    struct Case {
        const char* why;
        std::function<void(const fs::path& file)> spoil;
    } cases[] = {
        {"readable by others", [](const fs::path& f) { fs::permissions(f, fs::perms(0644)); }},
        {"second hard link",
         [](const fs::path& f) { fs::create_hard_link(f, f.parent_path() / "copy"); }},
        {"symbolic link",
         [this](const fs::path& f) {
             // The link leads to an exact copy of the item placed outside the store, so the
             // contents are good and only the file's type differs.
             fs::path target = scratch_.path() / "target";
             fs::copy_file(f, target);
             fs::remove(f);
             fs::create_symlink(target, f);
         }},
        {"truncated", [](const fs::path& f) { fs::resize_file(f, 10); }},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty store, because only_file expects a single entry and the
        // hard link case leaves a second one, "copy", behind.
        fs::remove_all(folder_);
        ASSERT_TRUE(keychain_->set("svc", "acct-v1", SecureBuffer(std::string_view("secret"))));
        c.spoil(only_file());
        expect_unavailable(c.why);
    }
}

TEST_F(FileKeychainTest, FileMovedUnderAnotherItemsNameDoesNotAnswerForIt) {
    ASSERT_TRUE(keychain_->set("svc", "victim-v1", SecureBuffer(std::string_view("old"))));
    fs::path victim = only_file();
    ASSERT_TRUE(keychain_->set("svc", "attacker-v1", SecureBuffer(std::string_view("planted"))));
    fs::path planted;
    // File names are digests, so the second item's file is found as the one that is not the
    // victim's.
    for (const auto& f : files()) {
        if (f != victim) {
            planted = f;
        }
    }
    // The rename replaces the victim's file with an intact, private file from the same store.
    // Refusing it means the contents are tied to the item they were written for, not just to the
    // file name.
    fs::rename(planted, victim);
    auto got = keychain_->get("svc", "victim-v1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, KeychainError::Unavailable);
}

TEST_F(FileKeychainTest, PartialTemporaryFromACrashIsIgnored) {
    ASSERT_TRUE(keychain_->set("svc", "acct-v1", SecureBuffer(std::string_view("intact"))));
    fs::path file = only_file();
    fs::path leftover = folder_ / ("." + file.filename().string() + ".tmp-00112233445566ff");
    std::ofstream(leftover, std::ios::binary) << "CVKC";
    // Mode 0600 makes the leftover look like the store's own private files, so its permissions
    // play no part in the outcome.
    fs::permissions(leftover, fs::perms(0600));
    EXPECT_EQ(text_of(keychain_->get("svc", "acct-v1")), "intact");
    ASSERT_TRUE(keychain_->set("svc", "acct-v1", SecureBuffer(std::string_view("next"))));
    EXPECT_EQ(text_of(keychain_->get("svc", "acct-v1")), "next");
    // A crash before the first write of an item leaves it missing.
    fs::path lone = folder_ / ".0000.tmp-0123456789abcdef";
    std::ofstream(lone, std::ios::binary) << "CVKCITM1";
    EXPECT_EQ(keychain_->get("svc", "other-v1").error().code, KeychainError::Missing);
}

TEST_F(FileKeychainTest, OversizedItemIsRefusedBeforeWriting) {
    // One byte over the limit, the smallest size that must be refused.
    SecureBuffer big(max_file_keychain_value + 1);
    auto set = keychain_->set("svc", "acct-v1", big);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().code, KeychainError::Unavailable);
    // No folder exists afterwards, so the size is checked before anything is created on disk.
    EXPECT_FALSE(fs::exists(folder_));
}

// --- choosing the store ------------------------------------------------------------------------

TEST(DefaultKeychain, FileStoreUnderHomeWhenAskedOrWithoutSecretService) {
    // Two rounds: one asks for the file store by name, the other leaves the choice unset with no
    // session bus to find. The cast is needed because a plain nullptr beside a string literal
    // would leave the list's element type undeducible.
    for (const char* choice : {"file", static_cast<const char*>(nullptr)}) {
        TempDir home;
        EnvGuard env;
        env.set("HOME", home.path());
        if (choice != nullptr) {
            env.set("CORVANTHEL_KEYCHAIN", choice);
        } else {
            env.unset("CORVANTHEL_KEYCHAIN");
        }
        // No session bus to find.
        env.unset("DBUS_SESSION_BUS_ADDRESS");
        env.unset("XDG_RUNTIME_DIR");
        auto chosen = make_default_keychain();
        ASSERT_TRUE(chosen->set("svc", "acct-v1", SecureBuffer(std::string_view("v"))));
        fs::path folder = home.path() / "Library" / "Keychains" / "corvanthel";
        EXPECT_EQ(default_file_keychain_folder(), folder);
        // Opening a store directly on the expected folder and finding the item there shows where
        // the chosen store wrote it.
        EXPECT_EQ(text_of(make_file_keychain(folder)->get("svc", "acct-v1")), "v");
    }
}

TEST(DefaultKeychain, WithoutHomeEveryOperationIsUnavailable) {
    EnvGuard env;
    env.unset("HOME");
    env.set("CORVANTHEL_KEYCHAIN", "file");
    // Making the store still returns an object without HOME; the problem is reported by each
    // operation instead.
    auto chosen = make_default_keychain();
    EXPECT_EQ(chosen->get("svc", "acct-v1").error().code, KeychainError::Unavailable);
    EXPECT_EQ(chosen->set("svc", "acct-v1", SecureBuffer()).error().code,
              KeychainError::Unavailable);
    EXPECT_EQ(chosen->remove("svc", "acct-v1").error().code, KeychainError::Unavailable);
    // An empty service name is reported as InvalidName even here, so names are checked before the
    // lack of a folder is.
    EXPECT_EQ(chosen->get("", "acct-v1").error().code, KeychainError::InvalidName);
}

} // namespace
} // namespace corvanthel::platform
