/*
 * Lists accounts and carries out account selection, app logout and receipt-backed account removal,
 * and revokes coordination records that no longer fit their account. The listings return copies
 * taken from the session's working snapshot. The changing methods edit that snapshot in place and
 * finish with session_.persist, which takes the event name and the account concerned. Their checks
 * all come before the first edit, so a refused call leaves the snapshot as it was.
 * reconcile_account_coordination differs: it edits without persisting, and its caller has to
 * commit the result.
 */
#include "corvanthel/account_service/accounts/device_account_service.hpp"

#include "corvanthel/account_service/values/service_values.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

namespace corvanthel::account_service {

namespace {

using Kind = VaultError::Kind;

// Wraps a bare error kind, so that a refusal can be returned from functions with different value
// types.
std::unexpected<VaultError> fail(Kind kind) {
    return std::unexpected(VaultError(kind));
}

// How far ahead of the service's time a receipt may claim to be issued, to absorb clock
// differences between the two sides.
constexpr std::chrono::seconds receipt_future_skew{30};
// Longest span allowed between a receipt's issue and its expiry, measured between those two times
// and not from now.
constexpr std::chrono::seconds receipt_lifetime{300};

} // namespace

// Gives the same list to every verified caller; the caller argument is not consulted. The records
// are copies, so changing them does not touch the vault.
std::expected<std::vector<DeviceAccountRecord>, VaultError>
DeviceAccountService::accounts_for(const VerifiedCaller& /*caller*/) const {
    std::vector<DeviceAccountRecord> out;
    out.reserve(working().accounts.size());
    for (const auto& [key, account] : working().accounts) {
        out.push_back(account);
    }
    // Orders by the id inside the record rather than by the map key, which gives callers a
    // repeatable order.
    std::ranges::stable_sort(out, {}, &DeviceAccountRecord::device_account_id);
    return out;
}

// Hints exist while a legacy migration still has accounts waiting. Without a migration the answer
// is an empty list, not an error. The list is copied before sorting, so the stored order stays
// untouched.
std::expected<std::vector<MigrationAccountHint>, VaultError>
DeviceAccountService::migration_accounts_for(const VerifiedCaller& /*caller*/) const {
    if (!working().migration) {
        return std::vector<MigrationAccountHint>{};
    }
    std::vector<MigrationAccountHint> hints = working().migration->pending_accounts;
    sort_hints(hints);
    return hints;
}

// Makes one account both the selected and the default one and clears both flags on all others. An
// unknown account and an account the caller may not use both answer Unauthorized, so the caller
// cannot tell them apart.
std::expected<void, VaultError>
DeviceAccountService::select_account(std::string_view device_account_id,
                                     const VerifiedCaller& caller, std::string_view now) {
    if (!timestamp(now)) {
        return std::unexpected(VaultError::invalid_record("timestamp"));
    }
    auto found = working().accounts.find(std::string(device_account_id));
    if (found == working().accounts.end()) {
        return fail(Kind::Unauthorized);
    }
    const DeviceAccountRecord& account = found->second;
    if (account.alignment_state == "unavailable" || account.alignment_state == "revoked") {
        return fail(Kind::Unauthorized);
    }
    // An instance the account does not list may still select it. A listed one must be active and
    // belong to the caller's application, so a revoked instance is refused here.
    auto listed = std::ranges::find(account.app_instances, caller.app_instance_id,
                                    &AppInstance::app_instance_id);
    if (listed != account.app_instances.end() &&
        (listed->product_id != caller.application_id || listed->status != "active")) {
        return fail(Kind::Unauthorized);
    }
    // Sets the flags on each record in one pass: with accounts a, b and c and a request for b, a
    // and c become false and b true. This keeps a single selected account, which
    // bootstrap_disposition counts on.
    for (auto& [key, record] : working().accounts) {
        record.selected = record.default_account = key == device_account_id;
    }
    return session_.persist("account_selected", device_account_id, caller, now);
}

// Revokes the calling instance's place in one account: its app entries, its enrollment hosts, and
// the open deliveries and requests it takes part in. Entries are marked revoked, not erased, and
// the account itself stays for the other apps.
std::expected<void, VaultError> DeviceAccountService::logout_app(std::string_view device_account_id,
                                                                 const VerifiedCaller& caller,
                                                                 std::string_view now) {
    if (!timestamp(now)) {
        return std::unexpected(VaultError::invalid_record("timestamp"));
    }
    auto found = working().accounts.find(std::string(device_account_id));
    if (found == working().accounts.end()) {
        return fail(Kind::AccountUnavailable);
    }
    // The caller must still be an active app of this account, so a second logout by the same
    // instance is refused instead of being written again.
    if (!active_app(found->second, caller)) {
        return fail(Kind::Unauthorized);
    }

    const std::string& instance = caller.app_instance_id;
    for (AppInstance& app : found->second.app_instances) {
        if (app.app_instance_id == instance) {
            app.status = "revoked";
            app.last_seen_at = std::string(now);
        }
    }
    for (EnrollmentHost& host : found->second.enrollment_hosts) {
        if (host.app_instance_id == instance) {
            host.state = "revoked";
            host.last_validated_at = std::string(now);
        }
    }
    // Deliveries are judged against the requests as they stood before this logout.
    for (auto& [key, delivery] : working().deliveries) {
        // Deliveries that have already reached a closed state keep it, so the record of how they
        // ended is not overwritten.
        if (delivery.device_account_id != device_account_id ||
            !open_delivery_state(delivery.state)) {
            continue;
        }
        // A delivery names its audience but not its source, so the source is read from the request
        // it answers. If that request is gone, the delivery is judged by its audience alone.
        auto request = working().bootstrap_requests.find(delivery.local_request_id);
        const bool sourced_by_caller = request != working().bootstrap_requests.end() &&
                                       request->second.source_app_instance_id == instance;
        if (delivery.audience_app_instance_id == instance || sourced_by_caller) {
            delivery.state = "revoked";
        }
    }
    // The instance may stand on either side of a request, asking for access or granting it, and
    // both kinds end with the logout.
    for (auto& [key, request] : working().bootstrap_requests) {
        if (request.device_account_id == device_account_id && open_request_state(request.state) &&
            (request.source_app_instance_id == instance ||
             request.target_app_instance_id == instance)) {
            request.state = "revoked";
        }
    }
    return session_.persist("app_logged_out", device_account_id, caller, now);
}

// Translates the physical instance that is calling into the logical instance its slot currently
// names. For example, when the slot of P has A as active, a call from P continues as A. Without a
// slot the caller passes through unchanged. Platform, application and signer stay those of the
// real caller.
std::expected<VerifiedCaller, VaultError>
DeviceAccountService::active_logical_caller(const VerifiedCaller& caller) const {
    auto slot = working().fresh_identity_credential_slots.find(caller.app_instance_id);
    if (slot == working().fresh_identity_credential_slots.end()) {
        return caller;
    }
    if (!slot->second.validate()) {
        return std::unexpected(
            VaultError::invalid_record("fresh identity logical credential slot"));
    }
    // The map key and the slot's own physical id must agree; otherwise a slot filed under the
    // wrong key would lend its identity to another instance.
    if (slot->second.physical_app_instance_id != caller.app_instance_id) {
        return fail(Kind::Unauthorized);
    }
    VerifiedCaller logical = caller;
    logical.app_instance_id = slot->second.active_app_instance_id;
    if (auto valid = logical.validate(); !valid) {
        return std::unexpected(valid.error());
    }
    return logical;
}

// Checks form, time window and signature of a removal receipt without changing anything. Each
// failure gives the same RemoteRevocationRequired, so the answer does not tell which check refused
// it.
std::expected<void, VaultError> DeviceAccountService::check_receipt(const ActorLifecycleReceipt& r,
                                                                    std::string_view now) const {
    const auto refused = fail(Kind::RemoteRevocationRequired);
    auto at = service_time(now);
    if (!at) {
        return refused;
    }
    // Cheap shape checks come first, including the 512-character bound on the signature, so
    // oversized or malformed input is turned away before any signature work.
    if (r.contract != lifecycle_receipt_contract || r.operation != device_account_removal ||
        !identifier(r.receipt_id) || !identifier(r.device_account_id) ||
        !identifier(r.enrollment_id) || !identifier(r.actor_runtime_id) ||
        !identifier(r.actor_trust_key_id) || r.actor_signature.size() > 512) {
        return refused;
    }
    auto issued = parsed_timestamp(r.issued_at);
    auto expires = parsed_timestamp(r.expires_at);
    if (!issued || !expires) {
        return refused;
    }
    // Worked through for now = 12:00:00: a receipt issued at 12:00:30 passes and one issued at
    // 12:00:31 does not; one expiring at exactly 12:00:00 has already expired; one issued at
    // 11:58:00 may expire at 12:03:00 at the latest, since exactly 300 seconds is still allowed.
    if (issued->instant > at->instant + receipt_future_skew || expires->instant <= at->instant ||
        expires->instant <= issued->instant ||
        expires->instant - issued->instant > receipt_lifetime) {
        return refused;
    }
    if (!verify_actor_signature(actor_trust_keys_, r.actor_trust_key_id, r.actor_signature,
                                actor_lifecycle_receipt_payload(r))) {
        return refused;
    }
    return {};
}

// Erases an account and its coordination records once a signed receipt covers the removal. The
// caller must be an active app of the account, and the receipt must name one of the account's
// enrollments.
std::expected<void, VaultError> DeviceAccountService::remove_account(ActorLifecycleReceipt receipt,
                                                                     const VerifiedCaller& caller,
                                                                     std::string_view now) {
    // Looked up before the receipt is checked, so repeating a finished removal succeeds even after
    // the receipt has expired and the account is gone. The repeat must match operation, account,
    // enrollment and caller; the same receipt id with other details is refused.
    auto done = working().lifecycle_completions.find(receipt.receipt_id);
    if (done != working().lifecycle_completions.end()) {
        const LifecycleCompletion& c = done->second;
        if (c.operation == receipt.operation && c.device_account_id == receipt.device_account_id &&
            c.enrollment_id == receipt.enrollment_id &&
            c.caller_application_id == caller.application_id &&
            c.caller_app_instance_id == caller.app_instance_id) {
            return {};
        }
        return fail(Kind::RemoteRevocationRequired);
    }
    if (auto ok = check_receipt(receipt, now); !ok) {
        return ok;
    }
    auto found = working().accounts.find(receipt.device_account_id);
    if (found == working().accounts.end()) {
        return fail(Kind::AccountUnavailable);
    }
    if (!active_app(found->second, caller)) {
        return fail(Kind::Unauthorized);
    }
    if (std::ranges::find(found->second.enrollment_hosts, receipt.enrollment_id,
                          &EnrollmentHost::enrollment_id) == found->second.enrollment_hosts.end()) {
        return fail(Kind::Unauthorized);
    }

    const std::string account_id = receipt.device_account_id;
    // Invalidates `found`, so nothing below may use it. The sync revision goes too, which means a
    // later sync of the same account id is not measured against the old number.
    working().accounts.erase(found);
    working().account_sync_revisions.erase(account_id);
    std::erase_if(working().deliveries,
                  [&](const auto& entry) { return entry.second.device_account_id == account_id; });
    std::erase_if(working().bootstrap_requests,
                  [&](const auto& entry) { return entry.second.device_account_id == account_id; });
    // Persisted together with the removal, so the early return above can recognise a retry of this
    // receipt.
    working().lifecycle_completions[receipt.receipt_id] = LifecycleCompletion{
        receipt.receipt_id,    receipt.operation,      account_id,      receipt.enrollment_id,
        caller.application_id, caller.app_instance_id, std::string(now)};
    return session_.persist("device_account_removed", account_id, caller, now);
}

// Revokes the open requests and deliveries of one account that its present record no longer
// supports. When the account is not stored, nothing fits and all its open entries are revoked.
// Call it after the account record has been changed, and persist afterwards.
void DeviceAccountService::reconcile_account_coordination(std::string_view device_account_id) {
    std::optional<DeviceAccountRecord> account;
    if (auto found = working().accounts.find(std::string(device_account_id));
        found != working().accounts.end()) {
        account = found->second;
    }
    // Requests are handled first and the revoked keys collected, because a delivery falls together
    // with the request it answers.
    std::set<std::string> revoked;
    for (auto& [key, request] : working().bootstrap_requests) {
        if (request.device_account_id != device_account_id) {
            continue;
        }
        if (account && account_allows_request(*account, request)) {
            continue;
        }
        if (open_request_state(request.state)) {
            request.state = "revoked";
            revoked.insert(key);
        }
    }
    for (auto& [key, delivery] : working().deliveries) {
        if (delivery.device_account_id != device_account_id) {
            continue;
        }
        // A delivery survives when the account is aligned, the grant still matches it and its
        // request was not revoked just now. The checks below can turn `fits` to false but never
        // back to true.
        bool fits = account && account->alignment_state == "aligned" &&
                    grant_matches_account(delivery.actor_grant, *account) &&
                    !revoked.contains(delivery.local_request_id);
        if (fits) {
            auto audience =
                std::ranges::find(account->app_instances, delivery.audience_app_instance_id,
                                  &AppInstance::app_instance_id);
            // An audience the account does not list yet is accepted, since the target may be a
            // newcomer; a listed one must be active.
            fits = audience == account->app_instances.end() || audience->status == "active";
        }
        // Also catches requests revoked in an earlier pass, which are not in `revoked`. A request
        // that no longer exists does not count against the delivery.
        if (fits) {
            auto request = working().bootstrap_requests.find(delivery.local_request_id);
            fits =
                request == working().bootstrap_requests.end() || request->second.state != "revoked";
        }
        if (!fits && open_delivery_state(delivery.state)) {
            delivery.state = "revoked";
        }
    }
}

} // namespace corvanthel::account_service
