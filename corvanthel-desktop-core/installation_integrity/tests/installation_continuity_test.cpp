/*
 * Tests how an installation keeps one instance id after its executable is replaced. Capture
 * measures the executable and derives the id, the anchor holds both, and a store keeps the anchor
 * as a JSON file under a name derived from platform, application and installation identity. The
 * tests go from the derivation and scope rules, through capture and resolve, to the files on disk,
 * where modes, owners, links, crashes and races matter. The fixture gives each test its own
 * executable, digest and store folder path; the folder itself appears when a test opens the store
 * or creates it.
 */
#include "corvanthel/installation_integrity/installation_continuity.hpp"

#include "integrity_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace corvanthel {
namespace {

namespace fs = std::filesystem;
using corvanthel::testing::sha256_hex_of;
namespace ic = installation_continuity;

const std::string app_id = "com.tessiverde.desktop.corvanthel";

TEST(Continuity, MessageAndDerivedNames) {
    // The refusal text is pinned by its byte length, so rewording it breaks this line even where
    // the message still equals ic::invalid().
    EXPECT_EQ(ic::invalid().size(), 165u);
    EXPECT_EQ(ContinuityFailure{}.message(), ic::invalid());
    // The expected id is a fixed value for these exact inputs. Changing the hash input, its order
    // or the 32 digit form would give existing installations a different id, so a failure here
    // means a compatibility break and not a stale test.
    EXPECT_EQ(ic::legacy_id("macos", app_id, "install-1",
                            "/Applications/Corvanthel.app/Contents/MacOS/"
                            "corvanthel-desktop-corvanthel",
                            1234),
              "desktop-instance-6d5c1c525dd2259e66cab6b5d4b2e052");
    EXPECT_EQ(installation_identities_folder("/home/u"),
              fs::path("/home/u/Library/Application Support/Corvanthel/AccountServiceState/"
                       "installation-identities"));
}

// Bounds are tested on both sides. An identity of 256 bytes passes and 257 fails; a path of 4096
// bytes, the slash included, passes and 4097 fails. Control characters are refused even when they
// are well formed UTF-8: C2 85 is the control U+0085, while C2 A0 is the no-break space U+00A0 and
// passes. A lone FF byte is not UTF-8 at all.
TEST(Continuity, ScopeRules) {
    struct Case {
        std::string platform, application, identity, path;
        bool valid;
    } cases[] = {
        {"macos", app_id, "install-1", "/a/b", true},
        {"linux", "com.tessiverde.desktop.palavorin", "x", "/a", true},
        {"windows", app_id, std::string(256, 'i'), "/" + std::string(4095, 'p'), true},
        {"ubuntu", app_id, "i", "/a", false},
        {"macos", "com.tessiverde.desktop.other", "i", "/a", false},
        {"macos", app_id, "", "/a", false},
        {"macos", app_id, std::string(257, 'i'), "/a", false},
        {"macos", app_id, "tab\there", "/a", false},
        {"macos", app_id, "del\x7f", "/a", false},
        {"macos", app_id, "c1 \xC2\x85", "/a", false},
        {"macos", app_id, "nbsp \xC2\xA0 ok", "/a", true},
        {"macos", app_id, "bad \xFF", "/a", false},
        {"macos", app_id, "i", "relative/a", false},
        {"macos", app_id, "i", "/" + std::string(4096, 'p'), false},
        {"macos", app_id, "i", "/a\nb", false},
    };
    for (const Case& c : cases) {
        // Values are cut to 20 bytes in the failure text because the longest path has 4097.
        EXPECT_EQ(ic::scope_valid(c.platform, c.application, c.identity, c.path), c.valid)
            << c.platform << " " << c.application << " " << c.identity.substr(0, 20) << " "
            << c.path.substr(0, 20);
    }
}

class Anchors : public corvanthel::testing::TempFolderTest {
  protected:
    // The base set-up has to run first, since the paths below are built from root_.
    void SetUp() override {
        TempFolderTest::SetUp();
        executable_ = (root_ / "corvanthel-desktop-corvanthel").string();
        put(executable_, "application bytes", 0755);
        digest_ = sha256_hex_of("application bytes");
        // Just a path at this point. Opening the store creates the folder, which lets OpenRules
        // prepare it in a bad state first.
        folder_ = root_ / "installation-identities";
    }

    // Measures the file at executable_ as it is at the time of the call. It has to hold the bytes
    // behind digest_, so a test that rewrites the executable must capture with the new digest
    // itself.
    InstallationIdentityAnchor captured(const std::string& identity = "install-1") {
        auto anchor =
            InstallationIdentityAnchor::capture("macos", app_id, identity, executable_, digest_);
        EXPECT_TRUE(anchor);
        return *anchor;
    }

