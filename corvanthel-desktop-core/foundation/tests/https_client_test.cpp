#include "corvanthel/foundation/https_client.hpp"

#include "https_test_server.hpp"
#include "scratch_environment.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvanthel {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::ShapedReply;
using testing::TestReply;
using Kind = DesktopCoreError::Kind;

Url url(std::string_view text) {
    auto parsed = Url::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return *parsed;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(CheckRequest, SameOriginOnlyAndNoCredentialsOrFragment) {
    struct Case {
        const char* base;
        const char* request;
        bool allowed;
    };
    const Case cases[] = {
        {"https://hub.example", "https://hub.example/actor/x?y=1", true},
        {"https://hub.example/", "https://hub.example:443/a", true},
        {"https://hub.example:443", "https://HUB.example./a", false},
        {"https://HUB.Example/base/", "https://hub.example/other", true},
        {"http://127.0.0.1:8080/", "http://0x7f.0.0.1:8080/", true},
        {"https://[::1]/", "https://[0:0::1]:443/x", true},
        {"https://hub.example", "https://hub.example:8443/a", false},
        {"https://hub.example", "http://hub.example/a", false},
        {"https://hub.example", "https://other.example/a", false},
        {"https://hub.example", "https://sub.hub.example/a", false},
        {"https://hub.example", "https://hub.example/a#", false},
        {"https://hub.example", "https://hub.example/a#frag", false},
        {"https://hub.example", "https://user@hub.example/a", false},
        {"https://hub.example", "https://user:@hub.example/a", false},
        {"https://hub.example", "https://:pw@hub.example/a", false},
        {"corvanthel://lantrove/", "corvanthel://lantrove/requests/abc", false},
        {"file:///a", "file:///a", false},
        {"https://hub.example", "blob:https://hub.example/x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " -> " + c.request);
        auto checked = check_request(url(c.base), url(c.request));
        EXPECT_EQ(checked.has_value(), c.allowed);
        if (!checked) {
            EXPECT_EQ(checked.error().kind(), Kind::InvalidBrokerActivation);
        }
    }
}

TEST(HttpClientBuilders, TimeLimitsAndHeaderChecks) {
    auto native = native_session_http_client();
    ASSERT_TRUE(native.has_value());
    EXPECT_EQ(native->timeout(), 10s);
    auto built = client_builder().build();
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->timeout(), 15s);
    auto bounded = bounded_builder().build();
    ASSERT_TRUE(bounded.has_value());
    EXPECT_EQ(bounded->timeout(), 15s);

    auto bad = client_builder().default_header("X-Token", "a\r\nX-Evil: 1").build();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), Kind::ActorHubRequestFailed);
    // The refused value is not repeated in the error text.
    EXPECT_EQ(bad.error().to_string().find("Evil"), std::string::npos);
}

TEST(HeaderValues, ControlCharactersAreUnsafe) {
    EXPECT_TRUE(is_safe_header_value("Bearer abc.DEF-123_~+/="));
    EXPECT_TRUE(is_safe_header_value(""));
    for (const std::string& bad :
         std::vector<std::string>{"a\rb", "a\nb", "a\r\nX-Evil: 1", std::string("a\0b", 3), "a\tb",
                                  "a\x7f", "\x1b[0m"}) {
        EXPECT_FALSE(is_safe_header_value(bad)) << bad;
    }
}

class HttpsLoopback : public ::testing::Test {
  protected:
    HttpsTestServer server;

    HttpClient client(std::chrono::milliseconds limit = 10s) {
        auto built = bounded_builder()
                         .timeout(limit)
                         .trust_roots({.pem = server.ca_pem(), .ca_file = {}})
                         .service_base(url(server.origin()))
                         .build();
        EXPECT_TRUE(built.has_value());
        return *built;
    }

    HttpRequest get(std::string_view path) { return {"GET", url(server.url(path))}; }
};

