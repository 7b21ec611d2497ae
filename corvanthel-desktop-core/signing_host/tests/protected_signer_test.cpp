// The protected signer over an installed copy with the real signing helper:
// it is built only for the verified installed executable and a custody record
// of the same release, and it prompts only when asked to create the key.
#include "corvanthel/signing_host/protected_signer.hpp"

#include "corvanthel/helper_wire/helper_wire.hpp"
#include "corvanthel/installation_integrity/protected_installation.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/platform/secure_key_store.hpp"
#include "corvanthel/signing_host/protected_key_witness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "linked_session_fixture.hpp"
#include "protected_host_installation.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::signing_host {
namespace {

namespace fs = std::filesystem;

// Drives protected_signer and ProtectedSignerReads over a scratch installation that carries the
// built helper, and judges them by prompts, helper runs, public keys and error texts. Calls take
// install_.sources() anew, so a change to the evidence, the custody record or the running path
// takes effect at the next call. The keychain tests open the store under the scratch home and
// alter the helper's items between two reads of one reader. Changed evidence, records and items
// outlast the case that changed them, so the loops restore them, remove them or work on a copy.
const fs::path signer_built_helper =
    fs::path(CORVANTHEL_BINARY_DIR) /
    "Corvanthel.app/Contents/MacOS/corvanthel-protected-p256-helper";

// GoogleTest builds the fixture anew for each test, so a key made in one test is missing in the
// next. The members are initialised in this order: install_ is built from home_ and env_, so it
// must stay below them.
class ProtectedSigner : public ::testing::Test {
  protected:
    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::ProtectedHostInstallation install_{home_.path(), env_, signer_built_helper};
    DesktopLinkedSession session_ = test::valid_session();
};

TEST_F(ProtectedSigner, CreatesTheKeyOnlyWhenAskedAndThenFindsIt) {
    auto missing = protected_signer(install_.sources(), session_, false);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(install_.prompts().empty());

    auto created = protected_signer(install_.sources(), session_, true);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(install_.prompts().size(), 1U);
    // Finding an existing key must return the same public key without a second prompt, so the
    // count taken below is still 1.
    auto found = protected_signer(install_.sources(), session_, false);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->public_key(), created->public_key());
    EXPECT_EQ(found->key_scope(), *lantrove_host_key_scope(install_.realm, session_.principal_id,
                                                           session_.app_instance_id));
    EXPECT_EQ(install_.prompts().size(), 1U);

    // Another principal of the same installation has a key of its own.
    session_.principal_id = "principal-other";
    EXPECT_FALSE(protected_signer(install_.sources(), session_, false));
}

