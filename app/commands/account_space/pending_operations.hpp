// The keychain records of a self-unlink or a partition that was sent and whose
// outcome is not yet known: one item per app instance and kind, written before
// the request leaves and read back to prove it is stored. A record that is
// unreadable, foreign, dated more than five minutes ahead or a day old is
// dropped on load.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

} // namespace corvanthel::app
