/*
 * Checks the pieces of a host that serves the application's page from a loopback origin and
 * answers its commands from a script. Admission, page rewriting, policy, option parsing and call
 * reports are plain functions, tested on literal inputs. ScriptedAnswers is tested first alone,
 * then laid over the default command bindings inside a real Dispatcher, where a merged script
 * changes what later calls are answered. The report tests need no dispatcher: they take the
 * command table's secrecy marks as the rule for what may be printed.
 */
#include "test_host.hpp"

#include <chrono>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "shell_test_host.hpp"

namespace corvanthel::app::test_host {
namespace {

using json::Value;

// Each refused row spoils only one of the two inputs, so the refusal it expects tells which check
// failed. The order in which admit_call makes its checks is not pinned here.
TEST(TestHostAdmission, NeedsOurOriginAndOurKey) {
    constexpr std::string_view own = "http://127.0.0.1:4100";
    constexpr std::string_view key = "0123456789abcdef";
    struct Case {
        const char* what;
        std::optional<std::string_view> origin;
        std::optional<std::string_view> key;
        // Holds nullopt when the call must be admitted, otherwise the exact error text expected.
        std::optional<std::string_view> refusal;
    };
    const Case cases[] = {
        {"own origin and key", own, key, std::nullopt},
        {"no origin header", std::nullopt, key, foreign_origin},
        {"another port", "http://127.0.0.1:4101", key, foreign_origin},
        {"same port by another name", "http://localhost:4100", key, foreign_origin},
        {"opaque origin", "null", key, foreign_origin},
        {"own origin with a trailing slash", "http://127.0.0.1:4100/", key, foreign_origin},
        {"no key", own, std::nullopt, missing_key},
        {"empty key", own, "", missing_key},
        {"key cut short", own, key.substr(0, key.size() - 1), missing_key},
        {"key of another run", own, "0123456789abcdeF", missing_key},
    };
    for (const auto& c : cases) {
        auto admitted = admit_call(c.origin, c.key, own, key);
        if (c.refusal) {
            ASSERT_FALSE(admitted) << c.what;
            EXPECT_EQ(admitted.error(), *c.refusal) << c.what;
        } else {
            EXPECT_TRUE(admitted) << c.what;
        }
    }
    // Both keys are empty and therefore equal, so a bare equality test would admit this call; the
    // empty key has to be refused on its own account.
    EXPECT_FALSE(admit_call(own, "", own, "")) << "a host without a key admits nothing";
}

TEST(TestHostPage, CarriesTheKeyAndTheBridgeBeforeThePageScript) {
    const std::string page = "<html><head><script type=\"module\" crossorigin "
                             "src=\"/assets/index.js\"></script></head><body></body></html>";
    const std::string served = page_with_bridge(page, "k3y");
    const auto meta = served.find("<meta name=\"corvanthel-invocation-key\" content=\"k3y\">");
    const auto bridge = served.find("<script src=\"/__corvanthel/bridge.js\"></script>");
    // The bridge's own tag begins with "<script src=", so this search can only land on the page's
    // module script.
    const auto module = served.find("<script type=\"module\"");
    ASSERT_NE(meta, std::string::npos);
    ASSERT_NE(bridge, std::string::npos);
    EXPECT_LT(meta, bridge);
    EXPECT_LT(bridge, module);
    // Position 0 pins the insertion point: the meta tag follows the opening head tag directly, and
    // nothing is put ahead of the html tag.
    EXPECT_EQ(served.find("<html><head><meta"), 0U);
}

TEST(TestHostPage, PolicyAddsOurOriginToConnectSourcesOnly) {
    // The three rows put connect-src last, in the middle and nowhere. In the middle, the origin
    // must go in before the semicolon, or it would fall into style-src; with no connect-src, a new
    // directive is appended and default-src stays as it was.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"default-src 'self'; connect-src ipc: http://ipc.localhost",
         "default-src 'self'; connect-src ipc: http://ipc.localhost http://127.0.0.1:9"},
        {"connect-src ipc:; style-src 'self'",
         "connect-src ipc: http://127.0.0.1:9; style-src 'self'"},
        {"default-src 'self'", "default-src 'self'; connect-src http://127.0.0.1:9"},
    };
    for (const auto& [policy, expected] : cases) {
        EXPECT_EQ(host_policy(policy, "http://127.0.0.1:9"), expected) << policy;
    }
}

