/*
 * Judges each call a page makes and assembles the constants the window starts with. inner()
 * derives the package numbers from the packed release sequence and gives the permission authority
 * the default grants for the main window. admit() then tests a call in two stages: who is calling,
 * and for window services, whether a grant covers the command.
 */
#include "shell/app_context.hpp"

#include <algorithm>

#include "shell/app_context_config.hpp"
#include "shell/broker_agent_installation.hpp"

namespace corvanthel::app {

namespace {

// A command name that starts with this prefix needs a grant; other names go to the dispatcher.
constexpr std::string_view window_service_prefix = "plugin:";

std::string refusal(std::string_view command) {
    return std::string(command) + " not allowed";
}

} // namespace

PermissionAuthority::PermissionAuthority(std::vector<ResolvedGrant> grants)
    : grants_(std::move(grants)) {}

std::expected<CallRoute, std::string> PermissionAuthority::admit(std::string_view command,
                                                                 const CallSource& source) const {
    // Label, frame and origin must all match exactly, so an embedded frame is refused even when it
    // shows our own origin.
    const bool main_page = source.window_label == main_window_label && source.top_frame &&
                           source.origin == page_origin;
    if (!main_page) {
        return std::unexpected(refusal(command));
    }
    // Application commands leave here without a look at the grants, which cover window services
    // alone.
    if (!command.starts_with(window_service_prefix)) {
        return CallRoute::ApplicationCommand;
    }
    // Only our own page in a top frame counts as local content.
    const ExecutionContext context = ExecutionContext::Local;
    // Command names are compared whole and only the window label goes through a pattern. With an
    // empty grant list every window service is refused.
    const bool granted = std::ranges::any_of(grants_, [&](const ResolvedGrant& grant) {
        return grant.command == command && grant.context == context &&
               window_pattern_matches(grant.window_pattern, source.window_label);
    });
    if (!granted) {
        return std::unexpected(refusal(command));
    }
    return CallRoute::WindowService;
}

ApplicationContext inner() {
    // The compiled-in version always parses.
    const std::uint64_t sequence = release_sequence_for_version(product_version).value_or(0);
    // The sequence holds major above bit 32, then minor and patch in 16 bits each. Version
    // "0.1.18" gives 1 * 65536 + 18 = 65554, which unpacks below to 0, 1 and 18.
    return ApplicationContext{
        .product_name = std::string(product_name),
        .version = std::string(product_version),
        .identifier = std::string(bundle_identifier),
        .content_security_policy = std::string(content_security_policy),
        .deep_link_schemes = {std::string(url_scheme)},
        .external_executables = {"binaries/corvanthel-lantrove-broker-helper",
                                 "binaries/corvanthel-protected-p256-helper"},
        .package =
            PackageInformation{.name = std::string(product_name),
                               .major = static_cast<std::uint32_t>(sequence >> 32),
                               .minor = static_cast<std::uint32_t>((sequence >> 16) & 0xffff),
                               .patch = static_cast<std::uint32_t>(sequence & 0xffff),
                               .package_name = std::string(package_name)},
        .permissions = PermissionAuthority(resolve_core_default_grants(main_window_label)),
    };
}

} // namespace corvanthel::app
