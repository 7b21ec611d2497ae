// The hub's broker queue: requests installed applications left for an app
// instance's signer. A read lists the requester's undecided requests in the
// order they were queued. Tests queue requests and may rewrite the listing.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "remote_services.hpp"

namespace corvanthel::testing {

class HubBrokerRequests {
  public:
    HubBrokerRequests(LocalRemoteServices& services, ActorAppContext context);
    // Answers whichever app instance the request's proof names, as the lookup knows it.
    HubBrokerRequests(LocalRemoteServices& services, AppContextLookup contexts);
    HubBrokerRequests(const HubBrokerRequests&) = delete;
    HubBrokerRequests& operator=(const HubBrokerRequests&) = delete;

    // Queues a pending request for the app instance; its id.
    std::string queue(const ActorAppContext& for_instance);
    // Rewrites each listing before it is sent.
    void edit_listing(std::function<void(json::Value&)> edit);

  private:
    void install(LocalRemoteServices& services);
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
