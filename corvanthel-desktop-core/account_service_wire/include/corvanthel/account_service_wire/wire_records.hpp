// Records that cross the account service's socket, defined once with their member
// tables: the local bootstrap request, the actor's lifecycle receipt and
// account-sync assertion, the device account record (with its app instances and
// enrollment hosts), the bootstrap delivery, the protocol descriptor and the
// outcome of a first native host presence request. Both ends read them strictly
// (unknown members and null refused, object or array form); repeated members are
// refused by whoever parses the text.
//
// The device account record is held differently at the two ends (the application
// keeps the display as received, the service reads it into its display record),
// and so is the presence outcome's assertion (the service keeps its member order),
// so those are templates over that member with one member table each. A table
// takes the record's name, which reader errors show, so each end keeps its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel {

// The host key of a first native host and the presence request the application
// sends the account service for it.
inline constexpr std::string_view first_native_host_activation_intent =
    "activate_exact_principal_first_native_host";
inline constexpr std::string_view first_native_host_presence_request_contract =
    "corvanthel.desktop.first-native-lantrove-host-presence-request.v1";

struct FirstNativeLantroveHostKey {
    std::string algorithm;
    std::string custody_class;
    std::string public_key;
    bool user_presence_required = false;

    bool operator==(const FirstNativeLantroveHostKey&) const = default;
};

struct FirstNativeLantroveHostPresenceRequest {
    std::string contract;
    std::string activation_intent;
    std::string actor_realm;
    std::string principal_id;
    std::string actor_registration_id;
    std::string platform;
    std::string application_id;
    std::string app_instance_id;
    std::string installation_public_key;
    FirstNativeLantroveHostKey host_key;

    bool operator==(const FirstNativeLantroveHostPresenceRequest&) const = default;
};

// Every member required, null and unknown members refused, or an array of the
// member values in declaration order; written in declaration order.
json::DecodeResult decode_json(const json::Value& value, FirstNativeLantroveHostKey& out);
json::DecodeResult decode_json(const json::Value& value,
                               FirstNativeLantroveHostPresenceRequest& out);
json::OrderedValue encode_json(const FirstNativeLantroveHostKey& record);
json::OrderedValue encode_json(const FirstNativeLantroveHostPresenceRequest& record);

// The presence-key enrollment requests the application sends the account
// service, and vidudovu's receipt that the commit carries on unchanged.
inline constexpr std::string_view presence_enrollment_preparation_request_contract =
    "corvanthel.desktop.lantrove-host-presence-enrollment-preparation-request.v1";
inline constexpr std::string_view presence_enrollment_commit_request_contract =
    "corvanthel.desktop.lantrove-host-presence-enrollment-commit-request.v1";
inline constexpr std::string_view presence_enrollment_revocation_request_contract =
    "corvanthel.desktop.lantrove-host-presence-enrollment-revocation-request.v1";
// The contracts of the service's presence answers and of the records inside them.
inline constexpr std::string_view presence_descriptor_contract =
    "corvanthel.desktop.lantrove-host-presence-enrollment-descriptor.v1";
inline constexpr std::string_view presence_preparation_contract =
    "corvanthel.desktop.lantrove-host-presence-enrollment-preparation.v1";
inline constexpr std::string_view presence_policy_evidence_contract =
    "corvanthel.desktop.lantrove-host-presence-key-policy-evidence.v1";
inline constexpr std::string_view presence_outcome_contract =
    "corvanthel.desktop.first-native-lantrove-host-presence-outcome.v1";
inline constexpr std::string_view presence_assertion_contract =
    "corvanthel.vidudovu.first-native-lantrove-host-user-presence-assertion.v1";

struct LantroveHostPresenceEnrollmentPreparationRequest {
    std::string contract;
    std::string challenge_id;
    std::string challenge_ref;
    std::string challenge;
    std::string expires_at;
    std::string actor_realm;
    std::string principal_id;
    std::string actor_registration_id;
    std::string platform;
    std::string application_id;
    std::string app_instance_id;
    std::string installation_public_key;
    bool operator==(const LantroveHostPresenceEnrollmentPreparationRequest&) const = default;
};

struct LantroveHostPresenceEnrollmentReceipt {
    std::string contract_family;
    std::string contract_version;
    std::string enrollment_ref;
    std::string provider;
    std::string assurance_class;
    std::string public_key_digest;
    std::string verified_at;
    std::string state;
    bool idempotent = false;
    bool session_refresh_required = false;
    std::string authority_key_id;
    std::string authority_signature;
    bool operator==(const LantroveHostPresenceEnrollmentReceipt&) const = default;
};

