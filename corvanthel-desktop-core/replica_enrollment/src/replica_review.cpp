/*
 * Decides whether a request to enroll a replica may be signed, and whether a signed approval of it
 * is valid. prepare_replica_enrollment checks a request, its proposal and its signing intent
 * against one binding and returns a review that keeps them together. Before signing, recheck
 * confirms that the retained intent and context still fit that review; afterwards envelope joins
 * request and result and verifies the outcome. Verification runs the full preparation again before
 * it looks at the result, so both stages use the same rules. A pair of approvals, one per role,
 * finally yields the shared proposal.
 */
#include "corvanthel/replica_enrollment/replica_review.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"

#include <chrono>

namespace corvanthel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view summary_title = "Approve private Actor synchronization";
constexpr std::size_t effect_limit = 1000;
// Five minutes in milliseconds, the longest time allowed between an intent's creation and its
// expiry.
constexpr std::int64_t intent_span_limit_ms = 300'000;
// 9999-12-31T23:59:59Z, the last second a date-time of this system can write.
constexpr std::int64_t last_writable_second = 253'402'300'799;

std::unexpected<DesktopCoreError> refused() {
    return std::unexpected(replica::mismatch());
}

// Rounds down to whole milliseconds so that intent times can be compared with proposal seconds
// multiplied by 1000.
std::int64_t whole_millis(rfc3339::Instant instant) {
    return static_cast<std::int64_t>(
        std::chrono::floor<milliseconds>(instant).time_since_epoch().count());
}

// Builds the sentence the approver is shown, using only the proposal. The intent must carry
// exactly this text, so any change of wording or spacing refuses intents made with the earlier
// wording. Two stores are joined as "continuity_application_state, profiles".
std::optional<std::string> effect_text(const ReplicaProposal& p) {
    // The proposal parser admits expiries up to 8.64e12 seconds, far past the last date that can
    // be written, so this case has to be caught before formatting.
    if (p.expires_at > last_writable_second) {
        return std::nullopt;
    }
    std::string stores;
    for (const std::string& store : p.stores) {
        if (!stores.empty()) {
            stores += ", ";
        }
        stores += store;
    }
    const rfc3339::Instant expiry{
        std::chrono::duration_cast<rfc3339::Nanoseconds>(seconds(p.expires_at))};
    return "Copy " + stores + " from " + p.source.actor_ref + " at " + p.source.origin + " to " +
           p.target.actor_ref + " at " + p.target.origin + " until " +
           rfc3339::format_utc(expiry, 3) +
           ". Read-only; no private keys, sessions, writer authority or protected writes.";
}

// The actor's key named by the binding, the only key a replica intent may be attested by.
std::expected<TrustedActorKeys, DesktopCoreError>
binding_actor_keys(const ReplicaEnrollmentBinding& binding) {
    auto key = replica::ed_key(binding.actor_public_key);
    if (!key) {
        return std::unexpected(key.error());
    }
    // The map holds a single entry under the binding's key id, so an attestation naming another
    // key id finds no key in it.
    return TrustedActorKeys{{binding.actor_key_id, {key->begin(), key->end()}}};
}

// The proposal states these five values beside the binding digest; this comparison keeps what it
// states in line with the binding that was hashed.
bool peer_names_binding(const ReplicaPeer& peer, const ReplicaEnrollmentBinding& b) {
    return peer.actor_ref == b.actor_ref && peer.origin == b.origin &&
           peer.principal_id == b.principal_id && peer.controller_key == b.controller_key &&
           peer.signing_key == b.replica_signing_key;
}

bool binding_identifiers_fit(const ReplicaEnrollmentBinding& b) {
    for (const std::string* text :
         {&b.actor_ref, &b.principal_id, &b.actor_key_id, &b.actor_registration_ref,
          &b.app_instance_id, &b.key_ref, &b.runtime_family_id, &b.runtime_network_lane_id}) {
        if (!replica::identifier(*text)) {
            return false;
        }
    }
    return true;
}

