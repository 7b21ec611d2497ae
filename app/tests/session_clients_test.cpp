/*
 * Tests how a session is matched to the authorities and the application it may work with, and how
 * often that costs a request. Most tests put FakeSessionSources behind the functions under test,
 * edit one field and compare the exact text or URL that comes back. The InstalledBootstrap tests
 * use the real installed sources over files, environment variables and a cache folder, since the
 * waiting on the cache lock is what they measure. The last groups count the account service's
 * operations within one command and pin the device id derived from an instance id.
 */
#include "commands/shared/session_clients.hpp"

#include <chrono>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/network_bootstrap/cache.hpp"
#include "linked_session_fixture.hpp"
#include "network_bootstrap_fixture.hpp"
#include "scratch_environment.hpp"
#include "session_fakes.hpp"

namespace corvanthel::app {
namespace {

using testing::FakeSessionSources;

// What a successful choice must yield. The URLs are in normalized form, so an origin without a
// path is written with a closing slash.
struct AuthorityExpectation {
    std::string actor;
    std::string vidudovu;
    std::string realm;
};

// The session's actor text decides the path. An exact match with the binding or with a recovery
// authority is taken as it stands; other spellings go through discovery, and a different origin
// needs a transition route that covers it.
TEST(InstalledSessionAuthority, ChoosesTheAuthoritiesASessionMayUse) {
    struct Case {
        std::string name;
        std::string session_actor;
        std::function<void(FakeSessionSources&)> edit;
        std::expected<AuthorityExpectation, std::string> expected;
    };
    // Adds one recovery pair with a realm of its own. Actor, vidudovu and realm must come out of
    // the same pair and not be mixed with the main binding's.
    auto recovery = [](FakeSessionSources& s) {
        VerifiedRecoveryAuthority route;
        route.actor = {"https://recovery-actor.example", "realm-recovery", "runtime-r", "key-r"};
        route.vidudovu = {"https://recovery-vidudovu.example", "realm-recovery", "rv", "receipt-r"};
        s.binding.verified_recovery_authorities.push_back(route);
    };
    // A route that covers: its first origin is the installed actor's and its flag is true. The
    // result then takes the second origin as actor but keeps the binding's vidudovu and realm.
    auto covering = [](FakeSessionSources& s) {
        s.route =
            AuthorityTransitionRoute{"https://actor.example", "https://moved-actor.example", true};
    };
    const std::string other_origin = "https://other-actor.example";
    // The same discovered vidudovu appears twice on purpose. With an exact actor text discovery
    // plays no part and the binding wins; with trailing slashes the session goes through discovery
    // and the difference is refused.
    const std::vector<Case> cases = {
        {"exact origin uses the binding as it stands",
         "https://actor.example",
         {},
         AuthorityExpectation{"https://actor.example/", "https://vidudovu.example/", "realm-main"}},
        {"exact origin with a discovered vidudovu elsewhere still uses the binding",
         "https://actor.example",
         [](FakeSessionSources& s) { s.discovered_vidudovu = "https://elsewhere.example"; },
         AuthorityExpectation{"https://actor.example/", "https://vidudovu.example/", "realm-main"}},
        {"recovery origin uses the recovery pair", "https://recovery-actor.example", recovery,
         AuthorityExpectation{"https://recovery-actor.example/",
                              "https://recovery-vidudovu.example/", "realm-recovery"}},
        {"trailing slash goes through discovery",
         "https://actor.example/",
         {},
         AuthorityExpectation{"https://actor.example/", "https://vidudovu.example/", "realm-main"}},
        {"trailing slash with a discovered vidudovu elsewhere is refused",
         "https://actor.example//",
         [](FakeSessionSources& s) { s.discovered_vidudovu = "https://elsewhere.example"; },
         std::unexpected(
             "Discovered vidudovu service differs from the installed authority binding.")},
        {"another origin without a route",
         other_origin,
         {},
         std::unexpected("The linked session belongs to a different installed Actor authority.")},
        {"a route from another old origin", other_origin,
         [](FakeSessionSources& s) {
             // The flag is set, but the route starts from an origin that is not the installed
             // actor's, so it does not apply.
             s.route =
                 AuthorityTransitionRoute{"https://old.example", "https://moved.example", true};
         },
         std::unexpected(
             "The linked session is not covered by the retained authority transition.")},
        {"a route naming another replacement", other_origin,
         [](FakeSessionSources& s) {
             // Here the starting origin fits and the flag is false, which gives the same refusal.
             s.route =
                 AuthorityTransitionRoute{"https://actor.example", "https://moved.example", false};
         },
         std::unexpected(
             "The linked session is not covered by the retained authority transition.")},
        {"a covering route", other_origin, covering,
         AuthorityExpectation{"https://moved-actor.example/", "https://vidudovu.example/",
                              "realm-main"}},
        {"a covering route to an unparsable origin", other_origin,
         [](FakeSessionSources& s) {
             // The route covers the session, so this gets past the coverage check and fails on
             // parsing the replacement, with a text of its own.
             s.route = AuthorityTransitionRoute{"https://actor.example", "not a url", true};
         },
         std::unexpected("Protected authority transition routing is invalid.")},
        {"unparsable installed actor", "https://actor.example",
         [](FakeSessionSources& s) { s.binding.actor.base_url = "::"; },
         std::unexpected("The installed Actor authority is invalid.")},
        {"unparsable installed vidudovu", "https://actor.example",
         [](FakeSessionSources& s) { s.binding.vidudovu.base_url = "::"; },
         std::unexpected("The installed Vidudovu authority is invalid.")},
        {"unparsable recovery vidudovu", "https://recovery-actor.example",
         [&](FakeSessionSources& s) {
             // Has to come first: it adds the entry that the next line reaches by index 0.
             // Starting from a valid pair leaves the vidudovu URL as the sole reason for the
             // refusal.
             recovery(s);
             s.binding.verified_recovery_authorities[0].vidudovu.base_url = "::";
         },
         std::unexpected("The installed recovery Vidudovu is invalid.")},
        {"binding that does not load", "https://actor.example",
         [](FakeSessionSources& s) { s.binding_failure = "binding refused"; },
         std::unexpected("binding refused")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh sources for each case, because the edits are not undone.
        FakeSessionSources sources;
        // Some cases need no edit and leave the function empty; calling an empty std::function
        // would throw.
        if (c.edit) {
            c.edit(sources);
        }
        auto session = test::valid_session();
        session.actor_base_url = c.session_actor;
        auto authority = installed_session_authority(sources, session);
        if (!c.expected) {
            ASSERT_FALSE(authority);
            EXPECT_EQ(authority.error(), c.expected.error());
            // A refused case has no authority to look at, so the checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(authority) << authority.error();
        EXPECT_EQ(authority->actor_base_url.href(), c.expected->actor);
        EXPECT_EQ(authority->vidudovu_base_url.href(), c.expected->vidudovu);
        EXPECT_EQ(authority->actor_realm, c.expected->realm);
    }
}

// Discovery may move a service within the origin of the binding but not away from it. The path
// /api/ is accepted for the vidudovu, while port 8443 on the same host makes a different origin
// and is refused.
TEST(ConfiguredUrl, SelectsByKeyAndHoldsDiscoveryToTheBinding) {
    FakeSessionSources sources;
    EXPECT_EQ(configured_url(sources, "CORVANTHEL_ACTOR_HUB_URL")->href(),
              "https://actor.example/");
    sources.discovered_vidudovu = "https://vidudovu.example/api/";
    EXPECT_EQ(configured_url(sources, "CORVANTHEL_VIDUDOVU_URL")->href(),
              "https://vidudovu.example/api/");
    sources.discovered_actor = "https://actor.example:8443";
    EXPECT_EQ(configured_url(sources, "CORVANTHEL_ACTOR_HUB_URL").error(),
              "Discovered actor service differs from the installed authority binding.");
    // Keys are matched whole and in their exact case: a near miss and a lower-case spelling are
    // refused, and the text repeats what was asked for.
    for (const auto* selector : {"CORVANTHEL_ACTOR_URL", "corvanthel_vidudovu_url", ""}) {
        EXPECT_EQ(configured_url(sources, selector).error(),
                  std::string("Unsupported authority selection: ") + selector);
    }
    // The discovered actor is still the refused one from above, so the realm is read without going
    // through that check.
    EXPECT_EQ(*configured_actor_realm(sources), "realm-main");
}

// An installed network bootstrap, dated now, that the installed sources resolve through.
class InstalledBootstrap : public ::testing::Test {
  protected:
    InstalledBootstrap() {
        const auto now = static_cast<std::uint64_t>(std::time(nullptr));
        // The validity window is set before document() is called, so the written file carries it:
        // from a minute ago to a day ahead of the real clock.
        bootstrap_.payload["issuedAt"] = now - 60;
        bootstrap_.payload["expiresAt"] = now + 86'400;
        const auto document = folder_.path() / "network-bootstrap.json";
        const auto policy = folder_.path() / "network-bootstrap-policy.json";
        const auto public_file = std::filesystem::perms(0644);
        corvanthel::testing::write_text_file(document, bootstrap_.document(), public_file);
        corvanthel::testing::write_text_file(policy, bootstrap_.policy_text(), public_file);
        // The cache folder has to exist as a private directory before the first resolution.
        EXPECT_TRUE(ensure_private_directory(cache_));
        env_.set("CORVANTHEL_BOOTSTRAP_DOCUMENT_FILE", document.string());
        env_.set("CORVANTHEL_BOOTSTRAP_POLICY_FILE", policy.string());
        // The digest is taken over the same text that was written to the policy file; a change to
        // one without the other would break the match.
        env_.set("CORVANTHEL_BOOTSTRAP_POLICY_SHA256",
                 encoding::hex_encode_lower(crypto::sha256(bootstrap_.policy_text())));
        env_.set("CORVANTHEL_BOOTSTRAP_CACHE_DIR", cache_.string());
    }

    // Const and without state of its own, so several threads can call it at once on the shared
    // sources.
    [[nodiscard]] std::expected<Url, std::string> resolve() const {
        return sources_->discovered_service_url("vidudovu", "https://vidudovu.example.com/");
    }

    corvanthel::testing::TempDir folder_;
    corvanthel::testing::EnvGuard env_;
    corvanthel::testing::BootstrapFixture bootstrap_;
    // Initialized from folder_, which therefore has to stay declared above it.
    std::filesystem::path cache_ = folder_.path() / "cache";
    // Created before the constructor's body sets the variables, so the sources must read the
    // environment when they resolve and not when they are made.
    std::shared_ptr<const SessionSources> sources_ = installed_session_sources();
};

// The page resolves for several panels at once; none of them may see the
// cache's lock refusal of another.
TEST_F(InstalledBootstrap, ConcurrentResolutionsAllSucceed) {
    // Prefilled with an error, so a slot that its thread never wrote counts as a failure.
    std::vector<std::expected<Url, std::string>> results(8, std::unexpected("not run"));
    std::vector<std::thread> threads;
    // Each thread writes its own element. The vector is not resized after this point, which keeps
    // the references valid.
    for (auto& result : results) {
        threads.emplace_back([&] { result = resolve(); });
    }
    // Joining comes before any check: the results may not be read while they are being written,
    // and an assertion that left the test with a joinable thread would end the process.
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& result : results) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->href(), "https://vidudovu.example.com/");
    }
}

TEST_F(InstalledBootstrap, ABriefHolderElsewhereIsWaitedForALongOneIsReported) {
    // A second cache object over the same folder and policy, used to take the lock that the
    // resolution needs.
    auto cache = network_bootstrap::BootstrapCache::open(cache_, bootstrap_.policy_text());
    ASSERT_TRUE(cache) << cache.error();
    auto held = cache->lock();
    ASSERT_TRUE(held) << held.error();
    // Kept in an optional so that the other thread can give the lock up early by resetting it.
    std::optional<network_bootstrap::BootstrapCache::Lock> holder(std::move(*held));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        holder.reset();
    });
    // Begins while the lock is still held and must outlast the 150 ms until its release.
    auto waited = resolve();
    release.join();
    EXPECT_TRUE(waited) << waited.error();

    // This lock is held to the end of the test, so the wait has to run out. The earlier success
    // does not help: a later resolution still needs the lock.
    auto kept = cache->lock();
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(resolve().error(), "Bootstrap cache is busy; retry");
}

