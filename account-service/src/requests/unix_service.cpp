/*
 * Runs the account service on a local socket, from the command line to the answers. run parses the
 * options, start builds the verifier, the service and the listener, and accept_loop then serves
 * connections on the calling thread without returning. ConnectionServer verifies each peer before
 * reading from it, gathers requests from several connections through poll, and passes each
 * finished request to the handler. Errors in a request go back to the peer as a small JSON object,
 * while failures to produce or send an answer go to standard error.
 */
#include "corvanthel/account_service/requests/unix_service.hpp"

#include "corvanthel/account_service/requests/ipc_dispatch.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "corvanthel/account_service/presence/installed_presence_authority.hpp"
#include "corvanthel/account_service/release/installed_service_trust.hpp"
#include "corvanthel/account_service/vault/vault_file.hpp"
#include "corvanthel/account_service/vault/vault_key_store.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/secret_residue.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/platform/local_socket.hpp"

namespace corvanthel::account_service {

namespace {

using Clock = std::chrono::steady_clock;

// For error 2 this gives "No such file or directory (os error 2)".
std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message() + " (os error " +
           std::to_string(error) + ")";
}

// One line in one write, so lines of a later process never interleave with it.
void log_line(const std::string& line) {
    std::string text = line + "\n";
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The rest of the line is dropped, since there is nowhere else to report a failing
        // standard error.
        if (n <= 0) {
            return;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Only failures to produce or write an answer are logged, by their public code.
void log_failure(const std::expected<void, VaultError>& served) {
    if (!served) {
        log_line("account-service request failed: " + std::string(public_log_code(served.error())));
    }
}

std::expected<std::string, VaultError> read_request(int fd, Clock::time_point deadline) {
    auto request =
        platform::receive_whole_message_before(fd, platform_ipc::max_request_bytes, deadline);
    if (!request) {
        return std::unexpected(VaultError::io(request.error()));
    }
    return std::move(*request);
}

std::expected<void, VaultError> write_answer(int fd, std::string_view answer,
                                             Clock::time_point deadline) {
    if (auto sent = platform::send_before(fd, answer, deadline); !sent) {
        return std::unexpected(VaultError::io(sent.error()));
    }
    return {};
}

std::expected<std::filesystem::path, std::string> running_executable() {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) {
        return std::unexpected("service executable is unavailable");
    }
    return path;
}

bool receipt_key_id_valid(std::string_view id) {
    // The length test comes first, so front() is not called on an empty id.
    if (id.size() < 3 || id.size() > 512) {
        return false;
    }
    const char first = id.front();
    return (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
           (first >= '0' && first <= '9');
}

} // namespace

namespace platform_ipc {

// The code is placed between the quotes without escaping, so ipc_error_code must yield text that
// needs none.
std::string ipc_error_object(const VaultError& error) {
    return "{\"error\":\"" + std::string(ipc_error_code(error)) + "\"}";
}

namespace {

// What a connection is answered with once its request was read, or could not
// be; an error kind only when no answer could be produced.
std::expected<std::string, VaultError>
answer_for(RequestHandler& handler, const std::expected<std::string, VaultError>& request,
           const VerifiedCaller& caller) {
    // A request that could not be read, for example because its time ran out, is still answered
    // with an error object.
    if (!request) {
        return ipc_error_object(request.error());
    }
    // A message of exactly max_request_bytes passes. An empty one is refused here and does not
    // reach the handler.
    if (request->empty() || request->size() > max_request_bytes) {
        return ipc_error_object(VaultError::invalid_record("IPC message size"));
    }
    auto handled = handler.handle(*request, caller);
    if (handled) {
        return std::move(*handled);
    }
    // This flag means the operation ran but its answer could not be encoded. An error object might
    // suggest that nothing had happened, so the peer gets no answer and the error goes to the log.
    if (handled.error().answer_unencodable) {
        return std::unexpected(handled.error().error);
    }
    return ipc_error_object(handled.error().error);
}

std::expected<void, VaultError> deliver(int fd,
                                        const std::expected<std::string, VaultError>& answer,
                                        const ConnectionLimits& limits) {
    if (!answer) {
        return std::unexpected(answer.error());
    }
    // The time limit for writing starts only now, so a slow operation does not use it up.
    return write_answer(fd, *answer, Clock::now() + limits.write_timeout);
}

} // namespace

// Serves one connection from start to end and blocks meanwhile. The peer is verified first, so one
// that is refused gets its error without its request being read. The connection is owned by this
// call and closes when it returns.
std::expected<void, VaultError> serve_one(RequestHandler& handler, const UnixPeerVerifier& verifier,
                                          UniqueFd connection, const ConnectionLimits& limits) {
    auto caller = verifier.verify(connection.get());
    if (!caller) {
        return deliver(connection.get(), ipc_error_object(caller.error()), limits);
    }
    auto request = read_request(connection.get(), Clock::now() + limits.read_timeout);
    return deliver(connection.get(), answer_for(handler, request, *caller), limits);
}

} // namespace platform_ipc

namespace unix_service {

std::expected<ServerOptions, std::string> parse_server_options(std::span<const std::string> args) {
    ServerOptions options;
    bool socket = false, vault = false, signer = false, identities = false, actor = false;
    // Arguments are taken in pairs of name and value.
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& name = args[i];
        // With an odd count the last name has no partner. This is tested before the name is looked
        // at, so an unknown last name is also reported as lacking a value.
        if (i + 1 >= args.size()) {
            return std::unexpected("missing value for " + name);
        }
        const std::string& value = args[i + 1];
        // A repeated option replaces the earlier value, except --actor-trust-keys, whose second
        // occurrence falls through to the unsupported-argument error.
        if (name == "--socket") {
            options.socket = value;
            socket = true;
        } else if (name == "--vault") {
            options.vault = value;
            vault = true;
        } else if (name == "--legacy-vault") {
            options.legacy_vault = value;
        } else if (name == "--signer-identity") {
            options.signer_identity = value;
            signer = true;
        } else if (name == "--macos-identities") {
            options.macos_identities = value;
            identities = true;
        } else if (name == "--actor-trust-keys" && !actor) {
            options.actor_trust_keys = value;
            actor = true;
        } else if (name == "--lantrove-presence-trust-keys" ||
                   name == "--lantrove-presence-trust-sha256") {
            return std::unexpected(
                "Vidudovu receipt trust is selected only by the installed authority binding");
        } else {
            return std::unexpected("unsupported account-service argument: " + name);
        }
    }
    // Only --legacy-vault may be left out. The first missing option in this order is the one
    // reported.
    if (!socket) {
        return std::unexpected("--socket is required");
    }
    if (!vault) {
        return std::unexpected("--vault is required");
    }
    if (!signer) {
        return std::unexpected("--signer-identity is required");
    }
    if (!identities) {
        return std::unexpected("--macos-identities is required on macOS");
    }
    if (!actor) {
        return std::unexpected("--actor-trust-keys is required");
    }
    return options;
}

// Makes sure the folder that will hold `path` exists and is private. A bare file name such as
// "vault" has no parent and is refused, not placed in the working directory.
std::expected<void, std::string> prepare_private_parent(const std::filesystem::path& path) {
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) {
        return std::unexpected("service path has no parent");
    }
    // Each folder made here is durable in its parent before the service answers
    // anything, so an acknowledged first save cannot lose its folder in a crash.
    auto made = ensure_private_directory(parent, vault_write_step_hook());
    if (made) {
        return {};
    }
    const FileFailure& failure = made.error();
    if (failure.code == FileError::SymbolicLink || failure.code == FileError::NotDirectory) {
        return std::unexpected("service directory must be a real directory");
    }
    // A wrong mode is the one failure repaired below; the others end the start.
    if (failure.code != FileError::WrongMode) {
        return std::unexpected("could not create private service directory: " + failure.message());
    }
    // A folder of ours that others may reach is closed again, as it always was.
    struct stat info{};
    // lstat reports a link as a link, so one standing in the folder's place fails the directory
    // test.
    if (::lstat(parent.c_str(), &info) != 0) {
        return std::unexpected("could not inspect service directory: " + system_text(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected("service directory must be a real directory");
    }
    if (::chmod(parent.c_str(), 0700) != 0) {
        return std::unexpected("could not protect service directory: " + system_text(errno));
    }
    return {};
}

// Clears the way for bind_listener, which can't bind to a path that already exists. Nothing is
// removed unless it is a socket that no longer answers.
std::expected<void, std::string> remove_stale_socket(const std::filesystem::path& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) {
        // Whatever the reason lstat failed, there is nothing here to remove, and binding reports a
        // path that can't be used.
        return {};
    }
    if (!S_ISSOCK(info.st_mode)) {
        return std::unexpected("account-service socket path exists and is not a socket");
    }
    // Unlinking a socket that still answers would cut a running instance off from new clients, so
    // the start gives up instead.
    if (platform::local_socket_answers(path.native())) {
        return std::unexpected("another account-service instance is already running");
    }
    if (::unlink(path.c_str()) != 0) {
        return std::unexpected("could not remove stale socket: " + system_text(errno));
    }
    return {};
}

std::expected<UniqueFd, std::string> bind_listener(const std::filesystem::path& path) {
    auto listener = platform::listen_local_socket(path.native(), 128);
    if (!listener) {
        return std::unexpected("could not bind account-service socket: " +
                               system_text(listener.error()));
    }
    return std::move(*listener);
}

// Handles a single connection and returns only when it is finished. Failures are logged, not
// returned, so a caller can simply call again.
void accept_and_serve_one(int listener, platform_ipc::RequestHandler& handler,
                          const UnixPeerVerifier& verifier,
                          const platform_ipc::ConnectionLimits& limits) {
    auto connection = platform::accept_local_connection(listener);
    if (!connection) {
        log_line("account-service accept failed: " + system_text(connection.error()));
        return;
    }
    log_failure(platform_ipc::serve_one(handler, verifier, std::move(*connection), limits));
}

ConnectionServer::ConnectionServer(int listener, platform_ipc::RequestHandler& handler,
                                   const UnixPeerVerifier& verifier,
                                   const platform_ipc::ConnectionLimits& limits)
    : listener_(listener), handler_(handler), verifier_(verifier), limits_(limits) {
    // With a bound of 0, accept_one would look for the oldest connection in an empty list and
    // dereference its end.
    limits_.max_open_connections = std::max<std::size_t>(limits_.max_open_connections, 1);
}

// Runs one round: wait for input, the nearest time limit or max_wait, then finish the connections
// that are complete or out of time, and last accept at most one newcomer.
void ConnectionServer::serve_ready(std::chrono::milliseconds max_wait) {
    using std::chrono::milliseconds;
    // A negative wait counts as none, which also keeps the upper bound of the clamp below from
    // falling under its lower bound.
    auto wait = std::max(max_wait, milliseconds{0});
    const auto before = Clock::now();
    for (const Open& connection : open_) {
        // Shortens the wait to the nearest deadline: a max_wait of 1000 ms with deadlines 300 ms
        // and 500 ms away gives 300. Rounding up matters: 1.2 ms becomes 2, while rounding down
        // would wake too early and spin with waits of zero. A deadline already past gives 0.
        wait = std::clamp(std::chrono::ceil<milliseconds>(connection.deadline - before),
                          milliseconds{0}, wait);
    }

    std::vector<pollfd> watched;
    watched.reserve(open_.size() + 1);
    // Entry i watches open_[i], and the loop after the wait relies on this, so open_ must not
    // change in between.
    for (const Open& connection : open_) {
        watched.push_back({connection.fd.get(), POLLIN, 0});
    }
    // The listener goes last, where watched.back() finds it. The wait is capped at 1 << 30 ms so
    // that the cast to int can't overflow.
    watched.push_back({listener_, POLLIN, 0});
    // A failed or interrupted wait counts as one where nothing came; time limits still apply.
    const bool woke = ::poll(watched.data(), watched.size(),
                             static_cast<int>(std::min<long long>(wait.count(), 1 << 30))) > 0;

    // Requests already on their way are carried out before newcomers are verified.
    const auto now = Clock::now();
    // Unfinished connections move to a new list instead of being erased in place, which would
    // shift the indexes shared with `watched`.
    std::vector<Open> waiting;
    waiting.reserve(open_.size() + 1);
    for (std::size_t i = 0; i < open_.size(); ++i) {
        Open& connection = open_[i];
        // Any event counts, not only POLLIN: a hang-up or error has to be read too, or poll would
        // return for it at once in each round.
        if (woke && watched[i].revents != 0 && read_ready(connection)) {
            continue;
        }
        // Reading comes first, so a request completed in this round is served even if its limit
        // has just passed.
        if (connection.deadline <= now) {
            finish(connection, std::unexpected(VaultError::io(ETIMEDOUT)));
            continue;
        }
        waiting.push_back(std::move(connection));
    }
    open_ = std::move(waiting);
    // Runs once open_ is in its final state, because accept_one may erase from it and add to it.
    // Further newcomers stay queued at the listener and wake the next round at once.
    if (woke && watched.back().revents != 0) {
        accept_one();
    }
}

void ConnectionServer::accept_one() {
    auto accepted_fd = platform::accept_local_connection(listener_);
    // The time is taken before verification, so the read limit counts from the moment of
    // acceptance.
    const auto accepted = Clock::now();
    if (!accepted_fd) {
        // These two codes mean that no connection is waiting any more, which is not worth a log
        // line.
        if (accepted_fd.error() != EAGAIN && accepted_fd.error() != EWOULDBLOCK) {
            log_line("account-service accept failed: " + system_text(accepted_fd.error()));
        }
        return;
    }
    UniqueFd connection = std::move(*accepted_fd);
    const int fd = connection.get();
    auto caller = verifier_.verify(fd);
    if (!caller) {
        // A refused peer takes no place in open_; its connection closes on return.
        log_failure(write_answer(fd, platform_ipc::ipc_error_object(caller.error()),
                                 Clock::now() + limits_.write_timeout));
        return;
    }
    // Only a verified caller takes a place; at the bound the oldest, the one
    // nearest its own time limit, gives way, so no number of idle connections
    // can lock the next caller out.
    if (open_.size() >= limits_.max_open_connections) {
        auto oldest =
            std::min_element(open_.begin(), open_.end(),
                             [](const Open& a, const Open& b) { return a.deadline < b.deadline; });
        // The displaced peer gets the same timeout error as one whose limit ran out. It must be
        // finished before the erase, while its entry still exists.
        finish(*oldest, std::unexpected(VaultError::io(ETIMEDOUT)));
        open_.erase(oldest);
    }
    open_.push_back(
        Open{std::move(connection), std::move(*caller), {}, accepted + limits_.read_timeout});
}

// Returns true when the connection is over, whether answered or failed, and false when more bytes
// are needed. connection.request holds what has arrived so far between rounds.
bool ConnectionServer::read_ready(Open& connection) {
    auto complete = platform::receive_available(connection.fd.get(), connection.request,
                                                platform_ipc::max_request_bytes);
    if (!complete) {
        finish(connection, std::unexpected(VaultError::io(complete.error())));
        return true;
    }
    if (!*complete) {
        return false;
    }
    finish(connection, std::move(connection.request));
    return true;
}

// Carries out the request, sends the answer and closes the connection. This happens on the serving
// thread, so the other connections wait meanwhile. Afterwards the entry has no descriptor left,
// and the callers drop it.
void ConnectionServer::finish(Open& connection, std::expected<std::string, VaultError> request) {
    log_failure(platform_ipc::deliver(
        connection.fd.get(), platform_ipc::answer_for(handler_, request, connection.caller),
        limits_));
    connection.fd.reset();
}

void accept_loop(int listener, platform_ipc::RequestHandler& handler,
                 const UnixPeerVerifier& verifier) {
    ConnectionServer server(listener, handler, verifier);
    for (;;) {
        // The hour is only an upper bound: input or a connection's time limit ends the wait
        // earlier.
        server.serve_ready(std::chrono::hours{1});
    }
}

std::expected<ActorTrustKeys, VaultError>
receipt_trust_policy(const std::map<std::string, std::array<std::uint8_t, 32>>& keys) {
    ActorTrustKeys policy;
    // One unacceptable id refuses the whole set; no reduced policy is returned.
    for (const auto& [id, key] : keys) {
        if (!receipt_key_id_valid(id)) {
            return std::unexpected(VaultError::invalid_record("receipt trust key id"));
        }
        policy.emplace(id, key);
    }
    return policy;
}

// Builds everything the service needs and opens the socket last, so clients can't connect to a
// service that is not ready. Trust and policies are read before any folder is made or the vault
// opened. The first failure ends the start, with its text as the result.
std::expected<StartedService, std::string> start(const ServerOptions& options,
                                                 const std::filesystem::path& executable) {
    auto trust =
        load_installed_unix_service_trust(executable, host_platform_word, options.macos_identities,
                                          options.actor_trust_keys, options.signer_identity);
    if (!trust) {
        return std::unexpected(trust.error());
    }
    const VerifiedAuthorityBinding& binding = trust->authority_binding;
    // The policy holds the single receipt key named by the installed binding, not one from the
    // command line.
    auto receipt_policy =
        receipt_trust_policy({{binding.vidudovu.receipt_key_id, binding.vidudovu_receipt_key}});
    if (!receipt_policy) {
        return std::unexpected("installed authority has invalid Vidudovu receipt trust");
    }
    auto actor_policy = actor_sync_policy(trust->actor_trust_keys);
    if (!actor_policy) {
        return std::unexpected(actor_policy.error());
    }
    // Kept apart from the first set: these keys are added once the service has opened.
    auto route_actor_policy = actor_sync_policy(trust->recovery_actor_keys);
    if (!route_actor_policy) {
        return std::unexpected(route_actor_policy.error());
    }
    auto policy =
        TrustedApplicationPolicy::corvanthel_desktop(host_platform_word, options.signer_identity);
    auto identities = read_macos_executable_identities(trust->identity_policy_bytes);
    if (!identities) {
        return std::unexpected("invalid macOS executable policy");
    }

    if (auto prepared = prepare_private_parent(options.socket); !prepared) {
        return std::unexpected(prepared.error());
    }
    if (auto prepared = prepare_private_parent(options.vault); !prepared) {
        return std::unexpected(prepared.error());
    }

    // Policy and identities are copied here, because both are moved into other owners further
    // down.
    auto verifier = MacOsPeerVerifier::create(policy, *identities);
    if (!verifier) {
        return std::unexpected(verifier.error().message());
    }
    auto key_store = credential_store(platform::default_keychain());
    if (!key_store) {
        return std::unexpected(key_store.error());
    }
    EncryptedVaultFile vault(options.vault);
    if (options.legacy_vault) {
        vault = vault.with_legacy_v2_path(*options.legacy_vault);
    }

    const char* home = std::getenv("HOME");
    // The null test must come first, since a path can't be built from a null pointer.
    if (home == nullptr || !std::filesystem::path(home).is_absolute()) {
        return std::unexpected("absolute HOME is required");
    }
    // The last use of the identities in this function, so they are moved; the verifier has its own
    // copy.
    auto presence = installed_presence_authority(
        std::filesystem::path(home) /
            "Library/Application Support/Corvanthel/Broker/protected-custody.json",
        options.signer_identity, std::move(*identities));

    auto service = DeviceAccountService::open_with_actor_sync_presence_and_receipt_policy(
        std::move(vault), std::make_unique<OsVaultCredentialStore>(std::move(*key_store)),
        std::move(policy), std::move(*actor_policy), std::move(presence),
        std::move(*receipt_policy));
    if (!service) {
        return std::unexpected(service.error().message());
    }
    // Done before the listener exists, so the first request already finds these keys accepted.
    service->accept_actor_sync_keys(*route_actor_policy);

    // Left until the service has opened, so an earlier failure leaves an existing socket file
    // untouched. It must come directly before binding.
    if (auto removed = remove_stale_socket(options.socket); !removed) {
        return std::unexpected(removed.error());
    }
    auto listener = bind_listener(options.socket);
    if (!listener) {
        return std::unexpected(listener.error());
    }
    return StartedService{std::move(*service), std::move(*verifier), std::move(*listener)};
}

// Takes one request through decoding, the operation and encoding. Each stage can fail, and the
// failure records whether the operation had already been carried out.
std::expected<std::string, platform_ipc::HandlerFailure>
ServiceRequestHandler::handle(std::string_view request, const VerifiedCaller& caller) {
    // A request may carry or answer a secret (a bootstrap grant, a vault key);
    // what its operation left on this thread goes as it ends.
    const SecretResidueGuard residue;
    auto decoded = decode_ipc_request(request);
    if (!decoded) {
        return std::unexpected(platform_ipc::HandlerFailure{decoded.error()});
    }
    auto answer = handle_ipc(service_, std::move(*decoded), caller);
    if (!answer) {
        return std::unexpected(platform_ipc::HandlerFailure{answer.error()});
    }
    auto encoded = write_ipc_response(*answer);
    if (!encoded) {
        // `true` marks the answer as unencodable: the operation has already run, so answer_for
        // sends the peer nothing and the error is logged.
        return std::unexpected(platform_ipc::HandlerFailure{encoded.error(), true});
    }
    return std::move(*encoded);
}

// Returns only when the service could not be started, with the reason as text.
std::string run(std::span<const std::string> args) {
    auto options = parse_server_options(args);
    if (!options) {
        return options.error();
    }
    auto executable = running_executable();
    if (!executable) {
        return executable.error();
    }
    auto started = start(*options, *executable);
    if (!started) {
        return started.error();
    }
    // The handler works on the service inside `started`, which stays alive here for as long as the
    // loop runs.
    ServiceRequestHandler handler(started->service);
    accept_loop(started->listener.get(), handler, started->verifier);
}

} // namespace unix_service

} // namespace corvanthel::account_service
