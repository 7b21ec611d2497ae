// One device-to-device key transfer through the real dispatcher and the real
// registered-client gate, for an installation linked the way a newcomer links it:
// the account service is scripted, vidudovu and the hub are the local fakes. The
// source's keys and ledger live in one keychain, the target's invitation and vault in
// another, as on two computers.
#include <filesystem>

#include <gtest/gtest.h>

#include "commands/key_replication/key_replication_commands.hpp"
#include "commands/portable_keys/portable_key_commands.hpp"
#include "commands/session/registered_client.hpp"
#include "commands/session/session_commands.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "hub_first_native_host.hpp"
#include "hub_native_host.hpp"
#include "hub_portable_sources.hpp"
#include "hub_signing_intents.hpp"
#include "key_replication_fixtures.hpp"
#include "linked_session_fixture.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "session_fakes.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

namespace ct = corvanthel::testing;
namespace pkv = portable_key_vault;
using json::Value;

class KeyReplicationWalk : public ::testing::Test {
  protected:
    KeyReplicationWalk() {
        env_.set("HOME", home_.path());
        sources_->binding.actor.base_url = services_.hub_server().origin();
        sources_->binding.vidudovu.base_url = services_.auth_server().origin();
        sources_->trust_ = services_.trust();
    }

    CommandBindings walk_bindings() {
        CommandBindings bindings;
        bind_session_commands(bindings, sources_);
        auto portable = installed_portable_key_sources(sources_);
        portable.vault = [this] { return pkv::DesktopPortableKeyVault(device_); };
        bind_portable_key_commands(bindings, std::move(portable));
        auto transfer = installed_key_replication_sources(sources_);
        transfer.keychain = [this] { return device_; };
        transfer.trusted_actor_keys = []() -> SessionResult<key_replication::TrustedActorKeys> {
            return ct::test_trusted_actor_keys();
        };
        bind_key_replication_commands(bindings, std::move(transfer));
        return bindings;
    }

    CommandOutcome call(std::string name, Value arguments = Value::object()) {
        return testing::dispatch_and_wait(dispatcher_, std::move(name), std::move(arguments));
    }

    ct::TempDir home_;
    ct::EnvGuard env_;
    ct::LocalRemoteServices services_;
    std::shared_ptr<testing::FakeSessionSources> sources_ =
        std::make_shared<testing::FakeSessionSources>();
    std::shared_ptr<platform::Keychain> source_device_ = platform::make_memory_keychain();
    std::shared_ptr<platform::Keychain> target_device_ = platform::make_memory_keychain();
    // The computer the next command runs on.
    std::shared_ptr<platform::Keychain> device_ = source_device_;
    PendingState state_;
    testing::RecordingHost host_;
    CommandBindings bindings_ = walk_bindings();
    Dispatcher dispatcher_{bindings_, state_, host_};
};

Value transfer_key_request(std::string label) {
    return {{"label", std::move(label)},
            {"network", "testnet"},
            {"keyType", "payment"},
            {"category", "signin"},
            {"role", "identity"}};
}

