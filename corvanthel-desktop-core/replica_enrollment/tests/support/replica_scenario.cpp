/*
 * Builds one complete, repeatable replica enrollment for tests from fixed key seeds and fixed
 * names, with times placed around the instant the caller passes. The constructor fills the
 * authority, both bindings, the linked context, the host state, the proposal and the intent in
 * that order, because later parts copy or digest earlier ones. It ends in issue(), which derives
 * the payload digest, the effect text and the attestation, then rebuilds the request and the
 * retained intent from them. The text, digest and approval methods only read what is stored, so a
 * changed member reaches the request only after another issue().
 */
#include "replica_scenario.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"
#include "presence_assertions.hpp"
#include "replica_world.hpp"

#include <array>
#include <chrono>

namespace corvanthel::test {

const char* const replica_recipient_spki =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAtEA+nybZepUs74b9t2+"
    "vUQ1H5L6IWgDHBcnx2GAofQdDctGHTxJxK37ZBKGQgBsI1jUYEgbnCB1B0IlcaY70UF2RfFUUQpvNPw4mB6Hp+"
    "RFBOzeVHk9QERBEIPRON2XqlTyzaZhSMi6hNRQBQPEuQgpgaVjVvBVsWidJwHosJKeO5sFZWYeHJ5XZvhDnZmvAJKhK6Q4"
    "acYn0cj+fHNfVGlAzTXqJGlVhERED7ExIF0fbyMI9frC6m5xVg2qOqkY/"
    "3lpKD4CsrAw9Uu0COXuUsY0HJiYp7QCKgdLZl+0U4yFd1Iu7FxFQN/Cqcgk/oB5qz5ph7Lmnj1y/LM5kF9uryQIDAQAB";

namespace {

using std::chrono::seconds;

// Fills the 32 seed bytes with consecutive values starting at the argument, so seeded(40) uses 40
// to 71 and gives the same pair on every run. The starts 1, 40, 80 and 120 lie at least 32 apart,
// which keeps the four seeds from sharing a byte.
crypto::Ed25519KeyPair seeded(std::uint8_t first) {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<std::uint8_t>(first + i);
    }
    return *crypto::ed25519_keypair_from_seed(seed);
}

std::string key_text(const crypto::Ed25519KeyPair& pair) {
    return encoding::base64_encode(pair.public_key());
}

// Drops the fraction before adding the offset: 12:00:07.900 with -5 becomes 12:00:02.
std::string whole_seconds(rfc3339::Instant instant, int offset) {
    return rfc3339::format_utc(std::chrono::floor<seconds>(instant) + seconds(offset));
}

} // namespace

std::string desktop_key_ref(std::string_view key_text) {
    return "pk_desktop_" + sha256_hex(key_text).substr(0, 24);
}

ReplicaScenario::ReplicaScenario(rfc3339::Instant at, std::string host_key,
                                 std::string host_key_ref)
    : now(at), hub_key(seeded(1)), source_signing(seeded(40)), target_signing(seeded(80)) {
    // An empty host key selects the software key, and a key ref passed along with it is replaced.
    // With a given host key controller_secret stays empty, and approve has nothing to sign with.
    if (host_key.empty()) {
        std::array<std::uint8_t, 32> scalar{};
        scalar.fill(0x11);
        controller_secret = *crypto::p256_private_key_from_scalar(scalar);
        host_key = testing::p256_key_text(*controller_secret);
        host_key_ref = desktop_key_ref(host_key);
    }
    // A second fixed scalar gives the target a controller key that differs from the source's
    // software key.
    std::array<std::uint8_t, 32> other_scalar{};
    other_scalar.fill(0x22);
    const std::string target_controller =
        testing::p256_key_text(*crypto::p256_private_key_from_scalar(other_scalar));

    authority.contract = "corvanthel.desktop.authority-binding.v2";
    authority.actor = {.base_url = "https://hub-a.replica.example/",
                       .realm_id = "realm-a",
                       .runtime_id = "actor-a",
                       .verification_key_id = "hub-key-a"};
    // The id here has to match the actor's verification_key_id, the source's actor_key_id and the
    // attestation's key id, and the key is the one issue() signs with.
    authority.actor_keys["hub-key-a"] = {hub_key.public_key().begin(), hub_key.public_key().end()};

    source = {.actor_ref = "actor-a",
              .origin = "https://hub-a.replica.example",
              .principal_id = "principal-a",
              .controller_key = host_key,
              .actor_key_id = "hub-key-a",
              .actor_public_key = key_text(hub_key),
              .actor_registration_ref = "registration-a",
              .app_instance_id = "desktop-instance-a",
              .key_ref = host_key_ref,
              .runtime_family_id = "family-1",
              .runtime_network_lane_id = "lane-1",
              .replica_signing_key = key_text(source_signing),
              .replica_recipient_key_spki = std::nullopt};
    // Only the target carries a recipient key. Its actor key pair is made on the spot and just the
    // public half is kept, so the scenario cannot sign as the second hub.
    target = {.actor_ref = "actor-b",
              .origin = "https://hub-b.replica.example:8443",
              .principal_id = "principal-b",
              .controller_key = target_controller,
              .actor_key_id = "hub-key-b",
              .actor_public_key = key_text(seeded(120)),
              .actor_registration_ref = "registration-b",
              .app_instance_id = "desktop-instance-b",
              .key_ref = "pk_desktop_target",
              .runtime_family_id = "family-1",
              .runtime_network_lane_id = "lane-1",
              .replica_signing_key = key_text(target_signing),
              .replica_recipient_key_spki = replica_recipient_spki};

    // The ids here and in the host state are literals equal to the source's. A test that changes
    // the source's principal, registration or app instance has to change them too if they should
    // still agree.
    context = {.principal_id = "principal-a",
               .account_space_id = "as_replica_space",
               .actor_registration_id = "registration-a",
               .app_instance_id = "desktop-instance-a",
               .platform = "macos",
               .application_id = std::string(desktop_application_id),
               .signer_identity = "signer-1",
               .account_space_revision = 7};
    host = {.contract = std::string(native_host_state_contract),
            .principal_id = "principal-a",
            .actor_registration_id = "registration-a",
            .app_instance_id = "desktop-instance-a",
            .device_id = "device-a",
            .public_key = host_key,
            .key_ref = host_key_ref,
            .state = "ready"};

    // Issued a minute before now and valid for 3600 seconds, so the proposal still has 3540
    // seconds left at now.
    const auto issued = replica::unix_seconds(now) - 60;
    // The parties and binding digests are copied from the bindings here, once. issue() does not
    // refresh them, so a later change to source or target leaves the proposal as it was.
    proposal = {.contract = std::string(replica_proposal_contract),
                .enrollment_id = "enrollment-1",
                .source = {source.actor_ref, source.origin, source.principal_id,
                           source.replica_signing_key, source.controller_key},
                .target = {target.actor_ref, target.origin, target.principal_id,
                           target.replica_signing_key, target.controller_key},
                .source_binding_digest = *replica_enrollment_binding_digest(source, "source"),
                .target_binding_digest = *replica_enrollment_binding_digest(target, "target"),
                .recipient_key_spki = replica_recipient_spki,
                .stores = {"continuity_application_state", "profiles"},
                .issued_at = issued,
                .expires_at = issued + 3600,
                .mode = "read-only-mirror"};

    intent.contract = std::string(signing_intent_contract);
    intent.intent_id = "psi_replica_0001";
    intent.actor_hub_id = source.actor_ref;
    intent.actor_registration_ref = source.actor_registration_ref;
    intent.requested_key_ref = source.key_ref;
    intent.requested_key_class = "device_manager";
    intent.operation_kind = "replica_enrollment";
    intent.audience = {"actor_hub", source.actor_ref};
    intent.network_context = {"", source.runtime_family_id, source.runtime_network_lane_id};
    intent.payload_hash.algorithm = "sha256";
    intent.human_summary = {"Approve private Actor synchronization", "", "high"};
    intent.requires_interactive_approval = true;
    intent.nonce = "nonce-0123456789abcdef0123456789abcdef";
    // The intent's window runs from 5 seconds before now to 200 after, well inside the proposal's.
    intent.created_at = whole_seconds(now, -5);
    intent.expires_at = whole_seconds(now, 200);
    intent.actor_attestation = {"Ed25519", "hub-key-a", ""};
    issue();
}

