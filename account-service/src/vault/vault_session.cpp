/*
 * Holds an open vault under its process lock and saves changes to it as all-or-nothing steps.
 * Opening takes the lock, loads the snapshot and moves both into the session. Changes are made in
 * working_, while committed_ keeps the last saved snapshot; persist compacts old history, adds an
 * audit event and saves, and on failure copies committed_ back over working_. Times are rendered
 * with a +00:00 offset.
 */
#include "corvanthel/account_service/vault/vault_session.hpp"

#include "corvanthel/account_service/values/service_values.hpp"
#include "corvanthel/account_service/vault/legacy_migration.hpp"
#include "corvanthel/account_service/vault/vault_store.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace corvanthel::account_service {

namespace {

constexpr std::size_t max_completions = 256;
constexpr std::size_t max_bootstrap_entries = 256;

} // namespace

// Uses the shortest of 0, 3, 6 or 9 fraction digits that loses nothing: 250000000 ns gives .250,
// 250001000 gives .250001, and 1500 needs all nine, .000001500. A whole second gets no fraction.
std::string service_time_text(rfc3339::Instant instant) {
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
    text.pop_back(); // the "Z"
    return text + "+00:00";
}

// working_ copies the snapshot before committed_ takes over the pointer. Members are initialised
// in the order the class declares them, so working_ has to stay declared ahead of committed_.
VaultSession::VaultSession(EncryptedVaultFile vault,
                           std::unique_ptr<VaultCredentialStore> key_store,
                           SharedVaultSnapshot snapshot, VaultProcessLock lock)
    : vault_(std::move(vault)), key_store_(std::move(key_store)), working_(*snapshot),
      committed_(std::move(snapshot)), lock_(std::move(lock)) {}

std::expected<VaultSession, VaultError>
VaultSession::open(EncryptedVaultFile vault, std::unique_ptr<VaultCredentialStore> key_store) {
    auto lock = VaultProcessLock::acquire(vault.vault_path());
    if (!lock) {
        return std::unexpected(lock.error());
    }
    if (!key_store) {
        return std::unexpected(VaultError(VaultError::Kind::CredentialUnavailable));
    }
    auto snapshot = load_shared(vault, *key_store, legacy_v2_migration());
    if (!snapshot) {
        return std::unexpected(snapshot.error());
    }
    return VaultSession(std::move(vault), std::move(key_store), std::move(*snapshot),
                        std::move(*lock));
}

std::expected<void, VaultError> VaultSession::persist(std::string_view event,
                                                      std::string_view account_ref,
                                                      const VerifiedCaller& caller,
                                                      std::string_view now) {
    auto attempt = [&]() -> std::expected<void, VaultError> {
        if (!timestamp(now)) {
            return std::unexpected(VaultError::invalid_record("audit timestamp"));
        }
        if (auto compacted = compact_history(now); !compacted) {
            return compacted;
        }
        if (working_.revision != std::numeric_limits<std::uint64_t>::max()) {
            ++working_.revision;
        }
        working_.audit.push_back({working_.revision, std::string(event),
                                  stable_audit_ref(account_ref), caller.application_id,
                                  std::string(now)});
        if (working_.audit.size() > max_audit_events) {
            working_.audit.erase(working_.audit.begin(),
                                 working_.audit.end() -
                                     static_cast<std::ptrdiff_t>(max_audit_events));
        }
        // The one copy a change costs: the saved snapshot is the committed one and
        // the vault's record of its file alike.
        auto saved = share_snapshot(working_);
        if (auto done = save(vault_, saved, *key_store_); !done) {
            return done;
        }
        // committed_ moves on only after the save has succeeded; until then it is what the
        // rollback below copies from.
        committed_ = std::move(saved);
        return {};
    };
    // A failure undoes everything changed in working_ since the last save, including edits made
    // before this call, not just the audit event and the compaction.
    if (auto done = attempt(); !done) {
        working_ = *committed_;
        return done;
    }
    return {};
}

std::expected<void, VaultError> VaultSession::compact_history(std::string_view now) {
    auto at = service_time(now);
    if (!at) {
        return std::unexpected(VaultError::invalid_record("history timestamp"));
    }
    auto lapsed = [&](const std::string& expires_at) {
        auto expires = service_time(expires_at);
        // An expiry that can't be read counts as lapsed, and so does one equal to now: at 12:00:00
        // an entry expiring at 12:00:00 goes, one expiring at 12:00:01 stays.
        return !expires || expires->instant <= at->instant;
    };
    std::set<std::string> lapsed_requests;
    for (const auto& [key, request] : working_.bootstrap_requests) {
        if (lapsed(request.expires_at)) {
            lapsed_requests.insert(key);
        }
    }
    std::erase_if(working_.bootstrap_requests,
                  [&](const auto& entry) { return lapsed_requests.contains(entry.first); });
    // A delivery goes with its lapsed request even if its own expiry is still ahead, which is why
    // the lapsed keys are kept in a set after the requests themselves are erased.
    std::erase_if(working_.deliveries, [&](const auto& entry) {
        return lapsed_requests.contains(entry.second.local_request_id) ||
               lapsed(entry.second.expires_at);
    });
    if (working_.lifecycle_completions.size() > max_completions) {
        std::vector<std::pair<std::string, std::string>> order;
        for (const auto& [key, completion] : working_.lifecycle_completions) {
            order.emplace_back(completion.completed_at, completion.receipt_id);
        }
        std::ranges::sort(order);
        // The order is oldest first by completed_at text, with receipt_id breaking ties: 258
        // completions give a surplus of 2, and the first two go. The erase looks entries up by
        // receipt_id, so it needs them to be keyed by it.
        const std::size_t surplus = order.size() - max_completions;
        for (std::size_t i = 0; i < surplus; ++i) {
            working_.lifecycle_completions.erase(order[i].second);
        }
    }
    // Entries that haven't lapsed aren't dropped to make room: 256 of either kind pass, 257 fail
    // the change, and persist then rolls it back.
    if (working_.bootstrap_requests.size() > max_bootstrap_entries ||
        working_.deliveries.size() > max_bootstrap_entries) {
        return std::unexpected(VaultError::invalid_record("bounded bootstrap history"));
    }
    return {};
}

} // namespace corvanthel::account_service
