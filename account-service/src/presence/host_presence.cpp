/*
 * Encodes three host presence values as JSON by passing each one to the record description for its
 * type, so member names and layout are decided by those records and not by the functions here.
 */
#include "corvanthel/account_service/presence/host_presence.hpp"

namespace corvanthel::account_service {

json::OrderedValue encode_json(const FirstNativeLantroveHostPresenceOutcome& outcome) {
    return first_native_lantrove_host_presence_outcome_record<json::OrderedValue>().write(outcome);
}

json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentDescriptor& descriptor) {
    return lantrove_host_presence_enrollment_descriptor_record().write(descriptor);
}

json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentPreparation& preparation) {
    return lantrove_host_presence_enrollment_preparation_record().write(preparation);
}

} // namespace corvanthel::account_service
