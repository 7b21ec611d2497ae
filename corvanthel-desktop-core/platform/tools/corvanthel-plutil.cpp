// Converts a property list to JSON, answering like the platform tool the
// installer expects:
//   corvanthel-plutil -convert json -o - PATH
//   corvanthel-plutil -convert json -o - -- -      (standard input)
// Exit status 0 with the compact JSON on standard output, or 1 with a message.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "corvanthel/foundation/library_binding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/platform/property_list.hpp"

namespace {

constexpr std::size_t max_input = 16 << 20;

int usage() {
    std::fputs("usage: corvanthel-plutil -convert json -o - [--] PATH|-\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything else: every library bound as the program starts.
    corvanthel::bind_libraries_at_start(argv);
    using namespace corvanthel;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 5 || args[0] != "-convert" || args[1] != "json" || args[2] != "-o" ||
        args[3] != "-") {
        return usage();
    }
    std::size_t next = 4;
    if (args[next] == "--") {
        ++next;
    }
    if (next + 1 != args.size()) {
        return usage();
    }
    const std::string& source = args[next];

    std::string bytes;
    if (source == "-") {
        std::cin >> std::noskipws;
        // On the heap: a small stack could not hold it.
        std::vector<char> buffer(65536);
        while (std::cin.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
               std::cin.gcount() > 0) {
            bytes.append(buffer.data(), static_cast<std::size_t>(std::cin.gcount()));
            if (bytes.size() > max_input) {
                std::fputs("<stdin>: input too large\n", stderr);
                return 1;
            }
        }
    } else {
        auto read = read_file_bounded(source, max_input);
        if (!read) {
            std::fprintf(stderr, "%s\n", read.error().message().c_str());
            return 1;
        }
        bytes = std::move(*read);
    }
    auto text = platform::property_list_to_json(bytes);
    if (!text) {
        std::fprintf(stderr, "%s: %s\n", source.c_str(),
                     std::string(platform::message(text.error())).c_str());
        return 1;
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    return 0;
}
