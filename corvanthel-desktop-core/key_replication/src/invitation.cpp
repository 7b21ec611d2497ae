/*
 * Defines the JSON form of a transfer invitation and decides whether one may be acted on.
 * validate_invitation runs the checks in turn: structure, recipient key, time window, and last the
 * comparison code. Two values are derived and never taken on their word: the recipient id from the
 * key bytes, and the comparison code from the rest of the invitation. Both are recomputed and
 * compared, so a change to a covered field shows up as a mismatch.
 */
#include "corvanthel/key_replication/invitation.hpp"

#include <algorithm>
#include <chrono>

namespace corvanthel::key_replication {
namespace {

constexpr std::string_view invitation_transport_words[] = {"qr", "file", "bluetooth_le",
                                                           "local_network"};

bool invitation_transports_fit(const std::vector<std::string>& transports) {
    // Four is the number of known words, and repeats are refused below, so a longer list could not
    // be valid. Adding a word to the table means raising this limit.
    if (transports.empty() || transports.size() > 4) {
        return false;
    }
    for (std::size_t i = 0; i < transports.size(); ++i) {
        if (std::ranges::find(invitation_transport_words, transports[i]) ==
            std::end(invitation_transport_words)) {
            return false;
        }
        // Searches only the entries before this one. At i = 0 that range is empty, so nothing
        // matches; for {"qr", "file", "qr"} the search at i = 2 finds the first entry and the list
        // is refused.
        if (std::find(transports.begin(), transports.begin() + static_cast<std::ptrdiff_t>(i),
                      transports[i]) != transports.begin() + static_cast<std::ptrdiff_t>(i)) {
            return false;
        }
    }
    return true;
}

} // namespace

const json::Record<KeyReplicationRecipient>& recipient_record() {
    static const auto record = [] {
        using R = KeyReplicationRecipient;
        json::Record<R> r("KeyReplicationRecipient");
        r.field("recipientId", &R::recipient_id)
            .field("algorithm", &R::algorithm)
            .field("publicKeySpki", &R::public_key_spki);
        return r;
    }();
    return record;
}

const json::Record<KeyReplicationInvitation>& invitation_record() {
    static const auto record = [] {
        using I = KeyReplicationInvitation;
        // The comparison code is computed over what this table writes, so renaming, adding or
        // dropping a field changes the code and devices with different tables would disagree. The
        // order of the fields has no effect on it, because canonical_json sorts them.
        json::Record<I> r("KeyReplicationInvitation");
        r.field("format", &I::format)
            .field("invitationId", &I::invitation_id)
            .field("targetHostRef", &I::target_host_ref)
            .field("recipient", &I::recipient)
            .field("pairingNonce", &I::pairing_nonce)
            .field("transports", &I::transports)
            .field("createdAt", &I::created_at)
            .field("expiresAt", &I::expires_at)
            .field("comparisonCode", &I::comparison_code);
        return r;
    }();
    return record;
}

json::DecodeResult decode_json(const json::Value& value, KeyReplicationRecipient& out) {
    return recipient_record().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, KeyReplicationInvitation& out) {
    return invitation_record().read_into(value, out);
}
json::OrderedValue encode_json(const KeyReplicationRecipient& in) {
    return recipient_record().write(in);
}
json::OrderedValue encode_json(const KeyReplicationInvitation& in) {
    return invitation_record().write(in);
}

std::expected<KeyReplicationInvitation, json::JsonError>
read_invitation_text(std::string_view text) {
    return invitation_record().read_text(text);
}

// Twelve digest bytes become 24 hex digits, so the whole id has 28 characters. The digest covers
// the DER bytes, not their Base64 text.
std::string recipient_fingerprint(crypto::Bytes spki_der) {
    const auto digest = crypto::sha256(spki_der);
    return "krr_" + hex(crypto::Bytes(digest).first(12));
}

Result<std::string> invitation_comparison_code(const KeyReplicationInvitation& invitation) {
    json::OrderedValue object = invitation_record().write(invitation);
    if (!object.is_object()) {
        return failure(invitation_invalid);
    }
    // The code cannot cover itself, so its member is removed before the text is formed. Everything
    // else in the invitation, including the nested recipient, stays in.
    object.erase("comparisonCode");
    auto text = canonical_json(object);
    if (!text) {
        return std::unexpected(text.error());
    }
    // If the digest began with the bytes 00 0F 42 45, that would be 1,000,005, which leaves 5
    // modulo 1,000,000 and gives the code "000005".
    return six_digit_digest_code(crypto::bytes_of(*text));
}

Result<void> validate_invitation(const KeyReplicationInvitation& invitation, rfc3339::Instant now) {
    const bool structure = invitation.format == invitation_format &&
                           opaque_id(invitation.invitation_id, "kri_", 8) &&
                           opaque_id(invitation.pairing_nonce, "kpn_", 8) &&
                           invitation.target_host_ref.size() >= host_ref_prefix.size() &&
                           invitation.target_host_ref.starts_with(host_ref_prefix) &&
                           invitation_transports_fit(invitation.transports) &&
                           six_digit_code(invitation.comparison_code);
    if (!structure) {
        return failure(invitation_invalid);
    }
    // The decoded key is dropped here; the call is made for its checks on the algorithm, size and
    // fingerprint.
    if (auto key = decode_recipient_public_key(invitation.recipient); !key) {
        return std::unexpected(key.error());
    }
    auto created = parse_time(invitation.created_at, "invitation creation");
    if (!created) {
        return std::unexpected(created.error());
    }
    auto expires = parse_time(invitation.expires_at, "invitation expiry");
    if (!expires) {
        return std::unexpected(expires.error());
    }
    using std::chrono::minutes;
    using std::chrono::seconds;
    // Creation may be up to 30 seconds ahead, to allow for clock differences, while an expiry
    // equal to now already counts as expired. At 12:00:00, an invitation created at 12:00:20 and
    // expiring at 12:10:20 passes, being exactly ten minutes long; one expiring at 12:10:21 is
    // refused.
    if (created->instant > now + seconds(30) || expires->instant <= now ||
        created->instant >= expires->instant || expires->instant - created->instant > minutes(10)) {
        return failure(invitation_expired_or_modified);
    }
    auto code = invitation_comparison_code(invitation);
    if (!code) {
        return std::unexpected(code.error());
    }
    // The code is a digest without a key, so a match shows that the invitation agrees with itself.
    // Comparing it with the code the user typed is a separate step.
    if (*code != invitation.comparison_code) {
        return failure(invitation_expired_or_modified);
    }
    return {};
}

Result<std::vector<std::uint8_t>>
decode_recipient_public_key(const KeyReplicationRecipient& recipient) {
    if (recipient.algorithm != recipient_algorithm ||
        !opaque_id(recipient.recipient_id, "krr_", 8)) {
        return failure(recipient_invalid);
    }
    // The modulus alone takes 384 bytes in a 3072-bit key, so a valid encoding fits well within
    // these bounds, and oversized input is refused before it is parsed.
    auto der = decode_standard_base64(recipient.public_key_spki, 256, 2048,
                                      "device transfer recipient key");
    if (!der) {
        return std::unexpected(der.error());
    }
    auto shape = crypto::rsa_public_key_shape(*der);
    if (!shape) {
        return failure(recipient_key_invalid);
    }
    // The size must match exactly, so a larger key is refused as well as a smaller one.
    if (shape->modulus_bits != 3072 || !shape->exponent_is_65537) {
        return failure(recipient_shape_refused);
    }
    // The earlier prefix check accepts any suffix of 8 or more characters; this comparison narrows
    // the id to the one value these key bytes produce.
    if (recipient_fingerprint(*der) != recipient.recipient_id) {
        return failure(recipient_fingerprint_mismatch);
    }
    // The key is public, so it can leave the wiping buffer for an ordinary vector.
    return std::vector<std::uint8_t>(der->span().begin(), der->span().end());
}

} // namespace corvanthel::key_replication
