/*
 * Checks how completion evidence for an authority transition is judged, retained and read back,
 * using a keychain whose reads and writes can be made to fail. The fixture first retains the route
 * taken from the old session, because evidence is accepted only against a stored route that names
 * the replacement session. The tests then build matching evidence, alter it or the stored text,
 * and compare results and literal error texts, so rewording an error in the implementation breaks
 * them. Failures are told apart from absence: a read that finds no matching route succeeds with an
 * empty optional.
 */
#include "commands/authority_transition/authority_transition_evidence.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "authority_transition_scene.hpp"
#include "faulty_keychain.hpp"

namespace corvanthel::app {
namespace {

namespace at = authority_transition;

class CompletionEvidenceTest : public ::testing::Test {
  protected:
    std::shared_ptr<corvanthel::testing::FaultyKeychain> keychain_ =
        std::make_shared<corvanthel::testing::FaultyKeychain>();
    // The old session and the expectation are declared ahead of session_ because its initializer
    // reads both, and members are initialized in declaration order.
    DesktopLinkedSession old_session_ = transition_old_session();
    at::AuthorityTransitionExpectation expected_ = transition_expectation();
    // vidudovu's expiry text, offset and fraction kept as received.
    DesktopLinkedSession session_ =
        transition_replacement(old_session_, expected_, "2026-06-02T02:00:00.5+02:00");
    // Spelled out so a test can plant text exactly where the reader looks. If the implementation's
    // account name changed, the planted text would never be read.
    const std::string account_ =
        "authority-transition-completion-evidence-v1:" + std::string(test::instance_id);

    // A fatal failure here keeps the test body from running, so route() can count on a stored
    // binding.
    void SetUp() override {
        ASSERT_TRUE(retain_authority_transition_route(expected_, old_session_, keychain_));
    }

