/*
 * Checks how the account's sign-in methods are read, both from a JSON value and through an HTTPS
 * fetch. Two helpers build a valid answer; the table test changes one thing in it and expects
 * either a pass or a given error kind. The other tests show that accepted text is kept and written
 * back in a fixed order, and that a fetch uses a stored credential, sends a GET without a body and
 * applies the parser's rules to the reply.
 */
#include "corvanthel/linked_session/sign_in_methods.hpp"

#include "corvanthel/linked_session/session_credential.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "https_test_server.hpp"
#include "linked_session_fixture.hpp"

namespace corvanthel {
namespace {

using json::Value;
using Kind = DesktopCoreError::Kind;

Value method(std::string id, std::string label = "Email", std::string state = "connected") {
    return Value{{"id", std::move(id)}, {"label", std::move(label)}, {"state", std::move(state)}};
}

// The default holds two methods with different ids, because table rows edit index 0 and the rows
// about repeated ids set the id at index 1.
Value answer(Value methods = Value::array({method("email-1"),
                                           method("phone-1", "Phone", "available")})) {
    return Value{{"contract", "corvanthel.vidudovu.installed-sign-in-methods.v1"},
                 {"methods", std::move(methods)},
                 {"deviceAccess", {{"label", "This device"}, {"state", "connected"}}},
                 {"canManageInBrowser", false}};
}

TEST(SignInMethods, Table) {
    // The ids run from method-0 to method-15, all different, so a refusal of the longer list comes
    // from its count and not from a repeated id.
    Value sixteen = Value::array();
    for (int i = 0; i < 16; ++i) {
        sixteen.push_back(method("method-" + std::to_string(i)));
    }
    Value seventeen = sixteen;
    seventeen.push_back(method("method-16"));
    struct Case {
        const char* name;
        std::function<void(Value&)> change;
        std::optional<Kind> error;
    };
    auto set_id = [](std::string id) { return [id](Value& v) { v["methods"][0]["id"] = id; }; };
    // The expected kind tells two failures apart. InvalidActorHubContract marks a wrong shape: a
    // missing or extra member, a wrong type, a null. InvalidRuntimeContract marks a readable
    // answer whose values break a rule, such as an id outside 3 to 128 characters, a 17th method
    // or a label made of white space, Unicode spaces included. Ids are compared exactly, so
    // email-1 and Email-1 may stand together.
    const Case cases[] = {
        {"valid", [](Value&) {}, std::nullopt},
        {"no methods", [](Value& v) { v["methods"] = Value::array(); }, std::nullopt},
        {"sixteen", [&](Value& v) { v["methods"] = sixteen; }, std::nullopt},
        {"seventeen", [&](Value& v) { v["methods"] = seventeen; }, Kind::InvalidRuntimeContract},
        {"id of 2", set_id("ab"), Kind::InvalidRuntimeContract},
        {"id of 3", set_id("abc"), std::nullopt},
        {"id of 128", set_id(std::string(128, 'a')), std::nullopt},
        {"id of 129", set_id(std::string(129, 'a')), Kind::InvalidRuntimeContract},
        {"id joining with punctuation", set_id("a:b.c-d_e"), std::nullopt},
        {"id from underscore", set_id("_abc"), Kind::InvalidRuntimeContract},
        {"id from hyphen", set_id("-abc"), Kind::InvalidRuntimeContract},
        {"id from dot", set_id(".abc"), Kind::InvalidRuntimeContract},
        {"id with space", set_id("ab c"), Kind::InvalidRuntimeContract},
        {"id with slash", set_id("ab/c"), Kind::InvalidRuntimeContract},
        {"label of spaces", [](Value& v) { v["methods"][0]["label"] = "   "; },
         Kind::InvalidRuntimeContract},
        {"label of Unicode spaces",
         [](Value& v) { v["methods"][0]["label"] = "\xE3\x80\x80\xC2\xA0"; },
         Kind::InvalidRuntimeContract},
        {"state in other case", [](Value& v) { v["methods"][0]["state"] = "Connected"; },
         Kind::InvalidRuntimeContract},
        {"state removed", [](Value& v) { v["methods"][0]["state"] = "removed"; },
         Kind::InvalidRuntimeContract},
        {"repeated id", [](Value& v) { v["methods"][1]["id"] = "email-1"; },
         Kind::InvalidRuntimeContract},
        {"ids differing in case", [](Value& v) { v["methods"][1]["id"] = "Email-1"; },
         std::nullopt},
        {"other contract", [](Value& v) { v["contract"] = "x"; }, Kind::InvalidRuntimeContract},
        {"device label case", [](Value& v) { v["deviceAccess"]["label"] = "This Device"; },
         Kind::InvalidRuntimeContract},
        {"device available", [](Value& v) { v["deviceAccess"]["state"] = "available"; },
         Kind::InvalidRuntimeContract},
        {"array forms",
         [](Value& v) {
             // An array may replace an object when it gives the values in member order: contract,
             // methods, deviceAccess, canManageInBrowser, and id, label, state within a method.
             // The right side is built in full before the assignment, so v["contract"] still reads
             // the old object. The next row leaves out the device state and fails as a shape
             // error.
             v = Value::array({v["contract"],
                               Value::array({Value::array({"abc", "A", "connected"})}),
                               Value::array({"This device", "connected"}), true});
         },
         std::nullopt},
        {"short array", [](Value& v) { v["deviceAccess"] = Value::array({"This device"}); },
         Kind::InvalidActorHubContract},
        {"extra member", [](Value& v) { v["extra"] = 1; }, Kind::InvalidActorHubContract},
        {"extra method member", [](Value& v) { v["methods"][0]["extra"] = 1; },
         Kind::InvalidActorHubContract},
        {"extra device member", [](Value& v) { v["deviceAccess"]["extra"] = 1; },
         Kind::InvalidActorHubContract},
        {"missing flag", [](Value& v) { v.erase("canManageInBrowser"); },
         Kind::InvalidActorHubContract},
        {"flag as text", [](Value& v) { v["canManageInBrowser"] = "true"; },
         Kind::InvalidActorHubContract},
        {"null label", [](Value& v) { v["methods"][0]["label"] = nullptr; },
         Kind::InvalidActorHubContract},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value value = answer();
        c.change(value);
        auto parsed = parse_desktop_sign_in_methods(value);
        if (!c.error) {
            EXPECT_TRUE(parsed) << parsed.error().to_string();
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().kind(), *c.error) << parsed.error().to_string();
        }
    }
}

TEST(SignInMethods, ReturnedAsReadAndWrittenInOrder) {
    // A padded label passes because it is not blank, and it comes back with its padding. phone-1
    // carries the label Email since method fills in its default.
    Value value = answer(Value::array({method("email-1", "  Email  "), method("phone-1")}));
    value["canManageInBrowser"] = true;
    auto parsed = parse_desktop_sign_in_methods(value);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->methods[0].label, "  Email  ");
    EXPECT_EQ(
        *parsed->body(),
        R"({"contract":"corvanthel.vidudovu.installed-sign-in-methods.v1","methods":[)"
        R"({"id":"email-1","label":"  Email  ","state":"connected"},)"
        R"({"id":"phone-1","label":"Email","state":"connected"}],)"
        R"("deviceAccess":{"label":"This device","state":"connected"},"canManageInBrowser":true})");
}

