/*
 * Exercises the partition records: validity of reviews, consents and statuses, acceptance of
 * receipts, and the exact JSON they read and write. Most tests build one valid record with a
 * helper, apply one small change from a table of cases and compare the verdict. Reviews need an
 * extra step, because a change also breaks their digests: seal recomputes these, so that a case
 * fails on the rule it is about. The reader tests compare error texts word for word and cover both
 * the object and the array form of a record.
 */
#include "corvanthel/account_space/partition_records.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::account_space {
namespace {

// A well-formed digest, as 'b' is a lower-case hex digit. It passes checks of form and fails only
// where it is compared with a computed digest.
const std::string digest_b = "sha256:" + std::string(64, 'b');

// Recomputes every digest a review carries, as the hub would.
void seal(AccountSpacePartitionReview& review) {
    // The groups come first, because the partition digest takes in their digests as stored. In the
    // other order it would cover the old values.
    for (auto& group : review.groups) {
        group.membership_digest = *group_membership_digest(group);
    }
    review.partition_digest = *partition_digest_of(review);
}

// Groups of the given sizes, members "p<group>-<n>", the first group keeping the space.
AccountSpacePartitionReview review_of(const std::vector<std::size_t>& sizes) {
    // For sizes 1 and 2 this gives p0-0 in the first group, p1-0 and p1-1 in the second, and a
    // count of 3.
    AccountSpacePartitionReview review;
    review.contract = std::string(partition_review_contract);
    // The source revision of 4 is what receipt_for counts on from, giving the retained space
    // revision 5.
    review.source = {"as_source", 4, digest_b};
    review.review_token = "partition-review-1";
    for (std::size_t g = 0; g < sizes.size(); ++g) {
        AccountSpacePartitionGroup group;
        for (std::size_t m = 0; m < sizes[g]; ++m) {
            group.member_principal_ids.push_back("p" + std::to_string(g) + "-" + std::to_string(m));
        }
        // Each size must be at least 1, since front() on an empty vector is undefined. The case of
        // an empty group therefore clears the list after the review is built.
        group.primary_principal_id = group.member_principal_ids.front();
        group.retains_source_space = g == 0;
        review.membership_count += sizes[g];
        review.groups.push_back(std::move(group));
    }
    // Must be the last step, as the digests cover what the loop has filled in.
    seal(review);
    return review;
}

// Cases that call seal after their change have correct digests again, so the refusal must come
// from a structural rule. Cases that leave it out either break a form check, which runs before any
// digest, or are about the count or the digests themselves.
TEST(PartitionReview, ValidityAtItsBoundsAndAgainstItsDigests) {
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
        std::function<void(AccountSpacePartitionReview&)> change;
        bool valid;
    };
    const auto none = [](auto&) {};
    // Sixteen groups of 16 make 256 members, which reaches both upper bounds at once. The cases
    // with 17 groups and with 129 + 128 = 257 members each step over one of them.
    const std::vector<std::size_t> sixteen_of_sixteen(16, 16);
    const Case cases[] = {
        {"two groups", {1, 2}, none, true},
        {"256 members in 16 groups", sixteen_of_sixteen, none, true},
        {"17 groups", std::vector<std::size_t>(17, 1), none, false},
        {"one group", {3}, none, false},
        {"257 members", {129, 128}, none, false},
        {"other contract",
         {1, 2},
         [](auto& r) { r.contract = "actor.account-space-partition-scope.v2"; },
         false},
        {"source revision 0", {1, 2}, [](auto& r) { r.source.revision = 0; }, false},
        {"source id with a dot",
         {1, 2},
         [](auto& r) { r.source.account_space_id = "as_a.b"; },
         false},
        {"upper-case digest",
         {1, 2},
         [](auto& r) { r.source.membership_digest = "sha256:" + std::string(64, 'B'); },
         false},
        {"count one short", {1, 2}, [](auto& r) { r.membership_count = 2; }, false},
        {"count one over", {1, 2}, [](auto& r) { r.membership_count = 4; }, false},
        {"empty group",
         {1, 2},
         [](auto& r) {
             // The primary stays set to p0-0 and the digest is renewed, so it is the emptiness of
             // the list that is refused.
             r.groups[0].member_principal_ids.clear();
             seal(r);
         },
         false},
        {"principal in two groups",
         {2, 2},
         [](auto& r) {
             // Sizes of 2 and 2 keep the primaries, p0-0 and p1-0, in their own groups. Only p0-1
             // occurs twice, once in each group.
             r.groups[1].member_principal_ids[1] = r.groups[0].member_principal_ids[1];
             seal(r);
         },
         false},
        {"principal twice in one group",
         {2, 2},
         [](auto& r) {
             // The second group now lists p1-0 twice. Its size is still 2, so comparing sizes
             // alone would not notice; the failed insert into the set does.
             r.groups[1].member_principal_ids[1] = r.groups[1].member_principal_ids[0];
             seal(r);
         },
         false},
        {"primary not a member",
         {1, 2},
         [](auto& r) {
             // The new primary is a real principal of the review, but it belongs to the first
             // group.
             r.groups[1].primary_principal_id = "p0-0";
             seal(r);
         },
         false},
        {"two groups keep the space",
         {1, 2},
         [](auto& r) {
             // Together with the next case this shows that the number of groups keeping the space
             // must be exactly one, not merely at least or at most one.
             r.groups[1].retains_source_space = true;
             seal(r);
         },
         false},
        {"no group keeps the space",
         {1, 2},
         [](auto& r) {
             r.groups[0].retains_source_space = false;
             seal(r);
         },
         false},
        {"members reordered",
         {1, 2},
         [](auto& r) {
             // Not resealed, so the group's digest still describes the old order. The last case
             // makes the same swap, reseals and is valid: members need no particular order, only a
             // digest that fits it.
             std::swap(r.groups[1].member_principal_ids[0], r.groups[1].member_principal_ids[1]);
         },
         false},
        {"groups reordered", {1, 2}, [](auto& r) { std::swap(r.groups[0], r.groups[1]); }, false},
        {"source digest replaced",
         {1, 2},
         [](auto& r) { r.source.membership_digest[10] = 'c'; },
         false},
        {"members reordered and resealed",
         {1, 2},
         [](auto& r) {
             std::swap(r.groups[1].member_principal_ids[0], r.groups[1].member_principal_ids[1]);
             seal(r);
         },
         true},
    };
    // Each case gets a fresh review, so no change carries over to the next. The case's name is
    // printed on failure, since the line number would be the same for all.
    for (const auto& c : cases) {
        auto review = review_of(c.sizes);
        c.change(review);
        EXPECT_EQ(review.is_valid(), c.valid) << c.what;
    }
}

