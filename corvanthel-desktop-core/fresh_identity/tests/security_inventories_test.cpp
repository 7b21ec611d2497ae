/*
 * Pins down which closure and dependency inventories are accepted, and which error a refused one
 * gives. Small builders return a valid value, and each table row changes a fresh copy, so a row
 * shows the effect of its own change. The validity tests call is_valid on the structs directly.
 * The reading tests turn structs into JSON text, edit that text where needed and pass it to the
 * read functions. Row names or status words are streamed into the checks to identify a failing
 * row.
 */
#include "corvanthel/fresh_identity/security_inventories.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace corvanthel {
namespace {

// Fills in the acknowledgement time for any status but pending, because an entry is valid only
// when the two agree. Changing status afterwards without changing the time therefore gives an
// invalid entry, which some rows below use.
SecuritySeparationOwnerClosure vidudovu_owner(std::string status) {
    return {"vidudovu", "lane-main",
            status,     {"credentials", "broker_grants"},
            {},         status == "pending" ? "" : "2026-02-01T00:00:00Z"};
}

// A valid operation with a single pending owner. The initializers go by position, so reordering
// the struct's members would silently put these strings in the wrong fields.
DeviceAccessClosureSummary closure_operation() {
    return {"op-001",
            "boundary_committed",
            "revocations_pending",
            "delivered",
            {vidudovu_owner("pending")},
            {},
            "2026-02-01T00:00:00Z"};
}

// The one listed category, active_credentials, goes with the credential cardinality "one", and the
// session cardinality "none" goes with active_sessions being absent. The evidence lasts one
// second, from 00:00:00 to 00:00:01.
SecurityDependencyOwnerSummary fresh_owner() {
    return {"vidudovu", "lane-main", "fresh_complete",       {"active_credentials"},
            "one",      "none",      "2026-02-01T00:00:00Z", "2026-02-01T00:00:01Z"};
}

std::string text_of(const json::OrderedValue& value) {
    // value() throws if writing failed, so a test stops there instead of going on with a wrong
    // text.
    return json::write_compact(value).value();
}

// Does not check the items or their number, so it can also build bodies that the reader must
// refuse, such as one with 33 items.
std::string closure_body(std::vector<DeviceAccessClosureSummary> items) {
    return text_of(encode_json(
        DeviceAccessClosureInventory{"actor-device-access-closure-inventory", "1", items, false}));
}

TEST(SecurityInventories, OwnerClosureValidity) {
    using O = SecuritySeparationOwnerClosure;
    struct Case {
        const char* name;
        std::function<void(O&)> mutate;
        bool valid;
    };
    // The rows starting from a pending owner show that a time must be absent while pending and
    // present for completed and needs_intervention. Residual categories must be a subset of the
    // entry's own: subscriptions is a known word, as the five-category row shows, yet it fails as
    // a residual because the base entry does not list it. active_sessions is refused here although
    // the dependency owners below accept it, so the two kinds of entry have separate word lists.
    const Case cases[] = {
        {"pending, not acknowledged", [](O&) {}, true},
        {"pending with a time", [](O& o) { o.acknowledged_at = "2026-02-01T00:00:00Z"; }, false},
        {"completed without a time", [](O& o) { o.status = "completed"; }, false},
        {"completed with a time",
         [](O& o) {
             o.status = "completed";
             // An offset other than Z is accepted too; the rows for pending and completed differ
             // in whether a time is there, not in its zone.
             o.acknowledged_at = "2026-02-01T00:00:00+02:00";
         },
         true},
        {"needs intervention without a time", [](O& o) { o.status = "needs_intervention"; }, false},
        {"unknown status", [](O& o) { o.status = "done"; }, false},
        {"no category", [](O& o) { o.categories.clear(); }, false},
        {"five categories",
         [](O& o) {
             o.categories = {"credentials", "broker_grants", "subscriptions", "lantrove_hosts",
                             "enrollment_paths"};
         },
         true},
        {"six categories",
         [](O& o) {
             o.categories = {"credentials",    "broker_grants",    "subscriptions",
                             "lantrove_hosts", "enrollment_paths", "recovery_policies"};
         },
         false},
        {"category twice", [](O& o) { o.categories = {"credentials", "credentials"}; }, false},
        {"category outside the words", [](O& o) { o.categories = {"active_sessions"}; }, false},
        {"residual among the categories",
         [](O& o) { o.residual_exposure_categories = {"credentials"}; }, true},
        {"residual not a category",
         [](O& o) { o.residual_exposure_categories = {"subscriptions"}; }, false},
        {"residual twice",
         [](O& o) { o.residual_exposure_categories = {"credentials", "credentials"}; }, false},
        {"lane of 128 bytes", [](O& o) { o.owner_lane = std::string(128, 'l'); }, true},
        {"lane of 129 bytes", [](O& o) { o.owner_lane = std::string(129, 'l'); }, false},
        {"family of 2 bytes", [](O& o) { o.owner_family = "ab"; }, false},
        {"family starting with a point", [](O& o) { o.owner_family = ".abc"; }, false},
        {"family with a slash", [](O& o) { o.owner_family = "ab/c"; }, false},
        {"family with a plus", [](O& o) { o.owner_family = "ab+c"; }, false},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so one row's change cannot leak into the next.
        O o = vidudovu_owner("pending");
        c.mutate(o);
        EXPECT_EQ(o.is_valid(), c.valid) << c.name;
    }
}

TEST(SecurityInventories, ClosureOperationStatusCombinations) {
    struct Case {
        const char* boundary;
        const char* vidudovu;
        const char* access;
        std::vector<const char*> owners; // statuses besides the vidudovu owner's first one
        bool valid;
    };
    // Each access status has its own conditions. not_started passes with a prepared boundary and a
    // delivery that has not started, and fails once that delivery is pending.
    // remote_access_closed_follow_up_pending passes with all owners completed and fails when one
    // is still pending. needs_intervention passes with an expired or invalid delivery or with an
    // owner that needs intervention, but not with a delivered one and a pending owner; the
    // boundary word "anything" shows that the boundary is not checked there. closed is not
    // accepted.
    const Case cases[] = {
        {"boundary_prepared", "not_started", "not_started", {"pending"}, true},
        {"boundary_prepared", "pending", "not_started", {"pending"}, false},
        {"boundary_prepared", "pending", "revocations_pending", {"pending"}, false},
        {"boundary_committed", "delivered", "revocations_pending", {"pending", "completed"}, true},
        {"boundary_committed", "pending", "revocations_pending", {"completed"}, false},
        {"boundary_committed",
         "delivered",
         "remote_access_closed_follow_up_pending",
         {"completed", "completed"},
         true},
        {"boundary_committed",
         "delivered",
         "remote_access_closed_follow_up_pending",
         {"completed", "pending"},
         false},
        {"boundary_committed", "not_started", "revocations_pending", {"pending"}, false},
        {"anything", "expired", "needs_intervention", {"completed"}, true},
        {"boundary_prepared", "invalid", "needs_intervention", {"pending"}, true},
        {"anything", "delivered", "needs_intervention", {"needs_intervention"}, true},
        {"anything", "delivered", "needs_intervention", {"pending"}, false},
        {"boundary_committed", "delivered", "closed", {"completed"}, false},
    };
    for (const auto& c : cases) {
        auto op = closure_operation();
        op.boundary_status = c.boundary;
        op.vidudovu_status = c.vidudovu;
        op.access_closure_status = c.access;
        op.owner_closure.clear();
        for (const char* status : c.owners) {
            // The helper adds a matching acknowledgement time, so the owner entries are valid by
            // themselves and the outcome depends on the combination of statuses.
            auto owner = vidudovu_owner(status);
            if (!op.owner_closure.empty()) {
                // Only the first owner keeps the vidudovu family, which an operation must contain;
                // later ones stand for another owner whose status counts as well.
                owner.owner_family = "portable-keys";
            }
            op.owner_closure.push_back(owner);
        }
        EXPECT_EQ(op.is_valid(), c.valid) << c.boundary << " " << c.vidudovu << " " << c.access;
    }
}

TEST(SecurityInventories, ClosureOperationOtherRules) {
    using D = DeviceAccessClosureSummary;
    struct Case {
        const char* name;
        std::function<void(D&)> mutate;
        bool valid;
    };
    // resize fills up with copies of the same owner, so the 64-owner row also shows that identical
    // entries are accepted and only the count decides. The operation id may have 3 to 128 bytes,
    // with both limits tested from each side. A time without an offset is refused because it names
    // no definite instant.
    const Case cases[] = {
        {"as built", [](D&) {}, true},
        {"no owner entry", [](D& d) { d.owner_closure.clear(); }, false},
        {"no vidudovu owner", [](D& d) { d.owner_closure[0].owner_family = "portable-keys"; },
         false},
        {"64 owners", [](D& d) { d.owner_closure.resize(64, vidudovu_owner("pending")); }, true},
        {"65 owners", [](D& d) { d.owner_closure.resize(65, vidudovu_owner("pending")); }, false},
        {"an invalid owner entry", [](D& d) { d.owner_closure[0].categories.clear(); }, false},
        {"every follow-up once",
         [](D& d) {
             // Three different known words pass together; the next rows show that a repeated or an
             // unknown word fails.
             d.required_follow_up = {"offline_copy_review", "portable_key_rotation",
                                     "backup_replica_repair"};
         },
         true},
        {"a follow-up twice",
         [](D& d) { d.required_follow_up = {"portable_key_rotation", "portable_key_rotation"}; },
         false},
        {"an unknown follow-up", [](D& d) { d.required_follow_up = {"call_support"}; }, false},
        {"operation id of 3 bytes", [](D& d) { d.operation_id = "op1"; }, true},
        {"operation id of 2 bytes", [](D& d) { d.operation_id = "op"; }, false},
        {"operation id of 128 bytes", [](D& d) { d.operation_id = std::string(128, 'o'); }, true},
        {"operation id of 129 bytes", [](D& d) { d.operation_id = std::string(129, 'o'); }, false},
        {"operation id starting with a dash", [](D& d) { d.operation_id = "-op1"; }, false},
        {"updatedAt without an offset", [](D& d) { d.updated_at = "2026-02-01T00:00:00"; }, false},
    };
    for (const auto& c : cases) {
        D d = closure_operation();
        c.mutate(d);
        EXPECT_EQ(d.is_valid(), c.valid) << c.name;
    }
}

TEST(SecurityInventories, ClosureInventoryReading) {
    using K = DesktopCoreError::Kind;
    // Thirty-two is the largest number of items accepted; the row with 33 goes one over it.
    const std::vector<DeviceAccessClosureSummary> thirty_two(32, closure_operation());
    auto body = closure_body({closure_operation()});
    struct Case {
        const char* name;
        std::string body;
        // Three kinds of refusal are told apart. A body of the wrong shape, such as a missing
        // member, a wrong type or an unknown member, gives InvalidActorHubContract. A well-shaped
        // body whose values break a rule gives InvalidRuntimeContract. A member named password
        // gives SecretMaterial, although as an unknown member it would otherwise count as a wrong
        // shape.
        std::optional<K> error; // nothing: accepted
    };
    // Changes the first match in a copy of body. If from does not occur, find returns npos and
    // replace throws std::out_of_range, so a mistyped pattern cannot pass unnoticed as an
    // unchanged body.
    auto replaced = [&](std::string from, std::string to) {
        std::string b = body;
        b.replace(b.find(from), from.size(), to);
        return b;
    };
    // The two version rows show the difference between shape and value: "01" is a string with the
    // wrong content, while 1 is not a string at all. The array form gives the members by position,
    // as family, version, items and truncated, and is accepted by this reader, unlike an extra
    // member in the object form.
    const Case cases[] = {
        {"one item", body, std::nullopt},
        {"no items", closure_body({}), std::nullopt},
        {"32 items", closure_body(thirty_two), std::nullopt},
        {"33 items", closure_body(std::vector(33, closure_operation())), K::InvalidRuntimeContract},
        {"truncated true", replaced("\"truncated\":false", "\"truncated\":true"), std::nullopt},
        {"truncated missing", replaced(",\"truncated\":false", ""), K::InvalidActorHubContract},
        {"truncated a string", replaced("\"truncated\":false", "\"truncated\":\"no\""),
         K::InvalidActorHubContract},
        {"version 01", replaced("\"contractVersion\":\"1\"", "\"contractVersion\":\"01\""),
         K::InvalidRuntimeContract},
        {"version as a number", replaced("\"contractVersion\":\"1\"", "\"contractVersion\":1"),
         K::InvalidActorHubContract},
        {"other family", replaced("closure-inventory", "closure-list"), K::InvalidRuntimeContract},
        {"an invalid item", replaced("\"op-001\"", "\"-op\""), K::InvalidRuntimeContract},
        {"an extra member in an item",
         replaced("\"operationId\"", "\"note\":\"x\",\"operationId\""), K::InvalidActorHubContract},
        {"a secret-named member in an item",
         replaced("\"operationId\"", "\"password\":\"x\",\"operationId\""), K::SecretMaterial},
        {"array form", R"(["actor-device-access-closure-inventory","1",[],true])", std::nullopt},
        {"not JSON", "", K::InvalidActorHubContract},
    };
    for (const auto& c : cases) {
        auto read = read_device_access_closure_inventory(c.body);
        if (!c.error) {
            // The streamed message is evaluated only when the check fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(read) << c.name << ": " << read.error().to_string();
        } else {
            // Has to be ASSERT and not EXPECT: the next line calls error(), which must not happen
            // when the result holds a value.
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().kind(), *c.error) << c.name << ": " << read.error().to_string();
        }
    }
    auto read = read_device_access_closure_inventory(body);
    ASSERT_TRUE(read);
    // Nothing may be lost or changed between writing and reading, including the nested owner entry
    // and the empty follow-up list.
    EXPECT_EQ(read->items.front(), closure_operation());
    // Written back member by member in table order.
    EXPECT_TRUE(
        text_of(encode_json(read->items.front()))
            .starts_with(
                R"({"operationId":"op-001","boundaryStatus":"boundary_committed","accessClosureStatus")"));
}

