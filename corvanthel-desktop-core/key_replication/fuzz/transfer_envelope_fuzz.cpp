// Feeds arbitrary bytes to the reader of a device-transfer envelope, which the
// target takes from the source computer, and to the checks that need neither
// the transfer codes nor a recipient key: the source's signature and its hub
// authorization against an empty set of trusted actor keys.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/key_replication/transfer_envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    using namespace corvanthel::key_replication;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto envelope = read_envelope_text(text);
    if (!envelope) {
        return 0;
    }
    const rfc3339::Instant now = rfc3339::parse("2026-06-01T00:00:00Z")->instant;
    (void)verify_source_signature(*envelope);
    (void)verify_source_authorization(
        envelope->source_host_authorization, envelope->source_host_authorization.invitation_id,
        envelope->source_host_authorization.source_host_ref,
        envelope->source_host_authorization.source_authorization_key, TrustedActorKeys{}, now);
    return 0;
}
