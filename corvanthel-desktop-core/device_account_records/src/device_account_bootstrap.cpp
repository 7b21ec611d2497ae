/*
 * Reads the records exchanged while a device account is being set up, and turns the state of a
 * disposition into a connection status word. Each reader hands its value to a table, some kept
 * here and others shared from elsewhere. The delivery record is also written back, through the
 * table that reads it.
 */
#include "corvanthel/device_account_records/device_account_bootstrap.hpp"

namespace corvanthel {

namespace {

using Approved = ApprovedDeviceAccountBootstrap;

// Both request and grant must be present; other members beside them are ignored.
const json::Record<Approved>& approved_record() {
    static const auto record =
        json::Record<Approved>("ApprovedDeviceAccountBootstrap", json::UnknownMembers::Ignore)
            .field("request", &Approved::request)
            .field("grant", &Approved::grant);
    return record;
}

using Identity = LocalApplicationIdentity;

const json::Record<Identity>& bootstrap_identity_record() {
    static const auto record = application_caller_table<Identity>("LocalApplicationIdentity");
    return record;
}

using Delivery = AccountBootstrapDelivery;

const json::Record<Delivery>& bootstrap_delivery_record() {
    static const auto record = bootstrap_delivery_table("AccountBootstrapDelivery", false);
    return record;
}

} // namespace

std::expected<AccountBootstrapDisposition, json::JsonError>
read_account_bootstrap_disposition(const json::Value& value) {
    return account_bootstrap_disposition_record().read(value);
}

// Three states keep their own word, "ready" becomes "palavorin_approval_available", and everything
// else, an empty or unknown state included, becomes "link_required". A new state therefore needs a
// branch here before callers can tell it apart.
std::string_view connection_status_word(const AccountBootstrapDisposition& disposition) {
    const std::string& state = disposition.state;
    if (state == "device_native_start_available") {
        // The literal is returned rather than the equal text in state, because a view of state
        // would dangle once the disposition is gone.
        return "device_native_start_available";
    }
    if (state == "account_choice_required") {
        return "account_choice_required";
    }
    if (state == "reauthentication_required") {
        return "reauthentication_required";
    }
    if (state == "ready") {
        return "palavorin_approval_available";
    }
    return "link_required";
}

std::expected<ApprovedDeviceAccountBootstrap, json::JsonError>
read_approved_device_account_bootstrap(const json::Value& value) {
    return approved_record().read(value);
}

std::expected<LocalBootstrapRequest, json::JsonError>
read_local_bootstrap_request(const json::Value& value) {
    return local_bootstrap_request_record().read(value);
}

std::expected<std::vector<LocalBootstrapRequest>, json::JsonError>
read_local_bootstrap_requests(const json::Value& value) {
    return json::read_list(local_bootstrap_request_record(), value);
}

std::expected<LocalApplicationIdentity, json::JsonError>
read_local_application_identity(const json::Value& value) {
    return bootstrap_identity_record().read(value);
}

VerifiedApplicationIdentity
verified_application_identity(const LocalApplicationIdentity& identity) {
    // The values are matched by position, so their order must follow that of the members in
    // VerifiedApplicationIdentity.
    return {identity.platform, identity.application_id, identity.signer_identity};
}

std::expected<AccountBootstrapDelivery, json::JsonError>
read_account_bootstrap_delivery(const json::Value& value) {
    return bootstrap_delivery_record().read(value);
}

json::OrderedValue write_account_bootstrap_delivery(const AccountBootstrapDelivery& delivery) {
    return bootstrap_delivery_record().write(delivery);
}

} // namespace corvanthel
