// A key transfer driven through the page's bridge the way the window drives it
// (call text in, answer text out): the source seals its keys, the target
// previews and imports them (the import answers the confirmation secret, in the
// receipt and its text), and the source is sent that receipt. No step may leave
// a 16-byte piece of a transferred key or of the confirmation secret (as text,
// hex or base64) in memory freed during the call or still allocated once the
// call has returned.
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "commands/key_replication/key_replication_commands.hpp"
#include "corvanthel/key_replication/source_ledger.hpp"
#include "corvanthel/portable_key_vault/portable_key_vault.hpp"
#include "freed_memory_watch.hpp"
#include "hub_portable_sources.hpp"
#include "key_replication_fixtures.hpp"
#include "linked_app_instance.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "shell/command_gate.hpp"
#include "shell/webview_host.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

namespace kr = key_replication;
namespace pkv = portable_key_vault;
using json::Value;
using test_support::FreedMemoryWatch;

constexpr std::string_view transfer_bridge_key = "0b6e2f4a9c1d47e8b3a5f60c2d9e1a74";

// The window's side of the application over a device's commands.
struct TransferBridge {
    explicit TransferBridge(CommandBindings bindings)
        : dispatcher(std::move(bindings), state, host) {}
    PendingState state;
    testing::RecordingHost host;
    Dispatcher dispatcher;
    const ApplicationContext context = inner();
    CommandGate gate{context.permissions, dispatcher};
};

// One installation: its keychain on disk (one held in the heap would be found
// holding what it was given), its hub client, and the window's side of its
// dispatcher.
struct ScrubbedDevice {
    ScrubbedDevice(corvanthel::testing::LocalRemoteServices& services, std::string_view id,
                   const std::filesystem::path& keychain_path)
        : instance(services, id), keychain(platform::make_file_keychain(keychain_path)) {}

    CommandBindings transfer_bindings() {
        CommandBindings made;
        bind_key_replication_commands(
            made,
            {.client = [this]() -> SessionResult<ActorBrokerClient> { return instance.client(); },
             .keychain = [this] { return keychain; },
             .trusted_actor_keys = []() -> SessionResult<kr::TrustedActorKeys> {
                 return corvanthel::testing::test_trusted_actor_keys();
             },
             .now =
                 [] {
                     return std::chrono::time_point_cast<rfc3339::Nanoseconds>(
                         std::chrono::system_clock::now());
                 }});
        made.bind_record("PortableKeyBundleDescriptor", record_reader([](const Value& value) {
                             return pkv::portable_key_bundle_descriptor_schema().read(value);
                         }));
        return made;
    }
    CommandOutcome call(std::string name, Value arguments = Value::object()) {
        return testing::dispatch_and_wait(dispatcher, std::move(name), std::move(arguments));
    }
    // The call as the window's bridge posts it, through a bridge of its own; the
    // answer's text. The bridge is gone when this returns, so the dispatcher has
    // let its copy of the answer go.
    BridgeAnswer bridge_call(std::string_view command, const Value& arguments) {
        crypto::SecureBuffer text;
        text.append(std::string_view(R"({"key":")"));
        text.append(transfer_bridge_key);
        text.append(std::string_view(R"(","command":")"));
        text.append(command);
        text.append(std::string_view(R"(","args":)"));
        auto args = json::write_compact_secret(arguments);
        EXPECT_TRUE(args);
        text.append(args->view());
        text.append(std::string_view("}"));
        auto replied = std::make_shared<std::promise<BridgeAnswer>>();
        auto answered = replied->get_future();
        {
            TransferBridge bridge(bindings);
            answer_bridge_message(
                &bridge.gate, text.view(), transfer_bridge_key, page_source(),
                [replied](BridgeAnswer answer) { replied->set_value(std::move(answer)); });
            text.clear();
            if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                return std::unexpected(std::string("no answer"));
            }
        }
        return answered.get();
    }

    corvanthel::testing::LinkedAppInstance instance;
    std::shared_ptr<platform::Keychain> keychain;
    CommandBindings bindings = transfer_bindings();
    PendingState state;
    testing::RecordingHost host;
    Dispatcher dispatcher{bindings, state, host};
};

class TransferBridgeScrub : public ::testing::Test {
  protected:
    TransferBridgeScrub() { env_.set("HOME", home_.path().string()); }

