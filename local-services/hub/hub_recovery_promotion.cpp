/*
 * Plays the hub's side of a two-step writer takeover, together with a software host key that signs
 * for it. A preparation request yields a short-lived intent; its signed approval is answered with
 * promotion evidence; a takeover request carrying that evidence yields a second intent, whose
 * approval completes the takeover. The free functions build the documents from the values passed
 * in, while State keeps intents, evidence digests and counters under one mutex. The text to sign
 * is worked out once for the answer and once for the stored intent, and the two have to stay
 * identical.
 */
#include "hub_recovery_promotion.hpp"

#include "fake_state.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <map>
#include <mutex>
#include <set>

namespace corvanthel::testing {

namespace rp = recovery_promotion;

namespace {

// Authorizations carry plain Unix seconds, while intents and results carry RFC 3339 text; this
// converts the first into the second.
std::string takeover_instant_text(std::int64_t seconds) {
    return rfc3339::format_utc(rfc3339::Instant(std::chrono::seconds(seconds)));
}

json::Value takeover_closure_value(const rp::DataClosure& closure) {
    return json::to_value(rp::data_closure_record().write(closure));
}

// A value with no canonical form gives an empty string, so callers get no error and go on with
// empty text.
std::string takeover_canonical(const json::Value& value) {
    auto text = rp::canonical_value(value);
    return text ? *text : std::string();
}

} // namespace

// Derived from the seed alone, without a key: two 32-byte SHA-256 digests joined make 64 bytes,
// the length of an Ed25519 signature. The same seed gives the same text.
std::string hub_signature_text(std::string_view seed) {
    const auto first = crypto::sha256(std::string(seed) + "/1");
    const auto second = crypto::sha256(std::string(seed) + "/2");
    std::vector<std::uint8_t> bytes(first.begin(), first.end());
    bytes.insert(bytes.end(), second.begin(), second.end());
    return encoding::base64_encode(bytes);
}

// The realm, owner and recovery key come from the expectation, the members, log position and
// digests from the profile. The proposed term is one above the current: 7 gives 8. With now at
// 1,000 the authorization expires at 1,060. The nonce changes only with the second, so the caller
// has to supply distinct authorization ids.
rpp::PreparationAuthorization
takeover_preparation_authorization(const rp::RecoveryPromotionExpectation& expected,
                                   std::int64_t now, const TakeoverProfile& profile,
                                   std::string authorization_id) {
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

// Wraps the authorization in an intent and repeats its main values in the review. The host signs
// signingMessage, and State::submit checks the signature against the same message kept with the
// stored intent.
json::Value takeover_preparation_response(const rpp::PreparationAuthorization& a,
                                          std::string actor_registration_ref,
                                          std::string intent_id) {
    // Used both for the embedded copy and for payloadHash, so the hash covers exactly what the
    // intent carries.
    const json::Value authorization = json::to_value(rpp::encode_json(a));
    // An authorization that cannot be encoded gives an empty message, and likewise an empty digest
    // below; State::prepare stores its values with the same fallback.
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
    intent["payloadHash"] = {
        {"algorithm", "sha256"},
        {"value", encoding::hex_encode_lower(crypto::sha256(takeover_canonical(authorization)))}};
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
    // Both times come from the authorization, so the intent and the authorization inside it lapse
    // together.
    intent["createdAt"] = takeover_instant_text(a.issued_at);
    intent["expiresAt"] = takeover_instant_text(a.expires_at);
    intent["actorAttestation"] = {{"algorithm", "Ed25519"},
                                  {"keyId", "hub-attest-1"},
                                  {"signature", hub_signature_text(intent_id)}};
    intent["protectedFailoverTakeoverPreparation"] = authorization;
    json::Value response = json::Value::object();
    response["contract"] = rpp::response_contract;
    response["intent"] = std::move(intent);
    response["authorizationDigest"] = rpp::authorization_digest(a).value_or("");
    response["signingMessage"] = message;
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

// Each vote repeats the realm, candidate, closure, log position, digests and term of the
// authorization, so the votes agree with the evidence around them. With zero votes the list is
// simply empty.
json::Value takeover_promotion_evidence(const rpp::PreparationAuthorization& a, std::int64_t now,
                                        std::size_t votes) {
    // The evidence is not dated before its authorization: issued at 1,000, it takes 1,000 when now
    // is 990 and 1,030 when now is 1,030. Its expiry stays that of the authorization.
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
    for (std::size_t i = 0; i < votes; ++i) {
        // Numbering starts at one, so three votes come from replica-1, replica-2 and replica-3.
        // The name also seeds the signature, which therefore differs from vote to vote.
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

// takeoverRequest is a complete body for the next call: it has exactly the two members that
// State::takeover requires.
json::Value takeover_preparation_result(const rpp::PreparationAuthorization& a,
                                        std::string intent_id, const json::Value& evidence,
                                        std::int64_t consumed_at) {
    json::Value result = json::Value::object();
    result["contract"] = rpp::result_contract;
    result["intentId"] = std::move(intent_id);
    result["state"] = rpp::result_state;
    result["authorizationId"] = a.authorization_id;
    // Uses the same domain and canonical form as takeover_authorization and the digest
    // State::submit remembers, so all of them name the evidence alike.
    result["promotionEvidenceDigest"] =
        rp::digest_ref(rpp::evidence_domain, takeover_canonical(evidence));
    result["takeoverRequest"] = {{"contract", rp::takeover_request_contract},
                                 {"promotionEvidence", evidence}};
    result["consumedAt"] = takeover_instant_text(consumed_at);
    return result;
}

// Bound to the evidence by its digest. The terms are taken from the profile and not from the
// evidence, so the profile must not change between the two steps: evidence for term 8 needs a
// profile still at term 7.
rp::RecoveryPromotionAuthorization
takeover_authorization(const rp::RecoveryPromotionExpectation& expected,
                       const json::Value& evidence, std::int64_t now,
                       const TakeoverProfile& profile, std::string authorization_id) {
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
    // Has to be taken before the empty signature member is added. Digest and signing message cover
    // the authorization without that member, as State::takeover stores them; with the two lines
    // swapped, approvals would fail on a digest mismatch.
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
    response["authorizationDigest"] = rp::digest_ref(rp::authorization_domain, canonical);
    // The domain in front ties the signature to this purpose: the same canonical text under
    // another domain is a different message.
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

// The candidate becomes the writer and the proposed term becomes the term. consumed_at arrives as
// finished text, whereas takeover_preparation_result takes seconds and formats them itself.
json::Value takeover_result(const rp::RecoveryPromotionAuthorization& a, std::string intent_id,
                            std::string consumed_at) {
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

// Each signer generates a key pair of its own. public_key_ is computed from *key_, so key_ has to
// be declared first in the class, because members are initialized in declaration order.
SoftwareRecoveryHostSigner::SoftwareRecoveryHostSigner()
    : key_(std::make_shared<crypto::P256PrivateKey>(crypto::p256_generate().value())),
      public_key_(crypto::p256_public_key(*key_).value()) {}

// Depends only on the public key, so it stays the same for the signer's life. It keeps 24 of the
// digest's 64 hex digits, which is 12 bytes.
std::string SoftwareRecoveryHostSigner::key_ref() const {
    return "pk_desktop_" + encoding::hex_encode_lower(crypto::sha256(public_key_)).substr(0, 24);
}

// Delegates so that both kinds of signing share one refusal flag and one signature counter. The
// first argument is ignored there, so an empty one will do.
std::expected<std::vector<std::uint8_t>, DesktopCoreError>
SoftwareRecoveryHostSigner::sign_preparation_authorization(std::string_view,
                                                           std::string_view message) const {
    return sign_promotion_authorization({}, message);
}

std::expected<std::vector<std::uint8_t>, DesktopCoreError>
SoftwareRecoveryHostSigner::sign_promotion_authorization(std::string_view,
                                                         std::string_view message) const {
    // A refusal works once: the flag is cleared as it is used, the next call signs again, and the
    // refused call is not counted as a signature.
    if (*refuse_) {
        *refuse_ = false;
        return std::unexpected(DesktopCoreError::host_presence_unavailable("cancelled"));
    }
    ++*signatures_;
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    // Converted to DER before it is returned, because State::submit verifies that form.
    auto signature = crypto::p256_sign_message(*key_, bytes);
    return crypto::p256_signature_to_der(signature.value()).value();
}

} // namespace corvanthel::testing

namespace corvanthel::testing {

namespace {

constexpr std::string_view takeover_intents_prefix = "/actor/desktop/lantrove/signing-intents/";

// Issue times, expiry checks and consumption times in State all come from here, which keeps them
// comparable.
std::int64_t takeover_now() {
    return rp::unix_seconds(current_instant());
}

TestReply takeover_refusal(int status, std::string_view code) {
    return json_answer(status, json::Value{{"error", std::string(code)}});
}

} // namespace

// Handlers look up the account before locking and then hold the mutex to the end. Checking an
// intent and marking it consumed are therefore one step, and two approvals arriving together
// cannot both be carried out. accounts is set before the routes exist and is read without the
// mutex.
struct HubRecoveryPromotion::State {
    // What submit needs to judge an approval later. preparation tells which of the two
    // authorizations is filled; the other stays default.
    struct Intent {
        bool preparation = true;
        std::string app_instance;
        // Kept from the time of issue, so a signature is checked against the hub's own text and
        // not against anything the approval sends.
        std::string signing_message;
        // Has to equal the authorizationDigest in the answer, since the approval must quote it
        // exactly.
        std::string authorization_digest;
        std::int64_t expires_at = 0;
        rpp::PreparationAuthorization preparation_authorization;
        rp::RecoveryPromotionAuthorization takeover_authorization;
        // The first accepted approval and its answer.
        std::optional<std::pair<std::string, TestReply>> consumed;
    };

    TakeoverAccountLookup accounts;
    mutable std::mutex mutex;
    // Keyed by intent id. Entries stay after use so that a repeated approval can be answered;
    // issuing an id a second time replaces the earlier intent.
    std::map<std::string, Intent> intents;
    // Digests of the evidence submit handed out; takeover accepts no other. They stay after use,
    // so the same evidence can be posted again for a further intent.
    std::set<std::string> evidence_issued;
    std::optional<std::string> next_intent_id;
    // Used up by approvals of either kind, while failing_takeovers touches only the request for a
    // takeover intent.
    int failing_submissions = 0;
    int failing_submission_status = 503;
    int failing_takeovers = 0;
    int failing_takeover_status = 503;
    // Counts only requests that pass the account and body checks, whereas takeover_requests counts
    // refused ones as well.
    std::size_t preparation_requests = 0;
    std::size_t takeover_requests = 0;
    std::size_t completed = 0;
    // Path and body in order of arrival, recorded before the checks, so failed and repeated
    // approvals are included.
    std::vector<std::pair<std::string, std::string>> submissions;

    // Call with the mutex held. A scripted id replaces the whole id, including the kind in front.
    std::string issue_id(std::string_view kind) {
        if (next_intent_id) {
            std::string id = std::move(*next_intent_id);
            // Moving the string out leaves the optional engaged; without the reset the next call
            // would hand out the moved-from string.
            next_intent_id.reset();
            return id;
        }
        return std::string(kind) + "-" + fake_random_hex(8);
    }

    TestReply prepare(const RecordedRequest& request) {
        const std::string instance = proven_app_instance(request);
        auto account = accounts(instance);
        auto body = json::parse(request.body);
        // The body is compared as a whole, so an additional member is refused just like a wrong
        // contract.
        if (!account || !body || *body != json::Value{{"contract", rpp::request_contract}}) {
            return takeover_refusal(400, "invalid_takeover_preparation_request");
        }
        std::lock_guard lock(mutex);
        ++preparation_requests;
        auto a = takeover_preparation_authorization(
            account->expected, takeover_now(), account->profile, "prep-auth-" + fake_random_hex(6));
        const std::string id = issue_id("prep-intent");
        // Message and digest come from the same calls as in takeover_preparation_response, so the
        // text the client signs is the text submit verifies.
        Intent intent{.preparation = true,
                      .app_instance = instance,
                      .signing_message = rpp::signing_message(a).value_or(""),
                      .authorization_digest = rpp::authorization_digest(a).value_or(""),
                      .expires_at = a.expires_at,
                      .preparation_authorization = a,
                      .takeover_authorization = {},
                      .consumed = std::nullopt};
        intents[id] = std::move(intent);
        return json_answer(
            200, takeover_preparation_response(a, account->expected.actor_registration_id, id));
    }

    // The request is counted first, then a scripted failure is used up, and only then is the
    // request checked, so a malformed one can use up a failure.
    TestReply takeover(const RecordedRequest& request) {
        const std::string instance = proven_app_instance(request);
        auto account = accounts(instance);
        auto body = json::parse(request.body);
        std::lock_guard lock(mutex);
        ++takeover_requests;
        if (failing_takeovers > 0) {
            --failing_takeovers;
            return takeover_refusal(failing_takeover_status, "takeover_unavailable");
        }
        // Points into body, which has to stay alive until the authorization is built. It is null
        // when parsing failed, so the test below ends before body is dereferenced.
        const json::Value* evidence = body ? json::member(*body, "promotionEvidence") : nullptr;
        if (!account || !evidence || body->size() != 2 ||
            text_member(*body, "contract") != rp::takeover_request_contract) {
            return takeover_refusal(400, "invalid_takeover_request");
        }
        // Computed from the parsed value in canonical form, so the spacing of the request text
        // makes no difference.
        const std::string digest =
            rp::digest_ref(rpp::evidence_domain, rp::canonical_value(*evidence).value_or(""));
        if (!evidence_issued.contains(digest)) {
            return takeover_refusal(409, "unknown_promotion_evidence");
        }
        auto a = takeover_authorization(account->expected, *evidence, takeover_now(),
                                        account->profile, "takeover-auth-" + fake_random_hex(6));
        // Repeats the steps of takeover_response. If the two drifted apart, submit would refuse
        // approvals built from the answer.
        const std::string canonical =
            rp::canonical_value(json::to_value(rp::authorization_record().write(a))).value_or("");
        const std::string id = issue_id("takeover-intent");
        intents[id] =
            Intent{.preparation = false,
                   .app_instance = instance,
                   .signing_message = std::string(rp::authorization_domain) + "\n" + canonical,
                   .authorization_digest = rp::digest_ref(rp::authorization_domain, canonical),
                   .expires_at = a.expires_at,
                   .preparation_authorization = {},
                   .takeover_authorization = a,
                   .consumed = std::nullopt};
        return json_answer(200, takeover_response(a, account->expected.actor_registration_id, id));
    }

    // Nothing is consumed until the signature has been verified, so a refused approval or a
    // scripted failure leaves the intent open for another attempt until it expires.
    TestReply submit(const RecordedRequest& request) {
        const std::string instance = proven_app_instance(request);
        auto account = accounts(instance);
        std::lock_guard lock(mutex);
        submissions.emplace_back(request.path, request.body);
        if (failing_submissions > 0) {
            --failing_submissions;
            return takeover_refusal(failing_submission_status, "submission_unavailable");
        }
        // Relies on the route being registered below this prefix, since substr throws on a shorter
        // path. A rest of "prep-intent-1/authorize-takeover-preparation" gives the id
        // "prep-intent-1" and, after the slash, the action.
        const std::string_view rest =
            std::string_view(request.path).substr(takeover_intents_prefix.size());
        const auto slash = rest.find('/');
        if (!account || slash == std::string_view::npos) {
            return takeover_refusal(404, "unknown_intent");
        }
        const std::string id(rest.substr(0, slash));
        const std::string_view action = rest.substr(slash + 1);
        auto found = intents.find(id);
        // An unknown id, an intent of another app instance and an action of the wrong kind get the
        // same answer, which does not tell them apart.
        if (found == intents.end() || found->second.app_instance != instance ||
            action != (found->second.preparation ? "authorize-takeover-preparation"
                                                 : "authorize-takeover")) {
            return takeover_refusal(404, "unknown_intent");
        }
        Intent& intent = found->second;
        // Comes before the expiry check, so a client that lost the answer can repeat its request
        // and get it again even after the intent lapsed. The bodies are compared byte for byte:
        // the same JSON with other spacing counts as a second approval and gets 409.
        if (intent.consumed) {
            if (intent.consumed->first == request.body) {
                return intent.consumed->second;
            }
            return takeover_refusal(409, "intent_consumed");
        }
        const std::int64_t now = takeover_now();
        // The expiry second is already too late: an intent issued at 1,000 is accepted at 1,059
        // and refused at 1,060.
        if (now >= intent.expires_at) {
            return takeover_refusal(410, "intent_expired");
        }
        auto approval = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
        const std::string_view contract =
            intent.preparation ? rpp::approval_contract : rp::approval_contract;
        // A failed parse is tested first because the other tests dereference approval. The id in
        // the body has to agree with the one in the path.
        if (!approval ||
            !rp::require_exact_keys(*approval,
                                    {"authorizationDigest", "contract", "intentId", "signature"}) ||
            text_member(*approval, "contract") != contract ||
            text_member(*approval, "intentId") != id ||
            text_member(*approval, "authorizationDigest") != intent.authorization_digest) {
            return takeover_refusal(400, "invalid_approval");
        }
        auto der = encoding::base64_decode(text_member(*approval, "signature"));
        const auto message =
            std::span(reinterpret_cast<const std::uint8_t*>(intent.signing_message.data()),
                      intent.signing_message.size());
        // The key comes from the account looked up for this request. Text that is not valid base64
        // and a signature that does not verify both get 403.
        if (!der || !crypto::p256_verify_message_der(account->host_key, message, *der)) {
            return takeover_refusal(403, "approval_signature_invalid");
        }
        TestReply answer;
        if (intent.preparation) {
            const auto& a = intent.preparation_authorization;
            const json::Value evidence = takeover_promotion_evidence(a, now);
            // Without this entry takeover would answer 409 to the evidence returned here.
            evidence_issued.insert(
                rp::digest_ref(rpp::evidence_domain, rp::canonical_value(evidence).value_or("")));
            answer = json_answer(200, takeover_preparation_result(a, id, evidence, now));
        } else {
            ++completed;
            answer = json_answer(200, takeover_result(intent.takeover_authorization, id,
                                                      takeover_instant_text(now)));
        }
        // Closes the intent. The body is stored unparsed because the repeat check above compares
        // raw text.
        intent.consumed = std::make_pair(request.body, answer);
        return answer;
    }
};

// The lookup is stored before the first route is registered, so no handler can run without it. The
// handlers share ownership of the state, which therefore lasts as long as they do.
HubRecoveryPromotion::HubRecoveryPromotion(LocalRemoteServices& services,
                                           TakeoverAccountLookup accounts)
    : state_(std::make_shared<State>()) {
    state_->accounts = std::move(accounts);
    auto state = state_;
    services.hub_route("POST", std::string(rpp::preparation_path),
                       [state](const RecordedRequest& r) { return state->prepare(r); });
    services.hub_route("POST", std::string(rp::takeover_path),
                       [state](const RecordedRequest& r) { return state->takeover(r); });
    // One route takes both kinds of approval; submit tells them apart by the stored intent and the
    // last part of the path.
    services.hub_route_below("POST", std::string(takeover_intents_prefix),
                             [state](const RecordedRequest& r) { return state->submit(r); });
}

HubRecoveryPromotion::~HubRecoveryPromotion() = default;

// Sets the countdown anew and does not add to it. Zero or less lets submissions through to the
// normal checks.
void HubRecoveryPromotion::fail_next_submissions(int count, int status) {
    std::lock_guard lock(state_->mutex);
    state_->failing_submissions = count;
    state_->failing_submission_status = status;
}

// The route holds only a weak reference, so it does not keep the state alive and answers 404 once
// the state is gone. A post overwrites a running countdown: 3 remaining failures become 1.
void HubRecoveryPromotion::serve_failure_switch(LocalRemoteServices& services) {
    std::weak_ptr<State> weak = state_;
    services.hub_server().route("POST", std::string(takeover_failure_path),
                                [weak](const RecordedRequest&) {
                                    auto state = weak.lock();
                                    if (!state) {
                                        return refusal_answer(404, "gone");
                                    }
                                    std::lock_guard lock(state->mutex);
                                    state->failing_submissions = 1;
                                    state->failing_submission_status = 503;
                                    return json_answer(201, json::Value{{"failingSubmissions", 1}});
                                });
}

// Failed requests still appear in takeover_requests, because that counter is raised first.
void HubRecoveryPromotion::fail_next_takeover_requests(int count, int status) {
    std::lock_guard lock(state_->mutex);
    state_->failing_takeovers = count;
    state_->failing_takeover_status = status;
}

// Applies to the next intent of either kind. Refused requests do not use it up, since an id is
// drawn only after the checks have passed.
void HubRecoveryPromotion::answer_intent_id(std::string intent_id) {
    replace(*state_, &State::next_intent_id, std::move(intent_id));
}

std::size_t HubRecoveryPromotion::preparation_requests() const {
    return snapshot(*state_, &State::preparation_requests);
}

std::size_t HubRecoveryPromotion::takeover_requests() const {
    return snapshot(*state_, &State::takeover_requests);
}

std::vector<std::pair<std::string, std::string>> HubRecoveryPromotion::submissions() const {
    return snapshot(*state_, &State::submissions);
}

// Counts accepted takeover approvals, so neither an intent that was never approved nor a repeated
// approval adds to it.
std::size_t HubRecoveryPromotion::completed_takeovers() const {
    return snapshot(*state_, &State::completed);
}

} // namespace corvanthel::testing
