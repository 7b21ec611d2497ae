/*
 * Prepares vault, backup and legacy files in many conditions and checks what diagnosis reports and
 * what repair does with them. The case tables start from an empty folder and a new keychain, store
 * the current key, let the case arrange its files and then run the operation. Diagnosis must leave
 * the files byte for byte as they were, and so must a repair that fails. A successful repair takes
 * the backup, marks what has to be reconciled, saves it as the vault and then loads it, and that
 * load can itself bring in a changed legacy file. Both operations take the process lock first.
 */
#include "corvanthel/account_service/vault/vault_maintenance.hpp"

#include "corvanthel/account_service/vault/vault_files_on_disk.hpp"

#include "corvanthel/account_service/values/service_values.hpp"
#include "corvanthel/account_service/vault/legacy_migration.hpp"
#include "corvanthel/account_service/vault/vault_store.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "legacy_fixtures.hpp"
#include "vault_fixtures.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <variant>

namespace corvanthel::account_service {
namespace {

using namespace testing;
using Kind = VaultError::Kind;
using D = VaultDiagnosis;
namespace fs = std::filesystem;

// Public members: the case tables prepare states through the fixture.
class VaultMaintenanceTest : public ::testing::Test {
  public:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("vault-maintenance-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        reset();
    }
    void TearDown() override { fs::remove_all(root_); }

    // Called for each case as well as for each test, so neither files nor keys pass from one case
    // to the next.
    void reset() {
        fs::remove_all(root_);
        vault_ = root_ / "state" / "device-account-vault-v3.enc";
        legacy_ = root_ / "state" / "device-account-vault-v2.enc";
        fs::create_directories(vault_.parent_path());
        // Created folders follow the umask, and saves refuse a folder that others can write to, so
        // the modes are set here.
        fs::permissions(root_, fs::perms::owner_all);
        fs::permissions(vault_.parent_path(), fs::perms::owner_all);
        keychain_ = platform::make_memory_keychain();
        store_.emplace(*credential_store(keychain_));
    }

    // Writes to the keychain directly, because the store refuses to replace a key; the account
    // name decides whether it is the current or the legacy one.
    void put_key(std::string_view account, crypto::Bytes key) {
        ASSERT_TRUE(keychain_->set(vault_keychain_service, account, encode_vault_key(key)));
    }
    void save_vault(const VaultSnapshot& snapshot) {
        ASSERT_TRUE(save(EncryptedVaultFile(vault_), snapshot, *store_));
    }
    // Two saves, so that the backup holds `backup` and the vault `current`.
    void save_with_backup(const VaultSnapshot& backup, const VaultSnapshot& current) {
        save_vault(backup);
        save_vault(current);
    }
    // Flips the lowest bit of the last byte, so the file keeps its size but no longer opens. A
    // second call would flip the bit back and mend the file.
    void damage_vault() {
        std::string bytes = read_file(vault_);
        bytes[bytes.size() - 1] ^= 0x01;
        write_file(vault_, bytes);
    }
    // Always sealed with `legacy_key_`, whatever the keychain holds. A case chooses whether the
    // file can be opened by the key it stores under the legacy account.
    void write_legacy(const json::Value& snapshot) {
        write_file(legacy_, seal_legacy(legacy_key_, *json::write_compact(snapshot)));
    }
    // A vault migrated from the legacy file now at the legacy path.
    void migrate_now() { ASSERT_TRUE(load(file(), *store_, legacy_v2_migration())); }
    // The operations under test get both paths, while the helpers above save through the vault
    // path alone and so never touch the legacy file.
    EncryptedVaultFile file() const {
        return EncryptedVaultFile(vault_).with_legacy_v2_path(legacy_);
    }
    fs::path backup() const { return vault_.string() + ".backup"; }

    // Every file under the state folder with its bytes.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::directory_iterator(vault_.parent_path())) {
            // The operations take the process lock, which may leave its file behind; that must not
            // count as a change.
            if (entry.path().extension() != ".lock") {
                out[entry.path().filename().string()] = read_file(entry.path());
            }
        }
        return out;
    }

