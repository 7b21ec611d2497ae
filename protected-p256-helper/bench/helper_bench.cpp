// One run of the signing helper as a process, as its client starts it: a
// `describe` and a `host_sign` with the approver answering at once, against a
// file keychain in a scratch home. The benchmark binds its libraries at start as
// the product's programs do, so every program it starts (the helper, the floor,
// the approver) inherits LD_BIND_NOW=1, as the helper does from the account
// service, and the helper does not run itself again. The floor is the same work done by a minimal
// program over the system's libcrypto (bench/libcrypto_floor.cpp: it reads a
// DER P-256 key and prints its public point, or signs a 32-byte digest), as a
// process, run beside each helper run in this same run; each helper row shows
// that floor (milliseconds) and its ratio to it. A `host_sign` also starts the
// approver, a second program the floor does not run: its row shows the ratio
// to the floor with one run of that approver added, and with the approver's
// time taken off the helper's. The floors and the approver also have rows of
// their own. `host_sign` runs twice: with a software key, and with a key made
// in a simulated TPM (swtpm, started here in the scratch folder), whose row is
// skipped when the simulator is not installed and runs the tests' build of the
// helper (the bundled one refuses the simulator).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvanthel/foundation/process.hpp"
#include "corvanthel/helper_wire/helper_wire.hpp"

