// One walk of the portable key commands through the real dispatcher and the
// real registered-client gate, for an installation linked the way a newcomer
// links it: the account service is scripted, vidudovu and the hub are the local
// fakes, and the vault's item lives in a keychain in memory.
#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "commands/portable_keys/portable_key_backup_files.hpp"
#include "commands/portable_keys/portable_key_commands.hpp"
#include "commands/session/session_commands.hpp"
#include "commands/shared/registered_client.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "hub_first_native_host.hpp"
#include "hub_native_host.hpp"
#include "hub_signing_intents.hpp"
#include "linked_session_fixture.hpp"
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

// Passes calls on to a keychain in memory and counts the reads, so a test can show that a refused
// command stopped before the vault's item was touched. Writes and removals are not counted.
class WalkKeychain final : public platform::Keychain {
  public:
    platform::KeychainResult<crypto::SecureBuffer> get(std::string_view service,
                                                       std::string_view account) override {
        // Counted before the call is passed on, so a read that finds nothing or fails still shows
        // up in the count.
        ++reads;
        return inner->get(service, account);
    }
    platform::KeychainResult<void> set(std::string_view service, std::string_view account,
                                       crypto::Bytes value) override {
        return inner->set(service, account, value);
    }
    platform::KeychainResult<void> remove(std::string_view service,
                                          std::string_view account) override {
        return inner->remove(service, account);
    }
    // Made afresh for each WalkKeychain, so a new instance stands for an empty vault.
    std::shared_ptr<platform::Keychain> inner = platform::make_memory_keychain();
    std::atomic<int> reads = 0;
};

// Holds one installation for a test: its home, the local services, the scripted sources and the
// dispatcher. Member order matters, because the bindings are built from sources_ and the
// dispatcher from bindings_, state_ and host_.
class PortableKeyWalk : public ::testing::Test {
  protected:
    // This body runs after bindings_ and dispatcher_ already exist. Pointing the sources at the
    // local services still reaches the commands, because the bindings share the same sources_
    // object.
    PortableKeyWalk() {
        env_.set("HOME", home_.path());
        testing::aim_at(*sources_, services_);
    }

