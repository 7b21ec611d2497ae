// The authority transition group's page answers, each written from its one member
// table; members in the order listed, every one always present.
#pragma once

#include <cstdint>
#include <string>

#include "corvanthel/authority_transition/authority_transition.hpp"
#include "corvanthel/foundation/json.hpp"

namespace corvanthel::app {

// {"handle","review","confirmation"}.
struct AuthorityTransitionPreview {
    std::string handle;
    authority_transition::AuthorityTransitionReview review;
    std::string confirmation;
};
[[nodiscard]] json::OrderedValue preview_json(const AuthorityTransitionPreview& preview);

// {"state"}: "completed" or "no_retained_transition".
enum class AuthorityTransitionResume { Completed, NoRetainedTransition };
[[nodiscard]] json::OrderedValue resume_json(AuthorityTransitionResume resume);

// {"transitionId","filePath","byteCount","appliedAt"}.
struct AuthorityTransitionEvidenceExportReceipt {
    std::string transition_id;
    std::string file_path;
    std::uint64_t byte_count = 0;
    std::string applied_at;
};
[[nodiscard]] json::OrderedValue
export_receipt_json(const AuthorityTransitionEvidenceExportReceipt& receipt);

} // namespace corvanthel::app
