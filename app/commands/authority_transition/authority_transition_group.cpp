/*
 * Holds the command table rows of the authority transition group and binds the code that answers
 * them. The rows describe names, modes, arguments and results, while the behaviour sits in one
 * AuthorityTransitionCommands object built at registration, so a change to a command's shape has
 * to be made on both sides.
 */
#include "commands/authority_transition/authority_transition_group.hpp"

#include <vector>

#include "commands/authority_transition/authority_transition_commands.hpp"

namespace corvanthel::app {

namespace {

// clang-format off
const std::vector<CommandSpec> authority_transition_commands{
    {"actor_authority_transition_completion_evidence", "Authority transition", Mode::Immediate, {}, {}, "AuthorityTransitionCompletionEvidence or null", {}},
    {"approve_actor_authority_transition", "Authority transition", Mode::Task, {{"handle", ArgumentKind::Text}, {"confirmation", ArgumentKind::Text}}, {}, "DesktopLinkedSession", {}},
    {"cancel_actor_authority_transition", "Authority transition", Mode::Immediate, {{"handle", ArgumentKind::Text}}, {}, "null", {}},
    {"export_actor_authority_transition_completion_evidence", "Authority transition", Mode::Immediate, {}, {}, "AuthorityTransitionEvidenceExportReceipt", {}},
    {"prepare_actor_authority_transition", "Authority transition", Mode::Task, {{"request", ArgumentKind::Record, "AuthorityTransitionPrepareRequest"}}, {}, "AuthorityTransitionPreview", {}},
    {"resume_actor_authority_transition", "Authority transition", Mode::Task, {}, {}, "AuthorityTransitionResume", {}},
    {"retry_actor_authority_transition", "Authority transition", Mode::Task, {}, {}, "DesktopLinkedSession", {}},
};
// clang-format on

} // namespace

// The span points into a vector built during static initialisation, so it stays valid while the
// program runs but must not be read by another file's static initialiser.
std::span<const CommandSpec> authority_transition_rows() {
    return authority_transition_commands;
}

// No slot is passed, so the commands use the process-wide pending review.
void register_authority_transition(CommandBindings& bindings,
                                   std::shared_ptr<const SessionSources> sources) {
    bind_authority_transition_commands(
        bindings, std::make_shared<AuthorityTransitionCommands>(
                      installed_authority_transition_sources(std::move(sources))));
}

} // namespace corvanthel::app
