// The hub's broker queue: requests installed applications left for an app
// instance's signer. Each request comes with its attested "runtime_signin"
// intent of the "palavorin" family, bound to the request and addressed to the
// key the request was queued for, served on the signing intent routes. A read
// lists the requester's undecided requests in the order they were queued; the
// host view answers one request of the requester (404 for any other); a
// decision rejects an undecided request, or accepts it once its intent was
// consumed and the acceptance names that consumption's result. Tests queue
// requests, may rewrite the listing and host views, and read back the
// decisions the hub was sent.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "hub_signing_intents.hpp"
#include "remote_services.hpp"

namespace corvanthel::testing {

// POST (any body) queues a request by hand for the instance the opener names,
// its intent for the key that instance signs with, answering {"requestId","intentId"}.
inline constexpr std::string_view broker_request_open_path = "/local/broker-requests";

class HubBrokerRequests {
  public:
    HubBrokerRequests(LocalRemoteServices& services, ActorAppContext context,
                      HubSigningIntents& intents);
    // Answers whichever app instance the request's proof names, as the lookup knows it.
    HubBrokerRequests(LocalRemoteServices& services, AppContextLookup contexts,
                      HubSigningIntents& intents);
    HubBrokerRequests(const HubBrokerRequests&) = delete;
    HubBrokerRequests& operator=(const HubBrokerRequests&) = delete;

    // Queues a pending request for the app instance, its intent addressed to
    // `key_ref`; the request's id.
    std::string queue(const ActorAppContext& for_instance, std::string key_ref = "pk_desktop_any");
    // The request as the hub holds it now.
    [[nodiscard]] json::Value request(const std::string& request_id) const;
    // Serves the by-hand queue for the instance `target` names (none: 409).
    void serve_opener(std::function<std::optional<ActorAppContext>()> target);
    // Runs with the id of each request queued by hand.
    void on_queued(std::function<void(const std::string&)> hook);

    // Rewrites each listing, and each host view, before it is sent.
    void edit_listing(std::function<void(json::Value&)> edit);
    void edit_host_views(std::function<void(json::Value&)> edit);

    // Requests that reached a path below the queue (host views and decisions,
    // known or not), and the decision bodies.
    [[nodiscard]] std::size_t requests_below() const;
    [[nodiscard]] std::vector<std::string> decision_bodies() const;

  private:
    void install(LocalRemoteServices& services);
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
