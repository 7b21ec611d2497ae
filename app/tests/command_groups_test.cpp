/*
 * Holds the command table, the group list, the folders on disk, the page's sources and the
 * installed bindings against one another, so that a command added in one place and forgotten in
 * another fails here. Two helpers reduce their sources to sets of names, the table's rows and the
 * names found in the page's TypeScript, and the tests compare such sets for equality. The folder
 * and page scans read the source tree under CORVANTHEL_SOURCE_DIR at run time, so the checkout has
 * to be there. The last test runs the groups' registrations one by one on fresh bindings and
 * compares their union with the default bindings.
 */
#include "commands/command_groups.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "commands/account_space/account_space_group.hpp"
#include "commands/authority_transition/authority_transition_group.hpp"
#include "commands/contact_points/contact_point_commands.hpp"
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
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;

// Table commands the page does not call yet; each leaves this list when its
// page action arrives.
const std::set<std::string> not_called_by_the_page{
    "approve_actor_authority_transition",
    "cancel_actor_authority_transition",
    "portable_key_sign_digest",
    "prepare_actor_authority_transition",
};

// A set folds repeated names into one, which is why the first test also counts rows in a multiset.
std::set<std::string> table_names() {
    std::set<std::string> names;
    for (const auto& spec : command_table()) {
        names.emplace(spec.name);
    }
    return names;
}

// The command names the page's sources pass to the bridge: the first argument
// of invokeCommand, and of the action builders that forward to it.
std::set<std::string> page_command_names() {
    // The name has to be a literal in double quotes straight after the parenthesis, with white
    // space or a line break allowed between. One plain type argument may come before it:
    // forward<Reply>("x") matches, a type argument with nested angle brackets does not.
    const std::regex call(
        R"re(\b(?:invokeCommand|forward|direct)(?:<[^>]*>)?\(\s*"([a-z0-9_]+)")re");
    std::set<std::string> names;
    for (const auto& entry :
         fs::recursive_directory_iterator(fs::path(CORVANTHEL_SOURCE_DIR) / "app/ui/src")) {
        const auto name = entry.path().filename().string();
        const auto extension = entry.path().extension();
        // Test sources are skipped, since a name found in them is no call of the page. A file such
        // as connect.test.ts ends in .ts, so the extension alone would let it in; the search for
        // ".test." keeps it out.
        if (!entry.is_regular_file() || (extension != ".ts" && extension != ".tsx") ||
            name.find(".test.") != std::string::npos ||
            entry.path().string().find("/testing/") != std::string::npos) {
            continue;
        }
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        const std::string source = text.str();
        // The iterator refers into source, so source has to be a named string that outlives the
        // loop. A default-built iterator marks the end, and capture 1 is the name without its
        // quotes.
        for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) {
            names.insert((*it)[1].str());
        }
    }
    return names;
}

TEST(CommandGroups, TheTableIsTheGroupsRowsJoinedEachNameOnce) {
    // A multiset keeps repeats: a name held by two groups has a count of 2 and is reported by
    // name, where the set compared further down would hide it.
    std::multiset<std::string> names;
    std::size_t rows = 0;
    for (const auto& group : command_groups()) {
        EXPECT_FALSE(group.rows.empty()) << group.folder;
        for (const auto& spec : group.rows) {
            names.emplace(spec.name);
            ++rows;
        }
    }
    // The total is pinned here and once more on the joined table, so adding or removing a command
    // means changing both numbers. 113 distinct names here, the same names in the table and 113
    // rows there together show that the table has no repeat either.
    EXPECT_EQ(rows, 113u);
    for (const auto& name : names) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), table_names());
    EXPECT_EQ(command_table().size(), 113u);
}

// Every folder of app/commands is a group but shared/, which holds what several
// groups build on and no rows of its own.
TEST(CommandGroups, EveryGroupFolderIsListed) {
    std::set<std::string> folders;
    for (const auto& entry :
         fs::directory_iterator(fs::path(CORVANTHEL_SOURCE_DIR) / "app/commands")) {
        if (entry.is_directory() && entry.path().filename() != "shared") {
            folders.insert(entry.path().filename().string());
        }
    }
    std::set<std::string> listed;
    for (const auto& group : command_groups()) {
        listed.emplace(group.folder);
    }
    // Works in both directions: a new folder that is not listed fails, and so does a listed group
    // whose folder is gone.
    EXPECT_EQ(listed, folders);
}

