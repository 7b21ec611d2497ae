// The application's page outside the window, for browser tests: the embedded
// assets served over http://127.0.0.1:<port>, and the page's command bridge
// carried by HTTP to the application's own dispatcher (one POST per command,
// events streamed back on one open reply). A call is admitted only from the
// host's own origin and with the invocation key the served page carries.
// Command bodies may be scripted per test; the others are the application's.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/json.hpp"
#include "dispatch/dispatcher.hpp"
#include "shell/command_gate.hpp"

namespace corvanthel::app::test_host {

inline constexpr std::string_view invoke_path = "/__corvanthel/invoke";
inline constexpr std::string_view events_path = "/__corvanthel/events";
inline constexpr std::string_view bridge_path = "/__corvanthel/bridge.js";
inline constexpr std::string_view key_header = "X-Corvanthel-Invocation-Key";

// A request is admitted by the command gate's admit_call (shell/command_gate.hpp):
// the browser names our origin and the request carries our key.

// The page as served: the key in a meta element and the bridge script loaded
// before the page's own module, both at the start of the head.
[[nodiscard]] std::string page_with_bridge(std::string_view page, std::string_view key);

// The configured content policy with our origin added to connect-src, the one
// directive the HTTP bridge needs beyond the window's.
[[nodiscard]] std::string host_policy(std::string_view policy, std::string_view own_origin);

// The script that installs the bridge object the page looks for.
[[nodiscard]] std::string_view bridge_script();

// What the host prints for a call: {"call": NAME, "args": {...}}, where each
// argument the command table marks secret reads "<redacted>".
[[nodiscard]] json::Value call_report(std::string_view command, const json::Value& args);

// Scripted answers by command name: a JSON value, {"error": text} for a
// failure, or {"sequence": [...]} answered in turn, the last one repeatedly.
class ScriptedAnswers {
  public:
    // Later entries replace earlier ones of the same name.
    void merge(const json::Value& script);
    // Nothing when the command is not scripted.
    [[nodiscard]] std::optional<CommandOutcome> answer(std::string_view command);

  private:
    std::mutex mutex_;
    json::Value script_ = json::Value::object();
};

// Every command answers from `answers` when scripted there, else from its
// binding in `bindings` (or the not-built text).
[[nodiscard]] CommandBindings with_scripted_answers(const CommandBindings& bindings,
                                                    std::shared_ptr<ScriptedAnswers> answers);

struct Options {
    std::uint16_t port = 0;
    std::optional<std::string> script_file;
    std::vector<std::string> links;
    // Arguments the application is launched with, routed as a launch routes them.
    std::vector<std::string> launch_arguments;
    // Runs the window's start-up installation for this executable first, so the
    // real bodies find their locations, broker agent and account service. The
    // host must then lie in a bundle's Contents/MacOS, signed as the application.
    bool installed = false;
};

// Parses "--port N", "--script FILE", "--link URL" (repeatable), "--argument VALUE"
// (repeatable: a launch argument, such as a carrier path) and "--installed".
[[nodiscard]] std::expected<Options, std::string>
parse_options(const std::vector<std::string>& args);

// Serves until standard input ends. Prints one JSON line per happening on
// standard output, the first {"origin": ...} once listening. Lines read on
// standard input: {"script": {...}}, {"link": URL}, {"event": true} or
// {"launch": [arguments]}, the arguments of a later launch of the application.
[[nodiscard]] int run(const Options& options);

} // namespace corvanthel::app::test_host
