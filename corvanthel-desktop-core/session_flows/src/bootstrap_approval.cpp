/*
 * Turns a pending local bootstrap request into a delivery by way of two POSTs to the hub: one
 * records the request, the other approves it. A check stands before the first POST and after each
 * answer, so a local mismatch sends nothing and a mismatched record stops the flow before the
 * decision goes out. The checks compare three parties: the local request, the client's context and
 * the hub's JSON. They also establish the member presence and types that later steps rely on when
 * they dereference without looking again, so the order of checks and reads matters.
 */
#include "corvanthel/session_flows/bootstrap_approval.hpp"

#include <algorithm>
#include <span>

#include "corvanthel/device_account_records/device_account_bootstrap.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/gateway_enrollment/device_account_bootstrap.hpp"
#include "corvanthel/gateway_enrollment/session_exchange.hpp"

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;

// The one error the three checks return, so a caller learns that something did not match but not
// which member.
std::unexpected<DesktopCoreError> invalid_bootstrap_approval() {
    return std::unexpected(DesktopCoreError(Kind::InvalidAlignmentBootstrap));
}

constexpr std::string_view local_request_contract =
    "corvanthel.desktop.local-app-bootstrap-request.v1";
constexpr std::string_view hub_request_contract =
    "corvanthel.device-account.app-bootstrap-request.v1";

