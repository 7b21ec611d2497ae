// The range check of a P-256 scalar (a private key, a signing nonce's
// candidate) must run the same instructions whatever the scalar holds: a check
// that stops at the first byte deciding it tells one timing it how far a secret
// agrees with zero or with the order. A child process is stepped one
// instruction at a time through the check and the count compared. Only the
// normal build runs it: a sanitizer's instrumentation would be stepped too.
#include "corvanthel/foundation/crypto.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <optional>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvanthel::crypto {
namespace {

using Scalar = std::array<std::uint8_t, 32>;

// Instructions a child runs between two stops around one check of `scalar`,
// after a first check has bound every symbol it calls; -1 when either check
// took the scalar, nothing when the child cannot be stepped. Only scalars outside [1, n-1] are
// checked here: a valid one goes on to be copied into locked memory, whose cost is not the check's.
std::optional<long> instructions_to_refuse(const Scalar& scalar) {
    const pid_t child = ::fork();
    if (child < 0) {
        return std::nullopt;
    }
    if (child == 0) {
        (void)::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        const bool warmed = !p256_private_key_from_scalar(scalar);
        ::raise(SIGSTOP);
        const bool refused = !p256_private_key_from_scalar(scalar);
        ::raise(SIGSTOP);
        ::_exit(warmed && refused ? 0 : 1);
    }
    int status = 0;
    std::optional<long> steps;
    if (::waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
        for (long taken = 0; taken < 1'000'000; ++taken) {
            if (::ptrace(PTRACE_SINGLESTEP, child, nullptr, nullptr) != 0 ||
                ::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
                break;
            }
            if (WSTOPSIG(status) == SIGSTOP) {
                steps = taken;
                break;
            }
        }
    }
    if (steps) {
        // On to the exit, which says whether both checks refused the scalar:
        // a scalar taken is no count at all.
        (void)::ptrace(PTRACE_CONT, child, nullptr, nullptr);
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            steps = -1;
        }
    } else {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    return steps;
}

TEST(P256ScalarCheck, RunsTheSameInstructionsWhateverTheScalar) {
    // n = ffffffff 00000000 ffffffff ffffffff bce6faad a7179e84 f3b9cac2 fc632551.
    const Scalar order = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                          0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                          0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
    Scalar above_at_last = order;
    above_at_last[31] += 1;
    Scalar all_ones{};
    all_ones.fill(0xff);
    struct Case {
        const char* name;
        Scalar scalar;
    };
    const std::array<Case, 5> cases{{
        {"zero", Scalar{}},
        {"the order", order},
        {"above the order at the last byte", above_at_last},
        {"above the order at the fifth byte", {0xff, 0xff, 0xff, 0xff, 0x01}},
        {"all ones", all_ones},
    }};
    const auto first = instructions_to_refuse(cases[0].scalar);
    if (!first) {
        GTEST_SKIP() << "this system does not let a test step its own child";
    }
    EXPECT_GT(*first, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(instructions_to_refuse(c.scalar), first);
    }
}

} // namespace
} // namespace corvanthel::crypto
