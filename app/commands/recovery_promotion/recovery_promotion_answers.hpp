// The recovery takeover group's page answers, each written from its one member
// table; members in the order listed, an absent optional written as null.
#pragma once

#include <optional>
#include <string>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::app {

// {"state","review"}: the preparation stage's word and the review it holds, the
// review as the takeover records write it.
struct RecoveryPreparationAnswer {
    std::string state;
    std::optional<json::OrderedValue> review;
};

[[nodiscard]] json::OrderedValue recovery_preparation_answer(const RecoveryPreparationAnswer& view);

} // namespace corvanthel::app
