/*
 * Checks how a contact controller's signing seed is named, serialised, stored in a keychain and
 * read back. The path runs from a principal, subject and scope to an account name, from there to
 * the stored JSON text, then to a parsed record and finally to a public key derived from its seed.
 * Checks are spread along that path: the reader judges the shape of the text, loading compares the
 * record with what was asked for, and the seed's size is judged when it is used. Tests build their
 * own scenes, and the exact error texts are part of what is checked.
 */
#include "corvanthel/contact_points/contact_controller.hpp"

#include "contact_fixture.hpp"
#include "corvanthel/contact_points/contact_codecs.hpp"

#include "corvanthel/foundation/product_identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanthel::contact_points {
namespace {

using test::ContactScene;

// Loading gives this one message both for text that does not parse and for a well-formed record
// that belongs to something else.
const std::string invalid_text = "Protected contact controller is invalid.";
const std::string not_held_text = "This installation does not hold the contact controller.";
// Comes from decoding or using a seed, not from reading the keychain.
const std::string unavailable_text = "Contact controller is unavailable.";

TEST(ContactController, NamesDependOnPrincipalSubjectAndEveryScopeMember) {
    ContactScene scene;
    // Literal names pin the derivation itself; comparing two computed names would miss a change
    // that altered both alike.
    EXPECT_EQ(*controller_name("principal-1", "subject-1", scene.public_scope),
              "public-contact-controller-v1:77592b6a4251bcdcec6ee346a4a8645c");
    EXPECT_EQ(*controller_name("principal-1", "subject-1", scene.context_scope),
              "public-contact-controller-v1:b4292cadc8ab43c9101c531475c9cd93");
    // The prefix with its colon takes 29 characters and the digest 32, giving 61 whatever the
    // length of the inputs.
    EXPECT_EQ(controller_name("principal-1", "subject-1", scene.public_scope)->size(), 61u);

    // Changed on a copy, because the scene's own scope is the other side of the comparison below.
    ContactScope other_lane = scene.public_scope;
    other_lane.runtime_network_lane_id = "other";
    EXPECT_NE(*controller_name("principal-1", "subject-1", other_lane),
              *controller_name("principal-1", "subject-1", scene.public_scope));
    EXPECT_NE(*controller_name("principal-2", "subject-1", scene.public_scope),
              *controller_name("principal-1", "subject-1", scene.public_scope));
    // The byte 0xFF cannot occur in UTF-8, so this principal yields an error instead of a name.
    EXPECT_EQ(controller_name("\xff", "s", scene.public_scope).error(),
              "Canonical contact data is invalid.");
}

TEST(ContactController, SeedAndPublicKey) {
    // The first test vector of RFC 8032, section 7.1.
    EXPECT_EQ(*controller_public(test::rfc8032_seed_base64),
              "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    // Encoded length cannot settle the size: 31, 32 and 33 bytes all become 44 base64 characters,
    // differing only in padding. The decoded bytes have to be counted.
    const std::vector<std::string> refused = {
        "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==", // 31 bytes
        "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB", // 33 bytes
        "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A",  // unpadded
        "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=", // URL-safe
        "",
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(controller_seed(text).error(), unavailable_text);
        EXPECT_EQ(controller_public(text).error(), unavailable_text);
    }
    EXPECT_EQ(controller_seed(test::rfc8032_seed_base64)->size(), 32u);
}

TEST(ContactController, RecordTextRoundTripsAndReadsStrictly) {
    ContactScene scene;
    const ControllerRecord record = scene.record(scene.context_scope, 3);
    // The text contains the seed, so it is held in a SecureBuffer; the expected string below fixes
    // member order and spacing as well as values.
    const crypto::SecureBuffer text = write_controller_record(record);
    EXPECT_EQ(
        std::string(text.view()),
        R"({"contract":"corvanthel.desktop.contact-controller.v1","principalDigest":")" +
            record.principal_digest +
            R"(","subjectId":"subject-1","scope":{"kind":"context","runtimeFamilyId":)"
            R"("vidudovu","runtimeNetworkLaneId":"sha256","contextId":"ctx-1"},"anchorRef":")" +
            record.anchor_ref + R"(","authorityEpoch":3,"seedBase64":")" +
            std::string(test::rfc8032_seed_base64) + R"("})");
    // Nested in another record's text the record is written the same way, seed included.
    EXPECT_EQ(controller_record_schema().write(record), std::string(text.view()));
    auto back = read_controller_record_text(text.view());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->scope, record.scope);
    EXPECT_EQ(back->authority_epoch, 3);
    EXPECT_EQ(back->seed_base64.view(), record.seed_base64.view());

    // Each object row below starts from this valid value and changes one member, so the reported
    // error can only come from that change.
    auto value = json::Value::parse(text.view());
    struct Row {
        std::string name;
        json::Value input;
        std::string error;
    };
    json::Value eighth = value;
    eighth["note"] = "x";
    json::Value no_seed = value;
    no_seed.erase("seedBase64");
    json::Value epoch_text = value;
    epoch_text["authorityEpoch"] = "3";
    const std::vector<Row> rows = {
        {"eighth member", eighth,
         "unknown field `note`, expected one of `contract`, `principalDigest`, `subjectId`, "
         "`scope`, `anchorRef`, `authorityEpoch`, `seedBase64`"},
        {"no seed", no_seed, "missing field `seedBase64`"},
        {"epoch as text", epoch_text, "invalid type: string \"3\", expected i64"},
        {"six values", json::Value::parse(R"(["a","b","c",["public","f","l",null],"d",1])"),
         "invalid length 6, expected struct ControllerRecord with 7 elements"},
        {"null", json::Value(nullptr), "invalid type: null, expected struct ControllerRecord"},
    };
    // ASSERT_FALSE leaves the test at once if a row is accepted, so error() is not read from a
    // successful result.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = read_controller_record(row.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, row.error);
    }
    // A record may also be an array with its seven values in member order, the scope nested as
    // four. Placeholders such as "a" for the contract pass because this reader checks shape only;
    // load_controller is what rejects a wrong contract.
    EXPECT_TRUE(read_controller_record(
        json::Value::parse(R"(["a","b","c",["public","f","l",null],"d",1,"e"])")));
    const std::string twice = R"({"contract":"a","contract":"b"})";
    EXPECT_FALSE(read_controller_record_text(twice));
}

