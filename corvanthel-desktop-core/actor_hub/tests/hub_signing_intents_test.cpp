/*
 * Drives the broker client's signing intent calls against a test hub: reading an intent, consuming
 * its signed result, accepting a consumed intent as a broker request's decision, and looking up
 * the active signer. Malformed ids and results have to be refused before the hub counts a request,
 * while a refusal by the hub must come back with its status. The hub tests share a fixture that
 * links the client to the hub and signs with a test key. The rule for an active signer is tested
 * first on plain JSON values, without a hub.
 */
#include "corvanthel/actor_hub/hub_signing_intents.hpp"

#include "corvanthel/actor_hub/actor_broker_client.hpp"

#include <gtest/gtest.h>

#include "hub_signing_intents.hpp"
#include "linked_hub.hpp"

namespace corvanthel {
namespace {

using json::Value;
using Kind = DesktopCoreError::Kind;

constexpr std::string_view signer_key = "p256:x963:signer";

// The baseline that lists_active_signer accepts for device-1, signer_key and instance-1. Rows
// below change one member of it, so if the rule starts to require another member, it has to be
// added here or the matching rows fail.
Value device(std::string_view id = "device-1") {
    return Value{{"deviceId", id},
                 {"signerPublicKey", signer_key},
                 {"appInstanceId", "instance-1"},
                 {"role", "active_signer"},
                 {"trustState", "trusted"},
                 {"approvalScope", "actor_intent_signing"},
                 {"revokedAt", ""}};
}

TEST(ActiveSigner, OnlyATrustedUnrevokedMatchOfAllMembersCounts) {
    // Builds a fresh matching device on each call, so a refused row made with it differs in a
    // single member and its failure points at that member's check.
    const auto changed = [](auto change) {
        Value d = device();
        change(d);
        return Value{{"devices", Value::array({d})}};
    };
    // Of the revokedAt forms tried, the empty string alone counts as unrevoked; a missing member,
    // null and a time all give false. A reply of the wrong shape also gives false, not an error.
    const struct {
        std::string name;
        Value reply;
        bool listed;
    } cases[] = {
        {"the matching device", Value{{"devices", Value::array({device()})}}, true},
        {"the third device matches",
         Value{{"devices", Value::array({device("device-0"), device("device-2"), device()})}},
         true},
        {"revokedAt missing", changed([](Value& d) { d.erase("revokedAt"); }), false},
        {"revokedAt null", changed([](Value& d) { d["revokedAt"] = nullptr; }), false},
        {"revokedAt a time", changed([](Value& d) { d["revokedAt"] = "2026-01-01T00:00:00Z"; }),
         false},
        {"another role", changed([](Value& d) { d["role"] = "observer"; }), false},
        {"another trust state", changed([](Value& d) { d["trustState"] = "pending"; }), false},
        {"another scope", changed([](Value& d) { d["approvalScope"] = "all"; }), false},
        {"another app instance", changed([](Value& d) { d["appInstanceId"] = "instance-2"; }),
         false},
        {"another signer key", changed([](Value& d) { d["signerPublicKey"] = "p256:x963:x"; }),
         false},
        {"a device id that is not a string", changed([](Value& d) { d["deviceId"] = 1; }), false},
        {"no devices", Value::object(), false},
        {"devices not an array", Value{{"devices", device()}}, false},
        {"an empty list", Value{{"devices", Value::array()}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lists_active_signer(c.reply, "device-1", signer_key, "instance-1"), c.listed)
            << c.name;
    }
}

class HubSigningIntentsAtHub : public ::testing::Test {
  protected:
    // Declared before hub_, which is built from its services and context; members are constructed
    // in declaration order.
    test::LinkedHub linked_;
    testing::HubSigningIntents hub_{linked_.services, linked_.context};
    test::HostKey key_;
};

TEST_F(HubSigningIntentsAtHub, MalformedIdsAndResultsNeverLeaveTheProcess) {
    const auto client = linked_.client();
    // Taken once the client exists, so the comparison at the end covers just the calls in this
    // test. Building and signing an intent below must not reach the hub either, or the counts
    // would differ.
    const std::size_t before = linked_.hub_requests();
    // Two characters are too few, 129 are too many, and a slash would split the path segment.
    for (const std::string& id : {std::string("ab"), std::string(129, 'a'), std::string("a/b")}) {
        auto read = client.signing_intent(id);
        ASSERT_FALSE(read) << id;
        EXPECT_EQ(read.error().kind(), Kind::InvalidSigningIntent) << id;
    }
    auto intent = hub_.fresh_intent("public_key_binding", "key-1", std::string(64, 'a'));
    const auto good = key_.sign(intent, "key-1", "2026-01-01T00:00:00Z");
    auto denied = good;
    denied.outcome = "denied";
    auto other_contract = good;
    // Turns the last character of the contract name into '2', leaving the rest of the result as
    // signed.
    other_contract.contract.back() = '2';
    auto bad_id = good;
    bad_id.intent_id = "../x";
    // Each result has one wrong member and is otherwise the good one, so the refusal can be traced
    // to the outcome, the contract or the id.
    for (const auto& result : {denied, other_contract, bad_id}) {
        auto consumed = client.consume_signing_intent(result);
        ASSERT_FALSE(consumed);
        EXPECT_EQ(consumed.error().kind(), Kind::InvalidSigningIntent);
    }
    auto signer = client.has_active_signer("d", signer_key);
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().kind(), Kind::InvalidSigningIntent);
    BrokerRequest escaping;
    // Placed in the decision path, this id would resolve
    // /actor/desktop/lantrove/broker-requests/../../app-instances/decision to
    // /actor/desktop/app-instances/decision, which is another route.
    escaping.request_id = "../../app-instances";
    escaping.intent_id = "intent-1";
    EXPECT_FALSE(client.accept_consumed_intent(escaping));
    auto host = client.host_request(escaping.request_id);
    ASSERT_FALSE(host);
    // The whole text is compared because this refusal has to say which id was wrong, not just that
    // the contract was invalid.
    EXPECT_EQ(host.error().to_string(), "actor-hub returned an invalid public contract: broker "
                                        "request id is not an identifier");
    EXPECT_EQ(linked_.hub_requests(), before);
}

TEST_F(HubSigningIntentsAtHub, ReadsAndConsumesAnIssuedIntent) {
    auto intent = hub_.fresh_intent("public_key_binding", "key-1", std::string(64, 'b'));
    // The hub has to know the intent before the client can read or consume it.
    hub_.issue(intent);
    const auto client = linked_.client();
    auto read = client.signing_intent(intent.intent_id);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, intent);

