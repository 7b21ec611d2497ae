// A caller of the account service for tests: connects to the socket, sends its
// request, ends its sending side and prints the answer.
//
//   ipc_test_client SOCKET send REQUEST     answer on standard output
//   ipc_test_client SOCKET stall SECONDS    connects and sends nothing
//   ipc_test_client SOCKET repeat N REQUEST sends N requests, one connection each;
//                                           prints one answer per line
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int connect_to(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool exchange(const char* socket_path, const std::string& request, std::string& answer) {
    int fd = connect_to(socket_path);
    if (fd < 0) {
        return false;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break; // a refused caller may be cut off early; still read the answer
        }
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return 2;
    }
    const char* socket_path = argv[1];
    std::string mode = argv[2];
    if (mode == "send") {
        std::string answer;
        if (!exchange(socket_path, argv[3], answer)) {
            return 1;
        }
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        return 0;
    }
    if (mode == "stall") {
        int fd = connect_to(socket_path);
        if (fd < 0) {
            return 1;
        }
        std::puts("connected");
        std::fflush(stdout);
        ::sleep(static_cast<unsigned>(std::atoi(argv[3])));
        ::close(fd);
        return 0;
    }
    if (mode == "repeat" && argc == 5) {
        int count = std::atoi(argv[3]);
        for (int i = 0; i < count; ++i) {
            std::string answer;
            if (!exchange(socket_path, argv[4], answer)) {
                return 1;
            }
            std::printf("%s\n", answer.c_str());
        }
        return 0;
    }
    return 2;
}
