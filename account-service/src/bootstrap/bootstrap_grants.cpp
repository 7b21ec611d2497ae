/*
 * Runs the exchange by which one app on the device gets its account access from another. The
 * target opens a request with begin_bootstrap, the source finds it through pending_bootstraps and
 * answers with reject_bootstrap or record_bootstrap_delivery, and the target collects the grant
 * through deliver_bootstrap or deliver_ready_bootstrap. A request moves from pending to issued to
 * delivered, or ends as rejected, expired or revoked. bootstrap_disposition tells an app which
 * step is open to it, and apply_actor_account_sync stores the signed account records that requests
 * and grants are judged against. Changes are made in the session's working snapshot and committed
 * with session_.persist.
 */
#include "corvanthel/account_service/bootstrap/bootstrap_grants.hpp"

#include "corvanthel/account_service/accounts/actor_sync_checks.hpp"
#include "corvanthel/account_service/accounts/device_account_service.hpp"
#include "corvanthel/account_service/values/service_values.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>

namespace corvanthel::account_service {

namespace {

using Kind = VaultError::Kind;
using namespace std::chrono_literals;

// Wraps a bare error kind. Most refusals here use GrantUnavailable, which keeps the precise reason
// from the caller.
std::unexpected<VaultError> grants_fail(Kind kind) {
    return std::unexpected(VaultError(kind));
}

// Longest life of a request; a delivery ends no later than its request, so this bounds both.
constexpr std::chrono::seconds max_request_lifetime{300};
// 18 bytes are 144 bits, which base64 turns into exactly 24 characters with nothing left to pad.
constexpr std::size_t request_id_random_bytes = 18;
// Counts the stored accounts together with the migration hints still waiting, see
// apply_actor_account_sync.
constexpr std::size_t max_registry_accounts = 32;
// A delivery's grant reference is this prefix followed by the grant id: the id g1 gives
// "actor:device-account-bootstrap:g1".
constexpr std::string_view grants_ref_prefix = "actor:device-account-bootstrap:";
constexpr std::string_view grant_audience = "corvanthel-rt-vidudovu";
constexpr std::string_view grant_scope = "app_bootstrap";
constexpr std::string_view reconciliation_required = "reconciliation_required";

// What a request for each target application must carry.
struct TargetApplication {
    // Matched against the verified caller's application id, so an application without an entry
    // cannot open a request.
    std::string_view application_id;
    std::string_view product_id;
    // The single runtime family this application may ask for.
    std::string_view runtime_family;
};
constexpr std::array<TargetApplication, 2> target_applications = {{
    {main_desktop_application_id, "corvanthel", "home"},
    {sibling_application_id, "palavorin", "palavorin"},
}};

// A record is expired at `at` when its expiry does not parse or is not after it.
bool expired_at(std::string_view expires_at, rfc3339::Instant at) {
    auto expires = service_time(expires_at);
    return !expires || expires->instant <= at;
}

// The account lists the caller's instance as inactive or as another application's.
bool caller_conflict(const DeviceAccountRecord& account, const VerifiedCaller& caller) {
    // An instance the account does not list at all is no conflict, which lets a new app ask for
    // access.
    return std::ranges::any_of(account.app_instances, [&](const AppInstance& app) {
        return app.app_instance_id == caller.app_instance_id &&
               (app.status != "active" || app.product_id != caller.application_id);
    });
}

// The caller is the request's source: an active enrollment host of the request's enrollment.
bool is_source_host(const DeviceAccountRecord& account, const LocalBootstrapRequest& request,
                    const VerifiedCaller& caller) {
    return std::ranges::any_of(account.enrollment_hosts, [&](const EnrollmentHost& host) {
        return host.state == "active" && host.enrollment_id == request.enrollment_id &&
               host.app_instance_id == caller.app_instance_id;
    });
}

// All three must agree, so the right instance id under another application or signer does not
// receive the delivery.
bool audience_matches(const BootstrapDelivery& delivery, const VerifiedCaller& caller) {
    return delivery.audience_application_id == caller.application_id &&
           delivery.audience_app_instance_id == caller.app_instance_id &&
           delivery.audience_signer_identity == caller.signer_identity;
}

// A string member of the grant; missing or of another type reads as the empty text.
std::string_view grant_text(const json::Value& object, std::string_view name) {
    const json::Value* member = json::member(object, name);
    if (!member || !member->is_string()) {
        return {};
    }
    // The returned view points into the JSON value and is valid only as long as that value is
    // alive and unchanged.
    return member->get_ref<const std::string&>();
}

// Equal to `expected` only as a non-negative JSON integer (5.0 is not 5).
bool grant_unsigned_equals(const json::Value& object, std::string_view name,
                           std::uint64_t expected) {
    const json::Value* member = json::member(object, name);
    if (!member) {
        return false;
    }
    if (member->is_number_unsigned()) {
        return member->get<std::uint64_t>() == expected;
    }
    // A non-negative number may also be held as signed. The test for >= 0 comes first, because the
    // cast would turn -1 into a huge unsigned value.
    return member->is_number_integer() && member->get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(member->get<std::int64_t>()) == expected;
}

// Compares position by position, so the same families in another order do not match.
bool grant_families_match(const json::Value& grant, const std::vector<std::string>& families) {
    const json::Value* member = json::member(grant, "runtimeFamilies");
    if (!member || !member->is_array() || member->size() != families.size()) {
        return false;
    }
    for (std::size_t i = 0; i < families.size(); ++i) {
        const json::Value& entry = (*member)[i];
        if (!entry.is_string() || entry.get_ref<const std::string&>() != families[i]) {
            return false;
        }
    }
    return true;
}

// The grant carries, unchanged, what the request and the account say of the target.
bool grant_matches_request(const json::Value& grant, const LocalBootstrapRequest& request,
                           const DeviceAccountRecord& account) {
    // Dereferenced without a test: the caller must already have made sure that the grant has this
    // member and that it is an object, as record_bootstrap_delivery does.
    const json::Value& identity = *json::member(grant, "targetApplicationIdentity");
    return grant_text(grant, "targetAppInstanceId") == request.target_app_instance_id &&
           grant_text(grant, "targetPublicKey") == request.target_public_key &&
           grant_text(grant, "actorRegistrationId") == account.actor_registration_id &&
           grant_text(grant, "accountSpaceId") == account.actor_account_space_id &&
           grant_unsigned_equals(grant, "accountSpaceRevision",
                                 account.actor_account_space_revision) &&
           grant_text(grant, "deviceId") == account.device_family_id &&
           grant_text(grant, "challengeHash") == request.challenge_hash &&
           grant_text(grant, "audience") == grant_audience &&
           grant_text(grant, "scope") == grant_scope && grant_text(grant, "state") == "issued" &&
           grant_text(identity, "platform") == request.target_platform &&
           grant_text(identity, "applicationId") == request.target_application_id &&
           grant_text(identity, "signerIdentity") == request.target_signer_identity &&
           grant_families_match(grant, request.runtime_families);
}

// Changes A to Z alone, independent of the locale. begin_bootstrap stores the challenge hash this
// way, and the grant is later compared exactly, so the grant has to carry the lower-case form.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Cuts the fraction off: 12:00:05.9 becomes 12:00:05. A delivery issued within the same second is
// therefore not taken as older than its request.
std::string whole_seconds_utc(rfc3339::Instant instant) {
    return rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(instant), 0);
}

// The ids that tie a stored account to its registration. Differences elsewhere, such as in
// revisions, apps, hosts or alignment, are ordinary updates; a difference here needs
// reconciliation.
bool same_identity(const DeviceAccountRecord& stored, const DeviceAccountRecord& sent) {
    return stored.device_account_id == sent.device_account_id &&
           stored.actor_registration_id == sent.actor_registration_id &&
           stored.actor_account_space_id == sent.actor_account_space_id &&
           stored.actor_endpoint_id == sent.actor_endpoint_id &&
           stored.device_family_id == sent.device_family_id;
}

} // namespace

