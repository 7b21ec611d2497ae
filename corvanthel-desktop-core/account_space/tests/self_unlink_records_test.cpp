/*
 * Checks the records behind leaving an account space: the review, the operation status, the
 * receipt, and the pending-operation text with its principal digest. Most tests start from one
 * valid record or text, let each table case alter it, and compare the result with the expected
 * verdict or message. The builders depend on each other: the receipt repeats the review's space
 * id, revision, digest and count, so changing a value in one means changing it in the other. Times
 * are fixed strings, so no result depends on the clock.
 */
#include "corvanthel/account_space/self_unlink_records.hpp"

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::account_space {
namespace {

using namespace std::chrono_literals;

// The prefix and 64 lower-case hex digits, the form the validity cases accept; the same length in
// upper case is refused. It has static storage, so the captureless lambdas in the tables can use
// it.
const std::string digest_a = "sha256:" + std::string(64, 'a');

// Fills the record by position, so the order here must follow the order of its fields. It returns
// a new record on each call, which lets a case change its copy freely.
AccountSpaceUnlinkReview valid_review() {
    return {"actor-account-space-unlink-review", "1", "as_space", 7, digest_a, 3, "review-token"};
}

// The JSON form of valid_review(). The reader test compares the two, so a value changed here must
// change there as well.
json::Value review_value() {
    return json::Value{{"contractFamily", "actor-account-space-unlink-review"},
                       {"contractVersion", "1"},
                       {"accountSpaceId", "as_space"},
                       {"revision", 7},
                       {"membershipDigest", digest_a},
                       {"membershipCount", 3},
                       {"reviewToken", "review-token"}};
}

// Each refused case breaks one rule and leaves the rest of the record valid, so a failure points
// to that rule.
TEST(UnlinkReview, ValidityAtItsBounds) {
    struct Case {
        const char* what;
        std::function<void(AccountSpaceUnlinkReview&)> change;
        bool valid;
    };
    // Membership is tested on both sides of its range: 2 and 256 pass, 1 and 257 fail. The version
    // is matched as text, since "01" and "1.0" fail although they equal 1 as numbers. A hyphen
    // inside the token is fine, as in "review-token", but not at its start.
    const Case cases[] = {
        {"as built", [](auto&) {}, true},
        {"two members", [](auto& r) { r.membership_count = 2; }, true},
        {"256 members", [](auto& r) { r.membership_count = 256; }, true},
        {"one member", [](auto& r) { r.membership_count = 1; }, false},
        {"257 members", [](auto& r) { r.membership_count = 257; }, false},
        {"revision 0", [](auto& r) { r.revision = 0; }, false},
        {"upper-case digest",
         [](auto& r) { r.membership_digest = "sha256:" + std::string(64, 'A'); }, false},
        {"63 digits", [](auto& r) { r.membership_digest.pop_back(); }, false},
        {"version 01", [](auto& r) { r.contract_version = "01"; }, false},
        {"version 1.0", [](auto& r) { r.contract_version = "1.0"; }, false},
        {"token of two", [](auto& r) { r.review_token = "ab"; }, false},
        {"token with a leading hyphen", [](auto& r) { r.review_token = "-abc"; }, false},
        {"token with a slash", [](auto& r) { r.review_token = "ab/c"; }, false},
        {"space id without a tail", [](auto& r) { r.account_space_id = "as_"; }, false},
    };
    for (const auto& c : cases) {
        // A new record for each case keeps one case's change from leaking into the next.
        auto review = valid_review();
        c.change(review);
        EXPECT_EQ(review.is_valid(), c.valid) << c.what;
    }
}

// Pins the exact error texts as well as the outcome, so rewording a reader message breaks this
// test.
TEST(UnlinkReview, ReaderTexts) {
    struct Case {
        const char* what;
        std::function<json::Value()> value;
        std::string message; // empty: read
    };
    const Case cases[] = {
        {"object", [] { return review_value(); }, ""},
        {"array of seven",
         [] {
             // The array form carries no keys, so its elements must stand in the same order as the
             // fields listed in the unknown-field message below.
             return json::Value::array({"actor-account-space-unlink-review", "1", "as_space", 7,
                                        digest_a, 3, "review-token"});
         },
         ""},
        {"extra key",
         [] {
             auto v = review_value();
             v["extra"] = 1;
             return v;
         },
         "unknown field `extra`, expected one of `contractFamily`, `contractVersion`, "
         "`accountSpaceId`, `revision`, `membershipDigest`, `membershipCount`, `reviewToken`"},
        {"absent token",
         [] {
             auto v = review_value();
             v.erase("reviewToken");
             return v;
         },
         "missing field `reviewToken`"},
        {"revision as text",
         [] {
             auto v = review_value();
             v["revision"] = "7";
             return v;
         },
         "invalid type: string \"7\", expected u64"},
        {"revision as float",
         [] {
             // A whole number written as a float is still refused. The message shows `7.0`, so the
             // JSON value has to keep floats apart from integers.
             auto v = review_value();
             v["revision"] = 7.0;
             return v;
         },
         "invalid type: floating point `7.0`, expected u64"},
        {"revision null",
         [] {
             // A key that is present with null is a type error, unlike an erased key, which is
             // reported as a missing field.
             auto v = review_value();
             v["revision"] = nullptr;
             return v;
         },
         "invalid type: null, expected u64"},
        {"negative revision",
         [] {
             // An integer is the right kind of value but -1 is out of range, hence "invalid value"
             // here and "invalid type" for text, floats and null.
             auto v = review_value();
             v["revision"] = -1;
             return v;
         },
         "invalid value: integer `-1`, expected u64"},
        {"array of six",
         [] {
             return json::Value::array(
                 {"actor-account-space-unlink-review", "1", "as_space", 7, digest_a, 3});
         },
         "invalid length 6, expected struct AccountSpaceUnlinkReview with 7 elements"},
        {"array of eight",
         [] {
             // The first seven elements are good, so only the surplus one causes the refusal. Too
             // long and too short have different messages, and each gives the full length found.
             return json::Value::array({"actor-account-space-unlink-review", "1", "as_space", 7,
                                        digest_a, 3, "review-token", 1});
         },
         "invalid length 8, expected fewer elements in array"},
        {"a string", [] { return json::Value("review"); },
         "invalid type: string \"review\", expected struct AccountSpaceUnlinkReview"},
    };
    for (const auto& c : cases) {
        const auto read = read_unlink_review(c.value());
        if (c.message.empty()) {
            // ASSERT leaves the test at once, so the dereference below is reached only with a
            // value. The error message is evaluated only when the assertion fails.
            ASSERT_TRUE(read) << c.what << ": " << read.error().message;
            EXPECT_EQ(*read, valid_review()) << c.what;
        } else {
            ASSERT_FALSE(read) << c.what;
            EXPECT_EQ(read.error().message, c.message) << c.what;
        }
    }
}

AccountSpaceUnlinkOperationStatus valid_status() {
    return {"actor-account-space-unlink-operation-status",
            "1",
            "asu_desktop_1",
            "completed",
            false,
            false,
            "2026-12-15T03:00:00Z"};
}

TEST(UnlinkOperationStatus, Validity) {
    struct Case {
        const char* what;
        std::function<void(AccountSpaceUnlinkOperationStatus&)> change;
        bool valid;
    };
    // 05:00 at +02:00 is the same instant as 03:00Z, so offsets other than Z are allowed, as are
    // fractions of a second; a date alone or a time without seconds is not. The status must match
    // "completed" exactly, in case and length. The operation id may have 128 bytes but not 129.
    const Case cases[] = {
        {"as built", [](auto&) {}, true},
        {"offset +02:00", [](auto& s) { s.completed_at = "2026-12-15T05:00:00+02:00"; }, true},
        {"half a second", [](auto& s) { s.completed_at = "2026-12-15T03:00:00.5Z"; }, true},
        {"date alone", [](auto& s) { s.completed_at = "2026-12-15"; }, false},
        {"no seconds", [](auto& s) { s.completed_at = "2026-12-15T03:00Z"; }, false},
        {"Completed", [](auto& s) { s.status = "Completed"; }, false},
        {"trailing space", [](auto& s) { s.status = "completed "; }, false},
        {"pending", [](auto& s) { s.status = "pending"; }, false},
        {"ownership migrated", [](auto& s) { s.ownership_migrated = true; }, false},
        {"authority inherited", [](auto& s) { s.authority_inherited = true; }, false},
        {"128-byte id", [](auto& s) { s.operation_id = std::string(128, 'a'); }, true},
        {"129-byte id", [](auto& s) { s.operation_id = std::string(129, 'a'); }, false},
        {"id with a slash", [](auto& s) { s.operation_id = "op/1"; }, false},
    };
    for (const auto& c : cases) {
        auto status = valid_status();
        c.change(status);
        EXPECT_EQ(status.is_valid(), c.valid) << c.what;
    }
}

// Agrees with valid_review() and with the operation and principal passed in the test below. The
// former space stands at revision 8, one past the reviewed 7, and the new space starts at revision
// 1.
AccountSpaceUnlinkReceipt valid_receipt() {
    return {"actor-account-space-unlink-receipt",
            "1",
            "asu_desktop_1",
            "principal-1",
            "as_space",
            8,
            "as_new",
            1,
            false,
            false,
            "2026-12-15T03:00:00Z",
            {"as_space", 7, digest_a, 3}};
}

TEST(UnlinkReceipt, AcceptedOnlyForTheOperationSent) {
    struct Case {
        const char* what;
        std::function<void(AccountSpaceUnlinkReceipt&)> change;
        bool accepted;
    };
    // Several refused values are well formed by themselves and fail only by comparison: a count of
    // 4 lies within 2 to 256 but the review says 3, and "as_space" is a proper id but names the
    // space being left.
    const Case cases[] = {
        {"as built", [](auto&) {}, true},
        {"other family", [](auto& r) { r.contract_family = "actor-account-space-unlink"; }, false},
        {"other operation", [](auto& r) { r.operation_id = "asu_desktop_2"; }, false},
        {"other principal", [](auto& r) { r.detached_principal_id = "principal-2"; }, false},
        {"other former space", [](auto& r) { r.former_account_space_id = "as_other"; }, false},
        {"revision not advanced", [](auto& r) { r.former_account_space_revision = 7; }, false},
        {"new space is the old", [](auto& r) { r.new_account_space_id = "as_space"; }, false},
        {"new space not an id", [](auto& r) { r.new_account_space_id = "space"; }, false},
        {"new revision 2", [](auto& r) { r.new_account_space_revision = 2; }, false},
        {"ownership migrated", [](auto& r) { r.ownership_migrated = true; }, false},
        {"authority inherited", [](auto& r) { r.authority_inherited = true; }, false},
        {"scope count differs", [](auto& r) { r.reviewed_scope.membership_count = 4; }, false},
        {"completion not a time", [](auto& r) { r.completed_at = "soon"; }, false},
    };
    for (const auto& c : cases) {
        auto receipt = valid_receipt();
        c.change(receipt);
        EXPECT_EQ(accept_unlink_receipt(receipt, valid_review(), "asu_desktop_1", "principal-1"),
                  c.accepted)
            << c.what;
    }
}

// The outer record is an object while its scope is an array, so the nested record accepts the
// array form too and yields the same receipt.
TEST(UnlinkReceipt, ReadsItsScopeAsARecord) {
    json::Value value{{"contractFamily", "actor-account-space-unlink-receipt"},
                      {"contractVersion", "1"},
                      {"operationId", "asu_desktop_1"},
                      {"detachedPrincipalId", "principal-1"},
                      {"formerAccountSpaceId", "as_space"},
                      {"formerAccountSpaceRevision", 8},
                      {"newAccountSpaceId", "as_new"},
                      {"newAccountSpaceRevision", 1},
                      {"ownershipMigrated", false},
                      {"authorityInherited", false},
                      {"completedAt", "2026-12-15T03:00:00Z"},
                      {"reviewedScope", json::Value::array({"as_space", 7, digest_a, 3})}};
    const auto read = read_unlink_receipt(value);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, valid_receipt());
    // Dropping the count leaves three elements; the message then names the scope's own type and
    // length, not the receipt's.
    value["reviewedScope"] = json::Value::array({"as_space", 7, digest_a});
    EXPECT_EQ(read_unlink_receipt(value).error().message,
              "invalid length 3, expected struct AccountSpaceUnlinkReceiptScope with 4 elements");
}

const std::string principal = "principal-1";

// Builds a version 1 record whose digest is computed from `who`, so passing another principal
// changes the digest and nothing else but the time given.
std::string pending_text(std::string_view submitted_at, std::string_view who = principal) {
    return write_pending_operation(
        {1, "asu_desktop_1", principal_digest(who), std::string(submitted_at)});
}

TEST(PendingOperation, TextForm) {
    const auto text = pending_text("2026-12-15T03:00:00Z");
    // The written text is compact and its key order fixed; the reader below accepts other orders.
    EXPECT_EQ(text, R"({"version":1,"operationId":"asu_desktop_1","principalDigest":")" +
                        principal_digest(principal) + R"(","submittedAt":"2026-12-15T03:00:00Z"})");
    // The well-known SHA-256 of "abc" checks the hash independently. The comparison above calls
    // principal_digest on its expected side, so it could not notice a wrong hash.
    EXPECT_EQ(principal_digest("abc"),
              "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const std::string digest = principal_digest(principal);
    struct Case {
        const char* what;
        std::string text;
        bool reads;
    };
    // The altered texts are cut from the written one. Removing the last character drops the
    // closing brace so a fifth key can be added, and taking the text from its first comma on drops
    // `{"version":1` so another version can be put in front.
    const Case cases[] = {
        {"as written", text, true},
        {"trailing line feed", text + "\n", true},
        {"other key order",
         R"({"submittedAt":"2026-12-15T03:00:00Z","principalDigest":")" + digest +
             R"(","operationId":"asu_desktop_1","version":1})",
         true},
        {"array form", R"([1,"asu_desktop_1",")" + digest + R"(","2026-12-15T03:00:00Z"])", true},
        {"trailing comma", text + ",", false},
        {"second value", text + "{}", false},
        {"key twice",
         R"({"version":1,"version":1,"operationId":"asu_desktop_1","principalDigest":")" + digest +
             R"(","submittedAt":"2026-12-15T03:00:00Z"})",
         false},
        {"fifth key", text.substr(0, text.size() - 1) + R"(,"extra":1})", false},
        {"version 256", R"({"version":256)" + text.substr(text.find(',')), false},
        {"version -1", R"({"version":-1)" + text.substr(text.find(',')), false},
        {"version 1.5", R"({"version":1.5)" + text.substr(text.find(',')), false},
        {"version as text", R"({"version":"1")" + text.substr(text.find(',')), false},
    };
    for (const auto& c : cases) {
        // Both kinds must give the same verdict on the same text.
        for (const auto kind : {PendingKind::SelfUnlink, PendingKind::Partition}) {
            EXPECT_EQ(read_pending_operation(kind, c.text).has_value(), c.reads) << c.what;
        }
    }
}

