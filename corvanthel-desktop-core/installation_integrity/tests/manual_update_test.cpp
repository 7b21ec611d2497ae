/*
 * Tests the check that decides whether a downloaded package may be installed by hand over an
 * existing product. A manifest describes the package and a record describes what is installed; the
 * check compares both with the real files and gives either a verified update, from which a receipt
 * is made, or an error text. Some tests write both JSON files and go through the readers, others
 * parse valid text once and alter fields in memory to reach a single rule. The exact error texts
 * are part of what is tested, because they show which rule refused.
 */
#include "corvanthel/installation_integrity/manual_update.hpp"

#include "integrity_fixture.hpp"

#include <gtest/gtest.h>

namespace corvanthel::manual_update {
namespace {

namespace fs = std::filesystem;
using corvanthel::testing::sha256_hex_of;

const std::string product = "com.tessiverde.desktop.corvanthel";

// Provides a matching set: a package, an installed executable, and JSON text that agrees with
// both. A test breaks one part and expects the error for that part.
class ManualUpdate : public corvanthel::testing::TempFolderTest {
  protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // The name has to equal artifactFileName in manifest_text, since the check compares them.
        artifact_ = root_ / "Corvanthel-0.2.0.zip";
        put(artifact_, "package bytes", 0644);
        executable_ = root_ / "corvanthel-desktop-corvanthel";
        put(executable_, "installed executable", 0755);
        // The two JSON paths are only named here. Tests that go through verify_files write the
        // files themselves.
        manifest_path_ = root_ / "manifest.json";
        record_path_ = root_ / "installed.json";
    }

    // The extra text is placed after the last value and before the closing brace, so it must start
    // with a comma. The fixed artifactBytes of 13 is the length of "package bytes"; changing the
    // package text means changing both.
    std::string manifest_text(std::uint64_t sequence = 131072, const std::string& extra = "",
                              const std::string& kind = "app_archive") {
        return R"({"contract":"corvanthel.desktop.manual-product-update.v1","protocolVersion":1,)"
               R"("releaseVersion":"0.2.0","releaseSequence":)" +
               std::to_string(sequence) + R"(,"productId":")" + product +
               R"(","productName":"Corvanthel","platform":"macos","osVersion":"14.0",)"
               R"("architecture":"arm64","artifactKind":")" +
               kind +
               R"(","artifactFileName":"Corvanthel-0.2.0.zip","artifactBytes":13,)"
               R"("artifactSha256":")" +
               sha256_hex_of("package bytes") + "\"" + extra + "}";
    }

    // The default sequence 65536 is below the manifest's 131072, so the plain pair is an upgrade.
    // The source text goes between two fields and must start with a comma; left empty, the source
    // digest is absent.
    std::string record_text(std::uint64_t sequence = 65536, const std::string& source = "") {
        return R"({"contract":"corvanthel.desktop.product-installation.v1","protocolVersion":1,)"
               R"("installationIdentity":"install-1","productId":")" +
               product + R"(","releaseSequence":)" + std::to_string(sequence) + source +
               R"(,"executableSha256":")" + sha256_hex_of("installed executable") + "\"}";
    }

    // Takes the whole route, from reading and parsing the files to the checks on their content.
    std::expected<VerifiedManualProductUpdate, std::string> verify_files() {
        return verify_manual_product_update_files(manifest_path_, artifact_, record_path_,
                                                  executable_, product, "macos");
    }
    // Folds the result into one string so that tables can list success and errors in the same
    // column.
    std::string verify_error() {
        auto r = verify_files();
        return r ? "verified" : r.error();
    }

    // Parsed from valid text, so a test can change one field and leave the rest correct.
    ManualProductUpdateManifest manifest() {
        return parse_manual_update_manifest(manifest_text()).value();
    }
    InstalledProductRecord record() {
        return parse_installed_product_record(record_text()).value();
    }

    // Skips the readers, which lets a test pass field values without building JSON for them. The
    // platform argument is the one the caller expects, separate from the one in the manifest.
    std::string verify_with(const ManualProductUpdateManifest& m, const InstalledProductRecord& r,
                            const std::string& platform = "macos") {
        auto v = verify_manual_product_update(m, artifact_, executable_, r, product, platform);
        return v ? "verified" : v.error();
    }

    fs::path artifact_, executable_, manifest_path_, record_path_;
};

