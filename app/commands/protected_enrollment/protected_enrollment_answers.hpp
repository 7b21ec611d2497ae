// The protected enrollment group's page answers, each written from its one
// member table; members in the order listed, every one always present.
#pragma once

#include <cstdint>
#include <string>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::app {

// What the page shows of a pending review: {"handle","enrollmentId","memberId",
// "memberRole","effect","expiresAt","enrollmentExpiresAt","confirmation"}.
struct ReviewView {
    std::string handle;
    std::string enrollment_id;
    std::string member_id;
    std::string member_role;
    std::string effect;
    std::int64_t expires_at = 0;
    std::int64_t enrollment_expires_at = 0;
    std::string confirmation;
    bool operator==(const ReviewView&) const = default;
};

[[nodiscard]] json::OrderedValue review_view_body(const ReviewView& view);

} // namespace corvanthel::app
