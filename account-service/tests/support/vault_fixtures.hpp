// Valid records and snapshots for the account service's tests.
#pragma once

#include "corvanthel/account_service/vault/vault_snapshot.hpp"

#include <string>
#include <vector>

namespace corvanthel::account_service::testing {

inline constexpr const char* desktop_app = "com.tessiverde.desktop.corvanthel";
inline constexpr const char* sibling_app = "com.tessiverde.desktop.palavorin";

DeviceAccountRecord account(const std::string& id, const std::string& instance = "inst-src");
LocalBootstrapRequest request(const std::string& id, const std::string& account_id);
BootstrapDelivery delivery(const std::string& grant_id, const LocalBootstrapRequest& request);
// One account "da-1" with a request "req-1" and its issued delivery "grant-1".
VaultSnapshot populated_snapshot();
// Marks the snapshot as migrated from a legacy vault, with these accounts still
// awaiting the actor's resynchronisation.
void add_migration(VaultSnapshot& snapshot, const std::vector<std::string>& pending_ids);

} // namespace corvanthel::account_service::testing

namespace corvanthel::account_service::testing {

// "p256:x963:" and the base64 of a real P-256 point derived from a small scalar.
std::string p256_key_text(std::uint8_t seed);
// An active binding of the desktop application for the instance and signer.
LantroveHostPresenceEnrollmentBinding binding(const std::string& registration,
                                              const std::string& app_instance,
                                              const std::string& signer);

} // namespace corvanthel::account_service::testing
