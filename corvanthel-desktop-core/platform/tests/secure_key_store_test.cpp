/*
 * Creates, finds and uses P-256 signing keys kept as keychain items, first in software and then
 * with a simulated TPM. Stores keep nothing the tests rely on between calls: separate stores over
 * one keychain and lock folder must agree on the key. Many tests therefore make a key through one
 * store, change the item, the environment or the TPM, and ask again. Where a key cannot be used,
 * the tests look for a refusal, and several also check that the stored item is unchanged.
 */
#include "corvanthel/platform/secure_key_store.hpp"

#include "corvanthel/foundation/encoding.hpp"

#include "scratch_environment.hpp"
#include "simulated_tpm.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace corvanthel::platform {
namespace {

constexpr std::string_view tag = "com.example.key-tag";

TEST(SecureKeyStore, CreatesOnceAndSignsDigests) {
    testing::TempDir dir;
    SecureKeyStore store(make_file_keychain(dir.path() / "keychain"), dir.path() / "locks");
    auto none = store.find(tag);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // Signing does not create a key on demand: without one it reports Unavailable.
    EXPECT_EQ(store.sign_digest(tag, crypto::sha256(std::string_view("x"))).error(),
              SecureKeyError::Unavailable);

    auto created = store.create(tag);
    ASSERT_TRUE(created);
    auto found = store.find(tag);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, *created);
    // A second creation keeps the first key.
    EXPECT_EQ(store.create(tag).value(), *created);

    const auto digest = crypto::sha256(std::string_view("message"));
    auto signature = store.sign_digest(tag, digest);
    ASSERT_TRUE(signature);
    EXPECT_EQ(created->custody, SecureKeyCustody::Software);
    EXPECT_TRUE(crypto::p256_verify_digest(created->public_key, digest, *signature));
    // A SHA-256 digest has 32 bytes; one of 31 is refused, not padded.
    EXPECT_FALSE(store.sign_digest(tag, crypto::Bytes(digest.data(), 31)));
}

// Items under the tag that are not an intact software key: none is described
// or signs, and each is left as it is.
TEST(SecureKeyStore, DamagedSoftwareItemsAreRefusedAndKept) {
    // A software item is this header line, then a 32-byte scalar, then the public point. The cases
    // below are put together from these parts, so a change of format has to be followed here.
    const std::string header = "corvanthel.protected-p256-key.v1 user-presence-per-use\n";
    // The order of the P-256 group. Valid scalars run from 1 to one less than this, so zero and
    // the order itself are the nearest values outside the range on either side.
    const auto order_bytes =
        encoding::hex_decode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")
            .value();
    const std::string order(order_bytes.begin(), order_bytes.end());
    auto keychain = make_memory_keychain();
    testing::TempDir dir;
    SecureKeyStore store(keychain, dir.path() / "locks");
    auto genuine = store.create(tag);
    ASSERT_TRUE(genuine);
    // The parts come from a genuine item, so each damaged one differs from a working key in a
    // single respect.
    const auto item = keychain->get(secure_key_label, tag).value();
    const std::string intact(item.view());
    const std::string scalar = intact.substr(header.size(), 32);
    const std::string point = intact.substr(header.size() + 32);
    // A well-formed point that is another key's.
    const auto other = crypto::p256_public_key(crypto::p256_generate().value()).value();
    struct DamagedCase {
        std::string name;
        std::string item;
        bool described; // only signing shows the point is not the scalar's
    };
    std::string flipped_point = point;
    // Changing the lowest bit of the last byte alters y by one and keeps x, which takes the point
    // off the curve.
    flipped_point.back() ^= 1;
    for (const auto& c : std::vector<DamagedCase>{
             {"point off the curve", header + scalar + flipped_point, false},
             {"zero scalar", header + std::string(32, '\0') + point, false},
             {"scalar of the order", header + order + point, false},
             {"compressed prefix", header + scalar + "\x02" + point.substr(1), false},
             {"one byte short", intact.substr(0, intact.size() - 1), false},
             {"another key's point", header + scalar + std::string(other.begin(), other.end()),
              true},
         }) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(keychain->set(
            secure_key_label, tag,
            crypto::Bytes(reinterpret_cast<const std::uint8_t*>(c.item.data()), c.item.size())));
        auto found = store.find(tag);
        // Finding checks the form of the item but not that scalar and point belong together. The
        // item with another key's point is therefore found, and is refused only when signing.
        EXPECT_EQ(found.has_value(), c.described);
        if (!found) {
            EXPECT_EQ(found.error(), SecureKeyError::InvalidKey);
        }
        EXPECT_EQ(store.sign_digest(tag, crypto::sha256(std::string_view("m"))).error(),
                  SecureKeyError::InvalidKey);
        // Creating does not repair or replace a damaged item: it fails where finding fails, and
        // otherwise returns the key described there.
        EXPECT_EQ(store.create(tag).has_value(), c.described);
        EXPECT_EQ(keychain->get(secure_key_label, tag).value().view(), c.item);
    }
}

