// The request argument of the contact-point command: which action the page asks
// for and that action's inputs, read from the object form (an "action" member
// beside the fields) or the array form (the action name, then the fields by
// position). Failures read as the dispatcher's argument reasons.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/contact_points/contact_model.hpp"
#include "corvanthel/foundation/json.hpp"

namespace corvanthel::app {

enum class ContactAction : std::uint8_t {
    List,
    Read,
    VerificationMaterial,
    PrepareEnroll,
    PrepareAdvance,
    PrepareRehome,
    PrepareRevoke,
    Apply,
    Retry,
    Cancel,
    DiscardRetained,
};

// Only the fields of `action` are meaningful; every one of them was given.
struct ContactPointRequest {
    ContactAction action = ContactAction::List;
    std::string subject_id;
    contact_points::ContactScope scope;
    std::vector<contact_points::ContactPointInput> points;
    std::int64_t expires_at = 0;
    std::string operation_id;
    std::string displayed_review_digest;
    std::string confirmation;
};

inline constexpr std::string_view contact_point_request_record = "ContactPointRequest";

[[nodiscard]] std::expected<ContactPointRequest, json::JsonError>
read_contact_point_request(const json::Value& value);

} // namespace corvanthel::app
