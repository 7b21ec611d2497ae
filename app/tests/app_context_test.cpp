/*
 * Pins the values the application context carries and the rule that decides which calls a page may
 * make. The tests take the context from inner(), compare its identifiers and version with
 * literals, and then have its authority judge a table of commands from different sources. Two
 * tests tie the manifests to the grants: one checks that each manifest agrees with itself, the
 * other sums the default sets and compares them with what was granted. The window pattern matcher
 * is tried by itself at the end. Adding a command or a default shifts the fixed totals.
 */
#include "shell/app_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace corvanthel::app {
namespace {

TEST(ApplicationContext, CompiledInValues) {
    const ApplicationContext context = inner();
    EXPECT_EQ(context.identifier, "com.tessiverde.desktop.corvanthel");
    EXPECT_EQ(context.version, "0.1.18");
    // The version stands here twice, as text and as three numbers, so a step to 0.1.19 has to
    // change both the string above and the patch number below.
    EXPECT_EQ(context.package.major, 0u);
    EXPECT_EQ(context.package.minor, 1u);
    EXPECT_EQ(context.package.patch, 18u);
    EXPECT_EQ(context.package.package_name, "corvanthel-desktop-corvanthel");
    EXPECT_EQ(context.deep_link_schemes, std::vector<std::string>{"corvanthel"});
}

TEST(ApplicationContext, CallsAreAdmittedOnlyFromTheApplicationPage) {
    const PermissionAuthority& authority = inner().permissions;
    const CallSource page{"main", true, std::string(page_origin)};
    struct Case {
        std::string command;
        CallSource source;
        std::string expected; // "window", "command" or the refusal
    };
    // The source is judged as well as the name: another label, a false flag or a foreign origin
    // each refuse a command the page itself may call. The refusal repeats the command as sent,
    // which is why "listen " yields two spaces before "not allowed". The last row extends the
    // right origin at its end, so comparing only the beginning of the origin would wrongly admit
    // it.
    const Case cases[] = {
        {"list_accounts", page, "command"},
        {"no_such_command", page, "command"}, // the dispatcher refuses it
        {"plugin:event|listen", page, "window"},
        {"plugin:event|unlisten", page, "window"},
        {"plugin:app|version", page, "window"},
        {"plugin:window|internal_toggle_maximize", page, "window"},
        {"plugin:webview|internal_toggle_devtools", page, "window"},
        {"plugin:window|is_maximized", page, "window"},
        {"plugin:window|hide", page, "plugin:window|hide not allowed"},
        {"plugin:window|set_size", page, "plugin:window|set_size not allowed"},
        {"plugin:webview|webview_close", page, "plugin:webview|webview_close not allowed"},
        {"plugin:deep-link|register", page, "plugin:deep-link|register not allowed"},
        // A grant is for its exact name only.
        {"plugin:event|listen ", page, "plugin:event|listen  not allowed"},
        {"plugin:event|*", page, "plugin:event|* not allowed"},
        {"plugin:Event|listen", page, "plugin:Event|listen not allowed"},
        {"plugin:window|close", page, "plugin:window|close not allowed"},
        {"plugin:window|set_title", page, "plugin:window|set_title not allowed"},
        {"plugin:webview|create_webview_window", page,
         "plugin:webview|create_webview_window not allowed"},
        {"plugin:deep-link|get_current", page, "plugin:deep-link|get_current not allowed"},
        {"list_accounts", {"other", true, std::string(page_origin)}, "list_accounts not allowed"},
        {"plugin:event|listen",
         {"other", true, std::string(page_origin)},
         "plugin:event|listen not allowed"},
        {"list_accounts", {"main", false, std::string(page_origin)}, "list_accounts not allowed"},
        {"list_accounts", {"main", true, "https://example.com"}, "list_accounts not allowed"},
        {"plugin:event|listen",
         {"main", true, "http://127.0.0.1:1420"},
         "plugin:event|listen not allowed"},
        {"list_accounts",
         {"main", true, std::string(page_origin) + ".evil"},
         "list_accounts not allowed"},
    };
    for (const Case& c : cases) {
        auto route = authority.admit(c.command, c.source);
        // The error is read first because the route may be dereferenced only when the call was
        // admitted.
        const std::string got = !route                               ? route.error()
                                : *route == CallRoute::WindowService ? "window"
                                                                     : "command";
        EXPECT_EQ(got, c.expected)
            << c.command << " from " << c.source.window_label << " " << c.source.origin;
    }
}

TEST(ShellPermissions, ManifestsHoldAnAllowAndADenyForEveryCommand) {
    const auto& manifests = shell_manifests();
    ASSERT_EQ(manifests.size(), 11u);
    EXPECT_EQ(manifests.front().name, "core");
    EXPECT_TRUE(manifests.front().permissions.empty());
    EXPECT_EQ(manifests.front().default_set.size(), 9u);
    EXPECT_EQ(manifests.back().name, "deep-link");
    EXPECT_TRUE(manifests.back().default_set.empty());
    std::size_t total = 0;
    for (const auto& manifest : manifests) {
        total += manifest.permissions.size();
        std::set<std::string> allowed;
        std::set<std::string> denied;
        for (const auto& permission : manifest.permissions) {
            EXPECT_EQ(permission.identifier,
                      (permission.allows ? "allow-" : "deny-") + permission.command);
            // insert() reports false for a name already in the set, so a repeated permission fails
            // here even though the sets compared below would hide it.
            EXPECT_TRUE((permission.allows ? allowed : denied).insert(permission.command).second)
                << manifest.name << " repeats " << permission.identifier;
        }
        EXPECT_EQ(allowed, denied) << manifest.name;
        for (const auto& name : manifest.default_set) {
            // The core manifest has no permissions of its own, so its nine default names would
            // find nothing in the empty allowed set.
            if (manifest.name == "core") {
                continue;
            }
            // The prefix "allow-" is six characters long, so substr(6) leaves the bare command.
            // The prefix test has to come first, since substr throws on a name shorter than that.
            EXPECT_TRUE(name.starts_with("allow-") && allowed.contains(name.substr(6)))
                << manifest.name << " default " << name;
        }
    }
    // Each command counts twice, once allowed and once denied, so 334 permissions stand for 167
    // commands.
    EXPECT_EQ(total, 334u);
}

TEST(ShellPermissions, TheCapabilityGrantsTheCoreDefaultSetToMainOnly) {
    const ApplicationContext context = inner();
    const auto& grants = context.permissions.grants();
    ASSERT_EQ(grants.size(), 92u);
    std::size_t defaults = 0;
    for (const auto& manifest : shell_manifests()) {
        if (manifest.name != "core" && manifest.name != "deep-link") {
            defaults += manifest.default_set.size();
        }
    }
    EXPECT_EQ(defaults, grants.size());
    std::set<std::string> names;
    for (const auto& grant : grants) {
        EXPECT_EQ(grant.window_pattern, "main");
        EXPECT_EQ(grant.context, ExecutionContext::Local);
        EXPECT_TRUE(grant.command.starts_with("plugin:")) << grant.command;
        names.insert(grant.command);
    }
    // Equal sizes mean that no command is granted twice. With the sum above, the 92 grants are as
    // many as the defaults of the manifests other than core and deep-link.
    EXPECT_EQ(names.size(), grants.size());
    for (const char* granted :
         {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|internal_toggle_maximize",
          "plugin:webview|internal_toggle_devtools", "plugin:app|identifier"}) {
        EXPECT_TRUE(names.contains(granted)) << granted;
    }
    for (const char* refused :
         {"plugin:window|close", "plugin:window|set_title", "plugin:window|toggle_maximize",
          "plugin:webview|create_webview", "plugin:deep-link|get_current"}) {
        EXPECT_FALSE(names.contains(refused)) << refused;
    }
}

TEST(ShellPermissions, WindowPatternsAreGlobs) {
    struct Case {
        std::string_view pattern;
        std::string_view label;
        bool matches;
    };
    // A star may stand for nothing, and a question mark needs exactly one character. "*main"
    // against "xmainmain" needs a matcher that goes back: settling on the first "main" would leave
    // four characters over. "m?in*" fails on "mai" because the label ends before the "n" is met.
    const Case cases[] = {
        {"main", "main", true},    {"main", "main2", false}, {"main", "mai", false},
        {"main", "", false},       {"", "", true},           {"*", "anything", true},
        {"m*n", "main", true},     {"m*n", "mainx", false},  {"ma?n", "main", true},
        {"*a*a*", "banana", true}, {"*a*a*", "bnn", false},  {"*main", "xmainmain", true},
        {"m?in*", "mai", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(window_pattern_matches(c.pattern, c.label), c.matches)
            << c.pattern << " ~ " << c.label;
    }
}

} // namespace
} // namespace corvanthel::app