TEST(SecureKeyStore, ConcurrentCreatorsEndWithOneKey) {
    testing::TempDir dir;
    const auto keychain_folder = dir.path() / "keychain";
    std::vector<std::optional<crypto::P256PublicKey>> results(8);
    std::vector<std::thread> creators;
    // The vector has its full size before the threads start, so the references stay valid, and
    // each thread writes only its own element without a lock.
    for (auto& result : results) {
        creators.emplace_back([&] {
            // Separate stores, as in separate processes, sharing the folders.
            SecureKeyStore store(make_file_keychain(keychain_folder), dir.path() / "locks");
            if (auto key = store.create(tag)) {
                result = key->public_key;
            }
        });
    }
    // The results may be read only after all threads are joined. A creator that failed leaves its
    // element empty, which fails the check below.
    for (auto& t : creators) {
        t.join();
    }
    for (const auto& result : results) {
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, *results.front());
    }
}

// Creation depends on the lock, so without a folder for it the store refuses before anything
// reaches the keychain.
TEST(SecureKeyStore, WithoutALockFolderNothingIsCreated) {
    auto keychain = make_memory_keychain();
    SecureKeyStore store(keychain, {});
    EXPECT_EQ(store.create(tag).error(), SecureKeyError::Unavailable);
    EXPECT_EQ(keychain->get(secure_key_label, tag).error().code, KeychainError::Missing);
}

// Stores over one keychain folder whose TPM is the simulator of the test.
class TpmKeyStore : public ::testing::Test {
  protected:
    // A skip here also keeps the test body from running, so the tests can rely on tpm_ being set.
    void SetUp() override {
        if (!testing::SimulatedTpm::available()) {
            GTEST_SKIP() << "the TPM simulator (swtpm) is not installed; scripts/setup installs it";
        }
        tpm_ = std::make_unique<testing::SimulatedTpm>(dir_.path() / "tpm");
        tpm_->enter(env_);
    }

    // Each call builds a new store over the same keychain and locks, so a key made by one is known
    // to the next only through its item. Passing nullptr gives a store without a TPM.
    SecureKeyStore store(TpmOpener tpm = open_user_tpm_or_simulator) const {
        return SecureKeyStore(keychain_, dir_.path() / "locks", std::move(tpm));
    }

    // Members are destroyed in reverse order, so the simulator goes before the folder that holds
    // its state.
    testing::TempDir dir_;
    testing::EnvGuard env_;
    std::shared_ptr<Keychain> keychain_ = make_file_keychain(dir_.path() / "keychain");
    std::unique_ptr<testing::SimulatedTpm> tpm_;
};

TEST_F(TpmKeyStore, KeysAreMadeAndUsedInTheTpm) {
    const SecureKeyStore keys = store();
    auto created = keys.create(tag);
    ASSERT_TRUE(created) << message(created.error());
    EXPECT_EQ(created->custody, SecureKeyCustody::Tpm);
    EXPECT_EQ(keys.find(tag).value(), *created);
    EXPECT_EQ(keys.create(tag).value(), *created);

    const auto digest = crypto::sha256(std::string_view("message"));
    auto first = keys.sign_digest(tag, digest);
    // A new store signs here, which shows that the stored item and the TPM are enough to use the
    // key again.
    auto second = store().sign_digest(tag, digest);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(crypto::p256_verify_digest(created->public_key, digest, *first));
    EXPECT_TRUE(crypto::p256_verify_digest(created->public_key, digest, *second));
    // The TPM draws its own nonce.
    EXPECT_NE(*first, *second);
    EXPECT_FALSE(keys.sign_digest(tag, crypto::Bytes(digest.data(), 31)));

    // The item holds the wrapped blob and the point, never a bare scalar.
    const auto item = keychain_->get(secure_key_label, tag);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->view().starts_with("corvanthel.protected-p256-key.v1 tpm2 "));
}

