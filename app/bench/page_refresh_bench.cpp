// One page refresh as a user waits for it, with 1, 10 and 100 portable keys: this benchmark runs
// as the application in a signed copy of the bundle (installed_bundle.hpp), linked against the
// local services, and sends the page's commands through the real dispatcher over the installed
// application's own sources, so every request pays the account service's installation check
// before its connection, the installed service behind it, the signed network profile and the
// installation's authority binding where the application reads them. The commands the page
// sends one after another (connection, persona, the two claims, the pending web sign-in and
// private object, the fresh identity status), then the ten reads it sends at once, then the
// sign-in methods.
//
// The floor, measured in the same iteration and outside its time, step by step and overlapped
// as the page overlaps its commands: as many lanes at once as the step sends commands, each
// sending its share of the step's account-service requests (one round trip each on the
// installed service's socket, a connection of its own each) and then its share of the step's
// hub and auth-host requests (one verified HTTPS round trip each, on a connection of its own). A
// command needs each distinct request it makes once (what it cannot change it reads once), and
// each hub request its own proof from the auth host; the reads the page sends at once may share
// an identical request, so that group needs each distinct request once. Each row shows the floor
// (milliseconds), the ratio, the requests sent and what the floor counted of them; the 1-key
// rows list one refresh's requests. `x_service_floor` compares the refresh with the
// account-service part of the floor alone, overlapped the same way and measured on its own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "installed_home.hpp"
#include "page_refresh_fixture.hpp"

namespace {

using namespace corvanthel;
using namespace corvanthel::app;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// What each step of one refresh needed: account-service requests, and the requests it sent at
// once to the hub and its auth host.
struct Step {
    // The commands sent at once.
    std::size_t lanes = 1;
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

// The installed home, with its keys.
struct World {
    World() {
        if (!installed.link(dispatcher)) {
            return;
        }
        installed.home.enter();
        auto made = HttpClientBuilder(std::chrono::seconds(10))
                        .trust_roots(installed.sources->trust())
                        .build();
        if (!made) {
            installed.failure = "no HTTPS client for the floor";
            return;
        }
        plain.emplace(std::move(*made));
        ready = true;
        bench::InstalledHome::settle();
    }

    bool hold_keys(std::size_t count) {
        while (keys < count) {
            installed.home.enter();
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

    std::size_t operation_count() { return installed.account_service_requests(); }

    std::vector<std::string> operations_since(std::size_t first) {
        const auto all = installed.sources->operations();
        return {all.begin() + static_cast<long>(std::min(first, all.size())), all.end()};
    }

    // One refresh: every step's commands sent at once, each step after the last has answered.
    Refresh refresh() {
        installed.home.enter();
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
            done.steps.push_back({step.size(), distinct.size(), 0, remote_before, remote_counts()});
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

    // Step by step: `lanes` at once, each sending its share of `service` account-service round
    // trips and then its share of `remote` HTTPS round trips; how long the step took.
    std::optional<Ms> overlapped(std::size_t lanes, std::size_t service, std::size_t remote) {
        const auto share = [lanes](std::size_t total, std::size_t lane) {
            return total / lanes + (lane < total % lanes ? 1 : 0);
        };
        const auto start = Clock::now();
        std::vector<std::future<bool>> running;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const std::size_t mine = share(service, lane);
            const std::size_t theirs = share(remote, lane);
            if (mine + theirs == 0) {
                continue;
            }
            running.push_back(std::async(std::launch::async, [this, mine, theirs] {
                for (std::size_t i = 0; i < mine; ++i) {
                    if (!installed.service_round_trip()) {
                        return false;
                    }
                }
                for (std::size_t i = 0; i < theirs; ++i) {
                    if (!round_trip()) {
                        return false;
                    }
                }
                return true;
            }));
        }
        bool ok = true;
        for (auto& lane : running) {
            ok = lane.get() && ok;
        }
        if (!ok) {
            return std::nullopt;
        }
        return Clock::now() - start;
    }

    // The whole floor, step by step, and beside it the account-service part alone.
    bool floor(const Refresh& refresh) {
        installed.home.enter();
        for (const auto& step : refresh.steps) {
            const auto service_only = overlapped(step.lanes, step.required, 0);
            const auto whole = overlapped(step.lanes, step.required, step.remote_required);
            if (!service_only || !whole) {
                return false;
            }
            floor_service += *service_only;
            floor_whole += *whole;
        }
        return true;
    }

    // One plain GET at the hub, its answer read whole.
    bool round_trip() {
        auto url = Url::parse(set.services().hub_server().url("/floor"));
        if (!url || !plain) {
            return false;
        }
        auto response = plain->send({.method = "GET", .url = std::move(*url)});
        return response && bounded_response_bytes(std::move(*response), 4096).has_value();
    }

    Ms floor_service{};
    Ms floor_whole{};

    bench::InstalledHome installed;
    corvanthel::testing::LocalServiceSet& set = installed.set;
    // A client trusting what the commands' clients trust, for the floor's round trips.
    std::optional<HttpClient> plain;
    PendingState state;
    app::testing::RecordingHost host;
    Dispatcher dispatcher{app::testing::refresh_bindings(installed.sources), state, host};
    std::size_t keys = 0;
    bool ready = false;
};

// Ended by main, before the process's statics.
std::optional<World>& world_slot() {
    static std::optional<World> slot;
    return slot;
}

World& world() {
    auto& slot = world_slot();
    if (!slot) {
        slot.emplace();
    }
    return *slot;
}

void time_refresh(benchmark::State& state) {
    World& w = world();
    if (!w.ready) {
        state.SkipWithError(
            w.installed.failure.value_or("the installation could not be linked").c_str());
        return;
    }
    if (!w.hold_keys(static_cast<std::size_t>(state.range(0)))) {
        state.SkipWithError("the portable keys could not be made");
        return;
    }
    Ms spent{};
    std::size_t service = 0;
    std::size_t required = 0;
    std::size_t hub = 0;
    std::size_t remote_required = 0;
    std::vector<std::string> last;
    std::vector<std::string> last_remote;
    w.floor_service = {};
    w.floor_whole = {};
    for (auto _ : state) {
        const auto service_before = w.operation_count();
        const auto start = Clock::now();
        Refresh ran = w.refresh();
        const Ms took = Clock::now() - start;
        w.name_remote(ran);
        last = w.operations_since(service_before);
        last_remote = ran.remote;
        service += last.size();
        required += ran.required();
        remote_required += ran.remote_required();
        hub += ran.remote.size();
        if (!w.floor(ran)) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        spent += took;
    }
    const auto runs =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["floor_ms"] = w.floor_whole.count() / runs;
    state.counters["floor_service_ms"] = w.floor_service.count() / runs;
    state.counters["x_floor"] = spent / w.floor_whole;
    // The refresh against its required account-service requests alone, one verified round trip
    // each.
    state.counters["x_service_floor"] = spent / w.floor_service;
    state.counters["account_service_requests"] = static_cast<double>(service) / runs;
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
    auto& sources = *world().installed.sources;
    sources.share_reads = false;
    time_refresh(state);
    sources.share_reads = true;
}

// Both rows: 1, 10 and 100 portable keys, 20 refreshes each.
void refresh_rows(benchmark::internal::Benchmark* rows) {
    rows->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
}

BENCHMARK(BM_PageRefreshUnshared)->Apply(refresh_rows);
BENCHMARK(BM_PageRefresh)->Apply(refresh_rows);

} // namespace

int main(int argc, char** argv) {
    return corvanthel::app::bench::run_installed_benchmarks(argc, argv,
                                                            [] { world_slot().reset(); });
}
