/*
 * Installs and starts the Account Service as a launchd agent. One function renders the property
 * list, one puts it on disk and reports whether it had to write, and
 * ensure_account_service_running either wakes the current registration or replaces it, depending
 * on its installation_changed flag. Both ways end in wait_for_socket, so success means that
 * something exists at the socket path, not that the service has answered. The property list must
 * be on disk first, because bootstrap is given its path.
 */
#include "corvanthel/account_service_client/account_service_launch_agent.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/unicode_text.hpp"

namespace corvanthel {

namespace {

DesktopCoreError account_error(std::string_view text) {
    return DesktopCoreError::account_service_failed(std::string(text));
}

// The pid `print` reports while the service runs.
std::optional<pid_t> running_pid(const platform::LaunchAgents& agents) {
    // A failed print and a loaded job without a pid both give nullopt, so an empty result does not
    // prove that the job is unloaded.
    auto state = agents.print(account_service_launch_agent_label);
    if (!state || !state->pid) {
        return std::nullopt;
    }
    return static_cast<pid_t>(*state->pid);
}

bool exists_following_links(const std::filesystem::path& path) {
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0;
}

std::expected<void, DesktopCoreError> wait_for_socket(const std::filesystem::path& socket_path,
                                                      const ServiceStartTiming& timing) {
    // The check after the loop catches a socket that appears during the last pause: 3 probes mean
    // up to four checks and three pauses, 0 probes a single check.
    for (int probe = 0; probe < timing.socket_probes; ++probe) {
        if (exists_following_links(socket_path)) {
            return {};
        }
        std::this_thread::sleep_for(timing.pause);
    }
    if (exists_following_links(socket_path)) {
        return {};
    }
    return std::unexpected(account_error(account_service_not_started_text));
}

} // namespace

std::string launch_agent_property_list(const LaunchAgentValues& v) {
    auto value = [](const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); };
    return platform::launch_agent_text(
        {.label = std::string(account_service_launch_agent_label),
         .program_arguments = {value(v.service_executable), "--socket", value(v.socket_path),
                               "--vault", value(v.vault_path), "--legacy-vault",
                               value(v.legacy_vault_path), "--signer-identity",
                               decode_utf8_lossy(v.signer_identity), "--macos-identities",
                               value(v.identity_policy_path), "--actor-trust-keys",
                               value(v.actor_trust_keys_path)},
         .run_at_load = true,
         .restart_unsuccessful = true},
        "Interactive");
}

std::expected<bool, DesktopCoreError> write_launch_agent(const std::filesystem::path& path,
                                                         std::string_view text) {
    // Owner-only, as the broker agent's: the file names the service's paths and
    // a file others can read or replace would tell them or steer the service.
    if (auto existing = open_no_follow(path); existing && S_ISREG(existing->st.st_mode) &&
                                              (existing->st.st_mode & 07777) == 0600 &&
                                              existing->st.st_uid == ::geteuid()) {
        // Reading one byte past the expected size exposes a longer file: for a 500-byte text, 501
        // bytes come back and compare unequal.
        auto read = read_up_to(existing->fd.get(), text.size() + 1);
        if (read && *read == text) {
            return false;
        }
    }
    if (!write_file_atomic(path, text, 0600)) {
        return std::unexpected(account_error("Could not install the Account Service LaunchAgent"));
    }
    return true;
}

std::expected<void, DesktopCoreError> ensure_account_service_running(
    bool installation_changed, const std::filesystem::path& launch_agent_path,
    const std::filesystem::path& socket_path, const ServiceStartTiming& timing,
    const platform::LaunchAgents& agents) {
    const std::string_view label = account_service_launch_agent_label;
    if (!installation_changed) {
        // Results are dropped because bootstrap also fails for a job that is already loaded; the
        // wait below decides.
        if (!exists_following_links(socket_path)) {
            (void)agents.bootstrap(launch_agent_path);
            (void)agents.kickstart(label, true);
        }
        return wait_for_socket(socket_path, timing);
    }

    // Must come before bootout, after which print can no longer supply the pid to watch.
    const std::optional<pid_t> old_pid = running_pid(agents);
    (void)agents.bootout(label);
    bool stopped = false;
    for (int attempt = 0; attempt < timing.stop_attempts; ++attempt) {
        const bool loaded = agents.print(label).has_value();
        // Signal 0 delivers nothing and only tests for the process, which may outlive its launchd
        // registration.
        const bool alive = old_pid && ::kill(*old_pid, 0) == 0;
        if (!loaded && !alive) {
            stopped = true;
            break;
        }
        if (attempt + 1 < timing.stop_attempts) {
            std::this_thread::sleep_for(timing.pause);
        }
    }
    if (!stopped) {
        return std::unexpected(
            account_error("The previous Account Service did not stop before replacement"));
    }

    // lstat does not follow links, so a symlink here is refused below instead of being judged by
    // its target.
    struct stat status{};
    if (::lstat(socket_path.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            return std::unexpected(
                account_error("Could not inspect the old Account Service socket"));
        }
    } else if (S_ISSOCK(status.st_mode)) {
        // A leftover socket would make wait_for_socket succeed at once, before the new service is
        // up.
        if (::unlink(socket_path.c_str()) != 0) {
            return std::unexpected(
                account_error("Could not retire the old Account Service socket"));
        }
    } else {
        return std::unexpected(account_error("The Account Service socket path is not a socket"));
    }

    // Here a failure counts, since the old job was just seen unloaded.
    if (!agents.bootstrap(launch_agent_path).ok()) {
        return std::unexpected(account_error("Could not register the Account Service LaunchAgent"));
    }
    return wait_for_socket(socket_path, timing);
}

} // namespace corvanthel
