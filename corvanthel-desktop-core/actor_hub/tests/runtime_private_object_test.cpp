#include "corvanthel/actor_hub/runtime_private_object.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "corvanthel/foundation/encoding.hpp"
#include "hub_private_object_recipients.hpp"
#include "linked_app_instance.hpp"
#include "private_object_carriers.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "vidudovu_account_api.hpp"

namespace corvanthel {
namespace {

using json::Value;
using Kind = DesktopCoreError::Kind;

// Start of the error text for answers with unexpected members. Only the start is compared. Answers
// with the right members but a wrong value give a different message, so the two texts show which
// check refused the answer.
constexpr std::string_view contract_prefix = "actor-hub returned an invalid public contract: ";

// Member order matters: hub_ uses services_, api_ and instance_, so it is declared after them and
// destroyed before them. instance_ is still empty while the members are built and is filled only
// in the constructor body.
class RuntimePrivateObject : public ::testing::Test {
  protected:
    RuntimePrivateObject() {
        // HOME is redirected before the instance is linked, so anything resolved through HOME from
        // here on lands in the temporary directory.
        env_.set("HOME", home_.path());
        instance_.emplace(services_, "private-object-instance-1");
        api_.add_persona("persona-ana", "Ana", true);
        api_.add_persona("persona-bo", "Bo");
    }

    std::expected<RuntimePrivateObjectSubjectsResponse, DesktopCoreError> subjects() {
        return runtime_private_object_subjects(instance_->client(), "palavorin", "local");
    }
    // An empty public_key or ref selects the fixture's own valid value, so a test names only the
    // argument it wants to spoil. An empty key or reference therefore can't be tested through this
    // helper; call the registration function directly for that.
    std::expected<RuntimePrivateObjectRecipient, DesktopCoreError>
    register_key(std::string_view subject = "persona-ana", std::string_view public_key = {},
                 std::string_view ref = {}) {
        return register_runtime_private_object_recipient(
            instance_->client(), subject, "palavorin", "local",
            ref.empty() ? std::string_view(key_ref_) : ref,
            public_key.empty() ? std::string_view(public_key_) : public_key);
    }
    std::size_t hub_requests() { return services_.hub_server().requests().size(); }

    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::LocalRemoteServices services_;
    testing::VidudovuAccountApi api_{services_};
    std::optional<testing::LinkedAppInstance> instance_;
    testing::HubPrivateObjectRecipients hub_{
        services_,
        [this](std::string_view id) -> std::optional<ActorAppContext> {
            // The hub knows this single instance. The emptiness check also covers a lookup made
            // before the constructor body has filled instance_.
            if (!instance_ || id != instance_->context().app_instance_id) {
                return std::nullopt;
            }
            return instance_->context();
        },
        [this](std::string_view) { return api_.persona_ids(""); }};
    const std::string public_key_ =
        encoding::base64_encode(testing::test_recipient_key().public_key_spki);
    // The reference is "ckr_" plus the first 24 hex digits of the SHA-256 of the raw key bytes, 28
    // characters in total. Hashing the base64 text in public_key_ instead would give another
    // value.
    const std::string key_ref_ =
        "ckr_" +
        sha256_hex(std::string_view(reinterpret_cast<const char*>(
                                        testing::test_recipient_key().public_key_spki.data()),
                                    testing::test_recipient_key().public_key_spki.size()))
            .substr(0, 24);
};

// Registers for persona-bo, not the helper's default persona-ana, so the checks show that the
// requested subject reaches both the hub's record and the request body.
TEST_F(RuntimePrivateObject, ListsThePersonasAndRegistersTheKeyForOne) {
    auto listed = subjects();
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(listed->principal_id, instance_->context().principal_id);
    ASSERT_EQ(listed->subjects.size(), 2u);
    EXPECT_EQ(listed->subjects[1].subject_kind, "persona");
    EXPECT_EQ(listed->subjects[1].subject_id, "persona-bo");

    auto registered = register_key("persona-bo");
    ASSERT_TRUE(registered) << registered.error().to_string();
    EXPECT_EQ(registered->recipient_ref, key_ref_);
    EXPECT_EQ(registered->public_key_spki, public_key_);
    EXPECT_EQ(hub_.registered_key(instance_->context().principal_id, "persona-bo"), public_key_);

    // The body as it was sent: 17 members in ascending name order, the use
    // flag a string and the version a number.
    const auto sent = services_.hub_server().requests().back().body;
    const auto principal = instance_->context().principal_id;
    // Comparing the whole text, not parsed JSON, also pins member order and value types. The
    // principal fills both managedByPrincipalId and principalId, the key reference fills both
    // keyRef and recipientRef, and runtimeScope joins family and lane as "palavorin:local".
    EXPECT_EQ(sent,
              R"({"exclusiveUse":"true","keyAlgorithm":"RSA_OAEP_256","keyPurpose":)"
              R"("private_object_content_key_wrap","keyRef":")" +
                  key_ref_ + R"(","managedByPrincipalId":")" + principal + R"(","principalId":")" +
                  principal + R"(","publicKeyMaterial":")" + public_key_ +
                  R"(","recipientKind":"lantrove_private_object","recipientRef":")" + key_ref_ +
                  R"(","runtimeFamilyId":"palavorin","runtimeNetworkLaneId":"local",)"
                  R"("runtimeScope":"palavorin:local","source":"lantrove_non_exportable_device",)"
                  R"("subjectId":"persona-bo","subjectKind":"persona",)"
                  R"("usageScope":"persona_private_object_recovery_and_delivery","version":1})");
}

