/*
 * Exercises the account service client without a real connection: a scripted transport hands out
 * queued answers in order and stores the requests it receives, so a test can check both what was
 * sent and how the answer was read. Table tests first pin the exact JSON text of requests and the
 * rules for the answer envelope. The fixture tests then run typed client calls over that
 * transport, where an answer has to be queued before the call that takes it. Failures are told
 * apart by error kind or by exact message, so rewording a message breaks tests here.
 */
#include "corvanthel/account_service_client/account_service_client.hpp"

#include "corvanthel/actor_hub/first_native_host_challenge.hpp"
#include "presence_assertions.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace corvanthel {
namespace {

using json::Value;

// Answers from a script and keeps every request it was handed.
class ScriptedTransport final : public AccountServiceTransport {
  public:
    // Stores the request before looking at the script, so a call that reaches the transport is
    // counted even when it then fails. Tests that expect an empty requests list rely on this to
    // show that the client stopped earlier.
    std::expected<Value, std::string> exchange(Value request) override {
        requests.push_back(std::move(request));
        // An unscripted call gets an error instead of reading the front of an empty deque, which
        // would be undefined behaviour.
        if (answers.empty()) {
            return std::unexpected(std::string("no answer scripted"));
        }
        // Move the answer out before pop_front, which destroys the element that front refers to.
        auto next = std::move(answers.front());
        answers.pop_front();
        return next;
    }
    // First in, first out: an exchange uses up one entry. An entry may also hold an error, to play
    // a transport failure.
    std::deque<std::expected<Value, std::string>> answers;
    // Kept in call order, so index 0 is the first request of a test and back() the latest.
    std::vector<Value> requests;
};

// value() throws on text that does not parse, so a typo in a test literal fails the test instead
// of going on with a wrong value.
Value parse(std::string_view text) {
    return json::parse(text).value();
}

struct DeviceAccountClientTest : ::testing::Test {
    // Shared so that the test keeps its hold on the script and the recorded requests while the
    // client uses the same object. It must be declared before client, because members are
    // initialised in declaration order and client is built from it.
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    DeviceAccountClient client{transport};

    // Queues one successful exchange. The text must be valid JSON even when the test wants the
    // client to refuse it.
    void answer(std::string_view text) { transport->answers.emplace_back(parse(text)); }
    // Gives request i as compact text for comparison with a literal; at() throws if fewer requests
    // were recorded.
    std::string sent(std::size_t i = 0) {
        return json::write_compact(transport->requests.at(i)).value();
    }
};

// A record the client accepts as it stands. Tests change one member at a time, so a refusal can be
// put down to that member.
Value protocol_payload() {
    return parse(R"({"contract":"corvanthel.desktop.account-service.ipc.v3","protocolVersion":3,
        "minimumClientVersion":3,"registryContract":"corvanthel.device-account.registry-record.v3",
        "capabilities":["account_discovery","app_bootstrap_delivery","app_bootstrap_coordination",
        "fresh_identity_logical_credential_slot"],"lantrovePosture":"not_lantrove_host"})");
}

// A well-formed slot record. The refused variant in SlotOperationsCheckTheRecord is made from it
// by replacing the contract alone.
Value slot_payload() {
    return parse(R"({"contract":"corvanthel.desktop.logical-credential-slot.v1",
        "physicalAppInstanceId":"desktop-instance-aaaa","activeAppInstanceId":"desktop-instance-aaaa",
        "pendingCandidateAppInstanceId":"","pendingExpiresAt":"","completedClosureOperationId":"",
        "updatedAt":"2026-12-13T10:00:00.000Z"})");
}

// Lets a test alter a payload as a value instead of editing strings. The text is parsed again by
// answer before the client sees it.
std::string envelope(std::string_view result, const Value& payload) {
    Value v = Value::object();
    v["result"] = std::string(result);
    v["payload"] = payload;
    return v.dump();
}

