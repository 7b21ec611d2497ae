/*
 * Takes a command call from its name to its one reply. dispatch looks the name up in the command
 * table and picks the thread; run checks the declared arguments and moves them out of the payload;
 * execute takes the account lock for guarded rows, calls the bound body and replies. A
 * thread-local row pointer follows the body into its blocking jobs, so a step's lock can be
 * checked against what the row declares. Commands that handle secrets also have their thread's
 * residue cleared around the reply. Two worker pools carry the modes that are not immediate.
 */
#include "dispatch/dispatcher.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "commands/account_space/account_space_group.hpp"
#include "commands/authority_transition/authority_transition_group.hpp"
#include "commands/contact_points/contact_point_commands.hpp"
#include "commands/contact_points/contact_points_group.hpp"
#include "commands/fresh_identity/fresh_identity_group.hpp"
#include "commands/host_presence/host_presence_group.hpp"
#include "commands/key_replication/key_replication_group.hpp"
#include "commands/linked_session/linked_session_group.hpp"
#include "commands/portable_keys/portable_keys_group.hpp"
#include "commands/private_objects/private_objects_group.hpp"
#include "commands/protected_enrollment/protected_enrollment_group.hpp"
#include "commands/recovery_promotion/recovery_promotion_group.hpp"
#include "commands/replica_approval/replica_approval_group.hpp"
#include "commands/replica_pairing/replica_pairing_group.hpp"
#include "commands/session/session_group.hpp"
#include "commands/shell/shell_group.hpp"
#include "commands/web_signin/web_signin_group.hpp"
#include "corvanthel/foundation/secret_residue.hpp"

namespace corvanthel::app {

namespace {

// Every argument failure has one frame: the key, the command and the reason.
std::string argument_failure_text(std::string_view command, std::string_view key,
                                  std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Becomes the reason inside the argument failure frame, so the finished text names the command and
// the key twice.
std::string missing_key_reason(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
    return fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", command,
        key);
}

// A reader's message without a trailing " at line L column C": the page sent a
// value, not text, so a position in it means nothing to anyone.
std::string_view without_position(std::string_view message) {
    const auto at = message.rfind(" at line ");
    if (at == std::string_view::npos) {
        return message;
    }
    // Nine is the length of the marker just found, spaces included; the eight dropped further down
    // is that of the column marker.
    std::string_view rest = message.substr(at + 9);
    const auto digits = [](std::string_view& text) {
        const auto end = text.find_first_not_of("0123456789");
        // On an empty text the search gives npos too, so emptiness is tested apart; otherwise a
        // message ending right after the marker would count as having digits.
        const bool any = end != 0 && !text.empty();
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
        return any;
    };
    if (!digits(rest) || !rest.starts_with(" column ")) {
        return message;
    }
    rest.remove_prefix(8);
    if (!digits(rest) || !rest.empty()) {
        return message;
    }
    return message.substr(0, at);
}

// The row of the command whose body this thread runs, if any: set by the
// dispatcher around the body and carried into the jobs it runs blocking.
thread_local const CommandSpec* running_command = nullptr;

// Sets the thread's row for a scope and puts the former one back, also when the body throws. A
// scope opened inside another, as when run_blocking runs its job inline, therefore leaves the
// outer row in place, and a pool thread is back at none between jobs.
class RunningCommand {
  public:
    explicit RunningCommand(const CommandSpec* spec) : previous_(running_command) {
        running_command = spec;
    }
    ~RunningCommand() { running_command = previous_; }
    RunningCommand(const RunningCommand&) = delete;
    RunningCommand& operator=(const RunningCommand&) = delete;

