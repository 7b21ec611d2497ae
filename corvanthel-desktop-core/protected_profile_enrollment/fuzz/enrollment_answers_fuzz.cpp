// Feeds arbitrary bytes to the readers of the hub's protected profile enrollment
// answers (the workflow status, the proposal list, a prepared proposal and the
// approval) and to the checks each goes through. The context and the chosen
// proposal are taken from the preparation itself, so one that reads reaches the
// checks beyond the identity comparison; a status or an approval that reads must
// write back to one that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/protected_profile_enrollment/enrollment_records.hpp"

namespace {

template <class T, class Read>
void reads_back(const T& record, const std::string& text, Read read) {
    auto value = corvanthel::json::parse(text);
    if (!value) {
        __builtin_trap();
    }
    auto again = read(*value);
    if (!again || !(*again == record)) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text);
    if (!value) {
        return 0;
    }
    if (auto status = read_enrollment_workflow_status(*value)) {
        (void)validate(*status);
        reads_back(*status, body(*status), read_enrollment_workflow_status);
    }
    if (auto list = read_enrollment_proposal_list(*value)) {
        if (auto accepted = accept_proposal_list(*list)) {
            auto again = json::parse(write_proposal_summaries(*accepted));
            if (!again || !again->is_array() || again->size() != accepted->size()) {
                __builtin_trap();
            }
        }
    }
    if (auto approval = read_enrollment_approval(*value)) {
        reads_back(*approval, body(*approval), read_enrollment_approval);
    }
    if (auto preparation = read_enrollment_preparation(*value)) {
        ActorAppContext context;
        context.actor_registration_id = preparation->intent.actor_registration_ref;
        if (preparation->intent.protected_profile_enrollment) {
            context.principal_id =
                preparation->intent.protected_profile_enrollment->local_approving_principal_id;
        }
        (void)validate(*preparation, context, preparation->review.enrollment_id,
                       preparation->review.member_id);
        (void)consent_names_reviewed_role(*preparation);
    }
    return 0;
}
