/*
 * Tests the account service's Unix socket side, from argument parsing and socket file preparation
 * up to whole exchanges. Four layers build on each other: pure parsing checks, `serve_one` over a
 * connected socket pair, `ConnectionServer` driven round by round on the test's own thread, and
 * signed client programs run against `accept_and_serve_one`. The first three use no real caller
 * check: `FixedVerifier` decides by a flag, while the last puts a real `MacOsPeerVerifier` in its
 * place. `ScriptedHandler` returns a preset result and records what reached it, so a call count of
 * zero proves that a request was turned away before the handler. Both socket fixtures prepare the
 * private parent folder before they bind the listener.
 */
#include "corvanthel/account_service/requests/unix_service.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "scratch_environment.hpp"
#include "signed_callers.hpp"

namespace corvanthel::account_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SignedCallers;

using corvanthel::testing::TempDir;

// ---- options ----------------------------------------------------------------

const std::vector<std::string> required_args = {"--socket",
                                                "/s",
                                                "--vault",
                                                "/v",
                                                "--signer-identity",
                                                "id",
                                                "--macos-identities",
                                                "/m",
                                                "--actor-trust-keys",
                                                "/a"};

// Takes `base` by value, so the shared `required_args` stays unchanged between cases. The
// additions go at the end, which makes an option repeated there the later of the two.
std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

TEST(ServerOptions, ParsesPairsVerbatimWithLastValueWinning) {
    // The added `--socket` takes the next word as its value even though that word looks like an
    // option. So `socket` becomes `--vault`, replacing `/s`, and `vault` keeps `/v` because no
    // second vault pair was read.
    auto options = unix_service::parse_server_options(
        with(required_args, {"--socket", "--vault", "--legacy-vault", "/old"}));
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->socket, "--vault");
    EXPECT_EQ(options->vault, "/v");
    EXPECT_EQ(options->legacy_vault, "/old");
    EXPECT_EQ(options->signer_identity, "id");
    EXPECT_EQ(options->macos_identities, "/m");
    EXPECT_EQ(options->actor_trust_keys, "/a");
}

TEST(ServerOptions, RefusesWithTheFirstFailure) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The cases fix which failure is reported when several apply. With only a socket and
    // identities given, both the vault and the signer are missing, and the vault is named. A bad
    // argument is reported in reading order: `--verbose` comes before the valueless `--socket`, so
    // it wins. A repeated `--actor-trust-keys` is refused, unlike a repeated `--socket`, which the
    // test above accepts.
    const std::vector<Case> cases = {
        {{}, "--socket is required"},
        {{"--vault", "/v"}, "--socket is required"},
        {{"--socket", "/s", "--macos-identities", "/m"}, "--vault is required"},
        {{"--socket", "/s", "--vault", "/v"}, "--signer-identity is required"},
        {{"--socket", "/s", "--vault", "/v", "--signer-identity", "x"},
         "--macos-identities is required on macOS"},
        {{"--socket", "/s", "--vault", "/v", "--signer-identity", "x", "--macos-identities", "/m"},
         "--actor-trust-keys is required"},
        {with(required_args, {"--socket"}), "missing value for --socket"},
        {with(required_args, {"--actor-trust-keys", "/b"}),
         "unsupported account-service argument: --actor-trust-keys"},
        {with(required_args, {"--lantrove-presence-trust-keys", "/k"}),
         "Vidudovu receipt trust is selected only by the installed authority binding"},
        {with(required_args, {"--lantrove-presence-trust-sha256", "00"}),
         "Vidudovu receipt trust is selected only by the installed authority binding"},
        {{"--verbose", "1", "--socket"}, "unsupported account-service argument: --verbose"},
    };
    for (const auto& c : cases) {
        auto options = unix_service::parse_server_options(c.args);
        ASSERT_FALSE(options) << c.message;
        EXPECT_EQ(options.error(), c.message);
    }
}

