// The session group's page answers, each written from its one member table;
// members in the order listed, every one always present unless it says otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::app {

// {"state","accountLabel","accountPosture"}, and "hostReadFailure" only when
// the hub answered the host read with a refusal: the state is kept, and the
// page says why beside it.
struct ConnectionStatus {
    std::string state;
    std::string account_label;
    std::string account_posture;
    std::optional<std::string> host_read_failure{};
    bool operator==(const ConnectionStatus&) const = default;
};

// {"requestId","state"}.
struct AccountBootstrapState {
    std::string request_id;
    std::string state;
    bool operator==(const AccountBootstrapState&) const = default;
};

// {"requestId","appName","deviceAccountId","expiresAt","state"}.
struct BootstrapApproval {
    std::string request_id;
    std::string app_name;
    std::string device_account_id;
    std::string expires_at;
    std::string state;
    bool operator==(const BootstrapApproval&) const = default;
};

// {"deviceAccountId","label","detail","selected","defaultAccount"}, detail null when absent.
struct DeviceAccountChoice {
    std::string device_account_id;
    std::string label;
    std::optional<std::string> detail;
    bool selected = false;
    bool default_account = false;
    bool operator==(const DeviceAccountChoice&) const = default;
};

// {"contract","clientRequestDigest","state"}.
struct SourceAbsentAdmissionAnswer {
    std::string contract;
    std::string client_request_digest;
    std::string state;
};

[[nodiscard]] json::OrderedValue connection_status_body(const ConnectionStatus& status);
[[nodiscard]] json::OrderedValue account_bootstrap_state_body(const AccountBootstrapState& state);
[[nodiscard]] json::OrderedValue bootstrap_approval_body(const BootstrapApproval& approval);
[[nodiscard]] json::OrderedValue device_account_choice_body(const DeviceAccountChoice& choice);
[[nodiscard]] json::OrderedValue
source_absent_admission_body(const SourceAbsentAdmissionAnswer& answer);

} // namespace corvanthel::app
