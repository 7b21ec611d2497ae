/*
 * Covers the record that ties an installation to its foreground application and its broker helper,
 * from creation through writing, loading and checking against the files on disk. Most tests use
 * two stand-alone fake executables in a temporary application folder and compare exact error
 * messages. Since a record can break several rules at once, those messages also pin down which
 * check comes first. The closing tests deal with path comparison and with the window that
 * recognises repeated deliveries, neither of which needs the folder.
 */
#include "corvanthel/installation_integrity/broker_installation.hpp"

#include "integrity_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvanthel {
namespace {

namespace fs = std::filesystem;
using corvanthel::testing::sha256_hex_of;

class BrokerEvidence : public corvanthel::testing::TempFolderTest {
  protected:
    void SetUp() override {
        // The base class must run first, because the paths below are built on the temporary root
        // it provides.
        TempFolderTest::SetUp();
        macos_ = root_ / "Corvanthel.app" / "Contents" / "MacOS";
        fs::create_directories(macos_);
        app_ = (macos_ / "corvanthel-desktop-corvanthel").string();
        agent_ = (macos_ / "corvanthel-lantrove-broker-helper").string();
        // The two files need different contents: equal digests make the pair ambiguous and
        // creation would fail.
        put(app_, "application build 1", 0755);
        put(agent_, "broker agent build 1", 0755);
        // The Broker folder is deliberately not created here, so the first write has to make it.
        evidence_path_ = root_ / "Broker" / "broker-installation.json";
    }

    BrokerInstallationEvidence created(std::string_view platform = "macos") {
        auto record = BrokerInstallationEvidence::create(platform, 65554, app_, agent_);
        EXPECT_TRUE(record) << record.error();
        return *record;
    }

    // Success becomes the word "loaded", so tables can list good and bad files in the same column.
    std::string load_error(std::string_view platform = "macos") {
        auto loaded = BrokerInstallationEvidence::load(evidence_path_, platform);
        return loaded ? std::string("loaded") : loaded.error();
    }

    fs::path macos_;
    std::string app_;
    std::string agent_;
    fs::path evidence_path_;
};

TEST_F(BrokerEvidence, CreateFillsTheFixedValuesAndAFreshNonce) {
    auto record = created();
    EXPECT_EQ(record.installation_identity, "corvanthel-lantrove-broker-macos");
    // Unpadded base64 spends 43 characters on 32 bytes: 256 bits at 6 per character is 42.67,
    // rounded up.
    EXPECT_EQ(record.installation_nonce.size(), 43u);
    EXPECT_EQ(record.supervision_id, "com.tessiverde.desktop.corvanthel.lantrove-broker");
    // The protocol handler is the foreground application itself, a link that static validation
    // insists on.
    EXPECT_EQ(record.protocol_handler_path, app_);
    EXPECT_EQ(record.foreground.sha256, sha256_hex_of("application build 1"));
    EXPECT_EQ(record.broker_helper.role, "broker_helper");
    // Two records made from the same inputs still differ in their nonce.
    EXPECT_NE(created().installation_nonce, record.installation_nonce);
    EXPECT_EQ(created("linux").supervision_id, "corvanthel-lantrove-broker-helper.service");

    EXPECT_EQ(BrokerInstallationEvidence::create("ios", 1, app_, agent_).error(),
              "broker platform is unsupported");
    // A release sequence of 0 counts as a product mismatch and not as an unsupported platform.
    EXPECT_EQ(BrokerInstallationEvidence::create("macos", 0, app_, agent_).error(),
              "broker installation evidence does not match this product");
}

TEST_F(BrokerEvidence, WriteThenLoadRoundTripsCompactJsonInFieldOrder) {
    auto record = created();
    ASSERT_TRUE(write_broker_installation_evidence(evidence_path_, record));
    // The writer creates the folder for its owner alone and the file likewise, while the name list
    // shows that no staging file is left behind.
    EXPECT_EQ(mode_of(evidence_path_.parent_path()), 0700u);
    EXPECT_EQ(mode_of(evidence_path_), 0600u);
    EXPECT_EQ(names_in(evidence_path_.parent_path()),
              std::vector<std::string>{"broker-installation.json"});
    // Written out by hand so that a change in member order, spacing or spelling fails here, even
    // if the loader could still read the result.
    const std::string expected =
        R"({"contract":"corvanthel.desktop.lantrove-broker-installation.v3","protocolVersion":3,)"
        R"("productId":"com.tessiverde.desktop.corvanthel",)"
        R"("installationIdentity":"corvanthel-lantrove-broker-macos","installationNonce":")" +
        record.installation_nonce +
        R"(","releaseSequence":65554,"platform":"macos","protocolScheme":"corvanthel",)"
        R"("protocolHandlerPath":")" +
        app_ +
        R"(","supervisionId":"com.tessiverde.desktop.corvanthel.lantrove-broker",)"
        R"("foreground":{"role":"foreground","path":")" +
        app_ + R"(","sha256":")" + record.foreground.sha256 +
        R"("},"brokerHelper":{"role":"broker_helper","path":")" + agent_ + R"(","sha256":")" +
        record.broker_helper.sha256 + R"("}})";
    EXPECT_EQ(slurp(evidence_path_), expected);

    auto loaded = BrokerInstallationEvidence::load(evidence_path_, "macos");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, record);
    // The record on disk is sound but was made for macOS, so asking for another platform must
    // refuse it.
    EXPECT_EQ(load_error("linux"), "broker installation evidence does not match this product");
    EXPECT_TRUE(loaded->verify_installed("macos", app_, record.supervision_id));
}

