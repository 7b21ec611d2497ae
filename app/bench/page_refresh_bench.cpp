// One page refresh through the real dispatcher of a linked installation against the local
// services, with 1, 10 and 100 portable keys: the commands the page sends one after another
// (connection, persona, the two claims, the pending web sign-in and private object, the fresh
// identity status), then the ten reads it sends at once, then the sign-in methods. The account
// service answers from its script behind a local socket, one connection at a time as the service
// serves them, each request on a connection of its own whose peer is looked up as the
// application's transport does.
//
// The floor, measured in the same iteration and outside its time: the account-service requests
// the refresh needs, each one round trip over the same socket, plus as many verified hub
// requests as the refresh sent to the hub and its auth host. A command needs each distinct request
// it makes once (what it cannot change it reads once); the reads the page sends at once may share
// an identical request, so that group needs each distinct request once. Each row shows the floor
// (milliseconds), the ratio, the account-service requests (one connection each), what the floor
// counted, and the hub requests of one refresh.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/account_space/account_space_group.hpp"
#include "commands/fresh_identity/fresh_identity_group.hpp"
#include "commands/portable_keys/portable_keys_group.hpp"
#include "commands/private_objects/private_objects_group.hpp"
#include "commands/session/session_group.hpp"
#include "commands/shell/shell_group.hpp"
#include "commands/web_signin/web_signin_group.hpp"
#include "corvanthel/platform/local_socket.hpp"
#include "corvanthel/platform/peer_credentials.hpp"
#include "replica_homes_fixture.hpp"

namespace {

using namespace corvanthel;
using namespace corvanthel::app;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// The scripted service behind a local socket, serving one connection at a time.
class SocketService final : public AccountServiceTransport {
  public:
    SocketService(std::shared_ptr<app::testing::ScriptedAccountService> answers,
                  std::filesystem::path socket)
        : answers_(std::move(answers)), path_(std::move(socket)) {
        auto listening = platform::listen_local_socket(path_.string(), 64);
        if (!listening) {
            return;
        }
        listener_ = std::move(*listening);
        server_ = std::thread([this] { serve(); });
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
    [[nodiscard]] std::size_t connections() const { return connections_; }

  private:
    void serve() {
        while (!stop_) {
            auto accepted =
                platform::accept_local_connection(listener_.get(), std::chrono::milliseconds(50));
            if (!accepted) {
                continue;
            }
            ++connections_;
            const int fd = accepted->get();
            if (!platform::peer_credentials(fd)) {
                continue;
            }
            auto message = platform::receive_whole_message(fd, account_service_message_limit);
            json::Value answer = {{"error", "invalid_request"}};
            if (message) {
                if (auto request = json::parse(*message)) {
                    auto answered = answers_->exchange(std::move(*request));
                    answer = answered ? std::move(*answered) : json::Value{{"error", "io_failure"}};
                }
            }
            (void)platform::send_whole_message(fd, answer.dump());
        }
    }

    std::shared_ptr<app::testing::ScriptedAccountService> answers_;
    std::filesystem::path path_;
    UniqueFd listener_;
    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> connections_ = 0;
    std::thread server_;
};

// The page's commands in its order: each inner list is sent at once.
const std::vector<std::vector<std::string>> refresh_steps = {
    {"desktop_connection_status"},
    {"desktop_persona_presentation"},
    {"claim_direct_navigation"},
    {"claim_home_native_operation_activation"},
    {"pending_native_web_signin"},
    {"pending_private_object_review"},
    {"fresh_identity_status"},
    {"pending_approvals", "pending_device_account_bootstraps", "lantrove_signer_status",
     "portable_key_inventory", "portable_key_list_backup_files", "device_access_closure_operations",
     "security_dependency_inventory", "account_space_self_unlink_status",
     "account_space_partition_status", "list_account_space_partition_carriers"},
    {"desktop_sign_in_methods"},
};

CommandBindings refresh_bindings(const std::shared_ptr<app::testing::FakeSessionSources>& sources) {
    CommandBindings bindings;
    register_shell(bindings);
    register_session(bindings, sources);
    register_web_signin(bindings, sources);
    register_portable_keys(bindings, sources);
    register_private_objects(bindings, installed_private_object_sources(sources));
    register_account_space(bindings, sources);
    register_fresh_identity(bindings, sources);
    return bindings;
}

struct Refresh {
    bool answered = true;
    std::size_t required = 0;
};

// One linked home whose account service sits behind a socket, with its keys.
struct World {
    World() {
        hosts.set(test_hosts_variable, set.services().test_hosts());
        home.link();
        if (!home.session) {
            return;
        }
        front = std::make_shared<SocketService>(home.sources->service,
                                                scratch.path() / "account-service.socket");
        if (!front->listening()) {
            return;
        }
        home.sources->front = front;
        home.enter();
        auto captured = ReplicaOperation::capture(home.operation_sources());
        if (!captured) {
            return;
        }
        operation.emplace(std::move(*captured));
        ready = true;
    }

    bool hold_keys(std::size_t count) {
        while (keys < count) {
            home.enter();
            auto made = app::testing::dispatch_and_wait(
                dispatcher, "portable_key_generate",
                {{"request", app::testing::walk_key_request("Key " + std::to_string(keys))}});
            if (!made) {
                return false;
            }
            ++keys;
        }
        return true;
    }

