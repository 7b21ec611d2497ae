/*
 * Runs the authority transition commands against a local HTTPS server and checks what they leave
 * behind. A fixture stores a linked session in a memory keychain, installs a fake authority on the
 * server and hands the commands callbacks that read the fixture's own fields. Tests steer a run by
 * changing those fields between calls, then compare the returned error or session with the stored
 * session, the retained entry, the evidence and the number of submissions. Approval needs the
 * handle and phrase from an earlier preparation, while resume and retry work from stored state.
 * The last test calls reconciliation directly, without the fixture.
 */
#include "commands/authority_transition/authority_transition_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "auth_authority_transition.hpp"
#include "commands/authority_transition/authority_transition_evidence.hpp"
#include "commands/authority_transition/authority_transition_reconciliation.hpp"
#include "commands/authority_transition/authority_transition_route.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "https_test_server.hpp"
#include "linked_session_fixture.hpp"
#include "scratch_environment.hpp"
#include "session_fakes.hpp"

namespace corvanthel::app {
namespace {

namespace at = authority_transition;

// Written without a trailing slash, and the confirmation phrase and installed session are compared
// with exactly this text. A parsed URL's href adds the slash, as the last test shows.
constexpr std::string_view replacement_origin = "https://replacement.example";
constexpr std::string_view not_linked =
    "this desktop application must be linked to a Corvanthel actor account";

// The fixture's session with its actor hub at an exact origin.
DesktopLinkedSession session_at_origin() {
    auto session = test::valid_session();
    session.actor_base_url = "https://actor.example";
    return session;
}

// Signs with a real P-256 key made afresh for each instance. The fixture gives the public half to
// the fake authority, so both sides must use the same object.
class TransitionHostKey final : public at::TransitionHostSigner {
  public:
    TransitionHostKey()
        : key_(crypto::p256_generate().value()),
          public_key_(crypto::p256_public_key(key_).value()) {}
    // Hashes the message with SHA-256 and signs that digest. The first argument is ignored, since
    // there is one key whatever is asked for. A crypto failure throws from value() instead of
    // returning an error.
    std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_authority_transition(std::string_view, std::string_view message) const override {
        const auto digest = crypto::sha256(message);
        auto signature = crypto::p256_sign_digest(key_, digest).value();
        return std::vector<std::uint8_t>(signature.begin(), signature.end());
    }
    [[nodiscard]] const crypto::P256PublicKey& public_key() const { return public_key_; }

  private:
    // Must stay declared before the public key: members are initialized in declaration order, and
    // the public key is computed from this one.
    crypto::P256PrivateKey key_;
    crypto::P256PublicKey public_key_{};
};

// A memory keychain whose reads or writes of accounts with a prefix fail.
class PrefixFailingKeychain final : public platform::Keychain {
  public:
    platform::KeychainResult<crypto::SecureBuffer> get(std::string_view service,
                                                       std::string_view account) override {
        // The empty test matters: every string starts with the empty prefix, so without it an
        // unset prefix would fail all reads. Writes are guarded the same way, and removals are
        // never made to fail.
        if (!fail_reads.empty() && account.starts_with(fail_reads)) {
            return std::unexpected(platform::KeychainFailure{});
        }
        return inner_->get(service, account);
    }
    platform::KeychainResult<void> set(std::string_view service, std::string_view account,
                                       crypto::Bytes value) override {
        if (!fail_writes.empty() && account.starts_with(fail_writes)) {
            return std::unexpected(platform::KeychainFailure{});
        }
        return inner_->set(service, account, value);
    }
    platform::KeychainResult<void> remove(std::string_view service,
                                          std::string_view account) override {
        return inner_->remove(service, account);
    }
    // Both prefixes may be changed in the middle of a test, so entries can be stored normally
    // first and become unreadable afterwards.
    std::string fail_reads;
    std::string fail_writes;

