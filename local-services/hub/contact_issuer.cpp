/*
 * Turns a prepared contact-point management request into an intent signed with the actor key, and
 * later writes the receipt of the applied mutation. The request is first read into a binding;
 * issue() adds the platform and the request's hash, wraps the binding in an intent, signs it and
 * answers with the request, a readable review and the intent. receipt() reads the binding back out
 * of the intent, so what binding_for() stores decides what the review and the receipt say. An
 * intent changed after signing needs attest() again.
 */
#include "contact_issuer.hpp"

#include "corvanthel/contact_points/contact_checks.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <utility>

namespace corvanthel::testing {

namespace {

using contact_points::ContactIntentBinding;
using contact_points::ContactSigningIntent;

// A missing member gives a shared null value, so lookups can be chained (controllerBinding, then
// controllerPublicKey) without a check at each step. Otherwise the reference points into the
// object passed in, which must outlive it.
const json::Value& issuer_member(const json::Value& object, std::string_view name) {
    static const json::Value none;
    const json::Value* found = json::member(object, name);
    return found != nullptr ? *found : none;
}

// A value of another type reads as empty text, the same as a missing one; nothing is refused here.
std::string issuer_text(const json::Value& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// What whole_number() does not accept becomes 0, so a request without a revision is bound to
// revision 0.
std::int64_t issuer_number(const json::Value& value) {
    return contact_points::whole_number(&value).value_or(0);
}

// The binding the hub states for each operation of the request.
std::expected<ContactIntentBinding, std::string> binding_for(const json::Value& request) {
    ContactIntentBinding b;
    b.operation = issuer_text(issuer_member(request, "operation"));
    b.principal_id = issuer_text(issuer_member(request, "principalId"));
    const json::Value& set = issuer_member(request, "set");
    // A revoke states its scope on the request itself, the other operations inside the set. The
    // scope is checked before the operation, so an unknown operation without a scope is refused
    // for the scope.
    const json::Value& scope_source =
        b.operation == "revoke" ? issuer_member(request, "scope") : issuer_member(set, "scope");
    auto scope = contact_points::read_contact_scope(scope_source);
    if (!scope) {
        return std::unexpected("the request names no scope");
    }
    b.scope = std::move(*scope);
    if (b.operation == "revoke") {
        b.subject_id = issuer_text(issuer_member(request, "subjectId"));
        b.controller_public_key = issuer_text(issuer_member(request, "controllerPublicKey"));
        // A revoke proposes no new set: the digest and revision the caller expects fill both the
        // proposed and the current side. With expectedRevision 4 both are 4, and the receipt gives
        // 4 as the resulting revision.
        b.proposed_set_digest = issuer_text(issuer_member(request, "expectedDigest"));
        b.proposed_revision = issuer_number(issuer_member(request, "expectedRevision"));
        b.current_set_digest = b.proposed_set_digest;
        b.current_revision = b.proposed_revision;
        return b;
    }
    b.subject_id = issuer_text(issuer_member(set, "subjectId"));
    b.proposed_set_digest = issuer_text(issuer_member(set, "digest"));
    b.proposed_revision = issuer_number(issuer_member(set, "revision"));
    // An enrolment names no earlier set, so the current digest and revision stay untouched here,
    // and review_for() leaves them out.
    if (b.operation == "enroll") {
        b.controller_public_key = issuer_text(
            issuer_member(issuer_member(request, "controllerBinding"), "controllerPublicKey"));
        return b;
    }
    if (b.operation == "advance" || b.operation == "rehome") {
        b.controller_public_key = issuer_text(issuer_member(request, "controllerPublicKey"));
        b.current_set_digest = issuer_text(issuer_member(set, "previousDigest"));
        // The current revision is derived, not read: a set of revision 5 is taken to follow
        // revision 4, whose digest the set gives as previousDigest.
        b.current_revision = b.proposed_revision - 1;
        return b;
    }
    return std::unexpected("unknown contact operation");
}

json::Value review_for(const json::Value& request, const ContactIntentBinding& b,
                       const std::string& effect) {
    json::Value review = json::Value::object();
    review["operation"] = b.operation;
    review["risk"] = "high";
    review["principalId"] = b.principal_id;
    review["subjectId"] = b.subject_id;
    review["scope"] = contact_points::write_contact_scope(b.scope);
    review["effect"] = effect;
    // An enroll shows just the new set, a revoke just the current one; advance and rehome pass
    // both conditions and show the two side by side.
    if (b.operation != "enroll") {
        review["currentRevision"] = b.current_revision;
        review["currentSetDigest"] = b.current_set_digest.value_or("");
    }
    if (b.operation != "revoke") {
        const json::Value& set = issuer_member(request, "set");
        review["revision"] = b.proposed_revision;
        review["setDigest"] = b.proposed_set_digest;
        review["expiresAt"] = issuer_member(set, "expiresAt");
        json::Value points = json::Value::array();
        for (const json::Value& point : issuer_member(set, "points")) {
            points.push_back({{"pointId", issuer_member(point, "pointId")},
                              {"actorRef", issuer_member(point, "actorRef")},
                              {"baseUrl", issuer_member(point, "baseUrl")}});
        }
        review["points"] = std::move(points);
    }
    return review;
}

} // namespace

// The key pair is held by reference and must outlive the issuer; the two ids are owned copies.
ContactIssuer::ContactIssuer(const crypto::Ed25519KeyPair& actor_key, std::string actor_key_id,
                             std::string actor_hub_id)
    : actor_key_(actor_key), actor_key_id_(std::move(actor_key_id)),
      actor_hub_id_(std::move(actor_hub_id)) {}

void ContactIssuer::attest(ContactSigningIntent& intent) const {
    intent.actor_attestation.algorithm = "Ed25519";
    intent.actor_attestation.key_id = actor_key_id_;
    // The bytes are taken after the algorithm and key id are set, and the signature is stored as
    // base64 text.
    const std::string bytes = contact_points::intent_bytes(intent).value_or("");
    intent.actor_attestation.signature =
        encoding::base64_encode(crypto::ed25519_sign(actor_key_, crypto::bytes_of(bytes)));
}

std::expected<json::Value, std::string> ContactIssuer::issue(const json::Value& request,
                                                             const ActorAppContext& context,
                                                             const std::string& host_key_ref,
                                                             rfc3339::Instant now) {
    auto binding = binding_for(request);
    if (!binding) {
        return std::unexpected(binding.error());
    }
    auto canonical_request = contact_points::canonical(request);
    if (!canonical_request) {
        return std::unexpected(canonical_request.error());
    }
    // The hash covers the canonical form of the whole request. The same hex is used twice: with
    // the "sha256:" prefix as the binding's request digest, and bare beside the algorithm name in
    // the payload hash.
    const std::string request_hash = contact_points::hex(crypto::sha256(*canonical_request));
    binding->platform = context.platform;
    binding->request_digest = "sha256:" + request_hash;

    ContactSigningIntent intent;
    intent.contract = contact_points::signing_intent_contract;
    // The signing helper takes the id as its challenge reference, which begins "psi_".
    const auto id_bytes = crypto::random_bytes(16);
    // The counter is appended after the random part, so two intents of this issuer differ even
    // when no random bytes could be had. It rises only for requests that passed both checks above.
    intent.intent_id = "psi_" + contact_points::hex(id_bytes ? id_bytes->span() : crypto::Bytes{}) +
                       std::to_string(++issued_);
    intent.actor_hub_id = actor_hub_id_;
    intent.actor_registration_ref = context.actor_registration_id;
    intent.requested_key_ref = host_key_ref;
    intent.requested_key_class = "device_manager";
    intent.operation_kind = "contact_point_mutation";
    intent.audience = {"actor_hub", actor_hub_id_};
    intent.network_context = {"", binding->scope.runtime_family_id,
                              binding->scope.runtime_network_lane_id};
    intent.payload_hash = {"sha256", request_hash};
    intent.human_summary = {"Change contact points",
                            "Publishes a " + binding->operation + " of " + binding->subject_id +
                                "'s contact points.",
                            "high"};
    intent.requires_interactive_approval = true;
    const auto nonce = crypto::random_bytes(16);
    intent.nonce = contact_points::hex(nonce ? nonce->span() : crypto::Bytes{});
    intent.created_at = rfc3339::format_utc(now);
    intent.expires_at = rfc3339::format_utc(now + contact_points::max_intent_lifetime);
    // The binding is moved away here, so the lines above that read its scope, operation and
    // subject must stay before this one; the review below reads it from the intent.
    intent.contact_point_mutation = std::move(*binding);
    // Signing comes last because the signature is made over the intent's bytes, including the
    // fields filled in above.
    attest(intent);

    json::Value answer = json::Value::object();
    answer["contract"] = contact_points::issuance_contract;
    answer["request"] = request;
    answer["review"] =
        review_for(request, intent.contact_point_mutation, intent.human_summary.effect);
    answer["intent"] = contact_points::write_contact_intent(intent);
    return answer;
}

json::Value ContactIssuer::receipt(const ContactSigningIntent& intent,
                                   const contact_points::ContactSigningResult& result,
                                   std::int64_t applied_at) const {
    const ContactIntentBinding& b = intent.contact_point_mutation;
    json::Value receipt = json::Value::object();
    receipt["contract"] = contact_points::receipt_contract;
    receipt["intentId"] = intent.intent_id;
    receipt["intentHash"] = result.intent_hash;
    receipt["requestDigest"] = b.request_digest;
    receipt["operation"] = b.operation;
    receipt["principalId"] = b.principal_id;
    receipt["subjectId"] = b.subject_id;
    // These repeat the proposed side of the binding, which for a revoke is the expected set;
    // "disabled" is what tells a revoke from the other operations.
    receipt["resultingRevision"] = b.proposed_revision;
    receipt["resultingSetDigest"] = b.proposed_set_digest;
    receipt["disabled"] = b.operation == "revoke";
    receipt["appliedAt"] = applied_at;
    return receipt;
}

} // namespace corvanthel::testing