TEST_F(BrokerEvidence, LoadRefusesLinksSizesModesAndStrangeFields) {
    auto record = created();
    ASSERT_TRUE(write_broker_installation_evidence(evidence_path_, record));
    const std::string good = slurp(evidence_path_);
    // The good copy is kept outside the evidence folder, so links can point to it and it survives
    // each removal below.
    const fs::path saved = root_ / "saved.json";
    put(saved, good, 0600);

    EXPECT_EQ(BrokerInstallationEvidence::load(root_ / "missing.json", "macos").error(),
              "broker installation evidence is unavailable");

    fs::remove(evidence_path_);
    fs::create_symlink(saved, evidence_path_);
    EXPECT_EQ(load_error(), "broker installation evidence identity is invalid");
    fs::remove(evidence_path_);
    // The hard link leads to a valid record with valid permissions, so a second name for the same
    // file is itself the reason for refusal.
    fs::create_hard_link(saved, evidence_path_);
    EXPECT_EQ(load_error(), "broker installation evidence identity is invalid");
    fs::remove(evidence_path_);
    fs::create_directory(evidence_path_);
    EXPECT_EQ(load_error(), "broker installation evidence identity is invalid");
    // The directory has to go before the table starts, because each case writes a regular file
    // under that name.
    fs::remove(evidence_path_);

    // Read bits for others are harmless, write bits for group or others are not. Padding with
    // spaces to 65536 bytes loads and 65537 does not. The last three texts are edited at the end:
    // dropping one brace adds a member at the top level, dropping two adds it inside the helper
    // object, and the final one repeats a member that is already present.
    struct Case {
        std::string bytes;
        mode_t mode;
        std::string message;
    } cases[] = {
        {good, 0600, "loaded"},
        {good, 0644, "loaded"},
        {good, 0400, "loaded"},
        {good, 0664, "broker installation evidence permissions are invalid"},
        {good, 0646, "broker installation evidence permissions are invalid"},
        {"", 0600, "broker installation evidence identity is invalid"},
        {good + std::string(65536 - good.size(), ' '), 0600, "loaded"},
        {good + std::string(65537 - good.size(), ' '), 0600,
         "broker installation evidence identity is invalid"},
        {good + "x", 0600, "broker installation evidence is invalid"},
        {"[" + good + "]", 0600, "broker installation evidence is invalid"},
        {good.substr(0, good.size() - 1) + R"(,"note":"x"})", 0600,
         "broker installation evidence is invalid"},
        {good.substr(0, good.size() - 2) + R"(,"note":"x"}})", 0600,
         "broker installation evidence is invalid"},
        {good.substr(0, good.size() - 1) + R"(,"platform":"macos"})", 0600,
         "broker installation evidence is invalid"},
    };
    for (const Case& c : cases) {
        put(evidence_path_, c.bytes, c.mode);
        EXPECT_EQ(load_error(), c.message) << c.bytes.substr(0, 60) << " " << std::oct << c.mode;
    }
}

