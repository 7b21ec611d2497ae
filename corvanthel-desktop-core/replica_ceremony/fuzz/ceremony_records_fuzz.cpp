// Feeds arbitrary bytes to the readers of what the replica journals keep and
// receive: the ceremony ledger (what it accepts must write and read back to
// the same records), a retained preparation record, a peer candidate and a
// hub preparation result; none may crash.
#include "corvanthel/replica_ceremony/ceremony_ledger.hpp"
#include "corvanthel/replica_ceremony/preparation_record.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_peer_consent/peer_candidate.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto ledger = read_ceremony_ledger(text)) {
        auto again = read_ceremony_ledger(write_ceremony_ledger(*ledger));
        if (!again || !(*again == *ledger)) {
            __builtin_trap();
        }
    }
    if (auto value = replica::read_unique_json(text)) {
        PreparationRecord record;
        if (decode_json(*value, record)) {
            PreparationRecord again;
            if (!decode_json(json::to_value(encode_json(record)), again) || !(again == record)) {
                __builtin_trap();
            }
            (void)record.validate(record.operation_digest,
                                  rfc3339::parse("2026-03-01T12:00:00Z")->instant);
        }
    }
    const rfc3339::Instant now = rfc3339::parse("2026-03-01T12:00:00Z")->instant;
    (void)parse_candidate(text);
    (void)preview_peer_candidate(text, now);
    PreparationRecord empty;
    empty.reserved_at = 1;
    empty.expires_at = 9'000'000'000;
    (void)empty.parse_observation(text, now);
    return 0;
}