    fs::path root_, vault_, legacy_;
    std::shared_ptr<platform::Keychain> keychain_;
    std::optional<OsVaultCredentialStore> store_;
    // The two keys differ, so a file sealed under one cannot be opened with the other.
    const std::vector<std::uint8_t> current_key_ = std::vector<std::uint8_t>(32, 0x42);
    const std::vector<std::uint8_t> legacy_key_ = std::vector<std::uint8_t>(32, 0x21);
};

// A valid snapshot without live accounts whose journal still lists one account carried over from a
// legacy vault. Lineage and journal hold the same numbers and fingerprint, as they describe the
// same source file.
VaultSnapshot with_journal() {
    VaultSnapshot s = empty_snapshot();
    const std::string fingerprint(64, 'a');
    s.legacy_lineage = LegacyLineage{std::string(legacy_lineage_contract), 2, 1, fingerprint};
    s.migration = MigrationJournal{std::string(migration_journal_contract),
                                   2,
                                   1,
                                   fingerprint,
                                   std::string(migration_state),
                                   {{"acct-a", {"Account a", ""}, true, "2025-06-01T12:00:00Z"}}};
    return s;
}

// The words are spelt out here so that renaming an enumerator cannot quietly change the text shown
// to a caller.
TEST_F(VaultMaintenanceTest, OutcomeWords) {
    EXPECT_EQ(to_string(D::Missing), "missing");
    EXPECT_EQ(to_string(D::Healthy), "healthy");
    EXPECT_EQ(to_string(D::MigrationPendingActorResynchronization),
              "migration_pending_actor_resynchronization");
    EXPECT_EQ(to_string(D::LegacyLineageChangedActorResynchronizationRequired),
              "legacy_lineage_changed_actor_resynchronization_required");
    EXPECT_EQ(to_string(D::RepairableFromBackup), "repairable_from_backup");
    EXPECT_EQ(to_string(VaultRepair::AlreadyHealthy), "already_healthy");
    EXPECT_EQ(to_string(VaultRepair::RestoredBackup), "restored_backup");
}