// Gives the fixed word for each state. A value outside the enumeration falls through to the
// account choice, which grants nothing.
std::string_view state_word(BootstrapDisposition::State state) {
    using State = BootstrapDisposition::State;
    switch (state) {
    case State::DeviceNativeStartAvailable:
        return "device_native_start_available";
    case State::AccountChoiceRequired:
        return "account_choice_required";
    case State::ReauthenticationRequired:
        return "reauthentication_required";
    case State::Ready:
        return "ready";
    }
    return "account_choice_required";
}

// Works out the caller's next step from the stored state without changing it. Accounts waiting for
// migration are considered first, then whether any account exists, then whether exactly one is
// selected, and last whether another app can act as the source.
std::expected<BootstrapDisposition, VaultError>
DeviceAccountService::bootstrap_disposition(const VerifiedCaller& caller,
                                            std::string_view preferred_source) const {
    auto accounts = accounts_for(caller);
    if (!accounts) {
        return std::unexpected(accounts.error());
    }
    if (working().migration && !working().migration->pending_accounts.empty()) {
        const auto& pending = working().migration->pending_accounts;
        // With no stored account and one pending hint the sum is 1, so the choice is clear and
        // that account needs a new sign-in. One stored account plus one hint makes 2, and the user
        // has to choose.
        if (accounts->size() + pending.size() == 1) {
            return BootstrapDisposition::reauthentication_required(
                pending.front().device_account_id);
        }
        return BootstrapDisposition::account_choice_required();
    }
    if (accounts->empty()) {
        return BootstrapDisposition::device_native_start_available();
    }
    // Neither none nor several selected accounts is resolved by guessing; both lead to the account
    // choice. The search below relies on there being exactly one.
    if (std::ranges::count_if(*accounts, &DeviceAccountRecord::selected) != 1) {
        return BootstrapDisposition::account_choice_required();
    }
    const DeviceAccountRecord& account =
        *std::ranges::find_if(*accounts, &DeviceAccountRecord::selected);
    if (account.alignment_state != "aligned" || caller_conflict(account, caller)) {
        return BootstrapDisposition::reauthentication_required(account.device_account_id);
    }

    // Possible sources are active instances other than the caller that also have an active
    // enrollment host. The pointers lead into the local copy held by `accounts`, which outlives
    // them.
    std::vector<const AppInstance*> candidates;
    for (const AppInstance& app : account.app_instances) {
        const bool hosts = std::ranges::any_of(account.enrollment_hosts, [&](const auto& host) {
            return host.state == "active" && host.app_instance_id == app.app_instance_id;
        });
        if (app.status == "active" && app.app_instance_id != caller.app_instance_id && hosts) {
            candidates.push_back(&app);
        }
    }
    // Puts the preferred product first and sorts the rest by product id: with b preferred, the
    // products a, b and c come out as b, a, c. Instances of the same product keep their order in
    // the account.
    std::ranges::stable_sort(candidates, [&](const AppInstance* a, const AppInstance* b) {
        const bool a_preferred = a->product_id == preferred_source;
        const bool b_preferred = b->product_id == preferred_source;
        if (a_preferred != b_preferred) {
            return a_preferred;
        }
        return a->product_id < b->product_id;
    });
    if (candidates.empty()) {
        return BootstrapDisposition::reauthentication_required(account.device_account_id);
    }
    return BootstrapDisposition::ready(account.device_account_id,
                                       candidates.front()->app_instance_id);
}

