/*
 * Tests the persona answers of the account service and the commands that fetch, activate and
 * select a persona. The first tests work on JSON values alone: small builders make a valid answer
 * and each table row alters it. Failures fall into two kinds, InvalidActorHubContract for a wrong
 * shape and InvalidRuntimeContract for a well-shaped answer with an unacceptable value. The
 * PersonaCommands tests run a real client against a local HTTPS server and also check what was
 * sent, or that nothing was.
 */
#include "corvanthel/linked_session/personas.hpp"

#include "corvanthel/linked_session/session_credential.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "https_test_server.hpp"
#include "linked_session_fixture.hpp"

namespace corvanthel {
namespace {

using json::Value;
using Kind = DesktopCoreError::Kind;

// The default ids such as "p-1" are 3 characters long, the shortest length these tests show as
// accepted; "ab" is refused below.
Value persona(std::string id, std::string name = "Ana", Value is_default = false) {
    return Value{{"personaId", std::move(id)},
                 {"displayName", std::move(name)},
                 {"isDefault", std::move(is_default)}};
}

// The defaults form an accepted entry. The field value is "display_name" with an underscore; the
// table shows "displayName" being refused.
Value suggestion(std::string field = "display_name", std::string source = "device",
                 std::string value = "Ana") {
    return Value{
        {"field", std::move(field)}, {"source", std::move(source)}, {"value", std::move(value)}};
}

// The valid starting point for the presentation tests. Its second persona is the default one, and
// its suggestions cover both the device and the provider source.
Value presentation() {
    return Value{
        {"contract", "corvanthel.vidudovu.persona-presentation-suggestions.v1"},
        {"state", "choose"},
        {"personas", Value::array({persona("p-1"), persona("p-2", "Bo", true)})},
        {"suggestions", Value::array({suggestion(), suggestion("display_name", "provider")})},
        {"manualEntryAvailable", true}};
}

// The contract is a parameter because activation and selection share this shape and differ only in
// that text.
Value result(std::string contract = "corvanthel.vidudovu.persona-activation.v1") {
    return Value{{"contract", std::move(contract)},
                 {"personaId", "p-1"},
                 {"displayName", "Ana"},
                 {"acceptedSuggestionSource", "device"},
                 {"created", true}};
}

// One row of a parse table: change edits a fresh valid answer before it is parsed.
struct ParseCase {
    const char* name;
    std::function<void(Value&)> change;
    // Empty when the edited answer should still parse.
    std::optional<Kind> error;
};

TEST(PersonaPresentation, Table) {
    // Holds p-0 to p-8, one more persona than the parser accepts.
    Value nine = Value::array();
    for (int i = 0; i < 9; ++i) {
        nine.push_back(persona("p-" + std::to_string(i)));
    }
    Value eight = nine;
    // Removes index 8, the last entry, which leaves the largest list that is accepted.
    eight.erase(8);
    // 1 + 127 = 128 characters, starting with a digit to show that an id need not begin with a
    // letter.
    const std::string id128 = "1" + std::string(127, 'x');
    // Some rows pass on purpose: the parser does not tie the state to the number of personas, and
    // it accepts more than one default. Unknown members are refused at the top level and inside a
    // persona alike.
    const ParseCase cases[] = {
        {"valid", [](Value&) {}, std::nullopt},
        {"eight personas", [&](Value& v) { v["personas"] = eight; }, std::nullopt},
        {"nine personas", [&](Value& v) { v["personas"] = nine; }, Kind::InvalidRuntimeContract},
        {"ready without personas",
         [](Value& v) {
             v["state"] = "ready";
             v["personas"] = Value::array();
         },
         std::nullopt},
        {"setup required", [](Value& v) { v["state"] = "setup_required"; }, std::nullopt},
        {"state in other case", [](Value& v) { v["state"] = "Ready"; },
         Kind::InvalidRuntimeContract},
        {"other contract", [](Value& v) { v["contract"] = "x"; }, Kind::InvalidRuntimeContract},
        {"id of 2", [](Value& v) { v["personas"][0]["personaId"] = "ab"; },
         Kind::InvalidRuntimeContract},
        {"id with dash first", [](Value& v) { v["personas"][0]["personaId"] = "-ab"; },
         Kind::InvalidRuntimeContract},
        {"id with space", [](Value& v) { v["personas"][1]["personaId"] = "a b"; },
         Kind::InvalidRuntimeContract},
        {"id of 128 from a digit", [&](Value& v) { v["personas"][0]["personaId"] = id128; },
         std::nullopt},
        {"empty persona name", [](Value& v) { v["personas"][1]["displayName"] = ""; },
         Kind::InvalidRuntimeContract},
        {"several defaults", [](Value& v) { v["personas"][0]["isDefault"] = true; }, std::nullopt},
        {"suggestion field", [](Value& v) { v["suggestions"][0]["field"] = "displayName"; },
         Kind::InvalidRuntimeContract},
        {"suggestion source", [](Value& v) { v["suggestions"][0]["source"] = "browser"; },
         Kind::InvalidRuntimeContract},
        {"empty suggestion", [](Value& v) { v["suggestions"][1]["value"] = ""; },
         Kind::InvalidRuntimeContract},
        {"extra member", [](Value& v) { v["extra"] = 1; }, Kind::InvalidActorHubContract},
        {"extra persona member", [](Value& v) { v["personas"][0]["extra"] = 1; },
         Kind::InvalidActorHubContract},
        {"null isDefault", [](Value& v) { v["personas"][0]["isDefault"] = nullptr; },
         Kind::InvalidActorHubContract},
        {"missing manual entry", [](Value& v) { v.erase("manualEntryAvailable"); },
         Kind::InvalidActorHubContract},
        {"manual entry as text", [](Value& v) { v["manualEntryAvailable"] = "true"; },
         Kind::InvalidActorHubContract},
        {"persona as array", [](Value& v) { v["personas"][0] = Value::array({"p-1", "A", false}); },
         Kind::InvalidActorHubContract},
        {"whole as array", [](Value& v) { v = Value::array({v["contract"], v["state"]}); },
         Kind::InvalidActorHubContract},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, because change edits it in place.
        Value answer = presentation();
        c.change(answer);
        auto parsed = parse_desktop_persona_presentation(answer);
        if (!c.error) {
            // The streamed text is evaluated only when the check fails, so error() is not read on
            // a successful result.
            EXPECT_TRUE(parsed) << parsed.error().to_string();
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().kind(), *c.error) << parsed.error().to_string();
        }
    }
}

// Fixes the written text exactly: members in record order, and personas and suggestions in the
// order they arrived.
TEST(PersonaPresentation, BodyKeepsOrderAndContent) {
    auto parsed = parse_desktop_persona_presentation(presentation());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(
        *parsed->body(),
        R"({"contract":"corvanthel.vidudovu.persona-presentation-suggestions.v1",)"
        R"("state":"choose","personas":[{"personaId":"p-1","displayName":"Ana","isDefault":false},)"
        R"({"personaId":"p-2","displayName":"Bo","isDefault":true}],)"
        R"("suggestions":[{"field":"display_name","source":"device","value":"Ana"},)"
        R"({"field":"display_name","source":"provider","value":"Ana"}],)"
        R"("manualEntryAvailable":true})");
}

TEST(PersonaResult, Table) {
    const ParseCase cases[] = {
        {"valid", [](Value&) {}, std::nullopt},
        {"without optional members",
         [](Value& v) {
             // Here the optional members are missing altogether; the next row sets them to null.
             // Both forms have to parse.
             v.erase("acceptedSuggestionSource");
             v.erase("created");
         },
         std::nullopt},
        {"null optional members",
         [](Value& v) {
             v["acceptedSuggestionSource"] = nullptr;
             v["created"] = nullptr;
         },
         std::nullopt},
        {"selection contract",
         [](Value& v) { v["contract"] = "corvanthel.vidudovu.persona-selection.v1"; },
         Kind::InvalidRuntimeContract},
        {"bad id", [](Value& v) { v["personaId"] = "p"; }, Kind::InvalidRuntimeContract},
        {"empty name", [](Value& v) { v["displayName"] = ""; }, Kind::InvalidRuntimeContract},
        {"created as text", [](Value& v) { v["created"] = "yes"; }, Kind::InvalidActorHubContract},
        {"extra member", [](Value& v) { v["extra"] = 1; }, Kind::InvalidActorHubContract},
        {"null name", [](Value& v) { v["displayName"] = nullptr; }, Kind::InvalidActorHubContract},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Value answer = result();
        c.change(answer);
        // The caller names the contract it expects, so the selection row fails although its text
        // is a genuine contract elsewhere.
        auto parsed = parse_desktop_persona_result(answer, persona_activation_contract);
        if (!c.error) {
            EXPECT_TRUE(parsed) << parsed.error().to_string();
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().kind(), *c.error) << parsed.error().to_string();
        }
    }
}