// One command's reads: the first read of a session's key starts the helper,
// a later one only when the key's keychain item moved, answering then what
// the helper reads; every read makes the installation's checks; a failed read
// is never kept, and a key just created is read again.
TEST_F(ProtectedSigner, CommandReadsStartTheHelperOnlyForANewOrMovedKeyItem) {
    // This opens the store the helper writes to, so the test can read and change key items without
    // starting the helper.
    const auto keychain =
        platform::make_file_keychain(home_.path() / "Library" / "Keychains" / "corvanthel");
    int runs = 0;
    // Each call builds a reader that holds no signer yet. The callbacks capture by reference and
    // ask for sources() on every read, so a reader made before a change still sees it.
    const auto reads_over = [&] {
        return ProtectedSignerReads(
            [&](const DesktopLinkedSession& session) {
                ++runs;
                return protected_signer(install_.sources(), session, false);
            },
            [&](const DesktopLinkedSession& session) {
                // This callback makes the installation checks without adding to runs, which lets a
                // case expect a refusal with 0 runs.
                return checked_protected_helper(install_.sources(), session);
            },
            keychain);
    };
    {
        // No key exists yet, so both reads fail. Had the first failure been kept, runs would stop
        // at 1.
        auto reads = reads_over();
        EXPECT_FALSE(reads.read(session_));
        EXPECT_FALSE(reads.read(session_));
        EXPECT_EQ(runs, 2);
    }
    auto reads = reads_over();
    const auto before_creation = std::chrono::system_clock::now();
    const auto created = protected_signer(install_.sources(), session_, true);
    ASSERT_TRUE(created) << created.error();
    reads.keep(session_, *created, before_creation);
    // The two failed reads left runs at 2; cleared here, the next read counts from 0.
    runs = 0;
    ASSERT_TRUE(reads.read(session_));
    EXPECT_EQ(runs, 1) << "a key created in this command is read again";

    DesktopLinkedSession other = session_;
    other.principal_id = "principal-other";
    const auto another = protected_signer(install_.sources(), other, true);
    ASSERT_TRUE(another) << another.error();
    const std::string label(platform::secure_key_label);
    // Items share one label and differ by tag, which comes from the purpose and the signer's key
    // scope.
    const auto tag_of = [](const ProtectedSignerReads::Signer& signer) {
        return host_presence::protected_key_tag(host_presence::purpose_lantrove_host,
                                                signer.key_scope());
    };
    const auto original = keychain->get(label, tag_of(*created));
    const auto other_value = keychain->get(label, tag_of(*another));
    ASSERT_TRUE(original && other_value);
    // The value goes under the first key's tag whatever key it belongs to, so put(*other_value)
    // swaps the key while the item keeps its name.
    const auto put = [&](const crypto::SecureBuffer& value) {
        ASSERT_TRUE(keychain->set(label, tag_of(*created), value.span()));
    };
    struct Case {
        std::string name;
        std::function<void()> change;
        int runs;
        std::string public_key; // empty: the read fails
        std::string refusal{};  // the failed read's text, when it matters
    };
    // A rewrite with equal bytes still costs a run, because the item moved even though the key did
    // not change. The two refusals with a text expect 0 runs, since the checks fail before the
    // helper is started.
    const std::vector<Case> cases{
        {"untouched", [] {}, 0, created->public_key()},
        {"rewritten with the same bytes", [&] { put(*original); }, 1, created->public_key()},
        {"replaced with another key", [&] { put(*other_value); }, 1, another->public_key()},
        {"removed", [&] { ASSERT_TRUE(keychain->remove(label, tag_of(*created))); }, 1, ""},
        {"release sequence raised between reads", [&] { ++install_.verified.release_sequence; }, 0,
         "", std::string(custody_policy_stale)},
        {"custody record replaced", [&] { install_.record_another_installation(); }, 0, "",
         "protected custody installation identity changed"},
        // The checks pass, yet the kept signer runs the former helper.
        {"a newer release with another helper", [&] { install_.install_newer_release(); }, 1,
         created->public_key()},
    };
    for (const auto& c : cases) {
        put(*original);
        install_.verified = install_.evidence();
        install_.restore_custody_record();
        // Past the clock tick of that write, so the first read can vouch for the item.
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        auto command = reads_over();
        runs = 0;
        ASSERT_TRUE(command.read(session_)) << c.name;
        ASSERT_EQ(runs, 1) << c.name;
        c.change();
        const auto again = command.read(session_);
        EXPECT_EQ(runs - 1, c.runs) << c.name;
        // A failed read compares as an empty text, so a case with an empty public_key passes only
        // when the read was refused.
        EXPECT_EQ(again ? again->public_key() : std::string(), c.public_key) << c.name;
        if (!c.refusal.empty()) {
            EXPECT_EQ(again ? std::string() : again.error(), c.refusal) << c.name;
        }
        // The evidence and the record are put back before the next read, or the checks would
        // refuse the other session too.
        install_.verified = install_.evidence();
        install_.restore_custody_record();
        // Another session's key is a read of its own.
        ASSERT_TRUE(command.read(other)) << c.name;
        // In the untouched case the three reads leave runs at 1, 1 and 2, so 2 - 1 equals 0 + 1.
        EXPECT_EQ(runs - 1, c.runs + 1) << c.name;
    }
}

