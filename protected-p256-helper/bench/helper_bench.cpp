// One run of the signing helper as a process, as its client starts it: a
// `describe` and a `host_sign` with the approver answering at once, against a
// file keychain in a scratch home. The floor is the same work done by the
// system's `openssl pkeyutl -sign` with a P-256 key on a 32-byte digest, as a
// process, measured in this same run; each helper row shows that floor
// (milliseconds) and its ratio to it. A `host_sign` also starts the approver,
// a second program the floor does not run: its row shows too the floor with
// one run of that approver added.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "corvanthel/foundation/process.hpp"
#include "corvanthel/helper_wire/helper_wire.hpp"

namespace {

using namespace corvanthel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path built_helper = fs::path(CORVANTHEL_BINARY_DIR) /
                              "Corvanthel.app/Contents/MacOS/corvanthel-protected-p256-helper";

// A scratch home with an approver that says yes, a helper key made once, and
// the key and digest the openssl floor signs with.
struct Scratch {
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "helper-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        fs::create_directories(dir / "home");
        std::ofstream(dir / "approver") << "#!/bin/sh\nexit 0\n";
        fs::permissions(dir / "approver", fs::perms::owner_all);
        std::ofstream(dir / "digest", std::ios::binary) << std::string(32, '\x5a');
        environment = {{"HOME", (dir / "home").string()},
                       {"CORVANTHEL_KEYCHAIN", "file"},
                       {"CORVANTHEL_PRESENCE_APPROVER", (dir / "approver").string()}};
        auto key = run_process({.program = "/usr/bin/openssl",
                                .args = {"ecparam", "-name", "prime256v1", "-genkey", "-noout",
                                         "-out", (dir / "key.pem").string()}});
        ready = key && key->success() && helper("initialize", "initialize", zeros);
    }
    ~Scratch() { fs::remove_all(dir); }

    bool helper(const std::string& operation, const std::string& ref,
                const std::string& sha256) const {
        auto run =
            run_process({.program = built_helper,
                         .args = {"--contract", std::string(host_presence::helper_request_contract),
                                  "--purpose", "lantrove_host", "--operation", operation,
                                  "--challenge-ref", ref, "--sha256", sha256, "--key-scope", scope},
                         .environment = environment});
        return run && run->success() &&
               run->stdout_text.find("\"state\":\"") != std::string::npos &&
               run->stdout_text.find("\"unavailable\"") == std::string::npos;
    }

    bool approver() const {
        auto run = run_process({.program = dir / "approver", .args = {"reason"}});
        return run && run->success();
    }

    bool openssl_sign() const {
        auto run = run_process(
            {.program = "/usr/bin/openssl",
             .args = {"pkeyutl", "-sign", "-inkey", (dir / "key.pem").string(), "-in",
                      (dir / "digest").string(), "-out", (dir / "signature").string()}});
        return run && run->success();
    }

    const std::string scope = std::string(64, 'f');
    const std::string zeros = std::string(64, '0');
    fs::path dir;
    std::vector<std::pair<std::string, std::string>> environment;
    bool ready = false;
};

Scratch& scratch() {
    static Scratch shared;
    return shared;
}

std::optional<double> floor_ms;
std::optional<double> approver_ms;

// Times each run of `once`; the mean in milliseconds, or nothing on a failure.
template <class Run> std::optional<double> time_runs(benchmark::State& state, Run once) {
    std::chrono::duration<double, std::milli> spent{};
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool ok = once();
        const std::chrono::duration<double> took = Clock::now() - start;
        if (!ok) {
            state.SkipWithError("a run failed");
            return std::nullopt;
        }
        state.SetIterationTime(took.count());
        spent += took;
    }
    return spent.count() /
           static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void report(benchmark::State& state, std::optional<double> mean, bool with_approver = false) {
    if (mean && floor_ms && *floor_ms > 0) {
        state.counters["floor_ms"] = *floor_ms;
        state.counters["x_floor"] = *mean / *floor_ms;
        if (with_approver && approver_ms) {
            state.counters["x_floor_and_approver"] = *mean / (*floor_ms + *approver_ms);
        }
    }
}

void BM_OpensslSignProcess_Floor(benchmark::State& state) {
    if (!scratch().ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    floor_ms = time_runs(state, [] { return scratch().openssl_sign(); });
}

void BM_ApproverProcess(benchmark::State& state) {
    if (!scratch().ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    approver_ms = time_runs(state, [] { return scratch().approver(); });
}

void BM_HelperDescribe(benchmark::State& state) {
    if (!scratch().ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    report(state, time_runs(state, [] {
               return scratch().helper("describe", "describe", scratch().zeros);
           }));
}

void BM_HelperHostSign(benchmark::State& state) {
    if (!scratch().ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    report(state,
           time_runs(state,
                     [] {
                         return scratch().helper("host_sign", "psi_0123456789",
                                                 std::string(64, 'a'));
                     }),
           true);
}

// The floor first, so each helper row compares with a figure of this run.
BENCHMARK(BM_OpensslSignProcess_Floor)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);
BENCHMARK(BM_ApproverProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK(BM_HelperDescribe)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK(BM_HelperHostSign)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

} // namespace