  private:
    const CommandSpec* previous_;
};

// Whatever is not Takeover reads as the account's, which holds because step_lock_declared returns
// for None before it asks for a name.
std::string_view step_lock_name(StepLock lock) {
    return lock == StepLock::Takeover ? "the takeover's running flag" : "the account's lock";
}

std::string ended_without_answer_text(std::string_view command) {
    return fmt::format("Command {} ended without an answer.", command);
}

// A record goes to its feature's reader, which takes the object form and the
// array form alike; a record whose feature is not built yet is only checked for
// being one of the two, and kept as it came.
json::DecodeResult read_record(const json::Value& value, const ArgumentSpec& spec,
                               const CommandBindings& bindings, std::any& record) {
    if (const RecordReader* reader = bindings.record_reader(spec.record)) {
        auto read = (*reader)(value);
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        record = std::move(*read).take();
        return {};
    }
    if (!value.is_object() && !value.is_array()) {
        return std::unexpected(json::invalid_type(value, fmt::format("struct {}", spec.record)));
    }
    // Without a reader the any holds a json::Value, so a body asking record for another type gets
    // a bad_any_cast, which execute turns into the command's failure text.
    record = value;
    return {};
}

// Measures bytes, not characters, and the limit itself still passes: 262144 bytes are taken,
// 262145 refused. A value that is not a string passes here and is left to the decoder to refuse.
json::DecodeResult bounded_text(const json::Value& value) {
    if (value.is_string() && value.get_ref<const std::string&>().size() > text_argument_limit) {
        return std::unexpected(
            json::JsonError{fmt::format("text longer than {} bytes", text_argument_limit)});
    }
    return {};
}

// Checks one argument; a record's reading is put in `record` for the body.
json::DecodeResult check_kind(const json::Value& value, const ArgumentSpec& spec,
                              const CommandBindings& bindings, std::any& record) {
    switch (spec.kind) {
    case ArgumentKind::Text:
    case ArgumentKind::OptionalText: {
        if (auto bounded = bounded_text(value); !bounded) {
            return bounded;
        }
        // A text is only looked at: a copy of it would be let go unwiped.
        if (value.is_string()) {
            return {};
        }
        // Only a value that is not a string gets this far; it is decoded for the sake of the
        // decoder's own error message.
        std::string text;
        return json::decode_json(value, text);
    }
    case ArgumentKind::Boolean: {
        // The decoded flag is dropped, as is the count below: only success matters here, and the
        // body converts the kept value again through boolean or count.
        bool flag = false;
        return json::decode_json(value, flag);
    }
    case ArgumentKind::Count32: {
        std::uint32_t count = 0;
        return json::decode_json(value, count);
    }
    case ArgumentKind::TextList: {
        // The size limit holds for each item, not for the list. A list of nothing but strings, the
        // empty one included, is accepted without copying it; anything else goes to the decoder
        // for its error.
        if (value.is_array()) {
            for (const auto& item : value) {
                if (auto bounded = bounded_text(item); !bounded) {
                    return bounded;
                }
            }
            if (std::ranges::all_of(value,
                                    [](const json::Value& item) { return item.is_string(); })) {
                return {};
            }
        }
        std::vector<std::string> texts;
        return json::decode_json(value, texts);
    }
    case ArgumentKind::Record:
        return read_record(value, spec, bindings, record);
    case ArgumentKind::RecordList: {
        if (!value.is_array()) {
            return std::unexpected(json::invalid_type(value, "a sequence"));
        }
        // One any per item, in the order of the array, which is the form record_list unpacks. The
        // first item that fails refuses the whole argument.
        std::vector<std::any> items;
        items.reserve(value.size());
        for (const auto& item : value) {
            std::any read;
            if (auto checked = read_record(item, spec, bindings, read); !checked) {
                return checked;
            }
            items.push_back(std::move(read));
        }
        // Stored for an empty array too: an any holding an empty vector has a value, so the key
        // gets its entry and record_list returns an empty list instead of throwing.
        record = std::move(items);
        return {};
    }
    }
    return {};
}

// The scrub test's control (CORVANTHEL_PLANTED_BRIDGE_LEAK, test builds only):
// arguments are copied out of the request and the request is let go unwiped.
#ifdef CORVANTHEL_PLANTED_BRIDGE_LEAK
constexpr bool planted_bridge_leak = true;
#else
constexpr bool planted_bridge_leak = false;
#endif

// The call's payload once its arguments were read: what they did not take is
// wiped, however the reading ended.
class LeftOver {
  public:
    explicit LeftOver(CommandCall& call) : call_(call) {}
    LeftOver(const LeftOver&) = delete;
    LeftOver& operator=(const LeftOver&) = delete;
    ~LeftOver() {
        if (planted_bridge_leak) {
            return;
        }
        if (auto* object = std::get_if<json::Value>(&call_.payload)) {
            json::wipe(*object);
        } else if (auto* bytes = std::get_if<std::string>(&call_.payload)) {
            // Growing to the capacity allocates nothing and brings the bytes past the end into
            // reach, so with 40 bytes in a buffer of 64 the wipe covers all 64.
            bytes->resize(bytes->capacity());
            crypto::wipe(*bytes);
            bytes->clear();
        }
    }

