/*
 * Lets a test executable act as a service process: it recovers its own arguments from /proc and
 * can hold a unix socket until it is killed.
 */
#include "fake_service.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace corvanthel::testing {

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    // A NUL ends each argument, so "a\0\0b\0" gives "a", "" and "b": the final NUL adds no extra
    // entry.
    for (std::size_t start = 0; start < cmdline.size();) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) {
            end = cmdline.size();
        }
        args.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

void bind_and_wait(const std::filesystem::path& socket) {
    if (socket.has_parent_path() && ::chdir(socket.parent_path().c_str()) != 0) {
        std::_Exit(1);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Only the file name goes in, since sun_path is short and the chdir above makes it resolve;
    // the byte left over keeps the terminator.
    std::strncpy(address.sun_path, socket.filename().c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        std::_Exit(1);
    }
    for (;;) {
        ::pause();
    }
}

} // namespace corvanthel::testing
