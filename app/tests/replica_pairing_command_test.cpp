/*
 * Exercises the pairing command in layers: read_pairing_request turns JSON into a request and
 * judges its shape, validate_pairing_request judges the values against a given instant, and the
 * bound command is then driven through the dispatcher. A request gets as far as the operation
 * context once it has been read, its values have passed and the ceremony lock was free, which the
 * fixture's captures_ counter makes visible. Tables of named cases share one fixed instant, one
 * carrier name and one hex string. The last test changes a process-wide environment variable and
 * clears it again before it ends.
 */
#include "commands/replica_pairing/replica_pairing_command.hpp"

#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replica_command_fixture.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

using json::Value;
using namespace std::chrono_literals;

// The 900 ms matter: expiries come in whole seconds, so the bounds have to hold for an instant
// that lies inside a second and not at its start.
const rfc3339::Instant pairing_now = rfc3339::parse("2026-03-01T12:00:00.900Z")->instant;
// The same instant with its fraction cut off, 2026-03-01T12:00:00Z. The two constants must be
// changed together, because the expiry cases are offsets from this one while the rules are given
// the other.
const std::int64_t pairing_now_seconds = 1'772'366'400;
// A well-formed carrier name is 61 bytes: 5 for the prefix, 32 lower-case hex digits and 24 for
// the suffix. The name cases below vary one of these parts at a time.
const std::string pairing_file = "rpcf_" + std::string(32, 'a') + ".corvanthel-replica.json";
// 64 lower-case hex digits, the form that handles, candidate digests and fingerprints share in
// these requests.
const std::string pairing_hex(64, 'b');
const Value pairing_scope = {
    {"role", "target"}, {"runtimeFamilyId", "evm"}, {"runtimeNetworkLaneId", "mainnet"}};

// Builds a begin_target record that has its full set of keys, so a case can spoil a single value
// and still be readable. The expiry is an integer here, which is why a fractional one has to be
// written over it afterwards.
Value begin_request(Value stores, std::int64_t expires,
                    std::string phrase = std::string(pairing_begin_phrase)) {
    return {{"action", "begin_target"},          {"runtimeFamilyId", "evm"},
            {"runtimeNetworkLaneId", "mainnet"}, {"stores", std::move(stores)},
            {"replicaExpiresAt", expires},       {"confirmation", std::move(phrase)}};
}

// Reading is about shape: a known action in its exact case, that action's keys and no others, and
// values of the right type. Whether a value makes sense is left to the validation tests, so an
// expiry of 1 is readable here.
TEST(PairingRequestReader, TakesExactlyTheActionsKeysInEitherForm) {
    struct Case {
        std::string name;
        Value value;
        bool readable;
    };
    const std::vector<Case> cases{
        {"no keys", {{"action", "list_files"}}, true},
        {"an extra key", {{"action", "list_files"}, {"scope", pairing_scope}}, false},
        {"array form", Value::array({"list_files"}), true},
        {"array form with a value too many", Value::array({"list_files", 1}), false},
        {"unknown action", {{"action", "pair"}}, false},
        {"action of another case", {{"action", "LIST_FILES"}}, false},
        {"no action", {{"fileName", pairing_file}}, false},
        {"preview", {{"action", "preview_file"}, {"fileName", pairing_file}}, true},
        {"preview without its file", {{"action", "preview_file"}}, false},
        {"file name as a number", {{"action", "preview_file"}, {"fileName", 7}}, false},
        {"begin", begin_request(Value::array({"profiles"}), 1), true},
        {"begin with a fractional expiry",
         begin_request(Value::array({"profiles"}), 1) /*set below*/, false},
        {"confirm in array form",
         Value::array({"confirm", pairing_scope, pairing_hex, pairing_hex, pairing_hex}), true},
        {"scope with an unknown key",
         {{"action", "list"},
          {"scope",
           {{"role", "target"},
            {"runtimeFamilyId", "evm"},
            {"runtimeNetworkLaneId", "mainnet"},
            {"extra", 1}}}},
         false},
        {"scope in array form",
         {{"action", "list"}, {"scope", Value::array({"source", "evm", "mainnet"})}},
         true},
        {"not a record", "list_files", false},
    };
    // Each case is copied because the table is const and one entry still has to be altered.
    for (auto c : cases) {
        if (c.name == "begin with a fractional expiry") {
            // 1.5 is a valid JSON number but no whole second, so the reader has to refuse it and
            // not cut it down to 1.
            c.value["replicaExpiresAt"] = 1.5;
        }
        EXPECT_EQ(read_pairing_request(c.value).has_value(), c.readable) << c.name;
    }
    // The array form has no key names, so the position decides: action, scope, handle, displayed
    // fingerprint, compared fingerprint. "x" and "y" are neither hex nor equal, yet reading takes
    // them, since those rules belong to validation.
    const auto confirm =
        read_pairing_request(Value::array({"confirm", pairing_scope, pairing_hex, "x", "y"}))
            .value();
    EXPECT_EQ(confirm.action, PairingAction::Confirm);
    EXPECT_EQ(confirm.scope.role, "target");
    // Two different values are used so that swapping the last two positions would show.
    EXPECT_EQ(confirm.displayed_fingerprint, "x");
    EXPECT_EQ(confirm.independently_compared, "y");
}

