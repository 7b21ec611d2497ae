/*
 * Builds, hashes, signs and checks public contact sets held as JSON objects. signed_set fills in
 * the members, takes a digest of their canonical form, signs that digest with the controller's
 * Ed25519 key and then adds both to the set. validate_public_set goes the other way without a key:
 * it tests shape, rules and digest, but of the signature just the encoding and length.
 * verify_set_signature runs that check first and then verifies the signature with the key derived
 * from a controller seed. No state is kept between calls.
 */
#include "corvanthel/contact_points/contact_set.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <utility>

namespace corvanthel::contact_points {

namespace {

constexpr std::string_view expiry_out_of_range = "Expiry must be within the next 30 days.";
constexpr std::string_view public_scope_invalid = "Invalid public contact scope.";
constexpr std::string_view public_points_invalid = "Invalid public contact points.";
constexpr std::string_view public_signature_invalid = "Invalid public contact signature.";
constexpr std::string_view public_set_invalid = "Invalid public contact set.";
constexpr std::string_view public_digest_mismatch =
    "Public contact set digest does not match its contents.";
constexpr std::string_view current_signature_invalid = "Current contact-set signature is invalid.";
constexpr std::string_view public_record_invalid =
    "Actor returned an invalid public contact record.";

std::unexpected<std::string> set_failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

// member_or_null returns a reference to this value for absent members, so it has to outlive those
// calls and cannot be a local.
const json::Value null_member;

const json::Value& member_or_null(const json::Value& set, std::string_view name) {
    const json::Value* found = json::member(set, name);
    return found != nullptr ? *found : null_member;
}

// The view points into set, which must stay alive while the view is used. Absent members and
// members of another type both give an empty view, so callers cannot tell them apart.
std::string_view text_or_empty(const json::Value& set, std::string_view name) {
    const json::Value& v = member_or_null(set, name);
    return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

bool is_text_digest(const json::Value& v) {
    return v.is_string() && is_sha256_digest(v.get_ref<const std::string&>());
}

// The rules of the set's own members, apart from scope, points and digest value.
bool set_members_hold(const json::Value& set, std::size_t signature_size) {
    // A revision or time that is absent or not a whole number becomes 0, which the tests for
    // values of 0 or less refuse below.
    const std::int64_t revision = whole_number(json::member(set, "revision")).value_or(0);
    const std::int64_t issued_at = whole_number(json::member(set, "issuedAt")).value_or(0);
    const std::int64_t expires_at = whole_number(json::member(set, "expiresAt")).value_or(0);
    const auto epoch = whole_number(json::member(set, "authorityEpoch"));
    const json::Value& previous = member_or_null(set, "previousDigest");
    const json::Value& family = member_or_null(set, "contractFamily");
    const json::Value& version = member_or_null(set, "contractVersion");
    if (!family.is_string() || family.get_ref<const std::string&>() != set_contract_family ||
        !version.is_string() || version.get_ref<const std::string&>() != "1") {
        return false;
    }
    if (!is_text_digest(member_or_null(set, "anchorRef"))) {
        return false;
    }
    // This also prepares the lifetime test further down: with issued_at above 0 and expires_at
    // above issued_at, their difference cannot overflow.
    if (expires_at <= issued_at || issued_at <= 0 || revision <= 0) {
        return false;
    }
    if (!epoch || *epoch < 1) {
        return false;
    }
    // The first revision must have a null previousDigest and later ones must have a digest.
    // Revision 1 with a digest is refused, and so is revision 2 with null.
    if (revision == 1 ? !previous.is_null() : !is_text_digest(previous)) {
        return false;
    }
    if (expires_at - issued_at > max_set_lifetime) {
        return false;
    }
    // An Ed25519 signature is 64 bytes long. The caller passes the decoded size, so the Base64
    // text is not decoded again here.
    return signature_size == 64 && is_text_digest(member_or_null(set, "digest"));
}

} // namespace

Outcome<std::string> set_digest(const json::Value& set) {
    if (!set.is_object()) {
        return set_failure("Canonical contact data is invalid.");
    }
    // The digest and the signature cannot cover themselves, so both are dropped from a copy.
    // Erasing an absent member does nothing, which lets signed_set use this before they exist and
    // validate_public_set use it on a finished set.
    json::Value covered = set;
    covered.erase("digest");
    covered.erase("signature");
    auto bytes = canonical(covered);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    return digest(set_domain, *bytes);
}

// The signature covers the domain text followed by the digest text, not the set's own bytes.
// Signing and verifying both build the message here, so they cannot drift apart.
std::string set_signed_message(std::string_view set_digest) {
    std::string message(set_signature_domain);
    message += set_digest;
    return message;
}

// Only the expiry is tested here: an expiry equal to now is refused, and one exactly
// max_set_lifetime ahead is accepted. Subject, scope, revision, previous digest and points go in
// as given; validate_public_set holds the rules for them.
Outcome<json::Value> signed_set(const ControllerRecord& controller, std::string_view subject_id,
                                const ContactScope& scope, std::int64_t revision,
                                std::optional<std::string> previous_digest,
                                std::vector<ContactPointInput> points, std::int64_t expires_at,
                                std::int64_t now) {
    // Unsigned arithmetic: the difference of two signed times cannot overflow.
    if (expires_at <= now ||
        static_cast<std::uint64_t>(expires_at) - static_cast<std::uint64_t>(now) >
            static_cast<std::uint64_t>(max_set_lifetime)) {
        return set_failure(expiry_out_of_range);
    }
    json::Value set = json::Value::object();
    set["contractFamily"] = set_contract_family;
    set["contractVersion"] = "1";
    set["anchorRef"] = controller.anchor_ref;
    set["subjectId"] = std::string(subject_id);
    set["scope"] = write_contact_scope(scope);
    set["authorityEpoch"] = controller.authority_epoch;
    set["revision"] = revision;
    // A missing previous digest is written as null and not left out, because validate_public_set
    // expects the member to be there and, for revision 1, to be null.
    set["previousDigest"] =
        previous_digest ? json::Value(std::move(*previous_digest)) : json::Value(nullptr);
    set["issuedAt"] = now;
    set["expiresAt"] = expires_at;
    set["points"] = write_contact_points(points);
    auto set_digest_text = set_digest(set);
    if (!set_digest_text) {
        return std::unexpected(set_digest_text.error());
    }
    auto seed = controller_seed(controller.seed_base64.view());
    if (!seed) {
        return std::unexpected(seed.error());
    }
    auto pair = crypto::ed25519_keypair_from_seed(*seed);
    if (!pair) {
        return set_failure("Contact controller is unavailable.");
    }
    const crypto::Ed25519Signature signature =
        crypto::ed25519_sign(*pair, crypto::bytes_of(set_signed_message(*set_digest_text)));
    // The digest text is moved from here, so the signing above has to be done first.
    set["digest"] = std::move(*set_digest_text);
    set["signature"] = encoding::base64_encode(signature);
    return set;
}

Check validate_public_set(const json::Value& set) {
    // The member list is checked first because the indexing below is on a const value, where
    // asking for an absent member is not allowed.
    if (auto r = exact(set, {"contractFamily", "contractVersion", "anchorRef", "subjectId", "scope",
                             "authorityEpoch", "revision", "previousDigest", "issuedAt",
                             "expiresAt", "points", "digest", "signature"});
        !r) {
        return r;
    }
    auto scope = read_contact_scope(set["scope"]);
    if (!scope) {
        return set_failure(public_scope_invalid);
    }
    if (auto r = subject_scope(text_or_empty(set, "subjectId"), *scope); !r) {
        return r;
    }
    auto points = read_contact_points(set["points"]);
    if (!points) {
        return set_failure(public_points_invalid);
    }
    if (auto r = points_valid(*points); !r) {
        return r;
    }
    auto signature = encoding::base64_decode(text_or_empty(set, "signature"));
    if (!signature) {
        return set_failure(public_signature_invalid);
    }
    // Besides its own rules, this settles that digest is text, which the comparison below relies
    // on when it reads it as a string.
    if (!set_members_hold(set, signature->size())) {
        return set_failure(public_set_invalid);
    }
    auto recomputed = set_digest(set);
    if (!recomputed) {
        return std::unexpected(recomputed.error());
    }
    if (*recomputed != set["digest"].get_ref<const std::string&>()) {
        return set_failure(public_digest_mismatch);
    }
    return {};
}

// The public key is derived from the given seed and not taken from the set, so a set signed by
// another controller fails even if its digest is right. The full validation comes first and makes
// sure digest can be read as text.
Check verify_set_signature(const json::Value& set, std::string_view seed_base64) {
    if (auto r = validate_public_set(set); !r) {
        return r;
    }
    auto seed = controller_seed(seed_base64);
    if (!seed) {
        return std::unexpected(seed.error());
    }
    auto pair = crypto::ed25519_keypair_from_seed(*seed);
    if (!pair) {
        return set_failure("Contact controller is unavailable.");
    }
    auto signature = encoding::base64_decode(text_or_empty(set, "signature"));
    if (!signature) {
        return set_failure(current_signature_invalid);
    }
    const std::string message = set_signed_message(set["digest"].get_ref<const std::string&>());
    if (!crypto::ed25519_verify_strict(pair->public_key(), crypto::bytes_of(message), *signature)) {
        return set_failure(current_signature_invalid);
    }
    return {};
}

Check public_item(const json::Value& item) {
    if (auto r = exact(item, {"disabled", "set"}); !r) {
        return r;
    }
    // A fault in the set is reported as a bad record without its own message, while a wrong member
    // list above keeps the message from exact.
    if (!item["disabled"].is_boolean() || !validate_public_set(item["set"])) {
        return set_failure(public_record_invalid);
    }
    return {};
}

} // namespace corvanthel::contact_points
