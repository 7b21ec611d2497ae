/*
 * Runs a gateway enrollment against an in-memory credential store and checks the sessions it
 * builds, what it stores and what it refuses. The fixture makes one enrollment per test, and its
 * sample exchange and assertion are accepted as they stand, so a case can spoil one field and
 * blame the result on that. The install and credential id tests also go to the store directly, to
 * check or replace the stored text itself. Nearly every call is given its instant, which keeps
 * results independent of the clock.
 */
#include "corvanthel/gateway_enrollment/enrollment.hpp"

#include "corvanthel/linked_session/session_credential.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "linked_session_fixture.hpp"
#include "scratch_environment.hpp"

namespace corvanthel {
namespace {

using json::Value;
using Kind = DesktopCoreError::Kind;

// Members are destroyed in reverse order, so the enrollment goes before the store it was made
// with, and the environment guard before the directory that HOME points to.
class EnrollmentSessions : public ::testing::Test {
  protected:
    EnrollmentSessions() {
        // HOME has to point at the scratch directory before the enrollment is created, which is
        // why creation waits for the constructor body.
        env_.set("HOME", home_.path());
        auto built = DesktopLantroveGatewayEnrollment::load_or_create_in(store_, test::app_id,
                                                                         test::instance_id);
        // GoogleTest's ASSERT macros return from the function and so cannot be used in a
        // constructor; a failed load is recorded here and the next line still runs.
        EXPECT_TRUE(built);
        enrollment_.emplace(std::move(*built));
    }

    // Returns a new value on each call, so a case may edit its copy without touching the next one.
    static Value exchange() {
        return {{"runtimeFamilies", {"home"}},          {"principalId", "principal-1"},
                {"accountSpaceId", "as_space"},         {"accountSpaceRevision", 3},
                {"actorRegistrationId", "actor-reg-1"}, {"deviceId", "device-1"},
                {"expiresAt", "2100-01-01T00:00:00Z"}};
    }
    // The application id must be the one the enrollment was loaded with; the table below shows
    // that another id, or none, is refused.
    static Value assertion() {
        return {{"actorRef", "actor:https://hub.example"},
                {"targetApplicationIdentity",
                 {{"platform", "macos"},
                  {"applicationId", std::string(test::app_id)},
                  {"signerIdentity", "signer-1"}}}};
    }

