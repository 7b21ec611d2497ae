/*
 * Drives KeychainCustody::execute through key creation, lookup and signing, with an in-memory
 * keychain and a scripted presence prompt. The tests check both the answer and the reasons the
 * prompt recorded, since whether the user was asked matters as much as the resulting state. A key
 * must exist before a signing operation gets as far as asking. The last test stands apart from the
 * fixture and compares approval reasons with the polkit policy files on disk.
 */
#include "corvanthel/protected_p256/keychain_custody.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "scratch_environment.hpp"
#include "scripted_prompt.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace corvanthel::protected_p256 {
namespace {

using platform::PresenceAnswer;

const std::string custody_scope(64, 'd');

// Pairs the operation with a fitting challenge reference: host_sign and assert get a prefixed
// reference and a real digest, while other operations use their own name as the reference and
// leave the digest at its default.
ProtectedRequest custody_request(std::string operation, std::string purpose = "lantrove_host") {
    // operation is copied, not moved, because the comparisons below still read it.
    ProtectedRequest r{
        .purpose = std::move(purpose), .operation = operation, .key_scope = custody_scope};
    if (operation == "host_sign") {
        r.challenge_ref = "psi_123456789";
        r.digest = crypto::sha256(std::string_view("text to sign"));
    } else if (operation == "assert") {
        r.challenge_ref = "pnhc_123456789";
        r.digest = crypto::sha256(std::string_view("assertion"));
    } else {
        r.challenge_ref = operation;
    }
    return r;
}

class Custody : public ::testing::Test {
  protected:
    // Folds success and failure into one state string: an error becomes the answer that
    // failure_answer writes for it, so "ready" and "cancelled" can be compared alike.
    std::string state_of(const ProtectedRequest& r) {
        auto answer = custody_.execute(r);
        return answer ? answer->state : failure_answer(r, answer.error()).state;
    }

    // Members are built in declaration order, so the directory and keychain must stay above the
    // store, and the store and prompt above custody_.
    testing::TempDir dir_;
    std::shared_ptr<platform::Keychain> keychain_ = platform::make_memory_keychain();
    platform::SecureKeyStore store_{keychain_, dir_.path() / "locks"};
    ScriptedPrompt prompt_;
    KeychainCustody custody_{store_, prompt_};
};

TEST_F(Custody, InitializeDescribeAndSign) {
    auto created = custody_.execute(custody_request("initialize"));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->state, "ready");
    EXPECT_EQ(prompt_.reasons,
              std::vector<std::string>{"Create a protected Corvanthel approval key on this Mac"});
    // 98 is a 10-character prefix plus 88 base64 characters: a 65-byte uncompressed point is 21
    // groups of three with two bytes over, hence 22 groups of four ending in a single "=".
    EXPECT_EQ(created->public_key.size(), 98u);
    EXPECT_TRUE(created->public_key.ends_with("=") && !created->public_key.ends_with("=="));
    EXPECT_EQ(created->custody_mechanism, "macos_keychain_access_control_p256");
    EXPECT_EQ(created->user_presence_mechanism, "macos_local_authentication_per_use");
    EXPECT_TRUE(created->signature.empty());

    auto described = custody_.execute(custody_request("describe"));
    auto again = custody_.execute(custody_request("initialize"));
    ASSERT_TRUE(described && again);
    EXPECT_EQ(*described, *created);
    EXPECT_EQ(*again, *created);
    // Neither describing the key nor initializing it again asks the user; the one reason is from
    // the creation.
    EXPECT_EQ(prompt_.reasons.size(), 1u);

    const ProtectedRequest sign = custody_request("host_sign");
    auto signed_answer = custody_.execute(sign);
    ASSERT_TRUE(signed_answer);
    EXPECT_EQ(signed_answer->state, "signed");
    EXPECT_EQ(signed_answer->public_key, created->public_key);
    EXPECT_EQ(prompt_.reasons.back(), "Approve the Lantrove signing request shown in Corvanthel");
    // A 64-byte raw signature takes 86 characters without padding: 21 full groups give 84, the
    // last byte two more.
    ASSERT_EQ(signed_answer->signature.size(), 86u);
    auto raw = encoding::base64_decode(signed_answer->signature, encoding::Base64Alphabet::UrlSafe,
                                       encoding::Padding::Unpadded);
    auto point = encoding::base64_decode(created->public_key.substr(10));
    ASSERT_TRUE(raw && point);
    auto key = crypto::p256_public_key_from_sec1(*point);
    ASSERT_TRUE(key);
    EXPECT_TRUE(crypto::p256_verify_digest(*key, sign.digest, *raw));
    // Each use asks again.
    ASSERT_TRUE(custody_.execute(sign));
    EXPECT_EQ(prompt_.reasons.size(), 3u);
}