struct LantroveHostPresenceEnrollmentCommitRequest {
    std::string contract;
    std::string actor_realm;
    std::string principal_id;
    std::string actor_registration_id;
    std::string platform;
    std::string application_id;
    std::string app_instance_id;
    std::string installation_public_key;
    LantroveHostPresenceEnrollmentReceipt receipt;
    bool operator==(const LantroveHostPresenceEnrollmentCommitRequest&) const = default;
};

struct LantroveHostPresenceEnrollmentRevocationRequest {
    std::string contract;
    std::string actor_registration_id;
    std::string enrollment_ref;
    bool operator==(const LantroveHostPresenceEnrollmentRevocationRequest&) const = default;
};

// Every member required, null and unknown members refused, or an array of exactly
// the member values in declaration order; written in declaration order.
json::DecodeResult decode_json(const json::Value& value,
                               LantroveHostPresenceEnrollmentPreparationRequest& out);
json::DecodeResult decode_json(const json::Value& value,
                               LantroveHostPresenceEnrollmentReceipt& out);
json::DecodeResult decode_json(const json::Value& value,
                               LantroveHostPresenceEnrollmentCommitRequest& out);
json::DecodeResult decode_json(const json::Value& value,
                               LantroveHostPresenceEnrollmentRevocationRequest& out);
json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentReceipt& record);
json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentPreparationRequest& record);
json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentCommitRequest& record);
json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentRevocationRequest& record);
[[nodiscard]] const json::Record<LantroveHostPresenceEnrollmentReceipt>&
presence_enrollment_receipt_record();

struct LocalBootstrapRequest {
    std::string contract;
    std::string request_id;
    std::string device_account_id;
    std::string enrollment_id;
    std::string source_app_instance_id;
    std::string target_product_id;
    std::string target_platform;
    std::string target_application_id;
    std::string target_app_instance_id;
    std::string target_signer_identity;
    std::string target_public_key;
    std::string challenge_hash;
    std::vector<std::string> runtime_families;
    std::string state;
    std::string created_at;
    std::string expires_at;

    bool operator==(const LocalBootstrapRequest&) const = default;
};

struct ActorLifecycleReceipt {
    std::string contract;
    std::string receipt_id;
    std::string operation;
    std::string device_account_id;
    std::string enrollment_id;
    std::string actor_runtime_id;
    std::string actor_trust_key_id;
    std::string issued_at;
    std::string expires_at;
    std::string actor_signature;

    bool operator==(const ActorLifecycleReceipt&) const = default;
};

template <class Record> struct BasicActorAccountSyncAssertion {
    std::string contract;
    std::string assertion_id;
    std::string actor_runtime_id;
    std::string actor_trust_key_id;
    std::uint64_t revision = 0;
    std::string issued_at;
    std::string expires_at;
    Record record;
    std::string actor_signature;

    bool operator==(const BasicActorAccountSyncAssertion&) const = default;
};

[[nodiscard]] const json::Record<LocalBootstrapRequest>& local_bootstrap_request_record();
[[nodiscard]] const json::Record<ActorLifecycleReceipt>& actor_lifecycle_receipt_record();

template <class R>
[[nodiscard]] const json::Record<BasicActorAccountSyncAssertion<R>>&
actor_account_sync_assertion_record() {
    using A = BasicActorAccountSyncAssertion<R>;
    static const auto record = json::Record<A>("ActorAccountSyncAssertion")
                                   .field("contract", &A::contract)
                                   .field("assertionId", &A::assertion_id)
                                   .field("actorRuntimeId", &A::actor_runtime_id)
                                   .field("actorTrustKeyId", &A::actor_trust_key_id)
                                   .field("revision", &A::revision)
                                   .field("issuedAt", &A::issued_at)
                                   .field("expiresAt", &A::expires_at)
                                   .field("record", &A::record)
                                   .field("actorSignature", &A::actor_signature);
    return record;
}

struct AccountAppInstance {
    std::string app_instance_id;
    std::string product_id;
    std::string status;
    std::string last_seen_at;

    bool operator==(const AccountAppInstance&) const = default;
};

struct AccountEnrollmentHost {
    std::string enrollment_id;
    std::string app_instance_id;
    std::string state;
    std::string last_validated_at;

    bool operator==(const AccountEnrollmentHost&) const = default;
};

// A display kept as received compares as a JSON value (kind and content, members
// by name); a typed display compares member for member.
inline bool same_display(const json::Value& a, const json::Value& b) {
    return json::same_value(a, b);
}
template <class Display> bool same_display(const Display& a, const Display& b) {
    return a == b;
}

