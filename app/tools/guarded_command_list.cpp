// Build step: writes the commands that refuse a second operation at once while
// another holds the account or the takeover, one line each ("<command> account"
// or "<command> takeover"), read from the command table itself. The front end's
// tests compare its list of the calls a re-read waits for against this file.
//
//   corvanthel_guarded_command_list <output file>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "dispatch/command_table.hpp"

namespace fs = std::filesystem;

namespace {

// The lock a command's call waits behind, if any.
std::string_view held_lock(const corvanthel::app::CommandSpec& spec) {
    using corvanthel::app::Mode;
    using corvanthel::app::StepLock;
    if (spec.mode == Mode::Guarded || spec.step_lock == StepLock::Account) {
        return "account";
    }
    if (spec.step_lock == StepLock::Takeover) {
        return "takeover";
    }
    return {};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: corvanthel_guarded_command_list <output file>\n";
        return 1;
    }
    std::ostringstream out;
    for (const auto& spec : corvanthel::app::command_table()) {
        if (const auto lock = held_lock(spec); !lock.empty()) {
            out << spec.name << ' ' << lock << '\n';
        }
    }
    // Written whole under another name first, so a reader never sees half a list.
    const fs::path output = argv[1];
    const fs::path staging = output.string() + ".tmp";
    {
        std::ofstream file(staging, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file.flush()) {
            std::cerr << "guarded command list: cannot write " << staging.string() << '\n';
            return 1;
        }
    }
    std::error_code error;
    fs::rename(staging, output, error);
    if (error) {
        std::cerr << "guarded command list: cannot write " << output.string() << ": "
                  << error.message() << '\n';
        return 1;
    }
    return 0;
}
