// One request's round trip through the socket server, from a signed caller
// process sending requests one after another on a fresh connection each,
// timed inside the server from each accepted connection to its closing (the
// peer's verification, the request read, the answer written), so the client
// process's start and the machine's noise between two process runs stay out.
// The floor is the same round trip, timed the same way with the same client,
// bytes and server, under a verifier that admits every peer unchecked. Each
// row's time is one verified round trip; beside it are the floor and the
// verification alone (microseconds, the verification timed around each call)
// and the ratio of the round trip to the floor. The caller is the small test
// client as built, or the same client padded to 10 MiB and to 18 MiB (the
// bundled application's size): a caller's executable is hashed when it is
// first seen, and again only once it has changed; that first run is timed on
// its own (first_seen_run_us), outside the per-request mean. The last row runs
// the 18 MiB client with the bundled application's libraries preloaded, as
// many mapped files as the application has, each of which the verification
// looks at.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "corvanthel/account_service/requests/unix_service.hpp"
#include "corvanthel/platform/local_socket.hpp"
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

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// The signed verifier, timed around each verification it makes in the server.
struct TimedVerifier final : UnixPeerVerifier {
    explicit TimedVerifier(const UnixPeerVerifier& verifier) : inner(verifier) {}
    std::expected<VerifiedCaller, VaultError> verify(int fd) const override {
        const auto start = Clock::now();
        auto verified = inner.verify(fd);
        spent += Clock::now() - start;
        ++checks;
        return verified;
    }
    const UnixPeerVerifier& inner;
    // Read once the server's thread has ended.
    mutable Seconds spent{};
    mutable std::size_t checks = 0;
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

// Runs the client once with `count` requests, served one connection each, and
// adds the time the server spent on each connection from its accept to its
// closing to `serving`; false when a request was not answered.
bool run_client(Setup& setup, const UnixPeerVerifier& verifier, int count, Seconds& serving) {
    DescriptorHandler handler;
    const std::string request =
        "{\"kind\":\"negotiate\",\"minimumVersion\":3,\"maximumVersion\":3}";
    bool served = true;
    std::thread server([&] {
        for (int i = 0; i < count; ++i) {
            auto connection = platform::accept_local_connection(setup.listener.get());
            if (!connection) {
                served = false;
                return;
            }
            const auto start = Clock::now();
            served = platform_ipc::serve_one(handler, verifier, std::move(*connection)) && served;
            serving += Clock::now() - start;
        }
    });
    std::string out;
    int status =
        testing::run({setup.client, setup.socket, "repeat", std::to_string(count), request}, &out);
    server.join();
    return served && status == 0 && out.find("unauthorized") == std::string::npos;
}

constexpr std::size_t application_sized_padding = 10 << 20;
constexpr std::size_t bundled_application_padding = 18 << 20;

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

// Each iteration runs the client's verified requests and then the same requests
// unchecked, each timed in the server: the machine's drift between rows is
// larger than the verification, so each verified request is compared with
// floor requests made next to it.
void BM_VerifiedRoundTrip(benchmark::State& state) {
    Setup setup(static_cast<std::size_t>(state.range(0)));
    if (!setup.listener || !setup.signed_verifier) {
        state.SkipWithError("setup failed");
        return;
    }
    PreloadedLibraries preloaded(state);
    // The caller's executable is hashed once, when first seen: a cost per
    // service run and caller, not per request, so it is shown on its own
    // rather than spread over however many requests the row happens to send.
    const auto first_start = std::chrono::steady_clock::now();
    Seconds first_serving{};
    if (!run_client(setup, *setup.signed_verifier, 1, first_serving)) {
        state.SkipWithError("a request was not answered");
        return;
    }
    state.counters["first_seen_run_us"] =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - first_start)
            .count();
    const AdmitEveryPeer unchecked;
    Seconds verified{};
    Seconds floor{};
    Seconds checking{};
    std::size_t checks = 0;
    for (auto _ : state) {
        const TimedVerifier timed(*setup.signed_verifier);
        Seconds verified_serving{};
        Seconds bare_serving{};
        const bool answered = run_client(setup, timed, requests_per_caller, verified_serving);
        const bool bare = run_client(setup, unchecked, requests_per_caller, bare_serving);
        if (!answered || !bare || timed.checks == 0) {
            state.SkipWithError("a request was not answered");
            return;
        }
        const Seconds one = verified_serving / requests_per_caller;
        state.SetIterationTime(one.count());
        verified += one;
        floor += bare_serving / requests_per_caller;
        checking += timed.spent;
        checks += timed.checks;
    }
    const double runs =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["floor_us_per_request"] =
        std::chrono::duration<double, std::micro>(floor).count() / runs;
    state.counters["check_us"] = std::chrono::duration<double, std::micro>(checking).count() /
                                 static_cast<double>(std::max<std::size_t>(checks, 1));
    if (floor > Seconds::zero()) {
        state.counters["x_floor"] = verified / floor;
    }
    state.counters["executable_bytes"] = static_cast<double>(fs::file_size(setup.client));
}

// A fixed count: the timed part of an iteration is a small share of its run.
BENCHMARK(BM_VerifiedRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(15)
    ->Args({0, 0});
BENCHMARK(BM_VerifiedRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(15)
    ->Args({application_sized_padding, 0});
BENCHMARK(BM_VerifiedRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(15)
    ->Args({bundled_application_padding, 0});
BENCHMARK(BM_VerifiedRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(15)
    ->Args({bundled_application_padding, 1});

} // namespace
