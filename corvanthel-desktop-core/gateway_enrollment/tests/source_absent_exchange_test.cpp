/*
 * Runs the enrollment object through recovery against a local fake auth host: fetch a signed
 * target, retain it, load it back, submit an admission. The fixture first links a fresh
 * installation, then seeds the authority with the ids that linking produced, so an unedited
 * expectation matches on both sides. Retaining writes to the in-memory credential store, and
 * loading and submitting read from there, so a submission needs a target retained earlier. Tests
 * then bend one input at a time, edit the authority's answers, or put a raw reply on its path, and
 * tell the refusals apart by error kind or text.
 */
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/gateway_enrollment/device_native.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/gateway_enrollment/source_absent_admission.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "auth_source_absent.hpp"
#include "linked_session_fixture.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"

namespace corvanthel {
namespace {

using json::Value;
using std::chrono::seconds;
using testing::ShapedReply;
using Kind = DesktopCoreError::Kind;

// One text covers several refusals below: an expectation or target for other ids, no retained
// target, and a malformed stored credential id. Comparing the whole text separates these from
// contract errors.
constexpr std::string_view stored_session_text =
    "the stored desktop actor session is invalid, expired, or belongs to another installation";

// A fresh installation linked by the device-native road (which remembers its
// device credential id), facing a recovery authority on the fake auth host
// that knows that credential.
class SourceAbsentRoad : public ::testing::Test {
  protected:
    // HOME points at the temporary directory before the enrollment exists, so anything resolved
    // from it lands there. The store starts empty, so load_or_create_in has nothing to load and
    // creates an installation. A failed ASSERT here makes gtest skip the test body, which is why
    // tests can dereference enrollment_ and authority_ unchecked.
    void SetUp() override {
        env_.set("HOME", home_.path());
        auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
            store_, test::app_id, test::instance_id, services_.trust());
        ASSERT_TRUE(enrollment);
        enrollment_.emplace(std::move(*enrollment));
        auto linked = bootstrap_device_native_session(
            *enrollment_,
            {services_.auth_url(),
             services_.hub_url(),
             VerifiedApplicationIdentity{std::string(host_platform_word), std::string(test::app_id),
                                         "signer-identity-1"},
             {"home"}});
        ASSERT_TRUE(linked) << linked.error().to_string();
        session_ = *linked;
        // Linking has already stored this id. The authority has to be given the same one, together
        // with the session's principal and device, or it would not recognise the requests made
        // later.
        auto credential = enrollment_->source_absent_credential_id();
        ASSERT_TRUE(credential);
        testing::RecoveryAuthorityFacts facts;
        facts.principal_id = session_.principal_id;
        facts.credential_id = *credential;
        facts.device_id = session_.device_id;
        authority_ = std::make_unique<testing::AuthSourceAbsentRecovery>(services_, facts);
    }

    // Joins three sources: the authority's facts for the issuer and replacement side, the
    // enrollment for application id, instance and public key, and the linked session for platform
    // and signer. It returns a new value per call, so a test can change one field without
    // affecting the next fetch. The origin in the facts must parse, as the result is dereferenced
    // directly.
    SourceAbsentRecoveryTargetExpectation expectation() const {
        const auto& f = authority_->facts();
        return {.replacement_vidudovu_origin = authority_->origin(),
                .replacement_actor_origin = *Url::parse(f.replacement_actor_origin),
                .issuer_realm_id = f.issuer_realm_id,
                .issuer_runtime_id = f.issuer_runtime_id,
                .source_vidudovu_realm_id = f.source_vidudovu_realm_id,
                .principal_id = f.principal_id,
                .credential_id = f.credential_id,
                .application_id = enrollment_->application_id(),
                .app_instance_id = enrollment_->app_instance_id(),
                .app_public_key = enrollment_->public_key(),
                .device_id = f.device_id,
                .platform = session_.platform,
                .signer_identity = session_.signer_identity,
                .replacement_actor_runtime_id = f.replacement_actor_runtime_id,
                .replacement_actor_trust_key_ref = f.replacement_actor_trust_key_ref};
    }

    // The caller supplies the time, so a test can use one instant for fetching and retaining.
    std::expected<SourceAbsentAdmissionTarget, DesktopCoreError>
    fetch(const SourceAbsentRecoveryTargetExpectation& e, rfc3339::Instant now) const {
        const auto key = authority_->issuer_public_key();
        return enrollment_->fetch_source_absent_target(e, authority_->issuer_key_id(), key,
                                                       "recovery-nonce-1", now);
    }
    // The default argument is evaluated at each call, so every fetch without a time reads the
    // clock anew.
    std::expected<SourceAbsentAdmissionTarget, DesktopCoreError>
    fetch(rfc3339::Instant now = current_instant()) const {
        return fetch(expectation(), now);
    }

