// The one gate every call from a page passes, whichever way it came: the
// window's bridge or the test host's keyed request. It admits the call from its
// source, answers the window's own services itself, hands an application
// command to the dispatcher with its arguments as parsed, and answers once.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/foundation/json.hpp"
#include "dispatch/dispatcher.hpp"
#include "shell/app_context.hpp"

namespace corvanthel::app {

// Compared without leaking where a wrong key first differs.
[[nodiscard]] bool same_invocation_key(std::string_view presented, std::string_view own);

// Refusals of a request to the test host; the page is told only "command call refused".
inline constexpr std::string_view foreign_origin = "foreign origin";
inline constexpr std::string_view missing_key = "missing or wrong invocation key";

// A request to the test host is ours when the browser names the host's origin
// and the request carries the host's key.
[[nodiscard]] std::expected<void, std::string_view>
admit_call(std::optional<std::string_view> origin, std::optional<std::string_view> key,
           std::string_view own_origin, std::string_view own_key);

// What an admitted request to the test host stands for: the top frame of the
// window "main" showing our page, under the same rules as the window's calls.
[[nodiscard]] CallSource page_source();

// A page's call as a bridge carries it, JSON text of the form
// {"command": NAME, "args": {...}}, the window's with its key in "key".
struct BridgeCall {
    std::string command;
    // Arguments that are not an object count as none.
    json::Value args = json::Value::object();
    std::optional<std::string> key;
};

// Nothing for text that is not such a call. What of the parsed text is not
// handed on is wiped here; the text itself is the caller's to wipe.
[[nodiscard]] std::optional<BridgeCall> read_bridge_call(std::string_view text);

// Called once, from any thread.
using GateReply = std::function<void(const CommandOutcome&)>;

class CommandGate {
  public:
    CommandGate(const PermissionAuthority& permissions, Dispatcher& dispatcher);
    CommandGate(const CommandGate&) = delete;
    CommandGate& operator=(const CommandGate&) = delete;

    // Refused calls answer the authority's text, unknown commands the shell's;
    // a window service answers at once (a listener's number, the compiled-in
    // names, null for events, else that this window has no handler for it).
    // The arguments' texts are wiped once read, whoever read them.
    void call(std::string command, json::Value args, const CallSource& source, GateReply reply);

    // For a walk that drives the window: every call ({"call"}) and its answer
    // ({"answered"} with the answer's kind or its error), from any thread.
    // Set before the first call.
    void report_to(std::function<void(const json::Value&)> sink);

    // Every failed call's command and text, one line each with its control
    // characters replaced, for the terminal: a panel may show a plain sentence in
    // place of a refusal's text. A failure its command marks as a normal state
    // (nothing kept yet) is left out. Standard error unless set (none: not
    // written). Set before the first call.
    void log_failures_to(std::FILE* stream);

  private:
    const PermissionAuthority& permissions_;
    Dispatcher& dispatcher_;
    std::atomic<std::uint64_t> next_listener_{1};
    std::function<void(const json::Value&)> sink_;
    std::FILE* failures_ = stderr;
};

} // namespace corvanthel::app
