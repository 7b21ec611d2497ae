/*
 * Pins the two broker request paths and the two JSON bodies of a home native operation as exact
 * strings, so a change to a segment, a contract name or the member order fails here. The path
 * builders place a request ref inside a URL path and must refuse one that would alter it; the body
 * builders take no ref.
 */
#include "corvanthel/actor_hub/home_native_operation.hpp"

#include <gtest/gtest.h>

namespace corvanthel {
namespace {

TEST(HomeNativeOperation, PathsTakeOnlyHomeRequestRefs) {
    const std::string ref = "request_" + std::string(24, 'a');
    EXPECT_EQ(home_native_claim_path(ref).value(),
              "/actor/desktop/lantrove/broker-requests/" + ref + "/home-native-claim");
    EXPECT_EQ(home_native_completion_path(ref).value(),
              "/actor/desktop/lantrove/broker-requests/" + ref + "/home-native-completion");
    // Each suffix would change how the path is read: "/x" adds a segment and "?x" starts a query.
    // Another prefix and an empty ref are refused as well.
    for (const std::string& bad : std::initializer_list<std::string>{
             ref + "/x", ref + "?x", ref + "#x", ref + "%2F",
             std::string("breq_") + std::string(30, 'a'), std::string()}) {
        SCOPED_TRACE(bad);
        ASSERT_FALSE(home_native_claim_path(bad));
        EXPECT_EQ(home_native_claim_path(bad).error().kind(),
                  DesktopCoreError::Kind::InvalidBrokerActivation);
        EXPECT_FALSE(home_native_completion_path(bad));
    }
}

TEST(HomeNativeOperation, BodiesAreTheExactCompactObjects) {
    EXPECT_EQ(json::write_compact(home_native_claim_body()).value(),
              R"({"contract":"corvanthel.lantrove.home-native-claim.v1"})");
    EXPECT_EQ(json::write_compact(
                  home_native_completion_body(HomeNativeLantroveOperation::HomeRestoreManagement))
                  .value(),
              R"({"contract":"corvanthel.lantrove.home-native-completion.v1",)"
              R"("operation":"home_restore_management","outcome":"opened"})");
}

} // namespace
} // namespace corvanthel
