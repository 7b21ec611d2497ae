/*
 * Brings this device from whatever host state the hub reports to a ready host with its account
 * recorded, checking the ceremony again between steps. activate_with_ceremony leads: it finishes a
 * binding left pending, activates a first host when the hub has none, binds the key when the host
 * asks for it, and ends with the account record. The ceremony, the client and the sources are
 * passed down to each helper. The first failure ends the run with its message, and nothing here
 * undoes the steps before it.
 */
#include "corvanthel/signing_host/activation_ceremony.hpp"

#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/signing_host/host_activation.hpp"

namespace corvanthel::signing_host {
namespace {

using Kind = DesktopCoreError::Kind;

// Kind and status must both match, so an error of another kind is not taken for the hub's own
// refusal, whatever status it carries.
bool hub_refused(const DesktopCoreError& error, std::uint16_t status) {
    return error.kind() == Kind::ActorHubRejected && error.status() == status;
}

std::expected<void, std::string> resume_interrupted_binding(const Ceremony& ceremony,
                                                            const ActorBrokerClient& client,
                                                            const ActivationSources& sources) {
    // Read with `initialize` false: resuming works with the key that is already there and never
    // creates one.
    auto signer = sources.protected_signer(ceremony.session(), false);
    if (!signer) {
        return std::unexpected(std::move(signer.error()));
    }
    if (auto checked = ceremony.check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto keys = sources.trusted_keys();
    if (!keys) {
        return std::unexpected(std::move(keys.error()));
    }
    // The reason for a failed resume is not passed on; the caller gets the one fixed text.
    if (!client.resume_native_binding(signer->public_key(), signer->key_ref(), *keys,
                                      sources.store)) {
        return std::unexpected(std::string(binding_resume_failed));
    }
    // A ceremony that changed during the resume still ends the activation, although the resume
    // itself went through.
    return ceremony.check();
}

// The hub's signed record of the device account, enrolling this device first
// when the hub has none; the account service records it for the command.
std::expected<void, std::string> record_device_account(const Ceremony& ceremony,
                                                       const ActorBrokerClient& client,
                                                       const NativeHostState& host,
                                                       const ActivationSources& sources,
                                                       bool synchronize_shared_account) {
    auto record = device_account_registry_record(client);
    // Only 404 leads to enrolling. A 403, which counts as an absent host in
    // activate_with_ceremony, is an error here and falls through to the test below.
    if (!record && hub_refused(record.error(), 404)) {
        auto enrollment = DesktopLantroveGatewayEnrollment::load_existing_in(
            sources.store, desktop_application_id, client.context().app_instance_id, sources.trust);
        if (!enrollment) {
            return std::unexpected(enrollment.error().to_string());
        }
        if (synchronize_shared_account) {
            if (auto checked = ceremony.check(); !checked) {
                return std::unexpected(std::move(checked.error()));
            }
        }
        if (auto created = create_device_account_enrollment(
                client, host.device_id, enrollment->public_key(), current_instant());
            !created) {
            return std::unexpected(created.error().to_string());
        }
        // The record is read back from the hub, so both paths continue with the same kind of
        // answer. A second 404 is final, as nothing loops.
        record = device_account_registry_record(client);
    }
    if (!record) {
        return std::unexpected(record.error().to_string());
    }
    if (auto checked = ceremony.check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // Without synchronizing, the record only had to exist at the hub; its content is dropped.
    if (!synchronize_shared_account) {
        return {};
    }
    return sources.synchronize_account(*record, client.context());
}

} // namespace

std::expected<FirstNativeLantroveHostActivationStatus, std::string>
activate_with_ceremony(const Ceremony& ceremony, const ActorBrokerClient& client,
                       const ActivationSources& sources, bool synchronize_shared_account) {
    // Settled before the host state is read, so that the state below already reflects a resumed
    // binding.
    auto pending = client.has_pending_native_binding(sources.store);
    if (!pending) {
        return std::unexpected(pending.error().to_string());
    }
    if (*pending) {
        if (auto resumed = resume_interrupted_binding(ceremony, client, sources); !resumed) {
            return std::unexpected(std::move(resumed.error()));
        }
    }
    auto first = client.native_host_state();
    // The hub answers 403 as well as 404 for an app instance it has no host for.
    const bool absent =
        !first && (hub_refused(first.error(), 403) || hub_refused(first.error(), 404));
    if (!first && !absent) {
        return std::unexpected(first.error().to_string());
    }
    if (auto checked = ceremony.check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // Only a host the hub does not know lets the helper create a key. For a known host a new key
    // would not be the one its record names.
    auto signer = sources.protected_signer(ceremony.session(), absent);
    if (!signer) {
        return std::unexpected(std::move(signer.error()));
    }
    if (auto checked = ceremony.check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const std::string public_key = signer->public_key();
    const std::string key_ref = signer->key_ref();
    if (absent) {
        auto realm = sources.actor_realm();
        if (!realm) {
            return std::unexpected(std::move(realm.error()));
        }
        // Keeps references to the signer and the ceremony, so both must outlive the activation
        // call; here they do.
        const GuardedActivationSigner guarded(*signer, ceremony);
        if (!client.activate_first_native_lantrove_host(*realm, guarded, current_instant(),
                                                        sources.store)) {
            return std::unexpected(std::string(activation_unfinished));
        }
        if (auto checked = ceremony.check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
    }
    // Read again on both paths: `first` holds an error when the host was absent, and is older than
    // the signer read otherwise.
    auto host = client.native_host_state();
    if (!host) {
        return std::unexpected(host.error().to_string());
    }
    // This accepts a host that names no key reference yet, so one still awaiting its binding can
    // pass on to the next step.
    if (auto mine = require_host_of_signer(*host, public_key, key_ref); !mine) {
        return std::unexpected(mine.error().to_string());
    }
    if (host->state == "binding_required") {
        auto bound = bind_native_signer(client, *host, *signer, ceremony, sources.trusted_keys,
                                        sources.store);
        if (!bound) {
            return std::unexpected(std::move(bound.error()));
        }
        // The checks below then judge the state after the binding, not the one that asked for it.
        host = std::move(*bound);
    }
    if (auto checked = ceremony.check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    if (auto ready = host->require_key(public_key, key_ref); !ready) {
        return std::unexpected(ready.error().to_string());
    }
    // Any other state stops here, before the device account is touched. For example, "ready" skips
    // the binding and passes, while a host still "binding_required" after binding is refused.
    if (host->state != "ready") {
        return std::unexpected(std::string(protected_signer_not_ready));
    }
    if (auto recorded =
            record_device_account(ceremony, client, *host, sources, synchronize_shared_account);
        !recorded) {
        return std::unexpected(std::move(recorded.error()));
    }
    return FirstNativeLantroveHostActivationStatus{};
}

} // namespace corvanthel::signing_host
