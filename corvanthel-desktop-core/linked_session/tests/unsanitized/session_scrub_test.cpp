// The linked session's bearer token must not be left in freed heap memory by
// its load from the keychain, its decoding and writing, or its use on a request.
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/linked_session/vidudovu_account_client.hpp"

#include <gtest/gtest.h>

#include "freed_memory_watch.hpp"
#include "https_test_server.hpp"
#include "linked_session_fixture.hpp"
#include "scratch_environment.hpp"

namespace corvanthel {
namespace {

using test::attestation_for;
using test::test_token;
using test::valid_session;
using test::verified_identity;
using test_support::FreedMemoryWatch;

// The token passes through a store read, decoding, writing, loading and a request, and the copies
// made on the way must be wiped before their memory is freed.
TEST(SessionScrub, LoadDecodeWriteAndUseLeaveNoTokenInFreedMemory) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    testing::TempDir home;
    const CredentialStore store(platform::make_file_keychain(home.path() / "keychain"));
    testing::HttpsTestServer server;
    server.reply("GET", std::string(persona_path), {.body = R"({"ok":true})"});
    const Url base = *Url::parse(server.origin());
    {
        auto built = DesktopInstalledSessionCredential::new_with_routing(
            test_token(), attestation_for(test_token()), valid_session(), test::test_now());
        ASSERT_TRUE(built);
        auto text = built->serialize();
        ASSERT_TRUE(text);
        ASSERT_TRUE(store.set_validated(test::app_id,
                                        linked_session_account(valid_session().app_instance_id),
                                        std::move(*text)));
    }
    // The fake server keeps what it was sent on its own thread: only this
    // thread's frees are the client's.
    const std::string token = test_token();
    // The watch starts after the setup block has closed, so frees made while building and storing
    // the credential are not counted. token is declared before the watch and outlives it, so this
    // reference copy is not itself freed while the watch runs.
    FreedMemoryWatch watch(FreedMemoryWatch::Threads::ThisOne);
    ASSERT_TRUE(watch.watch("the bearer token", token));
    {
        auto stored =
            store.get(test::app_id, linked_session_account(valid_session().app_instance_id));
        ASSERT_TRUE(stored);
        auto decoded = DesktopInstalledSessionCredential::decode(stored->view());
        ASSERT_TRUE(decoded);
        // The serialized text is a temporary, released at the end of this statement and thus while
        // the watch is on.
        ASSERT_TRUE(decoded->serialize());
        ASSERT_TRUE(load_linked_session_from_store(store, test::app_id,
                                                   valid_session().app_instance_id,
                                                   verified_identity(), test::test_now()));
        // The client reads the credential from the store itself, a further path on which the token
        // is handled.
        auto client = DesktopVidudovuAccountClient::load_from_store(
            base, valid_session(), verified_identity(), store,
            {.pem = server.ca_pem(), .ca_file = {}}, test::test_now());
        ASSERT_TRUE(client) << client.error().to_string();
        auto answer = client->send(AccountApiMethod::Get, persona_path);
        ASSERT_TRUE(answer) << answer.error().to_string();
    }
    // Stopping after the block has closed matters: by then stored, decoded, client and answer are
    // destroyed, and the frees in their destructors have been watched. Stopping inside the block
    // would miss them.
    const auto findings = watch.stop();
    EXPECT_TRUE(findings.empty()) << test_support::describe(findings);
}

} // namespace
} // namespace corvanthel
