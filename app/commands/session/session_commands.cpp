/*
 * Connects nine command names to the functions that do the work and shapes their results into
 * command outcomes. Each body captures the shared session sources, calls one operation, passes its
 * error on unchanged, and otherwise returns JSON made by the answer writers, or null where success
 * has nothing to tell. Nothing is read from the sources while binding; that happens when a command
 * runs.
 */
#include "commands/session/session_commands.hpp"

#include "commands/session/connection_status.hpp"
#include "commands/session/device_account_bootstrap.hpp"
#include "commands/session/device_account_choice.hpp"
#include "commands/session/device_native_account.hpp"

namespace corvanthel::app {

namespace {

// Shared ending for the commands that answer with a connection status. The result is taken by
// value so that its error text can be moved out instead of copied.
CommandOutcome session_status_outcome(SessionResult<ConnectionStatus> status) {
    if (!status) {
        return std::unexpected(std::move(status.error()));
    }
    return connection_status_body(*status);
}

} // namespace

// Each lambda copies the shared pointer, so the sources stay alive as long as any binding does,
// even after the caller drops its own. The names and argument keys used here must match the rows
// of the command table in session_group.cpp.
void bind_session_commands(CommandBindings& bindings,
                           std::shared_ptr<const SessionSources> sources) {
    bindings.bind("desktop_connection_status",
                  [sources](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      // The connection sources are made afresh for each command and held in a
                      // local, because the call below receives them by reference.
                      auto connection = installed_connection_sources(sources);
                      return session_status_outcome(desktop_connection_status(*connection));
                  });
    bindings.bind("list_device_account_choices",
                  [sources](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      auto choices = list_device_account_choices(*sources);
                      if (!choices) {
                          return std::unexpected(std::move(choices.error()));
                      }
                      // Starts as an array rather than a default value, so that having no choices
                      // answers [] and not null. The order of the choices is kept.
                      json::OrderedValue list = json::OrderedValue::array();
                      for (const auto& choice : *choices) {
                          list.push_back(device_account_choice_body(choice));
                      }
                      return list;
                  });
    bindings.bind("select_device_account",
                  [sources](CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
                      auto connection = installed_connection_sources(sources);
                      // Selecting an account answers with the connection status that results, so
                      // the page needs no second command to learn it.
                      return session_status_outcome(select_device_account(
                          *sources, *connection, arguments.text("deviceAccountId")));
                  });
    bindings.bind("begin_device_account_bootstrap",
                  [sources](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      auto begun = begin_device_account_bootstrap(*sources);
                      if (!begun) {
                          return std::unexpected(std::move(begun.error()));
                      }
                      // Begin and complete share one answer shape, the request id with its state,
                      // so a caller can match the completion to the request it began.
                      return account_bootstrap_state_body(*begun);
                  });
    bindings.bind("pending_device_account_bootstraps",
                  [sources](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      auto pending = pending_device_account_bootstraps(*sources);
                      if (!pending) {
                          return std::unexpected(std::move(pending.error()));
                      }
                      // As with the choices, no pending approvals gives an empty array, and a
                      // failed read gives an error instead of an empty list.
                      json::OrderedValue list = json::OrderedValue::array();
                      for (const auto& approval : *pending) {
                          list.push_back(bootstrap_approval_body(approval));
                      }
                      return list;
                  });
    bindings.bind("decide_device_account_bootstrap",
                  [sources](CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
                      // The decision text is handed on as it came; this body does not check which
                      // values are allowed. Whatever the operation refuses comes back as its
                      // error.
                      if (auto decided = decide_device_account_bootstrap(
                              *sources, arguments.text("requestId"), arguments.text("decision"));
                          !decided) {
                          return std::unexpected(std::move(decided.error()));
                      }
                      // Success carries no value, so the answer is an explicit JSON null, as the
                      // table row for this command declares.
                      return json::Value(nullptr);
                  });
    bindings.bind("complete_device_account_bootstrap",
                  [sources](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      auto completed = complete_device_account_bootstrap(*sources);
                      if (!completed) {
                          return std::unexpected(std::move(completed.error()));
                      }
                      return account_bootstrap_state_body(*completed);
                  });
    bindings.bind("start_device_native_account",
                  [sources](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      return session_status_outcome(start_device_native_account(*sources));
                  });
    bindings.bind("refresh_device_native_session",
                  [sources](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      // Only the failure is looked at. A caller that wants to see the state after
                      // a refresh has to ask for the connection status separately.
                      if (auto refreshed = refresh_device_native_session(*sources); !refreshed) {
                          return std::unexpected(std::move(refreshed.error()));
                      }
                      return json::Value(nullptr);
                  });
}

} // namespace corvanthel::app
