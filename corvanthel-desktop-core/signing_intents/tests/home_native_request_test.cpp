/*
 * Checks the path of a home request from JSON to a finished operation. Readers turn JSON into
 * records and judge its shape, validation then judges the values against a clock, and the answers
 * go out as compact JSON. A claim holds a request reference and an operation, and a completion has
 * to match both before it confirms the claim. The sample values at the top are shared between
 * tests, so a change to one moves the starting point of the tables built on it. The last test
 * races threads for the pending claim.
 */
#include "corvanthel/signing_intents/home_native_request.hpp"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace corvanthel {
namespace {

// The persona is empty here and the request still passes validation, although the one-letter
// persona p is refused later. Empty is therefore a permitted value and not an identifier that is
// too short.
const json::Value runtime_context = {{"runtimeId", "runtime-1"},
                                     {"runtimeFamilyId", "home"},
                                     {"runtimeNetworkLaneId", "lane-1"},
                                     {"runtimeOrigin", "https://home.example"},
                                     {"runtimePersonaId", ""}};
// The application id equals the runtimeId above, and validation needs the two to agree: changing
// this one to runtime-2 gets the request refused.
const json::Value identity = {{"platform", "web_runtime"},
                              {"applicationId", "runtime-1"},
                              {"signerIdentity", "actor_verified_runtime_session"}};
// Twenty-four characters after the prefix is the shortest reference accepted. This has to be
// defined ahead of completion, which copies it at start-up, because such objects within one source
// file are initialised in order of definition.
const std::string reference = "request_" + std::string(24, 'r');

// Builds a request that passes validation at 08:01:00. Its lifetime from 08:00:00 to 08:04:00 is
// 240 seconds, exactly the longest allowed, so an expiresAt one second later is enough to have it
// refused.
json::Value request_value() {
    return {{"contract", "corvanthel.lantrove.broker-request.v1"},
            {"requestId", reference},
            {"actorRegistrationId", "reg-1"},
            {"callerAppInstanceId", "home_runtime_1"},
            {"verifiedApplicationIdentity", identity},
            {"intentId", "home_intent_1"},
            {"intentHash", std::string(64, 'a')},
            {"requiredHostCapability", "lantrove_broker"},
            {"requestedKeyClass", "device_manager"},
            {"operationKind", "home_account_review"},
            {"callbackMode", "app_link_hint"},
            {"state", "pending"},
            {"createdAt", "2025-01-01T08:00:00Z"},
            {"expiresAt", "2025-01-01T08:04:00Z"},
            {"homeRuntimeContext", runtime_context}};
}

const json::Value completion = {{"contract", "corvanthel.lantrove.home-native-completion.v1"},
                                {"requestId", reference},
                                {"operation", "home_account_review"},
                                {"state", "consumed"},
                                {"consumedAt", "2025-01-01T08:01:00Z"}};

// The text has to be a well-formed time, since the parse result is used without a check.
rfc3339::Instant at(const char* text) {
    return rfc3339::parse(text)->instant;
}

TEST(HomeNativeReaders, FollowTheStrictRecordShape) {
    // These names have to match the keys in request_value. In the four calls below, the number
    // after the name list equals the length of that list, here 15, so a new member touches the
    // sample, the list and the number together.
    const std::vector<std::string> request_members = {"contract",
                                                      "requestId",
                                                      "actorRegistrationId",
                                                      "callerAppInstanceId",
                                                      "verifiedApplicationIdentity",
                                                      "intentId",
                                                      "intentHash",
                                                      "requiredHostCapability",
                                                      "requestedKeyClass",
                                                      "operationKind",
                                                      "callbackMode",
                                                      "state",
                                                      "createdAt",
                                                      "expiresAt",
                                                      "homeRuntimeContext"};
    // One case builder serves all four readers, so they are held to the same shape rules. What
    // differs is the type name, a valid sample and the member names.
    test::expect_read_cases(
        read_home_native_request,
        test::shape_cases({"HomeNativeLantroveRequest", request_value(), request_members, 15}));
    test::expect_read_cases(
        read_home_native_runtime_context,
        test::shape_cases({"HomeNativeLantroveRuntimeContext",
                           runtime_context,
                           {"runtimeId", "runtimeFamilyId", "runtimeNetworkLaneId", "runtimeOrigin",
                            "runtimePersonaId"},
                           5}));
    test::expect_read_cases(read_home_native_application_identity,
                            test::shape_cases({"HomeNativeLantroveApplicationIdentity",
                                               identity,
                                               {"platform", "applicationId", "signerIdentity"},
                                               3}));
    test::expect_read_cases(
        read_home_native_completion,
        test::shape_cases({"HomeNativeLantroveCompletion",
                           completion,
                           {"contract", "requestId", "operation", "state", "consumedAt"},
                           5}));
}

TEST(HomeNativeReaders, ReadTheOperationAsAWordOrASingleKeyMap) {
    // Both unknown-name rows expect this text to the byte, including the order of the eight
    // operations, so adding or reordering an operation changes it.
    const std::string names =
        "`home_lantrove_overview`, `home_account_review`, `home_alignment_review`, "
        "`home_unlink_review`, `home_session_revoke_review`, `home_key_management`, "
        "`home_backup_management`, `home_restore_management`";
    // A word and a map with one key mean the same operation. The key count is judged even when
    // both keys are known names, spelling is case-sensitive, and the key's value has to be null:
    // the number 1 in its place is refused.
    const struct {
        const char* name;
        json::Value input;
        std::string error; // empty: reads as home_account_review
    } cases[] = {
        {"wire name", "home_account_review", ""},
        {"single key map", {{"home_account_review", nullptr}}, ""},
        {"unknown word", "home_nothing",
         "unknown variant `home_nothing`, expected one of " + names},
        {"unknown key",
         {{"Home_account_review", nullptr}},
         "unknown variant `Home_account_review`, expected one of " + names},
        {"empty map", json::Value::object(),
         "invalid value: map with 0 keys, expected map with a single key"},
        {"two keys",
         {{"home_account_review", nullptr}, {"home_key_management", nullptr}},
         "invalid value: map with 2 keys, expected map with a single key"},
        {"key with a value",
         {{"home_account_review", 1}},
         "invalid type: integer `1`, expected unit variant"},
        {"number", 3, "invalid type: integer `3`, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto op = read_home_native_operation(c.input);
        if (c.error.empty()) {
            // ASSERT leaves the test at once, which matters because the next line reads the value
            // and a failed result has none. The other branch guards the error in the same way.
            ASSERT_TRUE(op) << op.error().message;
            EXPECT_EQ(*op, HomeNativeLantroveOperation::HomeAccountReview);
        } else {
            ASSERT_FALSE(op);
            EXPECT_EQ(op.error().message, c.error);
        }
    }
}

TEST(HomeNativeRequestReference, HoldsItsLengthAndAlphabet) {
    // The part after the prefix runs from 24 to 96 characters out of letters, digits, hyphen and
    // underscore. Length counts bytes: 22 letters and the two bytes of an e-acute make 24, so that
    // row fails on its alphabet. The mixed row has 8 characters and 16 underscores, again 24, and
    // passes.
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {"request_" + std::string(23, 'a'), false},
        {"request_" + std::string(24, 'a'), true},
        {"request_" + std::string(96, 'Z'), true},
        {"request_" + std::string(97, 'a'), false},
        {"request_" + std::string(23, 'a') + ".", false},
        {"request_" + std::string(22, 'a') + "\xc3\xa9", false},
        {"request_-_09AZaz" + std::string(16, '_'), true},
        {"Request_" + std::string(24, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_home_lantrove_request_ref(c.text), c.accepted) << c.text;
    }
}

TEST(HomeNativeValidation, AcceptsOnlyAFreshRequestFromASecureHomeOrigin) {
    using R = HomeNativeLantroveRequest;
    // Times have to be whole seconds with an upper-case Z, so a fraction, an offset or a small z
    // is refused even where the instant is the same. Created at 08:01:30 against a clock of
    // 08:01:00 is 30 seconds ahead and passes; 31 seconds does not. Expiry is exclusive: at
    // 08:04:00 the request is already refused.
    const struct {
        const char* name;
        std::function<void(R&)> change;
        bool accepted;
        // Rows that leave this out run one minute after the base request was created and three
        // minutes before it expires.
        const char* now = "2025-01-01T08:01:00Z";
    } cases[] = {
        {"valid", [](R&) {}, true},
        {"upper-case intent hash", [](R& r) { r.intent_hash = std::string(64, 'A'); }, false},
        {"63-digit intent hash", [](R& r) { r.intent_hash = std::string(63, 'a'); }, false},
        {"65-digit intent hash", [](R& r) { r.intent_hash = std::string(65, 'a'); }, false},
        {"capability of another operation",
         [](R& r) { r.operation_kind = HomeNativeLantroveOperation::HomeKeyManagement; }, false},
        {"capability of its operation",
         [](R& r) {
             // Key management asks for key_inventory, so operation and capability have to change
             // together. The row above changes the operation alone and is refused.
             r.operation_kind = HomeNativeLantroveOperation::HomeKeyManagement;
             r.required_host_capability = "key_inventory";
         },
         true},
        {"origin with a port",
         [](R& r) { r.home_runtime_context.runtime_origin = "https://home.example:8443"; }, true},
        {"origin with a slash",
         [](R& r) { r.home_runtime_context.runtime_origin = "https://home.example/"; }, false},
        {"origin with the default port",
         [](R& r) { r.home_runtime_context.runtime_origin = "https://home.example:443"; }, false},
        {"origin in upper case",
         [](R& r) { r.home_runtime_context.runtime_origin = "https://Home.example"; }, false},
        {"origin with credentials",
         [](R& r) { r.home_runtime_context.runtime_origin = "https://u@home.example"; }, false},
        {"plain http to loopback",
         [](R& r) { r.home_runtime_context.runtime_origin = "http://127.0.0.1:8080"; }, true},
        {"plain http to localhost",
         [](R& r) { r.home_runtime_context.runtime_origin = "http://localhost"; }, true},
        {"plain http to IPv6 loopback",
         [](R& r) { r.home_runtime_context.runtime_origin = "http://[::1]:3000"; }, true},
        {"plain http elsewhere",
         [](R& r) { r.home_runtime_context.runtime_origin = "http://home.example"; }, false},
        {"not a URL", [](R& r) { r.home_runtime_context.runtime_origin = "home.example"; }, false},
        {"persona identifier",
         [](R& r) { r.home_runtime_context.runtime_persona_id = "persona-1"; }, true},
        {"persona too short", [](R& r) { r.home_runtime_context.runtime_persona_id = "p"; }, false},
        {"lifetime 240 s", [](R& r) { r.expires_at = "2025-01-01T08:04:00Z"; }, true},
        {"lifetime 241 s", [](R& r) { r.expires_at = "2025-01-01T08:04:01Z"; }, false},
        {"equal times", [](R& r) { r.expires_at = r.created_at; }, false},
        {"created 30 s ahead", [](R& r) { r.created_at = "2025-01-01T08:01:30Z"; }, true},
        {"created 31 s ahead", [](R& r) { r.created_at = "2025-01-01T08:01:31Z"; }, false},
        {"now at expiry", [](R&) {}, false, "2025-01-01T08:04:00Z"},
        {"fractional seconds", [](R& r) { r.created_at = "2025-01-01T08:00:00.0Z"; }, false},
        {"offset", [](R& r) { r.created_at = "2025-01-01T08:00:00+00:00"; }, false},
        {"lower-case z", [](R& r) { r.created_at = "2025-01-01T08:00:00z"; }, false},
        {"contract", [](R& r) { r.contract = "corvanthel.lantrove.broker-request.v2"; }, false},
        {"reference", [](R& r) { r.request_id = "request_short"; }, false},
        {"registration", [](R& r) { r.actor_registration_id = "r"; }, false},
        {"caller prefix", [](R& r) { r.caller_app_instance_id = "runtime_1"; }, false},
        {"intent prefix", [](R& r) { r.intent_id = "intent_1"; }, false},
        {"key class", [](R& r) { r.requested_key_class = "software"; }, false},
        {"callback mode", [](R& r) { r.callback_mode = "poll"; }, false},
        {"state", [](R& r) { r.state = "claimed"; }, false},
        {"platform", [](R& r) { r.verified_application_identity.platform = "macos"; }, false},
        {"signer", [](R& r) { r.verified_application_identity.signer_identity = "x"; }, false},
        {"application of another runtime",
         [](R& r) { r.verified_application_identity.application_id = "runtime-2"; }, false},
        {"family", [](R& r) { r.home_runtime_context.runtime_family_id = "work"; }, false},
        {"lane", [](R& r) { r.home_runtime_context.runtime_network_lane_id = ""; }, false},
    };
    // The base comes through the reader, so the table starts from a request in the form it takes
    // when it arrives as JSON.
    const HomeNativeLantroveRequest base = *read_home_native_request(request_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row keeps one row's change from reaching the next.
        HomeNativeLantroveRequest request = base;
        c.change(request);
        auto result = validate_home_native_lantrove_request(request, at(c.now));
        EXPECT_EQ(result.has_value(), c.accepted);
        if (!result) {
            // The refusals share one message whichever rule failed, so a caller cannot tell from
            // the text which value was wrong.
            EXPECT_EQ(result.error().to_string(),
                      "activation must contain one opaque broker request id and no other data");
        }
    }
}

TEST(HomeNativeAnswers, WriteCompactJsonForTheFrontEnd) {
    // No activation is written as the JSON word null and not as an empty text. The other two
    // compare exact bytes, so member order and the lack of spaces are part of what the front end
    // gets.
    EXPECT_EQ(write_home_native_activation(std::nullopt), "null");
    EXPECT_EQ(write_home_native_activation(
                  activation_for(HomeNativeLantroveOperation::HomeBackupManagement)),
              R"({"operation":"home_backup_management","destination":"Recovery"})");
    EXPECT_EQ(write_home_native_operation_completion(
                  {HomeNativeLantroveOperation::HomeUnlinkReview, "consumed"}),
              R"({"operation":"home_unlink_review","state":"consumed"})");
}

TEST(HomeNativeAnswers, ConfirmOnlyTheClaimedOperation) {
    const ClaimedHomeNativeOperation claimed{reference,
                                             HomeNativeLantroveOperation::HomeAccountReview};
    const HomeNativeLantroveCompletion base = *read_home_native_completion(completion);
    using C = HomeNativeLantroveCompletion;
    // Adding x to the reference leaves it well formed, with 25 characters after the prefix, so the
    // mismatch with the claim decides that row. The time of consumption may not carry a fraction,
    // as with the times of a request.
    const struct {
        const char* name;
        std::function<void(C&)> change;
        bool confirmed;
    } cases[] = {
        {"as claimed", [](C&) {}, true},
        {"other contract", [](C& c) { c.contract = "x"; }, false},
        {"not consumed", [](C& c) { c.state = "pending"; }, false},
        {"time with a fraction", [](C& c) { c.consumed_at = "2025-01-01T08:01:00.1Z"; }, false},
        {"other reference", [](C& c) { c.request_id += "x"; }, false},
        {"other operation",
         [](C& c) { c.operation = HomeNativeLantroveOperation::HomeKeyManagement; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        C changed = base;
        c.change(changed);
        EXPECT_EQ(confirms(changed, claimed), c.confirmed);
    }
}

TEST(PendingHomeNativeOperation, LetsOneOfManyConcurrentClaimsWin) {
    PendingHomeNativeOperation pending;
    constexpr int claimers = 8;
    std::atomic<int> stored = 0;
    std::atomic<int> refused = 0;
    // Holds the threads back until all of them have been started. Without it the first could
    // finish its claim before the last one exists, and the claims would hardly compete.
    std::atomic<bool> go = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < claimers; ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // shared objects are captured by reference and stay alive until the joins below.
        threads.emplace_back([&, i] {
            while (!go) {
                std::this_thread::yield();
            }
            // The suffix gives each thread its own reference, so a losing claim counts as held for
            // another and not as a repeat of the stored one.
            const ClaimedHomeNativeOperation claim{reference + std::to_string(i),
                                                   HomeNativeLantroveOperation::HomeAccountReview};
            auto [outcome, held] = pending.claim(claim);
            if (outcome == PendingHomeNativeOperation::ClaimOutcome::Stored) {
                ++stored;
            }
            if (outcome == PendingHomeNativeOperation::ClaimOutcome::HeldForAnother) {
                ++refused;
            }
        });
    }
    go = true;
    // Joining first makes both counts final before they are compared.
    for (auto& t : threads) {
        t.join();
    }
    // One stored claim and seven refusals add up to the eight claimers, so no thread got a third
    // answer.
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(refused, claimers - 1);

    const ClaimedHomeNativeOperation winner = *pending.current();
    // The reference alone marks a repeat. The different operation is not stored over the first
    // one, and the caller gets the original claim back.
    auto [again, held] =
        pending.claim({winner.request_id, HomeNativeLantroveOperation::HomeKeyManagement});
    EXPECT_EQ(again, PendingHomeNativeOperation::ClaimOutcome::AlreadyClaimed);
    EXPECT_EQ(held, winner);
    // Completing needs the operation to match as well as the reference. A refused attempt leaves
    // the claim in place, which is why the next call still succeeds; that call empties the slot,
    // so completing a second time fails.
    EXPECT_FALSE(
        pending.complete({winner.request_id, HomeNativeLantroveOperation::HomeKeyManagement}));
    EXPECT_TRUE(pending.complete(winner));
    EXPECT_FALSE(pending.current());
    EXPECT_FALSE(pending.complete(winner));
}

} // namespace
} // namespace corvanthel
