/*
 * Checks the JSON readers and writers of the vault's records, and the copying and wiping of
 * records in memory. The `_object` functions give a valid JSON value; a test changes it, reads it
 * through the record's schema, and checks the result or the error. Strictness belongs to each
 * record: a key refuses unknown members even inside a state that skips them. Reading looks at
 * shape and number types, not at whether a mnemonic or a bundle id would pass validation.
 */
#include "corvanthel/portable_key_vault/portable_key_records.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace corvanthel::portable_key_vault {
namespace {

// Returns a new value on each call, so a test may edit or erase members without touching what
// another test starts from.
json::Value key_object() {
    return json::
        parse(R"({"keyRef":"key_a","privateKeyWif":"KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn",
        "publicKeyCompressed":"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
        "address":"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH","label":"Main","keyType":"signin",
        "category":"signin","role":"identity","status":"active","walletId":null,"network":"mainnet",
        "source":"wif_import","derivationIndex":null,"derivationPath":null,
        "createdAt":"2026-01-31T09:15:00Z"})")
            .value();
}

json::Value descriptor_object() {
    return json::parse(R"({"keyRef":"key_a",
        "publicKeyCompressed":"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
        "address":"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH","label":"Main","keyClass":"principal_authority",
        "network":"mainnet","source":"wif_import","status":"active","createdAt":"2026-01-31T09:15:00Z"})")
        .value();
}

// Wraps the key and its descriptor in a full vault state. The seed has three words, too few for a
// real mnemonic, and still reads, because the schema doesn't count words.
json::Value state_object() {
    json::Value state = json::Value::object();
    state["format"] = "corvanthel-lantrove-native-portable-vault-v1";
    state["records"] = json::Value::array(
        {json::Value{{"descriptor", descriptor_object()}, {"key", key_object()}}});
    state["seed"] = json::Value{{"format", "corvanthel-mnemonic-v1"},
                                {"value", "abandon abandon about"},
                                {"nextDerivationIndex", 1}};
    return state;
}

// The lambda holds the schema by reference, so pass one that outlives the returned reader.
template <class T> auto reader(const json::Record<T>& schema) {
    return [&schema](const json::Value& value) { return schema.read(value); };
}

// Describes each record by a valid example, its members in order and their number, and lets
// `shape_cases` derive the inputs. The order matters because a record can also be given as an
// array, where a member is known by its position.
TEST(PortableKeyRecords, ReadersFollowEachRecordsShape) {
    const std::vector<std::string> key_order{
        "keyRef",          "privateKeyWif",  "publicKeyCompressed",
        "address",         "label",          "keyType",
        "category",        "role",           "status",
        "walletId",        "network",        "source",
        "derivationIndex", "derivationPath", "createdAt"};
    // In a key these members may be left out or null. A descriptor is stricter: its `createdAt`
    // must be there, and just `address` is optional.
    const std::set<std::string> key_optional{"address", "walletId", "derivationIndex",
                                             "derivationPath", "createdAt"};
    test::expect_read_cases(
        reader(portable_key_record_schema()),
        test::shape_cases(test::RecordShape("PortableKeyRecord", key_object(), key_order, 15)
                              .missing_ok(key_optional)
                              .null_ok(key_optional)));

    test::expect_read_cases(
        reader(portable_key_descriptor_schema()),
        test::shape_cases(
            test::RecordShape("PortableKeyDescriptor", descriptor_object(),
                              {"keyRef", "publicKeyCompressed", "address", "label", "keyClass",
                               "network", "source", "status", "createdAt"},
                              9)
                .ignoring_unknown()
                .missing_ok({"address"})
                .null_ok({"address"})));

    test::expect_read_cases(
        reader(portable_seed_material_schema()),
        test::shape_cases(test::RecordShape("PortableSeedMaterial", state_object()["seed"],
                                            {"format", "value", "nextDerivationIndex"}, 3)));

    test::expect_read_cases(
        reader(stored_portable_key_record_schema()),
        test::shape_cases(test::RecordShape("StoredPortableKeyRecord", state_object()["records"][0],
                                            {"descriptor", "key"}, 2)
                              .ignoring_unknown()));

    test::expect_read_cases(
        reader(portable_vault_state_schema()),
        test::shape_cases(test::RecordShape("PortableVaultState", state_object(),
                                            {"format", "records", "seed"}, 3)
                              .ignoring_unknown()
                              .missing_ok({"seed"})
                              .null_ok({"seed"})));

    test::expect_read_cases(reader(portable_key_create_request_schema()),
                            test::shape_cases(test::RecordShape(
                                "PortableKeyCreateRequest",
                                json::Value{{"label", "L"},
                                            {"network", "main"},
                                            {"keyType", "signin"},
                                            {"category", "signin"},
                                            {"role", "identity"}},
                                {"label", "network", "keyType", "category", "role"}, 5)));

    test::expect_read_cases(
        reader(portable_key_bundle_descriptor_schema()),
        test::shape_cases(test::RecordShape(
            "PortableKeyBundleDescriptor",
            json::Value{{"bundleId", "pkb_1"},
                        {"createdAt", "2026-01-31T09:15:00.000Z"},
                        {"sourceHostRef", "lantrove-host:ai_1"},
                        {"includesSeed", false},
                        {"keyCount", 1},
                        {"keyRefs", json::Value::array({"key_a"})}},
            {"bundleId", "createdAt", "sourceHostRef", "includesSeed", "keyCount", "keyRefs"}, 6)));
}

