/*
 * Builds a source and a target installation and plays both the actor hub and the approving signer
 * for a replica enrollment between them. The constructor makes the two sides, a candidate for each
 * and the proposal that joins them. From there a request is issued with an intent attested by the
 * hub key, approved with the controller key of that side, and wrapped with its result in an
 * envelope; two envelopes go into a prepare request. The software signer takes the same approval
 * path after its rechecks. Keys and nonces come from fixed numbers, so they repeat from run to
 * run.
 */
#include "replica_world.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"
#include "presence_assertions.hpp"

#include <array>
#include <chrono>
#include <stdexcept>

namespace corvanthel::testing {

// Adjacent literals join into one unbroken Base64 text. Only the target's binding carries it.
const char* const world_recipient_spki =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAtEA+nybZepUs74b9t2+"
    "vUQ1H5L6IWgDHBcnx2GAofQdDctGHTxJxK37ZBKGQgBsI1jUYEgbnCB1B0IlcaY70UF2RfFUUQpvNPw4mB6Hp+"
    "RFBOzeVHk9QERBEIPRON2XqlTyzaZhSMi6hNRQBQPEuQgpgaVjVvBVsWidJwHosJKeO5sFZWYeHJ5XZvhDnZmvAJKhK6Q4"
    "acYn0cj+fHNfVGlAzTXqJGlVhERED7ExIF0fbyMI9frC6m5xVg2qOqkY/"
    "3lpKD4CsrAw9Uu0COXuUsY0HJiYp7QCKgdLZl+0U4yFd1Iu7FxFQN/Cqcgk/oB5qz5ph7Lmnj1y/LM5kF9uryQIDAQAB";

namespace {

using std::chrono::seconds;

// The seed bytes count up from the given number: 1 gives 1 to 32, and 141 gives 141 to 172.
// Different starting numbers therefore give different key pairs.
crypto::Ed25519KeyPair world_seeded(std::uint8_t first) {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<std::uint8_t>(first + i);
    }
    return *crypto::ed25519_keypair_from_seed(seed);
}

// The fill has to make a valid P-256 scalar, which zero is not, because the result is dereferenced
// unchecked. The fills used are 2 for the source and 102 for the target.
crypto::P256PrivateKey world_controller(std::uint8_t fill) {
    std::array<std::uint8_t, 32> scalar{};
    scalar.fill(fill);
    return *crypto::p256_private_key_from_scalar(scalar);
}

std::string world_key_text(const crypto::Ed25519KeyPair& pair) {
    return encoding::base64_encode(pair.public_key());
}

// Equal fills give equal nonces. The 32 bytes become 44 characters of Base64.
std::string world_nonce(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return encoding::base64_encode(bytes);
}

// One seed number yields three keys. The source, with 1, gets hub seed 1, controller fill 2 and
// replica signing seed 41; the target, with 101, gets 101, 102 and 141. A new side needs a number
// that keeps clear of these, or it would share keys.
ReplicaInstallation make_installation(std::string role, char letter, std::uint8_t key_seed) {
    const std::string l(1, letter);
    crypto::P256PrivateKey controller = world_controller(static_cast<std::uint8_t>(key_seed + 1));
    // Taken before the controller is moved into the struct below. The same text then serves the
    // key reference, the binding and the host state, so the three agree.
    const std::string controller_text = p256_key_text(controller);
    // The reference follows from the key: a fixed prefix plus the first 24 characters of the hash
    // text, so another controller key gives another reference.
    const std::string key_ref = "pk_desktop_" + sha256_hex(controller_text).substr(0, 24);
    ReplicaInstallation side{
        .role = role,
        .controller = std::move(controller),
        .hub_key = world_seeded(key_seed),
        .replica_signing = world_seeded(static_cast<std::uint8_t>(key_seed + 40)),
        .binding = {},
        .context = {},
        .host = {},
        .authority = {},
    };
    // Filled in after the struct exists, because it needs the public halves of the keys stored
    // there.
    side.binding = {.actor_ref = "actor-" + l,
                    .origin = "https://hub-" + l + ".replica.example",
                    .principal_id = "principal-" + l,
                    .controller_key = controller_text,
                    .actor_key_id = "actor-runtime:actor-" + l,
                    .actor_public_key = world_key_text(side.hub_key),
                    .actor_registration_ref = "registration-" + l,
                    .app_instance_id = "desktop-instance-" + l,
                    .key_ref = key_ref,
                    .runtime_family_id = "family-1",
                    .runtime_network_lane_id = "lane-1",
                    .replica_signing_key = world_key_text(side.replica_signing),
                    .replica_recipient_key_spki = std::nullopt};
    // The source keeps an empty recipient key.
    if (role == "target") {
        side.binding.replica_recipient_key_spki = world_recipient_spki;
    }
    // The context and the host state below copy their shared ids from the binding. Change an id in
    // one of them alone and the side no longer agrees with itself.
    side.context = {.principal_id = side.binding.principal_id,
                    .account_space_id = "as_replica_space_" + l,
                    .actor_registration_id = side.binding.actor_registration_ref,
                    .app_instance_id = side.binding.app_instance_id,
                    .platform = "linux",
                    .application_id = std::string(desktop_application_id),
                    .signer_identity = "signer-" + l,
                    .account_space_revision = 7};
    side.host = {.contract = std::string(native_host_state_contract),
                 .principal_id = side.binding.principal_id,
                 .actor_registration_id = side.binding.actor_registration_ref,
                 .app_instance_id = side.binding.app_instance_id,
                 .device_id = "device-" + l,
                 .public_key = controller_text,
                 .key_ref = key_ref,
                 .state = "ready"};
    side.authority.contract = "corvanthel.desktop.authority-binding.v2";
    side.authority.actor = {.base_url = side.binding.origin + "/",
                            .realm_id = "realm-" + l,
                            .runtime_id = side.binding.actor_ref,
                            .verification_key_id = side.binding.actor_key_id};
    // Stored under the key id that issued intents name in their attestation, so a verifier can
    // find the hub key by that id.
    side.authority.actor_keys[side.binding.actor_key_id] = {side.hub_key.public_key().begin(),
                                                            side.hub_key.public_key().end()};
    return side;
}

Candidate make_candidate(const ReplicaInstallation& side, std::int64_t created,
                         std::int64_t replica_expires, std::uint8_t nonce_fill) {
    // Pairing stays open for 300 seconds from creation, while the replica expiry is passed in so
    // that both candidates can share it.
    return Candidate{.contract = std::string(peer_candidate_contract),
                     .purpose = std::string(peer_candidate_purpose),
                     .role = side.role,
                     .binding = side.binding,
                     .nonce = world_nonce(nonce_fill),
                     .created_at = created,
                     .pairing_expires_at = created + 300,
                     .replica_expires_at = replica_expires,
                     .stores = {"continuity_application_state", "profiles"},
                     .mode = "read-only-mirror"};
}

} // namespace