TEST_F(BrokerEvidence, StaticValidationOrder) {
    const auto base = created();
    // The nonce has two distinct failures. Padding, or a last character of B, is not canonical: 43
    // characters carry 258 bits, and B sets one of the two spare ones. Forty characters decode
    // properly but give 30 bytes, which is reported as a product mismatch. Later rows move on to
    // the components, then to the comparison between them.
    struct Case {
        std::function<void(BrokerInstallationEvidence&)> change;
        std::string message;
    } cases[] = {
        {[](auto& r) { r.installation_nonce += "="; }, "broker installation nonce is invalid"},
        {[](auto& r) { r.installation_nonce = std::string(40, 'A'); },
         "broker installation evidence does not match this product"},
        {[](auto& r) { r.installation_nonce.back() = 'B'; },
         "broker installation nonce is invalid"},
        {[](auto& r) { r.protocol_version = 2; },
         "broker installation evidence does not match this product"},
        {[](auto& r) { r.installation_identity = "corvanthel-short"; },
         "broker installation evidence does not match this product"},
        {[](auto& r) { r.installation_identity = "corvanthel-lantrove broker"; },
         "broker installation evidence does not match this product"},
        {[](auto& r) { r.protocol_scheme = "https"; },
         "broker installation evidence does not match this product"},
        {[](auto& r) { r.supervision_id = "other"; },
         "broker installation evidence does not match this product"},
        {[](auto& r) { r.protocol_handler_path = "/elsewhere/app"; },
         "broker installation evidence does not match this product"},
        {[&](auto& r) {
             // Both paths change together. If the handler alone were relative it would differ from
             // the foreground path and be reported as a product mismatch first, as in the case
             // above.
             r.protocol_handler_path = "relative/app";
             r.foreground.path = "relative/app";
         },
         "broker installation component evidence is invalid"},
        {[](auto& r) { r.broker_helper.role = "foreground"; },
         "broker installation component evidence is invalid"},
        {[](auto& r) { r.foreground.sha256[0] = 'A'; },
         "broker installation component evidence is invalid"},
        {[](auto& r) { r.broker_helper.sha256 = r.foreground.sha256; },
         "broker installation component mapping is ambiguous"},
        {[](auto& r) { r.broker_helper.path = r.foreground.path; },
         "broker installation component mapping is ambiguous"},
        {[](auto& r) {
             // The two paths differ in letter case alone and still count as one file, so the
             // ambiguity check compares folded paths.
             r.foreground.path = r.protocol_handler_path = "/Applications/A.app/x";
             r.broker_helper.path = "/applications/a.app/X";
         },
         "broker installation component mapping is ambiguous"},
    };
    for (const Case& c : cases) {
        // Working on a copy keeps one case's change from leaking into the next.
        auto record = base;
        c.change(record);
        auto valid = record.validate_static("macos");
        ASSERT_FALSE(valid) << c.message;
        EXPECT_EQ(valid.error(), c.message);
    }
    EXPECT_EQ(base.validate_static("ios").error(),
              "broker installation evidence does not match this product");
}

TEST_F(BrokerEvidence, IdenticalCopiesAreAmbiguous) {
    // Equal bytes give equal digests, which would make it impossible to tell the two components
    // apart by content.
    put(agent_, "application build 1", 0755);
    EXPECT_EQ(BrokerInstallationEvidence::create("macos", 1, app_, agent_).error(),
              "broker installation component mapping is ambiguous");
    EXPECT_EQ(BrokerInstallationEvidence::create("macos", 1, app_, app_).error(),
              "broker installation component mapping is ambiguous");
}