// The keys come out in alphabetical order because the value passes through json::Value: groups
// stands second, and in the source membershipDigest comes before revision, though the tables list
// them otherwise.
TEST(PartitionReview, WrittenWithSortedMembersAndReadBack) {
    const auto review = review_of({1, 2});
    const auto value = write_partition_review(review);
    const auto text = *json::write_compact(value);
    EXPECT_TRUE(text.starts_with(
        R"({"contract":"actor.account-space-partition-scope.v1","groups":[{"memberPrincipalIds":["p0-0"],"membershipDigest":")"))
        << text;
    EXPECT_NE(text.find(R"("source":{"accountSpaceId":"as_source","membershipDigest":")"),
              std::string::npos);
    AccountSpacePartitionReview back;
    // Decoding works by key name, so the sorted order does not matter and the review comes back
    // equal.
    ASSERT_TRUE(decode_json(value, back));
    EXPECT_EQ(back, review);
}

// The values are set by position: issuer, consent id, digest, expiry.
AccountSpacePartitionConsent valid_consent() {
    return {"p0-0", "aspartitionconsent_1", digest_b, "2026-12-15T03:05:00Z"};
}

TEST(PartitionConsent, ValidityAndTextForm) {
    struct Case {
        const char* what;
        std::function<void(AccountSpacePartitionConsent&)> change;
        bool valid;
    };
    // The id as built has 20 bytes, so adding 108 gives the longest allowed 128 and adding 109
    // gives 129. The issuer "ab" is refused as too short, and an expiry in the past stays valid
    // because only its form is checked.
    const Case cases[] = {
        {"as built", [](auto&) {}, true},
        {"prefix alone", [](auto& c) { c.consent_id = "aspartitionconsent_"; }, true},
        {"128 bytes", [](auto& c) { c.consent_id += std::string(108, 'x'); }, true},
        {"129 bytes", [](auto& c) { c.consent_id += std::string(109, 'x'); }, false},
        {"upper-case prefix", [](auto& c) { c.consent_id = "ASpartitionconsent_1"; }, false},
        {"slash", [](auto& c) { c.consent_id = "aspartitionconsent_a/b"; }, false},
        {"expiry in the past", [](auto& c) { c.expires_at = "2000-01-01T00:00:00Z"; }, true},
        {"expiry a date alone", [](auto& c) { c.expires_at = "2026-12-15"; }, false},
        {"issuer of two", [](auto& c) { c.issuer_principal_id = "ab"; }, false},
        {"digest without prefix", [](auto& c) { c.consent_digest = std::string(64, 'b'); }, false},
    };
    for (const auto& c : cases) {
        auto consent = valid_consent();
        c.change(consent);
        EXPECT_EQ(consent.is_valid(), c.valid) << c.what;
    }
    // Here the text keeps table order, with issuerPrincipalId before consentId, since it is
    // written without passing through json::Value.
    EXPECT_EQ(
        write_partition_consent(valid_consent()),
        R"({"issuerPrincipalId":"p0-0","consentId":"aspartitionconsent_1","consentDigest":")" +
            digest_b + R"(","expiresAt":"2026-12-15T03:05:00Z"})");
    // An array is read by position and needs all four elements; the message gives the number found
    // and the number expected.
    json::Value value = json::Value::array({"p0-0", "aspartitionconsent_1", digest_b});
    EXPECT_EQ(read_partition_consent(value).error().message,
              "invalid length 3, expected struct AccountSpacePartitionConsent with 4 elements");
    // A null is not taken as a missing or empty string: the key is there, yet the read fails.
    value = *json::parse(write_partition_consent(valid_consent()));
    value["expiresAt"] = nullptr;
    EXPECT_FALSE(read_partition_consent(value));
}

