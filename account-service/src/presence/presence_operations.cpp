/*
 * Enrolls and revokes presence keys, keeping one binding per actor registration in the working
 * state. A commit takes the presence key from the authority's descriptor, checks the request and
 * its receipt against that key and the caller, verifies the receipt's signature, and only then
 * adds an active binding and persists it. A revocation finds the same binding by registration id,
 * requires it to belong to the calling instance, and marks it revoked instead of erasing it.
 * Repeating either operation with the same data succeeds without another write, and that depends
 * on the revoked entry staying in the map.
 */
#include "corvanthel/account_service/accounts/device_account_service.hpp"

#include "corvanthel/account_service/values/service_values.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <chrono>

namespace corvanthel::account_service {

namespace {

using Kind = VaultError::Kind;

// Returning std::unexpected instead of a full result lets the same helper serve methods that yield
// a caller and methods that yield nothing.
std::unexpected<VaultError> presence_fail(Kind kind) {
    return std::unexpected(VaultError(kind));
}

// Counts map entries in any state, so revoked bindings take up room too.
constexpr std::size_t max_presence_bindings = 32;
// Allows for an authority clock running ahead: at 12:00:00 here, a receipt verified at 12:00:30
// passes and one at 12:00:31 does not.
constexpr std::chrono::seconds presence_receipt_skew{30};
constexpr std::string_view presence_commit_contract = presence_enrollment_commit_request_contract;
constexpr std::string_view presence_receipt_family =
    "vidudovu-lantrove-host-presence-key-enrollment-receipt";
constexpr std::string_view presence_receipt_provider = "desktop_local_account_service";
constexpr std::string_view presence_receipt_contract =
    "corvanthel.vidudovu.lantrove-host-presence-key-enrollment-receipt.v1";
constexpr std::string_view presence_revocation_contract =
    presence_enrollment_revocation_request_contract;

// The text the enrollment authority signs: one value a line, unquoted.
std::string presence_receipt_message(const LantroveHostPresenceEnrollmentCommitRequest& q) {
    const LantroveHostPresenceEnrollmentReceipt& r = q.receipt;
    std::string text;
    // The signature covers these exact bytes, so order, spelling and the newline after each value,
    // the last included, must match what the authority signed. The first line is the receipt
    // contract constant, not a request field, and the two flags are written as the words true and
    // false.
    for (std::string_view line :
         {presence_receipt_contract, std::string_view(q.principal_id),
          std::string_view(q.actor_registration_id), std::string_view(q.platform),
          std::string_view(q.application_id), std::string_view(q.app_instance_id),
          std::string_view(q.installation_public_key), std::string_view(r.contract_family),
          std::string_view(r.contract_version), std::string_view(r.enrollment_ref),
          std::string_view(r.provider), std::string_view(r.assurance_class),
          std::string_view(r.public_key_digest), std::string_view(r.verified_at),
          std::string_view(r.state), std::string_view(r.idempotent ? "true" : "false"),
          std::string_view(r.session_refresh_required ? "true" : "false")}) {
        text.append(line);
        text.push_back('\n');
    }
    return text;
}

// Padded standard Base64 of exactly 64 bytes, written canonically, by the named key.
bool presence_receipt_signed(const ActorTrustKeys& keys,
                             const LantroveHostPresenceEnrollmentCommitRequest& q) {
    const LantroveHostPresenceEnrollmentReceipt& r = q.receipt;
    auto key = keys.find(r.authority_key_id);
    if (key == keys.end()) {
        return false;
    }
    auto signature = encoding::base64_decode(
        r.authority_signature, encoding::Base64Alphabet::Standard, encoding::Padding::Padded);
    // Encoding the decoded bytes again pins the signature to one spelling. 64 bytes make 88
    // characters ending in "==", and the last character before the padding carries 4 unused bits;
    // a text with any of them set would not come back the same.
    if (!signature || signature->size() != 64 ||
        encoding::base64_encode(*signature) != r.authority_signature) {
        return false;
    }
    if (!crypto::ed25519_public_key_is_valid(key->second)) {
        return false;
    }
    return crypto::ed25519_verify_strict(key->second, crypto::bytes_of(presence_receipt_message(q)),
                                         *signature);
}

} // namespace

// Settles which caller a presence request for the given instance runs as. If the active logical
// caller already has that instance id, it is returned as it is. Otherwise the credential slot
// filed under the original caller's instance must permit the id as a pending candidate at the
// given time, and the result is a copy of the original caller with only the instance id replaced,
// validated again before use.
std::expected<VerifiedCaller, VaultError> DeviceAccountService::presence_logical_caller(
    const VerifiedCaller& caller, std::string_view app_instance_id, rfc3339::Instant at) const {
    auto logical = active_logical_caller(caller);
    if (!logical) {
        return logical;
    }
    if (logical->app_instance_id == app_instance_id) {
        return logical;
    }
    auto slot = working().fresh_identity_credential_slots.find(caller.app_instance_id);
    if (slot == working().fresh_identity_credential_slots.end() ||
        !permits_pending_candidate(slot->second, app_instance_id, at)) {
        return presence_fail(Kind::Unauthorized);
    }
    VerifiedCaller candidate = caller;
    candidate.app_instance_id = std::string(app_instance_id);
    if (auto valid = candidate.validate(); !valid) {
        return std::unexpected(valid.error());
    }
    return candidate;
}

// Uses one caller in both roles, for when the caller that obtains the descriptor is also the one
// being bound.
std::expected<void, VaultError> DeviceAccountService::commit_lantrove_host_presence_enrollment(
    LantroveHostPresenceEnrollmentCommitRequest request, const VerifiedCaller& presence_caller) {
    return commit_lantrove_host_presence_enrollment(std::move(request), presence_caller,
                                                    presence_caller);
}

// The verified caller is used only to fetch the descriptor. Platform, instance and signer identity
// come from the presence caller, which is also the one passed to persist.
std::expected<void, VaultError> DeviceAccountService::commit_lantrove_host_presence_enrollment(
    LantroveHostPresenceEnrollmentCommitRequest request, const VerifiedCaller& verified_caller,
    const VerifiedCaller& presence_caller) {
    if (!presence_authority_) {
        return presence_fail(Kind::VaultUnavailable);
    }
    auto descriptor = presence_authority_->descriptor(verified_caller);
    if (!descriptor) {
        return std::unexpected(descriptor.error());
    }
    const json::OrderedValue& enrollment = descriptor->enrollment;
    if (!enrollment.is_object() || !enrollment.contains("publicKey") ||
        !enrollment["publicKey"].is_string()) {
        return presence_fail(Kind::Unauthorized);
    }
    const std::string presence_key = enrollment["publicKey"].get<std::string>();
    // Read once, so the receipt check and the persisted time agree on the same moment.
    const rfc3339::Instant at = clock_now();

    const LantroveHostPresenceEnrollmentReceipt& receipt = request.receipt;
    auto verified_at = parsed_timestamp(receipt.verified_at);
    if (!verified_at || verified_at->instant > at + presence_receipt_skew) {
        return presence_fail(Kind::Unauthorized);
    }
    // Ties the request to the presence caller's platform and instance, and requires an
    // installation key different from the presence key, a rule validate_binding also applies to
    // stored records.
    if (request.contract != presence_commit_contract ||
        presence_caller.application_id != main_desktop_application_id ||
        request.platform != presence_caller.platform ||
        request.application_id != main_desktop_application_id ||
        request.app_instance_id != presence_caller.app_instance_id ||
        !identifier(request.actor_realm) || !identifier(request.principal_id) ||
        !identifier(request.actor_registration_id) ||
        !presence_p256_key(request.installation_public_key) ||
        request.installation_public_key == presence_key) {
        return presence_fail(Kind::Unauthorized);
    }
    // The digest is taken over the key's text as the descriptor gives it, not over decoded point
    // bytes. The receipt must carry it as "sha256:" and 64 lowercase hex digits, which links the
    // signed receipt to this key.
    const auto key_digest = crypto::sha256(std::string_view(presence_key));
    if (receipt.contract_family != presence_receipt_family || receipt.contract_version != "1" ||
        !presence_enrollment_ref(receipt.enrollment_ref) ||
        receipt.provider != presence_receipt_provider ||
        receipt.assurance_class != presence_assurance_class ||
        receipt.public_key_digest != "sha256:" + encoding::hex_encode_lower(key_digest) ||
        receipt.state != "enrolled" || !receipt.session_refresh_required) {
        return presence_fail(Kind::Unauthorized);
    }
    // Must stay ahead of any change to the bindings, since nothing after it examines the receipt
    // again.
    if (!presence_receipt_signed(receipt_trust_keys_, request)) {
        return presence_fail(Kind::Unauthorized);
    }

    // The values are matched to members by position, and many are plain text, so swapping two of
    // them could still compile. Keep this order in step with the struct.
    LantroveHostPresenceEnrollmentBinding binding{request.actor_realm,
                                                  request.principal_id,
                                                  request.actor_registration_id,
                                                  request.platform,
                                                  request.application_id,
                                                  request.app_instance_id,
                                                  presence_caller.signer_identity,
                                                  request.installation_public_key,
                                                  presence_key,
                                                  receipt.enrollment_ref,
                                                  receipt.assurance_class,
                                                  descriptor->custody_mechanism,
                                                  descriptor->user_presence_mechanism,
                                                  receipt.verified_at,
                                                  "active"};
    auto& bindings = working().lantrove_host_presence_bindings;
    // Looked up before the capacity test, so a repeated commit still succeeds when the map is
    // full. The comparison includes the state, so once a binding is revoked the same request no
    // longer equals it and is refused rather than making it active again.
    if (auto stored = bindings.find(request.actor_registration_id); stored != bindings.end()) {
        // A repeated commit of the same enrollment changes nothing.
        if (stored->second == binding) {
            return {};
        }
        return presence_fail(Kind::Unauthorized);
    }
    // With 32 entries stored, a new registration is refused; with 31 it is accepted and becomes
    // the last.
    if (bindings.size() >= max_presence_bindings) {
        return std::unexpected(
            VaultError::invalid_record("lantrove host presence binding capacity"));
    }
    const std::string registration = request.actor_registration_id;
    bindings.emplace(registration, std::move(binding));
    return session_.persist("lantrove_host_presence_enrolled", registration, presence_caller,
                            service_time_text(at));
}

std::expected<void, VaultError> DeviceAccountService::revoke_lantrove_host_presence_enrollment(
    LantroveHostPresenceEnrollmentRevocationRequest request,
    const VerifiedCaller& presence_caller) {
    if (request.contract != presence_revocation_contract ||
        presence_caller.application_id != main_desktop_application_id ||
        !identifier(request.actor_registration_id) || request.enrollment_ref.size() < 5 ||
        !request.enrollment_ref.starts_with("phpe_")) {
        return presence_fail(Kind::Unauthorized);
    }
    // A missing registration gets its own error kind, while a binding that exists but does not
    // match the caller or reference is Unauthorized.
    auto stored = working().lantrove_host_presence_bindings.find(request.actor_registration_id);
    if (stored == working().lantrove_host_presence_bindings.end()) {
        return presence_fail(Kind::AccountUnavailable);
    }
    // A reference into the map, so setting the state below changes the stored binding itself
    // before persist is called.
    LantroveHostPresenceEnrollmentBinding& binding = stored->second;
    if (binding.application_id != main_desktop_application_id ||
        binding.app_instance_id != presence_caller.app_instance_id ||
        binding.platform != presence_caller.platform ||
        binding.signer_identity != presence_caller.signer_identity ||
        binding.enrollment_ref != request.enrollment_ref) {
        return presence_fail(Kind::Unauthorized);
    }
    // Tested only after the ownership checks, so a different instance cannot get a success answer
    // for a binding that is already revoked. Nothing is persisted a second time.
    if (binding.state == "revoked") {
        return {};
    }
    if (binding.state != "active") {
        return presence_fail(Kind::Unauthorized);
    }
    binding.state = "revoked";
    return session_.persist("lantrove_host_presence_revoked", request.actor_registration_id,
                            presence_caller, service_time_text(clock_now()));
}

} // namespace corvanthel::account_service
