/*
 * Declares the private object commands as rows and passes their sources on to the binder. The
 * three commands on the pending carrier run immediately and name that state as a parameter; the
 * recipient command runs as a task.
 */
#include "commands/private_objects/private_objects_group.hpp"

#include <utility>
#include <vector>

namespace corvanthel::app {

namespace {

// clang-format off
const std::vector<CommandSpec> private_objects_commands{
    {"cancel_pending_private_object", "Private objects", Mode::Immediate, {}, {StateParameter::PendingPrivateObjectFile}, "null", {}},
    {"decrypt_pending_private_object", "Private objects", Mode::Immediate, {{"confirmation", ArgumentKind::Text}}, {StateParameter::PendingPrivateObjectFile}, "PrivateObjectDecryptionReceipt", {}},
    {"pending_private_object_review", "Private objects", Mode::Immediate, {}, {StateParameter::PendingPrivateObjectFile}, "PrivateObjectReview or null", {}},
    {"private_object_recipient", "Private objects", Mode::Task, {}, {}, "PrivateObjectRecipientRegistration", {}},
};
// clang-format on

} // namespace

// The view points at a constant table that lives until the program ends, but is filled only during
// start-up.
std::span<const CommandSpec> private_objects_rows() {
    return private_objects_commands;
}

void register_private_objects(CommandBindings& bindings, PrivateObjectSources sources) {
    bind_private_object_commands(bindings, std::move(sources));
}

} // namespace corvanthel::app