TEST_F(Custody, EachPurposeAndScopeHasItsOwnKey) {
    auto host = custody_.execute(custody_request("initialize"));
    auto presence = custody_.execute(custody_request("initialize", "account_service_presence"));
    // Only the scope differs from the first request, so an equal key would mean the scope plays no
    // part in the lookup.
    ProtectedRequest other = custody_request("initialize");
    other.key_scope = std::string(64, 'e');
    auto other_scope = custody_.execute(other);
    ASSERT_TRUE(host && presence && other_scope);
    EXPECT_NE(host->public_key, presence->public_key);
    EXPECT_NE(host->public_key, other_scope->public_key);
    EXPECT_EQ(prompt_.reasons.at(0), "Create a protected Corvanthel approval key on this Mac");
    ASSERT_TRUE(custody_.execute(custody_request("assert", "account_service_presence")));
    EXPECT_EQ(prompt_.reasons.back(), "Approve establishing Corvanthel Lantrove on this Mac");
}

TEST_F(Custody, RefusedApprovalsAndMissingKeys) {
    EXPECT_EQ(state_of(custody_request("describe")), "unavailable");
    EXPECT_EQ(state_of(custody_request("host_sign")), "unavailable");
    // Without a key, signing fails before the prompt, so the user isn't asked to approve something
    // that can't be done.
    EXPECT_TRUE(prompt_.reasons.empty());

    struct Case {
        PresenceAnswer answer;
        std::string state;
    };
    for (const Case& c :
         {Case{PresenceAnswer::Cancelled, "cancelled"}, Case{PresenceAnswer::Locked, "locked"},
          Case{PresenceAnswer::Unavailable, "unavailable"}}) {
        SCOPED_TRACE(c.state);
        // One answer is enough: initialize takes it, and the describe that follows doesn't ask.
        prompt_.answers = {c.answer};
        EXPECT_EQ(state_of(custody_request("initialize")), c.state);
        // A refused creation leaves no key behind.
        EXPECT_EQ(state_of(custody_request("describe")), "unavailable");
    }
    ASSERT_EQ(state_of(custody_request("initialize")), "ready");
    for (const Case& c :
         {Case{PresenceAnswer::Cancelled, "cancelled"}, Case{PresenceAnswer::Locked, "locked"},
          Case{PresenceAnswer::Unavailable, "unavailable"}}) {
        SCOPED_TRACE(c.state);
        prompt_.answers = {c.answer};
        auto answer = custody_.execute(custody_request("host_sign"));
        ASSERT_FALSE(answer);
        auto written = failure_answer(custody_request("host_sign"), answer.error());
        EXPECT_EQ(written.state, c.state);
        EXPECT_EQ(written.purpose, "lantrove_host");
        EXPECT_EQ(written.key_scope, custody_scope);
        EXPECT_TRUE(written.public_key.empty() && written.custody_mechanism.empty() &&
                    written.user_presence_mechanism.empty() && written.signature.empty());
    }
}

TEST_F(Custody, AForeignOrDamagedItemIsNeverUsedOrReplaced) {
    // The tag doesn't depend on the operation, so the one made from describe finds the item that
    // initialize stores.
    const std::string tag = application_tag(custody_request("describe"));
    ASSERT_EQ(state_of(custody_request("initialize")), "ready");
    auto genuine = keychain_->get(platform::secure_key_label, tag);
    ASSERT_TRUE(genuine);
    std::vector<std::uint8_t> damaged(genuine->span().begin(), genuine->span().end());
    // Flipping one bit keeps the length right, so this item can only be told apart by its content;
    // short_item differs in length too.
    damaged.back() ^= 1;
    std::vector<std::uint8_t> short_item(damaged.begin(), damaged.end() - 1);
    for (const std::vector<std::uint8_t>& planted :
         {damaged, short_item, std::vector<std::uint8_t>{'k', 'e', 'y'}}) {
        ASSERT_TRUE(keychain_->set(platform::secure_key_label, tag, planted));
        // Drops reasons left from the creation, so the check below covers just these three
        // operations.
        prompt_.reasons.clear();
        for (const char* operation : {"describe", "initialize", "host_sign"}) {
            EXPECT_EQ(state_of(custody_request(operation)), "unavailable") << operation;
        }
        EXPECT_TRUE(prompt_.reasons.empty());
        auto kept = keychain_->get(platform::secure_key_label, tag);
        ASSERT_TRUE(kept);
        // initialize must not overwrite an item it can't use, so the planted bytes have to be
        // unchanged.
        EXPECT_TRUE(std::ranges::equal(kept->span(), planted));
    }
}

// polkit shows only an action's own message: each operation's reason must be
// the message of an action of its own, in a file setup installs.
TEST(PolkitActions, EachReasonIsTheMessageOfItsOwnInstalledAction) {
    std::set<std::string_view> actions;
    for (const std::string_view operation :
         {"initialize", "enroll", "assert", "host_activate", "host_sign"}) {
        SCOPED_TRACE(operation);
        const std::string_view reason = approval_reason(operation);
        const std::string_view action = platform::presence_polkit_action(reason);
        actions.insert(action);
        // A file that can't be opened leaves the text empty, so both searches below fail the test.
        std::ifstream in(std::string(CORVANTHEL_POLKIT_ACTIONS) + "/" + std::string(action) +
                         ".policy");
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("<action id=\"" + std::string(action) + "\">"),
                  std::string::npos);
        EXPECT_NE(text.str().find("<message>" + std::string(reason) + "</message>"),
                  std::string::npos);
    }
    // Five operations must give five names; two sharing an action would leave the set smaller.
    EXPECT_EQ(actions.size(), 5u);
}

} // namespace
} // namespace corvanthel::protected_p256
