/*
 * Decides whether what the actor hub returns for a contact-point change may be acted on, and
 * prepares what follows from it. validate_issuance ties the hub's intent to the locally prepared
 * request, checks the actor's Ed25519 signature, then compares the readable review with the signed
 * intent. Once the change is applied, receipt_valid matches the receipt to the retained operation,
 * and install_rehome_controller stores a rehome's successor controller. verification_material
 * pairs a live set with its controller's public key for sharing. The functions keep no state
 * between calls, and the one lasting effect is the keychain write at the end of the rehome
 * install.
 */
#include "corvanthel/contact_points/contact_checks.hpp"

#include "corvanthel/contact_points/contact_set.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <limits>
#include <utility>

namespace corvanthel::contact_points {

namespace {

// These failure texts are fixed, so none of them carries a value from a request, a key or a
// controller record.
constexpr std::string_view review_mismatch =
    "Actor's readable review does not match its signed intent.";
constexpr std::string_view unsupported_operation =
    "Actor returned an unsupported contact operation.";
constexpr std::string_view point_invalid = "Invalid contact point.";
constexpr std::string_view request_changed = "Actor changed the canonical contact request.";
constexpr std::string_view intent_time_invalid = "Invalid contact intent time.";
constexpr std::string_view intent_expiry_invalid = "Invalid contact intent expiry.";
constexpr std::string_view intent_mismatch = "Actor returned a mismatched contact signing intent.";
constexpr std::string_view actor_key_unknown =
    "Contact intent is not signed by the installed Actor.";
constexpr std::string_view actor_key_invalid = "Installed Actor key is invalid.";
constexpr std::string_view actor_signature_invalid = "Actor contact signature is invalid.";
constexpr std::string_view receipt_invalid = "Actor returned an invalid immutable receipt.";
constexpr std::string_view replacement_missing = "The retained replacement controller is missing.";
constexpr std::string_view replacement_invalid = "The retained replacement controller is invalid.";
constexpr std::string_view material_refused =
    "Only current contact points matching this local controller can be shared.";

// An unexpected string converts to both Check and Outcome<T>, so one helper serves every return
// type in this file.
std::unexpected<std::string> check_failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

// A null with static lifetime, which lets member_of return a reference even when there is nothing
// to refer to.
const json::Value absent_member;

// The result points into the object passed in, so that object must outlive it. A missing member
// reads as null, which is neither text, array nor boolean, so the type tests that follow refuse it
// without a separate presence check.
const json::Value& member_of(const json::Value& object, std::string_view name) {
    const json::Value* found = json::member(object, name);
    return found != nullptr ? *found : absent_member;
}

// The type test must come first, because get_ref throws when the value is not a string.
bool is_text(const json::Value& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// A missing member or a value that is not a whole number gives no number here, and so counts as a
// mismatch.
bool is_whole(const json::Value& value, std::int64_t expected) {
    const auto number = whole_number(&value);
    return number && *number == expected;
}

// The current head as the binding names it: the digest, or empty when none.
std::string_view current_digest_text(const ContactIntentBinding& binding) {
    return binding.current_set_digest ? std::string_view(*binding.current_set_digest)
                                      : std::string_view();
}

// When the binding has no current digest, the review must carry an empty string: a null or a
// missing member fails is_text.
bool review_names_current_head(const json::Value& review, const ContactIntentBinding& binding) {
    return is_whole(member_of(review, "currentRevision"), binding.current_revision) &&
           is_text(member_of(review, "currentSetDigest"), current_digest_text(binding));
}

// The controller key the prepared request names, or empty.
std::string expected_controller_key(const json::Value& request) {
    // An enroll request holds the key inside controllerBinding; the other operations hold it at
    // the top level.
    const bool enrol = is_text(member_of(request, "operation"), "enroll");
    const json::Value& key =
        enrol ? member_of(member_of(request, "controllerBinding"), "controllerPublicKey")
              : member_of(request, "controllerPublicKey");
    return key.is_string() ? key.get<std::string>() : std::string();
}

// Compares the intent with three things known locally: the operation's context, the prepared
// request and the hash of that request. A single differing field fails the whole check, and the
// caller reports one text for all of them.
bool intent_is_consistent(const ContactOperation& operation, const json::Value& request,
                          const ContactSigningIntent& i, std::string_view request_hash,
                          rfc3339::Instant created, rfc3339::Instant expires,
                          rfc3339::Instant now) {
    const ContactIntentBinding& b = i.contact_point_mutation;
    const ActorAppContext& context = operation.context;
    // request_hash is bare hex, so payload_hash.value must equal it as it stands, while
    // request_digest must carry the prefix: a hash "ab12..." has to appear there as
    // "sha256:ab12...". The state, consumed and cancelled fields must be empty, so an intent
    // already used or withdrawn is refused. created may run ahead of the local clock by up to
    // hub_clock_lead, but an expiry equal to now is already too late.
    return i.contract == signing_intent_contract &&
           is_bounded_identifier(i.intent_id, reference_limit) && is_identifier(i.intent_id) &&
           is_bounded_identifier(i.actor_hub_id, reference_limit) &&
           is_bounded_identifier(i.nonce, reference_limit) &&
           i.operation_kind == "contact_point_mutation" &&
           i.actor_registration_ref == context.actor_registration_id &&
           i.requested_key_class == "device_manager" &&
           i.requested_key_ref == operation.host_key_ref && i.audience.kind == "actor_hub" &&
           i.audience.id == i.actor_hub_id && i.payload_hash.algorithm == "sha256" &&
           i.payload_hash.value == request_hash && i.requires_interactive_approval &&
           i.human_summary.risk == "high" && i.network_context.chain_network_id.empty() &&
           b.principal_id == context.principal_id &&
           is_text(member_of(request, "operation"), b.operation) &&
           b.controller_public_key == expected_controller_key(request) &&
           b.request_digest == "sha256:" + std::string(request_hash) &&
           b.platform == context.platform &&
           b.scope.runtime_family_id == i.network_context.runtime_family_id &&
           b.scope.runtime_network_lane_id == i.network_context.runtime_network_lane_id &&
           i.state.empty() && i.consumed_at.empty() && i.cancelled_at.empty() &&
           created <= now + hub_clock_lead && now < expires &&
           expires - created <= max_intent_lifetime && i.actor_attestation.algorithm == "Ed25519";
}

} // namespace

// The key id in the intent only selects among the keys passed in as trusted; an intent naming a
// key that is not there fails before any signature work.
Check verify_attestation(const ContactSigningIntent& intent, const TrustedActorKeys& trusted_keys) {
    const auto key = trusted_keys.find(intent.actor_attestation.key_id);
    if (key == trusted_keys.end()) {
        return check_failure(actor_key_unknown);
    }
    // A malformed installed key is told apart from a bad signature here, since the remedy lies
    // with the installation and not with the hub's answer.
    if (key->second.size() != 32 || !crypto::ed25519_public_key_is_point(key->second)) {
        return check_failure(actor_key_invalid);
    }
    auto signature = encoding::base64_decode(intent.actor_attestation.signature);
    if (!signature) {
        return check_failure(actor_signature_invalid);
    }
    // The signature is checked over bytes rebuilt from the parsed intent, so the fields the other
    // checks read are the ones that enter this message.
    auto bytes = intent_bytes(intent);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    // An Ed25519 signature is 64 bytes; the length test stands first so that ed25519_verify is
    // never called with another size.
    if (signature->size() != 64 ||
        !crypto::ed25519_verify(key->second, crypto::bytes_of(*bytes), *signature)) {
        return check_failure(actor_signature_invalid);
    }
    return {};
}

// Shared by enroll, rehome and advance, the operations whose request carries a set. It compares in
// three directions: review with binding, set with binding, and review with set.
Check review_set_fields(const json::Value& review, const json::Value& set,
                        const ContactIntentBinding& binding) {
    // A request without a set yields null here and ends as a mismatch.
    const json::Value& points = member_of(set, "points");
    if (!points.is_array()) {
        return check_failure(review_mismatch);
    }
    // Builds the point list the review ought to show, in the set's own order, and compares it as a
    // whole further down.
    json::Value shown = json::Value::array();
    for (const json::Value& point : points) {
        // Only these three members are shown to the user. A set point with a fourth member is
        // reduced to the three, and the review must match the reduced form rather than the full
        // point.
        json::Value reduced = json::Value::object();
        for (std::string_view name : {"pointId", "actorRef", "baseUrl"}) {
            const json::Value& value = member_of(point, name);
            // A point without one of these texts is reported as an invalid point, not as a review
            // mismatch.
            if (!value.is_string()) {
                return check_failure(point_invalid);
            }
            reduced[std::string(name)] = value;
        }
        shown.push_back(std::move(reduced));
    }
    // The binding's proposed revision and digest are the link between the two sides: with a
    // proposed revision of 4, both the review and the set must say 4. Expiry and points have no
    // counterpart in the comparison with the binding, so review and set are compared directly.
    const bool same =
        is_whole(member_of(review, "revision"), binding.proposed_revision) &&
        is_text(member_of(review, "setDigest"), binding.proposed_set_digest) &&
        json::same_value(member_of(review, "expiresAt"), member_of(set, "expiresAt")) &&
        json::same_value(member_of(review, "points"), shown) &&
        is_whole(member_of(set, "revision"), binding.proposed_revision) &&
        is_text(member_of(set, "digest"), binding.proposed_set_digest);
    if (!same) {
        return check_failure(review_mismatch);
    }
    return {};
}

// The review is what a person reads, while the intent is what gets signed, so each statement in
// the review is traced back to the intent or the request. The members common to all operations
// come first, then the operation picks its own member list.
Check exact_review_matches(const json::Value& request, const Issuance& issuance) {
    const json::Value& review = issuance.review;
    const ContactIntentBinding& binding = issuance.intent.contact_point_mutation;
    // The effect sentence must be the one in the intent's human summary, so the wording shown is
    // the wording inside the intent.
    const bool described =
        is_text(member_of(review, "operation"), binding.operation) &&
        is_text(member_of(review, "risk"), "high") &&
        is_text(member_of(review, "principalId"), binding.principal_id) &&
        is_text(member_of(review, "subjectId"), binding.subject_id) &&
        json::same_value(member_of(review, "scope"), write_contact_scope(binding.scope)) &&
        is_text(member_of(review, "effect"), issuance.intent.human_summary.effect);
    if (!described) {
        return check_failure(review_mismatch);
    }

    const json::Value& set = member_of(request, "set");
    // Enroll has no earlier head, so its list leaves out currentRevision and currentSetDigest.
    if (binding.operation == "enroll") {
        if (auto r = exact(review, {"operation", "risk", "principalId", "subjectId", "scope",
                                    "revision", "setDigest", "expiresAt", "points", "effect"});
            !r) {
            return r;
        }
        return review_set_fields(review, set, binding);
    }
    // Both operations follow an existing head, so the review has to name the current revision and
    // digest beside the proposed ones.
    if (binding.operation == "rehome" || binding.operation == "advance") {
        if (auto r = exact(review, {"operation", "risk", "principalId", "subjectId", "scope",
                                    "currentRevision", "currentSetDigest", "revision", "setDigest",
                                    "expiresAt", "points", "effect"});
            !r) {
            return r;
        }
        if (auto r = review_set_fields(review, set, binding); !r) {
            return r;
        }
        if (!review_names_current_head(review, binding)) {
            return check_failure(review_mismatch);
        }
        return {};
    }
    // A revoke proposes no new set, so there are no points or expiry to compare. The request's
    // expected head takes their place: with a current revision of 7 in the binding, the review's
    // currentRevision and the request's expectedRevision must both be 7.
    if (binding.operation == "revoke") {
        if (auto r = exact(review, {"operation", "risk", "principalId", "subjectId", "scope",
                                    "currentRevision", "currentSetDigest", "effect"});
            !r) {
            return r;
        }
        if (!review_names_current_head(review, binding) ||
            !is_whole(member_of(request, "expectedRevision"), binding.current_revision) ||
            !is_text(member_of(request, "expectedDigest"), current_digest_text(binding))) {
            return check_failure(review_mismatch);
        }
        return {};
    }
    // An operation without a branch above is refused, so a new one needs its own member list here
    // before it can pass.
    return check_failure(unsupported_operation);
}

// Every step must pass, and the first failure decides the text returned. The review comes last, so
// it is compared with an intent that has already passed the field and signature checks.
Check validate_issuance(const ContactOperation& operation, const json::Value& request,
                        const Issuance& issuance, rfc3339::Instant now) {
    // The hub echoes the request back; any difference from the one prepared locally ends the check
    // before the intent is looked at.
    if (issuance.contract != issuance_contract || !json::same_value(issuance.request, request)) {
        return check_failure(request_changed);
    }
    auto canonical_request = canonical(request);
    if (!canonical_request) {
        return std::unexpected(std::move(canonical_request.error()));
    }
    // The hash is taken from the local request, not from the echoed copy, so the intent is
    // measured against what this app prepared.
    const std::string request_hash = hex(crypto::sha256(*canonical_request));
    const ContactSigningIntent& intent = issuance.intent;
    const auto created = rfc3339::parse(intent.created_at);
    if (!created) {
        return check_failure(intent_time_invalid);
    }
    const auto expires = rfc3339::parse(intent.expires_at);
    if (!expires) {
        return check_failure(intent_expiry_invalid);
    }
    if (!intent_is_consistent(operation, request, intent, request_hash, created->instant,
                              expires->instant, now)) {
        return check_failure(intent_mismatch);
    }
    // The consistency check above only compares fields; this step shows that a trusted actor key
    // signed them.
    if (auto r = verify_attestation(intent, operation.trusted_keys); !r) {
        return r;
    }
    return exact_review_matches(request, issuance);
}

// Ties a receipt to the operation retained for it: identity fields must equal the retained intent,
// and principalId must equal that of the operation now in hand.
Check receipt_valid(const json::Value& receipt, const RetainedMutation& pending,
                    const ContactOperation& operation) {
    if (auto r = exact(receipt, {"contract", "intentId", "intentHash", "requestDigest", "operation",
                                 "principalId", "subjectId", "resultingRevision",
                                 "resultingSetDigest", "disabled", "appliedAt"});
        !r) {
        return r;
    }
    const ContactIntentBinding& binding = pending.intent.contact_point_mutation;
    // The view points into pending, which has to stay alive through the comparison below.
    const std::string_view intent_hash =
        pending.result ? std::string_view(pending.result->intent_hash) : std::string_view();
    const json::Value& digest_value = member_of(receipt, "resultingSetDigest");
    // The resulting revision, digest, disabled flag and time are held to their form here: a whole
    // number, a SHA-256 digest, a boolean and a whole number.
    const bool valid =
        is_text(member_of(receipt, "contract"), receipt_contract) &&
        is_text(member_of(receipt, "intentId"), pending.intent.intent_id) &&
        is_text(member_of(receipt, "intentHash"), intent_hash) &&
        is_text(member_of(receipt, "requestDigest"), binding.request_digest) &&
        is_text(member_of(receipt, "operation"), binding.operation) &&
        is_text(member_of(receipt, "principalId"), operation.context.principal_id) &&
        is_text(member_of(receipt, "subjectId"), binding.subject_id) &&
        whole_number(&member_of(receipt, "resultingRevision")).has_value() &&
        is_sha256_digest(digest_value.is_string() ? digest_value.get_ref<const std::string&>()
                                                  : std::string_view()) &&
        member_of(receipt, "disabled").is_boolean() &&
        whole_number(&member_of(receipt, "appliedAt")).has_value();
    if (!valid) {
        return check_failure(receipt_invalid);
    }
    return {};
}

// The keychain write is the last step, so a failure in any check before it leaves the stored
// controller as it was. The checks narrow in turn: the record fits the request, its key is the one
// authorized, and its seed signed the set.
Check install_rehome_controller(platform::Keychain& keychain, const RetainedMutation& pending) {
    if (!pending.replacement_controller) {
        return check_failure(replacement_missing);
    }
    const ControllerRecord& replacement = *pending.replacement_controller;
    const json::Value& request = pending.request;
    const json::Value& set = member_of(request, "set");
    const json::Value& authorization = member_of(request, "authorization");
    const ContactIntentBinding& binding = pending.intent.contact_point_mutation;
    const json::Value& principal = member_of(request, "principalId");

    // principal.is_string() also guards the get_ref at the end of the method, which would throw on
    // any other type.
    const bool matches_applied =
        principal.is_string() && is_text(member_of(request, "operation"), "rehome") &&
        replacement.contract == controller_contract &&
        replacement.principal_digest == pending.principal_digest &&
        replacement.subject_id == binding.subject_id && replacement.scope == binding.scope &&
        is_text(member_of(set, "anchorRef"), replacement.anchor_ref) &&
        is_whole(member_of(set, "authorityEpoch"), replacement.authority_epoch);
    if (!matches_applied) {
        return check_failure(replacement_invalid);
    }
    // The record holds a seed and no public key, so the key is derived afresh for comparison with
    // the authorization.
    auto next_key = controller_public(replacement.seed_base64.view());
    if (!next_key) {
        return std::unexpected(std::move(next_key.error()));
    }
    // One epoch and one digest must agree throughout. For a replacement at epoch 3, the set
    // checked above and nextAuthorityEpoch both say 3, and nextSetDigest, the set's digest and the
    // binding's proposed digest are the same text.
    const bool names_it =
        is_text(member_of(authorization, "nextControllerPublicKey"), *next_key) &&
        is_whole(member_of(authorization, "nextAuthorityEpoch"), replacement.authority_epoch) &&
        json::same_value(member_of(authorization, "nextSetDigest"), member_of(set, "digest")) &&
        is_text(member_of(set, "digest"), binding.proposed_set_digest);
    if (!names_it) {
        return check_failure(replacement_invalid);
    }
    if (auto r = verify_set_signature(set, replacement.seed_base64.view()); !r) {
        return r;
    }
    // The item name comes from principal, subject and scope, not from anchor or epoch, so the
    // successor goes under the same name as a predecessor with that subject and scope.
    return store_controller(keychain, principal.get_ref<const std::string&>(), replacement);
}

// Gives an item out only when it is enabled, current and signed by the controller in record. The
// public key returned comes from the record's seed, not from the item.
Outcome<VerificationMaterial>
verification_material(const json::Value& item, const ControllerRecord& record, std::int64_t now) {
    if (auto r = public_item(item); !r) {
        return std::unexpected(std::move(r.error()));
    }
    const json::Value& set = member_of(item, "set");
    // The fallbacks are chosen to fail the time test: a missing issue time becomes the largest
    // integer and so lies in the future, and a missing expiry becomes 0 and so lies in the past.
    const std::int64_t issued_at = whole_number(json::member(set, "issuedAt"))
                                       .value_or(std::numeric_limits<std::int64_t>::max());
    const std::int64_t expires_at = whole_number(json::member(set, "expiresAt")).value_or(0);
    // The start counts and the end does not: a set issued at 1000 and expiring at 2000 is live at
    // 1000 and at 1999, but not at 2000. disabled must be the boolean false, so a null does not
    // pass.
    const bool live =
        member_of(item, "disabled") == false &&
        is_text(member_of(set, "subjectId"), record.subject_id) &&
        json::same_value(member_of(set, "scope"), write_contact_scope(record.scope)) &&
        is_text(member_of(set, "anchorRef"), record.anchor_ref) &&
        is_whole(member_of(set, "authorityEpoch"), record.authority_epoch) && issued_at <= now &&
        expires_at > now;
    if (!live) {
        return check_failure(material_refused);
    }
    // public_item looks only at the signature's form, so its value is verified here against the
    // record's own seed.
    if (auto r = verify_set_signature(set, record.seed_base64.view()); !r) {
        return std::unexpected(std::move(r.error()));
    }
    auto public_key = controller_public(record.seed_base64.view());
    if (!public_key) {
        return std::unexpected(std::move(public_key.error()));
    }
    return VerificationMaterial{item, std::move(*public_key)};
}

} // namespace corvanthel::contact_points
