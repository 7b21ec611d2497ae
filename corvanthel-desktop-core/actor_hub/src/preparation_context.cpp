/*
 * Decides whether this client may speak for a replica enrollment binding: its base URL must be a
 * bare https origin equal to the binding's, and its context must be the desktop application under
 * the same principal, app instance and registration.
 */
#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/product_identity.hpp"

namespace corvanthel {

std::expected<void, DesktopCoreError>
ActorBrokerClient::preparation_local_context(const ReplicaEnrollmentBinding& binding) const {
    const Url& base = base_url_;
    // An origin covers only scheme, host and port, so path, credentials, query and fragment are
    // each ruled out separately.
    const bool speaks_for_binding =
        base.scheme() == "https" && base.serialize_origin() == binding.origin &&
        !base.has_opaque_path() && base.pathname() == "/" && !base.has_credentials() &&
        !base.has_query() && !base.has_fragment() &&
        context_.application_id == desktop_application_id &&
        context_.principal_id == binding.principal_id &&
        context_.app_instance_id == binding.app_instance_id &&
        context_.actor_registration_id == binding.actor_registration_ref;
    if (!speaks_for_binding) {
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidSigningIntent));
    }
    return {};
}

} // namespace corvanthel
