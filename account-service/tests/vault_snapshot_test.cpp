/*
 * Checks the vault snapshot code from four sides: which snapshots validation accepts and which
 * error it reports first, where the size bounds lie, what text the writer produces, and which JSON
 * forms the reader takes. The tests start from a filled fixture snapshot or an empty one, change
 * it, and compare results with exact messages or exact bytes. In the validation table each case
 * passes through one helper, which runs plain validation and the checked writer side by side so
 * that the two cannot drift apart. The writer is compared with a second text built through a JSON
 * value tree. The last test looks at the rule that links an account to a bootstrap request.
 */
#include "corvanthel/account_service/vault/vault_snapshot.hpp"

#include "vault_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvanthel::account_service {
namespace {

using namespace testing;

// The checks alone, and the checks made while the text is written (as a save
// makes them), must give the same answer.
std::string outcome(const std::function<void(VaultSnapshot&)>& mutate) {
    // A new snapshot is built on each call, so a change made by one case cannot leak into the
    // next.
    VaultSnapshot s = populated_snapshot();
    mutate(s);
    auto r = validate_snapshot(s);
    auto text = checked_snapshot_text(s);
    // Both paths must agree on success or failure and, on failure, on the whole error object.
    // Comparing only success would let them report different faults for a snapshot that breaks two
    // rules.
    if (r.has_value() != text.has_value() || (!r && r.error() != text.error())) {
        return "checked text differs";
    }
    // On success the checked text must also equal what the plain writer gives, so checking during
    // the write may not alter a byte.
    if (text && text->view() != write_snapshot(s)->view()) {
        return "checked text differs";
    }
    // A string result lets the table hold plain text: "ok" or the full error message.
    return r ? "ok" : r.error().message();
}

// Long app instance and enrollment ids: every value valid, the account's text
// over its bound.
void grow_account_text(DeviceAccountRecord& a) {
    // The ids are 121 characters long for 0 to 9 and 122 for 10 to 62. Each round stores the
    // instance id twice and a host id once, so the loop adds 23,028 characters of ids in total.
    // The number prefix keeps the ids distinct.
    for (int i = 0; i < 63; ++i) {
        const std::string id = std::to_string(i) + std::string(120, 'i');
        a.app_instances.push_back({id, desktop_app, "active", "2026-01-01T00:00:00Z"});
        // The host entry names the instance pushed just before it, so the pair is consistent and
        // length is the only thing wrong with the account.
        a.enrollment_hosts.push_back(
            {std::to_string(i) + std::string(120, 'e'), id, "active", "2026-01-01T00:00:00Z"});
    }
}

std::string invalid(const char* what) {
    // Expected messages are spelled out here instead of being built through VaultError, so a
    // change to the wording of the prefix makes the table fail.
    return std::string("invalid public Device Account Vault record: ") + what;
}

MigrationAccountHint hint(const std::string& id) {
    return {id, {"Hint", ""}, false, "2026-01-01T00:00:00Z"};
}

void add_journal(VaultSnapshot& s, std::vector<MigrationAccountHint> hints) {
    const std::string fingerprint(64, 'a');
    // The lineage and the journal get the same numbers and the same fingerprint. Cases that need
    // only one of them call this helper and then reset the other.
    s.legacy_lineage = LegacyLineage{std::string(legacy_lineage_contract), 2, 5, fingerprint};
    s.migration = MigrationJournal{std::string(migration_journal_contract),
                                   2,
                                   5,
                                   fingerprint,
                                   std::string(migration_state),
                                   std::move(hints)};
}

// Each row pairs a change with the exact result it must give. Some rows break two rules at once;
// their expected message fixes which check comes first, so reordering the checks in the validator
// makes them fail.
TEST(VaultSnapshot, ValidationOrderAndRules) {
    struct Case {
        const char* name;
        std::function<void(VaultSnapshot&)> mutate;
        std::string result;
    };
    const std::string ok = "ok";
    const Case cases[] = {
        {"populated", [](auto&) {}, ok},
        {"default", [](auto& s) { s = VaultSnapshot{}; }, ok},
        {"33 accounts",
         [](auto& s) {
             // The 32 new accounts join da-1 to make 33. They are filed under x0 to x31 though
             // each is built for x, which would also break the map key rule; the expected message
             // shows that counts are checked before keys.
             for (int i = 0; i < 32; ++i) {
                 s.accounts.emplace("x" + std::to_string(i), account("x"));
             }
         },
         invalid("bounded vault snapshot")},
        {"513 audit events", [](auto& s) { s.audit.resize(513); },
         invalid("bounded vault snapshot")},
        {"9 slots",
         [](auto& s) {
             // Eight default records plus phys-1 make nine, one more than the eight that
             // ExactBoundsPass accepts.
             for (int i = 0; i < 8; ++i) {
                 s.fresh_identity_credential_slots.emplace("s" + std::to_string(i),
                                                           FreshIdentityCredentialSlotRecord{});
             }
         },
         invalid("bounded vault snapshot")},
        {"slot under another key",
         [](auto& s) {
             // The copy still belongs to phys-1, so filing it under phys-2 makes the key disagree
             // with the record.
             auto slot = s.fresh_identity_credential_slots.at("phys-1");
             s.fresh_identity_credential_slots.emplace("phys-2", slot);
         },
         invalid("fresh identity logical credential slot")},
        {"slot with a long active id",
         [](auto& s) {
             s.fresh_identity_credential_slots.at("phys-1").active_app_instance_id =
                 std::string(129, 'a');
         },
         invalid("fresh identity logical credential slot")},
        {"slot with an at sign",
         [](auto& s) {
             s.fresh_identity_credential_slots.at("phys-1").active_app_instance_id = "a@b";
         },
         invalid("fresh identity logical credential slot")},
        {"invalid account", [](auto& s) { s.accounts.at("da-1").display.label = ""; },
         invalid("top-level fields")},
        {"account under another key", [](auto& s) { s.accounts.emplace("da-2", account("da-3")); },
         invalid("account map key")},
        {"account text too long", [](auto& s) { grow_account_text(s.accounts.at("da-1")); },
         invalid("bounded account projection")},
        {"account text too long, and an invalid request",
         [](auto& s) {
             // Two faults in different maps: the account error must win, which means accounts are
             // checked before bootstrap requests.
             grow_account_text(s.accounts.at("da-1"));
             s.bootstrap_requests.at("req-1").state = "Pending";
         },
         invalid("bounded account projection")},
        {"account text not UTF-8, and an invalid request",
         [](auto& s) {
             // The byte 0xFF can never occur in UTF-8, so the account has no valid text.
             // Validation reports this with the same error as text that is too long, and still
             // ahead of the broken request.
             s.accounts.at("da-1").display.detail = "\xff";
             s.bootstrap_requests.at("req-1").state = "Pending";
         },
         invalid("bounded account projection")},
        {"account under another key, and its text too long",
         [](auto& s) {
             // The account is built for da-3 but filed under da-2, and its text is too long as
             // well. The text bound is reported, so within one account it is checked before the
             // key.
             auto other = account("da-3");
             grow_account_text(other);
             s.accounts.emplace("da-2", other);
         },
         invalid("bounded account projection")},
        {"two selected",
         [](auto& s) {
             // Each account is valid and filed under its own key; only the pair is wrong, since at
             // most one account may be selected.
             s.accounts.at("da-1").selected = true;
             auto other = account("da-2");
             other.selected = true;
             s.accounts.emplace("da-2", other);
         },
         "operation would create ambiguous account selection"},
        {"two defaults",
         [](auto& s) {
             for (auto* id : {"da-1", "da-2"}) {
                 auto a = account(id);
                 // Sets both flags on both accounts. The result is the same message as for two
                 // selected accounts, so this row does not tell the two rules apart.
                 a.selected = a.default_account = true;
                 s.accounts[id] = a;
             }
         },
         "operation would create ambiguous account selection"},
        {"issued delivery, account no longer allows",
         [](auto& s) { s.accounts.at("da-1").alignment_state = "stale"; },
         invalid("bootstrap delivery")},
        {"revoked delivery, account no longer allows",
         [](auto& s) {
             // The stale account would make an issued delivery fail, as the row above shows. Once
             // the delivery is revoked, the account no longer has to allow it.
             s.accounts.at("da-1").alignment_state = "stale";
             s.deliveries.at("grant-1").state = "revoked";
         },
         ok},
        {"grant revision as float",
         [](auto& s) { s.deliveries.at("grant-1").actor_grant["accountSpaceRevision"] = 7.0; },
         invalid("bootstrap delivery")},
        {"grant of another space",
         [](auto& s) { s.deliveries.at("grant-1").actor_grant["accountSpaceId"] = "as_other"; },
         invalid("bootstrap delivery")},
        {"delivery audience differs",
         [](auto& s) { s.deliveries.at("grant-1").audience_app_instance_id = "inst-other"; },
         invalid("bootstrap delivery")},
        {"delivery without request",
         [](auto& s) { s.deliveries.at("grant-1").local_request_id = "req-9"; },
         invalid("bootstrap delivery")},
        {"delivery under another key",
         [](auto& s) {
             // The copy must be taken before clear(), which destroys the stored record. Refiled
             // under grant-2, it still carries the id grant-1.
             auto d = s.deliveries.at("grant-1");
             s.deliveries.clear();
             s.deliveries.emplace("grant-2", d);
         },
         invalid("bootstrap delivery")},
        {"request of a missing account",
         [](auto& s) { s.bootstrap_requests.emplace("req-2", request("req-2", "da-9")); },
         invalid("bootstrap request map key")},
        {"invalid request", [](auto& s) { s.bootstrap_requests.at("req-1").state = "Pending"; },
         invalid("local bootstrap request")},
        {"sync revision 0", [](auto& s) { s.account_sync_revisions.at("da-1") = 0; },
         invalid("Actor sync revision")},
        {"sync revision of a missing account",
         [](auto& s) { s.account_sync_revisions.emplace("da-9", 1); },
         invalid("Actor sync revision")},
        {"completion under another key",
         [](auto& s) {
             auto c = s.lifecycle_completions.at("rcpt-0");
             s.lifecycle_completions.clear();
             // The new key differs from the receipt id only in letter case, so this row fixes that
             // the comparison is case-sensitive.
             s.lifecycle_completions.emplace("RCPT-0", c);
         },
         invalid("lifecycle completion")},
        {"audit gaps",
         [](auto& s) {
             // The revision has to rise to 9 because no audit sequence may exceed it. The
             // sequences 3, 5, 9 show that entries must increase but need not be consecutive.
             s.revision = 9;
             s.audit = {{3, "e", "r", desktop_app, "2026-01-01T00:00:00Z"},
                        {5, "e", "r", desktop_app, "2026-01-01T00:00:00Z"},
                        {9, "e", "r", desktop_app, "2026-01-01T00:00:00Z"}};
         },
         ok},
        {"audit repeated sequence", [](auto& s) { s.audit[1].sequence = 1; },
         invalid("bounded audit history")},
        {"audit above revision", [](auto& s) { s.audit[1].sequence = 4; },
         invalid("bounded audit history")},
        {"audit sequence 0", [](auto& s) { s.audit[0].sequence = 0; },
         invalid("bounded audit history")},
        {"audit empty time", [](auto& s) { s.audit[0].occurred_at = ""; },
         invalid("bounded audit history")},
        {"lineage alone",
         [](auto& s) {
             add_journal(s, {hint("h1")});
             // A lineage may stand without a journal. The next row does the reverse and is
             // refused, so the dependency runs one way only.
             s.migration.reset();
         },
         ok},
        {"journal without lineage",
         [](auto& s) {
             add_journal(s, {hint("h1")});
             s.legacy_lineage.reset();
         },
         invalid("vault migration journal")},
        {"30 accounts and 3 pending hints",
         [](auto& s) {
             // Starting from an empty snapshot removes da-1, which leaves exactly 30 accounts.
             // With the three hints that makes 33, one above the account limit, although the 30
             // accounts alone would fit.
             s = VaultSnapshot{};
             for (int i = 0; i < 30; ++i) {
                 std::string id = "a" + std::to_string(i);
                 s.accounts.emplace(id, account(id));
             }
             add_journal(s, {hint("h1"), hint("h2"), hint("h3")});
         },
         invalid("bounded vault migration")},
    };
    for (const Case& c : cases) {
        // EXPECT_EQ lets the loop go on after a mismatch, and the case name shows which row
        // failed.
        EXPECT_EQ(outcome(c.mutate), c.result) << c.name;
    }
}

// Fills the bounded collections to the largest size that must pass: 32 accounts, 256 requests,
// deliveries and completions, 512 audit entries and 8 slots. One further completion must then be
// refused.
TEST(VaultSnapshot, ExactBoundsPass) {
    VaultSnapshot s;
    s.schema_version = 3;
    for (int i = 0; i < 32; ++i) {
        std::string id = "a" + std::to_string(i);
        s.accounts.emplace(id, account(id));
        s.account_sync_revisions.emplace(id, 1);
    }
    for (int i = 0; i < 256; ++i) {
        std::string id = "r" + std::to_string(i);
        // All 256 requests name account a0. Each delivery is built from the request stored beside
        // it, so the two agree and only the counts are under test.
        auto r = request(id, "a0");
        s.bootstrap_requests.emplace(id, r);
        s.deliveries.emplace("g" + std::to_string(i), delivery("g" + std::to_string(i), r));
        s.lifecycle_completions.emplace(
            "c" + std::to_string(i),
            LifecycleCompletion{"c" + std::to_string(i), "device_account_removal", "x", "e",
                                desktop_app, "i", "2026-01-01T00:00:00Z"});
    }
    // Audit sequences may not exceed the revision, so it must be at least 512 here; with 511 the
    // last entry would be refused.
    s.revision = 512;
    // Counting starts at 1 because an audit sequence of 0 is invalid.
    for (std::uint64_t i = 1; i <= 512; ++i) {
        s.audit.push_back({i, "e", "r", desktop_app, "2026-01-01T00:00:00Z"});
    }
    for (int i = 0; i < 8; ++i) {
        std::string id = "phys-" + std::to_string(i);
        s.fresh_identity_credential_slots.emplace(
            id, FreshIdentityCredentialSlotRecord{std::string(logical_credential_slot_contract), id,
                                                  id, "", "", "", "2026-01-01T00:00:00Z"});
    }
    EXPECT_TRUE(validate_snapshot(s));
    // Keys c0 to c255 are taken, so this is the 257th completion. It is well formed and filed
    // under its own id, which leaves the count as the only possible fault.
    s.lifecycle_completions.emplace("c256",
                                    LifecycleCompletion{"c256", "device_account_removal", "x", "e",
                                                        desktop_app, "i", "2026-01-01T00:00:00Z"});
    EXPECT_EQ(validate_snapshot(s).error(), VaultError::invalid_record("bounded vault snapshot"));
}

TEST(VaultSnapshot, WritesAndReadsBack) {
    VaultSnapshot s = populated_snapshot();
    // The fixture is extended with a journal and a lineage so that the round trip covers these
    // optional parts too.
    add_journal(s, {hint("h1")});
    auto bytes = write_snapshot(s);
    ASSERT_TRUE(bytes);
    auto value = json::parse(bytes->view());
    ASSERT_TRUE(value);
    auto back = read_snapshot(*value);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
    // Equality after reading would not notice reordered members, so the start of the text is
    // checked separately.
    EXPECT_TRUE(bytes->view().starts_with(R"({"schemaVersion":3,"revision":3,"accounts":{)"));

    VaultSnapshot bare;
    bare.schema_version = 3;
    auto bare_bytes = write_snapshot(bare);
    // Empty maps are still written as {} and an empty audit as [], while an absent migration or
    // lineage leaves no member at all, not even null.
    EXPECT_EQ(
        bare_bytes->view(),
        R"({"schemaVersion":3,"revision":0,"accounts":{},"deliveries":{},"bootstrapRequests":{},)"
        R"("audit":[],"accountSyncRevisions":{},"lifecycleCompletions":{},)"
        R"("lantroveHostPresenceBindings":{},"freshIdentityCredentialSlots":{}})");
}

// The snapshot as a value tree, the way it is laid out in the file.
std::string tree_text(const VaultSnapshot& s) {
    // Members must be added in the order the writer uses, because the result is compared byte for
    // byte. A new snapshot field needs its place here as well as in the writer.
    json::OrderedValue o = json::OrderedValue::object();
    o["schemaVersion"] = s.schema_version;
    o["revision"] = s.revision;
    o["accounts"] = encode_json(s.accounts);
    o["deliveries"] = encode_json(s.deliveries);
    o["bootstrapRequests"] = encode_json(s.bootstrap_requests);
    o["audit"] = json::encode_json(s.audit);
    o["accountSyncRevisions"] = encode_json(s.account_sync_revisions);
    o["lifecycleCompletions"] = encode_json(s.lifecycle_completions);
    o["lantroveHostPresenceBindings"] = encode_json(s.lantrove_host_presence_bindings);
    o["freshIdentityCredentialSlots"] = encode_json(s.fresh_identity_credential_slots);
    // Added only when present, to match the writer, and migration goes before legacyLineage.
    if (s.migration) {
        o["migration"] = encode_json(*s.migration);
    }
    if (s.legacy_lineage) {
        o["legacyLineage"] = encode_json(*s.legacy_lineage);
    }
    return *json::write_compact(o);
}

TEST(VaultSnapshot, TextMatchesTheValueTreeByteForByte) {
    struct Case {
        const char* name;
        std::function<void(VaultSnapshot&)> mutate;
    };
    const Case cases[] = {
        {"populated", [](auto&) {}},
        {"bare", [](auto& s) { s = VaultSnapshot{}; }},
        {"migration and lineage", [](auto& s) { add_journal(s, {hint("h1"), hint("h2")}); }},
        {"presence binding",
         [](auto& s) {
             s.lantrove_host_presence_bindings.emplace(
                 "reg-1", binding("reg-1", "inst-src", std::string(64, 'a')));
         }},
        {"escapes, controls and non-ASCII",
         [](auto& s) {
             auto& a = s.accounts.at("da-1");
             // Covers a quote, a backslash, a slash, control characters with and without a short
             // JSON escape, DEL, and two-byte and four-byte UTF-8. The space after \x7f is needed:
             // c, a and f are hex digits and would otherwise be read as part of the escape.
             a.display.label = "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f caf\xc3\xa9 \xf0\x9f\x94\x91";
             a.display.detail = "";
         }},
        {"delivered grant",
         [](auto& s) {
             auto& d = s.deliveries.at("grant-1");
             d.state = "delivered";
             d.delivered_at = "2026-01-01T00:00:02Z";
             // Puts z ahead of a and mixes a negative number, a fraction, null and a boolean, so
             // member order and number format inside a grant are compared too.
             d.actor_grant["nested"] = {{"z", -1}, {"a", {1.5, nullptr, true}}};
         }},
    };
    for (const Case& c : cases) {
        VaultSnapshot s = populated_snapshot();
        c.mutate(s);
        auto text = write_snapshot(s);
        // An ASSERT is used because the next line reads the text; a failed write ends the test
        // instead of reading a missing value.
        ASSERT_TRUE(text) << c.name;
        EXPECT_EQ(text->view(), tree_text(s)) << c.name;
    }

    VaultSnapshot bad = populated_snapshot();
    // 0xC3 opens a two-byte UTF-8 sequence, but the bracket after it is not a continuation byte.
    // The plain writer must return a serialization error here.
    bad.audit[0].event = "\xc3(";
    auto refused = write_snapshot(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), VaultError::Kind::Serialization);
}

