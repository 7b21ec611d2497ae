/*
 * Tests web sign-in from the forwarded request to the hub's signed approval. Two plain tests feed
 * fixed JSON to the scope and approval readers and check one approval signature against a known
 * text and key. The fixture then runs the exchange against a local hub: the client issues an
 * intent for the forwarded body, a P-256 host key signs it, the hub consumes the signed result,
 * and the approval is judged against the issued scope, the intent, the app context and the trusted
 * keys. The refusal tests alter one side of that exchange and check the result, in most cases by
 * error kind, so moving a check can change which kind is expected.
 */
#include "corvanthel/actor_hub/web_signin.hpp"

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "hub_signing_intents.hpp"
#include "linked_hub.hpp"

namespace corvanthel {
namespace {

using json::Value;
using Kind = DesktopCoreError::Kind;

// The full eight-member scope with a fixed expiry. Tests that talk to the hub replace the expiry;
// the record tests keep it so that their texts stay constant.
Value scope_value() {
    return Value{{"requestId", "wsr_0001"},
                 {"requestDigest", "sha256:" + std::string(64, 'd')},
                 {"targetOrigin", "https://app.example"},
                 {"targetOriginHash", "sha256:" + std::string(64, '0')},
                 {"audience", "vidudovu_browser_session"},
                 {"deliveryMode", "http_only_same_site_cookie"},
                 {"displayCode", "ABCD-EFGH"},
                 {"expiresAt", "2025-01-01T08:04:00Z"}};
}

// The body vidudovu forwards for that scope.
Value forwarded_for(const Value& scope) {
    // Removing these two leaves six members. The forwarded body therefore says nothing about
    // audience or delivery mode, and the client has to hold the hub's values for them against
    // fixed ones.
    Value body = scope;
    body.erase("audience");
    body.erase("deliveryMode");
    return body;
}

// The approval of the vector below, members in the record's order.
const std::vector<std::pair<std::string, std::string>> vector_members = {
    {"contract", "corvanthel.lantrove.web-signin-approval.v1"},
    {"actorRegistrationRef", "reg-1"},
    {"actorRuntimeId", "hub-1"},
    {"approvingAppInstanceId", "desktop-instance-1"},
    {"approvingDeviceId", "device-1"},
    {"audience", "vidudovu_browser_session"},
    {"expiresAt", "2025-01-01T08:04:00Z"},
    {"intentHash", "HASH"},
    {"intentId", "intent-0001"},
    {"issuedAt", "2025-01-01T08:01:00Z"},
    {"keyId", "hub-key-1"},
    {"principalId", "principal-1"},
    {"requestDigest", "sha256:" + std::string(64, 'd')},
    {"requestId", "wsr_0001"},
    {"targetOrigin", "https://app.example"},
    {"targetOriginHash", "sha256:" + std::string(64, '0')},
    {"signature",
     "7XSq8/XJTXkGZJ7lrwO1nh/z7qLxSuouL9Wa5RsnYKqAKNiiSGyupND1Dy175kEZSzCv8HRYkNvz010Bu+"
     "iGAA=="},
};

TEST(WebSigninRecords, ReadStrictly) {
    EXPECT_TRUE(read_native_web_signin_scope(scope_value()));

    // The array form carries no names, so a value's position decides its member. This is why
    // vector_members must keep the record's order: targetOrigin is read from the fifteenth of
    // seventeen places, and the check on target_origin below would catch a shift.
    Value approval_array = Value::array();
    for (const auto& [name, value] : vector_members) {
        approval_array.push_back(value);
    }
    auto from_array = read_native_web_signin_approval(approval_array);
    ASSERT_TRUE(from_array) << from_array.error().message;
    EXPECT_EQ(from_array->target_origin, "https://app.example");

    Value with_nonce = scope_value();
    with_nonce["nonce"] = "n";
    Value numeric_expiry = scope_value();
    // 1735718640 is the same instant as 2025-01-01T08:04:00Z, so the refusal is about the type and
    // not about a different time.
    numeric_expiry["expiresAt"] = 1735718640;
    Value no_display = scope_value();
    no_display.erase("displayCode");
    const struct {
        std::string name;
        Value scope;
        std::string message;
    } refused[] = {
        {"a ninth scope member", with_nonce, "unknown field `nonce`"},
        {"a numeric expiry", numeric_expiry, "integer"},
        {"a missing member", no_display, "missing field `displayCode`"},
        {"a scope as a string", Value("scope"), "struct NativeWebSigninScope"},
    };
    // The message is matched by substring, which ties each refusal to its own cause; a bare
    // failure could come from another member.
    for (const auto& c : refused) {
        auto read = read_native_web_signin_scope(c.scope);
        ASSERT_FALSE(read) << c.name;
        EXPECT_NE(read.error().message.find(c.message), std::string::npos)
            << c.name << ": " << read.error().message;
    }
    // The record has seventeen members. Sixteen drops the signature at the end and eighteen
    // appends an "x", so neither a short nor an overlong array may be read.
    for (std::size_t size : {16U, 18U}) {
        Value array = approval_array;
        array.get_ref<Value::array_t&>().resize(size, "x");
        EXPECT_FALSE(read_native_web_signin_approval(array)) << size;
    }
}

// In the signing text contract moves from first place to between audience and expiresAt, and
// signature is left out. The fixed signature pins those exact bytes: changing a value in
// vector_members, the sorting or the spacing makes verification fail until a new signature is
// made.
TEST(WebSigninRecords, TheApprovalSignatureCoversItsOtherMembersSortedByName) {
    Value value = Value::object();
    for (const auto& [name, text] : vector_members) {
        value[name] = text;
    }
    auto approval = read_native_web_signin_approval(value);
    ASSERT_TRUE(approval);
    const std::string text = native_web_signin_approval_signing_text(*approval);
    EXPECT_EQ(
        text,
        R"({"actorRegistrationRef":"reg-1","actorRuntimeId":"hub-1",)"
        R"("approvingAppInstanceId":"desktop-instance-1","approvingDeviceId":"device-1",)"
        R"("audience":"vidudovu_browser_session",)"
        R"("contract":"corvanthel.lantrove.web-signin-approval.v1",)"
        R"("expiresAt":"2025-01-01T08:04:00Z","intentHash":"HASH","intentId":"intent-0001",)"
        R"("issuedAt":"2025-01-01T08:01:00Z","keyId":"hub-key-1","principalId":"principal-1",)"
        R"("requestDigest":"sha256:dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",)"
        R"("requestId":"wsr_0001","targetOrigin":"https://app.example",)"
        R"("targetOriginHash":"sha256:0000000000000000000000000000000000000000000000000000000000000000"})");
    // The signature was made elsewhere with the key of seed 01..20.
    const auto key =
        *encoding::hex_decode("79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664");
    // The 88 Base64 characters, two of them padding, decode to the 64 bytes of an Ed25519
    // signature.
    const auto signature = *encoding::base64_decode(approval->signature);
    EXPECT_TRUE(crypto::ed25519_verify_strict(key, crypto::bytes_of(text), signature));
}

class WebSigninAtHub : public ::testing::Test {
  protected:
    void SetUp() override {
        Value scope = scope_value();
        // The expiry is moved to three minutes from now so that it is still ahead when the hub is
        // asked. Flooring to seconds drops the fraction before formatting.
        scope["expiresAt"] = rfc3339::format_utc(
            std::chrono::floor<std::chrono::seconds>(current_instant()) + std::chrono::minutes(3));
        // The hub's scope and the forwarded body come from the same value, so they agree until a
        // test changes one of them.
        hub_.set_web_signin_scope(scope);
        forwarded_ = forwarded_for(scope);
    }

