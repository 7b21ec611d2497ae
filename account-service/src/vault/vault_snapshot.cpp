/*
 * Turns a vault snapshot into JSON text and back, and decides whether its records agree well
 * enough to be stored or used. Reading goes through a table of named fields, either from a parsed
 * tree or straight from text, while writing streams the members by hand, so a new member has to be
 * added in both places under the same name. The readers check no relations between records; a
 * snapshot they return still has to pass one of the validators. Those validators share one body,
 * run with or without measuring each account's text, and a failed quick run is followed by the
 * full one so that callers see its error.
 */
#include "corvanthel/account_service/vault/vault_snapshot.hpp"

#include "corvanthel/account_service/values/service_values.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace corvanthel::account_service {

namespace {

const json::Record<AuditEvent>& audit_schema() {
    // Built once, on first use, and shared by the tree reader, the pull reader and both writers of
    // an audit event, so the names cannot drift apart between reading and writing.
    static const auto schema = json::Record<AuditEvent>("AuditEvent")
                                   .field("sequence", &AuditEvent::sequence)
                                   .field("event", &AuditEvent::event)
                                   .field("accountRef", &AuditEvent::account_ref)
                                   .field("callerApplicationId", &AuditEvent::caller_application_id)
                                   .field("occurredAt", &AuditEvent::occurred_at);
    return schema;
}

using S = VaultSnapshot;
const json::Record<S>& snapshot_schema() {
    // The names must match the keys in write_text below, which does not use this table. That
    // function leaves out migration and legacyLineage when they are unset, so text without them
    // has to read back as well.
    static const auto schema =
        json::Record<S>("VaultSnapshot")
            .field("schemaVersion", &S::schema_version)
            .field("revision", &S::revision)
            .field("accounts", &S::accounts)
            .field("deliveries", &S::deliveries)
            .field_or_default("bootstrapRequests", &S::bootstrap_requests)
            .field("audit", &S::audit)
            .field_or_default("accountSyncRevisions", &S::account_sync_revisions)
            .field_or_default("lifecycleCompletions", &S::lifecycle_completions)
            .field_or_default("lantroveHostPresenceBindings", &S::lantrove_host_presence_bindings)
            .field_or_default("freshIdentityCredentialSlots", &S::fresh_identity_credential_slots)
            .field_or_default("migration", &S::migration)
            .field_or_default("legacyLineage", &S::legacy_lineage);
    return schema;
}

// Members in declaration order, written straight out: building a tree first
// cost more than the rest of a save together. `accounts_fit` learns whether
// each account's text kept within its bound.
void write_text(json::TextWriter& w, const VaultSnapshot& s, bool& accounts_fit) {
    using json::write_text;
    w.begin_object();
    w.key("schemaVersion");
    write_text(w, s.schema_version);
    w.key("revision");
    write_text(w, s.revision);
    w.key("accounts");
    w.begin_object();
    for (const auto& [key, account] : s.accounts) {
        w.key(key);
        // Taken after the key is written, so the length of a map key does not count against the
        // account. If the size goes from 1000 to 1500, the account took 500 bytes.
        const std::size_t before = w.size();
        write_text(w, account);
        // One account over the bound turns the flag false for good, but the loop goes on and the
        // text is still completed. The caller has to look at the flag, as nothing here reports an
        // error.
        accounts_fit = accounts_fit && w.size() - before <= max_account_text_bytes;
    }
    w.end_object();
    w.key("deliveries");
    write_text(w, s.deliveries);
    w.key("bootstrapRequests");
    write_text(w, s.bootstrap_requests);
    w.key("audit");
    write_text(w, s.audit);
    w.key("accountSyncRevisions");
    write_text(w, s.account_sync_revisions);
    w.key("lifecycleCompletions");
    write_text(w, s.lifecycle_completions);
    w.key("lantroveHostPresenceBindings");
    write_text(w, s.lantrove_host_presence_bindings);
    w.key("freshIdentityCredentialSlots");
    write_text(w, s.fresh_identity_credential_slots);
    // An unset optional is left out altogether, not written as null.
    if (s.migration) {
        w.key("migration");
        write_text(w, *s.migration);
    }
    if (s.legacy_lineage) {
        w.key("legacyLineage");
        write_text(w, *s.legacy_lineage);
    }
    w.end_object();
}

std::expected<void, VaultError> check_bounds(const VaultSnapshot& s) {
    // The limits are inclusive: 32 accounts pass and 33 do not. This check comes first in
    // check_snapshot, so the loops and lookups after it run over collections of limited size.
    if (s.accounts.size() > 32 || s.deliveries.size() > 256 || s.bootstrap_requests.size() > 256 ||
        s.lifecycle_completions.size() > 256 || s.audit.size() > 512 ||
        s.account_sync_revisions.size() > 32 || s.lantrove_host_presence_bindings.size() > 32 ||
        s.fresh_identity_credential_slots.size() > 8) {
        return std::unexpected(VaultError::invalid_record("bounded vault snapshot"));
    }
    return {};
}

std::expected<void, VaultError> check_slots(const VaultSnapshot& s) {
    // The map key must repeat the slot's physical instance id. An empty pending candidate is
    // accepted as it is, while a non-empty one must be a well-formed identifier. The slot's own
    // validate runs last, once the ids have passed.
    for (const auto& [key, slot] : s.fresh_identity_credential_slots) {
        if (!identifier(key) || key != slot.physical_app_instance_id ||
            !identifier(slot.active_app_instance_id) ||
            (!slot.pending_candidate_app_instance_id.empty() &&
             !identifier(slot.pending_candidate_app_instance_id)) ||
            !slot.validate()) {
            return std::unexpected(
                VaultError::invalid_record("fresh identity logical credential slot"));
        }
    }
    return {};
}

// With measure_text false the size of an account's text goes unchecked here. checked_snapshot_text
// makes up for that by measuring while it writes.
std::expected<void, VaultError> check_accounts(const VaultSnapshot& s, bool measure_text) {
    std::size_t selected = 0;
    std::size_t defaults = 0;
    for (const auto& [key, account] : s.accounts) {
        if (auto r = measure_text ? validate(account) : validate_except_text_size(account); !r) {
            return r;
        }
        if (key != account.device_account_id) {
            return std::unexpected(VaultError::invalid_record("account map key"));
        }
        selected += account.selected ? 1 : 0;
        defaults += account.default_account ? 1 : 0;
    }
    // Judged only after the loop, so a malformed account is reported before an ambiguous choice.
    // No selected or default account at all is fine. If A is both selected and default and B is
    // default too, the counts are 1 and 2, and the snapshot is refused with an error kind of its
    // own.
    if (selected > 1 || defaults > 1) {
        return std::unexpected(VaultError(VaultError::Kind::AccountChoiceRequired));
    }
    return {};
}

std::expected<void, VaultError> check_deliveries(const VaultSnapshot& s) {
    for (const auto& [key, delivery] : s.deliveries) {
        if (auto r = validate(delivery); !r) {
            return r;
        }
        const auto bad = std::unexpected(VaultError::invalid_record("bootstrap delivery"));
        // A delivery has to lead to both a request and an account in this same snapshot. Both
        // lookups are tested before either iterator is followed.
        auto request = s.bootstrap_requests.find(delivery.local_request_id);
        auto account = s.accounts.find(delivery.device_account_id);
        if (request == s.bootstrap_requests.end() || account == s.accounts.end()) {
            return bad;
        }
        const LocalBootstrapRequest& r = request->second;
        // The delivery repeats fields of its request, and each copy must agree, so a delivery
        // cannot be paired with a request for another account, application, instance or signer.
        if (key != delivery.grant_id || r.device_account_id != delivery.device_account_id ||
            r.target_application_id != delivery.audience_application_id ||
            r.target_app_instance_id != delivery.audience_app_instance_id ||
            r.target_signer_identity != delivery.audience_signer_identity) {
            return bad;
        }
        // Only an issued or delivered grant must still fit the account as it stands now. If the
        // grant carries space revision 4 and the account has moved to 5, the snapshot is refused
        // in these two states, but a delivery in another state is not held to it.
        if ((delivery.state == "issued" || delivery.state == "delivered") &&
            (!account_allows_request(account->second, r) ||
             !grant_matches_account(delivery.actor_grant, account->second))) {
            return bad;
        }
    }
    return {};
}

std::expected<void, VaultError> check_requests(const VaultSnapshot& s) {
    for (const auto& [key, request] : s.bootstrap_requests) {
        if (auto r = validate(request); !r) {
            return r;
        }
        // A request may exist without a delivery, but not without its account. Removing an account
        // therefore means removing its requests in the same change, or the snapshot no longer
        // validates.
        if (key != request.request_id || !s.accounts.contains(request.device_account_id)) {
            return std::unexpected(VaultError::invalid_record("bootstrap request map key"));
        }
    }
    return {};
}

std::expected<void, VaultError> check_audit(const VaultSnapshot& s) {
    // Starting from 0 makes 0 an invalid sequence, and the strict comparison rules out duplicates
    // and reordering. Gaps are allowed. With revision 7, the sequences 3, 5, 7 pass, while 3, 3
    // and 3, 8 fail.
    std::uint64_t previous = 0;
    for (const AuditEvent& e : s.audit) {
        if (e.sequence <= previous || e.sequence > s.revision || !identifier(e.event) ||
            !identifier(e.account_ref) || !identifier(e.caller_application_id) ||
            !timestamp(e.occurred_at)) {
            return std::unexpected(VaultError::invalid_record("bounded audit history"));
        }
        previous = e.sequence;
    }
    return {};
}

} // namespace

