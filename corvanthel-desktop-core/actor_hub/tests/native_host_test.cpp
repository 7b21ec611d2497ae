/*
 * Checks the rules for a native host's state record: how it is read, validated, matched to a key
 * and bound by a signing intent. host_json builds one acceptable JSON record from the test
 * session's context, and the tests alter that record, or the struct the reader makes of it, before
 * calling validate, require_key or validate_binding_intent. The reader settles only the shape;
 * whether the values agree with each other and with the session is left to the later calls.
 */
#include "corvanthel/actor_hub/native_host.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <gtest/gtest.h>

#include "linked_session_fixture.hpp"

namespace corvanthel {
namespace {

using json::Value;
using Kind = DesktopCoreError::Kind;

// The key is made once per process and kept in a local static, so the copy a test holds and the
// one inside host_json are the same text.
std::string host_key_text() {
    // One whose text holds "+" or "/", so its URL-safe spelling differs.
    static const std::string text = [] {
        // A random key may lack both characters, and then the URL-safe row below would hold the
        // same text as the accepted record; so draw again until one turns up.
        for (;;) {
            auto key = *crypto::p256_generate();
            auto point = encoding::base64_encode(*crypto::p256_public_key(key));
            if (point.find_first_of("+/") != std::string::npos) {
                return "p256:x963:" + point;
            }
        }
    }();
    return text;
}

Value host_json(const ActorAppContext& context) {
    return Value{{"contract", "corvanthel.lantrove.native-host-state.v1"},
                 {"principalId", context.principal_id},
                 {"actorRegistrationId", context.actor_registration_id},
                 {"appInstanceId", context.app_instance_id},
                 {"deviceId", "device-0001"},
                 {"publicKey", host_key_text()},
                 {"state", "binding_required"}};
}

class HostState : public ::testing::Test {
  protected:
    ActorAppContext context_ = test::valid_session().actor_context();
};

TEST_F(HostState, StateAndKeyRefMustAgree) {
    const auto key = host_key_text();
    auto raw = *encoding::base64_decode(key.substr(10));
    auto compressed = raw;
    // A compressed point is one tag byte, 2 or 3, and the 32-byte X coordinate, 33 bytes in all.
    // Tag 2 makes this a well-formed encoding, so its row is refused for the form alone.
    compressed.resize(33);
    compressed[0] = 2;
    // The key reference goes with the state: ready needs one that is an identifier, while
    // binding_required and revoked allow none. State names are case-sensitive, and the principal
    // and app instance must be those of the context.
    const struct {
        std::string name;
        std::function<void(Value&)> edit;
        bool valid;
    } cases[] = {
        {"binding required, key ref absent", [](Value&) {}, true},
        {"binding required, key ref null", [](Value& v) { v["keyRef"] = nullptr; }, true},
        {"binding required with a key ref", [](Value& v) { v["keyRef"] = "key-1"; }, false},
        {"ready with a key ref",
         [](Value& v) {
             v["state"] = "ready";
             v["keyRef"] = "key-1";
         },
         true},
        {"ready, key ref null",
         [](Value& v) {
             v["state"] = "ready";
             v["keyRef"] = nullptr;
         },
         false},
        {"ready, key ref not an identifier",
         [](Value& v) {
             v["state"] = "ready";
             v["keyRef"] = "k";
         },
         false},
        {"revoked with a key ref",
         [](Value& v) {
             v["state"] = "revoked";
             v["keyRef"] = "key-1";
         },
         false},
        {"revoked", [](Value& v) { v["state"] = "revoked"; }, true},
        {"READY", [](Value& v) { v["state"] = "READY"; }, false},
        {"another app instance", [](Value& v) { v["appInstanceId"] = "desktop-instance-9999"; },
         false},
        {"another principal", [](Value& v) { v["principalId"] = "principal-other"; }, false},
        {"device not an identifier", [](Value& v) { v["deviceId"] = "d/1"; }, false},
        {"url-safe key",
         [&](Value& v) {
             v["publicKey"] =
                 "p256:x963:" + encoding::base64_encode(raw, encoding::Base64Alphabet::UrlSafe,
                                                        encoding::Padding::Padded);
         },
         false},
        {"unpadded key",
         [&](Value& v) {
             v["publicKey"] =
                 "p256:x963:" + encoding::base64_encode(raw, encoding::Base64Alphabet::Standard,
                                                        encoding::Padding::Unpadded);
         },
         false},
        {"compressed point",
         [&](Value& v) { v["publicKey"] = "p256:x963:" + encoding::base64_encode(compressed); },
         false},
        {"key without prefix", [&](Value& v) { v["publicKey"] = key.substr(10); }, false},
    };
    for (const auto& c : cases) {
        auto value = host_json(context_);
        c.edit(value);
        auto host = read_native_host_state(value);
        ASSERT_TRUE(host) << c.name << ": " << host.error().message;
        auto valid = host->validate(context_);
        EXPECT_EQ(valid.has_value(), c.valid) << c.name;
        if (!valid) {
            EXPECT_EQ(valid.error().kind(), Kind::InvalidSigningIntent) << c.name;
        }
    }
}

TEST_F(HostState, StrictReadingAndNullKeyRef) {
    auto absent = read_native_host_state(host_json(context_));
    auto with_null = host_json(context_);
    with_null["keyRef"] = nullptr;
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, *read_native_host_state(with_null));
    // The writer spells out an absent key reference as null and does not sort by name: principalId
    // and publicKey would otherwise stand between keyRef and state.
    const auto written = *json::write_compact(native_host_state_value(*absent));
    EXPECT_TRUE(written.ends_with(R"(,"keyRef":null,"state":"binding_required"})")) << written;