TEST_F(BrokerEvidence, InstalledVerificationNoticesSubstitution) {
    auto record = created();
    EXPECT_EQ(record.verify_installed("macos", "/other", record.supervision_id).error(),
              "broker protocol registration or supervision is substituted");
    EXPECT_EQ(record.verify_installed("macos", app_, "other").error(),
              "broker protocol registration or supervision is substituted");
    // A doubled slash and a trailing slash are still the same path, so a harmless difference in
    // spelling is not taken for substitution.
    EXPECT_TRUE(record.verify_installed(
        "macos", macos_.string() + "//corvanthel-desktop-corvanthel/", record.supervision_id));
    // The path and supervision id still match; the new content is noticed because the digest is
    // computed again from the file.
    put(app_, "application build 2", 0755);
    EXPECT_EQ(record.verify_installed("macos", app_, record.supervision_id).error(),
              "broker installed component digest does not match");
    fs::remove(agent_);
    // The application gets its recorded bytes back, so the missing helper is the one thing left to
    // report.
    put(app_, "application build 1", 0755);
    EXPECT_EQ(record.verify_installed("macos", app_, record.supervision_id).error(),
              "broker installed component is unavailable");
}

TEST_F(BrokerEvidence, ExecutableDigestRefusals) {
    EXPECT_EQ(executable_sha256(app_).value(), sha256_hex_of("application build 1"));
    // The text is neither empty nor a link, so the missing execute permission is what gets
    // refused.
    put(root_ / "plain", "text", 0644);
    EXPECT_EQ(executable_sha256(root_ / "plain").error(),
              "broker installed component is not executable");
    put(root_ / "empty", "", 0755);
    EXPECT_EQ(executable_sha256(root_ / "empty").error(),
              "broker installed component identity is invalid");
    // The link points to a valid executable and is refused all the same, so the digest is not
    // taken through links.
    fs::create_symlink(app_, root_ / "link");
    EXPECT_EQ(executable_sha256(root_ / "link").error(),
              "broker installed component identity is invalid");
    EXPECT_EQ(executable_sha256(root_).error(), "broker installed component identity is invalid");
    EXPECT_EQ(executable_sha256(root_ / "missing").error(),
              "broker installed component is unavailable");
}

TEST_F(BrokerEvidence, WriteRefusesASymbolicLinkedFolderAndAnInvalidRecord) {
    fs::create_directory(root_ / "real");
    fs::create_symlink(root_ / "real", root_ / "Linked");
    EXPECT_EQ(
        write_broker_installation_evidence(root_ / "Linked" / "broker-installation.json", created())
            .error(),
        "broker installation evidence directory identity is invalid");
    // The empty target folder shows that the refusal came before anything was written through the
    // link.
    EXPECT_TRUE(names_in(root_ / "real").empty());

    auto record = created();
    // A record is validated before it is written, so one altered after creation cannot reach the
    // disk.
    record.release_sequence = 0;
    EXPECT_EQ(write_broker_installation_evidence(evidence_path_, record).error(),
              "broker installation evidence does not match this product");
    // A bare file name has no folder part, which gets a message of its own.
    EXPECT_EQ(write_broker_installation_evidence("broker-installation.json", created()).error(),
              "broker installation evidence has no parent");
    // A regular file stands where the folder should be, so the folder can be neither used nor
    // created.
    put(root_ / "file", "x");
    EXPECT_EQ(write_broker_installation_evidence(root_ / "file" / "b.json", created()).error(),
              "broker installation evidence directory is unavailable");
}