json::Value ReplicaScenario::request_intent_value() const {
    return testing::replica_request_intent_value(intent);
}

void ReplicaScenario::issue() {
    // Encoded once and used for both the payload digest and the request, so the two cannot
    // disagree about the proposal.
    const json::Value proposal_value = json::to_value(encode_json(proposal));
    const std::string role = "source";
    // The digest covers the proposal, role and app instance under the payload contract. The intent
    // is left out because it carries this digest itself.
    intent.payload_hash.value =
        replica::digest(json::Value{{"contract", replica_payload_contract},
                                    {"proposal", proposal_value},
                                    {"role", role},
                                    {"appInstanceId", source.app_instance_id}});
    const rfc3339::Instant expiry{
        std::chrono::duration_cast<rfc3339::Nanoseconds>(seconds(proposal.expires_at))};
    std::string stores;
    // Two stores read as "continuity_application_state, profiles"; the separator goes only before
    // the second and later names.
    for (const auto& store : proposal.stores) {
        stores += (stores.empty() ? "" : ", ") + store;
    }
    intent.human_summary.effect = "Copy " + stores + " from " + proposal.source.actor_ref + " at " +
                                  proposal.source.origin + " to " + proposal.target.actor_ref +
                                  " at " + proposal.target.origin + " until " +
                                  rfc3339::format_utc(expiry, 3) +
                                  ". Read-only; no private keys, sessions, writer authority or "
                                  "protected writes.";
    // Signed only after the digest and effect are set, so the attestation is made over their new
    // values, and before the request copies the intent.
    intent.actor_attestation.signature = encoding::base64_encode(
        crypto::ed25519_sign(hub_key, crypto::bytes_of(canonical_signing_data(intent))));
    request = json::Value{{"contract", replica_request_contract},
                          {"proposal", proposal_value},
                          {"role", role},
                          {"appInstanceId", source.app_instance_id},
                          {"intent", request_intent_value()}};
    // The whole retained copy is overwritten, so a test that alters it must do so after issue().
    // Only this copy is marked pending.
    retained = intent;
    retained.state = "pending";
}

std::string ReplicaScenario::request_text() const {
    return *json::write_compact(request);
}

std::string ReplicaScenario::review_digest() const {
    return replica::digest(request);
}

// Signs the intent as it stands now, not the one inside the request, so the two differ if the
// intent was changed without issue(). The decision time goes into the result but is not part of
// the signed bytes.
LantroveSigningResult ReplicaScenario::approve(rfc3339::Instant decided) const {
    const auto signature = *crypto::p256_sign_message(
        *controller_secret, crypto::bytes_of(canonical_signing_data(intent)));
    return {std::string(signing_result_contract),
            "approved",
            intent.intent_id,
            intent_hash(intent),
            source.key_ref,
            source.controller_key,
            encoding::base64_encode(*crypto::p256_signature_to_der(signature)),
            rfc3339::format_utc(decided, 3)};
}

} // namespace corvanthel::test
