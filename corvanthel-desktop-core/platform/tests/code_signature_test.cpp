/*
 * Checks that signing ties a program or bundle to its exact bytes and to its signer, through the
 * library calls and through the command-line tool. The fixture gives each test its own scratch
 * folder with a small script in it, one key pair that signs and a second that stands for an
 * outsider. The usual course is to sign, change one thing on disk or in the list of accepted keys,
 * and expect the particular error for that change. The order matters, because a record describes
 * the bytes present at the moment of signing.
 */
#include "corvanthel/platform/code_signature.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "corvanthel/foundation/canonical_json.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/process.hpp"
#include "corvanthel/foundation/unique_fd.hpp"

namespace corvanthel::platform {
namespace {

namespace fs = std::filesystem;

// Filling the whole 32-byte seed with one value makes the pair repeatable: the same fill gives the
// same keys on every run, and fills 1 and 2 give two different signers.
crypto::Ed25519KeyPair key_from(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    return *crypto::ed25519_keypair_from_seed(seed);
}

// Parent folders are made first, so a test can name a deep bundle path directly. An existing file
// is truncated and rewritten in place, and the temporary stream closes at the end of the
// statement, so the bytes are out before the next check opens the file.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Binary mode keeps the bytes exact, which matters because records are edited and written back. A
// file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CodeSignatureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name together keep tests that run at the same time out of
        // each other's folders. A folder left by an earlier process with the same id is cleared
        // before use.
        dir_ = fs::temp_directory_path() /
               ("codesig-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        program_ = dir_ / "program";
        write(program_, "#!/bin/sh\nexit 0\n");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    fs::path program_;
    crypto::Ed25519KeyPair signer_ = key_from(1);
    crypto::Ed25519KeyPair stranger_ = key_from(2);
};

TEST_F(CodeSignatureTest, SignedFileVerifiesOnlyForTrustedSignerAndSameBytes) {
    ASSERT_TRUE(sign_file(program_, "com.example.app", "TEAM", signer_));
    auto info = verify_signature(program_, {signer_.public_key()});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identifier, "com.example.app");
    EXPECT_EQ(info->team_identifier, "TEAM");

    // File and record are both intact here, so only the list of accepted keys can cause the
    // refusal. An empty list accepts nobody rather than everybody.
    EXPECT_EQ(verify_signature(program_, {stranger_.public_key()}).error(),
              CodeSignatureError::UntrustedSigner);
    EXPECT_EQ(verify_signature(program_, {}).error(), CodeSignatureError::UntrustedSigner);

    // Changing 0 to 1 keeps the script at 17 bytes, so comparing sizes would not notice it; the
    // content itself has to be compared.
    write(program_, "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(verify_signature(program_, {signer_.public_key()}).error(),
              CodeSignatureError::Modified);
}

TEST_F(CodeSignatureTest, EditedRecordOrUnsignedFileIsRefused) {
    EXPECT_EQ(verify_signature(program_, {signer_.public_key()}).error(),
              CodeSignatureError::NotSigned);
    ASSERT_TRUE(sign_file(program_, "com.example.app", "", signer_));
    // The record sits beside the program, under the full file name with ".codesig" appended.
    fs::path record = program_.string() + ".codesig";
    std::string text = read(record);
    auto pos = text.find("com.example.app");
    ASSERT_NE(pos, std::string::npos);
    // Both identifiers are 15 characters long, so the record keeps its shape and still parses. The
    // refusal must therefore come from the signature over the record, not from reading it.
    text.replace(pos, 15, "com.example.bad");
    write(record, text);
    EXPECT_EQ(verify_signature(program_, {signer_.public_key()}).error(),
              CodeSignatureError::BadSignature);
    write(record, "{not json");
    EXPECT_EQ(verify_signature(program_, {signer_.public_key()}).error(),
              CodeSignatureError::Malformed);
}

TEST_F(CodeSignatureTest, OpenFileIsCheckedByItsOwnBytes) {
    ASSERT_TRUE(sign_file(program_, "com.example.app", "", signer_));
    UniqueFd signed_bytes(::open(program_.c_str(), O_RDONLY | O_CLOEXEC));
    auto info = verify_open_file_signature(program_, signed_bytes.get(), {signer_.public_key()});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identifier, "com.example.app");
    // The digest reported for the open handle must equal the one the record on disk holds for the
    // program.
    EXPECT_EQ(info->sha256_hex, read_signature(program_)->sha256_hex);
    EXPECT_EQ(
        verify_open_file_signature(program_, signed_bytes.get(), {stranger_.public_key()}).error(),
        CodeSignatureError::UntrustedSigner);

