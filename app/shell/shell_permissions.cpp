/*
 * Turns constant tables of command names, each marked as in or out of its service's default set,
 * into two views of the same data. One is the list of manifests, built once and shared; the other
 * is a flat list of grants for one window label, made afresh on each call. Both read the same
 * flag, so changing an entry moves the manifest and the grant together. The glob matcher uses none
 * of the tables and compares a window pattern with a label.
 */
#include "shell/shell_permissions.hpp"

#include <span>

namespace corvanthel::app {

namespace {

struct ShellCommand {
    std::string_view name;
    bool in_default_set;
};

// The default sets hold the queries, listeners, events, images, menus, paths,
// resource handles, tray building, the developer-tools and maximise toggles;
// every other window- or webview-changing command stays out.
constexpr ShellCommand app_commands[] = {
    {"version", true},
    {"name", true},
    {"identifier", true},
    {"default_window_icon", true},
    {"bundle_type", true},
    {"app_show", false},
    {"app_hide", false},
    {"set_app_theme", false},
    {"fetch_data_store_identifiers", false},
    {"remove_data_store", false},
    {"set_dock_visibility", false},
};
constexpr ShellCommand event_commands[] = {
    {"listen", true},
    {"unlisten", true},
    {"emit", true},
    {"emit_to", true},
};
constexpr ShellCommand image_commands[] = {
    {"new", true}, {"from_bytes", true}, {"from_path", true}, {"rgba", true}, {"size", true},
};
constexpr ShellCommand menu_commands[] = {
    {"new", true},
    {"append", true},
    {"prepend", true},
    {"insert", true},
    {"remove", true},
    {"remove_at", true},
    {"items", true},
    {"get", true},
    {"popup", true},
    {"create_default", true},
    {"set_as_app_menu", true},
    {"set_as_window_menu", true},
    {"text", true},
    {"set_text", true},
    {"is_enabled", true},
    {"set_enabled", true},
    {"set_accelerator", true},
    {"set_as_windows_menu_for_nsapp", true},
    {"set_as_help_menu_for_nsapp", true},
    {"is_checked", true},
    {"set_checked", true},
    {"set_icon", true},
};
constexpr ShellCommand path_commands[] = {
    {"resolve_directory", true}, {"resolve", true}, {"normalize", true}, {"join", true},
    {"dirname", true},           {"extname", true}, {"basename", true},  {"is_absolute", true},
    {"temp_dir", true},
};
constexpr ShellCommand resources_commands[] = {
    {"close", true},
};
constexpr ShellCommand tray_commands[] = {
    {"new", true},
    {"get_by_id", true},
    {"remove_by_id", true},
    {"set_icon", true},
    {"set_menu", true},
    {"set_tooltip", true},
    {"set_title", true},
    {"set_visible", true},
    {"set_temp_dir_path", true},
    {"set_icon_as_template", true},
    {"set_show_menu_on_left_click", true},
    {"set_show_menu_on_right_click", true},
};
constexpr ShellCommand webview_commands[] = {
    {"get_all_webviews", true},
    {"webview_position", true},
    {"webview_size", true},
    {"internal_toggle_devtools", true},
    {"create_webview", false},
    {"create_webview_window", false},
    {"webview_close", false},
    {"set_webview_size", false},
    {"set_webview_position", false},
    {"set_webview_focus", false},
    {"set_webview_zoom", false},
    {"webview_hide", false},
    {"webview_show", false},
    {"print", false},
    {"reparent", false},
    {"clear_all_browsing_data", false},
    {"set_webview_background_color", false},
    {"set_webview_auto_resize", false},
};
// The flag does not follow from the wording: internal_toggle_maximize is in the default set while
// toggle_maximize is not, so a new row needs its flag chosen by hand.
constexpr ShellCommand window_commands[] = {
    {"get_all_windows", true},
    {"scale_factor", true},
    {"inner_position", true},
    {"outer_position", true},
    {"inner_size", true},
    {"outer_size", true},
    {"is_fullscreen", true},
    {"is_minimized", true},
    {"is_maximized", true},
    {"is_focused", true},
    {"is_decorated", true},
    {"is_resizable", true},
    {"is_maximizable", true},
    {"is_minimizable", true},
    {"is_closable", true},
    {"is_visible", true},
    {"is_enabled", true},
    {"title", true},
    {"current_monitor", true},
    {"primary_monitor", true},
    {"monitor_from_point", true},
    {"available_monitors", true},
    {"cursor_position", true},
    {"theme", true},
    {"is_always_on_top", true},
    {"is_always_on_bottom", true},
    {"is_visible_on_all_workspaces", true},
    {"is_content_protected", true},
    {"is_focusable", true},
    {"internal_toggle_maximize", true},
    {"create", false},
    {"center", false},
    {"request_user_attention", false},
    {"set_enabled", false},
    {"set_resizable", false},
    {"set_maximizable", false},
    {"set_minimizable", false},
    {"set_closable", false},
    {"set_title", false},
    {"maximize", false},
    {"unmaximize", false},
    {"minimize", false},
    {"unminimize", false},
    {"show", false},
    {"hide", false},
    {"close", false},
    {"destroy", false},
    {"set_decorations", false},
    {"set_shadow", false},
    {"set_effects", false},
    {"set_always_on_top", false},
    {"set_always_on_bottom", false},
    {"set_visible_on_all_workspaces", false},
    {"set_content_protected", false},
    {"set_size", false},
    {"set_min_size", false},
    {"set_max_size", false},
    {"set_size_constraints", false},
    {"set_position", false},
    {"set_fullscreen", false},
    {"set_simple_fullscreen", false},
    {"set_focus", false},
    {"set_focusable", false},
    {"activate", false},
    {"set_skip_taskbar", false},
    {"set_cursor_grab", false},
    {"set_cursor_visible", false},
    {"set_cursor_icon", false},
    {"set_cursor_position", false},
    {"set_ignore_cursor_events", false},
    {"start_dragging", false},
    {"start_resize_dragging", false},
    {"set_progress_bar", false},
    {"set_badge_count", false},
    {"set_overlay_icon", false},
    {"set_badge_label", false},
    {"set_icon", false},
    {"set_background_color", false},
    {"set_title_bar_style", false},
    {"set_theme", false},
    {"toggle_maximize", false},
};
// With each flag false, this table yields eight permissions and an empty default set.
constexpr ShellCommand deep_link_commands[] = {
    {"get_current", false},
    {"register", false},
    {"unregister", false},
    {"is_registered", false},
};

// Ties a table to the two names it goes by: name goes into grants, as in "plugin:app|version", and
// manifest names the manifest, as in "core:app". The span does not own its rows, so it must point
// at an array that lasts, such as the constants above.
struct ShellService {
    std::string_view name;
    std::string_view manifest;
    std::span<const ShellCommand> commands;
};

// The order here is the order of the umbrella's default set, of the manifests after the umbrella
// and of the grants.
constexpr ShellService core_services[] = {
    {"app", "core:app", app_commands},          {"event", "core:event", event_commands},
    {"image", "core:image", image_commands},    {"menu", "core:menu", menu_commands},
    {"path", "core:path", path_commands},       {"resources", "core:resources", resources_commands},
    {"tray", "core:tray", tray_commands},       {"webview", "core:webview", webview_commands},
    {"window", "core:window", window_commands},
};

// Kept out of core_services so that neither the umbrella nor the grants take it in.
constexpr ShellService link_plugin{"deep-link", "deep-link", deep_link_commands};

// Each row yields two permissions, allow first, whatever its flag: the 11 app rows give 22
// permissions, and the five flagged ones give a default set running from allow-version to
// allow-bundle_type.
PermissionManifest service_manifest(const ShellService& service) {
    PermissionManifest manifest;
    manifest.name = std::string(service.manifest);
    for (const ShellCommand& command : service.commands) {
        const std::string name(command.name);
        manifest.permissions.push_back({"allow-" + name, name, true});
        manifest.permissions.push_back({"deny-" + name, name, false});
        if (command.in_default_set) {
            // Names the allow permission pushed just above, so a default set never refers to an
            // identifier its manifest lacks.
            manifest.default_set.push_back("allow-" + name);
        }
    }
    return manifest;
}

std::vector<PermissionManifest> build_manifests() {
    std::vector<PermissionManifest> manifests;
    // The umbrella has no permissions of its own; its default set points at the services' sets, as
    // in "core:app:default".
    PermissionManifest umbrella;
    umbrella.name = "core";
    for (const ShellService& service : core_services) {
        umbrella.default_set.push_back(std::string(service.manifest) + ":default");
    }
    manifests.push_back(std::move(umbrella));
    for (const ShellService& service : core_services) {
        manifests.push_back(service_manifest(service));
    }
    // The plug-in's commands all stay out of the application's grants.
    manifests.push_back(service_manifest(link_plugin));
    return manifests;
}

} // namespace

const std::vector<PermissionManifest>& shell_manifests() {
    // Built on the first call; the language lets only one thread build it, and the reference stays
    // good until the program's statics are destroyed.
    static const std::vector<PermissionManifest> manifests = build_manifests();
    return manifests;
}

// The label is stored as a window pattern, so window_pattern_matches would read a '*' or '?' in it
// as a wildcard.
std::vector<ResolvedGrant> resolve_core_default_grants(std::string_view window_label) {
    std::vector<ResolvedGrant> grants;
    for (const ShellService& service : core_services) {
        for (const ShellCommand& command : service.commands) {
            if (command.in_default_set) {
                // The service name keeps equal command names apart: "plugin:menu|set_icon" is
                // granted, and the window service's set_icon is not.
                grants.push_back(
                    {"plugin:" + std::string(service.name) + "|" + std::string(command.name),
                     ExecutionContext::Local, std::string(window_label)});
            }
        }
    }
    return grants;
}

// Tracing "*ab" on "aab": the star first takes nothing, "a" matches, "b" fails on the second "a",
// so the star takes one character and "ab" then matches the rest.
bool window_pattern_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with one backtrack point: linear enough for labels.
    std::size_t p = 0;
    std::size_t l = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Remembers the latest star and where its run starts, and first tries an empty run. An
            // earlier star need not be tried again, as the later one can take up any extra
            // characters.
            star = p++;
            resume = l;
        } else if (star != std::string_view::npos) {
            // Goes back to just after the star and lets it cover one more character; resume only
            // grows, so the loop ends.
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    // The label is used up, and a star left over may match nothing: "main*" matches "main",
    // "main?" does not.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

} // namespace corvanthel::app