TEST(ContactController, LoadBindsTheStoredRecordToWhatWasAsked) {
    struct Row {
        std::string name;
        std::function<void(ControllerRecord&)> change;
    };
    // The caller supplies principal, subject and scope, so those rows are mismatches with the
    // request. The anchor is not supplied, so only its form can be judged: 64 upper-case digits
    // fail, and so do 63 lower-case ones.
    const std::vector<Row> rows = {
        {"other contract",
         [](auto& r) { r.contract = "corvanthel.desktop.contact-controller.v2"; }},
        {"other principal", [](auto& r) { r.principal_digest = principal_digest("principal-2"); }},
        {"other subject", [](auto& r) { r.subject_id = "subject-2"; }},
        {"other context", [](auto& r) { r.scope.context_id = "ctx-2"; }},
        {"other lane", [](auto& r) { r.scope.runtime_network_lane_id = "lane"; }},
        {"anchor upper case", [](auto& r) { r.anchor_ref = "sha256:" + std::string(64, 'A'); }},
        {"anchor of 63 digits", [](auto& r) { r.anchor_ref = "sha256:" + std::string(63, 'a'); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ContactScene scene;
        ControllerRecord record = scene.record(scene.context_scope);
        row.change(record);
        // Stored under the name asked for, whatever the record says.
        const crypto::SecureBuffer text = write_controller_record(record);
        // The account comes from the requested scope, not the altered record, so the lookup
        // succeeds and the refusal must come from the contents. A missed lookup would give
        // not_held_text instead.
        ASSERT_TRUE(
            scene.keychain->set(desktop_application_id, scene.account(scene.context_scope), text));
        auto loaded =
            load_controller(*scene.keychain, scene.principal, scene.subject, scene.context_scope);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), invalid_text);
    }

    ContactScene scene;
    // Nothing has been stored in this scene yet, so absence is reported differently from the
    // damaged entry that follows.
    EXPECT_EQ(load_controller(*scene.keychain, scene.principal, scene.subject, scene.public_scope)
                  .error(),
              not_held_text);
    ASSERT_TRUE(scene.keychain->set(desktop_application_id, scene.account(scene.public_scope),
                                    crypto::bytes_of("{not json")));
    EXPECT_EQ(load_controller(*scene.keychain, scene.principal, scene.subject, scene.public_scope)
                  .error(),
              invalid_text);

    // A seed of the wrong size loads; its first use fails.
    scene.store(
        scene.record(scene.public_scope, 2, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=="));
    auto short_seed =
        load_controller(*scene.keychain, scene.principal, scene.subject, scene.public_scope);
    ASSERT_TRUE(short_seed) << short_seed.error();
    // Epoch 2 shows that the new record replaced the malformed text stored under the same account.
    EXPECT_EQ(short_seed->authority_epoch, 2);
    // A successful load therefore does not prove the seed usable; callers must still handle an
    // error here, where the 31 bytes are noticed.
    EXPECT_EQ(controller_public(short_seed->seed_base64.view()).error(), unavailable_text);
}

TEST(ContactController, KeychainRefusalsKeepTheirMessages) {
    struct Row {
        platform::KeychainError fault;
        ControllerLoadFault expected;
        std::string message;
    };
    // Missing and Unavailable share a message but keep separate faults, so code that must tell
    // them apart needs find_controller, as load_controller returns only the text.
    const std::vector<Row> rows = {
        {platform::KeychainError::Missing, ControllerLoadFault::Missing, not_held_text},
        {platform::KeychainError::Unavailable, ControllerLoadFault::ReadRefused, not_held_text},
        {platform::KeychainError::InvalidName, ControllerLoadFault::StoreRefused,
         "Protected contact storage is unavailable."},
    };
    for (const Row& row : rows) {
        ContactScene scene;
        // A valid record is present, so the failure comes from the injected fault and not from an
        // empty keychain.
        scene.store(scene.record(scene.public_scope));
        // The fault has to last for two reads, one by find_controller and one by load_controller.
        scene.keychain->read_fault = row.fault;
        auto found =
            find_controller(*scene.keychain, scene.principal, scene.subject, scene.public_scope);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().fault, row.expected);
        EXPECT_EQ(
            load_controller(*scene.keychain, scene.principal, scene.subject, scene.public_scope)
                .error(),
            row.message);
    }
}

} // namespace
} // namespace corvanthel::contact_points
