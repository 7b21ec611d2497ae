/*
 * Asks a local hub for the native host record through a broker client and checks what
 * host_activation_state() makes of the reply. A rejection by the hub becomes an error text, a
 * record that fits the signer comes back with its state, and one that does not fit is refused. The
 * fixture links an app instance under a scratch HOME; the test sets the hub's reply and then asks.
 */
#include "corvanthel/signing_host/host_activation.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"

#include <gtest/gtest.h>

#include "linked_app_instance.hpp"
#include "linked_session_fixture.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::signing_host {
namespace {

// A device-native session against the local hub, and its host record.
class HostActivationState : public ::testing::Test {
  protected:
    // HOME is redirected before the app instance is linked, so that anything the linking puts
    // under HOME lands in the scratch directory.
    void SetUp() override {
        env_.set("HOME", home_.path());
        linked_.emplace(services_, test::instance_id);
        context_ = linked_->context();
    }

    ActorBrokerClient client() const { return linked_->client(); }

    void hub_reports(std::string_view state, std::optional<std::string> key_ref) {
        // The identity fields are copied from the linked context, so the record fits this session.
        // A missing key reference is sent as JSON null, not left out.
        json::Value host{{"contract", "corvanthel.lantrove.native-host-state.v1"},
                         {"principalId", context_.principal_id},
                         {"actorRegistrationId", context_.actor_registration_id},
                         {"appInstanceId", context_.app_instance_id},
                         {"deviceId", "device-0001"},
                         {"publicKey", public_key},
                         {"keyRef", key_ref ? json::Value(*key_ref) : json::Value(nullptr)},
                         {"state", std::string(state)}};
        services_.hub_reply("GET", std::string(host_state_path), {.body = host.dump()});
    }

    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::LocalRemoteServices services_;
    // Optional because it can be built only in SetUp(), after HOME is set. It is declared after
    // services_, so it is destroyed before the services it was given.
    std::optional<testing::LinkedAppInstance> linked_;
    ActorAppContext context_;
    std::string public_key =
        "p256:x963:" + encoding::base64_encode(*crypto::p256_public_key(*crypto::p256_generate()));
};

TEST_F(HostActivationState, AbsentThenBindingRequiredThenReady) {
    services_.hub_reply("GET", std::string(host_state_path),
                        {.status = 404, .body = R"({"error":"host_not_found"})"});
    auto absent = host_activation_state(client(), public_key, "pk_desktop_ref");
    ASSERT_FALSE(absent);
    // Compares only the beginning, up to the status code; the rest of the message is left open.
    EXPECT_TRUE(absent.error().starts_with("actor-hub rejected the request (404"))
        << absent.error();

    hub_reports("binding_required", std::nullopt);
    auto binding = host_activation_state(client(), public_key, "pk_desktop_ref");
    ASSERT_TRUE(binding) << binding.error();
    EXPECT_EQ(binding->state, "binding_required");

    hub_reports("ready", "pk_desktop_ref");
    auto ready = host_activation_state(client(), public_key, "pk_desktop_ref");
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(ready->state, "ready");

    // The same record seen by another key reference is not this signer's host.
    auto other = host_activation_state(client(), public_key, "pk_desktop_other");
    ASSERT_FALSE(other);
    // The hub still reports the "ready" record, so this refusal comes from comparing the
    // references, not from the hub.
    EXPECT_EQ(other.error(), "actor-hub signing intent is invalid, expired, or mismatched");
}

} // namespace
} // namespace corvanthel::signing_host
