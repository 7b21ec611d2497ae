// The window of the application on WebKitGTK: the one window "main" showing the
// embedded front end from the page scheme, the command bridge (a script message
// handler that answers each call), the event channel to the page, the badge in
// the title, links opened in the system browser, and the page loaded again when
// its process ends. Every call from a page passes the command gate
// (command_gate.hpp) before anything runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dispatch/dispatcher.hpp"
#include "shell/app_context.hpp"
#include "shell/main_window.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace corvanthel::app {

class AssetProvider;
class CommandGate;

// Prints "Corvanthel first paint at <ms since the epoch>" to standard error once
// the view's page has first painted content (CORVANTHEL_FIRST_PAINT_REPORT in the
// application; the baseline window of the first-paint benchmark).
void report_first_paint(WebKitWebView* view);

// Runs `job` on the main loop's thread (at once when already there); does not wait.
void run_on_main_loop(std::function<void()> job);

// The invocation key the bridge carries, fresh for every process.
[[nodiscard]] std::string make_invocation_key();

// The script installed in the top frame of our page before any of its own.
[[nodiscard]] std::string bridge_script(std::string_view invocation_key);

// One message of the page's bridge, as its JSON text: refused unless it carries
// `key`, else handed to `gate` (none: refused) as a call from `source`. `answer`
// is called once, from any thread. The text is the caller's to wipe; every copy
// made of it here is wiped.
void answer_bridge_message(CommandGate* gate, std::string_view text, std::string_view key,
                           const CallSource& source, std::function<void(BridgeAnswer)> answer);

// The terminal's line for the page's content-policy report: the page's text is
// outside text, so it cannot break the line or steer the terminal.
[[nodiscard]] std::string policy_report_line(std::string_view report);

// The title with the badge: the plain title for 0, "Corvanthel (N)" otherwise.
[[nodiscard]] std::string badged_title(std::string_view title, std::uint32_t count);

// Only our page's origin may be shown; http(s) elsewhere goes to the browser.
enum class NavigationChoice : std::uint8_t { Load, OpenInBrowser, Refuse };
[[nodiscard]] NavigationChoice navigation_choice(std::string_view uri);

// Reloads of the page after its process ended: a few within any minute, so a
// page that keeps ending does not spin; past that the window shows a plain
// page saying what happened instead.
inline constexpr std::size_t page_reloads_per_minute = 3;
class PageReloads {
  public:
    // Whether the page process ending at `now` is met by a reload (counted if so).
    [[nodiscard]] bool reload_at(std::chrono::steady_clock::time_point now);
    // Reloads counted within the minute up to the last `reload_at`.
    [[nodiscard]] std::size_t recent() const { return recent_.size(); }

  private:
    std::deque<std::chrono::steady_clock::time_point> recent_;
};

class WebviewHost final : public WindowSystem {
  public:
    // GTK must be initialised; everything here runs on its main thread unless said otherwise.
    // Every keyed call of the page goes through `gate` (none: every call is refused).
    WebviewHost(const ApplicationContext& context, const AssetProvider& assets, CommandGate* gate);
    ~WebviewHost() override;
    WebviewHost(const WebviewHost&) = delete;
    WebviewHost& operator=(const WebviewHost&) = delete;

    std::expected<void, std::string> make_regular_application() override;
    std::expected<void, std::string> unhide_application() override;
    std::expected<void, std::string> build_window(const WindowSettings& settings) override;
    [[nodiscard]] bool has_window(std::string_view label) const override;
    std::expected<void, std::string> show() override;
    std::expected<void, std::string> unminimise() override;
    std::expected<void, std::string> set_focus() override;
    std::expected<std::optional<MonitorArea>, std::string> current_monitor() override;
    std::expected<std::optional<MonitorArea>, std::string> primary_monitor() override;
    std::expected<WindowSize, std::string> outer_size() override;
    std::expected<void, std::string> set_position(WindowPosition at) override;

    // Before the window is built: lets WebKit's automation (a WebDriver session)
    // drive the window "main"; a new session is handed its view.
    void allow_automation();

    // Any thread: carried to the main thread.
    std::expected<void, std::string> emit_event(std::string_view event);
    std::expected<void, std::string> focus();
    std::expected<void, std::string> set_badge(std::uint32_t count);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Initialises GTK, runs the set-up when the loop starts and then the loop until
// the window closes. A failed set-up prints `failure_prefix` and its text to
// `err` and ends with 101; no display ends with 101 too.
[[nodiscard]] int run_window_application(const ApplicationContext& context,
                                         const AssetProvider& assets, const SetupSteps& steps,
                                         CommandGate* gate, std::FILE* err,
                                         const std::function<void(WebviewHost&)>& on_ready = {});

} // namespace corvanthel::app
