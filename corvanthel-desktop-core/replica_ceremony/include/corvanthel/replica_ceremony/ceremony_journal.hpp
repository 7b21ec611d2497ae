// One installation's journal of replica enrollment ceremonies: a private
// folder holding the ledger "ceremonies.json" and its lock file. Every
// operation takes the lock without waiting, reads and validates the whole
// ledger, changes it in memory and replaces it atomically, then lets go; a
// held lock fails the call at once. A ceremony moves from "pending" through
// "signing" (claimed, before the host key signs) to "approved", or ends
// "cancelled" or "expired"; nothing removes one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/host_presence/replica_signing_context.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_ceremony/ceremony_ledger.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"

namespace corvanthel {

class ProtectedFirstNativeLantroveHostSigner;

inline constexpr std::size_t ceremony_ledger_limit = 2'097'152;
inline constexpr std::size_t ceremony_record_limit = 32;

struct CeremonySummary {
    CeremonyHandle handle;
    std::string intent_id;
    std::int64_t created_at = 0; // Unix milliseconds
    std::int64_t expires_at = 0; // Unix milliseconds
    bool expired = false;
    CeremonyState state = CeremonyState::Pending;
    bool operator==(const CeremonySummary&) const = default;
};

// What `approve` needs of the host signer: the signing context's recheck and
// the presence-confirmed signature that yields the approval envelope.
class ReplicaApprovalSigner {
  public:
    virtual ~ReplicaApprovalSigner() = default;
    [[nodiscard]] virtual std::expected<void, DesktopCoreError>
    recheck(const ReplicaSigningContext& signing_context, const ReplicaEnrollmentBinding& binding,
            const ActorAppContext& context) const = 0;
    [[nodiscard]] virtual std::expected<json::Value, DesktopCoreError>
    sign(const ReplicaEnrollmentReview& review, std::string_view review_digest,
         const LantroveSigningIntent& intent, const ActorAppContext& context,
         const ReplicaEnrollmentBinding& binding, const ReplicaSigningContext& signing_context,
         rfc3339::Instant now) const = 0;
};

// The protected host signer behind that seam.
class ProtectedReplicaApprovalSigner final : public ReplicaApprovalSigner {
  public:
    explicit ProtectedReplicaApprovalSigner(const ProtectedFirstNativeLantroveHostSigner& signer)
        : signer_(signer) {}
    [[nodiscard]] std::expected<void, DesktopCoreError>
    recheck(const ReplicaSigningContext& signing_context, const ReplicaEnrollmentBinding& binding,
            const ActorAppContext& context) const override;
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    sign(const ReplicaEnrollmentReview& review, std::string_view review_digest,
         const LantroveSigningIntent& intent, const ActorAppContext& context,
         const ReplicaEnrollmentBinding& binding, const ReplicaSigningContext& signing_context,
         rfc3339::Instant now) const override;

  private:
    const ProtectedFirstNativeLantroveHostSigner& signer_;
};

struct FreshSigningContext {
    ReplicaEnrollmentBinding binding;
    ActorAppContext context;
    LantroveSigningIntent intent;
    ReplicaSigningContext signing_context;
};
// Each call gathers the situation afresh, or says why it could not.
using FreshSigningContextProvider =
    std::function<std::expected<FreshSigningContext, std::string>()>;

// The held lock; dropping it lets go.
class CeremonyJournalLock {
  public:
    explicit CeremonyJournalLock(ScopedFileLock lock) : lock_(std::move(lock)) {}

  private:
    ScopedFileLock lock_;
};

class ReplicaCeremonyJournal {
  public:
    // Creates the folder (its parent must exist), the lock file and an empty ledger.
    [[nodiscard]] static std::expected<ReplicaCeremonyJournal, DesktopCoreError>
    initialize(const std::filesystem::path& folder, rfc3339::Instant now);
    // An existing journal, checked once under its lock.
    [[nodiscard]] static std::expected<ReplicaCeremonyJournal, DesktopCoreError>
    open(const std::filesystem::path& folder, rfc3339::Instant now);

    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

