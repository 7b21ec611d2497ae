// The principal's account space at the hub: leaving a shared space (review,
// unlink, the lookup of a sent unlink) and splitting one (a member's consent,
// the partition itself, the lookup of a sent partition). Every request goes
// through the client's checked, proven `send`; what is sent is checked against
// the client's own principal and account space first, and what comes back
// against what was sent. Nothing is stored here.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvanthel/account_space/partition_records.hpp"
#include "corvanthel/account_space/self_unlink_records.hpp"
#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/error.hpp"

namespace corvanthel {

// "/actor/principals/{principalId}/account-space/" and `rest`.
[[nodiscard]] std::string account_space_path(const ActorBrokerClient& client,
                                             std::string_view rest);

// A review of the client's own space, valid.
[[nodiscard]] std::expected<account_space::AccountSpaceUnlinkReview, DesktopCoreError>
review_account_space_self_unlink(const ActorBrokerClient& client);

// Sends the unlink of `review` under `operation_id`; the accepted receipt as the
// operation's completed status.
[[nodiscard]] std::expected<account_space::AccountSpaceUnlinkOperationStatus, DesktopCoreError>
unlink_account_space_self(const ActorBrokerClient& client, std::string_view operation_id,
                          const account_space::AccountSpaceUnlinkReview& review);

struct AccountSpaceOperationNotFound {};
template <class Status>
using AccountSpaceOperationLookup = std::variant<AccountSpaceOperationNotFound, Status>;

// The hub's word on a sent operation: not found (404), or its valid completed
// status naming that very operation; anything else is an error.
[[nodiscard]] std::expected<
    AccountSpaceOperationLookup<account_space::AccountSpaceUnlinkOperationStatus>, DesktopCoreError>
account_space_unlink_operation(const ActorBrokerClient& client, std::string_view operation_id);
[[nodiscard]] std::expected<
    AccountSpaceOperationLookup<account_space::AccountSpacePartitionOperationStatus>,
    DesktopCoreError>
account_space_partition_operation(const ActorBrokerClient& client, std::string_view operation_id);

// This member's consent to `scope`, as the hub issued it for what was asked.
[[nodiscard]] std::expected<account_space::AccountSpacePartitionConsent, DesktopCoreError>
approve_account_space_partition(const ActorBrokerClient& client, std::string_view actor_realm,
                                std::string_view operation_id, std::string_view consent_id,
                                std::string_view expires_at,
                                const account_space::AccountSpacePartitionReview& scope);

// A partition request that passed every local check, encoded and within the
// body bound: the caller records the operation only once it holds one, and the
// bytes checked are the bytes sent.
struct PreparedAccountSpacePartition {
    std::string operation_id;
    account_space::AccountSpacePartitionReview scope;
    std::string body;
};

[[nodiscard]] std::expected<PreparedAccountSpacePartition, DesktopCoreError>
prepare_account_space_partition(
    const ActorBrokerClient& client, std::string_view actor_realm, std::string_view operation_id,
    std::string_view occurred_at, const account_space::AccountSpacePartitionReview& scope,
    const std::vector<account_space::AccountSpacePartitionConsent>& consents);

// Sends a prepared partition; the accepted receipt as the completed status.
[[nodiscard]] std::expected<account_space::AccountSpacePartitionOperationStatus, DesktopCoreError>
execute_account_space_partition(const ActorBrokerClient& client,
                                const PreparedAccountSpacePartition& prepared);

} // namespace corvanthel