    // Issues, checks the scope, signs and consumes: the approval the hub gave.
    std::pair<IssuedWebSigninIntent, NativeWebSigninApproval> approve() const {
        // The intent has to be issued before the host key can sign it, and the signed result is
        // what the hub consumes. The checks are EXPECT_ because ASSERT_ returns without a value,
        // which does not compile in a function that returns a pair.
        auto issued = client_.issue_web_signin_intent(forwarded_);
        EXPECT_TRUE(issued) << issued.error().to_string();
        EXPECT_TRUE(validate_native_web_signin_scope(issued->scope, issued->intent));
        auto approval = client_.consume_web_signin_intent(
            key_.sign(issued->intent, "host-key-1", "2026-01-01T00:00:00Z"));
        EXPECT_TRUE(approval) << approval.error().to_string();
        return {*issued, *approval};
    }

    // Takes the scope and intent from the issue and the context from the linked instance, while
    // the approval and keys are passed in so that a test can alter either one alone.
    std::expected<void, DesktopCoreError> judge(const IssuedWebSigninIntent& issued,
                                                const NativeWebSigninApproval& approval,
                                                const TrustedActorKeys& keys) const {
        return validate_native_web_signin_approval(approval, issued.scope, issued.intent,
                                                   linked_.context, keys);
    }

