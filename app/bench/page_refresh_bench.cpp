// One page refresh through the real dispatcher of a linked installation against the local
// services, with 1, 10 and 100 portable keys: the commands the page sends one after another
// (connection, persona, the two claims, the pending web sign-in and private object, the fresh
// identity status), then the ten reads it sends at once, then the sign-in methods. The account
// service's socket server answers from a script, one connection at a time, each request on a
// connection of its own whose caller it verifies as the installed service does (the benchmark
// runs as a signed copy of itself for that).
//
// The floor, measured in the same iteration and outside its time, step by step: the account-
// service requests the step needs, one verified round trip each over the same socket and server,
// one after another as the service serves them; then the hub and auth-host requests the step
// needs, each one verified HTTPS round trip on a connection of its own. A command
// needs each distinct request it makes once (what it cannot change it reads once), and each hub
// request its own proof from the auth host; the reads the page sends at once may share an
// identical request, so that group needs each distinct request once. Each row shows the floor
// (milliseconds), the ratio, the requests sent and what the floor counted of them; the 1-key
// rows list one refresh's requests. `x_service_floor` compares the refresh with the
// account-service part of the floor alone.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvanthel/account_service/requests/peer_verifier.hpp"
#include "corvanthel/account_service/requests/unix_service.hpp"
#include "corvanthel/platform/local_socket.hpp"
#include "corvanthel/platform/peer_credentials.hpp"
#include "fake_service.hpp"
#include "page_refresh_fixture.hpp"
#include "replica_homes_fixture.hpp"
#include "signed_callers.hpp"

namespace {

using namespace corvanthel;
using namespace corvanthel::app;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

namespace service = corvanthel::account_service;
namespace signed_callers = corvanthel::account_service::testing;
namespace fs = std::filesystem;

// The caller the service verifies must be a signed, listed executable: the benchmark runs again
// as a signed copy of itself, with a trust file naming the signer, once the copy has settled.
constexpr const char* signed_copy_variable = "CORVANTHEL_REFRESH_BENCH_COPY";

[[maybe_unused]] const bool relaunched = [] {
    if (std::getenv(signed_copy_variable) != nullptr) {
        return false;
    }
    std::string pattern = (fs::temp_directory_path() / "refresh-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return false;
    }
    const fs::path dir = pattern;
    try {
        signed_callers::SignedCallers callers(dir / "callers");
        const fs::path copy = dir / "corvanthel-desktop-corvanthel";
        fs::copy_file("/proc/self/exe", copy);
        if (signed_callers::run({signed_callers::codesign_tool(), "--sign", "--identifier",
                                 signed_callers::caller_application_id, "--key",
                                 (dir / "callers/keys/trusted.key").string(), copy.string()}) !=
            0) {
            return false;
        }
        std::ofstream(dir / "identities.json") << callers.identity_list_for(copy);
        ::setenv("CORVANTHEL_TRUSTED_CODE_SIGNERS", callers.trust_file().c_str(), 1);
        ::setenv(signed_copy_variable, dir.c_str(), 1);
        // An installed executable was written long before it runs; one written just now is
        // hashed at every connection until it has settled.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        const auto args = corvanthel::testing::own_arguments();
        std::vector<char*> argv;
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(copy.c_str(), argv.data());
    } catch (const std::exception&) {
    }
    return false;
}();

// Hands each verified request to the scripted service.
class ScriptedHandler final : public service::platform_ipc::RequestHandler {
  public:
    explicit ScriptedHandler(std::shared_ptr<app::testing::ScriptedAccountService> answers)
        : answers_(std::move(answers)) {}
    std::expected<std::string, service::platform_ipc::HandlerFailure>
    handle(std::string_view request, const service::VerifiedCaller&) override {
        json::Value answer = {{"error", "invalid_request"}};
        if (auto parsed = json::parse(request)) {
            auto answered = answers_->exchange(std::move(*parsed));
            answer = answered ? std::move(*answered) : json::Value{{"error", "io_failure"}};
        }
        return answer.dump();
    }

