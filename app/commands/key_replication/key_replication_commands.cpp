/*
 * Runs the six commands that move portable keys from one device to another. The receiving device
 * begins or cancels an invitation, previews an envelope and imports it; the sending device seals a
 * bundle for that invitation and later confirms the receipt carried back. Each command first has
 * to obtain a registered client, even where it makes no further use of it. Between commands the
 * receiver's state and the sender's ledger live in stores over the keychain, while frames and
 * codes travel through the page. Failures come back as text.
 */
#include "commands/key_replication/key_replication_commands.hpp"

#include <chrono>
#include <filesystem>

#include "commands/key_replication/key_replication_answers.hpp"
#include "commands/shared/registered_client.hpp"
#include "corvanthel/actor_hub/portable_source_authorization.hpp"
#include "corvanthel/carrier/carrier.hpp"
#include "corvanthel/key_replication/source_ledger.hpp"
#include "corvanthel/key_replication/target_import.hpp"
#include "corvanthel/key_replication/target_state.hpp"
#include "corvanthel/key_replication/transfer_envelope.hpp"
#include "corvanthel/portable_key_vault/portable_key_vault.hpp"
#include "corvanthel/signing_host/lantrove_signer.hpp"
#include "shell/broker_agent_installation.hpp"

namespace corvanthel::app {

namespace {

namespace kr = key_replication;
namespace pkv = portable_key_vault;

// Read back from text that is wiped on release, so the page's value is the only copy.
template <class T> CommandOutcome transfer_answer(const json::Record<T>& record, const T& answer) {
    auto text = key_transfer_answer_text(record, answer);
    if (!text) {
        return std::unexpected(std::string(kr::metadata_not_encoded));
    }
    auto parsed = json::parse_ordered(text->view());
    if (!parsed) {
        // An encoding failure and a parsing failure give the same text, so the page cannot tell
        // which step failed.
        return std::unexpected(std::string(kr::metadata_not_encoded));
    }
    // Moved out so that the parsed tree is handed on rather than duplicated.
    return std::move(*parsed);
}

// The import answer, built member by member rather than parsed back from its text: the
// parser frees pieces of the confirmation proof unwiped. The dispatcher wipes this answer
// once the page has it.
CommandOutcome import_answer(const kr::DeviceImportResult& result) {
    json::OrderedValue answer = json::OrderedValue::object();
    // Room for both members first: a member list that grows copies the receipt already
    // in it and frees that copy unwiped.
    answer.get_ref<json::OrderedValue::object_t&>().reserve(2);
    answer["receipt"] = kr::import_receipt_tree(result.receipt);
    // The second and last member: a third would need a larger reserve above, or the list could
    // grow with the receipt already in it.
    answer["receiptJson"] = std::string(result.receipt_json.view());
    return answer;
}

std::vector<carrier::CarrierFrame> transfer_frames(const CommandArguments& arguments,
                                                   std::string_view key) {
    return arguments.record_list<carrier::CarrierFrame>(key);
}

std::vector<std::string> transfer_texts(const CommandArguments& arguments, std::string_view key) {
    // The conversion has no error path here, so the argument must already be a list of strings
    // when the body runs.
    return arguments.value(key).get<std::vector<std::string>>();
}

// The gate only: the client and its account are let go at once.
std::optional<std::string> transfer_gate(const KeyReplicationSources& sources) {
    // A returned text is the refusal and nullopt means go on, so callers test for a value to stop.
    auto client = sources.client();
    if (!client) {
        return client.error();
    }
    return std::nullopt;
}

CommandOutcome begin_receive(const KeyReplicationSources& sources) {
    auto client = sources.client();
    if (!client) {
        return std::unexpected(client.error());
    }
    // The host reference is the shared prefix followed by this installation's app instance id.
    // create_transfer forms its source reference the same way, so both ends name a device in one
    // form.
    const std::string host_ref =
        std::string(kr::host_ref_prefix) + client->context().app_instance_id;
    const kr::TargetStateStore store(sources.keychain());
    auto output = kr::create_receive_invitation(store, host_ref, sources.now());
    if (!output) {
        return std::unexpected(output.error());
    }
    return transfer_answer(receive_invitation_answer(), *output);
}

// Works from the cheapest refusal to the most sensitive step: confirmation, invitation, hub
// authorization, and only then the keys. Each failure returns at once, so key material is not
// exported for a transfer that was refused earlier.
CommandOutcome create_transfer(const KeyReplicationSources& sources,
                               const CommandArguments& arguments) {
    auto client = sources.client();
    if (!client) {
        return std::unexpected(client.error());
    }
    // Checked before the invitation is decoded or a signer generated, so an unconfirmed request
    // ends without asking the hub for an authorization.
    if (!arguments.boolean("highRiskConfirmed")) {
        return std::unexpected(std::string(transfer_high_risk_unconfirmed));
    }
    const auto invitation =
        kr::decode_invitation_frames(transfer_frames(arguments, "invitationFrames"),
                                     arguments.text("comparisonCode"), sources.now());
    if (!invitation) {
        return std::unexpected(invitation.error());
    }
    // A new signer is generated on each call. Its request names both the invitation and this app
    // instance, and the same signer must go on to the sealing step, since the authorization was
    // requested through it.
    auto signer = kr::SourceTransferSigner::generate();
    if (!signer) {
        return std::unexpected(signer.error());
    }
    const std::string& app_instance_id = client->context().app_instance_id;
    auto request = signer->authorization_request(invitation->invitation_id, app_instance_id);
    if (!request) {
        return std::unexpected(request.error());
    }
    // This error is a structured one, unlike the plain texts around it, and has to be turned into
    // text for the page.
    auto authorization = authorize_portable_key_source(*client, *request);
    if (!authorization) {
        return std::unexpected(authorization.error().to_string());
    }
    const std::string source_host_ref = std::string(kr::host_ref_prefix) + app_instance_id;
    // One keychain handle serves both the vault read here and the ledger further down.
    const auto keychain = sources.keychain();
    const pkv::DesktopPortableKeyVault vault(keychain);
    auto bundle =
        vault.build_export_bundle(transfer_texts(arguments, "keyRefs"),
                                  arguments.boolean("includeSeed"), source_host_ref, true, true);
    if (!bundle) {
        return std::unexpected(bundle.error());
    }
    // Wipes the exported keys on every way out from here, including a failure to load the trusted
    // keys or to seal. It is declared after the bundle and so destroyed before it, while the
    // reference is still valid; keep that order.
    struct BundleWipe {
        pkv::PortableKeyBundle& bundle;
        ~BundleWipe() { pkv::wipe(bundle); }
    } const wipe_bundle{*bundle};
    auto trusted = sources.trusted_actor_keys();
    if (!trusted) {
        return std::unexpected(trusted.error());
    }
    const kr::SourceLedgerStore ledger(keychain);
    // The ledger write is passed in as a callback, so recording belongs to the sealing call and
    // not to a later step that could be skipped. The clock is read again because the hub exchange
    // has taken time since the invitation was decoded. The callback borrows the ledger and must
    // not outlive this call.
    auto sealed = kr::seal_source_transfer_with_recorder(
        *bundle, *invitation, *signer, *authorization, *trusted, sources.now(),
        [&ledger](kr::SourceTransferRecord record, rfc3339::Instant now) {
            return ledger.record(std::move(record), now);
        });
    if (!sealed) {
        return std::unexpected(sealed.error());
    }
    return transfer_answer(source_transfer_answer(), *sealed);
}

// Takes only the frames and the two codes, with none of the expected values, acknowledgements or
// confirmation text that import_transfer demands. It uses the same trusted keys and the same two
// keychain stores as the import, so both judge an envelope against the same sources.
CommandOutcome preview_import(const KeyReplicationSources& sources,
                              const CommandArguments& arguments) {
    if (auto refused = transfer_gate(sources)) {
        return std::unexpected(*refused);
    }
    auto trusted = sources.trusted_actor_keys();
    if (!trusted) {
        return std::unexpected(trusted.error());
    }
    const auto keychain = sources.keychain();
    const auto frames = transfer_frames(arguments, "envelopeFrames");
    auto preview = kr::preview_target_import(kr::TargetStateStore(keychain),
                                             pkv::DesktopPortableKeyVault(keychain), frames,
                                             {.comparison_code = arguments.text("comparisonCode"),
                                              .transfer_code = arguments.text("transferCode")},
                                             *trusted, sources.now());
    if (!preview) {
        return std::unexpected(preview.error());
    }
    return transfer_answer(kr::preview_record(), *preview);
}

CommandOutcome import_transfer(const KeyReplicationSources& sources,
                               const CommandArguments& arguments) {
    if (auto refused = transfer_gate(sources)) {
        return std::unexpected(*refused);
    }
    auto trusted = sources.trusted_actor_keys();
    if (!trusted) {
        return std::unexpected(trusted.error());
    }
    // Besides the frames and codes, the request carries the replication id, envelope hash,
    // descriptor and comparison hash the page expects. They let the commit be held to one
    // particular envelope, so pass them on as given and do not derive them here from the frames.
    kr::TargetImportRequest request{
        .envelope_frames = transfer_frames(arguments, "envelopeFrames"),
        .comparison_code = arguments.text("comparisonCode"),
        .transfer_code = arguments.text("transferCode"),
        .expected_replication_id = arguments.text("expectedReplicationId"),
        .expected_envelope_sha256 = arguments.text("expectedEnvelopeSha256"),
        .expected_descriptor =
            arguments.record<pkv::PortableKeyBundleDescriptor>("expectedDescriptor"),
        .expected_comparison_hash = arguments.text("expectedComparisonHash"),
        .acknowledgements = transfer_texts(arguments, "acknowledgements"),
        .confirmation_text = arguments.text("confirmationText"),
    };
    const auto keychain = sources.keychain();
    auto result = kr::commit_target_import(kr::TargetStateStore(keychain),
                                           pkv::DesktopPortableKeyVault(keychain), request,
                                           *trusted, sources.now());
    if (!result) {
        return std::unexpected(result.error());
    }
    // Goes through import_answer and not transfer_answer, which would parse the secret receipt
    // back from text.
    return import_answer(*result);
}

// Closes the transfer on the sending device: the receipt id picks the ledger entry, and the
// receipt text is what the receiving device answered.
CommandOutcome confirm_transfer(const KeyReplicationSources& sources,
                                const CommandArguments& arguments) {
    if (auto refused = transfer_gate(sources)) {
        return std::unexpected(*refused);
    }
    // Taken as a secret and not as plain text, so it sits in a buffer that can be cleared.
    auto receipt_text = arguments.secret("targetReceiptJson");
    const kr::SourceLedgerStore ledger(sources.keychain());
    auto confirmed = ledger.confirm(arguments.text("sourceReceiptId"), receipt_text.view(),
                                    arguments.text("confirmationText"), sources.now());
    // Cleared before the result is looked at, so the failure path drops it too. The view given to
    // the ledger is dead from here on.
    receipt_text.clear();
    if (!confirmed) {
        return std::unexpected(confirmed.error());
    }
    return transfer_answer(kr::source_confirmation_schema(), *confirmed);
}

} // namespace

KeyReplicationSources
installed_key_replication_sources(std::shared_ptr<const SessionSources> sources) {
    // Each member is a function that does its work when called, so a command sees the
    // registration, keychain and trusted keys as they are at that moment.
    return {
        .client = [sources]() -> SessionResult<ActorBrokerClient> {
            auto registered = registered_client(*sources);
            if (!registered) {
                return std::unexpected(registered.error());
            }
            // Only the client is moved out of the pair; the other half is released on return.
            return std::move(registered->first);
        },
        .keychain = [] { return platform::default_keychain(); },
        .trusted_actor_keys = []() -> SessionResult<kr::TrustedActorKeys> {
            // Starts from the signing host's own trust sources and replaces two of them, the home
            // directory and the check of an installation, with this application's versions. Both
            // must be set before trusted_actor_keys reads them.
            auto trust = signing_host::installed_trust_sources();
            trust.home = [] { return required_directory_environment(); };
            trust.verified_installation = [](const std::filesystem::path& path) {
                return load_verified_installation(path);
            };
            return signing_host::trusted_actor_keys(trust);
        },
        .now =
            [] {
                // The system clock's tick differs between platforms, so the time is cast to the
                // nanosecond form the transfer code takes: one tick of 100 ns becomes 100.
                return std::chrono::time_point_cast<rfc3339::Nanoseconds>(
                    std::chrono::system_clock::now());
            },
    };
}

void bind_key_replication_commands(CommandBindings& bindings, KeyReplicationSources given) {
    // Tells the bindings how to read a CarrierFrame, the type transfer_frames asks for in the
    // invitation and envelope arguments.
    bindings.bind_record("CarrierFrame", record_reader([](const json::Value& value) {
                             return carrier::frame_record().read(value);
                         }));
    // The bodies outlive this call, so the sources move into one shared constant object and each
    // body holds its own reference to it.
    auto sources = std::make_shared<const KeyReplicationSources>(std::move(given));
    bindings.bind("portable_key_begin_receive_transfer",
                  [sources](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      return begin_receive(*sources);
                  });
    bindings.bind("portable_key_cancel_receive_transfer",
                  [sources](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      if (auto refused = transfer_gate(*sources)) {
                          return std::unexpected(*refused);
                      }
                      auto cancelled =
                          kr::cancel_receive_invitation(kr::TargetStateStore(sources->keychain()));
                      if (!cancelled) {
                          return std::unexpected(cancelled.error());
                      }
                      // Success has nothing to report and answers null; a refusal or a failed
                      // cancel arrives as an error text instead.
                      return json::Value(nullptr);
                  });
    bindings.bind("portable_key_create_device_transfer",
                  [sources](CommandContext&, const CommandArguments& arguments) {
                      return create_transfer(*sources, arguments);
                  });
    bindings.bind("portable_key_device_transfer_import_preview",
                  [sources](CommandContext&, const CommandArguments& arguments) {
                      return preview_import(*sources, arguments);
                  });
    bindings.bind("portable_key_import_device_transfer",
                  [sources](CommandContext&, const CommandArguments& arguments) {
                      return import_transfer(*sources, arguments);
                  });
    bindings.bind("portable_key_confirm_source_transfer",
                  [sources](CommandContext&, const CommandArguments& arguments) {
                      return confirm_transfer(*sources, arguments);
                  });
}

} // namespace corvanthel::app
