// Two installations on two computers, each linked to its own actor hub (a
// replica always crosses from one hub's origin to another's), with what every
// replica command needs at home: the verified broker installation record the
// journals live beside, an installed copy of the signing helper with this
// home's host key and an approver program for its presence prompts, the
// selected device account, and the real dispatcher over the installed-style
// sources. HOME and the approver are this home's while its commands run.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/contact_points/contact_point_commands.hpp"
#include "commands/replica_approval/replica_approval_command.hpp"
#include "commands/replica_approval/replica_approval_requests.hpp"
#include "commands/replica_approval/replica_exchange_command.hpp"
#include "commands/replica_approval/replica_preparation_status.hpp"
#include "commands/replica_approval/replica_reconstruction_review.hpp"
#include "commands/replica_pairing/replica_pairing_command.hpp"
#include "commands/session/session_commands.hpp"
#include "commands/shared/host_commands.hpp"
#include "commands/shared/replica_journal_root.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/signing_host/protected_signer.hpp"
#include "local_service_set.hpp"
#include "protected_host_installation.hpp"
#include "scratch_environment.hpp"
#include "session_fakes.hpp"
#include "shell/broker_agent_installation.hpp"
#include "shell_test_host.hpp"
#include "walk_fixtures.hpp"

namespace corvanthel::app::testing {

namespace replica_homes {

namespace fs = std::filesystem;
namespace ct = corvanthel::testing;

// The broker is never started here: loading it only has to succeed.
class IdleLaunchAgents final : public platform::LaunchAgents {
  public:
    platform::LaunchAgentOutcome bootstrap(const fs::path&) const override { return {}; }
    platform::LaunchAgentOutcome bootout(std::string_view) const override { return {}; }
    std::expected<platform::LaunchAgentState, platform::LaunchAgentOutcome>
    print(std::string_view) const override {
        return std::unexpected(platform::LaunchAgentOutcome{platform::launch_agent_not_loaded, {}});
    }
    platform::LaunchAgentOutcome kickstart(std::string_view, bool) const override { return {}; }
};

// The authority the release's trust files name for `set`.
inline VerifiedAuthorityBinding release_authority(const ct::LocalServiceSet& set) {
    return set.release_trust_files().verified().value();
}

} // namespace replica_homes

struct ReplicaHome {
    ReplicaHome(corvanthel::testing::LocalServiceSet& set, corvanthel::testing::EnvGuard& env,
                std::string app_instance_id)
        : set(set), env(env),
          install(home.path(), env, corvanthel::testing::built_protected_helper()) {
        install.realm = std::string(corvanthel::testing::local_actor_realm);
        sources->service->caller.app_instance_id = std::move(app_instance_id);
        aim_at(*sources, set.services());
        sources->binding = replica_homes::release_authority(set);
        record_installation();
    }

    // The bundle's URL scheme, the launch-agent file and the evidence over the
    // installed copy, as the application's installer leaves them.
    void record_installation() {
        namespace fs = std::filesystem;
        const fs::path macos = install.foreground().parent_path();
        std::ofstream(macos.parent_path() / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>com.tessiverde.desktop.corvanthel</string>"
               "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array>"
               "<string>corvanthel</string></array></dict></array></dict></plist>\n";
        enter();
        const fs::path agent = macos / std::string(broker_agent_executable_name);
        auto recorded = provision_macos_installation(
            home.path() / broker_launch_agent_relative_path,
            broker_launch_agent_text(agent.string()), install.foreground().string(), agent.string(),
            home.path() / broker_evidence_relative_path, broker_agent_label,
            replica_homes::IdleLaunchAgents());
        ASSERT_TRUE(recorded) << recorded.error();
    }

    [[nodiscard]] ReplicaOperationSources operation_sources() const {
        return {
            .session = sources,
            .ceremony = ceremony_sources(sources),
            .signer = install.sources(),
            .authority = [s = sources]() -> SessionResult<VerifiedAuthorityBinding> {
                return s->binding;
            },
            .clock = [later = ahead] { return current_instant() + *later; },
            .command_ceremony = [s = sources] { return command_ceremony_sources(s); },
        };
    }

    CommandBindings bound() {
        CommandBindings made;
        bind_session_commands(made, sources);
        bind_replica_pairing_commands(made, operation_sources());
        bind_replica_approval_records(made);
        bind_replica_approval(made, operation_sources());
        bind_replica_exchange(made, operation_sources());
        bind_replica_preparation_status(made, operation_sources());
        bind_replica_reconstruction_review(made, operation_sources());
        bind_contact_point_commands(
            made, replica_contact_point_sources([this] { return operation_sources(); }));
        return made;
    }

    // This home's HOME, keychain and approver.
    void enter() { install.enter(env); }

    CommandOutcome call(std::string name, json::Value arguments = json::Value::object()) {
        enter();
        return dispatch_and_wait(dispatcher, std::move(name), std::move(arguments));
    }

    // Linked on the device-native road with its account selected; the hub
    // holds the protected host key made now as this host's, ready.
    void link() {
        auto started = call("start_device_native_account");
        ASSERT_TRUE(started) << started.error();
        session = list_linked_account(*sources);
        enter();
        auto signer = signing_host::protected_signer(install.sources(), *session, true);
        ASSERT_TRUE(signer) << signer.error();
        set.hosts().set_host_for(instance(), corvanthel::testing::HubNativeHost::Host{
                                                 signer->public_key(), signer->key_ref(), "ready"});
    }

    [[nodiscard]] const std::string& instance() const {
        return sources->service->caller.app_instance_id;
    }

    corvanthel::testing::LocalServiceSet& set;
    corvanthel::testing::EnvGuard& env;
    corvanthel::testing::TempDir home;
    corvanthel::testing::ProtectedHostInstallation install;
    std::shared_ptr<FakeSessionSources> sources = std::make_shared<FakeSessionSources>();
    // How far ahead of the computer's clock this home's replica commands read
    // theirs, as if that much time had passed (its hub must run as far ahead).
    std::shared_ptr<std::chrono::seconds> ahead = std::make_shared<std::chrono::seconds>(0);
    std::optional<DesktopLinkedSession> session;
    PendingState state;
    RecordingHost host;
    CommandBindings bindings = bound();
    Dispatcher dispatcher{bindings, state, host};
};

// Two hubs under names of their own, each with its auth host and its own actor
// runtime, reachable at once: the name mapping of both runs stays in the
// environment.
class ReplicaHomes : public ::testing::Test {
  protected:
    ReplicaHomes() {
        hosts_.set(test_hosts_variable,
                   source_set_.services().test_hosts() + "," + target_set_.services().test_hosts());
    }

    corvanthel::testing::EnvGuard env_;
    corvanthel::testing::LocalServiceSet source_set_{
        corvanthel::testing::ServedNames{"auth-a.corvanthel.test", "hub-a.corvanthel.test"}};
    corvanthel::testing::LocalServiceSet target_set_{
        corvanthel::testing::ServedNames{"auth-b.corvanthel.test", "hub-b.corvanthel.test"},
        "rt-target"};
    // Put back before the two runs put back their own mappings.
    corvanthel::testing::EnvGuard hosts_;
    ReplicaHome source_{source_set_, env_, "desktop-instance-source"};
    ReplicaHome target_{target_set_, env_, "desktop-instance-target"};
};

} // namespace corvanthel::app::testing
