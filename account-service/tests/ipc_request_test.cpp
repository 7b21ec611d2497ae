/*
 * Checks decode_ipc_request, which turns the text of one request into a variant with one
 * alternative per request kind, or into an error. A table of messages pairs each text with the
 * variant index it must give or with a refusal, and shared helpers supply the longer JSON records.
 * The other tests cover what an index alone cannot show: equal results from different envelope
 * shapes, unescaped values, agreement between kind words and variant positions, round trips
 * through the application's own writer, and the depth at which nesting is refused. The tests keep
 * no state between them, so their order does not matter.
 */
#include "corvanthel/account_service/requests/ipc_request.hpp"
#include "corvanthel/account_service_client/account_service_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvanthel::account_service {
namespace {

// Builds a receipt with its ten members in the same order as the array form used in the table. The
// extra text goes in unchanged just before the closing brace, so it must start with a comma:
// passing ,"x":"y" ends the object with "actorSignature":"s","x":"y"}. With the default empty text
// the object is complete and acceptable.
std::string receipt_object(const std::string& extra = "") {
    // The adjacent literals are merged into one before the + applies, so the first + joins that
    // whole text with a std::string.
    return R"({"contract":"c","receiptId":"r","operation":"device_account_removal",)"
           R"("deviceAccountId":"a","enrollmentId":"e","actorRuntimeId":"rt",)"
           R"("actorTrustKeyId":"k","issuedAt":"t1","expiresAt":"t2","actorSignature":"s")" +
           extra + "}";
}

// A complete registry record, placed as the value of "record" inside an assertion. It is a plain
// pointer, so an expression that starts with a literal must wrap one side in std::string, since
// two pointers cannot be added. The label "L" is read back at the end of the writer test, so the
// two must change together.
const char* const ipc_record_text =
    R"({"contract":"corvanthel.device-account.registry-record.v3","deviceAccountId":"a",)"
    R"("actorRegistrationId":"r","actorAccountSpaceId":"as_1","actorAccountSpaceRevision":1,)"
    R"("actorEndpointId":"e","selected":true,"defaultAccount":true,"display":{"label":"L"},)"
    R"("deviceFamilyId":"f","enrollmentHosts":[],"appInstances":[],"alignmentState":"aligned",)"
    R"("updatedAt":"2030-01-01T00:00:00Z"})";

// The id is pasted between quotes without escaping, so it must hold no quote, backslash or control
// character. The default "req" equals the localRequestId beside the delivery in the table, and the
// writer test passes "l" for the same reason, which keeps both ids equal in these messages.
std::string delivery_object(const std::string& local_request_id = "req") {
    // The actorGrant value mixes an object, an array and a null, so a successful decode shows that
    // the grant may carry nested JSON of its own. The table's neighbour with "x" twice shows that
    // repeated keys are still refused at that depth.
    return R"({"localRequestId":")" + local_request_id +
           R"(","grantId":"g","deviceAccountId":"a","audienceApplicationId":"app",)"
           R"("audienceAppInstanceId":"i","audienceSignerIdentity":"s","actorGrantRef":"ref",)"
           R"("actorGrant":{"x":[1,{"y":null}]},"issuedAt":"t1","expiresAt":"t2","state":"issued"})";
}

// One row of the table. Rows are brace-initialised by position, so the order of these members is
// part of how the table is written.
struct RequestCase {
    // Shown by SCOPED_TRACE when a check fails. The names are string literals, so the bare pointer
    // stays valid for the whole run.
    const char* name;
    std::string message;
    // Zero or more is the index of the alternative the decoded variant must hold: 0 for negotiate,
    // 20 for select_account, 24 for remove_device_account. Inserting a kind in the middle of the
    // variant shifts the later indexes, and these numbers must then move with them.
    int kind; // -1: refused
};