    // A verified target retained at the moment it was fetched.
    void retain_fresh_target() {
        // Both steps share one instant, because retaining is judged against the target's expiry
        // and boundary; a second clock reading would add a delay to that check.
        const auto now = current_instant();
        auto target = fetch(now);
        ASSERT_TRUE(target) << target.error().to_string();
        auto retained = enrollment_->retain_source_absent_target(*target, now);
        ASSERT_TRUE(retained) << retained.error().to_string();
    }

    // Members are destroyed in reverse order, so the order here matters: authority_ goes before
    // the services_ it was built on, enrollment_ before store_, and env_ before the directory HOME
    // points to.
    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::LocalRemoteServices services_;
    CredentialStore store_ = CredentialStore::in_memory();
    std::optional<DesktopLantroveGatewayEnrollment> enrollment_;
    DesktopLinkedSession session_;
    // Held by pointer because it can be built only after linking has supplied the ids for its
    // facts.
    std::unique_ptr<testing::AuthSourceAbsentRecovery> authority_;
};

TEST_F(SourceAbsentRoad, FetchesRetainsAndSubmitsAnAdmissionTheAuthorityAccepts) {
    const auto now = current_instant();
    auto target = fetch(now);
    ASSERT_TRUE(target) << target.error().to_string() << " / " << authority_->last_refusal();
    EXPECT_EQ(target->replacement_actor_member_id, "member-replacement-1");
    EXPECT_EQ(target->vidudovu_origin, authority_->origin());
    EXPECT_EQ(target->credential_id, authority_->facts().credential_id);
    // Taken straight after the fetch, since back() would return the admission request once that
    // has been sent.
    const auto sent = authority_->requests().back();
    EXPECT_EQ(sent.header("cache-control"), "no-store");
    EXPECT_TRUE(sent.body.starts_with(R"({"applicationProofSignature":")"));

    ASSERT_TRUE(enrollment_->retain_source_absent_target(*target, now));
    auto loaded = enrollment_->load_source_absent_target();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // The persisted forms are compared, which shows that the trip through the credential store
    // loses nothing that is written.
    EXPECT_EQ(loaded->persisted(), target->persisted());

    auto admitted = enrollment_->submit_source_absent_admission("admission-nonce-1", now);
    ASSERT_TRUE(admitted) << admitted.error().to_string() << " / " << authority_->last_refusal();
    EXPECT_EQ((*admitted)["validationBundle"]["admittedMemberId"], "member-replacement-1");
    EXPECT_EQ(authority_->admissions_accepted(), 1U);
    const auto admission = authority_->requests().back();
    // Unlike the target request, the admission carries no cache-control header at all.
    EXPECT_EQ(admission.header("cache-control"), std::nullopt);
    auto request = read_admission_request(admission.body);
    ASSERT_TRUE(request);
    // The digest in the answer equals the one read from the body that was really sent, which ties
    // the answer to this request.
    EXPECT_EQ((*admitted)["clientRequestDigest"], request->request_digest);
}

TEST_F(SourceAbsentRoad, ExpectationsForAnotherInstallationAreRefusedBeforeAnythingIsSent) {
    using Bend = std::function<void(SourceAbsentRecoveryTargetExpectation&)>;
    // Each entry changes one value the enrollment holds itself, on a fresh expectation, so the
    // refusal can be put down to that field.
    for (const Bend& bend :
         std::vector<Bend>{[](auto& e) { e.app_instance_id = "desktop-instance-0002"; },
                           [](auto& e) { e.application_id = "com.example.other"; },
                           [](auto& e) { e.credential_id = "credential-other"; },
                           [](auto& e) { e.app_public_key = "p256:x963:AAAA"; }}) {
        auto e = expectation();
        bend(e);
        auto refused = fetch(e, current_instant());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), stored_session_text);
    }
    // The count covers all four rounds, proving that the refusals were made locally and not by the
    // authority.
    EXPECT_EQ(authority_->target_requests(), 0U);
}

