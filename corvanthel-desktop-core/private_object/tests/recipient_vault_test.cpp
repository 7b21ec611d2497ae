/*
 * Drives PrivateObjectRecipientVault with real files in a scratch folder and an in-memory keychain
 * that counts calls and can refuse them. The first fixture stores a known key and opens carriers
 * with it: tests cover the path and handle checks, the typed confirmation, the key lookup,
 * decryption and the output placed beside the carrier, and that a refusal leaves no output behind.
 * The second fixture starts without a key and covers its creation, including two callers at once
 * and a keychain that fails. Setup goes to the inner keychain directly, so the counters show what
 * the vault itself did.
 */
#include "corvanthel/private_object/recipient_vault.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "private_object_carriers.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::private_object {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr std::string_view file_invalid = "private-object carrier file is invalid";
constexpr std::string_view path_invalid = "private-object carrier path is invalid";
constexpr std::string_view unavailable = "private-object carrier is unavailable";
constexpr std::string_view output_taken =
    "private-object output already exists or cannot be created";

// The memory keychain, counting reads and failing where a test says so.
class WatchedKeychain : public platform::Keychain {
  public:
    platform::KeychainResult<crypto::SecureBuffer> get(std::string_view service,
                                                       std::string_view account) override {
        // Counted before the refusal, so a read that fails still shows up as an attempt.
        ++reads;
        if (fail_reads) {
            return std::unexpected(
                platform::KeychainFailure{platform::KeychainError::Unavailable, "refused"});
        }
        return inner->get(service, account);
    }
    platform::KeychainResult<void> set(std::string_view service, std::string_view account,
                                       crypto::Bytes value) override {
        // Refused writes count too; a test that expects zero therefore proves that no write was
        // even tried.
        ++writes;
        if (fail_writes) {
            return std::unexpected(
                platform::KeychainFailure{platform::KeychainError::Unavailable, "refused"});
        }
        return inner->set(service, account, value);
    }
    platform::KeychainResult<void> remove(std::string_view service,
                                          std::string_view account) override {
        return inner->remove(service, account);
    }

    // Reads past fail_reads and leaves the counter alone. An absent item and a failed read both
    // come back as nullopt.
    std::optional<std::string> item() {
        auto text = inner->get(desktop_application_id, recipient_key_account);
        return text ? std::optional(std::string(text->view())) : std::nullopt;
    }
    // Returns void because ASSERT_TRUE needs it. A failure here leaves only this function, and the
    // test that called it runs on.
    void hold(std::string_view text) {
        ASSERT_TRUE(
            inner->set(desktop_application_id, recipient_key_account, crypto::bytes_of(text)));
    }
    void hold(const crypto::RsaKeyPair& key) { hold(testing::recipient_item_text(key).view()); }

    std::shared_ptr<platform::Keychain> inner = platform::make_memory_keychain();
    // Atomic because one test calls the vault from two threads. The flags below are plain, as they
    // are set before the vault is called and not while threads run.
    std::atomic<int> reads = 0;
    std::atomic<int> writes = 0;
    bool fail_reads = false;
    bool fail_writes = false;
};

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Decryption : public ::testing::Test {
  protected:
    // Members are built before this body runs, so the keychain exists already. The item goes in
    // through hold and leaves the write counter at zero.
    Decryption() { keychain_->hold(testing::test_recipient_key()); }

    // Seals to the given key with the default metadata. Calls with the same stem share one path,
    // so a test needing two carriers at once must name them apart.
    fs::path carrier_file(std::string_view plaintext, const crypto::RsaKeyPair& key,
                          std::string_view stem = "object") {
        return testing::write_private_object_carrier(
            dir_.path(), stem, testing::seal_private_object(key.public_key_spki, plaintext));
    }
    fs::path carrier_file(const Value& carrier, std::string_view stem = "object") {
        return testing::write_private_object_carrier(dir_.path(), stem, carrier);
    }

    // Declaration order matters: the vault takes the keychain and output_ takes the folder's path,
    // so both must be initialized first.
    testing::TempDir dir_;
    std::shared_ptr<WatchedKeychain> keychain_ = std::make_shared<WatchedKeychain>();
    PrivateObjectRecipientVault vault_{keychain_};
    // The confirmation is the word OPEN, one space and the manifest id that default sealing gives
    // a carrier.
    const std::string confirm_ = "OPEN att_manifest-0001";
    // The output lands in the carrier's own folder under the file name sealed into it, here the
    // default one.
    const fs::path output_ = dir_.path() / "notes.txt";
};