// Gives null for a missing or non-string member. The pointer refers into the JSON object, so it
// must not be used after that object is moved or destroyed.
const std::string* review_text_member(const json::Value& object, std::string_view name) {
    const json::Value* value = json::member(object, name);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The signing result is an approval by `binding`'s controller key of exactly `intent`.
bool result_names(const LantroveSigningResult& result, const LantroveSigningIntent& intent,
                  const ReplicaEnrollmentBinding& binding) {
    // The intent hash is computed afresh, so a result with the right intent id but made for other
    // contents does not match.
    return result.contract == signing_result_contract && result.outcome == "approved" &&
           result.intent_id == intent.intent_id && result.intent_hash == intent_hash(intent) &&
           result.key_ref == binding.key_ref && result.public_key == binding.controller_key;
}

// The result's signature verifies under `binding`'s controller key.
std::expected<void, DesktopCoreError>
result_signature_holds(const LantroveSigningResult& result, const LantroveSigningIntent& intent,
                       const ReplicaEnrollmentBinding& binding) {
    auto verifies =
        replica_result_signature_verifies(result.signature, intent, binding.controller_key);
    if (!verifies) {
        return std::unexpected(verifies.error());
    }
    if (!*verifies) {
        return refused();
    }
    return {};
}

} // namespace

// Has three outcomes. Signature text or a controller key that cannot be decoded is an error; a
// signature that is not proper DER, or does not verify, is false; true means it verifies over the
// canonical intent. Callers must test for the error before reading the bool.
std::expected<bool, DesktopCoreError>
replica_result_signature_verifies(std::string_view signature_text,
                                  const LantroveSigningIntent& intent,
                                  std::string_view controller_key) {
    auto der = replica::bytes(signature_text);
    if (!der) {
        return std::unexpected(der.error());
    }
    auto signature = crypto::p256_signature_from_der(*der);
    if (!signature) {
        return false;
    }
    // Encoding the parsed signature again and comparing bytes admits a single DER form per
    // signature, so a variant encoding of the same two numbers is refused even if the decoder took
    // it.
    auto reencoded = crypto::p256_signature_to_der(*signature);
    if (!reencoded || *reencoded != *der) {
        return false;
    }
    auto key = replica::controller(controller_key);
    if (!key) {
        return std::unexpected(key.error());
    }
    // The message itself is passed, not a hash of it; canonical_signing_data must therefore give
    // the same bytes that were signed.
    return crypto::p256_verify_message(*key, crypto::bytes_of(canonical_signing_data(intent)),
                                       *signature);
}

std::optional<std::string> replica_enrollment_effect(const ReplicaProposal& proposal) {
    return effect_text(proposal);
}

// An empty string means the request has no textual role; a review returned by
// prepare_replica_enrollment has source or target.
std::string ReplicaEnrollmentReview::role() const {
    const std::string* text = review_text_member(request, "role");
    return text ? *text : std::string();
}

std::string ReplicaEnrollmentReview::canonical_intent() const {
    return canonical_signing_data(intent);
}

