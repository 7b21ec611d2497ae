// Stands in for the application in the broker agent's component test.
//   stand_in_application <link>                 appends its arguments, one line, to
//                                                the file named by CORVANTHEL_STAND_IN_RECORD
//   stand_in_application --send SOCKET HEXBYTES  connects, sends the bytes, prints in
//                                                hex what comes back until the agent closes
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int record(int argc, char** argv) {
    const char* file = std::getenv("CORVANTHEL_STAND_IN_RECORD");
    if (file == nullptr) {
        return 2;
    }
    std::FILE* out = std::fopen(file, "a");
    if (out == nullptr) {
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::fprintf(out, "%s%s", i > 1 ? " " : "", argv[i]);
    }
    std::fprintf(out, "\n");
    std::fclose(out);
    return 0;
}

int send_frame(const char* socket_path, const char* hex) {
    std::string bytes;
    for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path, sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return 3;
    }
    if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
        // An agent that refuses the peer may close before reading anything:
        // that is a connection closed without an answer, as when it closes later.
        const bool closed_by_agent = errno == EPIPE || errno == ECONNRESET;
        ::close(fd);
        return closed_by_agent ? 0 : 4;
    }
    // Ending our side tells the agent that nothing more comes.
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        for (ssize_t i = 0; i < n; ++i) {
            std::printf("%02x", static_cast<unsigned char>(buffer[i]));
        }
    }
    ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--send") == 0) {
        return send_frame(argv[2], argv[3]);
    }
    return record(argc, argv);
}
