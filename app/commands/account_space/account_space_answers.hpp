// The account space group's page answers, each written from its one member
// table; an absent optional is written as null, and the members come out in
// the order of that table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::app {

// {"state","membershipCount","requiredConfirmation"}.
struct SeparationAnswer {
    std::string state;
    std::optional<std::uint64_t> membership_count;
    std::optional<std::string> required_confirmation;
};

// {"state","membershipCount","groupCounts","approvalCount","requiredApprovalCount",
// "expiresAt","requiredConfirmation","invitationFile","consentFile"}.
struct PartitionAnswer {
    std::string state;
    std::optional<std::uint64_t> membership_count;
    std::vector<std::uint64_t> group_counts;
    std::uint64_t approval_count = 0;
    std::uint64_t required_approval_count = 0;
    std::optional<std::string> expires_at;
    std::optional<std::string> required_confirmation;
    std::optional<std::string> invitation_file;
    std::optional<std::string> consent_file;
};

// {"carriers","folder","unread","removable"}: the names listed, the folder's
// path, how many carriers that could have been listed were not, and which of
// the folder's carriers no press can use any more.
struct CarriersAnswer {
    std::vector<std::string> carriers;
    std::string folder;
    std::uint64_t unread = 0;
    std::vector<std::string> removable;
};

[[nodiscard]] json::OrderedValue separation_answer_value(const SeparationAnswer& answer);
[[nodiscard]] json::OrderedValue carriers_answer_value(const CarriersAnswer& answer);
[[nodiscard]] json::OrderedValue partition_answer_value(const PartitionAnswer& answer);

} // namespace corvanthel::app