TEST(SignInMethods, FetchedWithGetWithoutBody) {
    testing::HttpsTestServer server;
    CredentialStore store = CredentialStore::in_memory();
    auto built = DesktopInstalledSessionCredential::new_with_routing(
        test::test_token(), std::nullopt, test::valid_session(), test::test_now());
    ASSERT_TRUE(built);
    // The client takes its token from the store, so the credential has to be there before
    // load_from_store runs.
    ASSERT_TRUE(store.set_validated(test::app_id, linked_session_account(test::instance_id),
                                    std::move(*built->serialize())));
    auto client = DesktopVidudovuAccountClient::load_from_store(
        *Url::parse(server.origin()), test::valid_session(), test::verified_identity(), store,
        {.pem = server.ca_pem(), .ca_file = {}}, test::test_now());
    ASSERT_TRUE(client);

    server.reply("GET", "/api/account/sign-in-methods/installed-handoff",
                 {.body = answer().dump()});
    auto methods = desktop_sign_in_methods(*client);
    ASSERT_TRUE(methods) << methods.error().to_string();
    EXPECT_EQ(methods->methods.size(), 2u);
    // The list is taken before the second fetch, so a size of 1 means the first fetch sent one
    // request, with no retry or extra lookup.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_TRUE(requests[0].body.empty());

    // The id x has 1 character, below the minimum of 3. The transfer itself succeeds, so the
    // refusal shows that a fetched body goes through the same value checks as the table.
    server.reply("GET", "/api/account/sign-in-methods/installed-handoff",
                 {.body = answer(Value::array({method("x")})).dump()});
    auto refused = desktop_sign_in_methods(*client);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::InvalidRuntimeContract);
}

} // namespace
} // namespace corvanthel