// Accepts either letter case and requires the exact length: with digits 64, a text of 63 or 65
// characters fails even if it is all hex.
bool is_hex_text(std::string_view text, std::size_t digits) {
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool is_bootstrap_public_key_text(std::string_view text) {
    return text.size() >= 10 && text.starts_with("p256:x963:");
}

// The comparison is by position, so order and duplicates count: a hub answer of ["b","a"] does not
// match a local ["a","b"]. The sizes are compared first, which keeps the index in the loop within
// the array, and each element is tested to be a string before its text is taken by reference.
bool same_families(const json::Value& object, const std::vector<std::string>& families) {
    const json::Value* found = json::member(object, "runtimeFamilies");
    if (found == nullptr || !found->is_array() || found->size() != families.size()) {
        return false;
    }
    for (std::size_t i = 0; i < families.size(); ++i) {
        const json::Value& family = (*found)[i];
        if (!family.is_string() || family.get_ref<const std::string&>() != families[i]) {
            return false;
        }
    }
    return true;
}

bool is_object_member(const json::Value& object, std::string_view name) {
    const json::Value* found = json::member(object, name);
    return found != nullptr && found->is_object();
}

// Precondition: targetApplicationIdentity is present, because the lookup is dereferenced without a
// null test. Both callers run is_object_member on the same object earlier, and a new caller must
// do so too.
bool same_target_identity(const json::Value& object, const LocalBootstrapRequest& local) {
    const json::Value& identity = *json::member(object, "targetApplicationIdentity");
    return member_text_is(identity, "platform", local.target_platform) &&
           member_text_is(identity, "applicationId", local.target_application_id) &&
           member_text_is(identity, "signerIdentity", local.target_signer_identity);
}

// Ties the request to this installation before anything is sent. The source must be this app
// instance, and the target must share its platform and signer; the target's application id may
// differ and is not compared. An empty family list is refused here, so the later family
// comparisons always have at least one entry to match.
std::expected<void, DesktopCoreError> check_local_request(const LocalBootstrapRequest& local,
                                                          const ActorAppContext& context) {
    if (local.contract != local_request_contract ||
        local.source_app_instance_id != context.app_instance_id ||
        local.target_platform != context.platform ||
        local.target_signer_identity != context.signer_identity || local.state != "pending" ||
        !is_identifier(local.request_id) || !is_identifier(local.target_app_instance_id) ||
        !is_bootstrap_public_key_text(local.target_public_key) ||
        !is_hex_text(local.challenge_hash, 64) || local.runtime_families.empty()) {
        return invalid_bootstrap_approval();
    }
    return {};
}

std::expected<void, DesktopCoreError> check_hub_request(const json::Value& record,
                                                        const LocalBootstrapRequest& local,
                                                        std::string_view hub_request_id,
                                                        const ActorAppContext& context) {
    // The object test comes first because || stops at the first true operand; same_target_identity
    // further down would otherwise dereference a null pointer when the member is absent. The hub
    // must echo the values that were posted, under the derived request id, and still report the
    // request as pending.
    if (!is_object_member(record, "targetApplicationIdentity") ||
        !member_text_is(record, "contract", hub_request_contract) ||
        !member_text_is(record, "requestId", hub_request_id) ||
        !member_text_is(record, "enrollmentId", local.enrollment_id) ||
        !member_text_is(record, "sourceAppInstanceId", context.app_instance_id) ||
        !member_text_is(record, "targetProductId", local.target_product_id) ||
        !member_text_is(record, "targetAppInstanceId", local.target_app_instance_id) ||
        !member_text_is(record, "targetPublicKey", local.target_public_key) ||
        !member_text_is(record, "challengeHash", local.challenge_hash) ||
        !member_text_is(record, "audience", vidudovu_audience) ||
        !same_families(record, local.runtime_families) ||
        !member_text_is(record, "expiresAt", local.expires_at) ||
        !same_target_identity(record, local) || !member_text_is(record, "state", "pending")) {
        return invalid_bootstrap_approval();
    }
    return {};
}

// Runs after the decision has been posted, so a failure here withholds the delivery but does not
// undo the approval request. Success guarantees that grantId, issuedAt and expiresAt are strings,
// which the caller relies on when it builds the delivery.
std::expected<void, DesktopCoreError> check_approval(const ApprovedDeviceAccountBootstrap& approved,
                                                     const LocalBootstrapRequest& local,
                                                     std::string_view hub_request_id,
                                                     const ActorAppContext& context) {
    const json::Value& grant = approved.grant;
    const json::Value* grant_id = json::member(grant, "grantId");
    if (grant_id == nullptr || !grant_id->is_string() ||
        !is_identifier(grant_id->get_ref<const std::string&>()) ||
        !is_object_member(grant, "targetApplicationIdentity") ||
        !member_text_is(approved.request, "requestId", hub_request_id) ||
        !member_text_is(approved.request, "state", "approved") ||
        !member_text_is(grant, "contract", device_account_grant_contract) ||
        !member_text_is(grant, "requestId", hub_request_id) ||
        !member_text_is(grant, "actorRegistrationId", context.actor_registration_id) ||
        !member_text_is(grant, "accountSpaceId", context.account_space_id)) {
        return invalid_bootstrap_approval();
    }
    // The grant may be at the context's account space revision or a later one, not an earlier one:
    // with the context at 7, a grant at 6 is refused while 7 and 8 pass. The sign is tested before
    // the unsigned read because -1 would convert to 18446744073709551615 and pass as a very late
    // revision.
    const json::Value* revision = json::member(grant, "accountSpaceRevision");
    if (revision == nullptr || !revision->is_number_integer() ||
        (!revision->is_number_unsigned() && revision->get<std::int64_t>() < 0) ||
        revision->get<std::uint64_t>() < context.account_space_revision) {
        return invalid_bootstrap_approval();
    }
    // Both times are tested only for being strings here, since the delivery carries them on as
    // text.
    const json::Value* issued = json::member(grant, "issuedAt");
    const json::Value* expires = json::member(grant, "expiresAt");
    if (!member_text_is(grant, "targetAppInstanceId", local.target_app_instance_id) ||
        !member_text_is(grant, "targetPublicKey", local.target_public_key) ||
        !member_text_is(grant, "challengeHash", local.challenge_hash) ||
        !same_families(grant, local.runtime_families) || !same_target_identity(grant, local) ||
        issued == nullptr || !issued->is_string() || expires == nullptr || !expires->is_string()) {
        return invalid_bootstrap_approval();
    }
    return {};
}

} // namespace

