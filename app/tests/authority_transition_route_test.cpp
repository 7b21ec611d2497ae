/*
 * Covers the route binding that ties an old session to the replacement an authority transition is
 * expected to install, and the shape check for routing attestations. The binding is tested by its
 * member rules, by its strict text form and by its life in the keychain, where it is retained once
 * and later loaded by app instance id. Both the old session and its replacement find the same
 * stored entry, and only the replacement matches it. Keychain faults are switched on one at a time
 * because each has its own error text.
 */
#include "commands/authority_transition/authority_transition_route.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "authority_transition_scene.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "faulty_keychain.hpp"

namespace corvanthel::app {
namespace {

namespace at = authority_transition;

class RouteBindingTest : public ::testing::Test {
  protected:
    std::shared_ptr<corvanthel::testing::FaultyKeychain> keychain_ =
        std::make_shared<corvanthel::testing::FaultyKeychain>();
    // Here session_ is the old session, the one a route is retained from; the session after the
    // move comes from replacement().
    DesktopLinkedSession session_ = transition_old_session();
    at::AuthorityTransitionExpectation expected_ = transition_expectation();

    DesktopLinkedSession replacement() const { return transition_replacement(session_, expected_); }
    // Initialized by position with eleven strings, so two swapped neighbours would still compile.
    // Keep this order in step with the struct.
    AuthorityTransitionRouteBinding binding() const {
        return {std::string(route_contract),
                session_.principal_id,
                session_.account_space_id,
                session_.application_id,
                session_.app_instance_id,
                session_.actor_base_url,
                session_.actor_registration_id,
                expected_.new_actor_base_url,
                expected_.new_actor_registration_id,
                expected_.new_actor_runtime_id,
                expected_.request_digest};
    }
};

TEST_F(RouteBindingTest, ValidityRulesOfEachMember) {
    using Change = std::function<void(AuthorityTransitionRouteBinding&)>;
    // Every row breaks one member of a valid binding. Origins have to be in canonical form, so a
    // trailing "/" or an explicit default port ":443" is refused even though it names the same
    // server. Equal old and new origins are refused because nothing would move.
    const std::pair<std::string_view, Change> cases[] = {
        {"contract", [](auto& b) { b.contract += "x"; }},
        {"principal", [](auto& b) { b.principal_id.clear(); }},
        {"account space", [](auto& b) { b.account_space_id.clear(); }},
        {"application", [](auto& b) { b.application_id = "com.other"; }},
        {"instance", [](auto& b) { b.app_instance_id.clear(); }},
        {"old origin slash", [](auto& b) { b.old_actor_origin += "/"; }},
        {"old registration", [](auto& b) { b.old_actor_registration_id.clear(); }},
        {"new origin default port", [](auto& b) { b.new_actor_origin += ":443"; }},
        {"same origin", [](auto& b) { b.new_actor_origin = b.old_actor_origin; }},
        {"new registration", [](auto& b) { b.new_actor_registration_id.clear(); }},
        {"runtime", [](auto& b) { b.new_actor_runtime_id.clear(); }},
        {"digest upper case", [](auto& b) { b.request_digest = "sha256:" + std::string(64, 'C'); }},
    };
    // Shows that the unchanged binding passes, without which the refusals below would prove
    // little.
    EXPECT_TRUE(binding().valid());
    for (const auto& [name, change] : cases) {
        auto b = binding();
        change(b);
        EXPECT_FALSE(b.valid()) << name;
    }
    EXPECT_TRUE(binding().matches_replacement(replacement()));
    EXPECT_FALSE(binding().matches_replacement(session_));
    // A different runtime id leaves the match intact: matching a session does not rest on the
    // runtime, although valid() still requires one.
    auto other_runtime = binding();
    other_runtime.new_actor_runtime_id = "runtime-x";
    EXPECT_TRUE(other_runtime.matches_replacement(replacement()));
}

TEST_F(RouteBindingTest, ReadsStrictlyInObjectOrArrayForm) {
    const std::string text = write_route_binding(binding()).value();
    // Fixes the order of the first members, which the array form below depends on.
    EXPECT_TRUE(text.starts_with(
        R"({"contract":"corvanthel.desktop.authority-transition-route.v1","principalId":)"));
    EXPECT_EQ(read_route_binding_text(text).value(), binding());
    auto value = json::parse(text).value();
    json::Value array = json::Value::array();
    // The array form carries no names, only positions, so the values are taken from a parse that
    // keeps the written order.
    const json::OrderedValue ordered = json::parse_ordered(text).value();
    for (const auto& item : ordered) {
        array.push_back(item.get<std::string>());
    }
    EXPECT_EQ(read_route_binding_text(json::write_compact(array).value()).value(), binding());
    // Cuts off the closing brace and adds a member: {"a":"b"} becomes {"a":"b","extra":"x"}.
    // Unknown members are refused, not skipped.
    EXPECT_FALSE(read_route_binding_text(text.substr(0, text.size() - 1) + R"(,"extra":"x"})"));
    // Drops the opening brace and puts a second "contract" in front. The genuine one comes last,
    // so a reader that lets the last duplicate win would wrongly pass.
    EXPECT_FALSE(read_route_binding_text(R"({"contract":"a",)" + text.substr(1)));
    // A number where a string belongs is refused and not converted.
    value["principalId"] = 5;
    EXPECT_FALSE(read_route_binding_text(json::write_compact(value).value()));
}

TEST_F(RouteBindingTest, RetainedOnceThenLoadedForTheReplacement) {
    // Having no route is an ordinary answer of false, not an error.
    EXPECT_EQ(has_authority_transition_route(replacement(), keychain_).value(), false);
    ASSERT_TRUE(retain_authority_transition_route(expected_, session_, keychain_));
    EXPECT_EQ(keychain_->writes, 1);
    // Identical text: no second write.
    ASSERT_TRUE(retain_authority_transition_route(expected_, session_, keychain_));
    EXPECT_EQ(keychain_->writes, 1);
    // The new digest is well formed and the account is the same, so the conflict with the stored
    // binding is the only ground for refusal. The load below shows that the first binding
    // survived.
    auto other = expected_;
    other.request_digest = "sha256:" + std::string(64, 'e');
    EXPECT_EQ(retain_authority_transition_route(other, session_, keychain_).error(),
              "Another authority transition route is already retained.");
    EXPECT_EQ(load_authority_transition_route(session_.app_instance_id, keychain_).value(),
              binding());
    EXPECT_TRUE(has_authority_transition_route(replacement(), keychain_).value());
    // The entry exists for this instance id, but the old session is not the one it names, so the
    // answer is false.
    EXPECT_FALSE(has_authority_transition_route(session_, keychain_).value());
    // Names the account literally: were the prefix to change, routes already stored under it would
    // no longer be found.
    auto stored = keychain_->get(desktop_application_id,
                                 "authority-transition-route-v1:" + session_.app_instance_id);
    ASSERT_TRUE(stored);
}

TEST_F(RouteBindingTest, FailuresNameTheirCause) {
    // Sends the route back to the old origin, which breaks the rule that the two origins differ.
    // It is refused before anything is written.
    auto invalid = expected_;
    invalid.new_actor_base_url = session_.actor_base_url;
    EXPECT_EQ(retain_authority_transition_route(invalid, session_, keychain_).error(),
              "The validated authority transition route is invalid.");
    // The instance id becomes part of the account name, and a slash is not allowed there.
    auto bad_scope = session_;
    bad_scope.app_instance_id = "a/b";
    EXPECT_EQ(retain_authority_transition_route(expected_, bad_scope, keychain_).error(),
              "The authority transition application scope is invalid.");
    // The length limit is inclusive: 256 bytes pass and 257 do not.
    EXPECT_TRUE(authority_transition_route_account(std::string(256, 'a')));
    EXPECT_FALSE(authority_transition_route_account(std::string(257, 'a')));
    EXPECT_TRUE(authority_transition_route_account("a+b@c"));

    // A write that reports failure gives "could not be retained"; one that is lost gives "could
    // not be verified", because the text is read back. Each switch is cleared before the next is
    // set, so that one cause is tested at a time.
    keychain_->fail_writes = true;
    EXPECT_EQ(retain_authority_transition_route(expected_, session_, keychain_).error(),
              "Protected authority transition routing could not be retained.");
    keychain_->fail_writes = false;
    keychain_->lose_writes = true;
    EXPECT_EQ(retain_authority_transition_route(expected_, session_, keychain_).error(),
              "Protected authority transition routing could not be verified.");
    keychain_->lose_writes = false;
    // Retention fails on the read, before it gets to writing, because it first looks for a binding
    // already in place.
    keychain_->fail_reads = true;
    EXPECT_EQ(retain_authority_transition_route(expected_, session_, keychain_).error(),
              "Protected authority transition routing is unavailable.");
    EXPECT_EQ(load_authority_transition_route(session_.app_instance_id, keychain_).error(),
              "Protected authority transition routing is unavailable.");
    keychain_->fail_reads = false;

    // A stored binding that no longer passes is refused on load.
    auto broken = binding();
    // Still writable as text, since write_route_binding does not apply the validity rules; the
    // check has to happen on load.
    broken.application_id = "com.other";
    const std::string text = write_route_binding(broken).value();
    // Written straight to the keychain because retaining would refuse this binding.
    ASSERT_TRUE(keychain_->set(
        desktop_application_id, "authority-transition-route-v1:" + session_.app_instance_id,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    // A damaged entry is an error and not false, so callers cannot take it for a missing route.
    EXPECT_EQ(has_authority_transition_route(replacement(), keychain_).error(),
              "Protected authority transition routing is invalid.");
}

TEST(RoutingAttestation, ShapeRules) {
    const std::string app(desktop_application_id);
    // Builds a fresh valid attestation on each call and applies one change before writing it. The
    // signature is 86 characters plus "==", 88 in all, which is the base64 length of 64 bytes.
    auto make = [&](const std::function<void(json::Value&)>& change) {
        json::Value v = {
            {"version", "corvanthel-native-session-route-v1"},
            {"signature", std::string(86, 'A') + "=="},
            {"claims",
             {{"applicationId", app},
              {"bearerSha256", std::string(64, 'a')},
              {"expiresAt", 200},
              {"issuedAt", 100},
              {"issuerKeyId", "issuer-1"},
              {"realmId", "realm:north"}}},
        };
        change(v);
        return json::write_compact(v).value();
    };
    EXPECT_TRUE(routing_attestation_valid(make([](auto&) {}), app));
    using Change = std::function<void(json::Value&)>;
    // The rows cover extra members at both levels, encodings and times. Times must be positive
    // integers with issue before expiry: 100 and 200 pass, 200 and 200 fail, and an expiry held as
    // 200.0 fails although its value is equal. A signature of 84 characters plus "==" is 86 long,
    // not a multiple of four. The bearer digest must be lower-case hex.
    const std::pair<std::string_view, Change> cases[] = {
        {"extra member", [](auto& v) { v["x"] = 1; }},
        {"version", [](auto& v) { v["version"] = "v2"; }},
        {"signature unpadded", [](auto& v) { v["signature"] = std::string(86, 'A'); }},
        {"signature too short", [](auto& v) { v["signature"] = std::string(84, 'A') + "=="; }},
        {"claims extra", [](auto& v) { v["claims"]["x"] = 1; }},
        {"application", [](auto& v) { v["claims"]["applicationId"] = "com.other"; }},
        {"bearer upper", [](auto& v) { v["claims"]["bearerSha256"] = std::string(64, 'A'); }},
        {"expiry fraction", [](auto& v) { v["claims"]["expiresAt"] = 200.0; }},
        {"issued zero", [](auto& v) { v["claims"]["issuedAt"] = 0; }},
        {"issued negative", [](auto& v) { v["claims"]["issuedAt"] = -5; }},
        {"issuer empty", [](auto& v) { v["claims"]["issuerKeyId"] = ""; }},
        {"realm with slash", [](auto& v) { v["claims"]["realmId"] = "a/b"; }},
        {"issued after expiry", [](auto& v) { v["claims"]["issuedAt"] = 300; }},
        {"issued equals expiry", [](auto& v) { v["claims"]["issuedAt"] = 200; }},
    };
    for (const auto& [name, change] : cases) {
        EXPECT_FALSE(routing_attestation_valid(make(change), app)) << name;
    }
    // Text that does not parse yields false, so callers need no separate parse step.
    EXPECT_FALSE(routing_attestation_valid("not json", app));
}

} // namespace
} // namespace corvanthel::app