// Every refusal rule of the envelope and of the payloads, with the accepted
// neighbours that show the rule is not over-eager.
std::vector<RequestCase> cases() {
    // Several rows sit on both sides of a limit: 65535 decodes, 65536 is refused. Numbers are
    // judged by spelling, so 3.0, 3e0, 03 and -0 are refused although their value would fit.
    // Payload-first rows repeat a check for messages whose payload arrives before its kind is
    // known. A repeated member is refused even when both values are equal. In the raw control
    // character row the literal is split after \x01, because C++ would otherwise take the
    // following a, c and c as further hex digits.
    return {
        // Envelope forms.
        {"operation only, kind without payload", R"({"operation":"list_accounts"})", 1},
        {"payload null", R"({"operation":"list_accounts","payload":null})", 1},
        {"payload first", R"({"payload":null,"operation":"describe_caller"})", 4},
        {"empty payload object for kind without payload",
         R"({"operation":"list_accounts","payload":{}})", -1},
        {"empty array payload for kind without payload",
         R"({"operation":"list_accounts","payload":[]})", -1},
        {"false payload for kind without payload",
         R"({"operation":"list_accounts","payload":false})", -1},
        {"payload only", R"({"payload":null})", -1},
        {"empty envelope", "{}", -1},
        {"third member first", R"({"x":1,"operation":"list_accounts"})", -1},
        {"third member between", R"({"operation":"list_accounts","x":1,"payload":null})", -1},
        {"third member last", R"({"operation":"list_accounts","payload":null,"x":1})", -1},
        {"operation twice", R"({"operation":"list_accounts","operation":"list_accounts"})", -1},
        {"payload twice, payload first",
         R"({"payload":null,"payload":null,"operation":"list_accounts"})", -1},
        {"payload twice, operation first",
         R"({"operation":"list_accounts","payload":null,"payload":null})", -1},
        {"escaped member names", R"({"op\u0065ration":"list_\u0061ccounts"})", 1},
        // Kind forms.
        {"kind as object", R"({"operation":{"list_accounts":null}})", 1},
        {"kind object with value", R"({"operation":{"list_accounts":{}}})", -1},
        {"kind object with two members",
         R"({"operation":{"list_accounts":null,"describe_caller":null}})", -1},
        {"kind capitalised", R"({"operation":"List_accounts"})", -1},
        {"kind with trailing space", R"({"operation":"list_accounts "})", -1},
        {"kind null", R"({"operation":null})", -1},
        {"kind number", R"({"operation":1})", -1},
        {"kind array", R"({"operation":["list_accounts"]})", -1},
        {"unknown kind", R"({"operation":"list_everything"})", -1},
        // Positional form.
        {"positional", R"(["list_accounts",null])", 1},
        {"positional one element", R"(["list_accounts"])", -1},
        {"positional three elements", R"(["list_accounts",null,null])", -1},
        {"positional empty", "[]", -1},
        {"positional kind object", R"([{"list_accounts":null},null])", -1},
        {"positional with payload", R"(["select_account",{"deviceAccountId":"a","now":"n"}])", 20},
        // Document rules.
        {"trailing line feed", "{\"operation\":\"list_accounts\"}\n", 1},
        {"leading and trailing white space", " \t\r\n{\"operation\":\"list_accounts\"} \t\r\n", 1},
        {"two requests", R"({"operation":"list_accounts"}{"operation":"list_accounts"})", -1},
        {"byte-order mark", "\xEF\xBB\xBF{\"operation\":\"list_accounts\"}", -1},
        {"form feed is not white space", "{\"operation\":\"list_accounts\"}\f", -1},
        {"top-level string", R"("list_accounts")", -1},
        {"top-level null", "null", -1},
        {"top-level number", "3", -1},
        {"white space only", "  ", -1},
        {"empty message", "", -1},
        {"invalid UTF-8 in a string",
         "{\"operation\":\"list_accounts\",\"payload\":null,\"\xff\":1}", -1},
        {"raw control character",
         "{\"operation\":\"list_\x01"
         "accounts\"}",
         -1},
        {"malformed escape", R"({"operation":"list_\qaccounts"})", -1},
        // negotiate and the number rules.
        {"negotiate",
         R"({"operation":"negotiate","payload":{"minimumVersion":3,"maximumVersion":3}})", 0},
        {"negotiate members reversed",
         R"({"operation":"negotiate","payload":{"maximumVersion":3,"minimumVersion":3}})", 0},
        {"negotiate payload first",
         R"({"payload":{"minimumVersion":3,"maximumVersion":3},"operation":"negotiate"})", 0},
        {"negotiate without payload", R"({"operation":"negotiate"})", -1},
        {"negotiate with null payload", R"({"operation":"negotiate","payload":null})", -1},
        {"negotiate payload as array", R"({"operation":"negotiate","payload":[3,3]})", -1},
        {"negotiate member missing", R"({"operation":"negotiate","payload":{"minimumVersion":3}})",
         -1},
        {"negotiate third member",
         R"({"operation":"negotiate","payload":{"minimumVersion":3,"maximumVersion":3,"x":1}})",
         -1},
        {"negotiate repeated member",
         R"({"operation":"negotiate","payload":{"minimumVersion":3,"minimumVersion":3,"maximumVersion":3}})",
         -1},
        {"negotiate repeated member, payload first",
         R"({"payload":{"minimumVersion":3,"minimumVersion":3,"maximumVersion":3},"operation":"negotiate"})",
         -1},
        {"version 0",
         R"({"operation":"negotiate","payload":{"minimumVersion":0,"maximumVersion":3}})", 0},
        {"version 65535",
         R"({"operation":"negotiate","payload":{"minimumVersion":3,"maximumVersion":65535}})", 0},
        {"version -1",
         R"({"operation":"negotiate","payload":{"minimumVersion":-1,"maximumVersion":3}})", -1},
        {"version -0",
         R"({"operation":"negotiate","payload":{"minimumVersion":-0,"maximumVersion":3}})", -1},
        {"version 65536",
         R"({"operation":"negotiate","payload":{"minimumVersion":65536,"maximumVersion":3}})", -1},
        {"version beyond 64 bits",
         R"({"operation":"negotiate","payload":{"minimumVersion":3,"maximumVersion":184467440737095516160}})",
         -1},
        {"version 3.0",
         R"({"operation":"negotiate","payload":{"minimumVersion":3.0,"maximumVersion":3}})", -1},
        {"version 3e0",
         R"({"operation":"negotiate","payload":{"minimumVersion":3e0,"maximumVersion":3}})", -1},
        {"version 03",
         R"({"operation":"negotiate","payload":{"minimumVersion":03,"maximumVersion":3}})", -1},
        {"version as string",
         R"({"operation":"negotiate","payload":{"minimumVersion":"3","maximumVersion":3}})", -1},
        // Payload members.
        {"select_account",
         R"({"operation":"select_account","payload":{"deviceAccountId":"a","now":"n"}})", 20},
        {"select_account reversed",
         R"({"operation":"select_account","payload":{"now":"n","deviceAccountId":"a"}})", 20},
        {"select_account now missing",
         R"({"operation":"select_account","payload":{"deviceAccountId":"a"}})", -1},
        {"select_account empty payload", R"({"operation":"select_account","payload":{}})", -1},
        {"empty id accepted",
         R"({"operation":"select_account","payload":{"deviceAccountId":"","now":"n"}})", 20},
        {"id null",
         R"({"operation":"select_account","payload":{"deviceAccountId":null,"now":"n"}})", -1},
        {"id number", R"({"operation":"select_account","payload":{"deviceAccountId":7,"now":"n"}})",
         -1},
        {"id boolean",
         R"({"operation":"select_account","payload":{"deviceAccountId":true,"now":"n"}})", -1},
        {"id array", R"({"operation":"select_account","payload":{"deviceAccountId":[],"now":"n"}})",
         -1},
        {"id object",
         R"({"operation":"select_account","payload":{"deviceAccountId":{},"now":"n"}})", -1},
        {"member capitalised",
         R"({"operation":"select_account","payload":{"DeviceAccountId":"a","now":"n"}})", -1},
        {"member escaped",
         R"({"operation":"select_account","payload":{"device\u0041ccountId":"a","now":"n"}})", 20},
        {"extra null member",
         R"({"operation":"select_account","payload":{"deviceAccountId":"a","now":"n","extra":null}})",
         -1},
        {"now twice with equal values",
         R"({"operation":"select_account","payload":{"deviceAccountId":"a","now":"n","now":"n"}})",
         -1},
        {"payload as positional list", R"({"operation":"select_account","payload":["a","n"]})", -1},
        {"runtimeFamilies empty",
         R"({"operation":"begin_bootstrap","payload":{"deviceAccountId":"a","targetPublicKey":"k","challengeHash":"h","runtimeFamilies":[],"now":"n","expiresAt":"e"}})",
         15},
        {"runtimeFamilies with number",
         R"({"operation":"begin_bootstrap","payload":{"deviceAccountId":"a","targetPublicKey":"k","challengeHash":"h","runtimeFamilies":["a",1],"now":"n","expiresAt":"e"}})",
         -1},
        {"runtimeFamilies with null",
         R"({"operation":"begin_bootstrap","payload":{"deviceAccountId":"a","targetPublicKey":"k","challengeHash":"h","runtimeFamilies":["a",null],"now":"n","expiresAt":"e"}})",
         -1},
        {"runtimeFamilies as string",
         R"({"operation":"begin_bootstrap","payload":{"deviceAccountId":"a","targetPublicKey":"k","challengeHash":"h","runtimeFamilies":"a","now":"n","expiresAt":"e"}})",
         -1},
        // Carried records.
        {"receipt",
         R"({"operation":"remove_device_account","payload":{"receipt":)" + receipt_object() +
             R"(,"now":"n"}})",
         24},
        {"receipt as array",
         R"({"operation":"remove_device_account","payload":{"receipt":["c","r","o","a","e","rt","k","t1","t2","s"],"now":"n"}})",
         24},
        {"receipt array too short",
         R"({"operation":"remove_device_account","payload":{"receipt":["c","r","o","a","e","rt","k","t1","t2"],"now":"n"}})",
         -1},
        {"receipt without receiptId",
         R"({"operation":"remove_device_account","payload":{"receipt":{"contract":"c","operation":"o","deviceAccountId":"a","enrollmentId":"e","actorRuntimeId":"rt","actorTrustKeyId":"k","issuedAt":"t1","expiresAt":"t2","actorSignature":"s"},"now":"n"}})",
         -1},
        {"receipt with extra member",
         R"({"operation":"remove_device_account","payload":{"receipt":)" +
             receipt_object(R"(,"x":"y")") + R"(,"now":"n"}})",
         -1},
        {"receipt with repeated member, payload first",
         R"({"payload":{"receipt":)" + receipt_object(R"(,"receiptId":"r")") +
             R"(,"now":"n"},"operation":"remove_device_account"})",
         -1},
        {"delivery",
         R"({"operation":"record_bootstrap_delivery","payload":{"localRequestId":"req","delivery":)" +
             delivery_object() + "}}",
         18},
        {"delivery with repeated key inside the grant",
         R"({"operation":"record_bootstrap_delivery","payload":{"localRequestId":"req","delivery":{"localRequestId":"req","grantId":"g","deviceAccountId":"a","audienceApplicationId":"app","audienceAppInstanceId":"i","audienceSignerIdentity":"s","actorGrantRef":"ref","actorGrant":{"x":1,"x":2},"issuedAt":"t1","expiresAt":"t2","state":"issued"}}})",
         -1},
        {"assertion",
         std::string(
             R"({"operation":"synchronize_actor_account","payload":{"assertion":{"contract":"c","assertionId":"a","actorRuntimeId":"r","actorTrustKeyId":"k","revision":1,"issuedAt":"t1","expiresAt":"t2","record":)") +
             ipc_record_text + R"(,"actorSignature":"s"}}})",
         23},
        {"assertion with now beside it",
         std::string(
             R"({"operation":"synchronize_actor_account","payload":{"assertion":{"contract":"c","assertionId":"a","actorRuntimeId":"r","actorTrustKeyId":"k","revision":1,"issuedAt":"t1","expiresAt":"t2","record":)") +
             ipc_record_text + R"(,"actorSignature":"s"},"now":"n"}})",
         -1},
        {"assertion revision negative",
         std::string(
             R"({"operation":"synchronize_actor_account","payload":{"assertion":{"contract":"c","assertionId":"a","actorRuntimeId":"r","actorTrustKeyId":"k","revision":-1,"issuedAt":"t1","expiresAt":"t2","record":)") +
             ipc_record_text + R"(,"actorSignature":"s"}}})",
         -1},
        {"assertion revision fraction",
         std::string(
             R"({"operation":"synchronize_actor_account","payload":{"assertion":{"contract":"c","assertionId":"a","actorRuntimeId":"r","actorTrustKeyId":"k","revision":1.5,"issuedAt":"t1","expiresAt":"t2","record":)") +
             ipc_record_text + R"(,"actorSignature":"s"}}})",
         -1},
        {"assertion revision 2^64",
         std::string(
             R"({"operation":"synchronize_actor_account","payload":{"assertion":{"contract":"c","assertionId":"a","actorRuntimeId":"r","actorTrustKeyId":"k","revision":18446744073709551616,"issuedAt":"t1","expiresAt":"t2","record":)") +
             ipc_record_text + R"(,"actorSignature":"s"}}})",
         -1},
        {"revoke presence enrollment",
         R"({"operation":"revoke_lantrove_host_presence_enrollment","payload":{"request":{"contract":"c","actorRegistrationId":"r","enrollmentRef":"e"}}})",
         10},
        {"revoke presence enrollment as array",
         R"({"operation":"revoke_lantrove_host_presence_enrollment","payload":{"request":["c","r","e"]}})",
         10},
        {"revoke presence enrollment with null member",
         R"({"operation":"revoke_lantrove_host_presence_enrollment","payload":{"request":{"contract":"c","actorRegistrationId":null,"enrollmentRef":"e"}}})",
         -1},
        {"presence request host key flag as string",
         R"({"operation":"first_native_lantrove_host_presence","payload":{"request":{"contract":"c","activationIntent":"i","actorRealm":"r","principalId":"p","actorRegistrationId":"a","platform":"macos","applicationId":"app","appInstanceId":"inst","installationPublicKey":"k","hostKey":{"algorithm":"a","custodyClass":"c","publicKey":"p","userPresenceRequired":"true"}}}})", -1},
        {"presence request",
         R"({"operation":"first_native_lantrove_host_presence","payload":{"request":{"contract":"c","activationIntent":"i","actorRealm":"r","principalId":"p","actorRegistrationId":"a","platform":"macos","applicationId":"app","appInstanceId":"inst","installationPublicKey":"k","hostKey":{"algorithm":"a","custodyClass":"c","publicKey":"p","userPresenceRequired":true}}}})",
         5},
    };
}

