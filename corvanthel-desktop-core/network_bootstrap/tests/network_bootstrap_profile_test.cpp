/*
 * Tests how an installed profile, made of document and policy paths, a policy digest and a cache
 * folder, is found and used to check a configured service URL. The environment variables are tried
 * first, then the installed resource folders; with nothing installed the configured URL is used as
 * it stands. A partly present source is an error and does not fall through to the next. The
 * installed locations are process-wide state, so the last tests depend on running in the written
 * order.
 */
#include "corvanthel/network_bootstrap/profile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/network_bootstrap/cache.hpp"
#include "network_bootstrap_fixture.hpp"

namespace corvanthel::network_bootstrap {
namespace {

namespace fs = std::filesystem;
using testing::BootstrapFixture;
using testing::EnvGuard;
using testing::TempDir;
using testing::write_text_file;

constexpr std::string_view incomplete_text =
    "Bootstrap installation requires document, pinned policy and protected cache paths together";
constexpr std::string_view endpoint_text =
    "Bootstrap discovered endpoint differs from the independently configured authority";
// The order matters: tests refer to document, policy, pin and cache folder by index 0 to 3.
const char* const variables_text[] = {
    "CORVANTHEL_BOOTSTRAP_DOCUMENT_FILE", "CORVANTHEL_BOOTSTRAP_POLICY_FILE",
    "CORVANTHEL_BOOTSTRAP_POLICY_SHA256", "CORVANTHEL_BOOTSTRAP_CACHE_DIR"};

// A temporary HOME and no bootstrap variables for every test; a fixture whose document
// is valid now (the profile reads the real clock).
class ProfileTest : public ::testing::Test {
  protected:
    ProfileTest() {
        // Clears values inherited from the shell that runs the tests, since even one leftover
        // variable selects the environment as the source.
        for (const char* name : variables_text) {
            env.unset(name);
        }
        env.set("HOME", (temp.path() / "home").string());
        fs::create_directory(temp.path() / "home");
        auto now =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
        fixture.payload["issuedAt"] = now - 100;
        fixture.payload["expiresAt"] = now + 86'400;
    }

    // Writes the three resource files into `folder` and gives the paths.
    void install(const fs::path& folder) {
        fs::create_directories(folder);
        write_text_file(folder / "network-bootstrap.json", fixture.document(), fs::perms(0644));
        write_text_file(folder / "network-bootstrap-policy.json", fixture.policy_text(),
                        fs::perms(0644));
        // The pin is computed from the policy text at this moment, so a later edit to
        // fixture.policy needs another install.
        write_text_file(folder / "network-bootstrap-policy.sha256",
                        sha256_hex(fixture.policy_text()) + "\n", fs::perms(0644));
    }