TEST_F(HttpsLoopback, SendsRequestAndReadsReply) {
    server.route("POST", "/actor/echo", [](const testing::RecordedRequest& request) {
        return TestReply{.status = 201, .headers = {{"X-Reply", "yes"}}, .body = request.body};
    });
    auto built = bounded_builder()
                     .trust_roots({.pem = server.ca_pem(), .ca_file = {}})
                     .default_header("X-Installation", "inst-1")
                     .build();
    ASSERT_TRUE(built.has_value());
    HttpRequest request{
        "POST", url(server.url("/actor/echo?x=1")), {{"X-Request-Id", "req-7"}}, R"({"a":1})"};
    auto response = built->send(request);
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(response->status(), 201);
    EXPECT_EQ(response->header("x-reply"), "yes");
    EXPECT_EQ(response->content_length(), 7u);
    auto body = bounded_response_bytes(std::move(*response), 1024);
    ASSERT_TRUE(body.has_value()) << body.error().to_string();
    EXPECT_EQ(text_of(*body), R"({"a":1})");

    auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/actor/echo?x=1");
    EXPECT_EQ(received[0].body, R"({"a":1})");
    EXPECT_EQ(received[0].header("X-Installation"), "inst-1");
    EXPECT_EQ(received[0].header("X-Request-Id"), "req-7");
    EXPECT_EQ(received[0].header("Expect"), std::nullopt);
}

TEST_F(HttpsLoopback, DeclaredLengthAtTheLimitIsReadWhole) {
    server.reply("GET", "/body", TestReply{.body = std::string(64, 'x')});
    auto response = client().send(get("/body"));
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    auto body = bounded_response_bytes(std::move(*response), 64);
    ASSERT_TRUE(body.has_value()) << body.error().to_string();
    EXPECT_EQ(body->size(), 64u);
}

TEST_F(HttpsLoopback, DeclaredLengthOverTheLimitFailsWithoutReadingTheBody) {
    // The body never comes: a client that tried to read it would hit the time limit
    // and report a transport failure instead.
    server.shaped("GET", "/big", ShapedReply{.declared_length = 65, .stall = true});
    auto response = client().send(get("/big"));
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(response->content_length(), 65u);
    auto body = bounded_response_bytes(std::move(*response), 64);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind(), Kind::InvalidRuntimeContract);
}

TEST_F(HttpsLoopback, ChunkedBodyIsCutOffWhenItPassesTheLimit) {
    server.shaped("GET", "/at-limit",
                  ShapedReply{.pieces = {std::string(30, 'a'), std::string(34, 'b')}});
    server.shaped(
        "GET", "/over",
        ShapedReply{.pieces = {std::string(30, 'a'), std::string(34, 'b'), "c"}, .stall = true});
    auto at_limit = client().send(get("/at-limit"));
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().to_string();
    EXPECT_EQ(at_limit->content_length(), std::nullopt);
    auto body = bounded_response_bytes(std::move(*at_limit), 64);
    ASSERT_TRUE(body.has_value()) << body.error().to_string();
    EXPECT_EQ(text_of(*body), std::string(30, 'a') + std::string(34, 'b'));

    // The server stalls after the byte that passes the limit, so only the limit
    // check can end this read before the time limit.
    auto over = client().send(get("/over"));
    ASSERT_TRUE(over.has_value()) << over.error().to_string();
    auto refused = bounded_response_bytes(std::move(*over), 64);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::InvalidRuntimeContract);
}

TEST_F(HttpsLoopback, LimitZeroAcceptsOnlyAnEmptyBody) {
    server.reply("GET", "/empty", TestReply{.status = 204});
    server.shaped("GET", "/one", ShapedReply{.pieces = {"x"}});
    auto empty = client().send(get("/empty"));
    ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
    auto body = bounded_response_bytes(std::move(*empty), 0);
    ASSERT_TRUE(body.has_value()) << body.error().to_string();
    EXPECT_TRUE(body->empty());

    auto one = client().send(get("/one"));
    ASSERT_TRUE(one.has_value()) << one.error().to_string();
    auto refused = bounded_response_bytes(std::move(*one), 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::InvalidRuntimeContract);
}

TEST_F(HttpsLoopback, RedirectIsHandedBackNotFollowed) {
    server.reply("GET", "/start",
                 TestReply{.status = 302, .headers = {{"Location", "/target"}}, .body = "moved"});
    server.reply("GET", "/target", TestReply{.body = "target"});
    auto response = client().send(get("/start"));
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(response->status(), 302);
    EXPECT_EQ(response->header("Location"), "/target");
    auto body = bounded_response_bytes(std::move(*response), 100);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(text_of(*body), "moved");
    auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/start");
}

