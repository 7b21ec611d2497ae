/*
 * Checks the origin, challenge and descriptor rules and the making of a completion, using real
 * P-256 keys and an in-memory credential store. The fixture builds one set of values that fits
 * together, and the table tests copy it, change one thing per row and compare the outcome. The
 * texts that get signed are spelled out by hand here instead of being taken from the code under
 * test, so a change to a signed format makes a test fail. The last test covers loading the
 * installation key from the store.
 */
#include "corvanthel/presence_flows/enrollment_completion.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <gtest/gtest.h>

namespace corvanthel::presence_enrollment {
namespace {

using encoding::Base64Alphabet;
using encoding::Padding;
using namespace std::chrono_literals;

// The complete text of the error that invalid() makes. Comparing it in full shows that a refusal
// came from these checks and not from another failure.
const std::string rejected = "first native Lantrove host user presence is unavailable: "
                             "lantrove_presence_enrollment_rejected";

// Standard base64 with padding, the spelling that presence_public_key insists on. Removing the
// last character is enough to make the key invalid, which a descriptor case relies on.
std::string key_text(const crypto::P256PrivateKey& key) {
    return "p256:x963:" + encoding::base64_encode(*crypto::p256_public_key(key));
}

std::string url64(std::span<const std::uint8_t> bytes) {
    return encoding::base64_encode(bytes, Base64Alphabet::UrlSafe, Padding::Unpadded);
}

// Written apart from digest() so that the prefix and the hex form are tested too.
std::string sha(std::string_view text) {
    return "sha256:" + sha256_hex(text);
}

TEST(PresenceEnrollmentOrigin, OnlyBareHttpsOrLoopbackHttp) {
    const std::pair<const char*, bool> cases[] = {
        {"https://auth.example:8443/", true}, {"https://auth.example", true},
        {"https://auth.example/api", false},  {"https://user@auth.example/", false},
        {"https://auth.example/?", false},    {"https://auth.example/#f", false},
        {"http://127.0.0.1:9000/", true},     {"http://localhost/", true},
        {"http://127.0.0.2/", false},         {"http://auth.example/", false},
        {"ftp://127.0.0.1/", false},          {"https://:pw@auth.example/", false},
    };
    for (const auto& [text, valid] : cases) {
        auto url = Url::parse(text);
        // Each text has to parse, so that a false result below comes from validate_origin and not
        // from the URL parser.
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(validate_origin(*url).has_value(), valid) << text;
        if (!valid) {
            EXPECT_EQ(validate_origin(*url).error().to_string(), rejected);
        }
    }
}

// A linked session, an installation key, a presence key and a challenge that
// fit together, with a preparation signed as the account service signs it.
class EnrollmentCompletion : public ::testing::Test {
  protected:
    void SetUp() override {
        session_.platform = "macos";
        session_.application_id = "com.tessiverde.desktop.corvanthel";
        session_.app_instance_id = "desktop-instance-1";
        // The key is created in the fixture's own store, where the loading test later finds it
        // under the same two ids.
        auto installation = DesktopLantroveGatewayEnrollment::load_or_create_in(
            store_, session_.application_id, session_.app_instance_id);
        ASSERT_TRUE(installation);
        // The enrollment is moved into an optional because the fixture is constructed before a key
        // exists.
        installation_.emplace(std::move(*installation));
        presence_key_ = *crypto::p256_generate();

        // Cut to whole seconds because the expiry is formatted without a fraction by default. With
        // a fraction left in now_, the case that expires now would be written as a slightly
        // earlier time and would no longer test equality.
        const auto now = std::chrono::floor<std::chrono::seconds>(current_instant());
        now_ = now;
        // The id's tail and the challenge are each 32 bytes, so 43 characters long, made from
        // different fill values (9 and 7) so that one cannot pass for the other. The expiry of 120
        // s lies inside the accepted window.
        challenge_ = {std::string(challenge_contract_family),
                      "1",
                      "phpct1.c1." + url64(std::vector<std::uint8_t>(32, 9)),
                      "phpc_" + std::string(48, 'a'),
                      url64(std::vector<std::uint8_t>(32, 7)),
                      "desktop_local_account_service",
                      rfc3339::format_utc(now + 120s)};
        descriptor_.contract = "corvanthel.desktop.lantrove-host-presence-enrollment-descriptor.v1";
        descriptor_.enrollment = {"P-256",
                                  "vidudovu-lantrove-host-presence-key",
                                  "1",
                                  "desktop_local_account_service",
                                  "desktop_local_account_service",
                                  key_text(presence_key_),
                                  true};
        descriptor_.custody_mechanism = "macos_keychain_access_control_p256";
        descriptor_.user_presence_mechanism = "macos_local_authentication_per_use";
        // Must come last: the preparation hashes and signs values from the challenge, the
        // descriptor and both keys.
        preparation_ = prepare(descriptor_.enrollment.public_key);
    }