// Array forms are worth noting when rows are added: the envelope, a receipt and a presence
// revocation request may be written as arrays of exactly the right length, while the payload
// itself may not, as the rows for negotiate with [3,3] and select_account with ["a","n"] show.
TEST(IpcRequestDecode, TableOfRequests) {
    // The temporary vector lives until the loop ends, so the reference to a row stays valid in the
    // body.
    for (const RequestCase& c : cases()) {
        // All rows share the same assertions, so without this trace a failure would not tell which
        // message caused it. The trace ends with the iteration.
        SCOPED_TRACE(c.name);
        auto decoded = decode_ipc_request(c.message);
        if (c.kind < 0) {
            // A failed ASSERT leaves the test function at once, so the error is not read from a
            // successful result. It also means that the first row with the wrong outcome hides the
            // rows after it.
            ASSERT_FALSE(decoded.has_value());
            // Refusals share one error kind whether the JSON was malformed, the kind unknown or a
            // payload member wrong.
            EXPECT_EQ(decoded.error().kind(), VaultError::Kind::Serialization);
            // The code derived from the error must be the same for all refused rows as well, so
            // the reason for a refusal shows only in the error's texts.
            EXPECT_EQ(ipc_error_code(decoded.error()), "invalid_request");
        } else {
            // The message is streamed only when the assertion fails, so error() is not touched on
            // a successful decode.
            ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
            // The cast gives both sides the signed type of the row's number. Only the kind is
            // compared here; the tests below look at the values.
            EXPECT_EQ(static_cast<int>(decoded->index()), c.kind);
        }
    }
}