TEST_F(ManualUpdate, NewerReleaseVerifiesForExplicitInstall) {
    put(manifest_path_, manifest_text(), 0644);
    // A source digest of null is accepted; it does not have to be a string or be left out.
    put(record_path_, record_text(65536, R"(,"sourceArtifactSha256":null)"), 0644);
    auto verified = verify_files();
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_FALSE(verified->already_installed);
    auto receipt = manual_update_verification_receipt(*verified);
    // Compared as exact text, so key order and the absence of spaces are fixed as well as the
    // values.
    EXPECT_EQ(write_manual_update_receipt_json(receipt),
              R"({"contract":"corvanthel.desktop.manual-product-update-receipt.v1",)"
              R"("protocolVersion":1,"productId":"com.tessiverde.desktop.corvanthel",)"
              R"("releaseSequence":131072,"artifactSha256":")" +
                  sha256_hex_of("package bytes") + R"(","executableSha256":")" +
                  sha256_hex_of("installed executable") +
                  R"(","state":"verified_for_explicit_install"})");
}

// The manifest stays at 131072 and the record moves around it. At 131071 the package is newer and
// the old source digest may differ. At 131072 the digests decide: equal means already installed,
// different or absent is refused. At 131073 it is a downgrade, even with the same package digest.
// A malformed source digest is refused although its sequence would allow the update.
TEST_F(ManualUpdate, ReleaseOrder) {
    const std::string package = sha256_hex_of("package bytes");
    struct Case {
        std::uint64_t installed;
        std::string source;
        std::string result;
    } cases[] = {
        {131072, R"(,"sourceArtifactSha256":")" + package + "\"", "already_installed"},
        {131072, "", "equal manual product release sequence has different artifact bytes"},
        {131072, R"(,"sourceArtifactSha256":")" + sha256_hex_of("x") + "\"",
         "equal manual product release sequence has different artifact bytes"},
        {131071, R"(,"sourceArtifactSha256":")" + sha256_hex_of("x") + "\"",
         "verified_for_explicit_install"},
        {131073, R"(,"sourceArtifactSha256":")" + package + "\"",
         "manual product downgrade is forbidden"},
        {131071, R"(,"sourceArtifactSha256":"ABC")",
         "installed source artifact SHA-256 is invalid"},
    };
    put(manifest_path_, manifest_text(), 0644);
    for (const Case& c : cases) {
        put(record_path_, record_text(c.installed, c.source), 0644);
        auto verified = verify_files();
        // A verified result is told apart by its receipt state, since both a newer and an equal
        // release succeed.
        std::string outcome =
            verified ? manual_update_verification_receipt(*verified).state : verified.error();
        EXPECT_EQ(outcome, c.result) << c.installed << c.source;
    }
}

// The manifest may have 65536 bytes, trailing spaces included, and 65537 is too many. An empty
// file fails on size before parsing. Unknown keys, repeated keys, trailing bytes and a wrapping
// array are parse failures, while the kind "deb" parses and is refused by a later rule with its
// own message.
TEST_F(ManualUpdate, RecordFilesAreReadBoundedAndStrictly) {
    // A valid record, so that the errors in the table come from the manifest.
    put(record_path_, record_text(), 0644);
    const std::string m = "manual product update manifest";
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"", m + " size is invalid"},
        {manifest_text() + std::string(65537 - manifest_text().size(), ' '),
         m + " size is invalid"},
        {manifest_text() + std::string(65536 - manifest_text().size(), ' '), "verified"},
        {manifest_text(131072, R"(,"note":"x")"), m + " is invalid"},
        {manifest_text(131072, R"(,"platform":"macos")"), m + " is invalid"},
        {manifest_text() + "x", m + " is invalid"},
        {"[" + manifest_text() + "]", m + " is invalid"},
        {manifest_text(131072, "", "deb"), "manual product update artifact kind is invalid"},
    };
    for (const Case& c : cases) {
        put(manifest_path_, c.text, 0644);
        EXPECT_EQ(verify_error(), c.message) << c.text.substr(0, 50);
    }
    // Puts a good manifest back, which the link below needs as its target and the record checks
    // need in order to get past the manifest.
    put(manifest_path_, manifest_text(), 0644);
    EXPECT_EQ(verify_manual_product_update_files(root_ / "none.json", artifact_, record_path_,
                                                 executable_, product, "macos")
                  .error(),
              m + " is unavailable");
    fs::create_symlink(manifest_path_, root_ / "link.json");
    // Links and folders exist but are not plain files, hence a different message from the missing
    // file above.
    EXPECT_EQ(read_manual_update_manifest(root_ / "link.json").error(), m + " identity is invalid");
    EXPECT_EQ(read_manual_update_manifest(root_).error(), m + " identity is invalid");

    const std::string r = "installed product record";
    // Dropping the opening brace leaves text that is not JSON.
    put(record_path_, record_text().substr(1), 0644);
    EXPECT_EQ(verify_error(), r + " is invalid");
    put(record_path_, "", 0644);
    EXPECT_EQ(verify_error(), r + " size is invalid");
    EXPECT_EQ(read_installed_product_record(root_ / "none.json").error(), r + " is unavailable");
    // The repeated key is refused even though both values are null.
    put(record_path_,
        record_text(65536, R"(,"sourceArtifactSha256":null,"sourceArtifactSha256":null)"), 0644);
    EXPECT_EQ(verify_error(), r + " is invalid");
}

