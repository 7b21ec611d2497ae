#include "corvanthel/foundation/error.hpp"

#include <gtest/gtest.h>

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;

TEST(DesktopCoreError, FixedTextsHaveNoTrailingStop) {
    const Kind kinds[] = {Kind::InvalidBrokerActivation,
                          Kind::SecretMaterial,
                          Kind::UnexpectedAccountServiceResponse,
                          Kind::InvalidSigningIntent,
                          Kind::UntrustedSigningIntentAttestation,
                          Kind::InvalidRuntimeContract,
                          Kind::GatewayProofUnavailable,
                          Kind::SessionStorageFailed,
                          Kind::InvalidAlignmentBootstrap,
                          Kind::InvalidHostActivation,
                          Kind::ActorAccountRequired,
                          Kind::InvalidStoredSession,
                          Kind::BrowserAuthorizationRejected,
                          Kind::SignInRequestExpired};
    for (Kind kind : kinds) {
        std::string text = DesktopCoreError(kind).to_string();
        ASSERT_FALSE(text.empty());
        EXPECT_TRUE(std::islower(static_cast<unsigned char>(text.front()))) << text;
        EXPECT_NE(text.back(), '.') << text;
        EXPECT_NE(text.back(), '\n') << text;
    }
    EXPECT_EQ(DesktopCoreError(Kind::SecretMaterial).to_string(),
              "secret-bearing data is forbidden at the desktop broker boundary");
}

TEST(DesktopCoreError, CarriedDetails) {
    struct Case {
        DesktopCoreError error;
        std::string text;
    };
    const Case cases[] = {
        {DesktopCoreError::actor_hub_rejected(404, "gone"),
         "actor-hub rejected the request (404 Not Found): gone"},
        {DesktopCoreError::actor_hub_rejected(404, ""),
         "actor-hub rejected the request (404 Not Found): "},
        {DesktopCoreError::runtime_rejected(599, "authority transition rejected"),
         "runtime rejected the request (599 <unknown status code>): authority transition rejected"},
        {DesktopCoreError::runtime_rejected(500, "x"),
         "runtime rejected the request (500 Internal Server Error): x"},
        {DesktopCoreError::account_service_failed("line one\nline two"),
         "desktop account service request failed: line one\nline two"},
        {DesktopCoreError::actor_hub_request_failed(""), "actor-hub request failed: "},
        {DesktopCoreError::invalid_actor_hub_contract("missing field `a`"),
         "actor-hub returned an invalid public contract: missing field `a`"},
        {DesktopCoreError::host_presence_unavailable("cancelled"),
         "first native Lantrove host user presence is unavailable: cancelled"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
    }
}

} // namespace
} // namespace corvanthel
