// The fresh identity group's page answers, each written from its one member
// table; members in the order listed, every one always present.
#pragma once

#include <string>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::app {

// What the page shows of the separation run: {"contract","status","checkpoint",
// "attentionReason","startedAt","updatedAt","expiresAt"}.
struct FreshIdentityPresentation {
    std::string contract;
    std::string status;
    std::string checkpoint;
    std::string attention_reason;
    std::string started_at;
    std::string updated_at;
    std::string expires_at;
};

[[nodiscard]] json::OrderedValue
fresh_identity_presentation_body(const FreshIdentityPresentation& presentation);

} // namespace corvanthel::app
