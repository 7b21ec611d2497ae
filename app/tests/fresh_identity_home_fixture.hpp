// One installation that starts fresh the whole way, as the newcomer's road
// leaves it: linked on the device-native road, local approval enrolled, the
// first native host activated, against the local services and the account
// service itself (its vault in this home, its presence key in the
// installation's signing helper), each request handed to the service for the
// installed application as its socket server hands it over once the caller is
// verified; its credentials stay in the file keychain of the home, beside the
// helper's keys. The home counts what a command costs: helper starts for host keys,
// approver runs, account-service requests, hub and auth-host requests.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "commands/fresh_identity/fresh_identity_commands.hpp"
#include "commands/session/presence_commands.hpp"
#include "commands/session/session_commands.hpp"
#include "commands/shared/host_commands.hpp"
#include "corvanthel/account_service/presence/installed_presence_authority.hpp"
#include "corvanthel/account_service/requests/peer_verifier.hpp"
#include "corvanthel/account_service/requests/unix_service.hpp"
#include "corvanthel/account_service/vault/vault_key_store.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/installation_integrity/protected_installation.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "local_service_set.hpp"
#include "protected_host_installation.hpp"
#include "scratch_environment.hpp"
#include "session_fakes.hpp"
#include "shell_test_host.hpp"
#include "walk_fixtures.hpp"

namespace corvanthel::app::testing {

// The account service in this process, for the installed application of one home.
class InProcessAccountService final : public AccountServiceTransport {
  public:
    InProcessAccountService(const std::filesystem::path& home,
                            const VerifiedAuthorityBinding& binding,
                            const std::filesystem::path& foreground) {
        namespace as = corvanthel::account_service;
        const std::string identity(corvanthel::testing::installed_identity);
        caller_ = {std::string(host_platform_word), std::string(desktop_application_id),
                   as::derived_app_instance_id(host_platform_word, desktop_application_id, identity,
                                               foreground.string()),
                   identity};
        const auto folder = home / "service";
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        auto store = as::credential_store(platform::make_memory_keychain());
        auto actors = as::actor_sync_policy(binding.actor_keys);
        auto receipts = as::unix_service::receipt_trust_policy(
            {{binding.vidudovu.receipt_key_id, binding.vidudovu_receipt_key}});
        if (!store || !actors || !receipts) {
            ADD_FAILURE() << "the account service's trust could not be made";
            return;
        }
        auto opened = as::DeviceAccountService::open_with_actor_sync_presence_and_receipt_policy(
            as::EncryptedVaultFile(folder / "device-account-vault-v3.enc"),
            std::make_unique<as::OsVaultCredentialStore>(std::move(*store)),
            as::TrustedApplicationPolicy::corvanthel_desktop(host_platform_word, identity),
            std::move(*actors),
            as::installed_presence_authority(protected_custody_record_path(home), identity),
            std::move(*receipts));
        if (!opened) {
            ADD_FAILURE() << opened.error().message();
            return;
        }
        service_.emplace(std::move(*opened));
        handler_.emplace(*service_);
    }

    std::expected<json::Value, std::string> exchange(json::Value request) override {
        const std::string text = request.dump();
        std::lock_guard lock(mutex_);
        ++requests_;
        if (!handler_) {
            return std::unexpected(std::string("the account service did not open"));
        }
        auto answered = handler_->handle(text, caller_);
        const std::string body = answered
                                     ? std::move(*answered)
                                     : corvanthel::account_service::platform_ipc::ipc_error_object(
                                           answered.error().error);
        auto parsed = json::parse(body);
        if (!parsed) {
            return std::unexpected(std::string("unreadable answer"));
        }
        if (parsed->is_object() && parsed->contains("error")) {
            return std::unexpected((*parsed)["error"].get<std::string>());
        }
        return std::move(*parsed);
    }

    [[nodiscard]] std::size_t requests() const { return requests_.load(); }
    [[nodiscard]] const std::string& app_instance_id() const { return caller_.app_instance_id; }