// Compares whole texts, so member names, their order and the presence of payload are pinned
// together. The order of arguments does not show in the output: begin_bootstrap takes the account
// id first, yet challengeHash is written first.
TEST(AccountServiceRequestTest, WritesEveryKindWithSortedKeys) {
    // The members stand here as receiptId, contract, while the expected texts have contract first,
    // which shows that sorting reaches nested objects too.
    const Value receipt = parse(R"({"receiptId":"r1","contract":"c"})");
    struct Case {
        AccountServiceRequest request;
        std::string_view wire;
    };
    // Requests without arguments carry no payload member at all. The two begin_bootstrap rows show
    // that arrays are not sorted, with b staying before a, and that an empty family list is
    // written as [] rather than left out.
    const Case cases[] = {
        {AccountServiceRequest::negotiate(3, 3),
         R"({"operation":"negotiate","payload":{"maximumVersion":3,"minimumVersion":3}})"},
        {AccountServiceRequest::list_accounts(), R"({"operation":"list_accounts"})"},
        {AccountServiceRequest::describe_caller(), R"({"operation":"describe_caller"})"},
        {AccountServiceRequest::describe_lantrove_host_presence_enrollment(),
         R"({"operation":"describe_lantrove_host_presence_enrollment"})"},
        {AccountServiceRequest::initialize_lantrove_host_presence_enrollment(),
         R"({"operation":"initialize_lantrove_host_presence_enrollment"})"},
        {AccountServiceRequest::bootstrap_disposition("com.tessiverde.desktop.palavorin"),
         R"({"operation":"bootstrap_disposition","payload":{"preferredSourceApplicationId":"com.tessiverde.desktop.palavorin"}})"},
        {AccountServiceRequest::begin_bootstrap("da", "pk", "ch", {"b", "a"}, "n", "e"),
         R"({"operation":"begin_bootstrap","payload":{"challengeHash":"ch","deviceAccountId":"da","expiresAt":"e","now":"n","runtimeFamilies":["b","a"],"targetPublicKey":"pk"}})"},
        {AccountServiceRequest::begin_bootstrap("da", "pk", "ch", {}, "n", "e"),
         R"({"operation":"begin_bootstrap","payload":{"challengeHash":"ch","deviceAccountId":"da","expiresAt":"e","now":"n","runtimeFamilies":[],"targetPublicKey":"pk"}})"},
        {AccountServiceRequest::close_fresh_identity_old_access("o", "c", "op", receipt, "n"),
         R"({"operation":"close_fresh_identity_old_access","payload":{"candidateAppInstanceId":"c","closureOperationId":"op","expectedOldAppInstanceId":"o","now":"n","receipt":{"contract":"c","receiptId":"r1"}}})"},
        {AccountServiceRequest::synchronize_actor_account(receipt),
         R"({"operation":"synchronize_actor_account","payload":{"assertion":{"contract":"c","receiptId":"r1"}}})"},
        {AccountServiceRequest::remove_device_account(receipt, "n"),
         R"({"operation":"remove_device_account","payload":{"now":"n","receipt":{"contract":"c","receiptId":"r1"}}})"},
        {AccountServiceRequest::record_bootstrap_delivery("l", receipt),
         R"({"operation":"record_bootstrap_delivery","payload":{"delivery":{"contract":"c","receiptId":"r1"},"localRequestId":"l"}})"},
        {AccountServiceRequest::reject_bootstrap("l", "n"),
         R"({"operation":"reject_bootstrap","payload":{"localRequestId":"l","now":"n"}})"},
        {AccountServiceRequest::select_account("d", "n"),
         R"({"operation":"select_account","payload":{"deviceAccountId":"d","now":"n"}})"},
        {AccountServiceRequest::deliver_bootstrap("g", "n"),
         R"({"operation":"deliver_bootstrap","payload":{"grantId":"g","now":"n"}})"},
        {AccountServiceRequest::logout_app("d", "n"),
         R"({"operation":"logout_app","payload":{"deviceAccountId":"d","now":"n"}})"},
        {AccountServiceRequest::prepare_fresh_identity_credential_slot("a", "c", "n", "e"),
         R"({"operation":"prepare_fresh_identity_credential_slot","payload":{"candidateAppInstanceId":"c","expectedActiveAppInstanceId":"a","expiresAt":"e","now":"n"}})"},
    };
    for (const Case& c : cases) {
        // A mismatch prints the operation; two rows share begin_bootstrap, so the compared texts
        // are needed to tell those apart.
        EXPECT_EQ(json::write_compact(c.request.to_json()).value(), c.wire) << c.request.operation;
    }
}