// Lengths are set one past what is allowed, such as a product name of 81 characters. The digest
// case puts an upper case A in front: manifest digests must already be in lower case and are not
// folded.
TEST_F(ManualUpdate, ManifestRulesInOrder) {
    const auto base = manifest();
    const std::string fields = "manual product update manifest fields are invalid";
    struct Case {
        std::function<void(ManualProductUpdateManifest&)> change;
        std::string message;
        // The platform the caller expects. The linux case sets it to match the manifest, which
        // gets past the target comparison and reaches the rule that refuses linux as a platform.
        std::string platform = "macos";
    } cases[] = {
        {[](auto& m) { m.protocol_version = 2; },
         "manual product update manifest contract is invalid"},
        {[](auto& m) { m.contract += "x"; }, "manual product update manifest contract is invalid"},
        {[](auto& m) { m.product_id = "com.tessiverde.desktop.palavorin"; },
         "manual product update targets a different product installation"},
        {[](auto& m) { m.platform = "windows"; },
         "manual product update targets a different product installation"},
        {[](auto& m) { m.release_sequence = 0; }, fields},
        {[](auto& m) { m.release_version = "v0.2"; }, fields},
        {[](auto& m) { m.release_version = "0.2_1"; }, fields},
        {[](auto& m) { m.product_name = std::string(81, 'n'); }, fields},
        {[](auto& m) { m.os_version = ""; }, fields},
        {[](auto& m) { m.architecture = std::string(33, 'a'); }, fields},
        {[](auto& m) { m.artifact_bytes = 8000000001; }, fields},
        {[](auto& m) { m.artifact_file_name = ".."; }, fields},
        {[](auto& m) { m.artifact_file_name = "a/b.zip"; }, fields},
        {[](auto& m) { m.artifact_kind = "deb"; },
         "manual product update artifact kind is invalid"},
        {[](auto& m) { m.artifact_sha256[0] = 'A'; }, "manual update artifact SHA-256 is invalid"},
        {[](auto& m) { m.platform = "linux"; }, "manual product update platform is invalid",
         "linux"},
        {[](auto& m) {
             // The file name still ends in .zip here and the update verifies, so the kind is not
             // checked against the file extension.
             m.platform = "ubuntu";
             m.artifact_kind = "appimage";
         },
         "verified", "ubuntu"},
    };
    for (const Case& c : cases) {
        // Works on a fresh copy, so one case's change cannot reach the next.
        auto m = base;
        c.change(m);
        EXPECT_EQ(verify_with(m, record(), c.platform), c.message) << c.message;
    }
}

// Two digest faults are kept apart: "short" is not a digest at all, while the digest of "other" is
// well formed but does not fit the file.
TEST_F(ManualUpdate, InstalledRecordAndExecutable) {
    const std::string other =
        "installed product record is invalid or belongs to another installation";
    struct Case {
        std::function<void(InstalledProductRecord&)> change;
        std::string message;
    } cases[] = {
        {[](auto& r) { r.protocol_version = 2; }, other},
        {[](auto& r) { r.product_id = "com.tessiverde.desktop.palavorin"; }, other},
        {[](auto& r) { r.release_sequence = 0; }, other},
        {[](auto& r) { r.installation_identity = "-leading"; }, other},
        {[](auto& r) { r.installation_identity = std::string(129, 'i'); }, other},
        {[](auto& r) { r.executable_sha256 = "short"; }, "installed executable SHA-256 is invalid"},
        {[](auto& r) { r.executable_sha256 = sha256_hex_of("other"); },
         "installed product executable no longer matches its protected record"},
    };
    for (const Case& c : cases) {
        auto r = record();
        c.change(r);
        EXPECT_EQ(verify_with(manifest(), r), c.message);
    }
    // The executable is checked before the package is looked at.
    fs::remove(artifact_);
    // The bytes still match the record, so only the missing execute permission is left to refuse.
    put(executable_, "installed executable", 0644);
    EXPECT_EQ(verify_with(manifest(), record()), "installed product executable is not executable");
    fs::remove(executable_);
    // The target does not exist, yet the error is about identity and not availability, so the link
    // itself is examined and not followed.
    fs::create_symlink(root_ / "elsewhere", executable_);
    EXPECT_EQ(verify_with(manifest(), record()),
              "installed product executable identity is invalid");
    fs::remove(executable_);
    EXPECT_EQ(verify_with(manifest(), record()), "installed product executable is unavailable");
}

