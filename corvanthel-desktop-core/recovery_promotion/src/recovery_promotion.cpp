/*
 * Takes a failover takeover from the hub's answer to a signed approval held on this device, and
 * supplies the text, digest and form checks used along the way. Parsing rebuilds the signing
 * message from the authorization's own members, refuses an answer that differs, and derives the
 * review; approving signs that rebuilt message once handle and confirmation match. The approval is
 * then written to one credential store entry per app instance, which links the later steps:
 * loading turns it into a retry, the hub's result is validated against that retry, and clearing
 * deletes the entry.
 */
#include "corvanthel/recovery_promotion/recovery_promotion.hpp"

#include "retained_entry.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/host_presence/protected_host_signer.hpp"

namespace corvanthel::recovery_promotion {

namespace {

// The order n of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, 32> p256_group_order{
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// Walks the value recursively, so one bad number at any depth refuses the whole. {"a":[1,2.0]}
// fails although 2.0 is a whole number, because it is held as a float, and floats have no single
// text form both sides could be sure to hash alike. Strings, booleans, null and signed integers
// fall to the default and pass, as do empty containers.
bool promotion_numbers_canonical(const json::Value& value) {
    switch (value.type()) {
    case json::Value::value_t::number_float:
        return false;
    case json::Value::value_t::number_unsigned:
        // An unsigned value can reach 2^64 - 1, beyond the int64 members of the records.
        // 9223372036854775807 still passes and 9223372036854775808 does not.
        return value.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    case json::Value::value_t::array:
    case json::Value::value_t::object:
        // Iterating an object yields its member values, not its keys, so one call serves arrays
        // and objects alike.
        return std::all_of(value.begin(), value.end(), promotion_numbers_canonical);
    default:
        return true;
    }
}

// Comparing byte by byte gives numeric order only because both sides are big-endian and 32 bytes
// long; a shorter scalar would compare wrongly. The order itself is refused: a scalar equal to it
// except for a last byte of 0x50 instead of 0x51 passes, an equal one does not.
bool below_group_order(std::span<const std::uint8_t> scalar) {
    return std::lexicographical_compare(scalar.begin(), scalar.end(), p256_group_order.begin(),
                                        p256_group_order.end());
}

// Shared by all the records of this file. With unknown members refused, an addition by the hub or
// in a stored entry fails the read instead of vanishing unseen.
json::RecordOptions strict_object() {
    return {.unknown = json::UnknownMembers::Refuse, .forms = json::Forms::ObjectOnly};
}

// A function-local static is built on first use, once even under concurrent calls, and cannot be
// reached before it is initialised from another file's static. Reading and writing go through this
// one table, so their member names cannot drift apart.
const json::Record<RetainedRecoveryPromotionApproval>& retained_record() {
    static const auto record = [] {
        using R = RetainedRecoveryPromotionApproval;
        json::Record<R> r("RetainedRecoveryPromotionApproval", strict_object());
        // These names are stored on the device: renaming one, or adding one that is not optional,
        // makes entries already retained unreadable. expiresAt shows how to extend the record,
        // being optional and left out when empty, so entries without it still read.
        r.field("contract", &R::contract)
            .field("approval", &R::approval)
            .field("expected", &R::expected)
            .field("principalId", &R::principal_id)
            .field("actorRegistrationId", &R::actor_registration_id)
            .field("actorBaseUrl", &R::actor_base_url)
            .field("applicationId", &R::application_id)
            .field("appInstanceId", &R::app_instance_id)
            .field("authorizationId", &R::authorization_id)
            .field("failedWriterMemberId", &R::failed_writer_member_id)
            .field("writerMemberId", &R::writer_member_id)
            .field("term", &R::term)
            .field_optional("expiresAt", &R::expires_at)
            .left_out_when_empty();
        return r;
    }();
    return record;
}

// Settles shape and types only; RecoveryPromotionResult::validate compares the values.
const json::Record<RecoveryPromotionResult>& result_record() {
    static const auto record = [] {
        using R = RecoveryPromotionResult;
        json::Record<R> r("RecoveryPromotionResult", strict_object());
        r.field("contract", &R::contract)
            .field("intentId", &R::intent_id)
            .field("state", &R::state)
            .field("authorizationId", &R::authorization_id)
            .field("failedWriterMemberId", &R::failed_writer_member_id)
            .field("writerMemberId", &R::writer_member_id)
            .field("term", &R::term)
            .field("evidenceDigest", &R::evidence_digest)
            .field("consumedAt", &R::consumed_at);
        return r;
    }();
    return record;
}

// The hub's own review restates seven members of the authorization.
bool promotion_review_matches(const json::Value& review,
                              const RecoveryPromotionAuthorization& authorization) {
    // Must come first: at() throws for an absent member, and the lookups below rely on this check
    // having found all seven.
    if (!require_exact_keys(review,
                            {"candidateMemberId", "committedClosure", "committedLogPosition",
                             "currentTerm", "expiresAt", "failedWriterMemberId", "proposedTerm"})) {
        return false;
    }
    // The type is tested before get_ref, which throws when the value is not a string.
    const auto text_is = [&](const char* name, const std::string& expected) {
        const auto& v = review.at(name);
        return v.is_string() && v.get_ref<const std::string&>() == expected;
    };
    // A value that does not decode as an int64 counts as a mismatch rather than as an error of its
    // own.
    const auto integer_is = [&](const char* name, std::int64_t expected) {
        std::int64_t got = 0;
        return json::decode_json(review.at(name), got).has_value() && got == expected;
    };
    // The closure is encoded back to JSON and compared as a value, so the order in which the hub
    // wrote its members does not matter. One differing member refuses the review, which keeps what
    // the hub says it shows equal to what the authorization says.
    return text_is("failedWriterMemberId", authorization.failed_writer_member_id) &&
           text_is("candidateMemberId", authorization.candidate_member_id) &&
           integer_is("currentTerm", authorization.current_term) &&
           integer_is("proposedTerm", authorization.proposed_term) &&
           integer_is("committedLogPosition", authorization.committed_log_position) &&
           integer_is("expiresAt", authorization.expires_at) &&
           json::same_value(review.at("committedClosure"),
                            json::to_value(encode_json(authorization.committed_closure)));
}

// Judges the authorization by itself and against the clock; whether it belongs to the expected
// account is settled in parse. `now` is in seconds since 1970.
bool promotion_authorization_valid(const RecoveryPromotionAuthorization& a, std::int64_t now) {
    // The nonce and the closure's checkpoint are held to the same form as the member and authority
    // identifiers.
    for (const std::string* id :
         {&a.authorization_id, &a.authority_realm_id, &a.owner_principal_id,
          &a.recovery_authority_id, &a.recovery_key_ref, &a.failed_writer_member_id,
          &a.candidate_member_id, &a.nonce, &a.committed_closure.checkpoint}) {
        if (!recovery_identifier(*id)) {
            return false;
        }
    }
    for (const std::string* digest :
         {&a.committed_closure.digest, &a.configuration_digest, &a.current_writer_fence_digest,
          &a.committed_operation_digest, &a.promotion_evidence_digest}) {
        if (!hash_ref(*digest)) {
            return false;
        }
    }
    // The test for the largest int64 has to stand before the addition, since signed overflow is
    // undefined; || stops there. A current term of 4 needs a proposed term of exactly 5, and the
    // smallest pair is 1 and 2, which is why load_retained refuses a term below 2.
    if (a.current_term <= 0 || a.current_term == std::numeric_limits<std::int64_t>::max() ||
        a.proposed_term != a.current_term + 1) {
        return false;
    }
    // Position 0 is accepted. valid_closure looks at the checkpoint and digest again and adds the
    // bounds on the counts.
    if (a.committed_log_position < 0 || !valid_closure(a.committed_closure)) {
        return false;
    }
    const std::int64_t issued = a.issued_at;
    const std::int64_t expires = a.expires_at;
    // With now = 1000, issued 1005 and expires 1065 pass: the start leads by the allowed 5 seconds
    // and the window is exactly 60. Issued 1006 is refused, and so is expires 1000, because the
    // window must still be open. Both times must use the same unit as `now`.
    return issued <= now + allowed_clock_lead && expires > now && expires > issued &&
           expires - issued <= largest_lifetime && expires < term_bound;
}

// Fixes the account name for the three functions that read the entry, so they all look in the
// place retain_approval writes to.
std::expected<crypto::SecureBuffer, DesktopCoreError>
read_promotion_entry(const DesktopLinkedSession& session,
                     const VerifiedApplicationIdentity& identity, const CredentialStore& store) {
    return read_retained_entry(session, identity, store, retention_account(session));
}

// The entry's name holds only the app instance id. The other members are compared here so that an
// entry left by another principal, registration, hub address or application under that id is not
// taken for this session's.
bool session_members_match(const RetainedRecoveryPromotionApproval& retained,
                           const DesktopLinkedSession& session) {
    return retained.principal_id == session.principal_id &&
           retained.actor_registration_id == session.actor_registration_id &&
           retained.actor_base_url == session.actor_base_url &&
           retained.application_id == session.application_id &&
           retained.app_instance_id == session.app_instance_id;
}

} // namespace

DesktopCoreError contract_error() {
    return DesktopCoreError(DesktopCoreError::Kind::InvalidRuntimeContract);
}

// Numbers are checked before any text is produced, and a failure to write becomes the same
// contract error. {"b":1,"a":2} gives {"a":2,"b":1}.
std::expected<std::string, DesktopCoreError> canonical_value(const json::Value& value) {
    if (!promotion_numbers_canonical(value)) {
        return std::unexpected(contract_error());
    }
    // A Value keeps object members in byte order already.
    auto text = json::write_compact(value);
    if (!text) {
        return std::unexpected(contract_error());
    }
    return std::move(*text);
}

// For the authorization this is the SHA-256 of exactly the message that parse builds, domain, line
// feed and canonical text. The line feed marks where the domain ends, so a domain must not contain
// one.
std::string digest_ref(std::string_view domain, std::string_view data) {
    crypto::Sha256 hash;
    hash.update(domain).update(std::string_view("\n")).update(data);
    return "sha256:" + encoding::hex_encode_lower(hash.finish());
}

// 71 is the 7 bytes of the prefix plus 64 digits. The length is tested first so that begin() + 7
// stays within the text. Upper-case hex is refused because digests are compared as text, where one
// value must have one spelling.
bool hash_ref(std::string_view text) {
    return text.size() == 71 && text.starts_with("sha256:") &&
           std::all_of(text.begin() + 7, text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<void, DesktopCoreError>
require_exact_keys(const json::Value& value, std::initializer_list<std::string_view> names) {
    // An equal count and the presence of each listed name together leave no room for an extra
    // member. This holds only while `names` has no repeats: {"a","a"} would accept an object with
    // the members a and x.
    if (!value.is_object() || value.size() != names.size()) {
        return std::unexpected(contract_error());
    }
    for (std::string_view name : names) {
        if (!value.contains(name)) {
            return std::unexpected(contract_error());
        }
    }
    return {};
}

bool canonical_der_signature(std::string_view text) {
    auto der = encoding::base64_decode(text);
    // Base64 texts that differ only in unused trailing bits, such as QQ== and QR==, can stand for
    // the same byte. Comparing with the re-encoded text leaves one accepted spelling for each
    // signature.
    if (!der || encoding::base64_encode(*der) != text) {
        return false;
    }
    // Strict DER, r and s in [1, 2^256), re-encoded to the same bytes.
    auto signature = crypto::p256_signature_from_der(*der);
    if (!signature) {
        return false;
    }
    // r is the first 32 bytes and s the last 32. The parser's upper bound is 2^256, so values from
    // the group order up to there are still to be refused here. An s in the upper half of the
    // range is accepted.
    const std::span<const std::uint8_t> bytes(*signature);
    return below_group_order(bytes.first(32)) && below_group_order(bytes.last(32));
}

bool canonical_ed25519_signature_form(std::string_view text) {
    auto bytes = encoding::base64_decode(text);
    // 64 bytes make 88 characters including two padding signs. The length is checked after
    // decoding, so it counts bytes and not characters.
    return bytes && bytes->size() == 64 && encoding::base64_encode(*bytes) == text;
}

// Spelled-out ASCII ranges keep the answer independent of the locale, which isalnum would not. No
// slash, space or line feed can pass, and other code here leans on that when it joins an
// identifier into a path or a hashed text.
bool recovery_identifier(std::string_view text) {
    return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == ':' || c == '_';
    });
}

std::int64_t unix_seconds(rfc3339::Instant instant) {
    // floor rounds toward the past on both sides of 1970: half a second before it gives -1, where
    // duration_cast would give 0.
    return static_cast<std::int64_t>(
        std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count());
}

std::optional<std::int64_t> rfc3339_seconds(std::string_view text) {
    auto parsed = rfc3339::parse(text);
    if (!parsed) {
        return std::nullopt;
    }
    return unix_seconds(parsed->instant);
}

std::optional<std::string> intent_approval_path(std::string_view intent_id,
                                                std::string_view action) {
    std::string path =
        std::string(signing_intents_path) + std::string(intent_id) + "/" + std::string(action);
    // The identifier form keeps a slash out of the id, and the path check then judges the joined
    // result, which is where a dot segment shows. The action gets no form check of its own, so
    // callers pass a fixed word, as parse does with authorize-takeover.
    if (!recovery_identifier(intent_id) || !valid_gateway_request_path(path)) {
        return std::nullopt;
    }
    return path;
}

// ---- the expectation -------------------------------------------------------------

const json::Record<RecoveryPromotionExpectation>& expectation_record() {
    static const auto record = [] {
        using R = RecoveryPromotionExpectation;
        // All five members are required, so an expectation that lacks one fails to read and cannot
        // match by omission.
        json::Record<R> r("RecoveryPromotionExpectation", strict_object());
        r.field("authorityRealmId", &R::authority_realm_id)
            .field("ownerPrincipalId", &R::owner_principal_id)
            .field("actorRegistrationId", &R::actor_registration_id)
            .field("recoveryAuthorityId", &R::recovery_authority_id)
            .field("recoveryKeyRef", &R::recovery_key_ref);
        return r;
    }();
    return record;
}

// The decode_json and encode_json pair lets the expectation stand as a nested member of the
// retained record as well as on its own.
json::DecodeResult decode_json(const json::Value& value, RecoveryPromotionExpectation& out) {
    return expectation_record().read_into(value, out);
}

json::OrderedValue encode_json(const RecoveryPromotionExpectation& value) {
    return expectation_record().write(value);
}

std::expected<RecoveryPromotionExpectation, json::JsonError>
read_expectation_text(std::string_view text) {
    return expectation_record().read_text(text);
}

std::expected<std::string, json::JsonError>
write_expectation(const RecoveryPromotionExpectation& value) {
    // Written in the record's order, not passed through canonical_value, so this text is for
    // storing and reading back and not for hashing.
    return json::write_compact(encode_json(value));
}

// ---- the signer ------------------------------------------------------------------

std::string ProtectedRecoveryHostSigner::key_ref() const {
    // signer_ is a reference, so the wrapped host signer must outlive this adapter.
    return signer_.key_ref();
}

std::expected<std::vector<std::uint8_t>, DesktopCoreError>
ProtectedRecoveryHostSigner::sign_preparation_authorization(std::string_view authorization_id,
                                                            std::string_view message) const {
    // The preparation call is keyed by the authorization id, the promotion call below by the
    // intent id. Both are string views, so the compiler would not notice a swap.
    return signer_.sign_recovery_promotion_preparation_authorization(authorization_id, message);
}

std::expected<std::vector<std::uint8_t>, DesktopCoreError>
ProtectedRecoveryHostSigner::sign_promotion_authorization(std::string_view intent_id,
                                                          std::string_view message) const {
    return signer_.sign_recovery_promotion_authorization(intent_id, message);
}

// ---- records ---------------------------------------------------------------------

const json::Record<DataClosure>& data_closure_record() {
    static const auto record = [] {
        json::Record<DataClosure> r("DataClosure", strict_object());
        r.field("checkpoint", &DataClosure::checkpoint)
            .field("digest", &DataClosure::digest)
            .field("objectCount", &DataClosure::object_count)
            .field("byteCount", &DataClosure::byte_count);
        return r;
    }();
    return record;
}

json::DecodeResult decode_json(const json::Value& value, DataClosure& out) {
    return data_closure_record().read_into(value, out);
}

json::OrderedValue encode_json(const DataClosure& value) {
    return data_closure_record().write(value);
}

// Both limits are inclusive and zero is allowed: a closure of 0 objects and 0 bytes passes, one of
// 1,000,000,001 objects does not.
bool valid_closure(const DataClosure& closure) {
    return recovery_identifier(closure.checkpoint) && hash_ref(closure.digest) &&
           closure.object_count >= 0 && closure.object_count <= largest_object_count &&
           closure.byte_count >= 0 && closure.byte_count <= largest_byte_count;
}

// Defines what is signed: parse writes the authorization through this table to build the message.
// Adding, removing or renaming a field changes that text and its digest, and the hub's own would
// no longer match. There is no signature field, so parse has to remove that member before reading.
const json::Record<RecoveryPromotionAuthorization>& authorization_record() {
    static const auto record = [] {
        using R = RecoveryPromotionAuthorization;
        json::Record<R> r("RecoveryPromotionAuthorization", strict_object());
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
            .field("expiresAt", &R::expires_at)
            .field("failedWriterMemberId", &R::failed_writer_member_id)
            .field("issuedAt", &R::issued_at)
            .field("nonce", &R::nonce)
            .field("ownerPrincipalId", &R::owner_principal_id)
            .field("promotionEvidenceDigest", &R::promotion_evidence_digest)
            .field("proposedTerm", &R::proposed_term)
            .field("purpose", &R::purpose)
            .field("recoveryAuthorityId", &R::recovery_authority_id)
            .field("recoveryKeyRef", &R::recovery_key_ref);
        return r;
    }();
    return record;
}

// Serves both the retained entry and the request body, so an approval is sent with the same
// members it was stored with.
const json::Record<RecoveryPromotionApproval>& approval_record() {
    static const auto record = [] {
        using R = RecoveryPromotionApproval;
        json::Record<R> r("RecoveryPromotionApproval", strict_object());
        r.field("contract", &R::contract)
            .field("intentId", &R::intent_id)
            .field("authorizationDigest", &R::authorization_digest)
            .field("signature", &R::signature);
        return r;
    }();
    return record;
}

json::DecodeResult decode_json(const json::Value& value, RecoveryPromotionApproval& out) {
    return approval_record().read_into(value, out);
}

json::OrderedValue encode_json(const RecoveryPromotionApproval& value) {
    return approval_record().write(value);
}

json::Value approval_value(const RecoveryPromotionApproval& approval) {
    // Turns the ordered form into a plain Value, the type a request body is made of.
    return json::to_value(approval_record().write(approval));
}

// Checks shape only. The contract, session members and forms are left to the callers, which differ
// in how much they demand.
std::expected<RetainedRecoveryPromotionApproval, json::JsonError>
read_retained_text(std::string_view text) {
    return retained_record().read_text(text);
}

std::expected<std::string, json::JsonError>
write_retained(const RetainedRecoveryPromotionApproval& retained) {
    return json::write_compact(retained_record().write(retained));
}

// The member names are those of the local review and differ from the hub's: failedWriter here,
// failedWriterMemberId there. An OrderedValue keeps the members in the order they are assigned
// below.
json::OrderedValue write_review(const RecoveryPromotionReview& review) {
    json::OrderedValue out = json::OrderedValue::object();
    out["handle"] = review.handle;
    out["failedWriter"] = review.failed_writer;
    out["replacementWriter"] = review.replacement_writer;
    out["currentTerm"] = review.current_term;
    out["proposedTerm"] = review.proposed_term;
    out["committedLogPosition"] = review.committed_log_position;
    out["committedCheckpoint"] = review.committed_checkpoint;
    out["committedObjectCount"] = review.committed_object_count;
    out["committedByteCount"] = review.committed_byte_count;
    out["expiresAt"] = review.expires_at;
    out["confirmation"] = review.confirmation;
    return out;
}

// A result that reads is not yet accepted; call validate with the retry that was sent before
// acting on it.
std::expected<RecoveryPromotionResult, json::JsonError> read_result(const json::Value& value) {
    return result_record().read(value);
}

std::expected<void, DesktopCoreError>
RecoveryPromotionResult::validate(const RecoveryPromotionRetry& retry) const {
    // The time is only parsed, not compared with the clock or the authorization's window. Likewise
    // the evidence digest is checked for form alone, since the retry holds no digest to compare it
    // with.
    const bool consumed_ok = rfc3339::parse(consumed_at).has_value();
    if (contract != result_contract || intent_id != retry.approval.intent_id ||
        state != result_state || authorization_id != retry.authorization_id ||
        failed_writer_member_id != retry.failed_writer_member_id ||
        writer_member_id != retry.writer_member_id || term != retry.term ||
        !hash_ref(evidence_digest) || !consumed_ok) {
        return std::unexpected(contract_error());
    }
    return {};
}

json::Value NativeRecoveryPromotionEvidence::request_body() const {
    json::Value body = json::Value::object();
    body["contract"] = takeover_request_contract;
    // Copies the evidence, so the body can be built again if the request has to be repeated.
    body["promotionEvidence"] = evidence_;
    return body;
}

std::string NativeRecoveryPromotionEvidence::authority_realm_id() const {
    // A missing member and one of another type are treated alike, so no exception leaves this
    // accessor.
    const auto* v = json::member(evidence_, "authorityRealmId");
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string NativeRecoveryPromotionEvidence::owner_principal_id() const {
    const auto* v = json::member(evidence_, "ownerPrincipalId");
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// ---- the takeover intent -----------------------------------------------------------

std::expected<PreparedRecoveryPromotion, DesktopCoreError>
PreparedRecoveryPromotion::parse(std::string_view text,
                                 const RecoveryPromotionExpectation& expected, std::int64_t now) {
    // Most refusals below give the same error without saying which check failed; look at the order
    // of the checks to trace one.
    const auto refused = [] { return std::unexpected(contract_error()); };
    // The bound is applied before parsing, so an oversized answer costs no parsing work. Exactly
    // 65,536 bytes still pass.
    if (text.empty() || text.size() > largest_response) {
        return refused();
    }
    // With duplicates allowed, one of two members of the same name would silently win, and the hub
    // and this code might not pick the same one.
    auto value = json::parse(text, {.duplicates = json::Duplicates::Refuse});
    if (!value) {
        return refused();
    }
    if (!require_exact_keys(
            *value, {"authorizationDigest", "contract", "intent", "review", "signingMessage"})) {
        return refused();
    }
    const json::Value& intent = value->at("intent");
    // Exact keys are demanded of the outer answer, the authorization, its closure and the review.
    // The intent and this member may hold more than is read here. A missing link in the chain
    // leaves `wire` null and is refused next.
    const auto* takeover = json::member(intent, "protectedFailoverTakeover");
    const auto* wire = takeover ? json::member(*takeover, "authorization") : nullptr;
    if (!wire || !require_exact_keys(*wire, {"authorizationId",
                                             "authorityRealmId",
                                             "candidateMemberId",
                                             "committedClosure",
                                             "committedLogPosition",
                                             "committedOperationDigest",
                                             "configurationDigest",
                                             "contract",
                                             "currentTerm",
                                             "currentWriterFenceDigest",
                                             "expiresAt",
                                             "failedWriterMemberId",
                                             "issuedAt",
                                             "nonce",
                                             "ownerPrincipalId",
                                             "promotionEvidenceDigest",
                                             "proposedTerm",
                                             "purpose",
                                             "recoveryAuthorityId",
                                             "recoveryKeyRef",
                                             "signature"})) {
        return refused();
    }
    if (!require_exact_keys(wire->at("committedClosure"),
                            {"byteCount", "checkpoint", "digest", "objectCount"})) {
        return refused();
    }
    // Gives nothing for an absent member and for one that is not a string, so the checks below
    // need no separate type tests.
    const auto text_member = [](const json::Value& object,
                                const char* name) -> std::optional<std::string> {
        const auto* v = json::member(object, name);
        if (!v || !v->is_string()) {
            return std::nullopt;
        }
        return v->get<std::string>();
    };
    const auto response_contract_text = text_member(*value, "contract");
    const auto signing_message = text_member(*value, "signingMessage");
    const auto digest = text_member(*value, "authorizationDigest");
    if (!response_contract_text || !signing_message || !digest || !intent.is_object() ||
        !value->at("review").is_object()) {
        return refused();
    }
    // Works on a copy because the signature member is about to be erased from it.
    json::Value unsigned_wire = *wire;
    // A reference into the copy, valid only until the erase below; do not use it after that.
    const auto& signature = unsigned_wire.at("signature");
    // The hub sends an unsigned authorization, so the member must be present and empty. Anything
    // else is refused and not merely dropped.
    if (!signature.is_string() || !signature.get_ref<const std::string&>().empty()) {
        return refused();
    }
    unsigned_wire.erase("signature");
    // The strict record has no signature field, so reading before the erase would fail on an
    // unknown member. This step also enforces the type of each remaining member.
    auto authorization = authorization_record().read(unsigned_wire);
    if (!authorization) {
        return refused();
    }
    // The text is rebuilt from the typed members and not taken from the hub's bytes, so what is
    // signed is exactly what was read and checked. to_value brings the members into the byte order
    // that the canonical form needs.
    auto canonical = canonical_value(json::to_value(authorization_record().write(*authorization)));
    if (!canonical) {
        return std::unexpected(canonical.error());
    }
    std::string message = std::string(authorization_domain) + "\n" + *canonical;
    const std::string built_digest = digest_ref(authorization_domain, *canonical);

    const auto intent_id = text_member(intent, "intentId");
    // The approval path is tried out now, so an id that could not be posted to is refused before
    // the user is asked to sign anything.
    if (!intent_id || *response_contract_text != response_contract ||
        !recovery_identifier(*intent_id) ||
        !intent_approval_path(*intent_id, "authorize-takeover")) {
        return refused();
    }
    // The hub's message and digest serve only for comparison; the locally built ones are kept. A
    // difference of a single byte means that both sides would not be talking about the same
    // authorization.
    if (signing_message->size() > largest_signing_message || *signing_message != message ||
        *digest != built_digest) {
        return refused();
    }
    const auto intent_contract_text = text_member(intent, "contract");
    const auto operation_kind = text_member(intent, "operationKind");
    const auto registration = text_member(intent, "actorRegistrationRef");
    const auto key_ref = text_member(intent, "requestedKeyRef");
    // An empty optional is unequal to every text, so a missing member is refused here without a
    // test of its own. This is also what makes dereferencing key_ref further down valid.
    if (intent_contract_text != intent_contract || operation_kind != intent_operation_kind ||
        registration != expected.actor_registration_id || key_ref != expected.recovery_key_ref) {
        return refused();
    }
    const auto& a = *authorization;
    // The authorization's contract is the signing domain itself, not the contract of the answer or
    // of the intent.
    if (!promotion_review_matches(value->at("review"), a) || a.contract != authorization_domain) {
        return refused();
    }
    // key_ref already equals the expected key, so this makes the intent, the authorization and the
    // expectation name one key. The signer's own key is compared later, in approve.
    if (a.purpose != authorization_purpose || a.authority_realm_id != expected.authority_realm_id ||
        a.owner_principal_id != expected.owner_principal_id ||
        a.recovery_authority_id != expected.recovery_authority_id ||
        a.recovery_key_ref != *key_ref) {
        return refused();
    }
    // Looks at the clock at the moment of parsing. The user may take a while over the review, so
    // approve tests the expiry again.
    if (!promotion_authorization_valid(a, now)) {
        return refused();
    }

    PreparedRecoveryPromotion prepared;
    prepared.intent_id = *intent_id;
    prepared.authorization_id = a.authorization_id;
    prepared.authorization_digest = built_digest;
    // The handle hashes the intent id and the whole message, so it changes when either does, and a
    // handle from an older review does not approve this one. An identifier has no line feed, so
    // the join can be split in one way only. For candidate member-b the confirmation is TAKE OVER
    // AS member-b.
    prepared.review = RecoveryPromotionReview{
        .handle = digest_ref(review_domain, *intent_id + "\n" + message),
        .failed_writer = a.failed_writer_member_id,
        .replacement_writer = a.candidate_member_id,
        .current_term = a.current_term,
        .proposed_term = a.proposed_term,
        .committed_log_position = a.committed_log_position,
        .committed_checkpoint = a.committed_closure.checkpoint,
        .committed_object_count = a.committed_closure.object_count,
        .committed_byte_count = a.committed_closure.byte_count,
        .expires_at = a.expires_at,
        .confirmation = std::string(confirmation_prefix) + a.candidate_member_id,
    };
    // Moved last because the handle above is computed from the message.
    prepared.signing_message = std::move(message);
    return prepared;
}

std::expected<RecoveryPromotionApproval, DesktopCoreError> PreparedRecoveryPromotion::approve(
    std::string_view handle, std::string_view confirmation, const RecoveryHostSigner& signer,
    const RecoveryPromotionExpectation& expected, std::int64_t now) const {
    // Handle and confirmation must match exactly, with no trimming or change of case. The second
    // at which the authorization expires already counts as too late. All of this precedes the
    // signer, so a refused attempt uses no signature.
    if (handle != review.handle || confirmation != review.confirmation ||
        signer.key_ref() != expected.recovery_key_ref || now >= review.expires_at) {
        return std::unexpected(contract_error());
    }
    // The signer's error is passed on unchanged, so a caller can tell a failed signature from a
    // refused check.
    auto der = signer.sign_promotion_authorization(intent_id, signing_message);
    if (!der) {
        return std::unexpected(der.error());
    }
    // The DER bytes are encoded as they come; load_retained checks their canonical form when the
    // entry is read back.
    return RecoveryPromotionApproval{
        .contract = std::string(approval_contract),
        .intent_id = intent_id,
        .authorization_digest = authorization_digest,
        .signature = encoding::base64_encode(*der),
    };
}

std::expected<void, DesktopCoreError> PreparedRecoveryPromotion::approve_and_retain(
    std::string_view handle, std::string_view confirmation, const RecoveryHostSigner& signer,
    const RecoveryPromotionExpectation& expected, const DesktopLinkedSession& session,
    const VerifiedApplicationIdentity& identity, std::int64_t now,
    const CredentialStore& store) const {
    // Has to run before the write, which would otherwise meet the expired entry and refuse the new
    // approval. It also runs before approve, so the old entry is gone even when the handle or
    // confirmation then turns out wrong.
    if (auto dropped = drop_expired_retained(session, identity, now, store); !dropped) {
        return std::unexpected(dropped.error());
    }
    auto approval = approve(handle, confirmation, signer, expected, now);
    if (!approval) {
        return std::unexpected(approval.error());
    }
    // Signing comes before storing: if the write fails, the error is returned and the signed
    // approval is discarded, so a caller has nothing to submit that was not retained.
    return retain_approval(*approval, authorization_id, review, expected, session, identity, store);
}

// ---- retention ---------------------------------------------------------------------

std::string retention_account(const DesktopLinkedSession& session) {
    // Only the app instance id varies, so an app instance has at most one pending takeover
    // approval. Changing how this name is built would orphan entries already stored.
    return std::string(retained_account_prefix) + session.app_instance_id;
}

std::expected<void, DesktopCoreError>
retain_approval(const RecoveryPromotionApproval& approval, std::string_view authorization_id,
                const RecoveryPromotionReview& review, const RecoveryPromotionExpectation& expected,
                const DesktopLinkedSession& session, const VerifiedApplicationIdentity& identity,
                const CredentialStore& store) {
    // Checked before the session's members are copied, so an entry is not written for a session
    // that belongs to another application identity.
    if (auto bound = session.validate_identity_binding(identity); !bound) {
        return std::unexpected(bound.error());
    }
    // Copies the session's members beside the expectation for session_members_match to compare
    // later. `term` is the proposed term, the one the hub's result must report, and the two
    // writers come from the review the user confirmed.
    RetainedRecoveryPromotionApproval retained{
        .contract = std::string(retained_contract),
        .approval = approval,
        .expected = expected,
        .principal_id = session.principal_id,
        .actor_registration_id = session.actor_registration_id,
        .actor_base_url = session.actor_base_url,
        .application_id = session.application_id,
        .app_instance_id = session.app_instance_id,
        .authorization_id = std::string(authorization_id),
        .failed_writer_member_id = review.failed_writer,
        .writer_member_id = review.replacement_writer,
        .term = review.proposed_term,
        .expires_at = review.expires_at,
    };
    auto text = write_retained(retained);
    if (!text) {
        return std::unexpected(contract_error());
    }
    // Another approval of the same intent may carry a different signature, because ECDSA
    // signatures can vary between runs. Its text then differs from the stored one and is refused,
    // so the first signed approval remains the one to send.
    return keep_retained_entry(session, store, retention_account(session), *text);
}

std::expected<RecoveryPromotionRetry, DesktopCoreError>
load_retained(const RecoveryPromotionExpectation& expected, const DesktopLinkedSession& session,
              const VerifiedApplicationIdentity& identity, const CredentialStore& store) {
    auto entry = read_promotion_entry(session, identity, store);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    // The view points into the entry's buffer, so the entry must stay alive while it is read.
    auto retained = read_retained_text(entry->view());
    if (!retained) {
        return std::unexpected(contract_error());
    }
    const auto& r = *retained;
    const auto& approval = r.approval;
    // The stored text is checked as strictly as a foreign one, down to the signature's form. The
    // least valid proposed term is 2, one above the least current term. Expiry is not among these
    // checks, as the function has no clock; drop_expired_retained looks at that.
    if (r.contract != retained_contract || r.expected != expected ||
        !session_members_match(r, session) || approval.contract != approval_contract ||
        !recovery_identifier(approval.intent_id) || !hash_ref(approval.authorization_digest) ||
        !canonical_der_signature(approval.signature) || !recovery_identifier(r.authorization_id) ||
        !recovery_identifier(r.failed_writer_member_id) ||
        !recovery_identifier(r.writer_member_id) || r.term < 2) {
        return std::unexpected(contract_error());
    }
    return RecoveryPromotionRetry{
        .approval = r.approval,
        .authorization_id = r.authorization_id,
        .failed_writer_member_id = r.failed_writer_member_id,
        .writer_member_id = r.writer_member_id,
        .term = r.term,
    };
}

std::expected<void, DesktopCoreError> clear_retained(std::string_view authorization_id,
                                                     const RecoveryPromotionExpectation& expected,
                                                     const DesktopLinkedSession& session,
                                                     const VerifiedApplicationIdentity& identity,
                                                     const CredentialStore& store) {
    // Loading applies every check first, so an entry that fails one is reported and left in place.
    // After a successful clear, a second call finds no entry and returns the load's error, not
    // success.
    auto retry = load_retained(expected, session, identity, store);
    if (!retry) {
        return std::unexpected(retry.error());
    }
    // Keeps a late result for an earlier authorization from deleting the approval that is pending
    // now.
    if (retry->authorization_id != authorization_id) {
        return std::unexpected(contract_error());
    }
    return store.remove(session.application_id, retention_account(session));
}

std::expected<bool, DesktopCoreError>
drop_expired_retained(const DesktopLinkedSession& session,
                      const VerifiedApplicationIdentity& identity, std::int64_t now,
                      const CredentialStore& store) {
    auto entry = read_promotion_entry(session, identity, store);
    if (!entry) {
        // This kind stands for an absent entry, the normal case before a first takeover. Other
        // errors go to the caller, since an entry might exist that could not be read.
        if (entry.error().kind() == DesktopCoreError::Kind::ActorAccountRequired) {
            return false;
        }
        return std::unexpected(entry.error());
    }
    auto retained = read_retained_text(entry->view());
    // An entry is removed only when it is known to be expired and this session's own; an
    // unreadable one, another contract, another session or no stored expiry all leave it in place.
    // The optional is tested before it is dereferenced. With an expiry of 1060 the entry stays at
    // 1059 and goes at 1060, the same second from which approve refuses to sign.
    if (!retained || retained->contract != retained_contract ||
        !session_members_match(*retained, session) || !retained->expires_at ||
        now < *retained->expires_at) {
        return false;
    }
    // A failed removal is an error and not false, so approve_and_retain stops before it signs.
    if (auto removed = store.remove(session.application_id, retention_account(session)); !removed) {
        return std::unexpected(removed.error());
    }
    return true;
}

// Serves a caller that has a session but no longer the expectation, for instance after a restart.
// The approval's forms are not checked here, so pass the returned expectation to load_retained
// before using the approval.
std::expected<RecoveryPromotionExpectation, DesktopCoreError>
retained_expectation(const DesktopLinkedSession& session,
                     const VerifiedApplicationIdentity& identity, const CredentialStore& store) {
    auto entry = read_promotion_entry(session, identity, store);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    auto retained = read_retained_text(entry->view());
    if (!retained || retained->contract != retained_contract ||
        !session_members_match(*retained, session)) {
        return std::unexpected(contract_error());
    }
    // The struct is local, so its expectation can be moved out and the rest of the entry is
    // dropped.
    return std::move(retained->expected);
}

} // namespace corvanthel::recovery_promotion