// Opens a request in which the caller is the target, or returns the open one it already has.
// Choosing the source, checking for an earlier request and validating the new one all happen
// before the working snapshot is changed.
std::expected<LocalBootstrapRequest, VaultError> DeviceAccountService::begin_bootstrap(
    std::string_view device_account_id, std::string_view target_public_key,
    std::string_view challenge_hash, std::vector<std::string> runtime_families,
    const VerifiedCaller& caller, std::string_view now, std::string_view expires_at) {
    auto at = parsed_timestamp(now);
    auto expires = parsed_timestamp(expires_at);
    // With now at 12:00:00, an expiry of 12:05:00 is accepted, and both 12:00:00 and 12:05:01 are
    // refused.
    if (!at || !expires || expires->instant <= at->instant ||
        expires->instant - at->instant > max_request_lifetime) {
        return grants_fail(Kind::GrantUnavailable);
    }
    if (!p256_public_key(target_public_key) || !is_sha256_hex(challenge_hash)) {
        return grants_fail(Kind::GrantUnavailable);
    }
    auto target = std::ranges::find(target_applications, std::string_view(caller.application_id),
                                    &TargetApplication::application_id);
    if (target == target_applications.end()) {
        return grants_fail(Kind::Unauthorized);
    }
    // Exactly one family is accepted, the one belonging to the caller's application.
    if (runtime_families.size() != 1 || runtime_families.front() != target->runtime_family) {
        return grants_fail(Kind::GrantUnavailable);
    }

    // The account has to be the selected one and aligned. A caller the account does not list may
    // go on, while one listed as inactive or under another application may not.
    auto found = working().accounts.find(std::string(device_account_id));
    if (found == working().accounts.end() || !found->second.selected ||
        found->second.alignment_state != "aligned" || caller_conflict(found->second, caller)) {
        return grants_fail(Kind::AccountUnavailable);
    }
    const DeviceAccountRecord& account = found->second;

    // Source: prefer hosts of the desktop application, then the smaller instance id.
    std::map<std::string_view, std::string_view> active_products;
    // Maps active instances to their products. The views point into the stored account, so the map
    // must not be used once the working snapshot changes.
    for (const AppInstance& app : account.app_instances) {
        if (app.status == "active") {
            active_products.emplace(app.app_instance_id, app.product_id);
        }
    }
    std::vector<const EnrollmentHost*> hosts;
    for (const EnrollmentHost& host : account.enrollment_hosts) {
        // A host counts when its instance is active as well, and the caller cannot be its own
        // source.
        if (host.state == "active" && host.app_instance_id != caller.app_instance_id &&
            active_products.contains(host.app_instance_id)) {
            hosts.push_back(&host);
        }
    }
    // The lookup with at() cannot miss, because every host in the list was taken from an instance
    // in active_products.
    auto main_host = [&](const EnrollmentHost* host) {
        return active_products.at(host->app_instance_id) == main_desktop_application_id;
    };
    std::ranges::stable_sort(hosts, [&](const EnrollmentHost* a, const EnrollmentHost* b) {
        if (main_host(a) != main_host(b)) {
            return main_host(a);
        }
        return a->app_instance_id < b->app_instance_id;
    });
    if (hosts.empty()) {
        return grants_fail(Kind::AccountUnavailable);
    }
    const EnrollmentHost& source = *hosts.front();

    // A repeated open by the same target gets its open request back.
    const LocalBootstrapRequest* open = nullptr;
    bool open_differs = false;
    for (const auto& [key, stored] : working().bootstrap_requests) {
        // Considers the caller's own open, unexpired requests for this account. Requests of other
        // targets neither match nor block.
        if (stored.device_account_id != device_account_id ||
            stored.target_app_instance_id != caller.app_instance_id ||
            !open_request_state(stored.state) || expired_at(stored.expires_at, at->instant)) {
            continue;
        }
        // Key and families decide whether it is the same request. The stored request is returned
        // as it is, with its own challenge hash and expiry.
        if (stored.target_public_key == target_public_key &&
            stored.runtime_families == runtime_families) {
            // If several match, the smallest request id wins, so repeated calls get the same
            // answer.
            if (!open || stored.request_id < open->request_id) {
                open = &stored;
            }
        } else {
            open_differs = true;
        }
    }
    if (open) {
        return *open;
    }
    // An open request with another key or other families blocks a new one until it is closed or
    // expires. A matching request takes precedence, as it has already been returned above.
    if (open_differs) {
        return grants_fail(Kind::GrantUnavailable);
    }

    // Entries past their expiry do not count towards the bound, so old requests still in the
    // snapshot do not use it up.
    const auto unexpired = std::ranges::count_if(working().bootstrap_requests, [&](const auto& e) {
        return !expired_at(e.second.expires_at, at->instant);
    });
    if (static_cast<std::size_t>(unexpired) > max_open_bootstrap_entries) {
        return grants_fail(Kind::GrantUnavailable);
    }

    std::array<std::uint8_t, request_id_random_bytes> random{};
    // Without random bytes the request is abandoned, since the zeroed buffer would give a
    // predictable id.
    if (!crypto::fill_random(random)) {
        return grants_fail(Kind::CredentialUnavailable);
    }

    LocalBootstrapRequest request{
        std::string(local_bootstrap_request_contract),
        std::string(bootstrap_request_id_prefix) +
            encoding::base64_encode(random, encoding::Base64Alphabet::UrlSafe,
                                    encoding::Padding::Unpadded),
        std::string(device_account_id),
        source.enrollment_id,
        source.app_instance_id,
        std::string(target->product_id),
        caller.platform,
        caller.application_id,
        caller.app_instance_id,
        caller.signer_identity,
        std::string(target_public_key),
        lower_ascii(challenge_hash),
        std::move(runtime_families),
        "pending",
        whole_seconds_utc(at->instant),
        whole_seconds_utc(expires->instant),
    };
    // Checked before compaction and insertion, so an invalid request leaves no trace in the
    // working snapshot.
    if (auto valid = validate(request); !valid) {
        return std::unexpected(valid.error());
    }
    // Compaction runs before the insertion. The request holds copies of what it took from `source`
    // and `account`, so those references are no longer needed.
    if (auto compacted = session_.compact_history(now); !compacted) {
        return std::unexpected(compacted.error());
    }
    working().bootstrap_requests[request.request_id] = request;
    if (auto saved = session_.persist("bootstrap_requested", device_account_id, caller, now);
        !saved) {
        return std::unexpected(saved.error());
    }
    return request;
}

