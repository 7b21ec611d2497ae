/*
 * Carries out account space unlinking and partitioning for the client's own principal through
 * requests to the actor hub. Inputs are checked before anything is sent, replies are decoded by
 * strict or typed readers, and the decoded record is then held against the request or the client's
 * context. An unlink needs a review fetched beforehand; a partition needs one consent per member,
 * is prepared into a fixed body, and only then executed. The operation id chosen by the caller
 * ties a request to its later lookup. Nothing is kept here between calls, so callers must hold the
 * review, the consents and the prepared request themselves.
 */
#include "corvanthel/actor_hub/account_space_operations.hpp"

#include <set>

#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/validators.hpp"

namespace corvanthel {

namespace {

using namespace account_space;
using Kind = DesktopCoreError::Kind;

// Used for input that fails a check on this side. Callers return it before any request leaves, so
// this error from here means the hub was not asked.
DesktopCoreError space_request_refused() {
    return DesktopCoreError(Kind::InvalidBrokerActivation);
}

// Used when the hub's reply decoded well but is invalid in itself or does not fit the request. By
// then the request has been sent, unlike with space_request_refused.
DesktopCoreError space_answer_mismatch() {
    return DesktopCoreError(Kind::InvalidRuntimeContract);
}

// Turns a reader's JSON error into the actor hub contract error and keeps its message, so callers
// see one error type whether sending or decoding failed.
template <class T>
std::expected<T, DesktopCoreError> space_record(std::expected<T, json::JsonError> read) {
    if (!read) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(read.error().message));
    }
    return std::move(*read);
}

// A body that cannot be written counts as refused input, since nothing has been sent yet.
std::expected<std::string, DesktopCoreError> space_body(const json::Value& body) {
    auto text = json::write_compact(body);
    if (!text) {
        return std::unexpected(space_request_refused());
    }
    return std::move(*text);
}

} // namespace

// The principal always comes from the client's context, so a caller cannot address another one.
// `rest` is appended unchanged, without escaping, so any id inside it must be checked first, as
// look_up_space_operation does.
std::string account_space_path(const ActorBrokerClient& client, std::string_view rest) {
    std::string path = "/actor/principals/";
    path += client.context().principal_id;
    path += "/account-space/";
    path += rest;
    return path;
}

std::expected<AccountSpaceUnlinkReview, DesktopCoreError>
review_account_space_self_unlink(const ActorBrokerClient& client) {
    auto answer = client.send("GET", account_space_path(client, "unlink-review"));
    if (!answer) {
        return std::unexpected(answer.error());
    }
    auto review = space_record(read_unlink_review(*answer));
    if (!review) {
        return review;
    }
    // A well-formed review of a different account space is refused too, because its revision,
    // digest and token are later sent back as the basis of the unlink.
    if (!review->is_valid() || review->account_space_id != client.context().account_space_id) {
        return std::unexpected(space_answer_mismatch());
    }
    return review;
}

std::expected<AccountSpaceUnlinkOperationStatus, DesktopCoreError>
unlink_account_space_self(const ActorBrokerClient& client, std::string_view operation_id,
                          const AccountSpaceUnlinkReview& review) {
    // The review is checked again because it comes from the caller and may have been fetched under
    // another client context.
    if (!is_identifier(operation_id) || !review.is_valid() ||
        review.account_space_id != client.context().account_space_id) {
        return std::unexpected(space_request_refused());
    }
    // Revision, member count, digest and token are repeated from the review, so the request names
    // the exact state that was reviewed.
    json::Value body = json::Value::object();
    body["accountSpaceId"] = review.account_space_id;
    body["accountSpaceRevision"] = review.revision;
    body["membershipCount"] = review.membership_count;
    body["membershipDigest"] = review.membership_digest;
    body["operationId"] = std::string(operation_id);
    body["reviewToken"] = review.review_token;
    auto answer = client.send("POST", account_space_path(client, "unlink"), body);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    auto receipt = space_record(read_unlink_receipt(*answer));
    if (!receipt) {
        return std::unexpected(receipt.error());
    }
    // The receipt is judged against the review, operation id and principal of this call, not
    // merely for its own validity.
    if (!accept_unlink_receipt(*receipt, review, operation_id, client.context().principal_id)) {
        return std::unexpected(space_answer_mismatch());
    }
    // Builds the status from the receipt, so a direct unlink gives the same type that
    // account_space_unlink_operation finds later for this id.
    return AccountSpaceUnlinkOperationStatus{"actor-account-space-unlink-operation-status",
                                             "1",
                                             receipt->operation_id,
                                             "completed",
                                             receipt->ownership_migrated,
                                             receipt->authority_inherited,
                                             receipt->completed_at};
}

