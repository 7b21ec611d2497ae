/*
 * Decides which connection status to show and supplies the reads it rests on from the session
 * clients. desktop_connection_status loads the stored session first. Without a usable one it
 * answers from a refreshable session or the sibling's disposition; with one it compares the
 * session to the account list, and reconciles or links where needed before it builds the answer.
 * Reads happen only when a branch needs them, and a failed one usually ends the decision with its
 * text. The installed sources keep the caller and verified identity found by stored_session, so
 * that call comes first if later reads are to reuse them.
 */
#include "commands/session/connection_status.hpp"

#include "commands/authority_transition/authority_transition_reconciliation.hpp"
#include "commands/shared/passing_answers.hpp"
#include "commands/shared/registered_client.hpp"

#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

namespace corvanthel::app {

namespace {

constexpr std::string_view session_label = "Unified Corvanthel account";

// Tells a load that found nothing to use from a load that failed. For these two kinds
// desktop_connection_status goes on to look for another way in; for other kinds it returns the
// error text.
bool no_usable_session(const DesktopCoreError& error) {
    return error.kind() == DesktopCoreError::Kind::ActorAccountRequired ||
           error.kind() == DesktopCoreError::Kind::InvalidStoredSession;
}

// Checks the list against the session's registration, account space and revision together. Only
// success or the error text is passed on, as the caller needs no more than that the match holds.
SessionResult<void> require_selected(std::span<const DeviceAccountSummary> accounts,
                                     const DesktopLinkedSession& session) {
    auto selected =
        require_selected_actor_account(accounts, session.actor_registration_id,
                                       session.account_space_id, session.account_space_revision);
    if (!selected) {
        return std::unexpected(error_text(selected.error()));
    }
    return {};
}

// Narrows the disposition to the states the page can act on. "ready" is renamed, the three states
// in the middle branch pass through unchanged, and anything else, an unfamiliar state included,
// becomes "link_required". The label depends only on whether an account id is present, not on the
// state.
ConnectionStatus status_without_session(const AccountBootstrapDisposition& disposition) {
    std::string state;
    if (disposition.state == "ready") {
        state = "palavorin_approval_available";
    } else if (disposition.state == "account_choice_required" ||
               disposition.state == "reauthentication_required" ||
               disposition.state == "device_native_start_available") {
        state = disposition.state;
    } else {
        state = "link_required";
    }
    return {std::move(state),
            disposition.device_account_id.empty() ? "No account connected"
                                                  : "Corvanthel Device Account",
            "disconnected"};
}

// Brings the session in line with its retained transition route; the new list.
SessionResult<std::vector<DeviceAccountSummary>> reconciled(ConnectionSources& sources,
                                                            const DesktopLinkedSession& session) {
    if (auto done = sources.reconcile_transition(session); !done) {
        return std::unexpected(done.error());
    }
    // Read after the transition is reconciled, because a list taken earlier may not show its
    // result. The check that follows makes a list that still does not fit the session a failure,
    // so callers receive only a list that matches.
    auto accounts = sources.accounts();
    if (!accounts) {
        return std::unexpected(accounts.error());
    }
    if (auto selected = require_selected(*accounts, session); !selected) {
        return std::unexpected(selected.error());
    }
    return accounts;
}

} // namespace

// Works from the provider alone, without any read. Only "lantrove_alignment_bootstrap" starts as
// "connected"; every other provider, "device_native" included, starts as
// "lantrove_approval_required", and a provider not named here gets the posture
// "account_connected". Callers that know more overwrite the state afterwards.
ConnectionStatus connection_status_for_session(const DesktopLinkedSession& session) {
    const auto& provider = session.auth_provider;
    std::string posture = provider == "device_native"              ? "protected_on_this_computer"
                          : provider == "device_account_bootstrap" ? "verified_on_this_computer"
                          : provider == "lantrove_alignment_bootstrap"  ? "lantrove_host_approved"
                          : provider == "desktop_browser_authorization" ? "verified_account"
                                                                        : "account_connected";
    return {provider == "lantrove_alignment_bootstrap" ? "connected" : "lantrove_approval_required",
            std::string(session_label), std::move(posture)};
}

// Counts the accounts that are both selected and aligned. Exactly one means the account is clear
// and only the session does not fit it; none or several means the user has to choose. With two
// selected accounts of which one is aligned, the count is 1 and the answer is
// "reauthentication_required".
std::string mismatched_projection_state(std::span<const DeviceAccountSummary> accounts) {
    std::size_t aligned = 0;
    for (const auto& account : accounts) {
        if (account.selected && account.alignment_state == "aligned") {
            ++aligned;
        }
    }
    return aligned == 1 ? "reauthentication_required" : "account_choice_required";
}

SessionResult<ConnectionStatus> desktop_connection_status(ConnectionSources& sources) {
    auto stored = sources.stored_session();
    if (!stored) {
        return std::unexpected(stored.error());
    }
    if (!*stored) {
        if (!no_usable_session(stored->error())) {
            return std::unexpected(error_text(stored->error()));
        }
        // A failure here is not reported: it only means there is no session to refresh, and the
        // sibling's disposition decides instead. On success the label and posture come from that
        // session and only the state is replaced.
        if (auto refreshable = sources.refreshable_session()) {
            auto status = connection_status_for_session(*refreshable);
            status.state = "session_refresh_required";
            return status;
        }
        auto disposition = sources.sibling_disposition();
        if (!disposition) {
            return std::unexpected(disposition.error());
        }
        return status_without_session(*disposition);
    }
    const DesktopLinkedSession& session = **stored;
    auto accounts = sources.accounts();
    if (!accounts) {
        return std::unexpected(accounts.error());
    }
    // A list with accounts is compared with the session. An empty list can still go with a
    // transition when the session is "device_native"; for other providers the shared account is
    // linked instead. That linking does not refill the list, which is read again below only for
    // "device_native".
    if (!accounts->empty()) {
        auto projection = resolve_selected_actor_account_projection(
            *accounts, session.actor_registration_id, session.account_space_id,
            session.account_space_revision);
        if (!projection) {
            auto route = sources.has_transition_route(session);
            if (!route) {
                return std::unexpected(route.error());
            }
            // Without a matching route there is nothing to reconcile, so the mismatch is answered
            // as a status that names the next step, not as an error.
            if (!*route) {
                auto status = connection_status_for_session(session);
                status.state = mismatched_projection_state(*accounts);
                return status;
            }
            auto renewed = reconciled(sources, session);
            if (!renewed) {
                return std::unexpected(renewed.error());
            }
            // The new list replaces the old one because the host check below asks whether it is
            // empty.
            accounts = std::move(renewed);
        }
    } else if (session.auth_provider == "device_native") {
        auto route = sources.has_transition_route(session);
        if (!route) {
            return std::unexpected(route.error());
        }
        if (*route) {
            auto renewed = reconciled(sources, session);
            if (!renewed) {
                return std::unexpected(renewed.error());
            }
            accounts = std::move(renewed);
        }
    } else if (auto linked = sources.link_shared_account(session); !linked) {
        return std::unexpected(linked.error());
    }
    auto status = connection_status_for_session(session);
    if (session.auth_provider == "device_native") {
        auto host = sources.native_host_state(session);
        if (!host) {
            return std::unexpected(host.error());
        }
        // A read the hub did not answer leaves the status unknown, not a
        // state of the account.
        if (!*host && passing_failure(host->error())) {
            return std::unexpected(error_text(host->error()));
        }
        // A definite answer that is not a ready host leaves the status as it
        // is; a refusal is carried, for the page to say why.
        if (!*host) {
            status.host_read_failure = error_text(host->error());
        } else if ((*host)->state == "ready" && !accounts->empty()) {
            // A ready host counts only together with a listed account. With an empty list and no
            // route, a "device_native" session stays at "lantrove_approval_required" even if its
            // host is ready.
            status.state = "connected";
            status.account_posture = "lantrove_host_approved";
        }
    }
    return status;
}

namespace {

class InstalledConnectionSources final : public ConnectionSources {
  public:
    explicit InstalledConnectionSources(std::shared_ptr<const SessionSources> sessions)
        : sessions_(std::move(sessions)) {}

