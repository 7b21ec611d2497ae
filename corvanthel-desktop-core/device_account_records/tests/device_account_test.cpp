/*
 * Checks the stored device account records, the choice of the one selected account that fits an
 * actor session, and the enrollment identifier derived from two inputs. JSON samples are read into
 * summaries; the selection tests then change fields on such summaries and ask for a match by
 * registration, space and revision. Selection first needs exactly one selected account and then
 * checks that account, so a good match does not make up for a second selection. The identifier
 * tests fix known results, the output format and the inputs that are refused.
 */
#include "corvanthel/device_account_records/device_account.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace corvanthel {
namespace {

using json::Value;
using test::with;
using test::without;

Value app_instance_json() {
    return Value{{"appInstanceId", "inst-1"},
                 {"productId", "com.tessiverde.desktop.corvanthel"},
                 {"status", "active"},
                 {"lastSeenAt", "2024-05-01T10:00:00Z"}};
}

Value enrollment_host_json() {
    return Value{{"enrollmentId", "denr_1"},
                 {"appInstanceId", "inst-1"},
                 {"state", "active"},
                 {"lastValidatedAt", "2024-05-01T10:00:00Z"}};
}

// The values double as a passing case for selection: selected, aligned, the v3 contract,
// registration "areg_1", space "as_space-1" and revision 7. Changing one of them here also changes
// what the selection tests must ask for.
Value device_summary_json() {
    return Value{{"contract", "corvanthel.device-account.registry-record.v3"},
                 {"deviceAccountId", "dacc_1"},
                 {"actorRegistrationId", "areg_1"},
                 {"actorAccountSpaceId", "as_space-1"},
                 {"actorAccountSpaceRevision", 7},
                 {"actorEndpointId", "aend_1"},
                 {"selected", true},
                 {"defaultAccount", true},
                 {"display", Value{{"label", "Home"}, {"detail", "Laptop"}}},
                 {"deviceFamilyId", "fam_1"},
                 {"enrollmentHosts", Value::array({enrollment_host_json()})},
                 {"appInstances", Value::array({app_instance_json()})},
                 {"alignmentState", "aligned"},
                 {"updatedAt", "2024-05-01T10:00:00Z"}};
}

// Arrays are read by position against this order, and the written text has its members in the same
// order.
const std::vector<std::string> summary_order = {"contract",
                                                "deviceAccountId",
                                                "actorRegistrationId",
                                                "actorAccountSpaceId",
                                                "actorAccountSpaceRevision",
                                                "actorEndpointId",
                                                "selected",
                                                "defaultAccount",
                                                "display",
                                                "deviceFamilyId",
                                                "enrollmentHosts",
                                                "appInstances",
                                                "alignmentState",
                                                "updatedAt"};

TEST(DeviceAccountRecords, ShapeOfEachRecord) {
    test::expect_read_cases(
        read_account_app_instance,
        test::shape_cases({"AccountAppInstance",
                           app_instance_json(),
                           {"appInstanceId", "productId", "status", "lastSeenAt"},
                           4}));
    test::expect_read_cases(
        read_account_enrollment_host,
        test::shape_cases({"AccountEnrollmentHost",
                           enrollment_host_json(),
                           {"enrollmentId", "appInstanceId", "state", "lastValidatedAt"},
                           4}));
    // All 14 members must be present; display alone may hold any JSON value.
    test::expect_read_cases(
        read_device_account_summary,
        test::shape_cases(
            test::RecordShape("DeviceAccountSummary", device_summary_json(), summary_order, 14)
                .any({"display"})));
}

TEST(DeviceAccountRecords, SummaryValueRules) {
    // The number is parsed from text so that forms such as 1e3 or a value beyond 64 bits reach the
    // reader as JSON would deliver them, not as a C++ literal.
    auto revision = [](const char* text) {
        return with(device_summary_json(), "actorAccountSpaceRevision", *json::parse(text));
    };
    // A nullopt marks input that must be read, and a string marks a refusal. The revision covers 0
    // to 18446744073709551615, which is 2^64 - 1; one more is refused, and so is 1e3 although it
    // equals 1000. Unknown alignment words and contracts still read, because selection judges them
    // later. Nested records are strict: an extra member or a missing lastSeenAt fails the whole
    // summary. A host may be an array, but it needs exactly its four elements.
    const std::vector<test::ReadCase> cases = {
        {"revision 0", revision("0"), std::nullopt},
        {"revision u64 max", revision("18446744073709551615"), std::nullopt},
        {"revision -1", revision("-1"), "invalid value: integer `-1`, expected u64"},
        {"revision 1.5", revision("1.5"), ""},
        {"revision 1e3", revision("1e3"), ""},
        {"revision 2^64", revision("18446744073709551616"), ""},
        {"selected 1", with(device_summary_json(), "selected", 1),
         "invalid type: integer `1`, expected a boolean"},
        {"unknown word and contract",
         with(with(device_summary_json(), "alignmentState", "stale"), "contract", "other"),
         std::nullopt},
        {"empty arrays",
         with(with(device_summary_json(), "appInstances", Value::array()), "enrollmentHosts",
              Value::array()),
         std::nullopt},
        {"app instance without lastSeenAt",
         with(device_summary_json(), "appInstances",
              Value::array({without(app_instance_json(), "lastSeenAt")})),
         "missing field `lastSeenAt`"},
        {"app instance with extra member",
         with(device_summary_json(), "appInstances",
              Value::array({with(app_instance_json(), "platform", "macos")})),
         ""},
        {"host as array of 4 strings",
         with(device_summary_json(), "enrollmentHosts",
              Value::array({Value::array({"e", "i", "s", "t"})})),
         std::nullopt},
        {"host as array of 3 strings",
         with(device_summary_json(), "enrollmentHosts",
              Value::array({Value::array({"e", "i", "s"})})),
         "invalid length 3, expected struct AccountEnrollmentHost with 4 elements"},
    };
    test::expect_read_cases(read_device_account_summary, cases);
}

TEST(DeviceAccountRecords, RepeatedMemberInTextKeepsTheLastValue) {
    // The repeated status is settled during parsing, so the record reader sees a single member
    // holding "stale" and has nothing to refuse.
    auto value = json::parse(
        R"({"appInstanceId":"i","productId":"p","status":"active","status":"stale","lastSeenAt":"t"})");
    ASSERT_TRUE(value);
    auto instance = read_account_app_instance(*value);
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->status, "stale");
}

