// What the account service's request handling needs of the host presence
// authority: the presence request records that clients send (wire records),
// the three answer records the authority gives back, and the authority
// interface the dispatcher calls.
#pragma once

#include "corvanthel/account_service_wire/wire_records.hpp"

#include "corvanthel/account_service/presence/presence_binding.hpp"
#include "corvanthel/account_service/vault/trusted_application_policy.hpp"
#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/foundation/json.hpp"

#include <expected>
#include <optional>
#include <string>

namespace corvanthel::account_service {

// The presence request and its host key are wire records, read and written
// with the core's member tables.
using corvanthel::FirstNativeLantroveHostKey;
using corvanthel::FirstNativeLantroveHostPresenceRequest;
// So are the enrollment requests and vidudovu's receipt.
using corvanthel::LantroveHostPresenceEnrollmentCommitRequest;
using corvanthel::LantroveHostPresenceEnrollmentPreparationRequest;
using corvanthel::LantroveHostPresenceEnrollmentReceipt;
using corvanthel::LantroveHostPresenceEnrollmentRevocationRequest;

// Answer records. The nested enrollment, evidence, proof and assertion records
// are the authority's own and arrive already in their JSON form.
// The assertion keeps the authority's member order.
using FirstNativeLantroveHostPresenceOutcome =
    BasicFirstNativeLantroveHostPresenceOutcome<json::OrderedValue>;

using LantroveHostPresenceEnrollmentDescriptor = ServiceHostPresenceEnrollmentDescriptor;
using LantroveHostPresenceEnrollmentPreparation = ServiceHostPresenceEnrollmentPreparation;

json::OrderedValue encode_json(const FirstNativeLantroveHostPresenceOutcome& outcome);
json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentDescriptor& descriptor);
json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentPreparation& preparation);

// The host presence authority the service owns for its whole life. For an
// assertion the dispatcher hands over a copy of the binding stored for the
// registration, or nothing when there is none.
class FirstNativeLantroveHostPresenceAuthority {
  public:
    virtual ~FirstNativeLantroveHostPresenceAuthority() = default;

    virtual std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
    initialize(const VerifiedCaller& caller) = 0;
    virtual std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
    descriptor(const VerifiedCaller& caller) = 0;
    virtual std::expected<LantroveHostPresenceEnrollmentPreparation, VaultError>
    prepare_enrollment_for_logical_credential(
        LantroveHostPresenceEnrollmentPreparationRequest request, const VerifiedCaller& verified,
        const VerifiedCaller& presence) = 0;
    virtual std::expected<FirstNativeLantroveHostPresenceOutcome, VaultError>
    assertion_for_logical_credential(
        FirstNativeLantroveHostPresenceRequest request, const VerifiedCaller& verified,
        const VerifiedCaller& presence,
        std::optional<LantroveHostPresenceEnrollmentBinding> binding) = 0;
};

} // namespace corvanthel::account_service
