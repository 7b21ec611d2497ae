/*
 * Seals a two-key bundle once for a target's invitation, then opens, reseals and alters it to pin
 * down which error each change brings. world() builds that shared transfer on first use and hands
 * it out read-only, so tests copy whatever they alter. The tampering cases decode the envelope
 * from the sealed frames, edit it, redo its signature and code with reseal or recode as far as the
 * case needs, pack it with frames_of and read the outcome through open_message. The times given to
 * sealing and opening come from two fixed instants rather than the clock.
 */
#include "corvanthel/key_replication/transfer_envelope.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/portable_key_vault/portable_key_vault.hpp"
#include "key_replication_fixtures.hpp"

namespace corvanthel::key_replication {
namespace {

namespace pkv = portable_key_vault;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Frames = std::vector<carrier::CarrierFrame>;

// The invitation made at this instant expires five minutes later, at 06:05:00, and sealing at
// 06:00:40 falls inside that window. The expected creation time and the rewritten expiry below are
// spelled out as text, so moving this instant means changing them too.
const rfc3339::Instant begun = rfc3339::parse("2026-12-15T06:00:00Z")->instant;
const rfc3339::Instant sealing = begun + seconds(40);
// Goes into both the bundle's host reference and the authorization. Sealing answers
// source_not_authorized when the two name different instances.
const std::string source_instance = "source-instance-1";

// One transfer made once: the target's invitation and state, the source's bundle, signer
// and authorization, and the envelope sealed from them.
struct TransferWorld {
    TargetRecipientState state;
    pkv::PortableKeyBundle bundle;
    // Empty until world() generates the signer; the tests then dereference it without checking.
    std::optional<SourceTransferSigner> signer;
    PortableSourceAuthorization authorization;
    SourceTransferOutput sealed;
    // Filled by the recorder callback during the one seal in world(), so it holds exactly one
    // record.
    std::vector<SourceTransferRecord> recorded;
};

// Both keys come from the same vault and the same request, so the bundle lists two references. The
// descriptor case relies on that when it drops the last one.
pkv::PortableKeyBundle exported_bundle(bool with_secret = true) {
    auto keychain = platform::make_memory_keychain();
    pkv::DesktopPortableKeyVault vault(keychain);
    const pkv::PortableKeyCreateRequest request{"Key", "main", "signin", "signin", "identity"};
    const auto one = vault.generate_key(request).value();
    const auto two = vault.generate_key(request).value();
    return vault
        .build_export_bundle({one.key_ref, two.key_ref}, false, "lantrove-host:" + source_instance,
                             false, with_secret)
        .value();
}

// The function-local static runs the lambda once, on the first call, so every test in this process
// shares the same keys, codes and frames. Each step needs the one before: the authorization names
// the stored invitation and the signer's key, and sealing takes all of them.
const TransferWorld& world() {
    static const TransferWorld made = [] {
        TransferWorld w;
        // The state is read back from the store instead of being taken from the creation output,
        // because it also holds the one-use private key that opening needs.
        TargetStateStore store(platform::make_memory_keychain());
        const auto begun_output = create_receive_invitation(store, "lantrove-host:target-1", begun);
        w.state = store.load().value().value();
        w.bundle = exported_bundle();
        w.signer = SourceTransferSigner::generate().value();
        // This window ends at 06:05:40, after the invitation's own expiry at 06:05:00. An envelope
        // opened at 06:05:00 therefore fails for its own expiry and not for the authorization's.
        w.authorization =
            testing::issue_source_authorization({.invitation_id = w.state.invitation.invitation_id,
                                                 .source_app_instance_id = source_instance,
                                                 .key = w.signer->key(),
                                                 .issued_at = sealing,
                                                 .expires_at = sealing + minutes(5)});
        w.sealed = seal_source_transfer_with_recorder(
                       w.bundle, w.state.invitation, *w.signer, w.authorization,
                       testing::test_trusted_actor_keys(), sealing,
                       [&w](SourceTransferRecord r, rfc3339::Instant) -> Result<void> {
                           // Returning an empty result accepts the record; an error returned here
                           // would become the result of the seal.
                           w.recorded.push_back(std::move(r));
                           return {};
                       })
                       .value();
        EXPECT_EQ(begun_output->invitation_id, w.state.invitation.invitation_id);
        return w;
    }();
    return made;
}

TypedTransferCodes typed_codes() {
    return {.comparison_code = world().state.invitation.comparison_code,
            .transfer_code = world().sealed.transfer_code};
}

// Decodes the shared frames anew on each call, so a caller may edit the returned envelope without
// touching world().
KeyReplicationEnvelope sealed_envelope() {
    auto decoded =
        carrier::decode(carrier::CarrierProfile::KeyReplication, world().sealed.envelope_frames);
    return read_envelope_text(std::string(decoded->payload.begin(), decoded->payload.end()))
        .value();
}

void recode(KeyReplicationEnvelope& e);

// Signs and codes the envelope again, as a source would after changing it.
void reseal(KeyReplicationEnvelope& e, const SourceTransferSigner& signer) {
    // The signature covers the envelope without its signature and transfer code, so both old
    // values are taken out before signing. The code is redone last because it covers the new
    // signature; in the other order it would describe the old one.
    auto object = envelope_record().write(e);
    object.erase("sourceSignature");
    object.erase("transferCode");
    e.source_signature = signer.sign_envelope(object).value();
    recode(e);
}

void recode(KeyReplicationEnvelope& e) {
    auto object = envelope_record().write(e);
    object.erase("transferCode");
    // The code is a digest of the canonical text of everything except the code itself, the
    // signature included. Any edit to another member leaves the old code stale until this runs.
    e.transfer_code = six_digit_digest_code(crypto::bytes_of(canonical_json(object).value()));
}

Frames frames_of(const KeyReplicationEnvelope& e, std::string_view transfer_id = {}) {
    const auto payload = canonical_json(envelope_record().write(e)).value();
    // The carrier has a transfer id of its own beside the one in the payload. It defaults to the
    // envelope's replication id, which opening expects; passing another one builds a mismatch
    // between wrapper and content.
    return carrier::encode(carrier::CarrierProfile::KeyReplication, crypto::bytes_of(payload),
                           transfer_id.empty() ? e.replication_id : transfer_id, "envelope")
        .value();
}

std::string open_message(const Frames& frames, TypedTransferCodes codes,
                         rfc3339::Instant now = sealing,
                         const TargetRecipientState& state = world().state) {
    // Success becomes the empty string, so a case table can list accepted input with "" as its
    // expected message.
    auto opened = open_target_bundle(frames, codes, testing::test_trusted_actor_keys(), now, state);
    return opened ? std::string() : opened.error();
}

TEST(TransferEnvelope, SealedBundleOpensOnlyOnTheInvitedTarget) {
    const TransferWorld& w = world();
    auto opened = open_target_bundle(w.sealed.envelope_frames, typed_codes(),
                                     testing::test_trusted_actor_keys(), sealing, w.state);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->bundle, w.bundle);
    EXPECT_EQ(opened->envelope.replication_id, w.sealed.replication_id);
    const auto payload =
        carrier::decode(carrier::CarrierProfile::KeyReplication, w.sealed.envelope_frames)->payload;
    // The digest is taken over the payload carried by the frames, not over the frames themselves.
    EXPECT_EQ(opened->envelope_sha256, sha256_ref_of(payload));