    CommandBindings walk_bindings() {
        CommandBindings bindings;
        bind_session_commands(bindings, sources_);
        // Starts from the sources an installation would use and replaces the vault alone; the
        // other members stay as installed.
        auto portable = installed_portable_key_sources(sources_);
        // Captures the fixture and not the keychain, so keychain_ is looked up when a vault is
        // asked for. The backup test depends on this when it swaps in a second keychain without
        // rebuilding the bindings.
        portable.vault = [this] { return pkv::DesktopPortableKeyVault(keychain_); };
        bind_portable_key_commands(bindings, std::move(portable));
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
    std::shared_ptr<WalkKeychain> keychain_ = std::make_shared<WalkKeychain>();
    PendingState state_;
    testing::RecordingHost host_;
    // Calls a member function on a fixture that is still being built, so sources_ has to stay
    // declared above this line.
    CommandBindings bindings_ = walk_bindings();
    Dispatcher dispatcher_{bindings_, state_, host_};
};

TEST_F(PortableKeyWalk, ANewcomerKeepsAndUsesPortableKeys) {
    // A bad argument is reported before anything asks whether this computer is linked.
    EXPECT_EQ(call("portable_key_sign_digest", {{"keyRef", "k"}, {"digestBase64", "AA=="}}).error(),
              "invalid args `highRiskConfirmed` for command `portable_key_sign_digest`: command "
              "portable_key_sign_digest missing required key highRiskConfirmed");
    EXPECT_TRUE(sources_->service->operations.empty());
    EXPECT_TRUE(services_.hub_server().requests().empty());

    // Not linked: the gate's own text, and the vault is not read.
    auto unlinked = call("portable_key_inventory");
    ASSERT_FALSE(unlinked);
    // Compares with the gate called directly, so the test does not repeat the text and still shows
    // that the dispatcher hands it on unchanged.
    EXPECT_EQ(unlinked.error(), registered_client(*sources_).error());

    // Linked as a newcomer, the hub not yet holding a ready host.
    auto started = call("start_device_native_account");
    ASSERT_TRUE(started) << started.error();
    testing::list_linked_account(*sources_);
    // The hub fakes below are built from this context. It comes from the linked client, so the
    // link has to succeed first.
    const auto context = client(*sources_).value().context();
    ct::HubFirstNativeHost activations(services_, "actor-hub-local", context);
    ct::HubSigningIntents intents(services_, context);
    ct::HubNativeHost hub(services_, context, activations, intents);
    const std::string host_key = testing::fresh_host_key();
    hub.set_host(ct::HubNativeHost::Host{host_key, std::nullopt, "binding_required"});
    EXPECT_EQ(
        call("portable_key_generate", {{"request", testing::walk_key_request("Early")}}).error(),
        "Finish protected Lantrove activation before enabling custody.");
    // Covers all the calls so far: the one with a missing argument, the unlinked inventory and the
    // generation refused for a host that is not ready.
    EXPECT_EQ(keychain_->reads, 0);

    // Keeps the host key of the refused attempt and changes the other two members, so the same
    // command now passing is owed to the host's state.
    hub.set_host(ct::HubNativeHost::Host{host_key, "pk_desktop_host", "ready"});
    auto generated =
        call("portable_key_generate", {{"request", testing::walk_key_request("Generated")}});
    ASSERT_TRUE(generated) << generated.error();
    // Imports a known key and not a fresh one, which gives the address here and the signature
    // further down fixed values to be compared with.
    auto imported =
        call("portable_key_import_wif",
             {{"request", Value::array({"Imported", "test", "payment", "payments", "payment"})},
              {"privateKeyWif", "cMymlj7rpqsowbEaR6BYVfsUYh5cN4hmqtp3oXsuZP10AphEUQhH"}});
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ((*imported)["address"], "mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r");
    EXPECT_EQ((*imported)["keyClass"], "payment_hot");

    auto prepared = call("portable_key_prepare_recovery_phrase");
    ASSERT_TRUE(prepared) << prepared.error();
    const std::string phrase = (*prepared)["phrase"];
    std::vector<std::string> words;
    // Splits at single spaces. For "ab cd" the first pass takes 0 to 2, the second starts at 3,
    // finds no space and ends at the size 5, and start becomes 6, which ends the loop. A trailing
    // or doubled space would yield an empty word and so break the count of 12.
    for (std::size_t start = 0; start <= phrase.size();) {
        const auto end = std::min(phrase.find(' ', start), phrase.size());
        words.push_back(phrase.substr(start, end - start));
        start = end + 1;
    }
    // Has to be fatal, since words[11] is read next.
    ASSERT_EQ(words.size(), 12u);
    // The words sent back are the third, eighth and twelfth, because the indexes count from zero.
    auto phrase_key = call("portable_key_import_recovery_phrase",
                           {{"request", testing::walk_key_request("Phrase")},
                            {"phrase", phrase},
                            {"expectedWords", Value::array({words[2], words[7], words[11]})}});
    ASSERT_TRUE(phrase_key) << phrase_key.error();
    // No phrase is sent with this command, so it depends on what the earlier phrase commands left
    // behind and cannot be moved above them.
    auto derived = call("portable_key_generate_from_recovery_phrase",
                        {{"request", testing::walk_key_request("Derived")}});
    ASSERT_TRUE(derived) << derived.error();

    const std::string generated_ref = (*generated)["keyRef"];
    auto relabelled =
        call("portable_key_update",
             {{"keyRef", generated_ref}, {"label", "Everyday"}, {"status", "active"}});
    ASSERT_TRUE(relabelled) << relabelled.error();
    EXPECT_EQ((*relabelled)["label"], "Everyday");
    const std::string derived_ref = (*derived)["keyRef"];
    auto archived = call("portable_key_update",
                         {{"keyRef", derived_ref}, {"label", "Derived"}, {"status", "archived"}});
    ASSERT_TRUE(archived) << archived.error();
    EXPECT_EQ((*archived)["status"], "archived");

    const std::string phrase_ref = (*phrase_key)["keyRef"];
    // The confirmation is the word REMOVE, a space and the key's own reference. The derived key is
    // expected to outlive this removal: the inventory at the end still lists it.
    auto removed = call("portable_key_remove",
                        {{"keyRef", phrase_ref}, {"confirmationText", "REMOVE " + phrase_ref}});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, *phrase_key);

    const std::string digest = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
    const std::string imported_ref = (*imported)["keyRef"];
    // Here the flag is present but false, so the arguments are accepted and the refusal is the
    // vault's own text, unlike the missing key at the start of the test.
    EXPECT_EQ(
        call("portable_key_sign_digest",
             {{"keyRef", imported_ref}, {"digestBase64", digest}, {"highRiskConfirmed", false}})
            .error(),
        pkv::high_risk_unconfirmed);
    auto signature =
        call("portable_key_sign_digest",
             {{"keyRef", imported_ref}, {"digestBase64", digest}, {"highRiskConfirmed", true}});
    ASSERT_TRUE(signature) << signature.error();
    // Key 1 over SHA-256("abc"), as another library's RFC 6979 signer computes it.
    EXPECT_EQ(
        (*signature)["compactSignature"],
        "dWAbE4WQnqaY4/1uJuX6UQUSe9IpnTqwudn5PfW4uZwornzI+Wnmtvsf6sR3gYp1pG6MNk6I39yYgOGlF1xL0Q==");