    // Members are built in declaration order: hub_ and client_ are both made from linked_, so it
    // has to stay above them.
    test::LinkedHub linked_;
    Value forwarded_;
    testing::HubSigningIntents hub_{linked_.services, linked_.context};
    test::HostKey key_;
    ActorBrokerClient client_ = linked_.client();
};

TEST_F(WebSigninAtHub, TheHubsApprovalVerifies) {
    auto [issued, approval] = approve();
    EXPECT_EQ(issued.intent.operation_kind, "web_signin");
    EXPECT_EQ(approval.intent_id, issued.intent.intent_id);
    EXPECT_TRUE(judge(issued, approval, hub_.trusted_keys()));
}

TEST_F(WebSigninAtHub, AnApprovalThatDiffersOrIsSignedOtherwiseIsRefused) {
    auto [issued, approval] = approve();
    const auto keys = hub_.trusted_keys();
    // Signs the given text with the hub's real actor key and leaves the approval's members as they
    // were. A refusal then comes from the text that was signed, not from a foreign key or a
    // changed member.
    const auto resigned = [&](std::string text) {
        auto changed = approval;
        changed.signature =
            encoding::base64_encode(crypto::ed25519_sign(hub_.actor_key(), crypto::bytes_of(text)));
        return changed;
    };
    // The record's own member order instead of the sorted one.
    std::string record_order = "{";
    // The values are read back from the signing text, so the two texts differ in member order
    // alone.
    const Value value = json::to_value(
        json::OrderedValue::parse(native_web_signin_approval_signing_text(approval)));
    for (const auto& [name, unused] : vector_members) {
        // The signing text has no signature member, so looking it up with at() would throw.
        if (name == "signature") {
            continue;
        }
        // The text starts as "{", one character long, so the comma is left out before the first
        // member and written before each later one.
        record_order +=
            (record_order.size() > 1 ? "," : "") + Value(name).dump() + ":" + value.at(name).dump();
    }
    record_order += "}";
    // This copy and the next two keep the hub's signature, which was made over the unchanged
    // members.
    auto other_origin = approval;
    other_origin.target_origin = "https://other.example";
    auto other_instance = approval;
    other_instance.approving_app_instance_id = "desktop-instance-0002";
    auto other_contract = approval;
    other_contract.contract = "corvanthel.lantrove.web-signin-approval.v2";
    const struct {
        std::string name;
        NativeWebSigninApproval approval;
    } refused[] = {
        {"signed in the record's member order", resigned(record_order)},
        {"another target origin", other_origin},
        {"another app instance", other_instance},
        {"another contract", other_contract},
    };
    for (const auto& c : refused) {
        auto judged = judge(issued, c.approval, keys);
        ASSERT_FALSE(judged) << c.name;
        EXPECT_EQ(judged.error().kind(), Kind::InvalidSigningIntent) << c.name;
    }
    // An Ed25519 public key is 32 bytes. At 33 the right 32 bytes are still in front, so a check
    // that read only those would wrongly accept the key.
    for (std::size_t size : {31U, 33U}) {
        auto short_key = keys;
        short_key.begin()->second.resize(size);
        EXPECT_FALSE(judge(issued, approval, short_key)) << size;
    }
}

// An absent scope and an unreadable one are told apart: the reply without webSigninScope is an
// InvalidSigningIntent, while a scope whose audience is a number fails to decode and is an
// InvalidActorHubContract.
TEST_F(WebSigninAtHub, AnswersWithoutTheirWebMembersAreRefused) {
    linked_.services.hub_reply("POST", std::string(web_signin_intent_path),
                               {.status = 201, .body = R"({"intentId":"intent-1"})"});
    auto issued = client_.issue_web_signin_intent(forwarded_);
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().kind(), Kind::InvalidSigningIntent);

    Value bad_scope = scope_value();
    bad_scope["audience"] = 7;
    linked_.services.hub_reply(
        "POST", std::string(web_signin_intent_path),
        {.status = 201, .body = Value{{"webSigninScope", bad_scope}}.dump()});
    issued = client_.issue_web_signin_intent(forwarded_);
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().kind(), Kind::InvalidActorHubContract);
}

TEST_F(WebSigninAtHub, AConsumptionWithoutTheApprovalIsRefused) {
    // Issuing is untouched by this edit, so the intent is obtained normally and the refusal arises
    // at consumption.
    hub_.edit_consumed([](Value& reply) { reply.erase("webSigninApproval"); });
    auto issued = client_.issue_web_signin_intent(forwarded_);
    ASSERT_TRUE(issued);
    auto approval = client_.consume_web_signin_intent(
        key_.sign(issued->intent, "host-key-1", "2026-01-01T00:00:00Z"));
    ASSERT_FALSE(approval);
    EXPECT_EQ(approval.error().kind(), Kind::InvalidSigningIntent);
}

} // namespace
} // namespace corvanthel

