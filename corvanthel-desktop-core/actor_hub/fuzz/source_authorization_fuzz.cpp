// Feeds arbitrary bytes to the reader of the hub's portable source authorization
// and to the check that holds it against the request and this installation.
// The request is rebuilt from the answer's own members, so answers that read
// reach the checks beyond the identity comparison.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/actor_hub/portable_source_authorization.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    namespace kr = corvanthel::key_replication;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text);
    if (!value) {
        return 0;
    }
    auto answer = kr::authorization_record().read(*value);
    if (!answer) {
        return 0;
    }
    const ActorAppContext context{
        .principal_id = "principal",
        .account_space_id = "space",
        .actor_registration_id = answer->actor_registration_id,
        .app_instance_id = answer->source_app_instance_id,
        .platform = answer->source_application_identity.platform,
        .application_id = answer->source_application_identity.application_id,
        .signer_identity = answer->source_application_identity.signer_identity,
    };
    kr::PortableSourceAuthorizationRequest request;
    request.invitation_id = answer->invitation_id;
    request.source_authorization_key = answer->source_authorization_key;
    const rfc3339::Instant now = rfc3339::parse("2026-06-01T00:00:00Z")->instant;
    (void)check_portable_source_authorization(context, request, *answer, now);
    (void)kr::authorization_record().write(*answer);
    return 0;
}
