// One replica enrollment as both installations and the hub would hold it: the
// source and target bindings, a live proposal, the hub's attested request for
// the source side, the verified authority, linked context and native host that
// the source's host signer works in. Tests change a member and call `issue`
// to have the derived texts (payload digest, effect, attestation) follow.
#pragma once

#include <optional>
#include <string>

#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"
#include "corvanthel/replica_enrollment/replica_proposal.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"
#include "corvanthel/signing_intents/signing_result.hpp"

namespace corvanthel::test {

// A 2048-bit RSA SubjectPublicKeyInfo, standard base64.
extern const char* const replica_recipient_spki;

// "pk_desktop_" and the first 24 hex digits of the SHA-256 of the key text.
[[nodiscard]] std::string desktop_key_ref(std::string_view key_text);

struct ReplicaScenario {
    // The source's controller is a software key unless a host key is given.
    explicit ReplicaScenario(rfc3339::Instant now, std::string host_key = {},
                             std::string host_key_ref = {});

    // Recomputes the request from the members: proposal, payload digest,
    // effect text, attestation, and the retained copy of the intent.
    void issue();
    [[nodiscard]] std::string request_text() const;
    [[nodiscard]] std::string review_digest() const;
    // The host key's approval of the intent, when the key is the software one.
    [[nodiscard]] LantroveSigningResult approve(rfc3339::Instant decided) const;
    // The request's intent: exactly its sixteen members.
    [[nodiscard]] json::Value request_intent_value() const;

    rfc3339::Instant now;
    std::optional<crypto::P256PrivateKey> controller_secret;
    crypto::Ed25519KeyPair hub_key;
    crypto::Ed25519KeyPair source_signing;
    crypto::Ed25519KeyPair target_signing;
    ReplicaEnrollmentBinding source;
    ReplicaEnrollmentBinding target;
    ReplicaProposal proposal;
    LantroveSigningIntent intent; // as the request carries it: no lifecycle members
    json::Value request;
    LantroveSigningIntent retained; // the hub's copy, marked pending
    ActorAppContext context;
    NativeHostState host;
    VerifiedAuthorityBinding authority;
};

} // namespace corvanthel::test
