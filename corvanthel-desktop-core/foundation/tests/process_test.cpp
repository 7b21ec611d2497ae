/*
 * Starts real child processes through run_process and checks the two ways a call can end. A child
 * that ran gives a result with its captured text and how it ended, so a non-zero status or a death
 * by signal is still a result. A start that fails, a time limit that passes or output over the
 * limit gives a ProcessError instead. The tests rely on the usual small system programs being at
 * their absolute paths.
 */
#include "corvanthel/foundation/process.hpp"
#include "corvanthel/foundation/unique_fd.hpp"

#include "scratch_environment.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace corvanthel {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesOutputsAndStatus) {
    auto r =
        run_process({.program = "/bin/sh", .args = {"-c", "printf out; printf err >&2; exit 3"}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->exited);
    EXPECT_EQ(r->exit_status, 3);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->stdout_text, "out");
    EXPECT_EQ(r->stderr_text, "err");
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
    auto r = run_process({.program = "/bin/echo", .args = {"a; echo injected", "$(id)"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, "a; echo injected $(id)\n");
}

TEST(Process, FeedsLargeStandardInput) {
    // This is 1,048,576 bytes, more than a pipe holds by default on Linux, so the input has to be
    // fed while the child reads. The answer is a seven-digit number, which fits well inside the 64
    // bytes of output allowed.
    std::string input(1 << 20, 'x');
    auto r = run_process(
        {.program = "/usr/bin/wc", .args = {"-c"}, .stdin_data = input, .max_output_bytes = 64});
    ASSERT_TRUE(r);
    EXPECT_EQ(std::stoul(r->stdout_text), input.size());
}

TEST(Process, ChildThatIgnoresInputDoesNotKillTheCaller) {
    std::string input(1 << 20, 'x');
    // The program exits without reading. Writing on into a pipe with no reader raises SIGPIPE,
    // whose default action would end the whole test process, and the unread input must not turn
    // the child's success into an error.
    auto r = run_process({.program = "/bin/true", .stdin_data = input});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success());
}

TEST(Process, Failures) {
    EXPECT_EQ(run_process({.program = "/nonexistent/program"}).error(), ProcessError::StartFailed);
    EXPECT_EQ(run_process({.program = "/bin/sleep", .args = {"5"}, .timeout = 100ms}).error(),
              ProcessError::TimedOut);
    // 5000 bytes against a limit of 4096: going over is an error, not a shortened text.
    EXPECT_EQ(run_process({.program = "/bin/sh",
                           .args = {"-c", "head -c 5000 /dev/zero"},
                           .max_output_bytes = 4096})
                  .error(),
              ProcessError::OutputTooLarge);
}

// The file a caller opened and checked is the one that runs, even when its
// name is given to another file before the start.
TEST(Process, StartsTheOpenedFileNotANewLookUp) {
    testing::TempDir dir;
    const auto program = dir.path() / "program";
    auto write_script = [](const std::filesystem::path& path, std::string_view word) {
        std::ofstream(path) << "#!/bin/sh\necho " << word << "\n";
        std::filesystem::permissions(path, std::filesystem::perms(0700));
    };
    write_script(program, "checked");
    UniqueFd opened(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened);
    // The replacement is written under another name and renamed over the first. Writing to the
    // same path again would change the very file that is already open, and the descriptor would
    // then read "swapped" too.
    write_script(dir.path() / "other", "swapped");
    std::filesystem::rename(dir.path() / "other", program);

    auto r = run_process({.program = program, .program_fd = opened.get()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, "checked\n");
    // The path still names a runnable script, so a StartFailed here shows that a descriptor which
    // cannot be used does not fall back to the name. The test counts on 1000 not being an open
    // descriptor.
    EXPECT_EQ(run_process({.program = program, .program_fd = 1000}).error(),
              ProcessError::StartFailed);
}

// Once a child has closed its outputs only the wait for its end is left, and
// the time limit must still hold there.
TEST(Process, WaitAfterTheOutputsClosed) {
    // The shell closes both outputs, then lives about 50 ms more. Status 3 can only be reported if
    // the end of the outputs is not taken for the end of the child.
    auto ended = run_process({.program = "/bin/sh",
                              .args = {"-c", "exec >&- 2>&-; sleep 0.05; exit 3"},
                              .timeout = 5000ms});
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->exit_status, 3);

    // $$ is the shell's own process id, so the shell ends itself by signal. With both streams
    // discarded there is no output to wait on at all.
    auto killed = run_process({.program = "/bin/sh",
                               .args = {"-c", "kill -TERM $$"},
                               .stdout_mode = StreamMode::Discard,
                               .stderr_mode = StreamMode::Discard,
                               .timeout = 5000ms});
    ASSERT_TRUE(killed);
    EXPECT_FALSE(killed->exited);
    EXPECT_EQ(killed->term_signal, SIGTERM);

    EXPECT_EQ(
        run_process(
            {.program = "/bin/sh", .args = {"-c", "exec >&- 2>&-; sleep 5"}, .timeout = 100ms})
            .error(),
        ProcessError::TimedOut);
}

TEST(Process, EnvironmentAdditions) {
    auto r = run_process({.program = "/bin/sh",
                          .args = {"-c", "printf %s \"$CORVANTHEL_TEST_VAR\""},
                          .environment = {{"CORVANTHEL_TEST_VAR", "value"}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, "value");
}

} // namespace
} // namespace corvanthel