TEST(IpcRequestDecode, BothOrdersAndPositionalGiveTheSameRequest) {
    // The payload text is built once and used three times, so a difference between the results can
    // only come from the envelope around it.
    const std::string payload =
        R"({"receipt":)" + receipt_object() + R"(,"now":"2030-01-01T00:00:00Z"})";
    auto first =
        decode_ipc_request(R"({"operation":"remove_device_account","payload":)" + payload + "}");
    // Here the receipt comes before the word that says how to read it, so the decoder has to cope
    // with a payload of a kind not yet known.
    auto second =
        decode_ipc_request(R"({"payload":)" + payload + R"(,"operation":"remove_device_account"})");
    auto third = decode_ipc_request(R"(["remove_device_account",)" + payload + "]");
    // All three must have succeeded before they are dereferenced below.
    ASSERT_TRUE(first && second && third);
    // Comparing the variants covers both the alternative held and the values inside it.
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(*first, *third);
    // Equality alone would also hold if all three were wrong in the same way, so the kind and two
    // values are pinned here. std::get throws if another alternative is held.
    const auto& request = std::get<ipc::RemoveDeviceAccount>(*first);
    EXPECT_EQ(request.receipt.receipt_id, "r");
    EXPECT_EQ(request.now, "2030-01-01T00:00:00Z");
}

