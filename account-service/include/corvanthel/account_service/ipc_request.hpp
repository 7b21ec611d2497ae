// One request to the account service as decoded from its message: 25 kinds,
// each with its payload members. The decoder is strict: it takes the envelope
// {"operation": kind, "payload": ...} in either member order or the positional
// form [kind, payload], refuses repeated and undeclared members at every level,
// missing members, nulls, trailing bytes, a byte-order mark and nesting beyond
// 127 levels, and reads the two version numbers as plain integers 0..65535.
#pragma once

#include "corvanthel/account_service/host_presence.hpp"
#include "corvanthel/account_service/bootstrap_records.hpp"
#include "corvanthel/account_service/vault_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanthel::account_service {

namespace ipc {

// Both bounds are plain 16-bit values and nothing in the type orders them, so a message with
// minimum 3 and maximum 2 can be represented; whoever handles it must compare the two.
struct Negotiate {
    std::uint16_t minimum_version = 0;
    std::uint16_t maximum_version = 0;
    bool operator==(const Negotiate&) const = default;
};
// Without members, two of these are always equal. Only the variant's index tells this kind from
// the other empty ones, so the type itself carries the meaning.
struct ListAccounts {
    bool operator==(const ListAccounts&) const = default;
};
struct ListMigrationAccounts {
    bool operator==(const ListMigrationAccounts&) const = default;
};
struct BootstrapDisposition {
    std::string preferred_source_application_id;
    bool operator==(const BootstrapDisposition&) const = default;
};
struct DescribeCaller {
    bool operator==(const DescribeCaller&) const = default;
};
// The wrapper gives the kind its own type in IpcRequest, while the record inside stays the one
// that the host presence authority takes as its argument.
struct FirstNativeLantroveHostPresence {
    FirstNativeLantroveHostPresenceRequest request;
    bool operator==(const FirstNativeLantroveHostPresence&) const = default;
};
struct DescribeLantroveHostPresenceEnrollment {
    bool operator==(const DescribeLantroveHostPresenceEnrollment&) const = default;
};
struct InitializeLantroveHostPresenceEnrollment {
    bool operator==(const InitializeLantroveHostPresenceEnrollment&) const = default;
};
struct PrepareLantroveHostPresenceEnrollment {
    LantroveHostPresenceEnrollmentPreparationRequest request;
    bool operator==(const PrepareLantroveHostPresenceEnrollment&) const = default;
};
struct CommitLantroveHostPresenceEnrollment {
    LantroveHostPresenceEnrollmentCommitRequest request;
    bool operator==(const CommitLantroveHostPresenceEnrollment&) const = default;
};
struct RevokeLantroveHostPresenceEnrollment {
    LantroveHostPresenceEnrollmentRevocationRequest request;
    bool operator==(const RevokeLantroveHostPresenceEnrollment&) const = default;
};
// The time is a payload member, so it comes from the message and not from a clock; it stays text
// here and must be parsed before it is compared as an instant.
struct DescribeFreshIdentityCredentialSlot {
    std::string now;
    bool operator==(const DescribeFreshIdentityCredentialSlot&) const = default;
};
// Names the active instance the client believes is current next to the candidate, which lets a
// handler detect that the slot changed since the client last looked.
struct PrepareFreshIdentityCredentialSlot {
    std::string expected_active_app_instance_id;
    std::string candidate_app_instance_id;
    std::string now;
    std::string expires_at;
    bool operator==(const PrepareFreshIdentityCredentialSlot&) const = default;
};
// Shares its old instance, candidate and closure operation id with
// ActivateFreshIdentityCredentialSlot, so the two requests can be matched to one closure. The
// actor's receipt is carried in this one alone.
struct CloseFreshIdentityOldAccess {
    std::string expected_old_app_instance_id;
    std::string candidate_app_instance_id;
    std::string closure_operation_id;
    ActorLifecycleReceipt receipt;
    std::string now;
    bool operator==(const CloseFreshIdentityOldAccess&) const = default;
};
// Carries no receipt: the closure is referred to by closure_operation_id only, so its value must
// be the one used in the close request.
struct ActivateFreshIdentityCredentialSlot {
    std::string expected_old_app_instance_id;
    std::string candidate_app_instance_id;
    std::string closure_operation_id;
    std::string now;
    bool operator==(const ActivateFreshIdentityCredentialSlot&) const = default;
};
// Has no member for the target's application, app instance or signer identity, although
// LocalBootstrapRequest records them. They cannot be taken from this payload, and because
// undeclared members are refused, a client that adds them gets a refusal.
struct BeginBootstrap {
    std::string device_account_id;
    std::string target_public_key;
    std::string challenge_hash;
    std::vector<std::string> runtime_families;
    std::string now;
    std::string expires_at;
    bool operator==(const BeginBootstrap&) const = default;
};
struct ListPendingBootstraps {
    std::string now;
    bool operator==(const ListPendingBootstraps&) const = default;
};
struct RejectBootstrap {
    std::string local_request_id;
    std::string now;
    bool operator==(const RejectBootstrap&) const = default;
};
// The request id stands beside the whole delivery record as a member of its own; the struct does
// not tie the two together.
struct RecordBootstrapDelivery {
    std::string local_request_id;
    BootstrapDelivery delivery;
    bool operator==(const RecordBootstrapDelivery&) const = default;
};
// Names no grant, unlike DeliverBootstrap, which picks one by grant_id.
struct DeliverReadyBootstrap {
    std::string now;
    bool operator==(const DeliverReadyBootstrap&) const = default;
};
struct SelectAccount {
    std::string device_account_id;
    std::string now;
    bool operator==(const SelectAccount&) const = default;
};
struct DeliverBootstrap {
    std::string grant_id;
    std::string now;
    bool operator==(const DeliverBootstrap&) const = default;
};
struct LogoutApp {
    std::string device_account_id;
    std::string now;
    bool operator==(const LogoutApp&) const = default;
};
// The one account-changing kind here without a separate time member; whatever times it has are
// inside the assertion.
struct SynchronizeActorAccount {
    ActorAccountSyncAssertion assertion;
    bool operator==(const SynchronizeActorAccount&) const = default;
};
struct RemoveDeviceAccount {
    ActorLifecycleReceipt receipt;
    std::string now;
    bool operator==(const RemoveDeviceAccount&) const = default;
};

} // namespace ipc

