/*
 * Runs the Unix socket transport against a server thread in the same process, so the peer's
 * executable is the test binary and its digest can be computed here. A test calls serve, which
 * listens before it returns, then exchange, which sends one request, waits for the thread to end
 * and hands back the result; the bytes the server got can be read after that. Signature results
 * are scripted, while sockets, file modes and digests are real. A test that serves more than once
 * must close the listener and remove the socket file in between.
 */
#include "corvanthel/account_service_client/account_service_transport.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/unique_fd.hpp"

namespace corvanthel {
namespace {

namespace fs = std::filesystem;

// Hashes the running executable through the proc link. The digest is kept in a static, so the
// binary is read once however many tests ask.
std::string self_sha256() {
    static const std::string digest = [] {
        std::ifstream in("/proc/self/exe", std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return encoding::hex_encode_lower(crypto::sha256(std::string_view(bytes.str())));
    }();
    return digest;
}

// Stands in for the signature checks of the running server: the identifier it
// was signed with, or a refusal, over the bytes that really run.
struct ScriptedSignatures final : platform::CodeSignatures {
    using Result = std::expected<platform::CodeSignatureInfo, platform::CodeSignatureError>;
    Result verify(const fs::path&) const override { return answer; }
    Result verify_running(const fs::path&, int) const override { return answer; }
    Result read(const fs::path&) const override { return answer; }
    Result answer;
};

// A server in this process (so the peer's executable is this test), answering
// one connection with scripted bytes, and a scripted signature for it.
class TransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvanthel-transport-XXXXXX";
        // The path has to stay short: sun_path holds about a hundred bytes, and strncpy would cut
        // a longer one.
        root_ = ::mkdtemp(pattern);
        socket_path_ = (root_ / "s.sock").string();
        sign_as(std::string(account_service_code_identifier));
    }
    void TearDown() override {
        // Destroying a joinable thread ends the program, so it is joined here; the join waits
        // until a connection has released accept.
        if (server_.joinable()) {
            server_.join();
        }
        fs::remove_all(root_);
    }

    void sign_as(const std::string& identifier) {
        signatures_->answer = platform::CodeSignatureInfo{identifier, "", self_sha256(), {}};
    }

