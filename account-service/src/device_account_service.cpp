/*
 * Manages the device accounts kept in an encrypted vault, together with their bootstrap requests,
 * deliveries, presence bindings and credential slots. Methods edit working_ in memory and then
 * call persist, which saves it and copies it to committed_, or restores working_ from committed_
 * when anything fails. A process lock taken before the vault is loaded stays with the service
 * object. Replacing an app instance id takes a fixed order of calls: prepare a candidate, commit a
 * presence binding for it, close the old access with a signed receipt, then activate. Repeating a
 * finished step with the same arguments is mostly answered with success and no second change.
 */
#include "corvanthel/account_service/device_account_service.hpp"

#include "corvanthel/account_service/service_values.hpp"
#include "corvanthel/account_service/legacy_migration.hpp"
#include "corvanthel/account_service/vault_store.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

namespace corvanthel::account_service {

namespace {

using Kind = VaultError::Kind;

std::unexpected<VaultError> fail(Kind kind) {
    return std::unexpected(VaultError(kind));
}

// The audit log and the completion list drop their oldest entries when they pass their limits.
// Bootstrap requests, deliveries, slots and presence bindings are refused instead, since those
// entries may still be in use.
constexpr std::size_t max_audit_events = 512;
constexpr std::size_t max_completions = 256;
constexpr std::size_t max_bootstrap_entries = 256;
constexpr std::size_t max_slots = 8;
// Allows a receipt to be dated slightly ahead of the local clock, because the issuer's clock may
// run faster.
constexpr std::chrono::seconds receipt_future_skew{30};
constexpr std::chrono::seconds receipt_lifetime{300};
// 604800 seconds is 7 days, the longest time a prepared candidate may wait to be activated.
constexpr std::chrono::seconds max_candidate_window{604800};
constexpr std::size_t max_presence_bindings = 32;
constexpr std::chrono::seconds presence_receipt_skew{30};
constexpr std::string_view presence_commit_contract =
    "corvanthel.desktop.lantrove-host-presence-enrollment-commit-request.v1";
constexpr std::string_view presence_receipt_family =
    "vidudovu-lantrove-host-presence-key-enrollment-receipt";
constexpr std::string_view presence_receipt_provider = "desktop_local_account_service";
constexpr std::string_view presence_assurance_class = "desktop_account_service_local_user_presence";
// Not compared with a field of the request. It is the first line of the signed message, so a
// signature made for another contract does not verify here.
constexpr std::string_view presence_receipt_contract =
    "corvanthel.vidudovu.lantrove-host-presence-key-enrollment-receipt.v1";
constexpr std::string_view presence_revocation_contract =
    "corvanthel.desktop.lantrove-host-presence-enrollment-revocation-request.v1";

// "now" written anew in UTC: fraction digits only when not zero, offset +00:00.
std::string utc_text(rfc3339::Instant instant) {
    // Takes the part of a second in nanoseconds and picks the shortest of 0, 3, 6 or 9 digits that
    // loses nothing. 500000000 gives 3 digits (.500), 250000 gives 6 (.000250) and 1500 gives 9
    // (.000001500).
    const auto nanos = (instant.time_since_epoch() % std::chrono::seconds{1}).count();
    int precision = 9;
    if (nanos == 0) {
        precision = 0;
    } else if (nanos % 1000000 == 0) {
        precision = 3;
    } else if (nanos % 1000 == 0) {
        precision = 6;
    }
    std::string text = rfc3339::format_utc(instant, precision);
    // Drops the final Z so that the numeric offset can take its place.
    text.pop_back();
    return text + "+00:00";
}

// The text the enrollment authority signs: one value a line, unquoted.
std::string presence_receipt_message(const LantroveHostPresenceEnrollmentCommitRequest& q) {
    const LantroveHostPresenceEnrollmentReceipt& r = q.receipt;
    std::string text;
    // The order of these 17 values is part of what was signed, and the last one also ends in a
    // newline. Moving, adding or dropping a line makes valid receipts fail. The two flags are
    // written as the words true and false.
    for (std::string_view line :
         {presence_receipt_contract, std::string_view(q.principal_id),
          std::string_view(q.actor_registration_id), std::string_view(q.platform),
          std::string_view(q.application_id), std::string_view(q.app_instance_id),
          std::string_view(q.installation_public_key), std::string_view(r.contract_family),
          std::string_view(r.contract_version), std::string_view(r.enrollment_ref),
          std::string_view(r.provider), std::string_view(r.assurance_class),
          std::string_view(r.public_key_digest), std::string_view(r.verified_at),
          std::string_view(r.state), std::string_view(r.idempotent ? "true" : "false"),
          std::string_view(r.session_refresh_required ? "true" : "false")}) {
        text.append(line);
        text.push_back('\n');
    }
    return text;
}

// Padded standard Base64 of exactly 64 bytes, written canonically, by the named key.
bool presence_receipt_signed(const ActorTrustKeys& keys,
                             const LantroveHostPresenceEnrollmentCommitRequest& q) {
    const LantroveHostPresenceEnrollmentReceipt& r = q.receipt;
    auto key = keys.find(r.authority_key_id);
    if (key == keys.end())
        return false;
    auto signature = encoding::base64_decode(
        r.authority_signature, encoding::Base64Alphabet::Standard, encoding::Padding::Padded);
    // Encoding the bytes again and comparing refuses other spellings of the same signature. The 64
    // bytes leave one byte over after 21 groups of three, so the last Base64 digit has 4 unused
    // bits that a lenient decoder might ignore.
    if (!signature || signature->size() != 64 ||
        encoding::base64_encode(*signature) != r.authority_signature) {
        return false;
    }
    if (!crypto::ed25519_public_key_is_valid(key->second))
        return false;
    return crypto::ed25519_verify_strict(key->second, crypto::bytes_of(presence_receipt_message(q)),
                                         *signature);
}

// The other request states are final and stay as they are when access is withdrawn, so the record
// still shows how the request ended.
bool revocable_request_state(std::string_view state) {
    return state == "pending" || state == "issued" || state == "delivered";
}

// A delivery in one of these states can still be revoked. One that is already revoked is left
// alone.
bool open_delivery_state(std::string_view state) {
    return state == "issued" || state == "delivered";
}

} // namespace

// True when the slot is valid, names this candidate and has not expired. The expiry instant itself
// is already too late, and an expiry that does not parse permits nothing.
bool permits_pending_candidate(const FreshIdentityCredentialSlotRecord& slot,
                               std::string_view candidate, rfc3339::Instant at) {
    if (!slot.validate() || slot.pending_candidate_app_instance_id != candidate)
        return false;
    auto expires = rfc3339::parse(slot.pending_expires_at);
    return expires && at < expires->instant;
}

// The snapshot is copied into working_ and then moved into committed_, so both start equal.
// Members are initialised in the order the class declares them, not the order listed here, so
// working_ has to be declared before committed_ or it would copy an emptied snapshot.
DeviceAccountService::DeviceAccountService(
    EncryptedVaultFile vault, std::unique_ptr<VaultCredentialStore> key_store,
    TrustedApplicationPolicy policy, VaultSnapshot snapshot, ActorTrustKeys actor_trust_keys,
    std::unique_ptr<FirstNativeLantroveHostPresenceAuthority> presence,
    ActorTrustKeys receipt_trust_keys, VaultProcessLock lock)
    : vault_(std::move(vault)), key_store_(std::move(key_store)), policy_(std::move(policy)),
      working_(snapshot), committed_(std::move(snapshot)),
      actor_trust_keys_(std::move(actor_trust_keys)), presence_authority_(std::move(presence)),
      receipt_trust_keys_(std::move(receipt_trust_keys)), lock_(std::move(lock)) {}

std::expected<DeviceAccountService, VaultError>
DeviceAccountService::open_with_actor_sync_presence_and_receipt_policy(
    EncryptedVaultFile vault, std::unique_ptr<VaultCredentialStore> key_store,
    TrustedApplicationPolicy policy, ActorTrustKeys actor_trust_keys,
    std::unique_ptr<FirstNativeLantroveHostPresenceAuthority> presence_authority,
    ActorTrustKeys receipt_trust_keys) {
    // Comes before load, so that another process using the same lock cannot change the vault
    // between reading it and using it. The lock is handed to the service at the end and lives as
    // long as it does.
    auto lock = VaultProcessLock::acquire(vault.vault_path());
    if (!lock)
        return std::unexpected(lock.error());
    // Has to precede load, which is given the key store by reference.
    if (!key_store)
        return fail(Kind::CredentialUnavailable);
    auto snapshot = load(vault, *key_store, legacy_v2_migration());
    if (!snapshot)
        return std::unexpected(snapshot.error());
    // Checked after loading, so a vault that cannot be read is reported before an unusable policy.
    // A policy without any application id could not name a permitted caller.
    if (!identifier(policy.platform) || !identifier(policy.signer_identity) ||
        policy.application_ids.empty()) {
        return fail(Kind::Unauthorized);
    }
    return DeviceAccountService(std::move(vault), std::move(key_store), std::move(policy),
                                std::move(*snapshot), std::move(actor_trust_keys),
                                std::move(presence_authority), std::move(receipt_trust_keys),
                                std::move(*lock));
}

std::expected<void, VaultError> DeviceAccountService::save_working() {
    return save(vault_, working_, *key_store_);
}

// Every change made through this class ends here. The caller edits working_ first and leaves
// recovery to this method: on failure all edits since the last save are dropped, and on success
// they become the new committed_ state. References and iterators into working_ must not be used
// after a failure.
std::expected<void, VaultError> DeviceAccountService::persist(std::string_view event,
                                                              std::string_view account_ref,
                                                              const VerifiedCaller& caller,
                                                              std::string_view now) {
    // Wrapping the steps in a lambda gives all their failures one exit, so the rollback below
    // cannot be skipped by an early return.
    auto attempt = [&]() -> std::expected<void, VaultError> {
        if (!timestamp(now))
            return std::unexpected(VaultError::invalid_record("audit timestamp"));
        // Runs before the revision and audit entry are added, so history that has outgrown its
        // limits stops the save early.
        if (auto compacted = compact_history(now); !compacted)
            return compacted;
        // Stays at the highest value instead of wrapping to 0, which would make a newer vault look
        // older than an earlier one.
        if (working_.revision != std::numeric_limits<std::uint64_t>::max())
            ++working_.revision;
        // The audit entry carries the new revision and a reference derived by stable_audit_ref in
        // place of the account id that was passed in.
        working_.audit.push_back({working_.revision, std::string(event),
                                  stable_audit_ref(account_ref), caller.application_id,
                                  std::string(now)});
        // Keeps the newest 512 entries. With 513 entries the erased range ends 512 before the end,
        // which is exactly the oldest one.
        if (working_.audit.size() > max_audit_events) {
            working_.audit.erase(working_.audit.begin(),
                                 working_.audit.end() -
                                     static_cast<std::ptrdiff_t>(max_audit_events));
        }
        return save_working();
    };
    if (auto done = attempt(); !done) {
        working_ = committed_;
        return done;
    }
    committed_ = working_;
    return {};
}

// Prunes working_ without saving it; persist does that. Removal goes by expiry for requests and
// deliveries and by number for completions.
std::expected<void, VaultError> DeviceAccountService::compact_history(std::string_view now) {
    auto at = rfc3339::parse(now);
    if (!at)
        return std::unexpected(VaultError::invalid_record("history timestamp"));
    // An entry lapses at its expiry instant, not after it. An expiry that cannot be parsed also
    // counts as lapsed, so a damaged entry does not stay for good.
    auto lapsed = [&](const std::string& expires_at) {
        auto expires = rfc3339::parse(expires_at);
        return !expires || expires->instant <= at->instant;
    };
    // Lapsed requests are collected before anything is erased, because deliveries are matched
    // against this set. A delivery goes when its request lapses, even if its own expiry is later.
    std::set<std::string> lapsed_requests;
    for (const auto& [key, request] : working_.bootstrap_requests) {
        if (lapsed(request.expires_at))
            lapsed_requests.insert(key);
    }
    std::erase_if(working_.bootstrap_requests,
                  [&](const auto& entry) { return lapsed_requests.contains(entry.first); });
    std::erase_if(working_.deliveries, [&](const auto& entry) {
        return lapsed_requests.contains(entry.second.local_request_id) ||
               lapsed(entry.second.expires_at);
    });
    if (working_.lifecycle_completions.size() > max_completions) {
        // Orders completions by the text of completed_at and then by receipt id, so ties are
        // settled the same way on each run. With 258 entries the first 2 are erased. Once an entry
        // is gone, remove_account no longer recognises that receipt as already handled.
        std::vector<std::pair<std::string, std::string>> order;
        for (const auto& [key, completion] : working_.lifecycle_completions) {
            order.emplace_back(completion.completed_at, completion.receipt_id);
        }
        std::ranges::sort(order);
        const std::size_t surplus = order.size() - max_completions;
        for (std::size_t i = 0; i < surplus; ++i)
            working_.lifecycle_completions.erase(order[i].second);
    }
    // What is left has not expired, so it is not thinned out silently. A 257th live request or
    // delivery makes the save fail, and persist then undoes the change that added it.
    if (working_.bootstrap_requests.size() > max_bootstrap_entries ||
        working_.deliveries.size() > max_bootstrap_entries) {
        return std::unexpected(VaultError::invalid_record("bounded bootstrap history"));
    }
    return {};
}

// Gives a verified caller copies of all accounts, whichever app they belong to. Sorting by account
// id makes the result independent of the container's own order.
std::expected<std::vector<DeviceAccountRecord>, VaultError>
DeviceAccountService::accounts_for(const VerifiedCaller& caller) const {
    if (auto ok = policy_.verify(caller); !ok)
        return std::unexpected(ok.error());
    std::vector<DeviceAccountRecord> out;
    out.reserve(working_.accounts.size());
    for (const auto& [key, account] : working_.accounts)
        out.push_back(account);
    std::ranges::stable_sort(out, {}, &DeviceAccountRecord::device_account_id);
    return out;
}

std::expected<std::vector<MigrationAccountHint>, VaultError>
DeviceAccountService::migration_accounts_for(const VerifiedCaller& caller) const {
    if (auto ok = policy_.verify(caller); !ok)
        return std::unexpected(ok.error());
    // Having no migration is a normal state and gives an empty list, not an error.
    if (!working_.migration)
        return std::vector<MigrationAccountHint>{};
    std::vector<MigrationAccountHint> hints = working_.migration->pending_accounts;
    sort_hints(hints);
    return hints;
}

std::expected<void, VaultError>
DeviceAccountService::select_account(std::string_view device_account_id,
                                     const VerifiedCaller& caller, std::string_view now) {
    if (auto ok = policy_.verify(caller); !ok)
        return ok;
    if (!timestamp(now))
        return std::unexpected(VaultError::invalid_record("timestamp"));
    auto found = working_.accounts.find(std::string(device_account_id));
    if (found == working_.accounts.end())
        return fail(Kind::Unauthorized);
    const DeviceAccountRecord& account = found->second;
    if (account.alignment_state == "unavailable" || account.alignment_state == "revoked") {
        return fail(Kind::Unauthorized);
    }
    // An app instance the account does not list may still select it. One that is listed must have
    // the caller's application id and be active, so a logged-out app cannot select the account
    // again.
    auto listed = std::ranges::find(account.app_instances, caller.app_instance_id,
                                    &AppInstance::app_instance_id);
    if (listed != account.app_instances.end() &&
        (listed->product_id != caller.application_id || listed->status != "active")) {
        return fail(Kind::Unauthorized);
    }
    // Walks all accounts so that both flags are set on the chosen one and cleared on the others in
    // a single pass. Setting just the chosen one would leave the earlier choice selected as well.
    for (auto& [key, record] : working_.accounts) {
        record.selected = record.default_account = key == device_account_id;
    }
    return persist("account_selected", device_account_id, caller, now);
}

// Withdraws one app instance from an account and leaves the account and its other apps in place.
// The instance, its enrollment hosts and any open deliveries and requests that involve it become
// revoked, all in one save.
std::expected<void, VaultError> DeviceAccountService::logout_app(std::string_view device_account_id,
                                                                 const VerifiedCaller& caller,
                                                                 std::string_view now) {
    if (auto ok = policy_.verify(caller); !ok)
        return ok;
    if (!timestamp(now))
        return std::unexpected(VaultError::invalid_record("timestamp"));
    auto found = working_.accounts.find(std::string(device_account_id));
    if (found == working_.accounts.end())
        return fail(Kind::AccountUnavailable);
    if (!active_app(found->second, caller))
        return fail(Kind::Unauthorized);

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
    for (auto& [key, delivery] : working_.deliveries) {
        if (delivery.device_account_id != device_account_id ||
            !open_delivery_state(delivery.state)) {
            continue;
        }
        auto request = working_.bootstrap_requests.find(delivery.local_request_id);
        // A delivery meant for another app is revoked too if the instance logging out had started
        // its request. When the request is no longer stored, the audience alone decides.
        const bool sourced_by_caller = request != working_.bootstrap_requests.end() &&
                                       request->second.source_app_instance_id == instance;
        if (delivery.audience_app_instance_id == instance || sourced_by_caller) {
            delivery.state = "revoked";
        }
    }
    // The instance may be on either side of a request, as its source or its target. Requests in a
    // final state keep it.
    for (auto& [key, request] : working_.bootstrap_requests) {
        if (request.device_account_id == device_account_id &&
            revocable_request_state(request.state) &&
            (request.source_app_instance_id == instance ||
             request.target_app_instance_id == instance)) {
            request.state = "revoked";
        }
    }
    return persist("app_logged_out", device_account_id, caller, now);
}

// Translates the physical app instance id of a caller into the logical id that is active in its
// slot. With physical id a1 and active id a2, the result is the same caller carrying a2. A caller
// without a slot is returned unchanged.
std::expected<VerifiedCaller, VaultError>
DeviceAccountService::active_logical_caller(const VerifiedCaller& caller) const {
    auto slot = working_.fresh_identity_credential_slots.find(caller.app_instance_id);
    if (slot == working_.fresh_identity_credential_slots.end())
        return caller;
    if (!slot->second.validate()) {
        return std::unexpected(
            VaultError::invalid_record("fresh identity logical credential slot"));
    }
    // The map key and the physical id inside the slot must agree, since the key is what tied the
    // slot to this caller.
    if (slot->second.physical_app_instance_id != caller.app_instance_id) {
        return fail(Kind::Unauthorized);
    }
    VerifiedCaller logical = caller;
    logical.app_instance_id = slot->second.active_app_instance_id;
    if (auto valid = logical.validate(); !valid)
        return std::unexpected(valid.error());
    return logical;
}

// Accepts one of two ids: the active one, or the pending candidate while its window is open. The
// second case lets a candidate act for presence before it is activated, which activation depends
// on, as it asks for an active binding of the candidate.
std::expected<VerifiedCaller, VaultError> DeviceAccountService::presence_logical_caller(
    const VerifiedCaller& caller, std::string_view app_instance_id, rfc3339::Instant at) const {
    auto logical = active_logical_caller(caller);
    if (!logical)
        return logical;
    if (logical->app_instance_id == app_instance_id)
        return logical;
    auto slot = working_.fresh_identity_credential_slots.find(caller.app_instance_id);
    if (slot == working_.fresh_identity_credential_slots.end() ||
        !permits_pending_candidate(slot->second, app_instance_id, at)) {
        return fail(Kind::Unauthorized);
    }
    VerifiedCaller candidate = caller;
    candidate.app_instance_id = std::string(app_instance_id);
    if (auto valid = candidate.validate(); !valid)
        return std::unexpected(valid.error());
    return candidate;
}

// Stores a binding between an actor registration and the presence key held by the local authority.
// The authority supplies the key, the request must match the caller, and the receipt must be
// signed for exactly these values. Nothing is changed until all of that has passed.
std::expected<void, VaultError> DeviceAccountService::commit_lantrove_host_presence_enrollment(
    LantroveHostPresenceEnrollmentCommitRequest request, const VerifiedCaller& presence_caller) {
    if (!presence_authority_)
        return fail(Kind::VaultUnavailable);
    auto descriptor = presence_authority_->descriptor(presence_caller);
    if (!descriptor)
        return std::unexpected(descriptor.error());
    const json::OrderedValue& enrollment = descriptor->enrollment;
    if (!enrollment.is_object() || !enrollment.contains("publicKey") ||
        !enrollment["publicKey"].is_string()) {
        return fail(Kind::Unauthorized);
    }
    // The presence key comes from the authority, not from the request, so a request cannot put its
    // own key in that place.
    const std::string presence_key = enrollment["publicKey"].get<std::string>();
    const rfc3339::Instant at = clock_now();

    const LantroveHostPresenceEnrollmentReceipt& receipt = request.receipt;
    auto verified_at = parsed_timestamp(receipt.verified_at);
    // A verification time up to 30 seconds ahead of the local clock is accepted, which allows for
    // clocks that differ a little.
    if (!verified_at || verified_at->instant > at + presence_receipt_skew)
        return fail(Kind::Unauthorized);
    // Ties the request to the calling process: its platform, application and app instance must be
    // the caller's own. The installation key must also differ from the presence key, so one key
    // cannot serve both roles.
    if (request.contract != presence_commit_contract ||
        presence_caller.application_id != main_desktop_application_id ||
        request.platform != presence_caller.platform ||
        request.application_id != main_desktop_application_id ||
        request.app_instance_id != presence_caller.app_instance_id ||
        !identifier(request.actor_realm) || !identifier(request.principal_id) ||
        !identifier(request.actor_registration_id) ||
        !presence_p256_key(request.installation_public_key) ||
        request.installation_public_key == presence_key) {
        return fail(Kind::Unauthorized);
    }
    // The digest covers the key's text as the authority returned it, not decoded key bytes. The
    // receipt must write it as "sha256:" followed by 64 lowercase hex digits.
    const auto key_digest = crypto::sha256(std::string_view(presence_key));
    if (receipt.contract_family != presence_receipt_family || receipt.contract_version != "1" ||
        !presence_enrollment_ref(receipt.enrollment_ref) ||
        receipt.provider != presence_receipt_provider ||
        receipt.assurance_class != presence_assurance_class ||
        receipt.public_key_digest != "sha256:" + encoding::hex_encode_lower(key_digest) ||
        receipt.state != "enrolled" || !receipt.session_refresh_required) {
        return fail(Kind::Unauthorized);
    }
    if (!presence_receipt_signed(receipt_trust_keys_, request))
        return fail(Kind::Unauthorized);

    // The values are assigned by position, so their order must follow the struct's declaration;
    // swapping two texts would still compile. The signer identity is taken from the caller, and
    // the presence key and both mechanisms from the authority.
    LantroveHostPresenceEnrollmentBinding binding{request.actor_realm,
                                                  request.principal_id,
                                                  request.actor_registration_id,
                                                  request.platform,
                                                  request.application_id,
                                                  request.app_instance_id,
                                                  presence_caller.signer_identity,
                                                  request.installation_public_key,
                                                  presence_key,
                                                  receipt.enrollment_ref,
                                                  receipt.assurance_class,
                                                  descriptor->custody_mechanism,
                                                  descriptor->user_presence_mechanism,
                                                  receipt.verified_at,
                                                  "active"};
    auto& bindings = working_.lantrove_host_presence_bindings;
    // A registration id holds one binding. A commit that differs from the stored one is refused
    // instead of replacing it. This check precedes the capacity check, so a repeat still succeeds
    // when the table is full.
    if (auto stored = bindings.find(request.actor_registration_id); stored != bindings.end()) {
        // A repeated commit of the same enrollment changes nothing.
        if (stored->second == binding)
            return {};
        return fail(Kind::Unauthorized);
    }
    // Revoked bindings count towards the limit of 32, because revoking changes their state and
    // keeps the entry.
    if (bindings.size() >= max_presence_bindings) {
        return std::unexpected(
            VaultError::invalid_record("lantrove host presence binding capacity"));
    }
    const std::string registration = request.actor_registration_id;
    bindings.emplace(registration, std::move(binding));
    return persist("lantrove_host_presence_enrolled", registration, presence_caller, utc_text(at));
}

// Marks a binding as revoked without erasing it, so the registration id stays taken.
std::expected<void, VaultError> DeviceAccountService::revoke_lantrove_host_presence_enrollment(
    LantroveHostPresenceEnrollmentRevocationRequest request,
    const VerifiedCaller& presence_caller) {
    if (request.contract != presence_revocation_contract ||
        presence_caller.application_id != main_desktop_application_id ||
        !identifier(request.actor_registration_id) || request.enrollment_ref.size() < 5 ||
        !request.enrollment_ref.starts_with("phpe_")) {
        return fail(Kind::Unauthorized);
    }
    auto stored = working_.lantrove_host_presence_bindings.find(request.actor_registration_id);
    if (stored == working_.lantrove_host_presence_bindings.end())
        return fail(Kind::AccountUnavailable);
    LantroveHostPresenceEnrollmentBinding& binding = stored->second;
    // The caller must match the app instance, platform and signer identity stored at enrollment
    // and must also name the right enrollment. Knowing the registration id is not enough.
    if (binding.application_id != main_desktop_application_id ||
        binding.app_instance_id != presence_caller.app_instance_id ||
        binding.platform != presence_caller.platform ||
        binding.signer_identity != presence_caller.signer_identity ||
        binding.enrollment_ref != request.enrollment_ref) {
        return fail(Kind::Unauthorized);
    }
    // A repeated revocation succeeds without a save, so it adds no audit entry and no revision.
    if (binding.state == "revoked")
        return {};
    if (binding.state != "active")
        return fail(Kind::Unauthorized);
    binding.state = "revoked";
    return persist("lantrove_host_presence_revoked", request.actor_registration_id, presence_caller,
                   utc_text(clock_now()));
}

// Decides whether an Actor receipt permits the removal of an account now. Each failure gives
// RemoteRevocationRequired, so the answer does not show which condition was missed.
std::expected<void, VaultError> DeviceAccountService::check_receipt(const ActorLifecycleReceipt& r,
                                                                    std::string_view now) const {
    const auto refused = fail(Kind::RemoteRevocationRequired);
    auto at = rfc3339::parse(now);
    if (!at)
        return refused;
    if (r.contract != lifecycle_receipt_contract || r.operation != device_account_removal ||
        !identifier(r.receipt_id) || !identifier(r.device_account_id) ||
        !identifier(r.enrollment_id) || !identifier(r.actor_runtime_id) ||
        !identifier(r.actor_trust_key_id) || r.actor_signature.size() > 512) {
        return refused;
    }
    auto issued = parsed_timestamp(r.issued_at);
    auto expires = parsed_timestamp(r.expires_at);
    if (!issued || !expires)
        return refused;
    // With the time at 12:00:00, a receipt issued at 12:00:20 is within the 30 seconds allowed
    // ahead. Expiring at 12:05:20 gives a lifetime of exactly 300 seconds and passes; 12:05:21 is
    // refused.
    if (issued->instant > at->instant + receipt_future_skew || expires->instant <= at->instant ||
        expires->instant <= issued->instant ||
        expires->instant - issued->instant > receipt_lifetime) {
        return refused;
    }
    // The signature is checked against text rebuilt from the same fields that were just tested, so
    // a value altered after signing fails here.
    if (!verify_actor_signature(actor_trust_keys_, r.actor_trust_key_id, r.actor_signature,
                                actor_lifecycle_receipt_payload(r))) {
        return refused;
    }
    return {};
}

// Removes an account on the strength of a signed receipt. The receipt proves the removal was
// approved, while the caller must separately be an active app of that account.
std::expected<void, VaultError> DeviceAccountService::remove_account(ActorLifecycleReceipt receipt,
                                                                     const VerifiedCaller& caller,
                                                                     std::string_view now) {
    if (auto ok = policy_.verify(caller); !ok)
        return ok;
    // Looked up before the receipt is checked, so a retry still succeeds after the receipt has
    // expired and the account is gone. The repeat must come from the same caller for the same
    // account and enrollment; any other use of that receipt id is refused.
    auto done = working_.lifecycle_completions.find(receipt.receipt_id);
    if (done != working_.lifecycle_completions.end()) {
        const LifecycleCompletion& c = done->second;
        if (c.operation == receipt.operation && c.device_account_id == receipt.device_account_id &&
            c.enrollment_id == receipt.enrollment_id &&
            c.caller_application_id == caller.application_id &&
            c.caller_app_instance_id == caller.app_instance_id) {
            return {};
        }
        return fail(Kind::RemoteRevocationRequired);
    }
    if (auto ok = check_receipt(receipt, now); !ok)
        return ok;
    auto found = working_.accounts.find(receipt.device_account_id);
    if (found == working_.accounts.end())
        return fail(Kind::AccountUnavailable);
    if (!active_app(found->second, caller))
        return fail(Kind::Unauthorized);
    // The receipt names one enrollment, which must belong to this account, so a receipt with an
    // unrelated enrollment cannot remove it.
    if (std::ranges::find(found->second.enrollment_hosts, receipt.enrollment_id,
                          &EnrollmentHost::enrollment_id) == found->second.enrollment_hosts.end()) {
        return fail(Kind::Unauthorized);
    }

    const std::string account_id = receipt.device_account_id;
    working_.accounts.erase(found);
    working_.account_sync_revisions.erase(account_id);
    // Deliveries and requests go with the account, whatever their state, so none is left pointing
    // to an account that no longer exists.
    std::erase_if(working_.deliveries,
                  [&](const auto& entry) { return entry.second.device_account_id == account_id; });
    std::erase_if(working_.bootstrap_requests,
                  [&](const auto& entry) { return entry.second.device_account_id == account_id; });
    // Recorded in the same save as the removal. If the two were saved apart, a failure between
    // them would leave an account removed with no record to answer a retry.
    working_.lifecycle_completions[receipt.receipt_id] = LifecycleCompletion{
        receipt.receipt_id,    receipt.operation,      account_id,      receipt.enrollment_id,
        caller.application_id, caller.app_instance_id, std::string(now)};
    return persist("device_account_removed", account_id, caller, now);
}

// Brings requests and deliveries back in line after an account has changed or gone. It edits
// working_ without saving, so the result lasts only if a persist follows.
void DeviceAccountService::reconcile_account_coordination(std::string_view device_account_id) {
    std::optional<DeviceAccountRecord> account;
    // If the account is not found, the optional stays empty, and each request and delivery of that
    // id that can still be revoked is revoked.
    if (auto found = working_.accounts.find(std::string(device_account_id));
        found != working_.accounts.end()) {
        account = found->second;
    }
    // Remembers the requests revoked in this pass, so the deliveries that came from them fall in
    // the loop below.
    std::set<std::string> revoked;
    for (auto& [key, request] : working_.bootstrap_requests) {
        if (request.device_account_id != device_account_id)
            continue;
        if (account && account_allows_request(*account, request))
            continue;
        if (revocable_request_state(request.state)) {
            request.state = "revoked";
            revoked.insert(key);
        }
    }
    for (auto& [key, delivery] : working_.deliveries) {
        if (delivery.device_account_id != device_account_id)
            continue;
        // To stay open, a delivery needs an aligned account that its grant still matches and a
        // request that was not just revoked. The next two tests can take this away but never give
        // it back.
        bool fits = account && account->alignment_state == "aligned" &&
                    grant_matches_account(delivery.actor_grant, *account) &&
                    !revoked.contains(delivery.local_request_id);
        if (fits) {
            auto audience =
                std::ranges::find(account->app_instances, delivery.audience_app_instance_id,
                                  &AppInstance::app_instance_id);
            // An audience the account does not list is accepted, as in select_account; a listed
            // one must be active.
            fits = audience == account->app_instances.end() || audience->status == "active";
        }
        if (fits) {
            auto request = working_.bootstrap_requests.find(delivery.local_request_id);
            // A request missing from the map does not count against the delivery, but one that was
            // revoked earlier does.
            fits =
                request == working_.bootstrap_requests.end() || request->second.state != "revoked";
        }
        if (!fits && open_delivery_state(delivery.state))
            delivery.state = "revoked";
    }
}

// Returns the caller's slot, or a starting value if none is stored. That value is not written to
// the vault; the first slot is stored by prepare_fresh_identity_credential_slot.
std::expected<FreshIdentityCredentialSlotRecord, VaultError>
DeviceAccountService::fresh_identity_credential_slot(const VerifiedCaller& caller,
                                                     std::string_view now) const {
    if (auto ok = policy_.verify(caller); !ok)
        return std::unexpected(ok.error());
    auto at = parsed_timestamp(now);
    if (!at)
        return std::unexpected(VaultError::invalid_record("fresh identity slot timestamp"));
    if (caller.application_id != main_desktop_application_id)
        return fail(Kind::Unauthorized);
    auto stored = working_.fresh_identity_credential_slots.find(caller.app_instance_id);
    if (stored != working_.fresh_identity_credential_slots.end()) {
        if (!stored->second.validate()) {
            return std::unexpected(
                VaultError::invalid_record("fresh identity logical credential slot"));
        }
        return stored->second;
    }
    // Without a stored slot the logical id equals the physical one, and there is no candidate,
    // expiry or closure. Active_logical_caller behaves the same way when it finds no slot.
    return FreshIdentityCredentialSlotRecord{std::string(logical_credential_slot_contract),
                                             caller.app_instance_id,
                                             caller.app_instance_id,
                                             "",
                                             "",
                                             "",
                                             utc_text(at->instant)};
}

// First step in replacing the active logical id: records a candidate with an expiry and leaves the
// active id in force.
std::expected<FreshIdentityCredentialSlotRecord, VaultError>
DeviceAccountService::prepare_fresh_identity_credential_slot(const VerifiedCaller& caller,
                                                             std::string_view expected_active,
                                                             std::string_view candidate,
                                                             std::string_view now,
                                                             std::string_view expires_at) {
    auto at = parsed_timestamp(now);
    if (!at)
        return std::unexpected(VaultError::invalid_record("fresh identity slot timestamp"));
    auto expires = parsed_timestamp(expires_at);
    if (!expires)
        return std::unexpected(VaultError::invalid_record("fresh identity slot expiry"));
    // Also verifies the caller and the application id, so those checks are not repeated below.
    auto current = fresh_identity_credential_slot(caller, now);
    if (!current)
        return current;

    // The expiry must lie after now and at most 7 days ahead. Exactly 604800 seconds is accepted
    // and one second more is refused.
    if (expires->instant <= at->instant || expires->instant - at->instant > max_candidate_window) {
        return fail(Kind::Unauthorized);
    }
    // The caller has to name the active id it believes is current, which catches a request based
    // on an outdated slot. The candidate must be new: neither the active id nor the physical one.
    if (!identifier(expected_active) || !identifier(candidate) ||
        expected_active != current->active_app_instance_id || candidate == expected_active ||
        candidate == caller.app_instance_id) {
        return fail(Kind::Unauthorized);
    }
    // A logical id may belong to one physical instance, so a candidate that is active or pending
    // in another's slot is refused.
    for (const auto& [key, slot] : working_.fresh_identity_credential_slots) {
        if (slot.physical_app_instance_id != caller.app_instance_id &&
            (slot.active_app_instance_id == candidate ||
             slot.pending_candidate_app_instance_id == candidate)) {
            return fail(Kind::Unauthorized);
        }
    }
    // The same candidate with the same expiry text is a retry and gets the existing slot. Anything
    // else is refused until the pending one is settled. The texts are compared as written, so one
    // instant with another offset does not count as the same.
    if (!current->pending_candidate_app_instance_id.empty()) {
        if (current->pending_candidate_app_instance_id == candidate &&
            current->pending_expires_at == expires_at) {
            return current;
        }
        return fail(Kind::AccountChoiceRequired);
    }
    // The limit applies to new slots; a caller that already has one can still update it when all 8
    // are taken.
    if (working_.fresh_identity_credential_slots.size() >= max_slots &&
        !working_.fresh_identity_credential_slots.contains(caller.app_instance_id)) {
        return std::unexpected(
            VaultError::invalid_record("bounded fresh identity logical credential slots"));
    }
    // The closure id starts empty even if an earlier exchange left one in the slot, so each
    // candidate needs a closure of its own.
    FreshIdentityCredentialSlotRecord slot{std::string(logical_credential_slot_contract),
                                           caller.app_instance_id,
                                           std::string(expected_active),
                                           std::string(candidate),
                                           std::string(expires_at),
                                           "",
                                           std::string(now)};
    if (!slot.validate()) {
        return std::unexpected(
            VaultError::invalid_record("fresh identity logical credential slot"));
    }
    working_.fresh_identity_credential_slots[caller.app_instance_id] = slot;
    // If the save fails, persist also takes the new slot out of memory again, so no cleanup is
    // needed here.
    if (auto saved =
            persist("fresh_identity_candidate_prepared", caller.app_instance_id, caller, now);
        !saved) {
        return std::unexpected(saved.error());
    }
    return slot;
}

// Second stage of the exchange: removes the account held under the old id, then marks the slot
// with the closure operation. Activation later asks for that mark.
std::expected<FreshIdentityCredentialSlotRecord, VaultError>
DeviceAccountService::close_fresh_identity_old_access(
    const VerifiedCaller& caller, std::string_view expected_old, std::string_view candidate,
    std::string_view closure_operation_id, ActorLifecycleReceipt receipt, std::string_view now) {
    if (auto ok = policy_.verify(caller); !ok)
        return std::unexpected(ok.error());
    if (caller.application_id != main_desktop_application_id ||
        !closure_operation_identifier(closure_operation_id) || !timestamp(now)) {
        return fail(Kind::Unauthorized);
    }
    auto stored = working_.fresh_identity_credential_slots.find(caller.app_instance_id);
    if (stored == working_.fresh_identity_credential_slots.end())
        return fail(Kind::AccountUnavailable);
    if (!stored->second.validate()) {
        return std::unexpected(
            VaultError::invalid_record("fresh identity logical credential slot"));
    }
    // Both ids must match the slot, so a closure prepared for one exchange cannot be applied to
    // another.
    if (stored->second.active_app_instance_id != expected_old ||
        stored->second.pending_candidate_app_instance_id != candidate) {
        return fail(Kind::Unauthorized);
    }
    // A repeat of the finished operation returns the slot and removes nothing more. A different
    // operation id after one has completed is refused just below.
    if (stored->second.completed_closure_operation_id == closure_operation_id)
        return stored->second;
    if (!stored->second.completed_closure_operation_id.empty())
        return fail(Kind::Unauthorized);

    // The removal is carried out under the active logical id, because remove_account looks for
    // that id among the account's apps and in completed receipts.
    auto logical = active_logical_caller(caller);
    if (!logical)
        return std::unexpected(logical.error());
    // This makes a save of its own, so the closure takes two. If the second one fails, the account
    // is already gone but the slot is unmarked; a retry with the same receipt finds the stored
    // completion, passes here and goes on to mark the slot.
    if (auto removed = remove_account(std::move(receipt), *logical, now); !removed) {
        return std::unexpected(removed.error());
    }
    // Remove_account runs persist, which can reassign working_, so the slot is looked up again
    // instead of through the earlier iterator.
    auto again = working_.fresh_identity_credential_slots.find(caller.app_instance_id);
    if (again == working_.fresh_identity_credential_slots.end())
        return fail(Kind::AccountUnavailable);
    FreshIdentityCredentialSlotRecord slot = again->second;
    slot.completed_closure_operation_id = std::string(closure_operation_id);
    slot.updated_at = std::string(now);
    if (!slot.validate()) {
        return std::unexpected(
            VaultError::invalid_record("fresh identity logical credential slot"));
    }
    again->second = slot;
    if (auto saved =
            persist("fresh_identity_old_access_closed", caller.app_instance_id, caller, now);
        !saved) {
        return std::unexpected(saved.error());
    }
    return slot;
}

// Last step of the exchange: the candidate becomes the active id. It needs the closure recorded by
// close_fresh_identity_old_access and an active presence binding for the candidate.
std::expected<FreshIdentityCredentialSlotRecord, VaultError>
DeviceAccountService::activate_fresh_identity_credential_slot(const VerifiedCaller& caller,
                                                              std::string_view expected_old,
                                                              std::string_view candidate,
                                                              std::string_view closure_operation_id,
                                                              std::string_view now) {
    if (auto ok = policy_.verify(caller); !ok)
        return std::unexpected(ok.error());
    auto at = parsed_timestamp(now);
    if (!at)
        return std::unexpected(VaultError::invalid_record("fresh identity slot timestamp"));
    if (caller.application_id != main_desktop_application_id ||
        !closure_operation_identifier(closure_operation_id)) {
        return fail(Kind::Unauthorized);
    }
    auto stored = working_.fresh_identity_credential_slots.find(caller.app_instance_id);
    if (stored == working_.fresh_identity_credential_slots.end())
        return fail(Kind::AccountUnavailable);
    const FreshIdentityCredentialSlotRecord current = stored->second;
    if (!current.validate()) {
        return std::unexpected(
            VaultError::invalid_record("fresh identity logical credential slot"));
    }
    // Recognises an exchange that is already complete. It has to come before the expiry is parsed,
    // since activation clears that text and a retry would otherwise fail.
    if (current.active_app_instance_id == candidate &&
        current.pending_candidate_app_instance_id.empty() &&
        current.completed_closure_operation_id == closure_operation_id) {
        return current;
    }
    auto expires = rfc3339::parse(current.pending_expires_at);
    if (!expires)
        return std::unexpected(VaultError::invalid_record("fresh identity slot expiry"));
    // The closure id must equal the one stored in the slot, so activation cannot overtake the
    // closure. The candidate's window must still be open as well; its expiry instant counts as
    // closed.
    if (current.active_app_instance_id != expected_old ||
        current.pending_candidate_app_instance_id != candidate ||
        current.completed_closure_operation_id != closure_operation_id ||
        !(at->instant < expires->instant) ||
        !active_binding_present(working_.lantrove_host_presence_bindings, caller.application_id,
                                candidate, caller.signer_identity)) {
        return fail(Kind::Unauthorized);
    }
    // The change is made on a copy and validated before working_ is touched, so a refused slot
    // leaves nothing to undo. The closure id is kept, as the check for repeated calls above relies
    // on it.
    FreshIdentityCredentialSlotRecord slot = current;
    slot.active_app_instance_id = std::string(candidate);
    slot.pending_candidate_app_instance_id.clear();
    slot.pending_expires_at.clear();
    slot.updated_at = std::string(now);
    if (!slot.validate()) {
        return std::unexpected(
            VaultError::invalid_record("fresh identity logical credential slot"));
    }
    // The old id's presence bindings are removed in the same save that activates the candidate. If
    // that save fails, persist restores the bindings and the slot together.
    remove_bindings_of_instance(working_.lantrove_host_presence_bindings, expected_old);
    working_.fresh_identity_credential_slots[caller.app_instance_id] = slot;
    if (auto saved =
            persist("fresh_identity_candidate_activated", caller.app_instance_id, caller, now);
        !saved) {
        return std::unexpected(saved.error());
    }
    return slot;
}

} // namespace corvanthel::account_service
