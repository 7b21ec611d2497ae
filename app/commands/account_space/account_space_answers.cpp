/*
 * Turns the account space answer structs into the ordered JSON values the commands return to the
 * page. Each writer keeps a table that pairs a JSON key with a struct member and hands its answer
 * to that table, so the writers share no state and can be called in any order.
 */
#include "commands/account_space/account_space_answers.hpp"

namespace corvanthel::app {

json::OrderedValue separation_answer_value(const SeparationAnswer& answer) {
    using A = SeparationAnswer;
    // Built on the first call and reused by later ones; the language runs the initialization of a
    // function-local static once, even when several threads arrive together.
    static const auto record = json::Record<A>("SeparationAnswer")
                                   .field("state", &A::state)
                                   .field("membershipCount", &A::membership_count)
                                   .field("requiredConfirmation", &A::required_confirmation);
    return record.write(answer);
}

json::OrderedValue carriers_answer_value(const CarriersAnswer& answer) {
    using A = CarriersAnswer;
    static const auto record = json::Record<A>("CarriersAnswer")
                                   .field("carriers", &A::carriers)
                                   .field("folder", &A::folder)
                                   .field("unread", &A::unread)
                                   .field("removable", &A::removable);
    return record.write(answer);
}

// With nothing pending, membershipCount is written as null while approvalCount and
// requiredApprovalCount are written as 0, because only the first is optional.
json::OrderedValue partition_answer_value(const PartitionAnswer& answer) {
    using A = PartitionAnswer;
    static const auto record = json::Record<A>("PartitionAnswer")
                                   .field("state", &A::state)
                                   .field("membershipCount", &A::membership_count)
                                   .field("groupCounts", &A::group_counts)
                                   .field("approvalCount", &A::approval_count)
                                   .field("requiredApprovalCount", &A::required_approval_count)
                                   .field("expiresAt", &A::expires_at)
                                   .field("requiredConfirmation", &A::required_confirmation)
                                   .field("invitationFile", &A::invitation_file)
                                   .field("consentFile", &A::consent_file);
    return record.write(answer);
}

} // namespace corvanthel::app