// Tests decoding alone, without the client. Whether a readable answer suits the call that was made
// is a separate question, settled in the client tests below.
TEST(AccountServiceResponseTest, EnvelopeRules) {
    struct Case {
        std::string_view answer;
        bool readable;
    };
    // As the rows show, updated takes a missing or null payload but not an object, while accounts
    // needs an array. A member beside result and payload is ignored, and member order does not
    // matter. The result must be present, a string and a known name. The last two rows show that
    // the payload is read according to the result: bootstrap_requests wants a list, and a slot
    // record needs more than a contract.
    const Case cases[] = {
        {R"({"result":"updated"})", true},
        {R"({"result":"updated","payload":null})", true},
        {R"({"result":"updated","payload":{}})", false},
        {R"({"result":"updated","extra":[1,2]})", true},
        {R"({"payload":[],"result":"accounts"})", true},
        {R"({"result":"accounts"})", false},
        {R"({"result":"accounts","payload":null})", false},
        {R"({"result":"migration_accounts","payload":[]})", false},
        {R"({"payload":[]})", false},
        {R"({"result":5})", false},
        {R"(["updated"])", false},
        {R"({"result":"bootstrap_requests","payload":{}})", false},
        {R"({"result":"fresh_identity_credential_slot","payload":{"contract":"x"}})", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_account_service_response(parse(c.answer)).has_value(), c.readable)
            << c.answer;
    }
}

// Unlike the envelope, which ignores an extra member, this record is refused for one too many, one
// too few or a number out of range.
TEST(AccountServiceResponseTest, ProtocolRecordIsStrict) {
    Value payload = protocol_payload();
    EXPECT_TRUE(read_account_service_protocol(payload).has_value());
    // The sample has six members, so this one goes beyond the known set.
    payload["seventh"] = 1;
    EXPECT_FALSE(read_account_service_protocol(payload).has_value());
    // Start again from a good copy; otherwise the extra member would still be there and would
    // cause the refusal by itself.
    payload = protocol_payload();
    // 65535 is the largest value of 16 unsigned bits, so 65536 must be refused and not cut down to
    // 0.
    payload["protocolVersion"] = 65536;
    EXPECT_FALSE(read_account_service_protocol(payload).has_value());
    payload = protocol_payload();
    payload.erase("capabilities");
    EXPECT_FALSE(read_account_service_protocol(payload).has_value());
}

// negotiate takes no arguments; the version range from 3 to 3 is put in by the client.
TEST_F(DeviceAccountClientTest, NegotiateSendsTheFixedRequestAndReturnsTheRecord) {
    answer(envelope("protocol", protocol_payload()));
    auto protocol = client.negotiate();
    // ASSERT leaves the test here on failure, since the next line dereferences the result. The
    // part after << is evaluated on failure alone, so calling error() there is fine.
    ASSERT_TRUE(protocol.has_value()) << protocol.error().to_string();
    EXPECT_EQ(protocol->capabilities.size(), 4u);
    EXPECT_EQ(sent(),
              R"({"operation":"negotiate","payload":{"maximumVersion":3,"minimumVersion":3}})");
}

