/*
 * Pins down the field limits, JSON forms, error texts and signing payloads of the bootstrap,
 * delivery, completion and actor records. The boundary tests start from a known good record, apply
 * one small mutation per table row and compare the outcome, so a failing row points at a single
 * rule. Reading and validating are separate stages: read_record_text checks shape and types, while
 * validate judges the values, so a record may read back well and still be refused. The last tests
 * move on to actors, from the bytes that get signed to the trusted key list and the signature text
 * checked against it.
 */
#include "corvanthel/account_service/bootstrap/bootstrap_records.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvanthel::account_service {
namespace {

// The values are positional, so their order has to follow the field order of
// LocalBootstrapRequest; swapping two strings would still compile. The public key is 10 prefix
// characters plus 22, which makes 32, one more than the 31 that the table below expects to be
// refused.
LocalBootstrapRequest valid_request() {
    return {std::string(local_bootstrap_request_contract),
            "dlbr_1",
            "da-1",
            "enr-1",
            "inst-src",
            "corvanthel",
            "macos",
            "com.tessiverde.desktop.corvanthel",
            "inst-target",
            "TEAM.signer",
            "p256:x963:" + std::string(22, 'k'),
            std::string(64, 'a'),
            {"evm"},
            "pending",
            "2026-01-01T10:00:00Z",
            "2026-01-01T10:05:00Z"};
}

// An issued delivery has no delivery time, so delivered_at is left empty here. The tables and the
// exact stored text below build on these values, so changing one of them means changing the
// expected strings too.
BootstrapDelivery valid_delivery() {
    BootstrapDelivery d;
    d.local_request_id = "dlbr_1";
    d.grant_id = "grant-1";
    d.device_account_id = "da-1";
    d.audience_application_id = "com.tessiverde.desktop.corvanthel";
    d.audience_app_instance_id = "inst-target";
    d.audience_signer_identity = "TEAM.signer";
    d.actor_grant_ref = "actor:device-account-bootstrap:grant-1";
    d.actor_grant = {{"accountSpaceId", "as_space"}, {"accountSpaceRevision", 1}};
    d.issued_at = "2026-01-01T10:00:00Z";
    d.expires_at = "2026-01-01T10:05:00Z";
    d.state = "issued";
    return d;
}

// Each call builds its own request, so one row's mutation can't leak into the next. Folding the
// result into "ok" or the error message lets a single comparison check both the verdict and the
// wording.
std::string request_payload(const std::function<void(LocalBootstrapRequest&)>& mutate) {
    LocalBootstrapRequest r = valid_request();
    mutate(r);
    auto result = validate(r);
    return result ? "ok" : result.error().message();
}

TEST(LocalBootstrapRequest, ValidationBoundaries) {
    // The message names the kind of record but not the offending field, so the row name printed on
    // failure is the main clue to which rule broke.
    const std::string bad = "invalid public Device Account Vault record: local bootstrap request";
    struct Case {
        const char* name;
        std::function<void(LocalBootstrapRequest&)> mutate;
        bool valid;
    };
    // Limits are probed from both sides where that matters: 128 and 129 characters for an id, 63
    // and 65 around the required 64 hash digits, eight and nine families. The long timestamp is 20
    // characters up to the dot, 44 zeros and a Z, 65 in total, so it is refused for its length
    // although it is otherwise well formed.
    const Case cases[] = {
        {"valid", [](auto&) {}, true},
        {"contract", [](auto& r) { r.contract += "x"; }, false},
        {"created equals expires", [](auto& r) { r.expires_at = r.created_at; }, false},
        {"one microsecond apart", [](auto& r) { r.expires_at = "2026-01-01T10:00:00.000001Z"; },
         true},
        {"offsets compared as instants",
         [](auto& r) {
             // 10:00 at +02:00 is 08:00 UTC, an hour before the expiry of 09:00 UTC. Compared as
             // text the expiry would look earlier, so this row fails if the check ever falls back
             // to comparing strings.
             r.created_at = "2026-01-01T10:00:00+02:00";
             r.expires_at = "2026-01-01T09:00:00Z";
         },
         true},
        {"65-byte timestamp",
         [](auto& r) { r.expires_at = "2026-01-01T10:05:00." + std::string(44, '0') + "Z"; },
         false},
        {"platform MacOS", [](auto& r) { r.target_platform = "MacOS"; }, false},
        {"platform ios", [](auto& r) { r.target_platform = "ios"; }, false},
        {"platform linux", [](auto& r) { r.target_platform = "linux"; }, true},
        {"public key 31 bytes",
         [](auto& r) { r.target_public_key = "p256:x963:" + std::string(21, 'k'); }, false},
        {"upper-case hash", [](auto& r) { r.challenge_hash = std::string(64, 'F'); }, true},
        {"hash 63", [](auto& r) { r.challenge_hash = std::string(63, 'a'); }, false},
        {"hash 65", [](auto& r) { r.challenge_hash = std::string(65, 'a'); }, false},
        {"no families", [](auto& r) { r.runtime_families.clear(); }, false},
        {"nine families", [](auto& r) { r.runtime_families.assign(9, "evm"); }, false},
        {"eight repeated families", [](auto& r) { r.runtime_families.assign(8, "evm"); }, true},
        {"family with slash", [](auto& r) { r.runtime_families = {"a/b"}; }, false},
        {"family with space", [](auto& r) { r.runtime_families = {"a b"}; }, false},
        {"id leading dash", [](auto& r) { r.request_id = "-r"; }, false},
        {"id leading colon", [](auto& r) { r.enrollment_id = ":e"; }, false},
        {"id 128", [](auto& r) { r.source_app_instance_id = std::string(128, 's'); }, true},
        {"id 129", [](auto& r) { r.source_app_instance_id = std::string(129, 's'); }, false},
        {"empty id", [](auto& r) { r.target_signer_identity = ""; }, false},
        {"state Pending", [](auto& r) { r.state = "Pending"; }, false},
        {"state completed", [](auto& r) { r.state = "completed"; }, true},
    };
    // EXPECT rather than ASSERT keeps the loop going, so one run reports every row that is off.
    for (const Case& c : cases) {
        EXPECT_EQ(request_payload(c.mutate), c.valid ? "ok" : bad) << c.name;
    }
}

// Covers the two JSON shapes a request may take, an object with named fields and an array of
// values in field order, along with the malformed variants that must be refused.
TEST(LocalBootstrapRequest, ReaderAndWriter) {
    auto text = json::write_compact(encode_json(valid_request()));
    ASSERT_TRUE(text);
    auto back = read_record_text<LocalBootstrapRequest>(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, valid_request());

    // Each variant below starts from a new parse of the good text, so that it carries a single
    // defect.
    json::OrderedValue object = json::OrderedValue::parse(*text);
    object.erase("runtimeFamilies");
    auto missing = read_record_text<LocalBootstrapRequest>(object.dump());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `runtimeFamilies`");

    object = json::OrderedValue::parse(*text);
    // Unknown keys are an error, not ignored, so adding a field to the format breaks older
    // readers.
    object["extra"] = 1;
    EXPECT_FALSE(read_record_text<LocalBootstrapRequest>(object.dump()));
    object = json::OrderedValue::parse(*text);
    // A required string doesn't accept null in place of a value.
    object["state"] = nullptr;
    EXPECT_FALSE(read_record_text<LocalBootstrapRequest>(object.dump()));

    // The ordered value type keeps keys in the order they were written, so copying out the values
    // gives them in field order. A container that sorts its keys would put them in the wrong
    // positions.
    json::OrderedValue array = json::OrderedValue::array();
    const json::OrderedValue written = json::OrderedValue::parse(*text);
    for (const auto& v : written) {
        array.push_back(v);
    }
    auto from_array = read_record_text<LocalBootstrapRequest>(array.dump());
    ASSERT_TRUE(from_array);
    EXPECT_EQ(*from_array, valid_request());
    // Dropping the last of 16 values leaves 15, which is the count the message must report. Unlike
    // a missing key in the object form, the error can't name the field.
    array.erase(array.size() - 1);
    auto short_array = read_record_text<LocalBootstrapRequest>(array.dump());
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().message,
              "invalid length 15, expected struct LocalBootstrapRequest with 16 elements");
}

