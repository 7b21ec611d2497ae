// The session commands bound over the given sources behind the real dispatcher
// (and so behind its ceremony guard), called the way the page calls them.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "commands/session/session_commands.hpp"
#include "dispatch/dispatcher.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app::testing {

class SessionDispatch {
  public:
    explicit SessionDispatch(std::shared_ptr<const SessionSources> sources)
        : bindings_([&] {
              CommandBindings bindings;
              bind_session_commands(bindings, std::move(sources));
              return bindings;
          }()) {}

    // The reply, once the command has answered.
    std::future<CommandOutcome> dispatch(std::string name,
                                         json::Value arguments = json::Value::object()) {
        auto replied = std::make_shared<std::promise<CommandOutcome>>();
        auto answer = replied->get_future();
        const bool known = dispatcher_.dispatch(
            {std::move(name),
             std::move(arguments),
             {"main"},
             [replied](const CommandOutcome& outcome) { replied->set_value(outcome); }});
        if (!known) {
            replied->set_value(std::unexpected(std::string("not a command")));
        }
        return answer;
    }

  private:
    PendingState state_;
    RecordingHost host_;
    CommandBindings bindings_;
    Dispatcher dispatcher_{bindings_, state_, host_};
};

} // namespace corvanthel::app::testing