// Tells whether a grant names the account's current space and its exact revision. A missing member
// or one of the wrong type gives false, not an error, and the type of the space id is tested
// before its string is taken.
bool grant_matches_account(const json::Value& grant, const DeviceAccountRecord& account) {
    const json::Value* space = json::member(grant, "accountSpaceId");
    const json::Value* revision = json::member(grant, "accountSpaceRevision");
    if (!space || !space->is_string() ||
        space->get_ref<const std::string&>() != account.actor_account_space_id || !revision) {
        return false;
    }
    // A value built in memory may hold a non-negative integer as signed.
    if (revision->is_number_unsigned()) {
        return revision->get<std::uint64_t>() == account.actor_account_space_revision;
    }
    // The sign is tested before the cast, since -1 would otherwise turn into the largest 64-bit
    // value. A fractional number is no match, even when its value is whole.
    return revision->is_number_integer() && revision->get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(revision->get<std::int64_t>()) ==
               account.actor_account_space_revision;
}

json::DecodeResult decode_json(const json::Value& value, AuditEvent& out) {
    return audit_schema().read_into(value, out);
}

bool pull_json(json::PullReader& r, AuditEvent& out) {
    return audit_schema().pull_into(r, out);
}

json::OrderedValue encode_json(const AuditEvent& event) {
    return audit_schema().write(event);
}

