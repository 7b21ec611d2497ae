// The hub's home-native requests: a verified home runtime asked this
// installation to open one of its local screens. Each queued request answers a
// claim with a pending request record for the requesting app instance (made
// fresh at each claim, so a request queued by hand does not run out), and a
// completion of the request's own operation with its consumed record; a
// completion of another operation is refused. Tests may change a request's
// operation, edit answers and run code while a claim is answered.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/signing_intents/home_native_request.hpp"
#include "remote_services.hpp"

namespace corvanthel::testing {

// POST {"operation": <name>} (default "home_lantrove_overview") queues a request
// by hand, answering {"requestId","link"}.
inline constexpr std::string_view home_native_open_path = "/local/home-native/requests";

class HubHomeNative {
  public:
    HubHomeNative(LocalRemoteServices& services, ActorAppContext context);
    // Answers whichever app instance the request's proof names, as the lookup knows it.
    HubHomeNative(LocalRemoteServices& services, AppContextLookup contexts);
    HubHomeNative(const HubHomeNative&) = delete;
    HubHomeNative& operator=(const HubHomeNative&) = delete;

    // Queues a request under a fresh ref, or under `request_id` when given; the ref.
    std::string queue(HomeNativeLantroveOperation operation, std::string request_id = {});
    // The activation link that hands the ref to the application.
    [[nodiscard]] static std::string link(std::string_view request_id);
    // Runs with the ref of each request queued by hand.
    void on_queued(std::function<void(const std::string&)> hook);
    void set_operation(const std::string& request_id, HomeNativeLantroveOperation operation);
    // Runs, unlocked, before each claim is answered.
    void on_claim(std::function<void()> hook);
    // Rewrite the answers before they are sent.
    void edit_claims(std::function<void(json::Value&)> edit);
    void edit_completions(std::function<void(json::Value&)> edit);

    [[nodiscard]] std::size_t claims() const;
    [[nodiscard]] std::size_t completions() const;

  private:
    void install_opener();
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
