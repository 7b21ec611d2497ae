/*
 * Keeps the command table for protected enrollment apart from the code that binds the command
 * bodies. Reading the rows binds nothing, and registering does not consult the rows, so nothing
 * here checks that the two agree when a name or argument changes. The Immediate rows leave the
 * last text empty, while the Guarded and Blocking rows give a task failure message there.
 */
#include "commands/protected_enrollment/protected_enrollment_group.hpp"

#include <vector>

#include "commands/protected_enrollment/protected_enrollment_commands.hpp"

namespace corvanthel::app {

namespace {

// clang-format off
const std::vector<CommandSpec> protected_enrollment_commands{
    {"approve_protected_profile_enrollment", "Protected profile enrollment", Mode::Guarded, {{"handle", ArgumentKind::Text}, {"confirmation", ArgumentKind::Text}}, {}, "ProtectedProfileEnrollmentApproval", "Protected enrollment approval task failed."},
    {"cancel_protected_profile_enrollment", "Protected profile enrollment", Mode::Immediate, {{"handle", ArgumentKind::Text}}, {}, "null", {}},
    {"list_protected_profile_enrollments", "Protected profile enrollment", Mode::Guarded, {}, {}, "list of ProtectedProfileEnrollmentProposalSummary", "Protected enrollment listing task failed."},
    {"pending_protected_profile_enrollment", "Protected profile enrollment", Mode::Immediate, {}, {}, "ReviewView or null", {}},
    {"prepare_protected_profile_enrollment", "Protected profile enrollment", Mode::Guarded, {{"enrollmentId", ArgumentKind::Text}, {"memberId", ArgumentKind::Text}}, {}, "ReviewView", "Protected enrollment preparation task failed."},
    {"protected_profile_enrollment_workflow_status", "Protected profile enrollment", Mode::Blocking, {}, {}, "ProtectedProfileEnrollmentWorkflowStatus", "Protected enrollment status task failed."},
    {"start_or_resume_protected_profile_enrollment_workflow", "Protected profile enrollment", Mode::Guarded, {}, {}, "ProtectedProfileEnrollmentWorkflowStatus", "Protected enrollment start task failed."},
};
// clang-format on

} // namespace

std::span<const CommandSpec> protected_enrollment_rows() {
    // The span owns nothing; it views the constant vector above, which lives until program exit.
    // That vector is filled during static initialization, so another file's static initializer may
    // run too early to see the rows.
    return protected_enrollment_commands;
}

void register_protected_enrollment(CommandBindings& bindings,
                                   std::shared_ptr<const SessionSources> sources) {
    // Moving the shared pointer passes on this function's own reference without another count
    // change.
    bind_protected_enrollment_commands(bindings,
                                       installed_protected_enrollment_sources(std::move(sources)));
}

} // namespace corvanthel::app