// Lists the requests waiting for the caller as source. It first brings coordination and expiry up
// to date, so this read can also write.
std::expected<std::vector<LocalBootstrapRequest>, VaultError>
DeviceAccountService::pending_bootstraps(const VerifiedCaller& caller, std::string_view now) {
    auto at = parsed_timestamp(now);
    if (!at) {
        return grants_fail(Kind::GrantUnavailable);
    }
    // A full copy of the snapshot, kept to find out at the end whether anything has changed.
    const VaultSnapshot before = working();

    std::vector<std::string> account_ids;
    for (const auto& [key, account] : working().accounts) {
        account_ids.push_back(key);
    }
    for (const std::string& id : account_ids) {
        reconcile_account_coordination(id);
    }
    for (auto& [key, request] : working().bootstrap_requests) {
        // A pending or issued request runs out; one that was delivered, rejected or revoked keeps
        // its final state.
        if ((request.state == "pending" || request.state == "issued") &&
            expired_at(request.expires_at, at->instant)) {
            request.state = "expired";
        }
    }

    std::vector<LocalBootstrapRequest> pending;
    for (const auto& [key, request] : working().bootstrap_requests) {
        if (request.state == "pending" &&
            request.source_app_instance_id == caller.app_instance_id) {
            pending.push_back(request);
        }
    }
    // created_at is text written in UTC with whole seconds by begin_bootstrap, so sorting the text
    // sorts by time, oldest first.
    std::ranges::sort(pending, {}, &LocalBootstrapRequest::created_at);
    // Cuts off the newest entries; they come into view as older ones are settled.
    if (pending.size() > max_pending_bootstrap_list) {
        pending.resize(max_pending_bootstrap_list);
    }

    // Persists only on a change, so an app polling this list does not rewrite the vault each time.
    // The general subject "device-account" is used because the pass covers all accounts.
    if (working() != before) {
        if (auto saved =
                session_.persist("bootstrap_requests_reconciled", "device-account", caller, now);
            !saved) {
            return std::unexpected(saved.error());
        }
    }
    return pending;
}

