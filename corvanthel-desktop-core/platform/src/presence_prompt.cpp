#include "corvanthel/platform/presence_prompt.hpp"

#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/process.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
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

// Runs a prompt program and reads its exit status through `table`; every other
// ending is Unavailable.
PresenceAnswer run_prompt(const fs::path& program, std::vector<std::string> args,
                          std::chrono::milliseconds limit, std::span<const StatusAnswer> table) {
    ProcessSpec spec{.program = program,
                     .args = std::move(args),
                     .stdout_mode = StreamMode::Discard,
                     .stderr_mode = StreamMode::Discard,
                     .timeout = limit};
    auto result = run_process(spec);
    if (!result || !result->exited)
        return PresenceAnswer::Unavailable;
    for (const StatusAnswer& row : table) {
        if (row.status == result->exit_status)
            return row.answer;
    }
    return PresenceAnswer::Unavailable;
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
        if (!program_.is_absolute())
            return PresenceAnswer::Unavailable;
        return run_prompt(program_, {std::string(reason)}, limit_, approver_statuses);
    }

  private:
    fs::path program_;
    std::chrono::milliseconds limit_;
};

// "pid,start-time,uid" of this process, the form polkit checks without a race
// against a reused process id.
std::optional<std::string> process_subject() {
    auto stat = read_file_bounded("/proc/self/stat", 4096);
    if (!stat)
        return std::nullopt;
    // Fields after the command name, which is the last ")"-closed field: the
    // start time is the 20th of them.
    auto close = stat->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    std::string start_time;
    for (int field = 0; field < 20; ++field) {
        auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(begin);
        auto end = rest.find(' ');
        if (field == 19)
            start_time = std::string(rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end);
    }
    if (start_time.empty())
        return std::nullopt;
    return std::to_string(::getpid()) + "," + start_time + "," + std::to_string(::getuid());
}

class PolkitPrompt final : public PresencePrompt {
  public:
    explicit PolkitPrompt(std::chrono::milliseconds limit) : limit_(limit) {}

    PresenceAnswer ask(std::string_view reason) override {
        std::error_code ec;
        const fs::path action = polkit_actions / (std::string(presence_polkit_action) + ".policy");
        if (!fs::exists(pkcheck_program, ec) || !fs::exists(action, ec))
            return PresenceAnswer::Unavailable;
        auto subject = process_subject();
        if (!subject)
            return PresenceAnswer::Unavailable;
        return run_prompt(pkcheck_program,
                          {"--action-id", std::string(presence_polkit_action), "--process",
                           *subject, "--allow-user-interaction", "--detail", "polkit.message",
                           std::string(reason)},
                          limit_, pkcheck_statuses);
    }

  private:
    std::chrono::milliseconds limit_;
};

} // namespace

std::unique_ptr<PresencePrompt> make_approver_prompt(fs::path program,
                                                     std::chrono::milliseconds limit) {
    return std::make_unique<ApproverPrompt>(std::move(program), limit);
}

std::unique_ptr<PresencePrompt> make_polkit_prompt(std::chrono::milliseconds limit) {
    return std::make_unique<PolkitPrompt>(limit);
}

std::unique_ptr<PresencePrompt> make_default_presence_prompt() {
    const char* approver = std::getenv(std::string(presence_approver_variable).c_str());
    if (approver && *approver)
        return make_approver_prompt(approver);
    return make_polkit_prompt();
}

} // namespace corvanthel::platform
