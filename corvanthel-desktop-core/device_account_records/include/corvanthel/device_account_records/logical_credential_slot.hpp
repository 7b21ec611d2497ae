// The logical credential slot of a fresh identity (contract
// "corvanthel.desktop.logical-credential-slot.v1"): which app instance holds a
// physical installation's credential, which candidate may take it over and
// until when, and the last closed old access. The account service keeps these
// records; the desktop application checks every one it receives with the same
// rule.
#pragma once

#include "corvanthel/foundation/json.hpp"

#include <string>
#include <string_view>

namespace corvanthel {

inline constexpr std::string_view logical_credential_slot_contract =
    "corvanthel.desktop.logical-credential-slot.v1";

struct FreshIdentityCredentialSlotRecord {
    std::string contract;
    std::string physical_app_instance_id;
    std::string active_app_instance_id;
    std::string pending_candidate_app_instance_id; // empty: none pending
    std::string pending_expires_at;                // empty: none pending
    std::string completed_closure_operation_id;    // empty: none closed
    std::string updated_at;
    bool operator==(const FreshIdentityCredentialSlotRecord&) const = default;

    // Valid or not, with no reason; never looks at the current time.
    [[nodiscard]] bool validate() const;
};

// All seven members required, each a string; unknown members refused; also
// accepted as an array of the seven values.
json::DecodeResult decode_json(const json::Value& value, FreshIdentityCredentialSlotRecord& out);
// All seven members, always, in declaration order.
json::OrderedValue encode_json(const FreshIdentityCredentialSlotRecord& record);
void write_text(json::TextWriter& w, const FreshIdentityCredentialSlotRecord& record);

// 3 to 192 bytes: a letter or digit, then letters, digits, "+", "-", ".", ":", "@", "_".
[[nodiscard]] bool slot_identifier(std::string_view text);

} // namespace corvanthel
