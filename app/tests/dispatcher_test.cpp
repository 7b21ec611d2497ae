/*
 * Puts named commands through the dispatcher and compares each answer with the exact value or
 * error text expected. A request carries a name, a JSON or bytes payload, the calling window and a
 * reply callback; the callback fulfils a promise, and the test thread waits on its future, because
 * the body may run on a worker. Tests that need a scripted body bind it first and then build a
 * dispatcher of their own from that binding set. The account guard NATIVE_ACCOUNT_CEREMONY is
 * shared by the whole process, so tests that hold it let go at the end of a scope, and some check
 * afterwards that it is free.
 */
#include "dispatch/dispatcher.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/recovery_promotion/recovery_promotion_commands.hpp"
#include "commands/replica_approval/replica_approval_requests.hpp"
#include "commands/replica_pairing/replica_pairing_command.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

using json::Value;
using testing::RecordingHost;

// Gives each test a fresh state, recording host, default bindings and a dispatcher over them.
// Tests that rebind a command build a second dispatcher after the bind, since dispatcher_ was
// constructed before the test body began.
class Dispatch : public ::testing::Test {
  protected:
    // Dispatches and waits for the one reply; nothing when the name is unknown.
    std::optional<CommandOutcome> call(std::string name,
                                       std::variant<Value, std::string> payload = Value::object()) {
        // The promise is shared and the callback holds its own reference, so the callback stays
        // valid even if it outlives this function's frame.
        auto replied = std::make_shared<std::promise<CommandOutcome>>();
        auto answer = replied->get_future();
        const bool handled = dispatcher_.dispatch(
            {std::move(name),
             std::move(payload),
             {"main"},
             [replied](const CommandOutcome& outcome) { replied->set_value(outcome); }});
        // An unknown name is told apart from a failed command here: dispatch returns false and
        // nobody waits on the future, while a known name that fails comes back as an engaged
        // optional holding an error.
        if (!handled) {
            return std::nullopt;
        }
        // ASSERT_EQ cannot stand here, because it returns without a value and this function has a
        // result. A reply later than ten seconds is recorded as a failure, and the get below goes
        // on waiting for it.
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return answer.get();
    }
    // Folds three cases into one string: the outer optional says whether the name was known, the
    // inner expected whether the command succeeded. Both an unknown name and a success give "no
    // error", so a comparison with a real error text fails for either.
    std::string error_of(std::string name, Value arguments) {
        auto outcome = call(std::move(name), std::move(arguments));
        return outcome && !*outcome ? outcome->error() : "no error";
    }

    // Declaration order matters: dispatcher_ is built from the three members above it, so it must
    // stay last. Being last, it is also destroyed first, while the state, host and bindings still
    // exist.
    PendingState state_;
    RecordingHost host_;
    CommandBindings bindings_ = default_command_bindings();
    Dispatcher dispatcher_{bindings_, state_, host_};
};

// The counts below add up to the table size, 19 + 75 + 2 + 17 = 113, so a row added, removed or
// moved to another mode has to be matched by a change here.
TEST(CommandTable, HoldsEachCommandOnceWithItsMode) {
    const auto table = command_table();
    ASSERT_EQ(table.size(), 113u);
    std::map<Mode, int> modes;
    for (const auto& spec : table) {
        ++modes[spec.mode];
        // Compares addresses, not names. If two rows shared a name, the lookup could return only
        // one of them, and the other row would fail this line.
        EXPECT_EQ(find_command(spec.name), &spec);
        // The bounds are inclusive; set_app_badge, with 13 characters, sits exactly on the lower
        // one. A shorter or longer name in the table needs the bound moved.
        EXPECT_GE(spec.name.size(), 13u);
        EXPECT_LE(spec.name.size(), 53u);
        // Both of these modes are expected to carry a task failure text in their row, apart from
        // the one command excepted below. The three names joined with || are expected to carry one
        // whatever their mode is.
        const bool blocking = spec.mode == Mode::Blocking || spec.mode == Mode::Guarded;
        // The approvals run only their signing step guarded, on the blocking pool;
        // begin judges its phrase before it takes the guard.
        EXPECT_EQ(spec.task_failure.has_value(),
                  (blocking && spec.name != "link_existing_actor_account") ||
                      spec.name == "approve_native_web_signin" || spec.name == "decide_approval" ||
                      spec.name == "begin_fresh_identity")
            << spec.name;
    }
    EXPECT_EQ(modes[Mode::Immediate], 19);
    EXPECT_EQ(modes[Mode::Task], 75);
    EXPECT_EQ(modes[Mode::Blocking], 2);
    EXPECT_EQ(modes[Mode::Guarded], 17);
    // refreshOperation is the argument meant: it has to be the last in its row and of the optional
    // kind, which is what lets a caller leave it out.
    EXPECT_EQ(find_command("native_replica_preparation_status")->arguments.back().kind,
              ArgumentKind::OptionalText);
}

TEST(CommandTable, EveryCommandOfTheTableHasABody) {
    const auto unbound = default_command_bindings().unbound();
    // The streamed message is evaluated only when the expectation fails, so front() is reached
    // only when the list has an element.
    EXPECT_TRUE(unbound.empty()) << "first command without a body: " << unbound.front();
}

// A binding set made without a body still answers a known name, in words.
TEST(CommandTable, ACommandLeftWithoutABodySaysSo) {
    PendingState state;
    RecordingHost host;
    // The name is still in the command table, so dispatch accepts the call and returns true. The
    // lack of a body shows up only in the outcome, as an error text.
    const CommandBindings none;
    Dispatcher dispatcher{none, state, host};
    std::promise<CommandOutcome> replied;
    // The callback refers to a promise on this stack frame. That holds because the get below waits
    // for the answer before the frame can end.
    ASSERT_TRUE(dispatcher.dispatch(
        {"pending_native_web_signin", Value::object(), {"main"}, [&](const CommandOutcome& o) {
             replied.set_value(o);
         }}));
    const auto outcome = replied.get_future().get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(
        outcome.error(),
        "The command pending_native_web_signin is not available in this build of Corvanthel.");
}

