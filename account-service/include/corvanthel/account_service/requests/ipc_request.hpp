// One request to the account service as decoded from its message: the kinds and
// payloads of the shared wire table, with the service's typed records inside. The
// decoder is strict: it takes the envelope
// {"operation": kind, "payload": ...} in either member order or the positional
// form [kind, payload], refuses repeated and undeclared members at every level,
// missing members, nulls, trailing bytes, a byte-order mark and nesting beyond
// 127 levels, and reads the two version numbers as plain integers 0..65535.
#pragma once

#include "corvanthel/account_service/bootstrap/bootstrap_records.hpp"
#include "corvanthel/account_service/presence/host_presence.hpp"
#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/account_service_wire/wire_requests.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvanthel::account_service {

// The records a request carries, as the service reads them.
struct IpcRecords {
    using PresenceRequest = FirstNativeLantroveHostPresenceRequest;
    using PresenceEnrollmentPreparationRequest = LantroveHostPresenceEnrollmentPreparationRequest;
    using PresenceEnrollmentCommitRequest = LantroveHostPresenceEnrollmentCommitRequest;
    using PresenceEnrollmentRevocationRequest = LantroveHostPresenceEnrollmentRevocationRequest;
    using LifecycleReceipt = ActorLifecycleReceipt;
    using BootstrapDelivery = account_service::BootstrapDelivery;
    using SyncAssertion = ActorAccountSyncAssertion;
};

namespace ipc {

using wire::request::ActivateFreshIdentityCredentialSlot;
using wire::request::BeginBootstrap;
using wire::request::BootstrapDisposition;
using wire::request::DeliverBootstrap;
using wire::request::DeliverReadyBootstrap;
using wire::request::DescribeCaller;
using wire::request::DescribeFreshIdentityCredentialSlot;
using wire::request::DescribeLantroveHostPresenceEnrollment;
using wire::request::InitializeLantroveHostPresenceEnrollment;
using wire::request::ListAccounts;
using wire::request::ListMigrationAccounts;
using wire::request::ListPendingBootstraps;
using wire::request::LogoutApp;
using wire::request::Negotiate;
using wire::request::PrepareFreshIdentityCredentialSlot;
using wire::request::RejectBootstrap;
using wire::request::SelectAccount;
using FirstNativeLantroveHostPresence = wire::request::FirstNativeLantroveHostPresence<IpcRecords>;
using PrepareLantroveHostPresenceEnrollment =
    wire::request::PrepareLantroveHostPresenceEnrollment<IpcRecords>;
using CommitLantroveHostPresenceEnrollment =
    wire::request::CommitLantroveHostPresenceEnrollment<IpcRecords>;
using RevokeLantroveHostPresenceEnrollment =
    wire::request::RevokeLantroveHostPresenceEnrollment<IpcRecords>;
using CloseFreshIdentityOldAccess = wire::request::CloseFreshIdentityOldAccess<IpcRecords>;
using RecordBootstrapDelivery = wire::request::RecordBootstrapDelivery<IpcRecords>;
using SynchronizeActorAccount = wire::request::SynchronizeActorAccount<IpcRecords>;
using RemoveDeviceAccount = wire::request::RemoveDeviceAccount<IpcRecords>;

} // namespace ipc

// The alternative's index is the kind's number on the wire table.
using IpcRequest = wire::Request<IpcRecords>;

inline constexpr std::size_t ipc_request_kinds = wire::request_kind_count;

// The kind's word on the wire, e.g. "list_accounts".
[[nodiscard]] inline std::string_view ipc_kind_word(std::size_t kind) {
    return wire::request_word(kind);
}
[[nodiscard]] inline std::string_view ipc_kind_word(const IpcRequest& request) {
    return ipc_kind_word(request.index());
}

// The whole message; a refusal is Serialization with a diagnostic for the
// service's own log (never sent to the client).
[[nodiscard]] std::expected<IpcRequest, VaultError> decode_ipc_request(std::string_view message);

} // namespace corvanthel::account_service