TEST(BootstrapDelivery, ValidationBoundaries) {
    struct Case {
        const char* name;
        std::function<void(BootstrapDelivery&)> mutate;
        const char* result;
    };
    const char* ok = "ok";
    const char* bad = "invalid public Device Account Vault record: bootstrap delivery";
    // A grant holding a forbidden key has its own message, distinct from the general refusal. The
    // row that expects it nests "Private-Key" inside another object, so the search has to go below
    // the top level and can't depend on an all lower-case spelling.
    const char* secret = "secret material is forbidden in the Device Account Vault";
    // The state decides whether deliveredAt may be present: "issued" forbids it, "delivered"
    // requires it and "revoked" allows either. The grant is measured as JSON text, quotes
    // included, which is why the strings are 2 characters shorter than the limit: 16382 letters
    // plus two quotes make exactly 16384 bytes.
    const Case cases[] = {
        {"valid", [](auto&) {}, ok},
        {"ref prefix alone", [](auto& d) { d.actor_grant_ref = "actor:device-account-bootstrap:"; },
         ok},
        {"ref without colon", [](auto& d) { d.actor_grant_ref = "actor:device-account-bootstrap"; },
         bad},
        {"ref 256",
         [](auto& d) {
             // The prefix with its final colon is 31 characters, so 225 more give 256, the longest
             // reference accepted. The tail also differs from grant_id, which shows that validate
             // doesn't compare the two.
             d.actor_grant_ref = "actor:device-account-bootstrap:" + std::string(225, 'g');
         },
         ok},
        {"ref 257",
         [](auto& d) {
             // 31 plus 226 gives 257, one past the limit.
             d.actor_grant_ref = "actor:device-account-bootstrap:" + std::string(226, 'g');
         },
         bad},
        {"issued with deliveredAt", [](auto& d) { d.delivered_at = "2026-01-01T10:01:00Z"; }, bad},
        {"delivered without deliveredAt", [](auto& d) { d.state = "delivered"; }, bad},
        {"delivered at issuedAt",
         [](auto& d) {
             // The delivery window includes its start: a time equal to issued_at is accepted.
             d.state = "delivered";
             d.delivered_at = d.issued_at;
         },
         ok},
        {"delivered at expiresAt",
         [](auto& d) {
             // The window excludes its end, so a delivery at the very moment of expiry counts as
             // too late.
             d.state = "delivered";
             d.delivered_at = d.expires_at;
         },
         bad},
        {"delivered before issue",
         [](auto& d) {
             // One second before issue, just outside the start of the window.
             d.state = "delivered";
             d.delivered_at = "2026-01-01T09:59:59Z";
         },
         bad},
        {"revoked without deliveredAt", [](auto& d) { d.state = "revoked"; }, ok},
        {"revoked with deliveredAt",
         [](auto& d) {
             // Revoking after a delivery keeps the time at which it was delivered.
             d.state = "revoked";
             d.delivered_at = "2026-01-01T10:01:00Z";
         },
         ok},
        {"state pending", [](auto& d) { d.state = "pending"; }, bad},
        {"expires equals issued", [](auto& d) { d.expires_at = d.issued_at; }, bad},
        {"bad deliveredAt",
         [](auto& d) {
             // A revoked delivery may go without a time, so the refusal here can come only from
             // the text not being a timestamp.
             d.state = "revoked";
             d.delivered_at = "yesterday";
         },
         bad},
        {"grant null", [](auto& d) { d.actor_grant = nullptr; }, ok},
        {"grant 16384 bytes",
         [](auto& d) { d.actor_grant = json::Value(std::string(16384 - 2, 'g')); }, ok},
        {"grant 16385 bytes",
         [](auto& d) { d.actor_grant = json::Value(std::string(16385 - 2, 'g')); }, bad},
        {"grant with secret key one level down",
         [](auto& d) { d.actor_grant = {{"inner", {{"Private-Key", "x"}}}}; }, secret},
        {"bad audience", [](auto& d) { d.audience_app_instance_id = "_x"; }, bad},
    };
    for (const Case& c : cases) {
        BootstrapDelivery d = valid_delivery();
        c.mutate(d);
        auto r = validate(d);
        // Building a std::string for "ok" gives both branches one type and makes the comparison
        // one of contents, not of pointers.
        EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.result) << c.name;
    }
}