// Near misses by letter case, surrounding space, a dropped last letter, a trailing newline and the
// empty string must all be unknown. This pins that names are neither trimmed, folded nor matched
// by prefix.
TEST_F(Dispatch, OnlyExactNamesAreCommands) {
    for (const std::string name :
         {"Set_app_badge", "SET_APP_BADGE", "set_app_badge ", " set_app_badge", "set_app_badg",
          "claim_direct_navigatio", "claim_direct_navigation\n", ""}) {
        EXPECT_FALSE(call(name).has_value()) << name;
    }
    // The host's badge is still unset, so none of the misspelt names reached the badge command by
    // another way.
    EXPECT_EQ(host_.badge, std::nullopt);
    EXPECT_EQ(unknown_command_text("nope"), "Unknown command nope.");
}

// Arguments are read in the order of the command's row and reading stops at the first failure,
// whatever else is wrong. In the second case decision is 5, which is not a string, yet the error
// names requestId because that comes first and is absent.
TEST_F(Dispatch, ArgumentsAreReadInDeclaredOrder) {
    const struct {
        std::string command;
        Value arguments;
        std::string error;
    } cases[] = {
        {"decide_approval", Value::object(),
         "invalid args `requestId` for command `decide_approval`: command decide_approval "
         "missing required key requestId"},
        {"decide_approval",
         {{"decision", 5}},
         "invalid args `requestId` for command `decide_approval`: command decide_approval "
         "missing required key requestId"},
        {"decide_approval",
         {{"requestId", 5}, {"decision", "accepted"}},
         "invalid args `requestId` for command `decide_approval`: invalid type: integer `5`, "
         "expected a string"},
        {"decide_approval",
         {{"requestId", nullptr}, {"decision", "accepted"}},
         "invalid args `requestId` for command `decide_approval`: invalid type: null, expected a "
         "string"},
        {"decide_approval",
         {{"requestId", "r"}},
         "invalid args `decision` for command `decide_approval`: command decide_approval missing "
         "required key decision"},
        {"portable_key_export_backup_file",
         {{"keyRefs", Value::array({"a", 1})},
          {"includeSeed", true},
          {"highRiskConfirmed", true},
          {"passphrase", "p"}},
         "invalid args `keyRefs` for command `portable_key_export_backup_file`: invalid type: "
         "integer `1`, expected a string"},
        {"portable_key_export_backup_file",
         {{"keyRefs", Value::array({"a"})},
          {"includeSeed", "yes"},
          {"highRiskConfirmed", true},
          {"passphrase", "p"}},
         "invalid args `includeSeed` for command `portable_key_export_backup_file`: invalid type: "
         "string \"yes\", expected a boolean"},
        {"native_replica_pairing",
         {{"request", "x"}, {"expectedDeviceAccountId", "d"}},
         "invalid args `request` for command `native_replica_pairing`: invalid type: string "
         "\"x\", expected internally tagged enum PairingRequest"},
        {"native_replica_pairing",
         {{"request", nullptr}, {"expectedDeviceAccountId", "d"}},
         "invalid args `request` for command `native_replica_pairing`: invalid type: null, "
         "expected internally tagged enum PairingRequest"},
        {"portable_key_create_device_transfer",
         {{"invitationFrames", Value::array({1})},
          {"comparisonCode", "c"},
          {"keyRefs", Value::array()},
          {"includeSeed", false},
          {"highRiskConfirmed", false}},
         "invalid args `invitationFrames` for command `portable_key_create_device_transfer`: "
         "invalid type: integer `1`, expected struct CarrierFrame"},
        {"native_replica_preparation_status",
         {{"role", "r"},
          {"runtimeFamilyId", "f"},
          {"runtimeNetworkLaneId", "l"},
          {"refreshOperation", 5}},
         "invalid args `refreshOperation` for command `native_replica_preparation_status`: "
         "invalid type: integer `5`, expected a string"},
        // Every reading failure of a record is the argument frame around the
        // reader's words, whatever the form.
        {"portable_key_generate",
         {{"request", Value::array()}},
         "invalid args `request` for command `portable_key_generate`: invalid length 0, "
         "expected struct PortableKeyCreateRequest with 5 elements"},
        {"native_public_contact_points",
         {{"request", nullptr}, {"expectedDeviceAccountId", "d"}},
         "invalid args `request` for command `native_public_contact_points`: invalid type: null, "
         "expected internally tagged enum ContactPointRequest"},
        {"native_replica_approval",
         {{"request", nullptr}, {"expectedDeviceAccountId", "d"}},
         "invalid args `request` for command `native_replica_approval`: invalid type: null, "
         "expected internally tagged enum ApprovalRequest"},
        {"native_replica_exchange",
         {{"request", 3}, {"expectedDeviceAccountId", "d"}},
         "invalid args `request` for command `native_replica_exchange`: invalid type: integer "
         "`3`, expected internally tagged enum ExchangeRequest"},
        {"native_replica_pairing",
         {{"request", {{"action", "list_files"}, {"extra", 1}}}, {"expectedDeviceAccountId", "d"}},
         "invalid args `request` for command `native_replica_pairing`: " +
             read_pairing_request(Value{{"action", "list_files"}, {"extra", 1}}).error().message},
        {"native_replica_reconstruction_review",
         {{"selection", {{"extra", 1}}}},
         "invalid args `selection` for command `native_replica_reconstruction_review`: " +
             read_reconstruction_selection(Value{{"extra", 1}}).error().message},
        // A record in array form passes its reader; an unknown action does not.
        {"native_replica_pairing",
         {{"request", Value::array({"a", 1})}, {"expectedDeviceAccountId", "d"}},
         "invalid args `request` for command `native_replica_pairing`: unknown variant `a`"},
        {"native_replica_pairing",
         {{"request", Value::array({"list_files"})}, {"expectedDeviceAccountId", 2}},
         "invalid args `expectedDeviceAccountId` for command `native_replica_pairing`: invalid "
         "type: integer `2`, expected a string"},
    };
    // The expected texts are compared whole, so a change of wording in the argument frame or in a
    // reader shows up here. The dumped arguments tell which row of the table failed.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.command, c.arguments), c.error) << c.arguments.dump();
    }
    // The explicit std::string selects the bytes alternative of the payload variant instead of a
    // JSON value. Bytes have no keys, so a command that needs one answers with an error naming the
    // key it looked for.
    auto bytes = call("set_app_badge", std::string("\x01\x02"));
    ASSERT_TRUE(bytes && !*bytes);
    EXPECT_EQ(bytes->error(),
              "invalid args `count` for command `set_app_badge`: command set_app_badge expected a "
              "value for key count but the IPC call used a bytes payload");
    // This command declares no arguments, so no key is looked up and a bytes payload does no harm.
    // The null answer is the ordinary one when no navigation is waiting.
    auto no_keys = call("claim_direct_navigation", std::string("\x01"));
    ASSERT_TRUE(no_keys);
    EXPECT_EQ(no_keys->value(), nullptr);
}

