// The checks of what the actor hub returns for a contact-point mutation: the issued
// intent (attestation, consistency with the prepared request and the operation, the
// readable review), the receipt of the applied mutation, the installation of a
// rehomed controller, and the material that shares a live head.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvanthel/contact_points/contact_controller.hpp"
#include "corvanthel/contact_points/contact_intent.hpp"
#include "corvanthel/contact_points/contact_model.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"

namespace corvanthel::contact_points {

inline constexpr std::string_view receipt_contract =
    "corvanthel.actor.contact-point-mutation-receipt.v1";
// The longest an issued intent may live, and how far ahead the hub's clock may run.
inline constexpr std::chrono::seconds max_intent_lifetime{240};
inline constexpr std::chrono::seconds hub_clock_lead{30};

// What the checks read of the operation a contact command captured.
struct ContactOperation {
    ActorAppContext context;
    TrustedActorKeys trusted_keys;
    // The protected host key's reference.
    std::string host_key_ref;
};

// The members of a retained pending mutation that the checks read.
struct RetainedMutation {
    std::string principal_digest;
    json::Value request;
    ContactSigningIntent intent;
    std::optional<ContactSigningResult> result;
    std::optional<ControllerRecord> replacement_controller;
};

[[nodiscard]] Check verify_attestation(const ContactSigningIntent& intent,
                                       const TrustedActorKeys& trusted_keys);
[[nodiscard]] Check review_set_fields(const json::Value& review, const json::Value& set,
                                      const ContactIntentBinding& binding);
[[nodiscard]] Check exact_review_matches(const json::Value& request, const Issuance& issuance);
[[nodiscard]] Check validate_issuance(const ContactOperation& operation, const json::Value& request,
                                      const Issuance& issuance, rfc3339::Instant now);
[[nodiscard]] Check receipt_valid(const json::Value& receipt, const RetainedMutation& pending,
                                  const ContactOperation& operation);

// Writes the retained replacement over the subject's controller once the hub applied
// the rehome it was prepared for.
[[nodiscard]] Check install_rehome_controller(platform::Keychain& keychain,
                                              const RetainedMutation& pending);

struct VerificationMaterial {
    json::Value item;
    std::string controller_public_key;
};

// The current item, while it is the live head this controller signed; `now` in Unix seconds.
[[nodiscard]] Outcome<VerificationMaterial>
verification_material(const json::Value& item, const ControllerRecord& record, std::int64_t now);

} // namespace corvanthel::contact_points