TEST_F(HttpsLoopback, StalledBodyEndsAtTheTimeLimit) {
    server.shaped(
        "GET", "/stall",
        ShapedReply{.declared_length = 100, .pieces = {std::string(10, 'x')}, .stall = true});
    // Long enough for a TLS handshake on a loaded machine; the body never comes.
    auto response = client(2000ms).send(get("/stall"));
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    auto body = bounded_response_bytes(std::move(*response), 1000);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind(), Kind::ActorHubRequestFailed);
    EXPECT_TRUE(body.error().to_string().starts_with("actor-hub request failed: "));
}

// Without a total time limit, the low-speed abort is what ends a stalled body
// and the connect time-out what ends a server that never completes its handshake.
TEST_F(HttpsLoopback, StallGuardsEndWhatTheMissingTotalLimitWouldNot) {
    server.shaped(
        "GET", "/stall",
        ShapedReply{.declared_length = 100, .pieces = {std::string(10, 'x')}, .stall = true});
    auto guarded = stall_guarded_builder()
                       .low_speed_abort(1, 1s)
                       .trust_roots({.pem = server.ca_pem(), .ca_file = {}})
                       .build();
    ASSERT_TRUE(guarded.has_value());
    EXPECT_EQ(guarded->timeout(), 0ms);
    auto response = guarded->send(get("/stall"));
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    auto body = bounded_response_bytes(std::move(*response), 1000);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind(), Kind::ActorHubRequestFailed);

    // A listener whose connections are queued but never answered.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto silent = stall_guarded_builder().connect_timeout(500ms).build();
    ASSERT_TRUE(silent.has_value());
    const auto started = std::chrono::steady_clock::now();
    const std::string target = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    auto refused = silent->send(HttpRequest{"GET", url(target)});
    ::close(listener);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::ActorHubRequestFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(HttpsLoopback, BodyShorterThanDeclaredIsATransportFailure) {
    server.shaped("GET", "/short",
                  ShapedReply{.declared_length = 100, .pieces = {std::string(10, 'x')}});
    auto response = client().send(get("/short"));
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    auto body = bounded_response_bytes(std::move(*response), 1000);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind(), Kind::ActorHubRequestFailed);
}

TEST_F(HttpsLoopback, RequestToAnotherOriginIsNotSent) {
    server.reply("GET", "/x", TestReply{.body = "x"});
    // localhost reaches the same server, so only the origin check keeps it from being sent.
    const std::string port = std::to_string(server.port());
    const std::string refused[] = {
        "https://localhost:" + port + "/x",
        "https://127.0.0.1:" + std::to_string(server.port() == 1 ? 2 : 1) + "/x",
        "http://127.0.0.1:" + port + "/x",
        "https://user@127.0.0.1:" + port + "/x",
        "https://127.0.0.1:" + port + "/x#",
    };
    auto c = client();
    for (const auto& target : refused) {
        SCOPED_TRACE(target);
        auto response = c.send({"GET", url(target)});
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind(), Kind::InvalidBrokerActivation);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(c.send(get("/x")).has_value());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpsLoopback, HeaderInjectionIsRefusedBeforeSending) {
    server.reply("GET", "/x", TestReply{.body = "x"});
    const HttpHeader refused[] = {
        {"X-Id", "abc\r\nX-Evil: 1"},
        {"X-Id", "abc\nX-Evil: 1"},
        {"X-Id", "abc\r"},
        {"X-Id", std::string("ab\0c", 4)},
        {"X-Id", "a\tb"},
        {"X-Id", "a\x7f"},
        {"X Id", "abc"},
        {"X-Id:", "abc"},
        {"", "abc"},
        {"X-Id\r\nX-Evil", "1"},
    };
    auto c = client();
    for (const auto& header : refused) {
        SCOPED_TRACE(header.name);
        HttpRequest request = get("/x");
        request.headers.push_back(header);
        auto response = c.send(request);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind(), Kind::ActorHubRequestFailed);
    }
    auto bad_method = c.send({"GET /y HTTP/1.1\r\n", url(server.url("/x"))});
    EXPECT_FALSE(bad_method.has_value());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsLoopback, ServerOutsideTheTrustRootsIsRefused) {
    server.reply("GET", "/x", TestReply{.body = "x"});
    auto system_roots = bounded_builder().build();
    ASSERT_TRUE(system_roots.has_value());
    auto response = system_roots->send(get("/x"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), Kind::ActorHubRequestFailed);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsLoopback, CaBundleFileIsAnAlternativeToPem) {
    server.reply("GET", "/x", TestReply{.body = "x"});
    auto dir =
        std::filesystem::temp_directory_path() / ("https-client-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream(dir / "ca.pem") << server.ca_pem();
    }
    auto built = bounded_builder().trust_roots({.pem = {}, .ca_file = dir / "ca.pem"}).build();
    ASSERT_TRUE(built.has_value());
    auto response = built->send(get("/x"));
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(response->status(), 200);
}