// A record argument reaches its feature's reader in either form; the reader's
// refusal is the reason, without the position the reader may name.
TEST_F(Dispatch, RecordArgumentsGoThroughTheirReader) {
    // Both vectors are filled through references from the reader and the body. Each dispatch below
    // waits for its reply before the next starts, so they are not touched by two calls at once.
    std::vector<Value> read;
    std::vector<Value> bodies;
    bindings_.bind_record(
        "PairingRequest", [&](const Value& value) -> std::expected<RecordReading, json::JsonError> {
            read.push_back(value);
            // An array passes with exactly two elements, another value only with a pairing member.
            // So ["p",2] and {"pairing":1} are accepted, while {"other":1} and the number 7 fall
            // through to the error.
            if (value.is_array() ? value.size() == 2 : value.contains("pairing")) {
                // What the reader made of it is what the body is handed.
                return RecordReading::of(Value{{"read", value}});
            }
            // The position at the end of this message is there to be cut: the expected texts below
            // end at the field name.
            return std::unexpected(json::JsonError{"missing field `pairing` at line 1 column 17"});
        });
    bindings_.bind("native_replica_pairing",
                   [&](CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
                       // The body unwraps the "read" member that only the reader adds. Had the raw
                       // argument been handed over instead, this lookup would not find it.
                       bodies.push_back(arguments.record<Value>("request").at("read"));
                       return nullptr;
                   });
    // Built after both binds above, so it starts from the replaced reader and body. The fixture's
    // own dispatcher was constructed before them.
    Dispatcher dispatcher(bindings_, state_, host_);
    // Takes JSON text instead of a built value because one of the calls repeats a member, which a
    // value already built as an object cannot express.
    const auto dispatch = [&](std::string_view text) {
        std::promise<CommandOutcome> replied;
        EXPECT_TRUE(dispatcher.dispatch(
            {"native_replica_pairing", *json::parse(text), {"main"}, [&](const CommandOutcome& o) {
                 replied.set_value(o);
             }}));
        return replied.get_future().get();
    };
    EXPECT_TRUE(dispatch(R"({"request":{"pairing":1},"expectedDeviceAccountId":"d"})"));
    EXPECT_TRUE(dispatch(R"({"request":["p",2],"expectedDeviceAccountId":"d"})"));
    // The last of a repeated member is the one read.
    EXPECT_TRUE(dispatch(R"({"request":{},"expectedDeviceAccountId":"d","request":[1,2]})"));
    EXPECT_EQ(dispatch(R"({"request":{"other":1},"expectedDeviceAccountId":"d"})").error(),
              "invalid args `request` for command `native_replica_pairing`: missing field "
              "`pairing`");
    EXPECT_EQ(dispatch(R"({"request":7,"expectedDeviceAccountId":"d"})").error(),
              "invalid args `request` for command `native_replica_pairing`: missing field "
              "`pairing`");
    // Only the three accepted calls reach the body, in the order they were made. The third holds
    // [1,2] and not {}, which shows the later of the two request members was used.
    EXPECT_EQ(bodies, (std::vector<Value>{Value{{"pairing", 1}}, Value::array({"p", 2}),
                                          Value::array({1, 2})}));
    // One reading per call: three accepted and two refused make five. The call with the repeated
    // member is read once, not once for each occurrence.
    EXPECT_EQ(read.size(), 5u);
}

// An absent key and an explicit null must both reach the body as nullopt, and a string as itself.
// Treating null as a wrong type, as is done for a required text, would break callers that send it.
TEST_F(Dispatch, RefreshOperationIsOptional) {
    std::vector<std::optional<std::string>> seen;
    bindings_.bind("native_replica_preparation_status",
                   [&](CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
                       seen.push_back(arguments.optional_text("refreshOperation"));
                       return Value::array();
                   });
    Dispatcher dispatcher(bindings_, state_, host_);
    const Value scope{{"role", "r"}, {"runtimeFamilyId", "f"}, {"runtimeNetworkLaneId", "l"}};
    // Copies of the base scope, so the three calls differ in this one key and nothing else.
    Value with_null = scope;
    with_null["refreshOperation"] = nullptr;
    Value with_operation = scope;
    with_operation["refreshOperation"] = "op-1";
    // One call at a time, so `seen` is only ever touched by one worker.
    for (const Value& arguments : {scope, with_null, with_operation}) {
        std::promise<CommandOutcome> replied;
        ASSERT_TRUE(dispatcher.dispatch({"native_replica_preparation_status",
                                         arguments,
                                         {"main"},
                                         [&](const CommandOutcome& o) { replied.set_value(o); }}));
        EXPECT_EQ(replied.get_future().get().value(), Value::array());
    }
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "op-1"}));
}

