/*
 * Maps the records of an account space partition to and from JSON and decides which of them hold
 * together. One static field table per record drives both directions, and the read and write
 * functions are thin calls into those tables. Reading checks shape only and does not run is_valid,
 * so that call has to follow it. A review is bound by digests in two layers: each group's digest
 * covers its members, and the partition digest covers the source and the group digests. A receipt
 * is then compared with the review it answers by accept_partition_receipt.
 */
#include "corvanthel/account_space/partition_records.hpp"

#include <algorithm>
#include <unordered_set>

#include "corvanthel/foundation/validators.hpp"

namespace corvanthel::account_space {

namespace {

// The order of the field calls is part of the format: text is written in that order, and a record
// may also arrive as a JSON array whose elements are matched to the fields by position. Inserting
// or moving a field therefore changes both forms. The same holds for the tables below.
const json::Record<AccountSpacePartitionGraph>& graph_table() {
    using R = AccountSpacePartitionGraph;
    // A function-local static is built once, on the first call, even when several threads race for
    // it. The reference handed out stays valid until statics are destroyed at exit.
    static const auto table = json::Record<R>("AccountSpacePartitionGraph")
                                  .field("accountSpaceId", &R::account_space_id)
                                  .field("revision", &R::revision)
                                  .field("membershipDigest", &R::membership_digest);
    return table;
}

const json::Record<AccountSpacePartitionGroup>& group_table() {
    using R = AccountSpacePartitionGroup;
    static const auto table = json::Record<R>("AccountSpacePartitionGroup")
                                  .field("memberPrincipalIds", &R::member_principal_ids)
                                  .field("primaryPrincipalId", &R::primary_principal_id)
                                  .field("membershipDigest", &R::membership_digest)
                                  .field("retainsSourceSpace", &R::retains_source_space);
    return table;
}

// The source and the groups are records of their own and go through the decode_json and
// encode_json overloads further down. The digest functions build their own statements, so a field
// added here is written out but stays uncovered by a digest until it is added there too.
const json::Record<AccountSpacePartitionReview>& review_table() {
    using R = AccountSpacePartitionReview;
    static const auto table = json::Record<R>("AccountSpacePartitionReview")
                                  .field("contract", &R::contract)
                                  .field("source", &R::source)
                                  .field("membershipCount", &R::membership_count)
                                  .field("groups", &R::groups)
                                  .field("partitionDigest", &R::partition_digest)
                                  .field("reviewToken", &R::review_token);
    return table;
}

const json::Record<AccountSpacePartitionConsent>& consent_table() {
    using R = AccountSpacePartitionConsent;
    static const auto table = json::Record<R>("AccountSpacePartitionConsent")
                                  .field("issuerPrincipalId", &R::issuer_principal_id)
                                  .field("consentId", &R::consent_id)
                                  .field("consentDigest", &R::consent_digest)
                                  .field("expiresAt", &R::expires_at);
    return table;
}

const json::Record<AccountSpacePartitionReceiptGroup>& receipt_group_table() {
    using R = AccountSpacePartitionReceiptGroup;
    static const auto table = json::Record<R>("AccountSpacePartitionReceiptGroup")
                                  .field("accountSpaceId", &R::account_space_id)
                                  .field("revision", &R::revision)
                                  .field("primaryPrincipalId", &R::primary_principal_id)
                                  .field("membershipDigest", &R::membership_digest)
                                  .field("memberCount", &R::member_count)
                                  .field("retainedSourceSpace", &R::retained_source_space);
    return table;
}

// Reading refuses a receipt that lacks completedAt or carries an unlisted key such as status, and
// an array of nine elements is too short. Adding a required field here thus makes receipts without
// it unreadable.
const json::Record<AccountSpacePartitionReceipt>& receipt_table() {
    using R = AccountSpacePartitionReceipt;
    static const auto table = json::Record<R>("AccountSpacePartitionReceipt")
                                  .field("contractFamily", &R::contract_family)
                                  .field("contractVersion", &R::contract_version)
                                  .field("operationId", &R::operation_id)
                                  .field("sourceAccountSpaceId", &R::source_account_space_id)
                                  .field("sourceRevision", &R::source_revision)
                                  .field("partitionDigest", &R::partition_digest)
                                  .field("groups", &R::groups)
                                  .field("ownershipMigrated", &R::ownership_migrated)
                                  .field("authorityInherited", &R::authority_inherited)
                                  .field("completedAt", &R::completed_at);
    return table;
}

const json::Record<AccountSpacePartitionOperationStatus>& partition_status_table() {
    using R = AccountSpacePartitionOperationStatus;
    static const auto table = json::Record<R>("AccountSpacePartitionOperationStatus")
                                  .field("contractFamily", &R::contract_family)
                                  .field("contractVersion", &R::contract_version)
                                  .field("operationId", &R::operation_id)
                                  .field("status", &R::status)
                                  .field("resultGroupCount", &R::result_group_count)
                                  .field("ownershipMigrated", &R::ownership_migrated)
                                  .field("authorityInherited", &R::authority_inherited)
                                  .field("completedAt", &R::completed_at);
    return table;
}

// The reviewed scope nests a whole review, member ids and digests included, so the strict rules on
// unknown and repeated keys reach into that inner object as well.
const json::Record<AccountSpacePartitionInvitationCarrier>& review_carrier_table() {
    using R = AccountSpacePartitionInvitationCarrier;
    static const auto table = json::Record<R>("AccountSpacePartitionInvitationCarrier")
                                  .field("contract", &R::contract)
                                  .field("version", &R::version)
                                  .field("actorRealm", &R::actor_realm)
                                  .field("operationId", &R::operation_id)
                                  .field("expiresAt", &R::expires_at)
                                  .field("reviewedScope", &R::reviewed_scope);
    return table;
}

const json::Record<AccountSpacePartitionConsentCarrier>& consent_carrier_table() {
    using R = AccountSpacePartitionConsentCarrier;
    static const auto table = json::Record<R>("AccountSpacePartitionConsentCarrier")
                                  .field("contract", &R::contract)
                                  .field("version", &R::version)
                                  .field("operationId", &R::operation_id)
                                  .field("partitionDigest", &R::partition_digest)
                                  .field("consent", &R::consent);
    return table;
}

// Turns a failed write into an empty string, so the three writers that use it signal failure only
// by empty text. A written record starts with a brace, so the two outcomes cannot be confused.
std::string compact_or_empty(const json::OrderedValue& value) {
    return json::write_compact(value).value_or(std::string{});
}

// "aspartitionconsent_" and up to 109 more identifier characters; the prefix
// alone is one.
bool is_partition_consent_id(std::string_view text) {
    constexpr std::string_view prefix = "aspartitionconsent_";
    // Sizes are in bytes and both ends are included: the bare prefix of 19 and a text of 128 pass,
    // 129 does not.
    if (text.size() < prefix.size() || text.size() > 128 || !text.starts_with(prefix)) {
        return false;
    }
    for (const char c : text) {
        // The ranges are spelled out because std::isalnum depends on the locale and is undefined
        // for a negative char. A byte of a multi-byte UTF-8 character matches none of them and is
        // refused.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Keeps the items in their given order, and that order enters the digests: the same members listed
// differently give another digest.
json::Value string_array(const std::vector<std::string>& items) {
    json::Value out = json::Value::array();
    for (const auto& item : items) {
        out.push_back(item);
    }
    return out;
}

} // namespace

// An overload pair exists for each of the five records that sit inside another one, such as a
// group inside a review. The receipt, the operation status and the carriers are not nested here
// and so have no pair.
json::DecodeResult decode_json(const json::Value& value, AccountSpacePartitionGraph& out) {
    return graph_table().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, AccountSpacePartitionGroup& out) {
    return group_table().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, AccountSpacePartitionReview& out) {
    return review_table().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, AccountSpacePartitionConsent& out) {
    return consent_table().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, AccountSpacePartitionReceiptGroup& out) {
    return receipt_group_table().read_into(value, out);
}
json::OrderedValue encode_json(const AccountSpacePartitionGraph& in) {
    return graph_table().write(in);
}
json::OrderedValue encode_json(const AccountSpacePartitionGroup& in) {
    return group_table().write(in);
}
json::OrderedValue encode_json(const AccountSpacePartitionReview& in) {
    return review_table().write(in);
}
json::OrderedValue encode_json(const AccountSpacePartitionConsent& in) {
    return consent_table().write(in);
}
json::OrderedValue encode_json(const AccountSpacePartitionReceiptGroup& in) {
    return receipt_group_table().write(in);
}

// Covers the members in their given order, the primary and the retention flag. The group's own
// membership_digest is left out, since a digest cannot cover itself. The result is empty when
// canonical_json_digest yields none, so test it before comparing.
std::optional<std::string> group_membership_digest(const AccountSpacePartitionGroup& group) {
    json::Value statement = json::Value::object();
    // The contract and version texts are hashed along with the data. Changing either, or the name
    // of a key, changes the digest of every group, and digests computed under the old statement no
    // longer match.
    statement["contract"] = "actor.account-space-partition-group-membership";
    statement["members"] = string_array(group.member_principal_ids);
    statement["primaryPrincipalId"] = group.primary_principal_id;
    statement["retainsSourceSpace"] = group.retains_source_space;
    statement["version"] = "1.0.0";
    return canonical_json_digest(statement);
}

// Takes each group's membership_digest as stored instead of recomputing it, so a stale one would
// be sealed in unnoticed; is_valid therefore checks the group digests before it calls this. The
// review's contract, membership_count and review_token are not part of the statement and need
// checks of their own.
std::optional<std::string> partition_digest_of(const AccountSpacePartitionReview& review) {
    json::Value groups = json::Value::array();
    for (const auto& group : review.groups) {
        json::Value entry = json::Value::object();
        entry["memberPrincipalIds"] = string_array(group.member_principal_ids);
        entry["membershipDigest"] = group.membership_digest;
        entry["primaryPrincipalId"] = group.primary_principal_id;
        entry["retainsSourceSpace"] = group.retains_source_space;
        groups.push_back(std::move(entry));
    }
    json::Value source = json::Value::object();
    source["accountSpaceId"] = review.source.account_space_id;
    source["membershipDigest"] = review.source.membership_digest;
    source["revision"] = review.source.revision;
    json::Value statement = json::Value::object();
    statement["contract"] = "actor.account-space-partition";
    statement["groups"] = std::move(groups);
    statement["source"] = std::move(source);
    statement["version"] = "1.0.0";
    return canonical_json_digest(statement);
}

// Works in three stages: form and bounds, one pass over the groups, then the partition digest. The
// groups must split the membership exactly: nobody appears twice, the members number
// membership_count, and one group keeps the source space. Groups of 1 and 2 members thus need a
// count of 3.
bool AccountSpacePartitionReview::is_valid() const {
    // The cheap form checks come first: no digest is computed for a review that
    // fails one of them.
    if (contract != partition_review_contract ||
        !is_account_space_identifier(source.account_space_id) || source.revision == 0 ||
        !is_sha256_digest(source.membership_digest) || membership_count < 2 ||
        membership_count > 256 || groups.size() < 2 || groups.size() > 16 ||
        !is_sha256_digest(partition_digest) || !is_identifier(review_token)) {
        return false;
    }
    // One set serves all groups, so a principal repeated inside a group and one shared by two
    // groups are both caught by a failed insert. It holds views into the member strings, which do
    // not change while this const method runs.
    std::unordered_set<std::string_view> seen;
    std::size_t retaining = 0;
    for (const auto& group : groups) {
        const auto& members = group.member_principal_ids;
        // No group may hold the whole membership, and its primary must be among its own members,
        // not just in some other group. With sizes 1 and 2 and a count given as 2, the second
        // group fails here because 2 >= 2.
        if (members.empty() || members.size() >= membership_count ||
            !is_identifier(group.primary_principal_id) ||
            std::find(members.begin(), members.end(), group.primary_principal_id) ==
                members.end() ||
            !is_sha256_digest(group.membership_digest)) {
            return false;
        }
        for (const auto& member : members) {
            if (!is_identifier(member) || !seen.insert(member).second) {
                return false;
            }
        }
        // This has to come before the partition digest, which relies on the stored value. Since
        // member order is covered, two members swapped without a new digest fail here.
        const auto digest = group_membership_digest(group);
        if (!digest || *digest != group.membership_digest) {
            return false;
        }
        if (group.retains_source_space) {
            ++retaining;
        }
    }
    // Every insert succeeded by now, so the set's size is the sum of the group sizes. A count
    // given as 4 for sizes 1 and 2 gets through the loop and fails here, as 3 != 4.
    if (seen.size() != membership_count || retaining != 1) {
        return false;
    }
    // Binds the source and the order of the groups. Two swapped groups, each with its own digest
    // intact, pass everything above and are refused only here.
    const auto digest = partition_digest_of(*this);
    return digest && *digest == partition_digest;
}

// Compares bytes exactly and validates nothing, so on a review that has not passed is_valid the
// answer only tells what the lists happen to contain.
bool AccountSpacePartitionReview::has_member(std::string_view principal_id) const {
    for (const auto& group : groups) {
        for (const auto& member : group.member_principal_ids) {
            if (member == principal_id) {
                return true;
            }
        }
    }
    return false;
}

// Checks form alone. The expiry must be a full RFC 3339 timestamp, but no clock is read, so one
// from the year 2000 still passes. The consent digest is not recomputed either.
bool AccountSpacePartitionConsent::is_valid() const {
    return is_identifier(issuer_principal_id) && is_partition_consent_id(consent_id) &&
           is_sha256_digest(consent_digest) && rfc3339::valid(expires_at);
}

// Only the status "completed" is accepted, with 2 to 16 resulting groups, the same bounds a review
// has. Migrated ownership or inherited authority makes the status invalid, as it does for a
// receipt.
bool AccountSpacePartitionOperationStatus::is_valid() const {
    return contract_family == "actor-account-space-partition-operation-status" &&
           contract_version == "1" && is_identifier(operation_id) && status == "completed" &&
           result_group_count >= 2 && result_group_count <= 16 && !ownership_migrated &&
           !authority_inherited && rfc3339::valid(completed_at);
}

std::expected<AccountSpacePartitionConsent, json::JsonError>
read_partition_consent(const json::Value& value) {
    return consent_table().read(value);
}

std::expected<AccountSpacePartitionReceipt, json::JsonError>
read_partition_receipt(const json::Value& value) {
    return receipt_table().read(value);
}

std::expected<AccountSpacePartitionOperationStatus, json::JsonError>
read_partition_operation_status(const json::Value& value) {
    return partition_status_table().read(value);
}

// Reads from text and not from a parsed value, which lets a key given twice be refused. In a
// json::Value the last of the two has already replaced the first.
std::expected<AccountSpacePartitionInvitationCarrier, json::JsonError>
read_review_carrier(std::string_view bytes) {
    return review_carrier_table().read_text(bytes);
}

std::expected<AccountSpacePartitionConsentCarrier, json::JsonError>
read_consent_carrier(std::string_view bytes) {
    return consent_carrier_table().read_text(bytes);
}

// The result is a json::Value, whose object keys are sorted, so the order of the table is lost and
// groups follows directly after contract. The writers that return text serialise the ordered value
// and keep table order.
json::Value write_partition_review(const AccountSpacePartitionReview& review) {
    return json::to_value(review_table().write(review));
}

std::string write_partition_consent(const AccountSpacePartitionConsent& consent) {
    return compact_or_empty(consent_table().write(consent));
}

std::string write_consent_carrier(const AccountSpacePartitionConsentCarrier& carrier) {
    return compact_or_empty(consent_carrier_table().write(carrier));
}

std::string write_review_carrier(const AccountSpacePartitionInvitationCarrier& carrier) {
    return compact_or_empty(review_carrier_table().write(carrier));
}

// Takes the review as already validated: its partition digest is compared, not recomputed. The
// source revision must equal the reviewed one with no step added, unlike the former revision in
// accept_unlink_receipt.
bool accept_partition_receipt(const AccountSpacePartitionReceipt& receipt,
                              const AccountSpacePartitionReview& review,
                              std::string_view operation_id) {
    if (receipt.contract_family != "actor-account-space-partition-receipt" ||
        receipt.contract_version != "1" || receipt.operation_id != operation_id ||
        receipt.source_account_space_id != review.source.account_space_id ||
        receipt.source_revision != review.source.revision ||
        receipt.partition_digest != review.partition_digest ||
        receipt.groups.size() != review.groups.size()) {
        return false;
    }
    std::size_t retaining = 0;
    for (const auto& group : receipt.groups) {
        // Each count must lie between 1 and one less than the membership, but the sum is not
        // checked. For a review of 3 members, counts of 2 and 2 pass, while a single count of 3
        // does not.
        if (!is_account_space_identifier(group.account_space_id) || group.revision == 0 ||
            !is_identifier(group.primary_principal_id) ||
            !is_sha256_digest(group.membership_digest) || group.member_count < 1 ||
            group.member_count >= review.membership_count) {
            return false;
        }
        if (group.retained_source_space) {
            ++retaining;
        }
    }
    return retaining == 1 && !receipt.ownership_migrated && !receipt.authority_inherited &&
           rfc3339::valid(receipt.completed_at);
}

} // namespace corvanthel::account_space