// Escapes must be resolved in the stored values, list order must be kept, and the two version
// numbers must not be swapped or cut.
TEST(IpcRequestDecode, ValuesAreKeptAfterUnescaping) {
    auto decoded = decode_ipc_request(
        R"({"operation":"begin_bootstrap","payload":{"deviceAccountId":"a\u00e9\n","targetPublicKey":"k","challengeHash":"h","runtimeFamilies":["a","b"],"now":"n","expiresAt":"e"}})");
    ASSERT_TRUE(decoded);
    const auto& request = std::get<ipc::BeginBootstrap>(*decoded);
    EXPECT_EQ(request.device_account_id, "a\xC3\xA9\n");
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(request.runtime_families, (std::vector<std::string>{"a", "b"}));

    // These are the smallest and largest versions the table accepts. Here the values themselves
    // are read back, which the table does not do.
    auto negotiate = decode_ipc_request(
        R"({"operation":"negotiate","payload":{"minimumVersion":0,"maximumVersion":65535}})");
    ASSERT_TRUE(negotiate);
    EXPECT_EQ(std::get<ipc::Negotiate>(*negotiate), (ipc::Negotiate{0, 65535}));
}

// Walks all kinds by index and sends each word without a payload. Success marks a kind that needs
// none; the others must refuse an empty payload object too.
TEST(IpcRequestDecode, EveryKindWordDecodes) {
    std::size_t without_payload = 0;
    for (std::size_t kind = 0; kind < ipc_request_kinds; ++kind) {
        const std::string word(ipc_kind_word(kind));
        auto bare = decode_ipc_request(R"({"operation":")" + word + R"("})");
        if (bare) {
            ++without_payload;
            // Ties the word list to the order of the variant: the word at a position must decode
            // to the alternative at that same position.
            EXPECT_EQ(bare->index(), kind);
        } else {
            // A kind with payload refuses an empty object only for its missing members.
            EXPECT_FALSE(decode_ipc_request(R"({"operation":")" + word + R"(","payload":{}})"));
        }
    }
    // A payload-free kind that stopped decoding would land in the else branch and pass there, so
    // this count is what catches it. Adding or removing such a kind means changing the number.
    EXPECT_EQ(without_payload, 5u);
}