    // The negotiated service and this process's identity serve the whole status:
    // neither changes while it is read.
    SessionResult<std::expected<DesktopLinkedSession, DesktopCoreError>> stored_session() override {
        auto found = account_service_caller(*sessions_);
        if (!found) {
            return std::unexpected(found.error());
        }
        auto verified = verified_identity(found->caller);
        if (!verified) {
            return std::unexpected(verified.error());
        }
        // Kept only once both lookups have succeeded, so a failed identity check never leaves a
        // new caller without its identity. The caller is moved last because verified_identity
        // reads it first.
        caller_.emplace(std::move(*found));
        verified_.emplace(std::move(*verified));
        return stored();
    }
    SessionResult<DesktopLinkedSession> refreshable_session() override {
        return refreshable_native_session(*sessions_);
    }
    SessionResult<AccountBootstrapDisposition> sibling_disposition() override {
        auto service = negotiated_account_service(*sessions_);
        if (!service) {
            return std::unexpected(service.error());
        }
        auto disposition = service->bootstrap_disposition(sibling_application_id);
        if (!disposition) {
            return std::unexpected(error_text(disposition.error()));
        }
        return std::move(*disposition);
    }
    SessionResult<std::vector<DeviceAccountSummary>> accounts() override {
        // Uses the service stored_session negotiated. Without that earlier call a service is
        // negotiated for this read alone and not kept.
        if (caller_) {
            return listed_accounts(caller_->service);
        }
        auto service = negotiated_account_service(*sessions_);
        if (!service) {
            return std::unexpected(service.error());
        }
        return listed_accounts(*service);
    }
    SessionResult<bool> has_transition_route(const DesktopLinkedSession& session) override {
        auto route = sessions_->transition_route(session);
        if (!route) {
            return std::unexpected(route.error());
        }
        // A retained route whose replacement does not match is answered like no route at all:
        // false, not a failure.
        return route->has_value() && (*route)->matches_replacement;
    }
    SessionResult<void> reconcile_transition(const DesktopLinkedSession& session) override {
        return reconcile_authority_transition_session(*sessions_, session);
    }
    SessionResult<void> link_shared_account(const DesktopLinkedSession& session) override {
        return link_shared_device_account(*sessions_, session);
    }
    SessionResult<std::expected<NativeHostState, DesktopCoreError>>
    native_host_state(const DesktopLinkedSession&) override {
        // The session is read again: a reconciled transition may have replaced it.
        auto hub = [&]() -> SessionResult<ActorBrokerClient> {
            // verified_ is set after caller_, so testing it is enough to know that stored() may be
            // called. Without it the general client is used.
            if (!verified_) {
                return client(*sessions_);
            }
            auto session = stored();
            if (!session) {
                return std::unexpected(error_text(session.error()));
            }
            return client_for_session(*sessions_, *session);
        }();
        if (!hub) {
            return std::unexpected(hub.error());
        }
        return hub->native_host_state();
    }

  private:
    // Needs caller_ and verified_ to be set, as it dereferences both without a test. Its callers
    // either set them just before or test verified_ first.
    [[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError> stored() const {
        return load_linked_session_from_store(sessions_->store(), desktop_application_id,
                                              caller_->caller.app_instance_id, *verified_);
    }

    std::shared_ptr<const SessionSources> sessions_;
    std::optional<AccountServiceCaller> caller_;
    std::optional<VerifiedApplicationIdentity> verified_;
};

} // namespace

std::unique_ptr<ConnectionSources>
installed_connection_sources(std::shared_ptr<const SessionSources> sessions) {
    return std::make_unique<InstalledConnectionSources>(std::move(sessions));
}

} // namespace corvanthel::app
