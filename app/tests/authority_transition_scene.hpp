// The one transition the authority-transition tests walk: the session linked
// to the old actor, the validated expectation, the session on the replacement
// and the completion evidence that session reports.
#pragma once

#include <optional>
#include <string>

#include "commands/authority_transition/authority_transition_evidence.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "linked_session_fixture.hpp"

namespace corvanthel::app {

// Builds matching values for one authority transition: a session on the old actor, the expectation
// that names the new actor, the session after the move, and the completion evidence for it. The
// expectation is the shared source: the replacement session and the evidence both copy their actor
// fields from it, so they agree without repeated literals. Call the builders in that order, since
// the later ones take the earlier results as arguments.
inline DesktopLinkedSession transition_old_session() {
    auto s = corvanthel::test::valid_session();
    s.actor_base_url = "https://actor.example";
    return s;
}

inline authority_transition::AuthorityTransitionExpectation transition_expectation() {
    // The two digests are filled with different characters, so a swap of request and configuration
    // digest shows up in a comparison.
    return {
        .transition_id = "transition-0001",
        .request_digest = "sha256:" + std::string(64, 'c'),
        .configuration_digest = "sha256:" + std::string(64, 'd'),
        .new_actor_runtime_id = "runtime-south",
        .new_actor_registration_id = "registration-south",
        .new_actor_base_url = "https://replacement.example",
    };
}

// `old` moved to the expected actor; its expiry replaced where one is given.
inline DesktopLinkedSession
transition_replacement(const DesktopLinkedSession& old,
                       const authority_transition::AuthorityTransitionExpectation& expected,
                       std::optional<std::string> expires_at = std::nullopt) {
    // Starting from a copy keeps the principal, application and instance of `old`, which a move
    // must not change.
    auto s = old;
    s.actor_base_url = expected.new_actor_base_url;
    s.actor_registration_id = expected.new_actor_registration_id;
    if (expires_at) {
        s.expires_at = std::move(*expires_at);
    }
    return s;
}

inline std::string transition_routing_attestation() {
    // The signature is 86 characters plus two of padding, 88 in all, which is the base64 length of
    // 64 bytes.
    json::Value v = {
        {"version", "corvanthel-native-session-route-v1"},
        {"signature", std::string(86, 'A') + "=="},
        {"claims",
         {{"applicationId", desktop_application_id},
          {"bearerSha256", std::string(64, 'a')},
          {"expiresAt", 200},
          {"issuedAt", 100},
          {"issuerKeyId", "issuer-1"},
          {"realmId", "realm-north"}}},
    };
    return json::write_compact(v).value();
}

// The evidence `session` (on the replacement) reports for the expected transition.
inline AuthorityTransitionCompletionEvidence
transition_evidence(const authority_transition::AuthorityTransitionExpectation& expected,
                    const DesktopLinkedSession& session) {
    AuthorityTransitionCompletionEvidence e;
    e.contract = std::string(authority_transition::evidence_contract);
    e.transition_id = expected.transition_id;
    e.request_digest = expected.request_digest;
    e.evidence_digest = "sha256:" + std::string(64, 'e');
    e.configuration_digest = expected.configuration_digest;
    e.promotion_term = 3;
    e.committed_log_position = 42;
    e.new_actor_runtime_id = expected.new_actor_runtime_id;
    // Identity is read from the session, the actor from the expectation.
    e.source_principal_id = session.principal_id;
    e.new_actor_registration_id = expected.new_actor_registration_id;
    e.new_actor_base_url = expected.new_actor_base_url;
    e.application_id = session.application_id;
    e.app_instance_id = session.app_instance_id;
    e.applied_at = "2026-06-01T00:00:00Z";
    // A fixed time that is not read from `session`; give transition_replacement the same string
    // where the two have to match.
    e.session_expires_at = "2026-06-02T00:00:00Z";
    e.routing_attestation = transition_routing_attestation();
    return e;
}

} // namespace corvanthel::app