TEST_F(BrokerEvidence, InterruptedWritesLeaveTheOldRecord) {
    auto first = created();
    ASSERT_TRUE(write_broker_installation_evidence(evidence_path_, first));
    const std::string old = slurp(evidence_path_);

    // A crash after the staging file was written and before the rename.
    put(evidence_path_.parent_path() / "broker-installation.tmp-999999", old.substr(0, 40));
    // The truncated staging file has another name, so loading the real path still finds the
    // complete first record.
    auto loaded = BrokerInstallationEvidence::load(evidence_path_, "macos");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, first);

    // A write that fails half way.
    const auto second = created();
    // The record is longer than the 100 bytes allowed, so the write stops part way. The callback
    // turns the expected error into 0 and any other outcome into 1, which is the status checked
    // next.
    int status = run_with_file_size_limit(100, [&] {
        auto r = write_broker_installation_evidence(evidence_path_, second);
        return !r && r.error() == "broker installation evidence write failed" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    // The old bytes are untouched because the new ones go to a staging file that replaces the
    // record only when complete.
    EXPECT_EQ(slurp(evidence_path_), old);

    // Without the limit the same record goes through, so neither earlier interruption blocks a
    // later write.
    ASSERT_TRUE(write_broker_installation_evidence(evidence_path_, second));
    EXPECT_EQ(BrokerInstallationEvidence::load(evidence_path_, "macos").value(), second);
}

TEST(BrokerPaths, SamePathComparesComponents) {
    // Repeated slashes, a trailing slash and dots after a leading slash do not count. A leading
    // dot in a relative path does, as does letter case, and ".." is not resolved, so /a/../b stays
    // different from /b.
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"/Applications/A.app//Contents/MacOS/x/", "/Applications/A.app/Contents/MacOS/x", true},
        {"/a/./b", "/a/b", true},
        {"/./a", "/a", true},
        {"./a", "a", false},
        {"a", "/a", false},
        {"/a/B", "/a/b", false},
        {"/a/../b", "/b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    }
}

TEST(BrokerPaths, NormalizedPathKey) {
    // Unlike the component comparison above, this key folds case and turns slashes into
    // backslashes, which makes it suitable for spotting collisions.
    EXPECT_EQ(normalized_path("/Applications/A.app/X"), "\\applications\\a.app\\x");
    EXPECT_EQ(normalized_path("\\\\?\\\\\\?\\C:/Dir"), "c:\\dir");
    // Case folding goes beyond ASCII: the accented capital becomes its small form, two bytes each
    // in UTF-8.
    EXPECT_EQ(normalized_path("/\xC3\x89t\xC3\xA9"), "\\\xC3\xA9t\xC3\xA9");
    // A byte that is not valid UTF-8 becomes the replacement character U+FFFD.
    EXPECT_EQ(normalized_path("/a\xFF"), "\\a\xEF\xBF\xBD");
}

TEST(BrokerPaths, EvidenceLivesUnderTheHomeFolder) {
    EXPECT_EQ(broker_installation_evidence_path("/home/u"),
              fs::path("/home/u/Library/Application Support/Corvanthel/Broker/"
                       "broker-installation.json"));
}

TEST(BrokerReplayWindow, EitherIdentifierMarksADelivery) {
    BrokerActivationReplayWindow window;
    EXPECT_FALSE(window.disposition("delivery_a", "r1"));
    window.remember("delivery_a", "r1");
    // One known identifier is enough: a known delivery with a new request counts as seen, and so
    // does the reverse. Both must be new for a delivery to pass.
    EXPECT_TRUE(window.disposition("delivery_a", "r2"));
    EXPECT_TRUE(window.disposition("delivery_b", "r1"));
    EXPECT_FALSE(window.disposition("delivery_b", "r2"));
    // One pair is already stored, so adding as many as the window holds goes one past its capacity
    // and pushes out the oldest. That is why the first pair is unknown again at the end while the
    // size stays at the limit.
    for (std::size_t i = 0; i < BrokerActivationReplayWindow::capacity; ++i) {
        window.remember("d" + std::to_string(i), "q" + std::to_string(i));
    }
    EXPECT_EQ(window.size(), BrokerActivationReplayWindow::capacity);
    EXPECT_FALSE(window.disposition("delivery_a", "r1"));
}

} // namespace
} // namespace corvanthel
