// The two words every part of the system must agree on byte for byte: the
// platform word written and checked on the wire, and the desktop
// application's identifier. Spelled once so a typo cannot split them.
#pragma once

#include <string_view>

namespace corvanthel {

// Peers expect this word on the wire whatever the host runs; the platform
// layer provides the matching services on Linux.
inline constexpr std::string_view host_platform_word = "macos";

inline constexpr std::string_view desktop_application_id = "com.tessiverde.desktop.corvanthel";

} // namespace corvanthel
