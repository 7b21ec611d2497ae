/*
 * Checks the software signer, whose private key lives in the credential store, and the lookup of
 * trusted keys for the installed broker. load_or_create() reads a stored scalar or makes and
 * stores a new one; public key, key reference and signatures all follow from it. The failure tests
 * plug in a keychain or trust sources that fail at a chosen step and compare the error text. An
 * item that cannot be read or decoded is reported and left alone, never replaced by a new key.
 */
#include "corvanthel/signing_host/lantrove_signer.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "intent_fixture.hpp"

#include "scratch_environment.hpp"

namespace corvanthel::signing_host {
namespace {

namespace fs = std::filesystem;

// Sources that record where the evidence was looked for and fail at a chosen
// step; the binding itself is the account service client's to check.
struct RecordingTrust {
    // All three sources succeed by default, so a test that breaks one knows which step produced
    // the error.
    std::expected<fs::path, std::string> home = fs::path("/home/someone");
    std::expected<BrokerInstallationEvidence, std::string> evidence = BrokerInstallationEvidence{};
    std::optional<fs::path> running = fs::path("/opt/Corvanthel.app/Contents/MacOS/app");
    fs::path evidence_asked;

    // The callbacks point back into this object, so it must outlive them, and fields changed later
    // take effect. The path is noted before the evidence is returned, so it is known even when the
    // evidence is an error.
    InstalledTrustSources sources() {
        return {[this] { return home; },
                [this](const fs::path& path) {
                    evidence_asked = path;
                    return evidence;
                },
                [this] { return running; }};
    }
};

// The generator's own scalar: its point is G, so the texts can be checked
// against the curve's published coordinates.
constexpr std::string_view scalar_one = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE";
constexpr std::string_view generator_public_key =
    "p256:x963:BGsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+NC4v4af5uO5+tKfA+eFivOM1drMV7Oy7ZAaDe/"
    "UfU=";
constexpr std::string_view generator_key_ref = "pk_desktop_698bea63dc44a344663ff142";

// A keychain that answers every read with one failure and may refuse writes.
class FailingKeychain final : public platform::Keychain {
  public:
    // The read error picks the path taken: Missing lets load_or_create() go on to write a new key,
    // Unavailable must stop it before that.
    FailingKeychain(platform::KeychainError read, bool refuse_write)
        : read_(read), refuse_write_(refuse_write) {}
    platform::KeychainResult<crypto::SecureBuffer> get(std::string_view,
                                                       std::string_view) override {
        return std::unexpected(platform::KeychainFailure{read_, "test"});
    }
    platform::KeychainResult<void> set(std::string_view, std::string_view, crypto::Bytes) override {
        // Counted before the refusal, so a refused attempt shows up as a write too.
        ++writes;
        if (refuse_write_) {
            return std::unexpected(
                platform::KeychainFailure{platform::KeychainError::Unavailable, "test"});
        }
        return {};
    }
    platform::KeychainResult<void> remove(std::string_view, std::string_view) override {
        return {};
    }
    int writes = 0;