    // Requests at the hub and its auth host.
    std::size_t remote_requests() {
        return set.services().hub_server().requests().size() +
               set.services().auth_server().requests().size();
    }

    std::vector<std::string> operations() {
        std::lock_guard lock(home.sources->service->mutex);
        return home.sources->service->operations;
    }

    // One refresh: every step's commands sent at once, each step after the last has answered.
    Refresh refresh() {
        home.enter();
        Refresh done;
        for (const auto& step : refresh_steps) {
            const auto before = operations().size();
            std::vector<std::future<CommandOutcome>> answers;
            for (const auto& name : step) {
                auto replied = std::make_shared<std::promise<CommandOutcome>>();
                answers.push_back(replied->get_future());
                if (!dispatcher.dispatch(
                        {name, json::Value::object(), {"main"}, [replied](const CommandOutcome& o) {
                             replied->set_value(o);
                         }})) {
                    replied->set_value(std::unexpected(std::string("not a command")));
                }
            }
            for (auto& answer : answers) {
                // A command the installation cannot answer still costs its requests; the
                // page shows its refusal.
                (void)answer.get();
            }
            const auto all = operations();
            const std::set<std::string> distinct(all.begin() + static_cast<long>(before),
                                                 all.end());
            done.required += distinct.size();
            if (std::getenv("REFRESH_TRACE") != nullptr) {
                std::fprintf(stderr, "%s:", step.front().c_str());
                for (auto i = before; i < all.size(); ++i) {
                    std::fprintf(stderr, " %s", all[i].c_str());
                }
                std::fprintf(stderr, "\n");
            }
        }
        return done;
    }

    // `service_requests` round trips to the account service and `hub_requests` verified hub
    // requests.
    bool floor(std::size_t service_requests, std::size_t hub_requests) {
        home.enter();
        for (std::size_t i = 0; i < service_requests; ++i) {
            if (!front->exchange({{"operation", "negotiate"}})) {
                return false;
            }
        }
        for (std::size_t i = 0; i < hub_requests; ++i) {
            if (!operation || !operation->client().native_host_state()) {
                return false;
            }
        }
        return true;
    }

    corvanthel::testing::EnvGuard env;
    corvanthel::testing::LocalServiceSet set{
        corvanthel::testing::ServedNames{"auth-a.corvanthel.test", "hub-a.corvanthel.test"}};
    corvanthel::testing::EnvGuard hosts;
    corvanthel::testing::TempDir scratch;
    app::testing::ReplicaHome home{set, env, "desktop-instance-bench"};
    std::shared_ptr<SocketService> front;
    std::optional<ReplicaOperation> operation;
    PendingState state;
    app::testing::RecordingHost host;
    Dispatcher dispatcher{refresh_bindings(home.sources), state, host};
    std::size_t keys = 0;
    bool ready = false;
};

World& world() {
    static World made;
    return made;
}

void time_refresh(benchmark::State& state) {
    World& w = world();
    if (!w.ready) {
        state.SkipWithError("the installation could not be linked");
        return;
    }
    if (!w.hold_keys(static_cast<std::size_t>(state.range(0)))) {
        state.SkipWithError("the portable keys could not be made");
        return;
    }
    Ms spent{};
    Ms floor{};
    std::size_t service = 0;
    std::size_t connections = 0;
    std::size_t required = 0;
    std::size_t hub = 0;
    for (auto _ : state) {
        const auto hub_before = w.remote_requests();
        const auto service_before = w.operations().size();
        const auto connections_before = w.front->connections();
        const auto start = Clock::now();
        const Refresh ran = w.refresh();
        const Ms took = Clock::now() - start;
        const auto sent_hub = w.remote_requests() - hub_before;
        service += w.operations().size() - service_before;
        connections += w.front->connections() - connections_before;
        required += ran.required;
        hub += sent_hub;
        const auto floor_start = Clock::now();
        const bool floored = w.floor(ran.required, sent_hub);
        floor += Clock::now() - floor_start;
        if (!ran.answered || !floored) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        spent += took;
    }
    const auto runs =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["floor_ms"] = floor.count() / runs;
    state.counters["x_floor"] = spent / floor;
    state.counters["account_service_requests"] = static_cast<double>(service) / runs;
    state.counters["connections"] = static_cast<double>(connections) / runs;
    state.counters["required_requests"] = static_cast<double>(required) / runs;
    state.counters["hub_requests"] = static_cast<double>(hub) / runs;
    if (state.range(0) == 1) {
        // What one refresh asked the account service, for reading the counts above.
        const auto all = w.operations();
        std::map<std::string, std::size_t> asked;
        for (std::size_t i = all.size() - static_cast<std::size_t>(service / runs); i < all.size();
             ++i) {
            ++asked[all[i]];
        }
        for (const auto& [operation, count] : asked) {
            std::fprintf(stderr, "  %s x%zu\n", operation.c_str(), count);
        }
    }
}

void BM_PageRefresh(benchmark::State& state) {
    time_refresh(state);
}

// The same refresh with every read sent on its own, as before reads were shared.
void BM_PageRefreshUnshared(benchmark::State& state) {
    auto& sources = *world().home.sources;
    auto reads = std::exchange(sources.reads, nullptr);
    time_refresh(state);
    sources.reads = std::move(reads);
}

BENCHMARK(BM_PageRefreshUnshared)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);
BENCHMARK(BM_PageRefresh)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

} // namespace
