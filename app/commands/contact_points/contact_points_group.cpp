/*
 * Supplies the contact point group's single command row and passes its sources on to the code that
 * binds the command's body.
 */
#include "commands/contact_points/contact_points_group.hpp"

#include <vector>

#include "commands/contact_points/contact_point_commands.hpp"

namespace corvanthel::app {

namespace {

// clang-format off
const std::vector<CommandSpec> contact_points_commands{
    {"native_public_contact_points", "Contact point commands", Mode::Guarded, {{"request", ArgumentKind::Record, "ContactPointRequest"}, {"expectedDeviceAccountId", ArgumentKind::Text}}, {}, "ContactPointView", "Public contact-point readiness task failed."},
};
// clang-format on

} // namespace

std::span<const CommandSpec> contact_points_rows() {
    // The span only points into the namespace-scope vector, which lives until static destruction.
    return contact_points_commands;
}

void register_contact_points(CommandBindings& bindings, ContactPointSources sources) {
    bind_contact_point_commands(bindings, std::move(sources));
}

} // namespace corvanthel::app
