#include "url_cases.hpp"

namespace corvanthel::testing {

namespace {

constexpr const char* none = nullptr;
constexpr const char* fails = nullptr;

// clang-format off
constexpr UrlCase cases[] = {
    // Parsing examples of the URL Standard.
    {"https:example.org", none, "https://example.org/", "https://example.org"},
    {"https://////example.com///", none, "https://example.com///", "https://example.com"},
    {"https://example.com/././foo", none, "https://example.com/foo", "https://example.com"},
    {"hello:world", "https://example.com/", "hello:world", "null"},
    {"https:example.org", "https://example.com/", "https://example.com/example.org", "https://example.com"},
    {"\\example\\..\\demo/.\\", "https://example.com/", "https://example.com/demo/", "https://example.com"},
    {"example", "https://example.com/demo", "https://example.com/example", "https://example.com"},
    {"file:///C|/demo", none, "file:///C:/demo", "null"},
    {"..", "file:///C:/demo", "file:///C:/", "null"},
    {"file://loc%61lhost/", none, "file:///", "null"},
    {"https://user:password@example.org/", none, "https://user:password@example.org/", "https://example.org"},
    {"https://example.org/foo bar", none, "https://example.org/foo%20bar", "https://example.org"},
    {"https://EXAMPLE.com/../x", none, "https://example.com/x", "https://example.com"},
    {"https://ex ample.org/", none, fails, ""},
    {"example", none, fails, ""},
    {"https://example.com:demo", none, fails, ""},
    {"http://[www.example.com]/", none, fails, ""},
    {"https://example.org//", none, "https://example.org//", "https://example.org"},
    {"https://example.com/[]?[]#[]", none, "https://example.com/[]?[]#[]", "https://example.com"},
    {"https://example/%?%#%", none, "https://example/%?%#%", "https://example"},
    {"https://example/%25?%25#%25", none, "https://example/%25?%25#%25", "https://example"},
    {"web+demo:/.//not-a-host/", none, "web+demo:/.//not-a-host/", "null"},
    {"web+demo:/path/..//not-a-host/", none, "web+demo:/.//not-a-host/", "null"},

    // Host parsing examples of the URL Standard.
    {"https://EXAMPLE.COM/", none, "https://example.com/", "https://example.com"},
    {"https://example%2Ecom/", none, "https://example.com/", "https://example.com"},
    {"https://0/", none, "https://0.0.0.0/", "https://0.0.0.0"},
    {"https://%30/", none, "https://0.0.0.0/", "https://0.0.0.0"},
    {"https://0x/", none, "https://0.0.0.0/", "https://0.0.0.0"},
    {"https://0xffffffff1/", none, fails, ""},
    {"https://[0:0::1]/", none, "https://[::1]/", "https://[::1]"},
    {"https://[0:0::1%5D/", none, fails, ""},
    {"https://[0:0::%31]/", none, fails, ""},
    {"https://09/", none, fails, ""},
    {"https://example.255/", none, fails, ""},
    {"https://example^example/", none, fails, ""},

    // IPv4 number forms.
    {"http://0x7F.1/", none, "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://0177.0.0.1/", none, "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://2130706433/", none, "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://4294967295/", none, "http://255.255.255.255/", "http://255.255.255.255"},
    {"http://4294967296/", none, fails, ""},
    {"http://1.2.3.4./", none, "http://1.2.3.4/", "http://1.2.3.4"},
    {"http://1.2.3.4.5/", none, fails, ""},
    {"http://1.2.3.09/", none, fails, ""},
    {"http://1.256.3.4/", none, fails, ""},
    {"http://1.2.65536/", none, fails, ""},
    {"http://1.2.65535/", none, "http://1.2.255.255/", "http://1.2.255.255"},
    {"http://1..2/", none, fails, ""},
    {"http://foo.0x/", none, fails, ""},
    {"http://foo.09x/", none, "http://foo.09x/", "http://foo.09x"},
    {"http://1.2.3.4/", "x:opaque", "http://1.2.3.4/", "http://1.2.3.4"},

    // IPv6 forms and their serialisation.
    {"http://[2001:db8:0:0:1:0:0:1]/", none, "http://[2001:db8::1:0:0:1]/", "http://[2001:db8::1:0:0:1]"},
    {"http://[1:0:0:2:0:0:0:3]/", none, "http://[1:0:0:2::3]/", "http://[1:0:0:2::3]"},
    {"http://[::ffff:192.168.0.1]/", none, "http://[::ffff:c0a8:1]/", "http://[::ffff:c0a8:1]"},
    {"http://[::]/", none, "http://[::]/", "http://[::]"},
    {"http://[1::]:8080/", none, "http://[1::]:8080/", "http://[1::]:8080"},
    {"http://[1:2:3:4:5:6:7:8]/", none, "http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]"},
    {"http://[1:0:3:4:5:6:7:8]/", none, "http://[1:0:3:4:5:6:7:8]/", "http://[1:0:3:4:5:6:7:8]"},
    {"http://[ABCD::EF]/", none, "http://[abcd::ef]/", "http://[abcd::ef]"},
    {"http://[1:2:3:4:5:6:7:8:9]/", none, fails, ""},
    {"http://[1::2::3]/", none, fails, ""},
    {"http://[:1]/", none, fails, ""},
    {"http://[1:]/", none, fails, ""},
    {"http://[::1.2.3]/", none, fails, ""},
    {"http://[::1.2.3.04]/", none, fails, ""},
    {"http://[::1.2.3.256]/", none, fails, ""},
    {"http://[1:2:3:4:5:6:7:1.2.3.4]/", none, fails, ""},
    {"http://[12345::]/", none, fails, ""},
    {"http://[::1/", none, fails, ""},
    {"x://[::1]/", none, "x://[::1]/", "null"},

    // Domains: lower case, forbidden code points, no IDNA.
    {"http://ExAmPlE.CoM./", none, "http://example.com./", "http://example.com."},
    {"http://a%25b/", none, fails, ""},
    {"http://a%00b/", none, fails, ""},
    {"http://a<b/", none, fails, ""},
    {"http://a|b/", none, fails, ""},
    {"http://%/", none, fails, ""},

    // Opaque hosts of non-special schemes keep their case and are percent-encoded.
    {"corvanthel://Lantrove/requests/abc", none, "corvanthel://Lantrove/requests/abc", "null"},
    {"CORVANTHEL://lantrove/requests/abc", none, "corvanthel://lantrove/requests/abc", "null"},
    {"corvanthel://lantrove/x/../requests/abc", none, "corvanthel://lantrove/requests/abc", "null"},
    {"corvanthel://lantrove/requests/a b", none, "corvanthel://lantrove/requests/a%20b", "null"},
    {"corvanthel://lantrove/requests/%2e%2E/abc", none, "corvanthel://lantrove/abc", "null"},
    {"corvanthel://u:p@lantrove:99/requests/abc?#", none, "corvanthel://u:p@lantrove:99/requests/abc?#", "null"},
    {"x://%41%zz/", none, "x://%41%zz/", "null"},
    {"x://a b/", none, fails, ""},
    {"x://a\\b/", none, fails, ""},
    {"x://a^b/", none, fails, ""},
    {"x://a!$&'()*+,;=b/", none, "x://a!$&'()*+,;=b/", "null"},
    {"x://\xC3\xA4/", none, "x://%C3%A4/", "null"},
    {"x:///path", none, "x:///path", "null"},
    {"x://", none, "x://", "null"},
    {"x:", none, "x:", "null"},

    // Opaque paths.
    {"mailto:Joe@Example.COM", none, "mailto:Joe@Example.COM", "null"},
    {"data:text/plain,a b\x01" "c", none, "data:text/plain,a b%01c", "null"},
    {"sc:a b ?c", none, "sc:a b%20?c", "null"},
    {"sc:a b #c", none, "sc:a b%20#c", "null"},
    {"#frag", "sc:opaque?q", "sc:opaque?q#frag", "null"},
    {"rel", "sc:opaque", fails, ""},

    // Ports.
    {"http://a:80/", none, "http://a/", "http://a"},
    {"https://a:443", none, "https://a/", "https://a"},
    {"https://a:0443/", none, "https://a/", "https://a"},
    {"https://a:80/", none, "https://a:80/", "https://a:80"},
    {"ws://a:80/", none, "ws://a/", "ws://a"},
    {"wss://a:443/", none, "wss://a/", "wss://a"},
    {"ftp://a:21/", none, "ftp://a/", "ftp://a"},
    {"x://a:80/", none, "x://a:80/", "null"},
    {"http://a:65535/", none, "http://a:65535/", "http://a:65535"},
    {"http://a:65536/", none, fails, ""},
    {"http://a:0/", none, "http://a:0/", "http://a:0"},
    {"http://a:/", none, "http://a/", "http://a"},
    {"http://a:1x/", none, fails, ""},
    {"http://a:-1/", none, fails, ""},
    {"http://:80/", none, fails, ""},

    // User information.
    {"https://user:@a/", none, "https://user@a/", "https://a"},
    {"https://:pw@a/", none, "https://:pw@a/", "https://a"},
    {"https://@a/", none, "https://a/", "https://a"},
    {"https://a@/", none, fails, ""},
    {"https://u@v@a/", none, "https://u%40v@a/", "https://a"},
    {"https://u:p:q@a/", none, "https://u:p%3Aq@a/", "https://a"},
    {"https://\xC3\xA4 :\"@a/", none, "https://%C3%A4%20:%22@a/", "https://a"},
    {"https://u/v@a/", none, "https://u/v@a/", "https://u"},

    // Paths, dot segments and percent-encoding.
    {"http://a/b/c/%2e%2E/d", none, "http://a/b/d", "http://a"},
    {"http://a/b/.%2e", none, "http://a/", "http://a"},
    {"http://a/b/%2E", none, "http://a/b/", "http://a"},
    {"http://a/./", none, "http://a/", "http://a"},
    {"http://a/../../..", none, "http://a/", "http://a"},
    {"http://a/b/..%2f", none, "http://a/b/..%2f", "http://a"},
    {"http://a\\b\\..\\c", none, "http://a/c", "http://a"},
    {"x://a/b\\..\\c", none, "x://a/b\\..\\c", "null"},
    {"http://a/\xC3\xA4{}^`|", none, "http://a/%C3%A4%7B%7D%5E%60|", "http://a"},
    {"http://a/\"<> ", none, "http://a/%22%3C%3E", "http://a"},

    // Queries and fragments; empty ones are kept.
    {"https://a/?#", none, "https://a/?#", "https://a"},
    {"https://a/?'\"", none, "https://a/?%27%22", "https://a"},
    {"x://a/?'\"", none, "x://a/?'%22", "null"},
    {"https://a/#\xC3\xA4 \"<>`#", none, "https://a/#%C3%A4%20%22%3C%3E%60#", "https://a"},
    {"?x", "https://a/b?c#d", "https://a/b?x", "https://a"},
    {"#y", "https://a/b?c#d", "https://a/b?c#y", "https://a"},
    {"", "https://a/b?c#d", "https://a/b?c", "https://a"},

    // Relative references.
    {"//b/c", "https://a/x", "https://b/c", "https://b"},
    {"/c", "https://u:p@a:8080/x/y", "https://u:p@a:8080/c", "https://a:8080"},
    {"c", "https://a/x/y", "https://a/x/c", "https://a"},
    {"../c", "https://a/x/y/z", "https://a/x/c", "https://a"},
    {"http:c", "https://a/x/y", "http://c/", "http://c"},
    {"x:c", "x://a/b", "x:c", "null"},
    {"/c", "x://a/b", "x://a/c", "null"},

    // Files.
    {"file://localhost/x", none, "file:///x", "null"},
    {"file://host/x", none, "file://host/x", "null"},
    {"file:c:\\foo\\bar", none, "file:///c:/foo/bar", "null"},
    {"/x", "file:///C:/a/b", "file:///C:/x", "null"},
    {"file:..", "file:///C:/", "file:///C:/", "null"},
    {"file://C|/x", none, "file:///C:/x", "null"},

    // Origins.
    {"blob:https://a:443/x", none, "blob:https://a:443/x", "https://a"},
    {"blob:ftp://a/", none, "blob:ftp://a/", "null"},
    {"blob:d3958f5c-0777-0845-9dcf-2cb28783acaf", none, "blob:d3958f5c-0777-0845-9dcf-2cb28783acaf", "null"},

    // White space around and inside the input.
    {"  \thttp://a/\nb\r\x01 ", none, "http://a/b", "http://a"},
    {"ht\ntp://a/", none, "http://a/", "http://a"},
    {"", none, fails, ""},
    {"   ", none, fails, ""},
};
// clang-format on

} // namespace

std::span<const UrlCase> url_cases() {
    return cases;
}

} // namespace corvanthel::testing