namespace {

// The lookup of a sent operation. The id is checked before a path is built
// from it, so a stored id can never reach another route.
template <class Status, class Read>
std::expected<AccountSpaceOperationLookup<Status>, DesktopCoreError>
look_up_space_operation(const ActorBrokerClient& client, std::string_view collection,
                        std::string_view operation_id, Read read) {
    if (!is_identifier(operation_id)) {
        return std::unexpected(space_request_refused());
    }
    std::string rest(collection);
    rest += '/';
    rest += operation_id;
    auto answer = client.send("GET", account_space_path(client, rest));
    if (!answer) {
        // Only a hub rejection with status 404 becomes a successful "not found" value. Other
        // failures, such as a 500 or a transport error, stay errors, so they cannot be mistaken
        // for an operation the hub does not know.
        if (answer.error().kind() == Kind::ActorHubRejected && answer.error().status() == 404) {
            return AccountSpaceOperationNotFound{};
        }
        return std::unexpected(answer.error());
    }
    auto status = space_record(read(*answer));
    if (!status) {
        return std::unexpected(status.error());
    }
    // The status must name the id that was asked for; a valid record of another operation is a
    // mismatch.
    if (status->operation_id != operation_id || !status->is_valid()) {
        return std::unexpected(space_answer_mismatch());
    }
    return std::move(*status);
}

} // namespace

std::expected<AccountSpaceOperationLookup<AccountSpaceUnlinkOperationStatus>, DesktopCoreError>
account_space_unlink_operation(const ActorBrokerClient& client, std::string_view operation_id) {
    return look_up_space_operation<AccountSpaceUnlinkOperationStatus>(
        client, "unlink-operations", operation_id,
        [](const json::Value& v) { return read_unlink_operation_status(v); });
}

std::expected<AccountSpaceOperationLookup<AccountSpacePartitionOperationStatus>, DesktopCoreError>
account_space_partition_operation(const ActorBrokerClient& client, std::string_view operation_id) {
    return look_up_space_operation<AccountSpacePartitionOperationStatus>(
        client, "partition-operations", operation_id,
        [](const json::Value& v) { return read_partition_operation_status(v); });
}

std::expected<AccountSpacePartitionConsent, DesktopCoreError>
approve_account_space_partition(const ActorBrokerClient& client, std::string_view actor_realm,
                                std::string_view operation_id, std::string_view consent_id,
                                std::string_view expires_at,
                                const AccountSpacePartitionReview& scope) {
    // The realm must be 1 to 128 bytes long. The consent id must carry its prefix and also pass
    // the identifier rule, and the scope's source must be the client's own account space.
    if (actor_realm.empty() || actor_realm.size() > 128 || !is_identifier(operation_id) ||
        !consent_id.starts_with("aspartitionconsent_") || !is_identifier(consent_id) ||
        !rfc3339::valid(expires_at) || !scope.is_valid() ||
        scope.source.account_space_id != client.context().account_space_id) {
        return std::unexpected(space_request_refused());
    }
    json::Value body = json::Value::object();
    body["actorRealm"] = std::string(actor_realm);
    body["consentId"] = std::string(consent_id);
    body["expiresAt"] = std::string(expires_at);
    body["operationId"] = std::string(operation_id);
    body["reviewedScope"] = write_partition_review(scope);
    auto answer = client.send("POST", account_space_path(client, "partition-consents"), body);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    auto consent = space_record(read_partition_consent(*answer));
    if (!consent) {
        return consent;
    }
    // The expiry is compared as text, so the hub must repeat it character for character; the same
    // instant written another way is refused.
    if (!consent->is_valid() || consent->issuer_principal_id != client.context().principal_id ||
        consent->consent_id != consent_id || consent->expires_at != expires_at) {
        return std::unexpected(space_answer_mismatch());
    }
    return consent;
}