TEST(ReceiptTrustPolicy, KeyIdsAreThreeTo512BytesFromALetterOrDigit) {
    const std::array<std::uint8_t, 32> key{};
    struct Case {
        std::string id;
        bool accepted;
    };
    // Lengths are tried on both sides of each bound: 3 and 512 bytes pass, 2 and 513 fail. The
    // last id is 4 bytes long, so its length is fine and its non-ASCII first byte is what gets it
    // refused. Its literal is split because a hex escape would otherwise swallow the following
    // `ab` as more hex digits.
    const std::vector<Case> cases = {
        {"vid-lantrove-host-enrollment-receipt", true},
        {"9ab", true},
        {std::string(512, 'k'), true},
        {"ab", false},
        {std::string(513, 'k'), false},
        {"-ab", false},
        {"\xc3\xa9"
         "ab",
         false},
    };
    for (const auto& c : cases) {
        auto policy = unix_service::receipt_trust_policy({{c.id, key}});
        EXPECT_EQ(policy.has_value(), c.accepted) << c.id;
        // Looks the key up only for an accepted id; a refused policy holds no map to read.
        if (policy) {
            EXPECT_EQ(policy->at(c.id), key);
        }
    }
}

// ---- folders and socket file --------------------------------------------------

TEST(ServiceFiles, PrivateParentIsCreatedAndProtected) {
    TempDir dir;
    // Neither `a` nor `b` exists yet, so the call has to create more than one level.
    fs::path file = dir.path() / "a/b/vault.json";
    ASSERT_TRUE(unix_service::prepare_private_parent(file));
    struct stat info{};
    ASSERT_EQ(::stat((dir.path() / "a/b").c_str(), &info), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so the check fails if any of
    // them is set as well as on access for group or others.
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    fs::create_directory(dir.path() / "real");
    // The link leads to a genuine directory, yet it is refused: being reachable as a directory is
    // not enough, the parent itself must not be a link.
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    auto linked = unix_service::prepare_private_parent(dir.path() / "link/socket");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "service directory must be a real directory");
    // A bare file name has an empty parent path, which is an error and is not taken as the current
    // directory.
    EXPECT_EQ(unix_service::prepare_private_parent("socket").error(), "service path has no parent");
}

TEST(ServiceFiles, StaleSocketHandling) {
    TempDir dir;
    fs::path path = dir.path() / "service.sock";
    EXPECT_TRUE(unix_service::remove_stale_socket(path)); // nothing there

    // An ordinary file at the path must be reported and left alone, so the test has to remove it
    // itself before binding.
    std::ofstream(path) << "x";
    EXPECT_EQ(unix_service::remove_stale_socket(path).error(),
              "account-service socket path exists and is not a socket");
    fs::remove(path);

    {
        // The inner block limits the listener's life. Closing a Unix socket does not remove its
        // file, so after the block the path still exists with nobody listening, which is the stale
        // state checked next.
        auto live = unix_service::bind_listener(path);
        ASSERT_TRUE(live) << live.error();
        struct stat info{};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The mask drops the file type bits, leaving the permissions: read and write for the owner
        // alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(unix_service::remove_stale_socket(path).error(),
                  "another account-service instance is already running");
    }
    // The listener is gone: the file is a dead socket and is replaced.
    EXPECT_TRUE(unix_service::remove_stale_socket(path));
    // A successful call means the path is free again, not merely that it was found to be stale.
    EXPECT_FALSE(fs::exists(path));
}

// ---- one connection -----------------------------------------------------------

struct FixedVerifier final : UnixPeerVerifier {
    // Set before serving starts; `verify` reads it on each call and ignores the descriptor it is
    // given.
    bool admit = true;
    std::expected<VerifiedCaller, VaultError> verify(int) const override {
        if (!admit) {
            return std::unexpected(VaultError(VaultError::Kind::Unauthorized));
        }
        // The instance id is a fixed text, so a test can tell that the verifier's caller was
        // passed on unchanged to the handler.
        return VerifiedCaller{"macos", testing::caller_application_id, "desktop-instance-x",
                              testing::installation_identity};
    }
};

// Stands in for the real request handling. The fields are plain and unsynchronised, so where
// serving runs on another thread they must be read only after that thread has been joined.
struct ScriptedHandler final : platform_ipc::RequestHandler {
    // Returned as a copy on each call, so one handler can answer several requests alike.
    std::expected<std::string, platform_ipc::HandlerFailure> result = std::string("{\"ok\":true}");
    std::string last_request;
    std::optional<VerifiedCaller> last_caller;
    int calls = 0;
    std::expected<std::string, platform_ipc::HandlerFailure>
    handle(std::string_view request, const VerifiedCaller& caller) override {
        ++calls;
        // Copied into an owning string, because the view's bytes belong to the caller and need not
        // outlive the call.
        last_request = std::string(request);
        last_caller = caller;
        return result;
    }
};

