// The application's side of the account service's wire format: the requests it
// writes (an envelope of `operation` and, for kinds with fields, `payload`) and
// the answers it reads (`result` and `payload`), with the negotiate answer
// `AccountServiceProtocol`. Requests are JSON values whose objects keep their
// members in byte order, so they travel with sorted keys; answers are read with
// unknown envelope members skipped and every record read strictly.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/account_service_wire/wire_contracts.hpp"
#include "corvanthel/account_service_wire/wire_records.hpp"
#include "corvanthel/account_service_wire/wire_requests.hpp"
#include "corvanthel/foundation/json.hpp"

namespace corvanthel {

inline constexpr std::string_view account_service_ipc_contract = wire::ipc_contract;
inline constexpr std::uint16_t account_service_protocol_version = wire::protocol_version;

// One request: the kind's name and, for a kind with fields, its payload object.
// Records carried in a payload are given as the JSON object their writer makes.
struct AccountServiceRequest {
    std::string operation;
    std::optional<json::Value> payload;

    // Any kind of the shared wire table, its payload written by the kind's record.
    template <class P> static AccountServiceRequest of(const P& request) {
        if constexpr (wire::CarriesPayload<P>) {
            return {std::string(P::word), json::to_value(wire::write_payload(request))};
        } else {
            return {std::string(P::word), std::nullopt};
        }
    }

    [[nodiscard]] json::Value to_json() const;

    static AccountServiceRequest negotiate(std::uint16_t minimum_version,
                                           std::uint16_t maximum_version);
    static AccountServiceRequest list_accounts();
    static AccountServiceRequest
    bootstrap_disposition(std::string_view preferred_source_application_id);
    static AccountServiceRequest describe_caller();
    static AccountServiceRequest describe_lantrove_host_presence_enrollment();
    static AccountServiceRequest initialize_lantrove_host_presence_enrollment();
    static AccountServiceRequest
    prepare_lantrove_host_presence_enrollment(const json::Value& request);
    static AccountServiceRequest
    commit_lantrove_host_presence_enrollment(const json::Value& request);
    static AccountServiceRequest
    revoke_lantrove_host_presence_enrollment(const json::Value& request);
    static AccountServiceRequest describe_fresh_identity_credential_slot(std::string_view now);
    static AccountServiceRequest
    prepare_fresh_identity_credential_slot(std::string_view expected_active_app_instance_id,
                                           std::string_view candidate_app_instance_id,
                                           std::string_view now, std::string_view expires_at);
    static AccountServiceRequest close_fresh_identity_old_access(
        std::string_view expected_old_app_instance_id, std::string_view candidate_app_instance_id,
        std::string_view closure_operation_id, const json::Value& receipt, std::string_view now);
    static AccountServiceRequest activate_fresh_identity_credential_slot(
        std::string_view expected_old_app_instance_id, std::string_view candidate_app_instance_id,
        std::string_view closure_operation_id, std::string_view now);
    static AccountServiceRequest begin_bootstrap(std::string_view device_account_id,
                                                 std::string_view target_public_key,
                                                 std::string_view challenge_hash,
                                                 const std::vector<std::string>& runtime_families,
                                                 std::string_view now, std::string_view expires_at);
    static AccountServiceRequest list_pending_bootstraps(std::string_view now);
    static AccountServiceRequest reject_bootstrap(std::string_view local_request_id,
                                                  std::string_view now);
    static AccountServiceRequest record_bootstrap_delivery(std::string_view local_request_id,
                                                           const json::Value& delivery);
    static AccountServiceRequest deliver_ready_bootstrap(std::string_view now);
    static AccountServiceRequest select_account(std::string_view device_account_id,
                                                std::string_view now);
    static AccountServiceRequest deliver_bootstrap(std::string_view grant_id, std::string_view now);
    static AccountServiceRequest logout_app(std::string_view device_account_id,
                                            std::string_view now);
    static AccountServiceRequest synchronize_actor_account(const json::Value& assertion);
    static AccountServiceRequest remove_device_account(const json::Value& receipt,
                                                       std::string_view now);
};

// The answer kinds of the shared wire table; the application never asks for
// "migration_accounts" and refuses it like an unknown word.
using AccountServiceResponseKind = wire::Answer;

// The `result` word of a kind ("protocol", "accounts", ...).
[[nodiscard]] std::string_view result_name(AccountServiceResponseKind kind);

// A decoded answer: its kind and its payload, already accepted by the kind's
// record reader (null for "updated"). The typed client reads the record again
// into its own type.
struct AccountServiceResponse {
    AccountServiceResponseKind kind = AccountServiceResponseKind::Updated;
    json::Value payload;
};

// Reads the answer envelope: `result` must name a kind the application takes, other
// envelope members are skipped, and `payload` must satisfy the kind's record
// (absent or null only for "updated"). The error describes the fault.
[[nodiscard]] std::expected<AccountServiceResponse, json::JsonError>
decode_account_service_response(const json::Value& answer);

// All six members required, no other member allowed.
[[nodiscard]] std::expected<AccountServiceProtocol, json::JsonError>
read_account_service_protocol(const json::Value& value);

// The outcome of a first native host presence request as the service writes it;
// the assertion is handed on unchanged.
using FirstNativeLantroveHostPresenceOutcome =
    BasicFirstNativeLantroveHostPresenceOutcome<json::Value>;

// The four members `contract`, `state`, `code` (required) and `assertion`
// (absent or null meaning none); no other member allowed.
[[nodiscard]] std::expected<FirstNativeLantroveHostPresenceOutcome, json::JsonError>
read_first_native_lantrove_host_presence_outcome(const json::Value& value);

} // namespace corvanthel
