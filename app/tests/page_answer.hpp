// A command called through the real dispatcher, answered as the bridge writes
// it for the page: the result's text, or "error: " and the error text.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "dispatch/dispatcher.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app::testing {

inline std::string page_answer(const CommandBindings& bindings, const std::string& name,
                               json::Value arguments = json::Value::object()) {
    PendingState state;
    RecordingHost host;
    Dispatcher dispatcher(bindings, state, host);
    auto replied = std::make_shared<std::promise<CommandOutcome>>();
    auto answer = replied->get_future();
    if (!dispatcher.dispatch(
            {name, std::move(arguments), {"main"}, [replied](const CommandOutcome& o) {
                 replied->set_value(o);
             }})) {
        return "not a command";
    }
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        return "no answer";
    }
    auto text = answer_text(name, answer.get());
    return text ? *text : "error: " + text.error();
}

} // namespace corvanthel::app::testing
