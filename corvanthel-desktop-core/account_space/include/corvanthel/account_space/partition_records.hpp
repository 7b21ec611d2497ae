// The partition of an account space as the hub describes it (review with its
// groups, each member's consent), the hub's receipt and operation status, and the
// two carrier files that move a review and a consent between devices. The review
// check recomputes every digest the review's own content allows, so no device
// approves or submits a split other than the one the hub digested.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

namespace corvanthel::account_space {

inline constexpr std::string_view partition_review_contract =
    "actor.account-space-partition-scope.v1";
inline constexpr std::string_view review_carrier_contract =
    "corvanthel.account-space-partition-review.v1";
inline constexpr std::string_view consent_carrier_contract =
    "corvanthel.account-space-partition-consent.v1";
inline constexpr std::string_view carrier_version = "1.0.0";

struct AccountSpacePartitionGraph {
    std::string account_space_id;
    std::uint64_t revision = 0;
    std::string membership_digest;
    bool operator==(const AccountSpacePartitionGraph&) const = default;
};

struct AccountSpacePartitionGroup {
    std::vector<std::string> member_principal_ids;
    std::string primary_principal_id;
    std::string membership_digest;
    bool retains_source_space = false;
    bool operator==(const AccountSpacePartitionGroup&) const = default;
};

struct AccountSpacePartitionReview {
    std::string contract;
    AccountSpacePartitionGraph source;
    std::uint64_t membership_count = 0;
    std::vector<AccountSpacePartitionGroup> groups;
    std::string partition_digest;
    std::string review_token;

    [[nodiscard]] bool is_valid() const;
    [[nodiscard]] bool has_member(std::string_view principal_id) const;
    bool operator==(const AccountSpacePartitionReview&) const = default;
};

struct AccountSpacePartitionConsent {
    std::string issuer_principal_id;
    std::string consent_id;
    std::string consent_digest;
    std::string expires_at;

    [[nodiscard]] bool is_valid() const;
    bool operator==(const AccountSpacePartitionConsent&) const = default;
};

struct AccountSpacePartitionReceiptGroup {
    std::string account_space_id;
    std::uint64_t revision = 0;
    std::string primary_principal_id;
    std::string membership_digest;
    std::uint64_t member_count = 0;
    bool retained_source_space = false;
    bool operator==(const AccountSpacePartitionReceiptGroup&) const = default;
};

struct AccountSpacePartitionReceipt {
    std::string contract_family;
    std::string contract_version;
    std::string operation_id;
    std::string source_account_space_id;
    std::uint64_t source_revision = 0;
    std::string partition_digest;
    std::vector<AccountSpacePartitionReceiptGroup> groups;
    bool ownership_migrated = false;
    bool authority_inherited = false;
    std::string completed_at;
    bool operator==(const AccountSpacePartitionReceipt&) const = default;
};

struct AccountSpacePartitionOperationStatus {
    std::string contract_family;
    std::string contract_version;
    std::string operation_id;
    std::string status;
    std::uint64_t result_group_count = 0;
    bool ownership_migrated = false;
    bool authority_inherited = false;
    std::string completed_at;

    [[nodiscard]] bool is_valid() const;
    bool operator==(const AccountSpacePartitionOperationStatus&) const = default;
};

// The review carrier a member device imports.
struct AccountSpacePartitionInvitationCarrier {
    std::string contract;
    std::string version;
    std::string actor_realm;
    std::string operation_id;
    std::string expires_at;
    AccountSpacePartitionReview reviewed_scope;
    bool operator==(const AccountSpacePartitionInvitationCarrier&) const = default;
};

// The consent carrier an approving device writes for the executing one.
struct AccountSpacePartitionConsentCarrier {
    std::string contract;
    std::string version;
    std::string operation_id;
    std::string partition_digest;
    AccountSpacePartitionConsent consent;
    bool operator==(const AccountSpacePartitionConsentCarrier&) const = default;
};

// Member readers and writers of the nested records, found by the record tables.
json::DecodeResult decode_json(const json::Value& value, AccountSpacePartitionGraph& out);
json::DecodeResult decode_json(const json::Value& value, AccountSpacePartitionGroup& out);
json::DecodeResult decode_json(const json::Value& value, AccountSpacePartitionReview& out);
json::DecodeResult decode_json(const json::Value& value, AccountSpacePartitionConsent& out);
json::DecodeResult decode_json(const json::Value& value, AccountSpacePartitionReceiptGroup& out);
[[nodiscard]] json::OrderedValue encode_json(const AccountSpacePartitionGraph& in);
[[nodiscard]] json::OrderedValue encode_json(const AccountSpacePartitionGroup& in);
[[nodiscard]] json::OrderedValue encode_json(const AccountSpacePartitionReview& in);
[[nodiscard]] json::OrderedValue encode_json(const AccountSpacePartitionConsent& in);
[[nodiscard]] json::OrderedValue encode_json(const AccountSpacePartitionReceiptGroup& in);

// The membership digest of one group and the digest of the whole split, as the
// hub computes them; nothing when a text cannot be written (invalid UTF-8).
[[nodiscard]] std::optional<std::string>
group_membership_digest(const AccountSpacePartitionGroup& group);
[[nodiscard]] std::optional<std::string>
partition_digest_of(const AccountSpacePartitionReview& review);

// Readers of a parsed hub answer; the error is the reader's text.
[[nodiscard]] std::expected<AccountSpacePartitionConsent, json::JsonError>
read_partition_consent(const json::Value& value);
[[nodiscard]] std::expected<AccountSpacePartitionReceipt, json::JsonError>
read_partition_receipt(const json::Value& value);
[[nodiscard]] std::expected<AccountSpacePartitionOperationStatus, json::JsonError>
read_partition_operation_status(const json::Value& value);

// Carrier bytes: one JSON value, no member repeated at any depth.
[[nodiscard]] std::expected<AccountSpacePartitionInvitationCarrier, json::JsonError>
read_review_carrier(std::string_view bytes);
[[nodiscard]] std::expected<AccountSpacePartitionConsentCarrier, json::JsonError>
read_consent_carrier(std::string_view bytes);

// The review as the hub takes it back: a value whose members sort by name.
[[nodiscard]] json::Value write_partition_review(const AccountSpacePartitionReview& review);
// Compact, members in their declared order.
[[nodiscard]] std::string write_partition_consent(const AccountSpacePartitionConsent& consent);
[[nodiscard]] std::string write_consent_carrier(const AccountSpacePartitionConsentCarrier& carrier);
// Compact, the review carrier's members in their declared order (test and local services).
[[nodiscard]] std::string
write_review_carrier(const AccountSpacePartitionInvitationCarrier& carrier);

// Whether the hub's receipt concludes the operation `operation_id` sent for `review`.
[[nodiscard]] bool accept_partition_receipt(const AccountSpacePartitionReceipt& receipt,
                                            const AccountSpacePartitionReview& review,
                                            std::string_view operation_id);

} // namespace corvanthel::account_space
