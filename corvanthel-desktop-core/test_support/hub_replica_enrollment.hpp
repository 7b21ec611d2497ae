// The actor hub's replica enrollment endpoints, served on the local fake hub:
// a binding assertion for the challenge it is sent, a replica enrollment
// intent issued (201) for the proposal and role it is sent, preparation and
// receipt results, and a reconstruction manifest through the requested
// sequence. Tests script any answer (status and JSON) per path and read back
// the bodies the hub received.
#pragma once

#include "corvanthel/actor_hub/replica_exchange.hpp"
#include "corvanthel/foundation/json.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remote_services.hpp"

namespace corvanthel::testing {

inline constexpr std::string_view replica_binding_assertion_contract =
    "corvanthel.lantrove.replica-binding-assertion.v1";
inline constexpr std::string_view replica_enrollment_request_contract =
    "corvanthel.lantrove.replica-enrollment-request.v1";

class HubReplicaEnrollment {
  public:
    // `binding` is what the hub asserts for this app instance.
    HubReplicaEnrollment(LocalRemoteServices& services, ReplicaEnrollmentBinding binding);
    ~HubReplicaEnrollment();
    HubReplicaEnrollment(const HubReplicaEnrollment&) = delete;
    HubReplicaEnrollment& operator=(const HubReplicaEnrollment&) = delete;

    // Rewrites the status and answer of that path's later requests; the answer
    // is written compactly, or sent as `raw` text when the edit sets it.
    using Edit = std::function<void(int& status, json::Value& answer, std::string& raw)>;
    void edit(std::string path, Edit edit);

    [[nodiscard]] std::vector<std::string> bodies(const std::string& path) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The binding's members as the hub writes them.
[[nodiscard]] json::Value replica_binding_value(const ReplicaEnrollmentBinding& binding);

} // namespace corvanthel::testing