TEST_F(VaultMaintenanceTest, DiagnosisOfPreparedStates) {
    using Prepare = std::function<void(VaultMaintenanceTest&)>;
    struct Case {
        const char* name;
        Prepare prepare;
        // Either the word diagnosis should return or the kind of error it should fail with.
        std::variant<D, Kind> expected;
    };
    const json::Value one_account = legacy_snapshot({legacy_account("acct-a")});
    const std::vector<Case> cases = {
        {"nothing at all", [](auto&) {}, D::Missing},
        {"healthy vault", [](auto& t) { t.save_vault(populated_snapshot()); }, D::Healthy},
        {"vault with a journal", [](auto& t) { t.save_vault(with_journal()); },
         D::MigrationPendingActorResynchronization},
        {"migrated vault, legacy file unchanged",
         [&](auto& t) {
             // The key has to be stored before the migration, which opens the legacy file with it.
             // Since the file is not touched afterwards, it still matches the lineage in the
             // vault, and what remains is the accounts waiting in the journal.
             t.put_key(legacy_vault_keychain_account, t.legacy_key_);
             t.write_legacy(one_account);
             t.migrate_now();
         },
         D::MigrationPendingActorResynchronization},
        {"migrated vault without accounts, legacy file unchanged",
         [&](auto& t) {
             // The same path with no accounts: nothing is left to resynchronise, so the vault
             // counts as healthy although it came from a migration.
             t.put_key(legacy_vault_keychain_account, t.legacy_key_);
             t.write_legacy(legacy_snapshot({}));
             t.migrate_now();
         },
         D::Healthy},
        {"legacy file appeared beside a vault",
         [&](auto& t) {
             // This vault was saved without any migration, so it has no lineage that matches the
             // legacy file put beside it.
             t.save_vault(populated_snapshot());
             t.put_key(legacy_vault_keychain_account, t.legacy_key_);
             t.write_legacy(one_account);
         },
         D::LegacyLineageChangedActorResynchronizationRequired},
        {"changed legacy file that does not open",
         [&](auto& t) {
             t.save_vault(populated_snapshot());
             // The current key's bytes go under the legacy account, so a key is found but does not
             // open the file. Diagnosis must report that failure and not merely that the file has
             // changed.
             t.put_key(legacy_vault_keychain_account, t.current_key_);
             t.write_legacy(one_account);
         },
         Kind::VaultUnavailable},
        {"damaged vault, good backup",
         [](auto& t) {
             // The first save makes the vault and the second moves it to the backup, so both hold
             // the same content before one is damaged.
             t.save_with_backup(populated_snapshot(), populated_snapshot());
             t.damage_vault();
         },
         D::RepairableFromBackup},
        {"no vault, good backup",
         [](auto& t) {
             t.save_with_backup(populated_snapshot(), populated_snapshot());
             fs::remove(t.vault_);
         },
         D::RepairableFromBackup},
        {"damaged vault, damaged backup",
         [](auto& t) {
             t.save_with_backup(populated_snapshot(), populated_snapshot());
             // The last two lines alone would do for the damage: the vault is broken and then
             // copied over the backup, which leaves two files that both fail to open.
             fs::copy_file(t.vault_, t.backup(), fs::copy_options::overwrite_existing);
             t.damage_vault();
             fs::copy_file(t.vault_, t.backup(), fs::copy_options::overwrite_existing);
         },
         Kind::VaultUnavailable},
        {"damaged vault, no backup",
         [](auto& t) {
             t.save_vault(populated_snapshot());
             t.damage_vault();
         },
         Kind::VaultUnavailable},
        {"vault of another schema version",
         [](auto& t) {
             // Saving text does not check its schema version, so a file can be sealed that every
             // load refuses. It opens correctly, which makes it incompatible and not damaged.
             ASSERT_TRUE(
                 EncryptedVaultFile(t.vault_).save_text(R"({"schemaVersion":2})", *t.store_));
         },
         Kind::IncompatibleVaultVersion},
        {"only a legacy file that migrates",
         [&](auto& t) {
             // No vault is saved, so diagnosis has to work out what a migration would give. The
             // comparison of files after the call shows that it does not carry the migration out.
             t.put_key(legacy_vault_keychain_account, t.legacy_key_);
             t.write_legacy(one_account);
         },
         D::MigrationPendingActorResynchronization},
        {"only a legacy file, no legacy key", [&](auto& t) { t.write_legacy(one_account); },
         Kind::CredentialUnavailable},
        {"only a legacy file with too many accounts",
         [&](auto& t) {
             t.put_key(legacy_vault_keychain_account, t.legacy_key_);
             std::vector<json::Value> many;
             // 33 accounts are more than the migration accepts. The file itself opens, so the
             // failure comes from its content.
             for (int i = 0; i < 33; ++i) {
                 many.push_back(legacy_account("acct-" + std::to_string(i)));
             }
             t.write_legacy(legacy_snapshot(many));
         },
         Kind::VaultUnavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // Stored before the case runs, so an outcome is due to the files and not to a missing
        // current key.
        put_key(vault_keychain_account, current_key_);
        c.prepare(*this);
        const auto before = files();
        auto diagnosis = diagnose(file(), *store_);
        if (const D* word = std::get_if<D>(&c.expected)) {
            ASSERT_TRUE(diagnosis) << diagnosis.error().message();
            EXPECT_EQ(to_string(*diagnosis), to_string(*word));
        } else {
            ASSERT_FALSE(diagnosis) << to_string(*diagnosis);
            EXPECT_EQ(diagnosis.error().kind(), std::get<Kind>(c.expected));
        }
        // Diagnosis only looks: whatever it reports, no file may be added, removed or changed.
        EXPECT_EQ(files(), before);
    }
}

// Load stops at a vault that does not read; diagnosis and repair look past it to
// the backup; repair never asks after the legacy vault.
TEST_F(VaultMaintenanceTest, EachQuestionLooksOnlyAsFarAsItNeeds) {
    using Prepare = std::function<void(VaultMaintenanceTest&)>;
    using State = std::variant<VaultFiles, Kind>;
    struct Case {
        const char* name;
        Prepare prepare;
        // One expected answer for each of the three questions, put to the same files.
        State load, diagnosis, repair;
    };
    // The defaults are those of a load: stop with an error at a vault that does not open, and take
    // a legacy file into account.
    const VaultFilesQuestion load_question{};
    const VaultFilesQuestion diagnosis_question{.past_unreadable_vault = true};
    const VaultFilesQuestion repair_question{.past_unreadable_vault = true, .legacy_vault = false};
    // A missing backup and a broken one are different answers. Behind a damaged vault the first
    // gives the state `UnreadableVault`, the second an error. The last case stores no legacy key,
    // so `LegacyOnly` is found without opening the legacy file, and the repair question, which
    // does not ask about it, sees nothing there.
    const std::vector<Case> cases = {
        {"nothing", [](auto&) {}, VaultFiles::Nothing, VaultFiles::Nothing, VaultFiles::Nothing},
        {"healthy vault", [](auto& t) { t.save_vault(populated_snapshot()); }, VaultFiles::Vault,
         VaultFiles::Vault, VaultFiles::Vault},
        {"damaged vault, good backup",
         [](auto& t) {
             t.save_with_backup(populated_snapshot(), populated_snapshot());
             t.damage_vault();
         },
         Kind::VaultUnavailable, VaultFiles::Backup, VaultFiles::Backup},
        {"damaged vault, no backup",
         [](auto& t) {
             t.save_vault(populated_snapshot());
             t.damage_vault();
         },
         Kind::VaultUnavailable, VaultFiles::UnreadableVault, VaultFiles::UnreadableVault},
        {"no vault, good backup",
         [](auto& t) {
             t.save_with_backup(populated_snapshot(), populated_snapshot());
             fs::remove(t.vault_);
         },
         VaultFiles::Backup, VaultFiles::Backup, VaultFiles::Backup},
        {"damaged vault, damaged backup",
         [](auto& t) {
             t.save_vault(populated_snapshot());
             t.damage_vault();
             // A single save makes no backup, so this copy creates it, already damaged.
             fs::copy_file(t.vault_, t.backup(), fs::copy_options::overwrite_existing);
         },
         Kind::VaultUnavailable, Kind::VaultUnavailable, Kind::VaultUnavailable},
        {"only a legacy file",
         [](auto& t) { t.write_legacy(legacy_snapshot({legacy_account("acct-a")})); },
         VaultFiles::LegacyOnly, VaultFiles::LegacyOnly, VaultFiles::Nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        put_key(vault_keychain_account, current_key_);
        c.prepare(*this);
        for (const auto& [question, expected] :
             {std::pair{load_question, c.load}, std::pair{diagnosis_question, c.diagnosis},
              std::pair{repair_question, c.repair}}) {
            auto on_disk = classify_vault_files(file(), *store_, question);
            if (const VaultFiles* state = std::get_if<VaultFiles>(&expected)) {
                ASSERT_TRUE(on_disk) << on_disk.error().message();
                EXPECT_EQ(on_disk->state, *state);
                // The snapshot that was read comes along only when the vault or the backup could
                // be opened; the other states have nothing to hand over.
                const bool has_snapshot =
                    *state == VaultFiles::Vault || *state == VaultFiles::Backup;
                EXPECT_EQ(on_disk->snapshot.has_value(), has_snapshot);
            } else {
                ASSERT_FALSE(on_disk);
                EXPECT_EQ(on_disk.error().kind(), std::get<Kind>(expected));
            }
        }
    }
}

TEST_F(VaultMaintenanceTest, NeitherOperationCreatesAKey) {
    EXPECT_EQ(diagnose(file(), *store_), D::Missing);
    auto repaired = repair_from_backup(file(), *store_);
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error().kind(), Kind::VaultUnavailable);
    // The outer result says that the keychain could be read, the inner optional that there is
    // still no key. A key made here would not open any vault sealed earlier.
    EXPECT_FALSE(store_->load_current_key()->has_value());
    EXPECT_TRUE(files().empty());
}

TEST_F(VaultMaintenanceTest, HeldLockIsBusyAndReadsNothing) {
    put_key(vault_keychain_account, current_key_);
    save_vault(populated_snapshot());
    auto held = VaultProcessLock::acquire(vault_);
    ASSERT_TRUE(held);
    // The vault is healthy and its key is present, so the lock is the one thing that can stop the
    // diagnosis.
    EXPECT_EQ(diagnose(file(), *store_).error().kind(), Kind::VaultBusy);
    fs::remove(vault_);
    // With the vault gone and no backup, a repair that looked at the files first would answer
    // `VaultUnavailable`. Busy shows that the lock is asked for before anything else.
    EXPECT_EQ(repair_from_backup(file(), *store_).error().kind(), Kind::VaultBusy);
    EXPECT_FALSE(fs::exists(vault_));
}

TEST_F(VaultMaintenanceTest, HealthyVaultIsLeftAlone) {
    put_key(vault_keychain_account, current_key_);
    save_vault(with_journal());
    const auto before = files();
    // A vault still waiting for resynchronisation reads correctly, so there is nothing for a
    // repair to do.
    EXPECT_EQ(repair_from_backup(file(), *store_), VaultRepair::AlreadyHealthy);
    EXPECT_EQ(files(), before);

    // This save moves the readable version 3 snapshot into the backup. Repair must still not fall
    // back on it, because a vault of another version is not a damaged one and restoring would
    // discard its content.
    ASSERT_TRUE(EncryptedVaultFile(vault_).save_text(R"({"schemaVersion":4})", *store_));
    auto refused = repair_from_backup(file(), *store_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), VaultError::incompatible_vault_version(4, 3, 3));
}

