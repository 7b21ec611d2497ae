/*
 * Converts device account records to and from JSON, picks the account that belongs to the current
 * actor session, and derives enrollment ids. Selection works on records already read: exactly one
 * must be marked selected, and it must then agree with the session's registration, account space
 * and revision. Failures of selection are reported as account service errors with a fixed text,
 * while a bad id in the derivation has an error kind of its own.
 */
#include "corvanthel/device_account_records/device_account.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"

namespace corvanthel {

namespace {

const json::Record<DeviceAccountSummary>& summary_record() {
    static const auto record = device_account_record_table<json::Value>("DeviceAccountSummary");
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

std::expected<AccountAppInstance, json::JsonError>
read_account_app_instance(const json::Value& value) {
    return account_app_instance_record().read(value);
}

std::expected<AccountEnrollmentHost, json::JsonError>
read_account_enrollment_host(const json::Value& value) {
    return account_enrollment_host_record().read(value);
}

json::OrderedValue write_account_app_instance(const AccountAppInstance& instance) {
    return account_app_instance_record().write(instance);
}

json::OrderedValue write_account_enrollment_host(const AccountEnrollmentHost& host) {
    return account_enrollment_host_record().write(host);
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

json::DecodeResult decode_json(const json::Value& value, DeviceAccountSummary& out) {
    return summary_record().read_into(value, out);
}
json::OrderedValue encode_json(const DeviceAccountSummary& summary) {
    return summary_record().write(summary);
}

// The returned pointer leads into the caller's span, so those records must stay alive and in place
// while it is used. The marks are counted before the session is compared, so the caller can tell a
// missing or double selection from a mismatch.
std::expected<const DeviceAccountSummary*, DesktopCoreError> require_selected_actor_account(
    std::span<const DeviceAccountSummary> accounts, std::string_view actor_registration_id,
    std::string_view account_space_id, std::uint64_t account_space_revision) {
    const DeviceAccountSummary* selected = nullptr;
    for (const DeviceAccountSummary& account : accounts) {
        if (!account.selected) {
            continue;
        }
        // A second mark fails at once, even if one of the two accounts would match the session; no
        // order of preference is applied.
        if (selected != nullptr) {
            return std::unexpected(account_failure(multiple_selection));
        }
        selected = &account;
    }
    if (selected == nullptr) {
        return std::unexpected(account_failure(no_selection));
    }

    // Revision 0 is refused even when both sides hold it, so two unset revisions don't count as a
    // match. The revisions must be equal, not merely recent enough: a record at 6 or 8 fails for a
    // session at 7. Whichever condition fails, the caller sees the same message.
    const bool matches = is_account_space_identifier(account_space_id) &&
                         account_space_revision != 0 &&
                         selected->contract == device_account_registry_contract &&
                         selected->alignment_state == "aligned" &&
                         is_account_space_identifier(selected->actor_account_space_id) &&
                         selected->actor_registration_id == actor_registration_id &&
                         selected->actor_account_space_id == account_space_id &&
                         selected->actor_account_space_revision == account_space_revision;
    if (!matches) {
        return std::unexpected(account_failure(mismatch));
    }
    return selected;
}

std::expected<const DeviceAccountSummary*, DesktopCoreError>
resolve_selected_actor_account_projection(std::span<const DeviceAccountSummary> accounts,
                                          std::string_view actor_registration_id,
                                          std::string_view account_space_id,
                                          std::uint64_t account_space_revision) {
    // An empty list is a success that holds a null pointer, so callers must test the pointer as
    // well as the result. A list with accounts but no selected one is still an error.
    if (accounts.empty()) {
        return nullptr;
    }
    return require_selected_actor_account(accounts, actor_registration_id, account_space_id,
                                          account_space_revision);
}

// The same two ids give the same enrollment id every time: "denr_" and 64 lowercase hex digits, 69
// characters in all.
std::expected<std::string, DesktopCoreError>
desktop_device_account_enrollment_id(std::string_view actor_registration_id,
                                     std::string_view device_id) {
    if (!is_identifier(actor_registration_id) || !is_identifier(device_id)) {
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidBrokerActivation));
    }
    // The line breaks keep the parts apart, so the pairs "ab", "c" and "a", "bc" are hashed as
    // different texts. Any change to this text, even to its first line, changes every derived id.
    std::string hashed = "corvanthel.desktop.device-account.v1\n";
    hashed += actor_registration_id;
    hashed += '\n';
    hashed += device_id;
    hashed += '\n';
    return "denr_" + encoding::hex_encode_lower(crypto::sha256(std::string_view(hashed)));
}

} // namespace corvanthel