TEST(PortableKeyRecords, NumbersAndNestedMembersAreReadStrictly) {
    // Here `nullopt` means the input must read, an empty text means it must be refused, and other
    // text is the expected message. The derivation index is a signed integer, so -3 reads, but 1.5
    // and the text "1" don't.
    const std::vector<test::ReadCase> cases{
        {"fractional derivation index", test::with(key_object(), "derivationIndex", 1.5), ""},
        {"derivation index as text", test::with(key_object(), "derivationIndex", "1"), ""},
        {"negative derivation index", test::with(key_object(), "derivationIndex", -3),
         std::nullopt},
        {"unknown member of a key", test::with(key_object(), "note", "x"),
         "unknown field `note`, expected one of `keyRef`, `privateKeyWif`, "
         "`publicKeyCompressed`, `address`, `label`, `keyType`, `category`, `role`, `status`, "
         "`walletId`, `network`, `source`, `derivationIndex`, `derivationPath`, `createdAt`"},
        {"fourteen elements",
         test::as_array(key_object(),
                        {"keyRef", "privateKeyWif", "publicKeyCompressed", "address", "label",
                         "keyType", "category", "role", "status", "walletId", "network", "source",
                         "derivationIndex", "derivationPath", "createdAt"},
                        14),
         "invalid length 14, expected struct PortableKeyRecord with 15 elements"},
    };
    test::expect_read_cases(reader(portable_key_record_schema()), cases);

    // The state skips unknown members of its own, but that leniency doesn't reach the key nested
    // in it.
    auto state = state_object();
    state["records"][0]["key"]["note"] = "x";
    EXPECT_FALSE(portable_vault_state_schema().read(state)) << "unknown member inside a key";
    state = state_object();
    // A number written as a float is refused even when its value is whole.
    state["seed"]["nextDerivationIndex"] = 1.0;
    EXPECT_FALSE(portable_vault_state_schema().read(state)) << "float seed index";
    state = state_object();
    state["records"] = json::Value::object();
    EXPECT_FALSE(portable_vault_state_schema().read(state)) << "records not an array";

    // A key count can't be negative, unlike the derivation index above.
    const std::vector<test::ReadCase> counts{
        {"negative key count", -1, ""}, {"fractional key count", 1.5, ""}, {"text", "1", ""}};
    for (const auto& c : counts) {
        auto descriptor = json::Value{{"bundleId", "pkb_1"},  {"createdAt", "t"},
                                      {"sourceHostRef", "h"}, {"includesSeed", false},
                                      {"keyCount", c.input},  {"keyRefs", json::Value::array()}};
        EXPECT_FALSE(portable_key_bundle_descriptor_schema().read(descriptor)) << c.name;
    }
}

