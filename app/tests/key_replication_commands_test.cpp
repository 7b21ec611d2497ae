// The six key transfer commands behind the real dispatcher, a target and a source each
// with its own keychain, the source's authorization coming from the local hub.
#include "commands/key_replication/key_replication_commands.hpp"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "corvanthel/key_replication/source_ledger.hpp"
#include "corvanthel/key_replication/target_state.hpp"
#include "corvanthel/key_replication/transfer_envelope.hpp"
#include "corvanthel/portable_key_vault/portable_key_vault.hpp"
#include "hub_portable_sources.hpp"
#include "key_replication_fixtures.hpp"
#include "linked_app_instance.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "session_fakes.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

namespace kr = key_replication;
namespace pkv = portable_key_vault;
using json::Value;

// Returned by the closed gate and compared word for word, which shows that a command passes the
// gate's own text on unchanged.
constexpr std::string_view transfer_gate_text =
    "Finish protected Lantrove activation before enabling custody.";

// One installation: its keychain, its hub client and its dispatcher.
struct TransferDevice {
    // Keeps its address for life: the functions made by sources() capture this, so a device must
    // not be copied or moved once its bindings exist.
    TransferDevice(corvanthel::testing::LocalRemoteServices& services, std::string_view id)
        : instance(services, id) {}

    // Runs as the initializer of bindings. The sources it binds only capture the device here and
    // read its keychain and gate when a command runs.
    CommandBindings transfer_bindings() {
        CommandBindings made;
        bind_key_replication_commands(made, sources());
        // The target reads the descriptor argument with the portable key group's reader.
        made.bind_record("PortableKeyBundleDescriptor", record_reader([](const Value& value) {
                             return pkv::portable_key_bundle_descriptor_schema().read(value);
                         }));
        return made;
    }

    // The client, keychain, trusted keys and clock are the four things the commands take from
    // outside. Each is a function, so a command gets the current state and not a snapshot from
    // binding time.
    KeyReplicationSources sources() {
        return {.client = [this]() -> SessionResult<ActorBrokerClient> {
                    // Looked up on each request for a client, so a test can close and reopen the
                    // gate between two commands on the same dispatcher.
                    if (gate_closed) {
                        return std::unexpected(std::string(transfer_gate_text));
                    }
                    return instance.client();
                },
                .keychain = [this] { return keychain; },
                .trusted_actor_keys = []() -> SessionResult<kr::TrustedActorKeys> {
                    return corvanthel::testing::test_trusted_actor_keys();
                },
                .now =
                    [] {
                        // The real clock, converted to the nanosecond time point the sources
                        // expect. Expiry times are therefore judged against the moment the test
                        // runs.
                        return std::chrono::time_point_cast<rfc3339::Nanoseconds>(
                            std::chrono::system_clock::now());
                    }};
    }

    CommandOutcome call(std::string name, Value arguments = Value::object()) {
        return testing::dispatch_and_wait(dispatcher, std::move(name), std::move(arguments));
    }
    // A success gives the marker "(answered)", so a command that should have been refused fails
    // the comparison with readable text, and error() is not called on a success.
    std::string error_of(std::string name, Value arguments = Value::object()) {
        auto outcome = call(std::move(name), std::move(arguments));
        return outcome ? "(answered)" : outcome.error();
    }

    corvanthel::testing::LinkedAppInstance instance;
    std::shared_ptr<platform::Keychain> keychain = platform::make_memory_keychain();
    // Atomic, so a command running on another thread can read it after the test has changed it.
    std::atomic<bool> gate_closed = false;
    CommandBindings bindings = transfer_bindings();
    PendingState state;
    testing::RecordingHost host;
    // Takes the bindings, the state and the host, so it has to follow all three.
    Dispatcher dispatcher{bindings, state, host};
};

class KeyReplicationCommands : public ::testing::Test {
  protected:
    // Runs after the devices and the hub sources below are built, but before any test body sends a
    // command.
    KeyReplicationCommands() { env_.set("HOME", home_.path().string()); }

