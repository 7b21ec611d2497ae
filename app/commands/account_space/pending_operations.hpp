// The keychain records of a self-unlink or a partition that was sent and whose
// outcome is not yet known: one item per app instance and kind, written before
// the request leaves and read back to prove it is stored. A record that is
// unreadable, foreign, dated more than five minutes ahead or a day old is
// dropped on load.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/account_space/self_unlink_records.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/platform/keychain.hpp"

namespace corvanthel::app {

class PendingOperationStore {
  public:
    PendingOperationStore(std::shared_ptr<platform::Keychain> keychain,
                          account_space::PendingKind kind);

    [[nodiscard]] std::expected<std::optional<account_space::PendingAccountSpaceOperation>,
                                std::string>
    load(std::string_view app_instance_id, std::string_view principal_id,
         rfc3339::Instant now) const;
    // The same record already stored is success; a different one a refusal.
    [[nodiscard]] std::expected<void, std::string>
    save(std::string_view app_instance_id,
         const account_space::PendingAccountSpaceOperation& record) const;
    // Failures are ignored: a record left behind is dropped by a later load or settled.
    void clear(std::string_view app_instance_id) const;

    [[nodiscard]] std::string account(std::string_view app_instance_id) const;

  private:
    std::shared_ptr<platform::Keychain> keychain_;
    account_space::PendingKind kind_;
};

// The partition operations carried out from this computer's user, or whose
// review the hub refused as stale, one keychain item beside the pending
// records, as the carrier folder is one per home. Review carriers stay in that
// folder, and one offered again after a restart would review as if it still
// waited for approvals; the operation it names tells it apart from a fresh one.
// "account-space-partition-spent-set-aside-v1:" + 16 hex digits of the text's SHA-256.
[[nodiscard]] std::string spent_set_aside_account(std::string_view text);

class SpentPartitionStore {
  public:
    explicit SpentPartitionStore(std::shared_ptr<platform::Keychain> keychain);

    // No item yet is none. An unreadable item counts as none: it is set aside
    // to an item of its own (`spent_set_aside_account`), its text unchanged,
    // and the slot emptied; when the copy fails the slot keeps it.
    [[nodiscard]] std::expected<std::set<std::string, std::less<>>, std::string> load() const;
    // Adds one operation; the oldest beyond the newest 64 are forgotten. An
    // unreadable item that could not be set aside is not written over.
    [[nodiscard]] std::expected<void, std::string> add(std::string_view operation_id) const;

  private:
    // None: the item is unreadable and still in its slot.
    [[nodiscard]] std::expected<std::optional<std::vector<std::string>>, std::string>
    load_in_order() const;

    std::shared_ptr<platform::Keychain> keychain_;
};

} // namespace corvanthel::app
