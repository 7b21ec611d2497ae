#include "corvanthel/foundation/url.hpp"

#include "url_cases.hpp"

#include <gtest/gtest.h>

namespace corvanthel {
namespace {

std::string describe(const testing::UrlCase& c) {
    std::string text = "input \"" + std::string(c.input) + "\"";
    if (c.base != nullptr) {
        text += " base \"" + std::string(c.base) + "\"";
    }
    return text;
}

TEST(Url, CaseTable) {
    for (const auto& c : testing::url_cases()) {
        SCOPED_TRACE(describe(c));
        auto url = c.base ? Url::parse(c.input, std::string_view(c.base)) : Url::parse(c.input);
        if (c.href == nullptr) {
            EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
            continue;
        }
        ASSERT_TRUE(url.has_value()) << message(url.error());
        EXPECT_EQ(url->href(), c.href);
        EXPECT_EQ(url->serialize_origin(), c.origin);
        // The serialisation reads back as itself.
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->href(), url->href());
    }
}

TEST(Url, ComponentAccessors) {
    auto url = Url::parse("HTTPS://us%65r:p%40ss@Sub.Example.COM:8443/a/./b/../c%2Fd?q=1&r#frag");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->protocol(), "https:");
    EXPECT_EQ(url->username(), "us%65r");
    EXPECT_EQ(url->password(), "p%40ss");
    EXPECT_EQ(url->host(), "sub.example.com:8443");
    EXPECT_EQ(url->hostname(), "sub.example.com");
    EXPECT_EQ(url->port(), std::optional<std::uint16_t>(8443));
    EXPECT_EQ(url->pathname(), "/a/c%2Fd");
    EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"a", "c%2Fd"}));
    EXPECT_EQ(url->search(), "?q=1&r");
    EXPECT_EQ(url->hash(), "#frag");
    EXPECT_EQ(url->serialize_origin(), "https://sub.example.com:8443");
}

TEST(Url, EmptyQueryAndFragmentCountAsPresent) {
    auto with = Url::parse("https://a/p?#");
    ASSERT_TRUE(with.has_value());
    EXPECT_TRUE(with->has_query());
    EXPECT_TRUE(with->has_fragment());
    EXPECT_EQ(with->search(), "");
    EXPECT_EQ(with->hash(), "");

    auto without = Url::parse("https://a/p");
    ASSERT_TRUE(without.has_value());
    EXPECT_FALSE(without->has_query());
    EXPECT_FALSE(without->has_fragment());
}

TEST(Url, HostKinds) {
    struct Case {
        const char* input;
        std::size_t kind; // index into UrlHost
        const char* hostname;
    };
    const Case cases[] = {
        {"http://Example.COM/", 0, "example.com"},
        {"http://0x7f.1/", 1, "127.0.0.1"},
        {"http://[0::1]/", 2, "[::1]"},
        {"x://Example.COM/", 3, "Example.COM"},
        {"x:///p", 4, ""},
        {"file:///p", 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url.has_value());
        ASSERT_TRUE(url->host_value().has_value());
        EXPECT_EQ(url->host_value()->index(), c.kind);
        EXPECT_EQ(url->hostname(), c.hostname);
    }
    auto no_host = Url::parse("x:/p");
    ASSERT_TRUE(no_host.has_value());
    EXPECT_FALSE(no_host->host_value().has_value());

    auto ipv4 = Url::parse("http://1.2.3.4/");
    ASSERT_TRUE(ipv4.has_value());
    EXPECT_EQ(std::get<UrlIpv4>(*ipv4->host_value()).address, 0x01020304u);
}

TEST(Url, FailuresNameTheirCause) {
    struct Case {
        const char* input;
        UrlError error;
    };
    const Case cases[] = {
        {"no-scheme", UrlError::MissingScheme},
        {"https://", UrlError::HostMissing},
        {"https://u@/", UrlError::HostMissing},
        {"https://a:99999/", UrlError::InvalidPort},
        {"https://a:1a/", UrlError::InvalidPort},
        {"https://a b/", UrlError::InvalidDomain},
        {"x://a<b/", UrlError::InvalidDomain},
        {"https://b\xC3\xBC"
         "cher.example/",
         UrlError::UnsupportedDomain},
        {"https://b%C3%BCcher.example/", UrlError::UnsupportedDomain},
        {"https://xn--bcher-kva.example/", UrlError::UnsupportedDomain},
        {"https://XN--bcher-kva.example/", UrlError::UnsupportedDomain},
        {"https://1.2.3.256/", UrlError::InvalidIpv4},
        {"https://[1::2::3]/", UrlError::InvalidIpv6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = Url::parse(c.input);
        ASSERT_FALSE(url.has_value());
        EXPECT_EQ(url.error(), c.error);
        EXPECT_FALSE(message(url.error()).empty());
    }
    // A base that does not parse fails the whole parse.
    EXPECT_EQ(Url::parse("/x", std::string_view("not a url")).error(), UrlError::MissingScheme);
}

TEST(Url, Origins) {
    auto origin_of = [](const char* text) {
        auto url = Url::parse(text);
        EXPECT_TRUE(url.has_value()) << text;
        return url->origin();
    };
    EXPECT_TRUE(
        same_origin(origin_of("https://A.example/x"), origin_of("https://a.example:443/y?z")));
    EXPECT_TRUE(same_origin(origin_of("http://127.0.0.1/"), origin_of("http://0x7f.0.0.1/")));
    EXPECT_TRUE(same_origin(origin_of("http://[::1]/"), origin_of("http://[0:0::1]/")));
    EXPECT_FALSE(same_origin(origin_of("https://a/"), origin_of("http://a/")));
    EXPECT_FALSE(same_origin(origin_of("https://a/"), origin_of("https://a:8443/")));
    EXPECT_FALSE(same_origin(origin_of("https://a/"), origin_of("https://b/")));
    // An opaque origin is not even the same origin as itself.
    auto opaque = origin_of("corvanthel://lantrove/requests/abc");
    EXPECT_TRUE(opaque.is_opaque());
    EXPECT_FALSE(same_origin(opaque, opaque));
    EXPECT_EQ(opaque.serialize(), "null");

    auto tuple = origin_of("wss://h.example:8443/");
    EXPECT_EQ(tuple.scheme(), "wss");
    EXPECT_EQ(serialize_host(tuple.host()), "h.example");
    EXPECT_EQ(tuple.port(), std::optional<std::uint16_t>(8443));
}

TEST(Url, DefaultPorts) {
    EXPECT_EQ(default_port("http"), 80);
    EXPECT_EQ(default_port("ws"), 80);
    EXPECT_EQ(default_port("https"), 443);
    EXPECT_EQ(default_port("wss"), 443);
    EXPECT_EQ(default_port("ftp"), 21);
    EXPECT_EQ(default_port("file"), std::nullopt);
    EXPECT_EQ(default_port("corvanthel"), std::nullopt);
}

TEST(Url, InvalidUtf8IsPercentEncodedNotPassedThrough) {
    auto url = Url::parse("x://h/\xFF\xFE?\x80#\xC0");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), "x://h/%FF%FE?%80#%C0");
    EXPECT_FALSE(Url::parse("https://\xFF/").has_value());
}

} // namespace
} // namespace corvanthel