  private:
    platform::KeychainError read_;
    bool refuse_write_;
};

std::string stored_value(const CredentialStore& store) {
    auto value = store.get(credential_service, software_signer_account);
    return value ? std::string(value->view()) : std::string("<none>");
}

// Plants a value under the same service and account the signer reads from. It returns void because
// ASSERT macros need that; a failure ends this helper, not the calling test.
void store_value(const CredentialStore& store, std::string_view value) {
    ASSERT_TRUE(store.set_validated(credential_service, software_signer_account,
                                    crypto::SecureBuffer(value)));
}

// Pins the derivation from scalar to texts. If either changed, a host record holding the earlier
// key or reference would no longer match its signer.
TEST(SoftwareSigner, KnownKeyGivesThePublishedPointAndItsReference) {
    auto store = CredentialStore::in_memory();
    store_value(store, scalar_one);
    auto signer = DesktopLantroveSigner::load_or_create(store);
    ASSERT_TRUE(signer) << signer.error();
    EXPECT_EQ(signer->public_key(), generator_public_key);
    EXPECT_EQ(signer->key_ref(), generator_key_ref);
    // The prefix "pk_desktop_" has 11 characters and is followed by 24 hex digits, 35 in all.
    EXPECT_EQ(signer->key_ref().size(), 35u);
}

TEST(SoftwareSigner, CreatesOnceThenLoadsTheSameKey) {
    auto store = CredentialStore::in_memory();
    auto created = DesktopLantroveSigner::load_or_create(store);
    ASSERT_TRUE(created) << created.error();
    const std::string stored = stored_value(store);
    // 32 bytes are 256 bits. At 6 bits a character that takes 43 characters without padding, with
    // 2 bits to spare.
    ASSERT_EQ(stored.size(), 43u);
    // The stored scalar is the signer's key.
    auto decoded = encoding::base64_decode(stored, encoding::Base64Alphabet::UrlSafe,
                                           encoding::Padding::Unpadded);
    ASSERT_TRUE(decoded);
    auto key = crypto::p256_private_key_from_scalar(*decoded);
    ASSERT_TRUE(key);
    EXPECT_EQ(*crypto::p256_public_key(*key), created->point());

    auto loaded = DesktopLantroveSigner::load_or_create(store);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->key_ref(), created->key_ref());
    EXPECT_EQ(loaded->public_key(), created->public_key());
    // Loading must not rewrite the item, not even in another spelling of the same key.
    EXPECT_EQ(stored_value(store), stored);
}

// Only one spelling of a key is accepted: 43 URL-safe characters, no padding, spare bits zero.
// Turning the final E into F alters just a spare bit and is still refused. The zero and
// group-order rows fail on range, as a P-256 private key must lie between 1 and the order minus 1.
// Replacing a damaged item would silently change the signer's identity, hence the check that it
// stays as it was.
TEST(SoftwareSigner, DamagedItemIsRefusedAndLeftAsItIs) {
    const std::vector<std::pair<const char*, std::string>> cases{
        {"padded", std::string(scalar_one) + "="},
        {"standard alphabet", "+" + std::string(scalar_one.substr(1))},
        {"slash", "/" + std::string(scalar_one.substr(1))},
        {"trailing bits", std::string(scalar_one.substr(0, 42)) + "F"},
        {"zero scalar", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        {"group order", "_____wAAAAD__________7zm-q2nF56E87nKwvxjJVE"},
        {"31 bytes", std::string(scalar_one.substr(0, 42))},
        {"33 bytes", std::string(scalar_one) + "AA"},
        {"empty", ""},
        {"space", " " + std::string(scalar_one)},
    };
    for (const auto& [name, value] : cases) {
        auto store = CredentialStore::in_memory();
        store_value(store, value);
        auto signer = DesktopLantroveSigner::load_or_create(store);
        ASSERT_FALSE(signer) << name;
        EXPECT_EQ(signer.error(), stored_signer_corrupt) << name;
        EXPECT_EQ(stored_value(store), value) << name;
    }
}

TEST(SoftwareSigner, KeychainFailuresAreToldApart) {
    // The test keeps its own shared pointer, so the write count can still be read after the
    // temporary store is gone.
    auto locked = std::make_shared<FailingKeychain>(platform::KeychainError::Unavailable, false);
    auto read = DesktopLantroveSigner::load_or_create(CredentialStore(locked));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), credential_store_locked);
    // A keychain that cannot be read is never written over.
    EXPECT_EQ(locked->writes, 0);

    auto refusing = std::make_shared<FailingKeychain>(platform::KeychainError::Missing, true);
    auto write = DesktopLantroveSigner::load_or_create(CredentialStore(refusing));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error(), credential_store_refused);
    // One refused write ends the attempt; there is no second try.
    EXPECT_EQ(refusing->writes, 1);
}

