// The check every signer runs before it signs for an intent: well formed, addressed to
// this instance, fresh, consistent with its operation binding and with the broker request
// being decided, and attested by a trusted actor key over its canonical signing text.
// Every malformed-intent check runs before any attestation check, and each family fails
// with one fixed error that does not say which check failed.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvanthel/device_account_records/broker_queue.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"

namespace corvanthel {

// Key identifier to the 32 raw bytes of an Ed25519 public key.
using TrustedActorKeys = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// Every operation kind; refuses a wrong intent with InvalidSigningIntent and a bad
// attestation with UntrustedSigningIntentAttestation.
[[nodiscard]] std::expected<void, DesktopCoreError>
validate_attested(const LantroveSigningIntent& intent, const ActorAppContext& context,
                  const BrokerRequest* broker_request, const TrustedActorKeys& trusted_keys,
                  rfc3339::Instant now);

// General intents only: the kinds with their own signing paths are refused outright.
[[nodiscard]] std::expected<void, DesktopCoreError> validate(const LantroveSigningIntent& intent,
                                                             const ActorAppContext& context,
                                                             const BrokerRequest* broker_request,
                                                             const TrustedActorKeys& trusted_keys,
                                                             rfc3339::Instant now);

[[nodiscard]] bool is_valid(const ContactPointMutationIntentBinding& binding,
                            const LantroveSigningIntent& intent, const ActorAppContext& context);
[[nodiscard]] bool is_valid(const ProtectedProfileEnrollmentIntentBinding& binding,
                            const LantroveSigningIntent& intent, const ActorAppContext& context);

// "p256:x963:" and the canonical padded Base64 of an uncompressed point on P-256.
[[nodiscard]] bool is_p256_public_key_text(std::string_view text);

} // namespace corvanthel