std::expected<ReplicaEnrollmentReview, DesktopCoreError>
prepare_replica_enrollment(std::string_view request_text, const ReplicaEnrollmentBinding& binding,
                           rfc3339::Instant now) {
    auto request = replica::parse(request_text);
    if (!request) {
        return std::unexpected(request.error());
    }
    if (auto shape =
            replica::exact(*request, {"contract", "proposal", "role", "appInstanceId", "intent"});
        !shape) {
        return std::unexpected(shape.error());
    }
    const json::Value& r = *request;
    const std::string* contract = review_text_member(r, "contract");
    if (!contract || *contract != replica_request_contract) {
        return refused();
    }
    // The nested proposal is written back to text so that it passes through the same parser and
    // time checks as a proposal received alone.
    auto proposal_text = json::write_compact(r.at("proposal"));
    if (!proposal_text) {
        return refused();
    }
    auto proposal = parse_replica_enrollment_proposal(*proposal_text, now);
    if (!proposal) {
        return std::unexpected(proposal.error());
    }
    if (!binding_identifiers_fit(binding)) {
        return refused();
    }
    if (auto fits = replica::origin(binding.origin); !fits) {
        return std::unexpected(fits.error());
    }
    const std::string* role = review_text_member(r, "role");
    if (!role) {
        return refused();
    }
    // This call also validates the role: a value other than source or target gives an error, which
    // is why a single bool can stand for the role from here on.
    auto binding_digest = replica_enrollment_binding_digest(binding, *role);
    if (!binding_digest) {
        return std::unexpected(binding_digest.error());
    }
    const bool source = *role == "source";
    // The request's role selects which side of the proposal the binding must match, first by
    // digest and then field by field.
    if (*binding_digest !=
        (source ? proposal->source_binding_digest : proposal->target_binding_digest)) {
        return refused();
    }
    if (!peer_names_binding(source ? proposal->source : proposal->target, binding)) {
        return refused();
    }
    const std::string* app_instance = review_text_member(r, "appInstanceId");
    if (!app_instance || *app_instance != binding.app_instance_id) {
        return refused();
    }
    // A source must hold no recipient key. For a target the optional is compared with the
    // proposal's key, and an empty optional counts as unequal.
    if (source ? binding.replica_recipient_key_spki.has_value()
               : binding.replica_recipient_key_spki != proposal->recipient_key_spki) {
        return refused();
    }

    const json::Value& intent_value = r.at("intent");
    // The shape is checked on the raw JSON, before the typed reader, so missing or additional
    // members are refused whatever that reader would do with them.
    if (auto shape = replica::exact(intent_value,
                                    {"contract", "intentId", "actorHubId", "actorRegistrationRef",
                                     "requestedKeyRef", "requestedKeyClass", "operationKind",
                                     "audience", "networkContext", "payloadHash", "humanSummary",
                                     "requiresInteractiveApproval", "nonce", "createdAt",
                                     "expiresAt", "actorAttestation"});
        !shape) {
        return std::unexpected(shape.error());
    }
    if (auto shape = replica::exact(intent_value.at("networkContext"),
                                    {"runtimeFamilyId", "runtimeNetworkLaneId"});
        !shape) {
        return std::unexpected(shape.error());
    }
    auto intent = read_signing_intent(intent_value);
    if (!intent) {
        return refused();
    }
    const LantroveSigningIntent& i = *intent;

    // Rebuilt from the request's own members instead of being taken from the intent. Its digest
    // must equal the intent's payload hash below, which ties the signature to this proposal, role
    // and app instance.
    const json::Value payload{{"contract", replica_payload_contract},
                              {"proposal", r.at("proposal")},
                              {"role", *role},
                              {"appInstanceId", r.at("appInstanceId")}};
    const std::string payload_digest = replica::digest(payload);
    const auto effect = effect_text(*proposal);
    if (!effect) {
        return refused();
    }
    const auto created = rfc3339::parse(i.created_at);
    const auto expires = rfc3339::parse(i.expires_at);
    if (!created || !expires) {
        return refused();
    }
    const auto& network = i.network_context;
    if (!is_identifier(i.actor_hub_id) || !is_identifier(i.actor_registration_ref) ||
        !is_identifier(i.requested_key_ref) || !is_identifier(i.actor_attestation.key_id) ||
        !is_identifier(network.runtime_family_id) ||
        !is_identifier(network.runtime_network_lane_id)) {
        return refused();
    }
    if (i.operation_kind != "replica_enrollment") {
        return refused();
    }
    // Each identity in the intent must equal the one in the binding; being well formed, as tested
    // above, is not enough.
    if (i.actor_hub_id != binding.actor_ref ||
        i.actor_registration_ref != binding.actor_registration_ref ||
        i.requested_key_ref != binding.key_ref ||
        network.runtime_family_id != binding.runtime_family_id ||
        network.runtime_network_lane_id != binding.runtime_network_lane_id) {
        return refused();
    }
    // The minimum of 32 counts characters of the nonce text, not decoded bytes.
    if (!replica::identifier(i.nonce) || i.nonce.size() < 32) {
        return refused();
    }
    if (i.actor_attestation.key_id != binding.actor_key_id) {
        return refused();
    }
    if (i.payload_hash.value != payload_digest) {
        return refused();
    }
    // Title, risk and effect must match exactly, so the summary put before the approver cannot
    // differ from what the proposal says.
    if (i.human_summary.title != summary_title || i.human_summary.risk != "high" ||
        i.human_summary.effect != *effect || effect->size() > effect_limit) {
        return refused();
    }
    // The intent must be short and lie inside the proposal's window. With issued_at 1000 and
    // expires_at 2000, creation may not come before 1,000,000 ms nor expiry after 2,000,000 ms,
    // while both ends themselves are allowed. The proposal's upper limit keeps the multiplication
    // in range.
    const auto span = std::chrono::duration_cast<milliseconds>(expires->instant - created->instant);
    if (span.count() > intent_span_limit_ms ||
        whole_millis(created->instant) < proposal->issued_at * 1000 ||
        whole_millis(expires->instant) > proposal->expires_at * 1000) {
        return refused();
    }
    // Only the key named by this binding is offered to the attestation check, so an intent
    // attested by a different actor key does not pass.
    auto keys = binding_actor_keys(binding);
    if (!keys) {
        return std::unexpected(keys.error());
    }
    ActorAppContext context;
    context.principal_id = binding.principal_id;
    context.actor_registration_id = binding.actor_registration_ref;
    context.app_instance_id = binding.app_instance_id;
    if (auto valid = validate_attested(i, context, nullptr, *keys, now); !valid) {
        return std::unexpected(valid.error());
    }
    if (auto signature = replica::bytes(i.actor_attestation.signature); !signature) {
        return std::unexpected(signature.error());
    }
    // The digest covers the whole request and has to be taken before the return below, since r
    // refers to the request that is moved there.
    std::string review_digest = replica::digest(r);
    return ReplicaEnrollmentReview{std::move(*proposal), binding, std::move(*intent),
                                   std::move(review_digest), std::move(*request)};
}

