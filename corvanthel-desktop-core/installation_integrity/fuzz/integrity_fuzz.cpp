// Feeds arbitrary bytes to every reader of installation-integrity records and
// trust files: the trust key maps, the broker evidence, the custody record, the
// identity anchor, the manual update manifest and installed record, and the
// authority binding (verified against fixed, well-formed key sets). Records
// that read must write back to text that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/installation_integrity/actor_trust.hpp"
#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/installation_integrity/broker_installation.hpp"
#include "corvanthel/installation_integrity/installation_continuity.hpp"
#include "corvanthel/installation_integrity/manual_update.hpp"
#include "corvanthel/installation_integrity/protected_installation.hpp"
#include "corvanthel/installation_integrity/receipt_trust.hpp"

namespace {

using namespace corvanthel;

std::string hex_sha256(std::string_view bytes) {
    return encoding::hex_encode_lower(crypto::sha256(bytes));
}

const std::string actor_keys =
    R"({"rt-main":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
    R"("actor-runtime:rt-main":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="})";
const std::string receipt_keys =
    R"({"vid-lantrove-host-enrollment-receipt":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="})";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto receipt = receipt_trust::parse_public_verification_keys(text);
    auto actor = actor_trust::parse_actor_trust(text);
    // Every actor trust map is a receipt trust map with the pairing rule on top.
    if (actor && !receipt) {
        __builtin_trap();
    }
    if (actor) {
        for (const auto& [id, key] : *actor) {
            if (key.size() != 32) {
                __builtin_trap();
            }
        }
    }

    if (auto evidence = read_broker_installation_evidence_json(text)) {
        (void)evidence->validate_static("macos");
        if (auto written = write_broker_installation_evidence_json(*evidence)) {
            auto again = read_broker_installation_evidence_json(*written);
            if (!again || !(*again == *evidence)) {
                __builtin_trap();
            }
        }
    }

    if (auto custody = read_protected_custody_json(text)) {
        auto written = write_protected_custody_json(*custody);
        if (!written) {
            __builtin_trap();
        }
        auto again = read_protected_custody_json(*written);
        if (!again || !(*again == *custody)) {
            __builtin_trap();
        }
    }

    if (auto anchor = read_installation_anchor_json(text)) {
        (void)anchor->resolve(anchor->platform, anchor->application_id,
                              anchor->installation_identity);
        if (auto written = write_installation_anchor_json(*anchor)) {
            auto again = read_installation_anchor_json(*written);
            if (!again || !(*again == *anchor)) {
                __builtin_trap();
            }
        }
    }

    (void)manual_update::parse_manual_update_manifest(text);
    (void)manual_update::parse_installed_product_record(text);

    (void)VerifiedAuthorityBinding::verify(text, hex_sha256(text), actor_keys,
                                           hex_sha256(actor_keys), receipt_keys,
                                           hex_sha256(receipt_keys));
    (void)authority_binding::canonical_origin(text);
    return 0;
}