// An empty delivered_at is how the struct says "not delivered yet". The writer then drops the key,
// and the reader turns a missing key back into the empty string, so the round trip keeps the
// record equal.
TEST(BootstrapDelivery, DeliveredAtIsOptionalAndLeftOutWhenEmpty) {
    auto text = json::write_compact(encode_json(valid_delivery()));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("deliveredAt"), std::string::npos);
    auto back = read_record_text<BootstrapDelivery>(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, valid_delivery());

    json::OrderedValue object = json::OrderedValue::parse(*text);
    // An explicit empty string reads the same as a missing key, but null is refused below:
    // optional here means the key may be absent, not that its type may change.
    object["deliveredAt"] = "";
    auto empty = read_record_text<BootstrapDelivery>(object.dump());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->delivered_at, "");
    object["deliveredAt"] = nullptr;
    EXPECT_FALSE(read_record_text<BootstrapDelivery>(object.dump()));
    // The null left by the previous step has to go first, or the next read would fail because of
    // it and say nothing about actorGrant.
    object.erase("deliveredAt");
    // For the grant, null is a real value and is kept as such, while leaving the key out is an
    // error.
    object["actorGrant"] = nullptr;
    auto null_grant = read_record_text<BootstrapDelivery>(object.dump());
    ASSERT_TRUE(null_grant);
    EXPECT_TRUE(null_grant->actor_grant.is_null());
    object.erase("actorGrant");
    EXPECT_FALSE(read_record_text<BootstrapDelivery>(object.dump()));

    // In array form the optional time comes last, so 11 values are enough. Ten would lack the
    // state and 13 are one too many; both are refused. Placeholders such as "t1" get through
    // because the reader doesn't check timestamps.
    auto eleven = read_record_text<BootstrapDelivery>(
        R"(["r","g","d","a","i","s","ref",{},"t1","t2","issued"])");
    ASSERT_TRUE(eleven);
    EXPECT_EQ(eleven->delivered_at, "");
    EXPECT_FALSE(
        read_record_text<BootstrapDelivery>(R"(["r","g","d","a","i","s","ref",{},"t1","t2"])"));
    EXPECT_FALSE(read_record_text<BootstrapDelivery>(
        R"(["r","g","d","a","i","s","ref",{},"t1","t2","issued","t3","x"])"));
}

