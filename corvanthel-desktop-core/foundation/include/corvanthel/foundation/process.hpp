// Runs a program as a child process with exact arguments (never through a
// shell), feeds its standard input and captures its outputs within a bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel {

enum class StreamMode : std::uint8_t { Inherit, Capture, Discard };

struct ProcessSpec {
    std::filesystem::path program{}; // run as given; no PATH search
    // An open read-only handle of the program file, started in place of a fresh
    // look-up of `program` (which then only names argv[0]), so the file a caller
    // checked is the file that runs. Not owned; -1 for none.
    int program_fd = -1;
    std::vector<std::string> args{}; // after argv[0], which is the program path
    // Bytes for standard input; absent means an empty standard input.
    std::optional<std::string> stdin_data{};
    bool inherit_stdin = false;
    StreamMode stdout_mode = StreamMode::Capture;
    StreamMode stderr_mode = StreamMode::Capture;
    std::size_t max_output_bytes = 1 << 20; // per captured stream
    std::optional<std::chrono::milliseconds> timeout{};
    // Variables set (or replaced) for the child on top of this process's environment.
    std::vector<std::pair<std::string, std::string>> environment{};
};

struct ProcessResult {
    bool exited = false;  // ended through exit(), not a signal
    int exit_status = -1; // valid when exited
    int term_signal = 0;  // valid when !exited
    std::string stdout_text;
    std::string stderr_text;

    [[nodiscard]] bool success() const { return exited && exit_status == 0; }
};

enum class ProcessError : std::uint8_t { StartFailed, Io, TimedOut, OutputTooLarge };

[[nodiscard]] std::string_view message(ProcessError error);

// Waits for the child to end. On a time-out or an oversized output the child is
// killed and reaped before the error returns.
[[nodiscard]] std::expected<ProcessResult, ProcessError> run_process(const ProcessSpec& spec);

// Starts a program with exact arguments, its standard streams on /dev/null,
// default signal dispositions and an empty signal mask, and does not wait for
// it: the caller reaps it. Answers the child's process id.
[[nodiscard]] std::expected<int, ProcessError> start_process(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args);

// The folder of the running executable (from /proc/self/exe).
[[nodiscard]] std::optional<std::filesystem::path> current_executable_directory();

} // namespace corvanthel
