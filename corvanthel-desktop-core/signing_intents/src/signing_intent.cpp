/*
 * Describes the JSON shape of a signing intent and its nested records, and reads and writes
 * intents through that one description. Each schema used here is built on first use and then
 * shared, with nested schemas finished before the record that contains them. The functions taking
 * a record name return a fresh schema, so the same shape can serve under another name.
 * canonical_fields lists the enrollment binding a second time for the signed text, so a field
 * added to the JSON shape does not reach the signature until it is added there too.
 */
#include "corvanthel/signing_intents/signing_intent.hpp"

namespace corvanthel {

using signing_intents::named_record;
using signing_intents::Presence;
using signing_intents::StrictRecord;

namespace {

// The function-local static is initialised once, on the first call, even with several threads.
// This also avoids depending on the order in which globals in different source files are
// initialised.
const StrictRecord<SigningIntentNetworkContext>& network_context_schema() {
    static const auto schema = [] {
        using C = SigningIntentNetworkContext;
        // The number matches the fields added below: 3 here, and 7 and 11 in the two binding
        // schemas. Change it together with the field list.
        auto s = named_record<C>("SigningIntentNetworkContext", 3);
        s.text("chainNetworkId", &C::chain_network_id, Presence::Defaulted)
            .text("runtimeFamilyId", &C::runtime_family_id, Presence::Defaulted)
            .text("runtimeNetworkLaneId", &C::runtime_network_lane_id, Presence::Defaulted);
        return s;
    }();
    return schema;
}

const StrictRecord<ContactPointMutationScope>& scope_schema() {
    static const auto schema = contact_point_scope_schema_named("ContactPointMutationScope");
    return schema;
}

const StrictRecord<ContactPointMutationIntentBinding>& contact_point_schema() {
    // Calling scope_schema() inside this initialiser makes sure the nested schema is complete
    // before the binding schema uses it.
    static const auto schema =
        contact_point_binding_schema_named("ContactPointMutationIntentBinding", scope_schema());
    return schema;
}

// The consent travels as a text field and not as a nested record. Validation compares that string
// with its canonical form and hashes it, so its exact bytes have to survive reading and writing.
const StrictRecord<ProtectedProfileEnrollmentIntentBinding>& protected_profile_schema() {
    static const auto schema = [] {
        using B = ProtectedProfileEnrollmentIntentBinding;
        auto s = named_record<B>("ProtectedProfileEnrollmentIntentBinding", 7);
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

// The caller supplies the record name, while the field names and their order stay the same for
// every name.
StrictRecord<SigningIntentAudience> audience_schema_named(const std::string& record_name) {
    auto s = named_record<SigningIntentAudience>(record_name, 2);
    s.text("kind", &SigningIntentAudience::kind).text("id", &SigningIntentAudience::id);
    return s;
}

StrictRecord<SigningIntentPayloadHash> payload_hash_schema_named(const std::string& record_name) {
    auto s = named_record<SigningIntentPayloadHash>(record_name, 2);
    s.text("algorithm", &SigningIntentPayloadHash::algorithm)
        .text("value", &SigningIntentPayloadHash::value);
    return s;
}

StrictRecord<SigningIntentSummary> summary_schema_named(const std::string& record_name) {
    auto s = named_record<SigningIntentSummary>(record_name, 3);
    s.text("title", &SigningIntentSummary::title)
        .text("effect", &SigningIntentSummary::effect)
        .text("risk", &SigningIntentSummary::risk);
    return s;
}

StrictRecord<SigningIntentActorAttestation>
attestation_schema_named(const std::string& record_name) {
    using A = SigningIntentActorAttestation;
    auto s = named_record<A>(record_name, 3);
    s.text("algorithm", &A::algorithm).text("keyId", &A::key_id).text("signature", &A::signature);
    return s;
}

StrictRecord<ContactPointMutationScope>
contact_point_scope_schema_named(const std::string& record_name) {
    using S = ContactPointMutationScope;
    auto s = named_record<S>(record_name, 4);
    // contextId is the nullable field of this record, because a public scope has no context.
    // Whether null is right for a given kind is decided by scope_fits, not by the reader.
    s.text("kind", &S::kind)
        .text("runtimeFamilyId", &S::runtime_family_id)
        .text("runtimeNetworkLaneId", &S::runtime_network_lane_id)
        .nullable_text("contextId", &S::context_id);
    return s;
}

StrictRecord<ContactPointMutationIntentBinding>
contact_point_binding_schema_named(const std::string& record_name,
                                   const StrictRecord<ContactPointMutationScope>& scope) {
    using B = ContactPointMutationIntentBinding;
    // Eleven fields, counting the nested scope as one. currentSetDigest may be null because an
    // enroll operation has no current set; revisions_fit requires it for the other operations.
    auto s = named_record<B>(record_name, 11);
    s.text("operation", &B::operation)
        .text("principalId", &B::principal_id)
        .text("subjectId", &B::subject_id)
        .record("scope", &B::scope, scope)
        .text("controllerPublicKey", &B::controller_public_key)
        .text("proposedSetDigest", &B::proposed_set_digest)
        .integer("proposedRevision", &B::proposed_revision)
        .nullable_text("currentSetDigest", &B::current_set_digest)
        .integer("currentRevision", &B::current_revision)
        .text("platform", &B::platform)
        .text("requestDigest", &B::request_digest);
    return s;
}

// Puts the full intent schema together from the shared nested records and the two operation
// bindings.
const StrictRecord<LantroveSigningIntent>& signing_intent_schema() {
    // These four are declared before the schema because its initialiser uses them. As statics they
    // also live as long as the schema does.
    static const auto audience = audience_schema_named("SigningIntentAudience");
    static const auto payload_hash = payload_hash_schema_named("SigningIntentPayloadHash");
    static const auto summary = summary_schema_named("SigningIntentSummary");
    static const auto attestation = attestation_schema_named("SigningIntentActorAttestation");
    using I = LantroveSigningIntent;
    // The lambda adds the two bindings to the fields that intent_schema_with sets up. Both are
    // optional to the reader, so an intent lacking the binding its operation needs can still be
    // read; binding_rules_hold refuses it later.
    static const auto schema = intent_schema_with<I>(
        "LantroveSigningIntent", 21,
        {audience, network_context_schema(), payload_hash, summary, attestation},
        [](StrictRecord<I>& s) {
            s.optional_record("contactPointMutation", &I::contact_point_mutation,
                              contact_point_schema())
                .optional_record("protectedProfileEnrollment", &I::protected_profile_enrollment,
                                 protected_profile_schema());
        });
    return schema;
}

// Success means the value has the shape of an intent. Lifetime, digests, bindings and attestation
// are judged separately by validate or validate_attested.
std::expected<LantroveSigningIntent, json::JsonError>
read_signing_intent(const json::Value& value) {
    return signing_intent_schema().read_value(value);
}

std::expected<LantroveSigningIntent, json::JsonError>
read_signing_intent_text(std::string_view text) {
    return signing_intent_schema().read_text(text);
}

// Produces the JSON form of the intent. The attestation and the intent hash are computed over the
// line format of canonical_signing_data, not over this text.
std::string write_signing_intent(const LantroveSigningIntent& intent) {
    return signing_intent_schema().write(intent);
}

// Both the order and the key spellings are part of the signed bytes, so changing either alters
// intent_hash and makes existing attestations fail. The keys are not simply the JSON names:
// consentJson appears here as consent.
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
