/*
 * Converts credential slot records to and from JSON and checks that one is consistent in itself.
 * Decoding looks at the shape alone, so a decoded record can still fail validate, which is a
 * separate call. That check goes from the members needed in each record to the pending candidate,
 * whose two members stand or fall together.
 */
#include "corvanthel/device_account_records/logical_credential_slot.hpp"

#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <algorithm>
#include <chrono>

namespace corvanthel {

namespace {

using S = FreshIdentityCredentialSlotRecord;
// No member has a default, so a slot with nothing pending must still send both pending members, as
// empty strings.
const json::Record<S>& slot_schema() {
    static const auto schema =
        json::Record<S>("FreshIdentityCredentialSlotRecord")
            .field("contract", &S::contract)
            .field("physicalAppInstanceId", &S::physical_app_instance_id)
            .field("activeAppInstanceId", &S::active_app_instance_id)
            .field("pendingCandidateAppInstanceId", &S::pending_candidate_app_instance_id)
            .field("pendingExpiresAt", &S::pending_expires_at)
            .field("completedClosureOperationId", &S::completed_closure_operation_id)
            .field("updatedAt", &S::updated_at);
    return schema;
}

bool closure_id(std::string_view text) {
    // The 52 characters are the prefix of 4 and 48 hex digits; uppercase digits are refused.
    return text.size() == 52 && text.starts_with("fic_") &&
           std::ranges::all_of(text.substr(4), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Seven days: 7 * 86400 = 604800.
constexpr std::chrono::seconds max_pending_window{604800};

} // namespace

bool slot_identifier(std::string_view text) {
    return is_extended_identifier(text, 192);
}

bool FreshIdentityCredentialSlotRecord::validate() const {
    if (contract != logical_credential_slot_contract ||
        !slot_identifier(physical_app_instance_id) || !slot_identifier(active_app_instance_id)) {
        return false;
    }
    auto updated = rfc3339::parse(updated_at);
    if (!updated) {
        return false;
    }
    if (!completed_closure_operation_id.empty() && !closure_id(completed_closure_operation_id)) {
        return false;
    }
    // A candidate without an expiry, or an expiry without a candidate, is refused.
    if (pending_candidate_app_instance_id.empty() != pending_expires_at.empty()) {
        return false;
    }
    if (pending_candidate_app_instance_id.empty()) {
        return true;
    }
    if (!slot_identifier(pending_candidate_app_instance_id) ||
        pending_candidate_app_instance_id == active_app_instance_id) {
        return false;
    }
    auto expires = rfc3339::parse(pending_expires_at);
    if (!expires) {
        return false;
    }
    // The window runs from updated_at. With an update at 2024-05-01T10:00:00Z, an expiry at that
    // same instant fails, one at 2024-05-08T10:00:00Z just passes, and one a second later fails.
    auto window = expires->instant - updated->instant;
    return window > std::chrono::nanoseconds::zero() && window <= max_pending_window;
}

json::DecodeResult decode_json(const json::Value& value, FreshIdentityCredentialSlotRecord& out) {
    return slot_schema().read_into(value, out);
}

json::OrderedValue encode_json(const FreshIdentityCredentialSlotRecord& record) {
    return slot_schema().write(record);
}

void write_text(json::TextWriter& w, const FreshIdentityCredentialSlotRecord& record) {
    slot_schema().write_to(w, record);
}

} // namespace corvanthel
