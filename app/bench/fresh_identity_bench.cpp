// Starting fresh through the real dispatcher of an installation the newcomer's road made a ready
// host, against the local services and the account service itself; each run starts fresh from
// the account the run before switched to. Beside each run, measured in the same iteration and
// outside its time, its floor: the admission work a new account pays (a proof of work over a
// scope of its own), one helper `describe` of the host key, one approver run per approval the
// run asked for, and one verified hub request per hub request it sent. Each row shows the floor
// (milliseconds) and its four parts, the ratio to it and what one run cost: helper runs for host
// keys (reads and creations, then signatures), approver runs (the account service's presence key
// included), account-service requests, hub requests and auth-host requests.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "corvanthel/gateway_enrollment/device_native.hpp"
#include "corvanthel/platform/presence_prompt.hpp"
#include "fresh_identity_home_fixture.hpp"

namespace {

using namespace corvanthel;
using namespace corvanthel::app;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

struct World {
    World() { failure = home.walk_to_ready_host(); }

    // The floor's parts, added up over the runs.
    struct Floor {
        Ms admission{};
        Ms describe{};
        Ms approvals{};
        Ms hub{};
        [[nodiscard]] Ms total() const { return admission + describe + approvals + hub; }
    };

    // The floor of a run that asked for `approvals` and sent `hub_requests`.
    bool floor(std::size_t approvals, std::size_t hub_requests, Floor& spent) {
        home.install.enter(home.env);
        auto current = linked_session(*home.sources);
        if (!current) {
            return false;
        }
        // A scope of its own, as a new app instance's.
        auto instance = random_fresh_identity_id("freshapp_");
        if (!instance) {
            return false;
        }
        const DeviceNativeScope scope{current->platform, current->application_id,
                                      current->signer_identity, *instance, "p256:x963:floor-scope"};
        auto start = Clock::now();
        if (!device_native_desktop_admission_work(scope)) {
            return false;
        }
        spent.admission += Clock::now() - start;
        start = Clock::now();
        if (!signing_host::protected_signer(home.install.sources(), *current, false)) {
            return false;
        }
        spent.describe += Clock::now() - start;
        const auto approver = platform::make_approver_prompt(home.home.path() / "approver");
        start = Clock::now();
        for (std::size_t i = 0; i < approvals; ++i) {
            if (approver->ask("floor") != platform::PresenceAnswer::Approved) {
                return false;
            }
        }
        spent.approvals += Clock::now() - start;
        auto client = client_for_session(*home.sources, *current);
        if (!client) {
            return false;
        }
        start = Clock::now();
        for (std::size_t i = 0; i < hub_requests; ++i) {
            if (!client->native_host_state()) {
                return false;
            }
        }
        spent.hub += Clock::now() - start;
        return true;
    }

    app::testing::FreshIdentityHome home;
    std::optional<std::string> failure;
};

World& world() {
    static World made;
    return made;
}

void BM_BeginFreshIdentity(benchmark::State& state) {
    World& w = world();
    if (w.failure) {
        state.SkipWithError(w.failure->c_str());
        return;
    }
    Ms spent{};
    World::Floor floor;
    app::testing::FreshIdentityHome::Costs total;
    for (auto _ : state) {
        const auto before = w.home.counted();
        const auto start = Clock::now();
        auto outcome = w.home.begin_fresh_identity();
        const Ms took = Clock::now() - start;
        const auto after = w.home.counted();
        if (!outcome) {
            state.SkipWithError(outcome.error().c_str());
            return;
        }
        const std::size_t approvals = after.prompts - before.prompts;
        const std::size_t hub = after.hub_requests - before.hub_requests;
        total.key_reads += after.key_reads - before.key_reads;
        total.key_signatures += after.key_signatures - before.key_signatures;
        total.prompts += approvals;
        total.service_requests += after.service_requests - before.service_requests;
        total.hub_requests += hub;
        total.auth_requests += after.auth_requests - before.auth_requests;
        if (!w.floor(approvals, hub, floor)) {
            state.SkipWithError("the floor could not be measured");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        spent += took;
    }
    const auto runs =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    const auto per_run = [runs](std::size_t n) { return static_cast<double>(n) / runs; };
    state.counters["floor_ms"] = floor.total().count() / runs;
    state.counters["x_floor"] = spent / floor.total();
    state.counters["admission_ms"] = floor.admission.count() / runs;
    state.counters["describe_ms"] = floor.describe.count() / runs;
    state.counters["approvals_ms"] = floor.approvals.count() / runs;
    state.counters["hub_ms"] = floor.hub.count() / runs;
    state.counters["key_helper_reads"] = per_run(total.key_reads);
    state.counters["key_helper_signatures"] = per_run(total.key_signatures);
    state.counters["approver_runs"] = per_run(total.prompts);
    state.counters["account_service_requests"] = per_run(total.service_requests);
    state.counters["hub_requests"] = per_run(total.hub_requests);
    state.counters["auth_requests"] = per_run(total.auth_requests);
}

BENCHMARK(BM_BeginFreshIdentity)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

} // namespace
