// The account service's socket server: its command-line options, the private
// folders and the socket it listens on, and the handling of connections (verify
// the peer, read one request, answer it or send the IPC error object, close).
// One thread waits on many connections at once but carries out one request at
// a time, so a caller that stalls or leaves connections idle holds nobody up.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/account_service/accounts/device_account_service.hpp"
#include "corvanthel/account_service/requests/ipc_request.hpp"
#include "corvanthel/account_service/requests/ipc_response.hpp"
#include "corvanthel/account_service/requests/peer_verifier.hpp"
#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/foundation/unique_fd.hpp"

namespace corvanthel::account_service {

namespace platform_ipc {

inline constexpr std::size_t max_request_bytes = 1048576;

// What a request came to when it could not be answered normally: an error kind
// to answer with the IPC error object, or an answer that could not be encoded,
// after which the connection closes without a word.
struct HandlerFailure {
    VaultError error;
    bool answer_unencodable = false;
};

// Decodes one request, carries it out for the verified caller and encodes the answer.
class RequestHandler {
  public:
    virtual ~RequestHandler() = default;
    [[nodiscard]] virtual std::expected<std::string, HandlerFailure>
    handle(std::string_view request, const VerifiedCaller& caller) = 0;
};

struct ConnectionLimits {
    // For the whole request, up to the client's end of input: from the end of
    // verification in serve_one, from accept in ConnectionServer.
    std::chrono::milliseconds read_timeout{5000};
    // For the whole answer.
    std::chrono::milliseconds write_timeout{5000};
    // Connections ConnectionServer keeps waiting on at once.
    std::size_t max_open_connections = 64;
};

// `{"error":"<code>"}` for the kind.
[[nodiscard]] std::string ipc_error_object(const VaultError& error);

// Serves one accepted connection and closes it. An error kind comes back only
// when no answer could be produced or written.
[[nodiscard]] std::expected<void, VaultError> serve_one(RequestHandler& handler,
                                                        const UnixPeerVerifier& verifier,
                                                        UniqueFd connection,
                                                        const ConnectionLimits& limits = {});

} // namespace platform_ipc

namespace unix_service {

struct ServerOptions {
    std::string socket;
    std::string vault;
    std::optional<std::string> legacy_vault;
    std::string signer_identity;
    std::string macos_identities;
    std::string actor_trust_keys;
};

// The arguments after the program name, as name and value pairs.
[[nodiscard]] std::expected<ServerOptions, std::string>
parse_server_options(std::span<const std::string> args);

// Creates the parent folder of a file path if needed, requires a real folder
// and sets it to 0700.
[[nodiscard]] std::expected<void, std::string>
prepare_private_parent(const std::filesystem::path& path);

// Deletes a dead socket file; refuses anything that is not a socket and a
// socket that still answers.
[[nodiscard]] std::expected<void, std::string>
remove_stale_socket(const std::filesystem::path& path);

// Binds and listens on the socket path, then sets the socket file to 0600.
[[nodiscard]] std::expected<UniqueFd, std::string> bind_listener(const std::filesystem::path& path);

// Accepts one connection and serves it, logging an accept failure or a request
// whose answer could not be produced or written.
void accept_and_serve_one(int listener, platform_ipc::RequestHandler& handler,
                          const UnixPeerVerifier& verifier,
                          const platform_ipc::ConnectionLimits& limits = {});

// Waits on the listener and on every open connection at once, on the calling
// thread, and carries out each request as soon as it has been read in full, one
// at a time. A connection is verified when accepted and must deliver its whole
// request within the read time limit of accept; at the bound on open
// connections the oldest is given up for the newcomer, so idle connections
// never keep another caller waiting.
class ConnectionServer {
  public:
    ConnectionServer(int listener, platform_ipc::RequestHandler& handler,
                     const UnixPeerVerifier& verifier,
                     const platform_ipc::ConnectionLimits& limits = {});

    // One round: waits at most `max_wait` (or until the next connection's time
    // limit) for something to happen, then accepts, reads, answers and closes
    // whatever is ready.
    void serve_ready(std::chrono::milliseconds max_wait);

    // Connections accepted and still waiting for the rest of their request.
    [[nodiscard]] std::size_t open_connections() const { return open_.size(); }

  private:
    struct Open {
        UniqueFd fd;
        VerifiedCaller caller;
        std::string request;
        std::chrono::steady_clock::time_point deadline;
    };

    void accept_one();
    // Reads what the connection has; true once its request is complete.
    bool read_ready(Open& connection);
    void finish(Open& connection, std::expected<std::string, VaultError> request);

    int listener_;
    platform_ipc::RequestHandler& handler_;
    const UnixPeerVerifier& verifier_;
    platform_ipc::ConnectionLimits limits_;
    std::vector<Open> open_;
};

[[noreturn]] void accept_loop(int listener, platform_ipc::RequestHandler& handler,
                              const UnixPeerVerifier& verifier);

// The receipt keys the service accepts; each key id is 3 to 512 bytes, the
// first an ASCII letter or digit.
[[nodiscard]] std::expected<ActorTrustKeys, VaultError>
receipt_trust_policy(const std::map<std::string, std::array<std::uint8_t, 32>>& keys);

// What start-up leaves for the accept loop. The service holds the vault lock.
struct StartedService {
    DeviceAccountService service;
    MacOsPeerVerifier verifier;
    UniqueFd listener;
};

// Everything before the accept loop, for the executable at `executable`: the
// installed trust, the policies, the private folders, the vault and the socket.
[[nodiscard]] std::expected<StartedService, std::string>
start(const ServerOptions& options, const std::filesystem::path& executable);

// Decodes one request, hands it to handle_ipc for the verified caller and encodes the answer.
class ServiceRequestHandler final : public platform_ipc::RequestHandler {
  public:
    explicit ServiceRequestHandler(DeviceAccountService& service) : service_(service) {}
    [[nodiscard]] std::expected<std::string, platform_ipc::HandlerFailure>
    handle(std::string_view request, const VerifiedCaller& caller) override;

  private:
    DeviceAccountService& service_;
};

// Server mode on the process arguments after the program name; returns only
// with the text of a start-up failure.
[[nodiscard]] std::string run(std::span<const std::string> args);

} // namespace unix_service

} // namespace corvanthel::account_service
