#include "shell/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "corvanthel/platform/peer_credentials.hpp"

namespace corvanthel::app {

namespace {

constexpr char lock_name[] = "instance.lock";
constexpr char socket_name[] = "instance.sock";
constexpr int handover_attempts = 50;
constexpr auto handover_pause = std::chrono::milliseconds(100);
constexpr int peer_timeout_seconds = 5;

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

std::optional<std::string_view> take(std::string_view& in) {
    if (in.size() < 4) {
        return std::nullopt;
    }
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
        size |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    in.remove_prefix(4);
    if (size > in.size()) {
        return std::nullopt;
    }
    auto field = in.substr(0, size);
    in.remove_prefix(size);
    return field;
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) {
        return std::unexpected("single-instance socket path is too long: " + text);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

std::string system_text(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads until the peer closes its side, refusing more than `limit` bytes.
std::optional<std::string> receive_all(int fd, std::size_t limit) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
        if (bytes.size() > limit) {
            return std::nullopt;
        }
    }
}

std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path,
                                           const LaterLaunch& launch) {
    auto address = socket_address(socket_path);
    if (!address) {
        return std::unexpected(address.error());
    }
    int last_error = 0;
    // The running instance may hold the lock a moment before it listens.
    for (int attempt = 0; attempt < handover_attempts; ++attempt) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) {
            return std::unexpected(system_text("single-instance socket", errno));
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
            0) {
            last_error = errno;
            std::this_thread::sleep_for(handover_pause);
            continue;
        }
        timeval timeout{peer_timeout_seconds, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (!send_all(fd.get(), encode_later_launch(launch)) ||
            ::shutdown(fd.get(), SHUT_WR) != 0) {
            return std::unexpected(system_text("single-instance hand-over", errno));
        }
        char ack = 0;
        if (::recv(fd.get(), &ack, 1, 0) != 1 || ack != '1') {
            return std::unexpected(std::string("the running instance did not take the launch"));
        }
        return {};
    }
    return std::unexpected(system_text("single-instance hand-over", last_error));
}

} // namespace

std::expected<std::filesystem::path, std::string> private_runtime_folder() {
    auto folder = user_runtime_folder();
    if (!folder) {
        return std::unexpected(folder.error().message());
    }
    return std::move(*folder);
}

std::string encode_later_launch(const LaterLaunch& launch) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(launch.arguments.size()));
    for (const auto& argument : launch.arguments) {
        put_u32(out, static_cast<std::uint32_t>(argument.size()));
        out += argument;
    }
    put_u32(out, static_cast<std::uint32_t>(launch.working_folder.size()));
    out += launch.working_folder;
    return out;
}

std::optional<LaterLaunch> decode_later_launch(std::string_view bytes) {
    if (bytes.size() > later_launch_max_bytes || bytes.size() < 4) {
        return std::nullopt;
    }
    std::uint32_t count = 0;
    for (int i = 0; i < 4; ++i) {
        count |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    bytes.remove_prefix(4);
    if (count > later_launch_max_arguments) {
        return std::nullopt;
    }
    LaterLaunch launch;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto argument = take(bytes);
        if (!argument) {
            return std::nullopt;
        }
        launch.arguments.emplace_back(*argument);
    }
    auto folder = take(bytes);
    if (!folder || !bytes.empty()) {
        return std::nullopt;
    }
    launch.working_folder = *folder;
    return launch;
}

SingleInstance::SingleInstance(ScopedFileLock lock, UniqueFd listener,
                               std::filesystem::path socket_path)
    : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)) {
}

SingleInstance::~SingleInstance() {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    ::unlink(socket_path_.c_str());
}

void SingleInstance::serve(Callback on_later_launch) {
    thread_ = std::thread([this, callback = std::move(on_later_launch)] {
        while (!stopping_) {
            pollfd waiting{listener_.get(), POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) {
                continue;
            }
            UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer.valid()) {
                continue;
            }
            auto credentials = platform::peer_credentials(peer.get());
            if (!credentials || credentials->uid != ::geteuid()) {
                continue;
            }
            timeval timeout{peer_timeout_seconds, 0};
            ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            auto bytes = receive_all(peer.get(), later_launch_max_bytes);
            auto launch = bytes ? decode_later_launch(*bytes) : std::nullopt;
            if (!launch) {
                continue;
            }
            callback(*launch);
            (void)send_all(peer.get(), "1");
        }
    });
}

std::expected<std::variant<std::unique_ptr<SingleInstance>, std::monostate>, std::string>
claim_single_instance(const std::filesystem::path& folder, const LaterLaunch& launch) {
    const auto socket_path = folder / socket_name;
    auto lock = ScopedFileLock::try_acquire(folder / lock_name);
    if (!lock) {
        if (lock.error().code != FileError::Busy) {
            return std::unexpected(lock.error().message());
        }
        if (auto handed = hand_over(socket_path, launch); !handed) {
            return std::unexpected(handed.error());
        }
        return std::monostate{};
    }
    auto address = socket_address(socket_path);
    if (!address) {
        return std::unexpected(address.error());
    }
    // Holding the lock means any socket left here belongs to an instance that ended.
    ::unlink(socket_path.c_str());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) {
        return std::unexpected(system_text("single-instance socket", errno));
    }
    // The folder is the user's alone, so the socket needs no mode of its own.
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
        0) {
        return std::unexpected(system_text("single-instance socket", errno));
    }
    if (::listen(listener.get(), 16) != 0) {
        return std::unexpected(system_text("single-instance socket", errno));
    }
    return std::make_unique<SingleInstance>(std::move(*lock), std::move(listener), socket_path);
}

} // namespace corvanthel::app