TEST_F(SourceAbsentRoad, TargetAnswersAreBoundedAndCheckedBeforeTheyAreTrusted) {
    // The authority's refusal, with its status and its text trimmed.
    auto unknown = expectation();
    // The device id is not among the values refused locally: this expectation reaches the
    // authority, and the 404 comes from there.
    unknown.device_id = "device-unknown";
    auto refused = fetch(unknown, current_instant());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              R"(actor-hub rejected the request (404 Not Found): {"error":"unknown credential"})");

    // A record one second too long-lived, or signed over other values.
    authority_->set_target_lifetime(61);
    auto long_lived = fetch();
    ASSERT_FALSE(long_lived);
    EXPECT_EQ(long_lived.error().kind(), Kind::InvalidRuntimeContract);
    // Back to 60 seconds, so that the next refusal is caused by the edited answer and not by the
    // lifetime.
    authority_->set_target_lifetime(60);
    // The member id is not part of the expectation, so comparing fields cannot catch this change;
    // it shows only because the record was signed over another value.
    authority_->edit_target_answers([](Value& v) { v["replacementActorMemberId"] = "member-2"; });
    auto forged = fetch();
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().kind(), Kind::InvalidRuntimeContract);
    // An unknown member gives a different error kind from the forged value above: the answer fails
    // as a document shape, not as a record that does not verify.
    authority_->edit_target_answers([](Value& v) { v["note"] = ""; });
    auto extra = fetch();
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().kind(), Kind::InvalidActorHubContract);
    authority_->edit_target_answers(nullptr);

    // Raw replies at the size bound: the size is judged before the status.
    auto& server = services_.auth_server();
    const std::string path(source_absent_target_path);
    // One byte over the 65,536 limit. Had the status been judged first, the 500 would have
    // produced the "actor-hub rejected" text instead of the contract error.
    server.reply("POST", path, {.status = 500, .body = std::string(65'537, 'x')});
    auto oversized = fetch();
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().to_string(),
              "runtime returned an invalid or mismatched public contract");
    // The body sent is just two bytes; the declared length alone exceeds the limit, and the error
    // kind is the same as for a body that is really too long.
    server.shaped("POST", path, ShapedReply{.declared_length = 65'537, .pieces = {"{}"}});
    auto declared = fetch();
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error().kind(), Kind::InvalidRuntimeContract);
    // Exactly 65,536 bytes pass the size check and then fail as content, hence the other error
    // kind. The limit is therefore inclusive.
    server.reply("POST", path, {.status = 200, .body = std::string(65'536, ' ')});
    auto at_bound = fetch();
    ASSERT_FALSE(at_bound);
    EXPECT_EQ(at_bound.error().kind(), Kind::InvalidActorHubContract);
    server.reply("POST", path, {.status = 404, .body = "  \n gone away \n"});
    auto gone = fetch();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().to_string(),
              "actor-hub rejected the request (404 Not Found): gone away");
}

// Retaining works from 60 seconds before expiry, inclusive, up to expiry, exclusive, and not
// before the source loss boundary. The cases step one nanosecond outside the window to fix where
// it begins.
TEST_F(SourceAbsentRoad, ATargetIsRetainedOnlyInTheLastMinuteAfterItsBoundary) {
    const auto now = current_instant();
    auto target = fetch(now);
    ASSERT_TRUE(target);
    const auto expires = target->expires_at;
    struct Case {
        const char* name;
        rfc3339::Instant at;
        bool retained;
    };
    for (const auto& c :
         std::vector<Case>{{"exactly 60 s before expiry", expires - seconds(60), true},
                           {"60 s and 1 ns before expiry",
                            expires - seconds(60) - rfc3339::Nanoseconds(1), false},
                           {"at expiry", expires, false},
                           {"1 s before expiry", expires - seconds(1), true}}) {
        auto result = enrollment_->retain_source_absent_target(*target, c.at);
        EXPECT_EQ(result.has_value(), c.retained) << c.name;
        if (!result) {
            EXPECT_EQ(result.error().kind(), Kind::InvalidAlignmentBootstrap) << c.name;
        }
    }
    auto early = *target;
    // Moving the boundary to 30 seconds before expiry narrows the window. At 30 s and 1 ns before
    // expiry the 60-second rule still holds, so the refusal below comes from the boundary.
    early.source_loss_boundary_at = expires - seconds(30);
    EXPECT_TRUE(enrollment_->retain_source_absent_target(early, expires - seconds(30)));
    auto before = enrollment_->retain_source_absent_target(early, expires - seconds(30) -
                                                                      rfc3339::Nanoseconds(1));
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().kind(), Kind::InvalidAlignmentBootstrap);

    auto foreign = *target;
    // The time is valid here, so the credential id alone causes the refusal: retaining compares
    // the target with the installation again.
    foreign.credential_id = "credential-other";
    auto mismatched = enrollment_->retain_source_absent_target(foreign, now);
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().to_string(), stored_session_text);
}

TEST_F(SourceAbsentRoad, StoredEntriesThatDoNotReadEndTheRoad) {
    retain_fresh_target();
    // Target and credential id are separate store entries, each keyed by a prefix plus the
    // instance id, so the test can damage one and leave the other intact.
    const std::string target_account =
        std::string(source_absent_target_prefix) + std::string(test::instance_id);
    const std::string credential_account =
        std::string(source_absent_credential_id_prefix) + std::string(test::instance_id);

    // This is well-formed JSON with a number where the origin belongs, so it is reading the
    // members that fails, not parsing.
    ASSERT_TRUE(
        store_.set_validated(test::app_id, target_account,
                             crypto::SecureBuffer(std::string_view("{\"vidudovuOrigin\":1}"))));
    auto unreadable = enrollment_->load_source_absent_target();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), Kind::InvalidActorHubContract);
    ASSERT_TRUE(store_.remove(test::app_id, target_account));
    auto missing = enrollment_->submit_source_absent_admission("n", current_instant());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), stored_session_text);

    // A readable target is put back first, so the refusals in the loop can come only from the
    // credential id.
    retain_fresh_target();
    // Too short at two characters, a leading hyphen, and too long at 129. The id "a:b" accepted at
    // the end shows that three characters are enough and that a colon is allowed inside.
    for (const std::string& bad : std::vector<std::string>{"ab", "-bc", std::string(129, 'c')}) {
        // Written straight to the store, because remember_source_absent_credential_id refuses
        // these same values. The rule thus holds both when reading and when writing.
        ASSERT_TRUE(store_.set_validated(test::app_id, credential_account,
                                         crypto::SecureBuffer(std::string_view(bad))));
        auto refused = enrollment_->load_source_absent_target();
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().to_string(), stored_session_text) << bad;
        auto remembered = enrollment_->remember_source_absent_credential_id(bad);
        ASSERT_FALSE(remembered) << bad;
        EXPECT_EQ(remembered.error().to_string(), stored_session_text) << bad;
    }
    ASSERT_TRUE(enrollment_->remember_source_absent_credential_id("a:b"));
    EXPECT_EQ(enrollment_->source_absent_credential_id(), "a:b");
}

