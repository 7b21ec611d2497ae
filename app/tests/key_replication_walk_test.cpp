// One device-to-device key transfer through the real dispatcher and the real
// registered-client gate, for an installation linked the way a newcomer links it:
// the account service is scripted, vidudovu and the hub are the local fakes. The
// source's keys and ledger live in one keychain, the target's invitation and vault in
// another, as on two computers; a second walk links two homes of their own.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/key_replication/key_replication_commands.hpp"
#include "commands/portable_keys/portable_key_commands.hpp"
#include "commands/session/session_commands.hpp"
#include "commands/shared/registered_client.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "hub_first_native_host.hpp"
#include "hub_native_host.hpp"
#include "hub_portable_sources.hpp"
#include "hub_signing_intents.hpp"
#include "key_replication_fixtures.hpp"
#include "linked_session_fixture.hpp"
#include "local_service_set.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "session_fakes.hpp"
#include "shell_test_host.hpp"
#include "walk_fixtures.hpp"

namespace corvanthel::app {
namespace {

namespace ct = corvanthel::testing;
namespace pkv = portable_key_vault;
using json::Value;

// Both computers share one home, linked session and dispatcher here. Only the keychain differs,
// and a test changes computer by pointing device_ at the other one.
class KeyReplicationWalk : public ::testing::Test {
  protected:
    KeyReplicationWalk() {
        env_.set("HOME", home_.path());
        // Directs the scripted sources at the local services before any command can ask for an
        // address.
        testing::aim_at(*sources_, services_);
    }

