/*
 * Builds an application bundle and a home folder under one temporary root, giving code that
 * inspects an installation real files to work on. Construction fixes the paths, makes the folders,
 * places both executables, then writes the property list and the launch agent file. The public
 * writers replace those two files whole, so a test can start from the complete set and change one
 * part. They can be const because they alter the disk and no member.
 */
#include "installed_broker.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "corvanthel/installation_integrity/broker_installation.hpp"
#include "corvanthel/installation_integrity/broker_launch_agent.hpp"

namespace corvanthel::testing {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes, mode_t mode) {
    fs::create_directories(path.parent_path());
    {
        // The inner block closes and flushes the stream before the mode is set; the later chmod
        // gives the exact mode, whatever the umask.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    ::chmod(path.c_str(), mode);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Members initialise in the header's order, so temp_ exists before root_, and root_ before the
// paths built on it. Resolving symbolic links first keeps these paths equal to resolved ones.
InstalledBroker::InstalledBroker(const fs::path& application, const fs::path& agent)
    : root_(fs::canonical(temp_.path())), bundle_(root_ / "Applications" / "Corvanthel.app"),
      application_(bundle_ / "Contents" / "MacOS" / "corvanthel-desktop-corvanthel"),
      agent_(bundle_ / "Contents" / "MacOS" / "corvanthel-lantrove-broker-helper"),
      home_(root_ / "home") {
    // copy_file does not create parent folders, so this must come before the executables are
    // placed.
    fs::create_directories(application_.parent_path());
    fs::create_directories(home_);
    auto place = [](const fs::path& from, const fs::path& to, const std::string& stand_in) {
        if (from.empty()) {
            write_file(to, stand_in, 0755);
        } else {
            fs::copy_file(from, to);
        }
    };
    place(application, application_, "#!/bin/sh\n# application\n");
    place(agent, agent_, "#!/bin/sh\n# agent\n");
    declare_url_schemes({"corvanthel"});
    write_launch_agent();
}

fs::path InstalledBroker::evidence_path() const {
    return broker_installation_evidence_path(home_);
}

fs::path InstalledBroker::launch_agent_path() const {
    return broker_launch_agent_path(home_);
}

void InstalledBroker::declare_url_schemes(const std::vector<std::string>& schemes) const {
    std::string list;
    for (const auto& scheme : schemes) {
        // Schemes go in unescaped, so they must not contain XML markup characters; no schemes
        // leave an empty array.
        list += "<string>" + scheme + "</string>";
    }
    write_info_plist(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.tessiverde.desktop.corvanthel</string>
<key>CFBundleURLTypes</key><array><dict>
<key>CFBundleURLName</key><string>Corvanthel</string>
<key>CFBundleURLSchemes</key><array>)" +
                     list + R"(</array></dict></array>
</dict></plist>
)");
}

void InstalledBroker::write_info_plist(const std::string& text) const {
    write_file(bundle_ / "Contents" / "Info.plist", text);
}

void InstalledBroker::write_launch_agent(mode_t mode) const {
    // The text names the copy inside the bundle, not the executable it was copied from.
    write_launch_agent(broker_launch_agent_text(agent_), mode);
}

void InstalledBroker::write_launch_agent(const std::string& text, mode_t mode) const {
    write_file(launch_agent_path(), text, mode);
}

} // namespace corvanthel::testing
