/*
 * Reports the signer of the linked session and enables it on request. Both commands branch on the
 * session's auth provider: device_native goes to the protected host, anything else to the software
 * signer, whose trust is asked of the actor hub. Enabling the software signer runs in a fixed
 * order: request a binding intent, validate it, sign it, have the hub consume it and check the
 * confirmation. Each step returns its error at once, so nothing is signed before the intent has
 * passed its checks.
 */
#include "commands/web_signin/signer_commands.hpp"

#include <cstdlib>
#include <memory>

#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/signing_host/host_activation.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"

namespace corvanthel::app {

using signing_host::DesktopLantroveSigner;

namespace {

constexpr std::string_view software_security_level = "os_credential_store_software";
constexpr std::string_view protected_security_level = "protected_local_user_presence";

// Carries an error over to a result of another value type; call it only on a result that has
// failed, since it reads the error unconditionally.
template <class T> std::unexpected<std::string> failed(const std::expected<T, std::string>& r) {
    return std::unexpected(r.error());
}

// An inactive signer is not a failure: it is reported as binding_required, with its key reference,
// so the page can offer to enable it.
SignerStatus software_status(bool active, const DesktopLantroveSigner& signer,
                             const DeviceAccountSummary& account) {
    return {active ? "ready" : "binding_required", signer.key_ref(),
            std::string(software_security_level), account.device_account_id,
            account.alignment_state};
}

// A variable as set, the empty text included; unset or not text, the default.
std::string setting_or(std::string_view variable, std::string_view fallback) {
    // The view need not end in a null byte, which getenv requires, hence the copy into a string.
    const char* value = std::getenv(std::string(variable).c_str());
    if (value == nullptr || !is_valid_utf8(value)) {
        return std::string(fallback);
    }
    return value;
}

CommandOutcome signer_status_outcome(SessionResult<SignerStatus> status) {
    if (!status) {
        return std::unexpected(std::move(status.error()));
    }
    return signer_status_body(*status);
}

} // namespace

// The members are filled by position, so their order must follow the struct's. The security level
// is the same text the status reports.
SessionResult<PublicKeyBindingRequest> software_binding_request(const DesktopLantroveSigner& signer,
                                                                std::string_view device_id) {
    return PublicKeyBindingRequest{
        signer.key_ref(),
        "device_manager",
        "ECDSA_P256_SHA256_X963",
        signer.public_key(),
        std::string(device_id),
        setting_or(device_label_variable, default_device_label),
        std::string(software_security_level),
        setting_or(signing_host::chain_network_variable, signing_host::default_chain_network_id)};
}

namespace {

// The status within a command whose reads of the protected host key are `reads`.
SessionResult<SignerStatus> signer_status(const WebSigninSources& sources,
                                          signing_host::ProtectedSignerReads* reads) {
    auto registered = sources.registered_client();
    if (!registered) {
        return failed(registered);
    }
    // These names refer into the registered result, which has to stay alive as long as they are
    // used.
    const auto& [client, account] = *registered;
    auto session = sources.linked_session();
    if (!session) {
        return failed(session);
    }
    if (session->auth_provider == "device_native") {
        auto host = sources.host_state(client, *session, reads);
        if (!host) {
            return failed(host);
        }
        // The host's state is passed on as it is; a host without a key gives an empty key
        // reference.
        return SignerStatus{host->state, host->key_ref.value_or(""),
                            std::string(protected_security_level), account.device_account_id,
                            account.alignment_state};
    }
    auto signer = sources.software_signer();
    if (!signer) {
        return failed(signer);
    }
    // The hub is asked about this device and this public key together, so a key bound for another
    // device does not count. False is an answer here; only a failed call is an error.
    auto active = client.has_active_signer(session->device_id, signer->public_key());
    if (!active) {
        return std::unexpected(active.error().to_string());
    }
    return software_status(*active, *signer, account);
}

// Null when the sources offer no shared reads; callers pass that null on.
std::shared_ptr<signing_host::ProtectedSignerReads> command_reads(const WebSigninSources& sources) {
    return sources.signer_reads ? sources.signer_reads() : nullptr;
}

} // namespace

SessionResult<SignerStatus> lantrove_signer_status(const WebSigninSources& sources) {
    // The temporary shared pointer lives until the end of the full expression, so the raw pointer
    // stays valid throughout the call.
    return signer_status(sources, command_reads(sources).get());
}

SessionResult<SignerStatus> enable_lantrove_signer(const WebSigninSources& sources) {
    auto first = sources.linked_session();
    if (!first) {
        return failed(first);
    }
    if (first->auth_provider == "device_native") {
        // The activation is a worker of its own: one that ends without an
        // answer is reported as such, not as this command's failure.
        // The status after it trusts the key the activation read.
        const auto reads = command_reads(sources);
        // Starts out as a failure, so success has to come from the activation itself. An exception
        // becomes the same fixed text, while an error the activation returns keeps its own.
        SessionResult<void> activated = std::unexpected(std::string(activation_task_failed));
        try {
            activated = sources.activate_native_host(reads.get());
        } catch (...) {
            activated = std::unexpected(std::string(activation_task_failed));
        }
        if (!activated) {
            return failed(activated);
        }
        // Uses the same reads object as the activation; a fresh one would not carry over what the
        // activation read.
        return signer_status(sources, reads.get());
    }
    auto registered = sources.registered_client();
    if (!registered) {
        return failed(registered);
    }
    const auto& [client, account] = *registered;
    auto signer = sources.software_signer();
    if (!signer) {
        return failed(signer);
    }
    // The session is read again, and the device id below comes from this read alone, so the hub
    // check, the binding request and the confirmation all name one device.
    auto session = sources.linked_session();
    if (!session) {
        return failed(session);
    }
    const std::string& device_id = session->device_id;
    auto active = client.has_active_signer(device_id, signer->public_key());
    if (!active) {
        return std::unexpected(active.error().to_string());
    }
    // A key the hub already trusts needs no second binding, so enabling twice issues no new
    // intent.
    if (*active) {
        return software_status(true, *signer, account);
    }
    auto request = software_binding_request(*signer, device_id);
    if (!request) {
        return failed(request);
    }
    auto intent = client.issue_public_key_binding(*request);
    if (!intent) {
        return std::unexpected(intent.error().to_string());
    }
    auto keys = sources.trusted_actor_keys();
    if (!keys) {
        return failed(keys);
    }
    // Checked against the client's own context and the trusted actor keys before the key is used.
    if (auto valid = validate(*intent, client.context(), nullptr, *keys, current_instant());
        !valid) {
        return std::unexpected(valid.error().to_string());
    }
    // An intent can be valid and still be for another operation or key; signing it would approve
    // something this command did not ask for.
    if (intent->operation_kind != "public_key_binding" ||
        intent->requested_key_ref != signer->key_ref()) {
        return std::unexpected(std::string(binding_intent_mismatch));
    }
    auto result = signer->sign(*intent);
    if (!result) {
        return failed(result);
    }
    auto consumed = client.consume_signing_intent(*result);
    if (!consumed) {
        return std::unexpected(consumed.error().to_string());
    }
    // A successful call is not enough: the hub must report the intent as consumed and name the
    // same device. Only then is the signer reported ready, without asking the hub again.
    if (consumed->state != "consumed" || consumed->trusted_device_id != device_id) {
        return std::unexpected(std::string(binding_not_confirmed));
    }
    return software_status(true, *signer, account);
}

// The sources are fetched anew on each command, not once at binding time.
void bind_signer_commands(CommandBindings& bindings, WebSigninCommandSources shared) {
    bindings.bind("lantrove_signer_status",
                  [shared](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      return signer_status_outcome(lantrove_signer_status(*shared()));
                  });
    bindings.bind("enable_lantrove_signer",
                  [shared](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      return signer_status_outcome(enable_lantrove_signer(*shared()));
                  });
}

} // namespace corvanthel::app