// Builds the intent member by member as it appears inside a request. The local state is not among
// the members, so a pending copy and the issued intent give the same JSON.
json::Value replica_request_intent_value(const LantroveSigningIntent& i) {
    return json::Value{
        {"contract", i.contract},
        {"intentId", i.intent_id},
        {"actorHubId", i.actor_hub_id},
        {"actorRegistrationRef", i.actor_registration_ref},
        {"requestedKeyRef", i.requested_key_ref},
        {"requestedKeyClass", i.requested_key_class},
        {"operationKind", i.operation_kind},
        {"audience", {{"kind", i.audience.kind}, {"id", i.audience.id}}},
        {"networkContext",
         {{"runtimeFamilyId", i.network_context.runtime_family_id},
          {"runtimeNetworkLaneId", i.network_context.runtime_network_lane_id}}},
        {"payloadHash", {{"algorithm", i.payload_hash.algorithm}, {"value", i.payload_hash.value}}},
        {"humanSummary",
         {{"title", i.human_summary.title},
          {"effect", i.human_summary.effect},
          {"risk", i.human_summary.risk}}},
        {"requiresInteractiveApproval", i.requires_interactive_approval},
        {"nonce", i.nonce},
        {"createdAt", i.created_at},
        {"expiresAt", i.expires_at},
        {"actorAttestation",
         {{"algorithm", i.actor_attestation.algorithm},
          {"keyId", i.actor_attestation.key_id},
          {"signature", i.actor_attestation.signature}}},
    };
}

LantroveSigningIntent IssuedReplicaRequest::pending() const {
    // The state is set on a copy, which leaves the issued intent as it was when signed.
    LantroveSigningIntent copy = intent;
    copy.state = "pending";
    return copy;
}

std::string IssuedReplicaRequest::text() const {
    return *json::write_compact(request);
}