TEST(VaultSnapshot, ReaderForms) {
    struct Case {
        const char* text;
        bool readable;
    };
    // A snapshot may come as an object or as an array. By name, bootstrapRequests may be left out
    // but not null, while migration and legacyLineage may be null. By position it needs its place
    // before audit, so an array holds 6 to 12 elements: 5 and 13 are refused. Unknown members are
    // refused, and so is schema version 65536, one above the 16-bit maximum.
    const Case cases[] = {
        {R"({"schemaVersion":3,"revision":0,"accounts":{},"deliveries":{},"audit":[]})", true},
        {R"({"schemaVersion":3,"revision":0,"accounts":{},"deliveries":{},"audit":[],"migration":null,"legacyLineage":null})",
         true},
        {R"({"schemaVersion":3,"revision":0,"accounts":{},"deliveries":{},"audit":[],"bootstrapRequests":null})",
         false},
        {R"({"schemaVersion":3,"revision":0,"accounts":{},"audit":[]})", false},
        {R"({"schemaVersion":3,"revision":0,"accounts":{},"deliveries":{},"audit":[],"other":1})",
         false},
        {R"({"schemaVersion":65536,"revision":0,"accounts":{},"deliveries":{},"audit":[]})", false},
        {R"({"schemaVersion":3,"revision":-1,"accounts":{},"deliveries":{},"audit":[]})", false},
        {R"({"schemaVersion":3,"revision":0,"accounts":[],"deliveries":{},"audit":[]})", false},
        {R"([3,0,{},{},{},[]])", true},
        {R"([3,0,{},{},{}])", false},
        {R"([3,0,{},{},{},[],{},{},{},{},null,null])", true},
        {R"([3,0,{},{},{},[],{},{},{},{},null,null,1])", false},
        {R"({"schemaVersion":3,"revision":0,"accounts":{},"deliveries":{},"audit":[[1,"e","r","a","t"]]})",
         true},
        {R"({"schemaVersion":3,"revision":0,"accounts":{},"deliveries":{},"audit":[{"sequence":1}]})",
         false},
        {R"({"schemaVersion":3,"revision":0,"accounts":{},"deliveries":{},"audit":[],"accountSyncRevisions":{"a":"1"}})",
         false},
        {R"("snapshot")", false},
    };
    for (const Case& c : cases) {
        auto value = json::parse(c.text);
        // Every text must parse as JSON first, so a refusal below comes from read_snapshot and not
        // from the parser.
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(read_snapshot(*value).has_value(), c.readable) << c.text;
    }
    // The vault text is parsed as a value, so a repeated member keeps its last occurrence.
    auto repeated = json::parse(
        R"({"schemaVersion":3,"revision":1,"revision":2,"accounts":{},"deliveries":{},"audit":[]})");
    EXPECT_EQ(read_snapshot(*repeated)->revision, 2u);
}

// Starts from a pair that is allowed and changes one thing at a time on a copy of the account, so
// each refusal has a single cause.
TEST(VaultSnapshot, AccountAllowsRequest) {
    auto a = account("da-1");
    auto r = request("req-1", "da-1");
    EXPECT_TRUE(account_allows_request(a, r));
    auto stale = a;
    stale.alignment_state = "pending";
    EXPECT_FALSE(account_allows_request(stale, r));
    auto host_revoked = a;
    host_revoked.enrollment_hosts[0].state = "revoked";
    EXPECT_FALSE(account_allows_request(host_revoked, r));
    auto target_listed = a;
    target_listed.app_instances.push_back(
        {"inst-target", sibling_app, "active", "2026-01-01T00:00:00Z"});
    EXPECT_TRUE(account_allows_request(target_listed, r));
    // Only the product id of the entry just added changes. With sibling_app the listed target was
    // accepted; with desktop_app it is refused, so a listed target must also match in product.
    target_listed.app_instances.back().product_id = desktop_app;
    EXPECT_FALSE(account_allows_request(target_listed, r));
}

} // namespace
} // namespace corvanthel::account_service