TEST_F(TpmKeyStore, NoKeyMovesBetweenSoftwareAndTheTpm) {
    // A software key made before the TPM was usable stays a software key.
    const auto software = store(nullptr).create(tag);
    ASSERT_TRUE(software);
    // The store now has a working TPM, yet the key keeps its software custody and goes on signing.
    EXPECT_EQ(store().find(tag).value()->custody, SecureKeyCustody::Software);
    const auto digest = crypto::sha256(std::string_view("message"));
    EXPECT_TRUE(crypto::p256_verify_digest(software->public_key, digest,
                                           store().sign_digest(tag, digest).value()));

    // A TPM key without its TPM is unavailable: never answered in software.
    constexpr std::string_view tpm_tag = "com.example.tpm-key";
    ASSERT_TRUE(store().create(tpm_tag));
    const auto before = keychain_->get(secure_key_label, tpm_tag).value();
    // Two ways to be without a TPM: no opener at all, and an opener that reports it as
    // unavailable. Both must give the same error.
    for (const TpmOpener& gone : {TpmOpener(nullptr), TpmOpener([] {
                                      return std::expected<std::shared_ptr<Tpm>, TpmError>(
                                          std::unexpected(TpmError::Unavailable));
                                  })}) {
        EXPECT_EQ(store(gone).find(tpm_tag).error(), SecureKeyError::Unavailable);
        EXPECT_EQ(store(gone).sign_digest(tpm_tag, digest).error(), SecureKeyError::Unavailable);
    }
    // The failed attempts must leave the item byte for byte as it was, so that the key works again
    // once its TPM is back.
    EXPECT_TRUE(
        std::ranges::equal(keychain_->get(secure_key_label, tpm_tag)->span(), before.span()));

    // A named TPM that does not answer makes no key at all.
    env_.set(tpm_setting_variable, "swtpm:path=" + (dir_.path() / "absent.sock").string());
    // The first setting names a socket that does not exist, the second a program that exits at
    // once without answering. Neither may lead to a software key in place of a TPM key.
    EXPECT_EQ(store().create("com.example.never").error(), SecureKeyError::Unavailable);
    env_.set(tpm_setting_variable, "cmd:/bin/true");
    EXPECT_EQ(store().create("com.example.never").error(), SecureKeyError::Unavailable);
    EXPECT_EQ(keychain_->get(secure_key_label, "com.example.never").error().code,
              KeychainError::Missing);
}

// Entering the second simulator redirects the stores opened afterwards, while the keychain still
// holds the item wrapped by the first. A wrapped key can be loaded only by the TPM that wrapped
// it.
TEST_F(TpmKeyStore, AnotherTpmCannotUseTheItem) {
    ASSERT_TRUE(store().create(tag));
    const testing::SimulatedTpm other(dir_.path() / "other-tpm");
    other.enter(env_);
    EXPECT_FALSE(store().find(tag));
    EXPECT_FALSE(store().sign_digest(tag, crypto::sha256(std::string_view("message"))));
}

// The key is made before the lockout, so only its use is refused. The error differs from
// Unavailable, which lets a caller tell a locked TPM from an absent one.
TEST_F(TpmKeyStore, ALockedOutTpmRefusesTheKey) {
    ASSERT_TRUE(store().create(tag));
    ASSERT_TRUE(tpm_->lock_out());
    EXPECT_EQ(store().sign_digest(tag, crypto::sha256(std::string_view("message"))).error(),
              SecureKeyError::LockedOut);
}

} // namespace
} // namespace corvanthel::platform
