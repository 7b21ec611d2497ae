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

#include "corvanthel/account_service_client/account_service_protocol.hpp"
#include "corvanthel/account_service_client/account_service_transport.hpp"
#include "corvanthel/device_account_records/actor_account_sync.hpp"
#include "corvanthel/device_account_records/device_account.hpp"
#include "corvanthel/device_account_records/device_account_bootstrap.hpp"
#include "corvanthel/device_account_records/logical_credential_slot.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/host_presence/presence_records.hpp"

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
    // The records below are returned as received, after their strict readers.
    [[nodiscard]] ClientResult<std::vector<DeviceAccountSummary>> list_accounts() const;
    [[nodiscard]] ClientResult<LocalApplicationIdentity> describe_caller() const;
    [[nodiscard]] ClientResult<LocalBootstrapRequest>
    begin_bootstrap(std::string_view device_account_id, std::string_view target_public_key,
                    std::string_view challenge_hash,
                    const std::vector<std::string>& runtime_families, std::string_view now,
                    std::string_view expires_at) const;
    [[nodiscard]] ClientResult<void> reject_bootstrap(std::string_view local_request_id,
                                                      std::string_view now) const;
    [[nodiscard]] ClientResult<AccountBootstrapDisposition>
    bootstrap_disposition(std::string_view preferred_source_application_id) const;
    [[nodiscard]] ClientResult<AccountBootstrapDelivery>
    deliver_ready_bootstrap(std::string_view now) const;
    [[nodiscard]] ClientResult<void>
    synchronize_actor_account(const ActorAccountSyncAssertion& assertion) const;

    // The four slot operations return the record only when it passes its own check.
    [[nodiscard]] ClientResult<FreshIdentityCredentialSlotRecord>
    describe_fresh_identity_credential_slot(std::string_view now) const;
    [[nodiscard]] ClientResult<FreshIdentityCredentialSlotRecord>
    prepare_fresh_identity_credential_slot(std::string_view expected_active_app_instance_id,
                                           std::string_view candidate_app_instance_id,
                                           std::string_view now, std::string_view expires_at) const;
    [[nodiscard]] ClientResult<FreshIdentityCredentialSlotRecord> close_fresh_identity_old_access(
        std::string_view expected_old_app_instance_id, std::string_view candidate_app_instance_id,
        std::string_view closure_operation_id, const ActorLifecycleReceipt& receipt,
        std::string_view now) const;
    [[nodiscard]] ClientResult<FreshIdentityCredentialSlotRecord>
    activate_fresh_identity_credential_slot(std::string_view expected_old_app_instance_id,
                                            std::string_view candidate_app_instance_id,
                                            std::string_view closure_operation_id,
                                            std::string_view now) const;

    // The presence-key enrollment: the descriptor and the preparation are read
    // strictly; a record that does not read is the invalid-contract error.
    [[nodiscard]] ClientResult<LantroveHostPresenceEnrollmentDescriptor>
    initialize_lantrove_host_presence_enrollment() const;
    [[nodiscard]] ClientResult<LantroveHostPresenceEnrollmentPreparation>
    prepare_lantrove_host_presence_enrollment(
        const LantroveHostPresenceEnrollmentPreparationRequest& request) const;
    [[nodiscard]] ClientResult<void> commit_lantrove_host_presence_enrollment(
        const LantroveHostPresenceEnrollmentCommitRequest& request) const;

    // The first native host presence assertion provider: the assertion of an
    // "asserted" outcome, or HostPresenceUnavailable with the outcome's code. An
    // outcome whose assertion does not read strictly is an unexpected answer.
    [[nodiscard]] ClientResult<FirstNativeLantroveHostUserPresenceAssertion>
    assertion(const FirstNativeLantroveHostPresenceRequest& request) const;

  private:
    [[nodiscard]] ClientResult<json::Value> expect(const AccountServiceRequest& request,
                                                   AccountServiceResponseKind kind) const;
    [[nodiscard]] ClientResult<FreshIdentityCredentialSlotRecord>
    slot(const AccountServiceRequest& request) const;

    std::shared_ptr<AccountServiceTransport> transport_;
};

} // namespace corvanthel