TEST(SessionIdentity, OnlyThisApplicationIsAccepted) {
    FakeSessionSources sources;
    auto local = local_application_identity(sources);
    ASSERT_TRUE(local) << local.error();
    auto verified = verified_identity(*local);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->signer_identity, "team.signer");

    // Another application, a name one letter short and the right name in upper case: the id must
    // match in full and in case.
    for (const auto* id : {"com.tessiverde.desktop.palavorin", "com.tessiverde.desktop.corvanthe",
                           "COM.TESSIVERDE.DESKTOP.CORVANTHEL"}) {
        local->application_id = id;
        EXPECT_EQ(verified_identity(*local).error(),
                  "The OS-verified application is not Corvanthel.");
    }
    // A failing service is reported with its own reason after a fixed beginning, not as a wrong
    // application.
    sources.service->failure = "socket closed";
    EXPECT_EQ(local_application_identity(sources).error(),
              "desktop account service request failed: socket closed");
}

TEST(SessionIdentity, LinkedAndRefreshableSessionsKeepTheirOwnTexts) {
    FakeSessionSources sources;
    // The sources start with neither a linked nor a refreshable session, and the two lookups must
    // not share a text, since a refresh cannot be replaced by linking anew.
    EXPECT_EQ(linked_session(sources).error(),
              "this desktop application must be linked to a Corvanthel actor account");
    EXPECT_EQ(refreshable_native_session(sources).error(),
              "The original native account credential is unavailable. Refresh cannot create a "
              "replacement account.");
    sources.refreshable = test::valid_session();
    EXPECT_TRUE(refreshable_native_session(sources));
    // The stored session is still there; a caller that is another application is refused all the
    // same.
    sources.service->caller.application_id = "com.tessiverde.desktop.palavorin";
    EXPECT_EQ(refreshable_native_session(sources).error(),
              "The OS-verified application is not Corvanthel.");
}

