// The one answer of a successful request: 13 kinds, each a "result" word and a
// payload, written as compact JSON {"result":word,"payload":...} ("updated" has
// no payload member at all). Also the service's protocol descriptor and the
// bootstrap disposition record that the answers carry.
#pragma once

#include "corvanthel/account_service/bootstrap/bootstrap_records.hpp"
#include "corvanthel/account_service/presence/host_presence.hpp"
#include "corvanthel/account_service/vault/migration_records.hpp"
#include "corvanthel/account_service/vault/registry_record.hpp"
#include "corvanthel/account_service/vault/trusted_application_policy.hpp"
#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/account_service_wire/wire_contracts.hpp"
#include "corvanthel/account_service_wire/wire_records.hpp"
#include "corvanthel/device_account_records/logical_credential_slot.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanthel::account_service {

// The negotiate answer; `ProtocolDescriptor::service_default()` is this service's.
using ProtocolDescriptor = AccountServiceProtocol;

// The wire's disposition record: empty ids are left out when written.
using BootstrapDispositionRecord = AccountBootstrapDisposition;

json::OrderedValue encode_json(const ProtocolDescriptor& descriptor);
json::OrderedValue encode_json(const VerifiedCaller& caller);

namespace answer {

struct Protocol {
    ProtocolDescriptor payload;
};
struct Accounts {
    std::vector<DeviceAccountRecord> payload;
};
struct MigrationAccounts {
    std::vector<MigrationAccountHint> payload;
};
struct BootstrapDisposition {
    BootstrapDispositionRecord payload;
};
struct Caller {
    VerifiedCaller payload;
};
struct FirstNativeLantroveHostPresence {
    FirstNativeLantroveHostPresenceOutcome payload;
};
struct LantroveHostPresenceEnrollmentDescriptor {
    account_service::LantroveHostPresenceEnrollmentDescriptor payload;
};
struct LantroveHostPresenceEnrollmentPreparation {
    account_service::LantroveHostPresenceEnrollmentPreparation payload;
};
struct FreshIdentityCredentialSlot {
    corvanthel::FreshIdentityCredentialSlotRecord payload;
};
struct BootstrapRequest {
    LocalBootstrapRequest payload;
};
struct BootstrapRequests {
    std::vector<LocalBootstrapRequest> payload;
};
struct BootstrapDelivery {
    account_service::BootstrapDelivery payload;
};
struct Updated {};

} // namespace answer

using IpcResponse =
    std::variant<answer::Protocol, answer::Accounts, answer::MigrationAccounts,
                 answer::BootstrapDisposition, answer::Caller,
                 answer::FirstNativeLantroveHostPresence,
                 answer::LantroveHostPresenceEnrollmentDescriptor,
                 answer::LantroveHostPresenceEnrollmentPreparation,
                 answer::FreshIdentityCredentialSlot, answer::BootstrapRequest,
                 answer::BootstrapRequests, answer::BootstrapDelivery, answer::Updated>;

[[nodiscard]] std::string_view ipc_result_word(const IpcResponse& response);

// Compact text; fails (Serialization) only when a payload holds text that is not
// UTF-8, and then nothing of the answer may be sent.
[[nodiscard]] std::expected<std::string, VaultError>
write_ipc_response(const IpcResponse& response);

} // namespace corvanthel::account_service
