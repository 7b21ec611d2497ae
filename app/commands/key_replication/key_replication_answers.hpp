// The key transfer group's page answers, each written from its one member table;
// members in the order listed, every one always present. The answers hold the
// transfer's own results, so the secret an import answer carries is never copied
// into a second struct.
#pragma once

#include <expected>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/key_replication/target_import.hpp"
#include "corvanthel/key_replication/target_state.hpp"
#include "corvanthel/key_replication/transfer_envelope.hpp"

namespace corvanthel::app {

// {"invitationId","invitationFrames","comparisonCode","expiresAt"}.
[[nodiscard]] const json::Record<key_replication::ReceiveInvitationOutput>&
receive_invitation_answer();

// {"sourceReceiptId","replicationId","envelopeFrames","transferCode","expiresAt"}.
[[nodiscard]] const json::Record<key_replication::SourceTransferOutput>& source_transfer_answer();

// {"receipt","receiptJson"}: the receipt record and the text the user carries back.
[[nodiscard]] const json::Record<key_replication::DeviceImportResult>& device_import_answer();

// The answer's compact text, held in storage wiped on release: written straight from
// the data, so no value tree of a secret member is left behind.
template <class T>
[[nodiscard]] std::expected<crypto::SecureBuffer, json::JsonError>
key_transfer_answer_text(const json::Record<T>& record, const T& answer) {
    crypto::SecureBuffer text;
    json::TextWriter w([&text](std::string_view chunk) { text.append(chunk); });
    record.write_to(w, answer);
    if (auto finished = w.finish(); !finished) {
        return std::unexpected(finished.error());
    }
    return text;
}

} // namespace corvanthel::app
