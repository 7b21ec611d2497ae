// The command benchmarks' application as a user runs it: this benchmark again, as the
// application's executable in a signed copy of the built bundle (its account service and the
// trust it carries beside it), so each command's sources resolve as the installed application's
// do: the account service's installation check before each connection and the installed service
// behind it, the signed network profile through its bootstrap cache, and the authority binding
// the installation holds for the running executable. The release's trust names the run's local
// services, so the bundle is sealed once they are up.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commands/shared/session_clients.hpp"
#include "corvanthel/account_service_client/account_service_installer.hpp"
#include "corvanthel/account_service_client/account_service_transport.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/library_binding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/process.hpp"
#include "corvanthel/installation_integrity/actor_trust.hpp"
#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/installation_integrity/receipt_trust.hpp"
#include "local_service_set.hpp"
#include "network_bootstrap_fixture.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::app::bench {

namespace installed_bundle_detail {
namespace fs = std::filesystem;

// Names the run's folder in the copy's environment.
inline constexpr const char* bundle_variable = "CORVANTHEL_BENCH_BUNDLE";
inline constexpr const char* application_name = "corvanthel-desktop-corvanthel";
inline constexpr const char* service_label = "com.tessiverde.desktop.accountservice";

inline fs::path built_contents() {
    return fs::path(CORVANTHEL_BINARY_DIR) / "Corvanthel.app/Contents";
}

inline std::expected<void, std::string> sign(const fs::path& path) {
    auto signed_ = run_process(
        {.program = built_contents() / "MacOS/corvanthel-codesign",
         .args = {"--sign", "--identifier", "com.tessiverde.desktop.corvanthel", "--key",
                  (fs::path(CORVANTHEL_BINARY_DIR) / "signing/code-signer.key").string(),
                  path.string()}});
    if (!signed_ || !signed_->success()) {
        return std::unexpected("could not sign " + path.string() + ": " +
                               (signed_ ? signed_->stderr_text : std::string("not run")));
    }
    return {};
}

inline void put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
}
} // namespace installed_bundle_detail

// The run's folder: the bundle, the runtime folder and the network profile; empty outside the
// copy.
inline std::filesystem::path bundle_run_folder() {
    const char* folder = std::getenv(installed_bundle_detail::bundle_variable);
    return folder == nullptr ? std::filesystem::path() : std::filesystem::path(folder);
}

inline std::filesystem::path bundle_root() {
    return bundle_run_folder() / "Corvanthel.app";
}

// Runs this benchmark again as the application's executable in a copy of the built bundle;
// returns in the copy, or when the copy could not be made (its rows then say so).
inline void relaunch_in_bundle(char** argv) {
    namespace d = installed_bundle_detail;
    if (std::getenv(d::bundle_variable) != nullptr) {
        return;
    }
    std::string pattern = (d::fs::temp_directory_path() / "command-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return;
    }
    const d::fs::path dir = pattern;
    try {
        const d::fs::path contents = dir / "Corvanthel.app/Contents";
        const d::fs::path macos = contents / "MacOS";
        d::fs::create_directories(macos);
        d::fs::create_directories(contents / "Resources");
        d::fs::create_directories(dir / "run");
        d::fs::permissions(dir / "run", d::fs::perms::owner_all);
        const d::fs::path copy = macos / d::application_name;
        d::fs::copy_file("/proc/self/exe", copy);
        for (const char* name :
             {"corvanthel-desktop-account-service", "corvanthel-desktop-account-service.codesig",
              "corvanthel-lantrove-broker-helper", "corvanthel-lantrove-broker-helper.codesig",
              "corvanthel-protected-p256-helper", "corvanthel-protected-p256-helper.codesig"}) {
            d::fs::copy_file(d::built_contents() / "MacOS" / name, macos / name);
        }
        d::fs::copy_file(d::built_contents() / "Resources/trusted-code-signers.json",
                         contents / "Resources/trusted-code-signers.json");
        if (!d::sign(copy)) {
            return;
        }
        ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        ::setenv("CORVANTHEL_LAUNCHCTL_BACKEND", "process", 1);
        ::setenv("CORVANTHEL_TRUSTED_CODE_SIGNERS",
                 (d::built_contents() / "Resources/trusted-code-signers.json").c_str(), 1);
        ::setenv(d::bundle_variable, dir.c_str(), 1);
        ::execv(copy.c_str(), argv);
    } catch (const std::exception&) {
    }
}

