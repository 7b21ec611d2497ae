/*
 * Builds the hub's messages for a recovery takeover in two stages, and provides a software key
 * that can sign them. In the first stage a preparation authorization is wrapped in a response,
 * promotion evidence is made from it, and a result carries that evidence. In the second stage a
 * takeover authorization refers to the same evidence by digest and gets its own response and
 * result. The builders keep no state, so the caller passes one stage's output to the next. Most
 * values are copied from the authorization, which keeps the messages of a stage consistent.
 */
#include "hub_recovery_promotion.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

namespace corvanthel::testing {

namespace rp = recovery_promotion;

namespace {

std::string takeover_instant_text(std::int64_t seconds) {
    return rfc3339::format_utc(rfc3339::Instant(std::chrono::seconds(seconds)));
}

json::Value takeover_closure_value(const rp::DataClosure& closure) {
    return json::to_value(rp::data_closure_record().write(closure));
}

// A value that cannot be made canonical gives an empty string instead of an error, and the callers
// would go on to hash that empty text.
std::string takeover_canonical(const json::Value& value) {
    auto text = rp::canonical_value(value);
    return text ? *text : std::string();
}

} // namespace

// Makes signature-shaped text, not a real signature: two 32-byte SHA-256 digests are joined into
// 64 bytes, the size of an Ed25519 signature. The suffixes keep the halves different, and the same
// seed gives the same text again.
std::string hub_signature_text(std::string_view seed) {
    const auto first = crypto::sha256(std::string(seed) + "/1");
    const auto second = crypto::sha256(std::string(seed) + "/2");
    std::vector<std::uint8_t> bytes(first.begin(), first.end());
    bytes.insert(bytes.end(), second.begin(), second.end());
    return encoding::base64_encode(bytes);
}

rpp::PreparationAuthorization
takeover_preparation_authorization(const rp::RecoveryPromotionExpectation& expected,
                                   std::int64_t now, const TakeoverProfile& profile,
                                   std::string authorization_id) {
    // Identity and recovery key come from the expectation, the replicated position and writer from
    // the profile. With a current term of 4 and now at 1,000, it proposes term 5, expires at 1,060
    // and has the nonce "nonce-1000". Two calls within the same second therefore share a nonce,
    // and callers tell them apart by authorization_id.
    return rpp::PreparationAuthorization{
        .authorization_id = std::move(authorization_id),
        .authority_realm_id = expected.authority_realm_id,
        .candidate_member_id = profile.candidate,
        .committed_closure = profile.closure,
        .committed_log_position = profile.committed_log_position,
        .committed_operation_digest = profile.operation_digest,
        .configuration_digest = profile.configuration_digest,
        .contract = std::string(rpp::authorization_domain),
        .current_term = profile.current_term,
        .current_writer_fence_digest = profile.fence_digest,
        .current_writer_member_id = profile.current_writer,
        .expires_at = now + 60,
        .issued_at = now,
        .nonce = "nonce-" + std::to_string(now),
        .owner_principal_id = expected.owner_principal_id,
        .proposed_term = profile.current_term + 1,
        .purpose = std::string(rpp::authorization_purpose),
        .recovery_authority_id = expected.recovery_authority_id,
        .recovery_key_ref = expected.recovery_key_ref,
        .signature = "",
    };
}

json::Value takeover_preparation_response(const rpp::PreparationAuthorization& a,
                                          std::string actor_registration_ref,
                                          std::string intent_id) {
    // This one value is both hashed into payloadHash and embedded in the intent, so the hash
    // matches what is sent.
    const json::Value authorization = json::to_value(rpp::encode_json(a));
    // An authorization for which no signing message can be built gives an empty one here; the
    // digest below falls back in the same way.
    const std::string message = rpp::signing_message(a).value_or("");
    json::Value intent = json::Value::object();
    intent["contract"] = rp::intent_contract;
    intent["intentId"] = intent_id;
    intent["actorHubId"] = "hub-local";
    intent["actorRegistrationRef"] = std::move(actor_registration_ref);
    intent["requestedKeyRef"] = a.recovery_key_ref;
    intent["requestedKeyClass"] = rpp::requested_key_class;
    intent["operationKind"] = rpp::intent_operation_kind;
    intent["audience"] = {{"kind", "actor_hub"}, {"id", "hub-local"}};
    intent["networkContext"] = json::Value::object();
    // Hashes the canonical text, so a checker has to put the embedded authorization into canonical
    // form before comparing.
    intent["payloadHash"] = {
        {"algorithm", "sha256"},
        {"value", encoding::hex_encode_lower(crypto::sha256(takeover_canonical(authorization)))}};
    // The effect is assembled from the authorization's own values. For candidate "m2", term 5 and
    // position 42 it begins "Authorize m2 to ask current replicas for durable term 5 promotion
    // promises at committed log position 42."
    intent["humanSummary"] = {
        {"title", rpp::summary_title},
        {"effect",
         "Authorize " + a.candidate_member_id + " to ask current replicas for durable term " +
             std::to_string(a.proposed_term) + " promotion promises at committed log position " +
             std::to_string(a.committed_log_position) +
             ". A retained quorum irreversibly fences the previous writer, but does not install "
             "the replacement until a separate approval reviews complete evidence."},
        {"risk", "high"}};
    intent["requiresInteractiveApproval"] = true;
    intent["nonce"] = a.nonce;
    // The intent carries its times as text, while the review below gives expiresAt as the integer.
    // Both come from the same authorization fields.
    intent["createdAt"] = takeover_instant_text(a.issued_at);
    intent["expiresAt"] = takeover_instant_text(a.expires_at);
    // Seeded with the intent id, so different intents carry different attestation text. That is
    // why intent_id was copied, not moved, into the intent above.
    intent["actorAttestation"] = {{"algorithm", "Ed25519"},
                                  {"keyId", "hub-attest-1"},
                                  {"signature", hub_signature_text(intent_id)}};
    intent["protectedFailoverTakeoverPreparation"] = authorization;
    json::Value response = json::Value::object();
    response["contract"] = rpp::response_contract;
    response["intent"] = std::move(intent);
    response["authorizationDigest"] = rpp::authorization_digest(a).value_or("");
    response["signingMessage"] = message;
    // Repeats the authorization's values for display. A test that wants a mismatch between review
    // and intent has to alter the returned JSON.
    response["review"] = {{"currentWriterMemberId", a.current_writer_member_id},
                          {"candidateMemberId", a.candidate_member_id},
                          {"currentTerm", a.current_term},
                          {"proposedTerm", a.proposed_term},
                          {"committedLogPosition", a.committed_log_position},
                          {"committedOperationDigest", a.committed_operation_digest},
                          {"committedClosure", takeover_closure_value(a.committed_closure)},
                          {"expiresAt", a.expires_at},
                          {"effect", rpp::warning_text}};
    return response;
}

json::Value takeover_promotion_evidence(const rpp::PreparationAuthorization& a, std::int64_t now,
                                        std::size_t votes) {
    // The issue time is the later of now and the authorization's own. For an authorization issued
    // at 1,000, a now of 990 gives 1,000 and a now of 1,030 gives 1,030, so evidence does not
    // predate what it rests on. The expiry is taken over unchanged.
    rpp::PromotionEvidence evidence{
        .authority_realm_id = a.authority_realm_id,
        .candidate_member_id = a.candidate_member_id,
        .candidate_signature = hub_signature_text("candidate-" + a.candidate_member_id),
        .committed_closure = a.committed_closure,
        .committed_log_position = a.committed_log_position,
        .committed_operation_digest = a.committed_operation_digest,
        .configuration_digest = a.configuration_digest,
        .contract = std::string(rpp::evidence_domain),
        .expires_at = a.expires_at,
        .issued_at = std::max(a.issued_at, now),
        .owner_principal_id = a.owner_principal_id,
        .proposed_term = a.proposed_term,
        .votes = {},
    };
    // Asking for 3 votes gives replica-1 to replica-3, each with its own signature text, and 0
    // leaves the list empty. The votes repeat the evidence's term, position and closure and carry
    // the authorization's issue time, so none is dated after the evidence.
    for (std::size_t i = 0; i < votes; ++i) {
        const std::string member = "replica-" + std::to_string(i + 1);
        evidence.votes.push_back(rpp::PromotionVote{
            .authority_realm_id = a.authority_realm_id,
            .candidate_member_id = a.candidate_member_id,
            .committed_closure = a.committed_closure,
            .committed_log_position = a.committed_log_position,
            .committed_operation_digest = a.committed_operation_digest,
            .configuration_digest = a.configuration_digest,
            .contract = std::string(rpp::vote_contract),
            .issued_at = a.issued_at,
            .member_id = member,
            .owner_principal_id = a.owner_principal_id,
            .proposed_term = a.proposed_term,
            .signature = hub_signature_text(member),
        });
    }
    return json::to_value(rpp::write_promotion_evidence(evidence));
}

json::Value takeover_preparation_result(const rpp::PreparationAuthorization& a,
                                        std::string intent_id, const json::Value& evidence,
                                        std::int64_t consumed_at) {
    json::Value result = json::Value::object();
    result["contract"] = rpp::result_contract;
    result["intentId"] = std::move(intent_id);
    result["state"] = rpp::result_state;
    result["authorizationId"] = a.authorization_id;
    // Digests the same evidence that is embedded just below. takeover_authorization computes its
    // digest with the same domain and canonical form, so passing identical evidence to both makes
    // the two stages agree.
    result["promotionEvidenceDigest"] =
        rp::digest_ref(rpp::evidence_domain, takeover_canonical(evidence));
    result["takeoverRequest"] = {{"contract", rp::takeover_request_contract},
                                 {"promotionEvidence", evidence}};
    result["consumedAt"] = takeover_instant_text(consumed_at);
    return result;
}

rp::RecoveryPromotionAuthorization
takeover_authorization(const rp::RecoveryPromotionExpectation& expected,
                       const json::Value& evidence, std::int64_t now,
                       const TakeoverProfile& profile, std::string authorization_id) {
    // The profile's current writer is named here as the failed writer, and the term again rises by
    // one. The evidence enters just as a digest, so it must be the JSON handed out in the
    // preparation result. The nonce has its own prefix, which keeps it distinct from a preparation
    // nonce made in the same second.
    return rp::RecoveryPromotionAuthorization{
        .authorization_id = std::move(authorization_id),
        .authority_realm_id = expected.authority_realm_id,
        .candidate_member_id = profile.candidate,
        .committed_closure = profile.closure,
        .committed_log_position = profile.committed_log_position,
        .committed_operation_digest = profile.operation_digest,
        .configuration_digest = profile.configuration_digest,
        .contract = std::string(rp::authorization_domain),
        .current_term = profile.current_term,
        .current_writer_fence_digest = profile.fence_digest,
        .expires_at = now + 60,
        .failed_writer_member_id = profile.current_writer,
        .issued_at = now,
        .nonce = "takeover-nonce-" + std::to_string(now),
        .owner_principal_id = expected.owner_principal_id,
        .promotion_evidence_digest =
            rp::digest_ref(rpp::evidence_domain, takeover_canonical(evidence)),
        .proposed_term = profile.current_term + 1,
        .purpose = std::string(rp::authorization_purpose),
        .recovery_authority_id = expected.recovery_authority_id,
        .recovery_key_ref = expected.recovery_key_ref,
    };
}

json::Value takeover_response(const rp::RecoveryPromotionAuthorization& a,
                              std::string actor_registration_ref, std::string intent_id) {
    json::Value authorization = json::to_value(rp::authorization_record().write(a));
    // Taken before the signature member is added, because the digest and the signing message cover
    // the record without it. Swapping these two lines would change both.
    const std::string canonical = takeover_canonical(authorization);
    authorization["signature"] = "";
    json::Value intent = json::Value::object();
    intent["contract"] = rp::intent_contract;
    intent["intentId"] = intent_id;
    intent["operationKind"] = rp::intent_operation_kind;
    intent["actorRegistrationRef"] = std::move(actor_registration_ref);
    intent["requestedKeyRef"] = a.recovery_key_ref;
    intent["requestedKeyClass"] = rpp::requested_key_class;
    intent["protectedFailoverTakeover"] = {{"authorization", authorization}};
    json::Value response = json::Value::object();
    response["contract"] = rp::response_contract;
    response["intent"] = std::move(intent);
    // Digest and signing message are built from the same domain and canonical text. The message is
    // the domain, a newline and then the canonical record.
    response["authorizationDigest"] = rp::digest_ref(rp::authorization_domain, canonical);
    response["signingMessage"] = std::string(rp::authorization_domain) + "\n" + canonical;
    response["review"] = {{"candidateMemberId", a.candidate_member_id},
                          {"committedClosure", takeover_closure_value(a.committed_closure)},
                          {"committedLogPosition", a.committed_log_position},
                          {"currentTerm", a.current_term},
                          {"expiresAt", a.expires_at},
                          {"failedWriterMemberId", a.failed_writer_member_id},
                          {"proposedTerm", a.proposed_term}};
    return response;
}

json::Value takeover_result(const rp::RecoveryPromotionAuthorization& a, std::string intent_id,
                            std::string consumed_at) {
    // The candidate is reported as the new writer and the proposed term as the term in force.
    // Unlike the preparation result, consumed_at arrives already formatted and is passed through
    // as given.
    return {{"contract", rp::result_contract},
            {"intentId", std::move(intent_id)},
            {"state", rp::result_state},
            {"authorizationId", a.authorization_id},
            {"failedWriterMemberId", a.failed_writer_member_id},
            {"writerMemberId", a.candidate_member_id},
            {"term", a.proposed_term},
            {"evidenceDigest", a.promotion_evidence_digest},
            {"consumedAt", std::move(consumed_at)}};
}

SoftwareRecoveryHostSigner::SoftwareRecoveryHostSigner()
    : key_(std::make_shared<crypto::P256PrivateKey>(crypto::p256_generate().value())),
      public_key_(crypto::p256_public_key(*key_).value()) {}

std::string SoftwareRecoveryHostSigner::key_ref() const {
    // The first 24 hex digits stand for 12 bytes of the public key's SHA-256. The reference stays
    // the same for this signer's life and differs for a newly generated key.
    return "pk_desktop_" + encoding::hex_encode_lower(crypto::sha256(public_key_)).substr(0, 24);
}

std::expected<std::vector<std::uint8_t>, DesktopCoreError>
SoftwareRecoveryHostSigner::sign_preparation_authorization(std::string_view,
                                                           std::string_view message) const {
    // Forwards to the other signing method, so both kinds of request share one refusal flag and
    // one signature count. The first argument is ignored in both, and the message is signed with
    // the single key whatever is passed there.
    return sign_promotion_authorization({}, message);
}

std::expected<std::vector<std::uint8_t>, DesktopCoreError>
SoftwareRecoveryHostSigner::sign_promotion_authorization(std::string_view,
                                                         std::string_view message) const {
    // A refusal works once: the flag is cleared as it is used, so a retry signs. The refused call
    // returns before the counter and does not count as a signature. Flag and counter are reached
    // through pointers, which is why a const method can change them.
    if (*refuse_) {
        *refuse_ = false;
        return std::unexpected(DesktopCoreError::host_presence_unavailable("cancelled"));
    }
    ++*signatures_;
    // Views the message's bytes in place without copying, so the view must not outlive the
    // caller's text; it is used just within this call.
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    auto signature = crypto::p256_sign_message(*key_, bytes);
    // The signature is returned in DER form, so a verifier that expects the raw form has to
    // convert it first.
    return crypto::p256_signature_to_der(signature.value()).value();
}

} // namespace corvanthel::testing
