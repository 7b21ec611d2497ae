/*
 * Feeds argument lists to the helper's entry point and checks the exit status and both output
 * streams. Many cases start from a good twelve-argument request and change one part, so a refusal
 * can be traced to that part. Refused arguments end with status 1 and one line on standard error,
 * while a well-formed request that fails in custody ends with status 0 and a JSON answer on
 * standard output. The keychain starts empty, so acceptance shows as an "unavailable" answer
 * rather than as a usable key.
 */
#include "corvanthel/protected_p256/keychain_custody.hpp"

#include "scripted_prompt.hpp"

#include <gtest/gtest.h>

namespace corvanthel::protected_p256 {
namespace {

// 64 hex digits for 32 bytes. describe and initialize are accepted with this digest, and describe
// is refused with another.
const std::string zero_digest(64, '0');
const std::string request_scope(64, 'c');
// Decodes to 0x00, 0xff and thirty bytes of 0x77; the two letters give the upper-case case
// something to change.
const std::string some_digest = "00ff" + std::string(60, '7');

// Builds six pairs, names at even indexes and values at odd ones. Tests edit by position, so the
// order matters to them: 1 is the contract, 3 the purpose, 5 the operation, 7 the reference, 9 the
// digest and 11 the key scope.
std::vector<std::string> request_args(std::string purpose, std::string operation, std::string ref,
                                      std::string sha256 = zero_digest,
                                      std::string key_scope = request_scope) {
    return {"--contract",      "corvanthel.desktop.protected-p256-helper-request.v2",
            "--purpose",       std::move(purpose),
            "--operation",     std::move(operation),
            "--challenge-ref", std::move(ref),
            "--sha256",        std::move(sha256),
            "--key-scope",     std::move(key_scope)};
}

std::vector<std::string> describe() {
    return request_args("lantrove_host", "describe", "describe");
}

std::vector<std::string> with(std::vector<std::string> args, std::size_t index, std::string value) {
    args[index] = std::move(value);
    return args;
}

class HelperArguments : public ::testing::Test {
  protected:
    HelperRun run(const std::vector<std::string>& args) {
        // The views point into args, which must outlive the call.
        std::vector<std::string_view> views(args.begin(), args.end());
        return run_protected_helper(views, custody_);
    }

