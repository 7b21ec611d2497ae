/*
 * Checks how an installed session credential is built, written as JSON, decoded and loaded from a
 * credential store. Building checks token, attestation and session against a given time; decode
 * checks the record's shape and its token. The parameterised tests store serialized credentials
 * under an account name derived from the instance id, then load them to exercise the instance,
 * signer, expiry and service checks. InvalidStoredSession stands for a damaged or foreign record,
 * ActorAccountRequired for one that is absent or expired.
 */
#include "corvanthel/linked_session/session_credential.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/platform/keychain.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <unistd.h>

#include "linked_session_fixture.hpp"
#include "scratch_environment.hpp"

namespace corvanthel {
namespace {

namespace fs = std::filesystem;
using json::Value;
using Kind = DesktopCoreError::Kind;
using test::attestation_for;
using test::test_now;
using test::test_token;
using test::valid_session;
using test::verified_identity;

using corvanthel::testing::TempDir;

Value credential_json(Value token = test_token()) {
    return Value{{"contract", "corvanthel.desktop.installed-session-credential.v2"},
                 {"accessToken", std::move(token)},
                 {"session", test::valid_session_json()}};
}

// The fatal assertion comes first because error() has a meaning only on a failed result. It leaves
// just this helper, so the calling test goes on after a failure here.
void expect_kind(const auto& result, Kind kind) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), kind);
}

TEST(SessionCredential, AccountName) {
    EXPECT_EQ(linked_session_account("abc"), "vidudovu-actor-bootstrap-session-v2:abc");
}

// One argument is spoiled at a time, so a refusal points at that argument. The attestation may be
// left out, but when given it must belong to the same token.
TEST(SessionCredential, NewWithRoutingChecksEverything) {
    const std::string token = test_token();
    EXPECT_TRUE(DesktopInstalledSessionCredential::new_with_routing(token, std::nullopt,
                                                                    valid_session(), test_now()));
    EXPECT_TRUE(DesktopInstalledSessionCredential::new_with_routing(token, attestation_for(token),
                                                                    valid_session(), test_now()));
    expect_kind(DesktopInstalledSessionCredential::new_with_routing("short", std::nullopt,
                                                                    valid_session(), test_now()),
                Kind::InvalidStoredSession);
    expect_kind(DesktopInstalledSessionCredential::new_with_routing(
                    token, attestation_for(std::string(40, 'x')), valid_session(), test_now()),
                Kind::InvalidStoredSession);
    DesktopLinkedSession malformed = valid_session();
    malformed.runtime_families.clear();
    expect_kind(DesktopInstalledSessionCredential::new_with_routing(token, std::nullopt, malformed,
                                                                    test_now()),
                Kind::InvalidStoredSession);
    // This expiry counts as past at test_now(). The session is otherwise sound, so the kind is the
    // one also given when nothing is stored, not InvalidStoredSession.
    DesktopLinkedSession expired = valid_session();
    expired.expires_at = "2026-05-31T23:59:59Z";
    expect_kind(DesktopInstalledSessionCredential::new_with_routing(token, std::nullopt, expired,
                                                                    test_now()),
                Kind::ActorAccountRequired);
}

TEST(SessionCredential, SerializesCompactInRecordOrder) {
    const std::string token = test_token();
    auto plain = DesktopInstalledSessionCredential::new_with_routing(token, std::nullopt,
                                                                     valid_session(), test_now());
    ASSERT_TRUE(plain);
    auto text = plain->serialize();
    ASSERT_TRUE(text);
    // The expected text is assembled from raw pieces, which pins the exact bytes: no white space,
    // and contract, accessToken, session in that order. Splicing in the token unescaped works
    // because it has no character that JSON would escape.
    EXPECT_EQ(text->view(), R"({"contract":"corvanthel.desktop.installed-session-credential.v2",)"
                            R"("accessToken":")" +
                                token + R"(","session":)" + *valid_session().body() + "}");

    const std::string attestation = attestation_for(token);
    auto routed = DesktopInstalledSessionCredential::new_with_routing(token, attestation,
                                                                      valid_session(), test_now());
    ASSERT_TRUE(routed);
    auto routed_text = routed->serialize();
    ASSERT_TRUE(routed_text);
    // An order-keeping parse lets the loop see the keys as they were written. The expected order
    // is not alphabetical (contract stands before accessToken), so a parser that sorts keys would
    // not do here.
    auto ordered = json::parse_ordered(routed_text->view());
    ASSERT_TRUE(ordered);
    std::vector<std::string> keys;
    for (auto it = ordered->begin(); it != ordered->end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"contract", "accessToken", "routingAttestation",
                                              "session"}));
    EXPECT_EQ((*ordered)["routingAttestation"], attestation);
}