    // Opens the store and creates folder_ if it is not there yet.
    DurableIdentityStore store() {
        auto opened = DurableIdentityStore::open(folder_);
        EXPECT_TRUE(opened);
        return *opened;
    }

    std::string executable_;
    std::string digest_;
    fs::path folder_;
};

TEST_F(Anchors, CaptureResolveAndMatch) {
    std::string upper = digest_;
    for (char& c : upper) {
        // The cast matters because toupper is undefined for negative char values.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    auto anchor =
        InstallationIdentityAnchor::capture("macos", app_id, "install-1", executable_, upper);
    ASSERT_TRUE(anchor);
    // Capture took the upper case digest and stored it in lower case.
    EXPECT_EQ(anchor->original_sha256, digest_);
    // "application bytes" is 11 + 1 + 5 = 17 bytes. The count is measured from the file, as no
    // caller passes it in.
    EXPECT_EQ(anchor->original_byte_count, 17u);
    // The id can be worked out again from the other fields, which is what lets resolve detect an
    // altered anchor.
    EXPECT_EQ(anchor->app_instance_id,
              ic::legacy_id("macos", app_id, "install-1", executable_, 17));
    EXPECT_EQ(anchor->resolve("macos", app_id, "install-1").value(), anchor->app_instance_id);
    EXPECT_FALSE(anchor->resolve("linux", app_id, "install-1"));
    EXPECT_FALSE(anchor->resolve("macos", app_id, "install-2"));

    EXPECT_TRUE(anchor->matches_original(executable_, digest_));
    EXPECT_TRUE(anchor->matches_original(executable_, upper));
    // The path is compared as text, so even a trailing slash makes it a different executable.
    EXPECT_FALSE(anchor->matches_original(executable_ + "/", digest_));
    EXPECT_FALSE(anchor->matches_original(executable_, sha256_hex_of("other")));
    auto stored_upper = *anchor;
    stored_upper.original_sha256 = upper;
    // An upper case digest inside the anchor still resolves, but it does not match even the same
    // upper case text. Only the digest passed in has its case folded, so anchors must be stored in
    // lower case.
    EXPECT_TRUE(stored_upper.resolve("macos", app_id, "install-1"));
    EXPECT_FALSE(stored_upper.matches_original(executable_, upper));
}

// The empty file comes with the correct digest of zero bytes, so its size is the reason for
// refusal and not a mismatch. The digest form case has 63 digits instead of 64.
TEST_F(Anchors, CaptureRefusals) {
    fs::create_symlink(executable_, root_ / "link");
    put(root_ / "empty", "", 0755);
    struct Case {
        std::string path, digest, why;
    } cases[] = {
        {(root_ / "link").string(), digest_, "symbolic link"},
        {(root_ / "empty").string(), sha256_hex_of(""), "empty"},
        {(root_ / "missing").string(), digest_, "missing"},
        {root_.string(), digest_, "folder"},
        {executable_, sha256_hex_of("other"), "digest"},
        {executable_, digest_.substr(1), "digest form"},
        {"corvanthel-desktop-corvanthel", digest_, "relative"},
    };
    for (const Case& c : cases) {
        auto anchor = InstallationIdentityAnchor::capture("macos", app_id, "i", c.path, c.digest);
        // Stops the test on an unexpected success, because error() on the next line needs a failed
        // result. The refusals share one message, so c.why is what tells the cases apart.
        ASSERT_FALSE(anchor) << c.why;
        EXPECT_EQ(anchor.error().message(), ic::invalid());
    }
}

TEST_F(Anchors, ResolveRefusesInconsistentAnchors) {
    const auto good = captured();
    // Each change breaks a valid anchor in one way. Index 20 falls in the hex part, as the prefix
    // "desktop-instance-" takes indexes 0 to 16; swapping one digit for another keeps the id well
    // formed but no longer equal to the derived one. 536870913 is 512 MiB plus one byte.
    std::vector<std::function<void(InstallationIdentityAnchor&)>> changes = {
        [](auto& a) { a.contract += "2"; },
        [](auto& a) { a.app_instance_id[20] = a.app_instance_id[20] == '0' ? '1' : '0'; },
        [](auto& a) { a.original_byte_count = 0; },
        [](auto& a) { a.original_byte_count = 536870913; },
        [](auto& a) { a.original_sha256 = "xyz"; },
        [](auto& a) { a.platform = a.application_id = "ios"; },
        [](auto& a) { a.original_executable = "relative"; },
    };
    for (const auto& change : changes) {
        auto anchor = good;
        change(anchor);
        // Asks with the anchor's own scope, so a refusal cannot come from a scope mismatch and
        // must come from the anchor's content.
        EXPECT_FALSE(
            anchor.resolve(anchor.platform, anchor.application_id, anchor.installation_identity));
    }
}

TEST_F(Anchors, StoreRoundTripAndCreateOnce) {
    auto anchors = store();
    // The store creates a missing folder with access for its owner alone.
    EXPECT_EQ(mode_of(folder_), 0700u);
    // The name is fixed too: a different derivation would leave stored anchors in place but no
    // longer found.
    EXPECT_EQ(anchors.path("macos", app_id, "install-1"),
              folder_ / "106838ceeba043cb79b355be875d6b3e9e39454f8aef710e66624950454f88db.json");
    // No anchor yet is a success holding nullopt, not an error. Callers must keep the two apart,
    // because an error means that something is there and was refused.
    EXPECT_EQ(anchors.load("macos", app_id, "install-1").value(), std::nullopt);

    const auto anchor = captured();
    ASSERT_TRUE(anchors.retain(anchor));
    const fs::path file = anchors.path("macos", app_id, "install-1");
    EXPECT_EQ(mode_of(file), 0600u);
    // The final file is the only entry, so the staging name is gone once retain returns.
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{file.filename().string()});
    EXPECT_EQ(slurp(file), write_installation_anchor_json(anchor).value());
    EXPECT_EQ(slurp(file).find(' '), std::string::npos);
    EXPECT_EQ(anchors.load("macos", app_id, "install-1").value(), anchor);

    // The inode would change if the file were replaced, and the modification time if it were
    // written in place. Both are compared to show that a repeated retain leaves the file alone.
    struct stat before{};
    ::stat(file.c_str(), &before);
    ASSERT_TRUE(anchors.retain(anchor));
    struct stat after{};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // Same key, different executable bytes: only the first anchor is ever kept.
    put(executable_, "application bytes, rebuilt", 0755);
    auto other = InstallationIdentityAnchor::capture("macos", app_id, "install-1", executable_,
                                                     sha256_hex_of("application bytes, rebuilt"));
    ASSERT_TRUE(other);
    // The path is unchanged although the executable is not, because its bytes take no part in the
    // key. That is why the two anchors collide.
    EXPECT_EQ(anchors.path("macos", app_id, "install-1"), file);
    EXPECT_FALSE(anchors.retain(*other));
    EXPECT_EQ(anchors.load("macos", app_id, "install-1").value(), anchor);
    EXPECT_EQ(names_in(folder_).size(), 1u);
}

// The size limit is 16384 bytes, padding included: the good text filled with spaces to 16384 loads
// and at 16385 does not. Trailing white space is fine, any other trailing byte is not. The extra
// field cases drop the closing brace, append a field and close again; a repeated key is refused
// even with an equal value.
TEST_F(Anchors, LoadRefusesUnsafeOrMalformedFiles) {
    auto anchors = store();
    const auto anchor = captured();
    const fs::path file = anchors.path("macos", app_id, "install-1");
    const std::string good = write_installation_anchor_json(anchor).value();
    struct Case {
        std::string bytes;
        mode_t mode;
        bool loads;
    } cases[] = {
        {good, 0600, true},
        {good + " \n", 0600, true},
        {good, 0644, false},
        {good, 0640, false},
        {"", 0600, false},
        {good + std::string(16385 - good.size(), ' '), 0600, false},
        {good + std::string(16384 - good.size(), ' '), 0600, true},
        {good + "x", 0600, false},
        {good.substr(0, good.size() - 1) + R"(,"extra":1})", 0600, false},
        {good.substr(0, good.size() - 1) + R"(,"platform":"macos"})", 0600, false},
        {"[" + good + "]", 0600, false},
    };
    for (const Case& c : cases) {
        put(file, c.bytes, c.mode);
        auto loaded = anchors.load("macos", app_id, "install-1");
        EXPECT_EQ(loaded.has_value(), c.loads) << c.bytes.substr(0, 40) << std::oct << c.mode;
    }
    // Stored under the wrong key: the anchor does not resolve for it.
    put(anchors.path("macos", app_id, "install-2"), good, 0600);
    // The file is whole and has the right mode, but its anchor names install-1.
    EXPECT_FALSE(anchors.load("macos", app_id, "install-2"));

    fs::remove(file);
    put(root_ / "outside.json", good, 0600);
    // The link points to a file that would load under its own name, so the link itself is the
    // reason for refusal.
    fs::create_symlink(root_ / "outside.json", file);
    EXPECT_FALSE(anchors.load("macos", app_id, "install-1"));
    EXPECT_FALSE(anchors.retain(anchor));
    // Retain neither replaced the link nor removed it.
    EXPECT_TRUE(fs::is_symlink(file));
    // Removes the link and not its target, freeing the name for a folder.
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_FALSE(anchors.load("macos", app_id, "install-1"));
}

TEST_F(Anchors, WrongOwnerIsRefused) {
    if (!running_as_root()) {
        GTEST_SKIP() << "changing an owner needs root";
    }
    auto anchors = store();
    ASSERT_TRUE(anchors.retain(captured()));
    const fs::path file = anchors.path("macos", app_id, "install-1");
    // Changed while the folder still belongs to the test user, so the file's owner alone accounts
    // for the refusal.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(anchors.load("macos", app_id, "install-1"));
    ASSERT_EQ(::chown(folder_.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(DurableIdentityStore::open(folder_));
}

TEST_F(Anchors, OpenRules) {
    fs::create_directory(folder_);
    ::chmod(folder_.c_str(), 0755);
    // An existing folder with wider access is refused rather than tightened; the caller has to put
    // the mode right.
    EXPECT_FALSE(DurableIdentityStore::open(folder_));
    ::chmod(folder_.c_str(), 0700);
    EXPECT_TRUE(DurableIdentityStore::open(folder_));
    fs::create_directory_symlink(folder_, root_ / "linked");
    // The target was accepted just above, so only the link stands in the way.
    EXPECT_FALSE(DurableIdentityStore::open(root_ / "linked"));
    // Open creates the last folder of the path but no missing parents.
    EXPECT_FALSE(DurableIdentityStore::open(root_ / "missing" / "nested"));
    put(root_ / "file", "x");
    EXPECT_FALSE(DurableIdentityStore::open(root_ / "file"));
}

TEST_F(Anchors, CrashLeftoversAndRacesKeepOneWholeAnchor) {
    auto anchors = store();
    const auto anchor = captured();
    // A crash before the link leaves only a staging file: no anchor yet, and
    // the next retain goes ahead with a name of its own.
    put(folder_ / ".preparing-00000000000000000000000000000000", "{\"contract\":", 0600);
    EXPECT_EQ(anchors.load("macos", app_id, "install-1").value(), std::nullopt);
    ASSERT_TRUE(anchors.retain(anchor));
    EXPECT_EQ(anchors.load("macos", app_id, "install-1").value(), anchor);
    // Clears the leftover so that the counts below cover anchors alone.
    fs::remove(folder_ / ".preparing-00000000000000000000000000000000");

    // Many retains of the same anchor at once all succeed and leave one file.
    const auto second = captured("install-2");
    std::vector<std::thread> threads;
    std::atomic<int> successes{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // The threads share one store. A thread that loses the race finds an equal anchor in
            // place, which counts as success just as a repeated retain does.
            if (anchors.retain(second)) {
                ++successes;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(successes.load(), 8);
    // One file for install-1 and one for install-2.
    EXPECT_EQ(names_in(folder_).size(), 2u);

    // A write that fails half way leaves no anchor and no staging file.
    const auto third = captured("install-3");
    // Ten bytes are less than the anchor's JSON, so the write cannot finish. The callback returns
    // 1 on success, so the status 0 below stands for a refused retain.
    int status = run_with_file_size_limit(10, [&] { return anchors.retain(third) ? 1 : 0; });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(anchors.load("macos", app_id, "install-3").value(), std::nullopt);
    EXPECT_EQ(names_in(folder_).size(), 2u);
}

// A minimal outer record, used to show how an optional anchor is embedded in another JSON object.
struct Holder {
    std::optional<InstallationIdentityAnchor> identity_anchor;
};

TEST_F(Anchors, EmbeddedFormReadsNullAsNone) {
    const auto holder =
        json::Record<Holder>("Holder").field("identityAnchor", &Holder::identity_anchor);
    const auto anchor = captured();
    auto text = json::write_compact(holder.write(Holder{anchor})).value();
    // The embedded text equals the stored file byte for byte, so both forms share one format.
    EXPECT_EQ(text, "{\"identityAnchor\":" + write_installation_anchor_json(anchor).value() + "}");
    EXPECT_EQ(holder.read_text(text).value().identity_anchor, anchor);
    // A missing anchor is written as null; the key is not left out.
    EXPECT_EQ(json::write_compact(holder.write(Holder{})).value(), "{\"identityAnchor\":null}");
    EXPECT_EQ(holder.read_text("{\"identityAnchor\":null}").value().identity_anchor, std::nullopt);
    EXPECT_FALSE(holder.read_text("{\"identityAnchor\":[]}"));
}

} // namespace
} // namespace corvanthel
