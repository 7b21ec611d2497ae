// One request's round trip through the socket server, from a signed caller
// process sending requests one after another on a fresh connection each.
// The baseline runs the same client, bytes and server with a verifier that
// admits every peer unchecked, so the difference is the caller verification
// (peer credentials, signature record, executable hash) alone. Each row's time
// is one round trip; the verified row also shows the baseline measured in this
// run (microseconds) and the ratio of the two. The caller is the small test
// client as built, or the same client padded to 10 MiB and to 18 MiB (the
// bundled application's size): a caller's executable is hashed when it is first
// seen, and again only once it has changed. The last pair runs the 18 MiB
// client with the bundled application's libraries preloaded, as many mapped
// files as the application has, each of which the verification looks at.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "corvanthel/account_service/requests/unix_service.hpp"
#include "signed_callers.hpp"

namespace {

using namespace corvanthel;
using namespace corvanthel::account_service;
namespace fs = std::filesystem;

constexpr int requests_per_caller = 100;

struct DescriptorHandler final : platform_ipc::RequestHandler {
    std::expected<std::string, platform_ipc::HandlerFailure>
    handle(std::string_view, const VerifiedCaller&) override {
        return std::string(
            "{\"payload\":{\"contract\":\"corvanthel.desktop.account-service.ipc.v3\","
            "\"protocolVersion\":3,\"minimumClientVersion\":3},\"result\":\"protocol\"}");
    }
};

struct AdmitEveryPeer final : UnixPeerVerifier {
    std::expected<VerifiedCaller, VaultError> verify(int) const override {
        return VerifiedCaller{"macos", testing::caller_application_id, "desktop-instance-bench",
                              testing::installation_identity};
    }
};

// The signed caller, its trust file and identity list, and a listening socket.
struct Setup {
    explicit Setup(std::size_t padding) {
        std::string pattern = (fs::temp_directory_path() / "service-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        callers.emplace(dir / "callers");
        ::setenv("CORVANTHEL_TRUSTED_CODE_SIGNERS", callers->trust_file().c_str(), 1);
        client = callers->make_client("corvanthel-desktop", true, true,
                                      testing::caller_application_id, std::string(padding, 'p'));
        // An installed application's executable was written long before it
        // runs; one written just now is hashed on every connection until it
        // has settled.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        auto verifier = MacOsPeerVerifier::create(
            TrustedApplicationPolicy::corvanthel_desktop("macos", testing::installation_identity),
            read_macos_executable_identities(callers->identity_list_for(client)).value());
        if (verifier) {
            signed_verifier.emplace(std::move(*verifier));
        }
        const fs::path socket_path = dir / "service/socket";
        if (unix_service::prepare_private_parent(socket_path)) {
            if (auto bound = unix_service::bind_listener(socket_path)) {
                listener = std::move(*bound);
            }
        }
        socket = socket_path;
    }
    ~Setup() { fs::remove_all(dir); }