// Lets the source turn down a request. It must be pending, unexpired and addressed to the calling
// instance, so an answer already given cannot be changed into a rejection.
std::expected<void, VaultError> DeviceAccountService::reject_bootstrap(std::string_view request_id,
                                                                       const VerifiedCaller& caller,
                                                                       std::string_view now) {
    auto at = parsed_timestamp(now);
    if (!at) {
        return grants_fail(Kind::GrantUnavailable);
    }
    auto stored = working().bootstrap_requests.find(std::string(request_id));
    if (stored == working().bootstrap_requests.end()) {
        return grants_fail(Kind::GrantUnavailable);
    }
    LocalBootstrapRequest& request = stored->second;
    if (request.source_app_instance_id != caller.app_instance_id || request.state != "pending" ||
        expired_at(request.expires_at, at->instant)) {
        return grants_fail(Kind::Unauthorized);
    }
    auto account = working().accounts.find(request.device_account_id);
    if (account == working().accounts.end()) {
        return grants_fail(Kind::AccountUnavailable);
    }
    // Naming the caller as source is not enough: the instance must still be an active app and an
    // active host of the request's enrollment, either of which may have ended since the request
    // was made.
    if (!active_app(account->second, caller) || !is_source_host(account->second, request, caller)) {
        return grants_fail(Kind::Unauthorized);
    }
    request.state = "rejected";
    // A copy, so the argument handed to persist does not point into the snapshot being persisted.
    const std::string account_id = request.device_account_id;
    return session_.persist("bootstrap_rejected", account_id, caller, now);
}

