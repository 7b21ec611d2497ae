/*
 * Binds the portable key commands to the key vault and to the backup folder. Each command body
 * first asks the gate for a registered client, then builds a vault and runs its operation, turning
 * the result into the bridge's JSON or passing the error text on. Secrets are taken from the
 * arguments as named locals and given to the vault as views. The bodies share one immutable set of
 * sources and keep nothing else between calls.
 */
#include "commands/portable_keys/portable_key_commands.hpp"

#include <filesystem>
#include <system_error>

#include "commands/portable_keys/portable_key_backup_files.hpp"
#include "commands/shared/registered_client.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/unicode_text.hpp"

namespace corvanthel::app {

namespace {

namespace pkv = portable_key_vault;

// An answer's compact text as the JSON value the bridge sends.
CommandOutcome portable_key_answer(std::string_view text) {
    // The ordered parser keeps members in the order the vault's writer put them. Text that does
    // not parse is reported with the vault's own encoding error.
    auto value = json::parse_ordered(text);
    if (!value) {
        return std::unexpected(std::string(pkv::vault_not_encoded));
    }
    return std::move(*value);
}

// The common ending of the six commands that create, import, change or remove a key, each of which
// answers with one descriptor.
CommandOutcome
portable_descriptor_outcome(const pkv::VaultResult<pkv::PortableKeyDescriptor>& result) {
    if (!result) {
        return std::unexpected(result.error());
    }
    return portable_key_answer(pkv::write_descriptor(*result));
}

pkv::PortableKeyCreateRequest portable_create_request(const CommandArguments& arguments) {
    return arguments.record<pkv::PortableKeyCreateRequest>("request");
}

std::vector<std::string> portable_text_list(const CommandArguments& arguments,
                                            std::string_view key) {
    // The conversion has no failure path here, so the argument must already be a list of strings
    // when the body runs.
    return arguments.value(key).get<std::vector<std::string>>();
}

// Runs `operation` once the gate has passed.
template <class Operation>
CommandBody portable_gated(std::shared_ptr<const PortableKeySources> sources, Operation operation) {
    // The gate is asked on every call, not once at binding, so a client that stops being
    // registered is refused at its next command. The vault is also made per call and lives just
    // until the operation returns; an operation must not keep a reference to it. The instance id
    // from the gate is dropped, which is why the export command does not use this wrapper.
    return [sources = std::move(sources), operation = std::move(operation)](
               CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
        if (auto passed = sources->gate(); !passed) {
            return std::unexpected(passed.error());
        }
        return operation(sources->vault(), arguments);
    };
}

// Seals the selected keys, then writes the envelope as a new file in the
// backup folder; the slow key derivation comes before anything touches disk.
CommandOutcome portable_export_backup_file(const pkv::DesktopPortableKeyVault& vault,
                                           const CommandArguments& arguments,
                                           std::string_view app_instance_id) {
    // An instance id of "a1" gives the host reference "lantrove-host:a1".
    const std::string source_host_ref = "lantrove-host:" + std::string(app_instance_id);
    // Held in a local because the view passed below points into it and must stay valid until the
    // export returns.
    const auto passphrase = arguments.secret("passphrase");
    auto exported = vault.export_encrypted_backup(
        portable_text_list(arguments, "keyRefs"), arguments.boolean("includeSeed"), source_host_ref,
        arguments.boolean("highRiskConfirmed"), passphrase.view());
    if (!exported) {
        return std::unexpected(exported.error());
    }
    auto folder = default_backup_directory();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // This may create the folder, so a failure further down can leave an empty one behind.
    auto opened = open_backup_folder(*folder);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const auto& descriptor = exported->descriptor;
    // The id comes from the sealed bundle itself, so the name matches the descriptor inside, as
    // the folder listing demands.
    auto name = backup_file_name(descriptor.bundle_id);
    if (!name) {
        return std::unexpected(name.error());
    }
    // The full path is for the receipt only. The write uses the open folder and the bare name, so
    // it lands in the folder that was checked even if the path is changed meanwhile.
    const auto path = *folder / *name;
    if (auto written =
            write_new_encrypted_backup_file(opened->get(), *name, exported->envelope_json);
        !written) {
        return std::unexpected(written.error());
    }
    // The byte count is the length of the envelope as handed to the writer. The path is decoded
    // lossily because a home folder name need not be valid UTF-8, whereas JSON text must be.
    return portable_key_answer(write_backup_receipt({
        .bundle_id = descriptor.bundle_id,
        .file_path = decode_utf8_lossy(path.string()),
        .byte_count = exported->envelope_json.size(),
        .key_count = descriptor.key_count,
        .includes_seed = descriptor.includes_seed,
        .created_at = descriptor.created_at,
    }));
}

} // namespace

// Only the gate needs the session sources, and it holds a share of them for as long as it exists.
// The vault maker asks for the default keychain afresh at each call.
PortableKeySources installed_portable_key_sources(std::shared_ptr<const SessionSources> sources) {
    return {
        .gate = [sources]() -> SessionResult<std::string> {
            // Only the verdict and the app instance id are kept; the client and
            // the account are let go here.
            auto registered = registered_client(*sources);
            if (!registered) {
                return std::unexpected(registered.error());
            }
            return registered->first.context().app_instance_id;
        },
        .vault = [] { return pkv::DesktopPortableKeyVault(platform::default_keychain()); },
    };
}

// The two record readers turn JSON arguments into typed records through the vault's schemas; the
// bodies below ask for those same types, so reader and body must change together.
void bind_portable_key_commands(CommandBindings& bindings, PortableKeySources given) {
    bindings.bind_record("PortableKeyCreateRequest", record_reader([](const json::Value& value) {
                             return pkv::portable_key_create_request_schema().read(value);
                         }));
    bindings.bind_record("PortableKeyBundleDescriptor", record_reader([](const json::Value& value) {
                             return pkv::portable_key_bundle_descriptor_schema().read(value);
                         }));
    // One const copy is shared by all the bodies, which lets them outlive this call without each
    // copying the two functions.
    auto sources = std::make_shared<const PortableKeySources>(std::move(given));
    using Vault = pkv::DesktopPortableKeyVault;

    bindings.bind(
        "portable_key_inventory",
        portable_gated(sources, [](const Vault& vault, const CommandArguments&) -> CommandOutcome {
            // Lists descriptors, not keys; an empty vault is not treated as an error here.
            auto listed = vault.list_key_descriptors();
            if (!listed) {
                return std::unexpected(listed.error());
            }
            return portable_key_answer(pkv::write_descriptors(*listed));
        }));
    bindings.bind(
        "portable_key_generate",
        portable_gated(sources, [](const Vault& vault, const CommandArguments& arguments) {
            return portable_descriptor_outcome(
                vault.generate_key(portable_create_request(arguments)));
        }));
    bindings.bind(
        "portable_key_import_wif",
        portable_gated(sources, [](const Vault& vault, const CommandArguments& arguments) {
            // The key text stays in its secret holder and goes on as a view, so this body makes no
            // plain string copy of it.
            const auto wif = arguments.secret("privateKeyWif");
            return portable_descriptor_outcome(
                vault.import_wif(portable_create_request(arguments), wif.view()));
        }));
    bindings.bind(
        "portable_key_prepare_recovery_phrase",
        portable_gated(sources, [](const Vault& vault, const CommandArguments&) -> CommandOutcome {
            auto prepared = vault.prepare_recovery_phrase();
            if (!prepared) {
                return std::unexpected(prepared.error());
            }
            // Built member by member in the record's order, not parsed back from
            // its text: the parser would free pieces of the phrase unwiped. The
            // dispatcher wipes this answer once the page has it.
            json::OrderedValue answer = json::OrderedValue::object();
            // Room for every member first: a member list that grows copies the
            // phrase and frees the old copy unwiped.
            answer.get_ref<json::OrderedValue::object_t&>().reserve(3);
            // Insertion order is the order sent: phrase, wordCount, confirmationPositions. A
            // fourth member would need the reserve above raised to 4, or adding it could move the
            // list and leave a copy of the phrase behind.
            answer["phrase"] = std::string(prepared->phrase.view());
            answer["wordCount"] = prepared->word_count;
            answer["confirmationPositions"] = prepared->confirmation_positions;
            return answer;
        }));
    bindings.bind(
        "portable_key_import_recovery_phrase",
        portable_gated(sources, [](const Vault& vault, const CommandArguments& arguments) {
            // The phrase is handled as a secret, while the expected words travel beside it as an
            // ordinary text list.
            const auto phrase = arguments.secret("phrase");
            return portable_descriptor_outcome(
                vault.import_recovery_phrase(portable_create_request(arguments), phrase.view(),
                                             portable_text_list(arguments, "expectedWords")));
        }));
    bindings.bind(
        "portable_key_generate_from_recovery_phrase",
        portable_gated(sources, [](const Vault& vault, const CommandArguments& arguments) {
            return portable_descriptor_outcome(
                vault.generate_from_recovery_phrase(portable_create_request(arguments)));
        }));
    bindings.bind(
        "portable_key_update",
        portable_gated(sources, [](const Vault& vault, const CommandArguments& arguments) {
            // Label and status are both passed on each time, so the caller must send the current
            // value of the one it does not mean to change.
            return portable_descriptor_outcome(vault.update_key(
                arguments.text("keyRef"), arguments.text("label"), arguments.text("status")));
        }));
    bindings.bind(
        "portable_key_remove",
        portable_gated(sources, [](const Vault& vault, const CommandArguments& arguments) {
            // The typed confirmation is passed on unjudged; this layer does not compare it with
            // anything.
            return portable_descriptor_outcome(
                vault.remove_key(arguments.text("keyRef"), arguments.text("confirmationText")));
        }));
    bindings.bind(
        "portable_key_sign_digest",
        portable_gated(
            sources, [](const Vault& vault, const CommandArguments& arguments) -> CommandOutcome {
                auto signature =
                    vault.sign_digest(arguments.text("keyRef"), arguments.text("digestBase64"),
                                      arguments.boolean("highRiskConfirmed"));
                if (!signature) {
                    return std::unexpected(signature.error());
                }
                return portable_key_answer(pkv::write_signature(*signature));
            }));
    bindings.bind("portable_key_export_backup_file",
                  [sources](CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
                      // The same gate step as in portable_gated, written out because the export
                      // needs the instance id that the wrapper throws away. It must stay ahead of
                      // the vault call.
                      auto app_instance_id = sources->gate();
                      if (!app_instance_id) {
                          return std::unexpected(app_instance_id.error());
                      }
                      return portable_export_backup_file(sources->vault(), arguments,
                                                         *app_instance_id);
                  });
    bindings.bind(
        "portable_key_list_backup_files",
        portable_gated(sources, [](const Vault&, const CommandArguments&) -> CommandOutcome {
            // Needs no passphrase and leaves the vault unused, yet still passes the gate, since
            // the summaries reveal which bundles exist on this machine.
            auto folder = default_backup_directory();
            if (!folder) {
                return std::unexpected(folder.error());
            }
            auto listed = list_backup_files_in_directory(*folder);
            if (!listed) {
                return std::unexpected(listed.error());
            }
            return portable_key_answer(write_backup_summaries(*listed));
        }));
    bindings.bind(
        "portable_key_backup_file_import_preview",
        portable_gated(
            sources, [](const Vault& vault, const CommandArguments& arguments) -> CommandOutcome {
                const auto passphrase = arguments.secret("passphrase");
                // The page names a bundle id, never a path, so only a file in the backup folder
                // with the matching name can be read.
                auto envelope = read_backup_envelope_json(arguments.text("bundleId"));
                if (!envelope) {
                    return std::unexpected(envelope.error());
                }
                auto comparison = vault.compare_encrypted_backup_json(*envelope, passphrase.view());
                if (!comparison) {
                    return std::unexpected(comparison.error());
                }
                return portable_key_answer(pkv::write_comparison(*comparison));
            }));
    bindings.bind(
        "portable_key_import_backup_file",
        portable_gated(
            sources, [](const Vault& vault, const CommandArguments& arguments) -> CommandOutcome {
                const auto passphrase = arguments.secret("passphrase");
                const auto& descriptor =
                    arguments.record<pkv::PortableKeyBundleDescriptor>("expectedDescriptor");
                // The file is read again and not carried over from the preview, so it may differ
                // by now. The descriptor and comparison hash the page expects therefore go to the
                // vault along with the fresh text.
                auto envelope = read_backup_envelope_json(arguments.text("bundleId"));
                if (!envelope) {
                    return std::unexpected(envelope.error());
                }
                // Acknowledgements and confirmation text are passed through as received; a failure
                // returns the vault's error and no receipt.
                auto receipt = vault.import_encrypted_backup_merge_only(
                    *envelope, passphrase.view(), descriptor,
                    arguments.text("expectedComparisonHash"),
                    portable_text_list(arguments, "acknowledgements"),
                    arguments.text("confirmationText"));
                if (!receipt) {
                    return std::unexpected(receipt.error());
                }
                return portable_key_answer(pkv::write_receipt(*receipt));
            }));
}

} // namespace corvanthel::app