// The time has an offset of +01:00 instead of Z, so the valid case also shows that offsets are
// allowed. The case without any offset is refused.
AccountSpacePartitionOperationStatus valid_partition_status() {
    return {"actor-account-space-partition-operation-status",
            "1",
            "aspartition_1",
            "completed",
            2,
            false,
            false,
            "2026-12-15T03:00:00+01:00"};
}

TEST(PartitionOperationStatus, Validity) {
    struct Case {
        const char* what;
        std::function<void(AccountSpacePartitionOperationStatus&)> change;
        bool valid;
    };
    // The group counts 1 and 17 lie just outside the range of 2 to 16. The ids show that
    // punctuation is allowed after the first character, as in "a.:", but an underscore may not
    // come first.
    const Case cases[] = {
        {"as built", [](auto&) {}, true},
        {"16 groups", [](auto& s) { s.result_group_count = 16; }, true},
        {"one group", [](auto& s) { s.result_group_count = 1; }, false},
        {"17 groups", [](auto& s) { s.result_group_count = 17; }, false},
        {"complete", [](auto& s) { s.status = "complete"; }, false},
        {"version 1.0", [](auto& s) { s.contract_version = "1.0"; }, false},
        {"id beginning with _", [](auto& s) { s.operation_id = "_abc"; }, false},
        {"id of three with marks", [](auto& s) { s.operation_id = "a.:"; }, true},
        {"id with a space", [](auto& s) { s.operation_id = "ab c"; }, false},
        {"ownership migrated", [](auto& s) { s.ownership_migrated = true; }, false},
        {"no offset", [](auto& s) { s.completed_at = "2026-12-15T03:00:00"; }, false},
    };
    for (const auto& c : cases) {
        auto status = valid_partition_status();
        c.change(status);
        EXPECT_EQ(status.is_valid(), c.valid) << c.what;
    }
}

// Builds the receipt that fits a review. Its operation id is fixed, so callers of
// accept_partition_receipt have to pass the same text.
AccountSpacePartitionReceipt receipt_for(const AccountSpacePartitionReview& review) {
    AccountSpacePartitionReceipt receipt{"actor-account-space-partition-receipt",
                                         "1",
                                         "aspartition_1",
                                         review.source.account_space_id,
                                         review.source.revision,
                                         review.partition_digest,
                                         {},
                                         false,
                                         false,
                                         "2026-12-15T03:00:00Z"};
    for (std::size_t g = 0; g < review.groups.size(); ++g) {
        const auto& group = review.groups[g];
        // The first group stays in the source space one revision on, 4 becoming 5. The second
        // becomes as_new1 at revision 1, and further groups follow the same pattern.
        receipt.groups.push_back(
            {g == 0 ? review.source.account_space_id : "as_new" + std::to_string(g),
             g == 0 ? review.source.revision + 1 : 1, group.primary_principal_id,
             group.membership_digest, group.member_principal_ids.size(),
             group.retains_source_space});
    }
    return receipt;
}