    AuthorityTransitionCompletionEvidence evidence() const {
        return transition_evidence(expected_, session_);
    }
    // Loads the binding instead of rebuilding it, so evidence is judged against what the keychain
    // really holds.
    AuthorityTransitionRouteBinding route() const {
        return load_authority_transition_route(session_.app_instance_id, keychain_)->value();
    }
};

TEST_F(CompletionEvidenceTest, ValidityRules) {
    using Change = std::function<void(AuthorityTransitionCompletionEvidence&)>;
    // Each change is applied to a fresh copy of accepted evidence, so valid tells whether that one
    // difference is tolerated.
    struct Case {
        std::string_view name;
        Change change;
        bool valid;
    };
    // Several rows sit on either side of a limit. A transition id passes at 128 bytes and fails at
    // 129. A digest is "sha256:" plus 64 characters, 71 bytes, so 70 and 72 both fail. The request
    // digest of all 'f' is well formed but is not the route's. The session expiry of
    // 02:00:00.5+02:00 falls at midnight UTC plus a fraction, so 23:59:59Z the day before is early
    // enough, while applying at the expiry itself is refused.
    const Case cases[] = {
        {"as installed", [](auto&) {}, true},
        {"contract", [](auto& e) { e.contract += "x"; }, false},
        {"transition id of 128 bytes", [](auto& e) { e.transition_id.assign(128, 't'); }, true},
        {"transition id of 129 bytes", [](auto& e) { e.transition_id.assign(129, 't'); }, false},
        {"transition id with a slash", [](auto& e) { e.transition_id = "a/b"; }, false},
        {"transition id with a space", [](auto& e) { e.transition_id = "a b"; }, false},
        {"request digest of another",
         [](auto& e) { e.request_digest = "sha256:" + std::string(64, 'f'); }, false},
        {"configuration digest upper",
         [](auto& e) { e.configuration_digest = "sha256:" + std::string(64, 'D'); }, false},
        {"evidence digest of 70 bytes", [](auto& e) { e.evidence_digest.pop_back(); }, false},
        {"evidence digest of 72 bytes", [](auto& e) { e.evidence_digest += "a"; }, false},
        {"term 0", [](auto& e) { e.promotion_term = 0; }, false},
        {"position 0", [](auto& e) { e.committed_log_position = 0; }, false},
        {"runtime", [](auto& e) { e.new_actor_runtime_id = "runtime-x"; }, false},
        {"principal", [](auto& e) { e.source_principal_id = "other"; }, false},
        {"registration", [](auto& e) { e.new_actor_registration_id = "reg-x"; }, false},
        {"base url", [](auto& e) { e.new_actor_base_url = "https://o.example"; }, false},
        {"application", [](auto& e) { e.application_id = "com.other"; }, false},
        {"instance", [](auto& e) { e.app_instance_id = "instance-x"; }, false},
        {"applied at expiry", [](auto& e) { e.applied_at = e.session_expires_at; }, false},
        {"applied a second before", [](auto& e) { e.applied_at = "2026-06-01T23:59:59Z"; }, true},
        {"expiry a second off", [](auto& e) { e.session_expires_at = "2026-06-02T00:00:01Z"; },
         false},
        {"expiry unreadable", [](auto& e) { e.session_expires_at = "tomorrow"; }, false},
        {"attestation", [](auto& e) { e.routing_attestation = "{}"; }, false},
    };
    for (const Case& c : cases) {
        auto e = evidence();
        c.change(e);
        EXPECT_EQ(completion_evidence_valid(e, route(), session_), c.valid) << c.name;
    }
    // The old session is not the replacement the route names.
    EXPECT_FALSE(completion_evidence_valid(evidence(), route(), old_session_));
}

TEST_F(CompletionEvidenceTest, RetainedOnceAndReadBackForTheReplacement) {
    EXPECT_EQ(authority_transition_completion_evidence_for(session_, keychain_).value(),
              std::nullopt);
    // SetUp has already written the route, so writes are counted from here and not from zero.
    const int writes = keychain_->writes;
    // The second call finds identical evidence and succeeds without writing, which makes a
    // repeated retention harmless.
    ASSERT_TRUE(retain_authority_transition_evidence(evidence(), session_, keychain_));
    ASSERT_TRUE(retain_authority_transition_evidence(evidence(), session_, keychain_));
    EXPECT_EQ(keychain_->writes, writes + 1);
    EXPECT_EQ(authority_transition_completion_evidence_for(session_, keychain_).value(),
              evidence());
    // The altered position still passes validation, so the refusal comes from the conflict with
    // the stored record and not from the validity check.
    auto other = evidence();
    other.committed_log_position = 43;
    EXPECT_EQ(retain_authority_transition_evidence(other, session_, keychain_).error(),
              "Different authority transition evidence is already retained.");
    // Read for a session the route does not name: absent.
    EXPECT_EQ(authority_transition_completion_evidence_for(old_session_, keychain_).value(),
              std::nullopt);
    // Reading with the old session reports absence, but retaining with it is an error: a route is
    // found, yet the evidence does not hold for that session.
    EXPECT_EQ(retain_authority_transition_evidence(evidence(), old_session_, keychain_).error(),
              "Authority transition completion evidence is invalid.");
}

TEST_F(CompletionEvidenceTest, RetentionFailures) {
    // Routes are stored per app instance, so changing just this id makes the lookup miss.
    auto no_route = session_;
    no_route.app_instance_id = "desktop-instance-0002";
    EXPECT_EQ(retain_authority_transition_evidence(evidence(), no_route, keychain_).error(),
              "The completed authority transition route is unavailable.");
    EXPECT_EQ(authority_transition_completion_evidence_for(no_route, keychain_).value(),
              std::nullopt);
    auto bad_scope = session_;
    // One byte past the accepted scope length of 256.
    bad_scope.app_instance_id = std::string(257, 'a');
    EXPECT_EQ(retain_authority_transition_evidence(evidence(), bad_scope, keychain_).error(),
              "The authority transition application scope is invalid.");
    // The loss only shows if the text is read back after writing, hence an error about
    // verification.
    keychain_->lose_writes = true;
    EXPECT_EQ(retain_authority_transition_evidence(evidence(), session_, keychain_).error(),
              "Authority transition evidence could not be verified.");
    // Clear the first fault so that the next error has a single cause. The message speaks of
    // routing because the route is read before the evidence.
    keychain_->lose_writes = false;
    keychain_->fail_reads = true;
    EXPECT_EQ(authority_transition_completion_evidence_for(session_, keychain_).error(),
              "Protected authority transition routing is unavailable.");
}

TEST_F(CompletionEvidenceTest, StoredTextsThatAreNotTheRecordAreInvalid) {
    const std::string text = json::write_compact(at::evidence_record().write(evidence())).value();
    // Drops the outer braces so members can be spliced in at either end: {"a":1} becomes "a":1.
    const std::string body = text.substr(1, text.size() - 2);
    // If the searched text is missing, find returns npos and replace throws, so a change in the
    // written form cannot leave a case silently unedited.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // The repeated "contract" comes first, so a parser that keeps the last duplicate would see the
    // right value; duplicates themselves have to be refused. The trailing "x" does the same for a
    // reader that stops at the closing brace.
    const std::string cases[] = {
        "{" + body + R"(,"extra":1})",
        R"({"contract":"x",)" + body + "}",
        replaced(R"("promotionTerm":3)", R"("promotionTerm":-3)"),
        replaced(R"("promotionTerm":3)", R"("promotionTerm":3.5)"),
        replaced(R"("promotionTerm":3,)", ""),
        text + "x",
    };
    for (const std::string& stored : cases) {
        ASSERT_TRUE(keychain_->put(account_, stored));
        EXPECT_EQ(authority_transition_completion_evidence_for(session_, keychain_).error(),
                  "Authority transition completion evidence is invalid.")
            << stored;
    }
}

} // namespace
} // namespace corvanthel::app
