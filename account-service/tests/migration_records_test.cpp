/*
 * Checks the two records kept about a vault migration, the journal of accounts still pending and
 * the lineage of the legacy source, both as a pair and in their JSON forms. The builders produce a
 * journal and a lineage that agree on schema version, revision and fingerprint, so a case spoils
 * one side and names the record the error should blame. Validation takes the registry's account
 * ids as well, because pending hints and registry accounts share one bound. Sorting, encoding and
 * decoding are tested apart from validation, and decoding accepts values that validation would
 * refuse.
 */
#include "corvanthel/account_service/vault/migration_records.hpp"

#include <gtest/gtest.h>

namespace corvanthel::account_service {
namespace {

const std::string sample_fingerprint(64, 'a');

// The detail is left empty on purpose: the encoded form below drops the member, and reading it
// back must give the empty string again.
MigrationAccountHint hint(std::string id, bool selected = false) {
    return {std::move(id), {"Label", ""}, selected, "2026-01-01T00:00:00Z"};
}

LegacyLineage lineage() {
    return {std::string(legacy_lineage_contract), 2, 9, sample_fingerprint};
}

MigrationJournal journal(std::vector<MigrationAccountHint> hints) {
    return {std::string(migration_journal_contract),
            2,
            9,
            sample_fingerprint,
            std::string(migration_state),
            std::move(hints)};
}

// Numbers the ids from 0, so ids(1, "reg-") holds just "reg-0". Hints use the prefix "hint-",
// which keeps them from clashing with registry ids when a case is about counts.
std::vector<std::string> ids(std::size_t n, std::string_view prefix) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::string(prefix) + std::to_string(i));
    }
    return out;
}

std::vector<MigrationAccountHint> hints(std::size_t n) {
    std::vector<MigrationAccountHint> out;
    for (const auto& id : ids(n, "hint-")) {
        out.push_back(hint(id));
    }
    return out;
}

TEST(MigrationRecords, Validation) {
    const char* journal_name = "vault migration journal";
    struct Case {
        std::string name;
        std::optional<MigrationJournal> journal;
        std::optional<LegacyLineage> lineage;
        std::size_t registry_accounts;
        const char* error; // nullptr: valid
    };
    // Revision 10 is a fine lineage by itself; it fails in the table because the journal says 9,
    // and the error then names the journal, not the lineage.
    auto other_revision = lineage();
    other_revision.source_revision = 10;
    // Upper-case hexadecimal digits are accepted in a fingerprint.
    auto upper = lineage();
    upper.source_fingerprint = std::string(64, 'A');
    auto bad_lineage = lineage();
    bad_lineage.source_schema_version = 3;
    auto long_label = journal({hint("a")});
    long_label.pending_accounts[0].display.label = std::string(81, 'x');
    auto bad_time = journal({hint("a")});
    bad_time.pending_accounts[0].updated_at = "yesterday";
    // A lineage may stand alone, but a journal needs a lineage that matches it and at least one
    // hint. The last two rows fix the shared bound: 20 registry accounts and 12 hints make 32 and
    // pass, while 13 hints make 33 and fail under a different record name. With 33 hints and an
    // empty registry the journal itself is blamed.
    const Case cases[] = {
        {"neither", std::nullopt, std::nullopt, 0, nullptr},
        {"lineage alone", std::nullopt, lineage(), 0, nullptr},
        {"upper-case lineage", std::nullopt, upper, 0, nullptr},
        {"bad lineage", std::nullopt, bad_lineage, 0, "legacy vault lineage"},
        {"journal alone", journal({hint("a")}), std::nullopt, 0, journal_name},
        {"both", journal({hint("a")}), lineage(), 0, nullptr},
        {"revision differs", journal({hint("a")}), other_revision, 0, journal_name},
        {"no hints", journal({}), lineage(), 0, journal_name},
        {"33 hints", journal(hints(33)), lineage(), 0, journal_name},
        {"duplicate hint", journal({hint("a"), hint("a")}), lineage(), 0, journal_name},
        {"hint names a registry account", journal({hint("reg-0")}), lineage(), 1, journal_name},
        {"label too long", long_label, lineage(), 0, journal_name},
        {"bad time", bad_time, lineage(), 0, journal_name},
        {"20 + 12", journal(hints(12)), lineage(), 20, nullptr},
        {"20 + 13", journal(hints(13)), lineage(), 20, "bounded vault migration"},
    };
    for (const Case& c : cases) {
        auto r = validate_migration_records(c.journal, c.lineage, ids(c.registry_accounts, "reg-"));
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.name;
            // Failures share one kind, so the record name is what tells a bad lineage, a bad
            // journal and an exceeded bound apart.
            EXPECT_EQ(r.error().kind(), VaultError::Kind::InvalidRecord) << c.name;
            EXPECT_EQ(r.error().record(), c.error) << c.name;
        }
    }
}

// Selected hints come first, then ids go by byte value inside each group, where capitals precede
// small letters. So b, Z, selected a and selected B become B, a, Z, b.
TEST(MigrationRecords, HintOrderAndForms) {
    std::vector<MigrationAccountHint> list = {hint("b"), hint("Z"), hint("a", true),
                                              hint("B", true)};
    sort_hints(list);
    std::vector<std::string> order;
    for (const auto& h : list) {
        order.push_back(h.device_account_id);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "Z", "b"}));

    // The expected text fixes the member order as well as the values, and it has no detail member
    // because that string is empty.
    auto written = json::write_compact(encode_json(journal({hint("a")})));
    ASSERT_TRUE(written);
    EXPECT_EQ(
        *written,
        R"({"contract":"corvanthel.desktop.device-account-vault-migration.v1","sourceSchemaVersion":2,"sourceRevision":9,"sourceFingerprint":")" +
            sample_fingerprint +
            R"(","state":"actor_resynchronization_required","pendingAccounts":[{"deviceAccountId":"a","display":{"label":"Label"},"selected":false,"updatedAt":"2026-01-01T00:00:00Z"}]})");
    MigrationJournal back;
    ASSERT_TRUE(decode_json(*json::parse(*written), back));
    EXPECT_EQ(back, journal({hint("a")}));

    LegacyLineage from_array;
    // The array form lists the fields by position. The contract "c" and the fingerprint "f" decode
    // although they are no real values, since decoding checks shape and leaves content to
    // validation. With three elements instead of four it is refused.
    ASSERT_TRUE(decode_json(*json::parse(R"(["c",2,9,"f"])"), from_array));
    EXPECT_EQ(from_array.source_revision, 9u);
    LegacyLineage refused;
    EXPECT_FALSE(decode_json(*json::parse(R"(["c",2,9])"), refused));
    // 65536 is one more than a 16-bit schema version can hold, so it must be refused, not wrapped
    // to 0.
    EXPECT_FALSE(decode_json(
        *json::parse(
            R"({"contract":"c","sourceSchemaVersion":65536,"sourceRevision":9,"sourceFingerprint":"f"})"),
        refused));
    EXPECT_FALSE(decode_json(
        *json::parse(
            R"({"contract":"c","sourceSchemaVersion":2,"sourceRevision":9,"sourceFingerprint":"f","x":1})"),
        refused));
}

} // namespace
} // namespace corvanthel::account_service