TEST(PartitionReceipt, AcceptedOnlyForTheReviewExecuted) {
    const auto review = review_of({1, 2});
    struct Case {
        const char* what;
        std::function<void(AccountSpacePartitionReceipt&)> change;
        bool accepted;
    };
    // The review has 3 members, so a member count of 3 is refused as the whole space, while 2 in
    // the first group is accepted although 2 + 2 exceeds 3. The other operation differs only in
    // letter case, which shows that ids are compared exactly.
    const Case cases[] = {
        {"as built", [](auto&) {}, true},
        {"other operation", [](auto& r) { r.operation_id = "ASPARTITION_1"; }, false},
        {"other source revision", [](auto& r) { r.source_revision += 1; }, false},
        {"other digest", [](auto& r) { r.partition_digest = digest_b; }, false},
        {"one group fewer", [](auto& r) { r.groups.pop_back(); }, false},
        {"both keep the space", [](auto& r) { r.groups[1].retained_source_space = true; }, false},
        {"none keeps the space", [](auto& r) { r.groups[0].retained_source_space = false; }, false},
        {"empty group", [](auto& r) { r.groups[1].member_count = 0; }, false},
        {"group as large as the space", [](auto& r) { r.groups[1].member_count = 3; }, false},
        {"revision 0", [](auto& r) { r.groups[1].revision = 0; }, false},
        {"authority inherited", [](auto& r) { r.authority_inherited = true; }, false},
        {"counts need not add up", [](auto& r) { r.groups[0].member_count = 2; }, true},
    };
    for (const auto& c : cases) {
        auto receipt = receipt_for(review);
        c.change(receipt);
        EXPECT_EQ(accept_partition_receipt(receipt, review, "aspartition_1"), c.accepted) << c.what;
    }
}

// The value is put together by hand because the receipt has a reader but no writer. Each variation
// below starts from a copy of it.
TEST(PartitionReceipt, ReaderTexts) {
    const auto review = review_of({1, 2});
    const auto receipt = receipt_for(review);
    json::Value value = json::Value::object();
    value["contractFamily"] = receipt.contract_family;
    value["contractVersion"] = receipt.contract_version;
    value["operationId"] = receipt.operation_id;
    value["sourceAccountSpaceId"] = receipt.source_account_space_id;
    value["sourceRevision"] = receipt.source_revision;
    value["partitionDigest"] = receipt.partition_digest;
    value["groups"] = json::Value::array();
    for (const auto& g : receipt.groups) {
        value["groups"].push_back(json::to_value(encode_json(g)));
    }
    value["ownershipMigrated"] = false;
    value["authorityInherited"] = false;
    value["completedAt"] = receipt.completed_at;
    ASSERT_EQ(read_partition_receipt(value), receipt);

    auto extra = value;
    // The message lists the expected fields in table order, so moving a field in the table changes
    // this text.
    extra["status"] = "completed";
    EXPECT_EQ(read_partition_receipt(extra).error().message,
              "unknown field `status`, expected one of `contractFamily`, `contractVersion`, "
              "`operationId`, `sourceAccountSpaceId`, `sourceRevision`, `partitionDigest`, "
              "`groups`, `ownershipMigrated`, `authorityInherited`, `completedAt`");
    auto missing = value;
    missing.erase("completedAt");
    EXPECT_EQ(read_partition_receipt(missing).error().message, "missing field `completedAt`");
    // Takes the first nine fields in table order. The array is refused as too short, and once
    // completedAt is appended as the tenth it reads as the same receipt.
    json::Value nine = json::Value::array();
    for (const char* key : {"contractFamily", "contractVersion", "operationId",
                            "sourceAccountSpaceId", "sourceRevision", "partitionDigest", "groups",
                            "ownershipMigrated", "authorityInherited"}) {
        nine.push_back(value[key]);
    }
    EXPECT_EQ(read_partition_receipt(nine).error().message,
              "invalid length 9, expected struct AccountSpacePartitionReceipt with 10 elements");
    nine.push_back(value["completedAt"]);
    EXPECT_EQ(read_partition_receipt(nine), receipt);
    // A revision must be a non-negative whole number given as a JSON number. None of the three is
    // converted, not even the string "4".
    for (const json::Value& bad : {json::Value(-1), json::Value(4.5), json::Value("4")}) {
        auto changed = value;
        changed["sourceRevision"] = bad;
        EXPECT_FALSE(read_partition_receipt(changed)) << bad.dump();
    }
    // Parsing to a json::Value accepts a repeated key and keeps the last one, so a reader that
    // starts from a value sees nothing unusual. The carrier readers, which start from text, refuse
    // it in the next test.
    const auto repeated = json::parse(R"({"partitionDigest":"first","partitionDigest":"second"})");
    ASSERT_TRUE(repeated);
    auto last = value;
    last["partitionDigest"] = (*repeated)["partitionDigest"];
    EXPECT_EQ(read_partition_receipt(last)->partition_digest, "second");
}