TEST(DeviceAccountRecords, SummaryWritesDeclarationOrderAndRoundTrips) {
    // A null display counts as present, so the read succeeds and the null has to survive writing.
    auto summary = read_device_account_summary(with(device_summary_json(), "display", nullptr));
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->display.is_null());
    auto text = json::write_compact(write_device_account_summary(*summary));
    ASSERT_TRUE(text);
    // Nested hosts and instances are written as objects with their own fixed member order, and the
    // revision as a bare number. Code that compares or stores this text depends on the order
    // staying the same.
    EXPECT_EQ(
        *text,
        R"({"contract":"corvanthel.device-account.registry-record.v3","deviceAccountId":"dacc_1",)"
        R"("actorRegistrationId":"areg_1","actorAccountSpaceId":"as_space-1",)"
        R"("actorAccountSpaceRevision":7,"actorEndpointId":"aend_1","selected":true,)"
        R"("defaultAccount":true,"display":null,"deviceFamilyId":"fam_1",)"
        R"("enrollmentHosts":[{"enrollmentId":"denr_1","appInstanceId":"inst-1","state":"active","lastValidatedAt":"2024-05-01T10:00:00Z"}],)"
        R"("appInstances":[{"appInstanceId":"inst-1","productId":"com.tessiverde.desktop.corvanthel","status":"active","lastSeenAt":"2024-05-01T10:00:00Z"}],)"
        R"("alignmentState":"aligned","updatedAt":"2024-05-01T10:00:00Z"})");
    // Reading the written text back must give an equal summary, including the null display.
    auto back = read_device_account_summary(*json::parse(*text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *summary);

    // The positional form gives the same summary as the object form, with the nested lists still
    // made of objects.
    auto from_array =
        read_device_account_summary(test::as_array(device_summary_json(), summary_order, 14));
    ASSERT_TRUE(from_array);
    EXPECT_EQ(*from_array, *read_device_account_summary(device_summary_json()));
}

TEST(DeviceAccountRecords, SummaryEquality) {
    const DeviceAccountSummary base = *read_device_account_summary(device_summary_json());
    DeviceAccountSummary reordered_display = base;
    // Same members in a different order: display is compared by content, not by the order in which
    // it was sent.
    reordered_display.display = *json::parse(R"({"detail":"Laptop","label":"Home"})");
    EXPECT_EQ(base, reordered_display);

    DeviceAccountSummary float_display = base;
    // 1.0 and 1 are equal as numbers, but display keeps the difference between a floating and an
    // integer value, so the summaries differ.
    float_display.display = Value{{"label", "Home"}, {"detail", "Laptop"}, {"n", 1.0}};
    DeviceAccountSummary int_display = base;
    int_display.display = Value{{"label", "Home"}, {"detail", "Laptop"}, {"n", 1}};
    EXPECT_NE(float_display, int_display);

    DeviceAccountSummary two = base;
    two.app_instances.push_back({"inst-2", "com.tessiverde.desktop.palavorin", "active", "t"});
    DeviceAccountSummary swapped = two;
    // The same two instances in another order make the summaries unequal, so the order of a list
    // is part of its value.
    std::swap(swapped.app_instances[0], swapped.app_instances[1]);
    EXPECT_NE(two, swapped);

    DeviceAccountSummary revision = base;
    revision.actor_account_space_revision += 1;
    EXPECT_NE(base, revision);
}

