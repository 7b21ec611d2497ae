// Arbitrary plaintext through the legacy version 2 snapshot reader, and what it
// accepts on through the record rules and the migration: a hostile or damaged
// legacy file must end in VaultUnavailable or a validated snapshot, never in a
// crash or an exception.
#include "corvanthel/account_service/vault/legacy_migration.hpp"
#include "corvanthel/account_service/vault/legacy_vault.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel::account_service;
    const std::string_view plaintext(reinterpret_cast<const char*>(data), size);
    auto legacy = read_legacy_snapshot(plaintext);
    if (!legacy) {
        if (legacy.error().kind() != VaultError::Kind::VaultUnavailable) {
            __builtin_trap();
        }
        return 0;
    }
    for (const auto& [key, record] : legacy->accounts) {
        (void)legacy_record_valid(key, record);
    }
    auto migrated = migrate_legacy_snapshot(*legacy, corvanthel::crypto::Bytes(data, size));
    // Whatever the migration lets through must pass the vault's own validation.
    if (migrated && !validate_snapshot(*migrated)) {
        __builtin_trap();
    }
    return 0;
}