TEST(PairingRequestRules, BeginTargetBounds) {
    const std::int64_t s = pairing_now_seconds;
    // The two stores in ascending order, the one order in which a pair is accepted.
    const Value both = Value::array({"continuity_application_state", "profiles"});
    struct Case {
        std::string name;
        Value request;
        std::string_view refusal; // empty: accepted
    };
    // The accepted window runs from s + 301 to s + 7,776,000, which is 90 times 86,400 seconds;
    // one second outside either end is refused. The largest int64 gets a refusal of its own
    // because it fits no date. Stores must be one or two known names, ascending and without
    // repeats, and the phrase must match byte for byte, so a trailing blank or another action's
    // phrase fails.
    const std::vector<Case> cases{
        {"expiry in the second of the pairing end", begin_request(both, s + 300),
         pairing_request_invalid},
        {"one second later", begin_request(both, s + 301), {}},
        {"ninety days to the second", begin_request(both, s + 7'776'000), {}},
        {"one second more", begin_request(both, s + 7'776'001), pairing_request_invalid},
        {"no date can hold it", begin_request(both, std::numeric_limits<std::int64_t>::max()),
         pairing_expiry_invalid},
        {"profiles alone", begin_request(Value::array({"profiles"}), s + 3600), {}},
        {"application state alone",
         begin_request(Value::array({"continuity_application_state"}), s + 3600),
         {}},
        {"stores descending",
         begin_request(Value::array({"profiles", "continuity_application_state"}), s + 3600),
         pairing_request_invalid},
        {"a store twice", begin_request(Value::array({"profiles", "profiles"}), s + 3600),
         pairing_request_invalid},
        {"no store", begin_request(Value::array(), s + 3600), pairing_request_invalid},
        {"three stores",
         begin_request(Value::array({"continuity_application_state", "profiles", "x"}), s + 3600),
         pairing_request_invalid},
        {"store in another case", begin_request(Value::array({"Profiles"}), s + 3600),
         pairing_request_invalid},
        {"phrase with a trailing blank",
         begin_request(both, s + 3600, std::string(pairing_begin_phrase) + " "),
         pairing_request_invalid},
        {"phrase in lower case", begin_request(both, s + 3600, "start read-only target pairing"),
         pairing_request_invalid},
        {"phrase of another action",
         begin_request(both, s + 3600, std::string(pairing_join_phrase)), pairing_request_invalid},
    };
    for (const auto& c : cases) {
        auto request = read_pairing_request(c.request);
        // Each case has to be readable first; otherwise a refusal by the reader could pass for one
        // by the rules.
        ASSERT_TRUE(request) << c.name;
        auto checked = validate_pairing_request(*request, pairing_now);
        if (c.refusal.empty()) {
            // The streamed text is evaluated only if the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(checked) << c.name << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), c.refusal) << c.name;
        }
    }
}

