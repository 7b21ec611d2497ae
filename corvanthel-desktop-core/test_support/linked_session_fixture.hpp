// A valid linked session of this application, its verified identity, a bearer
// token and a routing attestation bound to it, for the session and account
// client tests.
#pragma once

#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <string>
#include <string_view>

#include "corvanthel/foundation/product_identity.hpp"

namespace corvanthel::test {

inline constexpr std::string_view app_id = desktop_application_id;
inline constexpr std::string_view instance_id = "desktop-instance-0001";

// Expires in 2100, linked in 2026, actor hub on https.
[[nodiscard]] DesktopLinkedSession valid_session();
[[nodiscard]] json::Value valid_session_json();
[[nodiscard]] VerifiedApplicationIdentity verified_identity();
// 40 token bytes.
[[nodiscard]] std::string test_token();
// Version and claims.bearerSha256 set for `token`; `digest` replaces the digest.
[[nodiscard]] std::string attestation_for(std::string_view token, std::string_view digest = {});
// 2026-06-01T00:00:00Z, well before the session expires.
[[nodiscard]] rfc3339::Instant test_now();

} // namespace corvanthel::test