// The application's writer and this decoder share one table; a request the
// application writes must come back as the kind it meant, with its values.
TEST(IpcRequestDecode, ReadsWhatTheApplicationWrites) {
    // The writer takes carried records as parsed JSON values rather than text, so the helper's
    // output is parsed first.
    const json::Value receipt = *json::parse(receipt_object());
    // Uses "l" to equal the id given to record_bootstrap_delivery below.
    const json::Value delivery = *json::parse(delivery_object("l"));
    // Has the same members as the assertion in the table but is built on its own, with the shared
    // record nested inside it.
    const json::Value assertion = *json::parse(
        R"({"contract":"c","assertionId":"as","actorRuntimeId":"rt","actorTrustKeyId":"k",)"
        R"("revision":2,"issuedAt":"t1","expiresAt":"t2","record":)" +
        std::string(ipc_record_text) + R"(,"actorSignature":"s"})");
    using R = corvanthel::AccountServiceRequest;
    // Arguments within a call are mostly different strings, such as "o", "c" and "op", so a value
    // stored under the wrong member can be told apart when it is read back. The two presence
    // requests with a "request" object, kinds 5 and 10, are exercised in the table instead.
    const R requests[] = {
        R::negotiate(3, 3),
        R::list_accounts(),
        R::bootstrap_disposition("app"),
        R::describe_caller(),
        R::describe_lantrove_host_presence_enrollment(),
        R::initialize_lantrove_host_presence_enrollment(),
        R::describe_fresh_identity_credential_slot("n"),
        R::prepare_fresh_identity_credential_slot("a", "c", "n", "e"),
        R::close_fresh_identity_old_access("o", "c", "op", receipt, "n"),
        R::activate_fresh_identity_credential_slot("o", "c", "op", "n"),
        R::begin_bootstrap("d", "k", "h", {"f"}, "n", "e"),
        R::list_pending_bootstraps("n"),
        R::reject_bootstrap("l", "n"),
        R::record_bootstrap_delivery("l", delivery),
        R::deliver_ready_bootstrap("n"),
        R::select_account("d", "n"),
        R::deliver_bootstrap("g", "n"),
        R::logout_app("d", "n"),
        R::synchronize_actor_account(assertion),
        R::remove_device_account(receipt, "n"),
    };
    for (const R& request : requests) {
        SCOPED_TRACE(request.operation);
        // The full path is request object, JSON value, compact text, decoder, so both the member
        // names and the envelope the writer chooses are put to the test.
        auto decoded = decode_ipc_request(json::write_compact(request.to_json()).value());
        ASSERT_TRUE(decoded) << decoded.error().message();
        // Compares words rather than indexes, so this list needs no change when the variant is
        // reordered.
        EXPECT_EQ(ipc_kind_word(*decoded), request.operation);
    }
    // The loop checked only the kind. This request is decoded again to look at values, because it
    // has several string arguments in a row and a carried receipt.
    auto close = decode_ipc_request(
        json::write_compact(
            R::close_fresh_identity_old_access("o", "c", "op", receipt, "n").to_json())
            .value());
    ASSERT_TRUE(close);
    const auto& read = std::get<ipc::CloseFreshIdentityOldAccess>(*close);
    // "op" was the third argument, between "c" and the receipt, so a shift by one place would show
    // here.
    EXPECT_EQ(read.closure_operation_id, "op");
    EXPECT_EQ(read.receipt.receipt_id, "r");
    auto sync = decode_ipc_request(
        json::write_compact(R::synchronize_actor_account(assertion).to_json()).value());
    ASSERT_TRUE(sync);
    // The label sits four levels inside the request, under assertion, record and display, so
    // finding "L" shows that the nested record survived writing and decoding.
    EXPECT_EQ(std::get<ipc::SynchronizeActorAccount>(*sync).assertion.record.display.label, "L");
}

