/*
 * Tests how a linked session is read, written, compared, bound to an application and expired. Most
 * tests take valid_session(), change one thing and check the outcome, so a failure points at a
 * single rule. The fixture's application id, instance id, verified identity and fixed time agree
 * with that session, which is why the unchanged session binds. Binding failures are expected as
 * InvalidStoredSession and a passed expiry as ActorAccountRequired, and the order between the two
 * is tested as well.
 */
#include "corvanthel/linked_session/linked_session.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "linked_session_fixture.hpp"
#include "record_cases.hpp"

namespace corvanthel {
namespace {

using json::Value;
using Kind = DesktopCoreError::Kind;
using test::valid_session;
using test::verified_identity;

// The JSON names in the order they are written. A new member has to be added here, in the count of
// 16 below and in the literal text of the round-trip test.
const std::vector<std::string> member_order = {"contract",
                                               "principalId",
                                               "accountSpaceId",
                                               "accountSpaceRevision",
                                               "actorRegistrationId",
                                               "actorBaseUrl",
                                               "deviceId",
                                               "appInstanceId",
                                               "applicationId",
                                               "platform",
                                               "signerIdentity",
                                               "runtimeFamilies",
                                               "authProvider",
                                               "assuranceClass",
                                               "linkedAt",
                                               "expiresAt"};

TEST(LinkedSessionRecord, ShapeObjectFormOnly) {
    auto cases = test::shape_cases(
        test::RecordShape("DesktopLinkedSession", test::valid_session_json(), member_order, 16));
    // Cases are picked by name, so renaming one in the shared helper until it no longer contains
    // "array" would leave its expected error text in place.
    for (auto& c : cases) {
        if (c.name.find("array") != std::string::npos) {
            c.error = "";
        }
    }
    test::expect_read_cases(read_linked_session, cases);
}

// The unmodified text is read first, so the later refusals can be put down to the change made and
// not to the base record.
TEST(LinkedSessionRecord, RefusesRepeatedNegativeAndOversizedMembers) {
    std::string text = *valid_session().body();
    EXPECT_TRUE(read_linked_session_text(text));
    std::string repeated = text;
    // Position 1 is just after the opening brace. The text stays well-formed JSON, but deviceId
    // now occurs twice, first as "x" and later with its real value.
    repeated.insert(1, R"("deviceId":"x",)");
    EXPECT_FALSE(read_linked_session_text(repeated));
    EXPECT_FALSE(
        read_linked_session(test::with(test::valid_session_json(), "accountSpaceRevision", -1)));
    // The revision has to be a whole number; 1.5 is refused, not rounded to 1 or 2.
    EXPECT_FALSE(
        read_linked_session(test::with(test::valid_session_json(), "accountSpaceRevision", 1.5)));
    // One element of the wrong type spoils the whole list, even though "evm" alone would be fine.
    EXPECT_FALSE(read_linked_session(
        test::with(test::valid_session_json(), "runtimeFamilies", Value::array({"evm", 1}))));
    // This is the largest 64-bit unsigned value. A reader that went through double would round it
    // to 18446744073709551616, so the exact comparison shows that the integer is kept.
    auto max = read_linked_session(test::with(test::valid_session_json(), "accountSpaceRevision",
                                              std::uint64_t{18446744073709551615ULL}));
    ASSERT_TRUE(max);
    EXPECT_EQ(max->account_space_revision, 18446744073709551615ULL);
}

// Compares the whole text, so member order, the absence of white space and the unquoted revision 7
// are all fixed by this test.
TEST(LinkedSessionRecord, WritesCompactInRecordOrderAndRoundTrips) {
    auto body = valid_session().body();
    ASSERT_TRUE(body);
    EXPECT_EQ(
        *body,
        R"({"contract":"corvanthel.desktop.linked-actor-session.v2","principalId":"principal-1",)"
        R"("accountSpaceId":"as_space1","accountSpaceRevision":7,"actorRegistrationId":"actor-reg-1",)"
        R"("actorBaseUrl":"https://actor.example/hub","deviceId":"device-1",)"
        R"("appInstanceId":"desktop-instance-0001","applicationId":"com.tessiverde.desktop.corvanthel",)"
        R"("platform":"macos","signerIdentity":"team.signer","runtimeFamilies":["evm","svm"],)"
        R"("authProvider":"device_native","assuranceClass":"device_key_unattested_desktop",)"
        R"("linkedAt":"2026-01-01T00:00:00Z","expiresAt":"2100-01-01T00:00:00Z"})");
    auto back = read_linked_session_text(*body);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, valid_session());
}

// b is reset to a before each further change, so each inequality comes from one member alone.
TEST(LinkedSessionRecord, EqualityIsFieldByFieldAndOrderedFamilies) {
    DesktopLinkedSession a = valid_session();
    DesktopLinkedSession b = a;
    EXPECT_EQ(a, b);
    // The same two names in another order make the sessions unequal; the families are compared as
    // a sequence, not as a set.
    b.runtime_families = {"svm", "evm"};
    EXPECT_NE(a, b);
    b = a;
    // A trailing space is enough to differ, because the timestamp is compared as text and not as a
    // point in time.
    b.linked_at += " ";
    EXPECT_NE(a, b);
    b = a;
    b.account_space_revision = 8;
    EXPECT_NE(a, b);
}

// One row of the binding table: change edits a fresh valid session, and passes tells whether that
// session should still bind.
struct BindingCase {
    const char* name;
    std::function<void(DesktopLinkedSession&)> change;
    bool passes;
};

// The rows that pass with odd values mark the limits of the binding check: a past expiry, an
// unreadable linked_at and an empty device id do not stop it. Expiry against the clock is tested
// separately below.
TEST(LinkedSessionBinding, Table) {
    // Captures the member pointer and the value by copy, because the returned function runs later,
    // in the loop.
    auto set = [](std::string DesktopLinkedSession::* member, std::string value) {
        return [member, value](DesktopLinkedSession& s) { s.*member = value; };
    };
    using S = DesktopLinkedSession;
    // One digit and 127 letters give 128 characters, the longest principal id accepted; the row
    // that appends "a" reaches 129 and is refused.
    const std::string id128 = "9" + std::string(127, 'a');
    const BindingCase cases[] = {
        {"valid", [](S&) {}, true},
        {"wrong contract", set(&S::contract, "corvanthel.desktop.linked-actor-session.v1"), false},
        {"other application", set(&S::application_id, "com.tessiverde.desktop.palavorin"), false},
        {"other app instance", set(&S::app_instance_id, "desktop-instance-0002"), false},
        {"other platform", set(&S::platform, "linux"), false},
        {"other signer", set(&S::signer_identity, "team.other"), false},
        {"signer differs in case", set(&S::signer_identity, "Team.signer"), false},
        {"native with linked", [](S& s) { s.assurance_class = "device_account_linked"; }, false},
        {"native with readmitted",
         [](S& s) { s.assurance_class = "device_key_current_writer_readmitted"; }, true},
        {"browser with unattested",
         [](S& s) {
             // Provider and assurance class are judged as a pair. The unattested class goes with
             // this provider as well as with the fixture's device_native.
             s.auth_provider = "desktop_browser_authorization";
             s.assurance_class = "device_key_unattested_desktop";
         },
         true},
        {"browser with readmitted",
         [](S& s) {
             // The readmitted class passes with device_native two rows up but not with the browser
             // provider.
             s.auth_provider = "desktop_browser_authorization";
             s.assurance_class = "device_key_current_writer_readmitted";
         },
         false},
        {"account bootstrap",
         [](S& s) {
             // The linked class, refused above with device_native, is accepted with this provider.
             s.auth_provider = "device_account_bootstrap";
             s.assurance_class = "device_account_linked";
         },
         true},
        {"runtime signin",
         [](S& s) {
             s.auth_provider = "lantrove_runtime_signin";
             s.assurance_class = "lantrove_approved";
         },
         true},
        {"alignment bootstrap",
         [](S& s) {
             s.auth_provider = "lantrove_alignment_bootstrap";
             s.assurance_class = "lantrove_aligned";
         },
         true},
        {"unknown provider", set(&S::auth_provider, "password"), false},
        {"principal too short", set(&S::principal_id, "ab"), false},
        {"principal of 128", set(&S::principal_id, id128), true},
        {"principal of 129", set(&S::principal_id, id128 + "a"), false},
        {"principal starts with dash", set(&S::principal_id, "-abc"), false},
        {"account space without prefix", set(&S::account_space_id, "space1"), false},
        {"account space prefix only", set(&S::account_space_id, "as_"), false},
        {"account space with dot", set(&S::account_space_id, "as_a.b"), false},
        {"revision zero", [](S& s) { s.account_space_revision = 0; }, false},
        {"registration with space", set(&S::actor_registration_id, "reg 1"), false},
        {"no runtime families", [](S& s) { s.runtime_families.clear(); }, false},
        {"bad runtime family", [](S& s) { s.runtime_families.push_back("e"); }, false},
        {"expiry not a timestamp", set(&S::expires_at, "tomorrow"), false},
        {"expiry without offset", set(&S::expires_at, "2100-01-01T00:00:00"), false},
        {"expiry in the past still binds", set(&S::expires_at, "2000-01-01T00:00:00Z"), true},
        {"linked at not a timestamp", set(&S::linked_at, "whenever"), true},
        {"empty device id", set(&S::device_id, ""), true},
        {"http localhost any port and path", set(&S::actor_base_url, "http://localhost:8080/a/b"),
         true},
        {"http loopback address", set(&S::actor_base_url, "http://127.0.0.1:9/"), true},
        {"http upper-case localhost", set(&S::actor_base_url, "http://LOCALHOST/"), true},
        {"http other loopback", set(&S::actor_base_url, "http://127.0.0.2/"), false},
        {"http other host", set(&S::actor_base_url, "http://actor.example/"), false},
        {"https with user", set(&S::actor_base_url, "https://u@actor.example/"), false},
        {"https with password", set(&S::actor_base_url, "https://:p@actor.example/"), false},
        {"https with empty query", set(&S::actor_base_url, "https://actor.example/?"), false},
        {"https with empty fragment", set(&S::actor_base_url, "https://actor.example/#"), false},
        {"other scheme", set(&S::actor_base_url, "wss://actor.example/"), false},
        {"relative url", set(&S::actor_base_url, "/hub"), false},
    };
    for (const BindingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each row keeps one row's change out of the next.
        DesktopLinkedSession session = valid_session();
        c.change(session);
        // The ids come from the fixture and not from the edited session, so a changed application
        // or instance id shows up as a mismatch.
        auto result =
            session.validate_binding_for(test::app_id, test::instance_id, verified_identity());
        if (c.passes) {
            EXPECT_TRUE(result);
        } else {
            // Has to stop here on an unexpected success, since error() may only be read when there
            // is no value.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), Kind::InvalidStoredSession);
        }
    }
}

// The session and the requested ids stay correct here, so the refusal can only come from the
// verified identity.
TEST(LinkedSessionBinding, VerifiedIdentityMustBeThisApplication) {
    VerifiedApplicationIdentity other = verified_identity();
    other.application_id = "com.tessiverde.desktop.palavorin";
    EXPECT_FALSE(valid_session().validate_binding_for(test::app_id, test::instance_id, other));
    other = verified_identity();
    other.platform = "windows";
    EXPECT_FALSE(valid_session().validate_binding_for(test::app_id, test::instance_id, other));
}

// The moment of expiry already counts as expired: with expiry equal to now the session is refused.
TEST(LinkedSessionExpiry, StrictlyLaterThanNow) {
    DesktopLinkedSession session = valid_session();
    session.expires_at = "2026-06-01T00:00:00Z";
    const auto now = test::test_now();
    auto equal = session.validate_for(test::app_id, test::instance_id, verified_identity(), now);
    ASSERT_FALSE(equal);
    EXPECT_EQ(equal.error().kind(), Kind::ActorAccountRequired);
    // One nanosecond past now is enough to pass, so fractions of a second must not be cut off when
    // the timestamp is read.
    session.expires_at = "2026-06-01T00:00:00.000000001Z";
    EXPECT_TRUE(session.validate_for(test::app_id, test::instance_id, verified_identity(), now));
    // 02:00 at offset +02:00 is 00:00 UTC, the same instant as now, and so expired. A comparison
    // of the texts would wrongly find it later.
    session.expires_at = "2026-06-01T02:00:00+02:00";
    auto offset = session.validate_for(test::app_id, test::instance_id, verified_identity(), now);
    ASSERT_FALSE(offset);
    EXPECT_EQ(offset.error().kind(), Kind::ActorAccountRequired);
}

// The session is both expired and signed by another team. The binding error has to win, because
// linking again is the answer to expiry and not to a foreign session.
TEST(LinkedSessionExpiry, BindingFailureWinsOverExpiry) {
    DesktopLinkedSession session = valid_session();
    session.expires_at = "2000-01-01T00:00:00Z";
    session.signer_identity = "team.other";
    auto result = session.validate_for(test::app_id, test::instance_id, verified_identity());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::InvalidStoredSession);
    // An expiry that cannot be parsed is a damaged session, not an expired one, and gets the other
    // error kind.
    session.expires_at = "soon";
    EXPECT_EQ(session.check_expiry().error().kind(), Kind::InvalidStoredSession);
}