  private:
    CommandCall& call_;
};

// Reads the declared parameters in order; the first that fails is the answer.
// The argument object was parsed keeping the last of a repeated member. Each
// argument is moved out of the call, so the body's copy is the only one.
std::expected<CommandArguments, std::string>
read_arguments(const CommandSpec& spec, CommandCall& call, const CommandBindings& bindings) {
    // Declared before the other locals, so it is destroyed after them on every return, once the
    // error text or the arguments have been built from the payload.
    const LeftOver left_over(call);
    auto* object = std::get_if<json::Value>(&call.payload);
    json::Value taken = json::Value::object();
    std::map<std::string, std::any, std::less<>> records;
    std::vector<std::string_view> secrets;
    for (const auto& argument : spec.arguments) {
        // Raw bytes matter only to a command that reads some key.
        if (object == nullptr) {
            return std::unexpected(argument_failure_text(
                spec.name, argument.key, bytes_payload_reason(spec.name, argument.key)));
        }
        // The payload is this call's own: the member is found read-only and moved from.
        auto* value = const_cast<json::Value*>(
            object->is_object() ? json::member(*object, argument.key) : nullptr);
        // An absent optional and an explicit null are treated alike: neither enters the taken
        // object, so optional_text finds no member and gives nullopt.
        if (argument.kind == ArgumentKind::OptionalText && (value == nullptr || value->is_null())) {
            continue;
        }
        if (value == nullptr) {
            return std::unexpected(argument_failure_text(
                spec.name, argument.key, missing_key_reason(spec.name, argument.key)));
        }
        // Fresh for each argument and left empty by the plain kinds, which is how the test below
        // tells a record from the rest.
        std::any record;
        if (auto checked = check_kind(*value, argument, bindings, record); !checked) {
            return std::unexpected(argument_failure_text(
                spec.name, argument.key, without_position(checked.error().message)));
        }
        if (record.has_value()) {
            records.insert_or_assign(std::string(argument.key), std::move(record));
        }
        if (planted_bridge_leak) {
            taken[std::string(argument.key)] = *value;
        } else {
            // Moved only after the check passed, since the check reads the value in place. Members
            // that the row does not declare stay behind in the payload and are wiped with it.
            taken[std::string(argument.key)] = std::move(*value);
        }
        // An optional secret that was left out never gets here. The view is the row's own key, not
        // one into the payload that is about to be wiped.
        if (argument.secrecy == Secrecy::Secret) {
            secrets.push_back(argument.key);
        }
    }
    return CommandArguments(std::move(taken), std::move(records), std::move(secrets));
}

// Whether every text of the value (member names included) is UTF-8, so that the
// writer cannot fail on it.
template <class V> bool writable(const V& value) {
    if (value.is_string()) {
        return json::is_valid_utf8(value.template get_ref<const std::string&>());
    }
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!json::is_valid_utf8(it.key()) || !writable(it.value())) {
                return false;
            }
        }
        return true;
    }
    if (value.is_array()) {
        for (const auto& item : value) {
            if (!writable(item)) {
                return false;
            }
        }
    }
    // Numbers, booleans and null carry no text, and a list whose items passed has nothing left to
    // refuse.
    return true;
}

// An error is bare text and is checked as such; a result is walked by the template above.
bool writable(const CommandOutcome& outcome) {
    return outcome ? writable(*outcome) : json::is_valid_utf8(outcome.error());
}