// The sizes give one, two and four chunks: 17 bytes fit in one, 4'194'305 is one byte over a full
// chunk, and 12'582'913 is three full chunks plus one byte.
TEST_F(Decryption, WritesExactlyThePlaintextOwnerOnlyFromOneToFourChunks) {
    for (const std::size_t size :
         {std::size_t{17}, std::size_t{4'194'305}, std::size_t{12'582'913}}) {
        const std::string plaintext = testing::private_object_plaintext(size);
        const auto carrier = carrier_file(plaintext, testing::test_recipient_key());
        FileOperationLog log;
        auto receipt = vault_.decrypt_file(carrier, confirm_);
        ASSERT_TRUE(receipt) << size << ": " << receipt.error();
        // Owner-only from its creation, put complete under its name and the
        // name synced into the folder before the receipt is given.
        const auto operations = log.operations(dir_.path());
        EXPECT_EQ(durability_faults(operations), std::vector<std::string>{}) << size;
        // The clean fault list would also hold if nothing had been recorded, so this asks for the
        // step that put the output under its name.
        EXPECT_TRUE(std::ranges::any_of(operations, [&](const FileOperation& op) {
            return op.kind == FileOperationKind::Place && op.target == output_;
        })) << size;
        EXPECT_EQ(receipt->output_path, output_);
        EXPECT_EQ(receipt->plaintext_bytes, size);
        EXPECT_EQ(receipt->attachment_manifest_id, "att_manifest-0001");
        EXPECT_EQ(receipt->original_filename, "notes.txt");
        // EXPECT_TRUE instead of EXPECT_EQ, which would print both strings, here up to 12 MB each,
        // on a mismatch.
        EXPECT_TRUE(file_text(output_) == plaintext) << size;
        struct stat info{};
        ASSERT_EQ(::stat(output_.c_str(), &info), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so these must be
        // clear as well.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        // The first output is never replaced.
        EXPECT_EQ(vault_.decrypt_file(carrier, confirm_).error(), output_taken);
        EXPECT_TRUE(fs::exists(carrier));
        // The sizes share one output name, and the next round would be refused if this file
        // stayed.
        fs::remove(output_);
    }
}

// A carrier saved in the home folder must not plant a hidden settings file.
TEST_F(Decryption, ALeadingDotOfTheNameIsWrittenAsAnUnderscore) {
    // Each dot of the leading run becomes one underscore, so "..profile" turns into "__profile"
    // and "..." into "___". Dots after the first other character stay, as in ".a.b.", which
    // becomes "_a.b.".
    const struct {
        std::string name;
        std::string written;
    } cases[] = {
        {".bash_profile", "_bash_profile"},
        {"..profile", "__profile"},
        {"...", "___"},
        {".a.b.", "_a.b."},
        {"notes.v2.txt", "notes.v2.txt"},
    };
    for (const auto& c : cases) {
        testing::PrivateObjectSealing sealing;
        sealing.original_filename = c.name;
        const auto carrier = carrier_file(testing::seal_private_object(
            testing::test_recipient_key().public_key_spki, "sender text", sealing));
        auto receipt = vault_.decrypt_file(carrier, confirm_);
        ASSERT_TRUE(receipt) << c.name << ": " << receipt.error();
        // The receipt reports the name as it was sealed, while output_path holds the name used on
        // disk. Callers must not build the path from the former.
        EXPECT_EQ(receipt->original_filename, c.name);
        EXPECT_EQ(receipt->output_path, dir_.path() / c.written) << c.name;
        EXPECT_EQ(file_text(dir_.path() / c.written), "sender text") << c.name;
        if (c.written != c.name) {
            // symlink_status does not follow links, so even a dangling link under the dotted name
            // would be noticed.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / c.name))) << c.name;
        }
        fs::remove(dir_.path() / c.written);
        fs::remove(carrier);
    }
}

// Names up to the file system's 255-byte limit open like short ones.
TEST_F(Decryption, NamesUpToTheLongestTheFolderTakesAreWritten) {
    for (const std::size_t length : {233u, 234u, 255u}) {
        testing::PrivateObjectSealing sealing;
        // The four characters of the extension count towards the length, so the whole name has
        // exactly the tested size.
        sealing.original_filename = std::string(length - 4, 'n') + ".txt";
        const auto carrier = carrier_file(testing::seal_private_object(
            testing::test_recipient_key().public_key_spki, "sender text", sealing));
        auto receipt = vault_.decrypt_file(carrier, confirm_);
        ASSERT_TRUE(receipt) << length << ": " << receipt.error();
        EXPECT_EQ(receipt->output_path, dir_.path() / sealing.original_filename);
        EXPECT_EQ(file_text(receipt->output_path), "sender text") << length;
        // Outputs may stay, as each length makes a different name; only the carrier is cleared for
        // the next round.
        fs::remove(carrier);
    }
}

TEST_F(Decryption, AWrongConfirmationNeverReadsTheKeychain) {
    const auto carrier = carrier_file("hello", testing::test_recipient_key());
    // A trailing space, lower case, a missing first word and no text at all: the comparison is
    // exact, without trimming or case folding.
    for (const std::string_view typed :
         {"OPEN att_manifest-0001 ", "open att_manifest-0001", "att_manifest-0001", ""}) {
        EXPECT_EQ(vault_.decrypt_file(carrier, typed).error(),
                  "private-object confirmation text does not match")
            << typed;
    }
    // The key was stored through the inner keychain, so zero means that the vault compared the
    // text before it asked for the key.
    EXPECT_EQ(keychain_->reads, 0);
    EXPECT_FALSE(fs::exists(output_));
}

TEST_F(Decryption, KeyProblemsAndForeignCarriersWriteNothing) {
    const auto ours = carrier_file("hello", testing::test_recipient_key(), "ours");
    // Sealed to a second test key that this keychain does not hold. The two stems keep both
    // carriers on disk together.
    const auto foreign = carrier_file("hello", testing::test_recipient_key(1), "foreign");

    // A carrier sealed to another computer reviews normally.
    auto reviewed = PrivateObjectRecipientVault::review(read_carrier_file(foreign).value());
    // review is static and gets no keychain, so it can describe a carrier that this device is
    // unable to open.
    ASSERT_TRUE(reviewed) << reviewed.error();
    EXPECT_EQ(
        reviewed->recipient_key_ref,
        descriptor_of_public_key(testing::test_recipient_key(1).public_key_spki).recipient_ref);
    EXPECT_EQ(reviewed->original_size, 5u);
    EXPECT_EQ(reviewed->content_type, "text/plain");
    EXPECT_EQ(vault_.decrypt_file(foreign, confirm_).error(),
              "private-object carrier targets another device key");

    // Two layers are damaged in turn: first text that is not Base64, then valid Base64 of bytes
    // that are no key. Both give the same message.
    keychain_->hold("not base64!");
    EXPECT_EQ(vault_.decrypt_file(ours, confirm_).error(), "private-object recipient is corrupt");
    keychain_->hold(encoding::base64_encode(std::string_view("not a key")));
    EXPECT_EQ(vault_.decrypt_file(ours, confirm_).error(), "private-object recipient is corrupt");

    ASSERT_TRUE(keychain_->inner->remove(desktop_application_id, recipient_key_account));
    const std::string absent = "this device does not hold the required private-object recipient";
    EXPECT_EQ(vault_.decrypt_file(ours, confirm_).error(), absent);
    // The good key goes back in before reads are refused, so the refusal alone causes the error.
    // Decryption words a missing key and a refused read alike; ensure_recipient tells them apart.
    keychain_->hold(testing::test_recipient_key());
    keychain_->fail_reads = true;
    EXPECT_EQ(vault_.decrypt_file(ours, confirm_).error(), absent);
    EXPECT_FALSE(fs::exists(output_));
}

TEST_F(Decryption, AlteredCiphertextOrPlaintextWritesNothing) {
    const auto& key = testing::test_recipient_key();
    Value flipped = testing::seal_private_object(key.public_key_spki, "hello there");
    auto bytes =
        encoding::base64_decode(flipped["chunks"][0]["ciphertextBase64"].get<std::string>())
            .value();
    // Eleven plaintext bytes seal to 39, so index 14 is in range. One changed bit is enough to
    // break the authentication.
    bytes[14] ^= 0x01;
    flipped["chunks"][0]["ciphertextBase64"] = encoding::base64_encode(bytes);
    // Under the sealed hashes the inventory refuses it; rehashed it fails authentication.
    EXPECT_EQ(vault_.decrypt_file(carrier_file(flipped, "flipped"), confirm_).error(),
              "private-object carrier chunk inventory is invalid");
    testing::rehash_private_object(flipped);
    EXPECT_EQ(vault_.decrypt_file(carrier_file(flipped, "flipped"), confirm_).error(),
              "private-object ciphertext authentication failed");

    Value other_root = testing::seal_private_object(key.public_key_spki, "hello there");
    // A hash of other text of the same length. The chunk root does not cover this field, so
    // nothing needs rehashing; the mismatch shows only once the plaintext is decrypted, and still
    // no file may appear.
    other_root["manifest"]["integrityRoot"] = hash_bytes(crypto::bytes_of("hello where"));
    EXPECT_EQ(vault_.decrypt_file(carrier_file(other_root, "root"), confirm_).error(),
              "private-object plaintext integrity failed");

    // A size that disagrees with the chunks is caught before anything is opened.
    Value resized = testing::seal_private_object(key.public_key_spki, "hello there");
    // The text has 11 bytes and its ciphertext 39. A declared size of 12 calls for 40, so the
    // lengths alone give it away.
    resized["manifest"]["originalSize"] = 12;
    EXPECT_EQ(vault_.decrypt_file(carrier_file(resized, "resized"), confirm_).error(),
              "private-object ciphertext is invalid");
    EXPECT_FALSE(fs::exists(output_));
}

TEST_F(Decryption, AnExistingOutputIsLeftUntouched) {
    {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the permissions change.
        std::ofstream(output_) << "mine";
    }
    fs::permissions(output_, fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
    const auto carrier = carrier_file("hello", testing::test_recipient_key());
    EXPECT_EQ(vault_.decrypt_file(carrier, confirm_).error(), output_taken);
    EXPECT_EQ(file_text(output_), "mine");
    // An output made by the vault is mode 0600. If the refusal had touched this file's mode, the
    // read bit for others would be gone.
    EXPECT_EQ(fs::status(output_).permissions() & fs::perms::others_read, fs::perms::others_read);

    // Nor is a link under the name followed.
    fs::remove(output_);
    // The target does not exist, so the link dangles. A check that follows links would find the
    // name free, and creating the file would then write through it to the target.
    const auto target = dir_.path() / "elsewhere";
    fs::create_symlink(target, output_);
    EXPECT_EQ(vault_.decrypt_file(carrier, confirm_).error(), output_taken);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(Decryption, AFailedWriteLeavesNoPartialFile) {
    const std::string plaintext = testing::private_object_plaintext(200'000);
    // Sealed before the limit is lowered, since the limit would cut off this file too.
    const auto carrier = carrier_file(plaintext, testing::test_recipient_key());
    // A file size limit stands in for a full file system: the write stops short.
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
    // error that the vault can report.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit drops. An unprivileged process cannot raise a lowered hard limit, so the
    // saved value could not be restored. The 200'000 bytes are far beyond 4096.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto failed = vault_.decrypt_file(carrier, confirm_);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    // Limit and handler are restored before this check, because a failed ASSERT returns at once
    // and would leave them in force for the tests that follow.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "private-object output could not be saved");
    EXPECT_FALSE(fs::exists(fs::symlink_status(output_)));
    // So a retry is not blocked by the name.
    auto retried = vault_.decrypt_file(carrier, confirm_);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_TRUE(file_text(output_) == plaintext);
}

TEST_F(Decryption, CarrierPathsAreCheckedWithoutFollowingTheLastLink) {
    const auto carrier = carrier_file("hello", testing::test_recipient_key());
    const auto link = dir_.path() / "link.corvanthel-private-object";
    // The link leads to a valid carrier, so a check that followed it would accept the path; the
    // refusal is due to the link itself.
    fs::create_symlink(carrier, link);
    const auto real_folder = dir_.path() / "real";
    fs::create_directory(real_folder);
    fs::copy_file(carrier, real_folder / "inner.corvanthel-private-object");
    fs::create_directory_symlink(real_folder, dir_.path() / "via");
    const auto folder = dir_.path() / "folder.corvanthel-private-object";
    fs::create_directory(folder);
    const auto fifo = dir_.path() / "pipe.corvanthel-private-object";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto empty = dir_.path() / "empty.corvanthel-private-object";
    std::ofstream(empty).close();
    const auto upper = dir_.path() / "upper.CORVANTHEL-PRIVATE-OBJECT";
    // A copy of a good carrier, so the upper-case suffix is all that can be refused: it is matched
    // with regard to case.
    fs::copy_file(carrier, upper);

    // The path's form is judged before the file: the relative name and the bare suffix name no
    // existing file, yet they answer with the path message. Only a well-formed path with nothing
    // behind it is unavailable.
    const struct {
        std::string path;
        std::string_view expected;
    } refusals[] = {
        {link.string(), file_invalid},
        {folder.string(), file_invalid},
        {fifo.string(), file_invalid},
        {empty.string(), file_invalid},
        {upper.string(), path_invalid},
        {"object.corvanthel-private-object", path_invalid},
        {(dir_.path() / ".corvanthel-private-object").string(), path_invalid},
        {(dir_.path() / "gone.corvanthel-private-object").string(), unavailable},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(validate_carrier_path(r.path).error(), r.expected) << r.path;
        // Reading must refuse with the same message as checking, so a caller may use either one
        // first.
        EXPECT_EQ(read_carrier_file(r.path).error(), r.expected) << r.path;
    }
    auto through_folder_link =
        validate_carrier_path((dir_.path() / "via" / "inner.corvanthel-private-object").string());
    ASSERT_TRUE(through_folder_link) << through_folder_link.error();
    // Links among the parent folders are resolved and only the last component must not be one. The
    // result names the real folder.
    EXPECT_EQ(*through_folder_link, fs::canonical(real_folder) / "inner.corvanthel-private-object");
}

TEST_F(Decryption, WhatReplacesACheckedCarrierIsJudgedOnItsHandleWithoutBlocking) {
    const auto carrier = carrier_file("hello", testing::test_recipient_key());
    // The swaps below happen after this check, so the reader cannot lean on what the check saw and
    // has to judge the file it opened.
    const auto canonical = validate_carrier_path(carrier.string()).value();
    // A valid carrier under its own stem, the target of the link in the second swap. If the reader
    // followed that link, it would succeed.
    const auto other = carrier_file("other", testing::test_recipient_key(), "other");
    const std::function<void()> swaps[] = {
        [&] { ASSERT_EQ(::mkfifo(canonical.c_str(), 0600), 0); },
        [&] { fs::create_symlink(other, canonical); },
        [&] { fs::create_directory(canonical); },
        [&] {
            // Grown past the bound since it was checked.
            std::ofstream out(canonical, std::ios::binary);
            out << std::string(carrier_max_bytes + 1, ' ');
        },
    };
    for (const auto& swap : swaps) {
        // Clears whatever the round before left, be it pipe, link or folder. For a link it removes
        // the link and not the target.
        fs::remove_all(canonical);
        swap();
        const auto started = std::chrono::steady_clock::now();
        // The pipe has no writer, and an ordinary open for reading would wait for one. The reader
        // has to open without blocking and then refuse by file type.
        EXPECT_EQ(read_validated_carrier(canonical).error(), file_invalid);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    fs::remove_all(canonical);
    // With nothing at the path the answer changes to unavailable, which keeps a vanished file
    // apart from a replaced one.
    EXPECT_EQ(read_validated_carrier(canonical).error(), unavailable);
}

// Recipient key creation over a keychain that starts without the item.
class Recipient : public ::testing::Test {
  protected:
    testing::TempDir dir_;
    std::shared_ptr<WatchedKeychain> keychain_ = std::make_shared<WatchedKeychain>();
    PrivateObjectRecipientVault vault_{keychain_};
};

TEST_F(Recipient, TheFirstCallMakesTheKeyAndLaterCallsReadIt) {
    auto first = vault_.ensure_recipient();
    ASSERT_TRUE(first) << first.error();
    const auto stored = keychain_->item();
    ASSERT_TRUE(stored);
    // The stored item is the private key in PKCS#8 form as Base64. The public half is not read
    // from the item but derived, so the two cannot disagree.
    const auto pkcs8 = encoding::base64_decode(*stored).value();
    const auto spki = crypto::rsa_public_key_from_private(pkcs8).value();
    EXPECT_EQ(crypto::rsa_public_key_bits(spki).value(), 2048u);
    EXPECT_EQ(*first, descriptor_of_public_key(spki));

    // A fresh vault over the same keychain: the same descriptor has to come from the stored item,
    // not from anything the first object remembers.
    auto second = PrivateObjectRecipientVault(keychain_).ensure_recipient();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    // Counted over both calls, so the second only read.
    EXPECT_EQ(keychain_->writes, 1);

    // What is sealed to the announced key opens with the stored one.
    const auto carrier = testing::write_private_object_carrier(
        dir_.path(), "sealed", testing::seal_private_object_for(first->public_key, "for us"));
    // Uses the first vault, and the carrier was sealed from nothing but the announced public key
    // text, as a sender would have it.
    auto receipt = vault_.decrypt_file(carrier, "OPEN att_manifest-0001");
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(file_text(receipt->output_path), "for us");
}

TEST_F(Recipient, TwoFirstCallsAtOnceMakeOneKey) {
    std::expected<PrivateObjectRecipientDescriptor, std::string> a, b;
    // Each thread has a vault object of its own, so a lock held inside one object could not keep
    // them apart. If both found the item missing and wrote, the later key would replace the one
    // already announced.
    std::thread one([&] { a = PrivateObjectRecipientVault(keychain_).ensure_recipient(); });
    std::thread two([&] { b = PrivateObjectRecipientVault(keychain_).ensure_recipient(); });
    one.join();
    two.join();
    // Both threads are joined by now, so reading their results needs no lock.
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(keychain_->writes, 1);
}

TEST_F(Recipient, ACorruptOrUnreadableItemIsNeverReplaced) {
    // Replacing the item would make carriers sealed to the old key unopenable, so a damaged item
    // is reported and left exactly as it was.
    for (const std::string_view text : {"%%%", "bm90IGEga2V5"}) {
        keychain_->hold(text);
        EXPECT_EQ(vault_.ensure_recipient().error(), "private-object recipient is corrupt");
        EXPECT_EQ(keychain_->item(), std::string(text));
    }
    // A refused read does not show that the item is missing. Treating it so would create a new key
    // over a good one.
    keychain_->fail_reads = true;
    EXPECT_EQ(vault_.ensure_recipient().error(), "private-object custody is unavailable");
    // hold does not count, so zero covers all three calls of the vault.
    EXPECT_EQ(keychain_->writes, 0);
}

TEST_F(Recipient, AKeyThatCannotBeStoredIsNotKept) {
    // Reads still work and find no item, so the vault gets as far as storing a new key. The caller
    // must get an error and no descriptor, or carriers would be sealed to a key that nobody holds.
    keychain_->fail_writes = true;
    EXPECT_EQ(vault_.ensure_recipient().error(), "private-object recipient could not be protected");
    EXPECT_FALSE(keychain_->item());
}

} // namespace
} // namespace corvanthel::private_object