// The roots are parsed once and kept, but a bundle file rewritten with another
// root is read again on the next request: the server its old root certified is
// refused, and trusted again once the file names that root again.
TEST_F(HttpsLoopback, RewrittenCaBundleFileIsReadAgain) {
    server.reply("GET", "/x", TestReply{.body = "x"});
    HttpsTestServer stranger;
    testing::TempDir dir;
    const auto file = dir.path() / "ca.pem";
    auto built = bounded_builder().trust_roots({.pem = {}, .ca_file = file}).build();
    ASSERT_TRUE(built.has_value());
    const struct {
        std::string pem;
        bool trusted;
    } steps[] = {{server.ca_pem(), true},
                 {server.ca_pem(), true},
                 {stranger.ca_pem(), false},
                 {server.ca_pem(), true}};
    for (const auto& step : steps) {
        {
            std::ofstream(file, std::ios::trunc) << step.pem;
        }
        auto response = built->send(get("/x"));
        EXPECT_EQ(response.has_value(), step.trusted)
            << (response ? std::string("accepted") : response.error().to_string());
    }
}

// The local services' CA named beside the system's roots: their server is
// trusted, a server certified by any other CA still is not, and a client given
// its own roots keeps only those.
TEST_F(HttpsLoopback, ExtraTrustRootIsTrustedBesideTheSystemRoots) {
    server.reply("GET", "/x", TestReply{.body = "x"});
    HttpsTestServer stranger;
    stranger.reply("GET", "/x", TestReply{.body = "x"});
    testing::TempDir dir;
    {
        std::ofstream(dir.path() / "ca.pem") << server.ca_pem();
    }
    testing::EnvGuard env;
    env.set(std::string(extra_trust_ca_variable), (dir.path() / "ca.pem").string());

    auto built = bounded_builder().build();
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    auto trusted = built->send(get("/x"));
    ASSERT_TRUE(trusted.has_value()) << trusted.error().to_string();
    EXPECT_EQ(trusted->status(), 200);
    auto refused = built->send({"GET", url(stranger.url("/x"))});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::ActorHubRequestFailed);

    auto own_roots =
        bounded_builder().trust_roots({.pem = stranger.ca_pem(), .ca_file = {}}).build();
    ASSERT_TRUE(own_roots.has_value());
    EXPECT_FALSE(own_roots->send(get("/x")).has_value());
}

TEST(ExtraTrustRoot, AnUnusableFileFailsTheBuild) {
    testing::TempDir dir;
    {
        std::ofstream(dir.path() / "empty.pem") << "";
        std::ofstream(dir.path() / "key.pem") << "-----BEGIN PRIVATE KEY-----\nAA==\n";
    }
    const std::string cases[] = {
        "ca.pem", // relative
        (dir.path() / "missing.pem").string(),
        (dir.path() / "empty.pem").string(),
        (dir.path() / "key.pem").string(),
        dir.path().string(),
    };
    testing::EnvGuard env;
    for (const auto& value : cases) {
        SCOPED_TRACE(value);
        env.set(std::string(extra_trust_ca_variable), value);
        auto built = bounded_builder().build();
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().kind(), Kind::ActorHubRequestFailed);
    }
    env.set(std::string(extra_trust_ca_variable), "");
    EXPECT_TRUE(bounded_builder().build().has_value()) << "an empty value names nothing";
}

} // namespace
} // namespace corvanthel