    // Generates the keys straight in the source's keychain, which is the one its commands use, so
    // the returned refs can be selected for a transfer.
    std::vector<std::string> source_keys(int count) {
        pkv::DesktopPortableKeyVault vault(source_.keychain);
        std::vector<std::string> refs;
        for (int i = 0; i < count; ++i) {
            refs.push_back(
                vault.generate_key({"Key", "main", "signin", "signin", "identity"})->key_ref);
        }
        return refs;
    }
    // Builds a request that is valid apart from what a test then changes. The code and frames come
    // from the target's invitation, the refs from the source.
    Value transfer_arguments(const Value& begun, const std::vector<std::string>& refs,
                             bool confirmed = true) {
        return {{"invitationFrames", begun["invitationFrames"]},
                {"comparisonCode", begun["comparisonCode"]},
                {"keyRefs", refs},
                {"includeSeed", false},
                {"highRiskConfirmed", confirmed}};
    }
    // A running total, so tests compare it with an earlier reading rather than with zero.
    std::size_t hub_requests() { return services_.hub_server().requests().size(); }

    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
    // Declared before the devices and the hub sources, which refer to it and must be destroyed
    // first.
    corvanthel::testing::LocalRemoteServices services_;
    TransferDevice target_{services_, "target-instance-1"};
    TransferDevice source_{services_, "source-instance-1"};
    // Only the source's instance id resolves to a context. The hub has nothing to authorize for
    // the target or an unknown id.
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
};

TEST_F(KeyReplicationCommands, BeginTransferPreviewImportConfirm) {
    // Two keys, and an otherwise empty target vault, explain the counts of two in the preview and
    // in the final vault.
    const auto refs = source_keys(2);
    auto begun = target_.call("portable_key_begin_receive_transfer");
    ASSERT_TRUE(begun) << begun.error();
    for (const auto& frame : (*begun)["invitationFrames"]) {
        // The frames carry the invitation's id, which ties them to the one the target is waiting
        // on.
        EXPECT_EQ(frame["transferId"], (*begun)["invitationId"]);
    }

    auto sent =
        source_.call("portable_key_create_device_transfer", transfer_arguments(*begun, refs));
    ASSERT_TRUE(sent) << sent.error();
    for (const auto& frame : (*sent)["envelopeFrames"]) {
        // On the way back the frames carry the replication id instead, because the envelope
        // belongs to the source's transfer.
        EXPECT_EQ(frame["transferId"], (*sent)["replicationId"]);
    }

    // Opening the envelope takes parts from both sides: the frames and transfer code from the
    // source, the comparison code from the target's invitation.
    const Value codes = {{"envelopeFrames", (*sent)["envelopeFrames"]},
                         {"comparisonCode", (*begun)["comparisonCode"]},
                         {"transferCode", (*sent)["transferCode"]}};
    auto preview = target_.call("portable_key_device_transfer_import_preview", codes);
    ASSERT_TRUE(preview) << preview.error();
    const Value& comparison = (*preview)["comparison"];
    EXPECT_EQ(comparison["summary"]["addCount"], 2);

    // The import repeats what the preview reported as its expectations, so it names the exact
    // envelope and comparison that was shown. The codes are copied because the preview request
    // stays unchanged.
    Value import = codes;
    import["expectedReplicationId"] = (*preview)["replicationId"];
    import["expectedEnvelopeSha256"] = (*preview)["envelopeSha256"];
    import["expectedDescriptor"] = comparison["descriptor"];
    import["expectedComparisonHash"] = comparison["comparisonHash"];
    import["acknowledgements"] = comparison["requiredAcknowledgements"];
    import["confirmationText"] = comparison["confirmationText"];
    auto imported = target_.call("portable_key_import_device_transfer", import);
    ASSERT_TRUE(imported) << imported.error();
    // Ten members: the format, receipt and bundle ids, comparison hash, added and skipped refs,
    // seed effect, overwrite flag, confirmation proof and import time.
    EXPECT_EQ((*imported)["receipt"].size(), 10u);
    // Opens a fresh vault over the target's keychain, so the count reflects what was stored and
    // not what the answer claims.
    EXPECT_EQ(pkv::DesktopPortableKeyVault(target_.keychain).list_key_descriptors()->size(), 2u);

    // The receipt goes back as the text the target wrote, not as a rebuilt object.
    const Value confirm = {{"sourceReceiptId", (*sent)["sourceReceiptId"]},
                           {"targetReceiptJson", (*imported)["receiptJson"]},
                           {"confirmationText", "I VERIFIED THE TARGET IMPORT"}};
    auto confirmed = source_.call("portable_key_confirm_source_transfer", confirm);
    ASSERT_TRUE(confirmed) << confirmed.error();
    EXPECT_EQ((*confirmed)["confirmed"], true);
    EXPECT_EQ((*confirmed)["replicationId"], (*sent)["replicationId"]);

    // The target's receive ends with a cancel; a second cancel has nothing to do.
    EXPECT_EQ(target_.call("portable_key_cancel_receive_transfer").value(), Value(nullptr));
    EXPECT_EQ(target_.call("portable_key_cancel_receive_transfer").value(), Value(nullptr));
}