std::string hub_bootstrap_request_id(std::string_view local_request_id) {
    // The fixed first line keeps this digest apart from hashes of the bare id made for other uses.
    // Changing any byte of this text, line ends included, gives existing local requests a
    // different hub id.
    const std::string text =
        "corvanthel.desktop.actor-bootstrap-request.v1\n" + std::string(local_request_id) + "\n";
    const auto digest = crypto::sha256(crypto::bytes_of(text));
    // The first 18 of the digest's 32 bytes give 36 hex digits, so the id is 48 characters long
    // with its 12-character prefix.
    return "abr_desktop_" + encoding::hex_encode_lower(std::span(digest).first(18));
}

std::expected<AccountBootstrapDelivery, DesktopCoreError>
approve_device_account_bootstrap(const ActorBrokerClient& client,
                                 const LocalBootstrapRequest& local) {
    const ActorAppContext& context = client.context();
    if (auto checked = check_local_request(local, context); !checked) {
        return std::unexpected(checked.error());
    }
    // Derived rather than random, so approving the same local request again posts the same id. The
    // id is used four times: in the body, in the decision path and in both answer checks.
    const std::string hub_request_id = hub_bootstrap_request_id(local.request_id);
    const json::Value body = {
        {"audience", vidudovu_audience},
        {"challengeHash", local.challenge_hash},
        {"enrollmentId", local.enrollment_id},
        {"expiresAt", local.expires_at},
        {"requestId", hub_request_id},
        {"runtimeFamilies", local.runtime_families},
        {"targetAppInstanceId", local.target_app_instance_id},
        {"targetApplicationIdentity",
         {{"applicationId", local.target_application_id},
          {"platform", local.target_platform},
          {"signerIdentity", local.target_signer_identity}}},
        {"targetProductId", local.target_product_id},
        {"targetPublicKey", local.target_public_key},
    };
    // Errors from the client pass through unchanged, so a failed send stays distinguishable from a
    // mismatch in the answer.
    auto record = client.send("POST", device_account_bootstrap_requests_path, body);
    if (!record) {
        return std::unexpected(record.error());
    }
    if (auto checked = check_hub_request(*record, local, hub_request_id, context); !checked) {
        return std::unexpected(checked.error());
    }
    // Sent only once the recorded request has matched the local one, so the approval refers to
    // contents already compared here.
    auto decision = client.send("POST",
                                std::string(device_account_bootstrap_requests_path) + "/" +
                                    hub_request_id + "/decision",
                                json::Value{{"approved", true}});
    if (!decision) {
        return std::unexpected(decision.error());
    }
    // An answer the reader cannot parse becomes an invalid hub contract error with the reader's
    // message; a readable answer with wrong values is left to check_approval.
    auto approved = read_approved_device_account_bootstrap(*decision);
    if (!approved) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(approved.error().message));
    }
    if (auto checked = check_approval(*approved, local, hub_request_id, context); !checked) {
        return std::unexpected(checked.error());
    }
    // The lookups below are dereferenced without null tests, which holds only because
    // check_approval has already succeeded on this grant. The delivery embeds the whole grant and
    // also a reference to it, formed from the fixed prefix and the grant id.
    const json::Value& grant = approved->grant;
    const std::string grant_id = json::member(grant, "grantId")->get<std::string>();
    return AccountBootstrapDelivery{
        .local_request_id = local.request_id,
        .grant_id = grant_id,
        .device_account_id = local.device_account_id,
        .audience_application_id = local.target_application_id,
        .audience_app_instance_id = local.target_app_instance_id,
        .audience_signer_identity = local.target_signer_identity,
        .actor_grant_ref = std::string(device_account_grant_ref_prefix) + grant_id,
        .actor_grant = grant,
        .issued_at = json::member(grant, "issuedAt")->get<std::string>(),
        .expires_at = json::member(grant, "expiresAt")->get<std::string>(),
        .state = "issued",
        .delivered_at = "",
    };
}

} // namespace corvanthel