// Missing optionals are written out as null, so the written body no longer shows whether they were
// missing or null in the answer.
TEST(PersonaResult, BodyWritesAbsentOptionalsAsNull) {
    Value answer = result();
    answer.erase("acceptedSuggestionSource");
    answer.erase("created");
    auto parsed = parse_desktop_persona_result(answer, persona_activation_contract);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed->body(),
              R"({"contract":"corvanthel.vidudovu.persona-activation.v1","personaId":"p-1",)"
              R"("displayName":"Ana","acceptedSuggestionSource":null,"created":null})");
}

// A missing sent value means the name has to be refused.
TEST(PersonaDisplayName, TrimmedAndBounded) {
    struct Case {
        std::string input;
        std::optional<std::string> sent;
    };
    // Trimming comes before the length check: a space, 80 letters and a space are 82 characters
    // but pass as 80, while 81 letters fail. Trimming also covers the ideographic and no-break
    // spaces. Control characters inside the name and invalid UTF-8 are refused, not removed. One
    // literal is split because the "A" of "Ana" would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"  Ana Lee \n", "Ana Lee"},
        {"\xE3\x80\x80"
         "Ana\xC2\xA0",
         "Ana"},
        {std::string(80, 'a'), std::string(80, 'a')},
        {" " + std::string(80, 'a') + " ", std::string(80, 'a')},
        {std::string(81, 'a'), std::nullopt},
        {"   \t ", std::nullopt},
        {"", std::nullopt},
        {"Ana\tLee", std::nullopt},
        {"Ana\xC2\x85Lee", std::nullopt},
        {"Ana\x7FLee", std::nullopt},
        {"Ana\xFF", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto name = persona_display_name(c.input);
        if (c.sent) {
            ASSERT_TRUE(name);
            EXPECT_EQ(*name, *c.sent);
        } else {
            ASSERT_FALSE(name);
            EXPECT_EQ(name.error().kind(), Kind::InvalidRuntimeContract);
        }
    }
}

