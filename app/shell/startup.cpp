/*
 * Takes a launch from its arguments to the window's exit status, with several steps able to end it
 * early. The update mode and the argument routing run before the instance lock is claimed, so
 * launches they end never reach a running instance. Only the launch that gets the lock starts the
 * listener, loads the assets on a separate thread and opens the window. The order of the locals in
 * run_application matters, since the listening thread uses some of them by reference.
 */
#include "shell/startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <variant>

#include "dispatch/dispatcher.hpp"
#include "shell/deep_links.hpp"
#include "shell/launch_arguments.hpp"
#include "shell/pending_state.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_startup.hpp"

namespace corvanthel::app {

namespace {

constexpr std::string_view runtime_failed = "Corvanthel desktop runtime failed: ";
constexpr std::string_view context_failed =
    "Corvanthel generated application context failed during its creation";

// The precision lets a string_view without a terminator be printed; the status comes back so that
// callers can return it in one step.
int startup_fail(std::FILE* err, std::string_view line, int status) {
    std::fprintf(err, "%.*s\n", static_cast<int>(line.size()), line.data());
    return status;
}

struct ContextJob {
    const std::function<void()>* job;
    bool failed = false;
};

// An exception leaving a thread's start function would end the program, so it is turned into a
// flag here and its text is lost.
void* context_thread_main(void* raw) {
    auto* state = static_cast<ContextJob*>(raw);
    try {
        (*state->job)();
    } catch (...) {
        state->failed = true;
    }
    return nullptr;
}

std::string working_folder() {
    std::error_code error;
    auto folder = std::filesystem::current_path(error);
    // An empty string stands for a folder that cannot be read; the message format allows a zero
    // length.
    return error ? std::string() : folder.string();
}

} // namespace

std::expected<void, std::string> run_on_context_thread(const std::function<void()>& job) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return std::unexpected(std::string("unable to create thread with 8MiB stack"));
    }
    ContextJob state{&job};
    pthread_t thread{};
    const bool started = pthread_attr_setstacksize(&attributes, context_thread_stack_bytes) == 0 &&
                         pthread_create(&thread, &attributes, context_thread_main, &state) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        return std::unexpected(std::string("unable to create thread with 8MiB stack"));
    }
    pthread_setname_np(thread, "app-context");
    // The thread reads state from this stack frame, so the join must come before the function
    // returns; it also lets failed be read without a lock.
    pthread_join(thread, nullptr);
    if (state.failed) {
        return std::unexpected(std::string(context_failed));
    }
    return {};
}

int run_application(const std::vector<std::string>& arguments, const EmbeddedAssetTable& assets,
                    std::FILE* out, std::FILE* err) {
    if (auto verified = run_manual_update_mode(arguments, out, err)) {
        return *verified;
    }
    auto launch = route_launch_arguments(arguments);
    if (!launch) {
        return startup_fail(err, launch.error().line, launch.error().status);
    }

    // Made before the single-instance service so its listener never outlives them.
    PendingState state(*launch);
    WindowShellHost host;
    auto folder = private_runtime_folder();
    if (!folder) {
        return startup_fail(err, std::string(runtime_failed) + folder.error(), 101);
    }
    auto instance = claim_single_instance(*folder, LaterLaunch{arguments, working_folder()});
    if (!instance) {
        return startup_fail(err, std::string(runtime_failed) + instance.error(), 101);
    }
    // The running instance has answered, so this launch ends with success and without printing the
    // unknown-link line.
    if (std::holds_alternative<std::monostate>(*instance)) {
        return 0;
    }

    if (launch->unknown_link) {
        (void)std::fwrite(unknown_link_line.data(), 1, unknown_link_line.size(), err);
    }

    auto& running = std::get<std::unique_ptr<SingleInstance>>(*instance);
    running->serve([&state, &host](const LaterLaunch& later) {
        handle_secondary_instance({state, host}, later.arguments);
    });
    Dispatcher dispatcher(default_command_bindings(), state, host);

    std::unique_ptr<AssetProvider> provider;
    auto built = run_on_context_thread([&] {
        provider = std::make_unique<AssetProvider>(assets);
        // Looked up here so that a missing page stops the launch before a window opens.
        if (!provider->get("/index.html")) {
            throw std::runtime_error("the page is missing");
        }
    });
    if (!built) {
        return startup_fail(err, built.error(), 101);
    }
    return run_application_window(state, dispatcher, host, *provider, err,
                                  automation_requested(arguments));
}

} // namespace corvanthel::app