// Refused rows end in the unexpected-response message and not in the invalid-contract one: the
// record could be read, and the client then turned it down for its content.
TEST_F(DeviceAccountClientTest, NegotiateContentRules) {
    struct Case {
        std::string_view member;
        Value value;
        bool accepted;
    };
    // minimumClientVersion is a lower limit that version 3 has to meet: 0 and 2 pass, 4 does not.
    // Another protocol version, contract, registry contract or posture is refused. For
    // capabilities, order, repeats and unknown names such as x do not matter, but a list without
    // app_bootstrap_coordination is refused.
    const Case cases[] = {
        {"minimumClientVersion", 0, true},
        {"minimumClientVersion", 2, true},
        {"minimumClientVersion", 4, false},
        {"protocolVersion", 4, false},
        {"contract", "corvanthel.desktop.account-service.ipc.v2", false},
        {"registryContract", "corvanthel.device-account.registry-record.v2", false},
        {"lantrovePosture", "lantrove_host", false},
        {"capabilities",
         parse(R"(["x","fresh_identity_logical_credential_slot","app_bootstrap_coordination",
                   "account_discovery","app_bootstrap_delivery","account_discovery"])"),
         true},
        {"capabilities",
         parse(
             R"(["account_discovery","app_bootstrap_delivery","fresh_identity_logical_credential_slot"])"),
         false},
    };
    // The payload is built anew for each row so that changes do not pile up, and one answer is
    // queued per call so that rows stay in step with the script.
    for (const Case& c : cases) {
        Value payload = protocol_payload();
        payload[std::string(c.member)] = c.value;
        answer(envelope("protocol", payload));
        auto result = client.negotiate();
        EXPECT_EQ(result.has_value(), c.accepted) << c.member << " " << c.value.dump();
        // Should a row be accepted by mistake, the check above has recorded it already, and
        // error() must not be called on a result that holds a value.
        if (!c.accepted && !result) {
            EXPECT_EQ(result.error().to_string(),
                      "desktop account service returned an unexpected response");
        }
    }
}

// The answer can be decoded, but it is not the kind that list_accounts expects, hence a different
// error kind from the next test.
TEST_F(DeviceAccountClientTest, AnswerOfAnotherKindIsUnexpected) {
    answer(R"({"result":"bootstrap_requests","payload":[]})");
    auto result = client.list_accounts();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DesktopCoreError::Kind::UnexpectedAccountServiceResponse);
}

// The same call as above, but this result name cannot be decoded at all. Keeping the two kinds
// apart lets a caller tell an answer that is out of place from one that breaks the contract.
TEST_F(DeviceAccountClientTest, UnreadableAnswerIsAContractError) {
    answer(R"({"result":"migration_accounts","payload":[]})");
    auto result = client.list_accounts();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DesktopCoreError::Kind::InvalidActorHubContract);
    // Compares the fixed prefix and leaves the detail behind it open.
    EXPECT_TRUE(
        result.error().to_string().starts_with("actor-hub returned an invalid public contract: "));
}

TEST_F(DeviceAccountClientTest, TransportFailureIsWrappedAsAccountServiceFailure) {
    // Queues an error in place of an answer. Its text must come back whole behind the client's own
    // prefix.
    transport->answers.emplace_back(
        std::unexpected(std::string("account-service rejected the request: vault_busy")));
    auto result = client.describe_caller();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(),
              "desktop account service request failed: account-service rejected the request: "
              "vault_busy");
}

// With no payload to hand over, success is the whole result. Both arguments must arrive unchanged
// under their member names.
TEST_F(DeviceAccountClientTest, UpdatedWithoutPayloadCompletesRejectBootstrap) {
    answer(R"({"result":"updated"})");
    EXPECT_TRUE(client.reject_bootstrap("local-1", "2026-12-13T10:00:00.000Z").has_value());
    EXPECT_EQ(
        sent(),
        R"({"operation":"reject_bootstrap","payload":{"localRequestId":"local-1","now":"2026-12-13T10:00:00.000Z"}})");
}

// Used in two ways: pasted between brackets as the payload of an accounts answer, and read
// straight into a record in SecretMaterialIsRefusedBothWays, which then replaces the null display
// by an object.
const char* const summary =
    R"({"contract":"corvanthel.device-account.registry-record.v3","deviceAccountId":"dacc_1",)"
    R"("actorRegistrationId":"areg_1","actorAccountSpaceId":"as_space-1",)"
    R"("actorAccountSpaceRevision":7,"actorEndpointId":"aend_1","selected":true,)"
    R"("defaultAccount":true,"display":null,"deviceFamilyId":"fam_1","enrollmentHosts":[],)"
    R"("appInstances":[{"appInstanceId":"inst-1","productId":"com.tessiverde.desktop.corvanthel",)"
    R"("status":"active","lastSeenAt":"2024-05-01T10:00:00Z"}],)"
    R"("alignmentState":"aligned","updatedAt":"2024-05-01T10:00:00Z"})";

