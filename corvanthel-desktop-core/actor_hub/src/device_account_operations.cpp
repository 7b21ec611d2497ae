/*
 * Reads the device account registry and creates or revokes device account enrollments, each
 * through one request on an ActorBrokerClient. Caller-supplied identifiers are checked before
 * anything is sent, and client errors are passed on unchanged. Registry and revocation replies are
 * decoded into typed records, with a decoding failure reported as a contract error, while creation
 * returns the reply JSON as it came.
 */
#include "corvanthel/actor_hub/device_account_operations.hpp"

#include "corvanthel/device_account_records/device_account.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <chrono>

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;

std::unexpected<DesktopCoreError> invalid_bootstrap() {
    return std::unexpected(DesktopCoreError(Kind::InvalidAlignmentBootstrap));
}

std::unexpected<DesktopCoreError> unexpected_answer() {
    return std::unexpected(DesktopCoreError(Kind::UnexpectedAccountServiceResponse));
}

// 365 days of 86,400 seconds each, with no allowance for a leap day.
constexpr std::chrono::seconds enrollment_lifetime{31'536'000};

bool is_public_key_text(std::string_view text) {
    return text.size() >= 10 && text.starts_with("p256:x963:");
}

} // namespace

std::expected<ActorAccountSyncAssertion, DesktopCoreError>
device_account_registry_record(const ActorBrokerClient& client) {
    auto answer = client.send("GET", device_account_registry_path);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    auto record = read_actor_account_sync_assertion(*answer);
    if (!record) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(record.error().message));
    }
    return std::move(*record);
}

std::expected<json::Value, DesktopCoreError>
create_device_account_enrollment(const ActorBrokerClient& client, std::string_view device_id,
                                 std::string_view public_key, rfc3339::Instant now) {
    if (!is_identifier(device_id) || !is_public_key_text(public_key)) {
        return invalid_bootstrap();
    }
    auto enrollment_id =
        desktop_device_account_enrollment_id(client.context().actor_registration_id, device_id);
    if (!enrollment_id) {
        return std::unexpected(enrollment_id.error());
    }
    // The first five characters of the enrollment id are replaced by "dacc_", so both ids share
    // the same tail. This relies on the id having a five-character prefix; substr would throw on
    // anything shorter than five.
    const std::string account_id = "dacc_" + enrollment_id->substr(5);
    // Rounding down drops the fraction of a second before the lifetime is added: a now of 1000.9 s
    // counts as 1000 s.
    const auto expires = std::chrono::floor<std::chrono::seconds>(now) + enrollment_lifetime;
    const json::Value body = {
        {"deviceAccountId", account_id},  {"deviceId", device_id},
        {"enrollmentId", *enrollment_id}, {"expiresAt", rfc3339::format_utc(expires)},
        {"publicKey", public_key},
    };
    return client.send("POST", device_account_enrollments_path, body);
}

std::expected<DeviceAccountEnrollmentRevocation, DesktopCoreError>
revoke_device_account_enrollment_with_disposition(const ActorBrokerClient& client,
                                                  std::string_view enrollment_id) {
    // The id becomes part of the request path, so its form is checked before it is joined in.
    if (!is_identifier(enrollment_id)) {
        return std::unexpected(DesktopCoreError(Kind::InvalidBrokerActivation));
    }
    auto answer = client.send("POST", std::string(device_account_enrollments_path) + "/" +
                                          std::string(enrollment_id) + "/revoke");
    if (!answer) {
        return std::unexpected(answer.error());
    }
    const json::Value* receipt_value = json::member(*answer, "lifecycleReceipt");
    if (receipt_value == nullptr) {
        return unexpected_answer();
    }
    auto receipt = read_actor_lifecycle_receipt(*receipt_value);
    if (!receipt) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(receipt.error().message));
    }
    // Both dispositions count as success, so a caller that needs to know whether delivery has
    // happened must look at the returned text. A missing, non-string or different value is an
    // error even though the receipt has already decoded.
    const json::Value* disposition = json::member(*answer, "vidudovuRevocationDisposition");
    if (disposition == nullptr || !disposition->is_string() ||
        (*disposition != "durably_queued" && *disposition != "delivered")) {
        return unexpected_answer();
    }
    return DeviceAccountEnrollmentRevocation{std::move(*receipt), disposition->get<std::string>()};
}

} // namespace corvanthel