// Two limits are at work. The argument reader accepts what fits in 32 unsigned bits, so 4294967295
// passes it and 4294967296 does not; the command then accepts up to 999 and refuses 1000. The
// error text tells which of the two refused.
TEST_F(Dispatch, BadgeCounts) {
    const struct {
        Value arguments;
        std::optional<std::uint32_t> badge;
        std::string error;
    } cases[] = {
        {{{"count", 0}}, 0, ""},
        {{{"count", 999}}, 999, ""},
        {{{"count", 1000}}, std::nullopt, "desktop badge count exceeds the supported bound"},
        {{{"count", 4294967295u}}, std::nullopt, "desktop badge count exceeds the supported bound"},
        {{{"count", -1}},
         std::nullopt,
         "invalid args `count` for command `set_app_badge`: invalid value: integer `-1`, expected "
         "u32"},
        {{{"count", 1.5}},
         std::nullopt,
         "invalid args `count` for command `set_app_badge`: invalid type: floating point `1.5`, "
         "expected u32"},
        {{{"count", "3"}},
         std::nullopt,
         "invalid args `count` for command `set_app_badge`: invalid type: string \"3\", expected "
         "u32"},
        {{{"count", 4294967296u}},
         std::nullopt,
         "invalid args `count` for command `set_app_badge`: invalid value: integer `4294967296`, "
         "expected u32"},
        {Value::object(), std::nullopt,
         "invalid args `count` for command `set_app_badge`: command set_app_badge missing "
         "required key count"},
    };
    for (const auto& c : cases) {
        // Clears what the previous row left behind. Without it the 999 set by the second row would
        // still be there when the third row, 1000, expects no badge.
        host_.badge.reset();
        auto outcome = call("set_app_badge", c.arguments);
        ASSERT_TRUE(outcome);
        // An empty error string in a row marks success, and a successful call answers null.
        if (c.error.empty()) {
            EXPECT_EQ(outcome->value(), nullptr) << c.arguments.dump();
        } else {
            EXPECT_EQ(outcome->error(), c.error) << c.arguments.dump();
        }
        EXPECT_EQ(host_.badge, c.badge) << c.arguments.dump();
    }
    EXPECT_EQ(host_.badge_window, "main");
    // With the window gone, a count that is well within the bound still fails, and the host's
    // failure is turned into the command's own text.
    host_.window_gone = true;
    EXPECT_EQ(error_of("set_app_badge", {{"count", 3}}), "desktop badge could not be updated");
}

// The pending navigation comes from the shared state and is handed out once: the first claim
// answers null, the claim after the record is set answers Lantrove, and the next is null again.
// The state member passed in the arguments has no influence on it.
TEST_F(Dispatch, ClaimDirectNavigationUsesTheRecordNotTheArguments) {
    EXPECT_EQ(call("claim_direct_navigation", Value{{"state", "Recovery"}})->value(), nullptr);
    ASSERT_TRUE(state_.direct_navigation.with([](auto& v) { v = "Lantrove"; }));
    EXPECT_EQ(call("claim_direct_navigation", Value{{"state", "Recovery"}})->value(), "Lantrove");
    EXPECT_EQ(call("claim_direct_navigation")->value(), nullptr);
    // A null result is written as the JSON text null, not as an empty string.
    EXPECT_EQ(answer_text("claim_direct_navigation", *call("claim_direct_navigation")), "null");
    // An error is passed on as plain text. The quotes inside it come back unescaped, which shows
    // it is not encoded as a JSON string.
    EXPECT_EQ(answer_text("claim_direct_navigation",
                          CommandOutcome(std::unexpected(std::string("no \"way\""))))
                  .error(),
              "no \"way\"");
}

// A guarded command must not queue behind the guard. It answers ceremony_running at once, while
// commands of other modes go on working.
TEST_F(Dispatch, AGuardedStepFailsAtOnceWhileTheGuardIsHeldAndOthersRun) {
    bindings_.bind("desktop_connection_status", [](CommandContext&, const CommandArguments&) {
        return CommandOutcome(Value{{"state", "connected"}});
    });
    bindings_.bind("link_existing_actor_account", [](CommandContext&, const CommandArguments&) {
        return CommandOutcome(Value("linked"));
    });
    // A guarded command with a body of the test's own, reached once the guard is free.
    bindings_.bind("native_replica_exchange", [](CommandContext&, const CommandArguments&) {
        return CommandOutcome(Value("exchanged"));
    });
    Dispatcher dispatcher(bindings_, state_, host_);
    auto run = [&](std::string name, Value arguments) {
        std::promise<CommandOutcome> replied;
        auto answer = replied.get_future();
        EXPECT_TRUE(dispatcher.dispatch(
            {std::move(name), std::move(arguments), {"main"}, [&](const CommandOutcome& o) {
                 replied.set_value(o);
             }}));
        return answer.get();
    };
    {
        // This thread holds the guard and at the same time waits for each answer. If a guarded
        // command waited for the guard instead of refusing, the run below would never return.
        std::unique_lock held(NATIVE_ACCOUNT_CEREMONY);
        EXPECT_EQ(
            run("native_replica_exchange",
                {{"request", Value::array({"list_files", Value::array({"source", "f", "l"})})},
                 {"expectedDeviceAccountId", "d"}})
                .error(),
            ceremony_running);
        // This command keeps its default body, as the busy answer is expected before that body
        // matters.
        EXPECT_EQ(run("refresh_device_native_session", Value::object()).error(), ceremony_running);
        // Neither of these two commands needs the guard, so their scripted answers come through
        // although it is still held.
        EXPECT_EQ(run("desktop_connection_status", Value::object()).value()["state"], "connected");
        EXPECT_EQ(run("link_existing_actor_account", Value::object()).value(), "linked");
    }
    // The same call as the first one in the block, now with the guard released at the closing
    // brace. It reaches the body, so the earlier refusal was due to the guard and not to the
    // arguments.
    EXPECT_EQ(run("native_replica_exchange",
                  {{"request", Value::array({"list_files", Value::array({"source", "f", "l"})})},
                   {"expectedDeviceAccountId", "d"}})
                  .value(),
              "exchanged");
}

