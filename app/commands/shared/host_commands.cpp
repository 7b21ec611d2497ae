/*
 * Runs the first native host activation and supplies what it reads. The sources are bundles of
 * callbacks over the shared session sources, so identities, URLs and accounts are looked up when a
 * step needs them and not when the command is bound. A command captures a ceremony, makes a client
 * for that ceremony's session, and hands both to the signing host with callbacks for the key,
 * realm, trust and account synchronisation. One reads object serves the whole command, so a key
 * created along the way is available to its later reads.
 */
#include "commands/shared/host_commands.hpp"

#include <filesystem>

#include "commands/shared/registered_client.hpp"
#include "corvanthel/account_service_client/account_service_installer.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/fresh_identity/separation_record.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/signing_host/host_activation.hpp"
#include "shell/broker_agent_installation.hpp"

namespace corvanthel::app {

namespace fs = std::filesystem;

// Starts from the signing host's own trust sources and replaces two of them, the home directory
// and the check of the installation, with the application's versions. The rest keep their
// defaults.
signing_host::InstalledTrustSources installed_application_trust() {
    auto trust = signing_host::installed_trust_sources();
    trust.home = [] { return required_directory_environment(); };
    trust.verified_installation = [](const fs::path& path) {
        return load_verified_installation(path);
    };
    return trust;
}

HostCommandSources installed_host_command_sources(std::shared_ptr<const SessionSources> sources) {
    const auto trust = installed_application_trust();
    // The signer and the trusted key lookup below each get a copy of the same trust sources, so
    // both judge the installation by the same evidence.
    signing_host::ProtectedSignerSources signer{
        .installation = trust,
        .installation_identity = []() -> SessionResult<std::string> {
            // Resolved on every call, so the signer sees the installation id of the current
            // connection and not one remembered from binding time.
            auto connection = resolve_account_service_connection();
            if (!connection) {
                return std::unexpected(error_text(connection.error()));
            }
            return connection->installation_id;
        },
        .actor_realm = [sources] { return configured_actor_realm(*sources); },
    };
    return {.session = sources, .signer = std::move(signer), .trusted_actor_keys = [trust] {
                return signing_host::trusted_actor_keys(trust);
            }};
}

// Each callback holds its own share of the session sources, so the returned bundle may outlive the
// caller's pointer. Errors are turned into the session result form here, so the ceremony meets one
// kind of failure.
signing_host::CeremonySources ceremony_sources(std::shared_ptr<const SessionSources> sources) {
    return {
        .linked_session = [sources] { return linked_session(*sources); },
        .list_accounts = [sources]() -> SessionResult<std::vector<DeviceAccountSummary>> {
            auto service = account_service(*sources);
            if (!service) {
                return std::unexpected(std::move(service.error()));
            }
            return listed_accounts(*service);
        },
        .actor_hub_url = [sources]() -> SessionResult<std::string> {
            auto url = configured_url(*sources, actor_hub_selector);
            if (!url) {
                return std::unexpected(std::move(url.error()));
            }
            return url->href();
        },
        .stored_session =
            [sources](std::string_view app_instance_id) -> SessionResult<DesktopLinkedSession> {
            // The local identity is verified first, because loading the stored session takes the
            // verified result as an input. An identity that fails the check means the store is not
            // read.
            LocalApplicationIdentity local;
            auto verified = verified_local_identity(*sources, local);
            if (!verified) {
                return std::unexpected(std::move(verified.error()));
            }
            return as_session_result(load_linked_session_from_store(
                sources->store(), desktop_application_id, app_instance_id, *verified));
        },
        .pending_candidate = [sources]() -> SessionResult<std::string> {
            auto service = account_service(*sources);
            if (!service) {
                return std::unexpected(std::move(service.error()));
            }
            // The slot is described as of the current time, and only the app instance id of its
            // pending candidate is passed on.
            auto slot = service->describe_fresh_identity_credential_slot(
                fresh_identity_timestamp(current_instant()));
            if (!slot) {
                return std::unexpected(error_text(slot.error()));
            }
            return std::move(slot->pending_candidate_app_instance_id);
        },
    };
}

std::shared_ptr<signing_host::ProtectedSignerReads>
command_signer_reads(const HostCommandSources& sources) {
    // A reader supplied in the sources takes precedence. Otherwise the default passes false for
    // initialisation, so a plain read does not create a missing key.
    auto read = sources.read_signer;
    if (!read) {
        read = [signer = sources.signer](const DesktopLinkedSession& session) {
            return signing_host::protected_signer(signer, session, false);
        };
    }
    // The signer sources are captured by copy, here and in the default reader, so the returned
    // object does not depend on the argument staying alive.
    auto check = [signer = sources.signer](const DesktopLinkedSession& session) {
        return signing_host::checked_protected_helper(signer, session);
    };
    return std::make_shared<signing_host::ProtectedSignerReads>(
        std::move(read), std::move(check),
        sources.keychain ? sources.keychain() : platform::default_keychain());
}

SessionResult<signing_host::FirstNativeLantroveHostActivationStatus>
activate_first_native_lantrove_host(const HostCommandSources& sources) {
    // The temporary shared pointer lives until the whole return expression has been evaluated, so
    // the reference passed on stays valid throughout the activation.
    return activate_first_native_lantrove_host(sources, *command_signer_reads(sources));
}

SessionResult<signing_host::FirstNativeLantroveHostActivationStatus>
activate_first_native_lantrove_host(const HostCommandSources& sources,
                                    signing_host::ProtectedSignerReads& reads) {
    auto ceremony = signing_host::Ceremony::capture(ceremony_sources(sources.session));
    if (!ceremony) {
        return std::unexpected(std::move(ceremony.error()));
    }
    // The true asks for the shared device account to be synchronised; callers that must leave it
    // alone call activate_captured_ceremony themselves.
    return activate_captured_ceremony(sources, *ceremony, true, reads);
}

SessionResult<signing_host::FirstNativeLantroveHostActivationStatus>
activate_captured_ceremony(const HostCommandSources& sources,
                           const signing_host::Ceremony& ceremony, bool synchronize_shared_account,
                           signing_host::ProtectedSignerReads& reads) {
    // The client is made from the session the ceremony captured, not from a fresh load, so the hub
    // calls and the ceremony speak for the same session.
    auto client = client_for_session(*sources.session, ceremony.session());
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    const SessionSources& session = *sources.session;
    // The callbacks hold references to the arguments of this function. That works because the
    // bundle is used only by the call at the end and must not be stored beyond it.
    const signing_host::ActivationSources activation{
        .protected_signer = [&sources, &reads](const DesktopLinkedSession& linked, bool initialize)
            -> SessionResult<ProtectedFirstNativeLantroveHostSigner> {
            // An ordinary read goes through the command's reads. Only a request to initialise goes
            // straight to the protected signer, which may create the key.
            if (!initialize) {
                return reads.read(linked);
            }
            // Taken before the signer is called, so the kept key is dated from when the work began
            // and does not look newer than it is. A failed attempt is not kept.
            const auto started = std::chrono::system_clock::now();
            auto made = signing_host::protected_signer(sources.signer, linked, true);
            if (made) {
                reads.keep(linked, *made, started);
            }
            return made;
        },
        .actor_realm = [&session] { return configured_actor_realm(session); },
        .trusted_keys = sources.trusted_actor_keys,
        .store = session.store(),
        .trust = session.trust(),
        .synchronize_account = [&session](const ActorAccountSyncAssertion& record,
                                          const ActorAppContext& context) -> SessionResult<void> {
            auto synced = synchronize_shared_device_account(session, record, context);
            if (!synced) {
                return std::unexpected(std::move(synced.error()));
            }
            return {};
        },
    };
    return signing_host::activate_with_ceremony(ceremony, *client, activation,
                                                synchronize_shared_account);
}

// The sources move into the closure and live as long as the binding. The reads object is made anew
// inside each run, so one command's kept keys are not carried into the next.
void bind_host_commands(CommandBindings& bindings, HostCommandSources sources) {
    bindings.bind(
        "activate_first_native_lantrove_host",
        [sources = std::move(sources)](CommandContext&, const CommandArguments&) -> CommandOutcome {
            auto status = activate_first_native_lantrove_host(sources);
            if (!status) {
                return std::unexpected(std::move(status.error()));
            }
            return json::OrderedValue::parse(signing_host::write_activation_status());
        });
}

} // namespace corvanthel::app
