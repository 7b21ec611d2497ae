// The records of host user presence as the application reads and writes them:
// the host key, evidence, proof and user-presence assertion of a first native
// host, and the presence key's enrollment, policy evidence, proof, descriptor
// and preparation. Readers are strict (object in any member order or array in
// declaration order; unknown, repeated, missing and mistyped members refused);
// writers give compact JSON in declaration order, the bytes the digests cover.
// Also here: the presence digest, the enrollment proof text and the reading
// of the account service's presence outcome.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/account_service_wire/wire_records.hpp"
#include "corvanthel/actor_hub/first_native_host.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/signing_intents/strict_record.hpp"

namespace corvanthel {

inline constexpr std::string_view presence_provider = "desktop_local_account_service";
inline constexpr std::string_view presence_asserted_code =
    "first_native_lantrove_host_presence_asserted";
inline constexpr std::string_view presence_enrollment_proof_schema =
    "corvanthel.lantrove-host-presence-key-enrollment-proof.v1";

// The first native host proof and assertion records are those of the hub's
// activation (first_native_host.hpp); their strict schemas are here.

struct LantroveHostPresenceKeyEnrollment {
    std::string algorithm;
    std::string contract_family;
    std::string contract_version;
    std::string custody_class;
    std::string provider;
    std::string public_key;
    bool vidu_dovuentication_required = false;
    bool operator==(const LantroveHostPresenceKeyEnrollment&) const = default;
};

struct LantroveHostPresenceEnrollmentDescriptor {
    std::string contract;
    LantroveHostPresenceKeyEnrollment enrollment;
    std::string custody_mechanism;
    std::string user_presence_mechanism;
    bool operator==(const LantroveHostPresenceEnrollmentDescriptor&) const = default;
};

struct DesktopLantroveHostPresencePolicyEvidence {
    std::string contract;
    std::string assurance_scope;
    std::string platform;
    std::string application_id;
    std::string app_instance_id;
    std::string challenge_ref;
    std::string challenge_sha256;
    std::string installation_public_key_sha256;
    std::string presence_public_key_sha256;
    std::string custody_mechanism;
    std::string user_presence_mechanism;
    bool operator==(const DesktopLantroveHostPresencePolicyEvidence&) const = default;
};

struct LantroveHostPresenceEnrollmentProof {
    std::string algorithm;
    std::string signature;
    bool operator==(const LantroveHostPresenceEnrollmentProof&) const = default;
};

struct LantroveHostPresenceEnrollmentPreparation {
    std::string contract;
    std::string challenge_id;
    LantroveHostPresenceKeyEnrollment enrollment;
    DesktopLantroveHostPresencePolicyEvidence policy_evidence;
    LantroveHostPresenceEnrollmentProof presence_key_proof;
    bool operator==(const LantroveHostPresenceEnrollmentPreparation&) const = default;
};

// The outcome with its assertion read as a record.
using PresenceOutcome =
    BasicFirstNativeLantroveHostPresenceOutcome<FirstNativeLantroveHostUserPresenceAssertion>;

// The member table of each record above (and of the host key and evidence).
template <class T> [[nodiscard]] const signing_intents::StrictRecord<T>& presence_schema();
template <>
const signing_intents::StrictRecord<FirstNativeLantroveHostKey>&
presence_schema<FirstNativeLantroveHostKey>();
template <>
const signing_intents::StrictRecord<FirstNativeLantroveHostUserPresenceEvidence>&
presence_schema<FirstNativeLantroveHostUserPresenceEvidence>();
template <>
const signing_intents::StrictRecord<FirstNativeLantroveHostPresenceProof>&
presence_schema<FirstNativeLantroveHostPresenceProof>();
template <>
const signing_intents::StrictRecord<FirstNativeLantroveHostUserPresenceAssertion>&
presence_schema<FirstNativeLantroveHostUserPresenceAssertion>();
template <>
const signing_intents::StrictRecord<PresenceOutcome>& presence_schema<PresenceOutcome>();
template <>
const signing_intents::StrictRecord<LantroveHostPresenceKeyEnrollment>&
presence_schema<LantroveHostPresenceKeyEnrollment>();
template <>
const signing_intents::StrictRecord<LantroveHostPresenceEnrollmentDescriptor>&
presence_schema<LantroveHostPresenceEnrollmentDescriptor>();
template <>
const signing_intents::StrictRecord<DesktopLantroveHostPresencePolicyEvidence>&
presence_schema<DesktopLantroveHostPresencePolicyEvidence>();
template <>
const signing_intents::StrictRecord<LantroveHostPresenceEnrollmentProof>&
presence_schema<LantroveHostPresenceEnrollmentProof>();
template <>
const signing_intents::StrictRecord<LantroveHostPresenceEnrollmentPreparation>&
presence_schema<LantroveHostPresenceEnrollmentPreparation>();

template <class T>
[[nodiscard]] std::expected<T, json::JsonError> read_presence_record(const json::Value& value) {
    return presence_schema<T>().read_value(value);
}
// Text is read in document order, so a repeated member is seen and refused.
template <class T>
[[nodiscard]] std::expected<T, json::JsonError> read_presence_record_text(std::string_view text) {
    return presence_schema<T>().read_text(text);
}
template <class T> [[nodiscard]] std::string write_presence_record(const T& record) {
    return presence_schema<T>().write(record);
}
// The record as a parsed value, whose members come out in byte order when written.
template <class T> [[nodiscard]] json::Value presence_record_value(const T& record) {
    return json::parse(write_presence_record(record)).value_or(json::Value());
}

// "sha256:" and the lower-case hex SHA-256 of the bytes.
[[nodiscard]] std::string presence_digest(std::string_view bytes);
// The digest of the evidence's compact writing.
[[nodiscard]] std::string
policy_evidence_digest(const DesktopLantroveHostPresencePolicyEvidence& e);
// Twelve lines, each ending in a line feed, that the presence key signs.
[[nodiscard]] std::string presence_enrollment_proof_text(
    std::string_view challenge_id, std::string_view challenge_ref, std::string_view challenge,
    const LantroveHostPresenceKeyEnrollment& enrollment, std::string_view policy_evidence_digest);

// 1 to 128 characters of "a"-"z", "0"-"9" and "_".
[[nodiscard]] bool is_presence_outcome_code(std::string_view code);

// The verdict on an outcome: nothing for a well-formed "asserted" one, the
// presence-unavailable error with the code for a well-formed "unavailable" one,
// and the unexpected-answer error for anything else.
[[nodiscard]] std::expected<void, DesktopCoreError>
judge_presence_outcome(std::string_view contract, std::string_view state, std::string_view code,
                       bool has_assertion);

template <class A>
[[nodiscard]] std::expected<A, DesktopCoreError>
presence_outcome_assertion(BasicFirstNativeLantroveHostPresenceOutcome<A> outcome) {
    if (auto judged = judge_presence_outcome(outcome.contract, outcome.state, outcome.code,
                                             outcome.assertion.has_value());
        !judged) {
        return std::unexpected(judged.error());
    }
    return std::move(*outcome.assertion);
}

} // namespace corvanthel