    // The second argument, a lock directory in the other fixture, is empty here. With this store
    // initialize is expected to ask and still end as "unavailable", so it leaves no key for the
    // cases that run after it.
    platform::SecureKeyStore store_{platform::make_memory_keychain(), {}};
    ScriptedPrompt prompt_;
    KeychainCustody custody_{store_, prompt_};
};

TEST_F(HelperArguments, RefusedArgumentsEndWithTheFailureLineOnly) {
    auto upper = some_digest;
    std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
    auto reordered = describe();
    // Swaps the first and last pairs whole, so each name still stands before its own value.
    std::swap(reordered[0], reordered[10]);
    std::swap(reordered[1], reordered[11]);
    // Index 10 holds "--key-scope", so the list keeps its twelve entries but names the purpose
    // twice and the key scope not at all.
    auto repeated = with(describe(), 10, "--purpose");
    auto thirteen = describe();
    thirteen.push_back("x");
    auto eleven = describe();
    eleven.pop_back();

    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool accepted;
    };
    // References are bounded at 13 and 128 bytes, prefix included: "psi_" plus 9 characters passes
    // and plus 8 fails, plus 124 passes and plus 125 fails. The dot and non-ASCII references are
    // 14 bytes long, so length can't be what refuses them. The prefix must also suit the
    // operation, psi_ for host_sign and pnhc_ for host_activate, and the operation must suit the
    // purpose.
    const std::vector<Case> cases = {
        {"describe", describe(), true},
        {"describe for presence", request_args("account_service_presence", "describe", "describe"),
         true},
        {"initialize", request_args("lantrove_host", "initialize", "initialize"), true},
        {"pairs in another order", reordered, true},
        {"no arguments", {}, false},
        {"eleven", eleven, false},
        {"thirteen", thirteen, false},
        {"a name twice, another missing", repeated, false},
        {"unknown name", with(describe(), 2, "--verb"), false},
        {"a name read as the purpose value", with(describe(), 3, "--operation"), false},
        {"wrong contract",
         with(describe(), 1, "corvanthel.desktop.protected-p256-helper-request.v1"), false},
        {"unknown purpose", with(describe(), 3, "other"), false},
        {"unknown operation", with(describe(), 5, "sign"), false},
        {"describe with another reference", with(describe(), 7, "initialize"), false},
        {"describe with a digest", with(describe(), 9, some_digest), false},
        {"upper-case digest", request_args("lantrove_host", "host_sign", "psi_123456789", upper),
         false},
        {"63 digest digits", with(describe(), 9, zero_digest.substr(1)), false},
        {"65 digest digits", with(describe(), 9, zero_digest + "0"), false},
        {"upper-case key scope", with(describe(), 11, std::string(64, 'C')), false},
        {"short key scope", with(describe(), 11, request_scope.substr(1)), false},
        {"host_sign for presence",
         request_args("account_service_presence", "host_sign", "psi_123456789", some_digest),
         false},
        {"assert for the host",
         request_args("lantrove_host", "assert", "pnhc_123456789", some_digest), false},
        {"wrong prefix", request_args("lantrove_host", "host_sign", "pnhc_123456789", some_digest),
         false},
        {"12-byte reference",
         request_args("lantrove_host", "host_sign", "psi_12345678", some_digest), false},
        {"13-byte reference",
         request_args("lantrove_host", "host_sign", "psi_123456789", some_digest), true},
        {"128-byte reference",
         request_args("lantrove_host", "host_sign", "psi_" + std::string(124, 'Z'), some_digest),
         true},
        {"129-byte reference",
         request_args("lantrove_host", "host_sign", "psi_" + std::string(125, 'Z'), some_digest),
         false},
        {"reference with a dot",
         request_args("lantrove_host", "host_sign", "psi_1234.56789", some_digest), false},
        {"reference with a non-ASCII letter",
         request_args("lantrove_host", "host_sign", "psi_12345678\xc3\xa9", some_digest), false},
        {"reference with - and _",
         request_args("lantrove_host", "host_activate", "pnhc_a-b_c-D_9", some_digest), true},
        {"enroll",
         request_args("account_service_presence", "enroll", "phpc_123456789", some_digest), true},
        {"value that looks like a name",
         request_args("lantrove_host", "host_sign", "--key-scope", some_digest), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelperRun result = run(c.args);
        if (c.accepted) {
            EXPECT_EQ(result.status, 0);
            EXPECT_TRUE(result.standard_error.empty());
            // No key exists, so every accepted request ends as "unavailable".
            auto answer = host_presence::read_helper_response(result.standard_output);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->state, "unavailable");
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.standard_error, "protected_custody_request_failed\n");
            // 32 characters and the newline.
            EXPECT_EQ(result.standard_error.size(), 33u);
            EXPECT_TRUE(result.standard_output.empty());
        }
    }
    // Only the accepted "initialize" got as far as asking.
    EXPECT_EQ(prompt_.reasons.size(), 1u);
}

TEST_F(HelperArguments, RequestCarriesTheDecodedDigest) {
    auto args = request_args("account_service_presence", "assert", "pnhc_123456789", some_digest);
    std::vector<std::string_view> views(args.begin(), args.end());
    auto read = read_protected_request(views);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->digest[0], 0x00);
    EXPECT_EQ(read->digest[1], 0xff);
    EXPECT_EQ(read->digest[31], 0x77);
    // The tag holds the purpose and scope but not the operation, so operations on the same pair
    // reach the same key.
    EXPECT_EQ(application_tag(*read),
              "com.tessiverde.desktop.protected-p256.v2.account_service_presence." + request_scope);
}

TEST_F(HelperArguments, FailureAnswerEchoesTheRequestWithNoKeyMembers) {
    HelperRun result = run(request_args("account_service_presence", "describe", "describe"));
    ASSERT_EQ(result.status, 0);
    // The whole text is compared, so member order, spacing and the lack of a final newline are
    // part of the format. Members without a value are written as empty strings, not left out.
    EXPECT_EQ(result.standard_output,
              "{\"contract\":\"corvanthel.desktop.protected-p256-helper-response.v2\","
              "\"state\":\"unavailable\",\"purpose\":\"account_service_presence\",\"keyScope\":\"" +
                  request_scope +
                  "\",\"publicKey\":\"\",\"custodyMechanism\":\"\",\"userPresenceMechanism\":\"\","
                  "\"signature\":\"\"}");
}

} // namespace
} // namespace corvanthel::protected_p256
