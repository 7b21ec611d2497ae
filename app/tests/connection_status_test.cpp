/*
 * Checks how desktop_connection_status turns the stored session, the sibling disposition, the
 * account list, the host state and a transition route into one state with label and posture, or
 * into an error text. The cases are rows of a table: a row scripts a FakeConnectionSources, the
 * function runs once on it, and the whole ConnectionStatus is compared. A second table deals with
 * failed host reads and splits those that fail the status from those it carries as text. The
 * remaining tests pin the field order of the JSON body and the counting of selected, aligned
 * accounts.
 */
#include "commands/session/connection_status.hpp"

#include <gtest/gtest.h>

#include "commands/shared/passing_answers.hpp"
#include "connection_fakes.hpp"
#include "linked_session_fixture.hpp"
#include "session_fakes.hpp"

namespace corvanthel::app {

// A failed comparison shows the status's body.
void PrintTo(const ConnectionStatus& status, std::ostream* out) {
    *out << json::write_compact(connection_status_body(status)).value_or("?");
}

namespace {

using Kind = DesktopCoreError::Kind;

// Changes the provider alone, so the ids and the revision stay those of valid_session and the
// session still matches own_session_account. In the rows below the posture follows from this
// provider.
DesktopLinkedSession session_of(std::string provider) {
    auto s = test::valid_session();
    s.auth_provider = std::move(provider);
    return s;
}

using Inputs = testing::ConnectionInputs;
using testing::FakeConnectionSources;
using testing::own_session_account;
using testing::scripted_account;

// A row without a host_state scripts a failing host read. That shows in the device_native rows
// alone: the alignment, browser and bootstrap rows leave it unset as well and still expect a
// status without a failure text.
TEST(ConnectionStatus, AnswerForEachSessionDispositionListHostAndRoute) {
    struct Case {
        std::string name;
        Inputs inputs;
        std::expected<ConnectionStatus, std::string> expected;
    };
    const std::string label = "Unified Corvanthel account";
    // Takes the inputs by value, so the edit works on a copy and none stays as it is for the next
    // row.
    auto with = [](Inputs in, auto edit) {
        edit(in);
        return in;
    };
    const Inputs none;
    // The near miss drops the last letter of device_native_start_available and gets link_required,
    // so an unknown disposition is not passed through. Among the rows without a session, those
    // naming dacc_1 expect the device account label and those with an empty id expect "No account
    // connected".
    const std::vector<Case> cases = {
        {"no session, sibling ready",
         with(none, [](Inputs& i) { i.disposition = {"ready", "dacc_1", "desktop-instance-2"}; }),
         ConnectionStatus{"palavorin_approval_available", "Corvanthel Device Account",
                          "disconnected"}},
        {"no session, passed-through dispositions",
         with(none, [](Inputs& i) { i.disposition = {"reauthentication_required", "dacc_1", ""}; }),
         ConnectionStatus{"reauthentication_required", "Corvanthel Device Account",
                          "disconnected"}},
        {"no session, device-native start",
         with(none, [](Inputs& i) { i.disposition = {"device_native_start_available", "", ""}; }),
         ConnectionStatus{"device_native_start_available", "No account connected", "disconnected"}},
        {"no session, near miss of a disposition",
         with(none, [](Inputs& i) { i.disposition = {"device_native_start_availabl", "", ""}; }),
         ConnectionStatus{"link_required", "No account connected", "disconnected"}},
        {"invalid stored session with a refreshable one",
         with(none,
              [](Inputs& i) {
                  // The refreshable session is used because the load failed with
                  // InvalidStoredSession; the next row keeps that session and changes just the
                  // failure.
                  i.stored = std::unexpected(DesktopCoreError(Kind::InvalidStoredSession));
                  i.refreshable = session_of("device_native");
              }),
         ConnectionStatus{"session_refresh_required", label, "protected_on_this_computer"}},
        {"another load failure is the answer",
         with(none,
              [](Inputs& i) {
                  // With a refreshable session at hand the answer is still the load error's own
                  // text, so a refresh is not offered for a storage failure.
                  i.stored = std::unexpected(DesktopCoreError(Kind::SessionStorageFailed));
                  i.refreshable = session_of("device_native");
              }),
         std::unexpected(DesktopCoreError(Kind::SessionStorageFailed).to_string())},
        {"alignment session with its account",
         with(none,
              [](Inputs& i) {
                  // No host_state is set, so a host read would fail; that connected is still
                  // expected shows that this provider's approval does not rest on such a read.
                  i.stored = session_of("lantrove_alignment_bootstrap");
                  i.accounts = {own_session_account()};
              }),
         ConnectionStatus{"connected", label, "lantrove_host_approved"}},
        {"browser session with its account",
         with(none,
              [](Inputs& i) {
                  // The same account list as in the row above, yet a browser session stops at the
                  // approval step: a matching account alone is not enough for connected.
                  i.stored = session_of("desktop_browser_authorization");
                  i.accounts = {own_session_account()};
              }),
         ConnectionStatus{"lantrove_approval_required", label, "verified_account"}},
        {"bootstrap session, empty list, linked at the hub",
         with(none, [](Inputs& i) { i.stored = session_of("device_account_bootstrap"); }),
         ConnectionStatus{"lantrove_approval_required", label, "verified_on_this_computer"}},
        {"unknown provider, empty list, linking fails",
         with(none,
              [](Inputs& i) {
                  // An unknown provider takes the same way as the bootstrap one: the empty list
                  // leads to linking, and the text of the failed link becomes the error of the
                  // status.
                  i.stored = session_of("something_else");
                  i.link_failure = "hub down";
              }),
         std::unexpected("hub down")},
        {"one other aligned account, no route",
         with(none,
              [](Inputs& i) {
                  // Two accounts are listed, but the second is not selected, so the count is 1 and
                  // the state is reauthentication_required. The next row selects both, the count
                  // is 2, and the account has to be chosen.
                  i.stored = session_of("desktop_browser_authorization");
                  i.accounts = {scripted_account(true, true, "areg_other"),
                                scripted_account(false, true)};
              }),
         ConnectionStatus{"reauthentication_required", label, "verified_account"}},
        {"two other aligned accounts, no route",
         with(none,
              [](Inputs& i) {
                  i.stored = session_of("desktop_browser_authorization");
                  i.accounts = {scripted_account(true, true, "areg_other"),
                                scripted_account(true, true, "areg_x")};
              }),
         ConnectionStatus{"account_choice_required", label, "verified_account"}},
        {"selected but not aligned, no route",
         with(none,
              [](Inputs& i) {
                  // Selected but not aligned makes a count of 0, which is answered like 2, with a
                  // choice. The ready host does not change that, and the posture stays
                  // protected_on_this_computer.
                  i.stored = session_of("device_native");
                  i.accounts = {scripted_account(true, false, "areg_other")};
                  i.host_state = "ready";
              }),
         ConnectionStatus{"account_choice_required", label, "protected_on_this_computer"}},
        {"mismatch with a route reconciles",
         with(none,
              [](Inputs& i) {
                  // The listed account does not match, but with a route the fake's reconciliation
                  // puts the session's own account into the list, and the ready host then gives
                  // connected. Without the route this one account would give
                  // reauthentication_required.
                  i.stored = session_of("device_native");
                  i.accounts = {scripted_account(true, true, "areg_other")};
                  i.route = true;
                  i.host_state = "ready";
              }),
         ConnectionStatus{"connected", label, "lantrove_host_approved"}},
        {"device-native, ready host, its account",
         with(none,
              [](Inputs& i) {
                  i.stored = session_of("device_native");
                  i.accounts = {own_session_account()};
                  i.host_state = "ready";
              }),
         ConnectionStatus{"connected", label, "lantrove_host_approved"}},
        {"device-native, host not ready",
         with(none,
              [](Inputs& i) {
                  i.stored = session_of("device_native");
                  i.accounts = {own_session_account()};
                  i.host_state = "pending";
              }),
         ConnectionStatus{"lantrove_approval_required", label, "protected_on_this_computer"}},
        {"device-native, host answer is not ours",
         with(none,
              [](Inputs& i) {
                  // host_state stays unset, so the read fails with the default host_failure. The
                  // state is kept, and the failure's full text goes into the fourth field.
                  i.stored = session_of("device_native");
                  i.accounts = {own_session_account()};
              }),
         ConnectionStatus{"lantrove_approval_required", label, "protected_on_this_computer",
                          "actor-hub returned an invalid public contract: native host state is "
                          "not ours"}},
        {"device-native, ready host, empty list",
         with(none,
              [](Inputs& i) {
                  // A ready host without a listed account is not connected. The provider is
                  // device_native, so the check after the loop also expects that nothing was
                  // linked for the empty list.
                  i.stored = session_of("device_native");
                  i.host_state = "ready";
              }),
         ConnectionStatus{"lantrove_approval_required", label, "protected_on_this_computer"}},
        {"unreachable account service",
         with(none,
              [](Inputs& i) {
                  i.stored = session_of("device_native");
                  i.accounts_failure = "desktop account service request failed: gone";
              }),
         std::unexpected("desktop account service request failed: gone")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnectionSources sources(c.inputs);
        auto status = desktop_connection_status(sources);
        // Rows that expect an error end in this branch, before the count of links is looked at.
        if (!c.expected) {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error(), c.expected.error());
            continue;
        }
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(*status, *c.expected);
        // A link is expected for a stored session with an empty list and a provider other than
        // device_native: the bootstrap row gives 1, a row with accounts gives 0. The test of
        // stored has to come first, since the last operand dereferences it.
        const bool links = c.inputs.stored && c.inputs.accounts.empty() &&
                           c.inputs.stored->auth_provider != "device_native";
        EXPECT_EQ(sources.linked, links ? 1 : 0);
    }
}

// A host read that the hub never answered says nothing of the account: the
// status fails with its text, and only the hub's definite answers are states.
// A refusal keeps the state and is carried with its text, for the page to say.
TEST(ConnectionStatus, HostReadWithoutAnAnswerFailsTheStatus) {
    struct Case {
        std::string name;
        std::optional<std::string> host_state;
        DesktopCoreError failure;
        // With fails the status itself is an error; with carried it stands and holds the failure's
        // text. The two rows with a host state have neither.
        bool fails;
        bool carried = false;
    };
    // Given to the revoked and pending rows too, where the fake answers the state and leaves this
    // failure unused; a status that still carried its text would fail the comparison.
    const auto refused = DesktopCoreError::actor_hub_request_failed("connection refused");
    // The codes 302, 408, 429, 500 and 503 fail the status, while 401, 403 and 404 keep it and are
    // carried. A code in the 400 range is therefore not enough to count as a definite answer.
    const std::vector<Case> cases = {
        {"no connection", std::nullopt, refused, true},
        {"stalled reply", std::nullopt,
         DesktopCoreError::actor_hub_request_failed("operation timed out"), true},
        {"server error", std::nullopt, DesktopCoreError::actor_hub_rejected(500, "boom"), true},
        {"unavailable", std::nullopt, DesktopCoreError::actor_hub_rejected(503, "later"), true},
        {"request timeout", std::nullopt, DesktopCoreError::actor_hub_rejected(408, "slow"), true},
        {"too many requests", std::nullopt, DesktopCoreError::actor_hub_rejected(429, "wait"),
         true},
        {"redirected", std::nullopt, DesktopCoreError::actor_hub_rejected(302, ""), true},
        {"unauthorized", std::nullopt, DesktopCoreError::actor_hub_rejected(401, "who"), false,
         true},
        {"refused read", std::nullopt, DesktopCoreError::actor_hub_rejected(403, "no"), false,
         true},
        {"no host there", std::nullopt, DesktopCoreError::actor_hub_rejected(404, "none"), false,
         true},
        {"another's host", std::nullopt, DesktopCoreError(Kind::InvalidSigningIntent), false, true},
        {"revoked host", "revoked", refused, false},
        {"host not ready", "pending", refused, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in;
        // The session matches its account and the provider is device_native, so the host read
        // alone decides the outcome of a row.
        in.stored = session_of("device_native");
        in.accounts = {own_session_account()};
        in.host_state = c.host_state;
        in.host_failure = c.failure;
        FakeConnectionSources sources(in);
        auto status = desktop_connection_status(sources);
        if (c.fails) {
            // EXPECT lets the remaining rows run after a failure, and the inner test keeps error()
            // from being called on a status that holds a value.
            EXPECT_FALSE(status) << status->state;
            if (!status) {
                // A failure that ends the status is compared after passing_text, whereas a carried
                // refusal below is compared with its text as it stands.
                EXPECT_EQ(status.error(), passing_text(c.failure.to_string()));
            }
            continue;
        }
        ASSERT_TRUE(status) << status.error();
        // A refusal, a revoked host and a pending one give the same state. The refusal is set
        // apart by the fourth field, which is empty for the other two.
        EXPECT_EQ(*status, (ConnectionStatus{
                               "lantrove_approval_required", "Unified Corvanthel account",
                               "protected_on_this_computer",
                               c.carried ? std::optional(c.failure.to_string()) : std::nullopt}));
    }
}

TEST(ConnectionStatus, BodyKeepsItsFieldOrder) {
    auto text = json::write_compact(connection_status_body(
        {"connected", "Unified Corvanthel account", "lantrove_host_approved"}));
    // Compared as text, since parsing could lose the order under test. A status without a host
    // failure writes no hostReadFailure member at all, not even a null one.
    EXPECT_EQ(*text, R"({"state":"connected","accountLabel":"Unified Corvanthel account",)"
                     R"("accountPosture":"lantrove_host_approved"})");
    auto carried = json::write_compact(
        connection_status_body({"lantrove_approval_required", "Unified Corvanthel account",
                                "protected_on_this_computer", "refused"}));
    EXPECT_EQ(*carried,
              R"({"state":"lantrove_approval_required","accountLabel":"Unified Corvanthel )"
              R"(account","accountPosture":"protected_on_this_computer",)"
              R"("hostReadFailure":"refused"})");
}

TEST(ConnectionStatus, ProjectionMismatchCountsSelectedAlignedAccounts) {
    using List = std::vector<DeviceAccountSummary>;
    // Exactly one selected, aligned account gives reauthentication_required; none, as here, is
    // answered like several.
    EXPECT_EQ(mismatched_projection_state(List{}), "account_choice_required");
    EXPECT_EQ(mismatched_projection_state(List{scripted_account(true, true)}),
              "reauthentication_required");
    // The second entry is not selected and the third is not aligned, so three entries make a count
    // of 1.
    EXPECT_EQ(mismatched_projection_state(List{scripted_account(true, true),
                                               scripted_account(false, true),
                                               scripted_account(true, false)}),
              "reauthentication_required");
    // The two entries are alike down to the registration id and still count as two.
    EXPECT_EQ(mismatched_projection_state(
                  List{scripted_account(true, true), scripted_account(true, true)}),
              "account_choice_required");
}

} // namespace
} // namespace corvanthel::app
