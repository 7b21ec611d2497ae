// The actor hub's first native host endpoints, served on the local fake hub:
// challenges it remembers, and activations it accepts only for a challenge it
// issued, still live, with a host signature that verifies over the proof text
// for the given realm and app instance. Tests script failures and read back
// what the hub saw.
#pragma once

#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remote_services.hpp"

namespace corvanthel::testing {

class HubFirstNativeHost {
  public:
    HubFirstNativeHost(LocalRemoteServices& services, std::string actor_realm,
                       ActorAppContext context);
    // Serves whichever app instance the request's proof names, as the lookup
    // knows it; a challenge is then good only for the instance it was issued to.
    HubFirstNativeHost(LocalRemoteServices& services, std::string actor_realm,
                       AppContextLookup contexts);
    ~HubFirstNativeHost();
    HubFirstNativeHost(const HubFirstNativeHost&) = delete;
    HubFirstNativeHost& operator=(const HubFirstNativeHost&) = delete;

    // How long a challenge lives from the moment it is issued (default 120 s).
    void set_challenge_lifetime(std::chrono::seconds lifetime);
    // Rewrites challenge answers (the whole JSON object) before they are sent.
    void edit_challenges(std::function<void(json::Value&)> edit);
    // The next `count` activations are answered 500 without being judged.
    void fail_next_activations(int count, int status = 500);
    // Rewrites receipts before they are sent.
    void edit_receipts(std::function<void(json::Value&)> edit);
    // Told of each activation the hub accepts, with the host key it registered.
    void on_accepted(std::function<void(const std::string& public_key)> accepted);
    // The same, with the app instance activated.
    void on_accepted_for(
        std::function<void(const ActorAppContext&, const std::string& public_key)> accepted);

    [[nodiscard]] std::size_t challenges_issued() const;
    [[nodiscard]] std::vector<std::string> challenge_bodies() const;
    [[nodiscard]] std::vector<std::string> activation_bodies() const;
    [[nodiscard]] std::size_t activations_accepted() const;

  private:
    void install(LocalRemoteServices& services);
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
