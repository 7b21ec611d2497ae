/*
 * Pairs the folder name of a command group with the rows that folder's own function supplies, and
 * offers the same list with the names dropped. The hand-written list in the first function is the
 * single source: the second walks it, so both keep one order and a group missing from it is
 * missing from both.
 */
#include "commands/command_groups.hpp"

#include "commands/account_space/account_space_group.hpp"
#include "commands/authority_transition/authority_transition_group.hpp"
#include "commands/contact_points/contact_points_group.hpp"
#include "commands/fresh_identity/fresh_identity_group.hpp"
#include "commands/host_presence/host_presence_group.hpp"
#include "commands/key_replication/key_replication_group.hpp"
#include "commands/linked_session/linked_session_group.hpp"
#include "commands/portable_keys/portable_keys_group.hpp"
#include "commands/private_objects/private_objects_group.hpp"
#include "commands/protected_enrollment/protected_enrollment_group.hpp"
#include "commands/recovery_promotion/recovery_promotion_group.hpp"
#include "commands/replica_approval/replica_approval_group.hpp"
#include "commands/replica_pairing/replica_pairing_group.hpp"
#include "commands/session/session_group.hpp"
#include "commands/shell/shell_group.hpp"
#include "commands/web_signin/web_signin_group.hpp"

namespace corvanthel::app {

std::vector<CommandGroup> command_groups() {
    // A new group needs its header included above and an entry here. The entries hold spans, so
    // the storage behind a group's rows must outlive the returned vector.
    return {
        {"shell", shell_rows()},
        {"session", session_rows()},
        {"host_presence", host_presence_rows()},
        {"web_signin", web_signin_rows()},
        {"portable_keys", portable_keys_rows()},
        {"key_replication", key_replication_rows()},
        {"private_objects", private_objects_rows()},
        {"account_space", account_space_rows()},
        {"contact_points", contact_points_rows()},
        {"replica_pairing", replica_pairing_rows()},
        {"replica_approval", replica_approval_rows()},
        {"recovery_promotion", recovery_promotion_rows()},
        {"authority_transition", authority_transition_rows()},
        {"fresh_identity", fresh_identity_rows()},
        {"protected_enrollment", protected_enrollment_rows()},
        {"linked_session", linked_session_rows()},
    };
}

std::vector<std::span<const CommandSpec>> command_group_rows() {
    std::vector<std::span<const CommandSpec>> rows;
    for (const auto& group : command_groups()) {
        // This copies the span, not the rows, so it stays usable after the temporary group list is
        // gone.
        rows.push_back(group.rows);
    }
    return rows;
}

} // namespace corvanthel::app
