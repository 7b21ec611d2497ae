/*
 * Pins down the text forms of a device account record and the rules its values must meet. Reading
 * checks shape: which members are there and of what type. Validation is a separate step that
 * judges the values and reports one part of the record as the cause of a refusal. `valid_record`
 * and `valid_text` state the same record, once as a struct and once as JSON, and the cases change
 * pieces of one or the other. The last test looks for a caller among the record's app instances.
 */
#include "corvanthel/account_service/vault/registry_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace corvanthel::account_service {
namespace {

// The one host names the one app instance, "inst-1", and `selected` is set along with
// `default_account`. Both links are needed: cases below that break either of them are refused.
DeviceAccountRecord valid_record() {
    DeviceAccountRecord r;
    r.contract = std::string(registry_record_contract);
    r.device_account_id = "da-1";
    r.actor_registration_id = "reg-1";
    r.actor_account_space_id = "as_space";
    r.actor_account_space_revision = 1;
    r.actor_endpoint_id = "endpoint-1";
    r.selected = true;
    r.default_account = true;
    r.display = {"Work", "work account"};
    r.device_family_id = "family-1";
    r.app_instances = {
        {"inst-1", "com.tessiverde.desktop.corvanthel", "active", "2026-01-02T03:04:05Z"}};
    r.enrollment_hosts = {{"enr-1", "inst-1", "active", "2026-01-02T03:04:05Z"}};
    r.alignment_state = "aligned";
    r.updated_at = "2026-01-02T03:04:05Z";
    return r;
}

// Must match `valid_record` value for value and also keep the writer's member order, because the
// writer's output is compared with it as plain text.
const char* const valid_text =
    R"({"contract":"corvanthel.device-account.registry-record.v3","deviceAccountId":"da-1",)"
    R"("actorRegistrationId":"reg-1","actorAccountSpaceId":"as_space",)"
    R"("actorAccountSpaceRevision":1,"actorEndpointId":"endpoint-1","selected":true,)"
    R"("defaultAccount":true,"display":{"label":"Work","detail":"work account"},)"
    R"("deviceFamilyId":"family-1","enrollmentHosts":[{"enrollmentId":"enr-1",)"
    R"("appInstanceId":"inst-1","state":"active","lastValidatedAt":"2026-01-02T03:04:05Z"}],)"
    R"("appInstances":[{"appInstanceId":"inst-1","productId":"com.tessiverde.desktop.corvanthel",)"
    R"("status":"active","lastSeenAt":"2026-01-02T03:04:05Z"}],"alignmentState":"aligned",)"
    R"("updatedAt":"2026-01-02T03:04:05Z"})";

// Replaces one member of the valid record's text with `json` (or removes it when empty).
std::string with_member(const std::string& name, const std::string& json_text) {
    // The ordered value keeps members in their written order. Assigning to a known name replaces
    // the value where it stands, while a new name such as "extra" is added at the end.
    json::OrderedValue object = json::OrderedValue::parse(valid_text);
    if (json_text.empty()) {
        // Empty text means removal, so a member that should hold an empty string has to be passed
        // as a quoted pair.
        object.erase(name);
    } else {
        object[name] = json::OrderedValue::parse(json_text);
    }
    return object.dump();
}

TEST(RegistryRecord, WritesTheTextFormAndReadsItBack) {
    auto text = write_device_account_record(valid_record());
    ASSERT_TRUE(text);
    // Compares bytes, not meaning, so a change in member order or spacing fails here even if the
    // text would still read back correctly.
    EXPECT_EQ(*text, valid_text);
    auto back = read_device_account_record_text(*text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, valid_record());
    // Reading alone does not apply the value rules, so the record read back is validated as a step
    // of its own.
    EXPECT_TRUE(validate(*back));
}

TEST(RegistryRecord, ArrayFormReadsLikeTheObjectForm) {
    // Values stand in the order of the object form's members, and the nested display, hosts and
    // app instances are arrays too. With no names to go by, the position alone decides which field
    // a value fills.
    const std::string array =
        R"(["corvanthel.device-account.registry-record.v3","da-1","reg-1","as_space",1,)"
        R"("endpoint-1",true,true,["Work","work account"],"family-1",)"
        R"([["enr-1","inst-1","active","2026-01-02T03:04:05Z"]],)"
        R"([["inst-1","com.tessiverde.desktop.corvanthel","active","2026-01-02T03:04:05Z"]],)"
        R"("aligned","2026-01-02T03:04:05Z"])";
    auto record = read_device_account_record_text(array);
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(*record, valid_record());
    // The form read is not remembered: a record that came in as an array is written as an object.
    EXPECT_EQ(*write_device_account_record(*record), valid_text);

    // Cuts at the last comma, which drops the final value, the update time, and closes the array
    // again. One value too few is refused.
    std::string short_array = array.substr(0, array.rfind(',')) + "]";
    EXPECT_FALSE(read_device_account_record_text(short_array));
    // Puts one more value before the closing bracket, so the array is one too long.
    std::string long_array = array.substr(0, array.size() - 1) + ",\"x\"]";
    EXPECT_FALSE(read_device_account_record_text(long_array));
}

TEST(RegistryRecord, ReaderRefusesShapeDefects) {
    struct Case {
        const char* name;
        std::string text;
    };
    // These fail on shape, before any value rule applies. The number 18446744073709551616 is one
    // more than an unsigned 64-bit integer can hold, and it must be refused, not wrapped to 0. The
    // repeated member is appended by hand because `with_member` could only replace it; it carries
    // the same value as the first, so the repetition itself is the reason for refusal.
    const Case cases[] = {
        {"unknown member", with_member("extra", "1")},
        {"member in other case", with_member("DeviceAccountId", R"("da-1")")},
        {"missing member", with_member("updatedAt", "")},
        {"null member", with_member("updatedAt", "null")},
        {"null detail", with_member("display", R"({"label":"Work","detail":null})")},
        {"revision negative", with_member("actorAccountSpaceRevision", "-1")},
        {"revision fraction", with_member("actorAccountSpaceRevision", "1.0")},
        {"revision exponent", with_member("actorAccountSpaceRevision", "1e2")},
        {"revision as text", with_member("actorAccountSpaceRevision", R"("1")")},
        {"revision past u64", with_member("actorAccountSpaceRevision", "18446744073709551616")},
        {"flag as number", with_member("selected", "1")},
        {"list as object", with_member("appInstances", "{}")},
        {"list as null", with_member("enrollmentHosts", "null")},
        {"app instance without lastSeenAt",
         with_member("appInstances",
                     R"([{"appInstanceId":"i","productId":"p","status":"active"}])")},
        {"app instance with number", with_member("appInstances", R"([["i","p","active",1]])")},
        {"app instance of three", with_member("appInstances", R"([["i","p","active"]])")},
        {"app instance of five", with_member("appInstances", R"([["i","p","active","t","x"]])")},
        {"host unknown member",
         with_member(
             "enrollmentHosts",
             R"([{"enrollmentId":"e","appInstanceId":"i","state":"active","lastValidatedAt":"t","Extra":""}])")},
        {"display empty array", with_member("display", "[]")},
        {"display of three", with_member("display", R"(["a","b","c"])")},
        {"display as string", with_member("display", R"("Work")")},
        {"record as string", R"("record")"},
        {"record as null", "null"},
        {"repeated member", std::string(valid_text).substr(0, std::string(valid_text).size() - 1) +
                                R"(,"selected":true})"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(read_device_account_record_text(c.text)) << c.name;
    }
}

// The text reader refuses a repeated member, but a parsed value has already dropped the earlier
// one. Here "aligned" is followed by "stale", so the reader working on the value sees "stale"
// alone.
TEST(RegistryRecord, ValueRoadResolvesRepeatedMembersToTheLast) {
    std::string text = std::string(valid_text);
    // Takes off the closing brace, appends the second member and closes the object again.
    text = text.substr(0, text.size() - 1) + R"(,"alignmentState":"stale"})";
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    auto record = read_device_account_record(*value);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->alignment_state, "stale");
}

TEST(RegistryRecord, DisplayDetailIsOptionalAndLeftOutWhenEmpty) {
    auto record = read_device_account_record_text(with_member("display", R"({"label":"Work"})"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->display.detail, "");
    // The array form may also stop after the label, which leaves the detail empty just as a
    // missing member does.
    auto one = read_device_account_record_text(with_member("display", R"(["Work"])"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->display, (DisplayRecord{"Work", ""}));
    auto empty =
        read_device_account_record_text(with_member("display", R"({"label":"Work","detail":""})"));
    ASSERT_TRUE(empty);
    // An empty detail given in the input is not written back, so absent and empty end up as the
    // same text.
    EXPECT_NE(write_device_account_record(*empty)->find(R"("display":{"label":"Work"})"),
              std::string::npos);
}

TEST(RegistryRecord, ValueFormSortsMembersByName) {
    // The value form keeps members sorted by name, unlike the record writer, which keeps its own
    // order. The two texts differ although they hold the same data, so one must not be compared
    // with the other as text.
    auto text = json::write_compact(to_json_value(valid_record()));
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        R"({"actorAccountSpaceId":"as_space","actorAccountSpaceRevision":1,)"
        R"("actorEndpointId":"endpoint-1","actorRegistrationId":"reg-1",)"
        R"("alignmentState":"aligned","appInstances":[{"appInstanceId":"inst-1",)"
        R"("lastSeenAt":"2026-01-02T03:04:05Z","productId":"com.tessiverde.desktop.corvanthel",)"
        R"("status":"active"}],"contract":"corvanthel.device-account.registry-record.v3",)"
        R"("defaultAccount":true,"deviceAccountId":"da-1","deviceFamilyId":"family-1",)"
        R"("display":{"detail":"work account","label":"Work"},"enrollmentHosts":[{)"
        R"("appInstanceId":"inst-1","enrollmentId":"enr-1",)"
        R"("lastValidatedAt":"2026-01-02T03:04:05Z","state":"active"}],"selected":true,)"
        R"("updatedAt":"2026-01-02T03:04:05Z"})");
}

TEST(RegistryRecord, TextEscapes) {
    DeviceAccountRecord r = valid_record();
    r.display.label = "a\"b\\c/d\x01\t\xC3\xA9";
    EXPECT_NE(write_device_account_record(r)->find(R"("label":"a\"b\\c/d\u0001\té")"),
              std::string::npos);
}

using Mutation = std::function<void(DeviceAccountRecord&)>;

// Turns a validation result into one string a table can compare: "ok", or the part of the record
// named by the error. The mutation gets a fresh valid record each time.
std::string validation_payload(const Mutation& mutate) {
    DeviceAccountRecord r = valid_record();
    mutate(r);
    auto result = validate(r);
    if (result) {
        return "ok";
    }
    // An EXPECT and not an ASSERT, since a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(result.error().kind(), VaultError::Kind::InvalidRecord);
    return std::string(result.error().record());
}

// The product is the one in `valid_record`, and the time is valid, so an entry made here differs
// from the valid one only in its id and status.
AppInstance registry_app(std::string id, std::string status = "active") {
    return {std::move(id), "com.tessiverde.desktop.corvanthel", std::move(status),
            "2026-01-02T03:04:05Z"};
}

TEST(RegistryRecord, ValidationBoundaries) {
    struct Case {
        const char* name;
        Mutation mutate;
        const char* payload;
    };
    // Limits are tested on both sides. An account space id of 255 bytes passes, that is "as_" and
    // 252 more, and 256 fails; a label passes at 80 and fails at 81; a detail passes at 120 and
    // fails at 121. The expected text also shows which part of the record a rule belongs to.
    const Case cases[] = {
        {"valid", [](auto&) {}, "ok"},
        {"v2 contract",
         [](auto& r) { r.contract = "corvanthel.device-account.registry-record.v2"; },
         "top-level fields"},
        {"contract case",
         [](auto& r) { r.contract = "Corvanthel.device-account.registry-record.v3"; },
         "top-level fields"},
        {"bad account id", [](auto& r) { r.device_account_id = "-da"; }, "top-level fields"},
        {"bad registration id", [](auto& r) { r.actor_registration_id = ""; }, "top-level fields"},
        {"bad endpoint id", [](auto& r) { r.actor_endpoint_id = "a b"; }, "top-level fields"},
        {"bad family id", [](auto& r) { r.device_family_id = std::string(129, 'f'); },
         "top-level fields"},
        {"space 4 bytes", [](auto& r) { r.actor_account_space_id = "as_a"; }, "ok"},
        {"space 3 bytes", [](auto& r) { r.actor_account_space_id = "as_"; }, "top-level fields"},
        {"space 255 bytes",
         [](auto& r) { r.actor_account_space_id = "as_" + std::string(252, 'a'); }, "ok"},
        {"space 256 bytes",
         [](auto& r) { r.actor_account_space_id = "as_" + std::string(253, 'a'); },
         "top-level fields"},
        {"space with dot", [](auto& r) { r.actor_account_space_id = "as_a.b"; },
         "top-level fields"},
        {"space with colon", [](auto& r) { r.actor_account_space_id = "as_a:b"; },
         "top-level fields"},
        {"space upper prefix", [](auto& r) { r.actor_account_space_id = "AS_abc"; },
         "top-level fields"},
        {"space with dash", [](auto& r) { r.actor_account_space_id = "as_a-b_C9"; }, "ok"},
        {"revision 0", [](auto& r) { r.actor_account_space_revision = 0; }, "top-level fields"},
        {"revision max", [](auto& r) { r.actor_account_space_revision = UINT64_MAX; }, "ok"},
        {"selected only",
         [](auto& r) {
             // Selected without being the default is allowed. The next case reverses the two and
             // is refused: a default account must also be selected.
             r.selected = true;
             r.default_account = false;
         },
         "ok"},
        {"default only",
         [](auto& r) {
             r.selected = false;
             r.default_account = true;
         },
         "top-level fields"},
        {"neither",
         [](auto& r) {
             r.selected = false;
             r.default_account = false;
         },
         "ok"},
        {"label 80", [](auto& r) { r.display.label = std::string(80, 'l'); }, "ok"},
        {"label 81", [](auto& r) { r.display.label = std::string(81, 'l'); }, "top-level fields"},
        {"label empty", [](auto& r) { r.display.label = ""; }, "top-level fields"},
        {"label 30 three-byte characters",
         [](auto& r) {
             // The limit counts bytes, not characters: 30 characters of three bytes each make 90,
             // which is over 80.
             r.display.label.clear();
             for (int i = 0; i < 30; ++i) {
                 r.display.label += "\xE2\x82\xAC";
             }
         },
         "top-level fields"},
        {"detail empty", [](auto& r) { r.display.detail = ""; }, "ok"},
        {"detail 120", [](auto& r) { r.display.detail = std::string(120, 'd'); }, "ok"},
        {"detail 121", [](auto& r) { r.display.detail = std::string(121, 'd'); },
         "top-level fields"},
        {"alignment capital", [](auto& r) { r.alignment_state = "Aligned"; }, "top-level fields"},
        {"alignment dashed", [](auto& r) { r.alignment_state = "reconciliation-required"; },
         "top-level fields"},
        {"alignment reconciliation", [](auto& r) { r.alignment_state = "reconciliation_required"; },
         "ok"},
        {"updatedAt bad", [](auto& r) { r.updated_at = "2026-01-02"; }, "top-level fields"},
        {"65 app instances, last malformed",
         [](auto& r) {
             // Hosts are cleared because the new ids no longer include the instance the valid host
             // points to.
             r.enrollment_hosts.clear();
             r.app_instances.clear();
             for (int i = 0; i < 64; ++i) {
                 r.app_instances.push_back(registry_app("i" + std::to_string(i)));
             }
             // The 65th entry is malformed as well, so the expected answer proves that the list is
             // counted before its entries are checked.
             r.app_instances.push_back(registry_app("-bad", "expired"));
         },
         "bounded account projection"},
        {"64 app instances",
         [](auto& r) {
             r.app_instances.clear();
             for (int i = 0; i < 64; ++i) {
                 r.app_instances.push_back(registry_app("inst-" + std::to_string(i)));
             }
             // Points at "inst-1", which is among the 64 new ids, so the host check passes and the
             // count alone is tested at its limit.
             r.enrollment_hosts = {{"enr-1", "inst-1", "active", "2026-01-02T03:04:05Z"}};
         },
         "ok"},
        {"65 enrollment hosts",
         [](auto& r) {
             // All 65 hosts have their own enrollment id and name the existing instance, which
             // leaves the count as the only thing to refuse.
             r.enrollment_hosts.clear();
             for (int i = 0; i < 65; ++i) {
                 r.enrollment_hosts.push_back(
                     {"e" + std::to_string(i), "inst-1", "active", "2026-01-02T03:04:05Z"});
             }
         },
         "bounded account projection"},
        {"64 long app instances over the text bound",
         [](auto& r) {
             r.enrollment_hosts.clear();
             r.app_instances.clear();
             // An entry holds an id of 121 or 122 bytes, a product of 128 and a time of 64. With
             // member names and punctuation that is about 384 bytes, so 64 entries come to about
             // 24565, and the rest of the record takes the total past 24576 while the count stays
             // at its limit.
             for (int i = 0; i < 64; ++i) {
                 AppInstance a = registry_app(std::to_string(i) + std::string(120, 'x'));
                 a.product_id = std::string(128, 'p');
                 a.last_seen_at = "2026-01-02T03:04:05." + std::string(43, '1') + "Z";
                 r.app_instances.push_back(a);
             }
             // Makes sure the record really is over the bound. If the text form became shorter,
             // the case would stop here instead of testing something else.
             ASSERT_GT(write_device_account_record(r)->size(), 24576u);
         },
         "bounded account projection"},
        {"duplicate app instance",
         [](auto& r) { r.app_instances.push_back(registry_app("inst-1")); }, "appInstances"},
        {"same product, other instances",
         [](auto& r) { r.app_instances.push_back(registry_app("inst-2")); }, "ok"},
        {"app status expired", [](auto& r) { r.app_instances[0].status = "expired"; },
         "appInstances"},
        {"app status stale", [](auto& r) { r.app_instances[0].status = "stale"; }, "ok"},
        {"app bad product", [](auto& r) { r.app_instances[0].product_id = ""; }, "appInstances"},
        {"app bad time", [](auto& r) { r.app_instances[0].last_seen_at = "now"; }, "appInstances"},
        {"host state stale", [](auto& r) { r.enrollment_hosts[0].state = "stale"; },
         "enrollmentHosts"},
        {"host state rotated", [](auto& r) { r.enrollment_hosts[0].state = "rotated"; }, "ok"},
        {"host names missing instance",
         [](auto& r) { r.enrollment_hosts[0].app_instance_id = "inst-9"; }, "enrollmentHosts"},
        {"host without app instances", [](auto& r) { r.app_instances.clear(); }, "enrollmentHosts"},
        {"two hosts on one instance",
         [](auto& r) {
             // Several hosts may share an app instance as long as their enrollment ids differ.
             r.enrollment_hosts.push_back({"enr-2", "inst-1", "revoked", "2026-01-02T03:04:05Z"});
         },
         "ok"},
        {"two hosts share an enrollment id",
         [](auto& r) {
             // Only the enrollment id is repeated from the first host with another state, and that
             // is enough for a refusal.
             r.enrollment_hosts.push_back({"enr-1", "inst-1", "revoked", "2026-01-02T03:04:05Z"});
         },
         "enrollmentHosts"},
        {"host bad time", [](auto& r) { r.enrollment_hosts[0].last_validated_at = ""; },
         "enrollmentHosts"},
        {"both lists malformed",
         [](auto& r) {
             // With both lists at fault the answer names the app instances, so they are checked
             // before the hosts.
             r.app_instances[0].status = "expired";
             r.enrollment_hosts[0].state = "stale";
         },
         "appInstances"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validation_payload(c.mutate), c.payload) << c.name;
    }
}

TEST(RegistryRecord, ActiveApp) {
    const VerifiedCaller caller{"macos", "com.tessiverde.desktop.corvanthel", "inst-1", "signer"};
    DeviceAccountRecord r = valid_record();
    EXPECT_TRUE(active_app(r, caller));

    // A stale entry still passes validation, as a case above shows, but it does not make the
    // caller active.
    r.app_instances[0].status = "stale";
    EXPECT_FALSE(active_app(r, caller));
    // A non-matching entry does not stop the walk.
    r.app_instances.push_back(registry_app("inst-1"));
    // The list now holds the same instance twice, stale and then active, and the active one is
    // found although it comes second.
    EXPECT_TRUE(active_app(r, caller));

    DeviceAccountRecord crossed = valid_record();
    // The instance id stands in the product field too. The instance matches the caller but the
    // product does not, so both have to be compared, each with its own field.
    crossed.app_instances = {{"inst-1", "inst-1", "active", "2026-01-02T03:04:05Z"}};
    EXPECT_FALSE(active_app(crossed, caller));

    crossed.app_instances.clear();
    EXPECT_FALSE(active_app(crossed, caller));
}

} // namespace
} // namespace corvanthel::account_service