    auto consumed =
        client.consume_signing_intent(key_.sign(intent, "key-1", "2026-01-01T00:00:00Z"));
    ASSERT_TRUE(consumed) << consumed.error().to_string();
    EXPECT_EQ(consumed->state, "consumed");
    EXPECT_EQ(consumed->signed_result_ref, "actor:lantrove-signing-result:" + intent.intent_id);
    // The result's members in ascending name order, not the record's order.
    const std::string body = hub_.consume_bodies().at(0);
    const std::vector<std::string> order = {"contract", "decidedAt", "intentHash", "intentId",
                                            "keyRef",   "outcome",   "publicKey",  "signature"};
    // Each name must be found further on than the one before. The search starts from the front
    // every time, so a name out of order gives a smaller position and fails. "contract" follows
    // the opening brace at position 1, which is already greater than the initial 0.
    std::size_t at = 0;
    for (const auto& name : order) {
        const auto found = body.find("\"" + name + "\":");
        ASSERT_NE(found, std::string::npos) << name;
        EXPECT_GT(found, at) << name;
        at = found;
    }
}

TEST_F(HubSigningIntentsAtHub, AGoneIntentIsRefusedWithItsStatusAndTheFixedText) {
    auto intent = hub_.fresh_intent("public_key_binding", "key-1", std::string(64, 'c'));
    hub_.issue(intent);
    // The intent has been issued, so the refusal comes from this scripted 410 and not from an
    // unknown id. Callers need the status itself: resuming a binding treats 410 and 404
    // differently.
    hub_.answer_reads(intent.intent_id, 410);
    auto read = linked_.client().signing_intent(intent.intent_id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), Kind::ActorHubRejected);
    EXPECT_EQ(read.error().status(), 410);
    EXPECT_EQ(read.error().detail(), "Actor rejected the bounded native approval read");
}

TEST_F(HubSigningIntentsAtHub, AcceptsAConsumedIntentAsTheRequestsDecision) {
    // Outlives the route's handler call, which writes the request body here through a reference;
    // it is compared after the client returns.
    std::string seen;
    linked_.services.hub_route(
        "POST", "/actor/desktop/lantrove/broker-requests/req-1/decision",
        [&](const testing::RecordedRequest& request) {
            seen = request.body;
            return testing::TestReply{
                .body = R"({"requestId":"req-1","intentId":"intent-1",)"
                        R"("state":"accepted","decidedAt":"2026-01-01T00:00:00Z"})"};
        });
    // The two ids are all the call needs. The signedResultRef in the body is derived from the
    // intent id, so intent-1 becomes actor:lantrove-signing-result:intent-1.
    BrokerRequest request;
    request.request_id = "req-1";
    request.intent_id = "intent-1";
    auto result = linked_.client().accept_consumed_intent(request);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->state, "accepted");
    EXPECT_EQ(seen,
              R"({"intentId":"intent-1",)"
              R"("signedResultRef":"actor:lantrove-signing-result:intent-1","state":"accepted"})");
}

TEST_F(HubSigningIntentsAtHub, AsksTheHubForThePrincipalsTrustedDevices) {
    Value listed = device("device-local-1");
    // The call below passes a device id and a signer key but no app instance, so the client
    // compares against its own linked instance; the baseline's instance-1 would not match.
    listed["appInstanceId"] = linked_.context.app_instance_id;
    linked_.services.hub_reply(
        "GET", trusted_devices_path(linked_.context.principal_id),
        {.body = *json::write_compact(Value{{"devices", Value::array({listed})}})});
    const auto client = linked_.client();
    auto active = client.has_active_signer("device-local-1", signer_key);
    ASSERT_TRUE(active) << active.error().to_string();
    EXPECT_TRUE(*active);
    // A device that is not listed is a successful answer of false. An error is kept for a lookup
    // that could not be made.
    auto other = client.has_active_signer("device-local-2", signer_key);
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
}

} // namespace
} // namespace corvanthel
