// The auth host's side of an authority transition: it prepares the move of the
// session its bearer names (admission and signing message), and applies an
// approved admission whose ES256 proof the host key verifies, answering the
// replacement session under the new actor the request names. A repeat of the
// same approved admission gets the same receipt.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "https_test_server.hpp"

namespace corvanthel::testing {

// By hand: a POST here fails the next submission with 503, so the approval
// stays retained for a later resume.
inline constexpr std::string_view transition_failure_path =
    "/local/authority-transition/failing-submission";

class AuthAuthorityTransition {
  public:
    struct Sources {
        // The linked session a bearer token belongs to.
        std::function<std::optional<DesktopLinkedSession>(std::string_view bearer)> session;
        // The protected host key of that session's app instance.
        std::function<std::optional<crypto::P256PublicKey>(const DesktopLinkedSession&)> host_key;
        // Told of each replacement session (bearer and routing attestation)
        // before it is answered, so the new actor's side can honour it.
        std::function<void(const DesktopLinkedSession&, std::string_view token,
                           std::string_view routing_attestation)>
            replacement_issued = nullptr;
    };

    explicit AuthAuthorityTransition(Sources sources);
    ~AuthAuthorityTransition();
    AuthAuthorityTransition(const AuthAuthorityTransition&) = delete;
    AuthAuthorityTransition& operator=(const AuthAuthorityTransition&) = delete;

    // Both routes on the auth host.
    void install(HttpsTestServer& server);

    // Answered times with a "+02:00" offset and a fraction instead of whole UTC seconds.
    void set_offset_times(bool offset);
    // The next submission is refused with this status (once).
    void refuse_next_submission(int status);
    // The switch above, on `server`.
    void serve_failure_switch(HttpsTestServer& server);

    [[nodiscard]] int preparations() const;
    [[nodiscard]] int submissions() const;
    // The replacement bearer token last issued; empty before any.
    [[nodiscard]] std::string replacement_token() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