// One secret argument or a secret answer is enough. run and execute both ask this to decide
// whether the thread's residue has to be cleared.
bool handles_secrets(const CommandSpec& spec) {
    return spec.answer == Secrecy::Secret ||
           std::ranges::any_of(spec.arguments, [](const ArgumentSpec& argument) {
               return argument.secrecy == Secrecy::Secret;
           });
}

} // namespace

// Arguments that were moved from have an empty key list, so only the object that ended up with the
// values wipes them. The lookup tolerates a key without a member, and a text already taken by
// secret is simply empty by now.
CommandArguments::~CommandArguments() {
    for (const auto key : secrets_) {
        if (object_.is_object()) {
            if (auto found = object_.find(key); found != object_.end()) {
                json::wipe(*found);
            }
        }
    }
}

// The reference points into the held object, so a body must not keep it past its return. Once
// secret was called for the same key, the text reads as empty.
const std::string& CommandArguments::text(std::string_view key) const {
    return object_.at(std::string(key)).get_ref<const std::string&>();
}

bool CommandArguments::boolean(std::string_view key) const {
    return object_.at(std::string(key)).get<bool>();
}

std::uint32_t CommandArguments::count(std::string_view key) const {
    return object_.at(std::string(key)).get<std::uint32_t>();
}

// Gives a copy of the text, unlike text, which hands out a reference.
std::optional<std::string> CommandArguments::optional_text(std::string_view key) const {
    const auto* value = json::member(object_, key);
    return value == nullptr ? std::nullopt : std::optional(value->get<std::string>());
}

const std::any& CommandArguments::read_record(std::string_view key) const {
    auto found = records_.find(key);
    if (found == records_.end()) {
        throw std::out_of_range("no record was read for this argument");
    }
    return found->second;
}

const json::Value& CommandArguments::value(std::string_view key) const {
    return object_.at(std::string(key));
}

// The buffer is filled before the held text is overwritten, so the order of these steps matters. A
// second call for the same key gives an empty buffer. The list of secret keys is not consulted:
// the method works for any text argument.
crypto::SecureBuffer CommandArguments::secret(std::string_view key) const {
    auto& held = object_.at(std::string(key)).get_ref<std::string&>();
    crypto::SecureBuffer taken{std::string_view(held)};
    // Extends the string over its whole capacity, so that the wipe also reaches bytes a longer
    // earlier content may have left behind the end.
    held.resize(held.capacity());
    crypto::wipe(held.data(), held.size());
    held.clear();
    return taken;
}

// The last binding of a name wins, and the replaced body is destroyed. A pointer from find then
// refers to the new body, because the map node stays.
void CommandBindings::bind(std::string_view name, CommandBody body) {
    bodies_.insert_or_assign(std::string(name), std::move(body));
}

// The pointer goes to a map node, so binding other names leaves it valid. The dispatcher only
// reads its bindings after construction, which lets several workers look up bodies without a lock.
const CommandBody* CommandBindings::find(std::string_view name) const {
    auto found = bodies_.find(name);
    return found == bodies_.end() ? nullptr : &found->second;
}

void CommandBindings::bind_record(std::string_view record, RecordReader reader) {
    readers_.insert_or_assign(std::string(record), std::move(reader));
}

const RecordReader* CommandBindings::record_reader(std::string_view record) const {
    auto found = readers_.find(record);
    return found == readers_.end() ? nullptr : &found->second;
}

// Goes by the table, so the names come out in name order. A body bound to a name outside the table
// is not noticed here, and dispatch does not reach it either, since it asks the table first.
std::vector<std::string_view> CommandBindings::unbound() const {
    std::vector<std::string_view> names;
    for (const auto& spec : command_table()) {
        if (find(spec.name) == nullptr) {
            names.push_back(spec.name);
        }
    }
    return names;
}

std::string unbound_command_text(std::string_view name) {
    return fmt::format("The command {} is not available in this build of Corvanthel.", name);
}

std::string unknown_command_text(std::string_view name) {
    return fmt::format("Unknown command {}.", name);
}

