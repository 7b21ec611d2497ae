// A confirmed pairing of two installations as the peer-consent journal hands
// it out for a preparation: the proposal both users confirmed, and the check
// that the pairing is still confirmed, unexpired and unchanged in that
// journal now. The check takes and releases the peer-consent journal's own
// lock, so callers run it before they take the ceremony journal's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"
#include "corvanthel/replica_enrollment/replica_proposal.hpp"

namespace corvanthel {

class ConfirmedPeerConsent {
  public:
    virtual ~ConfirmedPeerConsent() = default;
    [[nodiscard]] virtual const ReplicaProposal& proposal() const = 0;
    [[nodiscard]] virtual std::expected<void, DesktopCoreError>
    check_current(const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                  rfc3339::Instant now) const = 0;
};

// The consent as the peer-consent journal hands it out; every use reopens the
// journal folder and finds the record still confirmed, open and unchanged.
class JournalConfirmedPeerConsent final : public ConfirmedPeerConsent {
  public:
    JournalConfirmedPeerConsent(std::filesystem::path journal, std::string handle,
                                std::string context_digest, ReplicaProposal proposal,
                                ReplicaEnrollmentBinding source_binding,
                                ReplicaEnrollmentBinding target_binding, std::string local_role,
                                std::int64_t pairing_expires_at)
        : journal_(std::move(journal)), handle_(std::move(handle)),
          context_digest_(std::move(context_digest)), proposal_(std::move(proposal)),
          source_binding_(std::move(source_binding)), target_binding_(std::move(target_binding)),
          local_role_(std::move(local_role)), pairing_expires_at_(pairing_expires_at) {}

    [[nodiscard]] const ReplicaProposal& proposal() const override { return proposal_; }
    [[nodiscard]] std::expected<void, DesktopCoreError>
    check_current(const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                  rfc3339::Instant now) const override;
    // The proposal both approvals sign, once the consent still holds and each
    // approval verifies against its own side's binding.
    [[nodiscard]] std::expected<ReplicaProposal, DesktopCoreError>
    verify_pair(std::string_view source_approval, std::string_view target_approval,
                const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                rfc3339::Instant now) const;

    [[nodiscard]] const std::filesystem::path& journal() const { return journal_; }
    [[nodiscard]] const std::string& handle() const { return handle_; }
    [[nodiscard]] const std::string& context_digest() const { return context_digest_; }
    [[nodiscard]] const ReplicaEnrollmentBinding& source_binding() const { return source_binding_; }
    [[nodiscard]] const ReplicaEnrollmentBinding& target_binding() const { return target_binding_; }
    [[nodiscard]] const std::string& local_role() const { return local_role_; }
    [[nodiscard]] std::int64_t pairing_expires_at() const { return pairing_expires_at_; }

  private:
    std::filesystem::path journal_;
    std::string handle_;
    std::string context_digest_;
    ReplicaProposal proposal_;
    ReplicaEnrollmentBinding source_binding_;
    ReplicaEnrollmentBinding target_binding_;
    std::string local_role_;
    std::int64_t pairing_expires_at_ = 0;
};

} // namespace corvanthel