namespace corvanthel {
namespace {

TEST(TestHosts, OnlyDnsNamesOntoLoopbackAddressesAreMapped) {
    struct Case {
        std::string_view setting;
        std::vector<std::string> mapped; // empty with `refusal` set
        std::string_view refusal = {};
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"hub.corvanthel.test:8443:127.0.0.1", {"hub.corvanthel.test:8443:127.0.0.1"}},
        {" hub.a.test:1:127.0.0.1 , auth.a.test:65535:127.9.8.7,",
         {"hub.a.test:1:127.0.0.1", "auth.a.test:65535:127.9.8.7"}},
        {"hub.a.test:443:::1", {"hub.a.test:443:::1"}},
        {"hub.a.test:443:[::1]", {"hub.a.test:443:[::1]"}},
        {"hub.a.test:443:10.0.0.1", {}, "non-loopback"},
        {"hub.a.test:443:128.0.0.1", {}, "non-loopback"},
        {"hub.a.test:443:127.0.0.256", {}, "non-loopback"},
        {"hub.a.test:443:127.0.0", {}, "non-loopback"},
        {"hub.a.test:443:127.0.0.1,evil.test:443:192.168.1.1", {}, "non-loopback"},
        {"hub.a.test:443:localhost", {}, "non-loopback"},
        {"hub.a.test:0:127.0.0.1", {}, "invalid port"},
        {"hub.a.test:65536:127.0.0.1", {}, "invalid port"},
        {"hub.a.test:x:127.0.0.1", {}, "invalid port"},
        {"+hub.a.test:443:127.0.0.1", {}, "not a DNS name"},
        {"-hub.a.test:443:127.0.0.1", {}, "not a DNS name"},
        {"*.a.test:443:127.0.0.1", {}, "not a DNS name"},
        {"hub..test:443:127.0.0.1", {}, "not a DNS name"},
        {"hub.a.test:443", {}, "name:port:address"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_test_hosts(c.setting);
        if (c.refusal.empty()) {
            ASSERT_TRUE(parsed.has_value()) << c.setting << ": " << parsed.error().to_string();
            EXPECT_EQ(*parsed, c.mapped) << c.setting;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.setting;
            EXPECT_EQ(parsed.error().kind(), Kind::ActorHubRequestFailed) << c.setting;
            EXPECT_NE(parsed.error().to_string().find(c.refusal), std::string::npos)
                << c.setting << ": " << parsed.error().to_string();
        }
    }
}

// A server under a domain name, reached through the mapping, with the name checked
// against its certificate.
TEST(TestHosts, NamedServerIsReachedThroughTheMapping) {
    HttpsTestServer server("hub.corvanthel.test");
    server.reply("GET", "/ping", TestReply{.body = "pong"});
    EXPECT_EQ(server.origin(), "https://hub.corvanthel.test:" + std::to_string(server.port()));
    auto client = bounded_builder().trust_roots({.pem = server.ca_pem(), .ca_file = {}}).build();
    ASSERT_TRUE(client.has_value());
    testing::EnvGuard env;

    env.set(test_hosts_variable, server.host_mapping());
    auto answered = client->send({"GET", url(server.url("/ping"))});
    ASSERT_TRUE(answered.has_value()) << answered.error().to_string();
    EXPECT_EQ(answered->status(), 200);

    // Another name mapped onto the same server fails the certificate check.
    env.set(test_hosts_variable,
            "other.corvanthel.test:" + std::to_string(server.port()) + ":127.0.0.1");
    auto mismatched = client->send(
        {"GET", url("https://other.corvanthel.test:" + std::to_string(server.port()) + "/ping")});
    ASSERT_FALSE(mismatched.has_value());

    // A mapping off the loopback refuses the request before anything is sent.
    env.set(test_hosts_variable, server.host_mapping() + ",hub.corvanthel.test:1:192.0.2.1");
    auto refused = client->send({"GET", url(server.url("/ping"))});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find("non-loopback"), std::string::npos);
    EXPECT_EQ(server.requests().size(), 1u);
}

} // namespace
} // namespace corvanthel
