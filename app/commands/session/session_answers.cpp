/*
 * Turns the session group's answer structs into ordered JSON objects for the command bodies to
 * return. Each function pairs JSON keys with member pointers in one table of its own and writes
 * the struct it is given through that table. The key spelling and order a caller sees therefore
 * come from the field calls here, not from the struct declarations.
 */
#include "commands/session/session_answers.hpp"

namespace corvanthel::app {

json::OrderedValue connection_status_body(const ConnectionStatus& status) {
    using A = ConnectionStatus;
    // Built on the first call and reused after that; the language makes this initialisation safe
    // across threads. The table holds member pointers, not values, so nothing from one status
    // carries over to the next.
    static const auto record = json::Record<A>("ConnectionStatus")
                                   .field("state", &A::state)
                                   .field("accountLabel", &A::account_label)
                                   .field("accountPosture", &A::account_posture)
                                   .field_optional("hostReadFailure", &A::host_read_failure)
                                   .left_out_when_empty();
    return record.write(status);
}

json::OrderedValue account_bootstrap_state_body(const AccountBootstrapState& state) {
    using A = AccountBootstrapState;
    static const auto record = json::Record<A>("AccountBootstrapState")
                                   .field("requestId", &A::request_id)
                                   .field("state", &A::state);
    return record.write(state);
}

json::OrderedValue bootstrap_approval_body(const BootstrapApproval& approval) {
    using A = BootstrapApproval;
    static const auto record = json::Record<A>("BootstrapApproval")
                                   .field("requestId", &A::request_id)
                                   .field("appName", &A::app_name)
                                   .field("deviceAccountId", &A::device_account_id)
                                   .field("expiresAt", &A::expires_at)
                                   .field("state", &A::state);
    return record.write(approval);
}

json::OrderedValue device_account_choice_body(const DeviceAccountChoice& choice) {
    using A = DeviceAccountChoice;
    // Unlike hostReadFailure above, the optional detail is an ordinary field, so its key stays in
    // the object with null when there is no detail.
    static const auto record = json::Record<A>("DeviceAccountChoice")
                                   .field("deviceAccountId", &A::device_account_id)
                                   .field("label", &A::label)
                                   .field("detail", &A::detail)
                                   .field("selected", &A::selected)
                                   .field("defaultAccount", &A::default_account);
    return record.write(choice);
}

json::OrderedValue source_absent_admission_body(const SourceAbsentAdmissionAnswer& answer) {
    using A = SourceAbsentAdmissionAnswer;
    // The contract and state texts are written as given; the caller is responsible for filling
    // them in.
    static const auto record = json::Record<A>("SourceAbsentAdmissionAnswer")
                                   .field("contract", &A::contract)
                                   .field("clientRequestDigest", &A::client_request_digest)
                                   .field("state", &A::state);
    return record.write(answer);
}

} // namespace corvanthel::app