TEST(SecurityInventories, DependencyOwnerValidity) {
    using S = SecurityDependencyOwnerSummary;
    // Turns a fresh entry into a valid missing one, with no categories, unknown cardinalities and
    // no times. The rows that start with it then put one thing back, which shows that each of
    // these parts is required by itself.
    auto missing = [](S& s) {
        s.evidence_status = "missing";
        s.categories.clear();
        s.active_credential_cardinality = "unknown";
        s.active_session_cardinality = "unknown";
        s.observed_at.clear();
        s.expires_at.clear();
    };
    struct Case {
        const char* name;
        std::function<void(S&)> mutate;
        bool valid;
    };
    // Cardinality and categories must agree in both directions: active_credentials is listed when
    // its cardinality is "one" and may not be listed when it is "none", and the same holds for
    // active_sessions. "unknown" belongs to missing evidence and is refused for fresh evidence.
    // Times must be strictly increasing, so equal ones fail.
    const Case cases[] = {
        {"fresh, one second of evidence", [](S&) {}, true},
        {"observed equals expires", [](S& s) { s.expires_at = s.observed_at; }, false},
        {"expires earlier by offset", [](S& s) { s.expires_at = "2026-02-01T01:00:00+02:00"; },
         false},
        {"long expired but marked fresh",
         [](S& s) {
             // Evidence from 2001 is still valid, so is_valid compares the two times with each
             // other and not with the current clock; whether evidence is still current has to be
             // decided elsewhere.
             s.observed_at = "2001-01-01T00:00:00Z";
             s.expires_at = "2001-01-01T00:00:01Z";
         },
         true},
        {"missing, all empty", missing, true},
        {"missing with a time",
         [&](S& s) {
             missing(s);
             s.observed_at = "2026-02-01T00:00:00Z";
         },
         false},
        {"missing with a known cardinality",
         [&](S& s) {
             missing(s);
             s.active_session_cardinality = "none";
         },
         false},
        {"missing with a category",
         [&](S& s) {
             missing(s);
             s.categories = {"onchain_activity"};
         },
         false},
        {"unknown cardinality while fresh", [](S& s) { s.active_session_cardinality = "unknown"; },
         false},
        {"credentials listed while none", [](S& s) { s.active_credential_cardinality = "none"; },
         false},
        {"credentials not listed while one", [](S& s) { s.categories.clear(); }, false},
        {"sessions listed while none", [](S& s) { s.categories.push_back("active_sessions"); },
         false},
        {"sessions listed while multiple",
         [](S& s) {
             // Both changes are needed together: the category alone fails in the row above, where
             // the session cardinality is still "none".
             s.categories.push_back("active_sessions");
             s.active_session_cardinality = "multiple";
         },
         true},
        {"category twice",
         [](S& s) { s.categories = {"active_credentials", "active_credentials"}; }, false},
        {"unknown category", [](S& s) { s.categories.push_back("gardening"); }, false},
        {"unknown evidence status", [](S& s) { s.evidence_status = "stale"; }, false},
        {"owner with a space", [](S& s) { s.owner_lane = "lane main"; }, false},
    };
    for (const auto& c : cases) {
        S s = fresh_owner();
        c.mutate(s);
        EXPECT_EQ(s.is_valid(), c.valid) << c.name;
    }
}

