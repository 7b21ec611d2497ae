/*
 * Converts two signed actor records, the account sync assertion and the lifecycle receipt, between
 * JSON and structs, and builds the text of each without its signature. One table per record serves
 * reading, writing and payload, so a change to a table reaches all three. For an assertion's
 * payload the display is first brought to one form.
 */
#include "corvanthel/device_account_records/actor_account_sync.hpp"

namespace corvanthel {

namespace {

const json::Record<ActorAccountSyncAssertion>& assertion_record() {
    return actor_account_sync_assertion_record<DeviceAccountSummary>();
}

const json::Record<ActorLifecycleReceipt>& sync_receipt_record() {
    return actor_lifecycle_receipt_record();
}

// The account service's display record: a label and an optional detail.
struct DisplayForm {
    std::string label;
    std::string detail;
};

const json::Record<DisplayForm>& display_record() {
    static const auto record = json::Record<DisplayForm>("DisplayRecord")
                                   .field("label", &DisplayForm::label)
                                   .field_or_default("detail", &DisplayForm::detail);
    return record;
}

// Every member but the signature, as a sorted value, written compact.
std::expected<std::string, json::JsonError> unsigned_payload(json::OrderedValue written) {
    written.erase("actorSignature");
    // A receipt is written with contract first, but its payload starts with actorRuntimeId,
    // because the converted value holds its members in name order.
    return json::write_compact(json::to_value(written));
}

} // namespace

std::expected<ActorAccountSyncAssertion, json::JsonError>
read_actor_account_sync_assertion(const json::Value& value) {
    return assertion_record().read(value);
}

json::OrderedValue write_actor_account_sync_assertion(const ActorAccountSyncAssertion& assertion) {
    return assertion_record().write(assertion);
}

std::expected<ActorLifecycleReceipt, json::JsonError>
read_actor_lifecycle_receipt(const json::Value& value) {
    return sync_receipt_record().read(value);
}

// A repeated member is still visible in the text and is refused; a value parsed beforehand has
// kept just the last one.
std::expected<ActorLifecycleReceipt, json::JsonError>
read_actor_lifecycle_receipt_text(std::string_view text) {
    return sync_receipt_record().read_text(text);
}

json::OrderedValue write_actor_lifecycle_receipt(const ActorLifecycleReceipt& receipt) {
    return sync_receipt_record().write(receipt);
}

std::expected<std::string, json::JsonError>
write_actor_lifecycle_receipt_text(const ActorLifecycleReceipt& receipt) {
    return json::write_compact(sync_receipt_record().write(receipt));
}

std::expected<std::string, json::JsonError>
actor_account_sync_payload(const ActorAccountSyncAssertion& assertion) {
    // The record carries its display as plain JSON, so its shape is checked here: a null display,
    // a missing label or an unknown member ends in an error and no payload.
    auto display = display_record().read(assertion.record.display);
    if (!display) {
        return std::unexpected(display.error());
    }
    json::OrderedValue written = assertion_record().write(assertion);
    json::OrderedValue normal_display = json::OrderedValue::object();
    normal_display["label"] = display->label;
    // A missing detail and an empty one give the same payload, with label alone.
    if (!display->detail.empty()) {
        normal_display["detail"] = display->detail;
    }
    written["record"]["display"] = std::move(normal_display);
    return unsigned_payload(std::move(written));
}

std::expected<std::string, json::JsonError>
actor_lifecycle_receipt_payload(const ActorLifecycleReceipt& receipt) {
    return unsigned_payload(sync_receipt_record().write(receipt));
}

} // namespace corvanthel
