// The management requests of a subject's contact points: enrol (which creates the
// local controller when none is usable), advance, revoke and rehome. They only
// compute; enrolment alone may write the controller's keychain entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/contact_points/contact_controller.hpp"
#include "corvanthel/contact_points/contact_model.hpp"
#include "corvanthel/foundation/json.hpp"

namespace corvanthel::contact_points {

inline constexpr std::string_view management_contract =
    "corvanthel.actor.contact-point-management.v1";
inline constexpr std::string_view controller_binding_contract =
    "corvanthel.contact-point-controller-binding.v1";
inline constexpr std::string_view rehome_contract_family = "corvanthel-contact-point-rehome";
inline constexpr std::string_view rehome_signature_domain = "corvanthel.contact-point.rehome.v1\n";
// How long a rehome authorization stays valid after the successor set was signed.
inline constexpr std::int64_t rehome_authorization_lifetime = 300;

// `item` is the actor hub's current contact item, {"set": ..., "disabled": ...}.
[[nodiscard]] Outcome<json::Value>
enroll_request(const ContactEnvironment& env, std::string_view principal_id,
               std::string_view subject_id, const ContactScope& scope,
               std::vector<ContactPointInput> points, std::int64_t expires_at);
[[nodiscard]] Outcome<json::Value> advance_request(const ContactEnvironment& env,
                                                   std::string_view principal_id,
                                                   const json::Value& item,
                                                   std::vector<ContactPointInput> points,
                                                   std::int64_t expires_at);
[[nodiscard]] Outcome<json::Value> revoke_request(const ContactEnvironment& env,
                                                  std::string_view principal_id,
                                                  const json::Value& item);

// The rehome request and the replacement controller, which nothing has stored.
struct RehomePreparation {
    json::Value request;
    ControllerRecord replacement;
};

[[nodiscard]] Outcome<RehomePreparation> rehome_request(const ContactEnvironment& env,
                                                        std::string_view principal_id,
                                                        const json::Value& item,
                                                        std::vector<ContactPointInput> points,
                                                        std::int64_t expires_at);

} // namespace corvanthel::contact_points
