// The private-object commands: this computer's recipient key made or read and
// registered with the hub for the principal's personas, and the review,
// decryption and dismissal of the pending carrier the shell was handed. The
// pending state's lock is held through a review's read of the carrier, but
// never across a decryption or any keychain or network work.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "commands/shared/session_clients.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

inline constexpr std::string_view private_object_runtime_family = "palavorin";
inline constexpr std::string_view private_object_runtime_lane = "local";

struct PrivateObjectSources {
    // The hub client registered for this app instance.
    std::function<SessionResult<ActorBrokerClient>()> registered_client;
    // Where the recipient key item lives.
    std::function<std::shared_ptr<platform::Keychain>()> keychain;
};

// The registered client of the installed sources, and the process's keychain.
[[nodiscard]] PrivateObjectSources
installed_private_object_sources(std::shared_ptr<const SessionSources> sources);

struct PrivateObjectRecipientRegistration {
    std::string recipient_ref;
    std::string algorithm;
    std::string public_key_spki;
    std::string custody;
    std::size_t registered_persona_count = 0;
};

// The key made or read on the context's blocking pool once the client exists,
// then registered for each persona subject the hub lists, one at a time.
[[nodiscard]] SessionResult<PrivateObjectRecipientRegistration>
private_object_recipient(const CommandContext& context, const PrivateObjectSources& sources);

[[nodiscard]] CommandOutcome pending_private_object_review(PendingPrivateObjectFile& pending);
[[nodiscard]] CommandOutcome decrypt_pending_private_object(PendingPrivateObjectFile& pending,
                                                            std::string_view confirmation,
                                                            const PrivateObjectSources& sources);
[[nodiscard]] CommandOutcome cancel_pending_private_object(PendingPrivateObjectFile& pending);

void bind_private_object_commands(CommandBindings& bindings, PrivateObjectSources sources);

} // namespace corvanthel::app