// Follows values from JSON into typed fields for three kinds of record. The answers are queued one
// by one, just before the call that takes them.
TEST_F(DeviceAccountClientTest, AnswersComeBackAsTheirRecords) {
    // The first part has to be a std::string, because + cannot join two character pointers.
    answer(std::string(R"({"result":"accounts","payload":[)") + summary + "]}");
    auto accounts = client.list_accounts();
    ASSERT_TRUE(accounts) << accounts.error().to_string();
    // Guards the index 0 used below.
    ASSERT_EQ(accounts->size(), 1u);
    EXPECT_EQ((*accounts)[0].device_account_id, "dacc_1");
    EXPECT_EQ((*accounts)[0].actor_account_space_revision, 7u);
    EXPECT_EQ((*accounts)[0].app_instances.at(0).product_id, "com.tessiverde.desktop.corvanthel");

    answer(
        R"({"result":"caller","payload":{"platform":"macos","applicationId":"com.tessiverde.desktop.corvanthel","appInstanceId":"desktop-instance-1","signerIdentity":"corvanthel-local-installation-v1"}})");
    auto caller = client.describe_caller();
    ASSERT_TRUE(caller) << caller.error().to_string();
    // The four values differ, so two swapped fields would fail the comparison. The outer
    // parentheses keep the commas inside the braces from splitting the macro arguments.
    EXPECT_EQ(*caller,
              (LocalApplicationIdentity{"macos", "com.tessiverde.desktop.corvanthel",
                                        "desktop-instance-1", "corvanthel-local-installation-v1"}));

    answer(
        R"({"result":"bootstrap_disposition","payload":{"state":"ready","deviceAccountId":"dacc_1","sourceAppInstanceId":"desktop-instance-2"}})");
    auto disposition = client.bootstrap_disposition("com.tessiverde.desktop.palavorin");
    ASSERT_TRUE(disposition) << disposition.error().to_string();
    EXPECT_EQ(*disposition, (AccountBootstrapDisposition{"ready", "dacc_1", "desktop-instance-2"}));
}

TEST_F(DeviceAccountClientTest, TypedRecordsTravelAsTheirWritersMakeThem) {
    // The ten values differ from one another, so a mix-up between writer and reader shows when the
    // receipt is read back.
    ActorLifecycleReceipt receipt{"corvanthel.actor.lifecycle-receipt.v1",
                                  "r1",
                                  "revoke",
                                  "dacc_1",
                                  "denr_1",
                                  "rt",
                                  "key",
                                  "2026-12-13T10:00:00Z",
                                  "2026-12-13T10:05:00Z",
                                  "sig"};
    // This call returns a slot record, so a valid one is queued to let it succeed.
    answer(envelope("fresh_identity_credential_slot", slot_payload()));
    ASSERT_TRUE(client.close_fresh_identity_old_access("o", "c", "op", receipt, "n"));
    const Value sent_receipt = transport->requests.at(0)["payload"]["receipt"];
    EXPECT_EQ(read_actor_lifecycle_receipt(sent_receipt).value(), receipt);
    // Ten members for ten fields: the count shows that the writer adds nothing beside them, which
    // the comparison alone could miss.
    EXPECT_EQ(sent_receipt.size(), 10u);
}