  private:
    std::shared_ptr<platform::Keychain> inner_ = platform::make_memory_keychain();
};

// The callbacks capture this fixture and read its fields at call time, so a field changed between
// two commands affects the second. The commands object is declared last and so destroyed first,
// while the slot and the state its callbacks use still exist.
class TransitionCommandsFixture : public ::testing::Test {
  protected:
    corvanthel::testing::HttpsTestServer vidudovu_;
    corvanthel::testing::TempDir dir_;
    corvanthel::testing::EnvGuard env_;
    std::shared_ptr<PrefixFailingKeychain> keychain_ = std::make_shared<PrefixFailingKeychain>();
    // Wraps the same keychain object the tests hold, so a failure prefix set there also affects
    // reads and writes made through the store.
    CredentialStore store_{keychain_};
    DesktopLinkedSession original_ = session_at_origin();
    std::shared_ptr<TransitionHostKey> host_key_ = std::make_shared<TransitionHostKey>();
    corvanthel::testing::AuthAuthorityTransition fake_{{
        .session = [this](std::string_view bearer) -> std::optional<DesktopLinkedSession> {
            if (bearer == test::test_token()) {
                return original_;
            }
            return std::nullopt;
        },
        .host_key = [this](const DesktopLinkedSession&) -> std::optional<crypto::P256PublicKey> {
            return host_key_->public_key();
        },
    }};
    PendingAuthorityTransitionSlot slot_;
    std::string configured_suffix_ = "/";
    // Restarts at zero with each successful capture, so a failing check number applies to a single
    // command and not to the whole test.
    int capture_checks_ = 0;
    // The ceremony check that fails, counted from the capture; 0 for none.
    int failing_check_ = 0;
    // When set, the capture returns this session while the store still holds the original one.
    std::optional<DesktopLinkedSession> captured_instead_;
    // Sessions are recorded before the configured failure is returned, so failed reconciliations
    // count here too.
    std::vector<DesktopLinkedSession> reconciled_;
    std::optional<std::string> reconcile_failure_;
    std::unique_ptr<AuthorityTransitionCommands> commands_;

    void SetUp() override {
        // Exports land in this test's own home, not in one later tests share.
        env_.set("HOME", dir_.path());
        const auto ca = dir_.path() / "ca.pem";
        // The temporary stream closes at the end of this statement, so the certificate is
        // completely on disk before the variable names it.
        std::ofstream(ca) << vidudovu_.ca_pem();
        env_.set(std::string(extra_trust_ca_variable), ca.string());
        auto credential = DesktopInstalledSessionCredential::new_with_routing(
            test::test_token(), std::nullopt, original_);
        // Stored under the application and instance ids that current() reads back. If this
        // assertion fails, the test body is skipped, so the commands pointer is not used while
        // null.
        ASSERT_TRUE(store_.set_validated(original_.application_id,
                                         linked_session_account(original_.app_instance_id),
                                         credential->serialize().value()));
        fake_.install(vidudovu_);
        commands_ = std::make_unique<AuthorityTransitionCommands>(sources(), slot_);
    }

    // Reads the store afresh on each call, so it shows what a command really installed. It looks
    // under the original instance id, which means a replacement session is found only if it was
    // stored for the same instance.
    SessionResult<DesktopLinkedSession> current() const {
        return as_session_result(load_linked_session_from_store(store_, original_.application_id,
                                                                original_.app_instance_id,
                                                                test::verified_identity()));
    }

    // Builds the callbacks through which the commands see the account, the authority's address,
    // the signer and reconciliation. The installed address is the server's bare origin, while the
    // configured one adds a suffix, so tests can make the two disagree.
    AuthorityTransitionSources sources() {
        return {
            .capture = [this]() -> SessionResult<TransitionCeremony> {
                auto session = current();
                if (!session) {
                    return std::unexpected(session.error());
                }
                capture_checks_ = 0;
                return TransitionCeremony{.session = captured_instead_.value_or(*session),
                                          .check = [this]() -> SessionResult<void> {
                                              // The count is raised before comparing. With a
                                              // failing check of 2, the first check sees 1 and
                                              // passes, the second sees 2 and fails, and a third
                                              // would pass again. Zero never matches, because the
                                              // first value compared is 1.
                                              if (++capture_checks_ == failing_check_) {
                                                  return std::unexpected(
                                                      std::string("The account changed."));
                                              }
                                              return {};
                                          }};
            },
            .installed_vidudovu = [this]() -> SessionResult<std::string> {
                return vidudovu_.origin();
            },
            .configured_vidudovu = [this]() -> SessionResult<Url> {
                return Url::parse(vidudovu_.origin() + configured_suffix_).value();
            },
            .linked_session = [this] { return current(); },
            .signer = [this](const DesktopLinkedSession&)
                -> SessionResult<std::shared_ptr<const at::TransitionHostSigner>> {
                return host_key_;
            },
            .reconcile = [this](const DesktopLinkedSession& session) -> SessionResult<void> {
                reconciled_.push_back(session);
                if (reconcile_failure_) {
                    return std::unexpected(*reconcile_failure_);
                }
                return {};
            },
            .store = store_,
            .keychain = keychain_,
        };
    }

