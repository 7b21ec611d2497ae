/*
 * Maps the account service's records to and from JSON through one field table per record type.
 * Each table is a static inside its function, and the short decode_json, pull_json, encode_json
 * and write_text overloads hand their work to it, so a type's reading and writing share the same
 * member names. Some tables are returned to other code directly, while those in unnamed namespaces
 * are reached only through the overloads. A few members, such as an answer's payload, are kept as
 * JSON values for a later reader to interpret. The protocol description the service gives by
 * default is also filled in here, from the constants in wire_contracts.hpp.
 */
#include "corvanthel/account_service_wire/wire_records.hpp"

#include "corvanthel/account_service_wire/wire_contracts.hpp"

namespace corvanthel {

// The table is built on the first call and lives until the program ends, so a caller may keep the
// reference. If threads race for that first call, one builds the table and the others wait. The
// other static tables below work the same way.
const json::Record<AccountAppInstance>& account_app_instance_record() {
    using R = AccountAppInstance;
    // The chain starts from a temporary. Plain `auto` stores a Record of its own; `const auto&`
    // could be left referring to that temporary if the last call returns a reference.
    static const auto record = json::Record<R>("AccountAppInstance")
                                   .field("appInstanceId", &R::app_instance_id)
                                   .field("productId", &R::product_id)
                                   .field("status", &R::status)
                                   .field("lastSeenAt", &R::last_seen_at);
    return record;
}

// Both this record and AccountAppInstance have an appInstanceId member, but the tables are
// separate, so a change to a wire name in one does not reach the other.
const json::Record<AccountEnrollmentHost>& account_enrollment_host_record() {
    using R = AccountEnrollmentHost;
    static const auto record = json::Record<R>("AccountEnrollmentHost")
                                   .field("enrollmentId", &R::enrollment_id)
                                   .field("appInstanceId", &R::app_instance_id)
                                   .field("state", &R::state)
                                   .field("lastValidatedAt", &R::last_validated_at);
    return record;
}

// Returns a new table by value instead of a shared static, because the type name and the handling
// of deliveredAt depend on the caller. A caller that needs it often should keep it, as
// delivery_record does.
json::Record<AccountBootstrapDelivery> bootstrap_delivery_table(std::string type_name,
                                                                bool leave_out_undelivered) {
    using R = AccountBootstrapDelivery;
    // Held in a named variable because the last setting is conditional and cannot be part of the
    // chain.
    json::Record<R> record(std::move(type_name));
    // Eleven members are entered with `field` and are required. Only deliveredAt has a default, so
    // a delivery that has not yet taken place can be read without it.
    record.field("localRequestId", &R::local_request_id)
        .field("grantId", &R::grant_id)
        .field("deviceAccountId", &R::device_account_id)
        .field("audienceApplicationId", &R::audience_application_id)
        .field("audienceAppInstanceId", &R::audience_app_instance_id)
        .field("audienceSignerIdentity", &R::audience_signer_identity)
        .field("actorGrantRef", &R::actor_grant_ref)
        .field("actorGrant", &R::actor_grant)
        .field("issuedAt", &R::issued_at)
        .field("expiresAt", &R::expires_at)
        .field("state", &R::state)
        .field_or_default("deliveredAt", &R::delivered_at);
    // The setting applies to the field entered last, so deliveredAt must stay at the end of the
    // chain above. A field added after it would become the one left out when empty.
    if (leave_out_undelivered) {
        record.left_out_when_empty();
    }
    return record;
}

namespace {

// The form the four overloads below share: an empty deliveredAt is not written, and since reading
// accepts its absence, such a delivery can be read back.
const json::Record<AccountBootstrapDelivery>& delivery_record() {
    static const auto record = bootstrap_delivery_table("BootstrapDelivery", true);
    return record;
}

} // namespace

// Reads from a JSON value that is already parsed, and a failure comes back as an error in the
// result.
json::DecodeResult decode_json(const json::Value& value, AccountBootstrapDelivery& out) {
    return delivery_record().read_into(value, out);
}
// Reads from a pull reader instead of a parsed value, and the return value tells only whether it
// succeeded.
bool pull_json(json::PullReader& r, AccountBootstrapDelivery& out) {
    return delivery_record().pull_into(r, out);
}
json::OrderedValue encode_json(const AccountBootstrapDelivery& delivery) {
    return delivery_record().write(delivery);
}
// Sends the delivery to a text writer where encode_json returns a value. Both use the same table,
// so a member is added in one place for both.
void write_text(json::TextWriter& w, const AccountBootstrapDelivery& delivery) {
    delivery_record().write_to(w, delivery);
}

// The outer form of every answer: `result` says which answer it is, and `payload` stays JSON, so
// the envelope can be read before the payload's type is known.
const json::Record<AccountServiceAnswer>& account_service_answer_record() {
    using A = AccountServiceAnswer;
    // `payload` needs a reader of its own because it is an optional JSON value in which null has a
    // meaning. On writing, an empty optional leaves the member out altogether.
    static const auto record =
        json::Record<A>("AccountServiceAnswer")
            .field("result", &A::result)
            .field_with(
                "payload", &A::payload,
                [](const json::Value& v,
                   std::optional<json::OrderedValue>& out) -> json::DecodeResult {
                    // A null payload counts as none. {"result": "updated", "payload": null} is
                    // read with `payload` empty, and writing it again gives {"result": "updated"}.
                    if (v.is_null()) {
                        // Clears whatever `out` held before, so reading into a used answer does
                        // not keep an old payload.
                        out.reset();
                    } else {
                        // Any other value is taken as it is, whether object, list, string or
                        // number; checking its form is left to whoever reads the payload.
                        out = json::OrderedValue(v);
                    }
                    // An empty result means success. This reader has no failing case.
                    return {};
                },
                true)
            .left_out_when_empty();
    return record;
}

// Only `state` is required. With both ids empty the written object has that one member, and such
// an object can be read back.
const json::Record<AccountBootstrapDisposition>& account_bootstrap_disposition_record() {
    using D = AccountBootstrapDisposition;
    // left_out_when_empty is repeated because each call covers just the field before it. Dropping
    // the first one would write deviceAccountId even when empty.
    static const auto record =
        json::Record<D>("AccountBootstrapDisposition")
            .field("state", &D::state)
            .field_or_default("deviceAccountId", &D::device_account_id)
            .left_out_when_empty()
            .field_or_default("sourceAppInstanceId", &D::source_app_instance_id)
            .left_out_when_empty();
    return record;
}
json::OrderedValue encode_json(const AccountBootstrapDisposition& disposition) {
    return account_bootstrap_disposition_record().write(disposition);
}

// Builds a new description on each call, so a caller may change its copy. The posture starts as
// wire::not_lantrove_host; a service with another posture has to set it on the returned object.
AccountServiceProtocol AccountServiceProtocol::service_default() {
    // Designated initialisers must follow the order in which the struct declares its members, so
    // reordering the struct breaks this. The capabilities are copied as an iterator range and keep
    // the order of the constant list.
    return {
        .contract = std::string(wire::ipc_contract),
        .protocol_version = wire::protocol_version,
        .minimum_client_version = wire::minimum_client_version,
        .registry_contract = std::string(wire::registry_record_contract),
        .capabilities = {wire::service_capabilities.begin(), wire::service_capabilities.end()},
        .lantrove_posture = std::string(wire::not_lantrove_host),
    };
}

// Lists the same six members that service_default fills. A new member belongs in both places, or
// it is either never sent or sent without a value chosen for it.
const json::Record<AccountServiceProtocol>& account_service_protocol_record() {
    using R = AccountServiceProtocol;
    static const auto record = json::Record<R>("AccountServiceProtocol")
                                   .field("contract", &R::contract)
                                   .field("protocolVersion", &R::protocol_version)
                                   .field("minimumClientVersion", &R::minimum_client_version)
                                   .field("registryContract", &R::registry_contract)
                                   .field("capabilities", &R::capabilities)
                                   .field("lantrovePosture", &R::lantrove_posture);
    return record;
}

// The type of `out` selects the overload, and with it the table; the JSON itself carries no type
// name that is checked here.
json::DecodeResult decode_json(const json::Value& value, AccountAppInstance& out) {
    return account_app_instance_record().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, AccountEnrollmentHost& out) {
    return account_enrollment_host_record().read_into(value, out);
}
bool pull_json(json::PullReader& r, AccountAppInstance& out) {
    return account_app_instance_record().pull_into(r, out);
}
bool pull_json(json::PullReader& r, AccountEnrollmentHost& out) {
    return account_enrollment_host_record().pull_into(r, out);
}
// Goes through the table that also reads the type, so a renamed member changes for reading and
// writing at once.
json::OrderedValue encode_json(const AccountAppInstance& instance) {
    return account_app_instance_record().write(instance);
}
json::OrderedValue encode_json(const AccountEnrollmentHost& host) {
    return account_enrollment_host_record().write(host);
}
void write_text(json::TextWriter& w, const AccountAppInstance& instance) {
    account_app_instance_record().write_to(w, instance);
}
void write_text(json::TextWriter& w, const AccountEnrollmentHost& host) {
    account_enrollment_host_record().write_to(w, host);
}

// Has sixteen members, all entered with `field`, so none has a default. deviceAccountId,
// targetPublicKey, challengeHash, runtimeFamilies and expiresAt use the same wire names as in
// request::BeginBootstrap; that struct's `now` has no member of that name here.
const json::Record<LocalBootstrapRequest>& local_bootstrap_request_record() {
    using R = LocalBootstrapRequest;
    static const auto record = json::Record<R>("LocalBootstrapRequest")
                                   .field("contract", &R::contract)
                                   .field("requestId", &R::request_id)
                                   .field("deviceAccountId", &R::device_account_id)
                                   .field("enrollmentId", &R::enrollment_id)
                                   .field("sourceAppInstanceId", &R::source_app_instance_id)
                                   .field("targetProductId", &R::target_product_id)
                                   .field("targetPlatform", &R::target_platform)
                                   .field("targetApplicationId", &R::target_application_id)
                                   .field("targetAppInstanceId", &R::target_app_instance_id)
                                   .field("targetSignerIdentity", &R::target_signer_identity)
                                   .field("targetPublicKey", &R::target_public_key)
                                   .field("challengeHash", &R::challenge_hash)
                                   .field("runtimeFamilies", &R::runtime_families)
                                   .field("state", &R::state)
                                   .field("createdAt", &R::created_at)
                                   .field("expiresAt", &R::expires_at);
    return record;
}

// actorSignature is read like any other member. A successful decode says that the receipt has the
// right form, not that its signature or its expiry has been checked.
const json::Record<ActorLifecycleReceipt>& actor_lifecycle_receipt_record() {
    using R = ActorLifecycleReceipt;
    static const auto record = json::Record<R>("ActorLifecycleReceipt")
                                   .field("contract", &R::contract)
                                   .field("receiptId", &R::receipt_id)
                                   .field("operation", &R::operation)
                                   .field("deviceAccountId", &R::device_account_id)
                                   .field("enrollmentId", &R::enrollment_id)
                                   .field("actorRuntimeId", &R::actor_runtime_id)
                                   .field("actorTrustKeyId", &R::actor_trust_key_id)
                                   .field("issuedAt", &R::issued_at)
                                   .field("expiresAt", &R::expires_at)
                                   .field("actorSignature", &R::actor_signature);
    return record;
}

// Fails on a missing or an unknown member, so a request with, say, an extra `now` is refused.
json::DecodeResult decode_json(const json::Value& value, LocalBootstrapRequest& out) {
    return local_bootstrap_request_record().read_into(value, out);
}
bool pull_json(json::PullReader& r, LocalBootstrapRequest& out) {
    return local_bootstrap_request_record().pull_into(r, out);
}
json::DecodeResult decode_json(const json::Value& value, ActorLifecycleReceipt& out) {
    return actor_lifecycle_receipt_record().read_into(value, out);
}
// Returns a value that can be placed inside another one, such as an answer's payload; write_text
// below is for output that goes straight to a writer.
json::OrderedValue encode_json(const LocalBootstrapRequest& request) {
    return local_bootstrap_request_record().write(request);
}
void write_text(json::TextWriter& w, const LocalBootstrapRequest& request) {
    local_bootstrap_request_record().write_to(w, request);
}
json::OrderedValue encode_json(const ActorLifecycleReceipt& receipt) {
    return actor_lifecycle_receipt_record().write(receipt);
}

namespace {

using HK = FirstNativeLantroveHostKey;
// Lives in the unnamed namespace, so code in other files reaches this table only through the
// decode_json and encode_json overloads further down.
const json::Record<HK>& host_key_record() {
    static const auto record = json::Record<HK>("FirstNativeLantroveHostKey")
                                   .field("algorithm", &HK::algorithm)
                                   .field("custodyClass", &HK::custody_class)
                                   .field("publicKey", &HK::public_key)
                                   .field("userPresenceRequired", &HK::user_presence_required);
    return record;
}

using PR = FirstNativeLantroveHostPresenceRequest;
// The seven members from actorRealm to installationPublicKey appear under the same names in the
// enrollment preparation and commit requests below. The tables do not share them, so a rename has
// to be made in all three.
const json::Record<PR>& presence_request_record() {
    static const auto record = json::Record<PR>("FirstNativeLantroveHostPresenceRequest")
                                   .field("contract", &PR::contract)
                                   .field("activationIntent", &PR::activation_intent)
                                   .field("actorRealm", &PR::actor_realm)
                                   .field("principalId", &PR::principal_id)
                                   .field("actorRegistrationId", &PR::actor_registration_id)
                                   .field("platform", &PR::platform)
                                   .field("applicationId", &PR::application_id)
                                   .field("appInstanceId", &PR::app_instance_id)
                                   .field("installationPublicKey", &PR::installation_public_key)
                                   .field("hostKey", &PR::host_key);
    return record;
}

} // namespace

// Lets a host key be read on its own, apart from the presence request that has a hostKey member.
json::DecodeResult decode_json(const json::Value& value, FirstNativeLantroveHostKey& out) {
    return host_key_record().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value,
                               FirstNativeLantroveHostPresenceRequest& out) {
    return presence_request_record().read_into(value, out);
}
json::OrderedValue encode_json(const FirstNativeLantroveHostKey& record) {
    return host_key_record().write(record);
}
json::OrderedValue encode_json(const FirstNativeLantroveHostPresenceRequest& record) {
    return presence_request_record().write(record);
}

namespace {

// Every member required and null refused: the plain decoders already refuse null
// for strings and booleans, and Record refuses unknown and missing members.
using EP = LantroveHostPresenceEnrollmentPreparationRequest;
// Five members for the contract and the challenge come first, then the seven that the presence
// request also has. challengeId, challengeRef and challenge are three separate members, and each
// must be present.
const json::Record<EP>& preparation_request_schema() {
    static const auto schema = json::Record<EP>("LantroveHostPresenceEnrollmentPreparationRequest")
                                   .field("contract", &EP::contract)
                                   .field("challengeId", &EP::challenge_id)
                                   .field("challengeRef", &EP::challenge_ref)
                                   .field("challenge", &EP::challenge)
                                   .field("expiresAt", &EP::expires_at)
                                   .field("actorRealm", &EP::actor_realm)
                                   .field("principalId", &EP::principal_id)
                                   .field("actorRegistrationId", &EP::actor_registration_id)
                                   .field("platform", &EP::platform)
                                   .field("applicationId", &EP::application_id)
                                   .field("appInstanceId", &EP::app_instance_id)
                                   .field("installationPublicKey", &EP::installation_public_key);
    return schema;
}

} // namespace

using ER = LantroveHostPresenceEnrollmentReceipt;
// Stands outside the unnamed namespaces around it, so other files can use the table itself and not
// only the overloads. The contract is split here into contractFamily and contractVersion, where
// the request records have a single `contract`.
const json::Record<ER>& presence_enrollment_receipt_record() {
    static const auto schema = json::Record<ER>("LantroveHostPresenceEnrollmentReceipt")
                                   .field("contractFamily", &ER::contract_family)
                                   .field("contractVersion", &ER::contract_version)
                                   .field("enrollmentRef", &ER::enrollment_ref)
                                   .field("provider", &ER::provider)
                                   .field("assuranceClass", &ER::assurance_class)
                                   .field("publicKeyDigest", &ER::public_key_digest)
                                   .field("verifiedAt", &ER::verified_at)
                                   .field("state", &ER::state)
                                   .field("idempotent", &ER::idempotent)
                                   .field("sessionRefreshRequired", &ER::session_refresh_required)
                                   .field("authorityKeyId", &ER::authority_key_id)
                                   .field("authoritySignature", &ER::authority_signature);
    return schema;
}

namespace {

using EC = LantroveHostPresenceEnrollmentCommitRequest;
// Repeats the seven members from actorRealm to installationPublicKey and adds the receipt, but no
// challenge members: a preparation request sent here fails on challengeId as unknown and on the
// missing receipt.
const json::Record<EC>& commit_request_schema() {
    static const auto schema = json::Record<EC>("LantroveHostPresenceEnrollmentCommitRequest")
                                   .field("contract", &EC::contract)
                                   .field("actorRealm", &EC::actor_realm)
                                   .field("principalId", &EC::principal_id)
                                   .field("actorRegistrationId", &EC::actor_registration_id)
                                   .field("platform", &EC::platform)
                                   .field("applicationId", &EC::application_id)
                                   .field("appInstanceId", &EC::app_instance_id)
                                   .field("installationPublicKey", &EC::installation_public_key)
                                   .field("receipt", &EC::receipt);
    return schema;
}

using RR = LantroveHostPresenceEnrollmentRevocationRequest;
// Much narrower than the other two enrollment requests: besides the contract it takes only the
// registration and the enrollmentRef, a name the receipt uses as well.
const json::Record<RR>& revocation_request_schema() {
    static const auto schema = json::Record<RR>("LantroveHostPresenceEnrollmentRevocationRequest")
                                   .field("contract", &RR::contract)
                                   .field("actorRegistrationId", &RR::actor_registration_id)
                                   .field("enrollmentRef", &RR::enrollment_ref);
    return schema;
}

} // namespace

// This and the three writers below differ only in the table they use, which is chosen by the
// argument's type.
json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentReceipt& record) {
    return presence_enrollment_receipt_record().write(record);
}
json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentPreparationRequest& record) {
    return preparation_request_schema().write(record);
}
json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentCommitRequest& record) {
    return commit_request_schema().write(record);
}
json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentRevocationRequest& record) {
    return revocation_request_schema().write(record);
}