// Stores the grant the source obtained for a pending request and marks the request issued. The
// delivery is compared with the request, the account and the grant's own fields, and nothing is
// changed until all of them agree.
std::expected<void, VaultError>
DeviceAccountService::record_bootstrap_delivery(BootstrapDelivery delivery,
                                                const VerifiedCaller& caller) {
    // The validator's own error would tell the source which rule the grant broke.
    if (!validate(delivery)) {
        return grants_fail(Kind::GrantUnavailable);
    }
    auto stored_request = working().bootstrap_requests.find(delivery.local_request_id);
    if (stored_request == working().bootstrap_requests.end()) {
        return grants_fail(Kind::GrantUnavailable);
    }
    const LocalBootstrapRequest& request = stored_request->second;
    auto stored_account = working().accounts.find(delivery.device_account_id);
    if (stored_account == working().accounts.end()) {
        return grants_fail(Kind::AccountUnavailable);
    }
    const DeviceAccountRecord& account = stored_account->second;
    if (!account_allows_request(account, request)) {
        return grants_fail(Kind::GrantUnavailable);
    }

    const json::Value& grant = delivery.actor_grant;
    // The identity object is looked up and checked here because grant_matches_request dereferences
    // it without a test.
    const json::Value* identity = json::member(grant, "targetApplicationIdentity");
    if (!grant.is_object() || !identity || !identity->is_object()) {
        return grants_fail(Kind::GrantUnavailable);
    }
    // The grant id appears three times, in the delivery, in the grant and at the end of the
    // reference, and all three must be equal. A grant that has_secret reports is refused rather
    // than stored.
    if (!identifier(delivery.local_request_id) || !identifier(delivery.grant_id) ||
        !identifier(delivery.audience_application_id) ||
        !identifier(delivery.audience_app_instance_id) ||
        !identifier(delivery.audience_signer_identity) ||
        !delivery.actor_grant_ref.starts_with(grants_ref_prefix) || has_secret(grant) ||
        grant_text(grant, "contract") != app_bootstrap_grant_contract ||
        grant_text(grant, "grantId") != delivery.grant_id ||
        delivery.actor_grant_ref != std::string(grants_ref_prefix) + delivery.grant_id) {
        return grants_fail(Kind::GrantUnavailable);
    }
    if (!grant_matches_request(grant, request, account)) {
        return grants_fail(Kind::GrantUnavailable);
    }

    auto issued = parsed_timestamp(delivery.issued_at);
    auto expires = parsed_timestamp(delivery.expires_at);
    auto request_created = service_time(request.created_at);
    auto request_expires = service_time(request.expires_at);
    // The times must agree with the grant as text and lie within the request's life. For a request
    // from 12:00:00 to 12:05:00, a delivery from 12:01:00 to 12:05:00 passes, and one expiring at
    // 12:05:01 or issued at 11:59:59 does not.
    if (delivery.state != "issued" || !issued || !expires || !request_created || !request_expires ||
        grant_text(grant, "issuedAt") != delivery.issued_at ||
        grant_text(grant, "expiresAt") != delivery.expires_at ||
        expires->instant <= issued->instant || issued->instant < request_created->instant ||
        expires->instant > request_expires->instant) {
        return grants_fail(Kind::GrantUnavailable);
    }
    // A grant id can be stored once, and because the request must be pending, a second delivery
    // for the same request is refused too.
    if (working().deliveries.contains(delivery.grant_id) ||
        request.source_app_instance_id != caller.app_instance_id || request.state != "pending") {
        return grants_fail(Kind::GrantUnavailable);
    }
    // Mismatches between parties answer Unauthorized, unlike the faults in the grant above.
    if (!active_app(account, caller) || !is_source_host(account, request, caller) ||
        delivery.device_account_id != request.device_account_id ||
        delivery.audience_application_id != request.target_application_id ||
        delivery.audience_app_instance_id != request.target_app_instance_id ||
        delivery.audience_signer_identity != request.target_signer_identity) {
        return grants_fail(Kind::Unauthorized);
    }
    // Measured at the delivery's own issue time, since this method is given no separate current
    // time.
    const auto unexpired = std::ranges::count_if(working().deliveries, [&](const auto& e) {
        return !expired_at(e.second.expires_at, issued->instant);
    });
    if (static_cast<std::size_t>(unexpired) > max_open_bootstrap_entries) {
        return grants_fail(Kind::GrantUnavailable);
    }

    // Compaction may drop the request's neighbours, so keep what is needed by value.
    const std::string request_id = delivery.local_request_id;
    const std::string account_id = delivery.device_account_id;
    const std::string issued_at = delivery.issued_at;
    if (auto compacted = session_.compact_history(issued_at); !compacted) {
        return compacted;
    }
    // Searched again because compaction may have removed entries. The references `request` and
    // `account` from above must not be used from here on.
    auto request_after = working().bootstrap_requests.find(request_id);
    if (request_after == working().bootstrap_requests.end()) {
        return grants_fail(Kind::GrantUnavailable);
    }
    request_after->second.state = "issued";
    // Copied first, because the delivery that holds the id is moved from in the next call.
    const std::string grant_id = delivery.grant_id;
    working().deliveries.emplace(grant_id, std::move(delivery));
    return session_.persist("bootstrap_delivery_recorded", account_id, caller, issued_at);
}

