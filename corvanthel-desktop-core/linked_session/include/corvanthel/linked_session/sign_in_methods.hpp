// The sign-in methods of the signed-in account as the auth host reports them:
// the three records of its answer, the strict check that turns the answer into
// a validated value, the command answer for the front end, and the account API
// call behind the sign-in methods command.
#pragma once

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/linked_session/vidudovu_account_client.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel {

inline constexpr std::string_view sign_in_methods_contract =
    "corvanthel.vidudovu.installed-sign-in-methods.v1";

struct DesktopSignInMethod {
    std::string id;
    std::string label;
    std::string state;
    bool operator==(const DesktopSignInMethod&) const = default;
};

struct DesktopDeviceAccessMethod {
    std::string label;
    std::string state;
    bool operator==(const DesktopDeviceAccessMethod&) const = default;
};

struct DesktopSignInMethods {
    std::string contract;
    std::vector<DesktopSignInMethod> methods;
    DesktopDeviceAccessMethod device_access;
    bool can_manage_in_browser = false;
    bool operator==(const DesktopSignInMethods&) const = default;

    // The command answer: compact, members in record order.
    [[nodiscard]] std::expected<std::string, json::JsonError> body() const;
};

// A shape the reader refuses (object or exact-length array form) is
// InvalidActorHubContract with the reader's text; a content rule broken is
// InvalidRuntimeContract. The record is returned as read.
[[nodiscard]] std::expected<DesktopSignInMethods, DesktopCoreError>
parse_desktop_sign_in_methods(const json::Value& answer);

// GET of the sign-in methods, checked.
[[nodiscard]] std::expected<DesktopSignInMethods, DesktopCoreError>
desktop_sign_in_methods(const DesktopVidudovuAccountClient& client);

} // namespace corvanthel