    testing::TempDir home_;
    testing::EnvGuard env_;
    CredentialStore store_ = CredentialStore::in_memory();
    // Optional because loading can fail and the enrollment is only put in place once HOME is set.
    std::optional<DesktopLantroveGatewayEnrollment> enrollment_;
};

TEST_F(EnrollmentSessions, SessionFromExchangeTakesEachFieldFromItsSource) {
    // The extra 250 ms show that linked_at keeps milliseconds: the expected text ends in
    // 00:00:00.250+00:00.
    const auto now = test::test_now() + std::chrono::milliseconds(250);
    auto session = enrollment_->linked_session_from_exchange(exchange(), assertion(),
                                                             alignment_bootstrap_kind, now);
    ASSERT_TRUE(session) << session.error().to_string();
    // The "actor:" prefix of actorRef is cut off, leaving the plain URL.
    EXPECT_EQ(session->actor_base_url, "https://hub.example");
    EXPECT_EQ(session->account_space_revision, 3u);
    EXPECT_EQ(session->device_id, "device-1");
    // Neither input carries the instance id; it comes from the enrollment itself.
    EXPECT_EQ(session->app_instance_id, test::instance_id);
    EXPECT_EQ(session->assurance_class, "lantrove_aligned");
    EXPECT_EQ(session->auth_provider, alignment_bootstrap_kind);
    EXPECT_EQ(session->linked_at, "2026-06-01T00:00:00.250+00:00");
    EXPECT_EQ(session->contract, linked_session_contract);

    // Same inputs and instant as before, so the changed assurance class can only come from the
    // bootstrap kind.
    auto device = enrollment_->linked_session_from_exchange(exchange(), assertion(),
                                                            device_account_bootstrap_kind, now);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->assurance_class, "device_account_linked");
}

TEST_F(EnrollmentSessions, SessionFromExchangeEdges) {
    using Edit = std::function<void(Value & exchange, Value & assertion)>;
    // The revision rows surround the lower bound: 0 and -1 are refused and 1 is accepted, while
    // 1.5 and the text "1" are refused instead of converted. The kind defaults to the alignment
    // one; only the last row overrides it, with an assurance class name that is not a valid kind.
    const struct {
        const char* name;
        Edit edit;
        bool accepted;
        std::string_view kind = alignment_bootstrap_kind;
    } cases[] = {
        {"revision 0", [](Value& e, Value&) { e["accountSpaceRevision"] = 0; }, false},
        {"revision -1", [](Value& e, Value&) { e["accountSpaceRevision"] = -1; }, false},
        {"revision 1.5", [](Value& e, Value&) { e["accountSpaceRevision"] = 1.5; }, false},
        {"revision text", [](Value& e, Value&) { e["accountSpaceRevision"] = "1"; }, false},
        {"revision 1", [](Value& e, Value&) { e["accountSpaceRevision"] = 1; }, true},
        {"no families", [](Value& e, Value&) { e["runtimeFamilies"] = Value::array(); }, false},
        {"numeric family", [](Value& e, Value&) { e["runtimeFamilies"] = {1}; }, false},
        {"family breaking the grammar", [](Value& e, Value&) { e["runtimeFamilies"] = {"a"}; },
         false},
        {"no identity", [](Value&, Value& a) { a.erase("targetApplicationIdentity"); }, false},
        {"other application",
         [](Value&, Value& a) {
             a["targetApplicationIdentity"]["applicationId"] = "com.other.app";
         },
         false},
        {"no application id",
         [](Value&, Value& a) { a["targetApplicationIdentity"].erase("applicationId"); }, false},
        {"principal with a line feed", [](Value& e, Value&) { e["principalId"] = "a\nbc"; }, false},
        {"bad account space", [](Value& e, Value&) { e["accountSpaceId"] = "as_"; }, false},
        {"no expiry", [](Value& e, Value&) { e.erase("expiresAt"); }, false},
        {"no device id", [](Value& e, Value&) { e.erase("deviceId"); }, true},
        {"actor ref without prefix", [](Value&, Value& a) { a["actorRef"] = "https://h.example"; },
         true},
        {"assurance class as kind", [](Value&, Value&) {}, false, "device_account_linked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value e = exchange();
        Value a = assertion();
        c.edit(e, a);
        auto session = enrollment_->linked_session_from_exchange(e, a, c.kind, test::test_now());
        // A mismatch ends the whole test, so rows after the first failing one are not run.
        ASSERT_EQ(session.has_value(), c.accepted);
        if (!session) {
            EXPECT_EQ(session.error().kind(), Kind::InvalidStoredSession);
        }
    }
    // The table only shows that these two edits are accepted. Here the values are checked: a
    // missing deviceId falls back to the instance id, and an actorRef without the prefix is used
    // whole.
    Value e = exchange();
    e.erase("deviceId");
    Value a = assertion();
    a["actorRef"] = "https://h.example";
    auto session = enrollment_->linked_session_from_exchange(e, a, alignment_bootstrap_kind);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->device_id, test::instance_id);
    EXPECT_EQ(session->actor_base_url, "https://h.example");
}

TEST_F(EnrollmentSessions, InstallReplacesTheStoredSession) {
    auto session = test::valid_session();
    // The first install carries an attestation, so that the second, without one, can show that
    // nothing of the old entry is merged into the new.
    ASSERT_TRUE(enrollment_->install_linked_session_with_routing(
        test::test_token(), test::attestation_for(test::test_token()), session, test::test_now()));
    // Revision 9 marks the second session, so the comparison after decoding tells which install is
    // stored.
    session.account_space_revision = 9;
    ASSERT_TRUE(enrollment_->install_linked_session_with_routing(test::test_token(), std::nullopt,
                                                                 session, test::test_now()));
    auto stored = store_.get(test::app_id, linked_session_account(test::instance_id));
    ASSERT_TRUE(stored);
    auto decoded = DesktopInstalledSessionCredential::decode(stored->view());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->session(), session);
    EXPECT_FALSE(decoded->routing_attestation());

    // Session and token are those accepted a moment ago; only the instant has moved, to 2101, so
    // the refusal depends on the time passed in.
    auto expired = enrollment_->install_linked_session_with_routing(
        test::test_token(), std::nullopt, session, rfc3339::parse("2101-01-01T00:00:00Z")->instant);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().kind(), Kind::ActorAccountRequired);
}

TEST_F(EnrollmentSessions, CredentialIdFollowsTheIdentifierRuleBothWays) {
    // With nothing remembered yet, reading is an error and does not yield an empty id.
    auto missing = enrollment_->source_absent_credential_id();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::InvalidStoredSession);
    // Three characters pass and two do not, 129 are too many, and a leading hyphen is refused
    // although the length is fine.
    const struct {
        std::string id;
        bool accepted;
    } cases[] = {{"a:b", true}, {"ab", false}, {std::string(129, 'a'), false}, {"-abc", false}};
    // Built by hand so that the test can write to the very entry the enrollment reads.
    const std::string account =
        std::string(source_absent_credential_id_prefix) + std::string(test::instance_id);
    // Each id is written straight to the store after the attempt to remember it. Without that, a
    // refused id such as "ab" would not reach the reader, which could still find "a:b" from the
    // row before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto remembered = enrollment_->remember_source_absent_credential_id(c.id);
        EXPECT_EQ(remembered.has_value(), c.accepted);
        // A stored text breaking the rule is refused on reading as well.
        ASSERT_TRUE(store_.set_validated(test::app_id, account, crypto::SecureBuffer(c.id)));
        auto read = enrollment_->source_absent_credential_id();
        ASSERT_EQ(read.has_value(), c.accepted);
        if (read) {
            EXPECT_EQ(*read, c.id);
        } else {
            EXPECT_EQ(read.error().kind(), Kind::InvalidStoredSession);
        }
    }
}

} // namespace
} // namespace corvanthel
