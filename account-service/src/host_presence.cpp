/*
 * Turns the host-presence outcome, enrollment descriptor and enrollment preparation into ordered
 * JSON objects. The outcome goes through its record schema, while the other two are built member
 * by member, so a change to one of their keys has to be made here by hand.
 */
#include "corvanthel/account_service/host_presence.hpp"

namespace corvanthel::account_service {

json::OrderedValue encode_json(const FirstNativeLantroveHostPresenceOutcome& outcome) {
    json::OrderedValue object =
        first_native_lantrove_host_presence_outcome_record<json::OrderedValue>().write(outcome);
    // An absent assertion leaves no "assertion" key in the result, so a reader must test for the
    // key itself rather than for a value.
    if (!outcome.assertion) {
        object.erase("assertion");
    }
    return object;
}

json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentDescriptor& descriptor) {
    json::OrderedValue object = json::OrderedValue::object();
    object["contract"] = descriptor.contract;
    object["enrollment"] = descriptor.enrollment;
    object["custodyMechanism"] = descriptor.custody_mechanism;
    object["userPresenceMechanism"] = descriptor.user_presence_mechanism;
    return object;
}

json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentPreparation& preparation) {
    json::OrderedValue object = json::OrderedValue::object();
    object["contract"] = preparation.contract;
    object["challengeId"] = preparation.challenge_id;
    object["enrollment"] = preparation.enrollment;
    object["policyEvidence"] = preparation.policy_evidence;
    object["presenceKeyProof"] = preparation.presence_key_proof;
    return object;
}

} // namespace corvanthel::account_service
