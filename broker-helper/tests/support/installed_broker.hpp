// An installed application bundle in a temporary folder, as the broker agent
// finds it: the application and agent executables in Contents/MacOS, the
// bundle's information file with its URL schemes, and a home folder with the
// launch agent file the application writes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scratch_environment.hpp"

namespace corvanthel::testing {

class InstalledBroker {
  public:
    // Copies the given executables into the bundle; the application and the agent
    // must differ in content, so small scripts stand in when none is given.
    InstalledBroker(const std::filesystem::path& application = {},
                    const std::filesystem::path& agent = {});

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] const std::filesystem::path& bundle() const { return bundle_; }
    [[nodiscard]] const std::filesystem::path& application() const { return application_; }
    [[nodiscard]] const std::filesystem::path& agent() const { return agent_; }
    [[nodiscard]] const std::filesystem::path& home() const { return home_; }
    [[nodiscard]] std::filesystem::path evidence_path() const;
    [[nodiscard]] std::filesystem::path launch_agent_path() const;

    // An Info.plist whose one URL type declares these schemes.
    void declare_url_schemes(const std::vector<std::string>& schemes) const;
    void write_info_plist(const std::string& text) const;
    // The launch agent file with the given text and mode; by default the text the
    // application writes for the agent path.
    void write_launch_agent(mode_t mode = 0644) const;
    void write_launch_agent(const std::string& text, mode_t mode = 0644) const;

  private:
    TempDir temp_;
    std::filesystem::path root_, bundle_, application_, agent_, home_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0644);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

} // namespace corvanthel::testing
