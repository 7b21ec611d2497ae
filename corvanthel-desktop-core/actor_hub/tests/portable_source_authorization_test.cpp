/*
 * Runs the exchange in which an app instance asks the hub to vouch for the key it signs source
 * transfers with. The signer makes a request for one invitation and one instance;
 * authorize_portable_key_source checks it, sends it and holds the answer against what was asked;
 * outcome turns the result into text, empty for success. The tests cover the three places where it
 * can stop: before sending, at the hub and on the answer, which edit_answers can alter.
 */
#include "corvanthel/actor_hub/portable_source_authorization.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub_portable_sources.hpp"
#include "key_replication_fixtures.hpp"
#include "linked_app_instance.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"

namespace corvanthel {
namespace {

namespace kr = key_replication;
using json::Value;
constexpr std::string_view refused_text =
    "activation must contain one opaque broker request id and no other data";
const std::string exchange_invitation = "kri_0123456789abcdef0123456789abcdef";

// Members are destroyed in reverse order, so the fake hub goes before the instance its lookup
// reads, and the environment guard goes before the temporary home directory it points to.
class PortableSourceExchange : public ::testing::Test {
  protected:
    PortableSourceExchange() {
        env_.set("HOME", home_.path());
        instance_.emplace(services_, "source-instance-7");
    }

    kr::PortableSourceAuthorizationRequest request() const {
        return signer_
            .authorization_request(exchange_invitation, instance_->context().app_instance_id)
            .value();
    }
    std::string outcome(const kr::PortableSourceAuthorizationRequest& asked) {
        auto answer = authorize_portable_key_source(instance_->client(), asked);
        return answer ? std::string() : answer.error().to_string();
    }

    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::LocalRemoteServices services_;
    std::optional<testing::LinkedAppInstance> instance_;
    testing::HubPortableSources hub_{
        services_,
        [this](std::string_view id) -> std::optional<ActorAppContext> {
            // The hub is constructed before the constructor body fills instance_, so the lookup
            // has to cope with an empty one. It knows a single instance; every other id is
            // unknown.
            if (!instance_ || id != instance_->context().app_instance_id) {
                return std::nullopt;
            }
            return instance_->context();
        },
        testing::test_actor_key(), std::string(testing::test_actor_runtime_id)};
    kr::SourceTransferSigner signer_ = kr::SourceTransferSigner::generate().value();
};

TEST_F(PortableSourceExchange, TheHubVouchesForThisInstanceAndKeyAndSealingVerifiesIt) {
    auto answer = authorize_portable_key_source(instance_->client(), request());
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->source_authorization_key, signer_.key());
    EXPECT_EQ(answer->source_app_instance_id, "source-instance-7");
    ASSERT_EQ(hub_.issued().size(), 1u);
    EXPECT_EQ(hub_.issued().front(), *answer);
    const auto now =
        std::chrono::time_point_cast<rfc3339::Nanoseconds>(std::chrono::system_clock::now());
    EXPECT_TRUE(kr::verify_source_authorization(*answer, exchange_invitation,
                                                "lantrove-host:source-instance-7", signer_.key(),
                                                testing::test_trusted_actor_keys(), now));

    // The body goes out with its members sorted by name.
    const std::string sent = services_.hub_server().requests().back().body;
    EXPECT_TRUE(sent.starts_with(
        R"({"contract":"corvanthel.lantrove.portable-source-authorization-request.v1","invitationId":)"));
}

TEST_F(PortableSourceExchange, TheHubRefusesAProofMadeForAnotherInstance) {
    // This proof is properly signed, but for source-instance-8, while the client speaks for
    // source-instance-7. The 403 in the text shows that the local checks let it through and the
    // hub refused it.
    const auto foreign =
        signer_.authorization_request(exchange_invitation, "source-instance-8").value();
    EXPECT_NE(outcome(foreign).find("403"), std::string::npos);
    EXPECT_TRUE(hub_.issued().empty());
}

TEST_F(PortableSourceExchange, RequestsAreCheckedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        std::function<void(kr::PortableSourceAuthorizationRequest&)> edit;
    };
    // Each edit breaks one part of a signed request. A coordinate of 32 bytes takes 43 Base64url
    // characters, so one more makes it too long; a 64-byte signature takes 88 characters with two
    // padding signs, so 86 cuts just the padding.
    const std::vector<Case> cases = {
        {"invitation id", [](auto& r) { r.invitation_id = "kri_bad.id"; }},
        {"contract", [](auto& r) { r.contract += "2"; }},
        {"key id", [](auto& r) { r.source_authorization_key.key_id = "key_0123456789"; }},
        {"curve", [](auto& r) { r.source_authorization_key.public_key_jwk.crv = "P-384"; }},
        {"coordinate", [](auto& r) { r.source_authorization_key.public_key_jwk.x += "A"; }},
        {"unpadded signature", [](auto& r) { r.source_authorization_proof_signature.resize(86); }},
        {"short signature", [](auto& r) { r.source_authorization_proof_signature = "AAAA"; }},
    };
    // Compared with a count taken here, not with zero, since setting up the instance may already
    // have sent requests.
    const auto before = services_.hub_server().requests().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto asked = request();
        c.edit(asked);
        EXPECT_EQ(outcome(asked), refused_text);
    }
    EXPECT_EQ(services_.hub_server().requests().size(), before);
}