// A connected pair of stream sockets, so `serve_one` can be tested without a listener or a socket
// file. Each end has its own owner and can be handed over or closed separately.
struct SocketPair {
    UniqueFd server, client;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server = UniqueFd(fds[0]);
        client = UniqueFd(fds[1]);
    }
};

// Loops because `send` may take only part of the bytes; empty input sends nothing. `MSG_NOSIGNAL`
// turns a closed peer into a failed assertion, where SIGPIPE would end the whole test program.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Blocks until the end of the stream or an error, so it returns only once each copy of the peer's
// writing end is closed. An error ends the loop just as the end of the stream does, and what was
// read so far is returned.
std::string read_all_from(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Runs serve_one on one end while the client end sends `request` (then ends its
// side unless told not to); returns the result and what the client read.
std::pair<std::expected<void, VaultError>, std::string>
exchange(platform_ipc::RequestHandler& handler, const UnixPeerVerifier& verifier,
         const std::string& request, bool end_input = true,
         platform_ipc::ConnectionLimits limits = {}) {
    SocketPair pair;
    // Sends from a second thread because a large request can fill the socket buffer; `send` then
    // waits until `serve_one` reads on this thread.
    std::thread writer([&] {
        send_all(pair.client.get(), request);
        if (end_input) {
            ::shutdown(pair.client.get(), SHUT_WR);
        }
    });
    // Handing over the server end lets it be closed when serving is done, which the final read
    // needs in order to finish. Nobody reads the client end until `serve_one` returns, so answers
    // used here must fit in the socket buffers.
    auto result = platform_ipc::serve_one(handler, verifier, std::move(pair.server), limits);
    writer.join();
    return {result, read_all_from(pair.client.get())};
}

TEST(ServeOne, AnswersTheHandlersAnswerForTheVerifiedCaller) {
    FixedVerifier verifier;
    ScriptedHandler handler;
    auto [result, answer] = exchange(handler, verifier, "{\"kind\":\"negotiate\"}");
    EXPECT_TRUE(result);
    EXPECT_EQ(answer, "{\"ok\":true}");
    EXPECT_EQ(handler.last_request, "{\"kind\":\"negotiate\"}");
    ASSERT_TRUE(handler.last_caller);
    EXPECT_EQ(handler.last_caller->app_instance_id, "desktop-instance-x");
}

TEST(ServeOne, RefusedPeerGetsUnauthorizedBeforeAnyRead) {
    FixedVerifier verifier;
    verifier.admit = false;
    ScriptedHandler handler;
    // The client never ends its input: the answer must come anyway.
    auto [result, answer] = exchange(handler, verifier, "", false);
    // A refusal that was delivered counts as a served connection, so the result is a success and
    // the error shows only in the answer.
    EXPECT_TRUE(result);
    EXPECT_EQ(answer, "{\"error\":\"unauthorized\"}");
    EXPECT_EQ(handler.calls, 0);
}

TEST(ServeOne, RequestSizeBounds) {
    FixedVerifier verifier;
    ScriptedHandler handler;
    // An empty request is refused on size alone. The same handler is kept for the oversized case,
    // so the zero count below covers both.
    EXPECT_EQ(exchange(handler, verifier, "").second, "{\"error\":\"invalid_request\"}");
    EXPECT_EQ(
        exchange(handler, verifier, std::string(platform_ipc::max_request_bytes + 1, ' ')).second,
        "{\"error\":\"invalid_request\"}");
    EXPECT_EQ(handler.calls, 0);
    // Exactly the maximum is accepted, one byte more is not. The request is all blanks, which
    // shows that `serve_one` passes the bytes on without parsing them.
    EXPECT_EQ(exchange(handler, verifier, std::string(platform_ipc::max_request_bytes, ' ')).second,
              "{\"ok\":true}");
    EXPECT_EQ(handler.last_request.size(), platform_ipc::max_request_bytes);
}

TEST(ServeOne, HandlerFailuresBecomeTheirIpcCodes) {
    FixedVerifier verifier;
    struct Case {
        VaultError error;
        std::string answer;
    };
    // Three kinds are answered under their own code, while a serialization failure is reported to
    // the client as `invalid_request`, since the handler could not read what was sent.
    const std::vector<Case> cases = {
        {VaultError(VaultError::Kind::VaultBusy), "{\"error\":\"vault_busy\"}"},
        {VaultError(VaultError::Kind::InvalidActorSync), "{\"error\":\"invalid_actor_sync\"}"},
        {VaultError(VaultError::Kind::GrantUnavailable), "{\"error\":\"grant_unavailable\"}"},
        {VaultError::serialization("bad"), "{\"error\":\"invalid_request\"}"},
    };
    for (const auto& c : cases) {
        ScriptedHandler handler;
        // Leaves the second member of the failure at its default, so the error is sent to the
        // client; the next test sets it.
        handler.result = std::unexpected(platform_ipc::HandlerFailure{c.error});
        auto [result, answer] = exchange(handler, verifier, "{}");
        EXPECT_TRUE(result);
        EXPECT_EQ(answer, c.answer);
    }
}

TEST(ServeOne, UnencodableAnswerClosesWithoutAWord) {
    FixedVerifier verifier;
    ScriptedHandler handler;
    // With the second member set to true, the same kind of error that the table above answers as
    // `invalid_request` is returned to the caller of `serve_one`, and the client sees only a
    // closed connection.
    handler.result =
        std::unexpected(platform_ipc::HandlerFailure{VaultError::serialization("x"), true});
    auto [result, answer] = exchange(handler, verifier, "{}");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), VaultError::Kind::Serialization);
    EXPECT_EQ(answer, "");
}

