// The commands one page refresh sends, in the page's order, and the bindings of
// their groups over the given session sources.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/account_space/account_space_group.hpp"
#include "commands/fresh_identity/fresh_identity_group.hpp"
#include "commands/portable_keys/portable_keys_group.hpp"
#include "commands/private_objects/private_objects_group.hpp"
#include "commands/session/session_group.hpp"
#include "commands/shell/shell_group.hpp"
#include "commands/web_signin/web_signin_group.hpp"
#include "session_fakes.hpp"

namespace corvanthel::app::testing {

// The page's commands in its order: each inner list is sent at once.
inline const std::vector<std::vector<std::string>> refresh_steps = {
    {"desktop_connection_status"},
    {"desktop_persona_presentation"},
    {"claim_direct_navigation"},
    {"claim_home_native_operation_activation"},
    {"pending_native_web_signin"},
    {"pending_private_object_review"},
    {"fresh_identity_status"},
    {"pending_approvals", "pending_device_account_bootstraps", "lantrove_signer_status",
     "portable_key_inventory", "portable_key_list_backup_files", "device_access_closure_operations",
     "security_dependency_inventory", "account_space_self_unlink_status",
     "account_space_partition_status", "list_account_space_partition_carriers"},
    {"desktop_sign_in_methods"},
};

inline CommandBindings refresh_bindings(const std::shared_ptr<const SessionSources>& sources) {
    CommandBindings bindings;
    register_shell(bindings);
    register_session(bindings, sources);
    register_web_signin(bindings, sources);
    register_portable_keys(bindings, sources);
    register_private_objects(bindings, installed_private_object_sources(sources));
    register_account_space(bindings, sources);
    register_fresh_identity(bindings, sources);
    return bindings;
}

} // namespace corvanthel::app::testing