ReplicaWorld::ReplicaWorld(rfc3339::Instant at)
    : now(at), source(make_installation("source", 'a', 1)),
      target(make_installation("target", 'b', 101)) {
    const std::int64_t second = replica::unix_seconds(now);
    // One day ahead, and the same for both candidates.
    const std::int64_t replica_expires = second + 86'400;
    // Created 60 seconds before now, the source candidate can pair until 240 seconds after now;
    // the target, created 50 seconds before, until 250. A test that moves the time past the first
    // limit is outside the source's pairing window.
    source_candidate = make_candidate(source, second - 60, replica_expires, 0x11);
    target_candidate = make_candidate(target, second - 50, replica_expires, 0x22);
    // The proposal is built once from these two candidates. Changing a candidate afterwards does
    // not update it.
    auto made = corvanthel::proposal(CandidatePair{source_candidate, target_candidate});
    if (!made) {
        throw std::runtime_error("the replica world's candidates make no proposal");
    }
    proposal = std::move(*made);
}

const ReplicaInstallation& ReplicaWorld::side(std::string_view role) const {
    // Any role other than "source" selects the target, a misspelt one included; the other role
    // lookups work the same way.
    return role == "source" ? source : target;
}
ReplicaInstallation& ReplicaWorld::side(std::string_view role) {
    return role == "source" ? source : target;
}
const Candidate& ReplicaWorld::candidate(std::string_view role) const {
    return role == "source" ? source_candidate : target_candidate;
}

IssuedReplicaRequest ReplicaWorld::issue(std::string_view role, int serial) const {
    // Drops the fraction and goes back five seconds, so the intent is already in force at now.
    // With now at 12:00:10.7 it is created at 12:00:05 and expires 200 seconds later, at 12:03:25.
    return issue(role, serial, std::chrono::floor<seconds>(now) - seconds(5));
}

IssuedReplicaRequest ReplicaWorld::issue(std::string_view role, int serial,
                                         rfc3339::Instant created) const {
    const ReplicaInstallation& s = side(role);
    // Encoded once and used for both the payload hash and the request body, so the two cannot
    // differ.
    const json::Value proposal_value = json::to_value(encode_json(proposal));
    LantroveSigningIntent i;
    i.contract = std::string(signing_intent_contract);
    i.intent_id = "psi_replica_" + std::string(role) + "_" + std::to_string(serial);
    i.actor_hub_id = s.binding.actor_ref;
    i.actor_registration_ref = s.binding.actor_registration_ref;
    i.requested_key_ref = s.binding.key_ref;
    i.requested_key_class = "device_manager";
    i.operation_kind = "replica_enrollment";
    i.audience = {"actor_hub", s.binding.actor_ref};
    i.network_context = {"", s.binding.runtime_family_id, s.binding.runtime_network_lane_id};
    i.payload_hash.algorithm = "sha256";
    // The hash covers the payload contract, proposal, role and app instance id. The last three
    // also stand in the request, so a test that edits them there must recompute this hash and the
    // attestation if the request is to stay consistent.
    i.payload_hash.value =
        replica::digest(json::Value{{"contract", replica_payload_contract},
                                    {"proposal", proposal_value},
                                    {"role", std::string(role)},
                                    {"appInstanceId", s.binding.app_instance_id}});
    i.human_summary = {"Approve private Actor synchronization",
                       replica_enrollment_effect(proposal).value_or(""), "high"};
    i.requires_interactive_approval = true;
    // The serial number keeps ids and nonces of one role apart. Issuing again with the same role
    // and serial repeats both.
    i.nonce = "nonce-" + std::string(role) + "-" + std::to_string(serial) +
              "-0123456789abcdef0123456789abcdef";
    i.created_at = rfc3339::format_utc(created);
    i.expires_at = rfc3339::format_utc(created + seconds(200));
    // The attestation is signed last, over the canonical signing data of the filled intent. The
    // signature is still empty at that moment, and a signed field changed later no longer matches
    // it.
    i.actor_attestation = {"Ed25519", s.binding.actor_key_id, ""};
    i.actor_attestation.signature = encoding::base64_encode(
        crypto::ed25519_sign(s.hub_key, crypto::bytes_of(canonical_signing_data(i))));
    json::Value request{{"contract", replica_request_contract},
                        {"proposal", proposal_value},
                        {"role", std::string(role)},
                        {"appInstanceId", s.binding.app_instance_id},
                        {"intent", replica_request_intent_value(i)}};
    // The request already holds its own JSON copy of the intent, so the intent can be moved out.
    // Editing one of the returned pair leaves the other unchanged.
    return {std::move(request), std::move(i)};
}