std::expected<TrustedActorKeys, DesktopCoreError>
ReplicaEnrollmentReview::recheck(std::string_view given_digest,
                                 const LantroveSigningIntent& retained,
                                 const ReplicaEnrollmentBinding& given_binding,
                                 const ActorAppContext& context, rfc3339::Instant now) const {
    // The caller must present the digest and the binding this review was made with; a change in
    // either calls for a new review.
    if (given_digest != review_digest || given_binding != binding) {
        return refused();
    }
    if (context.principal_id != binding.principal_id ||
        context.app_instance_id != binding.app_instance_id ||
        context.actor_registration_id != binding.actor_registration_ref ||
        context.application_id != desktop_application_id) {
        return refused();
    }
    // An intent that has left the pending state, or carries a consumed or cancelled time, cannot
    // go on to signing.
    if (retained.state != "pending" || !retained.consumed_at.empty() ||
        !retained.cancelled_at.empty()) {
        return refused();
    }
    // The attestation is compared separately from the canonical signing data, so a retained intent
    // with the same contents but another attestation is refused too.
    if (canonical_signing_data(retained) != canonical_intent() ||
        retained.actor_attestation != intent.actor_attestation) {
        return refused();
    }
    auto text = json::write_compact(request);
    if (!text) {
        return refused();
    }
    // Runs the complete preparation again with the current time, because a proposal that was valid
    // when first shown may have expired since. The new review is discarded; only success matters.
    if (auto again = prepare_replica_enrollment(*text, given_binding, now); !again) {
        return std::unexpected(again.error());
    }
    return binding_actor_keys(given_binding);
}

std::expected<json::Value, DesktopCoreError>
ReplicaEnrollmentReview::envelope(const LantroveSigningResult& result, rfc3339::Instant now) const {
    // The request is embedded as it was kept at preparation, so verification sees the same members
    // the review digest was taken over.
    json::Value approval{{"contract", replica_approval_contract},
                         {"request", request},
                         {"result", json::to_value(signing_result_value(result))}};
    auto text = json::write_compact(approval);
    if (!text) {
        return refused();
    }
    // The envelope is verified before it is handed out, so a result for another intent, or one
    // with a bad signature, gives an error here and not first at the receiver.
    if (auto verified = verify_replica_enrollment_approval(*text, binding, now); !verified) {
        return std::unexpected(verified.error());
    }
    return approval;
}

