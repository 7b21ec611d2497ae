/*
 * Holds the fixed command table rows for moving keys between devices and ties their bodies to the
 * installed sources. The rows and the bodies meet only through the command names, so a name
 * changed here must also change where the bodies are bound. The import row is the one that carries
 * a Secret mark on the row itself; the confirm row marks just its receipt argument.
 */
#include "commands/key_replication/key_replication_group.hpp"

#include "commands/key_replication/key_replication_commands.hpp"

#include <vector>

namespace corvanthel::app {

namespace {

// clang-format off
const std::vector<CommandSpec> key_replication_commands{
    {"portable_key_begin_receive_transfer", "Key replication", Mode::Task, {}, {}, "ReceiveInvitationOutput", {}},
    {"portable_key_cancel_receive_transfer", "Key replication", Mode::Task, {}, {}, "null", {}},
    {"portable_key_confirm_source_transfer", "Key replication", Mode::Task, {{"sourceReceiptId", ArgumentKind::Text}, {"targetReceiptJson", ArgumentKind::Text, {}, Secrecy::Secret}, {"confirmationText", ArgumentKind::Text}}, {}, "KeyReplicationSourceConfirmation", {}},
    {"portable_key_create_device_transfer", "Key replication", Mode::Task, {{"invitationFrames", ArgumentKind::RecordList, "CarrierFrame"}, {"comparisonCode", ArgumentKind::Text}, {"keyRefs", ArgumentKind::TextList}, {"includeSeed", ArgumentKind::Boolean}, {"highRiskConfirmed", ArgumentKind::Boolean}}, {}, "SourceTransferOutput", {}},
    {"portable_key_device_transfer_import_preview", "Key replication", Mode::Task, {{"envelopeFrames", ArgumentKind::RecordList, "CarrierFrame"}, {"comparisonCode", ArgumentKind::Text}, {"transferCode", ArgumentKind::Text}}, {}, "DeviceImportPreview", {}},
    {"portable_key_import_device_transfer", "Key replication", Mode::Task, {{"envelopeFrames", ArgumentKind::RecordList, "CarrierFrame"}, {"comparisonCode", ArgumentKind::Text}, {"transferCode", ArgumentKind::Text}, {"expectedReplicationId", ArgumentKind::Text}, {"expectedEnvelopeSha256", ArgumentKind::Text}, {"expectedDescriptor", ArgumentKind::Record, "PortableKeyBundleDescriptor"}, {"expectedComparisonHash", ArgumentKind::Text}, {"acknowledgements", ArgumentKind::TextList}, {"confirmationText", ArgumentKind::Text}}, {}, "DeviceImportResult", {}, Secrecy::Secret},
};
// clang-format on

} // namespace

// The span points into the namespace-scope vector and stays valid while the program runs. That
// vector is filled during static initialisation, so a static initialiser in another file must not
// call this.
std::span<const CommandSpec> key_replication_rows() {
    return key_replication_commands;
}

void register_key_replication(CommandBindings& bindings,
                              std::shared_ptr<const SessionSources> sources) {
    // The session pointer is handed over whole; whatever the installed sources keep of it must
    // last as long as the bindings do.
    bind_key_replication_commands(bindings, installed_key_replication_sources(std::move(sources)));
}

} // namespace corvanthel::app