TEST_F(KeyReplicationWalk, KeysMoveToAnotherComputerAndTheSourceConfirmsIt) {
    // Not linked: the gate's own text before any keychain is read.
    auto unlinked = call("portable_key_begin_receive_transfer");
    ASSERT_FALSE(unlinked);
    EXPECT_EQ(unlinked.error(), registered_client(*sources_).error());

    ASSERT_TRUE(call("start_device_native_account"));
    const auto session =
        load_linked_session_from_store(sources_->store_, test::app_id, test::instance_id,
                                       test::verified_identity())
            .value();
    auto account = testing::account_summary("dacc_1", true, true, session.actor_registration_id);
    account["actorAccountSpaceId"] = session.account_space_id;
    account["actorAccountSpaceRevision"] = session.account_space_revision;
    sources_->service->accounts = Value::array({account});
    const auto context = client(*sources_).value().context();
    ct::HubFirstNativeHost activations(services_, "actor-hub-local", context);
    ct::HubSigningIntents intents(services_, context);
    ct::HubNativeHost hub(services_, context, activations, intents);
    hub.set_host(ct::HubNativeHost::Host{
        "p256:x963:" + encoding::base64_encode(
                           crypto::p256_public_key(crypto::p256_generate().value()).value()),
        "pk_desktop_host", "ready"});
    ct::HubPortableSources authorizations(
        services_,
        [&](std::string_view id) -> std::optional<ActorAppContext> {
            return id == context.app_instance_id ? std::optional(context) : std::nullopt;
        },
        ct::test_actor_key(), std::string(ct::test_actor_runtime_id));

    auto first = call("portable_key_generate", {{"request", transfer_key_request("First")}});
    auto second = call("portable_key_generate", {{"request", transfer_key_request("Second")}});
    ASSERT_TRUE(first && second);

    device_ = target_device_;
    auto begun = call("portable_key_begin_receive_transfer");
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ(call("portable_key_begin_receive_transfer").error(),
              "another device transfer invitation is already active");

    device_ = source_device_;
    auto sent = call("portable_key_create_device_transfer",
                     {{"invitationFrames", (*begun)["invitationFrames"]},
                      {"comparisonCode", (*begun)["comparisonCode"]},
                      {"keyRefs", Value::array({(*first)["keyRef"], (*second)["keyRef"]})},
                      {"includeSeed", false},
                      {"highRiskConfirmed", true}});
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_EQ(authorizations.issued().size(), 1u);
    EXPECT_EQ(authorizations.issued().front().source_host_ref,
              "lantrove-host:" + context.app_instance_id);

    device_ = target_device_;
    const Value codes = {{"envelopeFrames", (*sent)["envelopeFrames"]},
                         {"comparisonCode", (*begun)["comparisonCode"]},
                         {"transferCode", (*sent)["transferCode"]}};
    auto preview = call("portable_key_device_transfer_import_preview", codes);
    ASSERT_TRUE(preview) << preview.error();
    const Value comparison = (*preview)["comparison"];
    EXPECT_EQ(comparison["summary"]["addCount"], 2);
    Value import = codes;
    import["expectedReplicationId"] = (*preview)["replicationId"];
    import["expectedEnvelopeSha256"] = (*preview)["envelopeSha256"];
    import["expectedDescriptor"] = comparison["descriptor"];
    import["expectedComparisonHash"] = comparison["comparisonHash"];
    import["acknowledgements"] = comparison["requiredAcknowledgements"];
    import["confirmationText"] = comparison["confirmationText"];
    auto imported = call("portable_key_import_device_transfer", import);
    ASSERT_TRUE(imported) << imported.error();
    auto inventory = call("portable_key_inventory");
    ASSERT_TRUE(inventory) << inventory.error();
    EXPECT_EQ(inventory->size(), 2u);
    // Asked again, the import answers the same receipt.
    EXPECT_EQ(call("portable_key_import_device_transfer", import).value(), *imported);

    device_ = source_device_;
    auto confirmed = call("portable_key_confirm_source_transfer",
                          {{"sourceReceiptId", (*sent)["sourceReceiptId"]},
                           {"targetReceiptJson", (*imported)["receiptJson"]},
                           {"confirmationText", "I VERIFIED THE TARGET IMPORT"}});
    ASSERT_TRUE(confirmed) << confirmed.error();
    EXPECT_EQ((*confirmed)["targetImportReceiptId"], (*imported)["receipt"]["receiptId"]);

    device_ = target_device_;
    EXPECT_EQ(call("portable_key_cancel_receive_transfer").value(), Value(nullptr));
    EXPECT_TRUE(call("portable_key_begin_receive_transfer"));
}

} // namespace
} // namespace corvanthel::app
