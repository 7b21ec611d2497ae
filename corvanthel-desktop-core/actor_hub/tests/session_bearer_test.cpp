/*
 * Checks two steps that lead to a usable session: choosing the selected device account for a
 * linked session, and loading that session's bearer from a credential store. The first works on
 * plain values, so its cases are lists of accounts with an expected error or selection. The second
 * needs a stored credential, so its fixture writes one to an in-memory store and then varies the
 * caller's session and the clock.
 */
#include "corvanthel/actor_hub/session_bearer.hpp"

#include "corvanthel/linked_session/session_credential.hpp"

#include <gtest/gtest.h>

#include "linked_session_fixture.hpp"

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;

// Takes the registration id from the valid session so the account belongs to it, while the account
// space is a fixed id of its own. The revision can be set to tell two otherwise similar entries
// apart.
DeviceAccountSummary account(bool selected, std::uint64_t revision = 1) {
    const auto session = test::valid_session();
    DeviceAccountSummary a;
    a.contract = std::string(device_account_registry_contract);
    a.device_account_id = "dacc_0001";
    a.actor_registration_id = session.actor_registration_id;
    a.actor_account_space_id = "as_other_space";
    a.actor_account_space_revision = revision;
    a.selected = selected;
    a.alignment_state = "aligned";
    return a;
}

// The unselected account comes first with revision 1 and the selected one second with revision 9,
// so finding 9 proves that selection decides and not position. No selected account and several
// selected accounts are different error kinds.
TEST(AccountSelection, TakesTheSelectedAccountOfThisRegistration) {
    const auto session = test::valid_session();
    auto browser = session;
    browser.auth_provider = "desktop_browser_authorization";
    auto other_registration = account(true);
    other_registration.actor_registration_id = "areg-other";
    const struct {
        std::string name;
        DesktopLinkedSession session;
        std::vector<DeviceAccountSummary> accounts;
        std::optional<Kind> error; // nothing: a selection (or none for an empty list)
    } cases[] = {
        {"one selected, space and revision of its own",
         session,
         {account(false), account(true, 9)},
         std::nullopt},
        {"empty list", session, {}, std::nullopt},
        {"browser-linked session", browser, {account(true)}, Kind::InvalidStoredSession},
        {"none selected", session, {account(false)}, Kind::InvalidStoredSession},
        {"two selected", session, {account(true), account(true)}, Kind::AccountServiceFailed},
        {"another registration", session, {other_registration}, Kind::AccountServiceFailed},
    };
    for (const auto& c : cases) {
        auto result = native_host::account_selection(c.accounts, c.session);
        if (c.error) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind(), *c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(result) << c.name << ": " << result.error().to_string();
        // The result is an optional inside an expected: an empty list succeeds without a
        // selection, while a non-empty list that succeeds must yield one.
        EXPECT_EQ(result->has_value(), !c.accounts.empty()) << c.name;
        if (*result) {
            // The value 9 comes from the one successful case with accounts; a further successful
            // case would have to use that revision too.
            EXPECT_EQ((*result)->actor_account_space_revision, 9U) << c.name;
        }
    }
    // Both entries carry the same device_account_id and still count as two selections; duplicates
    // aren't merged.
    auto two = native_host::account_selection(std::vector{account(true), account(true)}, session);
    EXPECT_EQ(two.error().to_string(),
              "desktop account service request failed: multiple device accounts are selected");
}

class SessionBearer : public ::testing::Test {
  protected:
    // Returns void because the ASSERT macros require it. A failed assertion leaves only this
    // helper, and the test goes on. The entry is filed under the application id and an account
    // name derived from the instance id, which is where the loader must find it.
    void store_session(const DesktopLinkedSession& session) {
        auto credential = DesktopInstalledSessionCredential::new_with_routing(
            test::test_token(), std::nullopt, session, test::test_now());
        ASSERT_TRUE(credential) << credential.error().to_string();
        ASSERT_TRUE(store_.set_validated(session.application_id,
                                         linked_session_account(session.app_instance_id),
                                         *credential->serialize()));
    }

    CredentialStore store_ = CredentialStore::in_memory();
};

// The empty store is tried first, since a missing credential must be reported before
// store_session() adds one.
TEST_F(SessionBearer, HandedOutOnlyForTheExactUnexpiredSession) {
    const auto session = test::valid_session();
    const auto identity = test::verified_identity();
    auto missing =
        native_host::load_linked_session_bearer_from(store_, session, identity, test::test_now());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::ActorAccountRequired);

    store_session(session);
    auto bearer =
        native_host::load_linked_session_bearer_from(store_, session, identity, test::test_now());
    ASSERT_TRUE(bearer) << bearer.error().to_string();
    EXPECT_EQ(bearer->view(), test::test_token());

    // Expiry is exclusive: a clock equal to expires_at is already too late, as is one second after
    // it. Both report ActorAccountRequired, like a missing credential, whereas a caller whose
    // session differs from the stored one gets InvalidStoredSession.
    const auto expiry = *rfc3339::parse(session.expires_at);
    const struct {
        std::string name;
        std::function<void(DesktopLinkedSession&)> caller_differs;
        rfc3339::Instant now;
        Kind kind;
    } refused[] = {
        {"expiring this very second", [](DesktopLinkedSession&) {}, expiry.instant,
         Kind::ActorAccountRequired},
        {"expired", [](DesktopLinkedSession&) {}, expiry.instant + std::chrono::seconds(1),
         Kind::ActorAccountRequired},
        {"caller holds a newer revision",
         [](DesktopLinkedSession& s) { ++s.account_space_revision; }, test::test_now(),
         Kind::InvalidStoredSession},
        {"caller holds another device",
         [](DesktopLinkedSession& s) { s.device_id = "device-other"; }, test::test_now(),
         Kind::InvalidStoredSession},
    };
    for (const auto& c : refused) {
        // Each case edits a fresh copy, so differences don't add up and the stored session stays
        // as it was written.
        auto caller = session;
        c.caller_differs(caller);
        auto result = native_host::load_linked_session_bearer_from(store_, caller, identity, c.now);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    }
}

} // namespace
} // namespace corvanthel