    // A path now naming other bytes does not vouch for the handle, nor the
    // reverse: only the handle's bytes count.
    const fs::path other = dir_ / "other";
    write(other, "#!/bin/sh\nexit 1\n");
    UniqueFd other_bytes(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(
        verify_open_file_signature(program_, other_bytes.get(), {signer_.public_key()}).error(),
        CodeSignatureError::Modified);
    // The handle holds bytes that were signed, but under another path. The record is looked up by
    // the path given, and "other" has none.
    EXPECT_EQ(verify_open_file_signature(other, signed_bytes.get(), {signer_.public_key()}).error(),
              CodeSignatureError::NotSigned);
    // A failed open yields -1, and it must be refused even though the path itself has a good
    // record.
    EXPECT_EQ(verify_open_file_signature(program_, -1, {signer_.public_key()}).error(),
              CodeSignatureError::Unreadable);
}

// Checks of the same record and signers repeat on every connection and may
// reuse an earlier answer, but only for byte-for-byte the same input: each
// change after a successful check is still refused, in any order.
TEST_F(CodeSignatureTest, RepeatedChecksStillSeeEveryChange) {
    ASSERT_TRUE(sign_file(program_, "com.example.app", "", signer_));
    const fs::path record = program_.string() + ".codesig";
    const std::string good_record = read(record);
    const std::string good_program = read(program_);
    const std::vector<crypto::Ed25519PublicKey> trusted = {signer_.public_key()};
    // Opens the program anew on each call, so every check gets a fresh descriptor, closed again on
    // return, and sees whatever the files hold at that moment.
    auto check = [&](const std::vector<crypto::Ed25519PublicKey>& signers) {
        UniqueFd file(::open(program_.c_str(), O_RDONLY | O_CLOEXEC));
        return verify_open_file_signature(program_, file.get(), signers);
    };
    std::string edited = good_record;
    edited.replace(edited.find("com.example.app"), 15, "com.example.bad");

    // Each row changes one of the three inputs (record, program or signers) and leaves the other
    // two good, so the expected error can have only one cause.
    struct Change {
        const char* name;
        std::string record, program;
        std::vector<crypto::Ed25519PublicKey> signers;
        CodeSignatureError expected;
    };
    const std::vector<Change> changes = {
        {"record edited", edited, good_program, trusted, CodeSignatureError::BadSignature},
        {"signer dropped",
         good_record,
         good_program,
         {stranger_.public_key()},
         CodeSignatureError::UntrustedSigner},
        {"program changed", good_record, "#!/bin/sh\nexit 1\n", trusted,
         CodeSignatureError::Modified},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        // Both files are restored and checked successfully before each change. That puts a good
        // answer right before the bad input, so an answer wrongly reused would show up as a
        // success.
        write(record, good_record);
        write(program_, good_program);
        ASSERT_TRUE(check(trusted));
        write(record, change.record);
        write(program_, change.program);
        auto refused = check(change.signers);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), change.expected);
    }

    const std::string key = encoding::base64_encode(
        signer_.public_key(), encoding::Base64Alphabet::Standard, encoding::Padding::Padded);
    const std::string list = R"({"contract":"corvanthel.desktop.trusted-code-signers.v1",)"
                             R"("publicKeys":[")" +
                             key + R"("]})";
    ASSERT_TRUE(read_trusted_signers(list));
    std::string not_a_point = list;
    // Four "/" characters decode to three bytes of 0xFF. The list is still valid JSON and the key
    // keeps its length, so the refusal has to come from the key's own value.
    not_a_point.replace(not_a_point.find(key), 4, "////");
    EXPECT_EQ(read_trusted_signers(not_a_point).error(), CodeSignatureError::Malformed);
    // The good list is read once more after the refused one, to show that the refusal does not
    // carry over.
    EXPECT_EQ(read_trusted_signers(list)->front(), signer_.public_key());
}

// An executable found unchanged is not hashed again, yet any rewrite is seen on
// the next check, even one that keeps the size and puts the old times back.
TEST_F(CodeSignatureTest, RewrittenExecutableIsRefusedOnTheNextCheck) {
    const std::string program(1 << 20, 'p');
    write(program_, program);
    ASSERT_TRUE(sign_file(program_, "com.example.app", "", signer_));
    auto check = [&] {
        UniqueFd file(::open(program_.c_str(), O_RDONLY | O_CLOEXEC));
        return verify_open_file_signature(program_, file.get(), {signer_.public_key()});
    };
    ASSERT_TRUE(check());
    ASSERT_TRUE(check());
    struct stat before{};
    ASSERT_EQ(::stat(program_.c_str(), &before), 0);
    {
        UniqueFd file(::open(program_.c_str(), O_WRONLY | O_CLOEXEC));
        // One byte at offset 4096 turns from "p" to "q", and the file stays 1,048,576 bytes long.
        ASSERT_EQ(::pwrite(file.get(), "q", 1, 4096), 1);
    }
    // Access and modification times go back to their old values, so size and both times match the
    // earlier check. The status-change time cannot be set this way; the kernel moves it on by
    // itself.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, program_.c_str(), times, 0), 0);
    auto refused = check();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CodeSignatureError::Modified);
    // Put back as it was signed, it verifies again.
    write(program_, program);
    EXPECT_TRUE(check());
}

