// The actor hub's device-account bootstrap and the auth host's device-account
// exchange, served on the local fakes. The source app instance (whose context
// is given, or looked up by the app instance its proof names) files a target's
// bootstrap request and approves it; the hub then
// issues a grant, accepts its consumption once with a proof signed by the
// target's key, and the auth host trades the hub's assertion, signed over by
// the same key, for a session of the target. Tests rewrite answers and read
// back what the services saw.
#pragma once

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_services.hpp"

namespace corvanthel::testing {

class HubDeviceAccount {
  public:
    using Edit = std::function<void(json::Value&)>;

    // The app instance (by id) that stands behind a filed request; none refuses it.
    using SourceLookup = std::function<std::optional<ActorAppContext>(std::string_view)>;

    HubDeviceAccount(LocalRemoteServices& services, ActorAppContext source);
    // Whichever linked app instance files a request is its source.
    HubDeviceAccount(LocalRemoteServices& services, SourceLookup sources);
    ~HubDeviceAccount();
    HubDeviceAccount(const HubDeviceAccount&) = delete;
    HubDeviceAccount& operator=(const HubDeviceAccount&) = delete;

    // Rewrite, before they are sent: the filed request record, the decision
    // answer ({"request", "grant"}), the consume answer, the exchange answer.
    void edit_requests(Edit edit);
    void edit_decisions(Edit edit);
    void edit_consume_answers(Edit edit);
    void edit_exchange_answers(Edit edit);

    [[nodiscard]] std::vector<std::string> request_bodies() const;
    [[nodiscard]] std::vector<std::string> consume_targets() const;
    [[nodiscard]] std::vector<std::string> exchange_bodies() const;
    [[nodiscard]] std::size_t grants_consumed() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
