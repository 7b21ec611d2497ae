/*
 * Checks that the trust data of an installed service loads from an intact release directory and is
 * refused once something in that directory or in the arguments differs. Each run builds a release
 * in a scratch directory, changes the release record, a file or a load argument, and then compares
 * the returned message word for word. Because the exact text is compared, a case cannot pass
 * through a refusal that carries another message. A last test covers the lower step, reading one
 * file against its SHA-256 pin.
 */
#include "corvanthel/account_service/release/installed_service_trust.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>

#include "installed_release.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::account_service {
namespace {

namespace fs = std::filesystem;
using testing::InstalledRelease;

using corvanthel::testing::TempDir;

constexpr const char* policy_text = "[{\"sha256\":\"00\"}]";
// This text is shared by several cases below, so it does not tell which field of the record or
// which argument was refused; the case name printed on failure does.
const std::string invalid_text = "service installation identity, release or schema is invalid";
const std::string foreign_text = "service trust path does not belong to this installed release";

// The arguments of one load. The signer defaults to the release's own identity, so a case sets it
// only when the signer is what it tests; the platform is fixed to "macos" in load().
struct Load {
    fs::path executable, identities, actor;
    std::string signer = testing::release_identity;
};

std::expected<InstalledServiceTrust, std::string> load(const Load& in) {
    return load_installed_unix_service_trust(in.executable, "macos", in.identities, in.actor,
                                             in.signer);
}

TEST(InstalledServiceTrust, LoadsTheVerifiedRelease) {
    TempDir dir;
    InstalledRelease release(dir.path() / "release", "/bin/true", policy_text);
    auto trust = load({release.executable(), release.file("macos-identities.json"),
                       release.file("actor-trust-keys.json")});
    ASSERT_TRUE(trust) << trust.error();
    EXPECT_EQ(trust->identity_policy_bytes, policy_text);
    EXPECT_EQ(trust->actor_trust_keys.size(), 2u);
    // The keys are handed out in two places, and both must hold the same set, or callers would
    // trust different actors depending on which one they read.
    EXPECT_EQ(trust->actor_trust_keys, trust->authority_binding.actor_keys);
    EXPECT_EQ(trust->authority_binding.vidudovu.receipt_key_id,
              "vid-lantrove-host-enrollment-receipt");
    EXPECT_EQ(trust->authority_binding.vidudovu_receipt_key[0], 101);
}

TEST(InstalledServiceTrust, RefusesAnythingButTheExactInstalledRelease) {
    // One refusal. The change may alter the release on disk, the arguments, or both, and the
    // scratch directory is passed so that a file can be put beside the release instead of in it.
    struct Case {
        std::string name;
        std::function<void(InstalledRelease&, Load&, const fs::path& dir)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing executable",
         [](auto&, Load& l, auto& dir) { l.executable = dir / "release/nothing"; },
         "installed service is unavailable"},
        {"relative executable path",
         [](auto&, Load& l, auto&) { l.executable = fs::relative(l.executable); },
         "installed service executable scope is invalid"},
        {"executable under another name",
         [](InstalledRelease& r, Load& l, auto&) {
             // The copy has the same bytes as the real executable, so its name is what differs.
             l.executable = r.file("corvanthel-desktop-account-service-2");
             fs::copy_file(r.executable(), l.executable);
         },
         "installed service executable scope is invalid"},
        {"identity list outside the release",
         [](InstalledRelease& r, Load& l, const fs::path& dir) {
             // Content is identical to the installed list; what changes is that the path leaves
             // the release directory.
             l.identities = dir / "macos-identities.json";
             fs::copy_file(r.file("macos-identities.json"), l.identities);
         },
         foreign_text},
        {"actor keys through a link out of the release",
         [](InstalledRelease& r, Load& l, const fs::path& dir) {
             // The link is placed with the release files while its target lies outside them, so a
             // check of the link's own directory alone would let it through.
             fs::copy_file(r.file("actor-trust-keys.json"), dir / "keys.json");
             l.actor = r.file("link.json");
             fs::create_symlink(dir / "keys.json", l.actor);
         },
         foreign_text},
        {"relative identity list path",
         [](auto&, Load& l, auto&) { l.identities = fs::relative(l.identities); }, foreign_text},
        {"other signer identity", [](auto&, Load& l, auto&) { l.signer = "someone-else"; },
         invalid_text},
        {"empty signer identity", [](auto&, Load& l, auto&) { l.signer = ""; }, invalid_text},
        {"old protocol",
         [](InstalledRelease& r, auto&, auto&) {
             // Editing the record changes only the object in memory; write_record() has to follow
             // before the load can see it.
             r.record["protocolVersion"] = 2;
             r.write_record();
         },
         invalid_text},
        {"release sequence zero",
         [](InstalledRelease& r, auto&, auto&) {
             r.record["releaseSequence"] = 0;
             r.write_record();
         },
         invalid_text},
        {"no binding pin",
         [](InstalledRelease& r, auto&, auto&) {
             // The pin is set to null and the key stays in the record, so a null pin must count as
             // no pin.
             r.record["authorityBindingSha256"] = nullptr;
             r.write_record();
         },
         invalid_text},
        {"service executable replaced",
         [](InstalledRelease& r, auto&, auto&) {
             // The executable is left as it is and its recorded digest is swapped, which gives the
             // same mismatch as a replaced executable.
             r.record["serviceSha256"] = corvanthel::sha256_hex("other");
             r.write_record();
         },
         invalid_text},
        {"identity list changed after pinning",
         [](InstalledRelease& r, auto&, auto&) { r.put("macos-identities.json", "[]", false); },
         "service executable identity policy changed"},
        {"no actor pin",
         [](InstalledRelease& r, auto&, auto&) {
             r.record["actorTrustKeysSha256"] = nullptr;
             r.write_record();
         },
         "service Actor trust pin is absent"},
    };
    for (const auto& c : cases) {
        // A fresh directory and release for each case keep one case's edits from causing the
        // refusal of the next.
        TempDir dir;
        InstalledRelease release(dir.path() / "release", "/bin/true", policy_text);
        Load in{release.executable(), release.file("macos-identities.json"),
                release.file("actor-trust-keys.json")};
        // This runs after the arguments are filled in and before the load, so a case can overwrite
        // a valid path or signer.
        c.change(release, in, dir.path());
        auto trust = load(in);
        // Has to be a fatal check, because error() on a result that holds a value is undefined
        // behaviour.
        ASSERT_FALSE(trust) << c.name;
        EXPECT_EQ(trust.error(), c.message) << c.name;
    }
}