TEST_F(CodeSignatureTest, BundleRefusesChangedAddedAndRemovedFiles) {
    fs::path bundle = dir_ / "Example.app";
    write(bundle / "Contents/MacOS/tool", "tool");
    write(bundle / "Contents/Resources/trust.json", "{}");
    ASSERT_TRUE(sign_bundle(bundle, "com.example.app", "", signer_));
    ASSERT_TRUE(verify_signature(bundle, {signer_.public_key()}));

    // Every signed file is still unchanged here, so walking the record alone would miss the extra
    // one; the check also has to look at what the folder holds.
    write(bundle / "Contents/Resources/extra", "x");
    EXPECT_EQ(verify_signature(bundle, {signer_.public_key()}).error(),
              CodeSignatureError::Modified);
    // With the extra file gone the bundle verifies again, so a refusal leaves the record as it
    // was.
    fs::remove(bundle / "Contents/Resources/extra");
    ASSERT_TRUE(verify_signature(bundle, {signer_.public_key()}));

    write(bundle / "Contents/Resources/trust.json", "{\"changed\":1}");
    EXPECT_EQ(verify_signature(bundle, {signer_.public_key()}).error(),
              CodeSignatureError::Modified);
    fs::remove(bundle / "Contents/Resources/trust.json");
    EXPECT_EQ(verify_signature(bundle, {signer_.public_key()}).error(),
              CodeSignatureError::Modified);
}

// A symbolic link is its own entry: a link to a file neither stands in for that
// file's contents nor hides a change to them, whatever order the folder lists
// them in, and pointing it elsewhere is a change.
TEST_F(CodeSignatureTest, BundleRecordsEachLinkUnderItsOwnName) {
    fs::path bundle = dir_ / "Linked.app";
    fs::path resources = bundle / "Contents/Resources";
    write(resources / "data", "data");
    write(resources / "other", "other");
    // Eight links, alias-a to alias-h, make it likely that the folder lists some before "data" and
    // some after it. The relative target is resolved inside Resources.
    for (char c = 'a'; c <= 'h'; ++c) {
        fs::create_symlink("data", resources / (std::string("alias-") + c));
    }
    ASSERT_TRUE(sign_bundle(bundle, "com.example.linked", "", signer_));
    // Joining an empty name gives the path a trailing slash, which must still lead to the same
    // record.
    ASSERT_TRUE(verify_signature(bundle / "", {signer_.public_key()}));

    write(resources / "data", "changed");
    EXPECT_EQ(verify_signature(bundle, {signer_.public_key()}).error(),
              CodeSignatureError::Modified);
    write(resources / "data", "data");
    ASSERT_TRUE(verify_signature(bundle, {signer_.public_key()}));

    // No file's contents change here; only the target stored in one link does.
    fs::remove(resources / "alias-c");
    fs::create_symlink("other", resources / "alias-c");
    EXPECT_EQ(verify_signature(bundle, {signer_.public_key()}).error(),
              CodeSignatureError::Modified);
}

TEST_F(CodeSignatureTest, ToolAnswersLikeThePlatformTool) {
    const std::string tool =
        std::string(CORVANTHEL_BINARY_DIR) + "/Corvanthel.app/Contents/MacOS/corvanthel-codesign";
    fs::path key = dir_ / "signer.key";
    fs::path trust = dir_ / "trusted.json";
    // Each run points the tool at this test's own trust list through the environment, so no other
    // list decides the outcome.
    auto run = [&](std::vector<std::string> args) {
        return *run_process({.program = tool,
                             .args = std::move(args),
                             .environment = {{"CORVANTHEL_TRUSTED_CODE_SIGNERS", trust.string()}}});
    };
    ASSERT_TRUE(run({"--generate-signer", key.string(), trust.string()}).success());
    struct stat st{};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_FALSE(run({"--verify", "--strict", "--all-architectures", program_.string()}).success());
    auto unsigned_display = run({"--display", "--verbose=4", program_.string()});
    EXPECT_FALSE(unsigned_display.success());

    ASSERT_TRUE(
        run({"--sign", "--identifier", "com.example.app", "--key", key.string(), program_.string()})
            .success());
    EXPECT_TRUE(run({"--verify", "--strict", "--all-architectures", program_.string()}).success());
    auto display = run({"--display", "--verbose=4", program_.string()});
    EXPECT_TRUE(display.success());
    // The leading newline matters: without it the text could also match the end of a
    // "TeamIdentifier=" line. The report is read from standard error.
    EXPECT_NE(display.stderr_text.find("\nIdentifier=com.example.app\n"), std::string::npos);
    EXPECT_NE(display.stderr_text.find("TeamIdentifier=not set"), std::string::npos);

    // A program signed with a key of its own, claiming our identifier, is refused.
    ASSERT_TRUE(sign_file(program_, "com.example.app", "", stranger_));
    // Verifying judges the signer and fails, while displaying only describes the signature and
    // still succeeds.
    EXPECT_FALSE(run({"--verify", "--strict", program_.string()}).success());
    EXPECT_TRUE(run({"--display", "--verbose=4", program_.string()}).success());

    // A second generate keeps the key, so earlier signatures stay valid.
    std::string before = read(key);
    ASSERT_TRUE(run({"--generate-signer", key.string(), trust.string()}).success());
    EXPECT_EQ(read(key), before);
    EXPECT_EQ(run({"--bogus"}).exit_status, 2);
}

} // namespace
} // namespace corvanthel::platform