template <class Display> struct BasicDeviceAccountRecord {
    std::string contract;
    std::string device_account_id;
    std::string actor_registration_id;
    std::string actor_account_space_id;
    std::uint64_t actor_account_space_revision = 0;
    std::string actor_endpoint_id;
    bool selected = false;
    bool default_account = false;
    Display display;
    std::string device_family_id;
    std::vector<AccountEnrollmentHost> enrollment_hosts;
    std::vector<AccountAppInstance> app_instances;
    std::string alignment_state;
    std::string updated_at;

    bool operator==(const BasicDeviceAccountRecord& other) const {
        return contract == other.contract && device_account_id == other.device_account_id &&
               actor_registration_id == other.actor_registration_id &&
               actor_account_space_id == other.actor_account_space_id &&
               actor_account_space_revision == other.actor_account_space_revision &&
               actor_endpoint_id == other.actor_endpoint_id && selected == other.selected &&
               default_account == other.default_account && same_display(display, other.display) &&
               device_family_id == other.device_family_id &&
               enrollment_hosts == other.enrollment_hosts && app_instances == other.app_instances &&
               alignment_state == other.alignment_state && updated_at == other.updated_at;
    }
};

// All fourteen members required.
template <class D>
[[nodiscard]] json::Record<BasicDeviceAccountRecord<D>>
device_account_record_table(std::string type_name) {
    using R = BasicDeviceAccountRecord<D>;
    json::Record<R> record(std::move(type_name));
    record.field("contract", &R::contract)
        .field("deviceAccountId", &R::device_account_id)
        .field("actorRegistrationId", &R::actor_registration_id)
        .field("actorAccountSpaceId", &R::actor_account_space_id)
        .field("actorAccountSpaceRevision", &R::actor_account_space_revision)
        .field("actorEndpointId", &R::actor_endpoint_id)
        .field("selected", &R::selected)
        .field("defaultAccount", &R::default_account)
        .field("display", &R::display)
        .field("deviceFamilyId", &R::device_family_id)
        .field("enrollmentHosts", &R::enrollment_hosts)
        .field("appInstances", &R::app_instances)
        .field("alignmentState", &R::alignment_state)
        .field("updatedAt", &R::updated_at);
    return record;
}

struct AccountBootstrapDelivery {
    std::string local_request_id;
    std::string grant_id;
    std::string device_account_id;
    std::string audience_application_id;
    std::string audience_app_instance_id;
    std::string audience_signer_identity;
    std::string actor_grant_ref;
    json::Value actor_grant; // the hub's grant, unchanged; null reads
    std::string issued_at;
    std::string expires_at;
    std::string state;
    std::string delivered_at; // empty until handed to its audience

    bool operator==(const AccountBootstrapDelivery&) const = default;
};

// `deliveredAt` defaults to empty, every other member is required; with
// `leave_out_undelivered` an empty `deliveredAt` is not written.
[[nodiscard]] json::Record<AccountBootstrapDelivery>
bootstrap_delivery_table(std::string type_name, bool leave_out_undelivered);
// The delivery inside requests, answers and the vault: read as "BootstrapDelivery",
// and written with an empty `deliveredAt` left out.
json::DecodeResult decode_json(const json::Value& value, AccountBootstrapDelivery& out);
bool pull_json(json::PullReader& r, AccountBootstrapDelivery& out);
json::OrderedValue encode_json(const AccountBootstrapDelivery& delivery);
void write_text(json::TextWriter& w, const AccountBootstrapDelivery& delivery);

// The service's negotiate answer.
struct AccountServiceProtocol {
    std::string contract;
    std::uint16_t protocol_version = 0;
    std::uint16_t minimum_client_version = 0;
    std::string registry_contract;
    std::vector<std::string> capabilities;
    std::string lantrove_posture;

    // What this build of the service speaks: its version and capabilities.
    [[nodiscard]] static AccountServiceProtocol service_default();
    bool operator==(const AccountServiceProtocol&) const = default;
};

// All six members required.
[[nodiscard]] const json::Record<AccountServiceProtocol>& account_service_protocol_record();

// The envelope of every answer the service writes: its result word and, for
// every kind but "updated", its payload (left out, not null, when there is none).
struct AccountServiceAnswer {
    std::string result;
    std::optional<json::OrderedValue> payload;
};

[[nodiscard]] const json::Record<AccountServiceAnswer>& account_service_answer_record();

// The caller the service verified, as its "caller" answer carries it. The
// service's verified caller and the application's own identity hold the same
// four members, so one table serves both; all four required.
template <class C> [[nodiscard]] json::Record<C> application_caller_table(std::string type_name) {
    json::Record<C> record(std::move(type_name));
    record.field("platform", &C::platform)
        .field("applicationId", &C::application_id)
        .field("appInstanceId", &C::app_instance_id)
        .field("signerIdentity", &C::signer_identity);
    return record;
}

