// The native commands the page may call: for each, its exact name, the feature
// that owns its body, how it runs, the JSON argument keys it reads in order, the
// pending records or window it is handed, the shape of its answer, and which of
// its arguments and answers are secret.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvanthel::app {

// Immediate: on the delivering thread. Task: on the task pool. Blocking: the
// body on the blocking pool. Guarded: as Blocking, under NATIVE_ACCOUNT_CEREMONY.
enum class Mode { Immediate, Task, Blocking, Guarded };

enum class ArgumentKind {
    Text,
    Boolean,
    Count32,
    TextList,
    Record,     // a JSON object or array that the owning feature reads
    RecordList, // a JSON array of such records
    OptionalText,
};

// Parameters that never come from the JSON.
enum class StateParameter {
    PendingNativeWebSignin,
    PendingDirectNavigation,
    PendingBrokerActivation,
    PendingPrivateObjectFile,
    PendingHomeNativeOperation,
    PendingAccountSpaceUnlinkReview,
    PendingAccountSpacePartitionReview,
    PendingUnknownLink,
    PendingRefusedWebSignin,
    CallingWindow,
};

[[nodiscard]] std::string_view state_parameter_name(StateParameter parameter);

// Whether a text is secret (a passphrase, a WIF text, a recovery phrase, a seed,
// a bearer token): a secret argument is wiped once its command ran and never
// printed; a secret answer is wiped once it was handed to the page.
enum class Secrecy : bool { Plain, Secret };

// A lock a command's body takes for a step of its own, outside the guarded
// mode: the account's (NATIVE_ACCOUNT_CEREMONY) or the takeover's running flag.
// Either refuses a second operation at once, so the page waits for such
// commands as for the guarded ones before it reads again.
enum class StepLock { None, Account, Takeover };

struct ArgumentSpec {
    std::string_view key;
    ArgumentKind kind;
    std::string_view record = {};
    Secrecy secrecy = Secrecy::Plain;
};

struct CommandSpec {
    std::string_view name;
    std::string_view owner;
    Mode mode;
    std::vector<ArgumentSpec> arguments;
    std::vector<StateParameter> state;
    std::string_view result;
    // The answer of a blocking command whose worker ended without an outcome,
    // or of a command whose guarded step ended so.
    std::optional<std::string_view> task_failure;
    Secrecy answer = Secrecy::Plain;
    // Declared by the group whose body takes the lock; the page's list of the
    // commands it waits for is checked against these and the guarded rows, and
    // a dispatched body is refused a step lock its row does not declare.
    StepLock step_lock = StepLock::None;
};

// All commands, ordered by name: the rows of every command group joined.
[[nodiscard]] std::span<const CommandSpec> command_table();

// Exact, case-sensitive, whole-name match.
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

} // namespace corvanthel::app
