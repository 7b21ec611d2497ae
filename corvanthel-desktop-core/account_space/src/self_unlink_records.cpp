/*
 * Handles the records for detaching one principal from an account space, and the saved record of a
 * pending operation, be it an unlink or a partition. A static table per record drives reading and
 * writing, and reading checks shape only. The review has is_valid for its values, and
 * accept_unlink_receipt holds the receipt against that review. A pending record is saved as text
 * and comes back through current_pending_operation, which returns it only for the same principal
 * and within a limited time.
 */
#include "corvanthel/account_space/self_unlink_records.hpp"

#include <chrono>

#include "corvanthel/foundation/validators.hpp"

namespace corvanthel::account_space {

namespace {

const json::Record<AccountSpaceUnlinkReview>& unlink_review_table() {
    using R = AccountSpaceUnlinkReview;
    static const auto table = json::Record<R>("AccountSpaceUnlinkReview")
                                  .field("contractFamily", &R::contract_family)
                                  .field("contractVersion", &R::contract_version)
                                  .field("accountSpaceId", &R::account_space_id)
                                  .field("revision", &R::revision)
                                  .field("membershipDigest", &R::membership_digest)
                                  .field("membershipCount", &R::membership_count)
                                  .field("reviewToken", &R::review_token);
    return table;
}

const json::Record<AccountSpaceUnlinkReceiptScope>& unlink_scope_table() {
    using R = AccountSpaceUnlinkReceiptScope;
    static const auto table = json::Record<R>("AccountSpaceUnlinkReceiptScope")
                                  .field("accountSpaceId", &R::account_space_id)
                                  .field("revision", &R::revision)
                                  .field("membershipDigest", &R::membership_digest)
                                  .field("membershipCount", &R::membership_count);
    return table;
}

// Besides the former space and its new revision, the receipt repeats the reviewed scope as a
// nested record. It thus shows the space both before and after the change, for example at
// revisions 4 and 5.
const json::Record<AccountSpaceUnlinkReceipt>& unlink_receipt_table() {
    using R = AccountSpaceUnlinkReceipt;
    static const auto table =
        json::Record<R>("AccountSpaceUnlinkReceipt")
            .field("contractFamily", &R::contract_family)
            .field("contractVersion", &R::contract_version)
            .field("operationId", &R::operation_id)
            .field("detachedPrincipalId", &R::detached_principal_id)
            .field("formerAccountSpaceId", &R::former_account_space_id)
            .field("formerAccountSpaceRevision", &R::former_account_space_revision)
            .field("newAccountSpaceId", &R::new_account_space_id)
            .field("newAccountSpaceRevision", &R::new_account_space_revision)
            .field("ownershipMigrated", &R::ownership_migrated)
            .field("authorityInherited", &R::authority_inherited)
            .field("completedAt", &R::completed_at)
            .field("reviewedScope", &R::reviewed_scope);
    return table;
}

const json::Record<AccountSpaceUnlinkOperationStatus>& unlink_status_table() {
    using R = AccountSpaceUnlinkOperationStatus;
    static const auto table = json::Record<R>("AccountSpaceUnlinkOperationStatus")
                                  .field("contractFamily", &R::contract_family)
                                  .field("contractVersion", &R::contract_version)
                                  .field("operationId", &R::operation_id)
                                  .field("status", &R::status)
                                  .field("ownershipMigrated", &R::ownership_migrated)
                                  .field("authorityInherited", &R::authority_inherited)
                                  .field("completedAt", &R::completed_at);
    return table;
}

// Both kinds share these four fields and differ only in the name, which shows up in read errors. A
// required field added here changes both stored forms, and records saved without it then fail to
// read.
json::Record<PendingAccountSpaceOperation> make_pending_table(std::string name) {
    using R = PendingAccountSpaceOperation;
    return json::Record<R>(std::move(name))
        .field("version", &R::version)
        .field("operationId", &R::operation_id)
        .field("principalDigest", &R::principal_digest)
        .field("submittedAt", &R::submitted_at);
}

// Both tables are built on the first call, whichever kind is asked for. Anything other than
// SelfUnlink gets the partition table, so a further PendingKind needs a branch of its own.
const json::Record<PendingAccountSpaceOperation>& pending_table(PendingKind kind) {
    static const auto self_unlink = make_pending_table("PendingAccountSpaceSelfUnlink");
    static const auto partition = make_pending_table("PendingAccountSpacePartitionMutation");
    return kind == PendingKind::SelfUnlink ? self_unlink : partition;
}

} // namespace

// The scope is the one record here that is nested in another, the receipt, and so the only one
// that needs this pair.
json::DecodeResult decode_json(const json::Value& value, AccountSpaceUnlinkReceiptScope& out) {
    return unlink_scope_table().read_into(value, out);
}

json::OrderedValue encode_json(const AccountSpaceUnlinkReceiptScope& in) {
    return unlink_scope_table().write(in);
}

// The membership digest is checked for form only, since the review lists no members to recompute
// it from. The count runs from 2 to 256, so a space with a single member has no valid unlink
// review.
bool AccountSpaceUnlinkReview::is_valid() const {
    return contract_family == "actor-account-space-unlink-review" && contract_version == "1" &&
           is_account_space_identifier(account_space_id) && revision != 0 &&
           is_sha256_digest(membership_digest) && membership_count >= 2 &&
           membership_count <= 256 && is_identifier(review_token);
}

bool AccountSpaceUnlinkOperationStatus::is_valid() const {
    return contract_family == "actor-account-space-unlink-operation-status" &&
           contract_version == "1" && is_identifier(operation_id) && status == "completed" &&
           !ownership_migrated && !authority_inherited && rfc3339::valid(completed_at);
}

std::expected<AccountSpaceUnlinkReview, json::JsonError>
read_unlink_review(const json::Value& value) {
    return unlink_review_table().read(value);
}

std::expected<AccountSpaceUnlinkReceipt, json::JsonError>
read_unlink_receipt(const json::Value& value) {
    return unlink_receipt_table().read(value);
}

std::expected<AccountSpaceUnlinkOperationStatus, json::JsonError>
read_unlink_operation_status(const json::Value& value) {
    return unlink_status_table().read(value);
}

// For a review at revision 4 the receipt must put the former space at revision 5 and the principal
// in a different space at revision 1, while the reviewed scope it repeats still says 4.
bool accept_unlink_receipt(const AccountSpaceUnlinkReceipt& receipt,
                           const AccountSpaceUnlinkReview& review, std::string_view operation_id,
                           std::string_view principal_id) {
    // Filled by position, so the values must follow the order of the struct's fields.
    const AccountSpaceUnlinkReceiptScope reviewed{review.account_space_id, review.revision,
                                                  review.membership_digest,
                                                  review.membership_count};
    // The operands run left to right, so the UINT64_MAX test guards the addition after it. Without
    // it the largest revision plus one would wrap to 0, and a receipt naming former revision 0
    // would match.
    return receipt.contract_family == "actor-account-space-unlink-receipt" &&
           receipt.contract_version == "1" && receipt.operation_id == operation_id &&
           receipt.detached_principal_id == principal_id &&
           receipt.former_account_space_id == review.account_space_id &&
           review.revision != UINT64_MAX &&
           receipt.former_account_space_revision == review.revision + 1 &&
           receipt.new_account_space_id != review.account_space_id &&
           is_account_space_identifier(receipt.new_account_space_id) &&
           receipt.new_account_space_revision == 1 && !receipt.ownership_migrated &&
           !receipt.authority_inherited && receipt.reviewed_scope == reviewed &&
           rfc3339::valid(receipt.completed_at);
}

// The kind affects only the name used in an error. The text itself does not say which kind it is,
// so the caller has to keep the two apart.
std::expected<PendingAccountSpaceOperation, json::JsonError>
read_pending_operation(PendingKind kind, std::string_view text) {
    return pending_table(kind).read_text(text);
}

// Needs no kind, because both tables list the same fields and the table's name is not written. If
// one kind ever gets a field of its own, the kind must be passed in here. The version and the
// principal digest are written as given, so the caller sets them to what current_pending_operation
// expects.
std::string write_pending_operation(const PendingAccountSpaceOperation& record) {
    // Every member is a number or a text the caller built; only invalid UTF-8
    // fails, and then the empty text is refused by the save's size check.
    return json::write_compact(pending_table(PendingKind::SelfUnlink).write(record))
        .value_or(std::string{});
}

// The record holds this digest in place of the id. Saving and checking must both go through this
// function, or a record would not be recognised as its owner's.
std::string principal_digest(std::string_view principal_id) {
    return sha256_reference(principal_id);
}

// An empty result covers oversized, unreadable, foreign and outdated records alike, and the caller
// cannot tell them apart.
std::optional<PendingAccountSpaceOperation> current_pending_operation(PendingKind kind,
                                                                      std::string_view text,
                                                                      std::string_view principal_id,
                                                                      rfc3339::Instant now) {
    using namespace std::chrono_literals;
    // Comes before parsing, so an oversized text costs no parse. A text of exactly the limit is
    // still read.
    if (text.size() > pending_record_limit) {
        return std::nullopt;
    }
    auto record = read_pending_operation(kind, text);
    // The test of the record itself must stay first, as the others dereference it.
    if (!record || record->version != pending_record_version ||
        !is_identifier(record->operation_id) ||
        record->principal_digest != principal_digest(principal_id)) {
        return std::nullopt;
    }
    const auto submitted = rfc3339::parse(record->submitted_at);
    // A clock difference of up to 300 seconds is tolerated. A record submitted at 12:00:00 is
    // accepted when now is 11:55:00 but not at 11:54:59. It is still current at 11:59:59 the next
    // day and lapses at 12:00:00, when its age reaches 24h.
    if (!submitted || submitted->instant > now + 300s || now - submitted->instant >= 24h) {
        return std::nullopt;
    }
    // The move is written out because the expression is not a plain local name, so the return
    // would otherwise copy the record's strings.
    return std::move(*record);
}

} // namespace corvanthel::account_space
