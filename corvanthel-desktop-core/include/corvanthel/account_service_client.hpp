// The application's typed client of the account service. Each operation is one
// request and one answer over its own connection: the request is screened for
// secret material before it leaves, the answer is screened, decoded and checked
// for the kind the operation expects. Nothing is remembered between operations.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/account_service_protocol.hpp"
#include "corvanthel/account_service_transport.hpp"
#include "corvanthel/error.hpp"
#include "corvanthel/json.hpp"
#include "corvanthel/logical_credential_slot.hpp"

namespace corvanthel {

template <class T> using ClientResult = std::expected<T, DesktopCoreError>;

class DeviceAccountClient {
  public:
    explicit DeviceAccountClient(std::shared_ptr<AccountServiceTransport> transport)
        : transport_(std::move(transport)) {}

    // Any request; the caller judges the answer's kind.
    [[nodiscard]] ClientResult<AccountServiceResponse>
    exchange(const AccountServiceRequest& request) const;

    // Protocol 3 with the expected contracts, posture and capabilities.
    [[nodiscard]] ClientResult<AccountServiceProtocol> negotiate() const;
    // The payloads below are returned as received, already accepted by their
    // record readers.
    [[nodiscard]] ClientResult<json::Value> list_accounts() const;
    [[nodiscard]] ClientResult<json::Value> describe_caller() const;
    [[nodiscard]] ClientResult<json::Value>
    begin_bootstrap(std::string_view device_account_id, std::string_view target_public_key,
                    std::string_view challenge_hash, const std::vector<std::string>& runtime_families,
                    std::string_view now, std::string_view expires_at) const;
    [[nodiscard]] ClientResult<void> reject_bootstrap(std::string_view local_request_id,
                                                      std::string_view now) const;
    [[nodiscard]] ClientResult<json::Value>
    bootstrap_disposition(std::string_view preferred_source_application_id) const;
    [[nodiscard]] ClientResult<json::Value> deliver_ready_bootstrap(std::string_view now) const;
    [[nodiscard]] ClientResult<void> synchronize_actor_account(const json::Value& assertion) const;

    // The four slot operations return the record only when it passes its own check.
    [[nodiscard]] ClientResult<FreshIdentityCredentialSlotRecord>
    describe_fresh_identity_credential_slot(std::string_view now) const;
    [[nodiscard]] ClientResult<FreshIdentityCredentialSlotRecord>
    prepare_fresh_identity_credential_slot(std::string_view expected_active_app_instance_id,
                                           std::string_view candidate_app_instance_id,
                                           std::string_view now, std::string_view expires_at) const;
    [[nodiscard]] ClientResult<FreshIdentityCredentialSlotRecord>
    close_fresh_identity_old_access(std::string_view expected_old_app_instance_id,
                                    std::string_view candidate_app_instance_id,
                                    std::string_view closure_operation_id,
                                    const json::Value& receipt, std::string_view now) const;
    [[nodiscard]] ClientResult<FreshIdentityCredentialSlotRecord>
    activate_fresh_identity_credential_slot(std::string_view expected_old_app_instance_id,
                                            std::string_view candidate_app_instance_id,
                                            std::string_view closure_operation_id,
                                            std::string_view now) const;

    [[nodiscard]] ClientResult<json::Value> initialize_lantrove_host_presence_enrollment() const;
    [[nodiscard]] ClientResult<json::Value>
    prepare_lantrove_host_presence_enrollment(const json::Value& request) const;
    [[nodiscard]] ClientResult<void>
    commit_lantrove_host_presence_enrollment(const json::Value& request) const;

    // The first native host presence assertion provider: the assertion of an
    // "asserted" outcome, or HostPresenceUnavailable with the outcome's code.
    [[nodiscard]] ClientResult<json::Value> assertion(const json::Value& request) const;

  private:
    [[nodiscard]] ClientResult<json::Value> expect(const AccountServiceRequest& request,
                                                   AccountServiceResponseKind kind) const;
    [[nodiscard]] ClientResult<FreshIdentityCredentialSlotRecord>
    slot(const AccountServiceRequest& request) const;

    std::shared_ptr<AccountServiceTransport> transport_;
};

} // namespace corvanthel