    // Every call returns the same transition id and values, so a repeated preparation differs from
    // the first only in the state it meets.
    static at::AuthorityTransitionPrepareRequest request() {
        return {
            .contract = std::string(at::prepare_request_contract),
            .transition_id = "transition-0001",
            .protected_authority_realm_id = "realm-recovery",
            .new_actor_origin = std::string(replacement_origin),
            .new_actor_runtime_id = "runtime-south",
            .new_actor_registration_id = "registration-south",
            .configuration_json = R"({"members":["a","b"]})",
            .promotion_evidence_json = R"({"term":2})",
            .expires_at = "2026-06-01T00:10:00Z",
        };
    }

    // A failed preparation is recorded but does not stop the test, which then goes on with an
    // empty preview. The error is read only on failure, because the streamed message is not
    // evaluated when the expectation holds.
    AuthorityTransitionPreview prepared() {
        auto preview = commands_->prepare(request());
        EXPECT_TRUE(preview) << preview.error();
        return preview.value_or(AuthorityTransitionPreview{});
    }

    // Looks under the original session's account even after a replacement is installed, so the
    // same entry is checked before and after.
    bool retained_present() const {
        return store_.get(original_.application_id, at::retention_account(original_)).has_value();
    }
};

TEST_F(TransitionCommandsFixture, PreparedReviewIsApprovedWithThePhraseAndInstalled) {
    const auto preview = prepared();
    EXPECT_TRUE(at::hash(preview.handle));
    EXPECT_EQ(preview.confirmation, "MOVE TO https://replacement.example");
    EXPECT_EQ(preview.review.to_actor_origin, replacement_origin);
    const std::string body = json::write_compact(preview_json(preview)).value();
    EXPECT_TRUE(body.starts_with(R"({"handle":"sha256:)")) << body;

    auto session = commands_->approve(preview.handle, preview.confirmation);
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->actor_base_url, replacement_origin);
    EXPECT_EQ(session->actor_registration_id, "registration-south");
    // The returned session and the stored one must agree, which shows that approval installed its
    // result as well as reporting it.
    EXPECT_EQ(current().value(), *session);
    EXPECT_FALSE(retained_present());
    ASSERT_EQ(reconciled_.size(), 1U);
    EXPECT_EQ(reconciled_[0], *session);
    auto evidence = commands_->evidence();
    ASSERT_TRUE(evidence && evidence->has_value());
    EXPECT_EQ((*evidence)->transition_id, "transition-0001");

    // The slot is empty and the transition is complete: resume and retry
    // reconcile the current session without another submission.
    EXPECT_EQ(commands_->approve(preview.handle, preview.confirmation).error(),
              transition_no_review);
    EXPECT_EQ(commands_->resume().value(), AuthorityTransitionResume::Completed);
    EXPECT_EQ(commands_->retry().value(), *session);
    EXPECT_EQ(fake_.submissions(), 1);
    // Three reconciliations are one each from approve, resume and retry, while the submission
    // count stays at 1.
    EXPECT_EQ(reconciled_.size(), 3U);
}

TEST_F(TransitionCommandsFixture, OnlyTheExactHandleAndPhraseTakeTheReview) {
    const auto preview = prepared();
    const std::string lower = "move to https://replacement.example";
    // Each row spoils one thing: letter case, a trailing space, a trailing slash, or the handle.
    // Approval answers all four with the same error, whereas cancelling with a wrong handle gets a
    // different one.
    const struct {
        std::string handle;
        std::string confirmation;
    } refused[] = {
        {preview.handle, lower},
        {preview.handle, preview.confirmation + " "},
        {preview.handle, preview.confirmation + "/"},
        {"sha256:" + std::string(64, '0'), preview.confirmation},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(commands_->approve(c.handle, c.confirmation).error(),
                  transition_confirmation_required)
            << c.confirmation;
    }
    EXPECT_EQ(commands_->cancel("sha256:" + std::string(64, '0')).error(),
              transition_review_changed);
    // Still pending: a second preparation is refused and leaves it as it was.
    EXPECT_EQ(commands_->prepare(request()).error(), transition_review_pending);
    // Success here shows that none of the refusals above used up the review.
    auto approved = commands_->approve(preview.handle, preview.confirmation);
    EXPECT_TRUE(approved) << approved.error();
}

TEST_F(TransitionCommandsFixture, CancelDropsTheReviewOnce) {
    const auto preview = prepared();
    EXPECT_TRUE(commands_->cancel(preview.handle));
    // With the slot empty, cancel reports a changed review and approve reports that there is none,
    // so the two errors are not interchangeable.
    EXPECT_EQ(commands_->cancel(preview.handle).error(), transition_review_changed);
    EXPECT_EQ(commands_->approve(preview.handle, preview.confirmation).error(),
              transition_no_review);
    EXPECT_EQ(fake_.submissions(), 0);
    // Nothing was retained: a new preparation may follow.
    EXPECT_TRUE(commands_->prepare(request()));
}

TEST_F(TransitionCommandsFixture, PreparationRefusalsLeaveTheSlotFree) {
    const struct {
        std::string_view name;
        std::string suffix;
        int failing_check;
        std::string error;
    } cases[] = {
        {"configured with a path", "/api", 0, std::string(transition_authority_changed)},
        {"account moved while vidudovu answered", "/", 2, "The account changed."},
        {"account moved before sending", "/", 1, "The account changed."},
    };
    // The rows share one slot. If a refused preparation kept it, the next row would get the
    // pending-review error instead of its own.
    for (const auto& c : cases) {
        configured_suffix_ = c.suffix;
        failing_check_ = c.failing_check;
        EXPECT_EQ(commands_->prepare(request()).error(), c.error) << c.name;
    }
    configured_suffix_ = "///";
    // Must be cleared before the last preparation, or the value 1 left by the final row would make
    // it fail at its first check.
    failing_check_ = 0;
    EXPECT_TRUE(commands_->prepare(request())) << "trailing slashes are the installed URL";
}

TEST_F(TransitionCommandsFixture, ApprovalForAnotherSessionConsumesTheReview) {
    const auto preview = prepared();
    auto refreshed = original_;
    // A different expiry alone makes this another session, although the account and instance are
    // unchanged.
    refreshed.expires_at = "2099-01-01T00:00:00Z";
    captured_instead_ = refreshed;
    EXPECT_EQ(commands_->approve(preview.handle, preview.confirmation).error(),
              transition_session_changed);
    // The handle and phrase are still right, so this error shows that the mismatch above emptied
    // the slot.
    EXPECT_EQ(commands_->approve(preview.handle, preview.confirmation).error(),
              transition_no_review);
    EXPECT_FALSE(retained_present());
}

TEST_F(TransitionCommandsFixture, NothingRetainedResumesAsSuchAndRetryFails) {
    // With nothing retained, resume succeeds with a state of its own while retry is an error, and
    // neither submits anything.
    EXPECT_EQ(commands_->resume().value(), AuthorityTransitionResume::NoRetainedTransition);
    EXPECT_EQ(commands_->retry().error(), not_linked);
    EXPECT_EQ(fake_.submissions(), 0);
    EXPECT_EQ(
        json::write_compact(resume_json(AuthorityTransitionResume::NoRetainedTransition)).value(),
        R"({"state":"no_retained_transition"})");
}

TEST_F(TransitionCommandsFixture, ARefusedSubmissionIsResumedLaterWithItsRoute) {
    const auto preview = prepared();
    fake_.refuse_next_submission(409);
    EXPECT_EQ(commands_->approve(preview.handle, preview.confirmation).error(),
              "runtime rejected the request (409 Conflict): authority transition rejected");
    // The retained entry survives the refusal, and it is what the later resume works from.
    EXPECT_TRUE(retained_present());
    // As if the process had ended before the route was kept.
    ASSERT_TRUE(
        keychain_->remove(desktop_application_id,
                          authority_transition_route_account(original_.app_instance_id).value()));

    EXPECT_EQ(commands_->resume().value(), AuthorityTransitionResume::Completed);
    const auto session = current().value();
    EXPECT_EQ(session.actor_base_url, replacement_origin);
    // The route was removed above, so finding one that matches the new session means that resume
    // wrote it again.
    EXPECT_TRUE(load_authority_transition_route(session.app_instance_id, keychain_)
                    .value()
                    ->matches_replacement(session));
    EXPECT_TRUE(commands_->evidence().value().has_value());
    EXPECT_FALSE(retained_present());
    EXPECT_EQ(reconciled_.back(), session);
}

TEST_F(TransitionCommandsFixture, AnUnreadableRetainedEntryIsAnErrorNotAbsence) {
    const auto preview = prepared();
    fake_.refuse_next_submission(503);
    ASSERT_FALSE(commands_->approve(preview.handle, preview.confirmation));
    // Set after the approval, so the entry was stored normally and only later reads of it fail.
    // Treating that failure as absence would report that there is nothing to resume while a
    // transition is still open.
    keychain_->fail_reads = std::string(at::retained_account_prefix);
    auto resumed = commands_->resume();
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error(),
              error_text(DesktopCoreError(DesktopCoreError::Kind::GatewayProofUnavailable)));
    // Still 1, so the failed resume sent no further submission.
    EXPECT_EQ(fake_.submissions(), 1);
}

TEST_F(TransitionCommandsFixture, EvidenceAndReconciliationFailuresAfterInstallation) {
    const auto preview = prepared();
    keychain_->fail_writes = std::string(evidence_account_prefix);
    reconcile_failure_ = "The replacement Actor account projection is unavailable.";
    // The evidence write is not reported; the reconciliation is.
    EXPECT_EQ(commands_->approve(preview.handle, preview.confirmation).error(),
              *reconcile_failure_);
    // The new session is already installed when reconciliation fails, so an error from approve
    // does not mean that the old session is still in place.
    EXPECT_EQ(current().value().actor_base_url, replacement_origin);
    EXPECT_FALSE(commands_->evidence().value().has_value());

    reconcile_failure_.reset();
    EXPECT_EQ(commands_->resume().value(), AuthorityTransitionResume::Completed);
    // Resume completes by reconciling again, without submitting the transition a second time.
    EXPECT_EQ(fake_.submissions(), 1);
}

TEST_F(TransitionCommandsFixture, OffsetAndFractionalTimesKeepTheEvidence) {
    fake_.set_offset_times(true);
    const auto preview = prepared();
    auto session = commands_->approve(preview.handle, preview.confirmation);
    ASSERT_TRUE(session) << session.error();
    // The session keeps the fraction and offset in its expiry, while the evidence below holds a
    // form ending in Z. Code comparing the two must not expect equal text.
    EXPECT_TRUE(session->expires_at.ends_with(".5+02:00")) << session->expires_at;
    auto evidence = commands_->evidence();
    ASSERT_TRUE(evidence) << evidence.error();
    ASSERT_TRUE(evidence->has_value());
    EXPECT_TRUE((*evidence)->session_expires_at.ends_with("Z"));
    auto exported = commands_->export_evidence();
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(exported->transition_id, "transition-0001");
}

TEST(TransitionReconciliation, RefusesASessionItsRouteDoesNotName) {
    auto keychain = platform::make_memory_keychain();
    testing::FakeSessionSources sources;
    const DesktopLinkedSession session = session_at_origin();
    // The keychain is still empty here, so the missing route is reported before any comparison
    // with the session.
    EXPECT_EQ(reconcile_authority_transition_session(sources, session, keychain).error(),
              reconcile_no_route);
    const at::AuthorityTransitionExpectation expectation{
        .transition_id = "transition-0001",
        .request_digest = "sha256:" + std::string(64, 'c'),
        .configuration_digest = "sha256:" + std::string(64, 'd'),
        .new_actor_runtime_id = "runtime-south",
        .new_actor_registration_id = "registration-south",
        .new_actor_base_url = std::string(replacement_origin),
    };
    ASSERT_TRUE(retain_authority_transition_route(expectation, session, keychain));
    // The old session itself is not the replacement the route names.
    EXPECT_EQ(reconcile_authority_transition_session(sources, session, keychain).error(),
              reconcile_not_replacement);
    // The first value() unwraps the load result and the second the optional route, which is empty
    // when none is stored. The edit below changes this local copy and not the stored route.
    auto route = load_authority_transition_route(session.app_instance_id, keychain).value().value();
    EXPECT_EQ(authority_transition_actor_origin(route).value().href(),
              "https://replacement.example/");
    route.new_actor_origin = "not a url";
    EXPECT_EQ(authority_transition_actor_origin(route).error(), transition_routing_invalid);
}

} // namespace
} // namespace corvanthel::app
