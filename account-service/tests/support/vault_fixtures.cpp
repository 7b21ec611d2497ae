/*
 * Builds records whose ids, instances and revisions agree with each other, so that a test can
 * start from a consistent snapshot and spoil one thing. Most ids are derived from the one passed
 * in, and populated_snapshot() joins the single records into maps keyed by those same ids.
 * add_migration() then layers migration state over a snapshot in place. Several records are filled
 * by position with neighbouring strings, so a swapped pair would still compile.
 */
#include "vault_fixtures.hpp"

namespace corvanthel::account_service::testing {

// The enrollment host names the same instance as the app entry, so a caller's own `instance`
// reaches both. For "da-1" the derived ids are "reg-da-1" and "enr-da-1".
DeviceAccountRecord account(const std::string& id, const std::string& instance) {
    DeviceAccountRecord r;
    r.contract = std::string(registry_record_contract);
    r.device_account_id = id;
    r.actor_registration_id = "reg-" + id;
    r.actor_account_space_id = "as_space";
    r.actor_account_space_revision = 7;
    r.actor_endpoint_id = "endpoint-1";
    r.display = {"Account " + id, ""};
    r.device_family_id = "family-1";
    r.app_instances = {{instance, desktop_app, "active", "2026-01-01T00:00:00Z"}};
    r.enrollment_hosts = {{"enr-" + id, instance, "active", "2026-01-01T00:00:00Z"}};
    r.alignment_state = "aligned";
    r.updated_at = "2026-01-01T00:00:00Z";
    return r;
}

// The source instance is fixed at "inst-src", the default of account(). An account made with
// another instance will not match this request.
LocalBootstrapRequest request(const std::string& id, const std::string& account_id) {
    return {std::string(local_bootstrap_request_contract),
            id,
            account_id,
            "enr-" + account_id,
            "inst-src",
            "palavorin",
            "macos",
            sibling_app,
            "inst-target",
            "TEAM.signer",
            "p256:x963:" + std::string(22, 'k'),
            std::string(64, 'a'),
            {"evm"},
            "issued",
            "2026-01-01T10:00:00Z",
            "2026-01-01T10:05:00Z"};
}

// The account and audience are copied from the request, so change the request before calling this.
// The times repeat the request's window by hand, and a test that moves one has to move the other.
BootstrapDelivery delivery(const std::string& grant_id, const LocalBootstrapRequest& r) {
    BootstrapDelivery d;
    d.local_request_id = r.request_id;
    d.grant_id = grant_id;
    d.device_account_id = r.device_account_id;
    d.audience_application_id = r.target_application_id;
    d.audience_app_instance_id = r.target_app_instance_id;
    d.audience_signer_identity = r.target_signer_identity;
    d.actor_grant_ref = "actor:device-account-bootstrap:" + grant_id;
    // Space and revision repeat the values in account(); keep "as_space" and 7 the same in both
    // places.
    d.actor_grant = {{"accountSpaceId", "as_space"}, {"accountSpaceRevision", 7}};
    d.issued_at = "2026-01-01T10:00:00Z";
    d.expires_at = "2026-01-01T10:05:00Z";
    d.state = "issued";
    return d;
}

VaultSnapshot populated_snapshot() {
    VaultSnapshot s;
    s.schema_version = vault_schema_version;
    s.revision = 3;
    s.accounts.emplace("da-1", account("da-1"));
    auto r = request("req-1", "da-1");
    s.deliveries.emplace("grant-1", delivery("grant-1", r));
    s.bootstrap_requests.emplace("req-1", r);
    // The entries are numbered 1 and 3: rising, with a gap, and not above the snapshot's revision
    // of 3.
    s.audit = {{1, "account_selected", "dav_x", desktop_app, "2026-01-01T00:00:00Z"},
               {3, "app_logged_out", "dav_y", desktop_app, "2026-01-01T00:00:01Z"}};
    s.account_sync_revisions.emplace("da-1", 2);
    // Names "da-0", which is not among the accounts, as fits a removal that has already completed.
    s.lifecycle_completions.emplace(
        "rcpt-0", LifecycleCompletion{"rcpt-0", "device_account_removal", "da-0", "enr-0",
                                      desktop_app, "inst-src", "2026-01-01T00:00:00Z"});
    s.fresh_identity_credential_slots.emplace(
        "phys-1",
        FreshIdentityCredentialSlotRecord{std::string(logical_credential_slot_contract), "phys-1",
                                          "phys-1", "", "", "", "2026-01-01T00:00:00Z"});
    return s;
}

// The numbers 2 and 5 and the fingerprint go into both the lineage and the journal, so the two
// agree. The pending ids are not added to the snapshot's accounts, and an empty list gives a
// journal with nothing pending. A second call replaces the first one's state.
void add_migration(VaultSnapshot& s, const std::vector<std::string>& pending_ids) {
    const std::string fingerprint(64, 'f');
    s.legacy_lineage = LegacyLineage{std::string(legacy_lineage_contract), 2, 5, fingerprint};
    MigrationJournal journal{std::string(migration_journal_contract),
                             2,
                             5,
                             fingerprint,
                             std::string(migration_state),
                             {}};
    for (const std::string& id : pending_ids) {
        journal.pending_accounts.push_back(
            {id, {"Legacy " + id, ""}, false, "2025-12-01T00:00:00Z"});
    }
    s.migration = journal;
}

} // namespace corvanthel::account_service::testing

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

namespace corvanthel::account_service::testing {

// The seed fills the last of 32 bytes and the rest stay zero. Use 1 to 255: seed 0 would make a
// zero scalar, which is not a valid P-256 private key. The same seed gives the same text each
// time.
std::string p256_key_text(std::uint8_t seed) {
    std::vector<std::uint8_t> scalar(32, 0);
    scalar[31] = seed;
    auto key = crypto::p256_private_key_from_scalar(scalar);
    auto pub = crypto::p256_public_key(*key);
    return "p256:x963:" + encoding::base64_encode(*pub);
}

// Seeds 1 and 2 give two different keys that stay the same between runs. The instance and signer
// come from the caller and have to match the account and application under test.
LantroveHostPresenceEnrollmentBinding binding(const std::string& registration,
                                              const std::string& app_instance,
                                              const std::string& signer) {
    return {"realm-1",
            "principal-1",
            registration,
            "macos",
            desktop_app,
            app_instance,
            signer,
            p256_key_text(1),
            p256_key_text(2),
            "phpe_" + std::string(48, 'a'),
            "desktop_account_service_local_user_presence",
            "macos_keychain_access_control_p256",
            "macos_local_authentication_per_use",
            "2026-01-01T00:00:00Z",
            "active"};
}

} // namespace corvanthel::account_service::testing