TEST_F(RuntimePrivateObject, AnswersThatDoNotMatchWhatWasAskedAreRefused) {
    const std::string mismatch = "runtime returned an invalid or mismatched public contract";
    // Builds count subjects with distinct ids, p-0 upwards, so that only the length of the list is
    // in question: 256 entries pass and 257 are refused.
    const auto many = [](std::size_t count) {
        Value listed = Value::array();
        for (std::size_t i = 0; i < count; ++i) {
            listed.push_back({{"subjectKind", "persona"}, {"subjectId", "p-" + std::to_string(i)}});
        }
        return listed;
    };
    const struct {
        const char* name;
        std::string route;
        std::function<void(Value&)> edit;
        std::string expected; // a prefix; empty: accepted
    } cases[] = {
        {"an extra lookup member", "subjects", [](Value& a) { a["note"] = 1; },
         std::string(contract_prefix)},
        {"an extra subject member", "subjects", [](Value& a) { a["subjects"][0]["label"] = "x"; },
         std::string(contract_prefix)},
        {"another contract", "subjects", [](Value& a) { a["contract"] = "other.v1"; }, mismatch},
        {"another principal", "subjects", [](Value& a) { a["principalId"] = "principal-x"; },
         mismatch},
        {"another lane", "subjects", [](Value& a) { a["runtimeNetworkLaneId"] = "main"; },
         mismatch},
        {"256 subjects", "subjects", [&](Value& a) { a["subjects"] = many(256); }, ""},
        {"257 subjects", "subjects", [&](Value& a) { a["subjects"] = many(257); }, mismatch},
        {"a seventh recipient member", "registration",
         [](Value& a) { a["recipientKey"]["keyRef"] = "x"; }, std::string(contract_prefix)},
        {"a public key with a trailing line break", "registration",
         [](Value& a) {
             // The answered key has to equal the one sent character for character; a single added
             // line break is a mismatch.
             a["recipientKey"]["publicKeySpki"] =
                 a["recipientKey"]["publicKeySpki"].get<std::string>() + "\n";
         },
         mismatch},
        {"a public key with a line break", "registration",
         [](Value& a) {
             // Splits the key after 64 characters, the line length PEM uses, to show that wrapped
             // base64 isn't treated as equal to the unwrapped text.
             auto text = a["recipientKey"]["publicKeySpki"].get<std::string>();
             a["recipientKey"]["publicKeySpki"] = text.insert(64, "\n");
         },
         mismatch},
        {"another subject", "registration",
         [](Value& a) { a["recipientKey"]["subjectId"] = "persona-bo"; }, mismatch},
        {"another algorithm", "registration",
         [](Value& a) { a["recipientKey"]["algorithm"] = "RSA_OAEP"; }, mismatch},
    };
    for (const auto& c : cases) {
        // The route check keeps an edit written for one answer's shape away from the other. The
        // hook holds c by reference, so it may run only while this case is current.
        hub_.edit_answers([&](std::string_view route, Value& answer) {
            if (route == c.route) {
                c.edit(answer);
            }
        });
        std::optional<DesktopCoreError> error;
        if (c.route == "subjects") {
            auto listed = subjects();
            if (!listed) {
                error = listed.error();
            }
        } else if (auto registered = register_key(); !registered) {
            error = registered.error();
        }
        if (c.expected.empty()) {
            // The message after << is evaluated only when the expectation fails, and error holds a
            // value then, so the dereference is valid.
            EXPECT_FALSE(error) << c.name << ": " << error->to_string();
        } else {
            ASSERT_TRUE(error) << c.name;
            EXPECT_TRUE(error->to_string().starts_with(c.expected))
                << c.name << ": " << error->to_string();
        }
    }
}