    // Starts from the installed sources and replaces only the vault, the keychain and the trusted
    // actor keys, so the registered-client gate stays the real one. The replacements must be made
    // before the sources are moved into the bindings.
    CommandBindings walk_bindings() {
        CommandBindings bindings;
        bind_session_commands(bindings, sources_);
        auto portable = installed_portable_key_sources(sources_);
        // Reads device_ on each call, so a vault is opened over whichever keychain is current and
        // no rebinding is needed after a switch.
        portable.vault = [this] { return pkv::DesktopPortableKeyVault(device_); };
        bind_portable_key_commands(bindings, std::move(portable));
        auto transfer = installed_key_replication_sources(sources_);
        transfer.keychain = [this] { return device_; };
        // Pairs with test_actor_key(), which the walk gives to the hub's source authorizations.
        // The target has to trust the key that signs them.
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
    // Calls walk_bindings() during member initialization, so sources_ must already exist. The
    // dispatcher below takes the result.
    CommandBindings bindings_ = walk_bindings();
    Dispatcher dispatcher_{bindings_, state_, host_};
};

// What the source sends for the invitation the target showed: the keys, no seed.
Value transfer_of(const Value& begun, std::vector<Value> key_refs) {
    return {{"invitationFrames", begun["invitationFrames"]},
            {"comparisonCode", begun["comparisonCode"]},
            {"keyRefs", Value(std::move(key_refs))},
            {"includeSeed", false},
            {"highRiskConfirmed", true}};
}

// What the user carries back to the target and types there.
Value carried_codes(const Value& begun, const Value& sent) {
    // The comparison code comes from the target's own invitation, the other two from the source's
    // answer. Swapping the origins would leave the envelope unopenable.
    return {{"envelopeFrames", sent["envelopeFrames"]},
            {"comparisonCode", begun["comparisonCode"]},
            {"transferCode", sent["transferCode"]}};
}

// The import of exactly what the preview showed, every acknowledgement given.
Value reviewed_import(Value codes, const Value& preview) {
    // The codes come in by value, so the caller keeps the plain preview request and can use it
    // again.
    const Value& comparison = preview["comparison"];
    codes["expectedReplicationId"] = preview["replicationId"];
    codes["expectedEnvelopeSha256"] = preview["envelopeSha256"];
    codes["expectedDescriptor"] = comparison["descriptor"];
    codes["expectedComparisonHash"] = comparison["comparisonHash"];
    codes["acknowledgements"] = comparison["requiredAcknowledgements"];
    codes["confirmationText"] = comparison["confirmationText"];
    return codes;
}

Value confirmation_of(const Value& sent, const Value& imported) {
    // Passes the receipt's text, not the parsed receipt that the same answer also holds.
    return {{"sourceReceiptId", sent["sourceReceiptId"]},
            {"targetReceiptJson", imported["receiptJson"]},
            {"confirmationText", "I VERIFIED THE TARGET IMPORT"}};
}

TEST_F(KeyReplicationWalk, KeysMoveToAnotherComputerAndTheSourceConfirmsIt) {
    // Not linked: the gate's own text before any keychain is read.
    auto unlinked = call("portable_key_begin_receive_transfer");
    ASSERT_FALSE(unlinked);
    // Compared with the gate's own answer for the same sources, so the test does not repeat the
    // wording.
    EXPECT_EQ(unlinked.error(), registered_client(*sources_).error());

    // The account is started before it is listed, and both must be done before client() below can
    // give a registered client, whose value is taken without a check.
    ASSERT_TRUE(call("start_device_native_account"));
    testing::list_linked_account(*sources_);
    const auto context = client(*sources_).value().context();
    // The hub's side is put together from the linked client's context, so it can only be built
    // once linking is done. The native host takes the activations and the signing intents, which
    // are therefore made first.
    ct::HubFirstNativeHost activations(services_, "actor-hub-local", context);
    ct::HubSigningIntents intents(services_, context);
    ct::HubNativeHost hub(services_, context, activations, intents);
    hub.set_host(testing::ready_host());
    // Vouches for this installation's id only; any other id finds no context.
    ct::HubPortableSources authorizations(
        services_,
        [&](std::string_view id) -> std::optional<ActorAppContext> {
            return id == context.app_instance_id ? std::optional(context) : std::nullopt;
        },
        ct::test_actor_key(), std::string(ct::test_actor_runtime_id));

    // device_ still points at the source here, so both keys go into the source's vault.
    auto first = call("portable_key_generate", {{"request", testing::walk_key_request("First")}});
    auto second = call("portable_key_generate", {{"request", testing::walk_key_request("Second")}});
    ASSERT_TRUE(first && second);

    // From here the commands act as the target, whose keychain is still empty.
    device_ = target_device_;
    auto begun = call("portable_key_begin_receive_transfer");
    ASSERT_TRUE(begun) << begun.error();
    // One keychain holds one active invitation. A second begin is refused rather than replacing
    // the first, whose code may already be in use.
    EXPECT_EQ(call("portable_key_begin_receive_transfer").error(),
              "another device transfer invitation is already active");

    // Back to the source, where the two keys are; the target's vault does not have them.
    device_ = source_device_;
    auto sent = call("portable_key_create_device_transfer",
                     transfer_of(*begun, {(*first)["keyRef"], (*second)["keyRef"]}));
    ASSERT_TRUE(sent) << sent.error();
    // One authorization covers the whole transfer, even though it carries two keys.
    ASSERT_EQ(authorizations.issued().size(), 1u);
    // The reference is the fixed prefix followed by the instance id, so the authorization names
    // the installation that sends the keys.
    EXPECT_EQ(authorizations.issued().front().source_host_ref,
              "lantrove-host:" + context.app_instance_id);

    // The invitation needed to open the envelope is in the target's keychain, so the preview has
    // to run there.
    device_ = target_device_;
    const Value codes = carried_codes(*begun, *sent);
    auto preview = call("portable_key_device_transfer_import_preview", codes);
    ASSERT_TRUE(preview) << preview.error();
    const Value comparison = (*preview)["comparison"];
    // Both keys count as additions because the target's vault holds neither yet.
    EXPECT_EQ(comparison["summary"]["addCount"], 2);
    // Kept in a variable because the identical request is sent a second time below.
    const Value import = reviewed_import(codes, *preview);
    auto imported = call("portable_key_import_device_transfer", import);
    ASSERT_TRUE(imported) << imported.error();
    auto inventory = call("portable_key_inventory");
    ASSERT_TRUE(inventory) << inventory.error();
    // Read through the inventory command on the target's keychain, so the two keys are shown to be
    // stored and not only reported.
    EXPECT_EQ(inventory->size(), 2u);
    // Asked again, the import answers the same receipt.
    EXPECT_EQ(call("portable_key_import_device_transfer", import).value(), *imported);

    // The confirmation belongs on the source, which keeps the ledger entry that the source receipt
    // id refers to.
    device_ = source_device_;
    auto confirmed =
        call("portable_key_confirm_source_transfer", confirmation_of(*sent, *imported));
    ASSERT_TRUE(confirmed) << confirmed.error();
    // The source reports the receipt id the target issued, which links the two sides' records of
    // one transfer.
    EXPECT_EQ((*confirmed)["targetImportReceiptId"], (*imported)["receipt"]["receiptId"]);

    device_ = target_device_;
    EXPECT_EQ(call("portable_key_cancel_receive_transfer").value(), Value(nullptr));
    // The same command was refused while the first invitation was active. It succeeds now because
    // the cancel released the slot.
    EXPECT_TRUE(call("portable_key_begin_receive_transfer"));
}

// One computer linked to a run of the local services it shares with others: its own
// home, session store, account service, keychain (vault, source ledger and
// invitation) and dispatcher. HOME is its own while its commands run.
struct Computer {
    // The bindings are built by the member initializers before this body runs. The instance id and
    // the service addresses set here reach them through the shared sources.
    Computer(ct::LocalServiceSet& set, ct::EnvGuard& env, std::string app_instance_id)
        : set(set), env(env) {
        sources->service->caller.app_instance_id = std::move(app_instance_id);
        testing::aim_at(*sources, set.services());
    }

