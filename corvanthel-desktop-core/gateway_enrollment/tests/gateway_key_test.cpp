/*
 * Checks the P-256 key that an enrollment signs with: its stored text, its published point, its
 * signatures and its life in a credential store. The first tests use the key alone, with known
 * vectors and malformed texts; the fixture tests go through the enrollment's loaders. Those
 * loaders differ in one point that callers rely on: load_or_create writes a key when none is
 * stored, while load_existing only reads. One test forks processes over a shared file keychain,
 * since an in-memory store could not show a race between them.
 */
#include "corvanthel/gateway_enrollment/gateway_key.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/platform/keychain.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "linked_session_fixture.hpp"
#include "scratch_environment.hpp"

namespace corvanthel {
namespace {

using encoding::Base64Alphabet;
using encoding::Padding;
using Kind = DesktopCoreError::Kind;

// Dereferences the result unchecked, so it is meant for well-formed literals only.
std::vector<std::uint8_t> hex(std::string_view text) {
    return *encoding::hex_decode(text, encoding::HexCase::AllowUpper);
}

// The form in which a key is stored: 32 bytes become 43 URL-safe characters without padding.
std::string key_b64u(const std::vector<std::uint8_t>& bytes) {
    return encoding::base64_encode(bytes, Base64Alphabet::UrlSafe, Padding::Unpadded);
}

// The P-256 key of the deterministic-signature vectors; the "sample" vector's s
// lies in the upper half, so a normalising signer would fail it.
constexpr std::string_view vector_scalar =
    "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";

TEST(GatewayKey, SignsWithDeterministicNoncesAndPublishesItsPoint) {
    auto key = decode_gateway_signing_key(key_b64u(hex(vector_scalar)));
    ASSERT_TRUE(key);
    EXPECT_EQ(gateway_public_key(*key),
              "p256:x963:" +
                  encoding::base64_encode(
                      hex("0460FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
                          "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299")));
    // The point is 65 bytes, a 04 marker and two 32-byte coordinates. Padded base64 makes that 88
    // characters, and the prefix adds 10.
    EXPECT_EQ(gateway_public_key(*key).size(), 98u);
    const struct {
        std::string_view message, r, s;
    } vectors[] = {
        {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.message);
        auto signature = key->sign(v.message);
        ASSERT_TRUE(signature);
        // A signer drawing random nonces would give a different signature the second time.
        EXPECT_EQ(key->sign(v.message).value(), *signature);
        auto der = encoding::base64_decode(*signature);
        ASSERT_TRUE(der);
        // DER integers vary in length; an r starting with EF, for instance, gets a zero byte in
        // front to stay positive. Converting to fixed-width r and s allows a plain comparison with
        // the vectors.
        auto raw = crypto::p256_signature_from_der(*der);
        ASSERT_TRUE(raw);
        std::vector<std::uint8_t> expected = hex(v.r);
        auto s = hex(v.s);
        expected.insert(expected.end(), s.begin(), s.end());
        EXPECT_EQ(std::vector<std::uint8_t>(raw->begin(), raw->end()), expected);
        // Ties the signature to the public point as well as to the expected numbers.
        EXPECT_TRUE(crypto::p256_verify_message_der(key->public_point(),
                                                    crypto::bytes_of(v.message), *der));
    }
}

TEST(GatewayKey, StoredTextMustBeTheOneEncodingOfAValidScalar) {
    const std::string valid = key_b64u(hex(vector_scalar));
    // A scalar must lie between 1 and the group order minus 1, so the order itself is the first
    // value too large, as zero is the last too small.
    const std::string order =
        key_b64u(hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"));
    // 43 characters carry 258 bits for a 256-bit key, leaving two spare bits that must be zero.
    // This key ends in 'E' (000100); adding one gives 'F' (000101), which holds the same 32 bytes
    // under a second spelling.
    std::string spare_bits = valid;
    spare_bits.back() = static_cast<char>(spare_bits.back() + 1); // sets a bit past the 32 bytes
    const struct {
        std::string name, text;
        bool accepted;
    } cases[] = {
        {"canonical", valid, true},
        {"padded", valid + "=", false},
        {"spare bits in the last character", spare_bits, false},
        {"zero", key_b64u(std::vector<std::uint8_t>(32, 0)), false},
        {"group order", order, false},
        {"31 bytes", key_b64u(std::vector<std::uint8_t>(31, 7)), false},
        {"33 bytes", key_b64u(std::vector<std::uint8_t>(33, 7)), false},
        {"standard alphabet", encoding::base64_encode(hex(vector_scalar)), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = decode_gateway_signing_key(c.text);
        EXPECT_EQ(key.has_value(), c.accepted);
        if (!key) {
            EXPECT_EQ(key.error().kind(), Kind::GatewayProofUnavailable);
            // A stored text that does not decode is reported, never replaced.
            testing::TempDir home;
            testing::EnvGuard env;
            env.set("HOME", home.path());
            // A fresh store per row, so the refused text is the only entry the loader can find.
            auto store = CredentialStore::in_memory();
            ASSERT_TRUE(store.set_validated(test::app_id, gateway_key_account(test::instance_id),
                                            crypto::SecureBuffer(std::string_view(c.text))));
            auto loaded =
                load_or_create_gateway_signing_key_in(store, test::app_id, test::instance_id);
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().kind(), Kind::GatewayProofUnavailable);
            // Reading the entry back proves that load_or_create did not take the bad text for a
            // missing key and write a new one. That holds for the empty text too.
            EXPECT_EQ(store.get(test::app_id, gateway_key_account(test::instance_id))->view(),
                      c.text);
        }
    }
}

// Holds no enrollment, since these tests call the loaders themselves and care whether the store is
// still empty.
class GatewayEnrollment : public ::testing::Test {
  protected:
    GatewayEnrollment() { env_.set("HOME", home_.path()); }
    testing::TempDir home_;
    testing::EnvGuard env_;
    CredentialStore store_ = CredentialStore::in_memory();
};

TEST_F(GatewayEnrollment, IdsAreCheckedWithTheTextOfEachEntryPoint) {
    // Two characters and 129 miss the length limits; the others have a forbidden character or a
    // leading underscore.
    const std::string ids[] = {"ab", std::string(129, 'a'), "has/slash", "has space", "_lead"};
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        auto created =
            DesktopLantroveGatewayEnrollment::load_or_create_in(store_, test::app_id, id);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().kind(), Kind::InvalidAlignmentBootstrap);
        // The same bad id gives a different error kind here than from load_or_create_in, and
        // callers can tell the two apart by it.
        auto existing =
            DesktopLantroveGatewayEnrollment::load_existing_in(store_, test::app_id, id);
        ASSERT_FALSE(existing);
        EXPECT_EQ(existing.error().kind(), Kind::GatewayProofUnavailable);
        // The bad text moves to the service argument beside a good instance id, so only the
        // service can cause this refusal.
        auto bad_service =
            DesktopLantroveGatewayEnrollment::load_or_create_in(store_, id, "inst-1");
        ASSERT_FALSE(bad_service);
        EXPECT_EQ(bad_service.error().kind(), Kind::InvalidAlignmentBootstrap);
    }
}

TEST_F(GatewayEnrollment, KeyIsCreatedOnceAndLoadExistingNeverCreates) {
    auto existing =
        DesktopLantroveGatewayEnrollment::load_existing_in(store_, test::app_id, test::instance_id);
    ASSERT_FALSE(existing);
    EXPECT_EQ(existing.error().kind(), Kind::GatewayProofUnavailable);
    // The failed load must leave nothing behind, or the creation below would not be a first use.
    EXPECT_EQ(store_.get(test::app_id, gateway_key_account(test::instance_id)).error(),
              CredentialReadError::Missing);

    auto first = DesktopLantroveGatewayEnrollment::load_or_create_in(store_, test::app_id,
                                                                     test::instance_id);
    ASSERT_TRUE(first) << first.error().to_string();
    auto stored = store_.get(test::app_id, gateway_key_account(test::instance_id));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 43u);
    auto again = DesktopLantroveGatewayEnrollment::load_or_create_in(store_, test::app_id,
                                                                     test::instance_id);
    auto loaded =
        DesktopLantroveGatewayEnrollment::load_existing_in(store_, test::app_id, test::instance_id);
    ASSERT_TRUE(again && loaded);
    EXPECT_EQ(again->public_key(), first->public_key());
    EXPECT_EQ(loaded->public_key(), first->public_key());
    // Signing is deterministic, so equal signatures show that both hold the same private key.
    EXPECT_EQ(first->sign("text").value(), loaded->sign("text").value());
}

