// The folder where partition carriers are exchanged, the strict rule for their
// file names, and the bounded reading and exclusive, durable writing of one
// carrier. The folder must be the user's own and writable by no one else; a
// file is read without following a link or waiting on a pipe, and never past
// its bound; a consent carrier appears under its name complete or not at all.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel::app {

inline constexpr std::string_view carrier_folder_name = "Corvanthel Account Space Carriers";
inline constexpr std::size_t review_carrier_limit = 65'536;
inline constexpr std::size_t consent_carrier_limit = 8'192;

// HOME (USERPROFILE when HOME is unset) and the folder name; the value used
// must be an absolute path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> account_space_carrier_folder();

[[nodiscard]] bool is_carrier_file_name(std::string_view name);

// "corvanthel-account-partition-" kind "-" and the SHA-256 hex of the three lines
// kind, first and second, each ended by a line feed; then ".json".
[[nodiscard]] std::expected<std::string, std::string>
carrier_file_name(std::string_view kind, std::string_view first, std::string_view second);

// The whole content of a carrier of 1 to `limit` bytes.
[[nodiscard]] std::expected<std::string, std::string>
read_account_space_partition_carrier(std::string_view name, std::size_t limit);

// Creates the carrier (0600) with exactly `content` and gives its full path; the
// same content already there is success, other content a refusal.
[[nodiscard]] std::expected<std::string, std::string>
write_account_space_partition_carrier(std::string_view name, std::string_view content);

inline constexpr std::size_t listed_carrier_limit = 64;
// The listing reads this many carriers at most to choose the ones it offers:
// enough for a folder many times fuller than it lists, and still a bounded
// amount of reading for one listing.
inline constexpr std::size_t read_carrier_limit = 1'024;

struct CarrierListing {
    // The first 1,024 regular carrier files in the folder's order.
    std::vector<std::string> names;
    // How many more regular carrier files the walk came to: never read.
    std::size_t beyond = 0;
};

// The folder's carriers as above. No folder yet is an empty listing.
[[nodiscard]] std::expected<CarrierListing, std::string> list_carrier_file_names();

} // namespace corvanthel::app
