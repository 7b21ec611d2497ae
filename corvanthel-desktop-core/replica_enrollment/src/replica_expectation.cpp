/*
 * Builds what this installation expects of a replica binding and checks a signed assertion against
 * it. The expectation is drawn from an already verified authority, the app context and the local
 * key and runtime names, and is validated before it is handed out. An assertion must then answer
 * the given challenge and role within a short window, repeat each expected member unchanged, add
 * well-formed replica keys and carry the actor's signature. Only after the last of these checks is
 * the binding returned.
 */
#include "corvanthel/replica_enrollment/replica_expectation.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_enrollment/replica_proposal.hpp"

namespace corvanthel {
namespace {

// These names must stay equal to those in the binding's own table: the assertion check writes the
// expectation with this table and looks up each member by name in the asserted binding.
const json::Record<ReplicaBindingExpectation>& expectation_record() {
    static const auto record = [] {
        using E = ReplicaBindingExpectation;
        json::Record<E> r("ReplicaBindingExpectation");
        r.field("actorRef", &E::actor_ref)
            .field("origin", &E::origin)
            .field("principalId", &E::principal_id)
            .field("controllerKey", &E::controller_key)
            .field("actorKeyId", &E::actor_key_id)
            .field("actorPublicKey", &E::actor_public_key)
            .field("actorRegistrationRef", &E::actor_registration_ref)
            .field("appInstanceId", &E::app_instance_id)
            .field("keyRef", &E::key_ref)
            .field("runtimeFamilyId", &E::runtime_family_id)
            .field("runtimeNetworkLaneId", &E::runtime_network_lane_id);
        return r;
    }();
    return record;
}

} // namespace

json::DecodeResult decode_json(const json::Value& value, ReplicaBindingExpectation& out) {
    return expectation_record().read_into(value, out);
}
json::OrderedValue encode_json(const ReplicaBindingExpectation& in) {
    return expectation_record().write(in);
}
std::expected<ReplicaBindingExpectation, json::JsonError>
read_replica_binding_expectation(const json::Value& value) {
    return expectation_record().read(value);
}

// A zero revision counts as no usable account space, even when its identifier is well formed.
bool ReplicaBindingExpectation::usable_context(const ActorAppContext& context) {
    return context.application_id == desktop_application_id &&
           is_account_space_identifier(context.account_space_id) &&
           context.account_space_revision != 0;
}

std::expected<ReplicaBindingExpectation, DesktopCoreError>
ReplicaBindingExpectation::from_verified_authority(const VerifiedAuthorityBinding& authority,
                                                   const ActorAppContext& context,
                                                   std::string_view controller_key,
                                                   std::string_view key_ref,
                                                   std::string_view runtime_family_id,
                                                   std::string_view runtime_network_lane_id) {
    if (!usable_context(context)) {
        return std::unexpected(replica::mismatch());
    }
    // The key is taken from the authority's key set by the id the actor names. An id with no entry
    // is refused here, so `trusted->second` below never reads past the end.
    const auto trusted = authority.actor_keys.find(authority.actor.verification_key_id);
    if (trusted == authority.actor_keys.end()) {
        return std::unexpected(replica::mismatch());
    }
    auto base = Url::parse(authority.actor.base_url);
    if (!base) {
        return std::unexpected(replica::mismatch());
    }
    ReplicaBindingExpectation expectation{
        .actor_ref = authority.actor.runtime_id,
        .origin = base->serialize_origin(),
        .principal_id = context.principal_id,
        .controller_key = std::string(controller_key),
        .actor_key_id = authority.actor.verification_key_id,
        .actor_public_key = encoding::base64_encode(trusted->second),
        .actor_registration_ref = context.actor_registration_id,
        .app_instance_id = context.app_instance_id,
        .key_ref = std::string(key_ref),
        .runtime_family_id = std::string(runtime_family_id),
        .runtime_network_lane_id = std::string(runtime_network_lane_id),
    };
    // The key reference, runtime names and controller key come straight from the caller, so this
    // is where their form is first checked.
    if (auto valid = expectation.validate(); !valid) {
        return std::unexpected(valid.error());
    }
    return expectation;
}

// Stops at the first member that does not fit. It checks form alone: whether the values belong to
// the right actor is settled by where they were taken from.
std::expected<void, DesktopCoreError> ReplicaBindingExpectation::validate() const {
    // Pointers are listed so that the eight strings are not copied into the initializer list.
    for (const std::string* text :
         {&actor_ref, &principal_id, &actor_key_id, &actor_registration_ref, &app_instance_id,
          &key_ref, &runtime_family_id, &runtime_network_lane_id}) {
        if (!replica::identifier(*text)) {
            return std::unexpected(replica::mismatch());
        }
    }
    if (auto fits = replica::origin(origin); !fits) {
        return std::unexpected(fits.error());
    }
    if (auto key = replica::controller(controller_key); !key) {
        return std::unexpected(key.error());
    }
    if (auto key = replica::ed_key(actor_public_key); !key) {
        return std::unexpected(key.error());
    }
    return {};
}

// The text is the contract, a line feed and the canonical JSON without "signature", since a
// signature cannot cover itself. The leading contract keeps a signature made for another kind of
// message from counting here. The member is erased from a copy, so the caller's assertion stays
// whole.
std::string replica_binding_assertion_signed_text(const json::Value& assertion) {
    json::Value unsigned_part = assertion;
    if (unsigned_part.is_object()) {
        unsigned_part.erase("signature");
    }
    return std::string(replica_binding_assertion_contract) + "\n" +
           replica::canonical(unsigned_part);
}

// Cheap checks on the arguments come first, then shape, window and binding, with the signature
// last. No binding leaves this function unless every step has passed.
std::expected<ReplicaEnrollmentBinding, DesktopCoreError> verify_replica_binding_assertion(
    std::string_view assertion_text, const ReplicaBindingExpectation& expectation,
    std::string_view role, std::string_view challenge, rfc3339::Instant now) {
    // Both limits are in seconds, like the assertion's own times.
    constexpr std::int64_t assertion_expiry_limit = 8'640'000'000'000;
    constexpr std::int64_t assertion_span_limit = 60;
    const auto refused = [] { return std::unexpected(replica::mismatch()); };
    if (auto valid = expectation.validate(); !valid) {
        return std::unexpected(valid.error());
    }
    if (role != "source" && role != "target") {
        return refused();
    }
    // `bytes` accepts just one base64 spelling for given bytes, so comparing the challenge as text
    // further down is the same as comparing its 32 bytes.
    auto challenge_bytes = replica::bytes(challenge);
    if (!challenge_bytes) {
        return std::unexpected(challenge_bytes.error());
    }
    if (challenge_bytes->size() != 32) {
        return refused();
    }
    auto assertion = replica::parse(assertion_text);
    if (!assertion) {
        return std::unexpected(assertion.error());
    }
    // Exactly these eight members must be present, which is also why `a.at("binding")` below
    // cannot throw.
    if (auto shape = replica::exact(*assertion, {"contract", "role", "challenge", "audience",
                                                 "issuedAt", "expiresAt", "binding", "signature"});
        !shape) {
        return std::unexpected(shape.error());
    }
    const json::Value& a = *assertion;
    const std::string* contract = replica::text_member(a, "contract");
    const std::string* asserted_role = replica::text_member(a, "role");
    const std::string* asserted_challenge = replica::text_member(a, "challenge");
    const std::string* audience = replica::text_member(a, "audience");
    // The audience has to be this app instance, so an assertion made out to another instance is
    // refused even when its challenge and role match. The null tests come first because a missing
    // or non-string member yields a null pointer.
    if (!contract || *contract != replica_binding_assertion_contract || !asserted_role ||
        *asserted_role != role || !asserted_challenge || *asserted_challenge != challenge ||
        !audience || *audience != expectation.app_instance_id) {
        return refused();
    }
    const auto issued = replica::integer(json::member(a, "issuedAt"));
    const auto expires = replica::integer(json::member(a, "expiresAt"));
    if (!issued || !expires || *issued < 0) {
        return refused();
    }
    const std::int64_t current = replica::unix_seconds(now);
    // An assertion issued at 1000 and expiring at 1060 holds from 1000 to 1059 and is refused at
    // 1060; one expiring at 1061 spans 61 seconds and is never accepted. By the time the span is
    // computed, both times are known to be non-negative, so the subtraction cannot overflow.
    if (*issued > current || *expires > assertion_expiry_limit || current >= *expires ||
        *expires - *issued > assertion_span_limit) {
        return refused();
    }
    const json::Value& binding_value = a.at("binding");
    // The recipient key member must be named for both roles. A source therefore carries it with a
    // value that reads as no key, rather than leaving it out.
    if (auto shape = replica::exact(
            binding_value,
            {"actorRef", "origin", "principalId", "controllerKey", "actorKeyId", "actorPublicKey",
             "actorRegistrationRef", "appInstanceId", "keyRef", "runtimeFamilyId",
             "runtimeNetworkLaneId", "replicaSigningKey", "replicaRecipientKeySpki"});
        !shape) {
        return std::unexpected(shape.error());
    }
    // The expectation covers eleven of the thirteen members. The two it cannot foresee, the
    // replica signing key and the recipient key, are checked separately below.
    const json::Value expected = json::to_value(encode_json(expectation));
    for (const auto& [name, value] : expected.items()) {
        const json::Value* asserted = json::member(binding_value, name);
        if (!asserted || !json::same_value(*asserted, value)) {
            return refused();
        }
    }
    auto binding = read_replica_enrollment_binding(binding_value);
    if (!binding) {
        return refused();
    }
    // The signing key is new to this side, so nothing exists to compare it with; it only has to be
    // the base64 of a 32-byte Ed25519 point.
    if (auto key = replica::ed_key(binding->replica_signing_key); !key) {
        return std::unexpected(key.error());
    }
    // A source must bring no recipient key and a target must bring one. `role` can only be
    // "target" in the else branch, because other values were refused at the start.
    if (role == "source") {
        if (binding->replica_recipient_key_spki) {
            return refused();
        }
    } else {
        if (!binding->replica_recipient_key_spki) {
            return refused();
        }
        if (auto key = replica::recipient(*binding->replica_recipient_key_spki); !key) {
            return std::unexpected(key.error());
        }
    }
    const std::string* signature_text = replica::text_member(a, "signature");
    if (!signature_text) {
        return refused();
    }
    auto signature = replica::bytes(*signature_text);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    // An Ed25519 signature is 64 bytes long, so any other length is refused before the
    // verification.
    if (signature->size() != 64) {
        return refused();
    }
    // Rebuilt from the parsed assertion rather than cut from the received text, so spacing in the
    // answer does not affect the signature.
    const std::string signed_text = replica_binding_assertion_signed_text(a);
    auto actor_key = replica::ed_key(expectation.actor_public_key);
    if (!actor_key) {
        return std::unexpected(actor_key.error());
    }
    // `ed_key` asked only whether the bytes are a curve point. The key that decides the outcome
    // must also pass the validity check before the strict verification.
    if (!crypto::ed25519_public_key_is_valid(*actor_key) ||
        !crypto::ed25519_verify_strict(*actor_key, crypto::bytes_of(signed_text), *signature)) {
        return refused();
    }
    return std::move(*binding);
}

} // namespace corvanthel
