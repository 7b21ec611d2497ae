/*
 * Answers the revocation of an enrollment and two inventory reads on the fake hub, all from one
 * State shared between the route handlers and this object. Each handler first asks the context
 * lookup whom the request's proof names, and an instance it does not know gets a 404 before
 * anything is recorded. The constructor fills the State and then registers the routes, whose
 * lambdas own a share of it, so they can still answer after this object is gone. The setters
 * change what later requests receive, and the readers tell what was served so far.
 */
#include "hub_fresh_identity.hpp"

#include "fake_state.hpp"

#include "corvanthel/account_service_wire/wire_contracts.hpp"
#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/device_account_records/actor_account_sync.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

#include <chrono>
#include <mutex>

namespace corvanthel::testing {

namespace {

constexpr std::string_view revoke_suffix = "/revoke";
constexpr std::string_view principals_prefix = "/actor/principals/";

} // namespace

// The constructor sets contexts, signer and accounts, and the handlers read them without the lock;
// for the fields below the mutex they take it first.
struct HubFreshIdentity::State {
    AppContextLookup contexts;
    const HubSigningIntents* signer = nullptr;
    DeviceAccountLookup accounts;
    mutable std::mutex mutex;
    std::string disposition = "delivered";
    // While this or dependency_reply is unset, the seeded inventory is served.
    std::optional<TestReply> closure_reply;
    std::optional<TestReply> dependency_reply;
    std::vector<std::string> revoked;
    std::vector<std::string> dependency_reads;
    std::size_t closure_reads = 0;

    // Takes any well-shaped enrollment id without asking whether it exists or was revoked before:
    // a second revocation gets a new receipt and a second entry in revoked.
    TestReply revoke(const RecordedRequest& request) {
        const auto requester = contexts(proven_app_instance(request));
        if (!requester) {
            return refusal_answer(404, "unknown_app_instance");
        }
        const std::string prefix = std::string(device_account_enrollments_path) + "/";
        if (!request.path.starts_with(prefix) || !request.path.ends_with(revoke_suffix)) {
            return refusal_answer(404, "not_found");
        }
        // A path made of the prefix, denr_7 and /revoke leaves denr_7. With no id at all, one
        // slash both ends the prefix and begins the suffix; the length then wraps to npos, substr
        // returns the word revoke, and the next check refuses it.
        const std::string enrollment = request.path.substr(
            prefix.size(), request.path.size() - prefix.size() - revoke_suffix.size());
        if (!enrollment.starts_with("denr_") || enrollment.find('/') != std::string::npos) {
            return refusal_answer(404, "unknown_enrollment");
        }
        // The lookup is optional, and calling an empty std::function would throw. Without an
        // account the receipt names a random one, different at each revocation.
        std::optional<std::string> account;
        if (accounts) {
            account = accounts(*requester);
        }
        // Floored so that both times fall on whole seconds: at 10:00:00.7 the receipt is issued at
        // 10:00:00 and expires at 10:05:00.
        const auto now = std::chrono::floor<std::chrono::seconds>(current_instant());
        ActorLifecycleReceipt receipt{
            .contract = std::string(wire::lifecycle_receipt_contract),
            .receipt_id = "alr_" + fake_random_hex(8),
            .operation = "device_account_removal",
            .device_account_id = account.value_or("dacc_" + fake_random_hex(8)),
            .enrollment_id = enrollment,
            .actor_runtime_id = "actor-hub-local",
            .actor_trust_key_id = signer->trusted_keys().begin()->first,
            .issued_at = rfc3339::format_utc(now),
            .expires_at = rfc3339::format_utc(now + std::chrono::minutes(5)),
            .actor_signature = {},
        };
        // Signed last, since the payload is built from the receipt as it stands here; a covered
        // field changed later would no longer match. If no payload can be built, the empty string
        // is signed.
        receipt.actor_signature = signer->actor_signature(
            actor_lifecycle_receipt_payload(receipt).value_or(std::string()));
        // Taken only now, so that the lookups and the signing run unlocked, and held to the end
        // because the answer reads disposition.
        std::lock_guard lock(mutex);
        revoked.push_back(enrollment);
        auto body = json::parse(*json::write_compact(write_actor_lifecycle_receipt(receipt)));
        return json_answer(
            200, {{"lifecycleReceipt", *body}, {"vidudovuRevocationDisposition", disposition}});
    }

    TestReply closure_inventory(const RecordedRequest& request) {
        if (!contexts(proven_app_instance(request))) {
            return refusal_answer(404, "unknown_app_instance");
        }
        std::lock_guard lock(mutex);
        // Counts scripted and seeded answers alike, but not requests from unknown instances.
        ++closure_reads;
        return closure_reply.value_or(json_answer(200, HubFreshIdentity::closure_inventory(1)));
    }

