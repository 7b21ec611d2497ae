/*
 * Checks that a broker client takes part in a replica preparation only for its own installation:
 * the base URL must be the root of the binding's origin, and application, principal, app instance
 * and registration must match. One table drives it all; a row gives the base URL and may bend the
 * context or the binding before preparation_local_context compares them.
 */
#include "corvanthel/actor_hub/actor_broker_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "linked_session_fixture.hpp"

namespace corvanthel {
namespace {

// Origin, principal, registration and app instance are what the test compares; the other values
// are fillers.
ReplicaEnrollmentBinding binding_for(const ActorAppContext& context) {
    return {.actor_ref = "actor-1",
            .origin = "https://hub.example",
            .principal_id = context.principal_id,
            .controller_key = "p256:controller",
            .actor_key_id = "actor-key-1",
            .actor_public_key = "ed25519:actor",
            .actor_registration_ref = context.actor_registration_id,
            .app_instance_id = context.app_instance_id,
            .key_ref = "key-1",
            .runtime_family_id = "home",
            .runtime_network_lane_id = "lane-1",
            .replica_signing_key = "ed25519:replica",
            .replica_recipient_key_spki = std::nullopt};
}

TEST(PreparationLocalContext, TheClientMustSpeakForTheBindingsInstallation) {
    const ActorAppContext context = test::valid_session().actor_context();
    using Bend = std::function<void(ActorAppContext&, ReplicaEnrollmentBinding&)>;
    struct Case {
        const char* name;
        std::string base;
        Bend bend;
        bool accepted;
    };
    // Port 443 is the default for https and a missing final slash means the root path, so both
    // spellings match. A bare # still counts as a fragment and is refused.
    const std::vector<Case> cases = {
        {"the binding's origin", "https://hub.example/", nullptr, true},
        {"default port written out", "https://hub.example:443/", nullptr, true},
        {"without the final slash", "https://hub.example", nullptr, true},
        {"plain http", "http://hub.example/", nullptr, false},
        {"other port", "https://hub.example:8443/", nullptr, false},
        {"a path", "https://hub.example/hub/", nullptr, false},
        {"a query", "https://hub.example/?tenant=1", nullptr, false},
        {"an empty fragment", "https://hub.example/#", nullptr, false},
        {"a user name", "https://someone@hub.example/", nullptr, false},
        {"other application", "https://hub.example/",
         [](auto& c, auto&) { c.application_id = "com.example.other"; }, false},
        {"other principal", "https://hub.example/",
         [](auto&, auto& b) { b.principal_id = "principal-other"; }, false},
        {"other app instance", "https://hub.example/",
         [](auto&, auto& b) { b.app_instance_id = "instance-other"; }, false},
        {"other registration", "https://hub.example/",
         [](auto&, auto& b) { b.actor_registration_ref = "registration-other"; }, false},
    };
    for (const auto& c : cases) {
        // Fresh copies keep one row's bend out of the next. The binding holds no application id,
        // so that row is judged on the context alone.
        ActorAppContext ctx = context;
        ReplicaEnrollmentBinding binding = binding_for(context);
        // Calling an empty std::function throws, so rows with nullptr must skip this.
        if (c.bend) {
            c.bend(ctx, binding);
        }
        const ActorBrokerClient client(*Url::parse(c.base), ctx, nullptr);
        auto result = client.preparation_local_context(binding);
        EXPECT_EQ(result.has_value(), c.accepted) << c.name;
        if (!result) {
            EXPECT_EQ(result.error().to_string(),
                      "actor-hub signing intent is invalid, expired, or mismatched")
                << c.name;
        }
    }
}

} // namespace
} // namespace corvanthel