namespace {

using namespace corvanthel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path built_helper = fs::path(CORVANTHEL_BINARY_DIR) /
                              "Corvanthel.app/Contents/MacOS/corvanthel-protected-p256-helper";
// The same helper built for the tests, the only one that takes the simulator.
const fs::path simulator_helper =
    fs::path(CORVANTHEL_BINARY_DIR) / "simulator-helper/corvanthel-protected-p256-helper";

const fs::path libcrypto_floor =
    fs::path(CORVANTHEL_BINARY_DIR) / "bench/helper_bench_libcrypto_floor";

const fs::path simulator = "/usr/bin/swtpm";

// A scratch home with an approver that says yes, a helper key made once (in
// software, or in a simulated TPM of its own), and the key and digest the
// libcrypto floor uses.
struct Scratch {
    explicit Scratch(bool in_tpm) {
        std::string pattern = (fs::temp_directory_path() / "helper-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        fs::create_directories(dir / "home");
        std::ofstream(dir / "approver") << "#!/bin/sh\nexit 0\n";
        fs::permissions(dir / "approver", fs::perms::owner_all);
        std::ofstream(dir / "digest", std::ios::binary) << std::string(32, '\x5a');
        std::string tpm = "none";
        if (in_tpm) {
            if (!start_simulator()) {
                return;
            }
            tpm = "swtpm:path=" + (dir / "tpm/tpm.sock").string();
            helper_program = simulator_helper;
        }
        environment = {{"HOME", (dir / "home").string()},
                       {"CORVANTHEL_KEYCHAIN", "file"},
                       {"CORVANTHEL_TPM_TCTI", tpm},
                       {"CORVANTHEL_PRESENCE_APPROVER", (dir / "approver").string()}};
        auto key = run_process({.program = "/usr/bin/openssl",
                                .args = {"ecparam", "-name", "prime256v1", "-genkey", "-noout",
                                         "-outform", "DER", "-out", (dir / "key.der").string()}});
        // The key must be where the row says it is.
        ready = key && key->success() &&
                answer("initialize", "initialize", zeros)
                        .find(in_tpm ? "macos_secure_enclave_p256_non_exportable"
                                     : "macos_keychain_access_control_p256") != std::string::npos;
    }
    ~Scratch() {
        if (simulator_pid > 0) {
            ::kill(simulator_pid, SIGTERM);
            ::waitpid(simulator_pid, nullptr, 0);
        }
        fs::remove_all(dir);
    }

    bool start_simulator() {
        if (!fs::exists(simulator)) {
            return false;
        }
        const fs::path state = dir / "tpm";
        fs::create_directories(state);
        const std::string socket = (state / "tpm.sock").string();
        auto pid =
            start_process(simulator, {"socket", "--tpm2", "--tpmstate", "dir=" + state.string(),
                                      "--server", "type=unixio,path=" + socket, "--ctrl",
                                      "type=unixio,path=" + socket + ".ctrl", "--flags",
                                      "not-need-init,startup-clear"});
        if (!pid) {
            return false;
        }
        simulator_pid = *pid;
        for (int i = 0; i < 500 && !fs::exists(socket + ".ctrl"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fs::exists(socket) && fs::exists(socket + ".ctrl");
    }

    // The answer of a run that ended well, or nothing.
    std::string answer(const std::string& operation, const std::string& ref,
                       const std::string& sha256) const {
        auto run =
            run_process({.program = helper_program,
                         .args = {"--contract", std::string(host_presence::helper_request_contract),
                                  "--purpose", "lantrove_host", "--operation", operation,
                                  "--challenge-ref", ref, "--sha256", sha256, "--key-scope", scope},
                         .environment = environment});
        return run && run->success() ? run->stdout_text : std::string();
    }

    bool helper(const std::string& operation, const std::string& ref,
                const std::string& sha256) const {
        const std::string text = answer(operation, ref, sha256);
        return text.find("\"state\":\"") != std::string::npos &&
               text.find("\"unavailable\"") == std::string::npos &&
               text.find("\"locked\"") == std::string::npos;
    }

    bool approver() const {
        auto run = run_process({.program = dir / "approver", .args = {"reason"}});
        return run && run->success();
    }

    bool floor_sign() const {
        auto run =
            run_process({.program = libcrypto_floor,
                         .args = {"sign", (dir / "key.der").string(), (dir / "digest").string()}});
        return run && run->success() && run->stdout_text.size() > 130;
    }

    bool floor_describe() const {
        auto run = run_process(
            {.program = libcrypto_floor, .args = {"describe", (dir / "key.der").string()}});
        return run && run->success() && run->stdout_text.size() == 131;
    }

    const std::string scope = std::string(64, 'f');
    const std::string zeros = std::string(64, '0');
    fs::path dir;
    std::vector<std::pair<std::string, std::string>> environment;
    fs::path helper_program = built_helper;
    int simulator_pid = -1;
    bool ready = false;
};

Scratch& scratch() {
    static Scratch shared(false);
    return shared;
}

Scratch& tpm_scratch() {
    static Scratch shared(true);
    return shared;
}

// Times each run of `once`.
template <class Run> void time_runs(benchmark::State& state, Run once) {
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool ok = once();
        const std::chrono::duration<double> took = Clock::now() - start;
        if (!ok) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(took.count());
    }
}

// Times each run of the helper, and beside it, outside the measured time, one
// run of the floor (and of the approver, when the helper starts it): the
// machine's drift between rows of a run is far larger than the differences
// measured, so each helper run is compared with floor runs made next to it.
template <class Run, class Floor>
void time_against_floor(benchmark::State& state, Run once, Floor floor_once, bool with_approver) {
    using Ms = std::chrono::duration<double, std::milli>;
    const auto timed = [](auto&& run, Ms& spent) {
        const auto start = Clock::now();
        const bool ok = run();
        spent += Clock::now() - start;
        return ok;
    };
    Ms helper{};
    Ms floor{};
    Ms approver{};
    for (auto _ : state) {
        Ms took{};
        const bool ok = timed(once, took) && timed(floor_once, floor) &&
                        (!with_approver || timed([] { return scratch().approver(); }, approver));
        if (!ok) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        helper += took;
    }
    const auto runs =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["floor_ms"] = floor.count() / runs;
    state.counters["x_floor"] = helper / floor;
    if (with_approver) {
        state.counters["approver_ms"] = approver.count() / runs;
        state.counters["x_floor_and_approver"] = helper / (floor + approver);
        state.counters["x_floor_approver_excluded"] = (helper - approver) / floor;
    }
}

void BM_LibcryptoDescribeProcess_Floor(benchmark::State& state) {
    if (!scratch().ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    time_runs(state, [] { return scratch().floor_describe(); });
}

void BM_LibcryptoSignProcess_Floor(benchmark::State& state) {
    if (!scratch().ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    time_runs(state, [] { return scratch().floor_sign(); });
}

void BM_ApproverProcess(benchmark::State& state) {
    if (!scratch().ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    time_runs(state, [] { return scratch().approver(); });
}

void BM_HelperDescribe(benchmark::State& state) {
    if (!scratch().ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    time_against_floor(
        state, [] { return scratch().helper("describe", "describe", scratch().zeros); },
        [] { return scratch().floor_describe(); }, false);
}

void BM_HelperHostSign(benchmark::State& state) {
    if (!scratch().ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    time_against_floor(
        state, [] { return scratch().helper("host_sign", "psi_0123456789", std::string(64, 'a')); },
        [] { return scratch().floor_sign(); }, true);
}

void BM_HelperHostSignSimulatedTpm(benchmark::State& state) {
    if (!tpm_scratch().ready) {
        state.SkipWithError("no simulated TPM (swtpm is not installed, or it did not start)");
        return;
    }
    time_against_floor(
        state,
        [] { return tpm_scratch().helper("host_sign", "psi_0123456789", std::string(64, 'a')); },
        [] { return scratch().floor_sign(); }, true);
}

BENCHMARK(BM_LibcryptoDescribeProcess_Floor)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);
BENCHMARK(BM_LibcryptoSignProcess_Floor)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);
BENCHMARK(BM_ApproverProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK(BM_HelperDescribe)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK(BM_HelperHostSign)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK(BM_HelperHostSignSimulatedTpm)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);

} // namespace
