// A protected host for command tests: a private copy of the real signing
// helper with this instance's key, an approver program that answers its
// presence prompts, and the web-intent signing sources over them.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/device_account_records/device_account.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/host_presence/protected_host_signer.hpp"
#include "corvanthel/host_presence/signing_helper_client.hpp"
#include "corvanthel/signing_host/native_lantrove.hpp"
#include "protected_host_installation.hpp"
#include "remote_services.hpp"

namespace corvanthel::app::testing {

// Logs each prompt and answers with the status in `answer` (approve when
// there is none); while `hold` exists it says so in `prompting` and waits (ten
// seconds at most) for `hold` to go, so a test can hold a prompt open.
struct PresenceApprover {
    explicit PresenceApprover(const std::filesystem::path& folder)
        : program(folder / "approver"), log(folder / "prompts"), hold(folder / "hold"),
          prompting(folder / "prompting"), answer(folder / "answer") {
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string()
                               << "'\nif [ -f '" << hold.string() << "' ]; then touch '"
                               << prompting.string() << "'; i=0; while [ -f '" << hold.string()
                               << "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; fi\n"
                               << "if [ -f '" << answer.string() << "' ]; then exit $(cat '"
                               << answer.string() << "'); fi\nexit 0\n";
        std::filesystem::permissions(program, std::filesystem::perms(0700));
    }

    [[nodiscard]] std::size_t prompts() const {
        std::ifstream in(log);
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) {
            ++lines;
        }
        return lines;
    }
    // Waits (five seconds at most) until a prompt is held open.
    [[nodiscard]] bool prompt_held() const {
        for (int i = 0; i < 100 && !std::filesystem::exists(prompting); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::filesystem::exists(prompting);
    }

    std::filesystem::path program;
    std::filesystem::path log;
    std::filesystem::path hold;
    std::filesystem::path prompting;
    std::filesystem::path answer;
};

// A copy of the built signing helper in `folder` holding the local hub
// instance's host key, created as after the user's approval.
class ProtectedHostKey {
  public:
    void create(const std::filesystem::path& folder, const ActorAppContext& context) {
        helper_ = folder / "corvanthel-protected-p256-helper";
        std::filesystem::copy_file(corvanthel::testing::built_protected_helper(), helper_);
        std::filesystem::permissions(helper_, std::filesystem::perms(0700));
        digest_ = sha256_hex(read_file_bounded(helper_, 16 * 1024 * 1024).value());
        key_scope_ = *lantrove_host_key_scope(corvanthel::testing::hub_actor_id,
                                              context.principal_id, context.app_instance_id);
        auto client = host_presence::InstalledProtectedP256Signer::create(
            helper_, digest_, std::string(host_presence::purpose_lantrove_host), "macos",
            key_scope_);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->initialize_after_user_approval());
    }

    [[nodiscard]] std::expected<ProtectedFirstNativeLantroveHostSigner, std::string>
    signer() const {
        auto signer =
            ProtectedFirstNativeLantroveHostSigner::create(helper_, digest_, "macos", key_scope_);
        if (!signer) {
            return std::unexpected(std::string("protected signer unavailable"));
        }
        return std::move(*signer);
    }

  private:
    std::filesystem::path helper_;
    std::string digest_;
    std::string key_scope_;
};

// Signing sources for web intents of `session` (read at each call), its one
// selected device account in another account space, and `key`.
inline signing_host::WebIntentSources web_intent_sources(const DesktopLinkedSession& session,
                                                         TrustedActorKeys keys,
                                                         const ProtectedHostKey& key) {
    DeviceAccountSummary account;
    account.contract = std::string(device_account_registry_contract);
    account.device_account_id = "dacc_0001";
    account.actor_registration_id = session.actor_registration_id;
    account.actor_account_space_id = "as_other_space";
    account.actor_account_space_revision = 3;
    account.selected = true;
    account.alignment_state = "aligned";
    return signing_host::WebIntentSources{
        .ceremony =
            {
                .linked_session = [&session]() -> SessionResult<DesktopLinkedSession> {
                    return session;
                },
                .list_accounts = [account]() -> SessionResult<std::vector<DeviceAccountSummary>> {
                    return std::vector<DeviceAccountSummary>{account};
                },
                .actor_hub_url = [&session]() -> SessionResult<std::string> {
                    return session.actor_base_url;
                },
            },
        .protected_signer = [&key](const DesktopLinkedSession&) { return key.signer(); },
        .trusted_actor_keys = [keys]() -> SessionResult<TrustedActorKeys> { return keys; },
        .now = [] { return current_instant(); },
    };
}

} // namespace corvanthel::app::testing