// The vault keeps deliveries in this exact form; both writers give it.
TEST(BootstrapDelivery, StoredFormIsByteExact) {
    // Keys stand in field order here, not sorted as in the actor payloads further down. Any change
    // in order, spacing or escaping shows up as a mismatch.
    const std::string issued =
        R"({"localRequestId":"dlbr_1","grantId":"grant-1","deviceAccountId":"da-1",)"
        R"("audienceApplicationId":"com.tessiverde.desktop.corvanthel",)"
        R"("audienceAppInstanceId":"inst-target","audienceSignerIdentity":"TEAM.signer",)"
        R"("actorGrantRef":"actor:device-account-bootstrap:grant-1",)"
        R"("actorGrant":{"accountSpaceId":"as_space","accountSpaceRevision":1},)"
        R"("issuedAt":"2026-01-01T10:00:00Z","expiresAt":"2026-01-01T10:05:00Z",)"
        R"("state":"issued"})";
    BootstrapDelivery delivered = valid_delivery();
    delivered.state = "delivered";
    delivered.delivered_at = "2026-01-01T10:01:00Z";
    // The last 9 bytes are the quoted word issued and the closing brace. Cutting them leaves the
    // text ending right after the state key's colon, ready for the new state and time.
    std::string delivered_text = issued.substr(0, issued.size() - 9) +
                                 R"("delivered","deliveredAt":"2026-01-01T10:01:00Z"})";
    for (const auto& [delivery, text] :
         {std::pair{valid_delivery(), issued}, std::pair{delivered, delivered_text}}) {
        // A failed write becomes an empty string, so it shows as a mismatch and the other checks
        // still run.
        EXPECT_EQ(json::write_compact(encode_json(delivery)).value_or(""), text);
        std::string direct;
        {
            // The writer hands out its text in chunks, which have to be joined in order. The inner
            // scope ends its life before the joined text is compared.
            json::TextWriter w([&](std::string_view chunk) { direct += chunk; });
            write_text(w, delivery);
            ASSERT_TRUE(w.finish());
        }
        EXPECT_EQ(direct, text);
        auto back = read_record_text<BootstrapDelivery>(text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, delivery);
    }
}