// The strictness of these four decoders lies in their tables. A check on what the values mean,
// such as whether expiresAt has passed, has to be made after decoding.
json::DecodeResult decode_json(const json::Value& value,
                               LantroveHostPresenceEnrollmentPreparationRequest& out) {
    return preparation_request_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value,
                               LantroveHostPresenceEnrollmentReceipt& out) {
    return presence_enrollment_receipt_record().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value,
                               LantroveHostPresenceEnrollmentCommitRequest& out) {
    return commit_request_schema().read_into(value, out);
}
// Only three members are known to this table, so a revocation that also names a platform is
// refused.
json::DecodeResult decode_json(const json::Value& value,
                               LantroveHostPresenceEnrollmentRevocationRequest& out) {
    return revocation_request_schema().read_into(value, out);
}

namespace {

// Reads a nested record that is kept as an object value.
auto nested_object_reader(std::string type_name) {
    // The returned reader is stored in a static table and outlives this call, so it must own the
    // type name; a captured reference to the parameter would dangle.
    return [type_name = std::move(type_name)](const json::Value& v,
                                              json::OrderedValue& out) -> json::DecodeResult {
        // Lists, strings, numbers and null are all refused, so unlike an answer's payload this
        // member cannot be null. The type name serves only the error, for example "struct
        // LantroveHostPresenceKeyEnrollment".
        if (!v.is_object()) {
            return std::unexpected(json::invalid_type(v, "struct " + type_name));
        }
        // What is inside the object is not looked at: members missing from it or unknown to this
        // code are kept as they came and cause no error here.
        out = json::OrderedValue(v);
        return {};
    };
}

} // namespace

