/*
 * Takes a takeover preparation from a hub's signing intent to checked promotion evidence. parse
 * turns the response into a review for a person, approve_and_retain signs the reviewed message and
 * stores the approval, load_retained brings that approval back as a PreparationRetry, and
 * parse_result checks the hub's answer against it. The PreparationAuthorization runs through all
 * of these steps: other copies of its values are compared with it, and its canonical JSON feeds
 * the hash, the digest and the signed text. Callers pass the clock in as now, so no function here
 * reads the time itself. Checks of content fail closed with one shared error, while errors from
 * the session, the signer and the store are passed on unchanged.
 */
#include "corvanthel/recovery_promotion/recovery_promotion_preparation.hpp"

#include "retained_entry.hpp"

#include <set>

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/url.hpp"

namespace corvanthel::recovery_promotion_preparation {

namespace rp = recovery_promotion;

// Declared in the named namespace because the tables below nest these types, while the definitions
// come only after the unnamed namespace has closed.
json::DecodeResult decode_json(const json::Value& value, RetainedPreparationApproval& out);
json::OrderedValue encode_json(const RetainedPreparationApproval& value);
json::DecodeResult decode_json(const json::Value& value, PromotionVote& out);
json::OrderedValue encode_json(const PromotionVote& value);
json::DecodeResult decode_json(const json::Value& value, PromotionEvidence& out);
json::OrderedValue encode_json(const PromotionEvidence& value);

namespace {

// The tables built here share these options, so a member that a table does not list makes the
// whole read fail instead of being dropped. A new field therefore has to be added to the table
// before a peer may send it.
json::RecordOptions prep_strict() {
    return {.unknown = json::UnknownMembers::Refuse, .forms = json::Forms::ObjectOnly};
}

struct PrepAudience {
    std::string kind;
    std::string id;
};
// Has no fields on purpose: under the strict options its table accepts an empty object, and any
// member inside networkContext is refused.
struct PrepEmptyNetworkContext {};
struct PrepPayloadHash {
    std::string algorithm;
    std::string value;
};
struct PrepHumanSummary {
    std::string title;
    std::string effect;
    std::string risk;
};
struct PrepActorAttestation {
    std::string algorithm;
    std::string key_id;
    std::string signature;
};
// The intent repeats several values of the authorization nested in it, such as the nonce, the
// times and the key reference. parse compares the copies, so neither side can be changed alone.
struct PrepSigningIntent {
    std::string contract;
    std::string intent_id;
    std::string actor_hub_id;
    std::string actor_registration_ref;
    std::string requested_key_ref;
    std::string requested_key_class;
    std::string operation_kind;
    PrepAudience audience;
    PrepEmptyNetworkContext network_context;
    PrepPayloadHash payload_hash;
    PrepHumanSummary human_summary;
    bool requires_interactive_approval = false;
    std::string nonce;
    std::string created_at;
    std::string expires_at;
    PrepActorAttestation actor_attestation;
    PreparationAuthorization authorization;
};
// The hub's own copy of the figures to be reviewed. It is compared with the authorization and then
// dropped; the review shown to a person is built from the authorization.
struct PrepReviewWire {
    std::string current_writer_member_id;
    std::string candidate_member_id;
    std::int64_t current_term = 0;
    std::int64_t proposed_term = 0;
    std::int64_t committed_log_position = 0;
    std::string committed_operation_digest;
    DataClosure committed_closure;
    std::int64_t expires_at = 0;
    std::string effect;
};
// authorization_digest and signing_message are the hub's claims. parse computes both again from
// the intent and keeps its own results.
struct PrepResponse {
    std::string contract;
    PrepSigningIntent intent;
    std::string authorization_digest;
    std::string signing_message;
    PrepReviewWire review;
};
// The hub's answer once an approval has been used. Its digest, ids and state are checked against
// the retained approval, not against the earlier response.
struct PrepResultWire {
    std::string contract;
    std::string intent_id;
    std::string state;
    std::string authorization_id;
    std::string promotion_evidence_digest;
    // Kept as raw JSON so that parse_result can hand the evidence on as it was received, while the
    // checks run on a decoded copy.
    json::Value takeover_request;
    std::string consumed_at;
};

// A record table for a type, and its reader and writer for nested use.
#define CORVANTHEL_PREP_TABLE(Type, builder)                                                       \
    const json::Record<Type>& Type##_record() {                                                    \
        static const auto record = [] {                                                            \
            json::Record<Type> r(#Type, prep_strict());                                            \
            builder;                                                                               \
            return r;                                                                              \
        }();                                                                                       \
        return record;                                                                             \
    }
// Separate from the table macro because argument-dependent lookup finds these functions only in
// the namespace of the type itself. Types local to the unnamed namespace get them there; the
// public types get them after it closes. Some of the functions are never called, since outer
// records are read straight through their table, hence maybe_unused.
#define CORVANTHEL_PREP_CODEC(Type)                                                                \
    [[maybe_unused]] json::DecodeResult decode_json(const json::Value& value, Type& out) {         \
        return Type##_record().read_into(value, out);                                              \
    }                                                                                              \
    [[maybe_unused]] json::OrderedValue encode_json(const Type& value) {                           \
        return Type##_record().write(value);                                                       \
    }
// For types that live in the unnamed namespace, where table and codec can stand side by side.
// Public types use the two macros apart.
#define CORVANTHEL_PREP_RECORD(Type, builder)                                                      \
    CORVANTHEL_PREP_TABLE(Type, builder)                                                           \
    CORVANTHEL_PREP_CODEC(Type)

// Each table maps a C++ field to its JSON name, and these names are part of the wire or stored
// format. The empty context passes (void)r because it has no field to add. In the signing intent
// the authorization travels under protectedFailoverTakeoverPreparation.
CORVANTHEL_PREP_RECORD(PrepAudience,
                       r.field("kind", &PrepAudience::kind).field("id", &PrepAudience::id))
CORVANTHEL_PREP_RECORD(PrepEmptyNetworkContext, (void)r)
CORVANTHEL_PREP_RECORD(PrepPayloadHash, r.field("algorithm", &PrepPayloadHash::algorithm)
                                            .field("value", &PrepPayloadHash::value))
CORVANTHEL_PREP_RECORD(PrepHumanSummary, r.field("title", &PrepHumanSummary::title)
                                             .field("effect", &PrepHumanSummary::effect)
                                             .field("risk", &PrepHumanSummary::risk))
CORVANTHEL_PREP_RECORD(PrepActorAttestation,
                       r.field("algorithm", &PrepActorAttestation::algorithm)
                           .field("keyId", &PrepActorAttestation::key_id)
                           .field("signature", &PrepActorAttestation::signature))
CORVANTHEL_PREP_RECORD(
    PrepSigningIntent,
    r.field("contract", &PrepSigningIntent::contract)
        .field("intentId", &PrepSigningIntent::intent_id)
        .field("actorHubId", &PrepSigningIntent::actor_hub_id)
        .field("actorRegistrationRef", &PrepSigningIntent::actor_registration_ref)
        .field("requestedKeyRef", &PrepSigningIntent::requested_key_ref)
        .field("requestedKeyClass", &PrepSigningIntent::requested_key_class)
        .field("operationKind", &PrepSigningIntent::operation_kind)
        .field("audience", &PrepSigningIntent::audience)
        .field("networkContext", &PrepSigningIntent::network_context)
        .field("payloadHash", &PrepSigningIntent::payload_hash)
        .field("humanSummary", &PrepSigningIntent::human_summary)
        .field("requiresInteractiveApproval", &PrepSigningIntent::requires_interactive_approval)
        .field("nonce", &PrepSigningIntent::nonce)
        .field("createdAt", &PrepSigningIntent::created_at)
        .field("expiresAt", &PrepSigningIntent::expires_at)
        .field("actorAttestation", &PrepSigningIntent::actor_attestation)
        .field("protectedFailoverTakeoverPreparation", &PrepSigningIntent::authorization))
CORVANTHEL_PREP_RECORD(PrepReviewWire,
                       r.field("currentWriterMemberId", &PrepReviewWire::current_writer_member_id)
                           .field("candidateMemberId", &PrepReviewWire::candidate_member_id)
                           .field("currentTerm", &PrepReviewWire::current_term)
                           .field("proposedTerm", &PrepReviewWire::proposed_term)
                           .field("committedLogPosition", &PrepReviewWire::committed_log_position)
                           .field("committedOperationDigest",
                                  &PrepReviewWire::committed_operation_digest)
                           .field("committedClosure", &PrepReviewWire::committed_closure)
                           .field("expiresAt", &PrepReviewWire::expires_at)
                           .field("effect", &PrepReviewWire::effect))
CORVANTHEL_PREP_RECORD(PrepResponse,
                       r.field("contract", &PrepResponse::contract)
                           .field("intent", &PrepResponse::intent)
                           .field("authorizationDigest", &PrepResponse::authorization_digest)
                           .field("signingMessage", &PrepResponse::signing_message)
                           .field("review", &PrepResponse::review))
CORVANTHEL_PREP_RECORD(PrepResultWire,
                       r.field("contract", &PrepResultWire::contract)
                           .field("intentId", &PrepResultWire::intent_id)
                           .field("state", &PrepResultWire::state)
                           .field("authorizationId", &PrepResultWire::authorization_id)
                           .field("promotionEvidenceDigest",
                                  &PrepResultWire::promotion_evidence_digest)
                           .field("takeoverRequest", &PrepResultWire::takeover_request)
                           .field("consumedAt", &PrepResultWire::consumed_at))
CORVANTHEL_PREP_TABLE(PreparationApproval,
                      r.field("contract", &PreparationApproval::contract)
                          .field("intentId", &PreparationApproval::intent_id)
                          .field("authorizationDigest", &PreparationApproval::authorization_digest)
                          .field("signature", &PreparationApproval::signature))
CORVANTHEL_PREP_TABLE(RetainedPreparationApproval,
                      r.field("contract", &RetainedPreparationApproval::contract)
                          .field("approval", &RetainedPreparationApproval::approval)
                          .field("expected", &RetainedPreparationApproval::expected)
                          .field("principalId", &RetainedPreparationApproval::principal_id)
                          .field("actorRegistrationId",
                                 &RetainedPreparationApproval::actor_registration_id)
                          .field("actorBaseUrl", &RetainedPreparationApproval::actor_base_url)
                          .field("applicationId", &RetainedPreparationApproval::application_id)
                          .field("appInstanceId", &RetainedPreparationApproval::app_instance_id)
                          .field("authorization", &RetainedPreparationApproval::authorization))
CORVANTHEL_PREP_TABLE(PromotionVote,
                      r.field("authorityRealmId", &PromotionVote::authority_realm_id)
                          .field("candidateMemberId", &PromotionVote::candidate_member_id)
                          .field("committedClosure", &PromotionVote::committed_closure)
                          .field("committedLogPosition", &PromotionVote::committed_log_position)
                          .field("committedOperationDigest",
                                 &PromotionVote::committed_operation_digest)
                          .field("configurationDigest", &PromotionVote::configuration_digest)
                          .field("contract", &PromotionVote::contract)
                          .field("issuedAt", &PromotionVote::issued_at)
                          .field("memberId", &PromotionVote::member_id)
                          .field("ownerPrincipalId", &PromotionVote::owner_principal_id)
                          .field("proposedTerm", &PromotionVote::proposed_term)
                          .field("signature", &PromotionVote::signature))
CORVANTHEL_PREP_TABLE(PromotionEvidence,
                      r.field("authorityRealmId", &PromotionEvidence::authority_realm_id)
                          .field("candidateMemberId", &PromotionEvidence::candidate_member_id)
                          .field("candidateSignature", &PromotionEvidence::candidate_signature)
                          .field("committedClosure", &PromotionEvidence::committed_closure)
                          .field("committedLogPosition", &PromotionEvidence::committed_log_position)
                          .field("committedOperationDigest",
                                 &PromotionEvidence::committed_operation_digest)
                          .field("configurationDigest", &PromotionEvidence::configuration_digest)
                          .field("contract", &PromotionEvidence::contract)
                          .field("expiresAt", &PromotionEvidence::expires_at)
                          .field("issuedAt", &PromotionEvidence::issued_at)
                          .field("ownerPrincipalId", &PromotionEvidence::owner_principal_id)
                          .field("proposedTerm", &PromotionEvidence::proposed_term)
                          .field("votes", &PromotionEvidence::votes))

std::unexpected<DesktopCoreError> prep_refused() {
    // One error for failed checks, so a caller learns that the content was refused but not which
    // comparison failed.
    return std::unexpected(rp::contract_error());
}

// Builds the sentence that the intent's human summary must match character for character. For
// candidate m2, term 8 and position 120 it begins "Authorize m2 to ask current replicas for
// durable term 8 promotion promises at committed log position 120". Any change of wording here
// makes parse refuse intents that carry the former text.
std::string prep_effect_text(const PreparationAuthorization& a) {
    return "Authorize " + a.candidate_member_id + " to ask current replicas for durable term " +
           std::to_string(a.proposed_term) + " promotion promises at committed log position " +
           std::to_string(a.committed_log_position) +
           ". A retained quorum irreversibly fences the previous writer, but does not install the "
           "replacement until a separate approval reviews complete evidence.";
}

// The review's effect is compared with the fixed warning_text, unlike the effect in the human
// summary, which depends on the authorization. Both texts have to match for parse to succeed.
bool prep_review_matches(const PrepReviewWire& review, const PreparationAuthorization& a) {
    return review.current_writer_member_id == a.current_writer_member_id &&
           review.candidate_member_id == a.candidate_member_id &&
           review.current_term == a.current_term && review.proposed_term == a.proposed_term &&
           review.committed_log_position == a.committed_log_position &&
           review.committed_operation_digest == a.committed_operation_digest &&
           review.committed_closure == a.committed_closure && review.expires_at == a.expires_at &&
           review.effect == warning_text;
}

// Gives the canonical JSON text of an authorization, or nullopt if it has no canonical form. The
// variant with the signature member feeds the payload hash; the one without it feeds the signed
// message and the digest. Swapping the two changes the bytes and breaks the comparison with the
// hub's values.
std::optional<std::string> prep_canonical_authorization(const PreparationAuthorization& a,
                                                        bool with_signature) {
    json::Value value = json::to_value(authorization_record().write(a));
    if (!with_signature) {
        // The member is removed, not blanked: a remaining empty signature member would still be
        // part of the text and give a different digest.
        value.erase("signature");
    }
    auto text = rp::canonical_value(value);
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

// Ties the expectation to the linked session. The recovery authority is compared with the
// session's device id, so an expectation made for another device does not match even if owner and
// registration agree.
bool prep_session_matches_expectation(const RecoveryPromotionExpectation& expected,
                                      const DesktopLinkedSession& session) {
    return expected.owner_principal_id == session.principal_id &&
           expected.actor_registration_id == session.actor_registration_id &&
           expected.recovery_authority_id == session.device_id;
}

} // namespace

// Defined out here so that the functions declared at the top and the tables in the unnamed
// namespace meet. The macros must stay defined up to this point and are dropped right after it.
CORVANTHEL_PREP_CODEC(PreparationApproval)
CORVANTHEL_PREP_CODEC(RetainedPreparationApproval)
CORVANTHEL_PREP_CODEC(PromotionVote)
CORVANTHEL_PREP_CODEC(PromotionEvidence)

#undef CORVANTHEL_PREP_RECORD
#undef CORVANTHEL_PREP_CODEC
#undef CORVANTHEL_PREP_TABLE

// ---- records -----------------------------------------------------------------------

const json::Record<PreparationAuthorization>& authorization_record() {
    // Built once on first use and then shared by reference; C++ makes the initialisation of a
    // function-local static thread-safe. Reading and writing go through this one table, so the
    // field names cannot drift apart.
    static const auto record = [] {
        using R = PreparationAuthorization;
        json::Record<R> r("PreparationAuthorization", prep_strict());
        r.field("authorizationId", &R::authorization_id)
            .field("authorityRealmId", &R::authority_realm_id)
            .field("candidateMemberId", &R::candidate_member_id)
            .field("committedClosure", &R::committed_closure)
            .field("committedLogPosition", &R::committed_log_position)
            .field("committedOperationDigest", &R::committed_operation_digest)
            .field("configurationDigest", &R::configuration_digest)
            .field("contract", &R::contract)
            .field("currentTerm", &R::current_term)
            .field("currentWriterFenceDigest", &R::current_writer_fence_digest)
            .field("currentWriterMemberId", &R::current_writer_member_id)
            .field("expiresAt", &R::expires_at)
            .field("issuedAt", &R::issued_at)
            .field("nonce", &R::nonce)
            .field("ownerPrincipalId", &R::owner_principal_id)
            .field("proposedTerm", &R::proposed_term)
            .field("purpose", &R::purpose)
            .field("recoveryAuthorityId", &R::recovery_authority_id)
            .field("recoveryKeyRef", &R::recovery_key_ref)
            .field("signature", &R::signature);
        return r;
    }();
    return record;
}

json::DecodeResult decode_json(const json::Value& value, PreparationAuthorization& out) {
    return authorization_record().read_into(value, out);
}

json::OrderedValue encode_json(const PreparationAuthorization& value) {
    return authorization_record().write(value);
}

// Converts the ordered form, which the record writer produces, into the general JSON value.
json::Value approval_value(const PreparationApproval& approval) {
    return json::to_value(encode_json(approval));
}

// Reads back what write_retained produced. The table is strict, so removing or renaming one of its
// fields makes entries stored under the former name unreadable, and load_retained then refuses
// them.
std::expected<RetainedPreparationApproval, json::JsonError>
read_retained_text(std::string_view text) {
    return RetainedPreparationApproval_record().read_text(text);
}

std::expected<std::string, json::JsonError>
write_retained(const RetainedPreparationApproval& retained) {
    return json::write_compact(encode_json(retained));
}

// Written by hand, member by member, because a review only goes outward. The handle and
// confirmation in it are the values that approve_and_retain later expects back unchanged.
json::OrderedValue write_review(const RecoveryPromotionPreparationReview& review) {
    json::OrderedValue out = json::OrderedValue::object();
    out["handle"] = review.handle;
    out["currentWriter"] = review.current_writer;
    out["proposedWriter"] = review.proposed_writer;
    out["currentTerm"] = review.current_term;
    out["proposedTerm"] = review.proposed_term;
    out["committedLogPosition"] = review.committed_log_position;
    out["committedCheckpoint"] = review.committed_checkpoint;
    out["committedObjectCount"] = review.committed_object_count;
    out["committedByteCount"] = review.committed_byte_count;
    out["expiresAt"] = review.expires_at;
    out["warning"] = review.warning;
    out["secondApprovalRequired"] = review.second_approval_required;
    out["confirmation"] = review.confirmation;
    return out;
}

std::expected<PromotionEvidence, json::JsonError>
read_promotion_evidence(const json::Value& value) {
    return PromotionEvidence_record().read(value);
}

// Together with read_promotion_evidence this forms the round trip on which parse_result bases the
// evidence digest: decode first, then encode the decoded record.
json::OrderedValue write_promotion_evidence(const PromotionEvidence& evidence) {
    return encode_json(evidence);
}

// ---- checks ------------------------------------------------------------------------

bool authorization_valid(const PreparationAuthorization& a,
                         const RecoveryPromotionExpectation& expected, std::int64_t now) {
    // The signature inside the authorization has to be empty. The host's signature travels apart
    // from it, in PreparationApproval, so that signing does not alter the text being signed.
    if (a.contract != authorization_domain || !a.signature.empty() ||
        a.purpose != authorization_purpose) {
        return false;
    }
    // Realm, owner, device authority and key must be the ones the caller expected. The expected
    // actor registration has no counterpart in the authorization, so parse compares it with the
    // intent instead.
    if (a.authority_realm_id != expected.authority_realm_id ||
        a.owner_principal_id != expected.owner_principal_id ||
        a.recovery_authority_id != expected.recovery_authority_id ||
        a.recovery_key_ref != expected.recovery_key_ref) {
        return false;
    }
    // Equality with the expectation does not prove that an id is well formed, so the four ids
    // compared above are tested again here along with the writer, candidate, authorization id and
    // nonce. Pointers avoid copying the strings.
    for (const std::string* id : {&a.authorization_id, &a.authority_realm_id, &a.owner_principal_id,
                                  &a.recovery_authority_id, &a.recovery_key_ref,
                                  &a.current_writer_member_id, &a.candidate_member_id, &a.nonce}) {
        if (!rp::recovery_identifier(*id)) {
            return false;
        }
    }
    // A promotion must name a different member; the current writer cannot be its own replacement.
    if (a.candidate_member_id == a.current_writer_member_id) {
        return false;
    }
    if (!rp::hash_ref(a.configuration_digest) || !rp::hash_ref(a.current_writer_fence_digest) ||
        !rp::hash_ref(a.committed_operation_digest) || !rp::valid_closure(a.committed_closure)) {
        return false;
    }
    // Terms must satisfy 0 < current < proposed < term_bound. Gaps are allowed: current 7 with
    // proposed 9 passes, while 7 with 7 or 0 with 1 is refused. Log position 0 is valid, a
    // negative one is not.
    if (a.current_term <= 0 || a.proposed_term <= a.current_term ||
        a.proposed_term >= rp::term_bound || a.committed_log_position < 0) {
        return false;
    }
    const std::int64_t issued = a.issued_at;
    const std::int64_t expires = a.expires_at;
    // The issue time may lie ahead of now by at most the allowed clock lead, but expiry gets no
    // such tolerance. With now = 1000, an expiry of 1000 counts as expired and 1001 is still live.
    // The lifetime may equal largest_lifetime but not exceed it.
    return issued <= now + rp::allowed_clock_lead && expires > now && expires > issued &&
           expires - issued <= rp::largest_lifetime && expires < rp::term_bound;
}

// Produces the exact text the host signs: the domain, a newline, then the canonical authorization
// without its signature member. The domain in front keeps a signature made for this purpose from
// fitting a text of another kind.
std::expected<std::string, DesktopCoreError>
signing_message(const PreparationAuthorization& authorization) {
    auto text = prep_canonical_authorization(authorization, false);
    if (!text) {
        return prep_refused();
    }
    return std::string(authorization_domain) + "\n" + *text;
}

// Hashes the same canonical text that signing_message uses, under the same domain. The approval
// carries this digest to name the authorization it belongs to.
std::expected<std::string, DesktopCoreError>
authorization_digest(const PreparationAuthorization& authorization) {
    auto text = prep_canonical_authorization(authorization, false);
    if (!text) {
        return prep_refused();
    }
    return rp::digest_ref(authorization_domain, *text);
}

// Storing and loading must both derive the account name here, or a retained approval will not be
// found again. The name depends on the app instance alone, so a later approval by the same
// instance uses the same account.
std::string retention_account(const DesktopLinkedSession& session) {
    return std::string(retained_account_prefix) + session.app_instance_id;
}

// ---- the intent ----------------------------------------------------------------------

std::expected<PreparedRecoveryPromotionPreparation, DesktopCoreError>
PreparedRecoveryPromotionPreparation::parse(std::string_view text,
                                            const RecoveryPromotionExpectation& expected,
                                            std::int64_t now) {
    // The size limit is tested before parsing, so an oversized response costs no decoding work.
    if (text.empty() || text.size() > rp::largest_response) {
        return prep_refused();
    }
    auto response = PrepResponse_record().read_text(text);
    if (!response) {
        return prep_refused();
    }
    // Both references point into response, which must outlive them. Whatever is returned has to be
    // copied out of it.
    const PrepSigningIntent& intent = response->intent;
    const PreparationAuthorization& a = intent.authorization;
    auto with_signature = prep_canonical_authorization(a, true);
    // The namespace is spelled out because, inside this member function, the class members
    // signing_message and authorization_digest hide the free functions of the same names.
    auto message = recovery_promotion_preparation::signing_message(a);
    auto digest = recovery_promotion_preparation::authorization_digest(a);
    const auto created = rp::rfc3339_seconds(intent.created_at);
    const auto expires = rp::rfc3339_seconds(intent.expires_at);
    // One test covers all five values, and the dereferences further down rely on it.
    if (!with_signature || !message || !digest || !created || !expires) {
        return prep_refused();
    }
    // This hash covers the canonical text with its signature member still in place, so it differs
    // from the authorization digest, which leaves that member out. The comparison below is exact,
    // so the hub must send lower-case hex without a prefix.
    const std::string payload_hash = encoding::hex_encode_lower(crypto::sha256(*with_signature));
    if (response->contract != response_contract || intent.contract != rp::intent_contract) {
        return prep_refused();
    }
    // The id also names the approval's path: one that URL joining would fold
    // onto another hub path is refused before anything is shown.
    if (!rp::recovery_identifier(intent.intent_id) ||
        !rp::intent_approval_path(intent.intent_id, "authorize-takeover-preparation") ||
        !rp::recovery_identifier(intent.actor_hub_id)) {
        return prep_refused();
    }
    // The registration is compared nowhere else in parse, as the authorization itself does not
    // hold it.
    if (intent.actor_registration_ref != expected.actor_registration_id ||
        intent.requested_key_ref != expected.recovery_key_ref) {
        return prep_refused();
    }
    // The intent must be addressed to the same hub that it names as its issuer, and its payload
    // hash must match the authorization it carries. This fixes the nested authorization to the
    // outer intent.
    if (intent.requested_key_class != requested_key_class ||
        intent.operation_kind != intent_operation_kind || intent.audience.kind != "actor_hub" ||
        intent.audience.id != intent.actor_hub_id || intent.payload_hash.algorithm != "sha256" ||
        intent.payload_hash.value != payload_hash) {
        return prep_refused();
    }
    // The texts a person may be shown are compared in full, so the intent cannot describe one
    // candidate or term while its authorization holds another. An intent that does not demand
    // interactive approval is refused.
    if (intent.human_summary.title != summary_title ||
        intent.human_summary.effect != prep_effect_text(a) || intent.human_summary.risk != "high" ||
        !intent.requires_interactive_approval) {
        return prep_refused();
    }
    // The intent gives its times as text and the authorization as numbers. After conversion they
    // must be equal, with no tolerance for clock differences.
    if (intent.nonce != a.nonce || *created != a.issued_at || *expires != a.expires_at) {
        return prep_refused();
    }
    // Checks the form of the attestation: the algorithm name, the key id and the encoding of the
    // signature.
    if (intent.actor_attestation.algorithm != "Ed25519" ||
        !rp::recovery_identifier(intent.actor_attestation.key_id) ||
        !rp::canonical_ed25519_signature_form(intent.actor_attestation.signature)) {
        return prep_refused();
    }
    // Compares the hub's digest and message with the ones computed above. From here on the local
    // values are used.
    if (response->authorization_digest != *digest ||
        response->signing_message.size() > rp::largest_signing_message ||
        response->signing_message != *message) {
        return prep_refused();
    }
    // The review and the clock come last. The steps before have tied the outer copies to the
    // authorization, so judging its ids, terms and lifetime covers the intent as well.
    if (!prep_review_matches(response->review, a) || !authorization_valid(a, expected, now)) {
        return prep_refused();
    }

    // The review is filled from the checked authorization and fixed texts, not from the hub's
    // review record. Its handle hashes the intent id together with the message, so the same
    // authorization under another intent id gets a different handle.
    PreparedRecoveryPromotionPreparation prepared;
    prepared.review = RecoveryPromotionPreparationReview{
        .handle = rp::digest_ref(review_domain, intent.intent_id + "\n" + *message),
        .current_writer = a.current_writer_member_id,
        .proposed_writer = a.candidate_member_id,
        .current_term = a.current_term,
        .proposed_term = a.proposed_term,
        .committed_log_position = a.committed_log_position,
        .committed_checkpoint = a.committed_closure.checkpoint,
        .committed_object_count = a.committed_closure.object_count,
        .committed_byte_count = a.committed_closure.byte_count,
        .expires_at = a.expires_at,
        .warning = std::string(warning_text),
        .second_approval_required = true,
        .confirmation = std::string(confirmation_prefix) + a.candidate_member_id,
    };
    // A copy, since a refers into response, which ends with this function.
    prepared.authorization = a;
    prepared.authorization_digest = std::move(*digest);
    // Moved only now because the handle above was still computed from this text.
    prepared.signing_message = std::move(*message);
    prepared.intent_id = intent.intent_id;
    return prepared;
}

// Signs the reviewed message and stores the result, in that order and after all checks. The
// approval is not returned: success means the store call succeeded, and load_retained is the way
// to get it back. If storing fails after signing, the caller receives the store's error.
std::expected<void, DesktopCoreError> PreparedRecoveryPromotionPreparation::approve_and_retain(
    std::string_view handle, std::string_view confirmation, const RecoveryHostSigner& signer,
    const RecoveryPromotionExpectation& expected, const DesktopLinkedSession& session,
    const VerifiedApplicationIdentity& identity, std::int64_t now,
    const CredentialStore& store) const {
    if (auto bound = session.validate_identity_binding(identity); !bound) {
        return std::unexpected(bound.error());
    }
    // Handle and confirmation must come back exactly as the review showed them. For candidate m2
    // the confirmation is the fixed prefix followed by m2, with no trimming or change of case.
    // Expiry is tested again because time may have passed since parse; at exactly expires_at the
    // approval is too late.
    if (!prep_session_matches_expectation(expected, session) ||
        signer.key_ref() != expected.recovery_key_ref || handle != review.handle ||
        confirmation != review.confirmation || now >= authorization.expires_at) {
        return prep_refused();
    }
    // The signer receives the message that parse computed and kept. Its own error is returned as
    // it is, so a caller can tell a signing failure from refused content.
    auto der =
        signer.sign_preparation_authorization(authorization.authorization_id, signing_message);
    if (!der) {
        return std::unexpected(der.error());
    }
    // The signer's DER bytes become base64 text here, the form in which load_retained later checks
    // them.
    const PreparationApproval approval{
        .contract = std::string(approval_contract),
        .intent_id = intent_id,
        .authorization_digest = authorization_digest,
        .signature = encoding::base64_encode(*der),
    };
    return retain_approval(approval, authorization, expected, session, identity, store);
}

// ---- binding and retention -------------------------------------------------------------

std::expected<void, DesktopCoreError> validate_client_binding(
    const ActorBrokerClient& client, const RecoveryPromotionExpectation& expected,
    const DesktopLinkedSession& session, const VerifiedApplicationIdentity& identity) {
    if (auto bound = session.validate_identity_binding(identity); !bound) {
        return std::unexpected(bound.error());
    }
    // Parsing the session's address first allows the comparison below to use normalised text, so
    // two spellings that parse to the same href are treated as equal.
    auto base = Url::parse(session.actor_base_url);
    if (!base || !prep_session_matches_expectation(expected, session)) {
        return prep_refused();
    }
    // Account and registration values are compared with the session, whereas platform, application
    // id and signer identity come from the verified identity. A client created for an older
    // account space revision is refused even when its ids still match.
    const ActorAppContext& context = client.context();
    if (context.principal_id != session.principal_id ||
        context.account_space_id != session.account_space_id ||
        context.account_space_revision != session.account_space_revision ||
        context.actor_registration_id != session.actor_registration_id ||
        context.app_instance_id != session.app_instance_id ||
        context.platform != identity.platform ||
        context.application_id != identity.application_id ||
        context.signer_identity != identity.signer_identity) {
        return prep_refused();
    }
    if (client.base_url().href() != base->href()) {
        return prep_refused();
    }
    return {};
}

// Stores the approval together with everything needed to judge it later: the expectation, the
// session's ids and address, and the full authorization. Without the authorization load_retained
// could not recompute the digest.
std::expected<void, DesktopCoreError>
retain_approval(const PreparationApproval& approval, const PreparationAuthorization& authorization,
                const RecoveryPromotionExpectation& expected, const DesktopLinkedSession& session,
                const VerifiedApplicationIdentity& identity, const CredentialStore& store) {
    if (auto bound = session.validate_identity_binding(identity); !bound) {
        return std::unexpected(bound.error());
    }
    // The base address is stored as the session spells it. load_retained compares this text
    // directly, so a different spelling of the same address later counts as a mismatch.
    const RetainedPreparationApproval retained{
        .contract = std::string(retained_contract),
        .approval = approval,
        .expected = expected,
        .principal_id = session.principal_id,
        .actor_registration_id = session.actor_registration_id,
        .actor_base_url = session.actor_base_url,
        .application_id = session.application_id,
        .app_instance_id = session.app_instance_id,
        .authorization = authorization,
    };
    auto text = write_retained(retained);
    if (!text) {
        return prep_refused();
    }
    return rp::keep_retained_entry(session, store, retention_account(session), *text);
}

// Restores a signed approval so that it can be sent again without asking the person or the signer
// a second time. A stored entry is checked afresh against the current session, expectation and
// clock, because each may have changed since it was written.
std::expected<PreparationRetry, DesktopCoreError>
load_retained(const RecoveryPromotionExpectation& expected, const DesktopLinkedSession& session,
              const VerifiedApplicationIdentity& identity, std::int64_t now,
              const CredentialStore& store) {
    auto entry = rp::read_retained_entry(session, identity, store, retention_account(session));
    if (!entry) {
        return std::unexpected(entry.error());
    }
    auto retained = read_retained_text(entry->view());
    if (!retained) {
        return prep_refused();
    }
    // A mutable reference, so that the checked fields can be moved into the returned retry at the
    // end.
    auto& r = *retained;
    // The whole expectation must be equal, not only its owner and registration. An entry kept for
    // another key, realm or device is therefore refused before its approval is looked at.
    if (r.contract != retained_contract || r.expected != expected ||
        r.principal_id != session.principal_id ||
        r.actor_registration_id != session.actor_registration_id ||
        r.actor_base_url != session.actor_base_url || r.application_id != session.application_id ||
        r.app_instance_id != session.app_instance_id) {
        return prep_refused();
    }
    if (r.approval.contract != approval_contract ||
        !rp::recovery_identifier(r.approval.intent_id)) {
        return prep_refused();
    }
    // Recomputed from the stored authorization instead of trusting the stored digest. If either
    // the authorization or the approval was altered alone, the comparison below fails.
    auto digest = authorization_digest(r.authorization);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    // The same validity test as in parse, run with the current time: an approval that was retained
    // in time is refused once its authorization has expired.
    if (*digest != r.approval.authorization_digest ||
        !rp::canonical_der_signature(r.approval.signature) ||
        !authorization_valid(r.authorization, expected, now)) {
        return prep_refused();
    }
    // Fields are moved only after the last check. The record's own contract string is left behind,
    // since it describes the stored format.
    return PreparationRetry{
        .approval = std::move(r.approval),
        .expected = std::move(r.expected),
        .principal_id = std::move(r.principal_id),
        .actor_registration_id = std::move(r.actor_registration_id),
        .actor_base_url = std::move(r.actor_base_url),
        .application_id = std::move(r.application_id),
        .app_instance_id = std::move(r.app_instance_id),
        .authorization = std::move(r.authorization),
    };
}

// Checks a client against a retry without needing a session. The first two comparisons test that
// the retry agrees with its own expectation; the others tie it to the client's context.
std::expected<void, DesktopCoreError> validate_retry_client_binding(const ActorBrokerClient& client,
                                                                    const PreparationRetry& retry) {
    const ActorAppContext& context = client.context();
    if (retry.expected.owner_principal_id != retry.principal_id ||
        retry.expected.actor_registration_id != retry.actor_registration_id ||
        retry.application_id != context.application_id ||
        retry.app_instance_id != context.app_instance_id ||
        retry.principal_id != context.principal_id ||
        retry.actor_registration_id != context.actor_registration_id) {
        return prep_refused();
    }
    // Compared in parsed form, as in validate_client_binding, so that spelling differences which
    // parsing removes do not matter.
    auto base = Url::parse(retry.actor_base_url);
    if (!base || base->href() != client.base_url().href()) {
        return prep_refused();
    }
    return {};
}

// ---- the result ------------------------------------------------------------------------

std::expected<void, DesktopCoreError> validate_promotion(const PromotionEvidence& evidence,
                                                         const PreparationAuthorization& a,
                                                         std::int64_t now) {
    // The evidence must answer the very question that was authorised: same realm, owner,
    // configuration, candidate, term and committed state. A single differing field refuses all of
    // it.
    if (evidence.contract != evidence_domain ||
        evidence.authority_realm_id != a.authority_realm_id ||
        evidence.owner_principal_id != a.owner_principal_id ||
        evidence.configuration_digest != a.configuration_digest ||
        evidence.candidate_member_id != a.candidate_member_id ||
        evidence.proposed_term != a.proposed_term ||
        evidence.committed_log_position != a.committed_log_position ||
        evidence.committed_operation_digest != a.committed_operation_digest ||
        evidence.committed_closure != a.committed_closure) {
        return prep_refused();
    }
    const std::int64_t issued = evidence.issued_at;
    const std::int64_t expires = evidence.expires_at;
    // The evidence's lifetime must lie within that of the authorization. For an authorization from
    // 1000 to 1600 and now = 1100, evidence from 1050 to 1600 passes. An expiry of 1601 outlives
    // the authorization, and one of 1100 has already been reached; both are refused.
    if (issued < a.issued_at || issued > now + rp::allowed_clock_lead || expires <= now ||
        expires <= issued || expires > a.expires_at) {
        return prep_refused();
    }
    // An empty list is refused, and the upper limit bounds the loop below before it starts.
    if (evidence.votes.empty() || evidence.votes.size() > largest_votes ||
        !rp::canonical_ed25519_signature_form(evidence.candidate_signature)) {
        return prep_refused();
    }
    // Remembers which members have voted. insert reports false for a repeated id, so votes from
    // m1, m2 and m1 again are refused at the third instead of counting one member twice.
    std::set<std::string, std::less<>> members;
    for (const PromotionVote& vote : evidence.votes) {
        if (vote.contract != vote_contract || !rp::recovery_identifier(vote.member_id) ||
            !members.insert(vote.member_id).second) {
            return prep_refused();
        }
        // Each vote repeats the values it was given for. Term and log position are compared with
        // the evidence, which was matched to the authorization above, so the effect is the same as
        // comparing with the authorization.
        if (vote.authority_realm_id != a.authority_realm_id ||
            vote.owner_principal_id != a.owner_principal_id ||
            vote.configuration_digest != a.configuration_digest ||
            vote.candidate_member_id != a.candidate_member_id ||
            vote.committed_operation_digest != a.committed_operation_digest ||
            vote.committed_closure != a.committed_closure ||
            vote.proposed_term != evidence.proposed_term ||
            vote.committed_log_position != evidence.committed_log_position) {
            return prep_refused();
        }
        // A vote may be dated from the authorization's issue time up to, but not including, its
        // expiry. With 1000 to 1600, the times 1000 and 1599 pass and 1600 does not.
        if (vote.issued_at < a.issued_at || vote.issued_at >= a.expires_at ||
            !rp::canonical_ed25519_signature_form(vote.signature)) {
            return prep_refused();
        }
    }
    return {};
}

// Checks the hub's answer to a retained approval. The raw evidence is returned only if its decoded
// form passes validate_promotion and its digest matches the one the hub states.
std::expected<RecoveryPromotionPreparationResult, DesktopCoreError>
parse_result(std::string_view text, const PreparationRetry& retry, std::int64_t now) {
    if (text.empty() || text.size() > rp::largest_response) {
        return prep_refused();
    }
    auto result = PrepResultWire_record().read_text(text);
    if (!result) {
        return prep_refused();
    }
    // Converted early so that unreadable text is refused at once; the range is tested at the end.
    const auto consumed = rp::rfc3339_seconds(result->consumed_at);
    if (!consumed) {
        return prep_refused();
    }
    // request and evidence_value point into result, so result must stay alive until the evidence
    // has been copied out.
    const json::Value& request = result->takeover_request;
    const auto* contract = json::member(request, "contract");
    const auto* evidence_value = json::member(request, "promotionEvidence");
    // Exactly two members, both found by name, means that no third one can slip through. This is
    // checked by hand because the request is raw JSON and has no record table of its own.
    if (!request.is_object() || request.size() != 2 || !contract || !contract->is_string() ||
        contract->get_ref<const std::string&>() != rp::takeover_request_contract ||
        !evidence_value || !evidence_value->is_object()) {
        return prep_refused();
    }
    auto evidence = read_promotion_evidence(*evidence_value);
    if (!evidence) {
        return prep_refused();
    }
    const PreparationAuthorization& a = retry.authorization;
    // Runs before the digest is computed, so the evidence has already been matched to the retained
    // authorization when it is hashed.
    if (auto valid = validate_promotion(*evidence, a, now); !valid) {
        return std::unexpected(valid.error());
    }
    // The digest is taken from the decoded record written out again, not from the received text.
    // Whitespace or member order in the response therefore cannot change it.
    auto canonical = rp::canonical_value(json::to_value(write_promotion_evidence(*evidence)));
    if (!canonical) {
        return std::unexpected(canonical.error());
    }
    const std::string digest = rp::digest_ref(evidence_domain, *canonical);
    // Connects the answer to this retry: the intent id must be the approved one and the
    // authorization id the retained one. Evidence that is valid in itself but belongs to another
    // intent is refused here.
    if (result->contract != result_contract || result->intent_id != retry.approval.intent_id ||
        result->state != result_state || result->authorization_id != a.authorization_id ||
        result->promotion_evidence_digest != digest) {
        return prep_refused();
    }
    // The approval cannot have been used before its authorization was issued, nor later than now
    // plus the allowed clock lead.
    if (*consumed < a.issued_at || *consumed > now + rp::allowed_clock_lead) {
        return prep_refused();
    }
    // The intent id is moved out of result, while the evidence is copied through a pointer to
    // const.
    return RecoveryPromotionPreparationResult{
        .intent_id = std::move(result->intent_id),
        .promotion_evidence = *evidence_value,
    };
}

// Callable only on an rvalue, so the caller has to write std::move and thereby show that the
// result is given up. The evidence is moved out, and the result should not be used for it
// afterwards.
recovery_promotion::NativeRecoveryPromotionEvidence
RecoveryPromotionPreparationResult::into_recovery_promotion_evidence() && {
    return recovery_promotion::NativeRecoveryPromotionEvidence(std::move(promotion_evidence));
}

} // namespace corvanthel::recovery_promotion_preparation
