// The web sign-in group's page answers, each written from its one member table;
// members in the order listed, every one always present.
#pragma once

#include <string>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::app {

// {"state","keyRef","securityLevel","deviceAccountId","accountAlignmentState"}.
struct SignerStatus {
    std::string state;
    std::string key_ref;
    std::string security_level;
    std::string device_account_id;
    std::string account_alignment_state;
    bool operator==(const SignerStatus&) const = default;
};

// {"requestId","intentId","appName","title","effect","risk","state"}.
struct Approval {
    std::string request_id;
    std::string intent_id;
    std::string app_name;
    std::string title;
    std::string effect;
    std::string risk;
    std::string state;
};

[[nodiscard]] json::OrderedValue signer_status_body(const SignerStatus& status);
[[nodiscard]] json::OrderedValue approval_body(const Approval& approval);

} // namespace corvanthel::app
