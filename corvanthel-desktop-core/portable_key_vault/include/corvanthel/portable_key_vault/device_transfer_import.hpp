// The receiving side of a device-to-device key transfer: a transfer bundle is
// previewed like a backup, but its import must leave an exact replica (any
// conflict refuses it) and may be retried after it completed, in which case
// the same receipt is rebuilt from the reviewed comparison without a second
// write. The operations themselves belong to the vault.
#pragma once

#include <string_view>

#include "corvanthel/portable_key_vault/portable_key_import.hpp"

namespace corvanthel::portable_key_vault {

inline constexpr std::string_view device_transfer_missing_proof =
    "device transfer is missing its destination confirmation proof";
inline constexpr std::string_view device_transfer_pending_receipt_invalid =
    "device transfer pending receipt is invalid";
inline constexpr std::string_view device_transfer_target_changed =
    "device transfer target changed after import began";

// "kir_" and at least eight letters, digits, "-" or "_"; and an RFC 3339 time.
[[nodiscard]] bool valid_pending_receipt_id(std::string_view receipt_id);
[[nodiscard]] bool valid_pending_import_time(std::string_view imported_at);

// Whether `now`, a comparison of the reviewed bundle made against the current
// vault, shows exactly what importing the `reviewed` comparison leaves behind.
[[nodiscard]] bool completed_device_transfer_matches(const KeyImportComparison& reviewed,
                                                     const KeyImportComparison& now);

} // namespace corvanthel::portable_key_vault