// Covers the value rules of the other actions. The table records just whether a request is valid,
// so it does not tell which refusal was given.
TEST(PairingRequestRules, NamesDigestsAndFingerprints) {
    const std::string upper = "rpcf_" + std::string(32, 'A') + ".corvanthel-replica.json";
    const std::string short_name = "rpcf_" + std::string(31, 'a') + ".corvanthel-replica.json";
    const std::string long_name = "rpcf_" + std::string(33, 'a') + ".corvanthel-replica.json";
    const std::string other_suffix = "rpcf_" + std::string(32, 'a') + ".corvanthel-replica.jsn";
    std::string one_off = pairing_hex;
    // Differs from pairing_hex in the last digit alone, so a comparison that stops early would
    // take the two for equal.
    one_off.back() = 'c';
    struct Case {
        std::string name;
        Value request;
        bool valid;
    };
    auto preview = [](std::string name) {
        return Value{{"action", "preview_file"}, {"fileName", std::move(name)}};
    };
    auto confirm = [](std::string shown, std::string typed) {
        return Value{{"action", "confirm"},
                     {"scope", pairing_scope},
                     {"handle", pairing_hex},
                     {"displayedFingerprint", std::move(shown)},
                     {"independentlyCompared", std::move(typed)}};
    };
    auto scoped = [](std::string action, Value scope) {
        return Value{{"action", std::move(action)}, {"scope", std::move(scope)}};
    };
    // The path case drops three characters of the carrier name and puts "../" in their place, so
    // it is still 61 bytes long and has to fail on its characters and not on its length. Two equal
    // fingerprints in upper case fail as well: equality does not make up for the wrong digit form.
    // Each confirmed action has its own phrase, so the begin phrase does not open a join.
    const std::vector<Case> cases{
        {"carrier name", preview(pairing_file), true},
        {"upper-case digits", preview(upper), false},
        {"60 bytes", preview(short_name), false},
        {"62 bytes", preview(long_name), false},
        {"another suffix", preview(other_suffix), false},
        {"a path", preview("../" + pairing_file.substr(3)), false},
        {"fingerprints equal", confirm(pairing_hex, pairing_hex), true},
        {"fingerprints one digit apart", confirm(pairing_hex, one_off), false},
        {"fingerprint in upper case", confirm(std::string(64, 'B'), std::string(64, 'B')), false},
        {"list", scoped("list", pairing_scope), true},
        {"list as a mirror",
         scoped(
             "list",
             {{"role", "mirror"}, {"runtimeFamilyId", "evm"}, {"runtimeNetworkLaneId", "mainnet"}}),
         false},
        {"list with a lane that is no identifier",
         scoped("list", {{"role", "source"},
                         {"runtimeFamilyId", "evm"},
                         {"runtimeNetworkLaneId", "main net"}}),
         false},
        {"join",
         {{"action", "join_target"},
          {"fileName", pairing_file},
          {"candidateDigest", pairing_hex},
          {"confirmation", pairing_join_phrase}},
         true},
        {"join with the begin phrase",
         {{"action", "join_target"},
          {"fileName", pairing_file},
          {"candidateDigest", pairing_hex},
          {"confirmation", pairing_begin_phrase}},
         false},
        {"retire",
         {{"action", "retire_expired"},
          {"scope", pairing_scope},
          {"confirmation", pairing_retire_phrase}},
         true},
        {"export of an upper-case handle",
         {{"action", "export"}, {"scope", pairing_scope}, {"handle", std::string(64, 'B')}},
         false},
    };
    for (const auto& c : cases) {
        auto request = read_pairing_request(c.request);
        // As in the table above, a case that could not be read would prove nothing about
        // validation.
        ASSERT_TRUE(request) << c.name;
        EXPECT_EQ(validate_pairing_request(*request, pairing_now).has_value(), c.valid) << c.name;
    }
}

// The command through the dispatcher: malformed requests and refused values
// end before the lock or the operation context is touched.
class PairingCommand : public testing::CountingReplicaCommand {
  protected:
    // Replaces the sources' clock with the fixed instant, so expiries sent through the dispatcher
    // are judged as in the direct tests, whatever the day of the run.
    PairingCommand() {
        bind(bind_replica_pairing_commands,
             [](ReplicaOperationSources& sources) { sources.clock = [] { return pairing_now; }; });
    }
    // The account id is a Value with a usable default, so a test names it just when the id itself
    // is under test.
    CommandOutcome run(Value request, Value expected = "dacct_1") {
        return dispatch("native_replica_pairing",
                        Value{{"request", std::move(request)},
                              {"expectedDeviceAccountId", std::move(expected)}});
    }
};

