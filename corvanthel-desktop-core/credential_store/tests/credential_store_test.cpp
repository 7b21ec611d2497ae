/*
 * Tests the credential store and the removal of one app instance's entries by driving them over
 * real, faulty and recording keychains and checking both the answers and what is left behind. A
 * parameterized fixture runs one contract against an in-memory and a file-backed store, and the
 * later tests plant bytes or faults below the store to reach its failure answers. Most state lives
 * in a keychain made inside the test. The last test instead depends on environment variables and
 * the process-wide keychain, so it sets the variables before asking for that keychain.
 */
#include "corvanthel/credential_store/credential_store.hpp"
#include "faulty_keychain.hpp"
#include "scratch_environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace corvanthel {
namespace {

namespace fs = std::filesystem;
using crypto::SecureBuffer;
using Kind = DesktopCoreError::Kind;

const std::string service(credential_service);

using corvanthel::testing::TempDir;

SecureBuffer text(std::string_view value) {
    return SecureBuffer(value);
}

// Folds a failure into the returned text, so one EXPECT_EQ covers both outcomes and a mismatch
// prints the cause. A stored "second" comes back as "second", while an error comes back as its
// message between angle brackets.
std::string read_text(const CredentialStore& store, std::string_view s, std::string_view a) {
    auto got = store.get(s, a);
    return got ? std::string(got->view()) : "<" + std::string(message(got.error())) + ">";
}

// Compares with an error built from the kind alone, so success and errors of other kinds both give
// false.
bool is_gateway_proof_unavailable(const std::expected<void, DesktopCoreError>& result) {
    return !result && result.error() == DesktopCoreError(Kind::GatewayProofUnavailable);
}

// --- the same results from the memory and the keychain-backed stores --------------------------

struct StoreKind {
    // Becomes the test name suffix through the generator given to the instantiation, so it must be
    // unique and hold only characters GoogleTest accepts in names.
    std::string name;
    // Takes the fixture's temporary folder, which the in-memory maker ignores.
    std::function<CredentialStore(const fs::path& home)> make;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StoreKind. Without it a parameter would be printed as raw bytes.
void PrintTo(const StoreKind& kind, std::ostream* out) {
    *out << kind.name;
}

class CredentialStoreContract : public ::testing::TestWithParam<StoreKind> {
  protected:
    // Builds a new store for each test, so entries written by one test are not there for the next.
    void SetUp() override { store_.emplace(GetParam().make(home_.path())); }
    const CredentialStore& store() const { return *store_; }

