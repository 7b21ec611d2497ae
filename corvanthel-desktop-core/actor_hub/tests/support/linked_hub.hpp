// An app instance linked through the local fakes, in a temporary home: its
// context and a hub client whose every request carries a real proof. Beside
// it, a P-256 key that signs intents the way the protected host key does.
#pragma once

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"
#include "corvanthel/signing_intents/signing_result.hpp"

#include <optional>
#include <string>

#include "remote_services.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::test {

class LinkedHub {
  public:
    LinkedHub();

    [[nodiscard]] ActorBrokerClient client(std::optional<ActorAppContext> context = {},
                                           std::optional<Url> base_url = {}) const;
    // The linked session's proof provider, for a test to wrap.
    [[nodiscard]] std::shared_ptr<const DesktopLantroveGatewayProofProvider> proofs() const;
    // A client of this app instance with the given proofs.
    [[nodiscard]] ActorBrokerClient
    client_with(std::shared_ptr<const DesktopLantroveGatewayProofProvider> proofs) const;
    // What the hub has seen of requests, proof-checked or not.
    [[nodiscard]] std::size_t hub_requests() const;

    testing::TempDir home;
    testing::EnvGuard env;
    testing::LocalRemoteServices services;
    CredentialStore store = CredentialStore::in_memory();
    ActorAppContext context;
};

class HostKey {
  public:
    HostKey();
    // "p256:x963:" and the padded standard Base64 of the point.
    [[nodiscard]] std::string public_key() const;
    // An approved result for the intent: DER signature over its signing text.
    [[nodiscard]] LantroveSigningResult sign(const LantroveSigningIntent& intent,
                                             const std::string& key_ref,
                                             const std::string& decided_at) const;

  private:
    crypto::P256PrivateKey key_;
};

} // namespace corvanthel::test