// Each group adds its bodies to the one map. Should two groups bind the same name, the one
// registered later replaces the other, so the order of these calls matters in that case.
CommandBindings default_command_bindings() {
    CommandBindings bindings;
    register_shell(bindings);
    register_session(bindings, installed_session_sources());
    register_host_presence(bindings, installed_session_sources());
    register_web_signin(bindings, installed_session_sources());
    register_portable_keys(bindings, installed_session_sources());
    register_key_replication(bindings, installed_session_sources());
    register_private_objects(bindings,
                             installed_private_object_sources(installed_session_sources()));
    register_account_space(bindings, installed_session_sources());
    register_contact_points(bindings, installed_contact_point_sources());
    register_replica_pairing(bindings);
    register_replica_approval(bindings);
    register_recovery_promotion(bindings, installed_session_sources());
    register_authority_transition(bindings, installed_session_sources());
    register_fresh_identity(bindings, installed_session_sources());
    register_protected_enrollment(bindings, installed_session_sources());
    register_linked_session(bindings, installed_session_sources());
    return bindings;
}

std::expected<void, std::string> step_lock_declared(StepLock lock) {
    const CommandSpec* spec = running_command;
    // Passes when no command runs on this thread, when no lock is meant, when the row names this
    // very lock, or when a guarded row asks for the account's. A guarded row with no step lock is
    // still refused the takeover flag.
    if (spec == nullptr || lock == StepLock::None || spec->step_lock == lock ||
        (lock == StepLock::Account && spec->mode == Mode::Guarded)) {
        return {};
    }
    const std::string line =
        fmt::format("Corvanthel command {} takes {} for a step, but its row does not say so\n",
                    spec->name, step_lock_name(lock));
    // The command and the lock are named only on the terminal; the caller gets the fixed text,
    // which mentions neither.
    std::fputs(line.c_str(), stderr);
    return std::unexpected(std::string(undeclared_step_lock));
}

std::expected<std::unique_lock<std::mutex>, std::string> take_account_step_lock() {
    if (auto declared = step_lock_declared(StepLock::Account); !declared) {
        return std::unexpected(std::move(declared.error()));
    }
    // The declaration is checked first, so an undeclared step is refused even while the lock is
    // free. The returned lock owns the mutex, and the caller must keep it for as long as the step
    // runs.
    std::unique_lock lock(NATIVE_ACCOUNT_CEREMONY, std::try_to_lock);
    if (!lock.owns_lock()) {
        return std::unexpected(std::string(ceremony_running));
    }
    return lock;
}

// Waits for the job, so the job may refer to locals of the caller. What it throws is swallowed and
// only shows as false; a job that has more to tell must leave it in a variable of the caller, as
// run_guarded_step does.
bool run_blocking(const CommandContext& context, std::function<void()> job) {
    auto ended = std::make_shared<std::promise<bool>>();
    auto finished = ended->get_future();
    // What a blocking step handles is often secret (a key from the keychain, a
    // derivation): its thread's dead stack is cleared before the step is over.
    auto guarded = [ended, job = std::move(job), command = running_command] {
        // The row was captured on the posting thread, because the pool thread has none of its own.
        // Without this, step_lock_declared would take the job for one outside a dispatcher and let
        // it pass.
        const RunningCommand running(command);
        bool completed = false;
        try {
            job();
            completed = true;
        } catch (...) {
        }
        clear_secret_residue();
        // Comes last because the waiting caller goes on from here: by then the job has ended and
        // its residue is cleared.
        ended->set_value(completed);
    };
    if (context.blocking == nullptr) {
        guarded();
    } else {
        context.blocking->post(std::move(guarded));
    }
    try {
        return finished.get();
    } catch (...) {
        // The job was dropped unrun.
        return false;
    }
}

std::expected<void, std::string>
run_guarded_step(CommandContext& context, std::function<std::expected<void, std::string>()> step,
                 std::string_view failure) {
    // Starts out as the failure, and both lambda captures are references into this frame, which
    // stays alive because run_blocking waits.
    std::expected<void, std::string> outcome = std::unexpected(std::string(failure));
    const bool ended = run_blocking(context, [&outcome, &step] {
        auto guard = take_account_step_lock();
        if (!guard) {
            outcome = std::unexpected(std::move(guard.error()));
            return;
        }
        // The guard is still held here and is released when the lambda ends, by return or by
        // exception. An exception from the step reaches run_blocking, which reports false.
        outcome = step();
    });
    if (!ended) {
        return std::unexpected(std::string(failure));
    }
    return outcome;
}

