// Replica commands and the contact-point list as a user waits for them: this benchmark runs as
// the application in a signed copy of the bundle (installed_bundle.hpp) and sends each command
// through the real dispatcher over the installed application's own sources, so every request
// pays what the application's does: the account service's installation check before each
// connection and the installed service behind it, the signed network profile in each ceremony
// check, the installation's authority binding in each local re-check. The installation is linked
// against the local services (its hub under a name of its own, as the replica rules require) and
// keeps its host key in the real signing helper. Beside each command, its floor measured in the
// same iteration and outside its time: one read of the protected host key through the signing
// helper, the command's first and only one, one round trip on the installed service's socket for
// each distinct request the command sent (what it cannot change it needs to read once), and as
// many verified requests to the hub as the command sent, one after another as the command sends
// them. Each row shows the floor (milliseconds) and its account-service part, the ratio to it,
// the hub requests and the account-service requests of one run and how many of those the floor
// counted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "installed_home.hpp"

namespace {

using namespace corvanthel;
using namespace corvanthel::app;
using json::Value;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

Value scope(std::string role) {
    return {
        {"role", std::move(role)}, {"runtimeFamilyId", "evm"}, {"runtimeNetworkLaneId", "mainnet"}};
}

// The installed home with its replica journals, and the operation context its floor's hub
// requests go through.
struct World {
    World() {
        if (!installed.link(dispatcher)) {
            return;
        }
        auto made = call("initialize_native_replica_journals",
                         {{"confirmation", std::string(replica_initialize_phrase)}});
        if (!made) {
            installed.failure = "journals: " + made.error();
            return;
        }
        home.enter();
        auto captured = ReplicaOperation::capture(operation_sources());
        if (!captured) {
            installed.failure = "operation: " + captured.error();
            return;
        }
        operation.emplace(std::move(*captured));
        bench::InstalledHome::settle();
    }

    // The installed application's own.
    [[nodiscard]] ReplicaOperationSources operation_sources() const {
        return installed_replica_operation_sources(sources);
    }

    CommandBindings bound() {
        CommandBindings made;
        bind_session_commands(made, sources);
        bind_replica_pairing_commands(made, operation_sources());
        bind_replica_approval_records(made);
        bind_replica_preparation_status(made, operation_sources());
        bind_contact_point_commands(
            made, replica_contact_point_sources([this] { return operation_sources(); }));
        return made;
    }

    CommandOutcome call(std::string name, json::Value arguments = json::Value::object()) {
        home.enter();
        return app::testing::dispatch_and_wait(dispatcher, std::move(name), std::move(arguments));
    }

    // One helper read of the key, `service_requests` account-service round trips on one
    // connection each to the installed service (without the installation check before them)
    // and `hub_requests` verified hub requests.
    bool floor(std::size_t service_requests, std::size_t hub_requests) {
        home.enter();
        if (!signing_host::protected_signer(installed.signer(), *session, false)) {
            floor_failure = "the helper's read failed";
            return false;
        }
        const auto start = Clock::now();
        for (std::size_t i = 0; i < service_requests; ++i) {
            if (!installed.service_round_trip()) {
                floor_failure = "an account-service round trip failed";
                return false;
            }
        }
        floor_service += Clock::now() - start;
        for (std::size_t i = 0; i < hub_requests; ++i) {
            if (!operation->client().native_host_state()) {
                floor_failure = "a hub request failed";
                return false;
            }
        }
        return true;
    }

    std::size_t account_service_requests() { return installed.account_service_requests(); }

    // The distinct account-service requests sent since the count `first`.
    std::size_t distinct_requests_since(std::size_t first) {
        const auto all = sources->operations();
        return std::set<std::string>(all.begin() + static_cast<long>(std::min(first, all.size())),
                                     all.end())
            .size();
    }

    Ms floor_service{};
    std::string floor_failure;

    bench::InstalledHome installed;
    corvanthel::testing::LocalServiceSet& set = installed.set;
    app::testing::ReplicaHome& home = installed.home;
    std::shared_ptr<bench::InstalledSources>& sources = installed.sources;
    std::optional<DesktopLinkedSession>& session = installed.session;
    std::string& account_id = installed.account_id;
    std::optional<ReplicaOperation> operation;
    PendingState state;
    app::testing::RecordingHost host;
    CommandBindings bindings = bound();
    Dispatcher dispatcher{bindings, state, host};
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
        state.SkipWithError(
            w.installed.failure.value_or("the installation could not be linked").c_str());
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
        const CommandOutcome ran = command(w);
        const Ms took = Clock::now() - start;
        const auto sent = w.set.services().hub_server().requests().size() - hub_before;
        service += w.account_service_requests() - service_before;
        const auto distinct = w.distinct_requests_since(service_before);
        required += distinct;
        hub += sent;
        const auto floor_start = Clock::now();
        const bool floored = w.floor(distinct, sent);
        floor += Clock::now() - floor_start;
        if (!ran) {
            state.SkipWithError(("the command failed: " + ran.error()).c_str());
            return;
        }
        if (!floored) {
            state.SkipWithError(("the floor could not be measured: " + w.floor_failure).c_str());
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
    time_against_floor(state, [](World& home) {
        return home.call("native_replica_pairing", {{"request", Value{{"action", "prepare_files"}}},
                                                    {"expectedDeviceAccountId", home.account_id}});
    });
}

void BM_ReplicaPreparationStatus(benchmark::State& state) {
    time_against_floor(state, [](World& home) {
        return home.call("native_replica_preparation_status", scope("source"));
    });
}

// The list the Recovery page reads when it opens.
void BM_ContactPointList(benchmark::State& state) {
    time_against_floor(state, [](World& home) {
        return home.call(
            "native_public_contact_points",
            {{"request", Value{{"action", "list"}}}, {"expectedDeviceAccountId", home.account_id}});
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
    return corvanthel::app::bench::run_installed_benchmarks(argc, argv,
                                                            [] { world_slot().reset(); });
}
