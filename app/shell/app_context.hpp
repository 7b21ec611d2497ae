// The application context handed to the window before it opens: the compiled-in
// configuration and package information, the embedded front end and the
// permission authority that decides, for every call from a page, whether it may
// reach the window's own services or the command dispatcher.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_permissions.hpp"

namespace corvanthel::app {

// The page is served from this scheme and host; its origin is the only one
// whose top frame may call commands.
inline constexpr std::string_view page_scheme = "corvanthel-app";
inline constexpr std::string_view page_origin = "corvanthel-app://localhost";
inline constexpr std::string_view page_url = "corvanthel-app://localhost/index.html";

// Where a call from a page came from, as the window saw it.
struct CallSource {
    std::string window_label;
    bool top_frame = false;
    std::string origin; // "scheme://host[:port]"
};

enum class CallRoute : std::uint8_t {
    WindowService,      // one of the window's own services ("plugin:" names)
    ApplicationCommand, // handed to the command dispatcher
};

class PermissionAuthority {
  public:
    explicit PermissionAuthority(std::vector<ResolvedGrant> grants);

    // Window services need a grant whose window pattern matches the caller's
    // label and whose context is the caller's; every call needs the top frame
    // of the window "main" showing our own page. A refusal names the command.
    [[nodiscard]] std::expected<CallRoute, std::string> admit(std::string_view command,
                                                              const CallSource& source) const;

    [[nodiscard]] const std::vector<ResolvedGrant>& grants() const { return grants_; }

  private:
    std::vector<ResolvedGrant> grants_;
};

struct PackageInformation {
    std::string name;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::string package_name;
};

struct ApplicationContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string content_security_policy;
    std::vector<std::string> deep_link_schemes;
    std::vector<std::string> external_executables;
    PackageInformation package;
    PermissionAuthority permissions;
};

// Assembled from constants; nothing here can fail.
[[nodiscard]] ApplicationContext inner();

} // namespace corvanthel::app