// An exception leaving a body must not be lost with the worker, or the caller would wait forever.
// It becomes the task failure text of the command's row, and the text of the exception itself is
// not shown.
TEST_F(Dispatch, AWorkerThatEndsWithoutAnOutcomeAnswersTheTaskFailureText) {
    bindings_.bind("begin_fresh_identity",
                   [](CommandContext&, const CommandArguments&) -> CommandOutcome {
                       throw std::runtime_error("worker ended");
                   });
    bindings_.bind("resume_fresh_identity", [](CommandContext&, const CommandArguments&) {
        return CommandOutcome(nullptr);
    });
    Dispatcher dispatcher(bindings_, state_, host_);
    std::promise<CommandOutcome> failed, resumed;
    ASSERT_TRUE(dispatcher.dispatch({"begin_fresh_identity",
                                     Value{{"confirmation", "x"}},
                                     {"main"},
                                     [&](const CommandOutcome& o) { failed.set_value(o); }}));
    EXPECT_EQ(failed.get_future().get().error(), "Fresh-identity task failed.");
    // The guard was released by the failed step.
    ASSERT_TRUE(dispatcher.dispatch(
        {"resume_fresh_identity", Value::object(), {"main"}, [&](const CommandOutcome& o) {
             resumed.set_value(o);
         }}));
    EXPECT_TRUE(resumed.get_future().get());
}

// Whatever a body does, its call is answered, and an answer that cannot be
// written is the command's failure, never a result: on the delivering thread
// and on both pools alike.
TEST(CommandFailures, AThrowingBodyOrAnUnwritableAnswerIsTheCommandsFailure) {
    // The byte 0xC3 opens a two-byte UTF-8 sequence, and here the string ends before the second
    // byte. That makes the text invalid, so it cannot be written as JSON.
    const std::string bad = "caf\xc3";
    // Each row is one way of ending without a usable answer: by exception, by a bad value, by a
    // bad member name and by a bad error text. The last matters because errors are sent to the
    // caller as text too.
    const struct {
        std::string what;
        std::function<CommandOutcome()> body;
    } bodies[] = {
        {"throws", []() -> CommandOutcome { throw std::runtime_error("body ended"); }},
        {"answers text that is not UTF-8", [bad] { return CommandOutcome(Value{{"label", bad}}); }},
        {"answers a member name that is not UTF-8",
         [bad] { return CommandOutcome(Value{{bad, 1}}); }},
        {"fails with text that is not UTF-8",
         [bad] { return CommandOutcome(std::unexpected(bad)); }},
    };
    // One command without arguments of each mode: Immediate runs on the calling
    // thread, Task on a task worker, Blocking and Guarded on a blocking worker.
    std::map<Mode, const CommandSpec*> commands;
    // try_emplace keeps the first command found for a mode and ignores later ones. Only commands
    // without arguments qualify, so the empty object sent below cannot be refused before the body
    // runs.
    for (const auto& spec : command_table()) {
        if (spec.arguments.empty()) {
            commands.try_emplace(spec.mode, &spec);
        }
    }
    // Fails if some mode has no command without arguments, since the loops below would then skip
    // that mode silently. With four modes and four bodies there are sixteen runs.
    ASSERT_EQ(commands.size(), 4u);
    for (const auto& body : bodies) {
        for (const auto& [mode, spec] : commands) {
            SCOPED_TRACE(std::string(spec->name) + " " + body.what);
            // Bindings, state, host and dispatcher are made anew for every pair, so a failure in
            // one run cannot colour the next.
            CommandBindings bindings;
            bindings.bind(spec->name, [&body](CommandContext&, const CommandArguments&) {
                return body.body();
            });
            PendingState state;
            RecordingHost host;
            Dispatcher dispatcher(bindings, state, host);
            std::promise<CommandOutcome> replied;
            ASSERT_TRUE(dispatcher.dispatch(
                {std::string(spec->name), Value::object(), {"main"}, [&](const CommandOutcome& o) {
                     replied.set_value(o);
                 }}));
            auto answer = replied.get_future();
            ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            const auto outcome = answer.get();
            ASSERT_FALSE(outcome);
            // The answer is the same in each of the sixteen runs, whichever thread the body ran
            // on. The cause, be it an exception or bad text, does not reach the caller.
            EXPECT_EQ(outcome.error(), command_failure_text(spec->name));
        }
    }
    // Two forms of the failure text: a command whose row has its own wording uses that, and one
    // without it gets the general sentence with its name filled in.
    EXPECT_EQ(command_failure_text("begin_fresh_identity"), "Fresh-identity task failed.");
    EXPECT_EQ(command_failure_text("claim_direct_navigation"),
              "Command claim_direct_navigation ended without an answer.");
    // The writer the bridge uses turns such an answer into the same failure.
    for (const auto& outcome :
         {CommandOutcome(Value::array({bad})), CommandOutcome(std::unexpected(bad))}) {
        const auto text = answer_text("begin_fresh_identity", outcome);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "Fresh-identity task failed.");
    }
    EXPECT_EQ(*answer_text("begin_fresh_identity", CommandOutcome(Value{{"a", "\xc3\xa9"}})),
              "{\"a\":\"\xc3\xa9\"}");
}