// The attestation must come back byte for byte. Its bearerSha256 is the lower-case hex SHA-256 of
// the token, which ties the two together. Building accepts the odd layout, so the pairing check
// does not depend on spacing or member order.
TEST(SessionCredential, RoundTripKeepsAttestationBytes) {
    const std::string token = test_token();
    // Spacing and member order that a re-encoding would change.
    const std::string attestation = R"({ "claims" : {"bearerSha256":")" +
                                    encoding::hex_encode_lower(crypto::sha256(token)) +
                                    R"("}, "version":"corvanthel-native-session-route-v1" })";
    auto built = DesktopInstalledSessionCredential::new_with_routing(token, attestation,
                                                                     valid_session(), test_now());
    ASSERT_TRUE(built);
    auto text = built->serialize();
    ASSERT_TRUE(text);
    auto back = DesktopInstalledSessionCredential::decode(text->view());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->access_token(), token);
    EXPECT_EQ(back->routing_attestation(), std::optional<std::string_view>(attestation));
    EXPECT_EQ(back->session(), valid_session());
}

// An absent attestation must stay absent. Writing it back as null would produce a record that
// decode refuses, as the null attestation row in the next test shows.
TEST(SessionCredential, DecodeWithoutAttestationWritesNoneBack) {
    auto decoded = DesktopInstalledSessionCredential::decode(credential_json().dump());
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->routing_attestation());
    auto text = decoded->serialize();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->view().find("routingAttestation"), std::string_view::npos);
}

TEST(SessionCredential, DecodeRefusals) {
    const std::string token = test_token();
    struct Case {
        const char* name;
        std::string text;
        bool passes;
    };
    auto with = [](Value v, const char* key, Value member) {
        v[key] = std::move(member);
        return v.dump();
    };
    auto without = [](Value v, const char* key) {
        v.erase(key);
        return v.dump();
    };
    std::string repeated = credential_json().dump();
    // A JSON object value holds a key once, so a duplicate has to be spliced into the text.
    // Position 1 is just after the opening brace, which puts the extra contract ahead of the
    // original members.
    repeated.insert(1, R"("contract":"x",)");
    std::string repeated_nested = credential_json().dump();
    // The searched text "session":{ is 11 characters long, so adding 11 lands just after the brace
    // of the nested object. The search relies on dump() writing no space around the colon.
    repeated_nested.insert(repeated_nested.find(R"("session":{)") + 11, R"("deviceId":"x",)");
    // Limits are tested from both sides: tokens of 32 and 16384 characters pass, 31 and 16385
    // fail. The plus and slash rows have 33 characters, so the character decides and not the
    // length. White space around the record is allowed, but a second value after it is not. The
    // session contract row keeps a session record from being taken for a credential.
    const Case cases[] = {
        {"valid", credential_json().dump(), true},
        {"surrounding white space", "\n " + credential_json().dump() + " \t", true},
        {"valid attestation", with(credential_json(), "routingAttestation", attestation_for(token)),
         true},
        {"token of 32", credential_json(std::string(32, 'a')).dump(), true},
        {"token of 16384", credential_json(std::string(16384, 'a')).dump(), true},
        {"token of 31", credential_json(std::string(31, 'a')).dump(), false},
        {"token of 16385", credential_json(std::string(16385, 'a')).dump(), false},
        {"token with plus", credential_json(std::string(32, 'a') + "+").dump(), false},
        {"token with slash", credential_json(std::string(32, 'a') + "/").dump(), false},
        {"session contract",
         with(credential_json(), "contract", "corvanthel.desktop.linked-actor-session.v2"), false},
        {"null attestation", with(credential_json(), "routingAttestation", nullptr), false},
        {"unpaired attestation",
         with(credential_json(), "routingAttestation", attestation_for(std::string(40, 'z'))),
         false},
        {"unknown member", with(credential_json(), "note", "x"), false},
        {"missing session", without(credential_json(), "session"), false},
        {"missing token", without(credential_json(), "accessToken"), false},
        {"numeric token", with(credential_json(), "accessToken", 5), false},
        {"repeated member", repeated, false},
        {"repeated session member", repeated_nested, false},
        {"bad session", with(credential_json(), "session", Value{{"contract", "x"}}), false},
        {"array", Value::array({1}).dump(), false},
        {"trailing text", credential_json().dump() + " {}", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = DesktopInstalledSessionCredential::decode(c.text);
        if (c.passes) {
            EXPECT_TRUE(result);
        } else {
            expect_kind(result, Kind::InvalidStoredSession);
        }
    }
}

// decode wants the session to have the right shape, as the bad session row shows, but does not
// judge these values: revision 0 and an expiry in 2000 both pass. Refusing here would turn an
// expired session into InvalidStoredSession, while loading has to report ActorAccountRequired for
// it.
TEST(SessionCredential, DecodeLeavesTheSessionUnchecked) {
    Value malformed = credential_json();
    malformed["session"]["accountSpaceRevision"] = 0;
    malformed["session"]["expiresAt"] = "2000-01-01T00:00:00Z";
    EXPECT_TRUE(DesktopInstalledSessionCredential::decode(malformed.dump()));
}

// Both stores the application can be given: the in-memory one and the file
// keychain in a temporary home.
class LoadFromStore : public ::testing::TestWithParam<const char*> {
  protected:
    // The parameter is a char pointer, so the string_view is needed to compare text and not
    // addresses. A fatal failure here keeps the test body from running with a null store_.
    void SetUp() override {
        if (std::string_view(GetParam()) == "memory") {
            store_ = std::make_unique<CredentialStore>(CredentialStore::in_memory());
        } else {
            ASSERT_FALSE(home_.path().empty());
            store_ = std::make_unique<CredentialStore>(
                platform::make_file_keychain(home_.path() / "keychain"));
        }
    }

    void put(std::string_view account, std::string_view text) {
        ASSERT_TRUE(store_->set_validated(test::app_id, account, crypto::SecureBuffer(text)));
    }
    // The instance argument picks the account name but leaves the session's own instance id alone,
    // which lets a test file a credential under the wrong name. Building runs its checks at
    // test_now(), so an expired session cannot be stored this way; the expiry test moves the load
    // time instead.
    void put_credential(const DesktopLinkedSession& session,
                        std::string_view instance = test::instance_id) {
        auto built = DesktopInstalledSessionCredential::new_with_routing(
            test_token(), attestation_for(test_token()), session, test_now());
        ASSERT_TRUE(built);
        auto text = built->serialize();
        ASSERT_TRUE(text);
        put(linked_session_account(instance), text->view());
    }
    auto load(std::string_view instance = test::instance_id, rfc3339::Instant now = test_now()) {
        return load_linked_session_from_store(*store_, test::app_id, instance, verified_identity(),
                                              now);
    }

    TempDir home_;
    std::unique_ptr<CredentialStore> store_;
};

TEST_P(LoadFromStore, RoundTrip) {
    put_credential(valid_session());
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(*loaded, valid_session());
    // Loading hands back the session alone, so the token and attestation are checked by reading
    // the raw record and decoding it.
    auto raw = store_->get(test::app_id, linked_session_account(test::instance_id));
    ASSERT_TRUE(raw);
    auto decoded = DesktopInstalledSessionCredential::decode(raw->view());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->access_token(), test_token());
    EXPECT_EQ(decoded->routing_attestation(),
              std::optional<std::string_view>(attestation_for(test_token())));
}