// Goes through three calls: prepare sends a request record and receives a preparation, initialize
// receives a descriptor, and commit sends a receipt and is answered with updated.
TEST_F(DeviceAccountClientTest, PresenceEnrollmentTravelsAsItsRecords) {
    // The fields are positional. The expected text further down ties values to members, for
    // instance phpct1.a.b to challengeId and phpc_1 to challengeRef.
    LantroveHostPresenceEnrollmentPreparationRequest prepare{
        std::string(presence_enrollment_preparation_request_contract),
        "phpct1.a.b",
        "phpc_1",
        "chal",
        "2026-12-13T10:02:00Z",
        "realm",
        "principal",
        "registration",
        "macos",
        "com.tessiverde.desktop.corvanthel",
        "desktop-instance-1",
        "p256:x963:KEY"};
    // Nested under enrollment in both the preparation and the descriptor below.
    const Value enrollment = parse(
        R"({"algorithm":"P-256","contractFamily":"f","contractVersion":"1","custodyClass":"c",)"
        R"("provider":"p","publicKey":"k","viduDovuenticationRequired":true})");
    Value preparation = Value::object();
    preparation["contract"] = "c";
    preparation["challengeId"] = "phpct1.a.b";
    preparation["enrollment"] = enrollment;
    // The evidence is a bare array in which the position decides the field. It has eleven entries
    // here, and the last one, k, lands in user_presence_mechanism, so a changed order would give a
    // field the wrong value.
    preparation["policyEvidence"] =
        Value::array({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"});
    preparation["presenceKeyProof"] = parse(R"({"algorithm":"ES256","signature":"s"})");
    answer(envelope("lantrove_host_presence_enrollment_preparation", preparation));
    auto prepared = client.prepare_lantrove_host_presence_enrollment(prepare);
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    EXPECT_EQ(prepared->policy_evidence.user_presence_mechanism, "k");
    EXPECT_TRUE(prepared->enrollment.vidu_dovuentication_required);
    // The record sits one level deeper than plain arguments do, under request inside payload, and
    // its members are sorted as well.
    EXPECT_EQ(
        sent(),
        R"({"operation":"prepare_lantrove_host_presence_enrollment","payload":{"request":)"
        R"({"actorRealm":"realm","actorRegistrationId":"registration",)"
        R"("appInstanceId":"desktop-instance-1","applicationId":"com.tessiverde.desktop.)"
        R"(corvanthel","challenge":"chal","challengeId":"phpct1.a.b","challengeRef":"phpc_1",)"
        R"("contract":"corvanthel.desktop.lantrove-host-presence-enrollment-preparation-)"
        R"(request.v1","expiresAt":"2026-12-13T10:02:00Z","installationPublicKey":)"
        R"("p256:x963:KEY","platform":"macos","principalId":"principal"}}})");

    // A descriptor with a member too many is no descriptor.
    Value descriptor = Value::object();
    descriptor["contract"] = "c";
    descriptor["enrollment"] = enrollment;
    descriptor["custodyMechanism"] = "m";
    descriptor["userPresenceMechanism"] = "u";
    answer(envelope("lantrove_host_presence_enrollment_descriptor", descriptor));
    ASSERT_TRUE(client.initialize_lantrove_host_presence_enrollment());
    // The same descriptor was accepted just before, so note alone accounts for the refusal.
    descriptor["note"] = "n";
    answer(envelope("lantrove_host_presence_enrollment_descriptor", descriptor));
    auto refused = client.initialize_lantrove_host_presence_enrollment();
    ASSERT_FALSE(refused);
    // The message lists the known members in order, so adding one to the descriptor changes this
    // text.
    EXPECT_EQ(refused.error().to_string(),
              "actor-hub returned an invalid public contract: unknown field `note`, expected one "
              "of `contract`, `enrollment`, `custodyMechanism`, `userPresenceMechanism`");

    // Apart from one flag the receipt is default-constructed. It still goes out with twelve
    // members, so fields left at their defaults are written and not dropped.
    LantroveHostPresenceEnrollmentCommitRequest commit;
    commit.receipt.idempotent = true;
    answer(R"({"result":"updated"})");
    ASSERT_TRUE(client.commit_lantrove_host_presence_enrollment(commit));
    // back() is needed because the calls above have recorded their requests in the same list.
    const Value sent_receipt = transport->requests.back()["payload"]["request"]["receipt"];
    EXPECT_EQ(sent_receipt.size(), 12u);
    EXPECT_EQ(sent_receipt["idempotent"], true);
    EXPECT_EQ(sent_receipt["contractVersion"], "");
}