    auto extra = host_json(context_);
    extra["revokedAt"] = "";
    EXPECT_FALSE(read_native_host_state(extra));
    auto number = host_json(context_);
    number["deviceId"] = 7;
    EXPECT_FALSE(read_native_host_state(number));
    // Both contract members hold the same value, yet the repeat is refused. It has to be given as
    // text, because a parsed object keeps one value per name.
    EXPECT_FALSE(read_native_host_state_text(
        R"({"contract":"a","contract":"a","principalId":"p","actorRegistrationId":"r",)"
        R"("appInstanceId":"i","deviceId":"d","publicKey":"k","state":"revoked"})"));
}

TEST_F(HostState, RequireKey) {
    auto host = *read_native_host_state(host_json(context_));
    const auto key = host.public_key;
    // Until a key is bound there is no reference to compare, so any reference passes and the
    // public key alone decides.
    EXPECT_TRUE(host.require_key(key, "any-ref"));
    EXPECT_FALSE(host.require_key(key + "x", "any-ref"));
    host.state = "ready";
    host.key_ref = "key-1";
    EXPECT_TRUE(host.require_key(key, "key-1"));
    EXPECT_FALSE(host.require_key(key, "key-2"));
    host.state = "revoked";
    EXPECT_FALSE(host.require_key(key, "key-1"));
}

TEST_F(HostState, BindingIntentCoversExactlyTheKeyAndHost) {
    auto host = *read_native_host_state(host_json(context_));
    // The signed payload is written out by hand, compact and with names in alphabetical order,
    // since one byte of difference gives another digest. Its keyRef comes from the argument
    // "key-1", as the host record has none yet.
    const std::string bound =
        R"({"actorRegistrationRef":")" + host.actor_registration_id + R"(","appInstanceId":")" +
        host.app_instance_id +
        R"(","deviceId":"device-0001","keyAlgorithm":"ECDSA_P256_SHA256_X963",)"
        R"("keyClass":"device_manager","keyRef":"key-1","publicKey":")" +
        host.public_key + R"("})";
    const auto digest = encoding::hex_encode_lower(crypto::sha256(bound));
    LantroveSigningIntent intent;
    intent.operation_kind = "public_key_binding";
    intent.requested_key_ref = "key-1";
    intent.payload_hash = {.algorithm = "sha256", .value = digest};
    EXPECT_TRUE(host.validate_binding_intent(intent, "key-1"));

    // Members outside the digest do not change it.
    auto other = host;
    // The record's own key-9 differs from the requested key-1 and still passes, so this check goes
    // by the argument and does not consult key_ref.
    other.contract = "x";
    other.state = "ready";
    other.key_ref = "key-9";
    EXPECT_TRUE(other.validate_binding_intent(intent, "key-1"));

    // The value must be bare hex and the algorithm spelt exactly sha256; the prefixed form is
    // refused although it names the same digest.
    const struct {
        std::string name;
        std::function<void(LantroveSigningIntent&)> edit;
    } refused[] = {
        {"prefixed digest",
         [&](LantroveSigningIntent& i) { i.payload_hash.value = "sha256:" + digest; }},
        {"algorithm SHA-256",
         [](LantroveSigningIntent& i) { i.payload_hash.algorithm = "SHA-256"; }},
        {"another key ref", [](LantroveSigningIntent& i) { i.requested_key_ref = "key-2"; }},
        {"another operation", [](LantroveSigningIntent& i) { i.operation_kind = "transaction"; }},
    };
    for (const auto& c : refused) {
        auto changed = intent;
        c.edit(changed);
        auto result = host.validate_binding_intent(changed, "key-1");
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), Kind::InvalidSigningIntent) << c.name;
    }
}

} // namespace
} // namespace corvanthel
