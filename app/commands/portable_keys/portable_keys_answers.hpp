// The portable key group's page answers, each written from its one member
// table; members in the order listed, every one always present.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvanthel::app {

// One backup file as the list shows it: {"bundleId","filePath","byteCount",
// "keyCount","includesSeed","sourceHostRef","createdAt"}.
struct LocalBackupFileSummary {
    std::string bundle_id;
    std::string file_path;
    std::uint64_t byte_count = 0;
    std::uint64_t key_count = 0;
    bool includes_seed = false;
    std::string source_host_ref;
    std::string created_at;
    bool operator==(const LocalBackupFileSummary&) const = default;
};

// A written backup file: {"bundleId","filePath","byteCount","keyCount",
// "includesSeed","createdAt"}.
struct LocalBackupFileReceipt {
    std::string bundle_id;
    std::string file_path;
    std::uint64_t byte_count = 0;
    std::uint64_t key_count = 0;
    bool includes_seed = false;
    std::string created_at;
    bool operator==(const LocalBackupFileReceipt&) const = default;
};

// Compact texts; a text that is not UTF-8 gives "[]" for the list and an empty
// text for the receipt.
[[nodiscard]] std::string write_backup_summaries(const std::vector<LocalBackupFileSummary>& list);
[[nodiscard]] std::string write_backup_receipt(const LocalBackupFileReceipt& receipt);

} // namespace corvanthel::app
