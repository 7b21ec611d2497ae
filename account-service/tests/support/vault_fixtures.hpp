// Valid records and snapshots for the account service's tests.
#pragma once

#include "corvanthel/account_service/vault_snapshot.hpp"

#include <string>

namespace corvanthel::account_service::testing {

inline constexpr const char* desktop_app = "com.tessiverde.desktop.corvanthel";
inline constexpr const char* sibling_app = "com.tessiverde.desktop.palavorin";

DeviceAccountRecord account(const std::string& id, const std::string& instance = "inst-src");
LocalBootstrapRequest request(const std::string& id, const std::string& account_id);
BootstrapDelivery delivery(const std::string& grant_id, const LocalBootstrapRequest& request);
// One account "da-1" with a request "req-1" and its issued delivery "grant-1".
VaultSnapshot populated_snapshot();

} // namespace corvanthel::account_service::testing
