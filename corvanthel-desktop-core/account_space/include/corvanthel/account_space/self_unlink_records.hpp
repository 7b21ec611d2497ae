// The hub's self-unlink records (review, receipt, operation status), the check
// each answer must pass before a command acts on it, and the one pending-operation
// record that both the self-unlink and the partition commands keep in the keychain.
// Everything here is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

namespace corvanthel::account_space {

struct AccountSpaceUnlinkReview {
    std::string contract_family;
    std::string contract_version;
    std::string account_space_id;
    std::uint64_t revision = 0;
    std::string membership_digest;
    std::uint64_t membership_count = 0;
    std::string review_token;

    [[nodiscard]] bool is_valid() const;
    bool operator==(const AccountSpaceUnlinkReview&) const = default;
};

struct AccountSpaceUnlinkReceiptScope {
    std::string account_space_id;
    std::uint64_t revision = 0;
    std::string membership_digest;
    std::uint64_t membership_count = 0;
    bool operator==(const AccountSpaceUnlinkReceiptScope&) const = default;
};

// Member reader and writer of the scope, found by the receipt's table.
json::DecodeResult decode_json(const json::Value& value, AccountSpaceUnlinkReceiptScope& out);
[[nodiscard]] json::OrderedValue encode_json(const AccountSpaceUnlinkReceiptScope& in);

struct AccountSpaceUnlinkReceipt {
    std::string contract_family;
    std::string contract_version;
    std::string operation_id;
    std::string detached_principal_id;
    std::string former_account_space_id;
    std::uint64_t former_account_space_revision = 0;
    std::string new_account_space_id;
    std::uint64_t new_account_space_revision = 0;
    bool ownership_migrated = false;
    bool authority_inherited = false;
    std::string completed_at;
    AccountSpaceUnlinkReceiptScope reviewed_scope;
    bool operator==(const AccountSpaceUnlinkReceipt&) const = default;
};

struct AccountSpaceUnlinkOperationStatus {
    std::string contract_family;
    std::string contract_version;
    std::string operation_id;
    std::string status;
    bool ownership_migrated = false;
    bool authority_inherited = false;
    std::string completed_at;

    [[nodiscard]] bool is_valid() const;
    bool operator==(const AccountSpaceUnlinkOperationStatus&) const = default;
};

// Readers of a parsed hub answer; the error is the reader's text.
[[nodiscard]] std::expected<AccountSpaceUnlinkReview, json::JsonError>
read_unlink_review(const json::Value& value);
[[nodiscard]] std::expected<AccountSpaceUnlinkReceipt, json::JsonError>
read_unlink_receipt(const json::Value& value);
[[nodiscard]] std::expected<AccountSpaceUnlinkOperationStatus, json::JsonError>
read_unlink_operation_status(const json::Value& value);

// Whether the hub's receipt concludes exactly the operation that was sent for
// `review` on behalf of `principal_id`.
[[nodiscard]] bool accept_unlink_receipt(const AccountSpaceUnlinkReceipt& receipt,
                                         const AccountSpaceUnlinkReview& review,
                                         std::string_view operation_id,
                                         std::string_view principal_id);

// A submitted operation whose outcome is not yet settled. The self-unlink and
// the partition commands store the same four members, each under its own name.
struct PendingAccountSpaceOperation {
    std::uint8_t version = 0;
    std::string operation_id;
    std::string principal_digest;
    std::string submitted_at;
    bool operator==(const PendingAccountSpaceOperation&) const = default;
};

enum class PendingKind { SelfUnlink, Partition };

inline constexpr std::size_t pending_record_limit = 2048;
inline constexpr std::uint8_t pending_record_version = 1;

// One JSON value (white space around it allowed), members in any order, none
// repeated, unknown or absent.
[[nodiscard]] std::expected<PendingAccountSpaceOperation, json::JsonError>
read_pending_operation(PendingKind kind, std::string_view text);
// Compact, members in their declared order.
[[nodiscard]] std::string write_pending_operation(const PendingAccountSpaceOperation& record);

// "sha256:" and the lower-case hex SHA-256 of the principal identifier's bytes.
[[nodiscard]] std::string principal_digest(std::string_view principal_id);

// Whether a stored pending text still stands for `principal_id` at `now`: within
// the size bound, readable, version 1, an identifier as operation, the
// principal's digest, submitted at most five minutes ahead of now and less than
// a day ago: the record, or nothing when the stored text is to be dropped.
[[nodiscard]] std::optional<PendingAccountSpaceOperation>
current_pending_operation(PendingKind kind, std::string_view text, std::string_view principal_id,
                          rfc3339::Instant now);

} // namespace corvanthel::account_space
