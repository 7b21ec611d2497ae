/*
 * Runs the window application and carries the shell's requests to its window.
 * run_application_window wires the pending records into the set-up and the dispatcher into a
 * command gate, then blocks until the window closes. The atomic host pointer is set by the ready
 * callback and cleared once the run returns; each request loads it first and answers with an error
 * text while it is null.
 */
#include "shell/window_startup.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

#include "shell/app_context.hpp"
#include "shell/command_gate.hpp"
#include "shell/main_window.hpp"
#include "shell/webview_host.hpp"

namespace corvanthel::app {

namespace {

std::expected<void, std::string> unavailable() {
    return std::unexpected(std::string("Corvanthel main window is unavailable"));
}

// Window operations belong to the main thread; other threads wait for them there.
std::expected<void, std::string>
on_main_thread(const std::function<std::expected<void, std::string>()>& job) {
    // The owner of the default context runs the job in place: if it queued the job and then
    // waited, the loop could not turn to run it.
    if (g_main_context_is_owner(g_main_context_default())) {
        return job();
    }
    std::promise<std::expected<void, std::string>> done;
    // The captured references stay valid because this frame blocks in get() until the job has set
    // its result.
    run_on_main_loop([&] { done.set_value(job()); });
    return done.get_future().get();
}

template <class Record>
std::expected<bool, std::string> holds_value(Record& record, std::string_view broken) {
    auto held = record.with([](auto& value) { return value.has_value(); });
    // A record that cannot be read gives the caller's text alone; the record's own error is not
    // passed on.
    if (!held) {
        return std::unexpected(std::string(broken));
    }
    return *held;
}

} // namespace

std::expected<void, std::string> WindowShellHost::focus_main_window() {
    WebviewHost* host = host_.load();
    if (host == nullptr) {
        return unavailable();
    }
    return on_main_thread([host] { return host->focus(); });
}

std::expected<void, std::string> WindowShellHost::emit_activation_event() {
    WebviewHost* host = host_.load();
    if (host == nullptr) {
        return unavailable();
    }
    return host->emit_event(activation_event);
}

std::expected<void, std::string> WindowShellHost::set_badge(const CallingWindow& window,
                                                            std::uint32_t count) {
    WebviewHost* host = host_.load();
    // A call from a window with another label gets the same answer as a missing window.
    if (host == nullptr || window.label != main_window_settings.label) {
        return unavailable();
    }
    return host->set_badge(count);
}

std::expected<bool, std::string> pending_activation_waiting(PendingState& state) {
    bool waiting = false;
    // All three records are read before the loop starts, and an error beats a waiting record: with
    // an activation held and the sign-in record broken, the first pass sets waiting to true and
    // the second returns the sign-in error. With two broken, the first in this order is reported.
    for (auto held :
         {holds_value(state.broker_activation, "broker activation state is unavailable"),
          holds_value(state.web_signin, "native web sign-in state is unavailable"),
          holds_value(state.private_object_file, "private object state is unavailable")}) {
        if (!held) {
            return held;
        }
        waiting = waiting || *held;
    }
    return waiting;
}

int run_application_window(PendingState& state, Dispatcher& dispatcher, WindowShellHost& host,
                           const AssetProvider& assets, std::FILE* err, bool automation) {
    const ApplicationContext context = inner();
    SetupSteps steps = default_setup_steps();
    steps.pending_activation = [&state] { return pending_activation_waiting(state); };
    CommandGate gate(context.permissions, dispatcher);
    // A driven window tells its walk what the page called, one JSON line each.
    // Answers may come after the window closed: the file lives as long as they.
    struct ReportFile {
        std::FILE* file;
        std::mutex lock;
        explicit ReportFile(std::FILE* f) : file(f) {}
        ReportFile(const ReportFile&) = delete;
        ReportFile& operator=(const ReportFile&) = delete;
        ~ReportFile() { std::fclose(file); }
    };
    // Reports need both the automation flag and the variable; if the file cannot be opened, the
    // window runs without them.
    if (const char* path = std::getenv("CORVANTHEL_AUTOMATION_REPORTS"); automation && path) {
        if (std::FILE* file = std::fopen(path, "a")) {
            auto reports = std::make_shared<ReportFile>(file);
            // The walk skips the steps of commands this build has no body for.
            json::Value unbound = json::Value::array();
            for (const auto name : default_command_bindings().unbound()) {
                unbound.push_back(std::string(name));
            }
            // No lock is needed yet, since the callback that shares the file is installed only
            // afterwards.
            std::fprintf(file, "%s\n", json::Value{{"unbound", unbound}}.dump().c_str());
            gate.report_to([reports](const json::Value& line) {
                const std::lock_guard hold(reports->lock);
                // Written without throwing: a report is never worth the process.
                std::fprintf(reports->file, "%s\n",
                             json::write_compact(line).value_or(std::string("{}")).c_str());
                // Flushed line by line, so a reader following the file sees each report while the
                // application still runs.
                std::fflush(reports->file);
            });
        }
    }
    const int status = run_window_application(context, assets, steps, &gate, err,
                                              [&host, automation](WebviewHost& window) {
                                                  if (automation) {
                                                      // Comes before attach because automation has to be
                                                      // allowed before the window is built.
                                                      window.allow_automation();
                                                  }
                                                  host.attach(&window);
                                              });
    host.attach(nullptr);
    return status;
}

} // namespace corvanthel::app