TEST(PartitionCarriers, ReadStrictlyAndWrittenInTableOrder) {
    const AccountSpacePartitionInvitationCarrier review_carrier{
        std::string(review_carrier_contract),
        std::string(carrier_version),
        "actor-realm-1",
        "aspartition_1",
        "2026-12-15T03:04:00Z",
        review_of({1, 2})};
    // The carrier is written and read back first, so the altered texts further down start from one
    // that is known to be readable.
    const auto review_text = write_review_carrier(review_carrier);
    ASSERT_EQ(read_review_carrier(review_text), review_carrier);

    const AccountSpacePartitionConsentCarrier consent_carrier{
        std::string(consent_carrier_contract), std::string(carrier_version), "aspartition_1",
        review_carrier.reviewed_scope.partition_digest, valid_consent()};
    const auto consent_text = write_consent_carrier(consent_carrier);
    EXPECT_EQ(
        consent_text,
        R"({"contract":"corvanthel.account-space-partition-consent.v1","version":"1.0.0","operationId":"aspartition_1","partitionDigest":")" +
            consent_carrier.partition_digest + R"(","consent":)" +
            write_partition_consent(valid_consent()) + "}");
    // Whitespace after the object is allowed, here a line ending. The refused cases include a
    // trailing "x".
    ASSERT_EQ(read_consent_carrier(consent_text + "\r\n"), consent_carrier);

    struct Case {
        const char* what;
        std::string text;
    };
    std::string numeric_version = review_text;
    // The 7 characters replaced are 1.0.0 with its two quotes, which leaves the bare number 1
    // where a string is required.
    numeric_version.replace(numeric_version.find(R"("1.0.0")"), 7, "1");
    std::string scope_extra = review_text;
    // Replacing zero characters inserts the text in front of the key. The key reviewToken occurs
    // only inside the nested review, so the extra field ends up there and not in the carrier
    // itself.
    scope_extra.replace(scope_extra.find(R"("reviewToken")"), 0, R"("extra":1,)");
    std::string scope_twice = review_text;
    // The key now stands twice in the inner object with different values. Keeping the last would
    // give a valid looking review, so only a check for repeated keys can refuse it.
    scope_twice.replace(scope_twice.find(R"("reviewToken")"), 0, R"("reviewToken":"x-1",)");
    std::string consent_twice = consent_text;
    consent_twice.replace(consent_twice.find(R"("consentId")"), 0, R"("consentId":"y",)");
    const Case refused[] = {
        {"numeric version", numeric_version},     {"unknown key in the review", scope_extra},
        {"key twice in the review", scope_twice}, {"key twice in the consent", consent_twice},
        {"trailing text", review_text + "x"},     {"empty", ""},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(read_review_carrier(c.text) && read_consent_carrier(c.text)) << c.what;
    }
    // Each altered text goes to the reader of its own kind of carrier, so the refusal comes from
    // the planted change and not from the text being the other kind.
    EXPECT_FALSE(read_review_carrier(numeric_version));
    EXPECT_FALSE(read_review_carrier(scope_extra));
    EXPECT_FALSE(read_review_carrier(scope_twice));
    EXPECT_FALSE(read_consent_carrier(consent_twice));
}

} // namespace
} // namespace corvanthel::account_space
