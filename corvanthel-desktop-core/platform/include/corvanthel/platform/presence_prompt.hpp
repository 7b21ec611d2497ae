// Asks the person at the computer to approve one use of a protected key.
// Two ways: a program named by CORVANTHEL_PRESENCE_APPROVER (for tests and
// headless use; it gets the reason as its only argument and exits 0 to
// approve, 1 to cancel, 2 when locked), or polkit with our own actions, which
// make the desktop's authentication agent ask for the user's password. Any
// program running as the same user can set that variable: the prompt proves
// presence only against other users.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace corvanthel::platform {

enum class PresenceAnswer : std::uint8_t { Approved, Cancelled, Locked, Unavailable };

inline constexpr std::string_view presence_approver_variable = "CORVANTHEL_PRESENCE_APPROVER";

// polkitd takes no details from an ordinary caller, so the agent can only show
// an action's own message: each reason the signing helper gives, one per
// operation, has an action whose message it is. Every other operation gives
// the last one's reason, and any other reason asks through it too.
struct PresencePolkitAction {
    std::string_view operation;
    std::string_view id;
    std::string_view reason;
};
inline constexpr std::array<PresencePolkitAction, 5> presence_polkit_actions = {{
    {"initialize", "com.tessiverde.desktop.protected-p256.approve-initialize",
     "Create a protected Corvanthel approval key on this Mac"},
    {"enroll", "com.tessiverde.desktop.protected-p256.approve-enroll",
     "Enroll Corvanthel local approval for this Mac"},
    {"assert", "com.tessiverde.desktop.protected-p256.approve-assert",
     "Approve establishing Corvanthel Lantrove on this Mac"},
    {"host_activate", "com.tessiverde.desktop.protected-p256.approve-host-activate",
     "Activate this Mac as a Corvanthel Lantrove host"},
    {"", "com.tessiverde.desktop.protected-p256.approve",
     "Approve the Lantrove signing request shown in Corvanthel"},
}};
// The id of the action that shows `reason`.
[[nodiscard]] std::string_view presence_polkit_action(std::string_view reason);

// An approval not given within this time is Unavailable.
inline constexpr std::chrono::seconds presence_wait_limit{120};

class PresencePrompt {
  public:
    virtual ~PresencePrompt() = default;
    // Blocks until the answer; `reason` is what the person is shown.
    [[nodiscard]] virtual PresenceAnswer ask(std::string_view reason) = 0;
};

// Runs `program` (an absolute path) with the reason; any exit other than 0, 1
// or 2, a failed start or a run past `limit` is Unavailable.
[[nodiscard]] std::unique_ptr<PresencePrompt>
make_approver_prompt(std::filesystem::path program,
                     std::chrono::milliseconds limit = presence_wait_limit);

// pkcheck on the reason's action for this process, with interaction allowed. Unavailable
// when polkit or the action is not installed or no authentication agent answers.
[[nodiscard]] std::unique_ptr<PresencePrompt>
make_polkit_prompt(std::chrono::milliseconds limit = presence_wait_limit);

// The approver program when the variable is set (and not empty), polkit otherwise.
[[nodiscard]] std::unique_ptr<PresencePrompt> make_default_presence_prompt();

} // namespace corvanthel::platform
