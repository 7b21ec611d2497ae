// Local app bootstrap through the account service: the answer that tells a
// target application which bootstrap path is open, and the fixed words and
// limits the bootstrap and actor-sync operations of DeviceAccountService share
// (the operations themselves are defined in bootstrap_grants.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace corvanthel::account_service {

inline constexpr std::string_view sibling_application_id = "com.tessiverde.desktop.palavorin";
inline constexpr std::string_view app_bootstrap_grant_contract =
    "corvanthel.device-account.app-bootstrap-grant.v1";
inline constexpr std::string_view bootstrap_request_id_prefix = "dlbr_";

// At most this many unexpired requests (and deliveries) may already be stored
// when a new one is added, so the vault never holds more than 256.
inline constexpr std::size_t max_open_bootstrap_entries = 255;
inline constexpr std::size_t max_pending_bootstrap_list = 100;

// A request still open, which a logout or a changed account revokes.
[[nodiscard]] inline bool open_request_state(std::string_view state) {
    return state == "pending" || state == "issued" || state == "delivered";
}
// A delivery the target may still collect.
[[nodiscard]] inline bool open_delivery_state(std::string_view state) {
    return state == "issued" || state == "delivered";
}

// Which path of local app bootstrap is open to the calling application.
struct BootstrapDisposition {
    enum class State : std::uint8_t {
        DeviceNativeStartAvailable, // no account on this device
        AccountChoiceRequired,
        ReauthenticationRequired, // carries the account
        Ready,                    // carries the account and the source app instance
    };

    State state = State::DeviceNativeStartAvailable;
    std::string device_account_id;      // empty unless reauthentication or ready
    std::string source_app_instance_id; // empty unless ready

    static BootstrapDisposition device_native_start_available() { return {}; }
    static BootstrapDisposition account_choice_required() {
        return {State::AccountChoiceRequired, {}, {}};
    }
    static BootstrapDisposition reauthentication_required(std::string device_account_id) {
        return {State::ReauthenticationRequired, std::move(device_account_id), {}};
    }
    static BootstrapDisposition ready(std::string device_account_id,
                                      std::string source_app_instance_id) {
        return {State::Ready, std::move(device_account_id), std::move(source_app_instance_id)};
    }

    bool operator==(const BootstrapDisposition&) const = default;
};

// The answer's `state` word: "device_native_start_available",
// "account_choice_required", "reauthentication_required" or "ready".
[[nodiscard]] std::string_view state_word(BootstrapDisposition::State state);

} // namespace corvanthel::account_service
