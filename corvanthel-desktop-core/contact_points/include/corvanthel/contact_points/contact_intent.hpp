// The actor hub's signing intent for one contact-point mutation, the answer that
// issues it, the user's signing result, and the exact bytes the hub's attestation
// and the user's signature cover.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/contact_points/contact_model.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"

namespace corvanthel::contact_points {

using corvanthel::signing_intent_contract;
inline constexpr std::string_view issuance_contract =
    "corvanthel.lantrove.contact-point-mutation-request.v1";
inline constexpr std::string_view signing_result_contract = "corvanthel.lantrove.signing-result.v1";

// The sub-records every signing intent carries; reader errors name them the contact intent's way.
using IntentAudience = SigningIntentAudience;
using IntentHash = SigningIntentPayloadHash;
using IntentSummary = SigningIntentSummary;
using IntentAttestation = SigningIntentActorAttestation;

// Unlike the general intent's, the family and lane are required here.
struct IntentNetwork {
    std::string chain_network_id; // empty when left out
    std::string runtime_family_id;
    std::string runtime_network_lane_id;
    bool operator==(const IntentNetwork&) const = default;
};

// Which one mutation an intent authorises: the general intent's binding.
using ContactIntentBinding = ContactPointMutationIntentBinding;

struct ContactSigningIntent {
    std::string contract;
    std::string intent_id;
    std::string actor_hub_id;
    std::string actor_registration_ref;
    std::string requested_key_ref;
    std::string requested_key_class;
    std::string operation_kind;
    IntentAudience audience;
    IntentNetwork network_context;
    IntentHash payload_hash;
    IntentSummary human_summary;
    bool requires_interactive_approval = false;
    std::string nonce;
    std::string created_at;
    std::string expires_at;
    IntentAttestation actor_attestation;
    ContactIntentBinding contact_point_mutation;
    // Empty when left out.
    std::string state;
    std::string consumed_at;
    std::string cancelled_at;
    bool operator==(const ContactSigningIntent&) const = default;
};

// The hub's answer to a prepared request.
struct Issuance {
    std::string contract;
    json::Value request;
    ContactSigningIntent intent;
    json::Value review;
};

// The user-approved host signature of an issued intent.
struct ContactSigningResult {
    std::string contract;
    std::string outcome;
    std::string intent_id;
    std::string intent_hash;
    std::string key_ref;
    std::string public_key;
    std::string signature;
    bool operator==(const ContactSigningResult&) const = default;
};

template <class T> using ReadOutcome = std::expected<T, json::JsonError>;

// Object or positional form; the reader's own text on failure.
[[nodiscard]] ReadOutcome<ContactIntentBinding> read_contact_binding(const json::Value& value);
[[nodiscard]] ReadOutcome<ContactSigningIntent> read_contact_intent(const json::Value& value);
// Text with repeated members refused and positions in the messages.
[[nodiscard]] ReadOutcome<ContactSigningIntent> read_contact_intent_text(std::string_view text);
[[nodiscard]] ReadOutcome<Issuance> read_issuance(const json::Value& value);
[[nodiscard]] ReadOutcome<ContactSigningResult> read_signing_result(const json::Value& value);
[[nodiscard]] ReadOutcome<ContactSigningResult> read_signing_result_text(std::string_view text);

// All members, nested records as objects, absent optionals as null.
[[nodiscard]] json::Value write_contact_binding(const ContactIntentBinding& binding);
[[nodiscard]] json::Value write_contact_intent(const ContactSigningIntent& intent);
[[nodiscard]] json::Value write_signing_result(const ContactSigningResult& result);
// Compact text with the members in declaration order.
[[nodiscard]] std::string write_contact_intent_text(const ContactSigningIntent& intent);
[[nodiscard]] std::string write_signing_result_text(const ContactSigningResult& result);

// The 32 "key=value" lines, each value unpadded URL-safe base64, that the
// attestation and the user's signature cover.
[[nodiscard]] Outcome<std::string> intent_bytes(const ContactSigningIntent& intent);
// The lower-case hex SHA-256 of the intent's bytes.
[[nodiscard]] Outcome<std::string> contact_intent_hash(const ContactSigningIntent& intent);

} // namespace corvanthel::contact_points
