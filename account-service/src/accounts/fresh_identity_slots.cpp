/*
 * Moves a desktop installation from its active logical instance to a new one through a slot stored
 * under the physical instance id. The steps run in order: prepare names a candidate with an
 * expiry, close removes the old account access and records the closure operation, and activate
 * makes the candidate active once that closure is on record. Each step compares the ids the caller
 * expects with the stored ones, so a step based on stale knowledge is refused. Repeating a
 * finished step with the same arguments returns the stored slot, and new states are written
 * through persist_slot.
 */
#include "corvanthel/account_service/accounts/device_account_service.hpp"

#include "corvanthel/account_service/values/service_values.hpp"

#include <chrono>

namespace corvanthel::account_service {

namespace {

using Kind = VaultError::Kind;

// Wraps a bare error kind for the slot operations.
std::unexpected<VaultError> slots_fail(Kind kind) {
    return std::unexpected(VaultError(kind));
}

// Used for a stored slot that fails its own validation as well as for a newly built one, so that
// neither is returned nor saved.
std::unexpected<VaultError> invalid_slot() {
    return std::unexpected(VaultError::invalid_record("fresh identity logical credential slot"));
}

// Upper bound on stored slots, that is, on physical instances that have one.
constexpr std::size_t max_slots = 8;
// 604800 seconds are 7 days of 24 hours, the longest a candidate may stay pending.
constexpr std::chrono::seconds max_candidate_window{604800};

} // namespace

// True while `candidate` is the pending one of a valid slot and its expiry lies ahead. The expiry
// instant itself is already too late, and an expiry that does not parse counts as not permitted.
bool permits_pending_candidate(const FreshIdentityCredentialSlotRecord& slot,
                               std::string_view candidate, rfc3339::Instant at) {
    if (!slot.validate() || slot.pending_candidate_app_instance_id != candidate) {
        return false;
    }
    auto expires = service_time(slot.pending_expires_at);
    return expires && at < expires->instant;
}

// Reads the caller's slot without storing anything. An instance that has none yet gets a default
// in which it is its own active logical instance, with no candidate and no closure.
std::expected<FreshIdentityCredentialSlotRecord, VaultError>
DeviceAccountService::fresh_identity_credential_slot(const VerifiedCaller& caller,
                                                     std::string_view now) const {
    auto at = parsed_timestamp(now);
    if (!at) {
        return std::unexpected(VaultError::invalid_record("fresh identity slot timestamp"));
    }
    if (caller.application_id != main_desktop_application_id) {
        return slots_fail(Kind::Unauthorized);
    }
    auto stored = working().fresh_identity_credential_slots.find(caller.app_instance_id);
    if (stored != working().fresh_identity_credential_slots.end()) {
        if (!stored->second.validate()) {
            return invalid_slot();
        }
        return stored->second;
    }
    return FreshIdentityCredentialSlotRecord{std::string(logical_credential_slot_contract),
                                             caller.app_instance_id,
                                             caller.app_instance_id,
                                             "",
                                             "",
                                             "",
                                             service_time_text(at->instant)};
}

// Reserves a candidate beside the active instance. Starting from fresh_identity_credential_slot
// makes the first preparation work like later ones: without a stored slot, expected_active must be
// the caller's own instance id.
std::expected<FreshIdentityCredentialSlotRecord, VaultError>
DeviceAccountService::prepare_fresh_identity_credential_slot(const VerifiedCaller& caller,
                                                             std::string_view expected_active,
                                                             std::string_view candidate,
                                                             std::string_view now,
                                                             std::string_view expires_at) {
    auto at = parsed_timestamp(now);
    if (!at) {
        return std::unexpected(VaultError::invalid_record("fresh identity slot timestamp"));
    }
    auto expires = parsed_timestamp(expires_at);
    if (!expires) {
        return std::unexpected(VaultError::invalid_record("fresh identity slot expiry"));
    }
    auto current = fresh_identity_credential_slot(caller, now);
    if (!current) {
        return current;
    }

    // The expiry must lie after now and at most 7 days ahead; exactly 7 days is accepted.
    if (expires->instant <= at->instant || expires->instant - at->instant > max_candidate_window) {
        return slots_fail(Kind::Unauthorized);
    }
    // The candidate has to be new: neither the active instance nor the physical one. A wrong
    // expected_active means that the slot has moved on since the caller last read it.
    if (!identifier(expected_active) || !identifier(candidate) ||
        expected_active != current->active_app_instance_id || candidate == expected_active ||
        candidate == caller.app_instance_id) {
        return slots_fail(Kind::Unauthorized);
    }
    // A logical instance may belong to one slot, so a candidate that is active or pending for
    // another physical instance is refused. The caller's own slot is skipped, since it is judged
    // separately.
    for (const auto& [key, slot] : working().fresh_identity_credential_slots) {
        if (slot.physical_app_instance_id != caller.app_instance_id &&
            (slot.active_app_instance_id == candidate ||
             slot.pending_candidate_app_instance_id == candidate)) {
            return slots_fail(Kind::Unauthorized);
        }
    }
    // The same candidate with the same expiry text is a retry and gets the slot back unwritten. A
    // different candidate, or the same one with another expiry, must wait until the pending one
    // has run out.
    if (!current->pending_candidate_app_instance_id.empty()) {
        if (current->pending_candidate_app_instance_id == candidate &&
            current->pending_expires_at == expires_at) {
            return current;
        }
        // A pending candidate past its expiry can never be activated; a new
        // preparation takes its place instead of blocking the slot for good.
        const auto pending_expiry = service_time(current->pending_expires_at);
        if (!pending_expiry || at->instant < pending_expiry->instant) {
            return slots_fail(Kind::AccountChoiceRequired);
        }
    }
    // The bound applies to new slots: with 8 stored, an instance that already has one can still
    // prepare a candidate, while a ninth instance is refused.
    if (working().fresh_identity_credential_slots.size() >= max_slots &&
        !working().fresh_identity_credential_slots.contains(caller.app_instance_id)) {
        return std::unexpected(
            VaultError::invalid_record("bounded fresh identity logical credential slots"));
    }
    // The closure id starts empty, so a closure recorded for an earlier change cannot serve this
    // candidate.
    FreshIdentityCredentialSlotRecord slot{std::string(logical_credential_slot_contract),
                                           caller.app_instance_id,
                                           std::string(expected_active),
                                           std::string(candidate),
                                           std::string(expires_at),
                                           "",
                                           std::string(now)};
    if (!slot.validate()) {
        return invalid_slot();
    }
    return persist_slot(slot, "fresh_identity_candidate_prepared", caller, now);
}

// Removes the old instance's account with the receipt and then records the closure operation that
// activation will ask for. The candidate stays pending and the active instance unchanged.
std::expected<FreshIdentityCredentialSlotRecord, VaultError>
DeviceAccountService::close_fresh_identity_old_access(
    const VerifiedCaller& caller, std::string_view expected_old, std::string_view candidate,
    std::string_view closure_operation_id, ActorLifecycleReceipt receipt, std::string_view now) {
    if (caller.application_id != main_desktop_application_id ||
        !closure_operation_identifier(closure_operation_id) || !timestamp(now)) {
        return slots_fail(Kind::Unauthorized);
    }
    auto stored = working().fresh_identity_credential_slots.find(caller.app_instance_id);
    if (stored == working().fresh_identity_credential_slots.end()) {
        return slots_fail(Kind::AccountUnavailable);
    }
    if (!stored->second.validate()) {
        return invalid_slot();
    }
    if (stored->second.active_app_instance_id != expected_old ||
        stored->second.pending_candidate_app_instance_id != candidate) {
        return slots_fail(Kind::Unauthorized);
    }
    // A repeat of the recorded closure returns the slot without touching the receipt. A different
    // closure id is refused by the next check, because a prepared slot takes a single closure.
    if (stored->second.completed_closure_operation_id == closure_operation_id) {
        return stored->second;
    }
    if (!stored->second.completed_closure_operation_id.empty()) {
        return slots_fail(Kind::Unauthorized);
    }

    // The account knows the old logical instance, not the physical one, so the removal has to run
    // under the translated caller.
    auto logical = active_logical_caller(caller);
    if (!logical) {
        return std::unexpected(logical.error());
    }
    // remove_account persists on its own, before the closure id is written. If the call ends
    // between the two, a retry with the same receipt finds the stored completion, passes through
    // here and goes on to record the closure.
    if (auto removed = remove_account(std::move(receipt), *logical, now); !removed) {
        return std::unexpected(removed.error());
    }
    // Looked up again instead of using `stored`, since the removal has changed and persisted the
    // working snapshot in the meantime.
    auto again = working().fresh_identity_credential_slots.find(caller.app_instance_id);
    if (again == working().fresh_identity_credential_slots.end()) {
        return slots_fail(Kind::AccountUnavailable);
    }
    FreshIdentityCredentialSlotRecord slot = again->second;
    slot.completed_closure_operation_id = std::string(closure_operation_id);
    slot.updated_at = std::string(now);
    if (!slot.validate()) {
        return invalid_slot();
    }
    return persist_slot(slot, "fresh_identity_old_access_closed", caller, now);
}

// Completes the change: the candidate becomes active, the pending fields are emptied and the old
// instance loses its host presence bindings. It needs the closure recorded by
// close_fresh_identity_old_access and an active binding for the candidate.
std::expected<FreshIdentityCredentialSlotRecord, VaultError>
DeviceAccountService::activate_fresh_identity_credential_slot(const VerifiedCaller& caller,
                                                              std::string_view expected_old,
                                                              std::string_view candidate,
                                                              std::string_view closure_operation_id,
                                                              std::string_view now) {
    auto at = parsed_timestamp(now);
    if (!at) {
        return std::unexpected(VaultError::invalid_record("fresh identity slot timestamp"));
    }
    if (caller.application_id != main_desktop_application_id ||
        !closure_operation_identifier(closure_operation_id)) {
        return slots_fail(Kind::Unauthorized);
    }
    auto stored = working().fresh_identity_credential_slots.find(caller.app_instance_id);
    if (stored == working().fresh_identity_credential_slots.end()) {
        return slots_fail(Kind::AccountUnavailable);
    }
    // A copy, so the comparisons and the new slot do not depend on the map entry that persist_slot
    // overwrites.
    const FreshIdentityCredentialSlotRecord current = stored->second;
    if (!current.validate()) {
        return invalid_slot();
    }
    // Recognises a finished activation by its result. It must come before the expiry check,
    // because activation empties the pending expiry and a retry would otherwise fail there.
    if (current.active_app_instance_id == candidate &&
        current.pending_candidate_app_instance_id.empty() &&
        current.completed_closure_operation_id == closure_operation_id) {
        return current;
    }
    auto expires = service_time(current.pending_expires_at);
    if (!expires) {
        return std::unexpected(VaultError::invalid_record("fresh identity slot expiry"));
    }
    if (current.active_app_instance_id != expected_old ||
        current.pending_candidate_app_instance_id != candidate ||
        current.completed_closure_operation_id != closure_operation_id ||
        !(at->instant < expires->instant) ||
        !active_binding_present(working().lantrove_host_presence_bindings, caller.application_id,
                                candidate, caller.signer_identity)) {
        return slots_fail(Kind::Unauthorized);
    }
    // The closure id is carried over from `current`, as the retry check above compares it.
    FreshIdentityCredentialSlotRecord slot = current;
    slot.active_app_instance_id = std::string(candidate);
    slot.pending_candidate_app_instance_id.clear();
    slot.pending_expires_at.clear();
    slot.updated_at = std::string(now);
    if (!slot.validate()) {
        return invalid_slot();
    }
    // Done before persist_slot, so the removed bindings and the new active instance are committed
    // by the same persist.
    remove_bindings_of_instance(working().lantrove_host_presence_bindings, expected_old);
    return persist_slot(slot, "fresh_identity_candidate_activated", caller, now);
}

// Writes the slot under the caller's instance id and commits the working snapshot along with it.
// Callers must pass the physical caller, not the translated one, or the slot would land under the
// wrong key.
std::expected<FreshIdentityCredentialSlotRecord, VaultError>
DeviceAccountService::persist_slot(const FreshIdentityCredentialSlotRecord& slot,
                                   std::string_view event, const VerifiedCaller& caller,
                                   std::string_view now) {
    working().fresh_identity_credential_slots[caller.app_instance_id] = slot;
    if (auto saved = session_.persist(event, caller.app_instance_id, caller, now); !saved) {
        return std::unexpected(saved.error());
    }
    return slot;
}

} // namespace corvanthel::account_service
