// The serving run: socket folder and socket, the accept loop, one connection at
// a time, and reaping of the applications the agent starts.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "corvanthel/broker_helper/broker_agent.hpp"
#include "corvanthel/broker_helper/broker_protocol.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/platform/local_socket.hpp"
#include "corvanthel/platform/peer_credentials.hpp"

namespace corvanthel::broker_helper {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view server_mac_os = host_platform_word;

// The deadline is a fixed point in time, not a wait for each read. The length and the body share
// it, so a peer that sends slowly gains no extra time with each part.
ReadExact socket_reader(int fd, Clock::time_point deadline) {
    return [fd, deadline](std::span<char> out) {
        return platform::receive_exact_before(fd, out, deadline);
    };
}

WriteAll socket_writer(int fd, Clock::time_point deadline) {
    return [fd, deadline](std::string_view bytes) {
        return platform::send_before(fd, bytes, deadline).has_value();
    };
}

// Goes from the cheapest test to the dearest: the user, the executable's path and role, then the
// digest of the whole file. The first mismatch ends it.
std::expected<void, std::string> verify_peer(int fd, const BrokerInstallationEvidence& evidence) {
    auto peer = platform::peer_credentials(fd);
    if (!peer || peer->uid != ::geteuid()) {
        return std::unexpected("Corvanthel broker helper peer credentials are invalid");
    }
    // Opened once: the file compared below is the file the peer runs, not
    // whatever sits at its path by the time it is looked up.
    auto executable = platform::open_process_executable(peer->pid);
    if (!executable) {
        // EILSEQ is reported as an invalid executable, and other errors as one that could not be
        // reached.
        return std::unexpected(executable.error() == EILSEQ
                                   ? "Corvanthel broker helper peer executable is invalid"
                                   : "Corvanthel broker helper peer executable is unavailable");
    }
    // Being listed in the evidence is not enough: a component listed under a role other than the
    // foreground application's is refused too.
    auto listed = evidence.component_for_peer(executable->path.string());
    if (!listed || listed->role != evidence.foreground.role) {
        return std::unexpected("Corvanthel broker helper peer is not an installed client");
    }
    // The digest is taken from the file already opened, not from its path, so replacing the file
    // at that path in the meantime does not change what is hashed.
    auto digest = platform::hash_open_file(executable->file.get());
    if (!digest) {
        return std::unexpected("Corvanthel broker helper peer executable is unavailable");
    }
    // Both sides are compared as text, so the recorded digest has to be in lower-case hex as well.
    if (encoding::hex_encode_lower(*digest) != listed->sha256) {
        return std::unexpected("Corvanthel broker helper peer digest is not trusted");
    }
    return {};
}

void log_line(const std::string& line) {
    (void)write_all(STDERR_FILENO, line + "\n");
}

// Started applications are never waited for one by one; each one that ends is
// collected here so that a long run leaves no zombies behind.
void reap_children(int) {
    // The handler can interrupt code that is about to look at errno, and waitpid may change it, so
    // the old value is put back at the end.
    const int saved = errno;
    // Several children ending close together may raise only one signal, so the loop collects until
    // none is left. WNOHANG makes waitpid return 0 when the remaining children still run, which
    // ends the loop without blocking.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

std::expected<void, std::string> reap_started_applications() {
    struct sigaction action{};
    action.sa_handler = reap_children;
    ::sigemptyset(&action.sa_mask);
    // SA_RESTART lets interrupted system calls that support it resume after the handler, and
    // SA_NOCLDSTOP leaves out signals for children that were merely stopped.
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (::sigaction(SIGCHLD, &action, nullptr) != 0) {
        return std::unexpected("Corvanthel foreground activation failed");
    }
    // Children that ended before the handler was in place.
    reap_children(0);
    return {};
}

// An existing folder is accepted and brought to mode 0700. The type and owner are checked before
// the chmod, because chmod follows symbolic links and would otherwise change the link's target.
std::expected<void, std::string> prepare_socket_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected("Corvanthel broker socket directory is unavailable");
    }
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0) {
        return std::unexpected("Corvanthel broker socket directory is unavailable");
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return std::unexpected("Corvanthel broker socket directory identity is invalid");
    }
    if (::chmod(folder.c_str(), 0700) != 0) {
        return std::unexpected("Corvanthel broker socket directory permissions failed");
    }
    return {};
}

// Removes a socket file left behind by an earlier run, but only if it is a socket of this user and
// nobody answers on it. Anything else at the path is left alone and stops the start-up.
std::expected<void, std::string> retire_stale_socket(const fs::path& path) {
    struct stat info{};
    // A failed lstat is taken to mean that there is nothing to remove, which is the normal case on
    // a first start.
    if (::lstat(path.c_str(), &info) != 0) {
        return {};
    }
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
        return std::unexpected("Corvanthel broker socket identity is invalid");
    }
    // An answer means another agent is serving here; unlinking its socket would cut it off from
    // new clients while it kept running.
    if (platform::local_socket_answers(path.native())) {
        return std::unexpected("Corvanthel broker helper is already running");
    }
    if (::unlink(path.c_str()) != 0) {
        return std::unexpected("stale Corvanthel broker socket cannot be removed");
    }
    return {};
}