// One command's sources ask the account service for the caller and the
// protocol once, and ask again only after the command sent something that may
// change the answer, or once a later command goes on with them.
TEST(OneCommandSources, AskTheCallerOnceUntilTheCommandChangesSomething) {
    using Step = std::function<void(const SessionSources&)>;
    // Checks the answer as well as the asking, so a remembered caller must be the same one the
    // service described. A failed assertion leaves the step and not the whole test.
    const Step caller = [](const SessionSources& s) {
        auto found = account_service_caller(s);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->caller.app_instance_id, "desktop-instance-0001");
    };
    const Step protocol = [](const SessionSources& s) {
        EXPECT_TRUE(negotiated_account_service(s));
    };
    const Step accounts = [](const SessionSources& s) {
        EXPECT_TRUE(listed_accounts(account_service(s).value()));
    };
    // The result is dropped because sending the operation is what matters, whether or not it
    // succeeds.
    const Step change = [](const SessionSources& s) {
        (void)account_service(s).value().exchange(
            AccountServiceRequest::reject_bootstrap("lbr_1", "2024-05-01T10:00:00Z"));
    };
    const Step next_command = [](const SessionSources& s) {
        // Sources without a command of their own may have no caller to advance, so the step is
        // meant for the one-command cases.
        ASSERT_NE(s.command_caller(), nullptr);
        s.command_caller()->next_command();
    };
    struct Case {
        std::string name;
        bool one_command;
        std::vector<Step> steps;
        std::vector<std::string> sent;
    };
    // A change makes the caller uncertain but not the protocol, so just describe_caller is sent
    // again. A later command starts over with both. Listing accounts is a read and leaves the
    // remembered caller in place.
    const std::vector<Case> cases{
        {"every read asks again without a command of its own",
         false,
         {caller, caller},
         {"negotiate", "describe_caller", "negotiate", "describe_caller"}},
        {"the caller twice", true, {caller, caller}, {"negotiate", "describe_caller"}},
        {"the protocol after the caller",
         true,
         {caller, protocol},
         {"negotiate", "describe_caller"}},
        {"a read between",
         true,
         {caller, accounts, caller},
         {"negotiate", "describe_caller", "list_accounts"}},
        {"a change between",
         true,
         {caller, change, caller},
         {"negotiate", "describe_caller", "reject_bootstrap", "describe_caller"}},
        {"a later command",
         true,
         {caller, next_command, caller},
         {"negotiate", "describe_caller", "negotiate", "describe_caller"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case, so its record of operations starts empty.
        auto fake = std::make_shared<FakeSessionSources>();
        fake->reads = nullptr;
        const std::shared_ptr<const SessionSources> sources =
            c.one_command ? one_command_sources(fake) : fake;
        for (const auto& step : c.steps) {
            step(*sources);
        }
        // Compares the whole record in order, so a surplus request fails as surely as a lacking
        // one.
        EXPECT_EQ(fake->service->operations, c.sent);
    }
}

TEST(StableDeviceId, IsTheTaggedDigestOfTheValue) {
    // The literal pins the id for a known instance. Any change to the tag or the digest would give
    // existing instances a new id and fails here.
    EXPECT_EQ(stable_device_id("desktop-instance-0001"),
              "device_84cc47bf4f430dc47a626430cea061ff04986dd879961aba7c8f84ec86916c12");
    EXPECT_NE(stable_device_id("desktop-instance-0002"), stable_device_id("desktop-instance-0001"));
}

} // namespace
} // namespace corvanthel::app
