// The contact point group's page answers, each written from its one member
// table; members in the order listed, an absent optional written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::app {

// {"state":"review","operationId","reviewDigest","review","intentExpiresAt",
// "approvalAvailable","approvalBlocker"}.
struct ContactReviewView {
    // Filled by the caller. The writer copies the text as it stands and does not compare it with
    // the value named above.
    std::string state;
    std::string operation_id;
    std::string review_digest;
    // Already JSON, so its inner shape is decided by whoever fills the view and no member table
    // here describes it.
    json::Value review;
    std::string intent_expires_at;
    // Starts as false, so a view whose maker does not set it offers no approval.
    bool approval_available = false;
    // Left empty, it is written as null and the key remains.
    std::optional<std::string> approval_blocker;
};

// {"operationId","reviewDigest","operation","intentExpiresAt"}.
struct ContactPendingSummary {
    std::string operation_id;
    std::string review_digest;
    std::string operation;
    std::string intent_expires_at;
};

// {"state":"records","items","pending"}.
struct ContactRecordsView {
    std::string state;
    json::Value items;
    // Empty when no operation waits; otherwise written as a nested object through encode_json in
    // the .cpp file.
    std::optional<ContactPendingSummary> pending;
};

// {"state":"record","item"}.
struct ContactRecordView {
    std::string state;
    json::Value item;
};

// {"state":"verification","item","controllerPublicKey"}.
struct ContactVerificationView {
    std::string state;
    json::Value item;
    std::string controller_public_key;
};

// {"state":"applied","receipt"}.
struct ContactReceiptView {
    std::string state;
    json::Value receipt;
};

// {"state":"cancelled","operationId"}.
struct ContactCancelledView {
    std::string state;
    std::string operation_id;
};

// {"state":"discarded","count"}.
struct ContactDiscardedView {
    std::string state;
    // Starts at zero, so an unset count is never indeterminate.
    std::uint64_t count = 0;
};

// The view's type alone picks the overload; a new view needs its own struct, overload and table.
[[nodiscard]] json::OrderedValue contact_answer(const ContactReviewView& view);
[[nodiscard]] json::OrderedValue contact_answer(const ContactRecordsView& view);
[[nodiscard]] json::OrderedValue contact_answer(const ContactRecordView& view);
[[nodiscard]] json::OrderedValue contact_answer(const ContactVerificationView& view);
[[nodiscard]] json::OrderedValue contact_answer(const ContactReceiptView& view);
[[nodiscard]] json::OrderedValue contact_answer(const ContactCancelledView& view);
[[nodiscard]] json::OrderedValue contact_answer(const ContactDiscardedView& view);

} // namespace corvanthel::app