std::expected<ReplicaEnrollmentReview, DesktopCoreError>
verify_replica_enrollment_approval(std::string_view envelope_text,
                                   const ReplicaEnrollmentBinding& binding, rfc3339::Instant now) {
    auto approval = replica::parse(envelope_text);
    if (!approval) {
        return std::unexpected(approval.error());
    }
    if (auto shape = replica::exact(*approval, {"contract", "request", "result"}); !shape) {
        return std::unexpected(shape.error());
    }
    const std::string* contract = review_text_member(*approval, "contract");
    if (!contract || *contract != replica_approval_contract) {
        return refused();
    }
    auto request_text = json::write_compact(approval->at("request"));
    if (!request_text) {
        return refused();
    }
    // Applies every request check at the given now, so an approval is refused once its proposal
    // has expired, even if it was signed in time.
    auto review = prepare_replica_enrollment(*request_text, binding, now);
    if (!review) {
        return std::unexpected(review.error());
    }
    auto result = read_signing_result(approval->at("result"));
    if (!result) {
        return refused();
    }
    const LantroveSigningIntent& intent = review->intent;
    const auto decided = rfc3339::parse(result->decided_at);
    const auto created = rfc3339::parse(intent.created_at);
    const auto expires = rfc3339::parse(intent.expires_at);
    if (!decided || !created || !expires) {
        return refused();
    }
    if (!result_names(*result, intent, binding)) {
        return refused();
    }
    // The decision must fall from creation up to, but not including, expiry, and at most 30
    // seconds ahead of now, which allows for clocks that differ. With creation at 12:00:00, expiry
    // at 12:05:00 and now at 12:01:00, a decision at 12:01:30 passes and one at 12:01:31 is
    // refused.
    if (decided->instant < created->instant || !(decided->instant < expires->instant) ||
        decided->instant > now + seconds(30)) {
        return refused();
    }
    if (auto holds = result_signature_holds(*result, intent, binding); !holds) {
        return std::unexpected(holds.error());
    }
    return std::move(*review);
}

// Classifies only the signature and uses no clock, so Holds does not mean the approval is valid;
// that takes verify_replica_enrollment_approval. Other covers envelopes that cannot be read or
// whose result does not name this intent and binding.
ReplicaApprovalSignature
replica_enrollment_approval_signature(std::string_view envelope_text,
                                      const ReplicaEnrollmentBinding& binding) {
    auto approval = replica::parse(envelope_text);
    if (!approval || !approval->is_object()) {
        return ReplicaApprovalSignature::Other;
    }
    const json::Value* request = json::member(*approval, "request");
    const json::Value* intent_value = request ? json::member(*request, "intent") : nullptr;
    const json::Value* result_value = json::member(*approval, "result");
    if (intent_value == nullptr || result_value == nullptr) {
        return ReplicaApprovalSignature::Other;
    }
    auto intent = read_signing_intent(*intent_value);
    auto result = read_signing_result(*result_value);
    if (!intent || !result || !result_names(*result, *intent, binding)) {
        return ReplicaApprovalSignature::Other;
    }
    // Decoding errors count as Broken as well, because result_signature_holds reports them and a
    // failed verification alike as an error.
    return result_signature_holds(*result, *intent, binding) ? ReplicaApprovalSignature::Holds
                                                             : ReplicaApprovalSignature::Broken;
}

std::expected<ReplicaProposal, DesktopCoreError>
verify_replica_enrollment_pair(std::string_view source_approval, std::string_view target_approval,
                               const ReplicaEnrollmentBinding& source,
                               const ReplicaEnrollmentBinding& target, rfc3339::Instant now) {
    auto source_review = verify_replica_enrollment_approval(source_approval, source, now);
    if (!source_review) {
        return std::unexpected(source_review.error());
    }
    auto target_review = verify_replica_enrollment_approval(target_approval, target, now);
    if (!target_review) {
        return std::unexpected(target_review.error());
    }
    // Each approval was verified against its own binding, but either role would have passed there;
    // this makes sure the arguments are in the right places.
    if (source_review->role() != "source" || target_review->role() != "target") {
        return refused();
    }
    // Both sides must have approved equal proposals, which includes stores, times and both peers.
    if (source_review->proposal != target_review->proposal) {
        return refused();
    }
    // Two separate signing intents are required, so neither the id nor the nonce may be shared
    // between the sides.
    if (source_review->intent.intent_id == target_review->intent.intent_id ||
        source_review->intent.nonce == target_review->intent.nonce) {
        return refused();
    }
    return std::move(source_review->proposal);
}

} // namespace corvanthel