    [[nodiscard]] std::expected<CeremonyJournalLock, DesktopCoreError> lock() const;
    // The validated ledger; call with the lock held.
    [[nodiscard]] std::expected<CeremonyLedger, DesktopCoreError> read(rfc3339::Instant now) const;
    // Replaces the ledger atomically; call with the lock held, `observedAt` set.
    [[nodiscard]] std::expected<void, DesktopCoreError> write(const CeremonyLedger& ledger) const;

    [[nodiscard]] std::expected<CeremonyHandle, DesktopCoreError>
    begin(const ReplicaEnrollmentReview& review, rfc3339::Instant now) const;
    [[nodiscard]] std::expected<std::vector<CeremonySummary>, DesktopCoreError>
    list(const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
         rfc3339::Instant now) const;
    [[nodiscard]] std::expected<ReplicaEnrollmentReview, DesktopCoreError>
    resume(const CeremonyHandle& handle, const ReplicaEnrollmentBinding& binding,
           const ActorAppContext& context, rfc3339::Instant now) const;
    [[nodiscard]] std::expected<ReplicaEnrollmentReview, DesktopCoreError>
    claim(const CeremonyHandle& handle, const ReplicaEnrollmentBinding& binding,
          const ActorAppContext& context, const LantroveSigningIntent& intent,
          rfc3339::Instant now) const;
    // Reads the system clock before each step; holds no lock while the
    // provider runs or the user is asked.
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    approve(const CeremonyHandle& handle, const ReplicaApprovalSigner& signer,
            const FreshSigningContextProvider& provider) const;
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    approve(const CeremonyHandle& handle, const ProtectedFirstNativeLantroveHostSigner& signer,
            const FreshSigningContextProvider& provider) const;
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    finish(const CeremonyHandle& handle, const json::Value& envelope,
           const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
           rfc3339::Instant now) const;
    [[nodiscard]] std::expected<void, DesktopCoreError>
    cancel(const CeremonyHandle& handle, const ReplicaEnrollmentBinding& binding,
           const ActorAppContext& context, rfc3339::Instant now) const;
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    completed(const CeremonyHandle& handle, const ReplicaEnrollmentBinding& binding,
              const ActorAppContext& context, rfc3339::Instant now) const;

    // The ceremony of the handle, of this binding's account.
    [[nodiscard]] static std::expected<CeremonyRecord*, DesktopCoreError>
    record(std::map<std::string, CeremonyRecord>& records, const CeremonyHandle& handle,
           const ReplicaEnrollmentBinding& binding);

    // Runs `step(ledger, ceremony)` on the handle's ceremony of this binding's account with
    // the journal locked and its ledger read; the lock is let go when `step` returns.
    template <class Step>
    auto with_ceremony(const CeremonyHandle& handle, const ReplicaEnrollmentBinding& binding,
                       rfc3339::Instant now, Step step) const
        -> std::invoke_result_t<Step, CeremonyLedger&, CeremonyRecord&> {
        auto guard = lock();
        if (!guard) {
            return std::unexpected(guard.error());
        }
        auto ledger = read(now);
        if (!ledger) {
            return std::unexpected(ledger.error());
        }
        auto found = record(ledger->records, handle, binding);
        if (!found) {
            return std::unexpected(found.error());
        }
        return step(*ledger, **found);
    }

    // Stamps `observedAt` with now and writes.
    [[nodiscard]] std::expected<void, DesktopCoreError> stamp_and_write(CeremonyLedger& ledger,
                                                                        rfc3339::Instant now) const;

  private:
    explicit ReplicaCeremonyJournal(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path folder_;
};

// The first summary naming the handle's id and review digest.
[[nodiscard]] std::optional<CeremonySummary> find_summary(std::vector<CeremonySummary> summaries,
                                                          const CeremonyHandle& handle);

// "target" when the binding carries a recipient key, else "source".
[[nodiscard]] std::string local_role(const ReplicaEnrollmentBinding& binding);

} // namespace corvanthel