    fs::path private_folder(const std::string& name) {
        fs::path path = temp.path() / name;
        fs::create_directories(path);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    void set_environment(const fs::path& resources, const fs::path& cache) {
        env.set(variables_text[0], (resources / "network-bootstrap.json").string());
        env.set(variables_text[1], (resources / "network-bootstrap-policy.json").string());
        env.set(variables_text[2], sha256_hex(fixture.policy_text()));
        env.set(variables_text[3], cache.string());
    }

    InstalledProfile profile_in(const fs::path& resources, const fs::path& cache) {
        return {(resources / "network-bootstrap.json").string(),
                (resources / "network-bootstrap-policy.json").string(),
                sha256_hex(fixture.policy_text()), cache.string()};
    }

    TempDir temp;
    EnvGuard env;
    BootstrapFixture fixture;
};

TEST_F(ProfileTest, FromValuesIsAllOrNothing) {
    const std::string pin(64, 'a');
    using O = std::optional<std::string>;
    // Having no values is a normal state, so it gives an empty optional inside a successful
    // result. The refused cases below give an error.
    EXPECT_EQ(InstalledProfile::from_values({}, {}, {}, {}).value(), std::nullopt);
    auto full = InstalledProfile::from_values("/d.json", "/p.json", pin, "/cache");
    ASSERT_TRUE(full && *full);
    EXPECT_EQ(**full, (InstalledProfile{"/d.json", "/p.json", pin, "/cache"}));

    // The rows have missing members, a pin in upper case, with 63 characters or with a space after
    // it, a relative path, and an empty path. The pin is not trimmed here, unlike the one read
    // from a file.
    struct {
        O document, policy, pin, cache;
    } const refused[] = {
        {"/d.json", "/p.json", pin, {}},
        {{}, {}, pin, {}},
        {"/d.json", "/p.json", std::string(64, 'A'), "/cache"},
        {"/d.json", "/p.json", std::string(63, 'a'), "/cache"},
        {"/d.json", "/p.json", pin + " ", "/cache"},
        {"d.json", "/p.json", pin, "/cache"},
        {"/d.json", "/p.json", pin, ""},
    };
    for (const auto& c : refused) {
        auto r = InstalledProfile::from_values(c.document, c.policy, c.pin, c.cache);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), incomplete_text);
    }
}

TEST_F(ProfileTest, EnvironmentNeedsAllFourVariables) {
    EXPECT_EQ(InstalledProfile::from_environment().value(), std::nullopt);
    fs::path resources = temp.path() / "res";
    // Neither path exists on disk. The variables are only checked for their form here; the files
    // are needed when the profile is used.
    set_environment(resources, temp.path() / "cache");
    auto profile = InstalledProfile::from_environment();
    ASSERT_TRUE(profile && *profile);
    EXPECT_EQ(**profile, profile_in(resources, temp.path() / "cache"));

    env.unset(variables_text[3]);
    EXPECT_EQ(InstalledProfile::from_environment().error(), incomplete_text);
    env.set(variables_text[3], "");
    EXPECT_EQ(InstalledProfile::from_environment().error(), incomplete_text);
    env.set(variables_text[3], "/cache");
    env.set(variables_text[2], std::string(64, 'A'));
    EXPECT_EQ(InstalledProfile::from_environment().error(), incomplete_text);
    // The byte 0xFF cannot occur in UTF-8. The pin from the previous step is still invalid, so
    // this message shows that the encoding is checked before the form of the values.
    env.set(variables_text[0], "/bad\xff");
    EXPECT_EQ(InstalledProfile::from_environment().error(),
              "Bootstrap installation variable is not UTF-8");
}

TEST_F(ProfileTest, ReadPublicChecksTheOpenFile) {
    fs::path file = temp.path() / "public.json";
    write_text_file(file, "{}", fs::perms(0644));
    EXPECT_EQ(read_public(file).value(), "{}");
    EXPECT_EQ(read_public("relative.json").error(), "Bootstrap installed path must be absolute");

    // 0664 lets the group write and 0646 lets others write, so another account could change the
    // installed file. Read access for others is fine, as these resources are public.
    fs::permissions(file, fs::perms(0664));
    EXPECT_EQ(read_public(file).error(),
              "Bootstrap public installation resource has unsafe permissions");
    fs::permissions(file, fs::perms(0646));
    EXPECT_EQ(read_public(file).error(),
              "Bootstrap public installation resource has unsafe permissions");
    fs::permissions(file, fs::perms(0444));
    EXPECT_TRUE(read_public(file));

    EXPECT_EQ(read_public(temp.path()).error(),
              "Bootstrap public installation resource has unsafe permissions");
    fs::create_symlink(file, temp.path() / "link.json");
    EXPECT_FALSE(read_public(temp.path() / "link.json"));
    EXPECT_FALSE(read_public(temp.path() / "missing.json"));

    // A root-owned shared file is accepted (the system's own /etc/hostname or similar).
    for (const char* shared : {"/etc/passwd", "/etc/hostname"}) {
        struct stat st{};
        // A candidate is used only if root owns it and neither group nor others can write it. A
        // system where none qualifies skips this check without failing.
        if (::stat(shared, &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0) {
            EXPECT_TRUE(read_public(shared)) << shared;
            break;
        }
    }

    write_text_file(file, std::string(max_text_bytes, 'x'), fs::perms(0600));
    EXPECT_TRUE(read_public(file));
    write_text_file(file, std::string(max_text_bytes + 1, 'x'), fs::perms(0600));
    EXPECT_EQ(read_public(file).error(), "Bootstrap public installation resource exceeds limit");
    // 0xC3 begins a two-byte UTF-8 sequence whose second byte is missing, so the content is
    // refused as text.
    write_text_file(file, "caf\xc3", fs::perms(0600));
    EXPECT_FALSE(read_public(file));
}

TEST_F(ProfileTest, ResourceDirectoryNeedsAllThreeFiles) {
    fs::path resources = temp.path() / "res";
    fs::create_directories(resources);
    fs::path cache = temp.path() / "data" / "network-bootstrap";
    EXPECT_EQ(InstalledProfile::from_resource_directory(resources, cache).value(), std::nullopt);
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_EQ(InstalledProfile::from_resource_directory("res", cache).error(),
              "Bootstrap installed locations must be absolute");

    write_text_file(resources / "network-bootstrap.json", fixture.document(), fs::perms(0644));
    EXPECT_EQ(InstalledProfile::from_resource_directory(resources, cache).error(),
              "Bootstrap installed resources are incomplete");

    install(resources);
    auto profile = InstalledProfile::from_resource_directory(resources, cache);
    ASSERT_TRUE(profile && *profile) << (profile ? "none" : profile.error());
    // The pin file's trailing newline is ignored.
    EXPECT_EQ(**profile, profile_in(resources, cache));
    struct stat st{};
    // Neither the cache folder nor its parent existed before. Both are created with mode 0700,
    // because the cache refuses a folder with wider access.
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(cache.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ProfileTest, EnvironmentProfileResolvesTheService) {
    fs::path resources = temp.path() / "res";
    install(resources);
    // The cache folder has to exist beforehand: a profile from the environment does not create it.
    fs::path cache = private_folder("cache");
    set_environment(resources, cache);

    // No time is passed in, so the document has to be valid by the system clock. The missing final
    // slash makes no difference, because parsing gives an https URL the path "/".
    auto url = configured_service_url("vidudovu", "vidudovu", "https://vidudovu.example.com");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href(), "https://vidudovu.example.com/");
    auto actor = configured_service_url("actor", "actor", "https://actor.example.com/");
    ASSERT_TRUE(actor) << actor.error();
    EXPECT_EQ(actor->serialize_origin(), "https://actor.example.com");
}

TEST_F(ProfileTest, ConfiguredUrlMustMatchTheDiscoveredEndpoint) {
    fs::path resources = temp.path() / "res";
    // This comes before install, because the written document carries the payload as it is at that
    // moment.
    fixture.payload["services"][1]["actorRealmId"] = "";
    install(resources);
    InstalledProfile profile = profile_in(resources, private_folder("cache"));
    auto now = static_cast<std::uint64_t>(fixture.payload["issuedAt"].get<std::uint64_t>() + 100);

    // An empty expected text means success. URLs are compared after parsing, so a missing final
    // slash still matches, while an added path, user name, query, fragment or port does not. The
    // actor URL is the one accepted in the previous test and fails here for its emptied realm.
    struct {
        std::string selector, configured, expected;
    } const cases[] = {
        {"vidudovu", "https://vidudovu.example.com/", ""},
        {"vidudovu", "https://vidudovu.example.com", ""},
        {"vidudovu", "https://vidudovu.example.com/api", std::string(endpoint_text)},
        {"vidudovu", "https://user@vidudovu.example.com/", std::string(endpoint_text)},
        {"vidudovu", "https://vidudovu.example.com/?q", std::string(endpoint_text)},
        {"vidudovu", "https://vidudovu.example.com/#f", std::string(endpoint_text)},
        {"vidudovu", "https://vidudovu.example.com:8443/", std::string(endpoint_text)},
        {"vidudovu", "not a url", "Bootstrap configured authority is invalid"},
        // The actor service carries no realm.
        {"actor", "https://actor.example.com/", std::string(endpoint_text)},
        {"relay", "https://vidudovu.example.com/", "Bootstrap missing selection"},
    };
    for (const auto& c : cases) {
        auto url = profile.resolve(c.selector, c.selector, c.configured, now);
        if (c.expected.empty()) {
            EXPECT_TRUE(url) << c.configured << ": " << url.error();
        } else {
            ASSERT_FALSE(url) << c.configured;
            EXPECT_EQ(url.error(), c.expected) << c.configured;
        }
    }
}

TEST_F(ProfileTest, PolicyMustMatchItsPinBeforeTheCacheIsTouched) {
    fs::path resources = temp.path() / "res";
    install(resources);
    // The cache folder does not exist and time 0 lies before the document's window, so reaching
    // either check would give another message.
    InstalledProfile profile = profile_in(resources, temp.path() / "no-cache-here");
    profile.policy_sha256 = std::string(64, '0');
    EXPECT_EQ(profile.resolve("vidudovu", "vidudovu", "https://vidudovu.example.com/", 0).error(),
              "Bootstrap installation policy differs from its independent release pin");
}

TEST_F(ProfileTest, EnvironmentDoesNotCreateTheCacheFolder) {
    fs::path resources = temp.path() / "res";
    install(resources);
    set_environment(resources, temp.path() / "missing-cache");
    auto url = configured_service_url("vidudovu", "vidudovu", "https://vidudovu.example.com/");
    ASSERT_FALSE(url);
    EXPECT_FALSE(fs::exists(temp.path() / "missing-cache"));
}

TEST_F(ProfileTest, PartialEnvironmentWinsOverInstalledResources) {
    // One variable is enough to choose the environment. Falling back quietly would hide a
    // half-finished setup and drop the check against the discovered endpoint.
    env.set(variables_text[0], "/d.json");
    EXPECT_EQ(
        configured_service_url("vidudovu", "vidudovu", "https://vidudovu.example.com/").error(),
        incomplete_text);
}

// The remaining tests depend on the process-wide installed locations: first the
// unconfigured state, then one test that configures them.

TEST_F(ProfileTest, UnconfiguredWithoutHomeNeedsAHome) {
    // The error appears even though nothing is installed, so the home folder is required before
    // that is known.
    env.unset("HOME");
    EXPECT_EQ(InstalledProfile::from_installed_resources().error(),
              "Bootstrap cache has no user home");
    EXPECT_EQ(
        configured_service_url("vidudovu", "vidudovu", "https://vidudovu.example.com/").error(),
        "Bootstrap cache has no user home");
}

TEST_F(ProfileTest, UnconfiguredWithNothingInstalledUsesTheConfiguredUrl) {
    // The test executable's folder holds no "network-bootstrap" resources.
    auto url =
        configured_service_url("vidudovu", "vidudovu", "https://vidudovu.example.com:8443/x");
    ASSERT_TRUE(url) << url.error();
    // Port and path pass unchanged because there is no endpoint to compare with. With a profile in
    // place the same port is refused.
    EXPECT_EQ(url->href(), "https://vidudovu.example.com:8443/x");
    EXPECT_FALSE(configured_service_url("vidudovu", "vidudovu", "not a url"));
}

// The locations set here stay for the rest of the process, so this test has to come after the
// unconfigured ones. GoogleTest runs the tests of a suite in the order they are defined unless
// shuffling is turned on. The steps below also rely on files left by earlier steps.
TEST_F(ProfileTest, ZConfiguredLocationsPickTheBundleResources) {
    EXPECT_EQ(configure_installed_locations("res", "/data").error(),
              "Bootstrap installed locations must be absolute");

    fs::path resources = temp.path() / "Contents" / "Resources";
    fs::path data = temp.path() / "data";
    // The failed call above stored nothing; otherwise this first valid pair would be refused as
    // different.
    ASSERT_TRUE(configure_installed_locations(resources, data));
    // Setting the same pair again is allowed. A trailing slash or a "." part does not make a path
    // different, and the comparison works although neither folder exists yet.
    EXPECT_TRUE(configure_installed_locations(resources / "", data / "." / ""));
    EXPECT_EQ(configure_installed_locations(resources, temp.path() / "other").error(),
              "Bootstrap installed locations were already configured differently");

    // Nothing installed: the configured URL.
    fs::create_directories(resources);
    EXPECT_TRUE(configured_service_url("vidudovu", "vidudovu", "https://vidudovu.example.com/"));

    // Files directly in the resource folder.
    install(resources);
    auto profile = InstalledProfile::from_installed_resources();
    ASSERT_TRUE(profile && *profile);
    EXPECT_EQ(**profile, profile_in(resources, data / "network-bootstrap"));
    auto url = configured_service_url("vidudovu", "vidudovu", "https://vidudovu.example.com/");
    ASSERT_TRUE(url) << url.error();
    EXPECT_TRUE(fs::exists(data / "network-bootstrap"));

    // One file in "network-bootstrap" makes that folder incomplete.
    fs::create_directories(resources / "network-bootstrap");
    write_text_file(resources / "network-bootstrap" / "network-bootstrap.json", "{}",
                    fs::perms(0644));
    // A complete set lies directly in the resource folder at this point and is still not used as a
    // fallback.
    EXPECT_EQ(InstalledProfile::from_installed_resources().error(),
              "Bootstrap installed resources are incomplete");

    // Complete files there win over the resource folder's own.
    install(resources / "network-bootstrap");
    profile = InstalledProfile::from_installed_resources();
    ASSERT_TRUE(profile && *profile);
    // Only the resource paths move to the subfolder. The cache stays where it was, so the recorded
    // sequence carries over.
    EXPECT_EQ(**profile, profile_in(resources / "network-bootstrap", data / "network-bootstrap"));

    // The variables still come first.
    env.set(variables_text[0], "/d.json");
    EXPECT_EQ(
        configured_service_url("vidudovu", "vidudovu", "https://vidudovu.example.com/").error(),
        incomplete_text);
}

} // namespace
} // namespace corvanthel::network_bootstrap