TEST(ServeOne, StalledClientIsAnsweredAfterItsTimeLimit) {
    FixedVerifier verifier;
    ScriptedHandler handler;
    // The client keeps its sending side open after half a request, so the 200 ms limit is what
    // ends the wait. Limits not named here keep their defaults.
    auto [result, answer] =
        exchange(handler, verifier, "{\"partial\":", false, {.read_timeout = 200ms});
    EXPECT_TRUE(result);
    EXPECT_EQ(answer, "{\"error\":\"invalid_request\"}");
    EXPECT_EQ(handler.calls, 0);
}

TEST(ServeOne, ClientGoneBeforeTheAnswerIsAnIoFailure) {
    FixedVerifier verifier;
    ScriptedHandler handler;
    // 4 << 20 is 4194304 bytes.
    handler.result = std::string(4 << 20, 'x'); // larger than the socket buffers
    SocketPair pair;
    send_all(pair.client.get(), "{}");
    ::shutdown(pair.client.get(), SHUT_WR);
    // Closed before serving starts, which needs no second thread because two bytes fit in the
    // buffer. The queued request can still be read after the close, so the failure comes when the
    // answer is written.
    pair.client.reset();
    auto result = platform_ipc::serve_one(handler, verifier, std::move(pair.server));
    ASSERT_FALSE(result);
    EXPECT_EQ(public_log_code(result.error()), "io_failure");
}

// ---- many connections on one thread ----------------------------------------------

class ManyConnections : public ::testing::Test {
  protected:
    // Runs before each test, so each one gets its own folder, socket file and listener.
    void SetUp() override {
        socket = dir.path() / "service/socket";
        ASSERT_TRUE(unix_service::prepare_private_parent(socket));
        auto bound = unix_service::bind_listener(socket);
        ASSERT_TRUE(bound) << bound.error();
        listener = std::move(*bound);
    }

    // The server is given the raw descriptor, so the fixture keeps ownership of the listener. The
    // handler and verifier are fixture members too and outlive the server made in a test body.
    unix_service::ConnectionServer server(platform_ipc::ConnectionLimits limits) {
        return unix_service::ConnectionServer(listener.get(), handler, verifier, limits);
    }