std::expected<UniqueFd, std::string> listen_on(const fs::path& path) {
    auto listener = platform::listen_local_socket(path.native(), 16);
    if (!listener) {
        return std::unexpected("Corvanthel broker helper cannot bind its socket");
    }
    return std::move(*listener);
}

// Failures of accept that say nothing about the listener itself.
bool transient_accept_failure(int error) {
    // The accept loop tries again after these errors, while any error not listed ends the serving
    // run.
    switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

} // namespace

// Owns the connection, so each return path closes it, including the early failures. The replay
// window in the state is the only thing changed here that lasts beyond this one connection.
std::expected<void, std::string> serve_one_unix(UniqueFd connection, ServerState& state,
                                                const ConnectionLimits& limits) {
    const BrokerInstallationEvidence& evidence = state.evidence;
    // Repeated for each connection, because the installed files may have changed since the agent
    // started.
    if (auto installed = evidence.verify_installed(server_mac_os,
                                                   state.observation.protocol_handler_path.native(),
                                                   state.observation.supervision_identifier);
        !installed) {
        return std::unexpected(installed.error());
    }
    // The peer is checked before any of its bytes are read, so input from other programs never
    // reaches the JSON parser.
    if (auto peer = verify_peer(connection.get(), evidence); !peer) {
        return std::unexpected(peer.error());
    }

    // The read time starts only now, so time spent hashing the peer's executable is not taken from
    // it.
    auto value = read_broker_helper_request(
        socket_reader(connection.get(), Clock::now() + limits.read_timeout));
    if (!value) {
        return std::unexpected(value.error());
    }
    auto response = handle_broker_helper_message(*value, state.window,
                                                 [&evidence](const BrokerActivation& activation) {
                                                     return launch_foreground(evidence, activation);
                                                 });
    if (!response) {
        return std::unexpected(response.error().to_string());
    }
    // The write limit is counted from here, after the launch, so a slow start of the application
    // does not use up the time for the reply.
    return write_broker_helper_response(
        socket_writer(connection.get(), Clock::now() + limits.write_timeout), *response);
}

// The installation is checked in full before anything is created in the file system. The socket
// steps then follow in a fixed order: folder, address length, old socket, new listener.
std::string serve_forever_unix(const fs::path& evidence_path) {
    auto evidence = BrokerInstallationEvidence::load(evidence_path, server_mac_os);
    if (!evidence) {
        return evidence.error();
    }
    auto observation = observe_installed_platform(*evidence);
    if (!observation) {
        return observation.error();
    }
    if (auto installed =
            evidence->verify_installed(server_mac_os, observation->protocol_handler_path.native(),
                                       observation->supervision_identifier);
        !installed) {
        return installed.error();
    }

    auto temporary = required_directory_environment("TMPDIR");
    if (!temporary) {
        return temporary.error();
    }
    const fs::path socket_path = *temporary / broker_socket_relative_path;
    if (!socket_path.has_parent_path()) {
        return "Corvanthel broker socket has no parent";
    }
    if (auto folder = prepare_socket_folder(socket_path.parent_path()); !folder) {
        return folder.error();
    }
    // Tested before the old socket is touched, so a path too long for a socket address fails
    // without removing anything.
    if (!platform::fits_local_socket_address(socket_path.native())) {
        return "Corvanthel broker helper cannot bind its socket";
    }
    // Binding a local socket fails while a file exists at its path, so the leftover has to go
    // first.
    if (auto retired = retire_stale_socket(socket_path); !retired) {
        return retired.error();
    }
    auto listener = listen_on(socket_path);
    if (!listener) {
        return listener.error();
    }
    // Set up before the first connection is accepted, so it is in place before any application can
    // be started.
    if (auto reaping = reap_started_applications(); !reaping) {
        return reaping.error();
    }

    // The evidence and observation are moved from, so from here on only the state may be used. The
    // replay window starts empty: deliveries handled before a restart are no longer known.
    ServerState state{std::move(*evidence), std::move(*observation), {}};
    // Connections are served one after another on this thread, so the state needs no lock.
    for (;;) {
        auto connection = platform::accept_local_connection(listener->get());
        if (!connection) {
            if (transient_accept_failure(connection.error())) {
                continue;
            }
            return "Corvanthel broker helper listener stopped";
        }
        // A refused or failed request is logged and the loop goes on; only a lasting failure of
        // the listener ends the run.
        if (auto served = serve_one_unix(std::move(*connection), state); !served) {
            log_line("Corvanthel broker helper rejected a local request: " + served.error());
        }
    }
}

} // namespace corvanthel::broker_helper
