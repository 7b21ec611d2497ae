// The one byte string every signature about an intent commits to: "key=value\n" lines,
// each value the unpadded URL-safe Base64 of its UTF-8 bytes, and its SHA-256, the intent
// hash. Both depend only on the record, never on how its JSON arrived; the attestation
// and the hub's lifecycle members are left out so the hub may update them.
#pragma once

#include <string>
#include <string_view>

#include "corvanthel/signing_intents/signing_intent.hpp"

namespace corvanthel {

// One "key=value\n" line, the value unpadded URL-safe Base64.
void append_signing_line(std::string& out, std::string_view key, std::string_view value);

// The lines of the members every intent signs, from its contract to its expiry.
template <class I> void append_common_signing_lines(std::string& out, const I& intent) {
    append_signing_line(out, "contract", intent.contract);
    append_signing_line(out, "intentId", intent.intent_id);
    append_signing_line(out, "actorHubId", intent.actor_hub_id);
    append_signing_line(out, "actorRegistrationRef", intent.actor_registration_ref);
    append_signing_line(out, "requestedKeyRef", intent.requested_key_ref);
    append_signing_line(out, "requestedKeyClass", intent.requested_key_class);
    append_signing_line(out, "operationKind", intent.operation_kind);
    append_signing_line(out, "audience.kind", intent.audience.kind);
    append_signing_line(out, "audience.id", intent.audience.id);
    append_signing_line(out, "networkContext.chainNetworkId",
                        intent.network_context.chain_network_id);
    append_signing_line(out, "networkContext.runtimeFamilyId",
                        intent.network_context.runtime_family_id);
    append_signing_line(out, "networkContext.runtimeNetworkLaneId",
                        intent.network_context.runtime_network_lane_id);
    append_signing_line(out, "payloadHash.algorithm", intent.payload_hash.algorithm);
    append_signing_line(out, "payloadHash.value", intent.payload_hash.value);
    append_signing_line(out, "humanSummary.title", intent.human_summary.title);
    append_signing_line(out, "humanSummary.effect", intent.human_summary.effect);
    append_signing_line(out, "humanSummary.risk", intent.human_summary.risk);
    append_signing_line(out, "requiresInteractiveApproval",
                        intent.requires_interactive_approval ? "1" : "0");
    append_signing_line(out, "nonce", intent.nonce);
    append_signing_line(out, "createdAt", intent.created_at);
    append_signing_line(out, "expiresAt", intent.expires_at);
}

// A contact-point binding's lines, its scope given as canonical text.
template <class B>
void append_contact_point_lines(std::string& out, const B& binding, std::string_view scope_text) {
    append_signing_line(out, "contactPoint.operation", binding.operation);
    append_signing_line(out, "contactPoint.principalId", binding.principal_id);
    append_signing_line(out, "contactPoint.subjectId", binding.subject_id);
    append_signing_line(out, "contactPoint.scope", scope_text);
    append_signing_line(out, "contactPoint.controllerPublicKey", binding.controller_public_key);
    append_signing_line(out, "contactPoint.proposedSetDigest", binding.proposed_set_digest);
    append_signing_line(out, "contactPoint.proposedRevision",
                        std::to_string(binding.proposed_revision));
    append_signing_line(out, "contactPoint.currentSetDigest",
                        binding.current_set_digest.value_or(""));
    append_signing_line(out, "contactPoint.currentRevision",
                        std::to_string(binding.current_revision));
    append_signing_line(out, "contactPoint.platform", binding.platform);
    append_signing_line(out, "contactPoint.requestDigest", binding.request_digest);
}

[[nodiscard]] std::string canonical_signing_data(const LantroveSigningIntent& intent);
// 64 lower-case hexadecimal digits, no prefix.
[[nodiscard]] std::string intent_hash(const LantroveSigningIntent& intent);
// The scope as the compact JSON object with members in a fixed order, a missing
// context id as null.
[[nodiscard]] std::string canonical_scope_text(const ContactPointMutationScope& scope);

} // namespace corvanthel