    UniqueFd connect_client() {
        // The leading `::` is required: the fixture's own `socket` path hides the system call of
        // that name.
        UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds; the zeroed struct supplies the
        // terminator. A longer path would be cut short and name another file.
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        // Connecting succeeds as soon as the listener has queued the client, before anything
        // accepts it. That is what lets one thread play both client and server.
        EXPECT_EQ(
            ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
        return client;
    }

    // Serves rounds until `done`; every test runs on this one thread.
    template <class Done> void serve_until(unix_service::ConnectionServer& s, Done done) {
        // The round limit turns a hang into a failure: 2000 rounds of 10 ms come to about 20
        // seconds.
        for (int round = 0; round < 2000 && !done(); ++round) {
            s.serve_ready(10ms);
        }
        // Calls `done` once more after the loop, so a condition must still hold when it is asked
        // again.
        ASSERT_TRUE(done());
    }

    // Serves rounds until the server has answered `client` and closed its end.
    std::string answer_of(unix_service::ConnectionServer& s, int client) {
        std::string out;
        bool closed = false;
        // Reading without waiting returns to the server rounds as soon as nothing is queued. Then
        // `n` is -1 and `closed` stays false; only 0, the end of the stream, finishes the wait.
        serve_until(s, [&] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                out.append(buffer, static_cast<std::size_t>(n));
            }
            // Once set, the flag stays set, so the repeated check in `serve_until` cannot undo it.
            closed = closed || n == 0;
            return closed;
        });
        return out;
    }

    TempDir dir;
    fs::path socket;
    UniqueFd listener;
    FixedVerifier verifier;
    ScriptedHandler handler;
};

TEST_F(ManyConnections, IdleConnectionsDoNotHoldUpARequest) {
    // Ten minutes is far beyond the test's length, so no connection here can end through its time
    // limit.
    auto s = server({.read_timeout = 600s});
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(connect_client());
    }
    UniqueFd slow = connect_client();
    send_all(slow.get(), "{\"a\":");
    // Five idle clients and the slow one make 6. Waiting for that count ensures all of them hold a
    // place before the next client arrives.
    serve_until(s, [&] { return s.open_connections() == 6; });

    UniqueFd other = connect_client();
    send_all(other.get(), "{}");
    ::shutdown(other.get(), SHUT_WR);
    EXPECT_EQ(answer_of(s, other.get()), "{\"ok\":true}");
    // The answered client has given up its place, and the six waiting ones are untouched.
    EXPECT_EQ(s.open_connections(), 6u);

    // A request sent in pieces is carried out once its end arrives.
    send_all(slow.get(), "1}");
    ::shutdown(slow.get(), SHUT_WR);
    EXPECT_EQ(answer_of(s, slow.get()), "{\"ok\":true}");
    // The two pieces, `{"a":` and `1}`, reach the handler joined as one request.
    EXPECT_EQ(handler.last_request, "{\"a\":1}");
    EXPECT_EQ(handler.calls, 2);
    EXPECT_EQ(s.open_connections(), 5u);
}

TEST_F(ManyConnections, OldestConnectionGivesWayAtTheBound) {
    auto s = server({.read_timeout = 600s, .max_open_connections = 2});
    UniqueFd first = connect_client();
    serve_until(s, [&] { return s.open_connections() == 1; });
    UniqueFd second = connect_client();
    // Waiting after each connect fixes the order of age: `first` is in place before `second`
    // arrives, so it is the one to give way.
    serve_until(s, [&] { return s.open_connections() == 2; });
    UniqueFd third = connect_client();
    // The third client's arrival alone ends the first one; neither has sent anything, and the time
    // limit is far off.
    EXPECT_EQ(answer_of(s, first.get()), "{\"error\":\"invalid_request\"}");
    // The count stays at the bound of 2, now made up of `second` and `third`.
    EXPECT_EQ(s.open_connections(), 2u);

    send_all(third.get(), "{}");
    ::shutdown(third.get(), SHUT_WR);
    EXPECT_EQ(answer_of(s, third.get()), "{\"ok\":true}");
    EXPECT_EQ(handler.calls, 1);
}

TEST_F(ManyConnections, EachConnectionIsAnsweredAtItsOwnTimeLimit) {
    auto s = server({.read_timeout = 200ms});
    UniqueFd silent = connect_client();
    UniqueFd partial = connect_client();
    send_all(partial.get(), "{\"partial\":");
    // Both limits run while this waits for the silent client. If the partial one is answered
    // meanwhile, its answer stays queued in its socket until the next line reads it.
    EXPECT_EQ(answer_of(s, silent.get()), "{\"error\":\"invalid_request\"}");
    EXPECT_EQ(answer_of(s, partial.get()), "{\"error\":\"invalid_request\"}");
    EXPECT_EQ(s.open_connections(), 0u);
    EXPECT_EQ(handler.calls, 0);
}