std::expected<PreparedAccountSpacePartition, DesktopCoreError>
prepare_account_space_partition(const ActorBrokerClient& client, std::string_view actor_realm,
                                std::string_view operation_id, std::string_view occurred_at,
                                const AccountSpacePartitionReview& scope,
                                const std::vector<AccountSpacePartitionConsent>& consents) {
    // The count check works together with the issuer comparison below. With three members A, B and
    // C, consents from A, B, C and C name the right set but are refused here because there are
    // four.
    if (actor_realm.empty() || actor_realm.size() > 128 || !is_identifier(operation_id) ||
        !rfc3339::valid(occurred_at) || !scope.is_valid() ||
        scope.source.account_space_id != client.context().account_space_id ||
        consents.size() != scope.membership_count) {
        return std::unexpected(space_request_refused());
    }
    // Both sets hold views into `scope` and `consents`, which outlive them, so no ids are copied.
    // Members are gathered across all groups.
    std::set<std::string_view> members;
    for (const auto& group : scope.groups) {
        members.insert(group.member_principal_ids.begin(), group.member_principal_ids.end());
    }
    std::set<std::string_view> issuers;
    json::Value member_consents = json::Value::array();
    for (const auto& consent : consents) {
        if (!consent.is_valid()) {
            return std::unexpected(space_request_refused());
        }
        issuers.insert(consent.issuer_principal_id);
        member_consents.push_back(json::Value{{"consentDigest", consent.consent_digest},
                                              {"consentId", consent.consent_id},
                                              {"issuerPrincipalId", consent.issuer_principal_id}});
    }
    // Catches what the count alone lets through: for members A, B and C, consents from A, A and B
    // number three, but the issuers are only A and B.
    if (issuers != members) {
        return std::unexpected(space_request_refused());
    }
    json::Value body = json::Value::object();
    body["actorRealm"] = std::string(actor_realm);
    body["contract"] = "actor.account-space-partition-request.v1";
    body["initiatingPrincipalId"] = client.context().principal_id;
    body["memberConsents"] = std::move(member_consents);
    body["occurredAt"] = std::string(occurred_at);
    body["operationId"] = std::string(operation_id);
    body["reviewedScope"] = write_partition_review(scope);
    // The body is written once here, and this text is what gets checked, stored and later sent.
    auto text = space_body(body);
    if (!text) {
        return std::unexpected(text.error());
    }
    // Applies the client's own request check now, so an unacceptable body fails during preparation
    // instead of at execution.
    if (auto valid = client.validate_encoded_request(true, *text); !valid) {
        return std::unexpected(valid.error());
    }
    // The scope and operation id travel with the text because execute_account_space_partition
    // needs them to judge the receipt.
    return PreparedAccountSpacePartition{std::string(operation_id), scope, std::move(*text)};
}

std::expected<AccountSpacePartitionOperationStatus, DesktopCoreError>
execute_account_space_partition(const ActorBrokerClient& client,
                                const PreparedAccountSpacePartition& prepared) {
    // Sends the stored text instead of building the body again, so repeated calls with the same
    // prepared request carry the same content and operation id.
    auto answer = client.send_text("POST", account_space_path(client, "partition"), prepared.body);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    auto receipt = space_record(read_partition_receipt(*answer));
    if (!receipt) {
        return std::unexpected(receipt.error());
    }
    if (!accept_partition_receipt(*receipt, prepared.scope, prepared.operation_id)) {
        return std::unexpected(space_answer_mismatch());
    }
    // The group count is taken from the accepted receipt, and the result has the type
    // account_space_partition_operation looks up.
    return AccountSpacePartitionOperationStatus{"actor-account-space-partition-operation-status",
                                                "1",
                                                receipt->operation_id,
                                                "completed",
                                                receipt->groups.size(),
                                                receipt->ownership_migrated,
                                                receipt->authority_inherited,
                                                receipt->completed_at};
}

} // namespace corvanthel
