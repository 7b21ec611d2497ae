#include "corvanthel/account_service_client/account_service_launch_agent.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/process.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/platform/tool_paths.hpp"

namespace corvanthel {

namespace {

DesktopCoreError account_error(std::string_view text) {
    return DesktopCoreError::account_service_failed(std::string(text));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

std::string domain() {
    return "gui/" + std::to_string(::geteuid());
}
std::string service_target() {
    return domain() + "/" + std::string(account_service_launch_agent_label);
}

std::expected<ProcessResult, ProcessError> launchctl(std::vector<std::string> args,
                                                     StreamMode output) {
    return run_process(
        ProcessSpec{.program = platform::launchctl_tool_path(),
                    .args = std::move(args),
                    .stdout_mode = output,
                    .stderr_mode = output == StreamMode::Capture ? StreamMode::Discard : output});
}

std::optional<pid_t> running_pid() {
    auto printed = launchctl({"print", service_target()}, StreamMode::Capture);
    if (!printed || !printed->success())
        return std::nullopt;
    std::istringstream lines(printed->stdout_text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find_first_not_of(" \t\r\n\f\v");
        const auto last = line.find_last_not_of(" \t\r\n\f\v");
        if (first == std::string::npos)
            continue;
        std::string_view trimmed = std::string_view(line).substr(first, last - first + 1);
        if (!trimmed.starts_with("pid = "))
            continue;
        std::string_view number = trimmed.substr(6);
        if (number.starts_with('+'))
            number.remove_prefix(1);
        std::int32_t value = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (ec == std::errc() && end == number.data() + number.size() && !number.empty() &&
            value > 0) {
            return static_cast<pid_t>(value);
        }
    }
    return std::nullopt;
}

bool exists_following_links(const std::filesystem::path& path) {
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0;
}

std::expected<void, DesktopCoreError> wait_for_socket(const std::filesystem::path& socket_path,
                                                      const ServiceStartTiming& timing) {
    for (int probe = 0; probe < timing.socket_probes; ++probe) {
        if (exists_following_links(socket_path))
            return {};
        std::this_thread::sleep_for(timing.pause);
    }
    if (exists_following_links(socket_path))
        return {};
    return std::unexpected(account_error("The per-user Account Service did not start"));
}

} // namespace

std::string xml(std::string_view text) {
    std::string out(text);
    replace_all(out, "&", "&amp;");
    replace_all(out, "<", "&lt;");
    replace_all(out, ">", "&gt;");
    replace_all(out, "\"", "&quot;");
    replace_all(out, "'", "&apos;");
    return out;
}

std::string launch_agent_property_list(const LaunchAgentValues& v) {
    auto value = [](const std::filesystem::path& path) {
        return xml(decode_utf8_lossy(path.native()));
    };
    std::string text;
    text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    text += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    text += "<plist version=\"1.0\"><dict>\n";
    text += "<key>Label</key><string>" + std::string(account_service_launch_agent_label) +
            "</string>\n";
    text += "<key>ProgramArguments</key><array>\n";
    text += "<string>" + value(v.service_executable) +
            "</string><string>--socket</string><string>" + value(v.socket_path) + "</string>\n";
    text += "<string>--vault</string><string>" + value(v.vault_path) + "</string>\n";
    text += "<string>--legacy-vault</string><string>" + value(v.legacy_vault_path) + "</string>\n";
    text += "<string>--signer-identity</string><string>" +
            xml(decode_utf8_lossy(v.signer_identity)) + "</string>\n";
    text += "<string>--macos-identities</string><string>" + value(v.identity_policy_path) +
            "</string>\n";
    text += "<string>--actor-trust-keys</string><string>" + value(v.actor_trust_keys_path) +
            "</string>\n";
    text += "</array><key>RunAtLoad</key><true/><key>KeepAlive</key><dict><key>SuccessfulExit</key>"
            "<false/></dict>\n";
    text += "<key>ProcessType</key><string>Interactive</string></dict></plist>";
    return text;
}

std::expected<bool, DesktopCoreError> write_launch_agent(const std::filesystem::path& path,
                                                         std::string_view text) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::string existing((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
            if (!in.bad() && existing == text)
                return false;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out)
        return std::unexpected(account_error("Could not install the Account Service LaunchAgent"));
    return true;
}

std::expected<void, DesktopCoreError> ensure_account_service_running(
    bool installation_changed, const std::filesystem::path& launch_agent_path,
    const std::filesystem::path& socket_path, const ServiceStartTiming& timing) {
    if (!installation_changed) {
        if (!exists_following_links(socket_path)) {
            (void)launchctl({"bootstrap", domain(), launch_agent_path.string()},
                            StreamMode::Discard);
            (void)launchctl({"kickstart", "-k", service_target()}, StreamMode::Discard);
        }
        return wait_for_socket(socket_path, timing);
    }

    const std::optional<pid_t> old_pid = running_pid();
    (void)launchctl({"bootout", service_target()}, StreamMode::Discard);
    bool stopped = false;
    for (int attempt = 0; attempt < timing.stop_attempts; ++attempt) {
        auto probe = launchctl({"print", service_target()}, StreamMode::Discard);
        const bool loaded = probe && probe->success();
        const bool alive = old_pid && ::kill(*old_pid, 0) == 0;
        if (!loaded && !alive) {
            stopped = true;
            break;
        }
        if (attempt + 1 < timing.stop_attempts)
            std::this_thread::sleep_for(timing.pause);
    }
    if (!stopped) {
        return std::unexpected(
            account_error("The previous Account Service did not stop before replacement"));
    }

    struct stat status{};
    if (::lstat(socket_path.c_str(), &status) != 0) {
        if (errno != ENOENT)
            return std::unexpected(
                account_error("Could not inspect the old Account Service socket"));
    } else if (S_ISSOCK(status.st_mode)) {
        if (::unlink(socket_path.c_str()) != 0)
            return std::unexpected(
                account_error("Could not retire the old Account Service socket"));
    } else {
        return std::unexpected(account_error("The Account Service socket path is not a socket"));
    }

    auto loaded =
        launchctl({"bootstrap", domain(), launch_agent_path.string()}, StreamMode::Discard);
    if (!loaded)
        return std::unexpected(account_error("Could not start the Account Service"));
    if (!loaded->success())
        return std::unexpected(account_error("Could not register the Account Service LaunchAgent"));
    return wait_for_socket(socket_path, timing);
}

} // namespace corvanthel
