/*
 * Exercises two checks on an actor's account sync assertion: one for its form and time window
 * against a given clock, one for its signature against a map of trusted public keys. The fixture
 * builds a well-formed assertion and signs it with a fresh key pair; the refusal tests copy it,
 * spoil one thing in the copy and expect that alone to decide the result. The form check gets no
 * keys and the signature check gets no clock, so each test deals with one of them at a time.
 */
#include "corvanthel/account_service/accounts/actor_sync_checks.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <gtest/gtest.h>

namespace corvanthel::account_service {
namespace {

// The parse result is dereferenced without a check, so pass only literals that are valid
// timestamps.
rfc3339::Instant at(std::string_view text) {
    return rfc3339::parse(text)->instant;
}

class ActorSyncChecks : public ::testing::Test {
  protected:
    void SetUp() override {
        keys["actor-key-1"] = keypair.public_key();
        assertion.contract = std::string(actor_sync_contract);
        assertion.assertion_id = "assert-1";
        assertion.actor_runtime_id = "runtime-1";
        assertion.actor_trust_key_id = "actor-key-1";
        assertion.revision = 1;
        assertion.issued_at = "2030-01-01T00:00:00Z";
        assertion.expires_at = "2030-01-01T00:05:00Z";
        assertion.record.contract = "corvanthel.device-account.registry-record.v3";
        assertion.record.device_account_id = "acct";
        assertion.record.display.label = "L";
        sign();
    }

    // Run this after the last field is set: the payload is built from the assertion as it stands,
    // and a later change to a signed field such as the revision no longer matches. The text has
    // the form "Ed25519:<key id>:<base64>", and SignatureRefusals relies on that prefix to cut out
    // the base64 part.
    void sign() {
        const std::string message = actor_account_sync_payload(assertion);
        auto signature = crypto::ed25519_sign(
            keypair,
            std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
        assertion.actor_signature =
            "Ed25519:" + assertion.actor_trust_key_id + ":" +
            encoding::base64_encode(std::span<const std::uint8_t>(signature));
    }

    // A new key pair is made for every test, so the signature text differs from run to run and no
    // case may count on particular characters in it.
    crypto::Ed25519KeyPair keypair = *crypto::ed25519_generate();
    ActorTrustKeys keys;
    ActorAccountSyncAssertion assertion;
};

TEST_F(ActorSyncChecks, ValidAssertionPasses) {
    const auto clock = at("2030-01-01T00:00:10Z");
    EXPECT_TRUE(check_actor_sync_form(assertion, clock));
    EXPECT_TRUE(check_actor_sync_signature(assertion, keys));
}

TEST_F(ActorSyncChecks, FormAndWindowRefusals) {
    // The clock equals the issue time set in SetUp, so the offsets in the cases can be read off
    // directly: 00:00:30 is 30 s ahead and passes, 00:00:31 is refused.
    const auto clock = at("2030-01-01T00:00:00Z");
    struct Case {
        const char* name;
        void (*change)(ActorAccountSyncAssertion&);
        bool ok;
    };
    const std::vector<Case> cases = {
        {"revision 0", [](auto& a) { a.revision = 0; }, false},
        {"contract", [](auto& a) { a.contract += "x"; }, false},
        {"assertion id", [](auto& a) { a.assertion_id = "-a"; }, false},
        {"signature of 513 bytes", [](auto& a) { a.actor_signature = std::string(513, 'A'); },
         false},
        {"issued 30 s ahead", [](auto& a) { a.issued_at = "2030-01-01T00:00:30Z"; }, true},
        {"issued 31 s ahead",
         [](auto& a) {
             // The window from 00:00:31 to 00:01:00 is only 29 s long and still open, so the
             // distance from the clock is the one reason left for a refusal.
             a.issued_at = "2030-01-01T00:00:31Z";
             a.expires_at = "2030-01-01T00:01:00Z";
         },
         false},
        {"expires now",
         [](auto& a) {
             // The issue time moves back as well, which keeps a proper window of 60 s. The expiry
             // then equals the clock, and that instant already counts as expired.
             a.issued_at = "2029-12-31T23:59:00Z";
             a.expires_at = "2030-01-01T00:00:00Z";
         },
         false},
        {"301 s long", [](auto& a) { a.expires_at = "2030-01-01T00:05:01Z"; }, false},
        {"same instants with offsets", [](auto& a) { a.expires_at = "2030-01-01T02:05:00+02:00"; },
         true},
        {"bad timestamp", [](auto& a) { a.issued_at = "now"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto copy = assertion;
        c.change(copy);
        auto result = check_actor_sync_form(copy, clock);
        EXPECT_EQ(result.has_value(), c.ok);
        if (!result) {
            EXPECT_EQ(ipc_error_code(result.error()), "invalid_actor_sync");
        }
    }
}

TEST_F(ActorSyncChecks, SignatureRefusals) {
    const std::string good = assertion.actor_signature;
    const std::string body = good.substr(std::string("Ed25519:actor-key-1:").size());
    // Swaps in the URL alphabet. A random signature may hold neither '+' nor '/', in which case
    // both texts are equal and the table below uses an invalid body instead.
    auto url_safe = body;
    for (char& c : url_safe) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    // A 64-byte signature takes 88 base64 characters ending in "==", so cutting two removes the
    // padding and nothing else. The flipped byte case replaces the first character with a
    // different one, 'A' becoming 'B' and anything else 'A'.
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"lower-case prefix", "ed25519:actor-key-1:" + body},
        {"other key id in text", "Ed25519:actor-key-2:" + body},
        {"padding removed", "Ed25519:actor-key-1:" + body.substr(0, body.size() - 2)},
        {"url-safe alphabet", url_safe == body ? std::string("Ed25519:actor-key-1:!")
                                               : "Ed25519:actor-key-1:" + url_safe},
        {"flipped byte",
         "Ed25519:actor-key-1:" + std::string(1, body[0] == 'A' ? 'B' : 'A') + body.substr(1)},
    };
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        auto copy = assertion;
        copy.actor_signature = text;
        EXPECT_FALSE(check_actor_sync_signature(copy, keys));
    }
    // Only the key id field changes here; the signature text still names actor-key-1. The map has
    // no entry for actor-key-2.
    auto unknown = assertion;
    unknown.actor_trust_key_id = "actor-key-2";
    EXPECT_FALSE(check_actor_sync_signature(unknown, keys));
    // The signature itself is untouched, but it was made over revision 1.
    auto changed = assertion;
    changed.revision = 2;
    EXPECT_FALSE(check_actor_sync_signature(changed, keys));
}

} // namespace
} // namespace corvanthel::account_service
