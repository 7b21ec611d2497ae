/*
 * Builds the enroll, advance, revoke and rehome requests for a contact authority and signs what
 * they carry. Apart from enrolment, each starts from a published item: public_item must accept it,
 * then the controller record is loaded from the keychain by the set's own subject and scope and
 * compared with that set. Enrolment reuses or creates a controller and stores a new one before
 * signing with it. Rehoming signs the next set with a new key and an authorization with the old
 * one, and hands the new controller back to the caller unsaved. The requests are returned, not
 * sent.
 */
#include "corvanthel/contact_points/contact_requests.hpp"

#include "corvanthel/contact_points/contact_set.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <limits>
#include <utility>

namespace corvanthel::contact_points {

namespace {

constexpr std::string_view request_storage_unavailable =
    "Protected contact storage is unavailable.";
constexpr std::string_view request_controller_unavailable = "Contact controller is unavailable.";
constexpr std::string_view authority_revoked = "This contact authority is terminally revoked.";
constexpr std::string_view authority_already_revoked =
    "This contact authority is already terminally revoked.";
constexpr std::string_view current_scope_invalid = "Current contact scope is invalid.";
constexpr std::string_view current_subject_invalid = "Current contact subject is invalid.";
constexpr std::string_view head_mismatch =
    "The local controller does not match Actor's current head.";
constexpr std::string_view current_revision_invalid = "Current contact revision is invalid.";
constexpr std::string_view current_digest_invalid = "Current contact digest is invalid.";
constexpr std::string_view successor_issue_time_invalid =
    "Successor contact issue time is invalid.";

std::unexpected<std::string> request_failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The controller of the published head, with what was read to find it.
struct CurrentHead {
    ControllerRecord record;
    ContactScope scope;
    std::string subject_id;
};

Outcome<CurrentHead> load_head_controller(const ContactEnvironment& env,
                                          std::string_view principal_id, const json::Value& set) {
    const json::Value* scope_value = json::member(set, "scope");
    // Starting out as an error lets a missing scope and an unreadable one share the test below.
    // The detailed text is dropped there in favour of the fixed message.
    std::expected<ContactScope, json::JsonError> scope =
        std::unexpected(json::JsonError{"missing field `scope`"});
    if (scope_value != nullptr) {
        scope = read_contact_scope(*scope_value);
    }
    if (!scope) {
        return request_failure(current_scope_invalid);
    }
    const json::Value* subject = json::member(set, "subjectId");
    if (subject == nullptr || !subject->is_string()) {
        return request_failure(current_subject_invalid);
    }
    // This reference points into the set; CurrentHead takes its own copy, so the returned head
    // does not depend on the set staying alive.
    const std::string& subject_id = subject->get_ref<const std::string&>();
    auto record = load_controller(*env.keychain, principal_id, subject_id, *scope);
    if (!record) {
        return std::unexpected(std::move(record.error()));
    }
    return CurrentHead{std::move(*record), std::move(*scope), subject_id};
}

// The published head names this controller's line and epoch, and it signed it.
Check head_is_this_controller(const CurrentHead& head, const json::Value& set) {
    const json::Value* anchor = json::member(set, "anchorRef");
    const auto epoch = whole_number(json::member(set, "authorityEpoch"));
    // The plain comparisons come before the signature check. A missing or non-integer epoch counts
    // as a mismatch, and so does a stale record: a stored epoch of 2 against a head at epoch 3
    // stops here.
    if (anchor == nullptr || !anchor->is_string() ||
        anchor->get_ref<const std::string&>() != head.record.anchor_ref || !epoch ||
        *epoch != head.record.authority_epoch) {
        return request_failure(head_mismatch);
    }
    return verify_set_signature(set, head.record.seed_base64.view());
}

// Loads and verifies in one step for advance and revoke. rehome_request calls the two halves
// itself because it places other checks between them.
Outcome<CurrentHead> current_head(const ContactEnvironment& env, std::string_view principal_id,
                                  const json::Value& set) {
    auto head = load_head_controller(env, principal_id, set);
    if (!head) {
        return head;
    }
    if (auto r = head_is_this_controller(*head, set); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return head;
}

// The revision after the head's; the last representable one has no successor.
Outcome<std::int64_t> next_revision(const json::Value& set) {
    const auto revision = whole_number(json::member(set, "revision"));
    // The maximum is ruled out before adding, since signed overflow is undefined. Revision 4 gives
    // 5; a missing, fractional or too large revision is refused with the same message.
    if (!revision || *revision == std::numeric_limits<std::int64_t>::max()) {
        return request_failure(current_revision_invalid);
    }
    return *revision + 1;
}

// Only the presence and type are tested here. The copy becomes the previous digest of the next
// set, linking it to the current head.
Outcome<std::string> head_digest(const json::Value& set) {
    const json::Value* digest_value = json::member(set, "digest");
    if (digest_value == nullptr || !digest_value->is_string()) {
        return request_failure(current_digest_invalid);
    }
    return digest_value->get<std::string>();
}

Outcome<crypto::SecureBuffer> draw_random(const ContactEnvironment& env, std::size_t size) {
    auto bytes = env.random(size);
    // A draw of the wrong length counts as a failure, because callers use the bytes directly as a
    // 32-byte Ed25519 seed or as an anchor of 64 hex digits.
    if (!bytes || bytes->size() != size) {
        return request_failure(request_controller_unavailable);
    }
    return std::move(*bytes);
}

// A fresh controller for the principal, subject and scope: epoch 1, a random anchor.
Outcome<ControllerRecord> new_controller(const ContactEnvironment& env,
                                         std::string_view principal_id, std::string_view subject_id,
                                         const ContactScope& scope) {
    auto seed = draw_random(env, 32);
    if (!seed) {
        return std::unexpected(std::move(seed.error()));
    }
    auto anchor = draw_random(env, 32);
    if (!anchor) {
        return std::unexpected(std::move(anchor.error()));
    }
    ControllerRecord record;
    record.contract = controller_contract;
    record.principal_digest = principal_digest(principal_id);
    record.subject_id = subject_id;
    record.scope = scope;
    // The anchor has the same form as a digest, but its 64 hex digits are the random bytes
    // themselves; nothing is hashed.
    record.anchor_ref = "sha256:" + hex(*anchor);
    record.authority_epoch = 1;
    // The base64 text is a second copy of the seed in an ordinary string, so it is wiped as soon
    // as the secure buffer has been filled from it. Wiping earlier would leave nothing to copy.
    std::string seed_text = encoding::base64_encode(seed->span());
    record.seed_base64 = crypto::SecureBuffer(std::string_view(seed_text));
    crypto::wipe(seed_text);
    return record;
}

// The controller an enrolment signs with. An entry that could not be read is
// never written over: it may hold the only seed of a published line of sets.
Outcome<ControllerRecord> enrolment_controller(const ContactEnvironment& env,
                                               std::string_view principal_id,
                                               std::string_view subject_id,
                                               const ContactScope& scope) {
    // A controller already stored for this principal, subject and scope is used again, so
    // repeating an enrolment keeps the same key, anchor and epoch.
    auto found = find_controller(*env.keychain, principal_id, subject_id, scope);
    if (found) {
        return std::move(*found);
    }
    switch (found.error().fault) {
    case ControllerLoadFault::NameInvalid:
        return request_failure(found.error().message);
    case ControllerLoadFault::StoreRefused:
    case ControllerLoadFault::ReadRefused:
        return request_failure(request_storage_unavailable);
    case ControllerLoadFault::Missing:
    case ControllerLoadFault::RecordInvalid:
        break;
    }
    auto record = new_controller(env, principal_id, subject_id, scope);
    if (!record) {
        return record;
    }
    // The new controller is stored before it is returned, so no set is signed with a seed that was
    // not kept. If storing fails, the enrolment ends here.
    if (auto stored = store_controller(*env.keychain, principal_id, *record); !stored) {
        return std::unexpected(std::move(stored.error()));
    }
    return record;
}

json::Value management_request(std::string_view operation, std::string_view principal_id) {
    json::Value request = json::Value::object();
    request["contract"] = management_contract;
    request["operation"] = operation;
    request["principalId"] = std::string(principal_id);
    return request;
}

bool item_disabled(const json::Value& item) {
    // The item must have passed public_item first: the lookup does not check that the member
    // exists, and get<bool>() throws on another type.
    return item["disabled"].get<bool>();
}

} // namespace

Outcome<json::Value> enroll_request(const ContactEnvironment& env, std::string_view principal_id,
                                    std::string_view subject_id, const ContactScope& scope,
                                    std::vector<ContactPointInput> points,
                                    std::int64_t expires_at) {
    // Checking the points first means a bad list is refused before a controller is created and
    // written to the keychain.
    if (auto r = points_valid(points); !r) {
        return std::unexpected(std::move(r.error()));
    }
    auto record = enrolment_controller(env, principal_id, subject_id, scope);
    if (!record) {
        return std::unexpected(std::move(record.error()));
    }
    // A first set has revision 1 and no previous digest. If signing fails, a controller stored
    // just before stays in the keychain for the next attempt to find.
    auto set = signed_set(*record, subject_id, scope, 1, std::nullopt, std::move(points),
                          expires_at, env.now());
    if (!set) {
        return set;
    }
    auto public_key = controller_public(record->seed_base64.view());
    if (!public_key) {
        return std::unexpected(std::move(public_key.error()));
    }

    json::Value binding = json::Value::object();
    binding["anchorRef"] = record->anchor_ref;
    binding["authorityEpoch"] = record->authority_epoch;
    binding["contract"] = controller_binding_contract;
    binding["controllerPublicKey"] = std::move(*public_key);
    binding["principalId"] = std::string(principal_id);
    binding["scope"] = write_contact_scope(scope);
    // Ties the binding to the set signed above. The digest has to be read before the set is moved
    // into the request below.
    binding["setDigest"] = (*set)["digest"];
    binding["subjectId"] = std::string(subject_id);

    json::Value request = management_request("enroll", principal_id);
    request["controllerBinding"] = std::move(binding);
    request["set"] = std::move(*set);
    return request;
}

Outcome<json::Value> advance_request(const ContactEnvironment& env, std::string_view principal_id,
                                     const json::Value& item, std::vector<ContactPointInput> points,
                                     std::int64_t expires_at) {
    if (auto r = public_item(item); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = points_valid(points); !r) {
        return std::unexpected(std::move(r.error()));
    }
    // A disabled item is refused before the keychain is read or anything is signed.
    if (item_disabled(item)) {
        return request_failure(authority_revoked);
    }
    const json::Value& current = item["set"];
    auto head = current_head(env, principal_id, current);
    if (!head) {
        return std::unexpected(std::move(head.error()));
    }
    auto revision = next_revision(current);
    if (!revision) {
        return std::unexpected(std::move(revision.error()));
    }
    auto previous = head_digest(current);
    if (!previous) {
        return std::unexpected(std::move(previous.error()));
    }
    // Subject and scope come from the verified head, not from the caller, so the new set stays in
    // the same line. A head at revision 4 gives a set at revision 5 that names the digest of
    // revision 4 as its predecessor.
    auto set = signed_set(head->record, head->subject_id, head->scope, *revision,
                          std::move(*previous), std::move(points), expires_at, env.now());
    if (!set) {
        return set;
    }
    auto public_key = controller_public(head->record.seed_base64.view());
    if (!public_key) {
        return std::unexpected(std::move(public_key.error()));
    }

    json::Value request = management_request("advance", principal_id);
    request["controllerPublicKey"] = std::move(*public_key);
    request["set"] = std::move(*set);
    return request;
}

Outcome<json::Value> revoke_request(const ContactEnvironment& env, std::string_view principal_id,
                                    const json::Value& item) {
    if (auto r = public_item(item); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (item_disabled(item)) {
        return request_failure(authority_already_revoked);
    }
    // Revocation signs no new set; the controller is still loaded and checked against the head, so
    // only its holder gets a request built.
    const json::Value& current = item["set"];
    auto head = current_head(env, principal_id, current);
    if (!head) {
        return std::unexpected(std::move(head.error()));
    }
    auto public_key = controller_public(head->record.seed_base64.view());
    if (!public_key) {
        return std::unexpected(std::move(public_key.error()));
    }

    json::Value request = management_request("revoke", principal_id);
    request["controllerPublicKey"] = std::move(*public_key);
    // Digest and revision are copied from the head unchanged, so the request names the exact set
    // it was prepared against.
    request["expectedDigest"] = current["digest"];
    request["expectedRevision"] = current["revision"];
    request["scope"] = write_contact_scope(head->scope);
    request["subjectId"] = head->subject_id;
    return request;
}

Outcome<RehomePreparation> rehome_request(const ContactEnvironment& env,
                                          std::string_view principal_id, const json::Value& item,
                                          std::vector<ContactPointInput> points,
                                          std::int64_t expires_at) {
    if (auto r = public_item(item); !r) {
        return std::unexpected(std::move(r.error()));
    }
    const json::Value& current = item["set"];
    // The order of checks decides which error the caller sees. Here a controller that cannot be
    // loaded is reported before bad points or a disabled item, whereas advance_request reports
    // those two first.
    auto head = load_head_controller(env, principal_id, current);
    if (!head) {
        return std::unexpected(std::move(head.error()));
    }
    if (auto r = points_valid(points); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (item_disabled(item)) {
        return request_failure(authority_revoked);
    }
    if (auto r = head_is_this_controller(*head, current); !r) {
        return std::unexpected(std::move(r.error()));
    }
    const ControllerRecord& record = head->record;
    // The next epoch must exist; the head's epoch equals the record's here.
    if (record.authority_epoch == std::numeric_limits<std::int64_t>::max()) {
        return request_failure(request_controller_unavailable);
    }

    // The new seed is independent of the old one; only the record fields copied below connect the
    // two controllers.
    auto seed = draw_random(env, 32);
    if (!seed) {
        return std::unexpected(std::move(seed.error()));
    }
    ControllerRecord replacement;
    replacement.contract = controller_contract;
    replacement.principal_digest = principal_digest(principal_id);
    replacement.subject_id = head->subject_id;
    replacement.scope = head->scope;
    // The anchor stays while the epoch rises by one, so a controller at epoch 2 is followed by one
    // at epoch 3 under the same anchor. The addition cannot overflow after the test above.
    replacement.anchor_ref = record.anchor_ref;
    replacement.authority_epoch = record.authority_epoch + 1;
    {
        std::string seed_text = encoding::base64_encode(seed->span());
        replacement.seed_base64 = crypto::SecureBuffer(std::string_view(seed_text));
        crypto::wipe(seed_text);
        // The raw seed is no longer needed once the replacement holds its base64 form, so it is
        // cleared here rather than kept through the signing below.
        seed->clear();
    }

    // Revisions continue across a rehome instead of restarting: a head at revision 4 is followed
    // by revision 5 under the new epoch.
    auto revision = next_revision(current);
    if (!revision) {
        return std::unexpected(std::move(revision.error()));
    }
    auto previous = head_digest(current);
    if (!previous) {
        return std::unexpected(std::move(previous.error()));
    }
    // The digest is needed twice, and the signed_set call below moves the original away; this copy
    // goes into the authorization.
    const std::string previous_digest = *previous;
    // The successor is signed with the replacement's seed, not with the seed of the current head.
    auto successor = signed_set(replacement, head->subject_id, head->scope, *revision,
                                std::move(*previous), std::move(points), expires_at, env.now());
    if (!successor) {
        return std::unexpected(std::move(successor.error()));
    }
    // The issue time is taken from the signed set rather than from a second clock reading, so the
    // set and its authorization carry the same time.
    const auto issued_at = whole_number(json::member(*successor, "issuedAt"));
    if (!issued_at ||
        *issued_at > std::numeric_limits<std::int64_t>::max() - rehome_authorization_lifetime) {
        return request_failure(successor_issue_time_invalid);
    }

    auto next_public = controller_public(replacement.seed_base64.view());
    if (!next_public) {
        return std::unexpected(std::move(next_public.error()));
    }
    json::Value authorization = json::Value::object();
    authorization["anchorRef"] = record.anchor_ref;
    authorization["contractFamily"] = rehome_contract_family;
    authorization["contractVersion"] = "1";
    // The authorization has its own expiry, counted from the issue time. The caller's expires_at
    // applies to the set alone.
    authorization["expiresAt"] = *issued_at + rehome_authorization_lifetime;
    authorization["issuedAt"] = *issued_at;
    authorization["nextAuthorityEpoch"] = replacement.authority_epoch;
    authorization["nextControllerPublicKey"] = std::move(*next_public);
    authorization["nextSetDigest"] = (*successor)["digest"];
    authorization["previousAuthorityEpoch"] = record.authority_epoch;
    authorization["previousSetDigest"] = previous_digest;
    authorization["scope"] = write_contact_scope(head->scope);
    authorization["subjectId"] = head->subject_id;

    // The outgoing controller signs the authorization, so the holder of the old key vouches for
    // the new key, epoch and set digest named in it.
    auto current_seed = controller_seed(record.seed_base64.view());
    if (!current_seed) {
        return std::unexpected(std::move(current_seed.error()));
    }
    // The canonical text is taken before the signature member is added, so it covers the other
    // twelve members. Whoever checks the signature has to leave that member out again, and a field
    // added after this point would not be covered.
    auto covered = canonical(authorization);
    if (!covered) {
        return std::unexpected(std::move(covered.error()));
    }
    auto pair = crypto::ed25519_keypair_from_seed(*current_seed);
    if (!pair) {
        return request_failure(request_controller_unavailable);
    }
    // The signed message is the domain text followed directly by the canonical JSON, which keeps
    // this signature from being valid for the bare JSON.
    std::string message(rehome_signature_domain);
    message += *covered;
    authorization["signature"] =
        encoding::base64_encode(crypto::ed25519_sign(*pair, crypto::bytes_of(message)));
    auto public_key = controller_public(record.seed_base64.view());
    if (!public_key) {
        return std::unexpected(std::move(public_key.error()));
    }

    json::Value request = management_request("rehome", principal_id);
    request["authorization"] = std::move(authorization);
    // At the top level this is the outgoing controller's key; the incoming one appears only as
    // nextControllerPublicKey inside the authorization.
    request["controllerPublicKey"] = std::move(*public_key);
    request["set"] = std::move(*successor);
    // This function does not store the replacement, and its seed exists only in the returned
    // value. The caller has to keep it, or the new set's signing key is lost.
    return RehomePreparation{std::move(request), std::move(replacement)};
}

} // namespace corvanthel::contact_points
