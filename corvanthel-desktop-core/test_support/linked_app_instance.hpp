// An app instance of this application with its own keychain store, linked to
// the local services through the device-native road, and the proven actor hub
// client its stored session gives. Made after the test has set its own HOME.
#pragma once

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/actor_hub/first_native_host_challenge.hpp"
#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/gateway_enrollment/request_proof.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote_services.hpp"

namespace corvanthel::testing {

class LinkedAppInstance {
  public:
    // Throws when the instance cannot be enrolled or linked.
    LinkedAppInstance(const LocalRemoteServices& services, std::string_view app_instance_id,
                      std::string_view signer_identity = "signer-identity-1");

    [[nodiscard]] const DesktopLantroveGatewayEnrollment& enrollment() const { return enrollment_; }
    [[nodiscard]] const CredentialStore& store() const { return store_; }
    [[nodiscard]] const ActorAppContext& context() const { return context_; }

    // A client over the session stored now; `base` replaces the hub's URL.
    [[nodiscard]] ActorBrokerClient client(std::optional<Url> base = std::nullopt) const;
    // The same, its proofs asking `presence` for first native host assertions.
    [[nodiscard]] ActorBrokerClient client_with_presence(
        std::shared_ptr<const FirstNativeLantroveHostPresenceAssertionProvider> presence) const;
    // The text stored under this application for the account, if any.
    [[nodiscard]] std::optional<std::string> entry(std::string_view account) const;
    // The proofs its stored session gives for hub requests.
    [[nodiscard]] VidudovuDesktopLantroveGatewayProofProvider proof_provider() const;

  private:
    const LocalRemoteServices& services_;
    CredentialStore store_;
    DesktopLantroveGatewayEnrollment enrollment_;
    ActorAppContext context_;
};

} // namespace corvanthel::testing
