// The actor hub's witness of each linked app instance's protected native
// credential, served on the local fake hub: one post per action ("status",
// "enroll", "revoke") answered with the witness as it stands afterwards. A
// credential starts not enrolled, is active once enrolled and revoked for good
// once revoked; an app instance the hub never linked is answered 404.
#pragma once

#include <memory>
#include <string_view>

#include "remote_services.hpp"

namespace corvanthel::testing {

inline constexpr std::string_view hub_credential_witnesses_path =
    "/actor/desktop/device-account/protected-credential-witnesses";

class HubCredentialWitnesses {
  public:
    HubCredentialWitnesses(LocalRemoteServices& services, AppContextLookup app_instances);
    ~HubCredentialWitnesses();
    HubCredentialWitnesses(const HubCredentialWitnesses&) = delete;
    HubCredentialWitnesses& operator=(const HubCredentialWitnesses&) = delete;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