    // Runs `call` under a watch of the keys and, once it is known, the
    // confirmation secret; by the time the watch stops, what `call` made is gone.
    void expect_no_trace(std::string_view what, const std::function<void()>& call) {
        FreedMemoryWatch watch;
        for (std::size_t i = 0; i < wifs_.size(); ++i) {
            ASSERT_TRUE(watch.watch_key("transferred key " + std::to_string(i), wifs_[i]));
        }
        if (!secret_.empty()) {
            ASSERT_TRUE(watch.watch_secret("the confirmation secret", secret_));
        }
        call();
        const auto live = watch.live_findings();
        const auto freed = watch.stop();
        EXPECT_GT(watch.blocks_searched(), 0u) << what;
        EXPECT_TRUE(freed.empty()) << what << ", freed:\n" << test_support::describe(freed);
        EXPECT_TRUE(live.empty()) << what << ", still allocated:\n" << test_support::describe(live);
    }

    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
    corvanthel::testing::LocalRemoteServices services_;
    ScrubbedDevice target_{services_, "target-instance-1", home_.path() / "target-keychain"};
    ScrubbedDevice source_{services_, "source-instance-1", home_.path() / "source-keychain"};
    corvanthel::testing::HubPortableSources hub_{
        services_,
        [this](std::string_view id) -> std::optional<ActorAppContext> {
            if (id == source_.instance.context().app_instance_id) {
                return source_.instance.context();
            }
            return std::nullopt;
        },
        corvanthel::testing::test_actor_key(),
        std::string(corvanthel::testing::test_actor_runtime_id)};
    std::vector<std::string> wifs_;
    std::string secret_;
};

TEST_F(TransferBridgeScrub, NoStepLeavesACopyOfAKeyOrTheConfirmationSecret) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    const pkv::DesktopPortableKeyVault vault(source_.keychain);
    const pkv::PortableKeyCreateRequest request{"Key", "main", "signin", "signin", "identity"};
    const std::vector<std::string> refs{vault.generate_key(request)->key_ref,
                                        vault.generate_key(request)->key_ref};
    {
        auto bundle = vault.build_export_bundle(refs, false, "lantrove-host:scrub", false, true);
        ASSERT_TRUE(bundle) << bundle.error();
        for (const auto& key : bundle->keys) {
            wifs_.push_back(key.private_key_wif);
        }
        pkv::wipe(*bundle);
    }
    const Value begun = target_.call("portable_key_begin_receive_transfer").value();
    Value sent;
    expect_no_trace("the sealing", [&] {
        auto answer = source_.bridge_call("portable_key_create_device_transfer",
                                          {{"invitationFrames", begun["invitationFrames"]},
                                           {"comparisonCode", begun["comparisonCode"]},
                                           {"keyRefs", refs},
                                           {"includeSeed", false},
                                           {"highRiskConfirmed", true}});
        ASSERT_TRUE(answer) << answer.error();
        sent = json::parse(answer->view()).value_or(Value());
    });
    ASSERT_TRUE(sent.contains("envelopeFrames")) << sent.dump();
    secret_ = kr::SourceLedgerStore(source_.keychain)
                  .load()
                  .value()
                  .records.at(0)
                  .destination_confirmation_secret;
    ASSERT_FALSE(secret_.empty());
    Value import = {{"envelopeFrames", sent["envelopeFrames"]},
                    {"comparisonCode", begun["comparisonCode"]},
                    {"transferCode", sent["transferCode"]}};
    Value preview;
    expect_no_trace("the preview", [&] {
        auto answer = target_.bridge_call("portable_key_device_transfer_import_preview", import);
        ASSERT_TRUE(answer) << answer.error();
        preview = json::parse(answer->view()).value_or(Value());
    });
    ASSERT_TRUE(preview.contains("comparison")) << preview.dump();
    const Value& comparison = preview["comparison"];
    import["expectedReplicationId"] = preview["replicationId"];
    import["expectedEnvelopeSha256"] = preview["envelopeSha256"];
    import["expectedDescriptor"] = comparison["descriptor"];
    import["expectedComparisonHash"] = comparison["comparisonHash"];
    import["acknowledgements"] = comparison["requiredAcknowledgements"];
    import["confirmationText"] = comparison["confirmationText"];

    // The receipt text is kept for the confirmation in a buffer wiped on release,
    // with room made before the watch so keeping it allocates nothing.
    crypto::SecureBuffer receipt_text;
    receipt_text.reserve(16'384);
    expect_no_trace("the import", [&] {
        auto answer = target_.bridge_call("portable_key_import_device_transfer", import);
        ASSERT_TRUE(answer) << answer.error();
        auto read = json::parse_secret(answer->view());
        ASSERT_TRUE(read);
        const Value& receipt_json = (*read)->at("receiptJson");
        ASSERT_TRUE(receipt_json.is_string());
        receipt_text.append(receipt_json.get_ref<const std::string&>());
        // Compared as text: a comparison with a value would copy the secret.
        EXPECT_TRUE((*read)
                        ->at("receipt")
                        .at("destinationConfirmationProof")
                        .get_ref<const std::string&>() == secret_);
    });
    ASSERT_FALSE(receipt_text.empty());

    const Value confirm = {{"sourceReceiptId", sent["sourceReceiptId"]},
                           {"targetReceiptJson", std::string(receipt_text.view())},
                           {"confirmationText", "I VERIFIED THE TARGET IMPORT"}};
    receipt_text.clear();
    expect_no_trace("the confirmation", [&] {
        auto answer = source_.bridge_call("portable_key_confirm_source_transfer", confirm);
        ASSERT_TRUE(answer) << answer.error();
        auto read = json::parse(answer->view());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->at("confirmed"), true);
    });
}

} // namespace
} // namespace corvanthel::app
