// Signed contact-point sets: the 13-member record a controller signs, the check of
// a set received from the actor hub, the check that this installation's controller
// signed it, and the check of the contact item the hub returns a set in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/contact_points/contact_controller.hpp"
#include "corvanthel/contact_points/contact_model.hpp"
#include "corvanthel/foundation/json.hpp"

namespace corvanthel::contact_points {

inline constexpr std::string_view set_contract_family = "corvanthel-contact-point-set";
inline constexpr std::string_view set_signature_domain =
    "corvanthel.contact-point-set.signature.v1\n";
// The longest a set may live, from its issue to its expiry.
inline constexpr std::int64_t max_set_lifetime = 2'592'000;

// The set digest: the canonical bytes of the set without `digest` and `signature`.
[[nodiscard]] Outcome<std::string> set_digest(const json::Value& set);
// The 113 bytes a set's signature covers.
[[nodiscard]] std::string set_signed_message(std::string_view set_digest);

// Builds and signs a set at `now` (Unix seconds). The caller has checked the
// points, the subject and scope, and chosen the revision and previous digest.
[[nodiscard]] Outcome<json::Value> signed_set(const ControllerRecord& controller,
                                              std::string_view subject_id,
                                              const ContactScope& scope, std::int64_t revision,
                                              std::optional<std::string> previous_digest,
                                              std::vector<ContactPointInput> points,
                                              std::int64_t expires_at, std::int64_t now);

[[nodiscard]] Check validate_public_set(const json::Value& set);
[[nodiscard]] Check verify_set_signature(const json::Value& set, std::string_view seed_base64);
// {"set": ..., "disabled": boolean}; the signature's form is checked, not its value.
[[nodiscard]] Check public_item(const json::Value& item);

} // namespace corvanthel::contact_points
