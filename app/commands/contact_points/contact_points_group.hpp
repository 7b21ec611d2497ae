// The contact points command group: public contact points.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <span>

#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> contact_points_rows();

struct ContactPointSources;

void register_contact_points(CommandBindings& bindings, ContactPointSources sources);

} // namespace corvanthel::app