namespace corvanthel {
namespace {

// Each issue the forwarded body or the intent does not cover is refused.
TEST_F(WebSigninAtHub, AnIssueNotCoveringTheForwardedRequestIsRefused) {
    // One row changes either the body the client sends or the intent the hub returns, and leaves
    // the other side alone through none.
    struct Case {
        const char* name;
        std::function<void(Value&)> forwarded;
        std::function<void(LantroveSigningIntent&)> intent;
    };
    // The auto& parameter lets this one lambda fill both function types, the one over Value and
    // the one over LantroveSigningIntent.
    const auto none = [](auto&) {};
    const std::vector<Case> cases{
        {"another request", [](Value& b) { b["requestId"] = "wsr_0002"; }, none},
        {"another digest", [](Value& b) { b["requestDigest"] = "sha256:" + std::string(64, 'e'); },
         none},
        {"another origin", [](Value& b) { b["targetOrigin"] = "https://other.example"; }, none},
        {"another origin hash", [](Value& b) { b.erase("targetOriginHash"); }, none},
        {"no display code", [](Value& b) { b.erase("displayCode"); }, none},
        {"code as a number", [](Value& b) { b["displayCode"] = 1234; }, none},
        {"another expiry", [](Value& b) { b["expiresAt"] = "2025-01-01T08:04:00Z"; }, none},
        {"another operation", none, [](LantroveSigningIntent& i) { i.operation_kind = "login"; }},
        {"another family", none,
         [](LantroveSigningIntent& i) { i.network_context.runtime_family_id = "home"; }},
        {"the sha256 lane", none,
         [](LantroveSigningIntent& i) { i.network_context.runtime_network_lane_id = "sha256"; }},
        {"payload one off", none,
         [](LantroveSigningIntent& i) { i.payload_hash.value.back() = 'e'; }},
        {"intent expiry differs", none,
         [](LantroveSigningIntent& i) { i.expires_at = "2025-01-01T08:04:00Z"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The edit goes to a copy, so the hub's scope from SetUp stays as it was and the next row
        // starts from a matching body.
        Value forwarded = forwarded_;
        c.forwarded(forwarded);
        hub_.edit_web_signin_intents(c.intent);
        auto issued = client_.issue_web_signin_intent(forwarded);
        ASSERT_FALSE(issued);
        EXPECT_EQ(issued.error().kind(), Kind::InvalidSigningIntent);
    }
    // Clears the last row's intent edit; otherwise the changed expiry could cause the refusals
    // below instead of the scope.
    hub_.edit_web_signin_intents(nullptr);
    for (auto [member, text] :
         {std::pair{"audience", "vidudovu"}, {"deliveryMode", "same_site_cookie_http_only"}}) {
        // Rebuilds the full scope by restoring the two members missing from the forwarded body
        // with their accepted values, then spoils one. The wrong texts are near misses: "vidudovu"
        // is a prefix of the accepted audience, and the delivery mode has the same words in
        // another order, so a prefix or loose match would let them through.
        Value scope = forwarded_;
        scope["audience"] = "vidudovu_browser_session";
        scope["deliveryMode"] = "http_only_same_site_cookie";
        scope[member] = text;
        hub_.set_web_signin_scope(scope);
        auto issued = client_.issue_web_signin_intent(forwarded_);
        ASSERT_FALSE(issued) << member;
        EXPECT_EQ(issued.error().kind(), Kind::InvalidSigningIntent) << member;
    }
}

TEST_F(WebSigninAtHub, AnUnreadableApprovalIsReportedBeforeTheState) {
    // The reply has two faults at once, a pending state and an approval without keyId. The error
    // kind shows which was met first: InvalidActorHubContract means the approval was decoded
    // before the state was looked at.
    hub_.edit_consumed([](Value& reply) {
        reply["state"] = "pending";
        reply["webSigninApproval"].erase("keyId");
    });
    auto issued = client_.issue_web_signin_intent(forwarded_);
    ASSERT_TRUE(issued) << issued.error().to_string();
    auto approval = client_.consume_web_signin_intent(
        key_.sign(issued->intent, "host-key-1", "2026-01-01T00:00:00Z"));
    ASSERT_FALSE(approval);
    EXPECT_EQ(approval.error().kind(), Kind::InvalidActorHubContract);
    // With the approval readable again the pending state is the remaining fault, and the kind
    // changes to InvalidSigningIntent. A new intent is issued for this second consumption.
    hub_.edit_consumed([](Value& reply) { reply["state"] = "pending"; });
    issued = client_.issue_web_signin_intent(forwarded_);
    approval = client_.consume_web_signin_intent(
        key_.sign(issued->intent, "host-key-1", "2026-01-01T00:00:00Z"));
    ASSERT_FALSE(approval);
    EXPECT_EQ(approval.error().kind(), Kind::InvalidSigningIntent);
}

} // namespace
} // namespace corvanthel
