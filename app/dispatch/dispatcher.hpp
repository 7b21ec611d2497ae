// The one native handler behind the page's command bridge. It recognises a
// command by its exact name, reads the command's arguments from the call's JSON
// object in declared order, runs the body bound to the name in the command's
// mode, and answers once with the body's JSON result or one error text. Bodies
// live with their features; this file only binds names to them.
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "dispatch/command_table.hpp"
#include "shell/pending_state.hpp"
#include "shell/shell_host.hpp"

namespace corvanthel::app {

// The guard of the native account ceremonies: a guarded step that finds it held
// fails at once instead of waiting. Command bodies share this one lock, and take
// it for a step only through take_account_step_lock.
inline std::mutex NATIVE_ACCOUNT_CEREMONY;

inline constexpr std::string_view ceremony_running =
    "A native account operation is already running.";

// The answer of a step whose command's row does not declare the lock it takes.
inline constexpr std::string_view undeclared_step_lock =
    "A native step took a lock its command does not declare.";

// Asked wherever a body takes the account's lock or the takeover's running flag
// for a step. The page waits for a command that holds one only when its row
// says so (CommandSpec::step_lock, or the guarded mode for the account's), so a
// dispatched command whose row does not is refused undeclared_step_lock, and
// the terminal is told the command and the lock. Outside a dispatcher (a body
// run by a test of its own) every step may take it.
[[nodiscard]] std::expected<void, std::string> step_lock_declared(StepLock lock);

// NATIVE_ACCOUNT_CEREMONY for a step of the running command, only tried: held
// elsewhere, the answer is ceremony_running.
[[nodiscard]] std::expected<std::unique_lock<std::mutex>, std::string> take_account_step_lock();

// A body's answer: the JSON result, or the one error text the page is given.
// The result keeps its members in the order they were put in, which is the
// order the page receives.
using CommandOutcome = std::expected<json::OrderedValue, std::string>;

// The largest call the bridge takes: a device transfer envelope at its carrier
// limit, in frames. A larger one is refused before it is parsed.
inline constexpr std::size_t call_size_limit = 32 * 1024 * 1024;
inline constexpr std::string_view call_too_large = "command call is too large";

// Above the longest text argument any command takes (a transfer receipt of
// 64 KiB, refused past that by its own words): a longer one is refused with the
// argument-error frame before a body, or any decoder behind it, sees it.
inline constexpr std::size_t text_argument_limit = 256 * 1024;

// The call's arguments after the command's declared parameters were checked.
// The texts of the keys named secret are wiped when the arguments go, whatever
// the body took of them.
class CommandArguments {
  public:
    explicit CommandArguments(json::Value object,
                              std::map<std::string, std::any, std::less<>> records = {},
                              std::vector<std::string_view> secrets = {})
        : object_(std::move(object)), records_(std::move(records)), secrets_(std::move(secrets)) {}
    ~CommandArguments();
    // Copyable so a posted job may carry them; every copy wipes its own.
    CommandArguments(const CommandArguments&) = default;
    CommandArguments(CommandArguments&&) noexcept = default;
    CommandArguments& operator=(const CommandArguments&) = delete;
    CommandArguments& operator=(CommandArguments&&) = delete;
    [[nodiscard]] const std::string& text(std::string_view key) const;
    [[nodiscard]] bool boolean(std::string_view key) const;
    [[nodiscard]] std::uint32_t count(std::string_view key) const;
    [[nodiscard]] std::optional<std::string> optional_text(std::string_view key) const;
    // Records and lists, as the owning feature reads them.
    [[nodiscard]] const json::Value& value(std::string_view key) const;
    // A record argument as its reader read it while the arguments were checked:
    // the body gets that reading, never a second one.
    template <class T> [[nodiscard]] const T& record(std::string_view key) const {
        return std::any_cast<const T&>(read_record(key));
    }
    template <class T> [[nodiscard]] std::vector<T> record_list(std::string_view key) const {
        std::vector<T> out;
        for (const auto& item : std::any_cast<const std::vector<std::any>&>(read_record(key))) {
            out.push_back(std::any_cast<const T&>(item));
        }
        return out;
    }
    // A secret text argument moved into a wiping buffer; the copy held here is
    // overwritten, so it is taken once.
    [[nodiscard]] crypto::SecureBuffer secret(std::string_view key) const;

