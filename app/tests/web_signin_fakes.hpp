// Web sign-in sources over a linked test instance, for the web sign-in command
// tests; each test gives the other members it reaches.
#pragma once

#include <utility>

#include "commands/web_signin/web_signin_sources.hpp"
#include "linked_app_instance.hpp"

namespace corvanthel::app::testing {

// The instance's hub client stands for the registered one, with `account` as
// the shared device account, and the clock is the real one.
inline WebSigninSources registered_hub_sources(const corvanthel::testing::LinkedAppInstance& linked,
                                               DeviceAccountSummary account = {}) {
    WebSigninSources sources;
    sources.registered_client = [&linked, account = std::move(account)]()
        -> SessionResult<std::pair<ActorBrokerClient, DeviceAccountSummary>> {
        return std::pair(linked.client(), account);
    };
    sources.now = [] { return current_instant(); };
    return sources;
}

} // namespace corvanthel::app::testing
