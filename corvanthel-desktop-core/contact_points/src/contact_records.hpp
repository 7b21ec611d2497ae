// Reading schemas shared by the folder's records.
#pragma once

#include "corvanthel/contact_points/contact_model.hpp"
#include "corvanthel/signing_intents/strict_record.hpp"

namespace corvanthel::contact_points {

[[nodiscard]] const signing_intents::StrictRecord<ContactScope>& contact_scope_schema();
[[nodiscard]] const signing_intents::StrictRecord<ContactPointInput>& contact_point_schema();

} // namespace corvanthel::contact_points
