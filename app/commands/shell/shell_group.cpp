/*
 * Lists the shell's commands in a table and binds the function that answers each one. The three
 * claim commands hand a slot of the context's state to a claim helper and turn its result into
 * JSON, while the badge command checks its count and passes it to the host with the calling
 * window. The names in the table and in the bindings match one to one and have to change together.
 */
#include "commands/shell/shell_group.hpp"

#include <vector>

#include "shell/deep_links.hpp"

namespace corvanthel::app {

namespace {

// clang-format off
const std::vector<CommandSpec> shell_commands{
    {"claim_direct_navigation", "Application shell", Mode::Immediate, {}, {StateParameter::PendingDirectNavigation}, "text or null", {}},
    {"claim_unknown_link", "Application shell", Mode::Immediate, {}, {StateParameter::PendingUnknownLink}, "boolean", {}},
    {"claim_refused_web_signin", "Application shell", Mode::Immediate, {}, {StateParameter::PendingRefusedWebSignin}, "text or null", {}},
    {"set_app_badge", "Application shell", Mode::Immediate, {{"count", ArgumentKind::Count32}}, {StateParameter::CallingWindow}, "null", {}},
};
// clang-format on

constexpr std::string_view badge_bound = "desktop badge count exceeds the supported bound";
constexpr std::string_view badge_failed = "desktop badge could not be updated";

CommandOutcome set_app_badge(CommandContext& context, const CommandArguments& arguments) {
    const std::uint32_t count = arguments.count("count");
    // The bound is exclusive: 999 goes on to the host, 1000 is refused before the host is called.
    // Zero passes as well.
    if (count >= 1000) {
        return std::unexpected(std::string(badge_bound));
    }
    if (!context.host.set_badge(context.window, count)) {
        return std::unexpected(std::string(badge_failed));
    }
    return nullptr;
}

CommandOutcome claim_direct_navigation_command(CommandContext& context, const CommandArguments&) {
    auto claimed = claim_direct_navigation(context.state.direct_navigation);
    if (!claimed) {
        return std::unexpected(claimed.error());
    }
    // Two layers are unwrapped: the outer one is the failure handled above, the inner one tells
    // whether a text was waiting. Nothing waiting is a successful null.
    return *claimed ? json::Value(**claimed) : json::Value(nullptr);
}

CommandOutcome claim_unknown_link_command(CommandContext& context, const CommandArguments&) {
    auto claimed = claim_unknown_link(context.state.unknown_link);
    if (!claimed) {
        return std::unexpected(claimed.error());
    }
    return json::Value(*claimed);
}

CommandOutcome claim_refused_web_signin_command(CommandContext& context, const CommandArguments&) {
    auto claimed = claim_refused_web_signin(context.state.refused_web_signin);
    if (!claimed) {
        return std::unexpected(claimed.error());
    }
    return *claimed ? json::Value(**claimed) : json::Value(nullptr);
}

} // namespace

// The span borrows from the vector above and copies nothing.
std::span<const CommandSpec> shell_rows() {
    return shell_commands;
}

void register_shell(CommandBindings& bindings) {
    bindings.bind("set_app_badge", set_app_badge);
    bindings.bind("claim_direct_navigation", claim_direct_navigation_command);
    bindings.bind("claim_unknown_link", claim_unknown_link_command);
    bindings.bind("claim_refused_web_signin", claim_refused_web_signin_command);
}

} // namespace corvanthel::app
