/*
 * Fetches the subjects known for a runtime family and lane, and registers a recipient's public key
 * with the hub. Both exchanges run the same way: arguments are checked before anything is sent,
 * the reply is decoded through a strict schema, and the decoded values are then compared with what
 * was asked. A reply that is well formed but describes another principal, lane or key is therefore
 * an error, not a result. The schemas are function-local statics that the decode, encode and read
 * functions share.
 */
#include "corvanthel/actor_hub/runtime_private_object.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"

namespace corvanthel {

namespace {

// Used by the four schemas here, so a reply carrying a member that no field names fails to decode
// instead of having it dropped. A new member sent by the hub needs a matching field here first.
constexpr json::RecordOptions hub_private_object_options{.unknown = json::UnknownMembers::Refuse,
                                                         .forms = json::Forms::ObjectOnly};
// Counted on the decoded key bytes, not on the text: 256 bytes take 344 characters of base64.
constexpr std::size_t registered_spki_min_bytes = 256;

const json::Record<RuntimePrivateObjectSubject>& runtime_subject_schema() {
    using S = RuntimePrivateObjectSubject;
    // Built on the first call and reused afterwards; initialisation of a local static is
    // thread-safe, and the returned reference stays valid between calls.
    static const auto record =
        json::Record<S>("RuntimePrivateObjectSubject", hub_private_object_options)
            .field("subjectKind", &S::subject_kind)
            .field("subjectId", &S::subject_id);
    return record;
}

const json::Record<RuntimePrivateObjectRecipient>& runtime_recipient_schema() {
    using R = RuntimePrivateObjectRecipient;
    static const auto record =
        json::Record<R>("RuntimePrivateObjectRecipient", hub_private_object_options)
            .field("recipientRef", &R::recipient_ref)
            .field("subjectId", &R::subject_id)
            .field("runtimeFamilyId", &R::runtime_family_id)
            .field("runtimeNetworkLaneId", &R::runtime_network_lane_id)
            .field("algorithm", &R::algorithm)
            .field("publicKeySpki", &R::public_key_spki);
    return record;
}

} // namespace

// Reading and writing go through the same schema, so renaming a member there changes both
// directions together.
json::DecodeResult decode_json(const json::Value& value, RuntimePrivateObjectSubject& out) {
    return runtime_subject_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, RuntimePrivateObjectRecipient& out) {
    return runtime_recipient_schema().read_into(value, out);
}
json::OrderedValue encode_json(const RuntimePrivateObjectSubject& in) {
    return runtime_subject_schema().write(in);
}
json::OrderedValue encode_json(const RuntimePrivateObjectRecipient& in) {
    return runtime_recipient_schema().write(in);
}

namespace {

const json::Record<RuntimePrivateObjectSubjectsResponse>& runtime_subjects_schema() {
    using S = RuntimePrivateObjectSubjectsResponse;
    static const auto record =
        json::Record<S>("RuntimePrivateObjectSubjectsResponse", hub_private_object_options)
            .field("contract", &S::contract)
            .field("principalId", &S::principal_id)
            .field("runtimeFamilyId", &S::runtime_family_id)
            .field("runtimeNetworkLaneId", &S::runtime_network_lane_id)
            .field("subjects", &S::subjects);
    return record;
}

const json::Record<RuntimePrivateObjectRecipientResponse>& runtime_registration_schema() {
    using R = RuntimePrivateObjectRecipientResponse;
    static const auto record =
        json::Record<R>("RuntimePrivateObjectRecipientResponse", hub_private_object_options)
            .field("recipientKey", &R::recipient_key);
    return record;
}

// Reported when the caller's arguments are refused, which happens before any request leaves.
// Failures found in a reply use other errors, so the two cases can be told apart.
DesktopCoreError private_object_request_refused() {
    return DesktopCoreError(DesktopCoreError::Kind::InvalidBrokerActivation);
}

// Reported when a reply decodes correctly but its values do not match the request. A reply that
// does not decode carries the decoder's message through invalid_actor_hub_contract instead.
DesktopCoreError private_object_contract_mismatch() {
    return DesktopCoreError(DesktopCoreError::Kind::InvalidRuntimeContract);
}

} // namespace

std::expected<RuntimePrivateObjectSubjectsResponse, json::JsonError>
read_runtime_private_object_subjects(const json::Value& value) {
    return runtime_subjects_schema().read(value);
}

std::expected<RuntimePrivateObjectRecipientResponse, json::JsonError>
read_runtime_private_object_recipient(const json::Value& value) {
    return runtime_registration_schema().read(value);
}

// Several members repeat an argument: the principal is also the manager, and the recipient
// reference is also the key reference. The scope joins family and lane with a colon, so "f1" and
// "l1" give "f1:l1". Nothing is checked here; register_runtime_private_object_recipient checks the
// subject, family, lane, reference and key before it calls this.
json::Value runtime_private_object_registration_body(std::string_view principal_id,
                                                     std::string_view subject_id,
                                                     std::string_view family, std::string_view lane,
                                                     std::string_view recipient_ref,
                                                     std::string_view public_key) {
    // A Value keeps its members in ascending byte order, as the body is written.
    return {
        {"principalId", principal_id},
        {"runtimeFamilyId", family},
        {"runtimeNetworkLaneId", lane},
        {"subjectKind", "persona"},
        {"subjectId", subject_id},
        {"recipientRef", recipient_ref},
        {"recipientKind", "lantrove_private_object"},
        {"keyRef", recipient_ref},
        {"keyPurpose", "private_object_content_key_wrap"},
        {"keyAlgorithm", "RSA_OAEP_256"},
        {"publicKeyMaterial", public_key},
        {"usageScope", "persona_private_object_recovery_and_delivery"},
        {"exclusiveUse", "true"},
        {"runtimeScope", std::string(family) + ":" + std::string(lane)},
        {"managedByPrincipalId", principal_id},
        {"source", "lantrove_non_exportable_device"},
        {"version", 1},
    };
}

std::expected<RuntimePrivateObjectSubjectsResponse, DesktopCoreError>
runtime_private_object_subjects(const ActorBrokerClient& client, std::string_view family,
                                std::string_view lane) {
    // Family and lane become path segments without escaping, so this check has to come before the
    // path is built.
    if (!is_identifier(family) || !is_identifier(lane)) {
        return std::unexpected(private_object_request_refused());
    }
    // No separator is put between the constant and the family: "f1" and "l1" append exactly
    // "f1/l1".
    const std::string path = std::string(runtime_private_object_subjects_path) +
                             std::string(family) + "/" + std::string(lane);
    auto reply = client.send("GET", path);
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    auto answer = read_runtime_private_object_subjects(*reply);
    if (!answer) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(answer.error().message));
    }
    // The contract, principal, family and lane in the reply must equal what this call was made
    // for, otherwise the subjects could belong to another lane or account. A list of exactly the
    // limit is accepted, and so is an empty one.
    if (answer->contract != runtime_private_object_subjects_contract ||
        answer->principal_id != client.context().principal_id ||
        answer->runtime_family_id != family || answer->runtime_network_lane_id != lane ||
        answer->subjects.size() > runtime_private_object_subject_limit) {
        return std::unexpected(private_object_contract_mismatch());
    }
    // The dereferenced answer is an lvalue, so without the move the subjects would be copied into
    // the result.
    return std::move(*answer);
}