  private:
    std::shared_ptr<app::testing::ScriptedAccountService> answers_;
};

// The scripted service behind the account service's socket server: one connection at a time,
// each peer verified as the service verifies it (credentials, the running executable's
// signature and listed digest) before its request is read.
class SocketService final : public AccountServiceTransport {
  public:
    SocketService(std::shared_ptr<app::testing::ScriptedAccountService> answers, fs::path socket)
        : handler_(std::move(answers)), path_(std::move(socket)) {
        const char* copy = std::getenv(signed_copy_variable);
        if (copy == nullptr) {
            return;
        }
        std::ifstream list(fs::path(copy) / "identities.json");
        const std::string identities((std::istreambuf_iterator<char>(list)), {});
        auto listed = service::read_macos_executable_identities(identities);
        if (!listed) {
            return;
        }
        auto verifier = service::MacOsPeerVerifier::create(
            service::TrustedApplicationPolicy::corvanthel_desktop(
                "macos", signed_callers::installation_identity),
            std::move(*listed));
        if (!verifier || !service::unix_service::prepare_private_parent(path_)) {
            return;
        }
        auto bound = service::unix_service::bind_listener(path_);
        if (!bound) {
            return;
        }
        verifier_.emplace(std::move(*verifier));
        listener_ = std::move(*bound);
        server_ = std::thread([this] {
            while (!stop_) {
                service::unix_service::accept_and_serve_one(listener_.get(), handler_, *verifier_);
                ++connections_;
            }
        });
    }
    ~SocketService() override {
        if (server_.joinable()) {
            stop_ = true;
            // The server waits in accept: one more connection lets it see the stop.
            (void)platform::connect_local_socket(path_.string());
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
    ScriptedHandler handler_;
    fs::path path_;
    std::optional<service::MacOsPeerVerifier> verifier_;
    UniqueFd listener_;
    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> connections_ = 0;
    std::thread server_;
};

// What each step of one refresh needed: account-service requests, and the requests it sent at
// once to the hub and its auth host.
struct Step {
    std::size_t required = 0;
    std::size_t remote_required = 0;
    // The hub's and the auth host's request counts before and after the step.
    std::pair<std::size_t, std::size_t> remote_from;
    std::pair<std::size_t, std::size_t> remote_to;
};

struct Refresh {
    std::vector<Step> steps;
    std::vector<std::string> remote;
    [[nodiscard]] std::size_t required() const {
        std::size_t sum = 0;
        for (const auto& step : steps) {
            sum += step.required;
        }
        return sum;
    }
    [[nodiscard]] std::size_t remote_required() const {
        std::size_t sum = 0;
        for (const auto& step : steps) {
            sum += step.remote_required;
        }
        return sum;
    }
};

// The hub and auth-host requests a step needs: each distinct request once (the commands of a
// step run at once, so identical reads may share one), and one proof for each hub request.
std::size_t required_remote(const std::vector<std::string>& sent) {
    std::set<std::string> distinct;
    std::size_t proofs = 0;
    for (const auto& request : sent) {
        if (request.find(" /api/lantrove/desktop-proof") != std::string::npos) {
            continue;
        }
        if (distinct.insert(request).second && request.starts_with("hub ")) {
            ++proofs;
        }
    }
    return distinct.size() + proofs;
}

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
        auto made =
            HttpClientBuilder(std::chrono::seconds(10)).trust_roots(home.sources->trust()).build();
        if (!made) {
            return;
        }
        plain.emplace(std::move(*made));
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

    // How many requests the hub and its auth host have had, each.
    std::pair<std::size_t, std::size_t> remote_counts() {
        return {set.services().hub_server().request_count(),
                set.services().auth_server().request_count()};
    }

    // What the hub and its auth host were asked between the counts `from` and `to`, as
    // "<host> <method> <path>".
    std::vector<std::string> remote_between(std::pair<std::size_t, std::size_t> from,
                                            std::pair<std::size_t, std::size_t> to) {
        std::vector<std::string> asked;
        auto add = [&asked](const corvanthel::testing::HttpsTestServer& server,
                            std::string_view host, std::size_t first, std::size_t last) {
            const auto all = server.requests();
            for (std::size_t i = first; i < std::min(last, all.size()); ++i) {
                asked.push_back(std::string(host) + " " + all[i].method + " " + all[i].path);
            }
        };
        add(set.services().hub_server(), "hub", from.first, to.first);
        add(set.services().auth_server(), "auth", from.second, to.second);
        return asked;
    }

    std::size_t operation_count() {
        std::lock_guard lock(home.sources->service->mutex);
        return home.sources->service->operations.size();
    }

    std::vector<std::string> operations_since(std::size_t first) {
        std::lock_guard lock(home.sources->service->mutex);
        const auto& all = home.sources->service->operations;
        return {all.begin() + static_cast<long>(std::min(first, all.size())), all.end()};
    }

    // One refresh: every step's commands sent at once, each step after the last has answered.
    Refresh refresh() {
        home.enter();
        Refresh done;
        for (const auto& step : app::testing::refresh_steps) {
            const auto before = operation_count();
            const auto remote_before = remote_counts();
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
            const auto sent = operations_since(before);
            const std::set<std::string> distinct(sent.begin(), sent.end());
            done.steps.push_back({distinct.size(), 0, remote_before, remote_counts()});
        }
        return done;
    }

    // What each step sent to the hub and its auth host, read once the refresh is timed (the
    // servers' logs grow with every run).
    void name_remote(Refresh& refresh) {
        for (auto& step : refresh.steps) {
            const auto sent = remote_between(step.remote_from, step.remote_to);
            step.remote_required = required_remote(sent);
            refresh.remote.insert(refresh.remote.end(), sent.begin(), sent.end());
        }
    }

    // Step by step: the step's account-service round trips, one after another as the service
    // serves them, then the step's required hub and auth-host requests, each one verified HTTPS
    // round trip on a connection of its own.
    bool floor(const Refresh& refresh) {
        home.enter();
        for (const auto& step : refresh.steps) {
            const auto start = Clock::now();
            for (std::size_t i = 0; i < step.required; ++i) {
                if (!front->exchange({{"operation", "negotiate"}})) {
                    return false;
                }
            }
            const auto served = Clock::now();
            floor_service += served - start;
            for (std::size_t i = 0; i < step.remote_required; ++i) {
                if (!round_trip()) {
                    return false;
                }
            }
            floor_hub += Clock::now() - served;
        }
        return true;
    }

    // One plain GET at the hub, its answer read whole, on a thread of its own as the commands
    // send theirs from the dispatcher's threads.
    bool round_trip() {
        auto url = Url::parse(set.services().hub_server().url("/floor"));
        if (!url || !plain) {
            return false;
        }
        return std::async(std::launch::async,
                          [&] {
                              auto response =
                                  plain->send({.method = "GET", .url = std::move(*url)});
                              return response &&
                                     bounded_response_bytes(std::move(*response), 4096).has_value();
                          })
            .get();
    }

    Ms floor_service{};
    Ms floor_hub{};

    corvanthel::testing::EnvGuard env;
    corvanthel::testing::LocalServiceSet set{
        corvanthel::testing::ServedNames{"auth-a.corvanthel.test", "hub-a.corvanthel.test"}};
    corvanthel::testing::EnvGuard hosts;
    corvanthel::testing::TempDir scratch;
    app::testing::ReplicaHome home{set, env, "desktop-instance-bench"};
    std::shared_ptr<SocketService> front;
    // A client trusting what the commands' clients trust, for the floor's round trips.
    std::optional<HttpClient> plain;
    PendingState state;
    app::testing::RecordingHost host;
    Dispatcher dispatcher{app::testing::refresh_bindings(home.sources), state, host};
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
    std::size_t remote_required = 0;
    std::vector<std::string> last;
    std::vector<std::string> last_remote;
    w.floor_service = {};
    w.floor_hub = {};
    for (auto _ : state) {
        const auto service_before = w.operation_count();
        const auto connections_before = w.front->connections();
        const auto start = Clock::now();
        Refresh ran = w.refresh();
        const Ms took = Clock::now() - start;
        w.name_remote(ran);
        last = w.operations_since(service_before);
        last_remote = ran.remote;
        service += last.size();
        connections += w.front->connections() - connections_before;
        required += ran.required();
        remote_required += ran.remote_required();
        hub += ran.remote.size();
        const auto floor_start = Clock::now();
        const bool floored = w.floor(ran);
        floor += Clock::now() - floor_start;
        if (!floored) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        spent += took;
    }
    const auto runs =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["floor_ms"] = floor.count() / runs;
    state.counters["floor_service_ms"] = w.floor_service.count() / runs;
    state.counters["floor_hub_ms"] = w.floor_hub.count() / runs;
    state.counters["x_floor"] = spent / floor;
    // The refresh against its required account-service requests alone, one verified round trip
    // each.
    state.counters["x_service_floor"] = spent / w.floor_service;
    state.counters["account_service_requests"] = static_cast<double>(service) / runs;
    state.counters["connections"] = static_cast<double>(connections) / runs;
    state.counters["required_requests"] = static_cast<double>(required) / runs;
    state.counters["hub_requests"] = static_cast<double>(hub) / runs;
    state.counters["hub_required"] = static_cast<double>(remote_required) / runs;
    if (state.range(0) == 1) {
        // What one refresh asked the account service, for reading the counts above.
        std::map<std::string, std::size_t> asked;
        for (const auto& operation : last) {
            ++asked[operation];
        }
        for (const auto& [operation, count] : asked) {
            std::fprintf(stderr, "  %s x%zu\n", operation.c_str(), count);
        }
        std::map<std::string, std::size_t> remote;
        for (const auto& request : last_remote) {
            ++remote[request];
        }
        for (const auto& [request, count] : remote) {
            std::fprintf(stderr, "  %s x%zu\n", request.c_str(), count);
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
    auto hub_reads = std::exchange(sources.hub_shared, nullptr);
    time_refresh(state);
    sources.reads = std::move(reads);
    sources.hub_shared = std::move(hub_reads);
}

// Both rows: 1, 10 and 100 portable keys, 20 refreshes each.
void refresh_rows(benchmark::internal::Benchmark* rows) {
    rows->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
}

BENCHMARK(BM_PageRefreshUnshared)->Apply(refresh_rows);
BENCHMARK(BM_PageRefresh)->Apply(refresh_rows);

} // namespace