TEST_F(RuntimePrivateObject, ARefusalOrAnOversizedReplyFails) {
    hub_.refuse_registration(0, 409);
    auto refused = register_key();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::ActorHubRejected);
    EXPECT_EQ(refused.error().status(), 409);

    // The padding alone is as long as the limit, so with the surrounding JSON the reply exceeds
    // it. An extra member would normally count as a contract error; requiring another kind shows
    // that the size stopped the call first.
    hub_.edit_answers([](std::string_view, Value& answer) {
        answer["padding"] = std::string(generous_reply_limit, 'x');
    });
    auto oversized = subjects();
    ASSERT_FALSE(oversized);
    EXPECT_NE(oversized.error().kind(), Kind::InvalidActorHubContract);
}

TEST_F(RuntimePrivateObject, BadInputsAreRefusedBeforeAnythingIsSent) {
    // 255 bytes encode to 340 well-formed base64 characters, so this key is refused for its
    // content and not for its encoding.
    const std::string short_key = encoding::base64_encode(std::vector<std::uint8_t>(255, 1));
    std::string wrapped = public_key_;
    wrapped.insert(76, "\n");
    // Must be read before the array below, whose initializers already make the calls.
    const auto before = hub_requests();
    // Each entry spoils one argument: a space in the subject, a short key, a wrapped key, a
    // reference starting "krr_", a space in the reference, and another family. The last calls the
    // function directly because register_key() fixes the family.
    const std::expected<RuntimePrivateObjectRecipient, DesktopCoreError> refused[] = {
        register_key("a b"),
        register_key("persona-ana", short_key),
        register_key("persona-ana", wrapped),
        register_key("persona-ana", {}, "krr_0123456789abcdef01234567"),
        register_key("persona-ana", {}, "ckr_a b"),
        register_runtime_private_object_recipient(instance_->client(), "persona-ana", "pa", "local",
                                                  key_ref_, public_key_),
    };
    for (const auto& r : refused) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::InvalidBrokerActivation) << r.error().to_string();
    }
    auto lane = runtime_private_object_subjects(instance_->client(), "palavorin", "l/x");
    ASSERT_FALSE(lane);
    EXPECT_EQ(lane.error().kind(), Kind::InvalidBrokerActivation);
    // An unchanged count covers all six registrations and the lookup, proving that the refusals
    // came from the client and not from the hub.
    EXPECT_EQ(hub_requests(), before);
}

} // namespace
} // namespace corvanthel
