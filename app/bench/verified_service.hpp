// The command benchmarks' account service as the product reaches it: the tests' scripted
// service behind the account service's own socket server (every connection waited on at once,
// each request carried out as soon as it is read), each caller verified when accepted as the
// installed service verifies it (credentials, the running executable's signature and listed
// digest, the code it maps). For that the benchmark runs again as a signed copy of itself, with
// a trust file naming the signer, and its own main ends the benchmark's world before the
// process's statics go: the verifier's caches are statics made after that world, so a world
// ended by static destruction finds them gone.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvanthel/account_service/requests/peer_verifier.hpp"
#include "corvanthel/account_service/requests/unix_service.hpp"
#include "corvanthel/platform/local_socket.hpp"
#include "corvanthel/platform/peer_credentials.hpp"
#include "session_fakes.hpp"
#include "signed_callers.hpp"

namespace corvanthel::app::bench {

namespace verified_service_detail {
namespace fs = std::filesystem;
namespace service = corvanthel::account_service;
namespace signed_callers = corvanthel::account_service::testing;

// Names the signed copy's folder in the copy's environment.
inline constexpr const char* signed_copy_variable = "CORVANTHEL_BENCH_SIGNED_COPY";

// Hands each verified request to the scripted service.
class ScriptedHandler final : public service::platform_ipc::RequestHandler {
  public:
    explicit ScriptedHandler(std::shared_ptr<testing::ScriptedAccountService> answers)
        : answers_(std::move(answers)) {}
    std::expected<std::string, service::platform_ipc::HandlerFailure>
    handle(std::string_view request, const service::VerifiedCaller&) override {
        ++served;
        json::Value answer = {{"error", "invalid_request"}};
        if (auto parsed = json::parse(request)) {
            auto answered = answers_->exchange(std::move(*parsed));
            answer = answered ? std::move(*answered) : json::Value{{"error", "io_failure"}};
        }
        return answer.dump();
    }

    // Requests served, one connection each.
    std::atomic<std::size_t> served = 0;

  private:
    std::shared_ptr<testing::ScriptedAccountService> answers_;
};
} // namespace verified_service_detail

// Runs this benchmark again as a signed copy of itself; returns in the copy, or when the copy
// could not be made (its rows then fail verification and say so).
inline void relaunch_as_signed_copy(char** argv) {
    namespace d = verified_service_detail;
    if (std::getenv(d::signed_copy_variable) != nullptr) {
        return;
    }
    std::string pattern = (d::fs::temp_directory_path() / "command-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return;
    }
    const d::fs::path dir = pattern;
    try {
        d::signed_callers::SignedCallers callers(dir / "callers");
        const d::fs::path copy = dir / "corvanthel-desktop-corvanthel";
        d::fs::copy_file("/proc/self/exe", copy);
        if (d::signed_callers::run({d::signed_callers::codesign_tool(), "--sign", "--identifier",
                                    d::signed_callers::caller_application_id, "--key",
                                    (dir / "callers/keys/trusted.key").string(), copy.string()}) !=
            0) {
            return;
        }
        std::ofstream(dir / "identities.json") << callers.identity_list_for(copy);
        ::setenv("CORVANTHEL_TRUSTED_CODE_SIGNERS", callers.trust_file().c_str(), 1);
        ::setenv(d::signed_copy_variable, dir.c_str(), 1);
        // An installed executable was written long before it runs; one written just now is
        // hashed at every connection until it has settled.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        ::execv(copy.c_str(), argv);
    } catch (const std::exception&) {
    }
}

// The scripted service behind the account service's socket server and caller verifier.
class SocketService final : public AccountServiceTransport {
  public:
    SocketService(std::shared_ptr<testing::ScriptedAccountService> answers,
                  std::filesystem::path socket)
        : handler_(std::move(answers)), path_(std::move(socket)) {
        namespace d = verified_service_detail;
        const char* copy = std::getenv(d::signed_copy_variable);
        if (copy == nullptr) {
            return;
        }
        std::ifstream list(d::fs::path(copy) / "identities.json");
        const std::string identities((std::istreambuf_iterator<char>(list)), {});
        auto listed = d::service::read_macos_executable_identities(identities);
        if (!listed) {
            return;
        }
        auto verifier = d::service::MacOsPeerVerifier::create(
            d::service::TrustedApplicationPolicy::corvanthel_desktop(
                "macos", d::signed_callers::installation_identity),
            std::move(*listed));
        if (!verifier || !d::service::unix_service::prepare_private_parent(path_)) {
            return;
        }
        auto bound = d::service::unix_service::bind_listener(path_);
        if (!bound) {
            return;
        }
        verifier_.emplace(std::move(*verifier));
        listener_ = std::move(*bound);
        server_ = std::thread([this] {
            d::service::unix_service::ConnectionServer server(listener_.get(), handler_,
                                                              *verifier_);
            // A short wait, so the server sees the stop without a connection of its own.
            while (!stop_) {
                server.serve_ready(std::chrono::milliseconds(20));
            }
        });
    }
    ~SocketService() override {
        stop_ = true;
        if (server_.joinable()) {
            server_.join();
        }
    }
    SocketService(const SocketService&) = delete;
    SocketService& operator=(const SocketService&) = delete;

    std::expected<json::Value, std::string> exchange(json::Value request) override {
        auto socket = platform::connect_local_socket(path_.string());
        if (!socket || !platform::peer_credentials(socket->get())) {
            return std::unexpected(std::string("account-service socket is unavailable"));
        }
        if (!platform::send_whole_message(socket->get(), request.dump())) {
            return std::unexpected(std::string("account-service request was not sent"));
        }
        auto answer = platform::receive_whole_message(socket->get(), account_service_message_limit);
        if (!answer) {
            return std::unexpected(std::string("account-service answer was not read"));
        }
        return read_account_service_answer(*answer);
    }

    [[nodiscard]] bool listening() const { return server_.joinable(); }
    [[nodiscard]] std::size_t connections() const { return handler_.served; }

  private:
    verified_service_detail::ScriptedHandler handler_;
    std::filesystem::path path_;
    std::optional<account_service::MacOsPeerVerifier> verifier_;
    UniqueFd listener_;
    std::atomic<bool> stop_ = false;
    std::thread server_;
};

// The benchmark's main: relaunches as the signed copy, runs the rows, then `end` (which ends
// the world the rows share) before the process's statics are destroyed, and removes the copy.
inline int run_benchmarks(int argc, char** argv, const std::function<void()>& end) {
    relaunch_as_signed_copy(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    end();
    benchmark::Shutdown();
    if (const char* copy = std::getenv(verified_service_detail::signed_copy_variable)) {
        std::error_code ignored;
        std::filesystem::remove_all(copy, ignored);
    }
    return 0;
}

} // namespace corvanthel::app::bench