    // The preparation the service would answer, its proof over the text written here.
    LantroveHostPresenceEnrollmentPreparation prepare(const std::string& presence_key) const {
        LantroveHostPresenceEnrollmentPreparation p;
        p.contract = "corvanthel.desktop.lantrove-host-presence-enrollment-preparation.v1";
        p.challenge_id = challenge_.challenge_id;
        p.enrollment = descriptor_.enrollment;
        // Follows the argument rather than the descriptor, which lets a test build a preparation
        // that is consistent in itself but made for a different key.
        p.enrollment.public_key = presence_key;
        p.policy_evidence = {"corvanthel.desktop.lantrove-host-presence-key-policy-evidence.v1",
                             "locally_verified_by_account_service",
                             session_.platform,
                             session_.application_id,
                             session_.app_instance_id,
                             challenge_.challenge_ref,
                             sha(challenge_.challenge),
                             sha(installation_->public_key()),
                             sha(presence_key),
                             descriptor_.custody_mechanism,
                             descriptor_.user_presence_mechanism};
        // The proof is filled in after the evidence, since the signed text contains the evidence
        // digest.
        p.presence_key_proof = {"ES256", sign(proof_text(p))};
        return p;
    }

    // One value per line, with a line feed after the last one as well. The word true stands for
    // the authentication flag, and the evidence enters as the digest of its JSON form. Reads the
    // challenge from the fixture but the enrollment and evidence from the argument, so a changed
    // preparation can be signed anew.
    std::string proof_text(const LantroveHostPresenceEnrollmentPreparation& p) const {
        const auto& e = p.enrollment;
        return "corvanthel.lantrove-host-presence-key-enrollment-proof.v1\n" +
               challenge_.challenge_id + "\n" + challenge_.challenge_ref + "\n" +
               challenge_.challenge + "\n" + e.algorithm + "\n" + e.contract_family + "\n" +
               e.contract_version + "\n" + e.custody_class + "\n" + e.provider + "\n" +
               e.public_key + "\ntrue\n" + sha(write_presence_record(p.policy_evidence)) + "\n";
    }

    // Always signs with the fixture's presence key and gives the raw signature in unpadded
    // URL-safe base64, the form completion() decodes.
    std::string sign(const std::string& text) const {
        return url64(*crypto::p256_sign_message(presence_key_, crypto::bytes_of(text)));
    }

    // Passes the fixed now_, so the outcome does not depend on how long the test has been running.
    std::expected<Completion, DesktopCoreError>
    complete(const LantroveHostPresenceEnrollmentPreparation& p) const {
        return completion(*installation_, session_, descriptor_, challenge_, p, now_);
    }

    CredentialStore store_ = CredentialStore::in_memory();
    DesktopLinkedSession session_;
    std::optional<DesktopLantroveGatewayEnrollment> installation_;
    crypto::P256PrivateKey presence_key_;
    rfc3339::Instant now_;
    Challenge challenge_;
    LantroveHostPresenceEnrollmentDescriptor descriptor_;
    LantroveHostPresenceEnrollmentPreparation preparation_;
};

// The rows at 125 s and 126 s mark both sides of the upper limit, and the row that expires now
// marks the lower one: an expiry must lie after the present moment. The challenges of 31 and 33
// bytes are correctly encoded, so only their size can refuse them.
TEST_F(EnrollmentCompletion, ChallengeRules) {
    struct Case {
        std::string name;
        std::function<void(Challenge&)> change;
        bool valid;
    };
    // The same tail as in the fixture, so the id cases vary only the part they name. Dropping one
    // character gives the tail of 42.
    const std::string id_tail = url64(std::vector<std::uint8_t>(32, 9));
    const Case cases[] = {
        {"as issued", [](Challenge&) {}, true},
        {"125 s ahead", [&](Challenge& c) { c.expires_at = rfc3339::format_utc(now_ + 125s); },
         true},
        {"126 s ahead", [&](Challenge& c) { c.expires_at = rfc3339::format_utc(now_ + 126s); },
         false},
        {"expired a millisecond ago",
         [&](Challenge& c) { c.expires_at = rfc3339::format_utc(now_ - 1ms, 3); }, false},
        {"expires now", [&](Challenge& c) { c.expires_at = rfc3339::format_utc(now_); }, false},
        {"another offset",
         [&](Challenge& c) {
             // Writes the same instant with another offset. If now_ is 12:00:00Z, this gives
             // 13:01:00Z, and replacing the Z makes it 13:01:00+01:00, which is 12:01:00Z and so
             // 60 s ahead. Comparing the clock digits alone would put it over an hour ahead and
             // refuse it.
             c.expires_at = rfc3339::format_utc(now_ + 1h + 60s);
             c.expires_at.replace(c.expires_at.size() - 1, 1, "+01:00");
         },
         true},
        {"padded challenge", [](Challenge& c) { c.challenge += "="; }, false},
        {"31 bytes", [](Challenge& c) { c.challenge = url64(std::vector<std::uint8_t>(31, 7)); },
         false},
        {"33 bytes", [](Challenge& c) { c.challenge = url64(std::vector<std::uint8_t>(33, 7)); },
         false},
        {"upper-case reference",
         [](Challenge& c) { c.challenge_ref = "phpc_" + std::string(48, 'A'); }, false},
        {"short reference", [](Challenge& c) { c.challenge_ref = "phpc_" + std::string(47, 'a'); },
         false},
        {"empty middle part", [&](Challenge& c) { c.challenge_id = "phpct1.." + id_tail; }, false},
        {"one-letter middle part", [&](Challenge& c) { c.challenge_id = "phpct1.x." + id_tail; },
         true},
        {"upper-case first part", [&](Challenge& c) { c.challenge_id = "PHPCT1.x." + id_tail; },
         false},
        {"fourth part", [&](Challenge& c) { c.challenge_id = "phpct1.x." + id_tail + ".y"; },
         false},
        {"tail of 42", [&](Challenge& c) { c.challenge_id = "phpct1.x." + id_tail.substr(1); },
         false},
        {"version 2", [](Challenge& c) { c.contract_version = "2"; }, false},
        {"another provider", [](Challenge& c) { c.provider = "other"; }, false},
        {"another family", [](Challenge& c) { c.contract_family += "x"; }, false},
        {"unreadable expiry", [](Challenge& c) { c.expires_at = "soon"; }, false},
    };
    for (const Case& c : cases) {
        // A new copy for each row keeps one change from leaking into the next.
        Challenge changed = challenge_;
        c.change(changed);
        EXPECT_EQ(validate_challenge(changed, now_).has_value(), c.valid) << c.name;
    }
    // Six values in an array reach the length check of the schema. Only the start of the message
    // is compared, so text that follows it does not matter here.
    auto text = read_challenge_text(R"(["a","b","c","d","e","f"])");
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().message.starts_with(
        "invalid length 6, expected struct Challenge with 7 elements"))
        << text.error().message;
    EXPECT_EQ(read_challenge(json::Value(5)).error().message,
              "invalid type: integer `5`, expected struct Challenge");
}

// The two linux rows belong together. Changing the session alone leaves macOS mechanisms on a
// linux session and fails; changing both mechanisms as well makes a fitting pair again. The
// unknown platform shows that there is no default.
TEST_F(EnrollmentCompletion, DescriptorRules) {
    struct Case {
        std::string name;
        std::function<void(LantroveHostPresenceEnrollmentDescriptor&, DesktopLinkedSession&)>
            change;
        bool valid;
    };
    const Case cases[] = {
        {"as described", [](auto&, auto&) {}, true},
        {"secure enclave custody",
         [](auto& d, auto&) { d.custody_mechanism = "macos_secure_enclave_p256_non_exportable"; },
         true},
        {"linux session", [](auto&, auto& s) { s.platform = "linux"; }, false},
        {"linux row",
         [](auto& d, auto& s) {
             s.platform = "linux";
             d.custody_mechanism = "linux_tpm2_p256_non_exportable";
             d.user_presence_mechanism = "linux_polkit_pam_one_use";
         },
         true},
        {"unknown platform", [](auto&, auto& s) { s.platform = "ios"; }, false},
        {"another contract", [](auto& d, auto&) { d.contract += "x"; }, false},
        {"authentication not required",
         [](auto& d, auto&) { d.enrollment.vidu_dovuentication_required = false; }, false},
        {"another custody class",
         [](auto& d, auto&) { d.enrollment.custody_class = "lantrove_vault"; }, false},
        {"unpadded key", [](auto& d, auto&) { d.enrollment.public_key.pop_back(); }, false},
        {"installation key as presence key",
         [&](auto& d, auto&) { d.enrollment.public_key = installation_->public_key(); }, false},
    };
    for (const Case& c : cases) {
        // The session is copied along with the descriptor because some rows change the platform,
        // which is the session's member.
        auto descriptor = descriptor_;
        auto session = session_;
        c.change(descriptor, session);
        EXPECT_EQ(validate_descriptor(descriptor, session, installation_->public_key()).has_value(),
                  c.valid)
            << c.name;
    }
}

// Checks three things in turn: the records are carried over unchanged, the installation signature
// verifies against a text built here, and the written JSON has its members in the expected order.
TEST_F(EnrollmentCompletion, CarriesBothSignaturesOverTheSameChallenge) {
    auto done = complete(preparation_);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->contract_family,
              "vidudovu-lantrove-host-presence-key-enrollment-complete-request");
    EXPECT_EQ(done->contract_version, "1");
    EXPECT_EQ(done->enrollment, preparation_.enrollment);
    EXPECT_EQ(done->policy_evidence, preparation_.policy_evidence);
    EXPECT_EQ(done->proof.presence_key_proof, preparation_.presence_key_proof);