// Errors raised further down reach the caller with their own text, and are not folded into the
// general installation message.
TEST(InstalledServiceTrust, LowerLayerFailuresPassThrough) {
    TempDir dir;
    InstalledRelease release(dir.path() / "release", "/bin/true", policy_text);
    Load in{release.executable(), release.file("macos-identities.json"),
            release.file("actor-trust-keys.json")};
    // A receipt key file that no longer matches its pin fails in the binding check.
    release.put("lantrove-presence-trust-keys.json", "{}", false);
    auto mismatched = load(in);
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error(),
              "authority snapshot is missing, oversized or differs from its pin");

    // A release file readable by others is not a private record.
    InstalledRelease open_release(dir.path() / "open", "/bin/true", policy_text);
    // The bit is added to the permissions already there, so the owner's access stays and the extra
    // reader is the one difference.
    fs::permissions(open_release.file("authority-binding.json"), fs::perms::others_read,
                    fs::perm_options::add);
    auto open = load({open_release.executable(), open_release.file("macos-identities.json"),
                      open_release.file("actor-trust-keys.json")});
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), "protected custody file permissions are invalid");
}

TEST(PinnedReleaseResource, OnlyTheExactLowerCasePinMatches) {
    TempDir dir;
    const fs::path file = dir.path() / "binding.json";
    {
        // The enclosing braces close the stream, which flushes the bytes to disk before the file
        // is read back.
        std::ofstream out(file);
        out << "{\"a\":1}";
    }
    // Sets the mode explicitly, so the result does not depend on the umask of the machine running
    // the test.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    const std::string pin = corvanthel::sha256_hex("{\"a\":1}");
    std::string upper = pin;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    auto read = read_pinned_release_resource(file, pin);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, "{\"a\":1}");
    // Three near misses: the right digest in capitals, the right digest cut from 64 to 63
    // characters, and a well-formed digest of other bytes.
    for (const std::string& bad : {upper, pin.substr(1), corvanthel::sha256_hex("other")}) {
        auto refused = read_pinned_release_resource(file, bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), "public release resource does not match its installed pin");
    }
    // Only the failure is checked here, not its message.
    EXPECT_FALSE(read_pinned_release_resource(dir.path() / "missing.json", pin));
}

} // namespace
} // namespace corvanthel::account_service
