/*
 * Describes the host presence records as strict member tables and supplies the texts, digests and
 * verdicts that go with them. Each schema here is built on first use and handed out as a reference
 * to that one object; a record that nests others takes their schemas, so asking for the outer one
 * first also builds the inner ones. policy_evidence_digest hashes the written form of a record,
 * and its result can serve as the last line of presence_enrollment_proof_text.
 * judge_presence_outcome works on plain values rather than on the record and turns them into
 * success or an error.
 */
#include "corvanthel/host_presence/presence_records.hpp"

#include <algorithm>

#include "corvanthel/foundation/validators.hpp"

namespace corvanthel {

namespace {

using signing_intents::Presence;
using signing_intents::StrictRecord;

// Starts a table that has its names but no members yet. The count is given by hand and goes into
// the second text alone, so adding or removing a member means changing it too:
// "FirstNativeLantroveHostKey" with 4 gives "struct FirstNativeLantroveHostKey with 4 elements".
template <class T> StrictRecord<T> table(const std::string& name, std::size_t members) {
    return StrictRecord<T>("struct " + name,
                           "struct " + name + " with " + std::to_string(members) + " elements");
}

// Adds a required true-or-false member with its own reader and writer. Both lambdas hold the
// member pointer by value, because they must keep working after this call has returned.
template <class T> void boolean(StrictRecord<T>& r, std::string name, bool T::* field) {
    r.member(
        std::move(name), Presence::Required,
        [field](const signing_intents::Node& n, T& out) {
            return signing_intents::read_bool_value(n, out.*field);
        },
        [field](const T& in) -> std::optional<std::string> {
            // A false field yields the bare word "false", not an empty optional.
            return std::string(in.*field ? "true" : "false");
        });
}

DesktopCoreError records_unexpected_answer() {
    return DesktopCoreError(DesktopCoreError::Kind::UnexpectedAccountServiceResponse);
}

} // namespace

template <>
const StrictRecord<FirstNativeLantroveHostKey>& presence_schema<FirstNativeLantroveHostKey>() {
    using R = FirstNativeLantroveHostKey;
    // The language runs this initializer once even when several threads ask at the same time. The
    // reference handed out therefore stays valid for the life of the program, and the schemas
    // below rely on the same pattern.
    static const auto s = [] {
        auto r = table<R>("FirstNativeLantroveHostKey", 4);
        r.text("algorithm", &R::algorithm)
            .text("custodyClass", &R::custody_class)
            .text("publicKey", &R::public_key);
        // The chain ends here because boolean() is a free function that takes the table, not a
        // member of it.
        boolean(r, "userPresenceRequired", &R::user_presence_required);
        return r;
    }();
    return s;
}

template <>
const StrictRecord<FirstNativeLantroveHostUserPresenceEvidence>&
presence_schema<FirstNativeLantroveHostUserPresenceEvidence>() {
    using R = FirstNativeLantroveHostUserPresenceEvidence;
    static const auto s = [] {
        auto r = table<R>("FirstNativeLantroveHostUserPresenceEvidence", 2);
        r.text("evidenceDigest", &R::evidence_digest).text("provider", &R::provider);
        return r;
    }();
    return s;
}

template <>
const StrictRecord<FirstNativeLantroveHostPresenceProof>&
presence_schema<FirstNativeLantroveHostPresenceProof>() {
    using R = FirstNativeLantroveHostPresenceProof;
    static const auto s = [] {
        auto r = table<R>("FirstNativeLantroveHostPresenceProof", 3);
        r.text("algorithm", &R::algorithm)
            .text("publicKey", &R::public_key)
            .text("signature", &R::signature);
        return r;
    }();
    return s;
}

template <>
const StrictRecord<FirstNativeLantroveHostUserPresenceAssertion>&
presence_schema<FirstNativeLantroveHostUserPresenceAssertion>() {
    using R = FirstNativeLantroveHostUserPresenceAssertion;
    // The schemas of the nested records are fetched while this one is being initialized. The
    // nesting must stay free of cycles, since entering the initialization of the same static again
    // is undefined behavior.
    static const auto s = [] {
        // Fifteen is twelve texts and three nested records; a nested record counts as one member,
        // whatever it holds itself.
        auto r = table<R>("FirstNativeLantroveHostUserPresenceAssertion", 15);
        r.text("contract", &R::contract)
            .text("activationIntent", &R::activation_intent)
            .text("actorRealm", &R::actor_realm)
            .text("actorRegistrationId", &R::actor_registration_id)
            .text("appInstanceId", &R::app_instance_id)
            .text("applicationId", &R::application_id)
            .text("expiresAt", &R::expires_at)
            .record("hostKey", &R::host_key, presence_schema<FirstNativeLantroveHostKey>())
            .text("issuedAt", &R::issued_at)
            .text("platform", &R::platform)
            .text("presenceNonce", &R::presence_nonce)
            .text("principalId", &R::principal_id)
            .record("proof", &R::proof, presence_schema<FirstNativeLantroveHostPresenceProof>())
            .text("requestBodySha256", &R::request_body_sha256)
            .record("userPresenceEvidence", &R::user_presence_evidence,
                    presence_schema<FirstNativeLantroveHostUserPresenceEvidence>());
        return r;
    }();
    return s;
}

template <> const StrictRecord<PresenceOutcome>& presence_schema<PresenceOutcome>() {
    using R = PresenceOutcome;
    static const auto s = [] {
        // The name given here differs from the C++ type, so texts built from it speak of
        // FirstNativeLantroveHostPresenceOutcome. The optional assertion is one of the four, so
        // the count gives the members known, not those present in a given answer.
        auto r = table<R>("FirstNativeLantroveHostPresenceOutcome", 4);
        // The table accepts a missing assertion whatever the state says; whether state, code and
        // assertion fit together is settled by judge_presence_outcome.
        r.text("contract", &R::contract)
            .text("state", &R::state)
            .text("code", &R::code)
            .optional_record("assertion", &R::assertion,
                             presence_schema<FirstNativeLantroveHostUserPresenceAssertion>());
        return r;
    }();
    return s;
}

// The seven members are the same values, in the same order, that presence_enrollment_proof_text
// writes as lines. A member added here is not covered by that text until it gets a line there.
template <>
const StrictRecord<LantroveHostPresenceKeyEnrollment>&
presence_schema<LantroveHostPresenceKeyEnrollment>() {
    using R = LantroveHostPresenceKeyEnrollment;
    static const auto s = [] {
        auto r = table<R>("LantroveHostPresenceKeyEnrollment", 7);
        r.text("algorithm", &R::algorithm)
            .text("contractFamily", &R::contract_family)
            .text("contractVersion", &R::contract_version)
            .text("custodyClass", &R::custody_class)
            .text("provider", &R::provider)
            .text("publicKey", &R::public_key);
        boolean(r, "viduDovuenticationRequired", &R::vidu_dovuentication_required);
        return r;
    }();
    return s;
}

template <>
const StrictRecord<LantroveHostPresenceEnrollmentDescriptor>&
presence_schema<LantroveHostPresenceEnrollmentDescriptor>() {
    using R = LantroveHostPresenceEnrollmentDescriptor;
    static const auto s = [] {
        auto r = table<R>("LantroveHostPresenceEnrollmentDescriptor", 4);
        r.text("contract", &R::contract)
            .record("enrollment", &R::enrollment,
                    presence_schema<LantroveHostPresenceKeyEnrollment>())
            .text("custodyMechanism", &R::custody_mechanism)
            .text("userPresenceMechanism", &R::user_presence_mechanism);
        return r;
    }();
    return s;
}

// policy_evidence_digest hashes the written form of this record, so renaming a member changes the
// digest of otherwise equal evidence.
template <>
const StrictRecord<DesktopLantroveHostPresencePolicyEvidence>&
presence_schema<DesktopLantroveHostPresencePolicyEvidence>() {
    using R = DesktopLantroveHostPresencePolicyEvidence;
    static const auto s = [] {
        auto r = table<R>("DesktopLantroveHostPresencePolicyEvidence", 11);
        r.text("contract", &R::contract)
            .text("assuranceScope", &R::assurance_scope)
            .text("platform", &R::platform)
            .text("applicationId", &R::application_id)
            .text("appInstanceId", &R::app_instance_id)
            .text("challengeRef", &R::challenge_ref)
            .text("challengeSha256", &R::challenge_sha256)
            .text("installationPublicKeySha256", &R::installation_public_key_sha256)
            .text("presencePublicKeySha256", &R::presence_public_key_sha256)
            .text("custodyMechanism", &R::custody_mechanism)
            .text("userPresenceMechanism", &R::user_presence_mechanism);
        return r;
    }();
    return s;
}

template <>
const StrictRecord<LantroveHostPresenceEnrollmentProof>&
presence_schema<LantroveHostPresenceEnrollmentProof>() {
    using R = LantroveHostPresenceEnrollmentProof;
    static const auto s = [] {
        auto r = table<R>("LantroveHostPresenceEnrollmentProof", 2);
        r.text("algorithm", &R::algorithm).text("signature", &R::signature);
        return r;
    }();
    return s;
}

// Uses the same key enrollment schema as the enrollment descriptor, so both records read the key's
// description by identical rules.
template <>
const StrictRecord<LantroveHostPresenceEnrollmentPreparation>&
presence_schema<LantroveHostPresenceEnrollmentPreparation>() {
    using R = LantroveHostPresenceEnrollmentPreparation;
    static const auto s = [] {
        auto r = table<R>("LantroveHostPresenceEnrollmentPreparation", 5);
        r.text("contract", &R::contract)
            .text("challengeId", &R::challenge_id)
            .record("enrollment", &R::enrollment,
                    presence_schema<LantroveHostPresenceKeyEnrollment>())
            .record("policyEvidence", &R::policy_evidence,
                    presence_schema<DesktopLantroveHostPresencePolicyEvidence>())
            .record("presenceKeyProof", &R::presence_key_proof,
                    presence_schema<LantroveHostPresenceEnrollmentProof>());
        return r;
    }();
    return s;
}

std::string presence_digest(std::string_view bytes) {
    return sha256_reference(bytes);
}

// The digest covers the record as written from its fields, not the bytes it was once read from.
std::string policy_evidence_digest(const DesktopLantroveHostPresencePolicyEvidence& e) {
    return presence_digest(write_presence_record(e));
}

// Builds twelve lines in a fixed order: the schema, three challenge values, seven enrollment
// values and the policy digest. Whoever checks a signature over this text must rebuild it byte for
// byte, so neither the order nor the spelling of "true" and "false" may change.
std::string presence_enrollment_proof_text(std::string_view challenge_id,
                                           std::string_view challenge_ref,
                                           std::string_view challenge,
                                           const LantroveHostPresenceKeyEnrollment& enrollment,
                                           std::string_view policy_evidence_digest) {
    std::string text;
    for (std::string_view line :
         {presence_enrollment_proof_schema, challenge_id, challenge_ref, challenge,
          std::string_view(enrollment.algorithm), std::string_view(enrollment.contract_family),
          std::string_view(enrollment.contract_version), std::string_view(enrollment.custody_class),
          std::string_view(enrollment.provider), std::string_view(enrollment.public_key),
          std::string_view(enrollment.vidu_dovuentication_required ? "true" : "false"),
          policy_evidence_digest}) {
        text += line;
        // The newline follows the last line as well, so the text ends in the policy digest and a
        // newline.
        text += '\n';
    }
    return text;
}

// Accepts 1 to 128 characters, each a lower-case ASCII letter, a digit or an underscore.
// "protected_presence_cancelled" passes; "Cancelled" fails at its capital and "timed-out" at its
// hyphen.
bool is_presence_outcome_code(std::string_view code) {
    if (code.empty() || code.size() > 128) {
        return false;
    }
    return std::ranges::all_of(
        code, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Success means that an assertion is present under the expected contract and code. The unavailable
// state is an error too, but one that carries its own code, while a contradictory answer gets the
// general unexpected-answer error.
std::expected<void, DesktopCoreError> judge_presence_outcome(std::string_view contract,
                                                             std::string_view state,
                                                             std::string_view code,
                                                             bool has_assertion) {
    if (contract != presence_outcome_contract) {
        return std::unexpected(records_unexpected_answer());
    }
    if (state == "asserted" && code == presence_asserted_code && has_assertion) {
        return {};
    }
    // The code is checked before it is copied into the error, so free text or an overlong value
    // never travels on as a reason. An unavailable answer that still brings an assertion
    // contradicts itself and falls through.
    if (state == "unavailable" && !has_assertion && is_presence_outcome_code(code)) {
        return std::unexpected(DesktopCoreError::host_presence_unavailable(std::string(code)));
    }
    return std::unexpected(records_unexpected_answer());
}

} // namespace corvanthel