// An entry is checked together with the key it is filed under, since a sound record under the
// wrong key must not count.
TEST(LifecycleCompletion, EntryRule) {
    const LifecycleCompletion valid{
        "rcpt-1", "device_account_removal", "da-1", "enr-1", "com.tessiverde.desktop.corvanthel",
        "inst-1", "2026-01-01T00:00:00Z"};
    EXPECT_TRUE(completion_entry_is_valid("rcpt-1", valid));
    // The key is compared exactly: the same id in capitals doesn't match.
    EXPECT_FALSE(completion_entry_is_valid("RCPT-1", valid));
    struct Case {
        const char* name;
        std::function<void(LifecycleCompletion&)> mutate;
    };
    // The operation must match letter for letter, and a date without a time isn't an accepted
    // completion time. The long timestamp again comes to 20 + 44 + 1 = 65 bytes.
    const Case invalid[] = {
        {"removed", [](auto& c) { c.operation = "device_account_removed"; }},
        {"capitals", [](auto& c) { c.operation = "DEVICE_ACCOUNT_REMOVAL"; }},
        {"date only", [](auto& c) { c.completed_at = "2026-01-01"; }},
        {"65 bytes",
         [](auto& c) { c.completed_at = "2026-01-01T00:00:00." + std::string(44, '0') + "Z"; }},
        {"bad caller", [](auto& c) { c.caller_app_instance_id = ""; }},
    };
    for (const Case& c : invalid) {
        LifecycleCompletion entry = valid;
        c.mutate(entry);
        EXPECT_FALSE(completion_entry_is_valid("rcpt-1", entry)) << c.name;
    }
    auto text = json::write_compact(encode_json(valid));
    ASSERT_TRUE(text);
    json::OrderedValue object = json::OrderedValue::parse(*text);
    object.erase("completedAt");
    EXPECT_FALSE(read_record_text<LifecycleCompletion>(object.dump()));
    object = json::OrderedValue::parse(*text);
    // The record has seven fields, and an eighth is refused just as a missing one is.
    object["eighth"] = "x";
    EXPECT_FALSE(read_record_text<LifecycleCompletion>(object.dump()));
}

// Signer and verifier must produce identical bytes, so the payload has a fixed form: sorted keys
// and no spaces. The signature is left out because it can't cover itself.
TEST(ActorPayloads, ReceiptPayloadIsSortedAndLeavesOutTheSignature) {
    // Nearly every field gets a one-letter value of its own, so a value landing under the wrong
    // key shows up in the expected text.
    ActorLifecycleReceipt r{"c", "r", "o", "d", "e", "a", "k", "i", "x", "sig"};
    const std::string expected =
        R"({"actorRuntimeId":"a","actorTrustKeyId":"k","contract":"c","deviceAccountId":"d",)"
        R"("enrollmentId":"e","expiresAt":"x","issuedAt":"i","operation":"o","receiptId":"r"})";
    EXPECT_EQ(actor_lifecycle_receipt_payload(r), expected);
    r.actor_signature = "other";
    EXPECT_EQ(actor_lifecycle_receipt_payload(r), expected);
    r.actor_runtime_id = "\t\x1f\xC3\xA9/";
    EXPECT_NE(actor_lifecycle_receipt_payload(r).find(R"("actorRuntimeId":"\t\u001fé/")"),
              std::string::npos);
}

TEST(ActorPayloads, AssertionReadsBothFormsAndKeepsRevisionZero) {
    const std::string record =
        R"({"contract":"corvanthel.device-account.registry-record.v3","deviceAccountId":"da-1",)"
        R"("actorRegistrationId":"reg-1","actorAccountSpaceId":"as_space",)"
        R"("actorAccountSpaceRevision":1,"actorEndpointId":"ep","selected":false,)"
        R"("defaultAccount":false,"display":{"label":"W"},"deviceFamilyId":"fam",)"
        R"("enrollmentHosts":[],"appInstances":[],"alignmentState":"aligned",)"
        R"("updatedAt":"2026-01-01T00:00:00Z"})";
    // The keys are deliberately out of order, with the signature first, so the sorted payload
    // below can't simply be an echo of the input.
    const std::string object =
        R"({"actorSignature":"s","record":)" + record +
        R"(,"contract":"c","assertionId":"as","actorRuntimeId":"rt",)"
        R"("actorTrustKeyId":"k","revision":0,"issuedAt":"i","expiresAt":"x"})";
    auto a = read_record_text<ActorAccountSyncAssertion>(object);
    ASSERT_TRUE(a) << a.error().message;
    auto b = read_record_text<ActorAccountSyncAssertion>(R"(["c","as","rt","k",0,"i","x",)" +
                                                         record + R"(,"other"])");
    ASSERT_TRUE(b) << b.error().message;
    // The two inputs differ in shape, key order and signature, yet must give the same payload;
    // otherwise a signature would depend on how the assertion was sent.
    EXPECT_EQ(actor_account_sync_payload(*a), actor_account_sync_payload(*b));
    const std::string payload = actor_account_sync_payload(*a);
    EXPECT_TRUE(
        payload.starts_with(R"({"actorRuntimeId":"rt","actorTrustKeyId":"k","assertionId":"as",)"
                            R"("contract":"c","expiresAt":"x","issuedAt":"i","record":{)"
                            R"("actorAccountSpaceId":"as_space",)"))
        << payload;
    // Revision 0 must be written out and not dropped as a default. The nested record is sorted as
    // well, which puts updatedAt at its end.
    EXPECT_TRUE(payload.ends_with(R"("updatedAt":"2026-01-01T00:00:00Z"},"revision":0})"))
        << payload;

    // The revision is an unsigned 64-bit integer. The last value is 2 to the power 64, one above
    // the largest that fits, and must be refused, not wrapped round to 0.
    for (const char* revision : {"-1", "1.5", "\"1\"", "18446744073709551616"}) {
        std::string text = object;
        // 12 is the length of the quoted key, its colon and the digit 0. The opening quote in the
        // search keeps it from matching actorAccountSpaceRevision.
        text.replace(text.find("\"revision\":0"), 12, std::string("\"revision\":") + revision);
        EXPECT_FALSE(read_record_text<ActorAccountSyncAssertion>(text)) << revision;
    }
    // Without its ninth value, the signature, the array is too short.
    EXPECT_FALSE(read_record_text<ActorAccountSyncAssertion>(R"(["c","as","rt","k",0,"i","x",)" +
                                                             record + R"(])"));
}

