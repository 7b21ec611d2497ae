/*
 * Turns the signer status and the approval into the JSON objects the page receives, each through a
 * static member table that is built on the first call and reused after it.
 */
#include "commands/web_signin/web_signin_answers.hpp"

namespace corvanthel::app {

// The names and their order are what the page sees. Values are not checked, so a protected host
// without a key shows up as an empty keyRef.
json::OrderedValue signer_status_body(const SignerStatus& status) {
    using A = SignerStatus;
    static const auto record = json::Record<A>("SignerStatus")
                                   .field("state", &A::state)
                                   .field("keyRef", &A::key_ref)
                                   .field("securityLevel", &A::security_level)
                                   .field("deviceAccountId", &A::device_account_id)
                                   .field("accountAlignmentState", &A::account_alignment_state);
    return record.write(status);
}

// Only the listed members can reach the page; a new field of the struct stays out until it is
// added here.
json::OrderedValue approval_body(const Approval& approval) {
    using A = Approval;
    static const auto record = json::Record<A>("Approval")
                                   .field("requestId", &A::request_id)
                                   .field("intentId", &A::intent_id)
                                   .field("appName", &A::app_name)
                                   .field("title", &A::title)
                                   .field("effect", &A::effect)
                                   .field("risk", &A::risk)
                                   .field("state", &A::state);
    return record.write(approval);
}

} // namespace corvanthel::app
