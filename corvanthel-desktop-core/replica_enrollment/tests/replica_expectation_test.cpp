/*
 * Builds a binding expectation from a scenario's authority, context and host records plus four
 * values of the source binding, then checks the result and the refusals. The success test compares
 * the written members with the source binding, pins their order and runs the shared read cases.
 * The refusal test damages one aspect of a new scenario per case and expects the same error kind.
 */
#include "corvanthel/actor_hub/replica_exchange.hpp"
#include "corvanthel/replica_enrollment/replica_expectation.hpp"

#include "record_cases.hpp"
#include "replica_scenario.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvanthel {
namespace {

using json::Value;
using Scenario = test::ReplicaScenario;

const rfc3339::Instant base_time = rfc3339::parse("2026-03-01T12:00:00Z")->instant;

// The controller key, key ref, runtime family and lane come from the source binding; the other
// seven members have to be derived from the authority, context and host. A case can therefore
// damage those records while these four arguments stay as they were.
std::expected<ReplicaBindingExpectation, DesktopCoreError> expect_from(const Scenario& s) {
    return replica_binding_expectation(s.authority, s.context, s.host, s.source.controller_key,
                                       s.source.key_ref, s.source.runtime_family_id,
                                       s.source.runtime_network_lane_id);
}

TEST(ReplicaBindingExpectation, BuiltFromTheVerifiedSources) {
    Scenario s(base_time);
    auto expectation = expect_from(s);
    ASSERT_TRUE(expectation) << expectation.error().to_string();
    // Exactly the source binding's first eleven members.
    const Value binding = json::to_value(encode_json(s.source));
    const Value written = json::to_value(encode_json(*expectation));
    // The loop below walks the written members alone and would not notice one left out, so the
    // count is checked first.
    EXPECT_EQ(written.size(), 11U);
    for (auto it = written.begin(); it != written.end(); ++it) {
        EXPECT_EQ(binding.at(it.key()), it.value()) << it.key();
    }
    // Comparing the exact text also fixes the member order, which the lookup by key above cannot
    // show.
    EXPECT_EQ(*json::write_compact(encode_json(*expectation)),
              R"({"actorRef":"actor-a","origin":"https://hub-a.replica.example",)"
              R"("principalId":"principal-a","controllerKey":")" +
                  s.source.controller_key + R"(","actorKeyId":"hub-key-a","actorPublicKey":")" +
                  s.source.actor_public_key +
                  R"(","actorRegistrationRef":"registration-a",)"
                  R"("appInstanceId":"desktop-instance-a","keyRef":")" +
                  s.source.key_ref +
                  R"(","runtimeFamilyId":"family-1",)"
                  R"("runtimeNetworkLaneId":"lane-1"})");
    const std::vector<std::string> order{
        "actorRef",   "origin",          "principalId",          "controllerKey",
        "actorKeyId", "actorPublicKey",  "actorRegistrationRef", "appInstanceId",
        "keyRef",     "runtimeFamilyId", "runtimeNetworkLaneId"};
    // The same order list drives the read cases; its size, 11, is passed as well, so a new member
    // must be added here and in the text above.
    test::RecordShape shape("ReplicaBindingExpectation", written, order, order.size());
    test::expect_read_cases([](const Value& v) { return read_replica_binding_expectation(v); },
                            test::shape_cases(shape));
}

TEST(ReplicaBindingExpectation, Refusals) {
    struct Case {
        std::string name;
        std::function<void(Scenario&)> change;
    };
    // "as_" is three bytes long with nothing after the prefix. The host still to bind loses its
    // key ref along with its state change, so that the record stays consistent with
    // binding_required.
    const Case cases[] = {
        {"another application", [](Scenario& s) { s.context.application_id = "com.example.x"; }},
        {"an account space of 3 bytes", [](Scenario& s) { s.context.account_space_id = "as_"; }},
        {"an account space with a dot", [](Scenario& s) { s.context.account_space_id = "as_a.b"; }},
        {"revision 0", [](Scenario& s) { s.context.account_space_revision = 0; }},
        {"a host still to bind",
         [](Scenario& s) {
             s.host.state = "binding_required";
             s.host.key_ref.reset();
         }},
        {"a host of another registration",
         [](Scenario& s) { s.host.actor_registration_id = "registration-z"; }},
        {"a host holding another key ref", [](Scenario& s) { s.host.key_ref = "pk_desktop_z"; }},
        {"no trusted key under the verification key id",
         [](Scenario& s) { s.authority.actor_keys.clear(); }},
        {"a runtime id that is no identifier",
         [](Scenario& s) { s.authority.actor.runtime_id = "actor a"; }},
        {"an actor base URL on http",
         [](Scenario& s) { s.authority.actor.base_url = "http://hub-a.replica.example/"; }},
    };
    for (const Case& c : cases) {
        // A new scenario per case keeps one change from leaking into the next.
        Scenario s(base_time);
        c.change(s);
        auto expectation = expect_from(s);
        ASSERT_FALSE(expectation) << c.name;
        EXPECT_EQ(expectation.error().kind(), DesktopCoreError::Kind::InvalidSigningIntent)
            << c.name;
    }
}

} // namespace
} // namespace corvanthel
