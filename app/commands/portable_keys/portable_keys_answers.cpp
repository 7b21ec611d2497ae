/*
 * Turns the backup file records into the compact JSON text the page reads. Each writer maps its
 * struct through a member table and hands the result to the compact writer. The tables are
 * function-local statics, built on the first call and shared by later ones.
 */
#include "commands/portable_keys/portable_keys_answers.hpp"

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::app {

std::string write_backup_summaries(const std::vector<LocalBackupFileSummary>& list) {
    using A = LocalBackupFileSummary;
    // The table names its members by hand, so a member added to the struct reaches the page only
    // once it has a field here.
    static const auto record = json::Record<A>("LocalBackupFileSummary")
                                   .field("bundleId", &A::bundle_id)
                                   .field("filePath", &A::file_path)
                                   .field("byteCount", &A::byte_count)
                                   .field("keyCount", &A::key_count)
                                   .field("includesSeed", &A::includes_seed)
                                   .field("sourceHostRef", &A::source_host_ref)
                                   .field("createdAt", &A::created_at);
    // Starting from an array makes an empty list write as "[]" and not as null.
    json::OrderedValue array = json::OrderedValue::array();
    for (const auto& summary : list) {
        array.push_back(record.write(summary));
    }
    auto text = json::write_compact(array);
    return text ? std::move(*text) : std::string("[]");
}

std::string write_backup_receipt(const LocalBackupFileReceipt& receipt) {
    using A = LocalBackupFileReceipt;
    static const auto record = json::Record<A>("LocalBackupFileReceipt")
                                   .field("bundleId", &A::bundle_id)
                                   .field("filePath", &A::file_path)
                                   .field("byteCount", &A::byte_count)
                                   .field("keyCount", &A::key_count)
                                   .field("includesSeed", &A::includes_seed)
                                   .field("createdAt", &A::created_at);
    auto text = json::write_compact(record.write(receipt));
    // The empty text is not JSON, so a caller can tell it from a written receipt.
    return text ? std::move(*text) : std::string();
}

} // namespace corvanthel::app
