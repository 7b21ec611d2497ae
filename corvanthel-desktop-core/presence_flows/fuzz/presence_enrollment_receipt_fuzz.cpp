// Feeds arbitrary bytes, as vidudovu's answers in a presence-key enrollment, to
// the reader of the challenge answer (a challenge, or a receipt for a key
// already enrolled) and of the completion's receipt, and each receipt to the
// receipt rules for a fixed key. A receipt that reads must write back to one that
// reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/presence_flows/presence_enrollment.hpp"

namespace {

using namespace corvanthel;

// The key the seeds' receipts name by its digest.
const LantroveHostPresenceEnrollmentDescriptor& descriptor() {
    static const LantroveHostPresenceEnrollmentDescriptor d = [] {
        LantroveHostPresenceEnrollmentDescriptor out;
        out.enrollment.public_key = "p256:x963:BGsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+"
                                    "NC4v4af5uO5+tKfA+eFivOM1drMV7Oy7"
                                    "ZAaDe/UfU=";
        return out;
    }();
    return d;
}

void check(const LantroveHostPresenceEnrollmentReceipt& receipt, bool from_challenge) {
    (void)presence_enrollment::check_receipt(receipt, descriptor(), from_challenge);
    LantroveHostPresenceEnrollmentReceipt again;
    if (!decode_json(json::to_value(encode_json(receipt)), again) || !(again == receipt)) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto answer = json::parse(text);
    if (!answer) {
        return 0;
    }
    if (auto read = presence_enrollment::read_challenge_answer(*answer)) {
        if (const auto* receipt = std::get_if<LantroveHostPresenceEnrollmentReceipt>(&*read)) {
            check(*receipt, true);
        } else {
            static const auto now = rfc3339::parse("2026-12-14T09:58:00Z")->instant;
            (void)presence_enrollment::validate_challenge(
                std::get<presence_enrollment::Challenge>(*read), now);
        }
    }
    LantroveHostPresenceEnrollmentReceipt completed;
    if (decode_json(*answer, completed)) {
        check(completed, false);
    }
    return 0;
}