TEST_F(PairingCommand, AMalformedRequestIsAnArgumentErrorEvenWhileTheLockIsHeld) {
    // Held until the end of the test. The command must answer without waiting for it, or the calls
    // below would never return.
    std::unique_lock held(NATIVE_ACCOUNT_CEREMONY);
    for (const Value& request : {Value{{"action", "list_files"}, {"extra", 1}},
                                 Value::array({"shout"}), Value{{"action", "preview_file"}}}) {
        auto outcome = run(request);
        ASSERT_FALSE(outcome);
        // Only the beginning is compared; the rest is the reader's own explanation and may change
        // freely.
        EXPECT_TRUE(outcome.error().starts_with(
            "invalid args `request` for command `native_replica_pairing`: "))
            << outcome.error();
    }
    // The same call with a readable request now reports the lock, which shows that reading comes
    // first.
    EXPECT_EQ(run(Value{{"action", "list_files"}}).error(), ceremony_running);
    EXPECT_EQ(captures_, 0);
}

TEST_F(PairingCommand, EveryFailureOfTheBodyIsTheOneSentence) {
    // Refused values and account ids never reach the capture...
    for (const auto& [request, expected] : std::vector<std::pair<Value, Value>>{
             {begin_request(Value::array({"profiles"}), pairing_now_seconds + 300), "dacct_1"},
             {Value{{"action", "preview_file"}, {"fileName", "x.json"}}, "dacct_1"},
             {Value{{"action", "list_files"}}, ""},
             {Value{{"action", "list_files"}}, std::string(257, 'd')}}) {
        // The begin request is refused on its expiry, exactly 300 seconds on, and the preview on
        // its file name. The two account ids lie just outside the accepted length of 1 to 256
        // bytes. The page gets one sentence for them all, so it cannot tell the reasons apart.
        EXPECT_EQ(run(request, expected).error(), pairing_failed) << request.dump();
    }
    EXPECT_EQ(captures_, 0);
    // ...an id of 256 bytes does, and its failure is the same sentence.
    EXPECT_EQ(run(Value{{"action", "list_files"}}, std::string(256, 'd')).error(), pairing_failed);
    EXPECT_EQ(captures_, 1);
}

// The second computer scripts/run-local starts beside the first shares its
// actor hub; every action is refused at once with its own sentence, before
// the operation context is captured, and a run apart keeps the one sentence.
TEST_F(PairingCommand, AComputerBesideAnotherIsRefusedBeforeAnythingIsTouched) {
    struct Case {
        const char* beside;
        std::string_view error;
    };
    // Of these values "1" alone marks a second computer; "0" counts the same as the variable being
    // absent.
    for (const auto& c : {Case{"1", pairing_hub_shared}, Case{"0", pairing_failed},
                          Case{nullptr, pairing_failed}}) {
        // A null entry means the variable is absent, which setenv cannot express. The name goes to
        // C functions, so run_beside_variable has to view null-terminated text.
        if (c.beside != nullptr) {
            ::setenv(run_beside_variable.data(), c.beside, 1);
        } else {
            ::unsetenv(run_beside_variable.data());
        }
        // The counter runs on through the cases, so each one is measured from where it began.
        const int before = captures_;
        for (const Value& request :
             {Value{{"action", "prepare_files"}}, Value{{"action", "list_files"}},
              Value{{"action", "list"}, {"scope", pairing_scope}}}) {
            EXPECT_EQ(run(request).error(), c.error) << request.dump();
        }
        // Three requests are sent per case: beside another computer none is captured, otherwise
        // each is captured once and fails there, giving 3.
        EXPECT_EQ(captures_ - before, c.error == pairing_hub_shared ? 0 : 3) << c.beside;
    }
    ::unsetenv(run_beside_variable.data());
}

} // namespace
} // namespace corvanthel::app