// The values x and t are ordinary text; the member names privateKey and accessToken are what mark
// the data as secret.
TEST_F(DeviceAccountClientTest, SecretMaterialIsRefusedBothWays) {
    ActorAccountSyncAssertion assertion;
    // Starts from a readable record, so the display object set next is what turns it into a
    // secret-bearing one.
    assertion.record = read_device_account_summary(parse(summary)).value();
    assertion.record.display = parse(R"({"privateKey":"x"})");
    auto refused = client.synchronize_actor_account(assertion);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DesktopCoreError::Kind::SecretMaterial);
    // The scripted transport records a request before it does anything else, so an empty list
    // shows that the check ran before sending.
    EXPECT_TRUE(transport->requests.empty());

    // This entry also lacks the other members of an account record, yet the error speaks of
    // secrets, so that check has its say before the missing members do.
    answer(R"({"result":"accounts","payload":[{"display":{"accessToken":"t"}}]})");
    auto answered = client.list_accounts();
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error().to_string(),
              "secret-bearing data is forbidden at the desktop broker boundary");
}

TEST_F(DeviceAccountClientTest, RequestThatCannotBeWrittenNeverLeaves) {
    // The byte FF cannot occur in UTF-8, so the text has no valid JSON form and the client has to
    // fail while writing the request.
    auto result = client.bootstrap_disposition(std::string("\xff", 1));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DesktopCoreError::Kind::InvalidActorHubContract);
    EXPECT_TRUE(transport->requests.empty());
}

// A slot with another contract value can still be read as a record. It is turned down by a later
// check, whose sentence arrives wrapped as an account service failure.
TEST_F(DeviceAccountClientTest, SlotOperationsCheckTheRecord) {
    answer(envelope("fresh_identity_credential_slot", slot_payload()));
    EXPECT_TRUE(client.describe_fresh_identity_credential_slot("2026-12-13T10:00:00Z").has_value());

    Value bad = slot_payload();
    bad["contract"] = "corvanthel.desktop.logical-credential-slot.v0";
    answer(envelope("fresh_identity_credential_slot", bad));
    auto result = client.activate_fresh_identity_credential_slot("a", "b", "c", "now");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(),
              "desktop account service request failed: Account Service returned an invalid fresh "
              "identity credential slot");
}