// Hands a recorded grant to its audience and marks delivery and request as delivered. State,
// audience, time window, request and account are all checked anew at this moment.
std::expected<BootstrapDelivery, VaultError>
DeviceAccountService::deliver_bootstrap(std::string_view grant_id, const VerifiedCaller& caller,
                                        std::string_view now) {
    auto at = parsed_timestamp(now);
    if (!at) {
        return grants_fail(Kind::GrantUnavailable);
    }
    auto stored = working().deliveries.find(std::string(grant_id));
    if (stored == working().deliveries.end()) {
        return grants_fail(Kind::GrantUnavailable);
    }
    BootstrapDelivery delivery = stored->second;
    if (!open_delivery_state(delivery.state)) {
        return grants_fail(Kind::GrantUnavailable);
    }
    if (!audience_matches(delivery, caller)) {
        return grants_fail(Kind::Unauthorized);
    }
    auto issued = parsed_timestamp(delivery.issued_at);
    auto expires = parsed_timestamp(delivery.expires_at);
    // Valid from the issue time onwards and up to, but not including, the expiry: a delivery
    // expiring at 12:05:00 is refused at 12:05:00.
    if (!issued || issued->instant > at->instant || !expires || expires->instant <= at->instant) {
        return grants_fail(Kind::GrantUnavailable);
    }
    auto request = working().bootstrap_requests.find(delivery.local_request_id);
    if (request == working().bootstrap_requests.end()) {
        return grants_fail(Kind::GrantUnavailable);
    }
    auto account = working().accounts.find(delivery.device_account_id);
    if (account == working().accounts.end()) {
        return grants_fail(Kind::AccountUnavailable);
    }
    // Checked again although recording did it already, since a sync may have changed the account
    // in between.
    if (!account_allows_request(account->second, request->second) ||
        !grant_matches_account(delivery.actor_grant, account->second)) {
        return grants_fail(Kind::GrantUnavailable);
    }
    // Handed over before: the same target gets the same delivery, nothing is committed.
    if (delivery.state == "delivered") {
        return delivery;
    }

    // Delivery and request change together in one commit. The local copy is then refreshed, so the
    // target receives the state and time that were stored.
    stored->second.state = "delivered";
    stored->second.delivered_at = std::string(now);
    request->second.state = "delivered";
    delivery = stored->second;
    // If the commit fails, the target gets the error and not the grant.
    if (auto saved =
            session_.persist("bootstrap_delivered", delivery.device_account_id, caller, now);
        !saved) {
        return std::unexpected(saved.error());
    }
    return delivery;
}

// Collects a delivery for a caller that does not know its grant id, by looking for the one meant
// for it.
std::expected<BootstrapDelivery, VaultError>
DeviceAccountService::deliver_ready_bootstrap(const VerifiedCaller& caller, std::string_view now) {
    auto at = parsed_timestamp(now);
    if (!at) {
        return grants_fail(Kind::GrantUnavailable);
    }
    // Keys are collected and the delivery is made after the loop, so the entries are not changed
    // while they are being walked. Unusable ones are skipped, so an expired delivery does not hide
    // a good one.
    std::vector<std::string> ready;
    for (const auto& [key, delivery] : working().deliveries) {
        if (!open_delivery_state(delivery.state) || !audience_matches(delivery, caller)) {
            continue;
        }
        auto expires = parsed_timestamp(delivery.expires_at);
        if (!expires || expires->instant <= at->instant) {
            continue;
        }
        auto request = working().bootstrap_requests.find(delivery.local_request_id);
        auto account = working().accounts.find(delivery.device_account_id);
        if (request == working().bootstrap_requests.end() || account == working().accounts.end()) {
            continue;
        }
        if (account_allows_request(account->second, request->second) &&
            grant_matches_account(delivery.actor_grant, account->second)) {
            ready.push_back(key);
        }
    }
    // None or several refuse the call, as there is no rule for choosing between two grants.
    if (ready.size() != 1) {
        return grants_fail(Kind::GrantUnavailable);
    }
    // Goes through the full checks again, which also cover the issue time that the loop above does
    // not look at.
    return deliver_bootstrap(ready.front(), caller, now);
}