std::expected<VaultSnapshot, json::JsonError> read_snapshot(const json::Value& value) {
    return snapshot_schema().read(value);
}

// An empty result gives no reason and is no verdict on the text: read_plaintext then parses the
// same text as a tree and takes its answer from read_snapshot.
std::optional<VaultSnapshot> pull_snapshot(std::string_view text) {
    return snapshot_schema().pull_text(text);
}

void write_text(json::TextWriter& w, const AuditEvent& event) {
    audit_schema().write_to(w, event);
}

namespace {

std::expected<crypto::SecureBuffer, VaultError> snapshot_text(const VaultSnapshot& snapshot,
                                                              bool& accounts_fit) {
    // Room for the last text written and a little more: a vault changes little
    // between saves, and growing the buffer step by step copies and wipes it each time.
    static std::atomic<std::size_t> last_size{0};
    crypto::SecureBuffer out;
    // Relaxed order is enough because the number is only a size hint and no other data is
    // published through it. A stale value costs at most a poor reservation. After a text of 80000
    // bytes the next call reserves 80000 + 10000 + 4096 = 94096, and the first call reserves 4096.
    const std::size_t expected = last_size.load(std::memory_order_relaxed);
    out.reserve(expected + expected / 8 + 4096);
    // The writer appends to out through a reference, so out is declared first and outlives it.
    json::TextWriter writer([&out](std::string_view chunk) { out.append(chunk); });
    write_text(writer, snapshot, accounts_fit);
    if (auto done = writer.finish(); !done) {
        return std::unexpected(VaultError::serialization(done.error().message));
    }
    // Reached only when the writer finished without error, so a failed attempt does not disturb
    // the hint.
    last_size.store(out.size(), std::memory_order_relaxed);
    return out;
}

std::expected<void, VaultError> check_snapshot(const VaultSnapshot& s, bool measure_accounts);

} // namespace

// Runs no checks and drops the result of the account measurement, so it will write a snapshot that
// validate_snapshot refuses. Use checked_snapshot_text when the text is going to be stored.
std::expected<crypto::SecureBuffer, VaultError> write_snapshot(const VaultSnapshot& snapshot) {
    bool accounts_fit = true;
    return snapshot_text(snapshot, accounts_fit);
}

std::expected<void, VaultError> validate_snapshot(const VaultSnapshot& s) {
    return check_snapshot(s, true);
}

