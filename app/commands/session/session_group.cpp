/*
 * Holds the session group's rows of the command table and binds the bodies behind them. A row
 * gives, in order, the command name, its group title, the mode it runs in, its arguments, a second
 * list that is empty throughout, the name of its answer, and a failure text. The rows are sorted
 * by name, and the failure text is set on the guarded rows and on no others. Rows and bodies are
 * joined by the name alone, so a rename has to be made in both places, and so does a change to an
 * argument key.
 */
#include "commands/session/session_group.hpp"

#include <vector>

#include "commands/session/account_commands.hpp"
#include "commands/session/presence_commands.hpp"
#include "commands/session/session_commands.hpp"
#include "commands/shared/host_commands.hpp"

namespace corvanthel::app {

namespace {

// clang-format off
const std::vector<CommandSpec> session_commands{
    {"activate_desktop_persona", "Desktop session commands", Mode::Task, {{"displayName", ArgumentKind::Text}, {"acceptedSuggestionSource", ArgumentKind::Text}}, {}, "DesktopPersonaResult", {}},
    {"activate_first_native_lantrove_host", "Desktop session commands", Mode::Guarded, {}, {}, "FirstNativeLantroveHostActivationStatus", "Protected activation task failed."},
    {"begin_device_account_bootstrap", "Desktop session commands", Mode::Immediate, {}, {}, "AccountBootstrapState", {}},
    {"begin_lantrove_host_alignment", "Desktop session commands", Mode::Task, {}, {}, "DesktopAlignmentStatus", {}},
    {"begin_remote_device_enrollment", "Desktop session commands", Mode::Task, {{"payload", ArgumentKind::Text}}, {}, "EnrollmentReview", {}},
    {"browser_sign_in_link", "Desktop session commands", Mode::Immediate, {}, {}, "text or null", {}},
    {"cancel_remote_device_enrollment", "Desktop session commands", Mode::Task, {}, {}, "null", {}},
    {"complete_device_account_bootstrap", "Desktop session commands", Mode::Task, {}, {}, "AccountBootstrapState", {}},
    {"complete_lantrove_host_alignment", "Desktop session commands", Mode::Task, {}, {}, "DesktopAlignmentStatus", {}},
    {"decide_device_account_bootstrap", "Desktop session commands", Mode::Task, {{"requestId", ArgumentKind::Text}, {"decision", ArgumentKind::Text}}, {}, "null", {}},
    {"desktop_connection_status", "Desktop session commands", Mode::Task, {}, {}, "ConnectionStatus", {}},
    {"desktop_persona_presentation", "Desktop session commands", Mode::Task, {}, {}, "DesktopPersonaPresentation", {}},
    {"desktop_sign_in_methods", "Desktop session commands", Mode::Task, {}, {}, "DesktopSignInMethods", {}},
    {"enroll_lantrove_host_presence", "Desktop session commands", Mode::Guarded, {}, {}, "null", "Presence enrollment task failed."},
    {"finish_remote_device_enrollment", "Desktop session commands", Mode::Task, {{"requestDigest", ArgumentKind::Text}}, {}, "ConnectionStatus", {}},
    {"link_existing_actor_account", "Desktop session commands", Mode::Blocking, {}, {}, "ConnectionStatus", {}},
    {"list_device_account_choices", "Desktop session commands", Mode::Immediate, {}, {}, "list of DeviceAccountChoice", {}},
    {"open_desktop_sign_in_method_management", "Desktop session commands", Mode::Task, {}, {}, "null", {}},
    {"open_phone_enrollment", "Desktop session commands", Mode::Task, {}, {}, "null", {}},
    {"pending_device_account_bootstraps", "Desktop session commands", Mode::Task, {}, {}, "list of BootstrapApproval", {}},
    {"refresh_device_native_session", "Desktop session commands", Mode::Guarded, {}, {}, "null", "Session refresh task failed."},
    {"review_remote_device_enrollment", "Desktop session commands", Mode::Task, {}, {}, "EnrollmentReview", {}},
    {"select_desktop_persona", "Desktop session commands", Mode::Task, {{"personaId", ArgumentKind::Text}}, {}, "DesktopPersonaResult", {}},
    {"select_device_account", "Desktop session commands", Mode::Task, {{"deviceAccountId", ArgumentKind::Text}}, {}, "ConnectionStatus", {}},
    {"start_device_native_account", "Desktop session commands", Mode::Guarded, {}, {}, "ConnectionStatus", "Device-native account task failed."},
    {"submit_source_absent_native_admission", "Desktop session commands", Mode::Guarded, {}, {}, "SourceAbsentNativeAdmissionStatus", "Source-absent admission task failed."},
};
// clang-format on

} // namespace

// Returns a view of the table, not a copy. The vector lives until the program ends, so the span
// may be kept, but it is filled during dynamic initialisation: do not call this from the static
// initialiser of another source file, where the table may not exist yet.
std::span<const CommandSpec> session_rows() {
    return session_commands;
}

// The bodies are spread over four binders, one for each area, and all of them work on the same
// session sources. A new row in the table above also needs a body in one of these binders.
void register_session(CommandBindings& bindings, std::shared_ptr<const SessionSources> sources) {
    bind_session_commands(bindings, sources);
    bind_account_commands(bindings, sources);
    bind_presence_commands(bindings, sources);
    // The host activation needs more than the session sources, namely the protected signer and the
    // trusted actor keys. That bundle is built once here, keeps its own share of the session
    // sources, and is handed over to the binding.
    bind_host_commands(bindings, installed_host_command_sources(sources));
}

} // namespace corvanthel::app