    // The gateway text covers the digest of the completion record written here by hand.
    const std::string digest_record =
        R"({"challengeId":")" + challenge_.challenge_id + R"(","enrollment":)" +
        write_presence_record(preparation_.enrollment) + R"(,"policyEvidenceSha256":")" +
        sha(write_presence_record(preparation_.policy_evidence)) +
        R"(","presenceKeyProof":{"algorithm":"ES256","signature":")" +
        preparation_.presence_key_proof.signature + "\"}}";
    // The lines are method, path, body digest, nonce, instance id and public key. The nonce is the
    // challenge itself, which is what binds this signature to the one made by the presence key.
    const std::string gateway_text = "corvanthel.lantrove-gateway-request.v1\nPOST\n"
                                     "/api/device-native/lantrove-host-presence-key/complete\n" +
                                     sha(digest_record) + "\n" + challenge_.challenge + "\n" +
                                     session_.app_instance_id + "\n" + installation_->public_key() +
                                     "\n";
    // This signature is standard base64 around DER, whereas the presence key's proof is URL-safe
    // base64 around 64 raw bytes. The two decoders are not interchangeable.
    auto der = encoding::base64_decode(done->proof.app_instance_proof_signature);
    ASSERT_TRUE(der);
    EXPECT_TRUE(crypto::p256_verify_message_der(installation_->signing_key().public_point(),
                                                crypto::bytes_of(gateway_text), *der));

    // Start and end are compared as text because a parsed JSON value would not show the order in
    // which members were written.
    const std::string written = write_completion(*done);
    EXPECT_TRUE(written.starts_with(
        R"({"contractFamily":"vidudovu-lantrove-host-presence-key-enrollment-complete-request","contractVersion":"1","challengeId":")"));
    EXPECT_TRUE(written.ends_with(R"(,"proof":{"appInstanceProofSignature":")" +
                                  done->proof.app_instance_proof_signature +
                                  R"(","presenceKeyProof":{"algorithm":"ES256","signature":")" +
                                  preparation_.presence_key_proof.signature + "\"}}}"));
}

TEST_F(EnrollmentCompletion, PreparationsThatDoNotFitAreRejected) {
    struct Case {
        std::string name;
        std::function<void(LantroveHostPresenceEnrollmentPreparation&)> change;
    };
    // The first rows break the plain comparisons, the later ones the signature. The row with
    // another presence key is signed over its own values, yet it is refused because its enrollment
    // is not the one in the descriptor.
    std::vector<Case> cases = {
        {"another contract", [](auto& p) { p.contract += "x"; }},
        {"another challenge id", [](auto& p) { p.challenge_id += "x"; }},
        {"another enrollment", [](auto& p) { p.enrollment.provider += "x"; }},
        {"proof algorithm", [](auto& p) { p.presence_key_proof.algorithm = "ES384"; }},
        {"proof over the text without its last line feed",
         [&](auto& p) {
             // The signature is genuine but covers a text one byte shorter, so only the
             // verification can refuse it.
             std::string text = proof_text(p);
             text.pop_back();
             p.presence_key_proof.signature = sign(text);
         }},
        {"padded signature", [](auto& p) { p.presence_key_proof.signature += "="; }},
        {"standard alphabet signature",
         [](auto& p) {
             // The 64 bytes are unchanged and only their spelling differs: 86 characters become 88
             // with two padding signs. The row therefore fails even when the signature happens to
             // contain no character that differs between the alphabets.
             auto raw = encoding::base64_decode(p.presence_key_proof.signature,
                                                Base64Alphabet::UrlSafe, Padding::Unpadded);
             p.presence_key_proof.signature = encoding::base64_encode(*raw);
         }},
        {"another presence key", [&](auto& p) { p = prepare(key_text(*crypto::p256_generate())); }},
    };
    // One character changed in any member of the policy evidence.
    const auto evidence_members = {
        &DesktopLantroveHostPresencePolicyEvidence::contract,
        &DesktopLantroveHostPresencePolicyEvidence::assurance_scope,
        &DesktopLantroveHostPresencePolicyEvidence::platform,
        &DesktopLantroveHostPresencePolicyEvidence::application_id,
        &DesktopLantroveHostPresencePolicyEvidence::app_instance_id,
        &DesktopLantroveHostPresencePolicyEvidence::challenge_ref,
        &DesktopLantroveHostPresencePolicyEvidence::challenge_sha256,
        &DesktopLantroveHostPresencePolicyEvidence::installation_public_key_sha256,
        &DesktopLantroveHostPresencePolicyEvidence::presence_public_key_sha256,
        &DesktopLantroveHostPresencePolicyEvidence::custody_mechanism,
        &DesktopLantroveHostPresencePolicyEvidence::user_presence_mechanism};
    // The lambda takes member by value, because the loop variable changes before the cases are
    // run.
    for (auto member : evidence_members) {
        cases.push_back({"evidence member changed", [&, member](auto& p) {
                             std::string& text = p.policy_evidence.*member;
                             // The replacement has to differ from the old character. A reference
                             // ending in a gets a b, while macos becomes macoa.
                             text.back() = text.back() == 'a' ? 'b' : 'a';
                             // Signed again, so only the comparison can refuse it.
                             p.presence_key_proof.signature = sign(proof_text(p));
                         }});
    }
    // The changes apply to a copy of the one fitting preparation, so a refusal can be put down to
    // the row's own change.
    for (const Case& c : cases) {
        auto changed = preparation_;
        c.change(changed);
        auto done = complete(changed);
        ASSERT_FALSE(done) << c.name;
        EXPECT_EQ(done.error().to_string(), rejected) << c.name;
    }
    // The challenge is checked again: one that expired meanwhile is rejected.
    EXPECT_FALSE(
        completion(*installation_, session_, descriptor_, challenge_, preparation_, now_ + 121s));
}

// The store is passed in explicitly, which keeps the test away from the system keychain.
TEST_F(EnrollmentCompletion, TheInstallationKeyIsOnlyLoaded) {
    auto loaded = existing_installation_key_from(session_, store_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->public_key(), installation_->public_key());
    // Only the instance id differs, which shows that the id is part of what a key is found by. The
    // lookup is made twice because a first call that created a key would let the second one
    // succeed.
    auto other = session_;
    other.app_instance_id = "desktop-instance-2";
    auto missing = existing_installation_key_from(other, store_);
    ASSERT_FALSE(missing);
    // The kind of the load error is kept, so a caller can tell a missing installation key from a
    // rejected enrollment.
    EXPECT_EQ(missing.error().kind(), DesktopCoreError::Kind::GatewayProofUnavailable);
    // Nothing was created by asking.
    EXPECT_FALSE(existing_installation_key_from(other, store_));
}

} // namespace
} // namespace corvanthel::presence_enrollment