// The bridges write answers into wiping buffers with the project's own writer:
// the text is the library writer's, member order, escapes and unwritable texts
// included.
TEST(BridgeAnswers, AreTheAnswerTextsInAWipingBuffer) {
    // zeta is put in before alpha on purpose. A writer that sorted members would swap them, so the
    // comparison below also checks that insertion order is kept.
    json::OrderedValue ordered = json::OrderedValue::object();
    ordered["zeta"] = 1;
    ordered["alpha"] = json::OrderedValue::array({"tab\t", "/", "\xc3\xa9", nullptr, 1.5, -2});
    const std::string bad = "\xff";
    const CommandOutcome cases[] = {
        CommandOutcome(ordered),
        CommandOutcome(nullptr),
        CommandOutcome("\x01 control"),
        CommandOutcome(std::unexpected(std::string("refused"))),
        CommandOutcome(Value::array({bad})),
        CommandOutcome(std::unexpected(bad)),
        CommandOutcome(json::OrderedValue::object({{bad, 1}})),
    };
    // The expected answer starts as the command's failure text and is replaced only if the library
    // can write the value, or if the error is valid UTF-8. Of the seven cases, the three that hold
    // the byte 0xFF keep the failure text.
    for (const auto& outcome : cases) {
        std::expected<std::string, std::string> plain =
            std::unexpected(command_failure_text("begin_fresh_identity"));
        if (outcome) {
            if (auto library = json::write_compact(*outcome)) {
                plain = *library;
            }
        } else if (json::is_valid_utf8(outcome.error())) {
            plain = std::unexpected(outcome.error());
        }
        const auto wiping = bridge_answer_text("begin_fresh_identity", outcome);
        // Checked before the texts: a failure that happened to read like a result would otherwise
        // pass the comparison below.
        ASSERT_EQ(plain.has_value(), wiping.has_value()) << plain.value_or(plain.error());
        EXPECT_EQ(plain ? *plain : plain.error(),
                  wiping ? std::string(wiping->view()) : wiping.error());
    }
}

// Text past the longest any command accepts is refused in the argument frame
// before the body runs, so no decoder behind it ever sees the text.
TEST(CommandArguments, EveryTextArgumentIsRefusedPastItsBoundBeforeTheBody) {
    const std::string huge(1024 * 1024, '1');
    const std::string longest(text_argument_limit, '1');
    CommandBindings bindings;
    // Atomic because the bodies may run on worker threads while this thread reads the count.
    std::atomic<int> ran = 0;
    // Every command gets the same counting body. A call that passes argument reading is then
    // visible as one more run, and no real command does any work.
    for (const auto& spec : command_table()) {
        bindings.bind(spec.name, [&ran](CommandContext&, const CommandArguments&) {
            ++ran;
            return CommandOutcome(nullptr);
        });
    }
    PendingState state;
    RecordingHost host;
    Dispatcher dispatcher(bindings, state, host);
    const auto run = [&](const CommandSpec& spec, Value arguments) {
        std::promise<CommandOutcome> replied;
        EXPECT_TRUE(dispatcher.dispatch(
            {std::string(spec.name), std::move(arguments), {"main"}, [&](const CommandOutcome& o) {
                 replied.set_value(o);
             }}));
        return replied.get_future().get();
    };
    int texts = 0;
    for (const auto& spec : command_table()) {
        for (std::size_t i = 0; i < spec.arguments.size(); ++i) {
            const auto& tested = spec.arguments[i];
            // A text list is tested through its elements. The remaining kinds hold no bounded text
            // of their own and are skipped as test subjects, though they are still filled in
            // below.
            const bool list = tested.kind == ArgumentKind::TextList;
            if (!list && tested.kind != ArgumentKind::Text &&
                tested.kind != ArgumentKind::OptionalText) {
                continue;
            }
            SCOPED_TRACE(std::string(spec.name) + " " + std::string(tested.key));
            // Every other argument present and well formed.
            Value arguments = Value::object();
            // The argument under test is filled here as well and overwritten after the loop.
            // Leaving out another required key would give an error about that key instead of about
            // the length.
            for (const auto& other : spec.arguments) {
                Value& slot = arguments[std::string(other.key)];
                switch (other.kind) {
                case ArgumentKind::Text:
                case ArgumentKind::OptionalText:
                    slot = "x";
                    break;
                case ArgumentKind::Boolean:
                    slot = false;
                    break;
                case ArgumentKind::Count32:
                    slot = 0;
                    break;
                case ArgumentKind::TextList:
                case ArgumentKind::RecordList:
                    slot = Value::array();
                    break;
                case ArgumentKind::Record:
                    slot = Value::object();
                    break;
                }
            }
            const auto key = std::string(tested.key);
            // In a list the oversized text comes second, after a harmless "x", so a check of the
            // first element alone would not pass.
            arguments[key] = list ? Value::array({"x", huge}) : Value(huge);
            // run waits for the reply, so the counter is settled whenever it is read here. The
            // refused call must leave it unchanged, and the accepted one must raise it by exactly
            // one.
            const int before = ran;
            const auto refused = run(spec, arguments);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), fmt::format("invalid args `{}` for command `{}`: text "
                                                   "longer than {} bytes",
                                                   key, spec.name, text_argument_limit));
            EXPECT_EQ(ran, before);
            // The longest accepted text still reaches the body.
            arguments[key] = list ? Value::array({longest}) : Value(longest);
            EXPECT_TRUE(run(spec, arguments));
            EXPECT_EQ(ran, before + 1);
            ++texts;
        }
    }
    // Guards against a loop that skips nearly everything. If the argument kinds changed so that
    // few matched, the checks above would pass without testing much.
    EXPECT_GE(texts, 60);
}