TEST(PendingOperation, CurrentOnlyForItsPrincipalWithinTheDay) {
    const auto now = *rfc3339::parse("2026-12-15T03:00:00Z");
    // Formats a time relative to the fixed `now`; at(-23h) gives 04:00Z on the day before. The
    // generic parameter takes hours, minutes and seconds alike.
    const auto at = [&](auto offset) { return rfc3339::format_utc(now.instant + offset); };
    struct Case {
        const char* what;
        std::string text;
        bool current;
    };
    const std::string digest = principal_digest(principal);
    // Age and clock skew have different limits: 23 hours old passes and exactly 24 fails, while
    // exactly five minutes ahead passes and six fails. In the last case the padding alone is as
    // long as the limit, so the whole text exceeds it, though the record in front is the one that
    // passes as "just now".
    const Case cases[] = {
        {"just now", pending_text(at(0s)), true},
        {"23 hours old", pending_text(at(-23h)), true},
        {"24 hours old", pending_text(at(-24h)), false},
        {"four minutes ahead", pending_text(at(4min)), true},
        {"five minutes ahead", pending_text(at(5min)), true},
        {"six minutes ahead", pending_text(at(6min)), false},
        {"other principal", pending_text(at(0s), "principal-2"), false},
        {"version 2", write_pending_operation({2, "asu_desktop_1", digest, at(0s)}), false},
        {"operation with a slash", write_pending_operation({1, "asu/desktop", digest, at(0s)}),
         false},
        {"not a time", write_pending_operation({1, "asu_desktop_1", digest, "now"}), false},
        {"over the size bound", pending_text(at(0s)) + std::string(pending_record_limit, ' '),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(current_pending_operation(PendingKind::SelfUnlink, c.text, principal, now.instant)
                      .has_value(),
                  c.current)
            << c.what;
    }
}

} // namespace
} // namespace corvanthel::account_space
