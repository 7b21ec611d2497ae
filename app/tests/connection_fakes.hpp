// Connection-status inputs from a small script, for the session command tests.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/session/connection_status.hpp"
#include "linked_session_fixture.hpp"
#include "session_fakes.hpp"

namespace corvanthel::app::testing {

// One summary of the account list, read as the account service gives it.
inline DeviceAccountSummary scripted_account(bool selected, bool aligned,
                                             std::string registration = "areg_1") {
    auto value = account_summary("dacc_1", selected, aligned, registration);
    // value() throws when the reader refuses the summary, so a badly scripted account stops the
    // test at once.
    return read_device_account_summary(value).value();
}

// The session's own account: selected, aligned, same registration, space and revision.
inline DeviceAccountSummary own_session_account() {
    auto s = test::valid_session();
    auto a = scripted_account(true, true, s.actor_registration_id);
    // A session made from valid_session with another provider still matches this account, since
    // the provider is not among the fields copied here.
    a.actor_account_space_id = s.account_space_id;
    a.actor_account_space_revision = s.account_space_revision;
    return a;
}

// The defaults describe a computer with nothing linked: no stored session, none to refresh, an
// empty account list, no route and a host read that fails. A test sets just the fields its case
// turns on.
struct ConnectionInputs {
    std::expected<DesktopLinkedSession, DesktopCoreError> stored =
        std::unexpected(DesktopCoreError(DesktopCoreError::Kind::ActorAccountRequired));
    std::optional<DesktopLinkedSession> refreshable;
    AccountBootstrapDisposition disposition{"link_required", "", ""};
    std::vector<DeviceAccountSummary> accounts;
    bool route = false;
    std::optional<std::string> host_state; // none: the read failed with host_failure
    DesktopCoreError host_failure =
        DesktopCoreError::invalid_actor_hub_contract("native host state is not ours");
    // When set, accounts() fails with this text even if accounts holds entries.
    std::optional<std::string> accounts_failure;
    std::optional<std::string> link_failure;
};

// Answers from its inputs; a reconciliation leaves the session's own account listed.
class FakeConnectionSources final : public ConnectionSources {
  public:
    explicit FakeConnectionSources(ConnectionInputs inputs) : in(std::move(inputs)) {}
    // The outer result would be a failure of the read itself, which this fake does not produce;
    // the inner one carries the session or the load error under test.
    SessionResult<std::expected<DesktopLinkedSession, DesktopCoreError>> stored_session() override {
        return in.stored;
    }
    SessionResult<DesktopLinkedSession> refreshable_session() override {
        if (!in.refreshable) {
            return std::unexpected(std::string("none"));
        }
        return *in.refreshable;
    }
    SessionResult<AccountBootstrapDisposition> sibling_disposition() override {
        return in.disposition;
    }
    SessionResult<std::vector<DeviceAccountSummary>> accounts() override {
        if (in.accounts_failure) {
            return std::unexpected(*in.accounts_failure);
        }
        return in.accounts;
    }
    SessionResult<bool> has_transition_route(const DesktopLinkedSession&) override {
        return in.route;
    }
    SessionResult<void> reconcile_transition(const DesktopLinkedSession&) override {
        ++reconciled;
        // Replacing the list here makes the answer of a later accounts() call depend on whether
        // the reconciliation ran.
        in.accounts = {own_session_account()};
        return {};
    }
    SessionResult<void> link_shared_account(const DesktopLinkedSession&) override {
        // Counted before the scripted failure, so a link that fails still counts as one attempt.
        ++linked;
        if (in.link_failure) {
            return std::unexpected(*in.link_failure);
        }
        return {};
    }
    SessionResult<std::expected<NativeHostState, DesktopCoreError>>
    native_host_state(const DesktopLinkedSession&) override {
        if (!in.host_state) {
            // The inner type is spelled out so that the host failure lands in the inner result; a
            // bare unexpected would address the outer one.
            return std::expected<NativeHostState, DesktopCoreError>(
                std::unexpected(in.host_failure));
        }
        // Just the state text is scripted; whatever else the struct holds keeps its default.
        NativeHostState state;
        state.state = *in.host_state;
        return std::expected<NativeHostState, DesktopCoreError>(state);
    }
    ConnectionInputs in;
    int reconciled = 0;
    int linked = 0;
};

} // namespace corvanthel::app::testing