  private:
    // Throws for a key no reader read, which the dispatcher answers as the
    // command's failure rather than reading past the map.
    [[nodiscard]] const std::any& read_record(std::string_view key) const;
    // Mutable only so a secret is wiped once taken.
    mutable json::Value object_;
    std::map<std::string, std::any, std::less<>> records_;
    std::vector<std::string_view> secrets_;
};

class WorkerPool;

struct CommandContext {
    PendingState& state;
    ShellHost& host;
    const CallingWindow& window;
    // The dispatcher's pool for work that blocks (keychain, key generation,
    // guarded steps); none outside a dispatcher, where such work runs inline.
    WorkerPool* blocking = nullptr;
    // Set by a body whose failure the page reads as a normal state (nothing
    // kept yet): the page still gets the failure, the terminal no line of it.
    bool failure_is_state = false;
};

// Runs `job` on the context's blocking pool and waits for it to end (where
// there is no pool, on this thread); false when it ended by an exception. The
// job runs as part of the command that posted it (step_lock_declared).
[[nodiscard]] bool run_blocking(const CommandContext& context, std::function<void()> job);

// Runs `step` once on the blocking pool while holding NATIVE_ACCOUNT_CEREMONY,
// and waits for it. The lock is only tried: held elsewhere, the answer is
// ceremony_running and the step does not run. A step that ends abnormally
// releases the lock and answers `failure`.
[[nodiscard]] std::expected<void, std::string>
run_guarded_step(CommandContext& context, std::function<std::expected<void, std::string>()> step,
                 std::string_view failure);

using CommandBody = std::function<CommandOutcome(CommandContext&, const CommandArguments&)>;

// What a record reader read, whatever its type; CommandArguments::record<T>()
// hands it to the body.
class RecordReading {
  public:
    template <class T> [[nodiscard]] static RecordReading of(T record) {
        RecordReading reading;
        reading.value_ = std::move(record);
        return reading;
    }
    [[nodiscard]] std::any take() && { return std::move(value_); }

  private:
    std::any value_;
};

// Reads one record argument, given in object or array form, before the body
// runs; a refusal's message becomes the reason of the call's argument failure,
// and the record read is what the body receives (CommandArguments::record).
using RecordReader =
    std::function<std::expected<RecordReading, json::JsonError>(const json::Value&)>;

// A RecordReader from a reader returning std::expected<T, json::JsonError>.
template <class Read> [[nodiscard]] RecordReader record_reader(Read read) {
    return [read = std::move(read)](
               const json::Value& value) -> std::expected<RecordReading, json::JsonError> {
        auto record = read(value);
        if (!record) {
            return std::unexpected(std::move(record.error()));
        }
        return RecordReading::of(std::move(*record));
    };
}

// Names bound to bodies. A later feature swaps in its body with bind().
class CommandBindings {
  public:
    void bind(std::string_view name, CommandBody body);
    [[nodiscard]] const CommandBody* find(std::string_view name) const;
    // The reader of a record argument kind (the table's record name), bound by
    // the feature that owns the record.
    void bind_record(std::string_view record, RecordReader reader);
    [[nodiscard]] const RecordReader* record_reader(std::string_view record) const;
    // Commands that still answer the not-built text, by name.
    [[nodiscard]] std::vector<std::string_view> unbound() const;

  private:
    std::map<std::string, CommandBody, std::less<>> bodies_;
    std::map<std::string, RecordReader, std::less<>> readers_;
};

// The answer of a command whose feature is not in this build yet.
[[nodiscard]] std::string unbound_command_text(std::string_view name);

// Every command of the table: the shell's own bodies, and the not-built answer
// for the others.
[[nodiscard]] CommandBindings default_command_bindings();

// The shell's generic texts.
[[nodiscard]] std::string unknown_command_text(std::string_view name);

struct CommandCall {
    std::string name;
    // A JSON argument object, or raw bytes that a command never accepts. The
    // arguments are moved out of it and the rest wiped once they were read.
    std::variant<json::Value, std::string> payload = json::Value::object();
    CallingWindow window{"main"};
    std::function<void(const CommandOutcome&)> reply;
    // Told, just before `reply`, that the failure it answers is such a state
    // (see CommandContext::failure_is_state); may be empty.
    std::function<void()> failure_is_state = nullptr;
};

// A command's failure text: its row's, else the dispatcher's own.
[[nodiscard]] std::string command_failure_text(std::string_view command);

// The answer as the bridge sends it: the result as compact JSON, or the error
// text. An answer that cannot be written (text that is not UTF-8) becomes the
// command's failure text, as an error.
[[nodiscard]] std::expected<std::string, std::string> answer_text(std::string_view command,
                                                                  const CommandOutcome& outcome);

// The same text in a wiping buffer, for a bridge: whatever the answer carries
// leaves no copy once the bridge handed it on and let it go.
using BridgeAnswer = std::expected<crypto::SecureBuffer, std::string>;
[[nodiscard]] BridgeAnswer bridge_answer_text(std::string_view command,
                                              const CommandOutcome& outcome);

// A fixed set of threads running posted jobs in order; the destructor finishes
// what was posted, then joins.
class WorkerPool {
  public:
    explicit WorkerPool(std::size_t threads);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();
    void post(std::function<void()> job);

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

class Dispatcher {
  public:
    // The pending records are registered before the dispatcher exists, so a
    // command's records are always there.
    Dispatcher(CommandBindings bindings, PendingState& state, ShellHost& host,
               std::size_t task_threads = 4, std::size_t blocking_threads = 8);

    // False for a name outside the table, without replying. Otherwise the call
    // is answered (immediate commands) or its task started, and true returned.
    bool dispatch(CommandCall call);

  private:
    void run(const CommandSpec& spec, CommandCall call);
    void execute(const CommandSpec& spec, const CommandCall& call,
                 const CommandArguments& arguments);

    CommandBindings bindings_;
    PendingState& state_;
    ShellHost& host_;
    // Declared last: pools finish their jobs before the rest goes away.
    WorkerPool blocking_;
    WorkerPool tasks_;
};

} // namespace corvanthel::app