// The alternative's index is the kind's number on the wire table.
using IpcRequest = std::variant<
    ipc::Negotiate, ipc::ListAccounts, ipc::ListMigrationAccounts, ipc::BootstrapDisposition,
    ipc::DescribeCaller, ipc::FirstNativeLantroveHostPresence,
    ipc::DescribeLantroveHostPresenceEnrollment, ipc::InitializeLantroveHostPresenceEnrollment,
    ipc::PrepareLantroveHostPresenceEnrollment, ipc::CommitLantroveHostPresenceEnrollment,
    ipc::RevokeLantroveHostPresenceEnrollment, ipc::DescribeFreshIdentityCredentialSlot,
    ipc::PrepareFreshIdentityCredentialSlot, ipc::CloseFreshIdentityOldAccess,
    ipc::ActivateFreshIdentityCredentialSlot, ipc::BeginBootstrap, ipc::ListPendingBootstraps,
    ipc::RejectBootstrap, ipc::RecordBootstrapDelivery, ipc::DeliverReadyBootstrap,
    ipc::SelectAccount, ipc::DeliverBootstrap, ipc::LogoutApp, ipc::SynchronizeActorAccount,
    ipc::RemoveDeviceAccount>;

// Derived from the variant, so valid kind numbers run from 0 (Negotiate) to 24
// (RemoveDeviceAccount).
inline constexpr std::size_t kIpcRequestKinds = std::variant_size_v<IpcRequest>;
// Stops the build when a kind is added or removed without revisiting this number. It does not
// notice reordering: swapping two alternatives still gives 25 but changes their wire numbers, so
// the order in IpcRequest must be kept.
static_assert(kIpcRequestKinds == 25);

// The kind's word on the wire, e.g. "list_accounts".
[[nodiscard]] std::string_view ipc_kind_word(std::size_t kind);
// Uses the active alternative's index as the kind number: a request holding ListAccounts has index
// 1 and gives "list_accounts". A variant left valueless by an exception would pass variant_npos,
// which is outside 0 to 24.
[[nodiscard]] inline std::string_view ipc_kind_word(const IpcRequest& request) {
    return ipc_kind_word(request.index());
}

// The whole message; a refusal is Serialization with a diagnostic for the
// service's own log (never sent to the client).
[[nodiscard]] std::expected<IpcRequest, VaultError> decode_ipc_request(std::string_view message);

} // namespace corvanthel::account_service