    fs::path dir, client, socket;
    std::optional<testing::SignedCallers> callers;
    std::optional<MacOsPeerVerifier> signed_verifier;
    UniqueFd listener;
};

// The libraries the bundled application loads, as the loader finds them, for
// LD_PRELOAD; empty when the application was not built.
std::string application_libraries() {
    const fs::path app =
        testing::build_dir() / "Corvanthel.app/Contents/MacOS/corvanthel-desktop-corvanthel";
    if (!fs::exists(app)) {
        return {};
    }
    const std::string command = "ldd '" + app.string() + "'";
    std::FILE* listing = ::popen(command.c_str(), "r");
    if (listing == nullptr) {
        return {};
    }
    std::string libraries;
    char line[4096];
    while (std::fgets(line, sizeof line, listing) != nullptr) {
        std::string_view text(line);
        const auto arrow = text.find("=> /");
        if (arrow == std::string_view::npos) {
            continue;
        }
        text.remove_prefix(arrow + 3);
        text = text.substr(0, text.find(' '));
        libraries += (libraries.empty() ? "" : ":") + std::string(text);
    }
    ::pclose(listing);
    return libraries;
}

// Runs the client once with `count` requests, served one connection each;
// false when a request was not answered.
bool run_client(Setup& setup, const UnixPeerVerifier& verifier, int count) {
    DescriptorHandler handler;
    const std::string request =
        "{\"kind\":\"negotiate\",\"minimumVersion\":3,\"maximumVersion\":3}";
    std::thread server([&] {
        for (int i = 0; i < count; ++i) {
            unix_service::accept_and_serve_one(setup.listener.get(), handler, verifier);
        }
    });
    std::string out;
    int status =
        testing::run({setup.client, setup.socket, "repeat", std::to_string(count), request}, &out);
    server.join();
    return status == 0 && out.find("unauthorized") == std::string::npos;
}

// Each iteration's time is one round trip: a client run's time less that of a
// run of the same client sending nothing, over the requests sent, as starting
// a program costs far more than a round trip here. Returns the mean in
// microseconds.
double round_trips(benchmark::State& state, Setup& setup, const UnixPeerVerifier& verifier) {
    using Clock = std::chrono::steady_clock;
    std::chrono::duration<double> spent{};
    for (auto _ : state) {
        const auto idle_start = Clock::now();
        const bool idle = run_client(setup, verifier, 0);
        const auto busy_start = Clock::now();
        const bool busy = run_client(setup, verifier, requests_per_caller);
        const auto end = Clock::now();
        if (!idle || !busy) {
            state.SkipWithError("a request was not answered");
            return 0;
        }
        const std::chrono::duration<double> one =
            ((end - busy_start) - (busy_start - idle_start)) / requests_per_caller;
        const auto counted = std::max(one, std::chrono::duration<double>::zero());
        state.SetIterationTime(counted.count());
        spent += counted;
    }
    const double iterations =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    return std::chrono::duration<double, std::micro>(spent).count() / iterations;
}

constexpr std::size_t application_sized_padding = 10 << 20;
constexpr std::size_t bundled_application_padding = 18 << 20;

// Keyed by the padding, so each size is compared with its own baseline.
std::map<std::pair<std::int64_t, std::int64_t>, double> baseline_us;

// The client's children preload the application's libraries while a row with
// a second argument of 1 runs.
struct PreloadedLibraries {
    explicit PreloadedLibraries(benchmark::State& state) {
        if (state.range(1) == 0) {
            return;
        }
        const std::string libraries = application_libraries();
        if (libraries.empty()) {
            state.SkipWithError("the application is not built");
            return;
        }
        ::setenv("LD_PRELOAD", libraries.c_str(), 1);
        state.counters["preloaded_libraries"] =
            static_cast<double>(std::ranges::count(libraries, ':') + 1);
    }
    ~PreloadedLibraries() { ::unsetenv("LD_PRELOAD"); }
};

void BM_UncheckedRoundTrip_Baseline(benchmark::State& state) {
    Setup setup(static_cast<std::size_t>(state.range(0)));
    if (!setup.listener) {
        state.SkipWithError("setup failed");
        return;
    }
    PreloadedLibraries preloaded(state);
    baseline_us[{state.range(0), state.range(1)}] = round_trips(state, setup, AdmitEveryPeer{});
}

void BM_VerifiedRoundTrip(benchmark::State& state) {
    Setup setup(static_cast<std::size_t>(state.range(0)));
    if (!setup.listener || !setup.signed_verifier) {
        state.SkipWithError("setup failed");
        return;
    }
    PreloadedLibraries preloaded(state);
    const double verified_us = round_trips(state, setup, *setup.signed_verifier);
    // Measured first in this same run, so the two share the machine's state.
    if (const double baseline = baseline_us[{state.range(0), state.range(1)}]; baseline > 0) {
        state.counters["baseline_us_per_request"] = baseline;
        state.counters["x_baseline"] = verified_us / baseline;
    }
    state.counters["executable_bytes"] = static_cast<double>(fs::file_size(setup.client));
}

// A fixed count: the timed part of an iteration is a small share of its run.
// Each baseline row runs just before the verified row for the same caller.
BENCHMARK(BM_UncheckedRoundTrip_Baseline)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(15)
    ->Args({0, 0});
BENCHMARK(BM_VerifiedRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(15)
    ->Args({0, 0});
BENCHMARK(BM_UncheckedRoundTrip_Baseline)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(15)
    ->Args({application_sized_padding, 0});
BENCHMARK(BM_VerifiedRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(15)
    ->Args({application_sized_padding, 0});

BENCHMARK(BM_UncheckedRoundTrip_Baseline)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(15)
    ->Args({bundled_application_padding, 0});
BENCHMARK(BM_VerifiedRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(15)
    ->Args({bundled_application_padding, 0});
BENCHMARK(BM_UncheckedRoundTrip_Baseline)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(15)
    ->Args({bundled_application_padding, 1});
BENCHMARK(BM_VerifiedRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(15)
    ->Args({bundled_application_padding, 1});

} // namespace
