/*
 * Declares the three sign-in method removal commands and binds their bodies around one shared
 * removal host. Review, confirm and cancel each hold the same host pointer, so a removal begun by
 * review is the one that confirm or cancel acts on. The host reaches the current linked session
 * through a callback over the session sources.
 */
#include "commands/linked_session/linked_session_group.hpp"

#include <vector>

#include "commands/session/account_commands.hpp"
#include "commands/session/persona_commands.hpp"

namespace corvanthel::app {

namespace {

// clang-format off
const std::vector<CommandSpec> linked_session_commands{
    {"cancel_desktop_sign_in_method_removal", "Linked session and account client", Mode::Task, {}, {}, "null", {}},
    {"confirm_desktop_sign_in_method_removal", "Linked session and account client", Mode::Task, {{"method", ArgumentKind::Text}}, {}, "null", {}},
    {"review_desktop_sign_in_method_removal", "Linked session and account client", Mode::Task, {{"method", ArgumentKind::Text}}, {}, "MethodRemovalReview", {}},
};
// clang-format on

CommandOutcome removal_outcome(const SessionResult<void>& result) {
    // A void success has no record to send, so it becomes JSON null, the result the confirm row
    // declares; a failure passes its error on.
    if (!result) {
        return std::unexpected(result.error());
    }
    return json::Value(nullptr);
}

} // namespace

std::span<const CommandSpec> linked_session_rows() {
    return linked_session_commands;
}

// Call once per set of bindings: a second call would make a second host, with its own pending
// removal. The host lives as long as a bound body still holds it.
void register_linked_session(CommandBindings& bindings,
                             std::shared_ptr<const SessionSources> sources) {
    // The one pending sign-in method removal of this application.
    auto removals = std::make_shared<MethodRemovalHost>(
        [sources]() -> std::expected<DesktopLinkedSession, DesktopCoreError> {
            // The session is looked up when the host asks, not at registration, so signing in
            // later needs no rebinding.
            auto session = linked_session(*sources);
            // The lookup's own error is dropped here; the host sees each failure as
            // InvalidStoredSession.
            if (!session) {
                return std::unexpected(
                    DesktopCoreError(DesktopCoreError::Kind::InvalidStoredSession));
            }
            return std::move(*session);
        });
    bindings.bind(
        "review_desktop_sign_in_method_removal",
        [sources, removals](CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
            auto review = review_desktop_sign_in_method_removal(*sources, *removals,
                                                                arguments.text("method"));
            if (!review) {
                return std::unexpected(std::move(review.error()));
            }
            return body_outcome(std::move(*review));
        });
    bindings.bind("confirm_desktop_sign_in_method_removal",
                  [removals](CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
                      return removal_outcome(confirm_desktop_sign_in_method_removal(
                          *removals, arguments.text("method")));
                  });
    bindings.bind("cancel_desktop_sign_in_method_removal",
                  [removals](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      // Cancel answers null in every case, as no result of the call is looked at.
                      cancel_desktop_sign_in_method_removal(*removals);
                      return json::Value(nullptr);
                  });
}

} // namespace corvanthel::app