// Both calls are posted before either answer is awaited. Which body runs first is not fixed, so a
// and b may be 1 and 2 or 2 and 1, and only the sum 3 is checked.
TEST_F(Dispatch, ConcurrentCallsOfOneCommandEachGetTheirOwnReply) {
    std::atomic<int> calls{0};
    bindings_.bind("desktop_connection_status", [&](CommandContext&, const CommandArguments&) {
        return CommandOutcome(Value(++calls));
    });
    Dispatcher dispatcher(bindings_, state_, host_);
    // One promise for each call. A reply sent to the wrong callback would set one promise twice,
    // which throws, and leave the other unset.
    std::promise<CommandOutcome> first, second;
    ASSERT_TRUE(dispatcher.dispatch(
        {"desktop_connection_status", Value::object(), {"main"}, [&](const CommandOutcome& o) {
             first.set_value(o);
         }}));
    ASSERT_TRUE(dispatcher.dispatch(
        {"desktop_connection_status", Value::object(), {"main"}, [&](const CommandOutcome& o) {
             second.set_value(o);
         }}));
    const int a = first.get_future().get().value().get<int>();
    const int b = second.get_future().get().value().get<int>();
    EXPECT_EQ(a + b, 3);
}

} // namespace
} // namespace corvanthel::app

namespace corvanthel::app {
namespace {

// A body's guarded step: run off the body's own thread under the guard, busy
// at once while the guard is held, and the guard free again after a step that
// ended abnormally.
TEST(GuardedStep, RunsOnTheBlockingPoolUnderTheGuardAndReleasesItWhateverHappens) {
    PendingState state;
    testing::RecordingHost host;
    CommandBindings bindings;
    std::atomic<int> steps = 0;
    // Holds the step that the next approve call will run. It is captured by reference and replaced
    // only between calls, after approve has returned, so no worker reads it during the change.
    std::function<std::expected<void, std::string>()> step;
    bindings.bind("approve_native_web_signin",
                  [&](CommandContext& context, const CommandArguments&) -> CommandOutcome {
                      const auto body_thread = std::this_thread::get_id();
                      // Remembered before the step starts, because the step compares its own
                      // thread with this one to show that it was moved to another.
                      bool elsewhere = false;
                      bool guarded = false;
                      // The step writes to locals of this body from another thread. This relies on
                      // run_guarded_step returning only once the step has ended, and the flags are
                      // read after that.
                      auto done = run_guarded_step(
                          context,
                          [&]() -> std::expected<void, std::string> {
                              ++steps;
                              elsewhere = std::this_thread::get_id() != body_thread;
                              // Asked from a third thread: the guard is this worker's.
                              guarded = std::async(std::launch::async, [] {
                                            std::unique_lock other(NATIVE_ACCOUNT_CEREMONY,
                                                                   std::try_to_lock);
                                            return !other.owns_lock();
                                        }).get();
                              return step();
                          },
                          "Protected web sign-in task failed.");
                      if (!done) {
                          return std::unexpected(done.error());
                      }
                      return Value{{"elsewhere", elsewhere}, {"guarded", guarded}};
                  });
    Dispatcher dispatcher(bindings, state, host);
    auto approve = [&] {
        std::promise<CommandOutcome> replied;
        auto answer = replied.get_future();
        EXPECT_TRUE(dispatcher.dispatch({"approve_native_web_signin",
                                         Value{{"requestId", "x"}},
                                         {"main"},
                                         [&](const CommandOutcome& o) { replied.set_value(o); }}));
        return answer.get();
    };

    // Four calls follow: a step that succeeds, one refused while this thread holds the guard, one
    // that throws and one that returns an error. Only the first answers with the two flags.
    step = [] { return std::expected<void, std::string>(); };
    EXPECT_EQ(approve().value(), (Value{{"elsewhere", true}, {"guarded", true}}));
    {
        std::unique_lock held(NATIVE_ACCOUNT_CEREMONY);
        EXPECT_EQ(approve().error(), ceremony_running);
    }
    // Still one after two calls: the busy call was refused before its step began.
    EXPECT_EQ(steps, 1);
    step = []() -> std::expected<void, std::string> { throw std::runtime_error("signing died"); };
    // The exception becomes the text that the body passed to run_guarded_step as its last
    // argument; "signing died" does not appear.
    EXPECT_EQ(approve().error(), "Protected web sign-in task failed.");
    // An error the step returns itself is passed on unchanged, unlike an exception. That this step
    // runs at all also shows the guard was released after the throw.
    step = [] { return std::expected<void, std::string>(std::unexpected("refused")); };
    EXPECT_EQ(approve().error(), "refused");
    std::unique_lock free_again(NATIVE_ACCOUNT_CEREMONY, std::try_to_lock);
    EXPECT_TRUE(free_again.owns_lock());
}

} // namespace
} // namespace corvanthel::app

