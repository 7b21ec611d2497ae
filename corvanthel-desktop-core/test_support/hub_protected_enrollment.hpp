// The actor hub's protected profile enrollment, served on the local fake hub: the
// workflow of each app instance (read, and opened or resumed by a post of the empty
// object) and the pending proposals of member devices that the principal's
// controller may approve. Tests add proposals, refuse the next requests and read
// back what the hub saw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/json.hpp"
#include "remote_services.hpp"

namespace corvanthel::testing {

inline constexpr std::string_view hub_enrollment_workflow_path =
    "/actor/desktop/lantrove/protected-profile-enrollment/workflow";
inline constexpr std::string_view hub_enrollment_proposals_path =
    "/actor/desktop/lantrove/signing-intents/protected-profile-enrollment";

struct HubEnrollmentProposal {
    std::string enrollment_id;
    std::string member_id;
    std::string proposal_digest;
    std::int64_t received_at = 0;
    std::int64_t expires_at = 0;
};

class HubProtectedEnrollment {
  public:
    HubProtectedEnrollment(LocalRemoteServices& services, AppContextLookup app_instances);
    ~HubProtectedEnrollment();
    HubProtectedEnrollment(const HubProtectedEnrollment&) = delete;
    HubProtectedEnrollment& operator=(const HubProtectedEnrollment&) = delete;

    // A pending proposal listed to every controller, after those added before.
    void add_proposal(HubEnrollmentProposal proposal);
    // A proposal of a member device with fresh identifiers, received now, for a day.
    HubEnrollmentProposal add_member_proposal(std::string_view member_id);
    // The next `count` workflow or proposal requests are answered with `status`.
    void refuse_next(int count, int status);

    // The workflow opened for an app instance, as the hub last answered it; none
    // before a start.
    [[nodiscard]] std::optional<json::Value> workflow(std::string_view app_instance_id) const;
    // How many workflow starts (posts) the hub accepted.
    [[nodiscard]] std::size_t starts() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
