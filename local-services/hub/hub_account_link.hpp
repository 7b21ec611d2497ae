// The actor hub's side of linking an installation to an account that already
// exists, served on the local fake hub: the registration of the app instance
// in a role, and the signed device account record of the session's actor
// registration, which the application hands on to the account service. The
// record is made from the session the lookup gives at the time of the request.
#pragma once

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "remote_services.hpp"

namespace corvanthel::testing {

class HubAccountLink {
  public:
    using SessionLookup = std::function<std::optional<DesktopLinkedSession>()>;

    HubAccountLink(LocalRemoteServices& services, SessionLookup session);
    // Only the registration, of the app instance the request's proof names
    // when the lookup knows it; the device account record is left to the fake
    // that keeps the instance's device accounts (HubNativeHost).
    HubAccountLink(LocalRemoteServices& services, AppContextLookup registrants);
    ~HubAccountLink();
    HubAccountLink(const HubAccountLink&) = delete;
    HubAccountLink& operator=(const HubAccountLink&) = delete;

    // The registration bodies the hub accepted, in order.
    [[nodiscard]] std::vector<json::Value> registrations() const;

  private:
    void route_registrations(LocalRemoteServices& services);
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
