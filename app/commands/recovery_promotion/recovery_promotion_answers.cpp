/*
 * Turns a preparation answer into ordered JSON through a field table built on the first call and
 * reused after; the table's reader for the review refuses any input with an error.
 */
#include "commands/recovery_promotion/recovery_promotion_answers.hpp"

namespace corvanthel::app {

json::OrderedValue recovery_preparation_answer(const RecoveryPreparationAnswer& view) {
    using A = RecoveryPreparationAnswer;
    static const auto record =
        json::Record<A>("RecoveryPreparationAnswer")
            .field("state", &A::state)
            .field_with("review", &A::review, [](const json::Value&, auto&) -> json::DecodeResult {
                // An answer is only written.
                return std::unexpected(json::JsonError{});
            });
    return record.write(view);
}

} // namespace corvanthel::app
