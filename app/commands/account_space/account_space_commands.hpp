// The ten account space commands: leaving a shared space (review, execute,
// status) and splitting one across its members' computers (list carriers,
// import a review or a consent, approve, execute, status, cancel). A request
// whose outcome cannot be known is kept in the keychain before it leaves, and
// the status commands settle it with the hub. The commands that change the
// pending partition review run one at a time, so no change is lost. Carriers
// are never removed from the folder; the listing leaves out a review carried
// out from this computer or refused by the hub as stale (noted in the
// keychain, so also after a restart) and a review made stale by a later one
// for the same account space.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "commands/shared/session_clients.hpp"
#include "corvanthel/account_space/partition_records.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

inline constexpr std::string_view separation_confirmation = "SEPARATE THIS IDENTITY";
inline constexpr std::string_view partition_confirmation = "PARTITION CONNECTED VIEW";

// What the commands read. The installed form reads the session clients and the
// platform keychain; tests hand in their own.
struct AccountSpaceSources {
    std::function<SessionResult<DesktopLinkedSession>()> linked_session;
    std::function<SessionResult<ActorBrokerClient>(const DesktopLinkedSession&)> client_for_session;
    std::function<SessionResult<std::string>()> actor_realm;
    std::shared_ptr<platform::Keychain> keychain;
    std::function<rfc3339::Instant()> now;
};

[[nodiscard]] AccountSpaceSources
installed_account_space_sources(std::shared_ptr<const SessionSources> sources);

// The partition under review on this computer, kept in the shell's pending state.
struct PartitionForeground {
    std::string actor_realm;
    std::string operation_id;
    std::string expires_at;
    account_space::AccountSpacePartitionReview review;
    std::vector<account_space::AccountSpacePartitionConsent> consents;
    std::optional<std::string> invitation_file;
    std::optional<std::string> consent_file;
};

void bind_account_space_commands(CommandBindings& bindings, AccountSpaceSources sources);

} // namespace corvanthel::app