LantroveSigningResult ReplicaWorld::approve(std::string_view role,
                                            const IssuedReplicaRequest& issued,
                                            rfc3339::Instant decided) const {
    // The controller key comes from the role and the intent from the issued request, and the two
    // are not compared here. With the other role, the result carries a key that the intent did not
    // ask for.
    const ReplicaInstallation& s = side(role);
    // Signs the canonical signing data of the intent, as the hub does, but with the P-256
    // controller key instead of the hub's Ed25519 key. The signature is converted to DER before it
    // is encoded.
    const auto signature = *crypto::p256_sign_message(
        s.controller, crypto::bytes_of(canonical_signing_data(issued.intent)));
    return {std::string(signing_result_contract),
            "approved",
            issued.intent.intent_id,
            intent_hash(issued.intent),
            s.binding.key_ref,
            s.binding.controller_key,
            encoding::base64_encode(*crypto::p256_signature_to_der(signature)),
            rfc3339::format_utc(decided, 3)};
}

json::Value ReplicaWorld::envelope(std::string_view role, const IssuedReplicaRequest& issued,
                                   rfc3339::Instant decided) const {
    // The request goes in unchanged beside a fresh approval, so changes a test made to its JSON
    // remain while the signature still covers the separate intent.
    return json::Value{
        {"contract", replica_approval_contract},
        {"request", issued.request},
        {"result", json::to_value(signing_result_value(approve(role, issued, decided)))}};
}

json::Value ReplicaWorld::prepare_request(const json::Value& source_approval,
                                          const json::Value& target_approval) const {
    // The approvals are inserted as given and the candidates come from this world, so altered
    // approvals reach the code under test as they are.
    return json::Value{{"contract", "corvanthel.lantrove.replica-native-prepare.v1"},
                       {"sourceCandidate", candidate_value(source_candidate)},
                       {"targetCandidate", candidate_value(target_candidate)},
                       {"sourceApproval", source_approval},
                       {"targetApproval", target_approval}};
}

std::expected<void, DesktopCoreError>
TestConfirmedPeerConsent::check_current(const ReplicaEnrollmentBinding&, const ActorAppContext&,
                                        rfc3339::Instant) const {
    // Counted before the outcome is decided, so refused checks are included.
    ++checks;
    if (!current) {
        return std::unexpected(replica::mismatch());
    }
    return {};
}

ReplicaSigningContext world_signing_context(const ReplicaInstallation& side,
                                            const ReplicaEnrollmentBinding& binding,
                                            const ActorAppContext& context) {
    // Authority and host state come from the installation; binding, account space, application
    // identity and revision come from the arguments. A change on either side therefore shows when
    // two contexts are compared.
    return ReplicaSigningContext{
        .authority = side.authority,
        .binding = binding,
        .native_host = side.host,
        .account_space = context.account_space_id,
        .application_identity = {context.platform, context.application_id, context.signer_identity},
        .account_space_revision = static_cast<std::int64_t>(context.account_space_revision)};
}

std::expected<void, DesktopCoreError>
SoftwareReplicaSigner::recheck(const ReplicaSigningContext& signing_context,
                               const ReplicaEnrollmentBinding& binding,
                               const ActorAppContext& context) const {
    // Rebuilds the context from the world's present state and compares it whole with the one
    // captured earlier. If the host state changed in between, this ends in a mismatch.
    if (world_signing_context(world_.side(role_), binding, context) != signing_context) {
        return std::unexpected(replica::mismatch());
    }
    return {};
}

std::expected<json::Value, DesktopCoreError>
SoftwareReplicaSigner::sign(const ReplicaEnrollmentReview& review, std::string_view review_digest,
                            const LantroveSigningIntent& intent, const ActorAppContext& context,
                            const ReplicaEnrollmentBinding& binding,
                            const ReplicaSigningContext& signing_context,
                            rfc3339::Instant now) const {
    // The review is checked before the signing context, and both before the prompt is counted, so
    // a stale request fails without a prompt.
    if (auto same = review.recheck(review_digest, intent, binding, context, now); !same) {
        return std::unexpected(same.error());
    }
    if (auto same = recheck(signing_context, binding, context); !same) {
        return std::unexpected(same.error());
    }
    // A declined prompt counts too, since the person was asked. Requests stopped by the rechecks
    // above do not.
    ++prompts;
    if (declines) {
        return std::unexpected(DesktopCoreError::host_presence_unavailable("declined"));
    }
    // Approval uses the request and intent held by the review, not the intent argument, which only
    // serves the recheck above.
    const IssuedReplicaRequest issued{review.request, review.intent};
    // One instant serves as both the decision time in the result and the time given to the
    // envelope.
    return review.envelope(world_.approve(role_, issued, now), now);
}

} // namespace corvanthel::testing