    // The same set of commands as in the one-home walk, but over a keychain that belongs to this
    // computer for good, so no switching is involved.
    CommandBindings bound() {
        CommandBindings bindings;
        bind_session_commands(bindings, sources);
        auto portable = installed_portable_key_sources(sources);
        portable.vault = [this] { return pkv::DesktopPortableKeyVault(keychain); };
        bind_portable_key_commands(bindings, std::move(portable));
        auto transfer = installed_key_replication_sources(sources);
        transfer.keychain = [this] { return keychain; };
        // The actor key the release's trust files name for this run.
        transfer.trusted_actor_keys = [this]() -> SessionResult<key_replication::TrustedActorKeys> {
            // Takes the public key from the running service set each time, so the trusted key
            // matches the one this run's intents sign with, filed under the local key id.
            const auto& key = this->set.intents().actor_key().public_key();
            return key_replication::TrustedActorKeys{
                {std::string(ct::local_actor_key_id), {key.begin(), key.end()}}};
        };
        bind_key_replication_commands(bindings, std::move(transfer));
        return bindings;
    }

    CommandOutcome call(std::string name, Value arguments = Value::object()) {
        // HOME belongs to the whole process and both computers share one guard, so it is set again
        // before each command. Calls on two computers must therefore not overlap.
        env.set("HOME", home.path().string());
        return testing::dispatch_and_wait(dispatcher, std::move(name), std::move(arguments));
    }

    // Linked on the device-native road, its host then ready at the hub.
    void link() {
        auto started = call("start_device_native_account");
        // ASSERT leaves only this function, not the test that called it. The test has to check for
        // itself that the computer is linked.
        ASSERT_TRUE(started) << started.error();
        testing::list_linked_account(*sources);
        // Comes last, because the host is registered under an instance that the steps above have
        // just linked.
        set.hosts().set_host_for(instance(), testing::ready_host());
    }

    [[nodiscard]] const std::string& instance() const {
        return sources->service->caller.app_instance_id;
    }

