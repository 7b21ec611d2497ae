// Legacy version 2 vaults for the migration tests, built in memory and sealed
// with a key the test chooses; nothing binary is kept in the tree.
#pragma once

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvanthel::account_service::testing {

// A legacy record that passes every validity rule, with one app instance and
// one enrollment host.
json::Value legacy_account(const std::string& id, bool selected = false);

// A legacy snapshot (schema version 2) holding the given records under their
// own ids.
json::Value legacy_snapshot(const std::vector<json::Value>& accounts, std::uint64_t revision = 4);

// The sealed legacy file: "CVDAV2\0", a nonce made from `nonce_seed`, then the
// ciphertext under `key` with the version 2 associated data.
std::string seal_legacy(crypto::Bytes key, std::string_view plaintext, std::uint8_t nonce_seed = 0);

// Writes bytes to a file, creating its folder owner-only.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

} // namespace corvanthel::account_service::testing
