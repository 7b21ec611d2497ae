/*
 * Turns the review shown to the user into an ordered JSON record through one shared member table.
 */
#include "commands/protected_enrollment/protected_enrollment_answers.hpp"

namespace corvanthel::app {

json::OrderedValue review_view_body(const ReviewView& view) {
    using A = ReviewView;
    // Built on the first call and then reused; a member added to ReviewView is written only after
    // it gets a field here.
    static const auto record = json::Record<A>("ReviewView")
                                   .field("handle", &A::handle)
                                   .field("enrollmentId", &A::enrollment_id)
                                   .field("memberId", &A::member_id)
                                   .field("memberRole", &A::member_role)
                                   .field("effect", &A::effect)
                                   .field("expiresAt", &A::expires_at)
                                   .field("enrollmentExpiresAt", &A::enrollment_expires_at)
                                   .field("confirmation", &A::confirmation);
    return record.write(view);
}

} // namespace corvanthel::app
