#include "commands/recovery_promotion/recovery_promotion_answers.hpp"

namespace corvanthel::app {

json::OrderedValue recovery_preparation_answer(const RecoveryPreparationAnswer& view) {
    using A = RecoveryPreparationAnswer;
    static const auto record = json::Record<A>("RecoveryPreparationAnswer")
                                   .field("state", &A::state)
                                   .field("review", &A::review);
    return record.write(view);
}

} // namespace corvanthel::app