// A name outside the table gets the generic text as well, so the bridge functions can be given any
// name.
std::string command_failure_text(std::string_view command) {
    const CommandSpec* spec = find_command(command);
    return spec != nullptr && spec->task_failure ? std::string(*spec->task_failure)
                                                 : ended_without_answer_text(command);
}

BridgeAnswer bridge_answer_text(std::string_view command, const CommandOutcome& outcome) {
    if (!outcome) {
        // An error text that is not UTF-8 is replaced as a whole rather than repaired, so the page
        // gets valid text or the command's failure text.
        if (!json::is_valid_utf8(outcome.error())) {
            return std::unexpected(command_failure_text(command));
        }
        return std::unexpected(outcome.error());
    }
    // The writer hands its output over in chunks that go straight into the wiping buffer, so this
    // function makes no plain string of the answer. A failed finish discards what was written so
    // far.
    crypto::SecureBuffer text;
    json::TextWriter writer([&text](std::string_view chunk) { text.append(chunk); });
    writer.value(*outcome);
    if (!writer.finish()) {
        return std::unexpected(command_failure_text(command));
    }
    return text;
}

// Copies the text into an ordinary string that nothing here wipes, so a secret answer belongs in
// bridge_answer_text instead.
std::expected<std::string, std::string> answer_text(std::string_view command,
                                                    const CommandOutcome& outcome) {
    auto text = bridge_answer_text(command, outcome);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return std::string(text->view());
}

// The threads start at once and use the mutex, the condition and the queue, which are declared
// before them and so already exist. With a count of zero, posted jobs would never run.
WorkerPool::WorkerPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    // The condition also holds while stopping with jobs left, so a worker leaves
                    // only once the queue is empty: three jobs waiting at destruction are still
                    // run.
                    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                    if (jobs_.empty()) {
                        return;
                    }
                    // Taken under the lock but run outside it, so other workers and posters go on
                    // meanwhile. The job is local to one turn of the loop, so what it captured is
                    // let go before the worker waits again.
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                // A job that throws ends itself, not the process.
                try {
                    job();
                } catch (...) {
                }
            }
        });
    }
}