TEST(SecurityInventories, DependencyInventoryRules) {
    using I = SecurityDependencyInventory;
    // The entry is valid by itself, as the row that also clears the summary flag shows. When it is
    // added without that change, the refusal comes from the flag.
    auto incomplete = fresh_owner();
    incomplete.evidence_status = "fresh_incomplete";
    struct Case {
        const char* name;
        std::function<void(I&)> mutate;
        bool valid;
    };
    // all_owners_fresh_complete must equal what the items say, so it fails both when it is false
    // with all owners fresh and when it is true with one incomplete. There must be 1 to 64 owners,
    // and identical ones are accepted.
    const Case cases[] = {
        {"one fresh owner", [](I&) {}, true},
        {"no owners", [](I& i) { i.items.clear(); }, false},
        {"64 owners", [](I& i) { i.items.resize(64, fresh_owner()); }, true},
        {"65 owners", [](I& i) { i.items.resize(65, fresh_owner()); }, false},
        {"summary says incomplete while all are fresh",
         [](I& i) { i.all_owners_fresh_complete = false; }, false},
        {"summary says complete while one is not", [&](I& i) { i.items.push_back(incomplete); },
         false},
        {"summary says incomplete and one is not",
         [&](I& i) {
             i.items.push_back(incomplete);
             i.all_owners_fresh_complete = false;
         },
         true},
        {"other evidence class", [](I& i) { i.evidence_class = "owner_signed"; }, false},
        {"version 2", [](I& i) { i.contract_version = "2"; }, false},
    };
    for (const auto& c : cases) {
        I i{"actor-security-dependency-inventory",
            "1",
            "owner_signed_latest_snapshot",
            {fresh_owner()},
            true};
        c.mutate(i);
        EXPECT_EQ(i.is_valid(), c.valid) << c.name;
    }

    const I good{"actor-security-dependency-inventory",
                 "1",
                 "owner_signed_latest_snapshot",
                 {fresh_owner()},
                 true};
    const std::string body = text_of(encode_json(good));
    // Comparing the result with a plain value is true only if reading succeeded and gave an equal
    // inventory, so no separate success check is needed.
    EXPECT_EQ(read_security_dependency_inventory(body), good);
    EXPECT_TRUE(body.starts_with(R"({"contractFamily":"actor-security-dependency-inventory",)"));
    // Cuts off the closing brace and appends one more member with a new brace, which keeps the
    // text valid JSON. The same edit with the name note below gives a different error, so the name
    // of the member decides.
    const std::string with_password = body.substr(0, body.size() - 1) + R"(,"password":"x"})";
    EXPECT_EQ(read_security_dependency_inventory(with_password).error().to_string(),
              "secret-bearing data is forbidden at the desktop broker boundary");
    const std::string with_extra = body.substr(0, body.size() - 1) + R"(,"note":"x"})";
    EXPECT_TRUE(read_security_dependency_inventory(with_extra)
                    .error()
                    .to_string()
                    .starts_with("actor-hub returned an invalid public contract: "));
    auto bad = good;
    // encode_json writes the contradictory flag without complaint; it is the reader that refuses
    // it. The text has the right shape, so the message is the one for a broken rule and not the
    // one for an invalid public contract from actor-hub.
    bad.all_owners_fresh_complete = false;
    EXPECT_EQ(read_security_dependency_inventory(text_of(encode_json(bad))).error().to_string(),
              "runtime returned an invalid or mismatched public contract");
}

} // namespace
} // namespace corvanthel