// Several processes making the first use at once end with one stored key,
// and every one of them goes on with that key.
TEST_F(GatewayEnrollment, ConcurrentFirstUsesShareOneStoredKey) {
    // The keychain lives in files because the children share no memory with each other after the
    // fork.
    const auto keychain_folder = home_.path() / "keychain";
    constexpr int processes = 6;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            // Each child opens its own store after the fork, as separate programs would.
            CredentialStore store(platform::make_file_keychain(keychain_folder));
            auto key =
                load_or_create_gateway_signing_key_in(store, test::app_id, test::instance_id);
            // A failed child reports "error", which lands in the set of keys and breaks the final
            // comparison.
            const std::string line = (key ? gateway_public_key(*key) : std::string("error")) + "\n";
            // One write of 99 bytes is below the pipe's atomic limit, so lines from different
            // children do not mix. The _exit that follows keeps the child from returning into
            // GoogleTest or destroying its copy of the fixture.
            const bool written =
                ::write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
            ::_exit(written ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(fds[1]);
    std::string output;
    char buffer[512];
    // The read returns 0 only once no write end is open, which is why the parent closes its own
    // before this loop.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that failed to write its line is caught here; the set below could not show that
        // a line is missing.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Equal lines collapse, so six children with the same key leave one element.
    std::set<std::string> keys;
    for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
         start = end + 1) {
        keys.insert(output.substr(start, end - start));
    }
    // A new store over the same folder reads what was really saved, without creating anything.
    CredentialStore store(platform::make_file_keychain(keychain_folder));
    auto stored = load_existing_gateway_signing_key_from(store, test::app_id, test::instance_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(keys, std::set<std::string>{gateway_public_key(*stored)});
}

TEST_F(GatewayEnrollment, ChallengeHashIsFreshHex) {
    auto a = fresh_bootstrap_challenge_hash();
    auto b = fresh_bootstrap_challenge_hash();
    ASSERT_TRUE(a && b);
    // 64 lower-case hex digits stand for 32 bytes, and two calls in a row must differ.
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

} // namespace
} // namespace corvanthel