// There are no overloads for this type here, so callers read and write through the returned table.
const json::Record<ServiceHostPresenceEnrollmentDescriptor>&
lantrove_host_presence_enrollment_descriptor_record() {
    using D = ServiceHostPresenceEnrollmentDescriptor;
    // The table is put together in a local and returned, so the static can be const from the
    // start.
    static const auto record = [] {
        // The name given to the table is not the C++ type's, which begins with Service; changing
        // one does not change the other.
        json::Record<D> r("LantroveHostPresenceEnrollmentDescriptor");
        // `enrollment` must be an object but is kept as JSON, while the two mechanism members are
        // read into the types of their fields.
        r.field("contract", &D::contract)
            .field_with("enrollment", &D::enrollment,
                        nested_object_reader("LantroveHostPresenceKeyEnrollment"))
            .field("custodyMechanism", &D::custody_mechanism)
            .field("userPresenceMechanism", &D::user_presence_mechanism);
        return r;
    }();
    return record;
}

// Not to be confused with the preparation request above, which spells out the challenge and the
// registration. This one keeps contract and challengeId as members of its own and the rest as
// three nested objects.
const json::Record<ServiceHostPresenceEnrollmentPreparation>&
lantrove_host_presence_enrollment_preparation_record() {
    using P = ServiceHostPresenceEnrollmentPreparation;
    static const auto record = [] {
        json::Record<P> r("LantroveHostPresenceEnrollmentPreparation");
        // Each nested reader is given its own type name, so a wrong form in policyEvidence is
        // reported under another name than one in presenceKeyProof. `enrollment` uses the same
        // name as in the descriptor.
        r.field("contract", &P::contract)
            .field("challengeId", &P::challenge_id)
            .field_with("enrollment", &P::enrollment,
                        nested_object_reader("LantroveHostPresenceKeyEnrollment"))
            .field_with("policyEvidence", &P::policy_evidence,
                        nested_object_reader("DesktopLantroveHostPresencePolicyEvidence"))
            .field_with("presenceKeyProof", &P::presence_key_proof,
                        nested_object_reader("LantroveHostPresenceEnrollmentProof"));
        return r;
    }();
    return record;
}

} // namespace corvanthel
