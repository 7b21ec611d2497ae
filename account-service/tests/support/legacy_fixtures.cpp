/*
 * Builds version 2 vault files for tests, from account records up to sealed bytes on disk.
 * `legacy_account` makes one record, `legacy_snapshot` gathers records into the vault's JSON,
 * `seal_legacy` encrypts the serialized text, and `write_file` stores the result. The caller joins
 * these steps and supplies the key, and everything else is fixed, so equal inputs give equal
 * bytes.
 */
#include "legacy_fixtures.hpp"

#include "corvanthel/account_service/vault/vault_file.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace corvanthel::account_service::testing {

// The related identifiers derive from `id`: "a" gives `reg-a`, `enr-a` and `inst-a`. The
// enrollment host and the app instance share `inst-a`, so the two lists refer to each other. The
// family and endpoint are the same for every account.
json::Value legacy_account(const std::string& id, bool selected) {
    return json::Value{
        {"contract", "corvanthel.device-account.registry-record.v2"},
        {"deviceAccountId", id},
        {"actorRegistrationId", "reg-" + id},
        {"actorEndpointId", "endpoint-1"},
        {"selected", selected},
        {"defaultAccount", false},
        {"display", {{"label", "Account " + id}, {"detail", "legacy"}}},
        {"deviceFamilyId", "family-1"},
        {"enrollmentHosts", json::Value::array({{{"enrollmentId", "enr-" + id},
                                                 {"appInstanceId", "inst-" + id},
                                                 {"state", "active"},
                                                 {"lastValidatedAt", "2025-06-01T00:00:00Z"}}})},
        {"appInstances", json::Value::array({{{"appInstanceId", "inst-" + id},
                                              {"productId", "corvanthel"},
                                              {"status", "active"},
                                              {"lastSeenAt", "2025-06-01T00:00:00Z"}}})},
        {"alignmentState", "aligned"},
        {"updatedAt", "2025-06-01T12:00:00Z"},
    };
}

json::Value legacy_snapshot(const std::vector<json::Value>& accounts, std::uint64_t revision) {
    json::Value map = json::Value::object();
    for (const json::Value& account : accounts) {
        // Accounts are keyed by their own ID, so if two share one, the later replaces the earlier.
        // An empty list leaves an empty object.
        map[account.at("deviceAccountId").get<std::string>()] = account;
    }
    return json::Value{{"schemaVersion", 2},
                       {"revision", revision},
                       {"accounts", map},
                       {"deliveries", json::Value::object()},
                       {"audit", json::Value::array()}};
}

// The result is the v2 magic, then the 12-byte nonce, then the AES-256-GCM output. The nonce
// travels in the clear because decryption needs it.
std::string seal_legacy(crypto::Bytes key, std::string_view plaintext, std::uint8_t nonce_seed) {
    std::array<std::uint8_t, 12> nonce{};
    // Every nonce byte is the seed, so a seed of 7 gives twelve bytes of 7. Vary the seed to get
    // different sealed bytes from the same key and text.
    nonce.fill(nonce_seed);
    // The v2 associated data is authenticated but not stored, so opening the file succeeds only
    // when the reader supplies the same value.
    auto sealed = crypto::aes256_gcm_encrypt(key, nonce, crypto::bytes_of(plaintext),
                                             crypto::bytes_of(vault_associated_data_v2));
    if (!sealed) {
        throw std::runtime_error("legacy fixture did not seal");
    }
    std::string bytes(vault_magic_v2);
    bytes.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    bytes.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
    return bytes;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    // Sets the direct parent folder to 0700 even if it already existed. The path must name a
    // folder, because a bare file name has an empty parent path.
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns the raw bytes, including any null bytes, and an empty string if the file cannot be
// opened.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace corvanthel::account_service::testing
