/*
 * Builds the recipient keys, invitations and signed source authorizations that key transfer tests
 * start from. An invitation carries a recipient derived from an RSA key and a comparison code
 * computed from its other members. An authorization is filled from the given terms and signed with
 * the actor key, which test_trusted_actor_keys lists under the default runtime id. Both the code
 * and the signature depend on the finished members, so a test that changes one must call
 * recode_invitation or sign_source_authorization again.
 */
#include "key_replication_fixtures.hpp"

#include <chrono>
#include <deque>
#include <mutex>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/key_replication/transfer_forms.hpp"

namespace corvanthel::testing {

namespace kr = corvanthel::key_replication;

namespace {

constexpr std::string_view exponent_3_spki_text =
    "MIIBoDANBgkqhkiG9w0BAQEFAAOCAY0AMIIBiAKCAYEA3t43G8/jpEb4UD4/mZzUh+CJ7+ym+OeQ4qM5Es7d"
    "eQiro16idWRDko34OJyhbgjLe8RQdCkQXtsdry19FhJetH+jorKsPoCha36TK2cWOdNvORWqRmPJwlY4ol2z"
    "yS2DN4KI8paTLbW/821X9AnRpHgRxJrK2Qlg8gAT7cT+sd8WpLsYA9RKVSItVZvAtRhdFjE2tye1OSpKJif6"
    "H9oymHQvrGNqEmaRcGJXV4iMUyiug/BKdBspmQI+VCz7GMWdgsEHHahaUmmGbOeMetBCyqAwGiZxinC+PptM"
    "wTcQcNjEwUQPaKj0H6NCcfB0I9P4uYesXqm/dECE7vcbal8NEtm/Z8fN/6LL2afKs8NivRj4oFWzKwKPhCKn"
    "kpFHKp/rinG8M0/NOhte88IhphxOr2+K6vVRqRi05cexex9uJiEZMopwOcvWtrOXMqyGLm3qzbkT3C37XbHh"
    "WPm6It7zCfW9KEVymFaXeP5AOly2u1ETUb/J9bB6YnY1aojzHVcPAgED";

} // namespace

const crypto::RsaKeyPair& one_use_recipient_key(std::size_t which) {
    static std::mutex lock;
    // A deque keeps references to its elements valid when push_back adds more; a vector could move
    // keys that callers still hold.
    static std::deque<crypto::RsaKeyPair> keys;
    const std::lock_guard hold(lock);
    // Makes the keys up to the requested index: a first call with 2 generates three, and a later
    // call with 1 generates none. The lock is held throughout, so parallel callers wait for
    // generation.
    while (keys.size() <= which) {
        keys.push_back(crypto::rsa_generate(3072).value());
    }
    return keys[which];
}

std::string exponent_3_recipient_spki() {
    return std::string(exponent_3_spki_text);
}

kr::KeyReplicationRecipient recipient_of(const crypto::RsaKeyPair& key) {
    // The id and the encoded key come from the same SPKI bytes, so they agree with each other.
    return {.recipient_id = kr::recipient_fingerprint(key.public_key_spki),
            .algorithm = std::string(kr::recipient_algorithm),
            .public_key_spki = kr::encode_standard_base64(key.public_key_spki)};
}

kr::KeyReplicationInvitation invitation_made_at(rfc3339::Instant created,
                                                const crypto::RsaKeyPair& key,
                                                std::string_view target_app_instance_id) {
    kr::KeyReplicationInvitation invitation;
    invitation.format = std::string(kr::invitation_format);
    // The id and the nonce are the same in each invitation made here. A test that needs two
    // distinct ones must change them and recode.
    invitation.invitation_id = "kri_0123456789abcdef0123456789abcdef";
    invitation.target_host_ref =
        std::string(kr::host_ref_prefix) + std::string(target_app_instance_id);
    invitation.recipient = recipient_of(key);
    invitation.pairing_nonce = "kpn_fedcba9876543210fedcba9876543210";
    invitation.transports = {"file", "qr"};
    invitation.created_at = kr::format_time(created);
    // Created at 12:00:00, the invitation expires at 12:05:00.
    invitation.expires_at = kr::format_time(created + std::chrono::minutes(5));
    // Comes last because the code is computed from the members set above.
    recode_invitation(invitation);
    return invitation;
}

void recode_invitation(kr::KeyReplicationInvitation& invitation) {
    invitation.comparison_code = kr::invitation_comparison_code(invitation).value();
}

const crypto::Ed25519KeyPair& test_actor_key() {
    // The fixed seed gives the same key pair in each run, and Ed25519 signing is deterministic, so
    // equal text gets an equal signature.
    static const auto key = [] {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(0x49);
        return crypto::ed25519_keypair_from_seed(seed).value();
    }();
    return key;
}

kr::TrustedActorKeys test_trusted_actor_keys() {
    const auto& public_key = test_actor_key().public_key();
    // Holds a single entry, so an authorization issued under another runtime id finds no key here.
    return {{std::string(test_actor_runtime_id),
             std::vector<std::uint8_t>(public_key.begin(), public_key.end())}};
}

kr::PortableSourceAuthorization issue_source_authorization(const SourceAuthorizationTerms& terms,
                                                           const crypto::Ed25519KeyPair& actor,
                                                           std::string_view actor_runtime_id) {
    kr::PortableSourceAuthorization a;
    a.contract = std::string(kr::authorization_contract);
    // Derived from the source instance, as in psa_source-instance-1, so two authorizations for one
    // instance share an id.
    a.authorization_id = "psa_" + terms.source_app_instance_id;
    a.actor_ref = "actor:lantrove-hub";
    a.actor_runtime_id = std::string(actor_runtime_id);
    // Names the key of the actor passed in. Signing again later with a different actor does not
    // update this member.
    a.actor_trust_key_ref = "ed25519:" + kr::encode_standard_base64(actor.public_key());
    a.actor_registration_id = terms.actor_registration_id;
    a.source_app_instance_id = terms.source_app_instance_id;
    a.source_application_identity = terms.identity;
    // Plain text built from the instance id, not an encoded key.
    a.source_application_instance_public_key = "instance-key-" + terms.source_app_instance_id;
    a.source_host_ref = std::string(kr::host_ref_prefix) + terms.source_app_instance_id;
    a.source_authorization_key = terms.key;
    a.invitation_id = terms.invitation_id;
    a.roles = {"lantrove_host", "portable_key_source"};
    a.inventory_status = "active";
    a.issued_at = kr::format_time(terms.issued_at);
    a.expires_at = kr::format_time(terms.expires_at);
    sign_source_authorization(a, actor);
    return a;
}

void sign_source_authorization(kr::PortableSourceAuthorization& authorization,
                               const crypto::Ed25519KeyPair& actor) {
    auto object = kr::authorization_record().write(authorization);
    // A signature can't cover itself. Without this, signing again would include the previous
    // signature in the signed text.
    object.erase("actorSignature");
    // The signature covers exact bytes, so the members are put in canonical form that a verifier
    // can rebuild.
    const std::string text = kr::canonical_json(object).value();
    const auto signature = crypto::ed25519_sign(actor, crypto::bytes_of(text));
    // The prefix takes the runtime id from the authorization, not from the key, giving
    // Ed25519:actor-runtime-test-1: and then the Base64 signature by default.
    authorization.actor_signature =
        "Ed25519:" + authorization.actor_runtime_id + ":" + kr::encode_standard_base64(signature);
}

} // namespace corvanthel::testing
