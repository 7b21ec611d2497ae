/*
 * Lays out an installed application under a temporary home for signing tests. The constructor
 * copies the executables, makes evidence from their paths, provisions the custody record from that
 * evidence and writes a shell script that answers presence prompts. Script and object talk through
 * small files in the home: the script appends to the log and reads the answer and delay, while the
 * object rewrites those two and reads the log back.
 */
#include "protected_host_installation.hpp"

#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/installation_integrity/protected_installation.hpp"

#include <fstream>
#include <stdexcept>

namespace corvanthel::testing {

namespace fs = std::filesystem;

namespace {

fs::path installed_copy(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
    return to;
}

} // namespace

ProtectedHostInstallation::ProtectedHostInstallation(const fs::path& home, EnvGuard& env,
                                                     const fs::path& helper,
                                                     std::uint64_t release_sequence)
    : home_(home) {
    const fs::path bin = home / "Applications/Corvanthel.app/Contents/MacOS";
    fs::create_directories(bin);
    // Any executable will do for the two the signer only hashes.
    foreground_ = installed_copy("/bin/true", bin / std::string(foreground_file_name));
    const auto agent = installed_copy("/bin/false", bin / "corvanthel-lantrove-broker-helper");
    installed_copy(helper, bin / std::string(protected_helper_file_name));

    auto evidence = BrokerInstallationEvidence::create(host_platform_word, release_sequence,
                                                       foreground_.string(), agent.string());
    if (!evidence) {
        throw std::runtime_error("installation evidence: " + evidence.error());
    }
    evidence_ = *evidence;
    // These two start out equal to the real installation. A test may change them, while evidence_
    // and foreground_ keep what was provisioned.
    verified = evidence_;
    running = foreground_;
    const auto record = protected_custody_record_path(home);
    fs::create_directories(record.parent_path());
    fs::permissions(record.parent_path(), fs::perms::owner_all);
    if (auto custody =
            MacOSProtectedCustodyInstallation::provision(record, evidence_, installed_identity);
        !custody) {
        throw std::runtime_error("custody record: " + custody.error());
    }

    approver_ = home / "approver";
    log_ = home / "prompts";
    answer_ = home / "answer";
    delay_ = home / "delay";
    // The script logs its first argument as a line, sleeps, then exits with the answer. Both files
    // are read at each prompt, so after answer_prompts(1, 2) the next prompt waits two seconds and
    // exits with 1.
    std::ofstream(approver_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_.string()
                             << "'\nsleep $(cat '" << delay_.string() << "')\nexit $(cat '"
                             << answer_.string() << "')\n";
    fs::permissions(approver_, fs::perms(0700));
    // The script reads the answer and delay files, so they must exist before the first prompt.
    answer_prompts(0);
    env.set("HOME", home.string());
    env.set("CORVANTHEL_KEYCHAIN", "file");
    env.set("CORVANTHEL_PRESENCE_APPROVER", approver_.string());
}

// The callbacks capture this object and read its public fields when called, so later changes to
// them take effect. The installation must outlive the returned sources and stay at the same
// address.
signing_host::ProtectedSignerSources ProtectedHostInstallation::sources() const {
    return {
        .installation =
            {
                .home = [this]() -> std::expected<fs::path, std::string> { return home_; },
                .verified_installation = [this](const fs::path& path)
                    -> std::expected<BrokerInstallationEvidence, std::string> {
                    // A caller that looks for evidence outside this home gets an error instead of
                    // the evidence.
                    if (path != broker_installation_evidence_path(home_)) {
                        return std::unexpected(std::string("unexpected evidence path"));
                    }
                    return verified;
                },
                .running_executable = [this]() -> std::optional<fs::path> { return running; },
            },
        .installation_identity = []() -> std::expected<std::string, std::string> {
            return std::string(installed_identity);
        },
        .actor_realm = [this]() -> std::expected<std::string, std::string> { return realm; },
    };
}

void ProtectedHostInstallation::answer_prompts(int status, int seconds) const {
    // Each temporary stream closes at the end of its statement, so both files are complete on
    // return.
    std::ofstream(answer_, std::ios::trunc) << status;
    std::ofstream(delay_, std::ios::trunc) << seconds;
}

std::vector<std::string> ProtectedHostInstallation::prompts() const {
    std::vector<std::string> lines;
    // Before the first prompt there is no log file; the open fails and the list comes back empty.
    // A prompt containing a line break would come back as several entries.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace corvanthel::testing
