// Replica commands and the contact-point list through the real dispatcher of one linked
// installation against the local services (its hub under a name of its own, as the replica rules
// require) and an account service behind its own socket server and caller verifier
// (verified_service.hpp), each beside its floor measured in the same iteration and outside its
// time: one read of the protected host key through the signing helper, the command's first and
// only one, one verified account-service round trip for each distinct request the command sent
// (what it cannot change it needs to read once), and as many verified requests to the hub as the
// command sent, one after another as the command sends them. Each row shows the floor
// (milliseconds) and its account-service part, the ratio to it, the hub requests and the
// account-service requests of one run and how many of those the floor counted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "replica_homes_fixture.hpp"
#include "verified_service.hpp"

namespace {

using namespace corvanthel;
using namespace corvanthel::app;
using json::Value;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

const std::string selected_account = "dacc_1";

Value scope(std::string role) {
    return {
        {"role", std::move(role)}, {"runtimeFamilyId", "evm"}, {"runtimeNetworkLaneId", "mainnet"}};
}

// One linked home with its replica journals, and the operation context its
// floor's hub requests go through.
struct World {
    World() {
        hosts.set(test_hosts_variable, set.services().test_hosts());
        home.link();
        if (!home.session) {
            return;
        }
        auto made = home.call("initialize_native_replica_journals",
                              {{"confirmation", std::string(replica_initialize_phrase)}});
        if (!made) {
            return;
        }
        front = std::make_shared<bench::SocketService>(home.sources->service,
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
    }

    // One helper read of the key, `service_requests` verified account-service round trips and
    // `hub_requests` verified hub requests.
    bool floor(std::size_t service_requests, std::size_t hub_requests) {
        home.enter();
        if (!signing_host::protected_signer(home.install.sources(), *home.session, false)) {
            return false;
        }
        const auto start = Clock::now();
        for (std::size_t i = 0; i < service_requests; ++i) {
            if (!front->exchange({{"operation", "negotiate"}})) {
                return false;
            }
        }
        floor_service += Clock::now() - start;
        for (std::size_t i = 0; i < hub_requests; ++i) {
            if (!operation->client().native_host_state()) {
                return false;
            }
        }
        return true;
    }

    std::size_t account_service_requests() {
        std::lock_guard lock(home.sources->service->mutex);
        return home.sources->service->operations.size();
    }

    // The distinct account-service requests sent since the count `first`.
    std::size_t distinct_requests_since(std::size_t first) {
        std::lock_guard lock(home.sources->service->mutex);
        const auto& all = home.sources->service->operations;
        return std::set<std::string>(all.begin() + static_cast<long>(std::min(first, all.size())),
                                     all.end())
            .size();
    }

    Ms floor_service{};

    corvanthel::testing::EnvGuard env;
    corvanthel::testing::LocalServiceSet set{
        corvanthel::testing::ServedNames{"auth-a.corvanthel.test", "hub-a.corvanthel.test"}};
    corvanthel::testing::EnvGuard hosts;
    corvanthel::testing::TempDir scratch;
    app::testing::ReplicaHome home{set, env, "desktop-instance-bench"};
    std::shared_ptr<bench::SocketService> front;
    std::optional<ReplicaOperation> operation;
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

template <class Command> void time_against_floor(benchmark::State& state, Command command) {
    World& w = world();
    if (!w.operation) {
        state.SkipWithError("the installation could not be linked");
        return;
    }
    Ms spent{};
    Ms floor{};
    std::size_t hub = 0;
    std::size_t service = 0;
    std::size_t required = 0;
    w.floor_service = {};
    for (auto _ : state) {
        const auto hub_before = w.set.services().hub_server().requests().size();
        const auto service_before = w.account_service_requests();
        const auto start = Clock::now();
        const bool ran = command(w.home);
        const Ms took = Clock::now() - start;
        const auto sent = w.set.services().hub_server().requests().size() - hub_before;
        service += w.account_service_requests() - service_before;
        const auto distinct = w.distinct_requests_since(service_before);
        required += distinct;
        hub += sent;
        const auto floor_start = Clock::now();
        const bool floored = w.floor(distinct, sent);
        floor += Clock::now() - floor_start;
        if (!ran || !floored) {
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
    state.counters["x_floor"] = spent / floor;
    state.counters["hub_requests"] = static_cast<double>(hub) / runs;
    state.counters["account_service_requests"] = static_cast<double>(service) / runs;
    state.counters["required_requests"] = static_cast<double>(required) / runs;
}

void BM_ReplicaPairingFiles(benchmark::State& state) {
    time_against_floor(state, [](app::testing::ReplicaHome& home) {
        return home
            .call("native_replica_pairing", {{"request", Value{{"action", "prepare_files"}}},
                                             {"expectedDeviceAccountId", selected_account}})
            .has_value();
    });
}

void BM_ReplicaPreparationStatus(benchmark::State& state) {
    time_against_floor(state, [](app::testing::ReplicaHome& home) {
        return home.call("native_replica_preparation_status", scope("source")).has_value();
    });
}

// The list the Recovery page reads when it opens.
void BM_ContactPointList(benchmark::State& state) {
    time_against_floor(state, [](app::testing::ReplicaHome& home) {
        return home
            .call("native_public_contact_points", {{"request", Value{{"action", "list"}}},
                                                   {"expectedDeviceAccountId", selected_account}})
            .has_value();
    });
}

BENCHMARK(BM_ReplicaPairingFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_ReplicaPreparationStatus)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);
BENCHMARK(BM_ContactPointList)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

} // namespace

int main(int argc, char** argv) {
    return corvanthel::app::bench::run_benchmarks(argc, argv, [] { world_slot().reset(); });
}