TEST_F(ManyConnections, RefusedPeerIsAnsweredWithoutTakingAPlace) {
    verifier.admit = false;
    auto s = server({.read_timeout = 600s});
    UniqueFd refused = connect_client();
    EXPECT_EQ(answer_of(s, refused.get()), "{\"error\":\"unauthorized\"}");
    EXPECT_EQ(s.open_connections(), 0u);
}

// ---- real callers through the peer verifier ------------------------------------

class VerifiedCallers : public ::testing::Test {
  protected:
    // The order matters: the signed client must exist before an identity list can be made for it,
    // and the verifier is built from that list.
    void SetUp() override {
        callers.emplace(dir.path() / "callers");
        ::setenv("CORVANTHEL_TRUSTED_CODE_SIGNERS", callers->trust_file().c_str(), 1);
        // The one client the identity list is made for; the tests expect other clients to be
        // refused.
        good = callers->make_client("corvanthel-desktop", true);
        auto identities = read_macos_executable_identities(callers->identity_list_for(good));
        ASSERT_TRUE(identities);
        auto made = MacOsPeerVerifier::create(
            TrustedApplicationPolicy::corvanthel_desktop("macos", testing::installation_identity),
            *identities);
        ASSERT_TRUE(made);
        verifier.emplace(std::move(*made));
        socket = dir.path() / "service/socket";
        ASSERT_TRUE(unix_service::prepare_private_parent(socket));
        auto bound = unix_service::bind_listener(socket);
        ASSERT_TRUE(bound) << bound.error();
        listener = std::move(*bound);
    }
    // The variable belongs to the whole process, so it is removed to keep it from reaching later
    // tests. GoogleTest runs this even when `SetUp` or the test body fails.
    void TearDown() override { ::unsetenv("CORVANTHEL_TRUSTED_CODE_SIGNERS"); }

    // Serves `connections` connections on a thread while `client` runs.
    template <class Client> void serve_while(int connections, Client client) {
        std::thread server([&] {
            for (int i = 0; i < connections; ++i) {
                unix_service::accept_and_serve_one(listener.get(), handler, *verifier);
            }
        });
        client();
        // Waits until the given number of connections has been served, so `client` must make at
        // least that many or this never returns. After the join, the handler's fields can be read
        // without a race.
        server.join();
    }

    std::string ask(const fs::path& client) {
        std::string answer;
        // The exit status must be 0 for refused callers as well: the client counts any delivered
        // answer as success, and the answer text tells the cases apart.
        serve_while(1, [&] {
            EXPECT_EQ(testing::run({client, socket, "send", "{\"kind\":\"negotiate\"}"}, &answer),
                      0);
        });
        return answer;
    }

    TempDir dir;
    std::optional<SignedCallers> callers;
    fs::path good, socket;
    std::optional<MacOsPeerVerifier> verifier;
    ScriptedHandler handler;
    UniqueFd listener;
};

TEST_F(VerifiedCallers, SignedListedCallerIsServedWithItsDerivedInstance) {
    EXPECT_EQ(ask(good), "{\"ok\":true}");
    ASSERT_TRUE(handler.last_caller);
    // Compares the whole caller, with the expected instance id derived from the path of the
    // client's executable, so the id depends on which program connected.
    EXPECT_EQ(
        *handler.last_caller,
        (VerifiedCaller{"macos", testing::caller_application_id,
                        derived_app_instance_id("macos", testing::caller_application_id,
                                                testing::installation_identity, good.string()),
                        testing::installation_identity}));
}

TEST_F(VerifiedCallers, ImpostorsAreRefused) {
    const fs::path unsigned_client = callers->make_client("unsigned", false);
    const fs::path unlisted_key = callers->make_client("unlisted-key", true, false);
    const fs::path other_bytes =
        callers->make_client("other-bytes", true, true, testing::caller_application_id, "tail");
    const fs::path other_identifier =
        callers->make_client("other-id", true, true, "com.tessiverde.desktop.palavorin");
    // One handler serves all four attempts, so the zero count after the loop covers each of them.
    for (const fs::path& client : {unsigned_client, unlisted_key, other_bytes, other_identifier}) {
        EXPECT_EQ(ask(client), "{\"error\":\"unauthorized\"}") << client;
    }
    EXPECT_EQ(handler.calls, 0);
}