    // Declared before store_ because members are destroyed in reverse order: the store goes first,
    // while its folder object still exists.
    TempDir home_;
    std::optional<CredentialStore> store_;
};

TEST_P(CredentialStoreContract, GetSetReplaceDelete) {
    const std::string account = "vidudovu-actor-bootstrap-session-v2:app_1";
    EXPECT_EQ(store().get(service, account).error(), CredentialReadError::Missing);
    ASSERT_TRUE(store().set_validated(service, account, text("{\"accessToken\":\"t\"}")));
    EXPECT_EQ(read_text(store(), service, account), "{\"accessToken\":\"t\"}");
    ASSERT_TRUE(store().set_validated(service, account, text("second")));
    EXPECT_EQ(read_text(store(), service, account), "second");
    ASSERT_TRUE(store().remove(service, account));
    EXPECT_EQ(store().get(service, account).error(), CredentialReadError::Missing);
    // Removal is idempotent: an entry just removed and one that was not there at all both count as
    // success.
    EXPECT_TRUE(store().remove(service, account));
    EXPECT_TRUE(store().remove(service, "never-written-v1"));
}

TEST_P(CredentialStoreContract, EmptyTextIsStoredAsEmptyText) {
    ASSERT_TRUE(store().set_validated(service, "empty-v1", text("")));
    // Empty text has to come back as a value. A store that took zero length for absence would
    // answer Missing here.
    auto got = store().get(service, "empty-v1");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
}

// The same account is used under two services, and two accounts under one service. Keying on the
// account alone would let "2" overwrite "1", and the first read would show it.
TEST_P(CredentialStoreContract, EntriesDifferingInServiceOrAccountAreIndependent) {
    ASSERT_TRUE(store().set_validated(service, "a-v1", text("1")));
    ASSERT_TRUE(store().set_validated("com.example.other", "a-v1", text("2")));
    ASSERT_TRUE(store().set_validated(service, "b-v1", text("3")));
    EXPECT_EQ(read_text(store(), service, "a-v1"), "1");
    EXPECT_EQ(read_text(store(), "com.example.other", "a-v1"), "2");
    EXPECT_EQ(read_text(store(), service, "b-v1"), "3");
}

// An empty name is an unusable request and not an absent entry, so reads answer Unavailable
// instead of Missing.
TEST_P(CredentialStoreContract, EmptyNamesFailAsUnavailable) {
    EXPECT_EQ(store().get(service, "").error(), CredentialReadError::Unavailable);
    EXPECT_EQ(store().get("", "a-v1").error(), CredentialReadError::Unavailable);
    EXPECT_TRUE(is_gateway_proof_unavailable(store().set_validated(service, "", text("x"))));
    EXPECT_TRUE(is_gateway_proof_unavailable(store().remove("", "a-v1")));
}

TEST_P(CredentialStoreContract, UnicodeTextRoundTrips) {
    // Holds UTF-8 sequences of two, three and four bytes. The spaces also end the hex escapes,
    // which would otherwise swallow any hex digit that followed.
    const std::string value = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91";
    ASSERT_TRUE(store().set_validated(service, "u-v1", text(value)));
    EXPECT_EQ(read_text(store(), service, "u-v1"), value);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, CredentialStoreContract,
    ::testing::Values(StoreKind{"InMemory",
                                [](const fs::path&) { return CredentialStore::in_memory(); }},
                      StoreKind{"FileKeychain",
                                [](const fs::path& home) {
                                    return CredentialStore(platform::make_file_keychain(
                                        home / "Library" / "Keychains" / "corvanthel"));
                                }}),
    [](const auto& info) { return info.param.name; });

// --- failures ---------------------------------------------------------------------------------

TEST(CredentialStore, StoredBytesThatAreNotUtf8ReadAsUnavailable) {
    // The test keeps its own pointer to the keychain, so it can write raw bytes underneath the
    // store and then read them through it.
    auto keychain = platform::make_memory_keychain();
    CredentialStore store(keychain);
    const std::string bad[] = {
        "\x80",             // stray continuation byte
        "\xc0\xaf",         // overlong "/"
        "\xe0\x80\xaf",     // overlong "/"
        "\xed\xa0\x80",     // surrogate
        "\xf4\x90\x80\x80", // past U+10FFFF
        "\xf5\x80\x80\x80", // invalid lead
        "ok\xe2\x82",       // cut short
        "\xff",
    };
    for (const auto& bytes : bad) {
        // Each round replaces the entry of the round before, so a set that failed to overwrite
        // would leave the wrong bytes under test.
        ASSERT_TRUE(keychain->set(service, "raw-v1", SecureBuffer(std::string_view(bytes))));
        EXPECT_EQ(store.get(service, "raw-v1").error(), CredentialReadError::Unavailable)
            << ::testing::PrintToString(bytes);
    }
    // Valid values at the edges of the rejected ranges: U+0080 is the first two-byte character,
    // U+D7FF and U+E000 sit on either side of the surrogates, and U+10FFFF is the last code point.
    // U+FFFF is a noncharacter but still well-formed. The single NUL needs its explicit length,
    // since a plain literal would end before it.
    const std::string good[] = {"",
                                std::string("\0", 1),
                                "\xc2\x80",
                                "\xed\x9f\xbf",
                                "\xee\x80\x80",
                                "\xf4\x8f\xbf\xbf",
                                "\xef\xbf\xbf"};
    for (const auto& bytes : good) {
        ASSERT_TRUE(keychain->set(service, "raw-v1", SecureBuffer(std::string_view(bytes))));
        EXPECT_TRUE(store.get(service, "raw-v1")) << ::testing::PrintToString(bytes);
    }
}

TEST(CredentialStore, KeychainThatCannotAnswerIsUnavailableAndGatewayProofUnavailable) {
    TempDir home;
    fs::path folder = home.path() / "kc";
    CredentialStore store(platform::make_file_keychain(folder));
    ASSERT_TRUE(store.set_validated(service, "a-v1", text("v")));
    // Mode 0755 lets group and others read and enter the folder, and the file keychain is expected
    // to refuse it. The entry is still on disk, so the read must say Unavailable; Missing would
    // wrongly tell a caller that nothing was stored.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);

    EXPECT_EQ(store.get(service, "a-v1").error(), CredentialReadError::Unavailable);
    EXPECT_TRUE(is_gateway_proof_unavailable(store.set_validated(service, "a-v1", text("w"))));
    EXPECT_TRUE(is_gateway_proof_unavailable(store.remove(service, "a-v1")));
    // The text must match that of the bare kind, so no keychain detail reaches the message.
    EXPECT_EQ(DesktopCoreError(Kind::GatewayProofUnavailable).to_string(),
              store.remove(service, "a-v1").error().to_string());
}

TEST(CredentialStore, CopiesOfAnInMemoryStoreShareOneMapAndStoresDoNot) {
    CredentialStore first = CredentialStore::in_memory();
    CredentialStore copy = first;
    CredentialStore other = CredentialStore::in_memory();
    // Written after the copy was taken, so the copy can see "v" only through shared state and not
    // from a snapshot.
    ASSERT_TRUE(first.set_validated(service, "a-v1", text("v")));
    EXPECT_EQ(read_text(copy, service, "a-v1"), "v");
    EXPECT_EQ(other.get(service, "a-v1").error(), CredentialReadError::Missing);
}

// --- write-once entries ------------------------------------------------------------------------

TEST(KeepWriteOnce, KeepsOneTextAndRefusesEverythingElse) {
    // One row: before is planted directly in the keychain, spoil then switches on a fault, an
    // empty refusal means success is expected, and after is what the keychain must hold at the
    // end.
    struct Case {
        std::string name;
        std::optional<std::string> before;
        std::function<void(corvanthel::testing::FaultyKeychain&)> spoil;
        std::optional<WriteOnceRefusal> refusal;
        std::optional<std::string> after;
    };
    // "kept!" begins with the wanted text, so a comparison of the shared prefix alone would accept
    // it. The unreadable row shows that a failed read stops the write, and the lost write is
    // noticed only because the entry is read back after writing.
    const std::vector<Case> cases = {
        {"empty entry is written", std::nullopt, {}, std::nullopt, "kept"},
        {"same text again is accepted", "kept", {}, std::nullopt, "kept"},
        {"other text is refused and left", "other", {}, WriteOnceRefusal::Different, "other"},
        {"longer text is refused", "kept!", {}, WriteOnceRefusal::Different, "kept!"},
        {"unreadable store", std::nullopt, [](auto& k) { k.fail_reads = true; },
         WriteOnceRefusal::Unavailable, std::nullopt},
        {"failed write", std::nullopt, [](auto& k) { k.fail_writes = true; },
         WriteOnceRefusal::NotWritten, std::nullopt},
        {"write answered but not kept", std::nullopt, [](auto& k) { k.lose_writes = true; },
         WriteOnceRefusal::NotVerified, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto keychain = std::make_shared<corvanthel::testing::FaultyKeychain>();
        if (c.before) {
            ASSERT_TRUE(
                keychain->set(service, "once-v1", SecureBuffer(std::string_view(*c.before))));
        }
        // Rows without a fault hold an empty function, and calling one throws.
        if (c.spoil) {
            c.spoil(*keychain);
        }
        const CredentialStore store(keychain);
        auto kept = store.keep_write_once(service, "once-v1", "kept");
        if (c.refusal) {
            ASSERT_FALSE(kept);
            EXPECT_EQ(kept.error(), *c.refusal);
        } else {
            EXPECT_TRUE(kept);
        }
        // The check below needs working reads. With the fault still on, the unreadable row would
        // find nothing even if a write had slipped through.
        keychain->fail_reads = false;
        auto left = keychain->get(service, "once-v1");
        if (c.after) {
            ASSERT_TRUE(left);
            EXPECT_EQ(left->view(), *c.after);
        } else {
            EXPECT_FALSE(left);
        }
    }
}

// --- removing one instance's local credentials -------------------------------------------------

// A memory keychain whose removal of one chosen account fails.
class FailingRemoval final : public platform::Keychain {
  public:
    // The argument is a full account name, prefix included. The tests pass "none" when no removal
    // should fail, as it equals none of the accounts they remove.
    explicit FailingRemoval(std::string failing) : failing_(std::move(failing)) {}
    platform::KeychainResult<SecureBuffer> get(std::string_view s, std::string_view a) override {
        return inner_->get(s, a);
    }
    platform::KeychainResult<void> set(std::string_view s, std::string_view a,
                                       crypto::Bytes v) override {
        return inner_->set(s, a, v);
    }
    platform::KeychainResult<void> remove(std::string_view s, std::string_view a) override {
        // Recorded before the refusal, so the list holds attempts and not just successes.
        removals.emplace_back(a);
        if (a == failing_) {
            return std::unexpected(
                platform::KeychainFailure{platform::KeychainError::Unavailable, "refused"});
        }
        return inner_->remove(s, a);
    }

    // Accounts in the order their removal was tried; the service is not recorded.
    std::vector<std::string> removals;

  private:
    std::shared_ptr<platform::Keychain> inner_ = platform::make_memory_keychain();
    std::string failing_;
};

// Account prefixes, joined directly to an instance name: gateway + "app_1" is
// "lantrove-gateway-p256-v1:app_1".
const std::string session = "vidudovu-actor-bootstrap-session-v2:";
const std::string pending = "lantrove-alignment-pending-v1:";
const std::string gateway = "lantrove-gateway-p256-v1:";

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, and the
// calling test carries on.
void put_three(platform::Keychain& keychain, const std::string& account) {
    for (const auto& family : {session, pending, gateway}) {
        ASSERT_TRUE(keychain.set(service, family + account, SecureBuffer(std::string_view("v"))));
    }
}

TEST(DeleteDesktopLocalCredential, RemovesTheThreeEntriesOfOneInstanceOnly) {
    FailingRemoval keychain("none");
    put_three(keychain, "app_1");
    put_three(keychain, "app_2");
    ASSERT_TRUE(delete_desktop_local_credential(keychain, service, "app_1"));
    // The vector comparison fixes the order as well as the set: session, then pending, then
    // gateway.
    EXPECT_EQ(keychain.removals,
              (std::vector<std::string>{session + "app_1", pending + "app_1", gateway + "app_1"}));
    for (const auto& family : {session, pending, gateway}) {
        EXPECT_EQ(keychain.get(service, family + "app_1").error().code,
                  platform::KeychainError::Missing);
        EXPECT_TRUE(keychain.get(service, family + "app_2"));
    }
    // Nothing left to remove is still success.
    EXPECT_TRUE(delete_desktop_local_credential(keychain, service, "app_1"));
}

TEST(DeleteDesktopLocalCredential, NamesThatAreNotIdentifiersTouchNothing) {
    struct Case {
        std::string service;
        std::string account;
    } cases[] = {{service, "ab"},  {service, "app/1"}, {service, ""},
                 {"a b", "app_1"}, {service, "-app"},  {service, std::string(129, 'a')}};
    for (const auto& c : cases) {
        FailingRemoval keychain("none");
        // Entries are planted under the odd account names too, so the refusal cannot be explained
        // by an empty keychain.
        put_three(keychain, c.account);
        EXPECT_TRUE(is_gateway_proof_unavailable(
            delete_desktop_local_credential(keychain, c.service, c.account)))
            << c.service << " / " << c.account;
        // No attempt was recorded, which shows that the names are checked before the first
        // removal.
        EXPECT_TRUE(keychain.removals.empty()) << c.account;
        // The overload that takes no keychain must refuse the same names.
        EXPECT_TRUE(
            is_gateway_proof_unavailable(delete_desktop_local_credential(c.service, c.account)));
    }
}

TEST(DeleteDesktopLocalCredential, FirstFailureStopsAndKeepsEarlierRemovals) {
    FailingRemoval keychain(pending + "app_1");
    put_three(keychain, "app_1");
    EXPECT_TRUE(
        is_gateway_proof_unavailable(delete_desktop_local_credential(keychain, service, "app_1")));
    // The refused pending removal is listed but gateway is not, so the run ended at the first
    // failure. The session entry stays deleted, as nothing is rolled back.
    EXPECT_EQ(keychain.removals, (std::vector<std::string>{session + "app_1", pending + "app_1"}));
    EXPECT_EQ(keychain.get(service, session + "app_1").error().code,
              platform::KeychainError::Missing);
    EXPECT_TRUE(keychain.get(service, pending + "app_1"));
    EXPECT_TRUE(keychain.get(service, gateway + "app_1"));
}

// The process-wide keychain is chosen once, so this is the one test that uses it.
TEST(KeychainStore, UsesTheFileStoreUnderHomeWhenNoSecretServiceAnswers) {
    // The variables have to be set before keychain() is called. If anything earlier in the process
    // had caused the choice, they would come too late.
    TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("CORVANTHEL_KEYCHAIN", "file", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    CredentialStore store = CredentialStore::keychain();
    ASSERT_TRUE(store.set_validated(service, gateway + "app_1", text("key")));
    ASSERT_TRUE(store.set_validated(service, session + "app_1", text("session")));
    fs::path folder = home.path() / "Library" / "Keychains" / "corvanthel";
    // Two entries give exactly two directory items, so the store leaves no extra file beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
    EXPECT_EQ(read_text(store, service, gateway + "app_1"), "key");

    // No pending entry was written for this instance, so the removal must pass over the gap and
    // still reach the gateway entry.
    ASSERT_TRUE(delete_desktop_local_credential(service, "app_1"));
    EXPECT_EQ(store.get(service, gateway + "app_1").error(), CredentialReadError::Missing);
    // The folder itself must survive, since this iterator throws when the directory does not
    // exist.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
}

} // namespace
} // namespace corvanthel