    TestReply dependency_inventory(const RecordedRequest& request) {
        const auto requester = contexts(proven_app_instance(request));
        if (!requester) {
            return refusal_answer(404, "unknown_app_instance");
        }
        // The route catches everything under the principals' prefix: another
        // path there is not the inventory, whoever asks.
        const std::string suffix(security_dependency_inventory_suffix);
        // For /actor/principals/p1 followed by the suffix this is p1. If the principal is left
        // out, prefix and suffix share a slash, the length wraps to npos and the result contains a
        // slash, which the next check refuses.
        const std::string principal =
            request.path.ends_with(suffix)
                ? request.path.substr(principals_prefix.size(), request.path.size() -
                                                                    principals_prefix.size() -
                                                                    suffix.size())
                : std::string();
        if (principal.empty() || principal.find('/') != std::string::npos) {
            return refusal_answer(404, "not_found");
        }
        // An instance may read only its own principal's inventory; a refused read is not added to
        // dependency_reads.
        if (principal != requester->principal_id) {
            return refusal_answer(403, "another_principal");
        }
        std::lock_guard lock(mutex);
        dependency_reads.push_back(requester->principal_id);
        return dependency_reply.value_or(
            json_answer(200, HubFreshIdentity::dependency_inventory(2)));
    }
};

HubFreshIdentity::HubFreshIdentity(LocalRemoteServices& services, AppContextLookup contexts,
                                   const HubSigningIntents& signer, DeviceAccountLookup accounts)
    : state_(std::make_shared<State>()) {
    state_->contexts = std::move(contexts);
    // Kept as a plain pointer, so the signer must outlive the last revocation served.
    state_->signer = &signer;
    state_->accounts = std::move(accounts);
    services.hub_route_below(
        "POST", std::string(device_account_enrollments_path) + "/",
        [state = state_](const RecordedRequest& request) { return state->revoke(request); });
    services.hub_route(
        "GET", "/actor/desktop/device-account/compromise-operations",
        [state = state_](const RecordedRequest& r) { return state->closure_inventory(r); });
    services.hub_route_below(
        "GET", std::string(principals_prefix),
        [state = state_](const RecordedRequest& r) { return state->dependency_inventory(r); });
}

HubFreshIdentity::~HubFreshIdentity() = default;

void HubFreshIdentity::set_revocation_disposition(std::string disposition) {
    replace(*state_, &State::disposition, std::move(disposition));
}

// Applies to each later read by a known instance; no call brings the seeded inventory back.
void HubFreshIdentity::set_closure_inventory(int status, std::string body) {
    replace(*state_, &State::closure_reply, TestReply{.status = status, .body = std::move(body)});
}

void HubFreshIdentity::set_dependency_inventory(int status, std::string body) {
    replace(*state_, &State::dependency_reply,
            TestReply{.status = status, .body = std::move(body)});
}

// The operation ids count from 1, so two items are fic_operation-1 and fic_operation-2; zero items
// give an empty list in an otherwise complete inventory.
json::Value HubFreshIdentity::closure_inventory(std::size_t items) {
    json::Value list = json::Value::array();
    for (std::size_t i = 0; i < items; ++i) {
        list.push_back({{"operationId", "fic_operation-" + std::to_string(i + 1)},
                        {"boundaryStatus", "boundary_committed"},
                        {"accessClosureStatus", "revocations_pending"},
                        {"vidudovuStatus", "delivered"},
                        {"ownerClosure",
                         json::Value::array({{{"ownerFamily", "vidudovu"},
                                              {"ownerLane", "sessions"},
                                              {"status", "pending"},
                                              {"categories", json::Value::array({"credentials"})},
                                              {"residualExposureCategories", json::Value::array()},
                                              {"acknowledgedAt", ""}}})},
                        {"requiredFollowUp", json::Value::array({"portable_key_rotation"})},
                        {"updatedAt", "2026-12-01T10:00:00Z"}});
    }
    return {{"contractFamily", "actor-device-access-closure-inventory"},
            {"contractVersion", "1"},
            {"items", list},
            {"truncated", false}};
}

// With three items and one incomplete, owner-1 is fresh_incomplete, owner-2 and owner-3 are
// fresh_complete, and allOwnersFreshComplete is false. An incomplete count above items marks each
// owner; the flag depends on that count alone, not on the list.
json::Value HubFreshIdentity::dependency_inventory(std::size_t items, std::size_t incomplete) {
    json::Value list = json::Value::array();
    for (std::size_t i = 0; i < items; ++i) {
        list.push_back({{"ownerFamily", "owner-" + std::to_string(i + 1)},
                        {"ownerLane", "main"},
                        {"evidenceStatus", i < incomplete ? "fresh_incomplete" : "fresh_complete"},
                        {"categories", json::Value::array({"active_sessions"})},
                        {"activeCredentialCardinality", "none"},
                        {"activeSessionCardinality", "one"},
                        {"observedAt", "2026-12-01T10:00:00Z"},
                        {"expiresAt", "2026-12-08T10:00:00Z"}});
    }
    return {{"contractFamily", "actor-security-dependency-inventory"},
            {"contractVersion", "1"},
            {"evidenceClass", "owner_signed_latest_snapshot"},
            {"items", list},
            {"allOwnersFreshComplete", incomplete == 0}};
}

std::vector<std::string> HubFreshIdentity::revoked() const {
    return snapshot(*state_, &State::revoked);
}

std::vector<std::string> HubFreshIdentity::dependency_reads() const {
    return snapshot(*state_, &State::dependency_reads);
}

std::size_t HubFreshIdentity::closure_reads() const {
    return snapshot(*state_, &State::closure_reads);
}

} // namespace corvanthel::testing