TEST_F(KeyReplicationCommands, TheTransferRefusesEarlyWithoutSendingAnything) {
    const auto refs = source_keys(1);
    auto begun = target_.call("portable_key_begin_receive_transfer").value();
    // Read after the invitation is made, so the checks below count only what the source's attempts
    // send.
    const auto before = hub_requests();

    // Everything else in the request is valid, so the missing high-risk confirmation is the sole
    // ground for refusal.
    EXPECT_EQ(source_.error_of("portable_key_create_device_transfer",
                               transfer_arguments(begun, refs, false)),
              transfer_high_risk_unconfirmed);
    auto spaced = transfer_arguments(begun, refs);
    // One leading space is enough for a mismatch: the code is compared as given, without trimming.
    spaced["comparisonCode"] = " " + begun["comparisonCode"].get<std::string>();
    EXPECT_EQ(source_.error_of("portable_key_create_device_transfer", spaced),
              kr::comparison_code_mismatch);
    auto flooded = transfer_arguments(begun, refs);
    Value frames = Value::array();
    // Repeats one valid frame 4'097 times, so the length of the list is at fault and not the shape
    // of a frame.
    for (int i = 0; i < 4'097; ++i) {
        frames.push_back(Value(begun["invitationFrames"][0]));
    }
    flooded["invitationFrames"] = frames;
    EXPECT_EQ(source_.error_of("portable_key_create_device_transfer", flooded),
              carrier::collection_unbounded);
    auto loose = transfer_arguments(begun, refs);
    // A frame with an unknown member is refused, not read with the extra ignored.
    loose["invitationFrames"][0]["extra"] = 1;
    // Checks only that the error names the argument, leaving the rest of the wording free.
    EXPECT_NE(
        source_.error_of("portable_key_create_device_transfer", loose).find("invitationFrames"),
        std::string::npos);
    source_.gate_closed = true;
    EXPECT_EQ(
        source_.error_of("portable_key_create_device_transfer", transfer_arguments(begun, refs)),
        transfer_gate_text);
    // Five refusals so far, for confirmation, code, frame count, frame shape and gate, and the hub
    // has received nothing.
    EXPECT_EQ(hub_requests(), before);

    // An empty selection is refused by the export, after the hub vouched.
    source_.gate_closed = false;
    EXPECT_EQ(
        source_.error_of("portable_key_create_device_transfer", transfer_arguments(begun, {})),
        pkv::export_selection_empty);
    // Exactly one request more: the hub is asked for its authorization first, and only then does
    // the export find nothing selected.
    EXPECT_EQ(hub_requests(), before + 1);
}

TEST_F(KeyReplicationCommands, ConfirmRefusesAnOversizedReceiptAndTheGateComesFirst) {
    // One character over the limit and nothing but spaces, which is not JSON. No transfer was made
    // under this receipt id either, so getting the size error shows that length is checked before
    // the content or the ledger.
    const Value oversized = {{"sourceReceiptId", "krrc_0123456789abcdef"},
                             {"targetReceiptJson", std::string(kr::receipt_text_limit + 1, ' ')},
                             {"confirmationText", "I VERIFIED THE TARGET IMPORT"}};
    EXPECT_EQ(source_.error_of("portable_key_confirm_source_transfer", oversized),
              kr::receipt_too_large);
    target_.gate_closed = true;
    EXPECT_EQ(target_.error_of("portable_key_begin_receive_transfer"), transfer_gate_text);
    // Cancelling is gated too, although without an active invitation it would otherwise simply
    // answer null.
    EXPECT_EQ(target_.error_of("portable_key_cancel_receive_transfer"), transfer_gate_text);
    // The refused begin left no invitation state in the target's keychain, so the gate comes
    // before the write.
    EXPECT_FALSE(target_.keychain->get(kr::target_state_service, kr::target_state_account));
}

} // namespace
} // namespace corvanthel::app
