/*
 * Turns the contact point view structs into JSON answers, and also reads the pending summary back
 * from JSON. The contact_answer overload chosen by the view's type builds a table of JSON keys and
 * member pointers, then writes the view through it. These tables are function-local statics, built
 * on the first call and reused afterwards. The pending summary's table sits in a shared helper,
 * because decode_json and encode_json both need it, and ContactRecordsView carries such a summary
 * as a nested optional member.
 */
#include "commands/contact_points/contact_points_answers.hpp"

namespace corvanthel::app {

namespace {

// One table serves both directions, so a key renamed here changes in reading and writing together.
// The returned reference stays valid because the record is static.
const json::Record<ContactPendingSummary>& pending_summary_record() {
    using A = ContactPendingSummary;
    static const auto record = json::Record<A>("ContactPendingSummary")
                                   .field("operationId", &A::operation_id)
                                   .field("reviewDigest", &A::review_digest)
                                   .field("operation", &A::operation)
                                   .field("intentExpiresAt", &A::intent_expires_at);
    return record;
}

} // namespace

// Found by the view records' nested member of this type.
json::DecodeResult decode_json(const json::Value& value, ContactPendingSummary& out) {
    return pending_summary_record().read_into(value, out);
}

// Must stay in the namespace of ContactPendingSummary, like decode_json, so that
// argument-dependent lookup from the JSON templates can find it.
json::OrderedValue encode_json(const ContactPendingSummary& summary) {
    return pending_summary_record().write(summary);
}

json::OrderedValue contact_answer(const ContactReviewView& view) {
    using A = ContactReviewView;
    static const auto record = json::Record<A>("ContactReviewView")
                                   .field("state", &A::state)
                                   .field("operationId", &A::operation_id)
                                   .field("reviewDigest", &A::review_digest)
                                   .field("review", &A::review)
                                   .field("intentExpiresAt", &A::intent_expires_at)
                                   .field("approvalAvailable", &A::approval_available)
                                   .field("approvalBlocker", &A::approval_blocker);
    return record.write(view);
}

// With no pending operation the answer still has three keys, for example state "records", the
// items, and "pending" as null.
json::OrderedValue contact_answer(const ContactRecordsView& view) {
    using A = ContactRecordsView;
    static const auto record = json::Record<A>("ContactRecordsView")
                                   .field("state", &A::state)
                                   .field("items", &A::items)
                                   .field("pending", &A::pending);
    return record.write(view);
}

json::OrderedValue contact_answer(const ContactRecordView& view) {
    using A = ContactRecordView;
    static const auto record =
        json::Record<A>("ContactRecordView").field("state", &A::state).field("item", &A::item);
    return record.write(view);
}

// The public key is written as the text the caller put in the view; nothing is checked or
// converted here.
json::OrderedValue contact_answer(const ContactVerificationView& view) {
    using A = ContactVerificationView;
    static const auto record = json::Record<A>("ContactVerificationView")
                                   .field("state", &A::state)
                                   .field("item", &A::item)
                                   .field("controllerPublicKey", &A::controller_public_key);
    return record.write(view);
}

json::OrderedValue contact_answer(const ContactReceiptView& view) {
    using A = ContactReceiptView;
    static const auto record = json::Record<A>("ContactReceiptView")
                                   .field("state", &A::state)
                                   .field("receipt", &A::receipt);
    return record.write(view);
}

json::OrderedValue contact_answer(const ContactCancelledView& view) {
    using A = ContactCancelledView;
    static const auto record = json::Record<A>("ContactCancelledView")
                                   .field("state", &A::state)
                                   .field("operationId", &A::operation_id);
    return record.write(view);
}

// The count goes out as a number, so zero discarded operations appear as 0 and not as null.
json::OrderedValue contact_answer(const ContactDiscardedView& view) {
    using A = ContactDiscardedView;
    static const auto record =
        json::Record<A>("ContactDiscardedView").field("state", &A::state).field("count", &A::count);
    return record.write(view);
}

} // namespace corvanthel::app