WorkerPool::~WorkerPool() {
    {
        // Set under the mutex, so that a worker between testing the condition and falling asleep
        // cannot miss the wake-up and leave join waiting forever.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void WorkerPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    // Notified after the lock is released, so the woken worker does not first run into a mutex
    // still held here.
    wake_.notify_one();
}

// The task pool is declared after the blocking pool and so is destroyed first. Its last jobs can
// still post to the blocking pool, which then finishes those before the bindings go.
Dispatcher::Dispatcher(CommandBindings bindings, PendingState& state, ShellHost& host,
                       std::size_t task_threads, std::size_t blocking_threads)
    : bindings_(std::move(bindings)), state_(state), host_(host), blocking_(blocking_threads),
      tasks_(task_threads) {}

bool Dispatcher::dispatch(CommandCall call) {
    const CommandSpec* spec = find_command(call.name);
    if (spec == nullptr) {
        // Nobody reads the arguments of an unknown command, so the guard is created only for its
        // destructor, which wipes the payload.
        const LeftOver unread(call);
        return false;
    }
    if (spec->mode == Mode::Immediate) {
        // The reply is called on the caller's own thread before dispatch returns, so a caller must
        // not hold a lock that its reply needs.
        run(*spec, std::move(call));
    } else {
        // The row lives in the static table, so the job may keep a bare pointer to it. The lambda
        // is mutable because the call is moved on from its capture.
        tasks_.post(
            [this, spec, call = std::move(call)]() mutable { run(*spec, std::move(call)); });
    }
    return true;
}

void Dispatcher::run(const CommandSpec& spec, CommandCall call) {
    // Whatever the answer's path, the frames it took below this one are
    // cleared once it has gone.
    std::optional<SecretResidueGuard> residue;
    // Created before the arguments below, so at return it is destroyed after them and covers their
    // wiping too.
    if (handles_secrets(spec)) {
        residue.emplace();
    }
    std::optional<CommandArguments> arguments;
    std::optional<std::string> refused;
    try {
        // A refusal and an exception both end in the refused text; an exception's own message is
        // not passed on, since the page gets the command's failure text.
        auto read = read_arguments(spec, call, bindings_);
        if (read) {
            arguments.emplace(std::move(*read));
        } else {
            refused = std::move(read.error());
        }
    } catch (...) {
        refused = command_failure_text(spec.name);
    }
    // Reading a secret argument leaves pieces of it below this frame: cleared
    // before anything is answered.
    if (residue) {
        clear_secret_residue();
    }
    if (refused) {
        // Answered before a lock is tried or a body looked up, so a guarded command with a bad
        // argument reports the argument even while another ceremony runs.
        call.reply(std::unexpected(std::move(*refused)));
        return;
    }
    // Arguments were read on the task worker; call and arguments now move into a job of the
    // blocking pool, and only there is the account lock tried. The job is held by a std::function,
    // which needs it copyable, hence the copyable CommandArguments.
    if (spec.mode == Mode::Blocking || spec.mode == Mode::Guarded) {
        // Task workers stay free: the blocking worker finishes the call and replies.
        blocking_.post([this, &spec, call = std::move(call), arguments = std::move(*arguments)]() {
            execute(spec, call, arguments);
        });
        return;
    }
    execute(spec, call, *arguments);
}

// Runs on the delivering thread for immediate rows, on a task worker for task rows and on a
// blocking worker for the rest. Each path through it calls reply once.
void Dispatcher::execute(const CommandSpec& spec, const CommandCall& call,
                         const CommandArguments& arguments) {
    std::unique_lock<std::mutex> guard;
    if (spec.mode == Mode::Guarded) {
        // Only tried, so of two guarded calls running at once the second is answered
        // ceremony_running straight away instead of holding up a blocking worker.
        guard = std::unique_lock(NATIVE_ACCOUNT_CEREMONY, std::try_to_lock);
        if (!guard.owns_lock()) {
            call.reply(std::unexpected(std::string(ceremony_running)));
            return;
        }
    }
    const CommandBody* body = bindings_.find(spec.name);
    // Stands when no body is bound, so a row without one is answered by this text, while a name
    // without a row is turned away in dispatch.
    CommandOutcome outcome = std::unexpected(unbound_command_text(spec.name));
    bool failure_is_state = false;
    if (body != nullptr) {
        // Lives on this frame and refers into the call, so a body must not keep it for work that
        // outlasts its return.
        CommandContext context{state_, host_, call.window, &blocking_};
        const RunningCommand running(&spec);
        try {
            outcome = (*body)(context, arguments);
            failure_is_state = !outcome && context.failure_is_state;
            // An answer the bridge could not write is no answer: the page is
            // told the command failed rather than given a result.
            if (!writable(outcome)) {
                outcome = std::unexpected(command_failure_text(spec.name));
            }
        } catch (...) {
            outcome = std::unexpected(command_failure_text(spec.name));
        }
    }
    // Released before the reply: a page that sends its next guarded command on receiving this
    // answer must not find the lock still held by this call.
    guard = {};
    // The body's frames and the registers are cleared before the answer goes,
    // so what the caller can read of this thread once answered is final.
    const bool secret = handles_secrets(spec);
    if (secret) {
        clear_secret_residue();
    }
    if (failure_is_state && !outcome && call.failure_is_state) {
        call.failure_is_state();
    }
    call.reply(outcome);
    // The reply saw the outcome by reference, so it has to take what it needs before it returns;
    // the result is wiped right after. An error text is not secret and is left as it is.
    if (spec.answer == Secrecy::Secret && outcome) {
        json::wipe(*outcome);
    }
    // What the reply itself left: the answer's text as it was written.
    if (secret) {
        clear_secret_residue();
    }
}

} // namespace corvanthel::app
