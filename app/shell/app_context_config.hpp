// The application's own configuration values, compiled in: names, version, the
// bundle identifier and the content policy that the page is served with.
#pragma once

#include <string_view>

#include "corvanthel/foundation/product_identity.hpp"

namespace corvanthel::app {

inline constexpr std::string_view product_name = "Corvanthel";
inline constexpr std::string_view product_version = "0.1.18";
inline constexpr std::string_view bundle_identifier = desktop_application_id;
// The application's executable, also the package name.
inline constexpr std::string_view package_name = "corvanthel-desktop-corvanthel";
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view url_scheme = "corvanthel";

// Page responses carry this policy with a script-src directive added for the
// script bundle's hash. Connections may go only to the command channel.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost";

static_assert(content_security_policy.size() == 91);

} // namespace corvanthel::app