    auto inventory = call("portable_key_inventory");
    ASSERT_TRUE(inventory) << inventory.error();
    std::vector<std::string> refs;
    for (const auto& descriptor : *inventory) {
        refs.push_back(descriptor["keyRef"]);
    }
    std::vector<std::string> expected{generated_ref, imported_ref, derived_ref};
    // Only the expected side is sorted, so the comparison also requires the inventory to come back
    // ordered by keyRef. The archived key must still be in it and the removed one must not.
    std::ranges::sort(expected);
    EXPECT_EQ(refs, expected);
    // Twelve commands were sent since the hub fake was made. The lower bound shows that the host
    // is read again as commands run, without fixing an exact number.
    EXPECT_GE(hub.host_reads(), 10u);
}

// Exports two keys, moves the file to a second home with an empty vault, and imports it there
// through a preview. The linked session stays the same throughout; the home folder and the
// keychain are what change.
TEST_F(PortableKeyWalk, ABackupFileCarriesKeysIntoAnotherHomesVault) {
    namespace fs = std::filesystem;
    ASSERT_TRUE(call("start_device_native_account"));
    testing::list_linked_account(*sources_);
    const auto context = client(*sources_).value().context();
    ct::HubFirstNativeHost activations(services_, "actor-hub-local", context);
    ct::HubSigningIntents intents(services_, context);
    ct::HubNativeHost hub(services_, context, activations, intents);
    hub.set_host(testing::ready_host());

    auto first = call("portable_key_generate", {{"request", testing::walk_key_request("First")}});
    auto second = call("portable_key_generate", {{"request", testing::walk_key_request("Second")}});
    ASSERT_TRUE(first && second);
    const std::string passphrase = "correct horse battery staple";
    auto receipt = call("portable_key_export_backup_file",
                        {{"keyRefs", Value::array({(*first)["keyRef"], (*second)["keyRef"]})},
                         {"includeSeed", false},
                         {"highRiskConfirmed", true},
                         {"passphrase", passphrase}});
    ASSERT_TRUE(receipt) << receipt.error();
    auto listed = call("portable_key_list_backup_files");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["sourceHostRef"], "lantrove-host:" + context.app_instance_id);
    EXPECT_EQ((*listed)[0]["filePath"], (*receipt)["filePath"]);
    EXPECT_EQ((*listed)[0]["byteCount"], (*receipt)["byteCount"]);

    // Another home with an empty vault, the file copied into its backup folder.
    ct::TempDir other_home;
    const fs::path other_folder = other_home.path() / backup_folder_name;
    // Makes a single level, which is enough because the temporary home already exists.
    fs::create_directory(other_folder);
    const fs::path written = (*receipt)["filePath"].get<std::string>();
    fs::copy_file(written, other_folder / written.filename());
    env_.set("HOME", other_home.path());
    const auto first_vault = keychain_;
    // From here on the commands open their vault over this empty keychain, while the link survives
    // because it is held by sources_.
    keychain_ = std::make_shared<WalkKeychain>();

    const std::string bundle_id = (*receipt)["bundleId"];
    auto preview = call("portable_key_backup_file_import_preview",
                        {{"bundleId", bundle_id}, {"passphrase", passphrase}});
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ((*preview)["summary"]["addCount"], 2);
    EXPECT_EQ((*preview)["descriptor"]["sourceHostRef"],
              "lantrove-host:" + context.app_instance_id);
    // Apart from the bundle id and the passphrase, the arguments are taken from the preview's
    // answer, so the preview has to run first and against the same file and vault.
    auto imported = call("portable_key_import_backup_file",
                         {{"bundleId", bundle_id},
                          {"passphrase", passphrase},
                          {"expectedDescriptor", (*preview)["descriptor"]},
                          {"expectedComparisonHash", (*preview)["comparisonHash"]},
                          {"acknowledgements", (*preview)["requiredAcknowledgements"]},
                          {"confirmationText", (*preview)["confirmationText"]}});
    ASSERT_TRUE(imported) << imported.error();

    auto inventory = call("portable_key_inventory");
    ASSERT_TRUE(inventory) << inventory.error();
    ASSERT_EQ(inventory->size(), 2u);
    std::vector<Value> expected{*first, *second};
    // Fresh references come in no known order, while the inventory is compared by index, so the
    // expected descriptors are sorted by keyRef first.
    std::ranges::sort(expected, {}, [](const Value& v) { return v["keyRef"].get<std::string>(); });
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Compares these four members and not the whole descriptor; a difference in another member
        // does not fail the test.
        for (const char* member : {"keyRef", "publicKeyCompressed", "address", "label"}) {
            EXPECT_EQ((*inventory)[i][member], expected[i][member]) << member;
        }
    }
    EXPECT_EQ((*imported)["addedKeyRefs"],
              Value::array({expected[0]["keyRef"], expected[1]["keyRef"]}));
    // The same backup again finds nothing to add.
    auto again = call("portable_key_backup_file_import_preview",
                      {{"bundleId", bundle_id}, {"passphrase", passphrase}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["summary"]["alreadyPresentCount"], 2);
}

} // namespace
} // namespace corvanthel::app
