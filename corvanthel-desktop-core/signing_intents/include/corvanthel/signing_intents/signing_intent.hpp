// The actor hub's signing intent: the request that this installation sign one operation,
// with its five sub-records and the two optional operation bindings. Reading takes the
// object form or the array of member values, refuses unknown, repeated and mistyped
// members, and checks no values (validation does); writing gives compact JSON in
// declaration order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/signing_intents/strict_record.hpp"

namespace corvanthel {

struct SigningIntentAudience {
    std::string kind;
    std::string id;
    bool operator==(const SigningIntentAudience&) const = default;
};

// Absent members read as empty texts.
struct SigningIntentNetworkContext {
    std::string chain_network_id;
    std::string runtime_family_id;
    std::string runtime_network_lane_id;
    bool operator==(const SigningIntentNetworkContext&) const = default;
};

struct SigningIntentPayloadHash {
    std::string algorithm;
    std::string value;
    bool operator==(const SigningIntentPayloadHash&) const = default;
};

struct SigningIntentSummary {
    std::string title;
    std::string effect;
    std::string risk;
    bool operator==(const SigningIntentSummary&) const = default;
};

// Features that re-check an intent they reviewed compare attestations with ==.
struct SigningIntentActorAttestation {
    std::string algorithm;
    std::string key_id;
    std::string signature;
    bool operator==(const SigningIntentActorAttestation&) const = default;
};

struct ContactPointMutationScope {
    std::string kind;
    std::string runtime_family_id;
    std::string runtime_network_lane_id;
    std::optional<std::string> context_id;
    bool operator==(const ContactPointMutationScope&) const = default;
};

struct ContactPointMutationIntentBinding {
    std::string operation;
    std::string principal_id;
    std::string subject_id;
    ContactPointMutationScope scope;
    std::string controller_public_key;
    std::string proposed_set_digest;
    std::int64_t proposed_revision = 0;
    std::optional<std::string> current_set_digest;
    std::int64_t current_revision = 0;
    std::string platform;
    std::string request_digest;
    bool operator==(const ContactPointMutationIntentBinding&) const = default;
};

struct ProtectedProfileEnrollmentIntentBinding {
    std::string enrollment_id;
    std::string local_approving_principal_id;
    std::string member_id;
    std::string proposal_digest;
    std::string initial_closure_digest;
    std::string controller_public_key;
    std::string consent_json;
    bool operator==(const ProtectedProfileEnrollmentIntentBinding&) const = default;
};

inline constexpr std::string_view signing_intent_contract = "corvanthel.lantrove.signing-intent.v1";

struct LantroveSigningIntent {
    std::string contract;
    std::string intent_id;
    std::string actor_hub_id;
    std::string actor_registration_ref;
    std::string requested_key_ref;
    std::string requested_key_class;
    std::string operation_kind;
    SigningIntentAudience audience;
    SigningIntentNetworkContext network_context;
    SigningIntentPayloadHash payload_hash;
    SigningIntentSummary human_summary;
    bool requires_interactive_approval = false;
    std::string nonce;
    std::string created_at;
    std::string expires_at;
    SigningIntentActorAttestation actor_attestation;
    std::optional<ContactPointMutationIntentBinding> contact_point_mutation;
    std::optional<ProtectedProfileEnrollmentIntentBinding> protected_profile_enrollment;
    // The hub may change these three after attesting; they are not signed.
    std::string state;
    std::string consumed_at;
    std::string cancelled_at;
    bool operator==(const LantroveSigningIntent&) const = default;
};

// The shared sub-records' schemas under a caller's record name, for the intent of another
// operation that carries the same sub-records and names them its own way in reader errors.
[[nodiscard]] signing_intents::StrictRecord<SigningIntentAudience>
audience_schema_named(const std::string& record_name);
[[nodiscard]] signing_intents::StrictRecord<SigningIntentPayloadHash>
payload_hash_schema_named(const std::string& record_name);
[[nodiscard]] signing_intents::StrictRecord<SigningIntentSummary>
summary_schema_named(const std::string& record_name);
[[nodiscard]] signing_intents::StrictRecord<SigningIntentActorAttestation>
attestation_schema_named(const std::string& record_name);
[[nodiscard]] signing_intents::StrictRecord<ContactPointMutationScope>
contact_point_scope_schema_named(const std::string& record_name);
// Its scope is read by `scope`, which must outlive the returned schema.
[[nodiscard]] signing_intents::StrictRecord<ContactPointMutationIntentBinding>
contact_point_binding_schema_named(
    const std::string& record_name,
    const signing_intents::StrictRecord<ContactPointMutationScope>& scope);

// The sub-record schemas an intent's common members use; they must outlive the intent's schema.
template <class Network> struct IntentSubSchemas {
    const signing_intents::StrictRecord<SigningIntentAudience>& audience;
    const signing_intents::StrictRecord<Network>& network_context;
    const signing_intents::StrictRecord<SigningIntentPayloadHash>& payload_hash;
    const signing_intents::StrictRecord<SigningIntentSummary>& human_summary;
    const signing_intents::StrictRecord<SigningIntentActorAttestation>& actor_attestation;
};

// An intent's schema: the members every intent carries, in order, with the operation's own
// bindings added by `add_bindings` between the attestation and the hub's lifecycle members.
template <class I, class AddBindings>
[[nodiscard]] signing_intents::StrictRecord<I>
intent_schema_with(const std::string& record_name, int members,
                   const IntentSubSchemas<decltype(I::network_context)>& subs,
                   AddBindings add_bindings) {
    using signing_intents::Presence;
    auto s = signing_intents::named_record<I>(record_name, members);
    s.text("contract", &I::contract)
        .text("intentId", &I::intent_id)
        .text("actorHubId", &I::actor_hub_id)
        .text("actorRegistrationRef", &I::actor_registration_ref)
        .text("requestedKeyRef", &I::requested_key_ref)
        .text("requestedKeyClass", &I::requested_key_class)
        .text("operationKind", &I::operation_kind)
        .record("audience", &I::audience, subs.audience)
        .record("networkContext", &I::network_context, subs.network_context)
        .record("payloadHash", &I::payload_hash, subs.payload_hash)
        .record("humanSummary", &I::human_summary, subs.human_summary)
        .member(
            "requiresInteractiveApproval", Presence::Required,
            [](const signing_intents::Node& n, I& out) {
                return signing_intents::read_bool_value(n, out.requires_interactive_approval);
            },
            [](const I& in) -> std::optional<std::string> {
                return in.requires_interactive_approval ? "true" : "false";
            })
        .text("nonce", &I::nonce)
        .text("createdAt", &I::created_at)
        .text("expiresAt", &I::expires_at)
        .record("actorAttestation", &I::actor_attestation, subs.actor_attestation);
    add_bindings(s);
    s.text("state", &I::state, Presence::Defaulted)
        .text("consumedAt", &I::consumed_at, Presence::Defaulted)
        .text("cancelledAt", &I::cancelled_at, Presence::Defaulted);
    return s;
}

// The schemas, for records that embed an intent and read or write it with their own.
[[nodiscard]] const signing_intents::StrictRecord<LantroveSigningIntent>& signing_intent_schema();

[[nodiscard]] std::expected<LantroveSigningIntent, json::JsonError>
read_signing_intent(const json::Value& value);
[[nodiscard]] std::expected<LantroveSigningIntent, json::JsonError>
read_signing_intent_text(std::string_view text);
[[nodiscard]] std::string write_signing_intent(const LantroveSigningIntent& intent);

// The binding's canonical (key, value) pairs, in signing order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>>
canonical_fields(const ProtectedProfileEnrollmentIntentBinding& binding);

} // namespace corvanthel