struct AccountBootstrapDisposition {
    std::string state;
    std::string device_account_id;      // empty when there is none
    std::string source_app_instance_id; // empty unless the state is "ready"

    bool operator==(const AccountBootstrapDisposition&) const = default;
};

// `state` required, the two ids default to empty and are left out when written
// empty; unknown members and null refused; array form of 1 to 3 strings.
[[nodiscard]] const json::Record<AccountBootstrapDisposition>&
account_bootstrap_disposition_record();
json::OrderedValue encode_json(const AccountBootstrapDisposition& disposition);

// The service's presence enrollment answers. The nested records are the presence
// authority's own: the service holds them as it made them, member order kept.
struct ServiceHostPresenceEnrollmentDescriptor {
    std::string contract;
    json::OrderedValue enrollment;
    std::string custody_mechanism;
    std::string user_presence_mechanism;
};

struct ServiceHostPresenceEnrollmentPreparation {
    std::string contract;
    std::string challenge_id;
    json::OrderedValue enrollment;
    json::OrderedValue policy_evidence;
    json::OrderedValue presence_key_proof;
};

// All members required; the nested records are read only as objects.
[[nodiscard]] const json::Record<ServiceHostPresenceEnrollmentDescriptor>&
lantrove_host_presence_enrollment_descriptor_record();
[[nodiscard]] const json::Record<ServiceHostPresenceEnrollmentPreparation>&
lantrove_host_presence_enrollment_preparation_record();

// The outcome of a first native host presence request; the assertion is the
// authority's own record, handed on unchanged.
template <class Assertion> struct BasicFirstNativeLantroveHostPresenceOutcome {
    std::string contract;
    std::string state;
    std::string code;
    std::optional<Assertion> assertion; // absent or null: none; left out when written
};

// `contract`, `state` and `code` required; `assertion` an object, or absent or null.
template <class A>
[[nodiscard]] const json::Record<BasicFirstNativeLantroveHostPresenceOutcome<A>>&
first_native_lantrove_host_presence_outcome_record() {
    using O = BasicFirstNativeLantroveHostPresenceOutcome<A>;
    static const auto record = [] {
        json::Record<O> r("FirstNativeLantroveHostPresenceOutcome");
        r.field("contract", &O::contract)
            .field("state", &O::state)
            .field("code", &O::code)
            .field_with(
                "assertion", &O::assertion,
                [](const json::Value& v, std::optional<A>& out) -> json::DecodeResult {
                    if (v.is_null()) {
                        out.reset();
                    } else if (!v.is_object()) {
                        return std::unexpected(json::invalid_type(
                            v, "struct FirstNativeLantroveHostUserPresenceAssertion"));
                    } else {
                        out = A(v);
                    }
                    return {};
                },
                true)
            .left_out_when_empty();
        return r;
    }();
    return record;
}

json::DecodeResult decode_json(const json::Value& value, AccountAppInstance& out);
json::DecodeResult decode_json(const json::Value& value, AccountEnrollmentHost& out);
bool pull_json(json::PullReader& r, AccountAppInstance& out);
bool pull_json(json::PullReader& r, AccountEnrollmentHost& out);
json::OrderedValue encode_json(const AccountAppInstance& instance);
json::OrderedValue encode_json(const AccountEnrollmentHost& host);
void write_text(json::TextWriter& w, const AccountAppInstance& instance);
void write_text(json::TextWriter& w, const AccountEnrollmentHost& host);
[[nodiscard]] const json::Record<AccountAppInstance>& account_app_instance_record();
[[nodiscard]] const json::Record<AccountEnrollmentHost>& account_enrollment_host_record();

json::DecodeResult decode_json(const json::Value& value, LocalBootstrapRequest& out);
bool pull_json(json::PullReader& r, LocalBootstrapRequest& out);
json::DecodeResult decode_json(const json::Value& value, ActorLifecycleReceipt& out);
json::OrderedValue encode_json(const LocalBootstrapRequest& request);
json::OrderedValue encode_json(const ActorLifecycleReceipt& receipt);
// The same text as encode_json, written straight out without building a tree.
void write_text(json::TextWriter& w, const LocalBootstrapRequest& request);

template <class R>
json::DecodeResult decode_json(const json::Value& value, BasicActorAccountSyncAssertion<R>& out) {
    return actor_account_sync_assertion_record<R>().read_into(value, out);
}
template <class R> json::OrderedValue encode_json(const BasicActorAccountSyncAssertion<R>& in) {
    return actor_account_sync_assertion_record<R>().write(in);
}

} // namespace corvanthel
