#include "corvanthel/signing_intents/signing_text.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

namespace corvanthel {

namespace {

void line(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += '=';
    out += encoding::base64_encode(value, encoding::Base64Alphabet::UrlSafe,
                                   encoding::Padding::Unpadded);
    out += '\n';
}

} // namespace

std::string canonical_scope_text(const ContactPointMutationScope& scope) {
    std::string out = "{\"contextId\":";
    if (scope.context_id) {
        signing_intents::append_json_string(out, *scope.context_id);
    } else {
        out += "null";
    }
    out += ",\"kind\":";
    signing_intents::append_json_string(out, scope.kind);
    out += ",\"runtimeFamilyId\":";
    signing_intents::append_json_string(out, scope.runtime_family_id);
    out += ",\"runtimeNetworkLaneId\":";
    signing_intents::append_json_string(out, scope.runtime_network_lane_id);
    out += '}';
    return out;
}

std::string canonical_signing_data(const LantroveSigningIntent& intent) {
    std::string out;
    line(out, "contract", intent.contract);
    line(out, "intentId", intent.intent_id);
    line(out, "actorHubId", intent.actor_hub_id);
    line(out, "actorRegistrationRef", intent.actor_registration_ref);
    line(out, "requestedKeyRef", intent.requested_key_ref);
    line(out, "requestedKeyClass", intent.requested_key_class);
    line(out, "operationKind", intent.operation_kind);
    line(out, "audience.kind", intent.audience.kind);
    line(out, "audience.id", intent.audience.id);
    line(out, "networkContext.chainNetworkId", intent.network_context.chain_network_id);
    line(out, "networkContext.runtimeFamilyId", intent.network_context.runtime_family_id);
    line(out, "networkContext.runtimeNetworkLaneId",
         intent.network_context.runtime_network_lane_id);
    line(out, "payloadHash.algorithm", intent.payload_hash.algorithm);
    line(out, "payloadHash.value", intent.payload_hash.value);
    line(out, "humanSummary.title", intent.human_summary.title);
    line(out, "humanSummary.effect", intent.human_summary.effect);
    line(out, "humanSummary.risk", intent.human_summary.risk);
    line(out, "requiresInteractiveApproval", intent.requires_interactive_approval ? "1" : "0");
    line(out, "nonce", intent.nonce);
    line(out, "createdAt", intent.created_at);
    line(out, "expiresAt", intent.expires_at);
    if (const auto& b = intent.contact_point_mutation) {
        line(out, "contactPoint.operation", b->operation);
        line(out, "contactPoint.principalId", b->principal_id);
        line(out, "contactPoint.subjectId", b->subject_id);
        line(out, "contactPoint.scope", canonical_scope_text(b->scope));
        line(out, "contactPoint.controllerPublicKey", b->controller_public_key);
        line(out, "contactPoint.proposedSetDigest", b->proposed_set_digest);
        line(out, "contactPoint.proposedRevision", std::to_string(b->proposed_revision));
        line(out, "contactPoint.currentSetDigest", b->current_set_digest.value_or(""));
        line(out, "contactPoint.currentRevision", std::to_string(b->current_revision));
        line(out, "contactPoint.platform", b->platform);
        line(out, "contactPoint.requestDigest", b->request_digest);
    }
    if (const auto& b = intent.protected_profile_enrollment) {
        for (const auto& [key, value] : canonical_fields(*b))
            line(out, key, value);
    }
    return out;
}

std::string intent_hash(const LantroveSigningIntent& intent) {
    return encoding::hex_encode_lower(crypto::sha256(canonical_signing_data(intent)));
}

} // namespace corvanthel
