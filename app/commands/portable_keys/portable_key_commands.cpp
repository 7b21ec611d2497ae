#include "commands/portable_keys/portable_key_commands.hpp"

#include "commands/session/registered_client.hpp"

namespace corvanthel::app {

namespace {

namespace pkv = portable_key_vault;

// An answer's compact text as the JSON value the bridge sends.
CommandOutcome portable_key_answer(std::string_view text) {
    auto value = json::parse(text);
    if (!value) {
        return std::unexpected(std::string(pkv::vault_not_encoded));
    }
    return std::move(*value);
}

CommandOutcome
portable_descriptor_outcome(const pkv::VaultResult<pkv::PortableKeyDescriptor>& result) {
    if (!result) {
        return std::unexpected(result.error());
    }
    return portable_key_answer(pkv::write_descriptor(*result));
}

pkv::PortableKeyCreateRequest portable_create_request(const CommandArguments& arguments) {
    // Already read once by the same reader while the arguments were checked.
    return pkv::portable_key_create_request_schema().read(arguments.value("request")).value();
}

std::vector<std::string> portable_text_list(const CommandArguments& arguments,
                                            std::string_view key) {
    return arguments.value(key).get<std::vector<std::string>>();
}

// Runs `operation` once the gate has passed.
template <class Operation>
CommandBody portable_gated(std::shared_ptr<const PortableKeySources> sources, Operation operation) {
    return [sources = std::move(sources), operation = std::move(operation)](
               CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
        if (auto passed = sources->gate(); !passed) {
            return std::unexpected(passed.error());
        }
        return operation(sources->vault(), arguments);
    };
}

} // namespace

PortableKeySources installed_portable_key_sources(std::shared_ptr<const SessionSources> sources) {
    return {
        .gate = [sources]() -> SessionResult<void> {
            // Only the gate's verdict is used; the client and account are let go.
            if (auto registered = registered_client(*sources); !registered) {
                return std::unexpected(registered.error());
            }
            return {};
        },
        .vault = [] { return pkv::DesktopPortableKeyVault(platform::default_keychain()); },
    };
}

void bind_portable_key_commands(CommandBindings& bindings, PortableKeySources given) {
    bindings.bind_record(
        "PortableKeyCreateRequest", [](const json::Value& value) -> json::DecodeResult {
            pkv::PortableKeyCreateRequest request;
            return pkv::portable_key_create_request_schema().read_into(value, request);
        });
    auto sources = std::make_shared<const PortableKeySources>(std::move(given));
    using Vault = pkv::DesktopPortableKeyVault;

    bindings.bind(
        "portable_key_inventory",
        portable_gated(sources, [](const Vault& vault, const CommandArguments&) -> CommandOutcome {
            auto listed = vault.list_key_descriptors();
            if (!listed) {
                return std::unexpected(listed.error());
            }
            return portable_key_answer(pkv::write_descriptors(*listed));
        }));
    bindings.bind(
        "portable_key_generate",
        portable_gated(sources, [](const Vault& vault, const CommandArguments& arguments) {
            return portable_descriptor_outcome(
                vault.generate_key(portable_create_request(arguments)));
        }));
    bindings.bind(
        "portable_key_import_wif",
        portable_gated(sources, [](const Vault& vault, const CommandArguments& arguments) {
            const auto wif = arguments.secret("privateKeyWif");
            return portable_descriptor_outcome(
                vault.import_wif(portable_create_request(arguments), wif.view()));
        }));
    bindings.bind(
        "portable_key_prepare_recovery_phrase",
        portable_gated(sources, [](const Vault& vault, const CommandArguments&) -> CommandOutcome {
            auto prepared = vault.prepare_recovery_phrase();
            if (!prepared) {
                return std::unexpected(prepared.error());
            }
            const auto text = pkv::write_preparation(*prepared);
            return portable_key_answer(text.view());
        }));
    bindings.bind(
        "portable_key_import_recovery_phrase",
        portable_gated(sources, [](const Vault& vault, const CommandArguments& arguments) {
            const auto phrase = arguments.secret("phrase");
            return portable_descriptor_outcome(
                vault.import_recovery_phrase(portable_create_request(arguments), phrase.view(),
                                             portable_text_list(arguments, "expectedWords")));
        }));
    bindings.bind(
        "portable_key_generate_from_recovery_phrase",
        portable_gated(sources, [](const Vault& vault, const CommandArguments& arguments) {
            return portable_descriptor_outcome(
                vault.generate_from_recovery_phrase(portable_create_request(arguments)));
        }));
    bindings.bind(
        "portable_key_update",
        portable_gated(sources, [](const Vault& vault, const CommandArguments& arguments) {
            return portable_descriptor_outcome(vault.update_key(
                arguments.text("keyRef"), arguments.text("label"), arguments.text("status")));
        }));
    bindings.bind(
        "portable_key_remove",
        portable_gated(sources, [](const Vault& vault, const CommandArguments& arguments) {
            return portable_descriptor_outcome(
                vault.remove_key(arguments.text("keyRef"), arguments.text("confirmationText")));
        }));
    bindings.bind(
        "portable_key_sign_digest",
        portable_gated(
            sources, [](const Vault& vault, const CommandArguments& arguments) -> CommandOutcome {
                auto signature =
                    vault.sign_digest(arguments.text("keyRef"), arguments.text("digestBase64"),
                                      arguments.boolean("highRiskConfirmed"));
                if (!signature) {
                    return std::unexpected(signature.error());
                }
                return portable_key_answer(pkv::write_signature(*signature));
            }));
}

} // namespace corvanthel::app