// Adds records in different states to the populated snapshot, so that one repair shows which
// states it changes and which it leaves. The delivery of `grant-2` is already delivered and
// therefore also needs its time.
VaultSnapshot varied_snapshot() {
    VaultSnapshot s = populated_snapshot();
    s.accounts.emplace("da-2", account("da-2"));
    s.accounts.at("da-2").alignment_state = "revoked";
    s.accounts.emplace("da-3", account("da-3"));
    s.accounts.at("da-3").alignment_state = "unavailable";
    s.accounts.emplace("da-4", account("da-4"));
    s.accounts.at("da-4").alignment_state = "stale";
    auto pending = request("req-2", "da-1");
    pending.state = "pending";
    s.bootstrap_requests.emplace("req-2", pending);
    auto rejected = request("req-3", "da-1");
    rejected.state = "rejected";
    s.bootstrap_requests.emplace("req-3", rejected);
    auto delivered = delivery("grant-2", pending);
    delivered.state = "delivered";
    delivered.delivered_at = "2026-01-01T10:01:00Z";
    s.deliveries.emplace("grant-2", delivered);
    return s;
}

TEST_F(VaultMaintenanceTest, RestoresTheBackupWithReconciliationMarks) {
    put_key(vault_keychain_account, current_key_);
    const VaultSnapshot original = varied_snapshot();
    // Checked first, so that a mistake in the prepared snapshot is not taken for a fault of the
    // repair.
    ASSERT_TRUE(validate_snapshot(original)) << validate_snapshot(original).error().message();
    // The two versions differ on purpose: `da-2` to `da-4` exist only in the backup, so finding
    // them afterwards proves where the content came from.
    save_with_backup(original, populated_snapshot());
    damage_vault();
    const std::string backup_bytes = read_file(backup());

    EXPECT_EQ(repair_from_backup(file(), *store_), VaultRepair::RestoredBackup);
    // An ordinary save would move the old vault over the backup. A repair must not, or the damaged
    // file would replace the only good copy.
    EXPECT_EQ(read_file(backup()), backup_bytes);
    auto restored = load_current_path(vault_, *store_);
    ASSERT_TRUE(restored) << restored.error().message();

    // Revoked and unavailable accounts keep their state, since neither claims to be usable. The
    // others, here the one from the populated snapshot and the stale one, must be reconciled
    // before use.
    const std::map<std::string, std::string> alignment = {{"da-1", "reconciliation_required"},
                                                          {"da-2", "revoked"},
                                                          {"da-3", "unavailable"},
                                                          {"da-4", "reconciliation_required"}};
    for (const auto& [id, state] : alignment) {
        EXPECT_EQ(restored->accounts.at(id).alignment_state, state) << id;
        // The mark does not count as an update of the account, so its time stays as it was.
        EXPECT_EQ(restored->accounts.at(id).updated_at, original.accounts.at(id).updated_at);
    }
    // Open requests are revoked, because the backup cannot tell what became of them since; the
    // rejected one is already final and stays. Deliveries are revoked even when they were
    // delivered.
    EXPECT_EQ(restored->bootstrap_requests.at("req-1").state, "revoked");
    EXPECT_EQ(restored->bootstrap_requests.at("req-2").state, "revoked");
    EXPECT_EQ(restored->bootstrap_requests.at("req-3").state, "rejected");
    EXPECT_EQ(restored->deliveries.at("grant-1").state, "revoked");
    EXPECT_EQ(restored->deliveries.at("grant-2").state, "revoked");
    EXPECT_EQ(restored->lifecycle_completions, original.lifecycle_completions);
    EXPECT_EQ(restored->fresh_identity_credential_slots, original.fresh_identity_credential_slots);

    // The whole repair is one revision, however many records it marks, and adds one audit event
    // that carries the new revision as its sequence.
    EXPECT_EQ(restored->revision, original.revision + 1);
    ASSERT_EQ(restored->audit.size(), original.audit.size() + 1);
    const AuditEvent& event = restored->audit.back();
    EXPECT_EQ(event.sequence, restored->revision);
    EXPECT_EQ(event.event, "vault_repaired_reconciliation_required");
    // The event concerns the vault as a whole, so it refers to a fixed name and not to one of the
    // accounts.
    EXPECT_EQ(event.account_ref, stable_audit_ref("device-account-vault"));
    EXPECT_EQ(event.caller_application_id, "com.tessiverde.desktop.accountservice");
    EXPECT_TRUE(timestamp(event.occurred_at));
    // The time is written in UTC with a numeric offset, where the prepared events use Z.
    EXPECT_TRUE(event.occurred_at.ends_with("+00:00")) << event.occurred_at;

    // The restored vault is an ordinary healthy one, so a second repair changes nothing and adds
    // no further event.
    EXPECT_EQ(diagnose(file(), *store_), D::Healthy);
    EXPECT_EQ(repair_from_backup(file(), *store_), VaultRepair::AlreadyHealthy);
}

