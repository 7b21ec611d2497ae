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
//
// The pairing rows time the installed application's presses as the target of a pairing with
// another computer (a home of its own against services of its own, as the source): "Approve
// with OS presence", the exchange's listing of its approval folder for the pairing and "Prepare
// inactive replica", on homes with 0, 10 and 30 whole pairings of the same two computers behind
// them. Each iteration puts both computers' journals and folders back as they stood after those
// pairings, then runs a new pairing up to the press, outside its time. Beside the floor, each
// row with earlier pairings shows the same press on homes with none (`none_ms`, from the row
// with none of the same run, or measured in the row when that one was left out) and its ratio
// to it (`x_none`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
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

namespace fs = std::filesystem;

using Call = std::function<CommandOutcome(std::string, Value)>;
using Done = std::expected<void, std::string>;

// What a step answered, or which step failed and why.
std::expected<Value, std::string> answered(std::string_view step, CommandOutcome outcome) {
    if (!outcome) {
        return std::unexpected(std::string(step) + ": " + outcome.error());
    }
    return std::move(*outcome);
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The file at `path` copied into `folder`, as a user carries it; its name.
std::expected<std::string, std::string> carry(const Value& path, const Value& folder) {
    if (!path.is_string() || !folder.is_string()) {
        return std::unexpected(std::string("carry: no path or folder"));
    }
    const fs::path from(path.get<std::string>());
    const fs::path into = fs::path(folder.get<std::string>()) / from.filename();
    std::error_code failed;
    fs::copy_file(from, into, failed);
    fs::permissions(into, fs::perms::owner_read | fs::perms::owner_write, failed);
    if (failed) {
        return std::unexpected("carry: " + failed.message());
    }
    return from.filename().string();
}

// The replica journals and folders of a home.
fs::path replica_root(const fs::path& home) {
    return home / "Library/Application Support/Corvanthel/Broker" /
           std::string(replica_root_folder_name);
}

// One computer of a pairing: how its commands are sent, its account and role.
struct Computer {
    Call call;
    std::string account;
    std::string role;

    CommandOutcome pairing(Value request) const {
        return call("native_replica_pairing",
                    {{"request", std::move(request)}, {"expectedDeviceAccountId", account}});
    }
    CommandOutcome approval(Value request) const {
        return call("native_replica_approval",
                    {{"request", std::move(request)}, {"expectedDeviceAccountId", account}});
    }
    CommandOutcome exchange(Value request) const {
        return call("native_replica_exchange",
                    {{"request", std::move(request)}, {"expectedDeviceAccountId", account}});
    }
};

// The target's presses the pairing rows time.
enum class Press { Approve, Listing, Prepare };

// One pairing in flight, on each side: its pairing and ceremony, and the other side's approval
// carried into its folder with the digest its preview showed.
struct Side {
    Value peer;
    Value ceremony;
    std::string carried;
    Value preview_digest;

    [[nodiscard]] Value request(std::string action, const std::string& role) const {
        return {{"action", std::move(action)},
                {"scope", scope(role)},
                {"peer", {{"peerConsentId", peer}}},
                {"localCeremony", ceremony}};
    }
};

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
        bind_replica_approval(made, operation_sources());
        bind_replica_exchange(made, operation_sources());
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

    // The other computer, made on first use: a home of its own against services of its own.
    struct Source {
        explicit Source(corvanthel::testing::EnvGuard& env)
            : home(set, env, "desktop-instance-source") {}
        corvanthel::testing::LocalServiceSet set{
            corvanthel::testing::ServedNames{"auth-b.corvanthel.test", "hub-b.corvanthel.test"},
            "rt-source"};
        app::testing::ReplicaHome home;
    };

    [[nodiscard]] Computer target() {
        return {[this](std::string name, Value arguments) {
                    return call(std::move(name), std::move(arguments));
                },
                account_id, "target"};
    }
    [[nodiscard]] Computer source_computer() {
        return {[this](std::string name, Value arguments) {
                    return source->home.call(std::move(name), std::move(arguments));
                },
                "dacc_1", "source"};
    }

    // The source linked with its journals made, and both computers' journals and folders kept
    // as they stand before any pairing.
    Done pairing_ready() {
        if (source) {
            return source_failure ? Done(std::unexpected(*source_failure)) : Done();
        }
        source.emplace(installed.env);
        installed.hosts.set(test_hosts_variable, set.services().test_hosts() + "," +
                                                     source->set.services().test_hosts());
        source->home.link();
        if (!source->home.session) {
            source_failure = "the source could not be linked";
            return std::unexpected(*source_failure);
        }
        if (auto made = answered(
                "the source's journals",
                source->home.call("initialize_native_replica_journals",
                                  {{"confirmation", std::string(replica_initialize_phrase)}}));
            !made) {
            source_failure = made.error();
            return std::unexpected(*source_failure);
        }
        for (Computer side : {target(), source_computer()}) {
            if (auto folder =
                    answered("pairing folder", side.pairing({{"action", "prepare_files"}}));
                !folder) {
                source_failure = folder.error();
                return std::unexpected(*source_failure);
            }
        }
        return keep(0);
    }

    // Both computers' journals and folders, as they stand, as those after `earlier` pairings.
    Done keep(int earlier) {
        std::error_code failed;
        const fs::path into = snapshots.path() / std::to_string(earlier);
        fs::create_directories(into, failed);
        fs::copy(replica_root(home.home.path()), into / "target", fs::copy_options::recursive,
                 failed);
        fs::copy(replica_root(source->home.home.path()), into / "source",
                 fs::copy_options::recursive, failed);
        if (failed) {
            return std::unexpected("keeping the journals: " + failed.message());
        }
        kept.insert(earlier);
        return {};
    }

    Done put_back(int earlier) {
        const fs::path from = snapshots.path() / std::to_string(earlier);
        std::error_code failed;
        for (const auto& [home_path, name] : {std::pair{home.home.path(), "target"},
                                              std::pair{source->home.home.path(), "source"}}) {
            const fs::path root = replica_root(home_path);
            fs::remove_all(root, failed);
            fs::copy(from / name, root, fs::copy_options::recursive, failed);
        }
        if (failed) {
            return std::unexpected("putting the journals back: " + failed.message());
        }
        return {};
    }

    // Both computers as after `earlier` whole pairings: made once from the nearest fewer kept,
    // put back at every use.
    Done homes_with(int earlier) {
        if (auto ready = pairing_ready(); !ready) {
            return ready;
        }
        if (!kept.contains(earlier)) {
            int from = 0;
            for (int k : kept) {
                if (k < earlier) {
                    from = k;
                }
            }
            if (auto back = put_back(from); !back) {
                return back;
            }
            for (int k = from; k < earlier; ++k) {
                if (auto whole = whole_pairing(); !whole) {
                    return std::unexpected("earlier pairing " + std::to_string(k + 1) + ": " +
                                           whole.error());
                }
            }
            if (auto made = keep(earlier); !made) {
                return made;
            }
        }
        return put_back(earlier);
    }

    // `from`'s candidate exported by `request`, carried into `to`'s pairing folder and
    // previewed there: the name it was carried under and its preview.
    static std::expected<std::pair<std::string, Value>, std::string>
    hand_candidate(std::string_view from_role, const Computer& from, Value request,
                   const Computer& to) {
        const std::string step(from_role);
        auto exported = answered(step + " export", from.pairing(std::move(request)));
        auto folder = answered(step + "'s peer folder", to.pairing({{"action", "prepare_files"}}));
        if (!exported || !folder) {
            return std::unexpected(!exported ? exported.error() : folder.error());
        }
        auto carried = carry((*exported)["path"], (*folder)["directory"]);
        if (!carried) {
            return std::unexpected(carried.error());
        }
        auto shown = answered(step + "'s candidate previewed",
                              to.pairing({{"action", "preview_file"}, {"fileName", *carried}}));
        if (!shown) {
            return std::unexpected(shown.error());
        }
        return std::pair{*carried, (*shown)["preview"]};
    }

    // The target starts a pairing, the source joins it, each carrying its candidate to the
    // other, and both confirm the fingerprint they compared.
    Done pair(Side& target_side, Side& source_side) {
        Computer t = target();
        Computer s = source_computer();
        auto begun = answered("begin_target",
                              t.pairing({{"action", "begin_target"},
                                         {"runtimeFamilyId", "evm"},
                                         {"runtimeNetworkLaneId", "mainnet"},
                                         {"stores", Value::array({"profiles"})},
                                         {"replicaExpiresAt", unix_now() + 86'400},
                                         {"confirmation", std::string(pairing_begin_phrase)}}));
        if (!begun) {
            return std::unexpected(begun.error());
        }
        const Value handle = (*begun)["candidate"]["handle"];
        auto to_source = hand_candidate(
            "target", t, {{"action", "export"}, {"scope", scope("target")}, {"handle", handle}}, s);
        if (!to_source) {
            return std::unexpected(to_source.error());
        }
        auto joined = answered("join_target",
                               s.pairing({{"action", "join_target"},
                                          {"fileName", to_source->first},
                                          {"candidateDigest", to_source->second["candidateDigest"]},
                                          {"confirmation", std::string(pairing_join_phrase)}}));
        if (!joined) {
            return std::unexpected(joined.error());
        }
        const Value review = (*joined)["review"];
        auto to_target = hand_candidate(
            "source", s,
            {{"action", "export"}, {"scope", scope("source")}, {"handle", review["handle"]}}, t);
        if (!to_target) {
            return std::unexpected(to_target.error());
        }
        auto imported = answered(
            "import", t.pairing({{"action", "import"},
                                 {"scope", scope("target")},
                                 {"handle", handle},
                                 {"fileName", to_target->first},
                                 {"candidateDigest", to_target->second["candidateDigest"]}}));
        if (!imported) {
            return std::unexpected(imported.error());
        }
        const Value fingerprint = review["fingerprint"];
        for (auto [side, computer, own] :
             {std::tuple{&target_side, t, handle}, std::tuple{&source_side, s, review["handle"]}}) {
            auto confirmed =
                answered("confirm", computer.pairing({{"action", "confirm"},
                                                      {"scope", scope(computer.role)},
                                                      {"handle", own},
                                                      {"displayedFingerprint", fingerprint},
                                                      {"independentlyCompared", fingerprint}}));
            if (!confirmed) {
                return std::unexpected(confirmed.error());
            }
            side->peer = own;
        }
        return {};
    }

    // The side's ceremony issued at its hub.
    static Done issue(const Computer& computer, Side& side) {
        auto review =
            answered("issue", computer.approval({{"action", "issue"},
                                                 {"scope", scope(computer.role)},
                                                 {"peer", {{"peerConsentId", side.peer}}}}));
        if (!review) {
            return std::unexpected(review.error());
        }
        side.ceremony = (*review)["review"]["ceremony"];
        return {};
    }

    static CommandOutcome approve(const Computer& computer, const Side& side) {
        Value request{{"action", "approve"},
                      {"scope", scope(computer.role)},
                      {"peer", {{"peerConsentId", side.peer}}},
                      {"ceremony", side.ceremony},
                      {"displayedReviewDigest", side.ceremony["reviewDigest"]},
                      {"confirmation", std::string(approval_confirm_phrase)}};
        return computer.approval(std::move(request));
    }

    // `from`'s approval written into its folder as the exchange does when it opens, and carried
    // into `to`'s folder.
    static Done carry_approval(const Computer& from, const Side& from_side, const Computer& to,
                               Side& to_side) {
        auto own =
            answered("approval folder",
                     from.exchange({{"action", "prepare_files"}, {"scope", scope(from.role)}}));
        auto other =
            answered("approval folder",
                     to.exchange({{"action", "prepare_files"}, {"scope", scope(to.role)}}));
        if (!own || !other) {
            return std::unexpected(!own ? own.error() : other.error());
        }
        auto exported = answered("export_approval",
                                 from.exchange(from_side.request("export_approval", from.role)));
        if (!exported) {
            return std::unexpected(exported.error());
        }
        auto carried = carry((*exported)["path"], (*other)["directory"]);
        if (!carried) {
            return std::unexpected(carried.error());
        }
        to_side.carried = *carried;
        return {};
    }

    static CommandOutcome listing(const Computer& computer, const Side& side) {
        return computer.exchange({{"action", "list_files"},
                                  {"scope", scope(computer.role)},
                                  {"peer", {{"peerConsentId", side.peer}}}});
    }

    static Done preview(const Computer& computer, Side& side) {
        Value request = side.request("preview_peer_approval", computer.role);
        request["fileName"] = side.carried;
        auto shown = answered("preview_peer_approval", computer.exchange(std::move(request)));
        if (!shown) {
            return std::unexpected(shown.error());
        }
        side.preview_digest = (*shown)["preview"]["previewDigest"];
        return {};
    }

    static CommandOutcome prepare(const Computer& computer, const Side& side) {
        Value request = side.request("prepare", computer.role);
        request["fileName"] = side.carried;
        request["previewDigest"] = side.preview_digest;
        request["confirmation"] = std::string(exchange_prepare_phrase);
        return computer.exchange(std::move(request));
    }

    // The target's pairing up to `press`: both sides approved and each approval carried to the
    // other before the listing, the source's approval previewed before the preparation.
    Done up_to(Press press) {
        in_flight = {};
        Computer t = target();
        Computer s = source_computer();
        auto& [target_side, source_side] = in_flight;
        if (auto paired = pair(target_side, source_side); !paired) {
            return paired;
        }
        if (auto issued = issue(t, target_side); !issued) {
            return issued;
        }
        if (press == Press::Approve) {
            return {};
        }
        if (auto approved = answered("target approve", approve(t, target_side)); !approved) {
            return std::unexpected(approved.error());
        }
        if (auto issued = issue(s, source_side); !issued) {
            return issued;
        }
        if (auto approved = answered("source approve", approve(s, source_side)); !approved) {
            return std::unexpected(approved.error());
        }
        if (auto carried = carry_approval(t, target_side, s, source_side); !carried) {
            return carried;
        }
        if (auto carried = carry_approval(s, source_side, t, target_side); !carried) {
            return carried;
        }
        if (press == Press::Listing) {
            return {};
        }
        return preview(t, target_side);
    }

    CommandOutcome press(Press which) {
        const Side& side = in_flight.first;
        switch (which) {
        case Press::Approve:
            return approve(target(), side);
        case Press::Listing:
            return listing(target(), side);
        case Press::Prepare:
            return prepare(target(), side);
        }
        return std::unexpected(std::string("no such press"));
    }

    // A pairing to its end: the source prepares with the target's approval, then the target
    // with the source's.
    Done whole_pairing() {
        if (auto ready = up_to(Press::Prepare); !ready) {
            return ready;
        }
        Computer s = source_computer();
        if (auto shown = preview(s, in_flight.second); !shown) {
            return shown;
        }
        if (auto prepared = answered("source prepare", prepare(s, in_flight.second)); !prepared) {
            return std::unexpected(prepared.error());
        }
        if (auto prepared = answered("target prepare", press(Press::Prepare)); !prepared) {
            return std::unexpected(prepared.error());
        }
        return {};
    }

    // A new pairing up to the target's press, on homes with `earlier` pairings behind them.
    Done ready_for(Press which, int earlier) {
        if (auto homes = homes_with(earlier); !homes) {
            return homes;
        }
        return up_to(which);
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

    std::optional<Source> source;
    std::optional<std::string> source_failure;
    corvanthel::testing::TempDir snapshots;
    std::set<int> kept;
    std::pair<Side, Side> in_flight; // target, source
    // Each press's time on homes with no earlier pairing, once its row has run.
    std::map<Press, Ms> none;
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

// The command's mean time, with the floor's counters; `before` runs ahead of each iteration,
// outside its time.
template <class Command>
std::optional<Ms> time_against_floor(benchmark::State& state, Command command,
                                     const std::function<Done(World&)>& before = {}) {
    World& w = world();
    if (!w.operation) {
        state.SkipWithError(
            w.installed.failure.value_or("the installation could not be linked").c_str());
        return std::nullopt;
    }
    Ms spent{};
    Ms floor{};
    std::size_t hub = 0;
    std::size_t service = 0;
    std::size_t required = 0;
    w.floor_service = {};
    for (auto _ : state) {
        if (before) {
            if (auto ready = before(w); !ready) {
                state.SkipWithError(("the setting up failed: " + ready.error()).c_str());
                return std::nullopt;
            }
        }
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
            return std::nullopt;
        }
        if (!floored) {
            state.SkipWithError(("the floor could not be measured: " + w.floor_failure).c_str());
            return std::nullopt;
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
    return spent / runs;
}

// The press's mean time on homes with no earlier pairing, `runs` times.
std::expected<Ms, std::string> none_earlier(World& w, Press which, benchmark::IterationCount runs) {
    Ms spent{};
    for (benchmark::IterationCount i = 0; i < runs; ++i) {
        if (auto ready = w.ready_for(which, 0); !ready) {
            return std::unexpected(ready.error());
        }
        const auto start = Clock::now();
        if (auto ran = w.press(which); !ran) {
            return std::unexpected("the press failed: " + ran.error());
        }
        spent += Clock::now() - start;
    }
    return spent / static_cast<double>(std::max<benchmark::IterationCount>(runs, 1));
}

// The target's press on homes with `state.range(0)` earlier pairings, beside the same press on
// homes with none.
void time_press(benchmark::State& state, Press which) {
    const int earlier = static_cast<int>(state.range(0));
    auto mean = time_against_floor(
        state, [which](World& w) { return w.press(which); },
        [earlier, which](World& w) { return w.ready_for(which, earlier); });
    if (!mean) {
        return;
    }
    World& w = world();
    if (earlier == 0) {
        w.none[which] = *mean;
        return;
    }
    if (!w.none.contains(which)) {
        // Its row with none was left out of this run.
        auto none = none_earlier(w, which, state.iterations());
        if (!none) {
            state.SkipWithError(("the press with none earlier: " + none.error()).c_str());
            return;
        }
        w.none[which] = *none;
    }
    state.counters["none_ms"] = w.none[which].count();
    state.counters["x_none"] = *mean / w.none[which];
}

void BM_ReplicaTargetApprove(benchmark::State& state) {
    time_press(state, Press::Approve);
}

void BM_ReplicaExchangeListing(benchmark::State& state) {
    time_press(state, Press::Listing);
}

void BM_ReplicaExchangePrepare(benchmark::State& state) {
    time_press(state, Press::Prepare);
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
// Each iteration of these runs a pairing of its own up to the press, on homes with 0, 10 and 30
// earlier pairings.
void after_earlier_pairings(benchmark::internal::Benchmark* rows) {
    rows->Arg(0)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
}
BENCHMARK(BM_ReplicaTargetApprove)->Apply(after_earlier_pairings);
BENCHMARK(BM_ReplicaExchangeListing)->Apply(after_earlier_pairings);
BENCHMARK(BM_ReplicaExchangePrepare)->Apply(after_earlier_pairings);

} // namespace

int main(int argc, char** argv) {
    return corvanthel::app::bench::run_installed_benchmarks(argc, argv,
                                                            [] { world_slot().reset(); });
}
