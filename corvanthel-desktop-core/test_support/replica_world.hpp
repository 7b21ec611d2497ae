// Two installations about to pair for a read-only replica, as their hubs and
// the users would hold them: each side's binding, software controller key,
// replica signing key, hub actor key, linked context, native host and
// authority; the target's recipient key; the two peer candidates and the
// proposal they make. The world issues each side's attested enrollment
// request, approves it with that side's controller key and assembles the
// prepare request from both approvals.
#pragma once

#include <optional>
#include <string>

#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_ceremony/ceremony_journal.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"
#include "corvanthel/replica_enrollment/replica_proposal.hpp"
#include "corvanthel/replica_peer_consent/confirmed_consent.hpp"
#include "corvanthel/replica_peer_consent/peer_candidate.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"
#include "corvanthel/signing_intents/signing_result.hpp"

namespace corvanthel::testing {

// A 2048-bit RSA SubjectPublicKeyInfo, standard base64.
extern const char* const world_recipient_spki;

struct ReplicaInstallation {
    std::string role;
    crypto::P256PrivateKey controller;
    crypto::Ed25519KeyPair hub_key;
    crypto::Ed25519KeyPair replica_signing;
    ReplicaEnrollmentBinding binding;
    ActorAppContext context;
    NativeHostState host;
    VerifiedAuthorityBinding authority;
};

// The sixteen members a replica enrollment request carries of its intent.
[[nodiscard]] json::Value replica_request_intent_value(const LantroveSigningIntent& intent);

// One side's issued request and the intent inside it.
struct IssuedReplicaRequest {
    json::Value request;
    LantroveSigningIntent intent;
    // The hub's own copy, still pending.
    [[nodiscard]] LantroveSigningIntent pending() const;
    [[nodiscard]] std::string text() const;
};

class ReplicaWorld {
  public:
    // Candidates made a minute before `now`, replica valid for a day.
    explicit ReplicaWorld(rfc3339::Instant now);

    [[nodiscard]] const ReplicaInstallation& side(std::string_view role) const;
    [[nodiscard]] ReplicaInstallation& side(std::string_view role);
    [[nodiscard]] const Candidate& candidate(std::string_view role) const;

    // The hub's attested request for that side, the intent made `created` and
    // living 200 seconds; intent id and nonce distinct per side and `serial`.
    [[nodiscard]] IssuedReplicaRequest issue(std::string_view role, int serial = 1) const;
    [[nodiscard]] IssuedReplicaRequest issue(std::string_view role, int serial,
                                             rfc3339::Instant created) const;
    // The side's controller approval of the request, decided at `decided`.
    [[nodiscard]] LantroveSigningResult approve(std::string_view role,
                                                const IssuedReplicaRequest& issued,
                                                rfc3339::Instant decided) const;
    [[nodiscard]] json::Value envelope(std::string_view role, const IssuedReplicaRequest& issued,
                                       rfc3339::Instant decided) const;
    // {contract, sourceCandidate, targetCandidate, sourceApproval, targetApproval}.
    [[nodiscard]] json::Value prepare_request(const json::Value& source_approval,
                                              const json::Value& target_approval) const;

    rfc3339::Instant now;
    ReplicaInstallation source;
    ReplicaInstallation target;
    Candidate source_candidate;
    Candidate target_candidate;
    ReplicaProposal proposal;
};

// A confirmed pairing that stays current until told otherwise; counts its checks.
class TestConfirmedPeerConsent final : public ConfirmedPeerConsent {
  public:
    explicit TestConfirmedPeerConsent(ReplicaProposal proposal) : proposal_(std::move(proposal)) {}
    [[nodiscard]] const ReplicaProposal& proposal() const override { return proposal_; }
    [[nodiscard]] std::expected<void, DesktopCoreError>
    check_current(const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                  rfc3339::Instant now) const override;

    mutable bool current = true;
    mutable int checks = 0;

  private:
    ReplicaProposal proposal_;
};

// The host signer of one side of the world with a software controller key:
// it rechecks the review and the signing context as the protected signer
// does, then approves, or declines as a user who refuses the prompt.
class SoftwareReplicaSigner final : public ReplicaApprovalSigner {
  public:
    SoftwareReplicaSigner(const ReplicaWorld& world, std::string role)
        : world_(world), role_(std::move(role)) {}
    [[nodiscard]] std::expected<void, DesktopCoreError>
    recheck(const ReplicaSigningContext& signing_context, const ReplicaEnrollmentBinding& binding,
            const ActorAppContext& context) const override;
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    sign(const ReplicaEnrollmentReview& review, std::string_view review_digest,
         const LantroveSigningIntent& intent, const ActorAppContext& context,
         const ReplicaEnrollmentBinding& binding, const ReplicaSigningContext& signing_context,
         rfc3339::Instant now) const override;

    bool declines = false;
    mutable int prompts = 0;

  private:
    const ReplicaWorld& world_;
    std::string role_;
};

// The signing context the world's side would be built in, with this binding and linked context.
[[nodiscard]] ReplicaSigningContext world_signing_context(const ReplicaInstallation& side,
                                                          const ReplicaEnrollmentBinding& binding,
                                                          const ActorAppContext& context);

} // namespace corvanthel::testing
