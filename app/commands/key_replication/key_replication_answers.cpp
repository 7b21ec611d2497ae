/*
 * Ties each key transfer result to the member names the page reads, through one record table per
 * answer type. Each table is built on the first call and handed out by reference from then on, so
 * callers share it and must not expect a copy. The order of the field calls is the order of the
 * members in the written text, and a renamed field changes what the page receives.
 */
#include "commands/key_replication/key_replication_answers.hpp"

namespace corvanthel::app {

const json::Record<key_replication::ReceiveInvitationOutput>& receive_invitation_answer() {
    using A = key_replication::ReceiveInvitationOutput;
    static const auto record = json::Record<A>("ReceiveInvitationOutput")
                                   .field("invitationId", &A::invitation_id)
                                   .field("invitationFrames", &A::invitation_frames)
                                   .field("comparisonCode", &A::comparison_code)
                                   .field("expiresAt", &A::expires_at);
    return record;
}

const json::Record<key_replication::SourceTransferOutput>& source_transfer_answer() {
    using A = key_replication::SourceTransferOutput;
    static const auto record = json::Record<A>("SourceTransferOutput")
                                   .field("sourceReceiptId", &A::source_receipt_id)
                                   .field("replicationId", &A::replication_id)
                                   .field("envelopeFrames", &A::envelope_frames)
                                   .field("transferCode", &A::transfer_code)
                                   .field("expiresAt", &A::expires_at);
    return record;
}

const json::Record<key_replication::DeviceImportResult>& device_import_answer() {
    using A = key_replication::DeviceImportResult;
    // Only a pointer to the receipt text member is held here, so the table itself carries no
    // secret.
    static const auto record = json::Record<A>("DeviceImportResult")
                                   .field("receipt", &A::receipt)
                                   .field("receiptJson", &A::receipt_json);
    return record;
}

} // namespace corvanthel::app