// validate_identity_binding receives no application or instance id, so a session with another
// instance id passes it, while validate_for, which is told the expected instance, refuses the same
// session.
TEST(LinkedSessionExpiry, IdentityBindingComparesTheSessionWithItself) {
    DesktopLinkedSession other_instance = valid_session();
    other_instance.app_instance_id = "desktop-instance-0002";
    EXPECT_TRUE(other_instance.validate_identity_binding(verified_identity(), test::test_now()));
    EXPECT_FALSE(other_instance.validate_for(test::app_id, test::instance_id, verified_identity(),
                                             test::test_now()));
    // The signer is still compared with the verified identity, so this check is not empty.
    VerifiedApplicationIdentity other_signer = verified_identity();
    other_signer.signer_identity = "team.other";
    EXPECT_FALSE(other_instance.validate_identity_binding(other_signer, test::test_now()));
}

// The expected value is filled by position and most members are strings, so two swapped ids would
// compile and only this comparison would notice.
TEST(LinkedSession, ActorContextCarriesIdsInOrder) {
    EXPECT_EQ(valid_session().actor_context(),
              (ActorAppContext{"principal-1", "as_space1", "actor-reg-1", "desktop-instance-0001",
                               "macos", "com.tessiverde.desktop.corvanthel", "team.signer", 7}));
}

} // namespace
} // namespace corvanthel