// Puts the release's trust for `set` into the bundle and seals it, and points the network
// profile at `set`'s services, signed with a key made for this run.
inline std::expected<void, std::string> seal_bundle(corvanthel::testing::LocalServiceSet& set,
                                                    corvanthel::testing::EnvGuard& env) {
    namespace d = installed_bundle_detail;
    const d::fs::path run = bundle_run_folder();
    if (run.empty()) {
        return std::unexpected(std::string("not running inside the bundle's copy"));
    }
    const auto trust = set.release_trust_files();
    const d::fs::path resources = bundle_root() / "Contents/Resources";
    d::put(resources / authority_binding_file_name, trust.binding);
    d::put(resources / actor_trust::actor_trust_file_name, trust.actor_trust);
    d::put(resources / receipt_trust::receipt_trust_file_name, trust.presence_trust);
    // The link scheme, which the broker's installation records.
    d::put(bundle_root() / "Contents/Info.plist",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.tessiverde.desktop.corvanthel</string>"
           "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array>"
           "<string>corvanthel</string></array></dict></array></dict></plist>\n");
    if (auto sealed = d::sign(bundle_root()); !sealed) {
        return sealed;
    }

    auto profile = set.write_network_profile(run, 86'400);
    if (!profile) {
        return std::unexpected(std::string("could not write the network profile"));
    }
    for (const auto& [name, value] : profile->settings()) {
        env.set(name, value);
    }
    return {};
}

// Stops the account service the runs installed for `home`.
inline void stop_installed_service(const std::filesystem::path& home) {
    namespace d = installed_bundle_detail;
    (void)run_process(
        {.program = d::built_contents() / "MacOS/corvanthel-launchctl",
         .args = {"bootout", "gui/" + std::to_string(::geteuid()) + "/" + d::service_label},
         .environment = {{"HOME", home.string()}}});
}

inline void remove_bundle_run() {
    const auto folder = bundle_run_folder();
    if (!folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

// The installed application's session sources, each request's account-service operation
// noted; the HTTPS trust is the local services' CA, which a user's system trusts as its own.
class InstalledSources final : public SessionSources {
  public:
    explicit InstalledSources(TrustRoots trust) : trust_(std::move(trust)) {}

    std::expected<VerifiedAuthorityBinding, std::string> authority_binding() const override {
        return installed_->authority_binding();
    }
    std::expected<Url, std::string>
    discovered_service_url(std::string_view service,
                           std::string_view expected_origin) const override {
        return installed_->discovered_service_url(service, expected_origin);
    }
    std::expected<std::shared_ptr<AccountServiceTransport>, std::string>
    account_service_transport() const override {
        auto transport = installed_->account_service_transport();
        if (!transport) {
            return transport;
        }
        return std::make_shared<Noting>(std::move(*transport), log_);
    }
    std::expected<std::optional<AuthorityTransitionRoute>, std::string>
    transition_route(const DesktopLinkedSession& session) const override {
        return installed_->transition_route(session);
    }
    CredentialStore store() const override { return installed_->store(); }
    TrustRoots trust() const override { return trust_; }
    std::shared_ptr<AccountServiceReadSharing> account_reads() const override {
        return share_reads ? installed_->account_reads() : nullptr;
    }
    std::shared_ptr<ActorHubReadSharing> hub_reads() const override {
        return share_reads ? installed_->hub_reads() : nullptr;
    }
    std::expected<DesktopLinkedSession, DesktopCoreError>
    stored_refreshable_session(std::string_view app_instance_id,
                               const VerifiedApplicationIdentity& identity) const override {
        return installed_->stored_refreshable_session(app_instance_id, identity);
    }
    std::expected<void, DesktopCoreError>
    renew_session(const Url& vidudovu_url, const DesktopLinkedSession& session,
                  const DeviceAccountClient& accounts) const override {
        return installed_->renew_session(vidudovu_url, session, accounts);
    }

    // Off: every read is sent on its own, as before reads were shared.
    bool share_reads = true;

    // The operations sent so far.
    struct Log {
        std::mutex mutex;
        std::vector<std::string> operations;
    };
    [[nodiscard]] std::vector<std::string> operations() const {
        std::lock_guard lock(log_->mutex);
        return log_->operations;
    }

  private:
    class Noting final : public AccountServiceTransport {
      public:
        Noting(std::shared_ptr<AccountServiceTransport> inner, std::shared_ptr<Log> log)
            : inner_(std::move(inner)), log_(std::move(log)) {}
        std::expected<json::Value, std::string> exchange(json::Value request) override {
            {
                std::lock_guard lock(log_->mutex);
                log_->operations.push_back(request.value("operation", std::string()));
            }
            return inner_->exchange(std::move(request));
        }

      private:
        std::shared_ptr<AccountServiceTransport> inner_;
        std::shared_ptr<Log> log_;
    };

    std::shared_ptr<const SessionSources> installed_ = installed_session_sources();
    TrustRoots trust_;
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// The benchmark's main: binds every library at start as the application does (so what it
// starts inherits LD_BIND_NOW=1), relaunches in the bundle's copy, runs the rows, then `end`
// (which ends the world the rows share, and the service it installed) before the process's
// statics are destroyed, and removes the copy.
inline int run_installed_benchmarks(int argc, char** argv, const std::function<void()>& end) {
    bind_libraries_at_start(argv);
    relaunch_in_bundle(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    end();
    benchmark::Shutdown();
    remove_bundle_run();
    return 0;
}

} // namespace corvanthel::app::bench