    // Held by reference, like env below, so both must outlive the computer.
    ct::LocalServiceSet& set;
    ct::EnvGuard& env;
    ct::TempDir home;
    std::shared_ptr<testing::FakeSessionSources> sources =
        std::make_shared<testing::FakeSessionSources>();
    std::shared_ptr<platform::Keychain> keychain = platform::make_memory_keychain();
    PendingState state;
    testing::RecordingHost host;
    // Built from sources and keychain through bound(), and needed by the dispatcher, so these
    // members have to keep their order.
    CommandBindings bindings = bound();
    Dispatcher dispatcher{bindings, state, host};
};

// Reduces an inventory to its addresses and sorts them, so two vaults compare equal whatever order
// they list their keys in. A refused inventory throws from value() and fails the test.
std::vector<std::string> addresses(const CommandOutcome& inventory) {
    std::vector<std::string> found;
    for (const auto& descriptor : inventory.value()) {
        found.push_back(descriptor.at("address").get<std::string>());
    }
    std::ranges::sort(found);
    return found;
}

TEST(KeyTransferBetweenHomes, TwoLinkedComputersMoveKeysAndTheSourceConfirms) {
    // The guard and the service set are declared before the computers, so they are destroyed after
    // them.
    ct::EnvGuard env;
    ct::LocalServiceSet set;
    Computer source(set, env, "app-instance-source");
    Computer target(set, env, "app-instance-target");
    source.link();
    target.link();
    // Confirms the link in the service set itself, since a failed assertion inside link() would
    // not have stopped this test.
    ASSERT_NE(set.linked(source.instance()), std::nullopt);
    ASSERT_NE(set.linked(target.instance()), std::nullopt);

    auto first =
        source.call("portable_key_generate", {{"request", testing::walk_key_request("First")}});
    auto second =
        source.call("portable_key_generate", {{"request", testing::walk_key_request("Second")}});
    ASSERT_TRUE(first && second);
    // Recorded before the transfer and used twice: the target must end with these addresses, and
    // the source must still have them.
    const auto source_keys = addresses(source.call("portable_key_inventory"));

    auto begun = target.call("portable_key_begin_receive_transfer");
    ASSERT_TRUE(begun) << begun.error();
    // The invitation lives in the target's keychain only.
    EXPECT_EQ(source.call("portable_key_cancel_receive_transfer").value(), Value(nullptr));
    // The target's invitation still works after the cancel on the source, which only looked in its
    // own keychain.
    auto sent = source.call("portable_key_create_device_transfer",
                            transfer_of(*begun, {(*first)["keyRef"], (*second)["keyRef"]}));
    ASSERT_TRUE(sent) << sent.error();
    const auto issued = set.portable_sources().issued();
    ASSERT_EQ(issued.size(), 1u);
    // With two installations on one service set, this shows that the authorization names the
    // sender and not the target.
    EXPECT_EQ(issued.front().source_host_ref, "lantrove-host:" + source.instance());

    const Value codes = carried_codes(*begun, *sent);
    // The envelope opens only where the invitation was made.
    EXPECT_FALSE(source.call("portable_key_device_transfer_import_preview", codes));
    // Succeeds with the very codes the source could not open, so the earlier failure was due to
    // the keychain and did not use up the invitation.
    auto preview = target.call("portable_key_device_transfer_import_preview", codes);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ((*preview)["comparison"]["summary"]["addCount"], 2);
    auto imported =
        target.call("portable_key_import_device_transfer", reviewed_import(codes, *preview));
    ASSERT_TRUE(imported) << imported.error();
    // Comparing addresses and not just a count shows that the same two keys arrived.
    EXPECT_EQ(addresses(target.call("portable_key_inventory")), source_keys);

    auto confirmed =
        source.call("portable_key_confirm_source_transfer", confirmation_of(*sent, *imported));
    ASSERT_TRUE(confirmed) << confirmed.error();
    // The id reaches the source only inside the receipt text, so a match shows that the source
    // read the receipt the target wrote.
    EXPECT_EQ((*confirmed)["targetImportReceiptId"], (*imported)["receipt"]["receiptId"]);
    // The source keeps its keys; the transfer copies them.
    EXPECT_EQ(addresses(source.call("portable_key_inventory")), source_keys);
}

} // namespace
} // namespace corvanthel::app