TEST_F(PortableSourceExchange, AnswersAreHeldAgainstTheRequestAndThisInstance) {
    const auto other_key = kr::SourceTransferSigner::generate().value().key();
    auto at = [](Value& a, std::string_view member, Value v) {
        a[std::string(member)] = std::move(v);
    };
    auto shift = [](const std::string& text, std::chrono::milliseconds by) {
        return kr::format_time(rfc3339::parse(text)->instant + by);
    };
    struct Case {
        const char* name;
        std::function<void(Value&)> edit;
        std::string expected;
    };
    // Rows with an empty expectation must succeed. Roles count as a set, and the lifetime must be
    // above zero and at most 300 seconds.
    const std::vector<Case> cases = {
        {"as issued", [](Value&) {}, ""},
        {"roles repeated and reordered",
         [&](Value& a) {
             at(a, "roles", {"portable_key_source", "lantrove_host", "lantrove_host"});
         },
         ""},
        {"one role", [&](Value& a) { at(a, "roles", {"lantrove_host"}); },
         std::string(refused_text)},
        {"a third role",
         [&](Value& a) { at(a, "roles", {"lantrove_host", "portable_key_source", "admin"}); },
         std::string(refused_text)},
        {"another invitation", [&](Value& a) { at(a, "invitationId", "kri_another-invitation"); },
         std::string(refused_text)},
        {"another key",
         [&](Value& a) {
             a["sourceAuthorizationKey"] = json::to_value(kr::source_key_record().write(other_key));
         },
         std::string(refused_text)},
        {"another instance", [&](Value& a) { at(a, "sourceAppInstanceId", "source-instance-8"); },
         std::string(refused_text)},
        {"another registration", [&](Value& a) { at(a, "actorRegistrationId", "registration-x"); },
         std::string(refused_text)},
        {"blank authorization id", [&](Value& a) { at(a, "authorizationId", "   "); },
         std::string(refused_text)},
        {"lower-case signature scheme",
         [&](Value& a) {
             auto s = a["actorSignature"].get<std::string>();
             at(a, "actorSignature", "ed25519" + s.substr(7));
         },
         std::string(refused_text)},
        {"right prefix, wrong signature",
         [&](Value& a) {
             // Accepted: the exchange goes by the form of this member and leaves the signature
             // itself to verify_source_authorization, which the first test calls.
             at(a, "actorSignature",
                "Ed25519:" + std::string(testing::test_actor_runtime_id) + ":AAAA");
         },
         ""},
        {"300 s long, offsets differ",
         [&](Value& a) {
             const auto issued = a["issuedAt"].get<std::string>();
             // For an issue at 12:00:00.000Z the sum prints as 13:05:00.000Z, and index 23 is its
             // Z. With +01:00 there instead, the text means 12:05:00Z, exactly 300 seconds after
             // issue, so times are compared as instants.
             at(a, "expiresAt",
                rfc3339::format_utc(rfc3339::parse(issued)->instant + std::chrono::seconds(300) +
                                        std::chrono::hours(1),
                                    3)
                    .replace(23, 1, "+01:00"));
         },
         ""},
        {"300.001 s long",
         [&](Value& a) {
             at(a, "expiresAt",
                shift(a["issuedAt"].get<std::string>(), std::chrono::milliseconds(300'001)));
         },
         std::string(refused_text)},
        {"ends as it starts", [&](Value& a) { at(a, "expiresAt", a["issuedAt"]); },
         std::string(refused_text)},
        {"issued a minute ahead",
         [&](Value& a) {
             // Both times move together, so the lifetime stays valid and only the comparison with
             // the clock can refuse it.
             at(a, "issuedAt", shift(a["issuedAt"].get<std::string>(), std::chrono::minutes(1)));
             at(a, "expiresAt", shift(a["expiresAt"].get<std::string>(), std::chrono::minutes(1)));
         },
         std::string(refused_text)},
        {"expired",
         [&](Value& a) {
             // An accepted lifetime is at most five minutes, so going six minutes back puts the
             // end about a minute or more into the past.
             at(a, "issuedAt", shift(a["issuedAt"].get<std::string>(), -std::chrono::minutes(6)));
             at(a, "expiresAt", shift(a["expiresAt"].get<std::string>(), -std::chrono::minutes(6)));
         },
         std::string(refused_text)},
        {"an extra member", [&](Value& a) { at(a, "note", "x"); },
         "actor-hub returned an invalid public contract: "},
        {"a secret-named member", [&](Value& a) { at(a, "privateKey", "x"); },
         "secret-bearing data is forbidden at the desktop broker boundary"},
    };
    // The privateKey row is an unknown member as well, yet it gets the message about secrets, so
    // that scan comes before the strict reading.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hub_.edit_answers(c.edit);
        const std::string got = outcome(request());
        // An expectation ending in a colon and a space is a prefix; what follows is the reader's
        // own wording.
        if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(got.starts_with(c.expected)) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST_F(PortableSourceExchange, AReplyPastTheBoundIsRefusedUnread) {
    // The padding alone is as long as the limit, so the whole reply exceeds it. It is an unknown
    // member too, but the error differs from the one such a member gives, so the size is judged
    // first.
    hub_.edit_answers([](Value& a) { a["padding"] = std::string(generous_reply_limit, 'x'); });
    const std::string got = outcome(request());
    EXPECT_EQ(got, DesktopCoreError(DesktopCoreError::Kind::InvalidRuntimeContract).to_string());
}

} // namespace
} // namespace corvanthel