// Each test gets its own server, store and client, so replies and recorded requests do not carry
// over.
class PersonaCommands : public ::testing::Test {
  protected:
    // Goes the whole way a real session takes: build the credential, serialize it, store it, load
    // a client from it. If an ASSERT fails here, GoogleTest skips the test body, so the tests can
    // dereference client_ without checking.
    void SetUp() override {
        auto built = DesktopInstalledSessionCredential::new_with_routing(
            test::test_token(), std::nullopt, test::valid_session(), test::test_now());
        ASSERT_TRUE(built);
        // The entry has to be stored under the same application id and account name that
        // load_from_store looks up.
        ASSERT_TRUE(store_.set_validated(test::app_id, linked_session_account(test::instance_id),
                                         std::move(*built->serialize())));
        // The session passed in must equal the stored one, or loading is refused. The server's own
        // CA certificate is given as trust root for its HTTPS connection.
        auto loaded = DesktopVidudovuAccountClient::load_from_store(
            *Url::parse(server_.origin()), test::valid_session(), test::verified_identity(), store_,
            {.pem = server_.ca_pem(), .ca_file = {}}, test::test_now());
        ASSERT_TRUE(loaded);
        client_.emplace(std::move(*loaded));
    }

    testing::HttpsTestServer server_;
    // Keeps the tests away from the user's keychain.
    CredentialStore store_ = CredentialStore::in_memory();
    // Optional because the client can only be made once the server and the store are ready.
    std::optional<DesktopVidudovuAccountClient> client_;
};

