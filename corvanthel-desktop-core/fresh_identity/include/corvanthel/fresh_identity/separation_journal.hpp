// The one separation record of a start-fresh operation, kept in a storage the
// journal reaches through an interface. Every operation reads the stored record
// afresh, tests the transition, changes and stamps it, writes it and reads the
// write back; nothing is cached and no lock is taken.
#pragma once

#include "corvanthel/fresh_identity/separation_record.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace corvanthel {

class FreshIdentityJournalStorage {
  public:
    virtual ~FreshIdentityJournalStorage() = default;
    // The stored bytes, or nothing when no record is stored.
    virtual FreshIdentityJournalResult<std::optional<std::string>> read() = 0;
    virtual FreshIdentityJournalResult<void> write(const std::string& bytes) = 0;
    // Removing when nothing is stored succeeds.
    virtual FreshIdentityJournalResult<void> remove() = 0;
};

inline constexpr std::size_t fresh_identity_journal_max_bytes = 16384;

class FreshIdentitySeparationJournal {
  public:
    explicit FreshIdentitySeparationJournal(FreshIdentityJournalStorage& storage)
        : storage_(storage) {}

    FreshIdentityJournalResult<FreshIdentitySeparationRecord>
    prepare(const std::string& operation_id, std::string_view old_principal_id,
            const std::string& old_app_instance_id, const std::string& candidate_app_instance_id,
            std::vector<FreshIdentityCopyScope> scopes, rfc3339::Instant now);
    FreshIdentityJournalResult<std::optional<FreshIdentitySeparationRecord>> load();
    FreshIdentityJournalResult<void> save(const FreshIdentitySeparationRecord& record);

    FreshIdentityJournalResult<FreshIdentitySeparationRecord>
    record_candidate_provisioned(std::string_view candidate_principal_id, rfc3339::Instant now);
    FreshIdentityJournalResult<FreshIdentitySeparationRecord>
    verify_candidate_custody(rfc3339::Instant now);
    FreshIdentityJournalResult<FreshIdentitySeparationRecord>
    record_selected_data_copied(std::vector<FreshIdentityCopyReceipt> receipts,
                                rfc3339::Instant now);
    FreshIdentityJournalResult<FreshIdentitySeparationRecord>
    record_old_access_closure_requested(const std::string& closure_operation_id,
                                        rfc3339::Instant now);
    FreshIdentityJournalResult<FreshIdentitySeparationRecord>
    record_old_access_closed(rfc3339::Instant now);
    FreshIdentityJournalResult<FreshIdentitySeparationRecord>
    mark_active_switched(rfc3339::Instant now);
    // Also on a record that already waits for the user: the reason is replaced.
    FreshIdentityJournalResult<FreshIdentitySeparationRecord>
    mark_needs_intervention(FreshIdentityAttentionReason reason, rfc3339::Instant now);
    // Only a completed record is removed.
    FreshIdentityJournalResult<void> clear_completed();

  private:
    FreshIdentityJournalStorage& storage_;
};

} // namespace corvanthel
