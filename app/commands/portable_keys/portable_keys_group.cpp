/*
 * Declares the command rows of the portable key vault and connects them to their bodies. A row is
 * plain data: the command's name, its run mode, its typed arguments and the type of its answer.
 * Bodies are bound separately, so a row and its body have to agree on names and argument kinds.
 * Passphrases, the recovery phrase and the WIF key are marked secret as arguments, and the
 * prepared recovery phrase is marked secret as an answer; a new row carrying such a value needs
 * the same mark. The rows stand in order of command name.
 */
#include "commands/portable_keys/portable_keys_group.hpp"

#include <vector>

#include "commands/portable_keys/portable_key_commands.hpp"

namespace corvanthel::app {

namespace {

// clang-format off
const std::vector<CommandSpec> portable_keys_commands{
    {"portable_key_backup_file_import_preview", "Portable key vault", Mode::Task, {{"bundleId", ArgumentKind::Text}, {"passphrase", ArgumentKind::Text, {}, Secrecy::Secret}}, {}, "KeyImportComparison", {}},
    {"portable_key_export_backup_file", "Portable key vault", Mode::Task, {{"keyRefs", ArgumentKind::TextList}, {"includeSeed", ArgumentKind::Boolean}, {"highRiskConfirmed", ArgumentKind::Boolean}, {"passphrase", ArgumentKind::Text, {}, Secrecy::Secret}}, {}, "LocalBackupFileReceipt", {}},
    {"portable_key_generate", "Portable key vault", Mode::Task, {{"request", ArgumentKind::Record, "PortableKeyCreateRequest"}}, {}, "PortableKeyDescriptor", {}},
    {"portable_key_generate_from_recovery_phrase", "Portable key vault", Mode::Task, {{"request", ArgumentKind::Record, "PortableKeyCreateRequest"}}, {}, "PortableKeyDescriptor", {}},
    {"portable_key_import_backup_file", "Portable key vault", Mode::Task, {{"bundleId", ArgumentKind::Text}, {"passphrase", ArgumentKind::Text, {}, Secrecy::Secret}, {"expectedDescriptor", ArgumentKind::Record, "PortableKeyBundleDescriptor"}, {"expectedComparisonHash", ArgumentKind::Text}, {"acknowledgements", ArgumentKind::TextList}, {"confirmationText", ArgumentKind::Text}}, {}, "KeyImportReceipt", {}},
    {"portable_key_import_recovery_phrase", "Portable key vault", Mode::Task, {{"request", ArgumentKind::Record, "PortableKeyCreateRequest"}, {"phrase", ArgumentKind::Text, {}, Secrecy::Secret}, {"expectedWords", ArgumentKind::TextList}}, {}, "PortableKeyDescriptor", {}},
    {"portable_key_import_wif", "Portable key vault", Mode::Task, {{"request", ArgumentKind::Record, "PortableKeyCreateRequest"}, {"privateKeyWif", ArgumentKind::Text, {}, Secrecy::Secret}}, {}, "PortableKeyDescriptor", {}},
    {"portable_key_inventory", "Portable key vault", Mode::Task, {}, {}, "list of PortableKeyDescriptor", {}},
    {"portable_key_list_backup_files", "Portable key vault", Mode::Task, {}, {}, "list of LocalBackupFileSummary", {}},
    {"portable_key_prepare_recovery_phrase", "Portable key vault", Mode::Task, {}, {}, "PortableRecoveryPhrasePreparation", {}, Secrecy::Secret},
    {"portable_key_remove", "Portable key vault", Mode::Task, {{"keyRef", ArgumentKind::Text}, {"confirmationText", ArgumentKind::Text}}, {}, "PortableKeyDescriptor", {}},
    {"portable_key_sign_digest", "Portable key vault", Mode::Task, {{"keyRef", ArgumentKind::Text}, {"digestBase64", ArgumentKind::Text}, {"highRiskConfirmed", ArgumentKind::Boolean}}, {}, "PortableKeySignature", {}},
    {"portable_key_update", "Portable key vault", Mode::Task, {{"keyRef", ArgumentKind::Text}, {"label", ArgumentKind::Text}, {"status", ArgumentKind::Text}}, {}, "PortableKeyDescriptor", {}},
};
// clang-format on

} // namespace

// The span owns nothing; it stays valid because the table is constant and lives until the program
// ends. The table is a vector filled during start-up, so a static initializer in another source
// file must not call this.
std::span<const CommandSpec> portable_keys_rows() {
    return portable_keys_commands;
}

// The session sources are first turned into the gate and the vault maker, then given to the
// binder. Both are functions, so a command can ask for them when it runs instead of using a result
// fixed at registration.
void register_portable_keys(CommandBindings& bindings,
                            std::shared_ptr<const SessionSources> sources) {
    bind_portable_key_commands(bindings, installed_portable_key_sources(std::move(sources)));
}

} // namespace corvanthel::app
