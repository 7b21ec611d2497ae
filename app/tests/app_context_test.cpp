#include "shell/app_context.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvanthel::app {
namespace {

TEST(ApplicationContext, CompiledInValues) {
    const ApplicationContext context = inner();
    EXPECT_EQ(context.identifier, "com.tessiverde.desktop.corvanthel");
    EXPECT_EQ(context.version, "0.1.18");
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
    const Case cases[] = {
        {"list_accounts", page, "command"},
        {"no_such_command", page, "command"}, // the dispatcher refuses it
        {"plugin:event|listen", page, "window"},
        {"plugin:event|unlisten", page, "window"},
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
        const std::string got = !route                               ? route.error()
                                : *route == CallRoute::WindowService ? "window"
                                                                     : "command";
        EXPECT_EQ(got, c.expected)
            << c.command << " from " << c.source.window_label << " " << c.source.origin;
    }
}

} // namespace
} // namespace corvanthel::app
