// Vidudovu's side of enrolling the account service's presence key, as the local
// fake auth host keeps it: challenges it issues and remembers, and completions
// it accepts only for a challenge it issued, still live and not yet used, with
// policy evidence naming that challenge and installation, the presence key's
// proof over the enrollment proof text, and the installation key's gateway
// signature over the completion. Its texts are composed here from the received
// members, apart from the application's writers, so a round trip checks both.
#pragma once

#include "corvanthel/foundation/json.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace corvanthel::testing {

class VidudovuPresenceEnrollment {
  public:
    VidudovuPresenceEnrollment();
    ~VidudovuPresenceEnrollment();
    VidudovuPresenceEnrollment(const VidudovuPresenceEnrollment&) = delete;
    VidudovuPresenceEnrollment& operator=(const VidudovuPresenceEnrollment&) = delete;

    // How long a challenge lives from the moment it is issued (default 120 s).
    void set_challenge_lifetime(std::chrono::seconds lifetime);
    // A fresh challenge, the seven members of vidudovu's answer.
    [[nodiscard]] json::Value issue_challenge();
    // Empty when the completion body is accepted for this installation, else why not.
    [[nodiscard]] std::string check_completion(std::string_view body,
                                               std::string_view app_instance_id,
                                               std::string_view installation_public_key);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace corvanthel::testing