TEST_F(PersonaCommands, PresentationIsFetchedAndChecked) {
    server_.reply("GET", "/api/account/persona", {.body = presentation().dump()});
    auto fetched = desktop_persona_presentation(*client_);
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(fetched->personas.size(), 2u);
    EXPECT_TRUE(fetched->manual_entry_available);
}

// The answer names "device" as the source although "manual" was sent, and activation still
// succeeds, so the two are not compared.
TEST_F(PersonaCommands, ActivationSendsTrimmedNameAndChecksTheAnswer) {
    server_.reply("POST", "/api/account/persona", {.body = result().dump()});
    auto activated = activate_desktop_persona(*client_, "  Ana  ", "manual");
    ASSERT_TRUE(activated) << activated.error().to_string();
    EXPECT_EQ(activated->persona_id, "p-1");
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Compared as text, so the member order counts as well as the trimmed name.
    EXPECT_EQ(requests[0].body, R"({"acceptedSuggestionSource":"manual","displayName":"Ana"})");

    // From here on the server answers the same call with the selection contract. The request is as
    // good as before, so the refusal comes from the answer.
    server_.reply("POST", "/api/account/persona",
                  {.body = result("corvanthel.vidudovu.persona-selection.v1").dump()});
    auto mismatched = activate_desktop_persona(*client_, "Ana", "device");
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().kind(), Kind::InvalidRuntimeContract);
}

// The mirror image of the activation test: the same path with PUT, and the two contracts trade
// places.
TEST_F(PersonaCommands, SelectionSendsTheIdAndExpectsTheSelectionContract) {
    server_.reply("PUT", "/api/account/persona",
                  {.body = result("corvanthel.vidudovu.persona-selection.v1").dump()});
    auto selected = select_desktop_persona(*client_, "p-1");
    ASSERT_TRUE(selected) << selected.error().to_string();
    // at() throws if no request was recorded, which fails the test instead of reading past the
    // end.
    EXPECT_EQ(server_.requests().at(0).body, R"({"personaId":"p-1"})");

    server_.reply("PUT", "/api/account/persona", {.body = result().dump()});
    auto mismatched = select_desktop_persona(*client_, "p-1");
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().kind(), Kind::InvalidRuntimeContract);
}

// Bad names, sources and ids have to be caught on the client's side. Sources are matched exactly,
// so "Manual" is refused although "manual" is accepted.
TEST_F(PersonaCommands, BadArgumentsAreRefusedBeforeSending) {
    // All seven calls run while the list is being built, before the first pass through the loop.
    for (auto refused :
         {activate_desktop_persona(*client_, "   ", "manual"),
          activate_desktop_persona(*client_, std::string(81, 'a'), "manual"),
          activate_desktop_persona(*client_, "Ana\tLee", "manual"),
          activate_desktop_persona(*client_, "Ana", "Manual"),
          activate_desktop_persona(*client_, "Ana", "browser"),
          select_desktop_persona(*client_, "ab"), select_desktop_persona(*client_, "p 1")}) {
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(),
                  "runtime returned an invalid or mismatched public contract");
    }
    // Checked after all the calls, so a single request from any of them would fail the test.
    EXPECT_TRUE(server_.requests().empty());
}

} // namespace
} // namespace corvanthel
