// Feeds arbitrary bytes to the readers of what one computer hands the other in
// a key transfer: the receive invitation and the import receipt. A record that
// reads is then checked as its receiver checks it; nothing may fail other than
// by its error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/key_replication/import_receipt.hpp"
#include "corvanthel/key_replication/invitation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    using namespace corvanthel::key_replication;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const rfc3339::Instant now = rfc3339::parse("2026-06-01T00:00:00Z")->instant;
    if (auto invitation = read_invitation_text(text)) {
        (void)validate_invitation(*invitation, now);
        (void)invitation_comparison_code(*invitation);
        (void)decode_recipient_public_key(invitation->recipient);
    }
    if (auto receipt = read_import_receipt_text(text)) {
        (void)validate_import_receipt(*receipt, now);
        (void)import_receipt_text(*receipt);
    }
    return 0;
}
