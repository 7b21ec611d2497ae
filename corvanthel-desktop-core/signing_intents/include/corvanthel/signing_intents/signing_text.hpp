// The one byte string every signature about an intent commits to: "key=value\n" lines,
// each value the unpadded URL-safe Base64 of its UTF-8 bytes, and its SHA-256, the intent
// hash. Both depend only on the record, never on how its JSON arrived; the attestation
// and the hub's lifecycle members are left out so the hub may update them.
#pragma once

#include <string>

#include "corvanthel/signing_intents/signing_intent.hpp"

namespace corvanthel {

[[nodiscard]] std::string canonical_signing_data(const LantroveSigningIntent& intent);
// 64 lower-case hexadecimal digits, no prefix.
[[nodiscard]] std::string intent_hash(const LantroveSigningIntent& intent);
// The scope as the compact JSON object with members in a fixed order, a missing
// context id as null.
[[nodiscard]] std::string canonical_scope_text(const ContactPointMutationScope& scope);

} // namespace corvanthel
