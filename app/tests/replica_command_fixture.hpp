// A replica command behind the real dispatcher, over sources whose capture
// only counts: a test sees what the command decides before any session is read.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/shared/replica_operation.hpp"
#include "dispatch/dispatcher.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app::testing {

class CountingReplicaCommand : public ::testing::Test {
  protected:
    using Binder = std::function<void(CommandBindings&, ReplicaOperationSources)>;

    // Binds the commands under test over the counting sources.
    void bind(const Binder& bind_commands,
              const std::function<void(ReplicaOperationSources&)>& edit = {}) {
        ReplicaOperationSources sources{
            .session = nullptr,
            .ceremony = {.linked_session = [this]() -> SessionResult<DesktopLinkedSession> {
                             ++captures_;
                             return std::unexpected(std::string("no session"));
                         },
                         .list_accounts = {},
                         .actor_hub_url = {}},
            .signer = {},
            .authority = {},
        };
        if (edit) {
            edit(sources);
        }
        bind_commands(bindings_, std::move(sources));
        dispatcher_.emplace(bindings_, state_, host_);
    }

    CommandOutcome dispatch(std::string command, json::Value arguments) {
        std::promise<CommandOutcome> replied;
        auto answer = replied.get_future();
        EXPECT_TRUE(dispatcher_->dispatch(
            {std::move(command), std::move(arguments), {"main"}, [&](const CommandOutcome& o) {
                 replied.set_value(o);
             }}));
        return answer.get();
    }

    int captures_ = 0;
    PendingState state_;
    RecordingHost host_;
    CommandBindings bindings_;
    std::optional<Dispatcher> dispatcher_;
};

} // namespace corvanthel::app::testing