// A key created in the command is too new to vouch for at its creation; a
// later signature the helper made with it and that verified against it
// vouches for its item instead, until the item moves.
TEST_F(ProtectedSigner, ASignatureWithANewKeyVouchesForItsItem) {
    const auto keychain =
        platform::make_file_keychain(home_.path() / "Library" / "Keychains" / "corvanthel");
    int runs = 0;
    DesktopLinkedSession other = session_;
    other.principal_id = "principal-other";
    const auto another = protected_signer(install_.sources(), other, true);
    ASSERT_TRUE(another) << another.error();
    const std::string label(platform::secure_key_label);
    const auto tag_of = [](const ProtectedSignerReads::Signer& signer) {
        return host_presence::protected_key_tag(host_presence::purpose_lantrove_host,
                                                signer.key_scope());
    };
    const auto sign = [](const ProtectedSignerReads::Signer& signer) {
        return signer.sign_recovery_promotion_authorization(
            "authorization-1",
            "corvanthel.protected-recovery-promotion-authorization.v1\n{\"a\":1}");
    };
    // runs is the helper runs of the one read after the change; same_key is false when that read
    // must answer with the other principal's key.
    struct Case {
        std::string name;
        bool signs;
        std::function<void(const ProtectedSignerReads::Signer&)> change;
        int runs;
        bool same_key;
    };
    const std::vector<Case> cases{
        {"no signature since", false, [](const auto&) {}, 1, true},
        {"signed, untouched", true, [](const auto&) {}, 0, true},
        {"signed, then rewritten with the same bytes", true,
         [&](const auto& created) {
             // The bytes are fetched here because each case makes a new key, so bytes saved before
             // the loop would belong to a removed one.
             const auto value = keychain->get(label, tag_of(created));
             ASSERT_TRUE(value);
             ASSERT_TRUE(keychain->set(label, tag_of(created), value->span()));
         },
         1, true},
        {"signed, then replaced with another key", true,
         [&](const auto& created) {
             const auto value = keychain->get(label, tag_of(*another));
             ASSERT_TRUE(value);
             ASSERT_TRUE(keychain->set(label, tag_of(created), value->span()));
         },
         1, false},
    };
    for (const auto& c : cases) {
        // A key left by the previous case is removed, so the creation below makes a new one. In
        // the first case the lookup fails and nothing is removed.
        if (const auto old = protected_signer(install_.sources(), session_, false)) {
            ASSERT_TRUE(keychain->remove(label, tag_of(*old))) << c.name;
        }
        ProtectedSignerReads reads(
            [&](const DesktopLinkedSession& session) {
                ++runs;
                return protected_signer(install_.sources(), session, false);
            },
            [&](const DesktopLinkedSession& session) {
                return checked_protected_helper(install_.sources(), session);
            },
            keychain);
        const auto before_creation = std::chrono::system_clock::now();
        const auto created = protected_signer(install_.sources(), session_, true);
        ASSERT_TRUE(created) << created.error();
        reads.keep(session_, *created, before_creation);
        if (c.signs) {
            // Past the clock tick of the creation, as a later prompt would be.
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            ASSERT_TRUE(sign(*created)) << c.name;
        }
        c.change(*created);
        runs = 0;
        const auto again = reads.read(session_);
        ASSERT_TRUE(again) << c.name << ": " << again.error();
        EXPECT_EQ(runs, c.runs) << c.name;
        EXPECT_EQ(again->public_key(), c.same_key ? created->public_key() : another->public_key())
            << c.name;
    }
}

// Creation is allowed in every call here, so a refusal that came too late would show up as an
// extra prompt.
TEST_F(ProtectedSigner, RefusedOutsideTheVerifiedInstallationWithoutAPrompt) {
    // The same bytes at another path, so the refusal depends on where the program was started and
    // not on its content.
    const auto copy = home_.path() / "Downloads/corvanthel-desktop-corvanthel";
    fs::create_directories(copy.parent_path());
    fs::copy_file(install_.foreground(), copy);
    const auto record = protected_custody_record_path(home_.path());
    struct Case {
        std::string name;
        std::function<void(testing::ProtectedHostInstallation&)> change;
        std::string message;
    };
    // An empty message marks the case that must be accepted. The release sequence is tried one
    // above and one below the installed one, so a difference in either direction is refused.
    const std::vector<Case> cases = {
        {"a copy started from another folder", [&](auto& i) { i.running = copy; },
         std::string(verified_application_required)},
        {"the same path spelled with repeated separators",
         [&](auto& i) {
             i.running = fs::path(i.foreground().parent_path().string() + "//" +
                                  i.foreground().filename().string());
         },
         ""},
        {"evidence of a newer release than the custody record",
         [&](auto& i) { i.verified.release_sequence = i.evidence().release_sequence + 1; },
         std::string(custody_policy_stale)},
        {"evidence of an older release",
         [&](auto& i) { i.verified.release_sequence = i.evidence().release_sequence - 1; },
         std::string(custody_policy_stale)},
        {"evidence whose foreground digest changed",
         [&](auto& i) { i.verified.foreground.sha256 = std::string(64, '0'); },
         std::string(custody_policy_stale)},
    };
    for (const Case& c : cases) {
        // Each case changes a copy, so its evidence and running path do not reach the next case.
        // The copy works in the same home, which is why its prompt is counted through install_.
        testing::ProtectedHostInstallation install = install_;
        c.change(install);
        auto signer = protected_signer(install.sources(), session_, true);
        if (c.message.empty()) {
            EXPECT_TRUE(signer) << c.name << ": " << signer.error();
        } else {
            ASSERT_FALSE(signer) << c.name;
            EXPECT_EQ(signer.error(), c.message) << c.name;
        }
    }
    // Only the one accepted case reached a prompt.
    EXPECT_EQ(install_.prompts().size(), 1U);

    auto sources = install_.sources();
    sources.installation.running_executable = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(protected_signer(sources, session_, true).error(), installed_application_unavailable);
    sources = install_.sources();
    // The accepted case left a usable key, so this refusal comes from the identity and not from a
    // missing key.
    sources.installation_identity = []() -> std::expected<std::string, std::string> {
        return std::string("installation-identity-0002");
    };
    EXPECT_FALSE(protected_signer(sources, session_, true));
    fs::remove(record);
    EXPECT_FALSE(protected_signer(install_.sources(), session_, true));
    EXPECT_EQ(install_.prompts().size(), 1U);
}

} // namespace
} // namespace corvanthel::signing_host
