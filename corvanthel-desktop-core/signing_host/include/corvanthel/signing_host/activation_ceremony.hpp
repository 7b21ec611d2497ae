// The first native host activation as one ceremony: it makes this installation
// the linked account's protected signing host and leaves the host "ready",
// with its protected key registered at the hub and bound to the account. An
// interrupted binding is resumed first; the activation exchange runs only
// while the hub knows no host; the binding runs while the hub asks for one;
// the device account is then recorded. Every step that commits something is
// bracketed by the ceremony's check, and nothing falls back to a software key.
#pragma once

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/device_account_records/actor_account_sync.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/host_presence/protected_host_signer.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/signing_host/ceremony.hpp"
#include "corvanthel/signing_host/native_signer_binding.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace corvanthel::signing_host {

inline constexpr std::string_view binding_resume_failed = "The interrupted signer binding could "
                                                          "not be resumed. Keep the original "
                                                          "account and signing key.";
inline constexpr std::string_view activation_unfinished =
    "Protected activation did not finish. Retry with this same account; no software key "
    "fallback is allowed.";
inline constexpr std::string_view protected_signer_not_ready = "The protected signer is not ready.";

// The command's one success answer.
struct FirstNativeLantroveHostActivationStatus {
    std::string state = "active";
    std::string code = "protected_host_ready";
};

// What the ceremony reaches beyond the hub client; each failure is the message
// the ceremony ends with.
struct ActivationSources {
    // The protected host signer of the session; `initialize` creates the key first.
    std::function<std::expected<ProtectedFirstNativeLantroveHostSigner, std::string>(
        const DesktopLinkedSession&, bool initialize)>
        protected_signer;
    std::function<std::expected<std::string, std::string>()> actor_realm;
    TrustedKeysSource trusted_keys;
    // Keeps the pending activation, the binding journal and the gateway key.
    CredentialStore store = CredentialStore::in_memory();
    TrustRoots trust;
    // Records the hub's signed device account in the account service.
    std::function<std::expected<void, std::string>(const ActorAccountSyncAssertion&,
                                                   const ActorAppContext&)>
        synchronize_account;
};

// `client` speaks for the ceremony's session. With `synchronize_shared_account`
// clear (a fresh-identity candidate) the account service is left alone.
[[nodiscard]] std::expected<FirstNativeLantroveHostActivationStatus, std::string>
activate_with_ceremony(const Ceremony& ceremony, const ActorBrokerClient& client,
                       const ActivationSources& sources, bool synchronize_shared_account);

} // namespace corvanthel::signing_host
