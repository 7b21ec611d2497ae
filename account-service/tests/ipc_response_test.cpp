/*
 * Pins the exact JSON text that write_ipc_response gives for a range of answers, so member order,
 * omitted members and escaping are compared byte for byte. Texts that should succeed go through
 * written(), which turns a write error into a test failure. The last test calls the writer
 * directly, because it needs the error itself.
 */
#include "corvanthel/account_service/requests/ipc_response.hpp"

#include <gtest/gtest.h>

namespace corvanthel::account_service {
namespace {

// A failed write is recorded by EXPECT_TRUE and then becomes an empty string, so the caller's
// comparison still runs without reading a missing value.
std::string written(const IpcResponse& response) {
    auto text = write_ipc_response(response);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

TEST(IpcResponseWrite, ExactTexts) {
    EXPECT_EQ(written(answer::Updated{}), R"({"result":"updated"})");
    EXPECT_EQ(written(answer::Accounts{}), R"({"result":"accounts","payload":[]})");
    EXPECT_EQ(written(answer::BootstrapRequests{}),
              R"({"result":"bootstrap_requests","payload":[]})");
    // These three cases fill the disposition step by step: an empty id is left out of the payload
    // altogether, not written as "".
    EXPECT_EQ(
        written(answer::BootstrapDisposition{{"account_choice_required", "", ""}}),
        R"({"result":"bootstrap_disposition","payload":{"state":"account_choice_required"}})");
    EXPECT_EQ(
        written(answer::BootstrapDisposition{{"reauthentication_required", "acct", ""}}),
        R"({"result":"bootstrap_disposition","payload":{"state":"reauthentication_required","deviceAccountId":"acct"}})");
    EXPECT_EQ(
        written(answer::BootstrapDisposition{{"ready", "acct", "inst"}}),
        R"({"result":"bootstrap_disposition","payload":{"state":"ready","deviceAccountId":"acct","sourceAppInstanceId":"inst"}})");
    // Unlike the disposition, a caller keeps its empty appInstanceId. The quote and the byte 0x01
    // are escaped, while the slash and é pass through as they are.
    EXPECT_EQ(
        written(answer::Caller{{"macos", "com.x", "", "sig\"\x01/é"}}),
        "{\"result\":\"caller\",\"payload\":{\"platform\":\"macos\",\"applicationId\":\"com.x\","
        "\"appInstanceId\":\"\",\"signerIdentity\":\"sig\\\"\\u0001/é\"}}");
    EXPECT_EQ(
        written(answer::Protocol{ProtocolDescriptor::service_default()}),
        R"({"result":"protocol","payload":{"contract":"corvanthel.desktop.account-service.ipc.v3",)"
        R"("protocolVersion":3,"minimumClientVersion":3,)"
        R"("registryContract":"corvanthel.device-account.registry-record.v3","capabilities":[)"
        R"("account_discovery","account_selection","actor_signed_account_synchronization",)"
        R"("transactional_vault_migration_and_repair","app_bootstrap_delivery",)"
        R"("app_bootstrap_coordination","app_logout","device_account_removal",)"
        R"("first_native_lantrove_host_presence_status",)"
        R"("lantrove_host_presence_enrollment_protocol","fresh_identity_logical_credential_slot"],)"
        R"("lantrovePosture":"not_lantrove_host"}})");
}

TEST(IpcResponseWrite, RecordPayloads) {
    // The empty second display value must vanish, leaving only the label.
    MigrationAccountHint hint{"a", {"Label", ""}, true, "2030-01-01T00:00:00Z"};
    EXPECT_EQ(
        written(answer::MigrationAccounts{{hint}}),
        R"({"result":"migration_accounts","payload":[{"deviceAccountId":"a","display":{"label":"Label"},"selected":true,"updatedAt":"2030-01-01T00:00:00Z"}]})");

    // The empty last value adds no member after code.
    FirstNativeLantroveHostPresenceOutcome unavailable{
        "c", "unavailable", "lantrove_host_presence_cancelled", {}};
    EXPECT_EQ(
        written(answer::FirstNativeLantroveHostPresence{unavailable}),
        R"({"result":"first_native_lantrove_host_presence","payload":{"contract":"c","state":"unavailable","code":"lantrove_host_presence_cancelled"}})");

    // The grant is filled as b, then a, yet must be written as a, then b. Only fragments are
    // checked here, including the absence of the unset deliveredAt.
    BootstrapDelivery delivery;
    delivery.actor_grant = json::Value::object();
    delivery.actor_grant["b"] = 1;
    delivery.actor_grant["a"] = "x";
    const std::string text = written(answer::BootstrapDelivery{delivery});
    EXPECT_NE(text.find(R"("actorGrant":{"a":"x","b":1})"), std::string::npos);
    EXPECT_EQ(text.find("deliveredAt"), std::string::npos);
}

TEST(IpcResponseWrite, TextThatIsNotUtf8FailsWithoutOutput) {
    // The byte 0xFF cannot occur in UTF-8, so the whole write must fail.
    auto text = write_ipc_response(answer::Caller{{"macos", "a\xff", "i", "s"}});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), VaultError::Kind::Serialization);
}

} // namespace
} // namespace corvanthel::account_service