// Each call to answer() for "a" moves one step along its sequence: 1, then the error, then 3, and
// 3 again once the list is used up. An error inside a sequence is one step like the others and
// does not end it.
TEST(TestHostScript, AnswersInTurnAndFailsWhereScripted) {
    ScriptedAnswers answers;
    answers.merge(Value::parse(R"({
        "a": {"sequence": [1, {"error": "second fails"}, 3]},
        "b": {"error": "refused"},
        "c": null
    })"));
    EXPECT_EQ(answers.answer("a"), CommandOutcome(1));
    EXPECT_EQ(answers.answer("a"), CommandOutcome(std::unexpected(std::string("second fails"))));
    EXPECT_EQ(answers.answer("a"), CommandOutcome(3));
    EXPECT_EQ(answers.answer("a"), CommandOutcome(3)) << "the last answer repeats";
    EXPECT_EQ(answers.answer("b"), CommandOutcome(std::unexpected(std::string("refused"))));
    // A scripted null is a successful answer holding null, unlike "d" below, which is not in the
    // script and yields no value at all.
    EXPECT_EQ(answers.answer("c"), CommandOutcome(nullptr));
    EXPECT_FALSE(answers.answer("d").has_value());

    // Merging replaces the whole entry of a command named again, so "b" turns from an error into a
    // value.
    answers.merge(Value::parse(R"({"b": {"state": "ok"}})"));
    EXPECT_EQ(answers.answer("b"), CommandOutcome(Value::parse(R"({"state": "ok"})")));
    EXPECT_EQ(answers.answer("c"), CommandOutcome(nullptr)) << "a merge keeps the others";
}

class ScriptedDispatch : public ::testing::Test {
  protected:
    // Sends one call and waits for its reply. The promise is shared with the reply callback, so it
    // lives as long as either side needs it. The callback must run once only, since a second
    // set_value would throw. Dispatch itself is expected to return true even for a call with bad
    // arguments: that refusal comes back as the outcome.
    CommandOutcome call(std::string name, Value arguments) {
        auto replied = std::make_shared<std::promise<CommandOutcome>>();
        auto answer = replied->get_future();
        EXPECT_TRUE(dispatcher_.dispatch(
            {std::move(name),
             std::move(arguments),
             {"main"},
             [replied](const CommandOutcome& outcome) { replied->set_value(outcome); }}));
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return answer.get();
    }

    // Shared with the bindings given to dispatcher_, which is why a test can merge answers after
    // construction and see them in its next call.
    std::shared_ptr<ScriptedAnswers> answers_ = std::make_shared<ScriptedAnswers>();
    PendingState state_;
    app::testing::RecordingHost host_;
    // Declared last because its initializer uses the three members above; it is also destroyed
    // first, while the state and host it was given still exist.
    Dispatcher dispatcher_{with_scripted_answers(default_command_bindings(), answers_), state_,
                           host_};
};

TEST_F(ScriptedDispatch, ScriptedBodiesStillGetTheDispatchersArgumentChecks) {
    answers_->merge(Value::parse(R"({"select_device_account": {"state": "selected"}})"));
    EXPECT_EQ(call("select_device_account", Value::parse(R"({"deviceAccountId": "da_1"})")),
              CommandOutcome(Value::parse(R"({"state": "selected"})")));
    // The script still holds a successful answer for this command, so an error naming the absent
    // key shows that the argument check comes before the scripted body.
    auto missing = call("select_device_account", Value::object());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("deviceAccountId"), std::string::npos) << missing.error();
}