  private:
    std::mutex mutex_;
    std::atomic<std::size_t> requests_ = 0;
    corvanthel::account_service::VerifiedCaller caller_;
    std::optional<corvanthel::account_service::DeviceAccountService> service_;
    std::optional<corvanthel::account_service::unix_service::ServiceRequestHandler> handler_;
};

// What the helper asks the approver for a key's creation and for the presence
// key's two signatures; every other prompt is a host key's signature.
inline constexpr std::string_view creation_prompt =
    "Create a protected Corvanthel approval key on this Mac";
inline constexpr std::string_view presence_enrollment_prompt =
    "Enroll Corvanthel local approval for this Mac";
inline constexpr std::string_view presence_assertion_prompt =
    "Approve establishing Corvanthel Lantrove on this Mac";

struct FreshIdentityHome {
    FreshIdentityHome() {
        install.realm = std::string(corvanthel::testing::local_actor_realm);
        aim_at(*sources, set.services());
        sources->binding = set.release_trust_files().verified().value();
        service = std::make_shared<InProcessAccountService>(home.path(), sources->binding,
                                                            install.foreground());
        sources->front = service;
        sources->store_ = CredentialStore(keychain);
    }

    // The installation's signer sources, whose every key read through the
    // helper is counted (a creation shows as its prompt). The installation's
    // checks run without the helper and are not.
    [[nodiscard]] HostCommandSources host_sources() {
        return {.session = sources,
                .signer = install.sources(),
                .trusted_actor_keys = [this]() -> SessionResult<TrustedActorKeys> {
                    return set.intents().trusted_keys();
                },
                .read_signer =
                    [signer = install.sources(),
                     counted = key_helper_runs](const DesktopLinkedSession& session) {
                        ++*counted;
                        return signing_host::protected_signer(signer, session, false);
                    },
                .keychain = [k = keychain] { return k; }};
    }

    CommandBindings bound() {
        CommandBindings made;
        bind_session_commands(made, sources);
        bind_presence_commands(made, sources);
        bind_host_commands(made, host_sources());
        bind_fresh_identity_commands(made, {.session = sources, .host = host_sources(), .now = [] {
                                                return current_instant();
                                            }});
        return made;
    }

    CommandOutcome call(std::string name, json::Value arguments = json::Value::object()) {
        install.enter(env);
        return dispatch_and_wait(dispatcher, std::move(name), std::move(arguments));
    }

    // The newcomer's road up to a ready host: the link, local approval, the
    // host. The first failure, or nothing.
    std::optional<std::string> walk_to_ready_host() {
        for (const char* command : {"start_device_native_account", "enroll_lantrove_host_presence",
                                    "activate_first_native_lantrove_host"}) {
            if (auto done = call(command); !done) {
                return std::string(command) + ": " + done.error();
            }
        }
        return std::nullopt;
    }

    CommandOutcome begin_fresh_identity() {
        return call("begin_fresh_identity",
                    {{"confirmation", std::string(fresh_identity_confirmation)}});
    }

    // What has been spent so far; a call costs the difference.
    struct Costs {
        // Helper runs for host keys: reads and creations, then signatures.
        std::size_t key_reads = 0;
        std::size_t key_signatures = 0;
        // Approver runs: every creation and signature of either key.
        std::size_t prompts = 0;
        std::size_t service_requests = 0;
        std::size_t hub_requests = 0;
        std::size_t auth_requests = 0;
    };
    [[nodiscard]] Costs counted() {
        Costs now;
        now.key_reads = key_helper_runs->load();
        const auto prompts = install.prompts();
        now.prompts = prompts.size();
        // A creation is counted as a read; the presence key signs to enroll and to assert.
        for (const std::string_view prompt : prompts) {
            if (prompt == creation_prompt) {
                ++now.key_reads;
            }
            if (prompt != creation_prompt && prompt != presence_enrollment_prompt &&
                prompt != presence_assertion_prompt) {
                ++now.key_signatures;
            }
        }
        now.service_requests = service->requests();
        now.hub_requests = set.services().hub_server().requests().size();
        now.auth_requests = set.services().auth_server().requests().size();
        return now;
    }

    corvanthel::testing::EnvGuard env;
    corvanthel::testing::LocalServiceSet set;
    corvanthel::testing::TempDir home;
    corvanthel::testing::ProtectedHostInstallation install{
        home.path(), env, corvanthel::testing::built_protected_helper()};
    // The installed application's keychain, where the helper keeps its keys too.
    std::shared_ptr<platform::Keychain> keychain =
        platform::make_file_keychain(home.path() / "Library" / "Keychains" / "corvanthel");
    std::shared_ptr<FakeSessionSources> sources = std::make_shared<FakeSessionSources>();
    std::shared_ptr<InProcessAccountService> service;
    std::shared_ptr<std::atomic<std::size_t>> key_helper_runs =
        std::make_shared<std::atomic<std::size_t>>(0);
    PendingState state;
    RecordingHost host;
    CommandBindings bindings = bound();
    Dispatcher dispatcher{bindings, state, host};
};

} // namespace corvanthel::app::testing