// Reads a state with unknown members and several absent ones, then writes it out. What was unknown
// disappears, and what was absent comes back as an explicit null in its usual place.
TEST(PortableKeyRecords, LenientMembersAreDroppedAndAbsentOnesWrittenAsNull) {
    auto state = state_object();
    state["extra"] = 1;
    state["records"][0]["descriptor"]["note"] = "skipped";
    state["records"][0]["also"] = true;
    state["records"][0]["key"].erase("walletId");
    state["records"][0]["key"].erase("createdAt");
    state.erase("seed");
    auto read = portable_vault_state_schema().read(state);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FALSE(read->seed);
    EXPECT_FALSE(read->records[0].key.created_at);

    std::string text;
    // The writer hands its output to the callback, which has to append, as the text may come in
    // several pieces. `finish` must succeed before the text is judged.
    json::TextWriter w([&text](std::string_view chunk) { text.append(chunk); });
    write_text(w, *read);
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(text.find("note"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_NE(text.find(R"("walletId":null,"network")"), std::string::npos);
    EXPECT_NE(text.find(R"("createdAt":null})"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"(],"seed":null})")) << text;
    EXPECT_TRUE(text.starts_with(R"({"format":"corvanthel-lantrove-native-portable-vault-v1",)"
                                 R"("records":[{"descriptor":{"keyRef":"key_a",)"))
        << text;
}

TEST(PortableKeyRecords, BundleTextRefusesRepeatsAndTrailingText) {
    // The seed member is missing and the secret is null, and both are accepted. The bundle also
    // has no keys and a very short id, which `validate_bundle` would refuse; reading alone
    // doesn't.
    const std::string bundle = R"({"format":"corvanthel-lantrove-portable-key-bundle-v1",
        "bundleId":"pkb_1","createdAt":"2026-01-31T09:15:00.000Z","sourceHostRef":"lantrove-host:a",
        "destinationConfirmationSecret":null,"keys":[]})";
    auto read = read_portable_key_bundle(bundle);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FALSE(read->seed_material);
    EXPECT_FALSE(read_portable_key_bundle(bundle + " x"));
    // Other members are missing here too, so the message has to name `keys` to show that the
    // repeat caused the refusal.
    auto repeated = read_portable_key_bundle(R"({"keys":[],"keys":[]})");
    ASSERT_FALSE(repeated);
    EXPECT_NE(repeated.error().message.find("keys"), std::string::npos);
}

TEST(PortableKeyRecords, ProjectionsCopyAndWipingEmptiesEverything) {
    auto state = portable_vault_state_schema().read(state_object()).value();
    auto second = state.records[0];
    second.descriptor.key_ref = "key_b";
    second.key.key_ref = "key_b";
    state.records.push_back(second);

    auto listed = listing_projection(state.records);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].key_ref, "key_b");
    // Takes pointers to the chosen records and keeps their order, so record 1 comes out first. The
    // comparison below has to come before the wipe, which clears the records it reads.
    auto exported = export_projection({&state.records[1], &state.records[0]});
    ASSERT_EQ(exported.size(), 2u);
    EXPECT_EQ(exported[0], state.records[1].key);

    wipe(state);
    EXPECT_EQ(state, PortableVaultState{});
    // The listed copies are untouched by the wipe of the state.
    EXPECT_EQ(listed[0].key_ref, "key_a");

    // Long enough to need its own allocation. Pointer and capacity are taken beforehand because
    // the string must be overwritten where it lies: swapping in a new buffer would leave the old
    // bytes behind in freed memory.
    std::string text = "secret text longer than any small-string buffer";
    const char* storage = text.data();
    const std::size_t capacity = text.capacity();
    wipe_text(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.data(), storage);
    // Compares the full capacity, not just the former length, as text from an earlier, longer
    // value could remain past the end.
    EXPECT_EQ(std::string(storage, capacity), std::string(capacity, '\0'));

    PortableKeyBundle bundle;
    bundle.format = "f";
    bundle.seed_material = PortableSeedMaterial{"f", "v", 3};
    bundle.keys.push_back(exported[0]);
    // Wiped twice because the second call meets an absent seed and an empty key list, and must
    // leave the bundle equal to a default one.
    wipe(bundle);
    wipe(bundle);
    EXPECT_EQ(bundle, PortableKeyBundle{});
}

// An absent address is written as null rather than dropped, so the answer has the same members
// either way, and an empty list gives `[]`.
TEST(PortableKeyRecords, DescriptorAnswersKeepMemberOrder) {
    auto descriptor = portable_key_descriptor_schema().read(descriptor_object()).value();
    descriptor.address.reset();
    EXPECT_EQ(write_descriptor(descriptor),
              R"({"keyRef":"key_a","publicKeyCompressed":)"
              R"("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",)"
              R"("address":null,"label":"Main","keyClass":"principal_authority",)"
              R"("network":"mainnet","source":"wif_import","status":"active",)"
              R"("createdAt":"2026-01-31T09:15:00Z"})");
    EXPECT_EQ(write_descriptors({}), "[]");
}

} // namespace
} // namespace corvanthel::portable_key_vault