std::expected<void, VaultError> validate_pulled_snapshot(const VaultSnapshot& s) {
    // Any failure is asked of the full checks, so the error is theirs.
    if (auto checked = check_snapshot(s, false); !checked) {
        return validate_snapshot(s);
    }
    return {};
}

std::expected<crypto::SecureBuffer, VaultError>
checked_snapshot_text(const VaultSnapshot& snapshot) {
    // Each account's text is measured as it is written rather than once more
    // beforehand. Whenever anything fails, the full checks run in their order,
    // so the error is the one validate_snapshot gives.
    if (auto checked = check_snapshot(snapshot, false); !checked) {
        if (auto full = validate_snapshot(snapshot); !full) {
            return std::unexpected(full.error());
        }
        // Reached when the quick checks refuse what the full ones accept. The quick error is
        // returned then, so no text comes out of a snapshot that failed either run.
        return std::unexpected(checked.error());
    }
    bool accounts_fit = true;
    auto text = snapshot_text(snapshot, accounts_fit);
    // An account over its bound is not refused by the flag itself, which only calls for the full
    // checks; the refusal is theirs. If writing failed and they pass, the writer's own error is
    // returned through text.
    if (!text || !accounts_fit) {
        if (auto full = validate_snapshot(snapshot); !full) {
            return std::unexpected(full.error());
        }
    }
    return text;
}

namespace {

// The first failure ends the run, so the order of these steps decides which error a snapshot with
// several faults reports. Moving a step changes that error.
std::expected<void, VaultError> check_snapshot(const VaultSnapshot& s, bool measure_accounts) {
    if (auto r = check_bounds(s); !r) {
        return r;
    }
    for (const auto& [key, binding] : s.lantrove_host_presence_bindings) {
        if (auto r = validate_binding(key, binding); !r) {
            return r;
        }
    }
    if (auto r = check_slots(s); !r) {
        return r;
    }
    if (auto r = check_accounts(s, measure_accounts); !r) {
        return r;
    }
    if (auto r = check_deliveries(s); !r) {
        return r;
    }
    if (auto r = check_requests(s); !r) {
        return r;
    }
    // An account needs no sync revision, but an entry must belong to a known account and start at
    // 1, so 0 is refused.
    for (const auto& [key, revision] : s.account_sync_revisions) {
        if (revision < 1 || !s.accounts.contains(key)) {
            return std::unexpected(VaultError::invalid_record("Actor sync revision"));
        }
    }
    for (const auto& [key, completion] : s.lifecycle_completions) {
        if (!completion_entry_is_valid(key, completion)) {
            return std::unexpected(VaultError::invalid_record("lifecycle completion"));
        }
    }
    if (auto r = check_audit(s); !r) {
        return r;
    }
    // Only a migration journal is checked against the account keys: without one
    // they are not copied.
    std::vector<std::string> registry_ids;
    if (s.migration) {
        registry_ids.reserve(s.accounts.size());
        for (const auto& [key, account] : s.accounts) {
            registry_ids.push_back(key);
        }
    }
    // Called even without a migration, because the legacy lineage is passed along too. The id list
    // is then empty, which says nothing about how many accounts there are.
    return validate_migration_records(s.migration, s.legacy_lineage, registry_ids);
}

} // namespace

// Decides whether an aligned account still backs a request. The source instance must be active,
// and so must an enrollment host that carries both the request's enrollment id and that same
// source instance; a host of another instance does not count.
bool account_allows_request(const DeviceAccountRecord& account,
                            const LocalBootstrapRequest& request) {
    if (account.alignment_state != "aligned") {
        return false;
    }
    const bool source_active =
        std::ranges::any_of(account.app_instances, [&](const AppInstance& a) {
            return a.app_instance_id == request.source_app_instance_id && a.status == "active";
        });
    const bool host_active =
        std::ranges::any_of(account.enrollment_hosts, [&](const EnrollmentHost& h) {
            return h.enrollment_id == request.enrollment_id &&
                   h.app_instance_id == request.source_app_instance_id && h.state == "active";
        });
    if (!source_active || !host_active) {
        return false;
    }
    auto target = std::ranges::find(account.app_instances, request.target_app_instance_id,
                                    &AppInstance::app_instance_id);
    // A target the account does not know yet is allowed. A known one must be active and of the
    // requested application, and only the first entry with that id is looked at.
    return target == account.app_instances.end() ||
           (target->status == "active" && target->product_id == request.target_application_id);
}

} // namespace corvanthel::account_service
