/*
 * Tests how a device-account bootstrap is begun and how a pending request is presented for
 * approval. The begin tests script the account list and the caller's identity on a fake account
 * service, then read what the fake recorded in `begun`. The approval test needs no service, as it
 * turns a request value straight into its display name and JSON body.
 */
#include "commands/session/device_account_bootstrap.hpp"

#include <gtest/gtest.h>

#include "corvanthel/foundation/rfc3339.hpp"
#include "scratch_environment.hpp"
#include "session_fakes.hpp"

namespace corvanthel::app {
namespace {

using testing::account_summary;

class BootstrapBegin : public ::testing::Test {
  protected:
    // HOME is redirected before a test body runs. env_ is declared after home_ and so is destroyed
    // first, while the directory still exists.
    BootstrapBegin() { env_.set("HOME", home_.path()); }
    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
    testing::FakeSessionSources sources_;
};

TEST_F(BootstrapBegin, NeedsExactlyOneSelectedAlignedAccount) {
    const std::string refusal = "Select one aligned Device Account before connecting Corvanthel.";
    const std::vector<std::pair<std::string, json::Value>> cases = {
        {"no account", json::Value::array()},
        {"none selected", json::Value::array({account_summary("dacc_1", false, true)})},
        {"selected but not aligned", json::Value::array({account_summary("dacc_1", true, false)})},
        {"two selected and aligned", json::Value::array({account_summary("dacc_1", true, true),
                                                         account_summary("dacc_2", true, true)})},
    };
    for (const auto& [name, accounts] : cases) {
        SCOPED_TRACE(name);
        sources_.service->accounts = accounts;
        EXPECT_EQ(begin_device_account_bootstrap(sources_).error(), refusal);
    }
    // This list passes the account selection, so the refusal below can come from the application
    // id alone.
    sources_.service->accounts = json::Value::array({account_summary("dacc_1", true, true)});
    sources_.service->caller.application_id = "com.tessiverde.desktop.palavorin";
    EXPECT_EQ(begin_device_account_bootstrap(sources_).error(),
              "The OS-verified application is not Corvanthel.");
    // Covers the calls above together: a refusal has to come before a request is recorded at the
    // service.
    EXPECT_TRUE(sources_.service->begun.empty());
}

TEST_F(BootstrapBegin, RecordsAFiveMinuteRequestBoundToTheGatewayKey) {
    // The unselected account stands first, so taking the first entry instead of the selected one
    // would fail the dacc_1 check.
    sources_.service->accounts = json::Value::array(
        {account_summary("dacc_other", false, true), account_summary("dacc_1", true, true)});
    auto begun = begin_device_account_bootstrap(sources_);
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ(*json::write_compact(account_bootstrap_state_body(*begun)),
              R"({"requestId":"lbr_1","state":"waiting_for_palavorin"})");

    ASSERT_EQ(sources_.service->begun.size(), 1u);
    const json::Value sent = sources_.service->begun[0];
    EXPECT_EQ(sent["deviceAccountId"], "dacc_1");
    EXPECT_EQ(sent["runtimeFamilies"], json::Value::array({"home"}));
    EXPECT_EQ(sent["challengeHash"].get<std::string>().size(), 64u);
    EXPECT_TRUE(sent["targetPublicKey"].get<std::string>().starts_with("p256:"));
    const auto now = sent["now"].get<std::string>();
    const auto expires = sent["expiresAt"].get<std::string>();
    // 24 characters is the UTC form with milliseconds, as in 2026-12-14T10:05:00.000Z.
    ASSERT_EQ(now.size(), 24u);
    ASSERT_EQ(expires.size(), 24u);
    auto from = rfc3339::parse(now);
    auto to = rfc3339::parse(expires);
    ASSERT_TRUE(from && to);
    // The difference must be exactly 300 seconds, so both times have to come from one clock
    // reading.
    EXPECT_TRUE(to->instant - from->instant == std::chrono::seconds(300)) << now << " " << expires;

    // The same installation key on the next request, a fresh challenge.
    ASSERT_TRUE(begin_device_account_bootstrap(sources_));
    EXPECT_EQ(sources_.service->begun[1]["targetPublicKey"], sent["targetPublicKey"]);
    EXPECT_NE(sources_.service->begun[1]["challengeHash"], sent["challengeHash"]);
}

TEST(BootstrapApprovals, NameTheSiblingOnlyForItsExactId) {
    LocalBootstrapRequest request;
    request.request_id = "lbr_1";
    request.device_account_id = "dacc_1";
    request.expires_at = "2026-12-14T10:05:00.000Z";
    request.state = "pending";
    // The match is on the whole string: a single trailing space already gives the default name,
    // Corvanthel.
    for (const auto& [target, name] : std::vector<std::pair<std::string, std::string>>{
             {"com.tessiverde.desktop.palavorin", "Palavorin"},
             {"com.tessiverde.desktop.corvanthel", "Corvanthel"},
             {"com.tessiverde.desktop.palavorin ", "Corvanthel"},
             {"", "Corvanthel"}}) {
        request.target_application_id = target;
        EXPECT_EQ(bootstrap_approval(request).app_name, name) << target;
    }
    // The loop leaves its last target in the request, so the name in this body is the one from
    // that case.
    EXPECT_EQ(*json::write_compact(bootstrap_approval_body(bootstrap_approval(request))),
              R"({"requestId":"lbr_1","appName":"Corvanthel","deviceAccountId":"dacc_1",)"
              R"("expiresAt":"2026-12-14T10:05:00.000Z","state":"pending"})");
}

} // namespace
} // namespace corvanthel::app
