// One installation as a user has it after the newcomer's link, for the command benchmarks: the
// application (this benchmark in its signed bundle, installed_bundle.hpp) linked on the
// device-native road through its installed sources against the local services, its account
// handed to the installed account service by the hub, its host key made in the real signing
// helper of the bundle and held ready at the hub. The tests' replica home provides the home and
// the approver; the broker evidence names the executable that runs and the custody record is
// provisioned from it, as the installer leaves them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "commands/shared/host_commands.hpp"
#include "commands/shared/registered_client.hpp"
#include "corvanthel/installation_integrity/protected_installation.hpp"
#include "installed_bundle.hpp"
#include "replica_homes_fixture.hpp"

namespace corvanthel::app::bench {

struct InstalledHome {
    InstalledHome() {
        namespace fs = std::filesystem;
        hosts.set(test_hosts_variable, set.services().test_hosts());
        if (auto sealed = seal_bundle(set, hosts); !sealed) {
            failure = sealed.error();
            return;
        }
        home.enter();
        const fs::path macos = fs::read_symlink("/proc/self/exe").parent_path();
        const fs::path agent = macos / std::string(broker_agent_executable_name);
        auto recorded = provision_macos_installation(
            home.home.path() / broker_launch_agent_relative_path,
            broker_launch_agent_text(agent.string()),
            (macos / installed_bundle_detail::application_name).string(), agent.string(),
            home.home.path() / broker_evidence_relative_path, broker_agent_label,
            app::testing::replica_homes::IdleLaunchAgents());
        if (!recorded) {
            failure = "broker evidence: " + recorded.error();
            return;
        }
        // The custody record the broker's installation provisions from that evidence for the
        // installed service's identity, in place of the one the tests' installation made for
        // its own executables.
        auto evidence = BrokerInstallationEvidence::load(
            broker_installation_evidence_path(home.home.path()), host_platform_word);
        auto connection = resolve_account_service_connection();
        if (!evidence || !connection) {
            failure = "the installation's evidence or its account service is missing";
            return;
        }
        const auto custody = protected_custody_record_path(home.home.path());
        fs::remove(custody);
        if (auto provisioned = MacOSProtectedCustodyInstallation::provision(
                custody, *evidence, connection->installation_id);
            !provisioned) {
            failure = "custody record: " + provisioned.error();
        }
    }
    InstalledHome(const InstalledHome&) = delete;
    InstalledHome& operator=(const InstalledHome&) = delete;
    // Stops the installed service while the home it runs for is still there.
    ~InstalledHome() { stop_installed_service(home.home.path()); }

    // Links through `dispatcher` (bound over `sources`); false with `failure` said.
    bool link(Dispatcher& dispatcher) {
        if (failure) {
            return false;
        }
        home.enter();
        if (auto linked =
                app::testing::dispatch_and_wait(dispatcher, "start_device_native_account");
            !linked) {
            failure = "link: " + linked.error();
            return false;
        }
        home.enter();
        auto linked = linked_session(*sources);
        if (!linked) {
            failure = "linked session: " + linked.error();
            return false;
        }
        auto signer = signing_host::protected_signer(this->signer(), *linked, true);
        if (!signer) {
            failure = "host key: " + signer.error();
            return false;
        }
        set.hosts().set_host_for(linked->app_instance_id,
                                 corvanthel::testing::HubNativeHost::Host{
                                     signer->public_key(), signer->key_ref(), "ready"});
        // The hub registers the installation and hands its account to the service, as the
        // first host's activation does.
        if (auto shared = link_shared_device_account(*sources, *linked); !shared) {
            failure = "account: " + shared.error();
            return false;
        }
        auto registered = registered_client(*sources);
        if (!registered) {
            failure = "account: " + registered.error();
            return false;
        }
        account_id = registered->second.device_account_id;
        session = std::move(*linked);
        auto connection = resolve_account_service_connection();
        if (!connection) {
            failure = "service: " + connection.error().to_string();
            return false;
        }
        direct = std::make_shared<UnixAccountServiceTransport>(*connection);
        return true;
    }

    // Waits until every file the installation wrote has settled: a file changed in the last two
    // seconds is hashed again at each check, which an installed application's never are.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

    // The installed application's signer sources: the bundle's signing helper under the custody
    // record above.
    [[nodiscard]] signing_host::ProtectedSignerSources signer() const {
        return installed_host_command_sources(sources).signer;
    }

    // One round trip on the installed service's socket, without the installation check the
    // application makes before it.
    [[nodiscard]] bool service_round_trip() const {
        return DeviceAccountClient(direct).negotiate().has_value();
    }

    std::size_t account_service_requests() const { return sources->operations().size(); }

    std::optional<std::string> failure;

    corvanthel::testing::EnvGuard env;
    corvanthel::testing::LocalServiceSet set{
        corvanthel::testing::ServedNames{"auth-a.corvanthel.test", "hub-a.corvanthel.test"}};
    corvanthel::testing::EnvGuard hosts;
    app::testing::ReplicaHome home{set, env, "desktop-instance-bench"};
    std::shared_ptr<InstalledSources> sources =
        std::make_shared<InstalledSources>(set.services().trust());
    std::optional<DesktopLinkedSession> session;
    std::string account_id;
    std::shared_ptr<AccountServiceTransport> direct;
};

} // namespace corvanthel::app::bench