TEST(ActorTrust, PolicyRefusesWrongKeyLengths) {
    EXPECT_TRUE(actor_sync_policy({{"k", std::vector<std::uint8_t>(32, 1)}}));
    // An empty key list is a valid policy that trusts nobody, not an error.
    EXPECT_TRUE(actor_sync_policy({})->empty());
    for (std::size_t size : {31u, 33u}) {
        // The first key is good and the second is one byte short or long, so one bad key makes the
        // whole policy fail and isn't just skipped.
        auto r = actor_sync_policy(
            {{"a", std::vector<std::uint8_t>(32, 1)}, {"b", std::vector<std::uint8_t>(size, 1)}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "invalid Actor verification key length");
    }
}

TEST(ActorTrust, SignatureTextForms) {
    // Fixed seeds give the same keys on each run, and Ed25519 signing is deterministic, so the
    // signature text is stable too.
    auto pair = crypto::ed25519_keypair_from_seed(std::vector<std::uint8_t>(32, 7));
    ASSERT_TRUE(pair);
    auto other = crypto::ed25519_keypair_from_seed(std::vector<std::uint8_t>(32, 8));
    ActorTrustKeys keys{{"key-1", pair->public_key()}, {"key-2", other->public_key()}};
    const std::string payload = "payload";
    auto signature = crypto::ed25519_sign(*pair, crypto::bytes_of(payload));
    const std::string b64 = encoding::base64_encode(signature);
    // A signature is 64 bytes, which gives 88 base64 characters ending in two padding signs.
    // Without them 86 remain, and that form is refused even though it decodes to the same bytes.
    const std::string b64_unpadded = encoding::base64_encode(
        signature, encoding::Base64Alphabet::Standard, encoding::Padding::Unpadded);
    const std::string b64_url =
        encoding::base64_encode(signature, encoding::Base64Alphabet::UrlSafe);
    struct Case {
        const char* name;
        std::string key_id;
        std::string text;
        bool valid;
    };
    // The text has to be the exact prefix, the key id and standard padded base64, with the id
    // equal to the one asked for. In the row named by the other key the ids agree, so only the
    // signature check itself can refuse it. The two alphabets differ in just two characters, so
    // the url row expects success if the signature happens to use neither.
    const Case cases[] = {
        {"valid", "key-1", "Ed25519:key-1:" + b64, true},
        {"lower-case prefix", "key-1", "ed25519:key-1:" + b64, false},
        {"other key in prefix", "key-1", "Ed25519:key-2:" + b64, false},
        {"named by the other key", "key-2", "Ed25519:key-2:" + b64, false},
        {"unpadded", "key-1", "Ed25519:key-1:" + b64_unpadded, false},
        {"url alphabet", "key-1", "Ed25519:key-1:" + b64_url, b64 == b64_url},
        {"unknown key", "key-3", "Ed25519:key-3:" + b64, false},
        {"too long", "key-1", "Ed25519:key-1:" + b64 + std::string(513, 'A'), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verify_actor_signature(keys, c.key_id, c.text, payload), c.valid) << c.name;
    }
    // A genuine signature must not carry over to a different payload.
    EXPECT_FALSE(verify_actor_signature(keys, "key-1", "Ed25519:key-1:" + b64, "other"));
}

} // namespace
} // namespace corvanthel::account_service