// Takes over an account record signed by the actor. The record's form, its age against what is
// stored and its signature are checked first; then it is stored, the migration hint for it is
// dropped and its requests and deliveries are reconciled.
std::expected<void, VaultError>
DeviceAccountService::apply_actor_account_sync(ActorAccountSyncAssertion assertion,
                                               const VerifiedCaller& caller) {
    // Validity is judged by the service's own clock, not by a time the caller supplies.
    const rfc3339::Instant clock = clock_now();
    if (auto valid = validate(assertion.record); !valid) {
        return valid;
    }
    if (auto form = check_actor_sync_form(assertion, clock); !form) {
        return form;
    }

    const std::string id = assertion.record.device_account_id;
    const auto refused = grants_fail(Kind::InvalidActorSync);
    // The revision must be strictly greater than the last one applied: with 7 on record, 6 and 7
    // are refused and 8 goes on. This stops an old assertion from being applied again.
    if (auto applied = working().account_sync_revisions.find(id);
        applied != working().account_sync_revisions.end() &&
        applied->second >= assertion.revision) {
        return refused;
    }
    auto stored = working().accounts.find(id);
    // Space revisions are comparable only within the same account space, so they are skipped when
    // the space differs. An equal revision is accepted here.
    if (stored != working().accounts.end() &&
        stored->second.actor_account_space_id == assertion.record.actor_account_space_id &&
        stored->second.actor_account_space_revision >
            assertion.record.actor_account_space_revision) {
        return refused;
    }
    // Must come before the branch below, which already changes the stored account; an unsigned
    // assertion could otherwise put an account out of alignment.
    if (auto signature = check_actor_sync_signature(assertion, actor_sync_keys_); !signature) {
        return signature;
    }

    // The same account id with a different identity is not overwritten. The stored account is
    // marked as needing reconciliation and its open entries are revoked, since they require an
    // aligned account. The change is persisted, yet the call still answers with a refusal, and the
    // revision on record stays as it was.
    if (stored != working().accounts.end() && !same_identity(stored->second, assertion.record)) {
        stored->second.alignment_state = std::string(reconciliation_required);
        reconcile_account_coordination(id);
        if (auto saved = session_.persist("actor_account_reconciliation_required", id, caller,
                                          assertion.issued_at);
            !saved) {
            return saved;
        }
        return refused;
    }

    DeviceAccountRecord record = std::move(assertion.record);
    // Selection is a local choice, so an update keeps the stored flags and ignores those in the
    // assertion.
    if (stored != working().accounts.end()) {
        record.selected = stored->second.selected;
        record.default_account = stored->second.default_account;
    } else {
        // A hint for this very account is left out, as it turns into the account being added. With
        // 30 accounts and 2 hints, one of them for this id, the count is 31 and the account fits;
        // if both hints are for others, it is 32 and refused.
        std::size_t count = working().accounts.size();
        if (working().migration) {
            count += static_cast<std::size_t>(std::ranges::count_if(
                working().migration->pending_accounts,
                [&](const MigrationAccountHint& hint) { return hint.device_account_id != id; }));
        }
        if (count >= max_registry_accounts) {
            return refused;
        }
        // A further account clears the selection everywhere, itself included, so
        // bootstrap_disposition asks for a choice until select_account is called. The very first
        // account keeps the flags it was sent with.
        if (!working().accounts.empty()) {
            for (auto& [key, account] : working().accounts) {
                account.selected = account.default_account = false;
            }
            record.selected = record.default_account = false;
        }
    }
    working().accounts.insert_or_assign(id, std::move(record));
    working().account_sync_revisions.insert_or_assign(id, assertion.revision);
    if (working().migration) {
        // The account is now stored, so its hint is finished. When the last hint goes, the
        // migration record goes with it.
        std::erase_if(working().migration->pending_accounts, [&](const MigrationAccountHint& hint) {
            return hint.device_account_id == id;
        });
        if (working().migration->pending_accounts.empty()) {
            working().migration.reset();
        }
    }
    // Has to follow the insertion, because it judges requests and deliveries against the stored
    // record.
    reconcile_account_coordination(id);
    return session_.persist("actor_account_synchronized", id, caller, assertion.issued_at);
}

} // namespace corvanthel::account_service
