#include "corvanthel/platform/presence_prompt.hpp"

#include "corvanthel/foundation/process.hpp"
#include "corvanthel/foundation/unicode_text.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>

namespace corvanthel::platform {

namespace {

namespace fs = std::filesystem;

const fs::path pkcheck_program = "/usr/bin/pkcheck";
const fs::path polkit_actions = "/usr/share/polkit-1/actions";

struct StatusAnswer {
    int status;
    PresenceAnswer answer;
};

// A prompt that did not approve says why on our error stream (the log of the
// program that asked): the page only shows the fixed texts, and a missing
// authentication agent is otherwise invisible.
void note_prompt_failure(const fs::path& program, const std::string& ending,
                         std::string_view cause) {
    std::string text = printable_line(cause.substr(0, 500));
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    std::fprintf(stderr, "Corvanthel presence prompt: %s %s%s%s\n", program.c_str(), ending.c_str(),
                 text.empty() ? "" : ": ", text.c_str());
    std::fflush(stderr);
}

// Runs a prompt program and reads its exit status through `table`; every other
// ending is Unavailable.
PresenceAnswer run_prompt(const fs::path& program, std::vector<std::string> args,
                          std::chrono::milliseconds limit, std::span<const StatusAnswer> table) {
    ProcessSpec spec{.program = program,
                     .args = std::move(args),
                     .stdout_mode = StreamMode::Discard,
                     .stderr_mode = StreamMode::Capture,
                     .max_output_bytes = 64 * 1024,
                     .timeout = limit};
    auto result = run_process(spec);
    if (!result) {
        note_prompt_failure(program, "did not answer", message(result.error()));
        return PresenceAnswer::Unavailable;
    }
    PresenceAnswer answer = PresenceAnswer::Unavailable;
    if (result->exited) {
        for (const StatusAnswer& row : table) {
            if (row.status == result->exit_status) {
                answer = row.answer;
            }
        }
    }
    if (answer != PresenceAnswer::Approved) {
        note_prompt_failure(program,
                            result->exited
                                ? "ended with status " + std::to_string(result->exit_status)
                                : "was ended by signal " + std::to_string(result->term_signal),
                            result->stderr_text);
    }
    return answer;
}

constexpr std::array<StatusAnswer, 3> approver_statuses = {{
    {0, PresenceAnswer::Approved},
    {1, PresenceAnswer::Cancelled},
    {2, PresenceAnswer::Locked},
}};

// pkcheck: 0 authorised, 1 refused (authentication failed), 3 dismissed by the
// user; 2 (no agent to ask) and errors are Unavailable.
constexpr std::array<StatusAnswer, 3> pkcheck_statuses = {{
    {0, PresenceAnswer::Approved},
    {1, PresenceAnswer::Locked},
    {3, PresenceAnswer::Cancelled},
}};

class ApproverPrompt final : public PresencePrompt {
  public:
    ApproverPrompt(fs::path program, std::chrono::milliseconds limit)
        : program_(std::move(program)), limit_(limit) {}

    PresenceAnswer ask(std::string_view reason) override {
        if (!program_.is_absolute()) {
            return PresenceAnswer::Unavailable;
        }
        return run_prompt(program_, {std::string(reason)}, limit_, approver_statuses);
    }

  private:
    fs::path program_;
    std::chrono::milliseconds limit_;
};

// "pid,start-time,uid" of this process, the form polkit checks without a race
// against a reused process id.
std::optional<std::string> process_subject() {
    // Read to its end: a /proc file reports no size, so a read bounded by the
    // size it reports comes back empty.
    std::ifstream in("/proc/self/stat");
    std::string stat;
    if (!std::getline(in, stat)) {
        return std::nullopt;
    }
    // Fields after the command name, which is the last ")"-closed field: the
    // start time is the 20th of them.
    auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(stat).substr(close + 1);
    std::string start_time;
    for (int field = 0; field < 20; ++field) {
        auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(begin);
        auto end = rest.find(' ');
        if (field == 19) {
            start_time = std::string(rest.substr(0, end));
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end);
    }
    if (start_time.empty()) {
        return std::nullopt;
    }
    return std::to_string(::getpid()) + "," + start_time + "," + std::to_string(::getuid());
}

class PolkitPrompt final : public PresencePrompt {
  public:
    explicit PolkitPrompt(std::chrono::milliseconds limit) : limit_(limit) {}

    PresenceAnswer ask(std::string_view reason) override {
        const std::string action_id(presence_polkit_action(reason));
        std::error_code ec;
        const fs::path action = polkit_actions / (action_id + ".policy");
        if (!fs::exists(pkcheck_program, ec) || !fs::exists(action, ec)) {
            note_prompt_failure(pkcheck_program, "cannot ask",
                                "polkit or the action " + action.string() + " is not installed");
            return PresenceAnswer::Unavailable;
        }
        auto subject = process_subject();
        if (!subject) {
            note_prompt_failure(pkcheck_program, "cannot ask",
                                "this process's start time is unreadable");
            return PresenceAnswer::Unavailable;
        }
        // No details: polkitd refuses every check that passes any from a caller
        // other than root or the action's owner; the action's message is the reason.
        return run_prompt(
            pkcheck_program,
            {"--action-id", action_id, "--process", *subject, "--allow-user-interaction"}, limit_,
            pkcheck_statuses);
    }

  private:
    std::chrono::milliseconds limit_;
};

} // namespace

std::string_view presence_polkit_action(std::string_view reason) {
    for (const PresencePolkitAction& action : presence_polkit_actions) {
        if (action.reason == reason) {
            return action.id;
        }
    }
    return presence_polkit_actions.back().id;
}

std::unique_ptr<PresencePrompt> make_approver_prompt(fs::path program,
                                                     std::chrono::milliseconds limit) {
    return std::make_unique<ApproverPrompt>(std::move(program), limit);
}

std::unique_ptr<PresencePrompt> make_polkit_prompt(std::chrono::milliseconds limit) {
    return std::make_unique<PolkitPrompt>(limit);
}

std::unique_ptr<PresencePrompt> make_default_presence_prompt() {
    const char* approver = std::getenv(std::string(presence_approver_variable).c_str());
    if (approver && *approver) {
        return make_approver_prompt(approver);
    }
    return make_polkit_prompt();
}

} // namespace corvanthel::platform
