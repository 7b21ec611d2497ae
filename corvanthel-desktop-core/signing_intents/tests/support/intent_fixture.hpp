// Intents for the tests: the worked example of the canonical text, and a valid intent
// attested by a fixed test Ed25519 key, with the context and clock that accept it.
#pragma once

#include <string>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"

namespace corvanthel::test {

// The worked example: plain sample words, no bindings, placeholder attestation.
[[nodiscard]] json::Value example_intent_value();
[[nodiscard]] LantroveSigningIntent example_intent();

struct AttestedIntentFixture {
    AttestedIntentFixture();

    // Re-signs the intent's canonical text with the hub key.
    void attest(LantroveSigningIntent& intent) const;
    // The valid intent with a change applied, then attested.
    template <class Change> [[nodiscard]] LantroveSigningIntent changed(Change change) const {
        LantroveSigningIntent out = intent;
        change(out);
        attest(out);
        return out;
    }
    [[nodiscard]] rfc3339::Instant at(const char* text) const;

    crypto::Ed25519KeyPair hub_key;
    TrustedActorKeys trusted_keys;
    ActorAppContext context;
    LantroveSigningIntent intent; // valid, created 08:00:00Z, expires 08:04:00Z
    rfc3339::Instant now;         // 08:01:00Z
};

// A contact-point mutation intent that passes, for the binding tables.
[[nodiscard]] LantroveSigningIntent contact_point_intent(const AttestedIntentFixture& fixture);

// A consent that fits `protected_profile_intent`'s binding, as a value to change.
[[nodiscard]] json::Value enrollment_consent_value();
// The binding's controller key: the P-256 point of scalar 1.
[[nodiscard]] std::string enrollment_controller_key();
// A protected-profile enrollment intent that passes: the binding carries the
// canonical text of `consent` and the payload hash is that text's SHA-256.
[[nodiscard]] LantroveSigningIntent
protected_profile_intent(const AttestedIntentFixture& fixture,
                         const json::Value& consent = enrollment_consent_value());
// Puts a consent text into an intent's binding with its payload hash; no re-attesting.
void bind_consent(LantroveSigningIntent& intent, std::string consent_json);

} // namespace corvanthel::test