TEST(CommandGroups, ThePageCallsExactlyTheTablesCommands) {
    const auto page = page_command_names();
    // An empty set means that the scan or its pattern found nothing; stopping here keeps that
    // apart from a real difference of names.
    ASSERT_FALSE(page.empty());
    std::set<std::string> expected;
    for (const auto& name : table_names()) {
        if (!not_called_by_the_page.contains(name)) {
            expected.insert(name);
        }
    }
    // A page call to a name outside the table fails, and so does a call to a name still on the
    // exception list, which forces the name off that list.
    EXPECT_EQ(page, expected);
}

// A group binds the bodies of its own rows and no other group's.
TEST(CommandGroups, EachGroupBindsOnlyItsOwnRows) {
    const auto sessions = installed_session_sources();
    const struct {
        std::string_view folder;
        std::function<void(CommandBindings&)> bind;
    } groups[] = {
        {"shell", [](CommandBindings& bindings) { register_shell(bindings); }},
        {"session", [&](CommandBindings& bindings) { register_session(bindings, sessions); }},
        {"host_presence",
         [&](CommandBindings& bindings) { register_host_presence(bindings, sessions); }},
        {"web_signin", [&](CommandBindings& bindings) { register_web_signin(bindings, sessions); }},
        {"linked_session",
         [&](CommandBindings& bindings) { register_linked_session(bindings, sessions); }},
        {"private_objects",
         [&](CommandBindings& bindings) {
             register_private_objects(bindings, installed_private_object_sources(sessions));
         }},
        {"portable_keys",
         [&](CommandBindings& bindings) { register_portable_keys(bindings, sessions); }},
        {"account_space",
         [&](CommandBindings& bindings) { register_account_space(bindings, sessions); }},
        {"protected_enrollment",
         [&](CommandBindings& bindings) { register_protected_enrollment(bindings, sessions); }},
        {"recovery_promotion",
         [&](CommandBindings& bindings) { register_recovery_promotion(bindings, sessions); }},
        {"authority_transition",
         [&](CommandBindings& bindings) { register_authority_transition(bindings, sessions); }},
        {"contact_points",
         [&](CommandBindings& bindings) {
             register_contact_points(bindings, installed_contact_point_sources());
         }},
        {"key_replication",
         [&](CommandBindings& bindings) { register_key_replication(bindings, sessions); }},
        {"replica_pairing", [](CommandBindings& bindings) { register_replica_pairing(bindings); }},
        {"fresh_identity",
         [&](CommandBindings& bindings) { register_fresh_identity(bindings, sessions); }},
        {"replica_approval",
         [](CommandBindings& bindings) { register_replica_approval(bindings); }},
    };
    std::set<std::string> bound_by_groups;
    for (const auto& group : groups) {
        // Fresh bindings for each group, so what is found in them came from this registration
        // alone.
        CommandBindings bindings;
        group.bind(bindings);
        std::set<std::string> own;
        for (const auto& entry : command_groups()) {
            if (entry.folder == group.folder) {
                for (const auto& spec : entry.rows) {
                    own.emplace(spec.name);
                }
            }
        }
        // A folder name in the array that matches no group leaves this set empty; without the
        // stop, its bindings would be reported one by one as another group's.
        ASSERT_FALSE(own.empty()) << group.folder;
        // Looks up the whole table and not just the group's rows, since a foreign binding shows up
        // only under the foreign name. A row without a binding is passed over here.
        for (const auto& spec : command_table()) {
            if (bindings.find(spec.name) != nullptr) {
                EXPECT_TRUE(own.contains(std::string(spec.name)))
                    << group.folder << " binds " << spec.name;
                bound_by_groups.emplace(spec.name);
            }
        }
    }
    // The installed bindings are exactly the groups' own.
    std::set<std::string> bound_by_default;
    const auto defaults = default_command_bindings();
    for (const auto& spec : command_table()) {
        if (defaults.find(spec.name) != nullptr) {
            bound_by_default.emplace(spec.name);
        }
    }
    // Also guards the array above: if a group that binds a body were left out of it, its names
    // would be in the defaults and not in the union.
    EXPECT_EQ(bound_by_default, bound_by_groups);
}

} // namespace
} // namespace corvanthel::app
