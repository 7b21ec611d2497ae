/*
 * Holds the command table rows of this group and binds the bodies behind them. The table is one
 * constant vector handed out as a span, while registration builds the takeover object that the
 * bodies share. The five preparation rows carry the takeover step lock; the other three leave
 * secrecy and lock at their defaults.
 */
#include "commands/recovery_promotion/recovery_promotion_group.hpp"

#include <vector>

#include "commands/recovery_promotion/recovery_promotion_commands.hpp"

namespace corvanthel::app {

namespace {

// clang-format off
const std::vector<CommandSpec> recovery_promotion_commands{
    {"approve_recovery_promotion", "Recovery promotion", Mode::Task, {{"handle", ArgumentKind::Text}, {"confirmation", ArgumentKind::Text}}, {}, "the text \"completed\", \"retained\" or \"refused\"", {}},
    {"approve_recovery_promotion_preparation", "Recovery promotion", Mode::Task, {{"handle", ArgumentKind::Text}, {"confirmation", ArgumentKind::Text}}, {}, "PreparationView", {}, Secrecy::Plain, StepLock::Takeover},
    {"begin_recovery_promotion_preparation", "Recovery promotion", Mode::Task, {}, {}, "PreparationView", {}, Secrecy::Plain, StepLock::Takeover},
    {"cancel_recovery_promotion_preparation", "Recovery promotion", Mode::Immediate, {{"handle", ArgumentKind::Text}}, {}, "null", {}, Secrecy::Plain, StepLock::Takeover},
    {"pending_recovery_promotion", "Recovery promotion", Mode::Immediate, {}, {}, "RecoveryPromotionReview or null", {}},
    {"resume_recovery_promotion_preparation", "Recovery promotion", Mode::Task, {}, {}, "PreparationView", {}, Secrecy::Plain, StepLock::Takeover},
    {"retry_recovery_promotion", "Recovery promotion", Mode::Task, {}, {}, "null, or the text \"refused\"", {}},
    {"retry_recovery_promotion_preparation", "Recovery promotion", Mode::Task, {}, {}, "PreparationView", {}, Secrecy::Plain, StepLock::Takeover},
};
// clang-format on

} // namespace

// The span views the namespace-scope vector without copying it, so it must not be called from
// another file's static initialiser, which may run before the vector is built.
std::span<const CommandSpec> recovery_promotion_rows() {
    return recovery_promotion_commands;
}

void register_recovery_promotion(CommandBindings& bindings,
                                 std::shared_ptr<const SessionSources> sources) {
    // The sources are wrapped from the inside out, and the bindings receive a single shared
    // takeover. A second registration would build another one, with state of its own.
    bind_recovery_promotion_commands(bindings,
                                     std::make_shared<RecoveryTakeover>(installed_takeover_sources(
                                         installed_replica_operation_sources(std::move(sources)))));
}

} // namespace corvanthel::app