    const auto& envelope = opened->envelope;
    EXPECT_EQ(envelope.expires_at, w.state.invitation.expires_at);
    EXPECT_EQ(envelope.created_at, "2026-12-15T06:00:40.000Z");
    // 512 Base64 characters are 384 bytes, the size of one RSA-3072 block, and the 16 characters
    // of the iv are 12 bytes.
    EXPECT_EQ(envelope.wrapped_data_key.size(), 512u);
    EXPECT_EQ(envelope.iv.size(), 16u);
    EXPECT_EQ(w.sealed.expires_at, envelope.expires_at);

    ASSERT_EQ(w.recorded.size(), 1u);
    const SourceTransferRecord& record = w.recorded.front();
    EXPECT_EQ(record.replication_id, w.sealed.replication_id);
    EXPECT_EQ(record.source_receipt_id, w.sealed.source_receipt_id);
    EXPECT_EQ(record.source_receipt_id.size(), 37u);
    EXPECT_EQ(record.destination_confirmation_secret, *w.bundle.destination_confirmation_secret);
    EXPECT_EQ(record.key_refs, pkv::bundle_descriptor(w.bundle).key_refs);
    EXPECT_EQ(record.state, "pending");

    // Another recipient's private key cannot unwrap it.
    TargetRecipientState other = w.state;
    // Only the private key differs. The invitation and its comparison code stay the same, so the
    // binding checks pass and the failure comes from unwrapping the data key.
    other.private_key_pkcs8_base64 =
        encode_standard_base64(testing::one_use_recipient_key(1).private_key_pkcs8);
    EXPECT_EQ(open_message(w.sealed.envelope_frames, typed_codes(), sealing, other),
              targets_another_recipient);
}

TEST(TransferEnvelope, EverySealIsFresh) {
    const TransferWorld& w = world();
    // Every input equals the first seal's, so the differences checked below can come only from
    // values sealing draws afresh.
    auto again = seal_source_transfer_with_recorder(
        w.bundle, w.state.invitation, *w.signer, w.authorization,
        testing::test_trusted_actor_keys(), sealing,
        [](SourceTransferRecord, rfc3339::Instant) -> Result<void> { return {}; });
    ASSERT_TRUE(again);
    EXPECT_NE(again->replication_id, w.sealed.replication_id);
    EXPECT_NE(again->source_receipt_id, w.sealed.source_receipt_id);
    auto first = sealed_envelope();
    auto decoded = carrier::decode(carrier::CarrierProfile::KeyReplication, again->envelope_frames);
    auto second =
        read_envelope_text(std::string(decoded->payload.begin(), decoded->payload.end())).value();
    EXPECT_NE(first.iv, second.iv);
    EXPECT_NE(first.wrapped_data_key, second.wrapped_data_key);
    EXPECT_NE(first.ciphertext, second.ciphertext);

    // A recorder that refuses leaves no frames.
    auto refused = seal_source_transfer_with_recorder(
        w.bundle, w.state.invitation, *w.signer, w.authorization,
        testing::test_trusted_actor_keys(), sealing,
        [](SourceTransferRecord, rfc3339::Instant) -> Result<void> {
            // The recorder's own error comes back as the result of the seal, so a source that
            // cannot record a transfer gets no output to send.
            return failure(transfer_identity_exists);
        });
    EXPECT_EQ(refused.error(), transfer_identity_exists);
}

TEST(TransferEnvelope, SealingRefusesWhatTheTargetWouldRefuse) {
    const TransferWorld& w = world();
    struct Case {
        const char* name;
        std::optional<std::string> secret;
        std::string_view expected;
    };
    // The bundle's own check refuses a malformed secret first; only an absent one reaches
    // the sealing rule.
    const std::vector<Case> cases = {
        {"20 characters", "kcp_" + std::string(16, 'a'), ""},
        {"256 characters", "kcp_" + std::string(252, 'a'), ""},
        {"19 characters", "kcp_" + std::string(15, 'a'), pkv::confirmation_secret_invalid},
        {"no prefix", "kcq_" + std::string(20, 'a'), pkv::confirmation_secret_invalid},
        {"a dot", "kcp_" + std::string(10, 'a') + "." + std::string(10, 'a'),
         pkv::confirmation_secret_invalid},
        {"absent", std::nullopt, confirmation_proof_missing},
    };
    auto ignore = [](SourceTransferRecord, rfc3339::Instant) -> Result<void> { return {}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bundle = w.bundle;
        bundle.destination_confirmation_secret = c.secret;
        auto sealed = seal_source_transfer_with_recorder(
            bundle, w.state.invitation, *w.signer, w.authorization,
            testing::test_trusted_actor_keys(), sealing, ignore);
        EXPECT_EQ(sealed ? std::string() : sealed.error(), c.expected);
    }
    // The authorization names this signer's key and this invitation only.
    const auto other_signer = SourceTransferSigner::generate().value();
    // The signer is valid in itself, but its key is not the one named in the authorization.
    EXPECT_EQ(seal_source_transfer_with_recorder(
                  w.bundle, w.state.invitation, other_signer, w.authorization,
                  testing::test_trusted_actor_keys(), sealing, ignore)
                  .error(),
              source_not_authorized);
    // A bundle exported by another host than the authorized one.
    auto moved = w.bundle;
    moved.source_host_ref = "lantrove-host:source-instance-2";
    EXPECT_EQ(
        seal_source_transfer_with_recorder(moved, w.state.invitation, *w.signer, w.authorization,
                                           testing::test_trusted_actor_keys(), sealing, ignore)
            .error(),
        source_not_authorized);
}

TEST(TransferEnvelope, InvitationFramesNeedTheCodeTheTargetShows) {
    const TransferWorld& w = world();
    const auto payload = canonical_json(invitation_record().write(w.state.invitation)).value();
    // Frames are labelled with the invitation's own id and the kind "invitation"; the refusals
    // below change the typed code, the kind, the id and the time one by one.
    const auto frames =
        carrier::encode(carrier::CarrierProfile::KeyReplication, crypto::bytes_of(payload),
                        w.state.invitation.invitation_id, "invitation")
            .value();
    const std::string code = w.state.invitation.comparison_code;
    EXPECT_EQ(decode_invitation_frames(frames, code, sealing).value(), w.state.invitation);
    std::string other = code;
    // Moves the first digit up by one and wraps 9 to 0, so the result is always six digits and
    // always wrong.
    other[0] = other[0] == '9' ? '0' : static_cast<char>(other[0] + 1);
    // Too short, too long, not a digit and simply wrong all give the same error, so the message
    // does not tell the user which it was.
    for (const std::string& typed :
         {code.substr(0, 5), code + "0", code.substr(0, 5) + "x", other}) {
        EXPECT_EQ(decode_invitation_frames(frames, typed, sealing).error(),
                  comparison_code_mismatch)
            << typed;
    }
    EXPECT_EQ(decode_invitation_frames(w.sealed.envelope_frames, code, sealing).error(),
              carrier_not_invitation);
    const auto renamed =
        carrier::encode(carrier::CarrierProfile::KeyReplication, crypto::bytes_of(payload),
                        "kri_another-invitation", "invitation")
            .value();
    EXPECT_EQ(decode_invitation_frames(renamed, code, sealing).error(), invitation_carrier_changed);
    // The expiry instant itself is already too late: the invitation ends at begun plus five
    // minutes, and that exact time is refused.
    EXPECT_EQ(decode_invitation_frames(frames, code, begun + minutes(5)).error(),
              invitation_expired_or_modified);
}

TEST(TransferEnvelope, TargetRefusesEveryChangeWithTheCheckThatCatchesIt) {
    const TransferWorld& w = world();
    const auto other_signer = SourceTransferSigner::generate().value();
    struct Case {
        const char* name;
        std::function<void(KeyReplicationEnvelope&)> edit;
        std::string_view expected;
        // Cases open at the sealing time unless they set their own.
        rfc3339::Instant now = sealing;
    };
    // The binding cases leave the old transfer code in place yet expect envelope_binding_mismatch,
    // so the binding is compared before the code is recomputed. It is compared as text: 07:05 at
    // +01:00 is the same instant as 06:05 UTC and is still refused.
    const std::vector<Case> cases = {
        {"unchanged", [](auto&) {}, ""},
        {"iv changed, nothing re-signed", [](auto& e) { e.iv = "AAAAAAAAAAAAAAAA"; },
         final_code_invalid},
        {"another invitation", [](auto& e) { e.invitation_id = "kri_another-invitation"; },
         envelope_binding_mismatch},
        {"expiry the same instant written otherwise",
         [](auto& e) { e.expires_at = "2026-12-15T07:05:00.000+01:00"; },
         envelope_binding_mismatch},
        {"another recipient", [](auto& e) { e.protection.recipient_id = "krr_0123456789ab"; },
         envelope_binding_mismatch},
        {"ciphertext changed and re-signed",
         [&](auto& e) {
             // Picks whichever letter is not already there, so the text always changes. Resealing
             // keeps signature and code valid, leaving decryption to notice.
             e.ciphertext[5] = e.ciphertext[5] == 'A' ? 'B' : 'A';
             reseal(e, *w.signer);
         },
         ciphertext_invalid},
        {"associated data changed and re-signed",
         [&](auto& e) {
             e.associated_data += " ";
             reseal(e, *w.signer);
         },
         metadata_not_authenticated},
        {"descriptor changed and re-signed",
         [&](auto& e) {
             e.bundle_descriptor.key_refs.pop_back();
             reseal(e, *w.signer);
         },
         metadata_not_authenticated},
        {"signature of another key, codes redone",
         [&](auto& e) {
             reseal(e, other_signer);
             // The signature text is the scheme, the key id and the Base64 signature, joined by
             // colons. "ECDSA_P256_SHA256:" is 18 characters, so the key id starts at 18. Putting
             // the expected id there makes the text name the right key over another key's
             // signature.
             e.source_signature.replace(18, other_signer.key().key_id.size(),
                                        w.signer->key().key_id);
             recode(e);
         },
         source_signature_invalid},
        {"key swapped for the signer's own",
         [&](auto& e) {
             // Key and signature now agree with each other, but the host's authorization still
             // names the original signer's key.
             e.source_authorization_key = other_signer.key();
             reseal(e, other_signer);
         },
         source_not_authorized},
        {"created 30.001 s after now",
         [&](auto& e) {
             // A creation time up to 30 seconds ahead of the target's clock is accepted; one
             // millisecond more is refused.
             e.created_at = format_time(sealing + seconds(30) + milliseconds(1));
             reseal(e, *w.signer);
         },
         envelope_expired},
        {"created 30 s after now",
         [&](auto& e) {
             e.created_at = format_time(sealing + seconds(30));
             reseal(e, *w.signer);
         },
         ""},
        {"authorization past its window",
         [&](auto& e) {
             // The window closes at 06:03:00 and the case opens at exactly that time, while the
             // envelope itself runs until 06:05:00. The refusal therefore comes from the
             // authorization, whose end is exclusive.
             e.source_host_authorization =
                 testing::issue_source_authorization({.invitation_id = e.invitation_id,
                                                      .source_app_instance_id = source_instance,
                                                      .key = w.signer->key(),
                                                      .issued_at = begun - minutes(2),
                                                      .expires_at = begun + minutes(3)});
             reseal(e, *w.signer);
         },
         source_not_authorized, begun + minutes(3)},
        {"envelope at its expiry", [](auto&) {}, envelope_expired, begun + minutes(5)},
        {"signature text with a bad scheme",
         [&](auto& e) {
             e.source_signature.replace(0, 5, "EdDSA");
             recode(e);
         },
         source_signature_invalid},
        {"coordinate not canonical",
         [&](auto& e) {
             // The altered key no longer equals the authorized one, so the authorization check
             // answers before the signature check could report the bad coordinate.
             e.source_authorization_key.public_key_jwk.x += "A";
             reseal(e, *w.signer);
         },
         source_not_authorized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto envelope = sealed_envelope();
        c.edit(envelope);
        TypedTransferCodes codes = typed_codes();
        // The typed code follows the edited envelope, as if the user had read it off the altered
        // transfer. With the original code, resealed cases would stop at the comparison of codes
        // and never reach the check they are about.
        codes.transfer_code = envelope.transfer_code;
        EXPECT_EQ(open_message(frames_of(envelope), codes, c.now), c.expected);
    }

    const auto envelope = sealed_envelope();
    EXPECT_EQ(open_message(frames_of(envelope, "krt_another-transfer"), typed_codes()),
              envelope_carrier_changed);
    auto typed = typed_codes();
    // Falls back to 000001 in the one case where 000000 is the real code, so the typed code is
    // always wrong.
    typed.comparison_code = "000000" == typed.comparison_code ? "000001" : "000000";
    EXPECT_EQ(open_message(w.sealed.envelope_frames, typed), envelope_binding_mismatch);
    typed = typed_codes();
    typed.transfer_code = typed.transfer_code.substr(0, 5);
    EXPECT_EQ(open_message(w.sealed.envelope_frames, typed), envelope_binding_mismatch);

    auto no_key = w.state;
    // Valid Base64 for three bytes, so it is the size that is refused.
    no_key.private_key_pkcs8_base64 = "AAAA";
    EXPECT_EQ(open_message(w.sealed.envelope_frames, typed_codes(), sealing, no_key),
              "one-use target private key is not canonical or has an invalid size");
}

TEST(TransferEnvelope, SignatureCheckReadsItsKeyStrictly) {
    auto envelope = sealed_envelope();
    EXPECT_TRUE(verify_source_signature(envelope));
    struct Case {
        const char* name;
        std::function<void(KeyReplicationEnvelope&)> edit;
        std::string_view expected;
    };
    // These call the signature check directly, with no carrier or codes, so nothing is recoded.
    // Forty-three A's decode to 32 zero bytes, a well-formed coordinate, but no P-256 point has y
    // = 0; hence the key error and not the coordinate one.
    const std::vector<Case> cases = {
        {"x padded", [](auto& e) { e.source_authorization_key.public_key_jwk.x += "="; },
         coordinate_invalid},
        {"other curve", [](auto& e) { e.source_authorization_key.public_key_jwk.crv = "P-384"; },
         source_key_invalid},
        {"point off the curve",
         [](auto& e) { e.source_authorization_key.public_key_jwk.y = std::string(43, 'A'); },
         source_key_invalid},
        {"key id missing", [](auto& e) { e.source_signature = "ECDSA_P256_SHA256"; },
         source_signature_invalid},
        {"signature piece not Base64", [](auto& e) { e.source_signature += ":x"; },
         "device transfer source signature is not valid base64"},
        {"signature piece empty",
         [](auto& e) {
             // An empty piece decodes without error to zero bytes, so it fails on size, whereas
             // the ":x" case fails in decoding.
             e.source_signature = "ECDSA_P256_SHA256:" + e.source_authorization_key.key_id + ":";
         },
         "device transfer source signature is not canonical or has an invalid size"},
        {"signed member changed", [](auto& e) { e.created_at += " "; }, source_signature_invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = envelope;
        c.edit(changed);
        auto verified = verify_source_signature(changed);
        EXPECT_EQ(verified ? std::string() : verified.error(), c.expected);
    }
}

} // namespace
} // namespace corvanthel::key_replication
