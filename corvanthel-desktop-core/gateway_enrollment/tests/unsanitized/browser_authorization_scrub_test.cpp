// The browser authorization's verifier and the bearer token its code exchange
// brings back must leave no piece of themselves in freed heap memory, nor in a
// block still allocated once the exchange returned, through this thread's
// work: preparation, the exchange request over the HTTPS client, the answer's
// reading and the session's installation. The local services keep their own
// copies on their threads.
#include "corvanthel/gateway_enrollment/browser_authorization.hpp"

#include "corvanthel/foundation/form_urlencoded.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

#include <gtest/gtest.h>

#include "freed_memory_watch.hpp"
#include "linked_session_fixture.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "vidudovu_roads.hpp"

namespace corvanthel {
namespace {

using test_support::FreedMemoryWatch;

constexpr std::string_view scrub_gateway_scalar = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";

TEST(BrowserAuthorizationScrub, VerifierAndIssuedTokenAreNotLeftInFreedMemory) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    // The long answer reaches the client in more than one piece, so the body
    // it collects grows while holding the token.
    for (const std::size_t padding : {std::size_t{0}, std::size_t{40'000}}) {
        SCOPED_TRACE(padding);
        testing::TempDir home;
        testing::EnvGuard env;
        env.set("HOME", home.path());
        testing::LocalRemoteServices services;
        const CredentialStore store(platform::make_file_keychain(home.path() / "keychain"));
        ASSERT_TRUE(store.set_validated(test::app_id, gateway_key_account(test::instance_id),
                                        crypto::SecureBuffer(scrub_gateway_scalar)));
        auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
            store, test::app_id, test::instance_id, services.trust());
        ASSERT_TRUE(enrollment);
        const std::string token =
            "scrub-issued-bearer-" + std::string(24, 'k') + "Zq8yLw3Rv5Nx1Kp7";
        services.roads().issue_next_token(token);
        if (padding != 0) {
            services.roads().edit_browser_answers(
                [padding](json::Value& answer) { answer["padding"] = std::string(padding, 'p'); });
        }

        FreedMemoryWatch watch(FreedMemoryWatch::Threads::ThisOne);
        ASSERT_TRUE(watch.watch_secret("the issued bearer token", token));
        auto authorization = prepare_browser_authorization(
            *enrollment,
            {.auth_base_url = services.auth_url(),
             .redirect_uri = "http://localhost:45678" + std::string(browser_callback_path),
             .platform = "macos",
             .signer_identity = "Team Signer (AB12)",
             .device_id = "device-1",
             .runtime_families = {"home"}});
        ASSERT_TRUE(authorization) << authorization.error().to_string();
        // The pending authorization holds the verifier until it is dropped.
        watch.exempt(authorization->code_verifier.data());
        ASSERT_TRUE(watch.watch_secret("the code verifier", authorization->code_verifier.view()));

        // The code the authorize page redirects with, fetched as a browser would.
        std::string code;
        {
            auto http = client_builder().trust_roots(services.trust()).build();
            auto reply = http->send({.method = "GET", .url = authorization->authorize_url});
            ASSERT_TRUE(reply);
            auto location = Url::parse(reply->header("Location").value_or(""));
            ASSERT_TRUE(location);
            const FormPairs pairs = form_urldecode(location->query().value_or(""));
            const std::string* found = first_form_value(pairs, "code");
            ASSERT_NE(found, nullptr);
            code = *found;
        }
        {
            auto session = exchange_browser_authorization_code(*enrollment, *authorization,
                                                               services.auth_url(), code);
            ASSERT_TRUE(session) << session.error().to_string();
        }
        const auto live = watch.live_findings();
        const auto freed = watch.stop();
        EXPECT_TRUE(live.empty()) << test_support::describe(live);
        EXPECT_TRUE(freed.empty()) << test_support::describe(freed);

        auto stored = store.get(test::app_id, linked_session_account(test::instance_id));
        ASSERT_TRUE(stored);
        EXPECT_NE(stored->view().find(token), std::string_view::npos);
    }
}

} // namespace
} // namespace corvanthel
