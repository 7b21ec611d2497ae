// One request's round trip through the socket server with full caller
// verification (peer credentials, two signature-tool runs, executable hash),
// from a signed caller process sending requests one after another: items per
// second is requests per second, and its inverse the time of one round trip.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "corvanthel/account_service/unix_service.hpp"
#include "signed_callers.hpp"

namespace {

using namespace corvanthel;
using namespace corvanthel::account_service;
namespace fs = std::filesystem;

constexpr int kRequestsPerCaller = 20;

struct DescriptorHandler final : platform_ipc::RequestHandler {
    std::expected<std::string, platform_ipc::HandlerFailure>
    handle(std::string_view, const VerifiedCaller&) override {
        return std::string(
            "{\"payload\":{\"contract\":\"corvanthel.desktop.account-service.ipc.v3\","
            "\"protocolVersion\":3,\"minimumClientVersion\":3},\"result\":\"protocol\"}");
    }
};

void BM_VerifiedRoundTrip(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "service-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    ::setenv("CORVANTHEL_CODESIGN_TOOL", testing::codesign_tool().c_str(), 1);
    testing::SignedCallers callers(dir / "callers");
    ::setenv("CORVANTHEL_TRUSTED_CODE_SIGNERS", callers.trust_file().c_str(), 1);
    const fs::path client = callers.make_client("corvanthel-desktop", true);
    auto verifier = MacOsPeerVerifier::create(
        TrustedApplicationPolicy::corvanthel_desktop("macos", testing::kInstallationIdentity),
        read_macos_executable_identities(callers.identity_list_for(client)).value());
    const fs::path socket = dir / "service/socket";
    if (!verifier || !unix_service::prepare_private_parent(socket)) {
        state.SkipWithError("setup failed");
        return;
    }
    auto listener = unix_service::bind_listener(socket);
    DescriptorHandler handler;
    const std::string request =
        "{\"kind\":\"negotiate\",\"minimumVersion\":3,\"maximumVersion\":3}";

    for (auto _ : state) {
        std::thread server([&] {
            for (int i = 0; i < kRequestsPerCaller; ++i)
                unix_service::accept_and_serve_one(listener->get(), handler, *verifier);
        });
        std::string out;
        int status = testing::run(
            {client, socket, "repeat", std::to_string(kRequestsPerCaller), request}, &out);
        server.join();
        if (status != 0 || out.find("unauthorized") != std::string::npos) {
            state.SkipWithError("a request was not answered");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRequestsPerCaller);
    fs::remove_all(dir);
}
BENCHMARK(BM_VerifiedRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace
