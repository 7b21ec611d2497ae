// The actor hub's protected profile enrollment, served on the local fake hub: the
// workflow of each app instance (read, and opened or resumed by a post of the empty
// object) and the pending proposals of member devices that the principal's
// controller may approve. A proposal whose consent the hub consumed is no longer
// pending; a workflow whose own members all consented is completed. Tests add
// proposals, refuse the next requests and read back what the hub saw.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/json.hpp"
#include "hub_signing_intents.hpp"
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

// The requester's ready host key, which a preparation binds.
struct HubEnrollmentHostKey {
    std::string public_key;
    std::string key_ref;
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
    // From now on each workflow opened brings a proposal of this member device for
    // that workflow, listed to its app instance only.
    void propose_to_each_workflow(std::string member_id);
    // Prepares a listed proposal (a post of {"enrollmentId","memberId"}) into a
    // protected enrollment intent of `intents` that binds the requester's host key
    // as `host_key` names it (none: 409) and a canonical consent, with its review.
    void serve_preparations(
        HubSigningIntents& intents, std::string actor_origin,
        std::function<std::optional<HubEnrollmentHostKey>(const ActorAppContext&)> host_key);
    // How many well-formed preparation requests of a known app instance reached the hub.
    [[nodiscard]] std::size_t preparations() const;

    // Later consents name `role` while their reviews still show "writer".
    void consent_role(std::string role);

    // The next `count` workflow, proposal or preparation requests are answered with `status`.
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