    // Listens now; the thread serves one connection with `answer`.
    void serve(std::string answer, mode_t mode = 0600) {
        // Binding and listening happen on the calling thread, so a client can connect as soon as
        // this returns, even before the thread reaches accept: the connection waits in the
        // backlog.
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
        ASSERT_EQ(::chmod(socket_path_.c_str(), mode), 0);
        ASSERT_EQ(::listen(listener_.get(), 4), 0);
        accepted_ = false;
        server_ = std::thread([this, answer = std::move(answer)] {
            UniqueFd connection(::accept(listener_.get(), nullptr, nullptr));
            accepted_ = true;
            if (!connection) {
                return;
            }
            std::vector<char> buffer(65536);
            // Reads until end of stream, so the answer leaves only after the client has shut down
            // its sending side. The received bytes need no lock because tests look at them after
            // the join.
            for (;;) {
                ssize_t n = ::read(connection.get(), buffer.data(), buffer.size());
                if (n <= 0) {
                    break;
                }
                received_.append(buffer.data(), static_cast<std::size_t>(n));
            }
            std::size_t sent = 0;
            while (sent < answer.size()) {
                // A client that has given up, as one may with an oversized answer, would otherwise
                // raise SIGPIPE and end the test process.
                ssize_t n = ::send(connection.get(), answer.data() + sent, answer.size() - sent,
                                   MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
        });
    }

    std::expected<json::Value, std::string> exchange(json::Value request,
                                                     std::string digest = self_sha256(),
                                                     std::string installation = "inst") {
        UnixAccountServiceTransport transport(
            AccountServiceConnection{socket_path_, std::move(installation), "/x", std::move(digest),
                                     "nonce"},
            signatures_);
        auto result = transport.exchange(std::move(request));
        // A refused server may still wait in accept(); a connection releases it.
        if (server_.joinable() && !accepted_) {
            poke();
        }
        if (server_.joinable()) {
            server_.join();
        }
        return result;
    }

    // The socket closes on return, so a server that accepts it reads end of stream at once and
    // receives nothing.
    void poke() {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
        (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }

    static json::Value request() { return json::parse(R"({"operation":"list_accounts"})").value(); }

    fs::path root_;
    std::string socket_path_;
    std::shared_ptr<ScriptedSignatures> signatures_ = std::make_shared<ScriptedSignatures>();
    UniqueFd listener_;
    std::thread server_;
    std::atomic<bool> accepted_{false};
    std::string received_;
};

TEST_F(TransportTest, SendsSortedCompactRequestAndReturnsTheAnswer) {
    serve(R"({"result":"updated"} )"
          "\n");
    // The keys go in unsorted at both levels; the bytes received are sorted, without blanks or a
    // final newline. The answer, in turn, may end in white space.
    auto request = json::parse(R"({"payload":{"b":1,"a":2},"operation":"x"})").value();
    auto result = exchange(request);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(received_, R"({"operation":"x","payload":{"a":2,"b":1}})");
    EXPECT_EQ((*result)["result"], "updated");
}

TEST_F(TransportTest, UpperCaseDigestIsAccepted) {
    serve(R"({"result":"updated"})");
    // The scripted signature keeps the lower-case digest, so only the expected one changes case
    // and the comparison has to ignore it.
    std::string digest = self_sha256();
    for (char& c : digest) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(exchange(request(), digest).has_value());
}

TEST_F(TransportTest, AnswerFailures) {
    struct Case {
        std::string answer;
        std::string error; // empty: returned as an answer
    };
    // The size is bounded at both ends: nothing at all and one byte over the limit fail with the
    // same message. Text after a value and a repeated key make the answer invalid. An error counts
    // as a rejection when it is a string in the top-level object, even beside a result; an error
    // that is itself an object, or an array holding that word, is passed on as an answer.
    const Case cases[] = {
        {"", "account-service response size is invalid"},
        {std::string(account_service_message_limit + 1, ' '),
         "account-service response size is invalid"},
        {R"({"result":"updated"} x)", "account-service response is invalid"},
        {R"({"result":"a","result":"b"})", "account-service response is invalid"},
        {R"({"error":"vault_busy"})", "account-service rejected the request: vault_busy"},
        {R"({"result":"updated","payload":null,"error":"denied"})",
         "account-service rejected the request: denied"},
        {R"({"error":{"code":"x"}})", ""},
        {R"(["error"])", ""},
    };
    for (const Case& c : cases) {
        serve(c.answer);
        auto result = exchange(request());
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << c.answer;
        } else {
            ASSERT_FALSE(result.has_value()) << c.answer.substr(0, 60);
            EXPECT_EQ(result.error(), c.error);
        }
        // bind fails on a path that exists, and closing a listener does not remove its file, so
        // both steps are needed before the next row.
        listener_.reset();
        fs::remove(socket_path_);
        received_.clear();
    }
}

TEST_F(TransportTest, SocketFileChecks) {
    EXPECT_EQ(exchange(request()).error(), "account-service socket is unavailable");

    serve("{}", 0660);
    EXPECT_EQ(exchange(request()).error(),
              "account-service socket ownership or permissions are invalid");
    listener_.reset();
    fs::remove(socket_path_);

    serve("{}");
    // The target has the right mode, so the link itself is what gets refused.
    fs::create_symlink(socket_path_, root_ / "link.sock");
    UnixAccountServiceTransport linked(
        AccountServiceConnection{(root_ / "link.sock").string(), "inst", "/x", self_sha256(), "n"});
    EXPECT_EQ(linked.exchange(request()).error(),
              "account-service socket ownership or permissions are invalid");
    // This call did not go through the fixture's exchange, so the waiting server has to be
    // released and joined here.
    poke();
    server_.join();
    listener_.reset();
    fs::remove(socket_path_);

    // A socket file nobody listens on.
    serve("{}");
    // One connection lets the thread end; closing the listener then leaves the file in place, and
    // connecting to it fails with the same message as a missing file.
    poke();
    server_.join();
    listener_.reset();
    EXPECT_EQ(exchange(request()).error(), "account-service socket is unavailable");
}

TEST_F(TransportTest, ServerIdentityChecks) {
    auto signed_as = [](const std::string& identifier) -> ScriptedSignatures::Result {
        return platform::CodeSignatureInfo{identifier, "", self_sha256(), {}};
    };
    struct Case {
        std::string name;
        ScriptedSignatures::Result signature;
        std::string installation;
        std::string error;
    };
    const std::string service(account_service_code_identifier);
    // The identifier must match exactly, so a trailing blank is refused, and an empty installation
    // fails even with a good signature.
    const Case cases[] = {
        {"signed as the service", signed_as(service), "inst", ""},
        {"signature refused", std::unexpected(platform::CodeSignatureError::BadSignature), "inst",
         "account-service signature is invalid"},
        {"identifier with a trailing blank", signed_as(service + " "), "inst",
         "account-service installation or product identity is invalid"},
        {"the application's identifier", signed_as("com.tessiverde.desktop.corvanthel"), "inst",
         "account-service installation or product identity is invalid"},
        {"no installation", signed_as(service), "",
         "account-service installation or product identity is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signatures_->answer = c.signature;
        serve(R"({"result":"updated"})");
        auto result = exchange(request(), self_sha256(), c.installation);
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
            EXPECT_TRUE(received_.empty()) << "the request left before the server was proven";
        }
        listener_.reset();
        fs::remove(socket_path_);
        received_.clear();
    }

    sign_as(service);
    serve("{}");
    EXPECT_EQ(exchange(request(), std::string(64, '0')).error(),
              "account-service executable digest is invalid");
}

TEST_F(TransportTest, RequestSizeBound) {
    // {"a":"xxx..."} is 8 bytes of framing around the text.
    auto sized = [](std::size_t total) {
        json::Value v = json::Value::object();
        // For a total of 10 the text is 2 letters; a total below 8 would wrap around, as the type
        // is unsigned.
        v["a"] = std::string(total - 8, 'x');
        return v;
    };
    serve(R"({"result":"updated"})");
    EXPECT_TRUE(exchange(sized(account_service_message_limit)).has_value());
    // The limit itself is allowed, and the framing counts towards it; one byte more, below, is
    // refused before anything is sent.
    EXPECT_EQ(received_.size(), account_service_message_limit);
    listener_.reset();
    fs::remove(socket_path_);
    received_.clear();

    serve(R"({"result":"updated"})");
    EXPECT_EQ(exchange(sized(account_service_message_limit + 1)).error(),
              "account-service request size is invalid");
    EXPECT_TRUE(received_.empty());
}

} // namespace
} // namespace corvanthel
