// The key transfer answers' exact text: member names, order and types the page
// reads, with frames written as frame records and the receipt as its record.
#include "commands/key_replication/key_replication_answers.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace corvanthel::app {
namespace {

namespace kr = key_replication;

// Only the transfer id varies. The other values are fixed and must stay in step with the ones
// frame_text spells out.
carrier::CarrierFrame small_frame(std::string transfer_id) {
    return {.format = "fmt-1",
            .transfer_id = std::move(transfer_id),
            .payload_kind = "invitation",
            .sequence_index = 0,
            .frame_count = 1,
            .payload_byte_length = 3,
            .payload_sha256 = "p",
            .chunk_sha256 = "c",
            .chunk = "QUJD"};
}

// Written by hand rather than through the frame record, so a renamed or reordered member shows up
// as a difference instead of changing both sides together.
std::string frame_text(std::string_view transfer_id) {
    return R"({"format":"fmt-1","transferId":")" + std::string(transfer_id) +
           R"(","payloadKind":"invitation","sequenceIndex":0,"frameCount":1,)"
           R"("payloadByteLength":3,"payloadSha256":"p","chunkSha256":"c","chunk":"QUJD"})";
}

// A failed write comes back as readable text with its message. The comparison then fails and shows
// the reason, and no missing value is dereferenced.
template <class T> std::string text_of(const json::Record<T>& record, const T& answer) {
    auto text = key_transfer_answer_text(record, answer);
    return text ? std::string(text->view()) : "(not written: " + text.error().message + ")";
}

TEST(KeyReplicationAnswers, EachAnswerIsWrittenWithItsMembersInOrder) {
    // The skipped key refs and the overwrite flag keep their defaults, and the expected text still
    // has them as an empty array and false. Default members are therefore written, not left out.
    kr::DeviceImportResult imported;
    imported.receipt.format = "receipt-v1";
    imported.receipt.receipt_id = "r1";
    imported.receipt.bundle_id = "b1";
    imported.receipt.comparison_hash = "h";
    imported.receipt.added_key_refs = {"k1", "k2"};
    imported.receipt.seed_effect = "unchanged";
    imported.receipt.destination_confirmation_proof = "kcp_proof";
    imported.receipt.imported_at = "2026-01-02T03:04:05Z";
    // The receipt text is itself JSON but travels as a string, so its quotes are escaped:
    // {"a":"quoted"} becomes "{\"a\":\"quoted\"}". The source later gets this same text back for
    // its confirmation, which a nested object would not preserve.
    imported.receipt_json = kr::SecretText(R"({"a":"quoted"})");

    // Holding the write as a function delays it until the loop, where its result is compared under
    // the case's name.
    struct Case {
        std::string name;
        std::function<std::string()> written;
        std::string expected;
    };
    const Case cases[] = {
        {"invitation",
         [] {
             return text_of(receive_invitation_answer(),
                            kr::ReceiveInvitationOutput{.invitation_id = "inv-1",
                                                        .invitation_frames = {small_frame("inv-1")},
                                                        .comparison_code = "123-456",
                                                        .expires_at = "2026-01-02T03:04:05Z"});
         },
         R"({"invitationId":"inv-1","invitationFrames":[)" + frame_text("inv-1") +
             R"(],"comparisonCode":"123-456","expiresAt":"2026-01-02T03:04:05Z"})"},
        {"sealed transfer without frames",
         [] {
             // With no frames the member must still appear as an empty array, because the page
             // reads it as a list.
             return text_of(source_transfer_answer(),
                            kr::SourceTransferOutput{.source_receipt_id = "src-1",
                                                     .replication_id = "rep-1",
                                                     .envelope_frames = {},
                                                     .transfer_code = "T-1",
                                                     .expires_at = "2026-01-02T03:04:05Z"});
         },
         R"({"sourceReceiptId":"src-1","replicationId":"rep-1","envelopeFrames":[],)"
         R"("transferCode":"T-1","expiresAt":"2026-01-02T03:04:05Z"})"},
        {"import with its receipt text",
         [&imported] { return text_of(device_import_answer(), imported); },
         R"({"receipt":{"format":"receipt-v1","receiptId":"r1","bundleId":"b1",)"
         R"("comparisonHash":"h","addedKeyRefs":["k1","k2"],"skippedKeyRefs":[],)"
         R"("seedEffect":"unchanged","overwrotePrivateMaterial":false,)"
         R"("destinationConfirmationProof":"kcp_proof","importedAt":"2026-01-02T03:04:05Z"},)"
         R"("receiptJson":"{\"a\":\"quoted\"}"})"},
    };
    // EXPECT rather than ASSERT lets the remaining answers be checked after one differs.
    for (const Case& c : cases) {
        EXPECT_EQ(c.written(), c.expected) << c.name;
    }
}

TEST(KeyReplicationAnswers, TextThatIsNotUtf8IsRefusedRatherThanWritten) {
    kr::DeviceImportResult imported;
    // The byte 0xff cannot occur in valid UTF-8, so this one-byte string is enough to make the
    // text unwritable.
    imported.receipt_json = kr::SecretText("\xff");
    // The refusal is returned as an error value. An exception escaping from the JSON writer would
    // fail the test.
    EXPECT_FALSE(key_transfer_answer_text(device_import_answer(), imported));
}

} // namespace
} // namespace corvanthel::app
