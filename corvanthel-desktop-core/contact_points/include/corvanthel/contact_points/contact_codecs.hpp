// The record tables behind the folder's readers and writers, for records that nest
// them (the retained operations read their intent, result and replacement controller
// as elements of their own positional form), and the readers of the command request,
// whose positional forms are bounded by the sequence they come in.
#pragma once

#include <expected>
#include <vector>

#include "corvanthel/contact_points/contact_controller.hpp"
#include "corvanthel/contact_points/contact_intent.hpp"
#include "corvanthel/contact_points/contact_model.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/signing_intents/strict_record.hpp"

namespace corvanthel::contact_points {

[[nodiscard]] const signing_intents::StrictRecord<ContactScope>& contact_scope_schema();
[[nodiscard]] const signing_intents::StrictRecord<ContactPointInput>& contact_point_schema();
[[nodiscard]] const signing_intents::StrictRecord<ControllerRecord>& controller_record_schema();
[[nodiscard]] const signing_intents::StrictRecord<ContactIntentBinding>& contact_binding_schema();
[[nodiscard]] const signing_intents::StrictRecord<ContactSigningIntent>& contact_intent_schema();
[[nodiscard]] const signing_intents::StrictRecord<Issuance>& issuance_schema();
[[nodiscard]] const signing_intents::StrictRecord<ContactSigningResult>& signing_result_schema();

// The command request's scope, point and point list: as the value readers, but an
// array with elements left over after the fourth member fails with
// "invalid length N, expected 4 elements in sequence".
[[nodiscard]] std::expected<ContactScope, json::JsonError>
read_request_scope(const json::Value& value);
[[nodiscard]] std::expected<ContactPointInput, json::JsonError>
read_request_point(const json::Value& value);
[[nodiscard]] std::expected<std::vector<ContactPointInput>, json::JsonError>
read_request_points(const json::Value& value);

} // namespace corvanthel::contact_points