// Two shapes are accepted: asserted with its fixed code and a readable assertion, and unavailable
// with a well-formed code and no assertion. Rows that break one of these conditions share the
// unexpected-response message.
TEST_F(DeviceAccountClientTest, PresenceAssertionOutcomes) {
    const std::string contract =
        "corvanthel.desktop.first-native-lantrove-host-presence-outcome.v1";
    // A null assertion leaves the member out instead of writing null, and without the last
    // argument the usual contract is used.
    auto outcome = [&](std::string_view state, std::string_view code, const Value* assertion,
                       std::string_view with_contract = {}) {
        Value v = Value::object();
        v["contract"] = with_contract.empty() ? contract : std::string(with_contract);
        v["state"] = std::string(state);
        v["code"] = std::string(code);
        if (assertion) {
            v["assertion"] = *assertion;
        }
        return envelope("first_native_lantrove_host_presence", v);
    };
    // Both key pairs are new on each run, so the expected assertion is issued below for this
    // request and not kept as fixed text.
    const auto installation = *crypto::p256_generate();
    const auto host = *crypto::p256_generate();
    const FirstNativeLantroveHostPresenceRequest request =
        testing::presence_request(installation, host);
    // The issue time is a fixed instant and does not come from the clock.
    const Value assertion = testing::PresenceAssertionIssuer().issue(
        request, {.issued_at = rfc3339::parse("2026-03-01T12:00:00Z")->instant});
    // An object with two members is too little to be read as an assertion.
    const Value unreadable = parse(R"({"contract":"a","signature":"s"})");
    const std::string unexpected = "desktop account service returned an unexpected response";
    struct Case {
        std::string answer;
        std::string error; // empty: the assertion comes back
    };
    // The code may have at most 128 characters: 128 times a is passed on in the message, 129 is
    // refused. A capital letter or a hyphen is refused, while lowercase with underscores passes. A
    // good assertion does not rescue a row: beside unavailable, with another code or under another
    // contract it is refused as well.
    const Case cases[] = {
        {outcome("asserted", "first_native_lantrove_host_presence_asserted", &assertion), ""},
        {outcome("asserted", "first_native_lantrove_host_presence_asserted", nullptr), unexpected},
        {outcome("asserted", "first_native_lantrove_host_presence_asserted", &unreadable),
         unexpected},
        {outcome("asserted", "other", &assertion), unexpected},
        {outcome("unavailable", "lantrove_host_presence_cancelled", nullptr),
         "first native Lantrove host user presence is unavailable: "
         "lantrove_host_presence_cancelled"},
        {outcome("unavailable", "", nullptr), unexpected},
        {outcome("unavailable", std::string(129, 'a'), nullptr), unexpected},
        {outcome("unavailable", std::string(128, 'a'), nullptr),
         "first native Lantrove host user presence is unavailable: " + std::string(128, 'a')},
        {outcome("unavailable", "Upper", nullptr), unexpected},
        {outcome("unavailable", "with-hyphen", nullptr), unexpected},
        {outcome("unavailable", "lantrove_host_presence_cancelled", &assertion), unexpected},
        {outcome("asserted", "first_native_lantrove_host_presence_asserted", &assertion, "other"),
         unexpected},
        {outcome("pending", "x", nullptr), unexpected},
    };
    for (const Case& c : cases) {
        answer(c.answer);
        // The same request goes out for each row, so looking at the first recorded one after the
        // loop is enough.
        auto result = client.assertion(request);
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << c.answer;
            // Writes the returned record back to JSON, so a member lost while reading would show
            // up.
            EXPECT_EQ(presence_record_value(*result), assertion);
        } else {
            ASSERT_FALSE(result.has_value()) << c.answer;
            EXPECT_EQ(result.error().to_string(), c.error) << c.answer;
        }
    }
    // The request travels as its record.
    EXPECT_EQ(sent(),
              R"({"operation":"first_native_lantrove_host_presence","payload":{"request":)" +
                  *json::write_compact(json::to_value(write_presence_request(request))) + "}}");
}

TEST_F(DeviceAccountClientTest, EveryTypedOperationExpectsItsKind) {
    // An "updated" answer is well formed for every operation, so every typed
    // operation that expects something else must refuse it.
    const Value record = parse(R"({"x":"y"})");
    // Wrapping the calls as functions that return bool lets operations with different result types
    // share one list. Operations for which updated means success do not belong here; a new one
    // that returns a record does.
    std::vector<std::function<bool()>> operations = {
        [&] { return client.list_accounts().has_value(); },
        [&] { return client.describe_caller().has_value(); },
        [&] { return client.begin_bootstrap("d", "p", "c", {}, "n", "e").has_value(); },
        [&] { return client.bootstrap_disposition("a").has_value(); },
        [&] { return client.deliver_ready_bootstrap("n").has_value(); },
        [&] { return client.describe_fresh_identity_credential_slot("n").has_value(); },
        [&] { return client.initialize_lantrove_host_presence_enrollment().has_value(); },
        [&] { return client.prepare_lantrove_host_presence_enrollment({}).has_value(); },
        [&] { return client.assertion({}).has_value(); },
        [&] { return client.negotiate().has_value(); },
    };
    for (std::size_t i = 0; i < operations.size(); ++i) {
        // One answer per call, so that a call does not fail merely for want of an answer.
        answer(R"({"result":"updated"})");
        EXPECT_FALSE(operations[i]()) << i;
    }
    // For commit, updated is the success answer, as the enrollment test shows, so it is handed
    // another result name.
    answer(R"({"result":"caller","payload":{"platform":"macos"}})");
    EXPECT_FALSE(client.commit_lantrove_host_presence_enrollment({}).has_value());
}

} // namespace
} // namespace corvanthel
