/*
 * Pins the rules a separation record must keep: the shape of identifiers and digests, how the next
 * timestamp and the closure id are derived, which field combinations validate, and what JSON text
 * is written and accepted back. The validation and JSON tests both start from the record
 * prepared_record builds. Each validation case then applies its own change, so a refusal can be
 * put down to that change. The tests share no changing state and can run in any order.
 */
#include "corvanthel/fresh_identity/separation_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace corvanthel {
namespace {

using Checkpoint = FreshIdentitySeparationCheckpoint;
using Status = FreshIdentitySeparationStatus;

// Dereferences the parse result without a check, so only well-formed text may be passed. The
// malformed "yesterday" in NextTimestamp goes straight to next_timestamp as the previous stamp and
// never comes through here.
rfc3339::Instant record_at(std::string_view text) {
    return rfc3339::parse(text)->instant;
}

// Has the shape of a digest without being computed from any text; the receipt cases use it where
// only the form matters.
const std::string some_digest = "sha256:" + std::string(64, 'a');

// The valid starting point for the cases below. Its times already sit on the limits: updated_at
// equals started_at, and expires_at is exactly 7 days after the start, so a change of 1 ms is
// enough to cross a bound. Status, checkpoint and contract keep the type's defaults, which
// JsonReading shows as pending, prepared and the v1 contract name.
FreshIdentitySeparationRecord prepared_record() {
    FreshIdentitySeparationRecord r;
    r.operation_id = "fresh_op1";
    r.old_principal_digest = fresh_identity_principal_digest("old-principal");
    r.old_app_instance_id = "app-old";
    r.candidate_app_instance_id = "app-new";
    r.started_at = "2026-01-01T00:00:00.000Z";
    r.updated_at = r.started_at;
    r.expires_at = "2026-01-08T00:00:00.000Z";
    return r;
}

TEST(SeparationRecord, IdentifierAndDigestRules) {
    struct Case {
        std::string text;
        bool identifier;
    };
    // Lengths 3 and 192 pass while 2 and 193 fail, which fixes both ends of the range. The first
    // character must be a letter or digit: "a+-.:@_" passes, but "-ab", ".ab" and "_ab" do not.
    // The last case ends in a two-byte UTF-8 letter, so non-ASCII letters are refused.
    const Case identifiers[] = {
        {"abc", true},   {std::string(192, 'a'), true},
        {"ab", false},   {std::string(193, 'a'), false},
        {"-ab", false},  {".ab", false},
        {"_ab", false},  {"a+-.:@_", true},
        {"9zz", true},   {"ab/c", false},
        {"ab c", false}, {"ab\xc3\xa9", false},
    };
    for (const auto& c : identifiers) {
        EXPECT_EQ(fresh_identity_identifier(c.text), c.identifier) << c.text;
    }

    // The hex part must be lower case and exactly 64 characters, so a digest has a single spelling
    // and can be compared as plain text.
    EXPECT_TRUE(fresh_identity_digest(some_digest));
    EXPECT_FALSE(fresh_identity_digest("sha256:" + std::string(64, 'A')));
    EXPECT_FALSE(fresh_identity_digest("sha256:" + std::string(63, 'a')));
    EXPECT_FALSE(fresh_identity_digest("sha256:" + std::string(65, 'a')));
    EXPECT_FALSE(fresh_identity_digest("sha512:" + std::string(64, 'a')));
    // The hashed principal is free text and is not held to the identifier rule: empty,
    // one-character and non-ASCII input all give a well-formed digest.
    for (std::string_view p : {"", "x", "principal with spaces \xc3\xa9"}) {
        EXPECT_TRUE(fresh_identity_digest(fresh_identity_principal_digest(p)));
    }
    // Known answer: SHA-256 of "abc".
    EXPECT_EQ(fresh_identity_principal_digest("abc"),
              "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SeparationRecord, NextTimestamp) {
    struct Case {
        const char* previous;
        const char* now;
        const char* expected; // nullptr: Invalid
    };
    // A now later than the previous stamp is used, cut to milliseconds; otherwise the result is
    // the previous stamp plus 1 ms. With previous at 05.000 and now at 01.000 the answer is
    // 05.001, so a clock set back does not take the record back. The comparison comes before the
    // cut: 00.000999 counts as later than 00.000 and is then written as 00.000.
    const Case cases[] = {
        {"2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.001Z"},
        {"2026-01-01T00:00:00.000Z", "2026-01-01T00:00:01.000Z", "2026-01-01T00:00:01.000Z"},
        {"2026-01-01T00:00:05.000Z", "2026-01-01T00:00:01.000Z", "2026-01-01T00:00:05.001Z"},
        // Other offsets compare as instants; finer digits are cut off.
        {"2026-01-01T01:00:00.000+01:00", "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.001Z"},
        {"2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000999Z", "2026-01-01T00:00:00.000Z"},
        {"yesterday", "2026-01-01T00:00:00Z", nullptr},
    };
    for (const auto& c : cases) {
        auto now = record_at(c.now);
        auto next = next_timestamp(c.previous, now);
        if (c.expected == nullptr) {
            ASSERT_FALSE(next) << c.previous;
            EXPECT_EQ(next.error().kind, FreshIdentityJournalErrorKind::Invalid);
        } else {
            ASSERT_TRUE(next) << c.previous;
            EXPECT_EQ(*next, c.expected) << c.previous << " / " << c.now;
        }
    }
    // One clock reading gives distinct stamps 1 ms apart because now moves.
    auto now = record_at("2026-01-01T00:00:00Z");
    auto first = next_timestamp("2026-01-01T00:00:00.000Z", now);
    // What separates the two stamps is the first result fed back as the previous one: 00.001 is
    // already past the reading of 00.000, so another millisecond is added.
    auto second = next_timestamp(*first, now);
    EXPECT_EQ(*second, "2026-01-01T00:00:00.002Z");
}

TEST(SeparationRecord, ClosureOperationId) {
    // The id depends on the operation id alone, so deriving it again gives the same value, while a
    // change in the last digit gives another. Its 52 characters are the 4 of "fic_" and 48 more.
    const auto id = fresh_identity_closure_operation_id("fresh_0123");
    EXPECT_EQ(id.size(), 52u);
    EXPECT_TRUE(id.starts_with("fic_"));
    EXPECT_EQ(id, fresh_identity_closure_operation_id("fresh_0123"));
    EXPECT_NE(id, fresh_identity_closure_operation_id("fresh_0124"));
    EXPECT_TRUE(fresh_identity_identifier(id));
}

TEST(SeparationRecord, ValidateRules) {
    using R = FreshIdentitySeparationRecord;
    // Brings the baseline to a checkpoint with the fields validation demands there. The >=
    // comparisons rely on the enumerators being declared in the order of progress. Run it before a
    // case's own change, since it overwrites the fields it sets. It adds no receipts, which a
    // record without scopes does not need.
    auto at_checkpoint = [](Checkpoint c) {
        return [c](R& r) {
            r.checkpoint = c;
            if (c >= Checkpoint::CandidateProvisioned) {
                r.candidate_principal_digest = fresh_identity_principal_digest("new-principal");
            }
            if (c >= Checkpoint::OldAccessClosureRequested) {
                r.closure_operation_id = fresh_identity_closure_operation_id(r.operation_id);
            }
            // Completed and ActiveSwitched belong together: the cases refuse Completed at
            // OldAccessClosed and Pending at ActiveSwitched.
            if (c == Checkpoint::ActiveSwitched) {
                r.status = Status::Completed;
            }
        };
    };
    // Runs a before b, so b can spoil what a set up. Both are captured by value because the
    // returned function outlives the parameters.
    auto then = [](std::function<void(R&)> a, std::function<void(R&)> b) {
        return [a, b](R& r) {
            a(r);
            b(r);
        };
    };
    // Each owner gets its own number because a repeated scope is refused too; 17 scopes must fail
    // on their count alone.
    auto scopes = [](int n) {
        return [n](R& r) {
            for (int i = 0; i < n; ++i) {
                r.selected_copy_scopes.push_back({"owner" + std::to_string(i), "cat"});
            }
        };
    };
    // Builds one receipt per scope, in scope order, from the scopes present when it runs. It must
    // therefore come after scopes(n), or it would add nothing.
    auto receipts_for_scopes = [](R& r) {
        for (const auto& s : r.selected_copy_scopes) {
            r.copy_receipts.push_back({s.owner_family, s.category, some_digest});
        }
    };
    struct Case {
        const char* name;
        std::function<void(R&)> mutate;
        bool valid;
    };
    // The times must satisfy started <= updated <= expires <= started + 7 days, with the ends
    // included: updated_at equal to expires_at is valid, and 1 ms more is not.
    const Case cases[] = {
        {"prepared", [](R&) {}, true},
        {"unparsable updatedAt", [](R& r) { r.updated_at = "soon"; }, false},
        {"other contract", [](R& r) { r.contract += "x"; }, false},
        {"bad operation id", [](R& r) { r.operation_id = "-op"; }, false},
        {"candidate equals old", [](R& r) { r.candidate_app_instance_id = "app-old"; }, false},
        {"old digest upper case",
         [](R& r) { r.old_principal_digest = "sha256:" + std::string(64, 'A'); }, false},
        {"16 scopes", scopes(16), true},
        {"17 scopes", scopes(17), false},
        {"repeated scope", [](R& r) { r.selected_copy_scopes = {{"own", "cat"}, {"own", "cat"}}; },
         false},
        {"scope with bad category", [](R& r) { r.selected_copy_scopes = {{"own", "c"}}; }, false},
        {"expires exactly 7 days after start", [](R&) {}, true},
        {"expires 7 days and 1 ms after start",
         [](R& r) { r.expires_at = "2026-01-08T00:00:00.001Z"; }, false},
        {"updatedAt equals expiresAt", [](R& r) { r.updated_at = r.expires_at; }, true},
        {"updatedAt after expiresAt", [](R& r) { r.updated_at = "2026-01-08T00:00:00.001Z"; },
         false},
        {"updatedAt before startedAt", [](R& r) { r.updated_at = "2025-12-31T23:59:59.999Z"; },
         false},
        {"completed at old_access_closed",
         then(at_checkpoint(Checkpoint::OldAccessClosed),
              [](R& r) { r.status = Status::Completed; }),
         false},
        {"pending at active_switched",
         then(at_checkpoint(Checkpoint::ActiveSwitched), [](R& r) { r.status = Status::Pending; }),
         false},
        {"completed at active_switched", at_checkpoint(Checkpoint::ActiveSwitched), true},
        {"needs intervention with a reason",
         then(at_checkpoint(Checkpoint::OldAccessClosed),
              [](R& r) {
                  // This status and a reason require each other; the cases below refuse either one
                  // alone.
                  r.status = Status::NeedsIntervention;
                  r.attention_reason = "local_switch_incomplete";
              }),
         true},
        {"needs intervention without a reason", [](R& r) { r.status = Status::NeedsIntervention; },
         false},
        {"reason while pending", [](R& r) { r.attention_reason = "local_switch_incomplete"; },
         false},
        {"unknown reason",
         [](R& r) {
             // The status is right here, so the refusal comes from the reason's text: a reason
             // that is merely not empty is not enough.
             r.status = Status::NeedsIntervention;
             r.attention_reason = "tired";
         },
         false},
        {"candidate digest at prepared",
         [](R& r) { r.candidate_principal_digest = fresh_identity_principal_digest("p"); }, false},
        {"no candidate digest once provisioned",
         then(at_checkpoint(Checkpoint::CandidateProvisioned),
              [](R& r) { r.candidate_principal_digest.clear(); }),
         false},
        {"closure id at selected_data_copied",
         then(at_checkpoint(Checkpoint::SelectedDataCopied),
              [](R& r) { r.closure_operation_id = "fic_x"; }),
         false},
        {"no closure id at old_access_closed",
         then(at_checkpoint(Checkpoint::OldAccessClosed),
              [](R& r) { r.closure_operation_id.clear(); }),
         false},
        {"receipts before selected_data_copied",
         then(then(scopes(1), at_checkpoint(Checkpoint::CandidateCustodyVerified)),
              receipts_for_scopes),
         false},
        {"receipts answer the scopes",
         then(then(scopes(2), at_checkpoint(Checkpoint::SelectedDataCopied)), receipts_for_scopes),
         true},
        {"a receipt missing",
         then(then(then(scopes(2), at_checkpoint(Checkpoint::SelectedDataCopied)),
                   receipts_for_scopes),
              [](R& r) { r.copy_receipts.pop_back(); }),
         false},
        {"a receipt added",
         then(then(then(scopes(1), at_checkpoint(Checkpoint::SelectedDataCopied)),
                   receipts_for_scopes),
              [](R& r) { r.copy_receipts.push_back({"extra", "cat", some_digest}); }),
         false},
        {"receipt digest malformed",
         then(then(then(scopes(1), at_checkpoint(Checkpoint::SelectedDataCopied)),
                   receipts_for_scopes),
              [](R& r) { r.copy_receipts[0].receipt_digest = "sha256:abc"; }),
         false},
    };
    for (const auto& c : cases) {
        // A fresh record for each case keeps one change from leaking into the next.
        R r = prepared_record();
        c.mutate(r);
        // Only the verdict is compared, not the error. A new refusal case should break a single
        // rule, or it may pass for another reason.
        EXPECT_EQ(validate(r).has_value(), c.valid) << c.name;
    }
}

TEST(SeparationRecord, JsonReading) {
    auto r = prepared_record();
    r.selected_copy_scopes = {{"own", "cat"}};
    const std::string text = write_record_text(r);
    EXPECT_TRUE(text.starts_with(
        R"({"contract":"corvanthel.fresh-identity-separation-journal.v1","operationId":"fresh_op1","status":"pending","checkpoint":"prepared",)"));
    EXPECT_NE(text.find(R"("selectedCopyScopes":[{"ownerFamily":"own","category":"cat"}])"),
              std::string::npos);
    ASSERT_TRUE(read_record_text(text));
    EXPECT_EQ(*read_record_text(text), r);
    EXPECT_TRUE(read_record_text(" " + text + " \n"));

    // Strips the outer braces so that members can be appended before the object is closed again.
    const std::string body = text.substr(1, text.size() - 2);
    // In order: an unknown member, a repeated one, missing members, an unknown status, text after
    // the value, and the record inside an array. The replaced length of 9 is the word pending with
    // its two quotes.
    const std::string refused[] = {
        "{" + body + R"(,"extra":"")" + "}",
        "{" + body + R"(,"status":"pending")" + "}",
        R"({"contract":"x"})",
        "{" + std::string(body).replace(body.find("\"pending\""), 9, "\"paused\"") + "}",
        text + "x",
        "[" + text + "]",
    };
    for (const auto& t : refused) {
        EXPECT_FALSE(read_record_text(t)) << t;
    }
}

} // namespace
} // namespace corvanthel