TEST_P(LoadFromStore, MissingOrExpiredIsNotLinked) {
    expect_kind(load(), Kind::ActorAccountRequired);
    put_credential(valid_session());
    expect_kind(load(test::instance_id, rfc3339::parse("2100-01-01T00:00:00Z")->instant),
                Kind::ActorAccountRequired);
}

TEST_P(LoadFromStore, MalformedOrForeignIsInvalid) {
    put(linked_session_account(test::instance_id), "{not json");
    expect_kind(load(), Kind::InvalidStoredSession);

    // Copied under another instance's account name: its session names this one.
    put_credential(valid_session(), "desktop-instance-0002");
    expect_kind(load("desktop-instance-0002"), Kind::InvalidStoredSession);

    DesktopLinkedSession other_signer = valid_session();
    other_signer.signer_identity = "team.other";
    // Stored under the default instance's account, this takes the place of the malformed text from
    // the start of the test. Building accepts the other signer; the refusal comes from loading,
    // which is given verified_identity() to compare with.
    put_credential(other_signer);
    expect_kind(load(), Kind::InvalidStoredSession);
}

TEST_P(LoadFromStore, ReadsUnderTheApplicationIdAsService) {
    put_credential(valid_session());
    auto other_app =
        load_linked_session_from_store(*store_, "com.tessiverde.desktop.palavorin",
                                       test::instance_id, verified_identity(), test_now());
    expect_kind(other_app, Kind::ActorAccountRequired);
}

INSTANTIATE_TEST_SUITE_P(Stores, LoadFromStore, ::testing::Values("memory", "file"));

} // namespace
} // namespace corvanthel