TEST_F(ScriptedDispatch, UnscriptedCommandsKeepTheirOwnBodies) {
    EXPECT_EQ(call("set_app_badge", Value::parse(R"({"count": 7})")), CommandOutcome(nullptr));
    EXPECT_EQ(host_.badge, 7U) << "the application's own badge body ran";
    // Cancelling with no review held answers the command's own refusal.
    EXPECT_EQ(call("cancel_actor_authority_transition", Value::parse(R"({"handle": "h"})")),
              CommandOutcome(std::unexpected(
                  std::string("The authority transition review changed or is unavailable."))));

    // A record argument reaches the application's body as its reader read it.
    auto listed =
        call("native_public_contact_points",
             Value::parse(R"({"request": {"action": "list"}, "expectedDeviceAccountId": "da_1"})"));
    // The call is expected to fail in this setup, so the evidence lies in the wording: the error
    // must be something other than the general task failure.
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error(), "Public contact-point readiness task failed.");

    answers_->merge(Value::parse(R"({"set_app_badge": {"error": "scripted"}})"));
    // Sends 8 where the earlier call sent 7, so a badge still at 7 shows that the application's
    // body did not run.
    EXPECT_EQ(call("set_app_badge", Value::parse(R"({"count": 8})")),
              CommandOutcome(std::unexpected(std::string("scripted"))));
    EXPECT_EQ(host_.badge, 7U) << "a scripted body replaces the application's";
}

// The host's output lands in the logs of runs and walks: the arguments that
// carry a secret are printed as "<redacted>", the others as the page sent them.
TEST(TestHostReport, PrintsNoSecretArgument) {
    const Value request{{"label", "Key"}, {"network", "main"}};
    // Each entry in secrets must be missing from the line and also stands for one expected marker,
    // so a row lists one entry per secret argument. The recovery phrase row lists only the first
    // four words, because single words such as "thank" rightly appear in expectedWords. The last
    // two rows list no secrets and so expect no marker, even though an argument is called
    // passphrase.
    const struct {
        std::string command;
        Value args;
        std::vector<std::string> secrets;
        std::vector<std::string> kept;
    } cases[] = {
        {"portable_key_import_wif",
         {{"request", request},
          {"privateKeyWif", "KwCfBb50ZjDjuYpUogQAkT8QzuaNhTr6oSyyl4Y7wSU48gBNtgJu"}},
         {"KwCfBb50ZjDjuYpUogQAkT8QzuaNhTr6oSyyl4Y7wSU48gBNtgJu"},
         {R"("request":{"label":"Key","network":"main"})"}},
        {"portable_key_import_recovery_phrase",
         {{"request", request},
          {"phrase", "legal winner thank year wave sausage worth useful legal winner thank "
                     "yellow"},
          {"expectedWords", {"thank", "useful", "yellow"}}},
         {"legal winner thank year"},
         {R"("expectedWords":["thank","useful","yellow"])"}},
        {"portable_key_export_backup_file",
         {{"keyRefs", {"key_a"}},
          {"includeSeed", true},
          {"highRiskConfirmed", false},
          {"passphrase", "export passphrase one"}},
         {"export passphrase one"},
         {R"("keyRefs":["key_a"])", R"("includeSeed":true)"}},
        {"portable_key_backup_file_import_preview",
         {{"bundleId", "pkb_1"}, {"passphrase", "preview passphrase two"}},
         {"preview passphrase two"},
         {R"("bundleId":"pkb_1")"}},
        {"portable_key_import_backup_file",
         {{"bundleId", "pkb_1"},
          {"passphrase", "import passphrase three"},
          {"confirmationText", "IMPORT 1 KEY"}},
         {"import passphrase three"},
         {R"("confirmationText":"IMPORT 1 KEY")"}},
        // Not an argument the command reads, so not one it marks either.
        {"set_app_badge", {{"count", 3}, {"passphrase", "stray text"}}, {}, {"stray text"}},
        {"no_such_command", {{"passphrase", "unknown command's text"}}, {}, {"unknown"}},
    };
    for (const auto& c : cases) {
        const std::string line = *json::write_compact(call_report(c.command, c.args));
        EXPECT_TRUE(line.starts_with(R"({"args":{)")) << line;
        EXPECT_NE(line.find(R"("call":")" + c.command + "\""), std::string::npos) << line;
        for (const auto& secret : c.secrets) {
            EXPECT_EQ(line.find(secret), std::string::npos) << c.command << ": " << line;
        }
        for (const auto& kept : c.kept) {
            EXPECT_NE(line.find(kept), std::string::npos) << c.command << ": " << line;
        }
        // Counts the quoted markers, so that hiding too much fails as well as hiding too little: a
        // harmless argument printed as redacted would push the count past the number of secrets.
        std::size_t redacted = 0;
        for (auto at = line.find("\"<redacted>\""); at != std::string::npos;
             at = line.find("\"<redacted>\"", at + 1)) {
            ++redacted;
        }
        EXPECT_EQ(redacted, c.secrets.size()) << c.command << ": " << line;
    }
}

