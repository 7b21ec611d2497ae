/*
 * Remembers the session and account a signing ceremony began with and tells on request whether
 * they still hold. Both capture functions apply the host policy, choose the account, and run check
 * once before handing the ceremony out. check reads everything again through the kept sources and
 * compares it with the captured values. A flag set at capture decides whether it follows the
 * linked session or a fresh identity candidate.
 */
#include "corvanthel/signing_host/ceremony.hpp"

#include "corvanthel/actor_hub/session_bearer.hpp"
#include "corvanthel/foundation/product_identity.hpp"

namespace corvanthel::signing_host {
namespace {

// "hub//" becomes "hub", and a text of slashes alone becomes empty. The result points into the
// caller's text, which must outlive it.
std::string_view without_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) {
        url.remove_suffix(1);
    }
    return url;
}

// An empty optional is a successful answer. check compares it like any other, so an account that
// appears after a capture without one counts as a change.
std::expected<std::optional<DeviceAccountSummary>, std::string>
selected_account(const CeremonySources& sources, const DesktopLinkedSession& session) {
    auto accounts = sources.list_accounts();
    if (!accounts) {
        return std::unexpected(std::move(accounts.error()));
    }
    auto account = native_host::account_selection(*accounts, session);
    if (!account) {
        return std::unexpected(account.error().to_string());
    }
    return std::move(*account);
}

// The candidate counterpart of selected_account. Capture and check must use the same one of the
// two, or the comparison would set results of different selection rules against each other.
std::expected<std::optional<DeviceAccountSummary>, std::string>
candidate_account(const CeremonySources& sources, const DesktopLinkedSession& session) {
    auto accounts = sources.list_accounts();
    if (!accounts) {
        return std::unexpected(std::move(accounts.error()));
    }
    auto account = native_host::candidate_account_selection(*accounts, session);
    if (!account) {
        return std::unexpected(account.error().to_string());
    }
    return std::move(*account);
}

} // namespace

// All three conditions are exact, case-sensitive matches ("Linux" would be refused), and one
// message covers every refusal.
std::expected<void, std::string>
desktop_first_native_lantrove_host_policy(const DesktopLinkedSession& session) {
    const auto& platform = session.platform;
    if (session.auth_provider != "device_native" ||
        session.application_id != desktop_application_id ||
        (platform != "windows" && platform != "macos" && platform != "linux")) {
        return std::unexpected(std::string(host_policy_refused));
    }
    return {};
}

std::expected<Ceremony, std::string> Ceremony::capture(CeremonySources sources) {
    auto session = sources.linked_session();
    if (!session) {
        return std::unexpected(std::move(session.error()));
    }
    if (auto allowed = desktop_first_native_lantrove_host_policy(*session); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    auto account = selected_account(sources, *session);
    if (!account) {
        return std::unexpected(std::move(account.error()));
    }
    // The sources are moved only now, after their last direct use. The check that follows reads
    // them a second time and adds the hub address comparison, which capture does not make itself.
    Ceremony ceremony(std::move(sources), std::move(*session), std::move(*account), false);
    if (auto checked = ceremony.check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return ceremony;
}

std::expected<Ceremony, std::string>
Ceremony::capture_fresh_identity_candidate(CeremonySources sources,
                                           DesktopLinkedSession candidate) {
    if (auto allowed = desktop_first_native_lantrove_host_policy(candidate); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    // check calls both of these without testing them, so a candidate ceremony may only be built
    // when they are set.
    if (!sources.stored_session || !sources.pending_candidate) {
        return std::unexpected(std::string(candidate_not_authorized));
    }
    auto pending = sources.pending_candidate();
    if (!pending) {
        return std::unexpected(std::move(pending.error()));
    }
    // A mismatch here means the candidate was not authorized; the same mismatch found later by
    // check is reported as a changed ceremony.
    if (*pending != candidate.app_instance_id) {
        return std::unexpected(std::string(candidate_not_authorized));
    }
    auto account = candidate_account(sources, candidate);
    if (!account) {
        return std::unexpected(std::move(account.error()));
    }
    // The candidate came from the caller, and this first check is what compares it with its stored
    // session.
    Ceremony ceremony(std::move(sources), std::move(candidate), std::move(*account), true);
    if (auto checked = ceremony.check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return ceremony;
}

std::expected<void, std::string> Ceremony::check() const {
    // A candidate is judged by its own stored session; the installation still
    // resolves to the old app instance until the switch.
    auto current = fresh_identity_candidate_ ? sources_.stored_session(session_.app_instance_id)
                                             : sources_.linked_session();
    if (!current) {
        return std::unexpected(std::move(current.error()));
    }
    // The session is compared as a whole, not just by its app instance.
    if (*current != session_) {
        return std::unexpected(std::string(ceremony_changed));
    }
    // The pending mark is read again because it can be withdrawn or moved to another candidate
    // while the stored session stays the same.
    if (fresh_identity_candidate_) {
        auto pending = sources_.pending_candidate();
        if (!pending) {
            return std::unexpected(std::move(pending.error()));
        }
        if (*pending != session_.app_instance_id) {
            return std::unexpected(std::string(ceremony_changed));
        }
    }
    auto account = fresh_identity_candidate_ ? candidate_account(sources_, session_)
                                             : selected_account(sources_, session_);
    if (!account) {
        return std::unexpected(std::move(account.error()));
    }
    if (*account != account_) {
        return std::unexpected(std::string(ceremony_changed));
    }
    auto hub = sources_.actor_hub_url();
    if (!hub) {
        return std::unexpected(std::move(hub.error()));
    }
    // The hub in use is held against the address in the session, so a differing trailing slash is
    // no change, while any other difference ends the ceremony with its own message.
    if (without_trailing_slashes(*hub) != without_trailing_slashes(session_.actor_base_url)) {
        return std::unexpected(std::string(authority_changed));
    }
    return {};
}

} // namespace corvanthel::signing_host