// Several threads may find the store empty and each prepare a key, but only one key stays stored.
// A thread that loses must return the stored key and not its own, or it would sign with a key that
// is gone at the next load.
TEST(SoftwareSigner, ConcurrentFirstUsesEndWithTheOneStoredKey) {
    auto store = CredentialStore::in_memory();
    // Sized up front, and each thread writes only its own element, so no lock is needed and the
    // references stay valid. The strings are read only after the joins.
    std::vector<std::string> refs(4);
    std::vector<std::thread> threads;
    for (auto& ref : refs) {
        threads.emplace_back([&store, &ref] {
            auto signer = DesktopLantroveSigner::load_or_create(store);
            // A failure puts its error text here, which then shows up in the comparison with the
            // stored reference.
            ref = signer ? signer->key_ref() : signer.error();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto stored = DesktopLantroveSigner::load_or_create(store);
    ASSERT_TRUE(stored);
    for (const auto& ref : refs) {
        EXPECT_EQ(ref, stored->key_ref());
    }
}

TEST(SoftwareSigner, SignsTheCanonicalTextDeterministicallyInDer) {
    auto store = CredentialStore::in_memory();
    auto signer = DesktopLantroveSigner::load_or_create(store);
    ASSERT_TRUE(signer) << signer.error();
    const LantroveSigningIntent intent = test::example_intent();

    auto first = signer->sign(intent);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->contract, "corvanthel.lantrove.signing-result.v1");
    EXPECT_EQ(first->outcome, "approved");
    EXPECT_EQ(first->intent_id, intent.intent_id);
    EXPECT_EQ(first->intent_hash, intent_hash(intent));
    EXPECT_EQ(first->key_ref, signer->key_ref());
    EXPECT_EQ(first->public_key, signer->public_key());
    auto der = encoding::base64_decode(first->signature);
    ASSERT_TRUE(der);
    // Verifies against the canonical text of the intent alone. The signing time in the result is
    // not covered by the signature, which is why signing twice can give identical signatures.
    EXPECT_TRUE(crypto::p256_verify_message_der(
        signer->point(), crypto::bytes_of(canonical_signing_data(intent)), *der));
    EXPECT_TRUE(crypto::p256_signature_from_der(*der));
    // The signing time to the millisecond, in UTC.
    ASSERT_EQ(first->decided_at.size(), 24u);
    EXPECT_EQ(first->decided_at[19], '.');
    EXPECT_EQ(first->decided_at.back(), 'Z');
    EXPECT_TRUE(rfc3339::parse(first->decided_at));

    auto second = signer->sign(intent);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->signature, first->signature);

    // Another intent, another signature.
    LantroveSigningIntent other = intent;
    // One more character in the nonce is enough, since the nonce is part of the signed text.
    other.nonce += "x";
    auto third = signer->sign(other);
    ASSERT_TRUE(third);
    EXPECT_NE(third->signature, first->signature);
}

// Both entry points go through the same sources and must report the same text. The home and
// evidence errors are passed on unchanged. A missing running executable is an empty optional with
// no text of its own, so foreground_unavailable is supplied for it.
TEST(InstalledTrust, EachStepFailsWithItsOwnText) {
    struct Case {
        const char* name;
        void (*change)(RecordingTrust&);
        std::string text;
    };
    const std::vector<Case> cases{
        {"home", [](RecordingTrust& t) { t.home = std::unexpected(std::string("no home")); },
         "no home"},
        {"evidence",
         [](RecordingTrust& t) { t.evidence = std::unexpected(std::string("evidence gone")); },
         "evidence gone"},
        {"running executable", [](RecordingTrust& t) { t.running.reset(); },
         std::string(foreground_unavailable)},
    };
    for (const auto& c : cases) {
        RecordingTrust trust;
        c.change(trust);
        auto binding = installed_authority_binding(trust.sources());
        ASSERT_FALSE(binding) << c.name;
        EXPECT_EQ(binding.error(), c.text) << c.name;
        auto keys = trusted_actor_keys(trust.sources());
        ASSERT_FALSE(keys) << c.name;
        EXPECT_EQ(keys.error(), c.text) << c.name;
    }
}

TEST(InstalledTrust, EvidenceIsReadFromTheBrokerFolderUnderHome) {
    RecordingTrust trust;
    // The error stops the lookup right after the path was recorded. Only that path matters here,
    // so the result is discarded.
    trust.evidence = std::unexpected(std::string("stop here"));
    (void)installed_authority_binding(trust.sources());
    EXPECT_EQ(trust.evidence_asked,
              fs::path("/home/someone/Library/Application Support/Corvanthel/Broker/"
                       "broker-installation.json"));
}

// Uses the real sources by calling without arguments. HOME is judged before any evidence is read,
// and a relative value is refused because it would depend on the working directory.
TEST(InstalledTrust, InstalledSourcesNeedAnAbsoluteHomeAndTheEvidence) {
    testing::TempDir home;
    testing::EnvGuard env;
    env.unset("HOME");
    EXPECT_EQ(trusted_actor_keys().error(), "HOME is required for the Corvanthel broker helper");
    env.set("HOME", "relative/home");
    EXPECT_EQ(trusted_actor_keys().error(), "HOME must be an absolute directory");
    // No evidence file: the evidence loader's own refusal, not a binding.
    env.set("HOME", home.path().string());
    auto keys = trusted_actor_keys();
    ASSERT_FALSE(keys);
    // Only shows that the HOME check was passed and a later step refused; the wording of that
    // refusal is left open.
    EXPECT_NE(keys.error(), "HOME must be an absolute directory");
}

} // namespace
} // namespace corvanthel::signing_host
