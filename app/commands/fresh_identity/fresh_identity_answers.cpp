/*
 * Writes the separation run's presentation struct as one JSON object, through a table built on the
 * first call and kept for later ones.
 */
#include "commands/fresh_identity/fresh_identity_answers.hpp"

namespace corvanthel::app {

json::OrderedValue fresh_identity_presentation_body(const FreshIdentityPresentation& presentation) {
    using A = FreshIdentityPresentation;
    // The order of the field calls is the order of the written members, so moving a line changes
    // the answer's text.
    static const auto record = json::Record<A>("FreshIdentityPresentation")
                                   .field("contract", &A::contract)
                                   .field("status", &A::status)
                                   .field("checkpoint", &A::checkpoint)
                                   .field("attentionReason", &A::attention_reason)
                                   .field("startedAt", &A::started_at)
                                   .field("updatedAt", &A::updated_at)
                                   .field("expiresAt", &A::expires_at);
    return record.write(presentation);
}

} // namespace corvanthel::app