// Every argument that carries a passphrase, a WIF text, a recovery phrase or a
// transfer receipt (with its confirmation proof) is marked secret wherever a
// command takes it, and so is never printed.
TEST(TestHostReport, EverySecretArgumentOfTheTableIsRedacted) {
    const std::set<std::string_view> secret_keys{"passphrase", "privateKeyWif", "phrase",
                                                 "targetReceiptJson"};
    std::size_t marked = 0;
    for (const auto& spec : command_table()) {
        Value args = Value::object();
        for (const auto& argument : spec.arguments) {
            // Compares in both directions: a listed key left unmarked fails, and so does a marked
            // key absent from the list. A new secret argument under a new name must therefore be
            // added to secret_keys too.
            EXPECT_EQ(argument.secrecy == Secrecy::Secret, secret_keys.contains(argument.key))
                << spec.name << " " << argument.key;
            // Every argument gets a text value, whatever type the command expects, since the
            // report is built without running the command.
            args[std::string(argument.key)] = "value of " + std::string(argument.key);
        }
        const Value printed = call_report(spec.name, args)["args"];
        for (const auto& argument : spec.arguments) {
            if (argument.secrecy == Secrecy::Secret) {
                ++marked;
                EXPECT_EQ(printed[std::string(argument.key)], "<redacted>") << spec.name;
            }
        }
    }
    // Without this, a table with no secret arguments would pass the loops above without checking a
    // single redaction.
    EXPECT_GT(marked, 0u);
}

// Link and argument options may repeat and interleave; each kind gathers in its own list, in the
// order given, so "a:" and "b:" stay together although an argument stands between them.
TEST(TestHostOptions, ReadsPortScriptAndLinks) {
    auto options =
        parse_options({"--port", "4100", "--script", "/s.json", "--link", "a:", "--argument",
                       "/x.corvanthel-private-object", "--link", "b:"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->port, 4100);
    EXPECT_EQ(options->script_file, "/s.json");
    EXPECT_EQ(options->links, (std::vector<std::string>{"a:", "b:"}));
    EXPECT_EQ(options->launch_arguments,
              (std::vector<std::string>{"/x.corvanthel-private-object"}));
    EXPECT_FALSE(options->installed);
    // A flag without a value: the option after it is still read.
    auto installed = parse_options({"--installed", "--port", "4101"});
    ASSERT_TRUE(installed);
    EXPECT_TRUE(installed->installed);
    EXPECT_EQ(installed->port, 4101);
    // The rejected inputs are a port one above the 16-bit maximum of 65535, digits followed by a
    // stray letter, an option lacking its value, and an unknown option.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"--port", "65536"}, {"--port", "12x"}, {"--port"}, {"--other", "1"}}) {
        EXPECT_FALSE(parse_options(bad)) << bad.front();
    }
}

} // namespace
} // namespace corvanthel::app::test_host
