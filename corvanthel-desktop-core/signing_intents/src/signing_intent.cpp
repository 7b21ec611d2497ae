#include "corvanthel/signing_intents/signing_intent.hpp"

namespace corvanthel {

using signing_intents::Node;
using signing_intents::Presence;
using signing_intents::ReadResult;
using signing_intents::StrictRecord;

namespace {

template <class T> StrictRecord<T> intent_schema_of(std::string name, int fields) {
    return StrictRecord<T>("struct " + name,
                           "struct " + name + " with " + std::to_string(fields) + " elements");
}

const StrictRecord<SigningIntentAudience>& audience_schema() {
    static const auto schema = [] {
        auto s = intent_schema_of<SigningIntentAudience>("SigningIntentAudience", 2);
        s.text("kind", &SigningIntentAudience::kind).text("id", &SigningIntentAudience::id);
        return s;
    }();
    return schema;
}

const StrictRecord<SigningIntentNetworkContext>& network_context_schema() {
    static const auto schema = [] {
        using C = SigningIntentNetworkContext;
        auto s = intent_schema_of<C>("SigningIntentNetworkContext", 3);
        s.text("chainNetworkId", &C::chain_network_id, Presence::Defaulted)
            .text("runtimeFamilyId", &C::runtime_family_id, Presence::Defaulted)
            .text("runtimeNetworkLaneId", &C::runtime_network_lane_id, Presence::Defaulted);
        return s;
    }();
    return schema;
}

const StrictRecord<SigningIntentPayloadHash>& payload_hash_schema() {
    static const auto schema = [] {
        auto s = intent_schema_of<SigningIntentPayloadHash>("SigningIntentPayloadHash", 2);
        s.text("algorithm", &SigningIntentPayloadHash::algorithm)
            .text("value", &SigningIntentPayloadHash::value);
        return s;
    }();
    return schema;
}

const StrictRecord<SigningIntentSummary>& summary_schema() {
    static const auto schema = [] {
        auto s = intent_schema_of<SigningIntentSummary>("SigningIntentSummary", 3);
        s.text("title", &SigningIntentSummary::title)
            .text("effect", &SigningIntentSummary::effect)
            .text("risk", &SigningIntentSummary::risk);
        return s;
    }();
    return schema;
}

const StrictRecord<SigningIntentActorAttestation>& attestation_schema() {
    static const auto schema = [] {
        using A = SigningIntentActorAttestation;
        auto s = intent_schema_of<A>("SigningIntentActorAttestation", 3);
        s.text("algorithm", &A::algorithm)
            .text("keyId", &A::key_id)
            .text("signature", &A::signature);
        return s;
    }();
    return schema;
}

// A text of the contact-point binding that may be absent from the object form (or null)
// but holds its place in the positional form, and is written as null when absent.
template <class T>
StrictRecord<T>& nullable_text(StrictRecord<T>& s, std::string name,
                               std::optional<std::string> T::* field) {
    return s.member(
        std::move(name), Presence::Optional,
        [field](const Node& n, T& out) -> ReadResult {
            if (n.kind == Node::Kind::Scalar && n.scalar.is_null()) {
                (out.*field).reset();
                return {};
            }
            std::string text;
            if (auto r = signing_intents::read_text_value(n, text); !r)
                return r;
            out.*field = std::move(text);
            return {};
        },
        [field](const T& in) -> std::optional<std::string> {
            if (!(in.*field))
                return "null";
            std::string out;
            signing_intents::append_json_string(out, *(in.*field));
            return out;
        });
}

template <class T>
StrictRecord<T>& revision(StrictRecord<T>& s, std::string name, std::int64_t T::* field) {
    return s.member(
        std::move(name), Presence::Required,
        [field](const Node& n, T& out) { return signing_intents::read_i64_value(n, out.*field); },
        [field](const T& in) -> std::optional<std::string> { return std::to_string(in.*field); });
}

const StrictRecord<ContactPointMutationScope>& scope_schema() {
    static const auto schema = [] {
        using S = ContactPointMutationScope;
        auto s = intent_schema_of<S>("ContactPointMutationScope", 4);
        s.text("kind", &S::kind)
            .text("runtimeFamilyId", &S::runtime_family_id)
            .text("runtimeNetworkLaneId", &S::runtime_network_lane_id);
        nullable_text(s, "contextId", &S::context_id);
        return s;
    }();
    return schema;
}

const StrictRecord<ContactPointMutationIntentBinding>& contact_point_schema() {
    static const auto schema = [] {
        using B = ContactPointMutationIntentBinding;
        auto s = intent_schema_of<B>("ContactPointMutationIntentBinding", 11);
        s.text("operation", &B::operation)
            .text("principalId", &B::principal_id)
            .text("subjectId", &B::subject_id)
            .record("scope", &B::scope, scope_schema())
            .text("controllerPublicKey", &B::controller_public_key)
            .text("proposedSetDigest", &B::proposed_set_digest);
        revision(s, "proposedRevision", &B::proposed_revision);
        nullable_text(s, "currentSetDigest", &B::current_set_digest);
        revision(s, "currentRevision", &B::current_revision);
        s.text("platform", &B::platform).text("requestDigest", &B::request_digest);
        return s;
    }();
    return schema;
}

const StrictRecord<ProtectedProfileEnrollmentIntentBinding>& protected_profile_schema() {
    static const auto schema = [] {
        using B = ProtectedProfileEnrollmentIntentBinding;
        auto s = intent_schema_of<B>("ProtectedProfileEnrollmentIntentBinding", 7);
        s.text("enrollmentId", &B::enrollment_id)
            .text("localApprovingPrincipalId", &B::local_approving_principal_id)
            .text("memberId", &B::member_id)
            .text("proposalDigest", &B::proposal_digest)
            .text("initialClosureDigest", &B::initial_closure_digest)
            .text("controllerPublicKey", &B::controller_public_key)
            .text("consentJson", &B::consent_json);
        return s;
    }();
    return schema;
}

} // namespace

const StrictRecord<LantroveSigningIntent>& signing_intent_schema() {
    static const auto schema = [] {
        using I = LantroveSigningIntent;
        auto s = intent_schema_of<I>("LantroveSigningIntent", 21);
        s.text("contract", &I::contract)
            .text("intentId", &I::intent_id)
            .text("actorHubId", &I::actor_hub_id)
            .text("actorRegistrationRef", &I::actor_registration_ref)
            .text("requestedKeyRef", &I::requested_key_ref)
            .text("requestedKeyClass", &I::requested_key_class)
            .text("operationKind", &I::operation_kind)
            .record("audience", &I::audience, audience_schema())
            .record("networkContext", &I::network_context, network_context_schema())
            .record("payloadHash", &I::payload_hash, payload_hash_schema())
            .record("humanSummary", &I::human_summary, summary_schema())
            .member(
                "requiresInteractiveApproval", Presence::Required,
                [](const Node& n, I& out) {
                    return signing_intents::read_bool_value(n, out.requires_interactive_approval);
                },
                [](const I& in) -> std::optional<std::string> {
                    return in.requires_interactive_approval ? "true" : "false";
                })
            .text("nonce", &I::nonce)
            .text("createdAt", &I::created_at)
            .text("expiresAt", &I::expires_at)
            .record("actorAttestation", &I::actor_attestation, attestation_schema())
            .optional_record("contactPointMutation", &I::contact_point_mutation,
                             contact_point_schema())
            .optional_record("protectedProfileEnrollment", &I::protected_profile_enrollment,
                             protected_profile_schema())
            .text("state", &I::state, Presence::Defaulted)
            .text("consumedAt", &I::consumed_at, Presence::Defaulted)
            .text("cancelledAt", &I::cancelled_at, Presence::Defaulted);
        return s;
    }();
    return schema;
}

std::expected<LantroveSigningIntent, json::JsonError>
read_signing_intent(const json::Value& value) {
    return signing_intent_schema().read_value(value);
}

std::expected<LantroveSigningIntent, json::JsonError>
read_signing_intent_text(std::string_view text) {
    return signing_intent_schema().read_text(text);
}

std::string write_signing_intent(const LantroveSigningIntent& intent) {
    return signing_intent_schema().write(intent);
}

std::vector<std::pair<std::string, std::string>>
canonical_fields(const ProtectedProfileEnrollmentIntentBinding& binding) {
    return {
        {"protectedProfileEnrollment.enrollmentId", binding.enrollment_id},
        {"protectedProfileEnrollment.localApprovingPrincipalId",
         binding.local_approving_principal_id},
        {"protectedProfileEnrollment.memberId", binding.member_id},
        {"protectedProfileEnrollment.proposalDigest", binding.proposal_digest},
        {"protectedProfileEnrollment.initialClosureDigest", binding.initial_closure_digest},
        {"protectedProfileEnrollment.controllerPublicKey", binding.controller_public_key},
        {"protectedProfileEnrollment.consent", binding.consent_json},
    };
}

} // namespace corvanthel