TEST(DeviceAccountRecords, ListsReadWholeOrNothing) {
    auto empty = read_device_account_summaries(Value::array());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // A different identifier shows that the list keeps its order, since the second element is
    // checked by name.
    Value second = with(device_summary_json(), "deviceAccountId", "dacc_2");
    auto two = read_device_account_summaries(Value::array({device_summary_json(), second}));
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[1].device_account_id, "dacc_2");

    // Without display the second account cannot be read, and the first is not returned alone.
    EXPECT_FALSE(read_device_account_summaries(
        Value::array({device_summary_json(), without(second, "display")})));
    EXPECT_FALSE(read_device_account_summaries(device_summary_json()));
}

// ---- selected actor account ----

DeviceAccountSummary summary(bool selected, std::string id = "dacc_1") {
    // Builds an account that passes selection when selected is true, so each test needs to change
    // only the field it is about. The identifier tells accounts apart in a list.
    DeviceAccountSummary s = *read_device_account_summary(device_summary_json());
    s.selected = selected;
    s.device_account_id = std::move(id);
    return s;
}

// Three fixed details cover the refusals: nothing selected, more than one selected, and one
// selected that does not fit. The last does not say which field differed, so callers cannot tell a
// wrong revision from a wrong space.
constexpr const char* no_selection = "no device account is selected";
constexpr const char* multiple = "multiple device accounts are selected";
constexpr const char* mismatch =
    "the selected device account does not match the authenticated actor session";

TEST(SelectedActorAccount, FindsTheOneMatchingSelectedAccount) {
    // The unselected accounts come first and one is stale, to show that they are passed over and
    // do not cause a refusal.
    DeviceAccountSummary stale = summary(false, "dacc_0");
    stale.alignment_state = "stale";
    std::vector<DeviceAccountSummary> accounts = {stale, summary(false, "dacc_2"),
                                                  summary(true, "dacc_3")};
    auto found = require_selected_actor_account(accounts, "areg_1", "as_space-1", 7);
    ASSERT_TRUE(found);
    // The result is a pointer to the element inside the caller's vector, not a copy, so it is
    // valid only while that vector lives and is not reallocated.
    EXPECT_EQ(*found, &accounts[2]);

    auto projected = resolve_selected_actor_account_projection(accounts, "areg_1", "as_space-1", 7);
    ASSERT_TRUE(projected);
    EXPECT_EQ(*projected, &accounts[2]);
}

TEST(SelectedActorAccount, RefusesWithFixedDetails) {
    struct Case {
        const char* name;
        std::vector<DeviceAccountSummary> accounts;
        const char* registration = "areg_1";
        const char* space = "as_space-1";
        std::uint64_t revision = 7;
        const char* detail;
    };
    // Applies one change to an otherwise matching account and wraps it in a list, so a refusal can
    // be traced to that change.
    auto changed = [](auto change) {
        DeviceAccountSummary s = summary(true);
        change(s);
        return std::vector<DeviceAccountSummary>{s};
    };
    // In the two-selected case one account matches fully, yet the answer is still "multiple",
    // because the count is checked before the match. Where a format rule is tested, the account
    // and the expected value are made equal: revision 0 against 0, "as_" against "as_", "AS_1"
    // against "AS_1". Equality alone is therefore not enough; the expected revision must not be 0
    // and the space needs the lower-case prefix with allowed characters after it. The last three
    // cases keep the account valid and change what is asked for.
    const Case cases[] = {
        {"empty list", {}, "areg_1", "as_space-1", 7, no_selection},
        {"none selected", {summary(false)}, "areg_1", "as_space-1", 7, no_selection},
        {"two selected, one matching",
         {summary(true), changed([](auto& s) { s.actor_registration_id = "other"; })[0]},
         "areg_1",
         "as_space-1",
         7,
         multiple},
        {"expected revision 0", changed([](auto& s) { s.actor_account_space_revision = 0; }),
         "areg_1", "as_space-1", 0, mismatch},
        {"pending", changed([](auto& s) { s.alignment_state = "pending"; }), "areg_1", "as_space-1",
         7, mismatch},
        {"old contract",
         changed([](auto& s) { s.contract = "corvanthel.device-account.registry-record.v2"; }),
         "areg_1", "as_space-1", 7, mismatch},
        {"expected space is the bare prefix",
         changed([](auto& s) { s.actor_account_space_id = "as_"; }), "areg_1", "as_", 7, mismatch},
        {"expected space with upper-case prefix",
         changed([](auto& s) { s.actor_account_space_id = "AS_1"; }), "areg_1", "AS_1", 7,
         mismatch},
        {"expected space with a full stop",
         changed([](auto& s) { s.actor_account_space_id = "as_.1"; }), "areg_1", "as_.1", 7,
         mismatch},
        {"registration differs in case", {summary(true)}, "AREG_1", "as_space-1", 7, mismatch},
        {"other space", {summary(true)}, "areg_1", "as_space-2", 7, mismatch},
        {"other revision", {summary(true)}, "areg_1", "as_space-1", 8, mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = require_selected_actor_account(c.accounts, c.registration, c.space, c.revision);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), DesktopCoreError::Kind::AccountServiceFailed);
        EXPECT_EQ(r.error().to_string(),
                  std::string("desktop account service request failed: ") + c.detail);
        // The projection is given the same arguments, so that its answers can be compared with the
        // stricter call.
        auto projected = resolve_selected_actor_account_projection(c.accounts, c.registration,
                                                                   c.space, c.revision);
        // This is the one point where the two calls differ: an empty list is an error for the
        // first, but a success holding a null pointer for the projection. Callers of the
        // projection must test the pointer as well as the result.
        if (c.accounts.empty()) {
            ASSERT_TRUE(projected);
            EXPECT_EQ(*projected, nullptr);
        } else {
            // With accounts present but none selected, the projection fails too and gives the same
            // error.
            ASSERT_FALSE(projected);
            EXPECT_EQ(projected.error(), r.error());
        }
    }
}