// Both messages are refused, so success or failure cannot show where the limit lies. The test
// tells them apart by the detail text of the error.
TEST(IpcRequestDecode, NestingLimit) {
    // Needs at least 2 levels: with 1 the payload text would be empty and the message no longer
    // JSON. For 127 it writes 126 opening and 126 closing brackets inside the envelope.
    auto nested = [](int levels) {
        // The envelope is level 1; the payload's arrays add the others.
        std::string payload(levels - 1, '[');
        // Closing all brackets keeps the text well formed, so depth is the only thing that can
        // fail in the parse.
        payload += std::string(levels - 1, ']');
        return R"({"operation":"list_accounts","payload":)" + payload + "}";
    };
    // 127 levels parse (and are then refused as a payload); 128 fail in the parse.
    auto at_limit = decode_ipc_request(nested(127));
    // One more array than the line above, which makes 127 arrays plus the envelope.
    auto beyond = decode_ipc_request(nested(128));
    ASSERT_FALSE(at_limit);
    ASSERT_FALSE(beyond);
    // Equal details would mean that both were stopped for the same reason and that the limit was
    // not between 127 and 128.
    EXPECT_NE(at_limit.error().detail(), beyond.error().detail());
    // Relies on the word "nesting" in the parser's detail text, so rewording that message breaks
    // this check and could empty the one below of meaning.
    EXPECT_NE(beyond.error().detail().find("nesting"), std::string::npos);
    // The same 127 levels with the payload first: 126 arrays plus the envelope. It is still
    // refused, as list_accounts takes no payload, but the detail must not mention nesting, so
    // reading a payload ahead of its kind must not use up extra depth.
    EXPECT_TRUE(decode_ipc_request(std::string(R"({"payload":)") + std::string(126, '[') +
                                   std::string(126, ']') + R"(,"operation":"list_accounts"})")
                    .error()
                    .detail()
                    .find("nesting") == std::string::npos);
}

} // namespace
} // namespace corvanthel::account_service