namespace corvanthel::app {
namespace {

// How a scripted body holds a step: the account's lock on the blocking pool
// (run_guarded_step) or on its own thread, or the takeover's running flag.
enum class StepTake { GuardedStep, AccountLock, TakeoverFlag };

// The enumerator's value is the index into names, so the array must keep the order of StepTake,
// and a new enumerator needs an entry here.
std::string_view step_take_name(StepTake take) {
    constexpr std::string_view names[] = {"a guarded step", "the account's lock",
                                          "the takeover's flag"};
    return names[static_cast<int>(take)];
}

// Attempts one take and reports "ran" or the refusal. The steps do nothing, so the answer depends
// only on whether the take was allowed.
CommandOutcome take_for_a_step(StepTake take, CommandContext& context, RecoveryTakeover& takeover) {
    switch (take) {
    case StepTake::GuardedStep: {
        auto ran = run_guarded_step(
            context, [] { return std::expected<void, std::string>(); }, "step failed");
        if (!ran) {
            return std::unexpected(ran.error());
        }
        return Value("ran");
    }
    case StepTake::AccountLock: {
        // The lock lives until the end of this block, so it is released on return and the next
        // case can take it again.
        auto lock = take_account_step_lock();
        if (!lock) {
            return std::unexpected(lock.error());
        }
        return Value("ran");
    }
    case StepTake::TakeoverFlag: {
        // Nothing is prepared, so a cancel that got the flag says so.
        auto cancelled = takeover.cancel("handle");
        // Here an error counts as success: takeover_cancel_consumed means the cancel got past the
        // flag and found nothing to cancel. Another error is the refusal, and a cancel that
        // succeeded is reported as "cancelled", which no case expects.
        if (!cancelled && cancelled.error() == takeover_cancel_consumed) {
            return Value("ran");
        }
        return std::unexpected(cancelled ? "cancelled" : cancelled.error());
    }
    }
    // Reached only for a value outside the enumerators, since each case above returns.
    return std::unexpected("no such take");
}

// Puts success and refusal into one string for the comparisons below. A successful outcome must
// hold a JSON string, which the "ran" answers do.
std::string step_answer(const CommandOutcome& outcome) {
    return outcome ? outcome->get<std::string>() : outcome.error();
}

// The page waits for a command that holds the account or the takeover only
// when its row says so: a body that takes either without its row saying so is
// refused, with a line on the terminal that names both, wherever the step runs.
TEST(StepLockMark, AStepRunsOnlyUnderALockItsRowDeclares) {
    PendingState state;
    testing::RecordingHost host;
    // Built from empty sources and never given a preparation, which is what makes the cancel in
    // take_for_a_step end with the consumed text.
    RecoveryTakeover takeover{TakeoverSources{}};
    // The scripted body reads this by reference when it runs, so it is set before each dispatch
    // and left alone until the reply has come.
    StepTake current = StepTake::GuardedStep;
    const auto body = [&](CommandContext& context, const CommandArguments&) {
        return take_for_a_step(current, context, takeover);
    };
    struct Case {
        std::string_view command; // a row without arguments
        StepTake take;
        bool runs;
        // Stays empty for rows that run, because nothing is expected on the terminal then.
        std::string_view lock_named = {};
    };
    // The rows cover a command that declares the account's lock, one that declares the takeover's
    // flag and one that declares neither, each against takes it does and does not declare.
    // Declaring one is no permission for the other.
    const Case cases[] = {
        {"enable_lantrove_signer", StepTake::GuardedStep, true},
        {"enable_lantrove_signer", StepTake::AccountLock, true},
        {"enable_lantrove_signer", StepTake::TakeoverFlag, false, "the takeover's running flag"},
        {"begin_recovery_promotion_preparation", StepTake::TakeoverFlag, true},
        {"begin_recovery_promotion_preparation", StepTake::GuardedStep, false,
         "the account's lock"},
        {"lantrove_signer_status", StepTake::GuardedStep, false, "the account's lock"},
        {"lantrove_signer_status", StepTake::AccountLock, false, "the account's lock"},
        {"lantrove_signer_status", StepTake::TakeoverFlag, false, "the takeover's running flag"},
        // Immediate: on the delivering thread.
        {"pending_recovery_promotion", StepTake::TakeoverFlag, false,
         "the takeover's running flag"},
        // The guarded mode declares the account's lock, not the takeover's.
        {"refresh_device_native_session", StepTake::TakeoverFlag, false,
         "the takeover's running flag"},
    };
    CommandBindings bindings;
    // Some commands appear in several rows and are bound again each time. The body is the same,
    // and it follows current, so the repetition changes nothing.
    for (const auto& c : cases) {
        bindings.bind(c.command, body);
    }
    Dispatcher dispatcher(bindings, state, host);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} taking {}", c.command, step_take_name(c.take)));
        current = c.take;
        std::promise<CommandOutcome> replied;
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(dispatcher.dispatch(
            {std::string(c.command), Value::object(), {"main"}, [&](const CommandOutcome& o) {
                 replied.set_value(o);
             }}));
        const auto outcome = replied.get_future().get();
        // Read only after the reply has come. A refusal therefore has to write its line before it
        // answers, or the line would fall outside the capture.
        const std::string terminal = ::testing::internal::GetCapturedStderr();
        if (c.runs) {
            EXPECT_EQ(step_answer(outcome), "ran");
            EXPECT_EQ(terminal, "");
        } else {
            // The caller gets one fixed text, whichever lock was meant; only the terminal names
            // the command and the lock. A guarded step and a direct take are both reported as the
            // account's lock, because that is what both of them hold.
            EXPECT_EQ(step_answer(outcome), undeclared_step_lock);
            EXPECT_EQ(terminal, fmt::format("Corvanthel command {} takes {} for a step, but its "
                                            "row does not say so\n",
                                            c.command, c.lock_named));
        }
    }

    // A body's own test, without a dispatcher, takes either as before.
    const CallingWindow window{"main"};
    // This context is made by hand and not by a dispatcher, so no command row stands behind it and
    // there is no declaration to check the takes against.
    CommandContext own{state, host, window};
    for (const StepTake take :
         {StepTake::GuardedStep, StepTake::AccountLock, StepTake::TakeoverFlag}) {
        EXPECT_EQ(step_answer(take_for_a_step(take, own, takeover)), "ran") << step_take_name(take);
    }
    // Taken from the test thread after the last step: the try-lock succeeds only if neither the
    // allowed nor the refused takes left the guard held.
    std::unique_lock free_again(NATIVE_ACCOUNT_CEREMONY, std::try_to_lock);
    EXPECT_TRUE(free_again.owns_lock());
}

} // namespace
} // namespace corvanthel::app