TEST_F(VerifiedCallers, CallerRunningAsAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a caller as another user";
    }
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Let the other user reach the socket and run the client; only the verifier stands in its way.
    for (fs::path p = socket.parent_path(); p != fs::temp_directory_path(); p = p.parent_path()) {
        fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    }
    // Connecting to a Unix socket needs write permission on its file, and `bind_listener` leaves
    // that to the owner alone.
    fs::permissions(socket, fs::perms::all);
    // This client is never run; it is made only to learn which folder to open up.
    fs::permissions(callers->make_client("shared", false).parent_path(),
                    fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    std::string answer;
    serve_while(1, [&] {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(pipe_fds[1], STDOUT_FILENO);
            // The group has to change first, because after `setuid` the process no longer has the
            // right to change it. Exit status 3 marks a failure here.
            if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
                ::_exit(3);
            }
            ::execl(good.c_str(), good.c_str(), socket.c_str(), "send", "{}", nullptr);
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        // Ends only because the parent closed its own copy of the writing end first. Reading
        // before `waitpid` also keeps the child from blocking on a full pipe.
        answer = read_all_from(pipe_fds[0]);
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Status 0 proves that the client really ran as the other user, as a failed switch gives 3
        // and a failed start 127. The refusal below is therefore the service's answer.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    });
    EXPECT_EQ(answer, "{\"error\":\"unauthorized\"}");
    EXPECT_EQ(handler.calls, 0);
}

TEST_F(VerifiedCallers, StalledCallerDoesNotKeepTheNextOneWaiting) {
    std::string answer;
    serve_while(2, [&] {
        // Once the stalled caller is connected, the next caller queues behind it.
        testing::StalledCaller staller(good, socket, 30);
        // Must hold before the second client starts, or that one might be served first and the
        // test would show nothing. `staller` also stays in scope until the second client has
        // finished.
        EXPECT_TRUE(staller.connected());
        EXPECT_EQ(testing::run({good, socket, "send", "{}"}, &answer), 0);
    });
    EXPECT_EQ(answer, "{\"ok\":true}");
    // Two connections were served but only one reached the handler: the stalled one never
    // delivered a complete request.
    EXPECT_EQ(handler.calls, 1);
}

// Load: several signed callers at once, a bounded number of requests each.
TEST_F(VerifiedCallers, SeveralCallersAtOnceAreAllAnswered) {
    constexpr int caller_count = 4;
    constexpr int requests_each = 10;
    std::atomic<bool> stop{false};
    // Limits far above any loaded machine's pace: a caller is only ever cut off if it stalls.
    std::thread server([&] {
        // The flag is checked only between connections, so a server already waiting for a caller
        // does not notice it until another one connects.
        while (!stop) {
            unix_service::accept_and_serve_one(listener.get(), handler, *verifier,
                                               {.read_timeout = 60s, .write_timeout = 60s});
        }
    });
    std::vector<std::pair<pid_t, int>> running;
    for (int i = 0; i < caller_count; ++i) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(pipe_fds[1], STDOUT_FILENO);
            ::execl(good.c_str(), good.c_str(), socket.c_str(), "repeat",
                    std::to_string(requests_each).c_str(), "{\"kind\":\"negotiate\"}", nullptr);
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        // All the callers are started before any output is read, so their requests overlap.
        running.emplace_back(pid, pipe_fds[0]);
    }
    int answered = 0;
    for (auto [pid, out] : running) {
        std::string answers = read_all_from(out);
        ::close(out);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Splits the output at newlines. The answer is 11 characters long, so the first newline is
        // at 11 and the next search starts at 12. Text after the last newline is not counted.
        for (std::size_t at = 0, next; (next = answers.find('\n', at)) != std::string::npos;
             at = next + 1) {
            EXPECT_EQ(answers.substr(at, next - at), "{\"ok\":true}");
            ++answered;
        }
    }
    // Wake the server if it is waiting for another caller. It may already have
    // seen the stop after the last caller's answer and left the poke unaccepted,
    // so the poke's answer is not awaited.
    stop = true;
    UniqueFd poke(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(poke.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ::shutdown(poke.get(), SHUT_WR);
    server.join();
    EXPECT_EQ(answered, caller_count * requests_each);
    // Four callers with ten requests each make 40. The poke adds nothing even if it is accepted,
    // because it sends no bytes and an empty request does not reach the handler.
    EXPECT_EQ(handler.calls, caller_count * requests_each);
}

} // namespace
} // namespace corvanthel::account_service
