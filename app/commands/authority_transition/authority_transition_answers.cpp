/*
 * Turns three result types into the JSON values handed to the page. Each function builds its field
 * table once, in a function-local static on the first call, and writes later values through the
 * same table, so C++ member names stay separate from the names the page reads.
 */
#include "commands/authority_transition/authority_transition_answers.hpp"

namespace corvanthel::app {

namespace {

// The resume answer's one member, the word for how the resume ended.
struct AuthorityTransitionResumeAnswer {
    std::string state;
};

} // namespace

json::OrderedValue preview_json(const AuthorityTransitionPreview& preview) {
    using A = AuthorityTransitionPreview;
    static const auto record = json::Record<A>("AuthorityTransitionPreview")
                                   .field("handle", &A::handle)
                                   .field("review", &A::review)
                                   .field("confirmation", &A::confirmation);
    return record.write(preview);
}

json::OrderedValue resume_json(AuthorityTransitionResume resume) {
    using A = AuthorityTransitionResumeAnswer;
    // The table describes the local one-string struct, since an enum has no members to list.
    static const auto record =
        json::Record<A>("AuthorityTransitionResume").field("state", &A::state);
    // Anything but Completed gets the second word, so a new enum value would be reported as
    // no_retained_transition until it has its own case here.
    return record.write({.state = resume == AuthorityTransitionResume::Completed
                                      ? "completed"
                                      : "no_retained_transition"});
}

json::OrderedValue export_receipt_json(const AuthorityTransitionEvidenceExportReceipt& receipt) {
    using A = AuthorityTransitionEvidenceExportReceipt;
    static const auto record = json::Record<A>("AuthorityTransitionEvidenceExportReceipt")
                                   .field("transitionId", &A::transition_id)
                                   .field("filePath", &A::file_path)
                                   .field("byteCount", &A::byte_count)
                                   .field("appliedAt", &A::applied_at);
    return record.write(receipt);
}

} // namespace corvanthel::app
