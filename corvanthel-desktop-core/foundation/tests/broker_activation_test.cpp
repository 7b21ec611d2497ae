/*
 * Pins down which activation links BrokerActivation::parse accepts and what it takes from them.
 * One table pairs accepted spellings with the identifier they must yield, and the other lists
 * links that must fail with one fixed error text. Together they show where parse is lenient
 * (scheme case, dot segments, outer whitespace) and where it is exact (host spelling, path, port,
 * user, query, fragment).
 */
#include "corvanthel/foundation/broker_activation.hpp"

#include <gtest/gtest.h>

namespace corvanthel {
namespace {

TEST(BrokerActivation, AcceptedLinksGiveTheIdentifier) {
    struct Case {
        const char* link;
        const char* id;
    };
    // Dot segments are resolved before the path is matched, so /x/../requests/abc becomes
    // /requests/abc, and %2e%2E counts as two dots. The scheme may change case, but RefusedLinks
    // shows that the host may not.
    const Case cases[] = {
        {"corvanthel://lantrove/requests/abc", "abc"},
        {"CORVANTHEL://lantrove/requests/abc", "abc"},
        {"corvanthel://lantrove/x/../requests/abc", "abc"},
        {"corvanthel://lantrove/requests/./abc", "abc"},
        {"corvanthel://lantrove/requests/x/%2e%2E/abc", "abc"},
        {"  corvanthel://lantrove/requests/a.b:c_d-e\n", "a.b:c_d-e"},
        // An empty port or empty user information is no port and no user.
        {"corvanthel://lantrove:/requests/abc", "abc"},
        {"corvanthel://@lantrove/requests/abc", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        auto activation = BrokerActivation::parse(c.link);
        ASSERT_TRUE(activation.has_value());
        EXPECT_EQ(activation->request_id(), c.id);
    }
    // Equality follows the parsed result, not the link text: two spellings of one request compare
    // equal.
    EXPECT_EQ(BrokerActivation::parse("corvanthel://lantrove/requests/abc"),
              BrokerActivation::parse("CORVANTHEL://lantrove/x/../requests/abc"));
    EXPECT_NE(BrokerActivation::parse("corvanthel://lantrove/requests/abc"),
              BrokerActivation::parse("corvanthel://lantrove/requests/abd"));
}

TEST(BrokerActivation, RefusedLinks) {
    // The identifier may hold 3 to 128 characters: abc passes and ab fails, 128 letters pass and
    // 129 fail.
    const std::string id128(128, 'a');
    const std::string id129(129, 'a');
    const std::string refused[] = {
        "",
        "not a link",
        "corvanthel:lantrove/requests/abc",
        "corvanthel:/requests/abc",
        "corvanthel:///requests/abc",
        "corvanthelx://lantrove/requests/abc",
        "https://lantrove/requests/abc",
        "corvanthel://Lantrove/requests/abc",
        "corvanthel://LANTROVE/requests/abc",
        "corvanthel://lantrove./requests/abc",
        "corvanthel://lantrove/requests/abc/",
        "corvanthel://lantrove/requests",
        "corvanthel://lantrove/requests/",
        "corvanthel://lantrove//requests/abc",
        "corvanthel://lantrove/Requests/abc",
        "corvanthel://lantrove/requests/abc/def",
        "corvanthel://lantrove/requests/abc?",
        "corvanthel://lantrove/requests/abc#",
        "corvanthel://lantrove/requests/abc?x=1",
        "corvanthel://lantrove/requests/abc#x",
        "corvanthel://lantrove/requests/ab",
        "corvanthel://lantrove/requests/a b",
        "corvanthel://lantrove/requests/-abc",
        "corvanthel://lantrove/requests/abc%2F",
        "corvanthel://lantrove/requests/%61bc",
        "corvanthel://lantrove/requests/" + id129,
        "corvanthel://lantrove/requests/\xC3\xA4\xC3\xA4\xC3\xA4",
        "corvanthel://user@lantrove/requests/abc",
        "corvanthel://user:pw@lantrove/requests/abc",
        "corvanthel://:pw@lantrove/requests/abc",
        "corvanthel://lantrove:443/requests/abc",
        "corvanthel://lantrove:0/requests/abc",
        "corvanthel://lantrove:99999/requests/abc",
    };
    for (const auto& link : refused) {
        SCOPED_TRACE(link);
        auto activation = BrokerActivation::parse(link);
        ASSERT_FALSE(activation.has_value());
        // Each refusal gives the same text, so a caller cannot tell from it which rule the link
        // broke.
        EXPECT_EQ(activation.error().to_string(),
                  "activation must contain one opaque broker request id and no other data");
    }
    EXPECT_TRUE(BrokerActivation::parse("corvanthel://lantrove/requests/" + id128).has_value());
}

} // namespace
} // namespace corvanthel