TEST_F(ManualUpdate, PackageChecks) {
    // Varies the package path alone; manifest, record and executable stay valid.
    auto with_package = [&](const fs::path& path) {
        auto v =
            verify_manual_product_update(manifest(), path, executable_, record(), product, "macos");
        return v ? std::string("verified") : v.error();
    };
    EXPECT_EQ(with_package(artifact_), "verified");
    // 14 bytes here and 12 below against the 13 in the manifest, so the size must match exactly in
    // both directions.
    put(artifact_, "package bytes!", 0644);
    EXPECT_EQ(with_package(artifact_),
              "manual update artifact size does not match its exact manifest");
    put(artifact_, "package byte", 0644);
    EXPECT_EQ(with_package(artifact_),
              "manual update artifact size does not match its exact manifest");
    // Again 13 bytes, so the size passes and the digest has to catch the changed last letter.
    put(artifact_, "package bytex", 0644);
    EXPECT_EQ(with_package(artifact_),
              "manual update artifact digest does not match its exact manifest");
    // The content is right, which leaves the name as the only difference.
    put(root_ / "renamed.zip", "package bytes", 0644);
    EXPECT_EQ(with_package(root_ / "renamed.zip"),
              "manual update artifact filename does not match its exact manifest");
    // An FF byte is not valid UTF-8, so the name is refused as malformed before it is compared
    // with the manifest.
    put(root_ / "bad\xFFname", "package bytes", 0644);
    EXPECT_EQ(with_package(root_ / "bad\xFFname"), "manual update artifact filename is invalid");
    // Restores good bytes, so the link below has the right name and a valid target and is refused
    // for being a link.
    put(artifact_, "package bytes", 0644);
    fs::create_directory(root_ / "links");
    fs::create_symlink(artifact_, root_ / "links" / "Corvanthel-0.2.0.zip");
    EXPECT_EQ(with_package(root_ / "links" / "Corvanthel-0.2.0.zip"),
              "manual update artifact identity is invalid");
    fs::create_directory(root_ / "dirs");
    fs::create_directory(root_ / "dirs" / "Corvanthel-0.2.0.zip");
    EXPECT_EQ(with_package(root_ / "dirs" / "Corvanthel-0.2.0.zip"),
              "manual update artifact identity is invalid");
    // This name does not match the manifest either, but the missing file is reported first.
    EXPECT_EQ(with_package(root_ / "missing.zip"), "manual update artifact is unavailable");
}

TEST_F(ManualUpdate, SmallRules) {
    EXPECT_EQ(file_sha256(artifact_).value(), sha256_hex_of("package bytes"));
    EXPECT_EQ(file_sha256(root_ / "missing").error(), "file cannot be opened for hashing");
    // A folder can be opened but not read as a file, so the failure comes one step later than for
    // a missing path.
    EXPECT_EQ(file_sha256(root_).error(), "file cannot be read for hashing");
    EXPECT_TRUE(valid_version("1"));
    EXPECT_TRUE(valid_version("0.2.0-beta.1"));
    // One character over the limit of 80.
    EXPECT_FALSE(valid_version(std::string(81, '1')));
    EXPECT_FALSE(valid_version(""));
    EXPECT_TRUE(valid_product_id("com.tessiverde.desktop.corvanthel"));
    // Capital letters are refused in a product id, so there is a single spelling to compare.
    EXPECT_FALSE(valid_product_id("com.tessiverde.desktop.Corvanthel"));
    EXPECT_FALSE(valid_product_id("com.tessiverde.desktop.a"));
    EXPECT_TRUE(valid_filename(std::string(160, 'f')));
    EXPECT_FALSE(valid_filename(std::string(161, 'f')));
    EXPECT_FALSE(valid_filename("."));
    // Only "." and ".." are special as path names; three dots make an ordinary file name.
    EXPECT_TRUE(valid_filename("..."));
    EXPECT_FALSE(valid_filename("a b"));
    // 64 hex digits, refused for their case. The second argument becomes the start of the message,
    // which is how one helper serves several digests.
    EXPECT_EQ(require_digest(std::string(64, 'F'), "x").error(), "x SHA-256 is invalid");
}

} // namespace
} // namespace corvanthel::manual_update
