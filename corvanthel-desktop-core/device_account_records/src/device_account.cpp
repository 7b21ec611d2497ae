#include "corvanthel/device_account_records/device_account.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"

namespace corvanthel {

namespace {

const json::Record<AccountAppInstance>& app_instance_record() {
    static const auto record = json::Record<AccountAppInstance>("AccountAppInstance")
                                   .field("appInstanceId", &AccountAppInstance::app_instance_id)
                                   .field("productId", &AccountAppInstance::product_id)
                                   .field("status", &AccountAppInstance::status)
                                   .field("lastSeenAt", &AccountAppInstance::last_seen_at);
    return record;
}

const json::Record<AccountEnrollmentHost>& enrollment_host_record() {
    static const auto record =
        json::Record<AccountEnrollmentHost>("AccountEnrollmentHost")
            .field("enrollmentId", &AccountEnrollmentHost::enrollment_id)
            .field("appInstanceId", &AccountEnrollmentHost::app_instance_id)
            .field("state", &AccountEnrollmentHost::state)
            .field("lastValidatedAt", &AccountEnrollmentHost::last_validated_at);
    return record;
}

using Summary = DeviceAccountSummary;

const json::Record<Summary>& summary_record() {
    static const auto record =
        json::Record<Summary>("DeviceAccountSummary")
            .field("contract", &Summary::contract)
            .field("deviceAccountId", &Summary::device_account_id)
            .field("actorRegistrationId", &Summary::actor_registration_id)
            .field("actorAccountSpaceId", &Summary::actor_account_space_id)
            .field("actorAccountSpaceRevision", &Summary::actor_account_space_revision)
            .field("actorEndpointId", &Summary::actor_endpoint_id)
            .field("selected", &Summary::selected)
            .field("defaultAccount", &Summary::default_account)
            .field("display", &Summary::display)
            .field("deviceFamilyId", &Summary::device_family_id)
            .field("enrollmentHosts", &Summary::enrollment_hosts)
            .field("appInstances", &Summary::app_instances)
            .field("alignmentState", &Summary::alignment_state)
            .field("updatedAt", &Summary::updated_at);
    return record;
}

constexpr std::string_view no_selection = "no device account is selected";
constexpr std::string_view multiple_selection = "multiple device accounts are selected";
constexpr std::string_view mismatch =
    "the selected device account does not match the authenticated actor session";

DesktopCoreError account_failure(std::string_view detail) {
    return DesktopCoreError::account_service_failed(std::string(detail));
}

} // namespace

bool DeviceAccountSummary::operator==(const DeviceAccountSummary& other) const {
    return contract == other.contract && device_account_id == other.device_account_id &&
           actor_registration_id == other.actor_registration_id &&
           actor_account_space_id == other.actor_account_space_id &&
           actor_account_space_revision == other.actor_account_space_revision &&
           actor_endpoint_id == other.actor_endpoint_id && selected == other.selected &&
           default_account == other.default_account && json::same_value(display, other.display) &&
           device_family_id == other.device_family_id &&
           enrollment_hosts == other.enrollment_hosts && app_instances == other.app_instances &&
           alignment_state == other.alignment_state && updated_at == other.updated_at;
}

std::expected<AccountAppInstance, json::JsonError>
read_account_app_instance(const json::Value& value) {
    return app_instance_record().read(value);
}

std::expected<AccountEnrollmentHost, json::JsonError>
read_account_enrollment_host(const json::Value& value) {
    return enrollment_host_record().read(value);
}

json::OrderedValue write_account_app_instance(const AccountAppInstance& instance) {
    return app_instance_record().write(instance);
}

json::OrderedValue write_account_enrollment_host(const AccountEnrollmentHost& host) {
    return enrollment_host_record().write(host);
}

std::expected<DeviceAccountSummary, json::JsonError>
read_device_account_summary(const json::Value& value) {
    return summary_record().read(value);
}

std::expected<std::vector<DeviceAccountSummary>, json::JsonError>
read_device_account_summaries(const json::Value& value) {
    return json::read_list(summary_record(), value);
}

json::OrderedValue write_device_account_summary(const DeviceAccountSummary& summary) {
    return summary_record().write(summary);
}

json::DecodeResult decode_json(const json::Value& value, AccountAppInstance& out) {
    return app_instance_record().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, AccountEnrollmentHost& out) {
    return enrollment_host_record().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, DeviceAccountSummary& out) {
    return summary_record().read_into(value, out);
}
json::OrderedValue encode_json(const AccountAppInstance& instance) {
    return app_instance_record().write(instance);
}
json::OrderedValue encode_json(const AccountEnrollmentHost& host) {
    return enrollment_host_record().write(host);
}
json::OrderedValue encode_json(const DeviceAccountSummary& summary) {
    return summary_record().write(summary);
}

std::expected<const DeviceAccountSummary*, DesktopCoreError> require_selected_actor_account(
    std::span<const DeviceAccountSummary> accounts, std::string_view actor_registration_id,
    std::string_view account_space_id, std::uint64_t account_space_revision) {
    const DeviceAccountSummary* selected = nullptr;
    for (const DeviceAccountSummary& account : accounts) {
        if (!account.selected)
            continue;
        if (selected != nullptr)
            return std::unexpected(account_failure(multiple_selection));
        selected = &account;
    }
    if (selected == nullptr)
        return std::unexpected(account_failure(no_selection));

    const bool matches = is_account_space_identifier(account_space_id) &&
                         account_space_revision != 0 &&
                         selected->contract == device_account_registry_contract &&
                         selected->alignment_state == "aligned" &&
                         is_account_space_identifier(selected->actor_account_space_id) &&
                         selected->actor_registration_id == actor_registration_id &&
                         selected->actor_account_space_id == account_space_id &&
                         selected->actor_account_space_revision == account_space_revision;
    if (!matches)
        return std::unexpected(account_failure(mismatch));
    return selected;
}

std::expected<const DeviceAccountSummary*, DesktopCoreError>
resolve_selected_actor_account_projection(std::span<const DeviceAccountSummary> accounts,
                                          std::string_view actor_registration_id,
                                          std::string_view account_space_id,
                                          std::uint64_t account_space_revision) {
    if (accounts.empty())
        return nullptr;
    return require_selected_actor_account(accounts, actor_registration_id, account_space_id,
                                          account_space_revision);
}

std::expected<std::string, DesktopCoreError>
desktop_device_account_enrollment_id(std::string_view actor_registration_id,
                                     std::string_view device_id) {
    if (!is_identifier(actor_registration_id) || !is_identifier(device_id)) {
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidBrokerActivation));
    }
    std::string hashed = "corvanthel.desktop.device-account.v1\n";
    hashed += actor_registration_id;
    hashed += '\n';
    hashed += device_id;
    hashed += '\n';
    return "denr_" + encoding::hex_encode_lower(crypto::sha256(std::string_view(hashed)));
}

} // namespace corvanthel