TEST_F(VaultMaintenanceTest, FullAuditTrailDropsTheOldestEvent) {
    put_key(vault_keychain_account, current_key_);
    VaultSnapshot full = empty_snapshot();
    full.revision = 600;
    // Fills the trail with 512 events, numbered 1 to 512, under revision 600.
    for (std::uint64_t i = 1; i <= 512; ++i) {
        full.audit.push_back({i, "account_selected", "dav_x", desktop_app, "2026-01-01T00:00:00Z"});
    }
    save_with_backup(full, full);
    // A vault that is missing is restored in the same way as one that is damaged.
    fs::remove(vault_);

    EXPECT_EQ(repair_from_backup(file(), *store_), VaultRepair::RestoredBackup);
    auto restored = load_current_path(vault_, *store_);
    ASSERT_TRUE(restored);
    // The repair makes revision 601 and adds an event with that number. Event 1 is dropped to make
    // room, so the trail runs from 2 to 512, then 601, and is still 512 long.
    ASSERT_EQ(restored->audit.size(), 512u);
    EXPECT_EQ(restored->audit.front().sequence, 2u);
    EXPECT_EQ(restored->audit.back().sequence, 601u);
}

TEST_F(VaultMaintenanceTest, RepairFailuresLeaveTheVaultAsItWas) {
    struct Case {
        const char* name;
        std::function<void(VaultMaintenanceTest&)> prepare;
        Kind error;
    };
    const std::vector<Case> cases = {
        {"damaged vault, no backup",
         [](auto& t) {
             t.save_vault(populated_snapshot());
             t.damage_vault();
         },
         Kind::VaultUnavailable},
        {"damaged vault, damaged backup",
         [](auto& t) {
             t.save_with_backup(populated_snapshot(), populated_snapshot());
             t.damage_vault();
             fs::copy_file(t.vault_, t.backup(), fs::copy_options::overwrite_existing);
         },
         Kind::VaultUnavailable},
        {"backup at the largest revision",
         [](auto& t) {
             VaultSnapshot last = empty_snapshot();
             // A repair has to raise the revision by one, which is impossible from the largest
             // value. It must fail here and not wrap round to 0.
             last.revision = std::numeric_limits<std::uint64_t>::max();
             t.save_with_backup(last, last);
             t.damage_vault();
         },
         Kind::VaultUnavailable},
        {"backup of another schema version",
         [](auto& t) {
             // Two saves are needed because only the second one creates the backup. Once the vault
             // is removed, the version 2 backup is all that is left.
             ASSERT_TRUE(
                 EncryptedVaultFile(t.vault_).save_text(R"({"schemaVersion":2})", *t.store_));
             ASSERT_TRUE(
                 EncryptedVaultFile(t.vault_).save_text(R"({"schemaVersion":2})", *t.store_));
             fs::remove(t.vault_);
         },
         Kind::IncompatibleVaultVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        put_key(vault_keychain_account, current_key_);
        c.prepare(*this);
        const auto before = files();
        auto repaired = repair_from_backup(file(), *store_);
        ASSERT_FALSE(repaired);
        EXPECT_EQ(repaired.error().kind(), c.error);
        // A failed repair must not leave a partly written vault, a temporary file or a changed
        // backup.
        EXPECT_EQ(files(), before);
    }
}

TEST_F(VaultMaintenanceTest, RestoredBackupBesideAChangedLegacyFileIsReplacedOnLoad) {
    put_key(vault_keychain_account, current_key_);
    // The load at the end of the repair needs this key to open the legacy file.
    put_key(legacy_vault_keychain_account, legacy_key_);
    save_with_backup(populated_snapshot(), populated_snapshot());
    damage_vault();
    // The saved snapshots have no lineage for this file, so to a load it counts as changed and has
    // to be migrated.
    write_legacy(legacy_snapshot({legacy_account("acct-a")}));

    EXPECT_EQ(repair_from_backup(file(), *store_), VaultRepair::RestoredBackup);
    // The final load replaced the restored snapshot and kept it as ".replaced".
    auto now = load_current_path(vault_, *store_);
    ASSERT_TRUE(now);
    // The migrated vault starts without live accounts; `acct-a` is carried in the journal until it
    // is resynchronised.
    EXPECT_TRUE(now->accounts.empty());
    ASSERT_TRUE(now->migration);
    auto kept = load_current_path(vault_.string() + ".replaced", *store_);
    ASSERT_TRUE(kept);
    // The kept copy already has the repair's mark, which proves the order: the backup was restored
    // and marked first, and only then replaced by the migration.
    EXPECT_EQ(kept->accounts.at("da-1").alignment_state, "reconciliation_required");
}

} // namespace
} // namespace corvanthel::account_service
