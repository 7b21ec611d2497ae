/*
 * Decides by a file lock which launch becomes the running one, and carries later launches to it as
 * one length-prefixed message over a local socket. The claim comes first and gives either an owner
 * of the lock and the listener or the news that the launch was handed over; peers get no answer
 * until serve is called. One thread polls the listener and the waiting peers, and a peer gets its
 * "1" after the callback returns. The sender treats anything but that byte as failure.
 */
#include "shell/single_instance.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "corvanthel/platform/local_socket.hpp"
#include "corvanthel/platform/peer_credentials.hpp"

namespace corvanthel::app {

namespace {

constexpr char lock_name[] = "instance.lock";
constexpr char socket_name[] = "instance.sock";
// Fifty failed connects, each followed by a 100 ms pause, make a later launch give up after at
// least five seconds.
constexpr int handover_attempts = 50;
constexpr auto handover_pause = std::chrono::milliseconds(100);
constexpr auto peer_timeout = std::chrono::seconds(5);
constexpr auto accept_pause = std::chrono::milliseconds(100);
constexpr std::size_t max_waiting_launches = 32;

// Lowest byte first: 258 becomes 02 01 00 00. take and decode_later_launch read the same order.
void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

// Cuts one length-prefixed field off the front of in; the result points into the caller's bytes.
// On failure in may already have lost its prefix, so callers must stop there.
std::optional<std::string_view> take(std::string_view& in) {
    if (in.size() < 4) {
        return std::nullopt;
    }
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
        // The step through unsigned char keeps a byte such as 0xff from being sign-extended over
        // the higher bits.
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

std::expected<std::string, std::string> socket_address(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (!platform::fits_local_socket_address(text)) {
        return std::unexpected("single-instance socket path is too long: " + text);
    }
    return text;
}

std::string system_text(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// Only connecting is retried. Once a connection stands, a failed send or a missing answer ends the
// attempt, so the launch is not sent twice.
std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path,
                                           const LaterLaunch& launch) {
    auto address = socket_address(socket_path);
    if (!address) {
        return std::unexpected(address.error());
    }
    int last_error = 0;
    // The running instance may hold the lock a moment before it listens.
    for (int attempt = 0; attempt < handover_attempts; ++attempt) {
        auto fd = platform::connect_local_socket(*address);
        if (!fd) {
            last_error = fd.error();
            std::this_thread::sleep_for(handover_pause);
            continue;
        }
        if (!platform::send_whole_message(fd->get(), encode_later_launch(launch))) {
            return std::unexpected(system_text("single-instance hand-over", errno));
        }
        char ack = 0;
        if (!platform::receive_exact_before(fd->get(), std::span(&ack, 1),
                                            platform::SocketClock::now() + peer_timeout) ||
            ack != '1') {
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

// Writes the argument count, each argument after its length, then the folder after its length.
// Arguments "app" and "x" with folder "/h" take 4 + 7 + 5 + 6 = 22 bytes.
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
    // Bytes left over after the folder make the whole message invalid, not just the surplus.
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

// The loop looks at the flag once a pass and polls for at most 100 ms, so the join waits for that
// and for any callback or answer under way. The socket file goes while lock_ is still held, as
// members are destroyed after this body; otherwise a new instance's socket could be the one
// removed.
SingleInstance::~SingleInstance() {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    ::unlink(socket_path_.c_str());
}

// Call it once: assigning to a std::thread that is still joinable ends the program, and so does an
// exception leaving the callback.
void SingleInstance::serve(Callback on_later_launch) {
    thread_ = std::thread([this, callback = std::move(on_later_launch)] {
        // Launches are heard side by side: a peer that connects and says
        // nothing holds its own place until its time runs out, never the next.
        struct Waiting {
            UniqueFd fd;
            std::string bytes;
            platform::SocketClock::time_point deadline;
        };
        std::vector<Waiting> waiting;
        while (!stopping_) {
            std::vector<pollfd> watched;
            watched.reserve(waiting.size() + 1);
            // Peers go in first, in the order of waiting, and the listener last, so watched[i]
            // belongs to waiting[i] and back() to the listener.
            for (const Waiting& peer : waiting) {
                watched.push_back({peer.fd.get(), POLLIN, 0});
            }
            watched.push_back({listener_.get(), POLLIN, 0});
            auto wait = accept_pause;
            const auto before = platform::SocketClock::now();
            for (const Waiting& peer : waiting) {
                // Shortens the wait to the nearest deadline: 30.2 ms left gives 31, a passed
                // deadline gives 0, and 4 s left keeps 100. Rounding down would wake the loop just
                // before the deadline.
                wait =
                    std::clamp(std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - before),
                               std::chrono::milliseconds{0}, wait);
            }
            const bool woke =
                ::poll(watched.data(), watched.size(), static_cast<int>(wait.count())) > 0;

            const auto now = platform::SocketClock::now();
            std::vector<Waiting> still;
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                Waiting& peer = waiting[i];
                if (woke && watched[i].revents != 0) {
                    // Larger than a launch may be is refused whole by the decoder.
                    auto complete = platform::receive_available(peer.fd.get(), peer.bytes,
                                                                later_launch_max_bytes);
                    if (!complete) {
                        continue;
                    }
                    if (*complete) {
                        // A message that does not decode gets no answer, so its sender reports
                        // that the launch was not taken.
                        if (auto launch = decode_later_launch(peer.bytes)) {
                            callback(*launch);
                            (void)platform::send_before(peer.fd.get(), "1", now + peer_timeout);
                        }
                        continue;
                    }
                }
                // Also reached by a peer whose message is still incomplete; the bytes it sent do
                // not renew its deadline.
                if (peer.deadline > now) {
                    still.push_back(std::move(peer));
                }
            }
            waiting = std::move(still);

            if (!woke || watched.back().revents == 0) {
                continue;
            }
            auto peer = platform::accept_local_connection(listener_.get());
            if (!peer) {
                continue;
            }
            auto credentials = platform::peer_credentials(peer->get());
            // Drops a peer of another user, or one whose credentials cannot be read, before any of
            // its bytes are read.
            if (!credentials || credentials->uid != ::geteuid()) {
                continue;
            }
            // At the bound the oldest gives way, so no number of silent peers
            // can keep a launch out.
            if (waiting.size() >= max_waiting_launches) {
                // Peers are kept in order of arrival, so the first is the oldest.
                waiting.erase(waiting.begin());
            }
            waiting.push_back({std::move(*peer), {}, now + peer_timeout});
        }
    });
}

std::expected<std::variant<std::unique_ptr<SingleInstance>, std::monostate>, std::string>
claim_single_instance(const std::filesystem::path& folder, const LaterLaunch& launch) {
    const auto socket_path = folder / socket_name;
    auto lock = ScopedFileLock::try_acquire(folder / lock_name);
    if (!lock) {
        // Only a busy lock means another instance runs; any other failure is reported and not
        // taken for one.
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
    auto listener = platform::listen_local_socket(*address, 16);
    if (!listener) {
        return std::unexpected(system_text("single-instance socket", listener.error()));
    }
    // On the heap because SingleInstance cannot be moved and serve's thread keeps its address.
    return std::make_unique<SingleInstance>(std::move(*lock), std::move(*listener), socket_path);
}

} // namespace corvanthel::app
