#include "corvanthel/contact_points/contact_intent.hpp"

#include "corvanthel/contact_points/contact_codecs.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <utility>

namespace corvanthel::contact_points {

namespace {

using signing_intents::Node;
using signing_intents::Presence;
using signing_intents::ReadResult;
using signing_intents::StrictRecord;

template <class T> StrictRecord<T> intent_record_named(const std::string& name, int members) {
    return StrictRecord<T>("struct " + name,
                           "struct " + name + " with " + std::to_string(members) + " elements");
}

// A member read back as the JSON value it holds; a repeated name keeps its last value.
json::Value value_of_node(const Node& node) {
    if (node.kind == Node::Kind::Array) {
        json::Value out = json::Value::array();
        for (const Node& child : node.children)
            out.push_back(value_of_node(child));
        return out;
    }
    if (node.kind == Node::Kind::Object) {
        json::Value out = json::Value::object();
        for (std::size_t i = 0; i < node.keys.size(); ++i)
            out[node.keys[i]] = value_of_node(node.children[i]);
        return out;
    }
    return node.scalar;
}

template <class T>
StrictRecord<T>& any_value_member(StrictRecord<T>& s, std::string name, json::Value T::* field) {
    return s.member(
        std::move(name), Presence::Required,
        [field](const Node& n, T& out) -> ReadResult {
            out.*field = value_of_node(n);
            return {};
        },
        [field](const T& in) -> std::optional<std::string> {
            return json::write_compact(in.*field).value_or("null");
        });
}

template <class T>
StrictRecord<T>& integer_member(StrictRecord<T>& s, std::string name, std::int64_t T::* field) {
    return s.member(
        std::move(name), Presence::Required,
        [field](const Node& n, T& out) { return signing_intents::read_i64_value(n, out.*field); },
        [field](const T& in) -> std::optional<std::string> { return std::to_string(in.*field); });
}

const StrictRecord<IntentAudience>& audience_record() {
    static const auto schema = [] {
        auto s = intent_record_named<IntentAudience>("IntentAudience", 2);
        s.text("kind", &IntentAudience::kind).text("id", &IntentAudience::id);
        return s;
    }();
    return schema;
}

const StrictRecord<IntentNetwork>& network_record() {
    static const auto schema = [] {
        auto s = intent_record_named<IntentNetwork>("IntentNetwork", 3);
        s.text("chainNetworkId", &IntentNetwork::chain_network_id, Presence::Defaulted)
            .text("runtimeFamilyId", &IntentNetwork::runtime_family_id)
            .text("runtimeNetworkLaneId", &IntentNetwork::runtime_network_lane_id);
        return s;
    }();
    return schema;
}

const StrictRecord<IntentHash>& hash_record() {
    static const auto schema = [] {
        auto s = intent_record_named<IntentHash>("IntentHash", 2);
        s.text("algorithm", &IntentHash::algorithm).text("value", &IntentHash::value);
        return s;
    }();
    return schema;
}

const StrictRecord<IntentSummary>& summary_record() {
    static const auto schema = [] {
        auto s = intent_record_named<IntentSummary>("IntentSummary", 3);
        s.text("title", &IntentSummary::title)
            .text("effect", &IntentSummary::effect)
            .text("risk", &IntentSummary::risk);
        return s;
    }();
    return schema;
}

const StrictRecord<IntentAttestation>& attestation_record() {
    static const auto schema = [] {
        auto s = intent_record_named<IntentAttestation>("IntentAttestation", 3);
        s.text("algorithm", &IntentAttestation::algorithm)
            .text("keyId", &IntentAttestation::key_id)
            .text("signature", &IntentAttestation::signature);
        return s;
    }();
    return schema;
}

void add_signing_line(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += '=';
    out += encoding::base64_encode(value, encoding::Base64Alphabet::UrlSafe,
                                   encoding::Padding::Unpadded);
    out += '\n';
}

} // namespace

const StrictRecord<ContactIntentBinding>& contact_binding_schema() {
    static const auto schema = [] {
        using B = ContactIntentBinding;
        auto s = intent_record_named<B>("ContactIntentBinding", 11);
        s.text("operation", &B::operation)
            .text("principalId", &B::principal_id)
            .text("subjectId", &B::subject_id)
            .record("scope", &B::scope, contact_scope_schema())
            .text("controllerPublicKey", &B::controller_public_key)
            .text("proposedSetDigest", &B::proposed_set_digest);
        integer_member(s, "proposedRevision", &B::proposed_revision);
        s.member(
            "currentSetDigest", Presence::Optional,
            [](const Node& n, B& out) -> ReadResult {
                if (n.kind == Node::Kind::Scalar && n.scalar.is_null()) {
                    out.current_set_digest.reset();
                    return {};
                }
                std::string text;
                if (auto r = signing_intents::read_text_value(n, text); !r)
                    return r;
                out.current_set_digest = std::move(text);
                return {};
            },
            [](const B& in) -> std::optional<std::string> {
                if (!in.current_set_digest)
                    return "null";
                std::string out;
                signing_intents::append_json_string(out, *in.current_set_digest);
                return out;
            });
        integer_member(s, "currentRevision", &B::current_revision);
        s.text("platform", &B::platform).text("requestDigest", &B::request_digest);
        return s;
    }();
    return schema;
}

const StrictRecord<ContactSigningIntent>& contact_intent_schema() {
    static const auto schema = [] {
        using I = ContactSigningIntent;
        auto s = intent_record_named<I>("ContactSigningIntent", 20);
        s.text("contract", &I::contract)
            .text("intentId", &I::intent_id)
            .text("actorHubId", &I::actor_hub_id)
            .text("actorRegistrationRef", &I::actor_registration_ref)
            .text("requestedKeyRef", &I::requested_key_ref)
            .text("requestedKeyClass", &I::requested_key_class)
            .text("operationKind", &I::operation_kind)
            .record("audience", &I::audience, audience_record())
            .record("networkContext", &I::network_context, network_record())
            .record("payloadHash", &I::payload_hash, hash_record())
            .record("humanSummary", &I::human_summary, summary_record())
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
            .record("actorAttestation", &I::actor_attestation, attestation_record())
            .record("contactPointMutation", &I::contact_point_mutation, contact_binding_schema())
            .text("state", &I::state, Presence::Defaulted)
            .text("consumedAt", &I::consumed_at, Presence::Defaulted)
            .text("cancelledAt", &I::cancelled_at, Presence::Defaulted);
        return s;
    }();
    return schema;
}

const StrictRecord<Issuance>& issuance_schema() {
    static const auto schema = [] {
        auto s = intent_record_named<Issuance>("Issuance", 4);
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
        auto s = intent_record_named<R>("ContactSigningResult", 7);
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

Outcome<std::string> intent_bytes(const ContactSigningIntent& i) {
    const ContactIntentBinding& b = i.contact_point_mutation;
    auto scope = canonical(write_contact_scope(b.scope));
    if (!scope)
        return std::unexpected(std::move(scope.error()));
    std::string out;
    add_signing_line(out, "contract", i.contract);
    add_signing_line(out, "intentId", i.intent_id);
    add_signing_line(out, "actorHubId", i.actor_hub_id);
    add_signing_line(out, "actorRegistrationRef", i.actor_registration_ref);
    add_signing_line(out, "requestedKeyRef", i.requested_key_ref);
    add_signing_line(out, "requestedKeyClass", i.requested_key_class);
    add_signing_line(out, "operationKind", i.operation_kind);
    add_signing_line(out, "audience.kind", i.audience.kind);
    add_signing_line(out, "audience.id", i.audience.id);
    add_signing_line(out, "networkContext.chainNetworkId", i.network_context.chain_network_id);
    add_signing_line(out, "networkContext.runtimeFamilyId", i.network_context.runtime_family_id);
    add_signing_line(out, "networkContext.runtimeNetworkLaneId",
                     i.network_context.runtime_network_lane_id);
    add_signing_line(out, "payloadHash.algorithm", i.payload_hash.algorithm);
    add_signing_line(out, "payloadHash.value", i.payload_hash.value);
    add_signing_line(out, "humanSummary.title", i.human_summary.title);
    add_signing_line(out, "humanSummary.effect", i.human_summary.effect);
    add_signing_line(out, "humanSummary.risk", i.human_summary.risk);
    add_signing_line(out, "requiresInteractiveApproval",
                     i.requires_interactive_approval ? "1" : "0");
    add_signing_line(out, "nonce", i.nonce);
    add_signing_line(out, "createdAt", i.created_at);
    add_signing_line(out, "expiresAt", i.expires_at);
    add_signing_line(out, "contactPoint.operation", b.operation);
    add_signing_line(out, "contactPoint.principalId", b.principal_id);
    add_signing_line(out, "contactPoint.subjectId", b.subject_id);
    add_signing_line(out, "contactPoint.scope", *scope);
    add_signing_line(out, "contactPoint.controllerPublicKey", b.controller_public_key);
    add_signing_line(out, "contactPoint.proposedSetDigest", b.proposed_set_digest);
    add_signing_line(out, "contactPoint.proposedRevision", std::to_string(b.proposed_revision));
    add_signing_line(out, "contactPoint.currentSetDigest", b.current_set_digest.value_or(""));
    add_signing_line(out, "contactPoint.currentRevision", std::to_string(b.current_revision));
    add_signing_line(out, "contactPoint.platform", b.platform);
    add_signing_line(out, "contactPoint.requestDigest", b.request_digest);
    return out;
}

Outcome<std::string> contact_intent_hash(const ContactSigningIntent& intent) {
    auto bytes = intent_bytes(intent);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    return hex(crypto::sha256(*bytes));
}

} // namespace corvanthel::contact_points
