// The persona and sign-in method commands: how the signed-in account is shown
// (its personas and suggested display names) and how it is reached (its
// sign-in methods, managed in the browser through a one-time hand-off page).
// Each command builds its account API client from the stored linked session
// before it looks at its arguments, so an unlinked application always answers
// with the client's text.
#pragma once

#include <string_view>

#include "commands/shared/session_clients.hpp"
#include "corvanthel/linked_session/personas.hpp"
#include "corvanthel/linked_session/sign_in_methods.hpp"
#include "corvanthel/platform/open_url.hpp"
#include "corvanthel/session_flows/method_removal.hpp"

namespace corvanthel::app {

inline constexpr std::string_view phone_enrollment_destination = "device-enrollment";

[[nodiscard]] SessionResult<DesktopPersonaPresentation>
desktop_persona_presentation(const SessionSources& sources);
[[nodiscard]] SessionResult<DesktopPersonaResult>
activate_desktop_persona(const SessionSources& sources, std::string_view display_name,
                         std::string_view accepted_suggestion_source);
[[nodiscard]] SessionResult<DesktopPersonaResult>
select_desktop_persona(const SessionSources& sources, std::string_view persona_id);
[[nodiscard]] SessionResult<DesktopSignInMethods>
desktop_sign_in_methods(const SessionSources& sources);
// Asks the auth host for a removal challenge and keeps the reviewed removal
// in the slot: the review's answer text, or the text of the step that failed.
[[nodiscard]] SessionResult<std::string>
review_desktop_sign_in_method_removal(const SessionSources& sources, MethodRemovalHost& removals,
                                      std::string_view method);
// Carries out the reviewed removal; it uses only what the slot holds.
[[nodiscard]] SessionResult<void>
confirm_desktop_sign_in_method_removal(MethodRemovalHost& removals, std::string_view method);
// Drops a removal the user reviewed but did not confirm; nothing is sent.
void cancel_desktop_sign_in_method_removal(MethodRemovalHost& removals);
// Opens the hand-off page; returns once the browser has been started.
[[nodiscard]] SessionResult<void>
open_desktop_sign_in_method_management(const SessionSources& sources,
                                       const platform::UrlOpener& opener = platform::open_url);
// The same page, asked to lead to the enrollment of a phone.
[[nodiscard]] SessionResult<void>
open_phone_enrollment(const SessionSources& sources,
                      const platform::UrlOpener& opener = platform::open_url);

// The hand-off URL with the pair destination=device-enrollment appended after
// any query it carries.
[[nodiscard]] SessionResult<Url> phone_enrollment_url(const Url& handoff);

} // namespace corvanthel::app
