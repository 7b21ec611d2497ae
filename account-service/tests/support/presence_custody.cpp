/*
 * Puts a signing helper, a custody record and a prompt-answering shell script on disk for presence
 * tests. The record holds digests of the foreground and helper files, so both need their final
 * bytes before installation. The caller built from the returned paths gets an instance id derived
 * from the foreground path and the identity, so pass it the identity the record was written for.
 * The approver and its script share two files: the test writes the answer, and the script appends
 * to the log.
 */
#include "presence_custody.hpp"

#include <fstream>
#include <stdexcept>

#include "corvanthel/account_service/requests/peer_verifier.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/installation_integrity/protected_installation.hpp"
#include "signed_callers.hpp"

namespace corvanthel::account_service::testing {

namespace fs = std::filesystem;

PresenceCustody install_presence_custody(const fs::path& home, const fs::path& foreground,
                                         const std::string& identity, const fs::path& helper) {
    PresenceCustody custody{foreground, foreground.parent_path() / protected_helper_file_name,
                            protected_custody_record_path(home)};
    fs::copy_file(helper.empty()
                      ? build_dir() / "Corvanthel.app/Contents/MacOS" / protected_helper_file_name
                      : helper,
                  custody.helper, fs::copy_options::overwrite_existing);
    // Replaces the whole mode, so the copy can be executed whatever mode its source had.
    fs::permissions(custody.helper, fs::perms(0755));
    fs::create_directories(custody.record.parent_path());
    fs::permissions(custody.record.parent_path(), fs::perms::owner_all);

    MacOSProtectedCustodyInstallation record{
        std::string(protected_custody_contract),
        identity,
        1,
        {"foreground", foreground.string(), file_sha256_hex(foreground)},
        {"protected_p256_helper", custody.helper.string(), file_sha256_hex(custody.helper)},
        std::string(64, 'a')};
    auto text = write_protected_custody_json(record);
    if (!text || !write_private_record(custody.record, *text)) {
        throw std::runtime_error("custody record could not be written");
    }
    return custody;
}

VerifiedCaller installed_desktop_caller(const PresenceCustody& custody,
                                        const std::string& identity) {
    return {std::string(host_platform_word), std::string(desktop_application_id),
            derived_app_instance_id(host_platform_word, desktop_application_id, identity,
                                    custody.foreground.string()),
            identity};
}

PresenceApprover::PresenceApprover(const fs::path& folder)
    : program_(folder / "approver"), log_(folder / "prompts"), answer_(folder / "answer") {
    // Each run logs its first argument as a line and exits with the number in the answer file, so
    // after answer_with(1) the next run exits 1. The single quotes let the folder's path hold
    // spaces, but not a single quote.
    std::ofstream(program_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_.string()
                            << "'\nexit $(cat '" << answer_.string() << "')\n";
    fs::permissions(program_, fs::perms(0700));
    // The script's exit line reads this file, so it has to exist before the first prompt.
    answer_with(0);
}

void PresenceApprover::answer_with(int status) const {
    std::ofstream(answer_, std::ios::trunc) << status;
}

// Empty until the script has run once, since that run creates the log. A reason containing a
// newline comes back as two entries.
std::vector<std::string> PresenceApprover::prompts() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace corvanthel::account_service::testing
