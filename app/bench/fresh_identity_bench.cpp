// Starting fresh as a user waits for it: this benchmark runs as the application in a signed copy
// of the bundle (installed_bundle.hpp) and sends each command through the real dispatcher over
// the installed application's own sources: its session sources (the account service's
// installation check before each connection and the installed service behind it, the signed
// network profile, the installation's authority binding) and its signer sources (the broker
// evidence for the running executable, the custody record provisioned from it, the signing
// helper in the bundle). The newcomer's road made the installation a ready host against the
// local services; each run starts fresh from the account the run before switched to. Beside each
// run, measured in the same iteration and outside its time, its floor: the admission work a new
// account pays (a proof of work over a scope of its own), one helper `describe` of the host key,
// one approver run per approval the run asked for, and one verified hub request per hub request
// it sent. Each row shows the floor (milliseconds) and its four parts, the ratio to it and what
// one run cost: helper runs for host keys (reads and creations, then signatures), approver runs
// (the account service's presence key included), account-service requests, hub requests and
// auth-host requests.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "commands/fresh_identity/fresh_identity_commands.hpp"
#include "commands/session/presence_commands.hpp"
#include "corvanthel/gateway_enrollment/device_native.hpp"
#include "corvanthel/platform/presence_prompt.hpp"
#include "fresh_identity_home_fixture.hpp"
#include "installed_home.hpp"

namespace {

using namespace corvanthel;
using namespace corvanthel::app;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using Costs = app::testing::FreshIdentityHome::Costs;

struct World {
    World() {
        failure = walk_to_ready_host();
        bench::InstalledHome::settle();
    }

    // The newcomer's road up to a ready host: the link, local approval, the host. The first
    // failure, or nothing.
    std::optional<std::string> walk_to_ready_host() {
        if (installed.failure) {
            return installed.failure;
        }
        for (const char* command : {"start_device_native_account", "enroll_lantrove_host_presence",
                                    "activate_first_native_lantrove_host"}) {
            if (auto done = call(command); !done) {
                return std::string(command) + ": " + done.error();
            }
        }
        return std::nullopt;
    }

    // The installed signer sources, every key read through the helper counted (a creation
    // shows as its prompt).
    [[nodiscard]] HostCommandSources host_sources() const {
        auto host = installed_host_command_sources(installed.sources);
        host.read_signer = [signer = host.signer,
                            counted = key_helper_runs](const DesktopLinkedSession& session) {
            ++*counted;
            return signing_host::protected_signer(signer, session, false);
        };
        return host;
    }

    CommandBindings bound() const {
        CommandBindings made;
        bind_session_commands(made, installed.sources);
        bind_presence_commands(made, installed.sources);
        bind_host_commands(made, host_sources());
        bind_fresh_identity_commands(made, {.session = installed.sources,
                                            .host = host_sources(),
                                            .now = [] { return current_instant(); }});
        return made;
    }

    CommandOutcome call(std::string name, json::Value arguments = json::Value::object()) {
        installed.home.enter();
        return app::testing::dispatch_and_wait(dispatcher, std::move(name), std::move(arguments));
    }

    CommandOutcome begin_fresh_identity() {
        return call("begin_fresh_identity",
                    {{"confirmation", std::string(fresh_identity_confirmation)}});
    }

    // What has been spent so far; a call costs the difference.
    [[nodiscard]] Costs counted() {
        Costs now;
        now.key_reads = key_helper_runs->load();
        const auto prompts = installed.home.install.prompts();
        now.prompts = prompts.size();
        // A creation is counted as a read; the presence key signs to enroll and to assert.
        for (const std::string_view prompt : prompts) {
            if (prompt == app::testing::creation_prompt) {
                ++now.key_reads;
            }
            if (prompt != app::testing::creation_prompt &&
                prompt != app::testing::presence_enrollment_prompt &&
                prompt != app::testing::presence_assertion_prompt) {
                ++now.key_signatures;
            }
        }
        now.service_requests = installed.account_service_requests();
        auto& services = installed.set.services();
        now.hub_requests = services.hub_server().requests().size();
        now.auth_requests = services.auth_server().requests().size();
        return now;
    }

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
        installed.home.enter();
        auto current = linked_session(*installed.sources);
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
        if (!signing_host::protected_signer(host_sources().signer, *current, false)) {
            return false;
        }
        spent.describe += Clock::now() - start;
        const auto approver =
            platform::make_approver_prompt(installed.home.home.path() / "approver");
        start = Clock::now();
        for (std::size_t i = 0; i < approvals; ++i) {
            if (approver->ask("floor") != platform::PresenceAnswer::Approved) {
                return false;
            }
        }
        spent.approvals += Clock::now() - start;
        auto client = client_for_session(*installed.sources, *current);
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

    bench::InstalledHome installed;
    std::shared_ptr<std::atomic<std::size_t>> key_helper_runs =
        std::make_shared<std::atomic<std::size_t>>(0);
    PendingState state;
    app::testing::RecordingHost host;
    CommandBindings bindings = bound();
    Dispatcher dispatcher{bindings, state, host};
    std::optional<std::string> failure;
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

void BM_BeginFreshIdentity(benchmark::State& state) {
    World& w = world();
    if (w.failure) {
        state.SkipWithError(w.failure->c_str());
        return;
    }
    Ms spent{};
    World::Floor floor;
    Costs total;
    for (auto _ : state) {
        const auto before = w.counted();
        const auto start = Clock::now();
        auto outcome = w.begin_fresh_identity();
        const Ms took = Clock::now() - start;
        const auto after = w.counted();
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

int main(int argc, char** argv) {
    return corvanthel::app::bench::run_installed_benchmarks(argc, argv,
                                                            [] { world_slot().reset(); });
}