TEST(SelectedActorAccount, AccountSpaceIdentifierBounds) {
    // The same text goes into the account and the expected value, so only the identifier's form
    // can decide the outcome. Returning a bool keeps the pointer into the local list from leaving
    // the lambda.
    auto with_space = [](std::string space) {
        DeviceAccountSummary s = summary(true);
        s.actor_account_space_id = space;
        std::vector<DeviceAccountSummary> list{s};
        return require_selected_actor_account(list, "areg_1", space, 7).has_value();
    };
    EXPECT_TRUE(with_space("as_1"));
    // The three-character prefix plus 252 gives 255 characters, the longest accepted here; one
    // more makes 256 and is refused.
    EXPECT_TRUE(with_space("as_" + std::string(252, 'a')));
    EXPECT_FALSE(with_space("as_" + std::string(253, 'a')));
}

// ---- enrollment identifier ----

TEST(EnrollmentIdentifier, KnownAnswers) {
    // These fixed results guard the derivation: a change to how the inputs are combined would give
    // existing pairs a different identifier. The second pair also covers the shortest and longest
    // inputs tested, 3 and 128 characters.
    EXPECT_EQ(desktop_device_account_enrollment_id("areg_1", "device-1").value(),
              "denr_d7e79bf29d342ba0bb5ed39d4593b063d48a6ece31f038e1f988735d24ca74a7");
    EXPECT_EQ(desktop_device_account_enrollment_id("abc", std::string(128, 'a')).value(),
              "denr_d116a9aa5df4451015d7153f7543b55c5c9321025898a70a56d5744638f854a2");
}

TEST(EnrollmentIdentifier, IsDeterministicAndOrderSensitive) {
    auto a = desktop_device_account_enrollment_id("reg-a", "dev-b");
    auto b = desktop_device_account_enrollment_id("dev-b", "reg-a");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *desktop_device_account_enrollment_id("reg-a", "dev-b"));
    // Swapping the two inputs changes the result, so callers must pass the registration first and
    // the device second.
    EXPECT_NE(*a, *b);
    // The prefix "denr_" takes 5 characters and the lower-case hexadecimal digits take 64, which
    // gives 69.
    EXPECT_EQ(a->size(), 69u);
    EXPECT_TRUE(a->starts_with("denr_"));
    // The search starts at position 5, just past the prefix, whose letters n and r and underscore
    // are not hexadecimal digits.
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 5), std::string::npos);
}

TEST(EnrollmentIdentifier, RefusesInputsOutsideTheIdentifierRule) {
    // Two characters are too few and 129 too many. The others fail for a leading underscore, a
    // slash, a space or being empty, although an underscore further in is fine, as in "areg_1".
    const std::string bad[] = {"ab", std::string(129, 'a'), "_abc", "ab/c", "ab c", ""};
    for (const std::string& input : bad) {
        SCOPED_TRACE(input);
        // Each bad value is tried in both positions beside a valid partner, so neither argument
        // can go unchecked, and both give the same fixed error text.
        for (auto r : {desktop_device_account_enrollment_id(input, "device-1"),
                       desktop_device_account_enrollment_id("areg_1", input)}) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(),
                      "activation must contain one opaque broker request id and no other data");
        }
    }
}

} // namespace
} // namespace corvanthel