TEST_F(SourceAbsentRoad, AdmissionAnswersMustBeExactlyTheFourMembers) {
    // One retained target serves every submission in this test, so a refused answer does not
    // remove it from the store.
    retain_fresh_target();
    using Bend = std::function<void(Value&)>;
    struct Case {
        const char* name;
        Bend bend;
        std::string error;
    };
    const std::string mismatched = "runtime returned an invalid or mismatched public contract";
    const std::vector<Case> cases = {
        {"fifth member", [](Value& v) { v["extra"] = ""; }, mismatched},
        {"numeric version", [](Value& v) { v["contractVersion"] = 1; }, mismatched},
        {"bundle as array", [](Value& v) { v["validationBundle"] = Value::array(); }, mismatched},
        {"other contract", [](Value& v) { v["contract"] = "corvanthel.actor.other"; }, mismatched},
        {"digest in upper case",
         [](Value& v) {
             // The digest keeps its value and changes only in letter case, so the comparison is
             // case-sensitive. The cast to unsigned char is needed because toupper is undefined
             // for negative char values.
             std::string digest = v["clientRequestDigest"];
             for (auto& c : digest) {
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
             v["clientRequestDigest"] = digest;
         },
         mismatched},
        {"secret before shape",
         [](Value& v) {
             // Two faults at once: the extra member alone gives the mismatch error, as the first
             // case shows, so getting the secret error proves that the scan for secrets runs first
             // and reaches into nested objects.
             v["validationBundle"]["privateKey"] = "k";
             v["extra"] = "";
         },
         "secret-bearing data is forbidden at the desktop broker boundary"},
    };
    for (const auto& c : cases) {
        authority_->edit_admission_answers(c.bend);
        auto refused =
            enrollment_->submit_source_absent_admission("admission-nonce", current_instant());
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().to_string(), c.error) << c.name;
    }
    authority_->edit_admission_answers(nullptr);

    auto& server = services_.auth_server();
    const std::string path(source_absent_admission_path);
    // The admission limit is 2 MiB, or 2,097,152 bytes, far above the one for targets. One byte
    // more in the declared length is refused, while a body of exactly that size below gets as far
    // as being read.
    server.shaped("POST", path, ShapedReply{.declared_length = 2'097'153, .pieces = {"{}"}});
    auto oversized = enrollment_->submit_source_absent_admission("n", current_instant());
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().kind(), Kind::InvalidRuntimeContract);
    server.reply("POST", path, {.status = 200, .body = std::string(2'097'152, ' ')});
    auto at_bound = enrollment_->submit_source_absent_admission("n", current_instant());
    ASSERT_FALSE(at_bound);
    EXPECT_EQ(at_bound.error().kind(), Kind::InvalidActorHubContract);
    // The status is still reported when the size is within the limit, with the spaces around the
    // text trimmed as for targets.
    server.reply("POST", path, {.status = 409, .body = " already admitted "});
    auto conflict = enrollment_->submit_source_absent_admission("n", current_instant());
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().to_string(),
              "actor-hub rejected the request (409 Conflict): already admitted");
}

} // namespace
} // namespace corvanthel
