// The record kept once per app instance that a transition completed: vidudovu's
// receipt, the replacement session's identity and expiry, checked against the
// retained route binding and the current session.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/authority_transition/authority_transition_route.hpp"
#include "corvanthel/authority_transition/authority_transition.hpp"

namespace corvanthel::app {

using authority_transition::AuthorityTransitionCompletionEvidence;

inline constexpr std::string_view evidence_account_prefix =
    "authority-transition-completion-evidence-v1";

// 1 to 128 ASCII letters, digits, "-", ".", ":", "_".
[[nodiscard]] bool evidence_identifier(std::string_view text);

// `sessionExpiresAt` is compared with the session's expiry as whole-second
// instants: the evidence is written in whole seconds while the session keeps
// vidudovu's text.
[[nodiscard]] bool completion_evidence_valid(const AuthorityTransitionCompletionEvidence& evidence,
                                             const AuthorityTransitionRouteBinding& route,
                                             const DesktopLinkedSession& session);

[[nodiscard]] std::expected<AuthorityTransitionRouteEntry, std::string>
authority_transition_evidence_entry(std::string_view app_instance_id,
                                    std::shared_ptr<platform::Keychain> keychain = {});

[[nodiscard]] std::expected<void, std::string>
retain_authority_transition_evidence(const AuthorityTransitionCompletionEvidence& evidence,
                                     const DesktopLinkedSession& session,
                                     std::shared_ptr<platform::Keychain> keychain = {});

// The evidence of `session` (the current linked session); absent while no
// matching route or no item is retained.
[[nodiscard]] std::expected<std::optional<AuthorityTransitionCompletionEvidence>, std::string>
authority_transition_completion_evidence_for(const DesktopLinkedSession& session,
                                             std::shared_ptr<platform::Keychain> keychain = {});

} // namespace corvanthel::app
