// The actor hub's issuer of contact-point mutation intents, for the local hub: from
// a prepared management request and the app instance it comes from, it builds the
// issuance answer the application accepts (binding, payload hash, readable review,
// attestation with the hub's actor key), and the receipt of an applied mutation.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "corvanthel/contact_points/contact_intent.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

namespace corvanthel::testing {

class ContactIssuer {
  public:
    // `actor_hub_id` is the actor realm the installation's host key is scoped to.
    ContactIssuer(const crypto::Ed25519KeyPair& actor_key, std::string actor_key_id,
                  std::string actor_hub_id);

    // The answer to a prepared request, as the hub sends it; a request that names
    // no operation the hub knows is refused with a short reason.
    [[nodiscard]] std::expected<json::Value, std::string> issue(const json::Value& request,
                                                                const ActorAppContext& context,
                                                                const std::string& host_key_ref,
                                                                rfc3339::Instant now);

    // Signs the intent's bytes again, after a test changed it.
    void attest(contact_points::ContactSigningIntent& intent) const;

    // The receipt of the intent's mutation applied with this result at `applied_at`.
    [[nodiscard]] json::Value receipt(const contact_points::ContactSigningIntent& intent,
                                      const contact_points::ContactSigningResult& result,
                                      std::int64_t applied_at) const;

  private:
    const crypto::Ed25519KeyPair& actor_key_;
    std::string actor_key_id_;
    std::string actor_hub_id_;
    int issued_ = 0;
};

} // namespace corvanthel::testing
