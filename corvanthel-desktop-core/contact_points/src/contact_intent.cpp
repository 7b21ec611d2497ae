/*
 * Converts contact signing intents, their bindings, issuances and signing results between JSON and
 * typed records, and derives the bytes and hash of an intent. Input passes through strict schemas,
 * each built once on first use and nested: the binding schema sits inside the intent schema, which
 * sits inside the issuance schema. Output has two routes: the json::Value writers list members by
 * hand, while the text writers go through the schemas, so a changed field must be changed in both.
 * Hashing uses neither route for the whole intent; intent_bytes appends signing lines from the
 * record and contact_intent_hash hashes them.
 */
#include "corvanthel/contact_points/contact_intent.hpp"

#include "corvanthel/contact_points/contact_codecs.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"

#include "corvanthel/foundation/crypto.hpp"

#include <utility>

namespace corvanthel::contact_points {

namespace {

using signing_intents::named_record;
using signing_intents::Node;
using signing_intents::Presence;
using signing_intents::ReadResult;
using signing_intents::StrictRecord;

// A member read back as the JSON value it holds; a repeated name keeps its last value.
json::Value value_of_node(const Node& node) {
    if (node.kind == Node::Kind::Array) {
        // Starting from an explicit array, and below from an explicit object, keeps an empty
        // container as [] or {}; a default-built value would come back as null.
        json::Value out = json::Value::array();
        for (const Node& child : node.children) {
            out.push_back(value_of_node(child));
        }
        return out;
    }
    if (node.kind == Node::Kind::Object) {
        json::Value out = json::Value::object();
        // keys[i] names children[i], so one index walks both lists. With keys a, a and children 1,
        // 2 the second assignment overwrites the first and the object ends as {"a":2}.
        for (std::size_t i = 0; i < node.keys.size(); ++i) {
            out[node.keys[i]] = value_of_node(node.children[i]);
        }
        return out;
    }
    return node.scalar;
}

template <class T>
StrictRecord<T>& any_value_member(StrictRecord<T>& s, std::string name, json::Value T::* field) {
    // Adds a required member whose content is not judged: whatever JSON stands there, null
    // included, is stored and this reader reports success. Being a free function, it takes the
    // builder as an argument instead of joining a chain of text() calls.
    return s.member(
        std::move(name), Presence::Required,
        [field](const Node& n, T& out) -> ReadResult {
            out.*field = value_of_node(n);
            return {};
        },
        [field](const T& in) -> std::optional<std::string> {
            // A value that cannot be written compactly becomes the literal null, so the name is
            // still followed by a value.
            return json::write_compact(in.*field).value_or("null");
        });
}

const StrictRecord<IntentNetwork>& network_record() {
    static const auto schema = [] {
        auto s = named_record<IntentNetwork>("IntentNetwork", 3);
        s.text("chainNetworkId", &IntentNetwork::chain_network_id, Presence::Defaulted)
            .text("runtimeFamilyId", &IntentNetwork::runtime_family_id)
            .text("runtimeNetworkLaneId", &IntentNetwork::runtime_network_lane_id);
        return s;
    }();
    return schema;
}

} // namespace

const StrictRecord<ContactIntentBinding>& contact_binding_schema() {
    static const auto schema =
        contact_point_binding_schema_named("ContactIntentBinding", contact_scope_schema());
    return schema;
}

const StrictRecord<ContactSigningIntent>& contact_intent_schema() {
    // These four are statics declared before the schema built from them, so they are created first
    // and destroyed last, and any reference the schema might keep to them stays valid.
    static const auto audience = audience_schema_named("IntentAudience");
    static const auto payload_hash = payload_hash_schema_named("IntentHash");
    static const auto summary = summary_schema_named("IntentSummary");
    static const auto attestation = attestation_schema_named("IntentAttestation");
    using I = ContactSigningIntent;
    // The 20 includes contactPointMutation, added by the callback, and equals the number of
    // members write_contact_intent puts out; a new field changes both.
    static const auto schema = intent_schema_with<I>(
        "ContactSigningIntent", 20,
        {audience, network_record(), payload_hash, summary, attestation}, [](StrictRecord<I>& s) {
            s.record("contactPointMutation", &I::contact_point_mutation, contact_binding_schema());
        });
    return schema;
}

const StrictRecord<Issuance>& issuance_schema() {
    static const auto schema = [] {
        auto s = named_record<Issuance>("Issuance", 4);
        s.text("contract", &Issuance::contract);
        any_value_member(s, "request", &Issuance::request);
        s.record("intent", &Issuance::intent, contact_intent_schema());
        any_value_member(s, "review", &Issuance::review);
        return s;
    }();
    return schema;
}

const StrictRecord<ContactSigningResult>& signing_result_schema() {
    static const auto schema = [] {
        using R = ContactSigningResult;
        auto s = named_record<R>("ContactSigningResult", 7);
        s.text("contract", &R::contract)
            .text("outcome", &R::outcome)
            .text("intentId", &R::intent_id)
            .text("intentHash", &R::intent_hash)
            .text("keyRef", &R::key_ref)
            .text("publicKey", &R::public_key)
            .text("signature", &R::signature);
        return s;
    }();
    return schema;
}

ReadOutcome<ContactIntentBinding> read_contact_binding(const json::Value& value) {
    return contact_binding_schema().read_value(value);
}

ReadOutcome<ContactSigningIntent> read_contact_intent(const json::Value& value) {
    return contact_intent_schema().read_value(value);
}

// Hands the raw text to the schema without building a json::Value here first. Such a value holds
// one entry per name, so a repeated name could no longer be seen in it.
ReadOutcome<ContactSigningIntent> read_contact_intent_text(std::string_view text) {
    return contact_intent_schema().read_text(text);
}

ReadOutcome<Issuance> read_issuance(const json::Value& value) {
    return issuance_schema().read_value(value);
}

ReadOutcome<ContactSigningResult> read_signing_result(const json::Value& value) {
    return signing_result_schema().read_value(value);
}

ReadOutcome<ContactSigningResult> read_signing_result_text(std::string_view text) {
    return signing_result_schema().read_text(text);
}

json::Value write_contact_binding(const ContactIntentBinding& b) {
    json::Value out = json::Value::object();
    out["operation"] = b.operation;
    out["principalId"] = b.principal_id;
    out["subjectId"] = b.subject_id;
    out["scope"] = write_contact_scope(b.scope);
    out["controllerPublicKey"] = b.controller_public_key;
    out["proposedSetDigest"] = b.proposed_set_digest;
    out["proposedRevision"] = b.proposed_revision;
    // A missing digest is written as an explicit null, so the object has the same eleven members
    // whether or not a current set exists.
    out["currentSetDigest"] =
        b.current_set_digest ? json::Value(*b.current_set_digest) : json::Value(nullptr);
    out["currentRevision"] = b.current_revision;
    out["platform"] = b.platform;
    out["requestDigest"] = b.request_digest;
    return out;
}

json::Value write_contact_intent(const ContactSigningIntent& i) {
    json::Value out = json::Value::object();
    out["contract"] = i.contract;
    out["intentId"] = i.intent_id;
    out["actorHubId"] = i.actor_hub_id;
    out["actorRegistrationRef"] = i.actor_registration_ref;
    out["requestedKeyRef"] = i.requested_key_ref;
    out["requestedKeyClass"] = i.requested_key_class;
    out["operationKind"] = i.operation_kind;
    // Each inner pair starts with a string, which makes the initializer list an object rather than
    // an array of arrays.
    out["audience"] = {{"kind", i.audience.kind}, {"id", i.audience.id}};
    out["networkContext"] = {{"chainNetworkId", i.network_context.chain_network_id},
                             {"runtimeFamilyId", i.network_context.runtime_family_id},
                             {"runtimeNetworkLaneId", i.network_context.runtime_network_lane_id}};
    out["payloadHash"] = {{"algorithm", i.payload_hash.algorithm}, {"value", i.payload_hash.value}};
    out["humanSummary"] = {{"title", i.human_summary.title},
                           {"effect", i.human_summary.effect},
                           {"risk", i.human_summary.risk}};
    out["requiresInteractiveApproval"] = i.requires_interactive_approval;
    out["nonce"] = i.nonce;
    out["createdAt"] = i.created_at;
    out["expiresAt"] = i.expires_at;
    out["actorAttestation"] = {{"algorithm", i.actor_attestation.algorithm},
                               {"keyId", i.actor_attestation.key_id},
                               {"signature", i.actor_attestation.signature}};
    out["contactPointMutation"] = write_contact_binding(i.contact_point_mutation);
    out["state"] = i.state;
    out["consumedAt"] = i.consumed_at;
    out["cancelledAt"] = i.cancelled_at;
    return out;
}

json::Value write_signing_result(const ContactSigningResult& r) {
    json::Value out = json::Value::object();
    out["contract"] = r.contract;
    out["outcome"] = r.outcome;
    out["intentId"] = r.intent_id;
    out["intentHash"] = r.intent_hash;
    out["keyRef"] = r.key_ref;
    out["publicKey"] = r.public_key;
    out["signature"] = r.signature;
    return out;
}

std::string write_contact_intent_text(const ContactSigningIntent& intent) {
    return contact_intent_schema().write(intent);
}

std::string write_signing_result_text(const ContactSigningResult& result) {
    return signing_result_schema().write(result);
}

// Builds the text that is hashed for an intent: the common signing lines first, then the contact
// point lines. The order is part of the result, so swapping the two calls would change every hash.
// The scope goes in as canonical JSON, for example
// {"contextId":null,"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l"}, so equal
// scopes give equal text. If it cannot be written, the error is returned before any line is
// appended.
Outcome<std::string> intent_bytes(const ContactSigningIntent& i) {
    const ContactIntentBinding& b = i.contact_point_mutation;
    auto scope = canonical(write_contact_scope(b.scope));
    if (!scope) {
        return std::unexpected(std::move(scope.error()));
    }
    std::string out;
    append_common_signing_lines(out, i);
    append_contact_point_lines(out, b, *scope);
    return out;
}

// Gives the SHA-256 as 64 bare lowercase hex digits, without the "sha256:" prefix that digest()
// puts in front.
Outcome<std::string> contact_intent_hash(const ContactSigningIntent& intent) {
    auto bytes = intent_bytes(intent);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    return hex(crypto::sha256(*bytes));
}

} // namespace corvanthel::contact_points