std::expected<RuntimePrivateObjectRecipient, DesktopCoreError>
register_runtime_private_object_recipient(const ActorBrokerClient& client,
                                          std::string_view subject_id, std::string_view family,
                                          std::string_view lane, std::string_view recipient_ref,
                                          std::string_view public_key) {
    const auto decoded = encoding::base64_decode(public_key);
    // The failed-decode test comes first because the later terms dereference the decoded bytes.
    // Encoding them again and comparing admits one spelling per key: "QQ==" stands for the byte
    // "A", and "QR==" differs only in unused trailing bits, so it fails even if the decoder lets
    // it through. The reply is later compared with this same text, which makes a single spelling
    // matter.
    if (!decoded || !is_identifier(subject_id) || !is_identifier(family) || !is_identifier(lane) ||
        !recipient_ref.starts_with("ckr_") || !is_identifier(recipient_ref) ||
        decoded->size() < registered_spki_min_bytes ||
        encoding::base64_encode(*decoded) != public_key) {
        return std::unexpected(private_object_request_refused());
    }
    auto reply = client.send("POST", runtime_private_object_recipients_path,
                             runtime_private_object_registration_body(client.context().principal_id,
                                                                      subject_id, family, lane,
                                                                      recipient_ref, public_key));
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    // Decoding checks the shape alone; whether the hub registered this key for this subject is
    // settled by the comparison below.
    auto answer = read_runtime_private_object_recipient(*reply);
    if (!answer) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(answer.error().message));
    }
    // Refers into the answer, so it must not be used once the recipient key has been moved out at
    // the return.
    const auto& key = answer->recipient_key;
    // The hub has to echo the registration exactly, including the public key text. Otherwise the
    // caller could go on with a key or lane it never registered.
    if (key.recipient_ref != recipient_ref || key.subject_id != subject_id ||
        key.runtime_family_id != family || key.runtime_network_lane_id != lane ||
        key.algorithm != "RSA_OAEP_256" || key.public_key_spki != public_key) {
        return std::unexpected(private_object_contract_mismatch());
    }
    return std::move(answer->recipient_key);
}

} // namespace corvanthel
