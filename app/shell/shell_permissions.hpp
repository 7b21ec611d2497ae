// The window's own services as the page may reach them: the manifests of the
// nine core services and the link plug-in (an allow and a deny permission per
// command), and the grants the application's one capability resolves to: the
// joined core default set, for the window "main" and local content only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel::app {

struct Permission {
    std::string identifier; // "allow-<command>" or "deny-<command>"
    std::string command;    // the service's own command name
    bool allows = false;
};

struct PermissionManifest {
    std::string name; // "core" for the umbrella, "core:<service>" or the plug-in's name
    std::vector<Permission> permissions;
    // Permission identifiers; the umbrella's names the services' "default" sets.
    std::vector<std::string> default_set;
};

enum class ExecutionContext : unsigned char { Local, Remote };

struct ResolvedGrant {
    std::string command; // "plugin:<service>|<command>"
    ExecutionContext context = ExecutionContext::Local;
    std::string window_pattern; // a glob over window labels
};

// The umbrella manifest first, then the nine services, then the link plug-in.
[[nodiscard]] const std::vector<PermissionManifest>& shell_manifests();

// Every command of the core default set, granted to `window_label` only.
[[nodiscard]] std::vector<ResolvedGrant> resolve_core_default_grants(std::string_view window_label);

// '*' matches any run of characters, '?' one; everything else itself.
[[nodiscard]] bool window_pattern_matches(std::string_view pattern, std::string_view label);

} // namespace corvanthel::app
