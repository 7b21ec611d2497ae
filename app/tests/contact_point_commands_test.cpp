/*
 * Runs the contact-point commands against hub fixtures on local services, with a software key in
 * place of the protected one. A request is read by read_contact_point_request and carried out by
 * execute_contact_request, which takes its clock, random bytes, keychain and captured operation
 * from the fixture's ContactPointSources. A change takes two steps: a prepare gives a review, and
 * an apply sends back its digest with an exact phrase, while the pending operation is retained in
 * a memory keychain. Tests steer through the shared fake state, the clock shift and edited hub
 * answers, and compare exact error texts. The last test goes through the dispatcher.
 */
#include "commands/contact_points/contact_point_commands.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/contact_points/contact_intent.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "hub_contact_points.hpp"
#include "hub_signing_intents.hpp"
#include "linked_app_instance.hpp"
#include "remote_services.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

namespace cp = contact_points;
using json::Value;

// These ids are used on both sides: the hub fixtures are built with them, the client trusts the
// actor key under the key id, and the fake operation answers the key reference. Changing one side
// alone would break the match.
constexpr std::string_view contact_hub_id = "realm-a";
constexpr std::string_view contact_key_id = "rt-main";
constexpr std::string_view contact_key_ref = "pk_desktop_0123456789abcdef01234567";
// Approves an advance as well as an enrolment; rehome and revoke have phrases of their own.
const std::string enroll_phrase = "APPROVE PUBLIC CONTACT POINT CHANGE";
const std::string rehome_phrase = "REHOME PUBLIC CONTACT POINT CONTROLLER";
const std::string revoke_phrase = "PERMANENTLY REVOKE PUBLIC CONTACT POINTS";
const std::string changed_account = "The selected Device Account changed. Refresh before pairing.";

// The operation a call captured, over a linked app instance of the local
// services and a software P-256 key standing in for the protected host key.
class FakeContactOperation final : public ContactOperationContext {
  public:
    // Lives behind a shared pointer because a new operation is made for each capture, while the
    // counts and scripted failures have to outlast it and stay in the test's reach. The counters
    // are atomic since the dispatcher test has a command running while the test thread goes on.
    struct Shared {
        std::string selected = "account-1";
        // A text here makes check_contact_host fail with it, and refuse_signature does the same
        // for the signature. Empty means success.
        std::string fail_host_with;
        std::atomic<int> host_checks = 0;
        std::atomic<int> proofs = 0;
        std::atomic<int> signatures = 0;
        std::string refuse_signature;
        TrustedActorKeys keys;
        // Generated once with the shared state, so the operations captured in one test sign with
        // the same key.
        crypto::P256PrivateKey host_key = *crypto::p256_generate();
    };

    FakeContactOperation(std::shared_ptr<Shared> shared,
                         const corvanthel::testing::LinkedAppInstance& instance, Url actor_url,
                         TrustRoots trust)
        : shared_(std::move(shared)), context_(instance.context()),
          proofs_(instance.proof_provider()), url_(std::move(actor_url)), trust_(std::move(trust)) {
    }

    // Read from the shared state on each call, so a test can switch the selected account after the
    // operation was captured.
    std::optional<std::string> selected_account_id() const override { return shared_->selected; }
    const ActorAppContext& app_context() const override { return context_; }
    std::string actor_origin() const override { return url_.serialize_origin(); }
    const TrustedActorKeys& trusted_actor_keys() const override { return shared_->keys; }
    const Url& actor_url() const override { return url_; }
    TrustRoots trust() const override { return trust_; }
    std::expected<std::string, std::string> host_key_ref() const override {
        return std::string(contact_key_ref);
    }
    cp::Check check_local() const override { return {}; }
    cp::Check check_contact_host() const override {
        // The method is const, yet the counter can change because it sits behind the pointer.
        ++shared_->host_checks;
        if (!shared_->fail_host_with.empty()) {
            return std::unexpected(shared_->fail_host_with);
        }
        return {};
    }
    std::expected<std::string, DesktopCoreError>
    proof_header(std::string_view method, std::string_view path,
                 std::string_view body) const override {
        // Counted before the proof is made, so an unchanged count shows that no proof was even
        // asked for.
        ++shared_->proofs;
        return proofs_.proof_header(method, path, body);
    }
    std::expected<cp::ContactSigningResult, std::string>
    sign_with_presence(const cp::ContactSigningIntent& intent) const override {
        // Counted before the refusal, so a refused approval counts like a granted one, and a count
        // of 0 means that no approval was asked for.
        ++shared_->signatures;
        if (!shared_->refuse_signature.empty()) {
            return std::unexpected(shared_->refuse_signature);
        }
        // The key signs the intent's bytes, and the hash goes into the result beside the
        // signature. Intent id and key reference are copied from the intent, so the result names
        // what was asked for. Its seven members are the ones the consume test counts in the body.
        auto bytes = cp::intent_bytes(intent);
        auto hash = cp::contact_intent_hash(intent);
        auto signature = crypto::p256_sign_message(shared_->host_key, crypto::bytes_of(*bytes));
        auto der = crypto::p256_signature_to_der(*signature);
        auto point = crypto::p256_public_key(shared_->host_key);
        return cp::ContactSigningResult{std::string(cp::signing_result_contract),
                                        "approved",
                                        intent.intent_id,
                                        *hash,
                                        intent.requested_key_ref,
                                        "p256:x963:" + encoding::base64_encode(*point),
                                        encoding::base64_encode(*der)};
    }

  private:
    std::shared_ptr<Shared> shared_;
    ActorAppContext context_;
    VidudovuDesktopLantroveGatewayProofProvider proofs_;
    Url url_;
    TrustRoots trust_;
};

// The public scope has a null contextId. The test of foreign items starts from this value and sets
// kind and contextId to get a second scope for the same subject.
Value contact_scope_value() {
    return Value{{"kind", "public"},
                 {"runtimeFamilyId", "vidudovu"},
                 {"runtimeNetworkLaneId", "sha256"},
                 {"contextId", nullptr}};
}

// The numbers run from first to first + count - 1 and go into the id, the actor, the URL and the
// key: points_json(1, 2) gives point-1 and point-2, neither of which is in points_json(0, 1).
Value points_json(int first, int count) {
    Value points = Value::array();
    for (int i = first; i < first + count; ++i) {
        // A 32-byte key filled with the point's number, so small numbers give different keys. The
        // parentheses matter: with braces the vector would hold two bytes, 32 and i.
        const auto key = std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(i));
        points.push_back(Value{{"pointId", "point-" + std::to_string(i)},
                               {"actorRef", "actor-" + std::to_string(i)},
                               {"baseUrl", "https://contact" + std::to_string(i) + ".example"},
                               {"publicKey", encoding::base64_encode(key)}});
    }
    return points;
}

// Holds both ends of the exchange: the hub fixtures that answer on the local services, and the
// sources through which a command reaches them. Nothing is enrolled at the start, so a test that
// needs an item prepares and applies it first.
class ContactPointCommands : public ::testing::Test {
  protected:
    ContactPointCommands()
        : instance_(services_, "instance-contact-1"),
          intents_(
              services_, [this](std::string_view id) { return lookup(id); },
              std::string(contact_hub_id), std::string(contact_key_id)),
          contacts_(
              services_, intents_, [this](std::string_view id) { return lookup(id); },
              std::string(contact_hub_id), std::string(contact_key_id),
              [](const ActorAppContext&) { return std::optional(std::string(contact_key_ref)); }) {
        // Puts the hub fixture's actor key among the client's trusted keys under the id the hub
        // fixtures were given; without it the client would have no key under that id.
        const auto& key = intents_.actor_key().public_key();
        shared_->keys[std::string(contact_key_id)] =
            std::vector<std::uint8_t>(key.begin(), key.end());
        sources_.env.keychain = keychain_;
        sources_.env.now = [] { return cp::system_unix_seconds(); };
        sources_.env.random = [](std::size_t size) { return crypto::random_bytes(size); };
        // The real clock moved by clock_shift_, which is read on each call, so a test can jump to
        // an intent's expiry without waiting. env.now above is not moved by the shift.
        sources_.now = [this] { return current_instant() + clock_shift_; };
        sources_.capture =
            [this]() -> std::expected<std::unique_ptr<ContactOperationContext>, std::string> {
            // Lets a test tell a request refused before the capture from one refused after it.
            ++captures_;
            return std::make_unique<FakeContactOperation>(shared_, instance_, actor_url_,
                                                          services_.trust());
        };
    }

    // The hub fixtures find the app instance through this; an id other than the linked instance's
    // is unknown to them.
    std::optional<ActorAppContext> lookup(std::string_view id) const {
        if (id == instance_.context().app_instance_id) {
            return instance_.context();
        }
        return std::nullopt;
    }

    std::expected<Value, std::string> call(const Value& request,
                                           std::string account = "account-1") {
        // The prefix keeps a request that could not be read apart from one the command refused, so
        // a test that expects a command's error cannot pass on a reader's.
        auto read = read_contact_point_request(request);
        if (!read) {
            return std::unexpected("unread: " + read.error().message);
        }
        return execute_contact_request(sources_, *read, account);
    }

    Value prepare(std::string_view action, int first = 0, int count = 1) {
        Value request{{"action", std::string(action)},
                      {"subjectId", "subject-1"},
                      {"scope", contact_scope_value()}};
        // A revocation names neither points nor an expiry. For the other actions the expiry lies
        // 86,400 seconds, one day, ahead of the system clock.
        if (action != "prepare_revoke") {
            request["points"] = points_json(first, count);
            request["expiresAt"] = cp::system_unix_seconds() + 86'400;
        }
        auto review = call(request);
        // ASSERT needs a function without a return value, so a failed review is recorded with
        // EXPECT and an empty Value is returned.
        EXPECT_TRUE(review) << action << ": " << review.error();
        return review ? *review : Value();
    }

    std::expected<Value, std::string> apply(const Value& review, const std::string& phrase) {
        // Sends back the id and digest of the review it is given, which ties the approval to what
        // was displayed. A test passes an altered review to send a stale digest.
        return call(Value{{"action", "apply"},
                          {"operationId", review.value("operationId", "")},
                          {"displayedReviewDigest", review.value("reviewDigest", "")},
                          {"confirmation", phrase}});
    }

    Value list() {
        auto listed = call(Value{{"action", "list"}});
        EXPECT_TRUE(listed) << listed.error();
        return listed ? *listed : Value();
    }

    // The origin, principal and app instance under which this fixture's records are retained.
    // Tests use it to read a record from the keychain or to put one there.
    cp::RetainedScope scope() const {
        return {actor_url_.serialize_origin(), instance_.context().principal_id,
                instance_.context().app_instance_id};
    }

    // The order of these members is the order they are built in: services_ goes into the three
    // after it, contacts_ also takes intents_, and actor_url_ asks services_ for its URL. None of
    // them may move above what it is built from.
    corvanthel::testing::LocalRemoteServices services_;
    corvanthel::testing::LinkedAppInstance instance_;
    corvanthel::testing::HubSigningIntents intents_;
    corvanthel::testing::HubContactPoints contacts_;
    std::shared_ptr<platform::Keychain> keychain_ = platform::make_memory_keychain();
    std::shared_ptr<FakeContactOperation::Shared> shared_ =
        std::make_shared<FakeContactOperation::Shared>();
    Url actor_url_ = services_.hub_url();
    ContactPointSources sources_;
    std::chrono::nanoseconds clock_shift_{0};
    int captures_ = 0;
};

// One subject goes through the four changes in turn. The revision is 1 after the enrolment and 2
// after the advance, and at the end the hub has applied four changes and consumed four intents.
TEST_F(ContactPointCommands, EnrolAdvanceRehomeAndRevokeThroughTheHub) {
    const Value review = prepare("prepare_enroll");
    EXPECT_EQ(review.at("state"), "review");
    EXPECT_TRUE(review.at("operationId").get<std::string>().starts_with("psi_"));
    EXPECT_EQ(review.at("approvalAvailable"), true);
    EXPECT_TRUE(review.at("approvalBlocker").is_null());
    auto applied = apply(review, enroll_phrase);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->at("state"), "applied");
    EXPECT_EQ(applied->at("receipt").at("resultingRevision"), 1);

    Value listed = list();
    ASSERT_EQ(listed.at("items").size(), 1U);
    EXPECT_TRUE(listed.at("pending").is_null());
    const Value material_request{{"action", "verification_material"},
                                 {"subjectId", "subject-1"},
                                 {"scope", contact_scope_value()}};
    auto first_material = call(material_request);
    ASSERT_TRUE(first_material) << first_material.error();
    EXPECT_EQ(first_material->at("state"), "verification");

    auto advanced = apply(prepare("prepare_advance", 1, 2), enroll_phrase);
    ASSERT_TRUE(advanced) << advanced.error();
    EXPECT_EQ(advanced->at("receipt").at("resultingRevision"), 2);

    auto rehomed = apply(prepare("prepare_rehome", 3, 1), rehome_phrase);
    ASSERT_TRUE(rehomed) << rehomed.error();
    // The request is the same as before the rehome, so the different public key in the answer is
    // the effect of the change of controller.
    auto second_material = call(material_request);
    ASSERT_TRUE(second_material) << second_material.error();
    EXPECT_NE(second_material->at("controllerPublicKey"),
              first_material->at("controllerPublicKey"));

    auto revoked = apply(prepare("prepare_revoke"), revoke_phrase);
    ASSERT_TRUE(revoked) << revoked.error();
    EXPECT_EQ(revoked->at("receipt").at("disabled"), true);
    // A revocation leaves the item in the list and marks it as disabled.
    EXPECT_EQ(list().at("items").at(0).at("disabled"), true);
    EXPECT_EQ(contacts_.applied(), 4U);
    // Each intent was consumed as the general signing intent it also reads as.
    EXPECT_EQ(intents_.consumed(), 4U);
    // A revoked subject cannot be changed again.
    auto again = call(Value{{"action", "prepare_revoke"},
                            {"subjectId", "subject-1"},
                            {"scope", contact_scope_value()}});
    EXPECT_EQ(again.error(), "This contact authority is already terminally revoked.");
}

// The retained operation changes its id on the way: it starts with cprep_ while the hub has issued
// no intent, and with psi_ once a retry has obtained one. The cancel at the end therefore has to
// name the second id.
TEST_F(ContactPointCommands, AFailedIssueIsRetriedByItsPreparationAndCancelledByItsIntent) {
    contacts_.fail_next_issues(1);
    auto failed = call(Value{{"action", "prepare_enroll"},
                             {"subjectId", "subject-1"},
                             {"scope", contact_scope_value()},
                             {"points", points_json(0, 1)},
                             {"expiresAt", cp::system_unix_seconds() + 86'400}});
    EXPECT_EQ(failed.error(), "Actor rejected the contact request (unavailable).");

    // The failed issue does not lose the preparation: it shows up as pending and gives the id to
    // retry with.
    const Value pending = list().at("pending");
    const std::string prepared_id = pending.at("operationId");
    EXPECT_TRUE(prepared_id.starts_with("cprep_"));
    // Six characters of cprep_ and 32 after them.
    EXPECT_EQ(prepared_id.size(), 38U);
    // Without an intent there is no review to take a digest of, so the entry shows
    // zero_review_digest, and a text stands where the expiry time would be.
    EXPECT_EQ(pending.at("reviewDigest"), zero_review_digest);
    EXPECT_EQ(pending.at("operation"), "enroll");
    EXPECT_EQ(pending.at("intentExpiresAt"), "awaiting Actor review");

    // Another preparation waits for this one, on this account or another.
    for (const char* account : {"account-1", "account-2"}) {
        // The selected account has to follow the one named in the call; otherwise the command
        // would end with the changed-account error before it came to the retained operation.
        shared_->selected = account;
        auto blocked = call(Value{{"action", "prepare_revoke"},
                                  {"subjectId", "subject-1"},
                                  {"scope", contact_scope_value()}},
                            account);
        EXPECT_EQ(blocked.error(),
                  "Finish, retry, or cancel the retained contact-point operation first.");
    }
    // Another account's list does not show it; naming another account or id fails.
    {
        // account-2 is still selected from the loop above, so these calls get past the account
        // check.
        auto other = call(Value{{"action", "list"}}, "account-2");
        ASSERT_TRUE(other);
        EXPECT_TRUE(other->at("pending").is_null());
        EXPECT_EQ(
            call(Value{{"action", "retry"}, {"operationId", prepared_id}}, "account-2").error(),
            "Retained contact preparation belongs to another selected account.");
    }
    shared_->selected = "account-1";
    // With the right account but another id the message is the same as for another account.
    EXPECT_EQ(call(Value{{"action", "cancel"}, {"operationId", "cprep_other"}}).error(),
              "Retained contact preparation belongs to another selected account.");

    auto retried = call(Value{{"action", "retry"}, {"operationId", prepared_id}});
    ASSERT_TRUE(retried) << retried.error();
    const std::string intent_id = retried->at("operationId");
    EXPECT_TRUE(intent_id.starts_with("psi_"));
    // The digest shown as pending is now that of the review the retry returned.
    EXPECT_EQ(list().at("pending").at("reviewDigest"), retried->at("reviewDigest"));
    // For an issued intent, retry means submitting an approved result again, and nothing has been
    // signed yet.
    EXPECT_EQ(call(Value{{"action", "retry"}, {"operationId", intent_id}}).error(),
              "This operation has no approved result to retry.");

    auto cancelled = call(Value{{"action", "cancel"}, {"operationId", intent_id}});
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(*cancelled, (Value{{"state", "cancelled"}, {"operationId", intent_id}}));
    EXPECT_TRUE(list().at("pending").is_null());
}

TEST_F(ContactPointCommands, ApprovalNeedsTheDisplayedDigestTheExactPhraseAndALiveIntent) {
    const Value review = prepare("prepare_enroll");
    Value stale = review;
    std::string digest = review.at("reviewDigest");
    // Changes the last character and keeps the length: a 0 becomes 1, another character becomes 0.
    // The digest is thus certain to differ from the displayed one.
    digest.back() = digest.back() == '0' ? '1' : '0';
    stale["reviewDigest"] = digest;
    const struct {
        std::string name;
        Value review;
        std::string phrase;
        std::string message;
    } cases[] = {
        {"digest one character off", stale, enroll_phrase,
         "The displayed review changed. No approval was submitted."},
        {"lower case", review, "approve public contact point change",
         "The exact high-risk confirmation is required."},
        {"trailing space", review, enroll_phrase + " ",
         "The exact high-risk confirmation is required."},
        {"another operation's phrase", review, revoke_phrase,
         "The exact high-risk confirmation is required."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apply(c.review, c.phrase).error(), c.message) << c.name;
    }
    // At the very instant of its expiry the intent is refused.
    auto pending = cp::load_pending(*keychain_, scope());
    ASSERT_TRUE(pending && *pending);
    const auto expires = rfc3339::parse((*pending)->intent.expires_at);
    // The shift is the time left until the expiry: with 600 seconds to go it is 600 seconds, and
    // the commands' clock then reads the expiry itself or a moment later.
    clock_shift_ = expires->instant - current_instant();
    EXPECT_EQ(apply(review, enroll_phrase).error(),
              "The retained contact intent expired. Prepare a fresh review.");
    // Digest, phrase and expiry were refused before a signature was asked for.
    EXPECT_EQ(shared_->signatures, 0);

    clock_shift_ = {};
    // The signer's text comes back as it stands. A refused signature leaves no approved result
    // behind, so the retry after it has nothing to submit.
    shared_->refuse_signature = "Protected contact approval was cancelled, locked, or expired.";
    EXPECT_EQ(apply(review, enroll_phrase).error(), shared_->refuse_signature);
    EXPECT_EQ(call(Value{{"action", "retry"}, {"operationId", review.at("operationId")}}).error(),
              "This operation has no approved result to retry.");
}

TEST_F(ContactPointCommands, AFailedConsumeDoesNotStopTheApplyAndARepeatGetsTheFirstReceipt) {
    const Value review = prepare("prepare_enroll");
    // The hub refuses one consume, and the apply has to succeed all the same. A single consume
    // body is expected afterwards, so the failed call is not repeated.
    intents_.fail_next_consumes(1);
    auto applied = apply(review, enroll_phrase);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(intents_.consume_bodies().size(), 1U);
    // The consume body is the seven-member result.
    auto body = json::parse(intents_.consume_bodies().at(0));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), 7U);
}

TEST_F(ContactPointCommands, AnApprovedOperationWhoseApplyFailedIsResubmittedWithoutAPrompt) {
    const Value review = prepare("prepare_enroll");
    // once is a copy kept inside the closure, which is why the lambda is mutable: the first apply
    // answer gets status 502, and the retry's answer is left alone.
    contacts_.edit_answers([once = true](std::string_view route, int& status, Value&) mutable {
        if (route == "apply" && once) {
            once = false;
            status = 502;
        }
    });
    // Just the status was changed, so the answer has no error text of its own to show, and
    // contact_request_rejected stands in for it.
    EXPECT_EQ(apply(review, enroll_phrase).error(),
              "Actor rejected the contact request (contact_request_rejected).");
    EXPECT_EQ(call(Value{{"action", "cancel"}, {"operationId", review.at("operationId")}}).error(),
              "An approved result cannot be cancelled; retry its exact submission.");
    auto retried = call(Value{{"action", "retry"}, {"operationId", review.at("operationId")}});
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(retried->at("state"), "applied");
    // Still 1 after the retry: the stored result was submitted again without a second approval.
    EXPECT_EQ(shared_->signatures, 1);
}

TEST_F(ContactPointCommands, ARetainedIntentWhoseIdIsNoIdentifierSendsNothing) {
    const Value review = prepare("prepare_enroll");
    auto pending = cp::load_pending(*keychain_, scope());
    ASSERT_TRUE(pending && *pending);
    auto record = std::move(**pending);
    // With an approved result in place the retry cannot end for want of one, so the refusal has to
    // come from the intent id.
    record.result = cp::ContactSigningResult{"c", "approved", "x", "h", "k", "p", "s"};
    // Put into a path as they are, these ids would change where the request goes: the dot segments
    // climb out of the folder, and the question mark starts a query.
    for (const char* id : {"psi_a/../../contact-points", "psi_a?x=1", "../x"}) {
        record.intent.intent_id = id;
        record.operation_id = "retained-op";
        ASSERT_TRUE(cp::store_pending(*keychain_, scope(), record));
        // Taken after the record is stored and compared after the retry; an equal count means that
        // nothing went to the hub.
        const auto requests = services_.hub_server().requests().size();
        EXPECT_EQ(call(Value{{"action", "retry"}, {"operationId", "retained-op"}}).error(),
                  "The retained contact intent is invalid.")
            << id;
        EXPECT_EQ(services_.hub_server().requests().size(), requests) << id;
    }
}

// A change is built only from the item asked for: one of another subject or
// scope, though well formed, is refused before anything is prepared.
TEST_F(ContactPointCommands, AChangeIsBuiltOnlyFromTheItemOfItsSubjectAndScope) {
    // The second scope differs from the public one in kind and contextId and keeps the other
    // members.
    Value context_scope = contact_scope_value();
    context_scope["kind"] = "context";
    context_scope["contextId"] = "context-1";
    const auto enrol = [&](const std::string& subject, const Value& scope) {
        auto review = call(Value{{"action", "prepare_enroll"},
                                 {"subjectId", subject},
                                 {"scope", scope},
                                 {"points", points_json(0, 1)},
                                 {"expiresAt", cp::system_unix_seconds() + 86'400}});
        EXPECT_TRUE(review) << review.error();
        EXPECT_TRUE(review && apply(*review, enroll_phrase));
    };
    // The first item is the one asked for later; the second differs from it by subject alone, the
    // third by scope alone.
    enrol("subject-1", contact_scope_value());
    enrol("subject-2", contact_scope_value());
    enrol("subject-1", context_scope);
    const Value items = list().at("items");
    ASSERT_EQ(items.size(), 3U);
    const auto item_for = [&](const std::string& subject, const Value& scope) {
        for (const Value& item : items) {
            if (item.at("set").at("subjectId") == subject && item.at("set").at("scope") == scope) {
                return item;
            }
        }
        ADD_FAILURE() << subject;
        return Value();
    };
    const struct {
        std::string name;
        Value item;
    } cases[] = {{"another subject", item_for("subject-2", contact_scope_value())},
                 {"another scope", item_for("subject-1", context_scope)}};
    // The count after the three enrolments. It has to be the same after the loop, as a refused
    // change must not be applied.
    const std::size_t applied = contacts_.applied();
    for (const auto& c : cases) {
        // Puts one of the hub's own items into the read answer, so its form is right and just its
        // subject or scope is wrong. The lambda refers to c, so it is replaced on the next pass
        // and cleared after the loop.
        contacts_.edit_answers([&c](std::string_view route, int&, Value& answer) {
            if (route == "read") {
                answer["item"] = c.item;
            }
        });
        for (const char* action : {"prepare_advance", "prepare_rehome", "prepare_revoke"}) {
            Value request{
                {"action", action}, {"subjectId", "subject-1"}, {"scope", contact_scope_value()}};
            if (std::string_view(action) != "prepare_revoke") {
                request["points"] = points_json(1, 1);
                request["expiresAt"] = cp::system_unix_seconds() + 86'400;
            }
            EXPECT_EQ(call(request).error(), "Actor returned an invalid contact record.")
                << c.name << " " << action;
            // A refused change must retain nothing. A preparation left behind would also make the
            // next action fail with the message about a retained operation.
            EXPECT_TRUE(list().at("pending").is_null()) << c.name << " " << action;
        }
    }
    EXPECT_EQ(contacts_.applied(), applied);
    contacts_.edit_answers({});
    // The same kind of change succeeds once the answers are no longer edited, so the refusals came
    // from the swapped item.
    EXPECT_TRUE(apply(prepare("prepare_advance", 1, 1), enroll_phrase));
}

TEST_F(ContactPointCommands, ListAnswersOutsideTheirContractAreRefused) {
    // The lambda is called on the spot so that item can be const. It enrols once and takes the
    // hub's own item, which the count rows below repeat.
    const Value item = [&] {
        EXPECT_TRUE(apply(prepare("prepare_enroll"), enroll_phrase));
        return list().at("items").at(0);
    }();
    // An empty message marks the one row that is accepted. A member too many or too few gives
    // "Invalid contact response.", while a wrong value in a known member gets the message of the
    // list or of the record.
    const struct {
        std::string name;
        std::function<void(Value&)> edit;
        std::string message;
    } cases[] = {
        {"64 items",
         [&](Value& a) {
             a["items"] = Value::array();
             // The same item 64 times over is accepted, so the limit concerns the number of
             // entries; the next row has one more and is refused.
             for (int i = 0; i < 64; ++i) {
                 a["items"].push_back(item);
             }
         },
         ""},
        {"65 items",
         [&](Value& a) {
             a["items"] = Value::array();
             for (int i = 0; i < 65; ++i) {
                 a["items"].push_back(item);
             }
         },
         "Actor returned an invalid contact-point list."},
        {"a cursor", [](Value& a) { a["nextCursor"] = "page-2"; },
         "Actor returned an invalid contact-point list."},
        {"another contract",
         [](Value& a) { a["contract"] = "corvanthel.actor.contact-point-read.v1"; },
         "Actor returned an invalid contact-point list."},
        {"an extra member", [](Value& a) { a["total"] = 1; }, "Invalid contact response."},
        {"no cursor", [](Value& a) { a.erase("nextCursor"); }, "Invalid contact response."},
        {"an item flag as text", [](Value& a) { a["items"][0]["disabled"] = "false"; },
         "Actor returned an invalid public contact record."},
        {"an item with an extra member", [](Value& a) { a["items"][0]["etag"] = "x"; },
         "Invalid contact response."},
    };
    for (const auto& c : cases) {
        contacts_.edit_answers([&c](std::string_view route, int&, Value& answer) {
            if (route == "list") {
                c.edit(answer);
            }
        });
        auto listed = call(Value{{"action", "list"}});
        if (c.message.empty()) {
            ASSERT_TRUE(listed) << c.name << ": " << listed.error();
            EXPECT_EQ(listed->at("items").size(), 64U);
        } else {
            EXPECT_EQ(listed.error(), c.message) << c.name;
        }
    }
}

TEST_F(ContactPointCommands, TheExchangeIsBoundedProvenAndReadsRefusalsAsTheHubGaveThem) {
    auto& hub = services_.hub_server();
    const std::string path(contact_points_path);
    // Exactly the limit long. In the longer-body row a quote is added on either side, so the
    // answer is two bytes over, 65,538, though it would be a valid JSON string.
    const std::string big(contact_exchange_limit, 'x');
    // The hub's error word is shown if it is a string, as stale_head is; the number 7 gives the
    // general word. Plain text with status 404 is called invalid and not a rejection, and the
    // redirect is reported as a rejection. The row with a declared length sends just two bytes, so
    // it is the announced length that is refused.
    const struct {
        std::string name;
        corvanthel::testing::ShapedReply reply;
        std::string message;
    } cases[] = {
        {"409 with a string error",
         {.status = 409, .pieces = {R"({"error":"stale_head"})"}},
         "Actor rejected the contact request (stale_head)."},
        {"500 with a number",
         {.status = 500, .pieces = {R"({"error":7})"}},
         "Actor rejected the contact request (contact_request_rejected)."},
        {"non-JSON 4xx",
         {.status = 404, .pieces = {"not found"}},
         "The Actor contact response is invalid."},
        {"a declared 65,537",
         {.declared_length = contact_exchange_limit + 1, .pieces = {"{}"}},
         "The Actor contact response exceeds its bounded contract."},
        {"a longer body",
         {.pieces = {"\"" + big, "\""}},
         "The Actor contact response exceeds its bounded contract."},
        {"a redirect",
         {.status = 302, .headers = {{"location", "https://elsewhere.example/"}}, .pieces = {"{}"}},
         "Actor rejected the contact request (contact_request_rejected)."},
        {"secret material",
         {.pieces = {R"({"privateKey":"x"})"}},
         "The Actor contact response contains forbidden material."},
    };
    for (const auto& c : cases) {
        hub.shaped("POST", path, c.reply);
        EXPECT_EQ(call(Value{{"action", "list"}}).error(), c.message) << c.name;
    }
}

TEST_F(ContactPointCommands, AStalledAnswerEndsWithinTheTimeLimit) {
    // Declares 100 bytes, sends one and stalls, so the answer cannot be taken as complete.
    services_.hub_server().shaped(
        "POST", std::string(contact_points_path),
        corvanthel::testing::ShapedReply{.declared_length = 100, .pieces = {"{"}, .stall = true});
    const auto started = std::chrono::steady_clock::now();
    auto listed = call(Value{{"action", "list"}});
    EXPECT_EQ(listed.error(), "The Actor contact response is incomplete.");
    // 30 seconds is this test's ceiling and not the client's own limit, which has to be shorter.
    // The steady clock keeps changes of the system time out of the measure.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(ContactPointCommands, RequestsStayOnTheirPathAndCarryNoSecretNames) {
    // Made by hand because call() gives no say over the path, and actor_success takes the path and
    // body directly.
    FakeContactOperation op(shared_, instance_, actor_url_, services_.trust());
    // The long path has 24 + 489 = 513 characters and is refused like one with a query or a
    // fragment. privateKey sits inside a nested object, so the search for forbidden names goes
    // below the top level. The last body is over the limit by its 70,000 letters alone.
    const struct {
        std::string path;
        Value body;
        std::string message;
    } cases[] = {
        {"/actor/desktop/lantrove/contact-points?x=1", Value{{"a", 1}},
         "The contact lifecycle endpoint is invalid."},
        {"/actor/desktop/lantrove/contact-points#x", Value{{"a", 1}},
         "The contact lifecycle endpoint is invalid."},
        {"/actor/desktop/other", Value{{"a", 1}}, "The contact lifecycle endpoint is invalid."},
        {"/actor/desktop/lantrove/" + std::string(489, 'a'), Value{{"a", 1}},
         "The contact lifecycle endpoint is invalid."},
        {"/actor/desktop/lantrove/contact-points", Value{{"nested", {{"privateKey", "x"}}}},
         "The contact lifecycle request contains forbidden material."},
        {"/actor/desktop/lantrove/contact-points", Value{{"a", std::string(70'000, 'a')}},
         "The contact lifecycle request exceeds its bounded contract."},
    };
    for (const auto& c : cases) {
        const int proofs = shared_->proofs;
        auto sent = actor_success(op, c.path, c.body);
        ASSERT_FALSE(sent) << c.path;
        EXPECT_EQ(sent.error(), c.message) << c.path;
        // Refused before any proof was asked for.
        EXPECT_EQ(shared_->proofs, proofs) << c.path;
    }
    // A host that moved stops the exchange before anything is proven.
    shared_->fail_host_with =
        "The installed authority or protected host changed during replica discovery.";
    const int proofs = shared_->proofs;
    // The text of the host check comes back unchanged as the error of the exchange.
    EXPECT_EQ(actor_success(op, contact_points_path, Value{{"a", 1}}).error(),
              shared_->fail_host_with);
    EXPECT_EQ(shared_->proofs, proofs);
}

TEST_F(ContactPointCommands, TheAccountIsCheckedBeforeAnythingElse) {
    // 257 characters, a space inside and an empty name are refused by their form. A name of 256
    // characters passes that check, and the last call of the test shows it refused for not being
    // the selected account.
    for (const std::string& account :
         {std::string(257, 'a'), std::string("account 1"), std::string()}) {
        EXPECT_EQ(call(Value{{"action", "list"}}, account).error(),
                  "A bounded contact identifier is required.");
    }
    // The form is checked before an operation is captured, so these three calls made none.
    EXPECT_EQ(captures_, 0);
    // account-2 is well formed, but account-1 is selected. The check comes before the retained
    // operation is looked up: the retry names an id that does not exist and still gets this error.
    for (const Value& request :
         {Value{{"action", "list"}}, Value{{"action", "retry"}, {"operationId", "x"}}}) {
        EXPECT_EQ(call(request, "account-2").error(), changed_account);
    }
    EXPECT_TRUE(call(Value{{"action", "list"}}, std::string(256, 'a')).error() == changed_account);
}

TEST_F(ContactPointCommands, UnreadableRetainedRecordsStopEveryActionUntilSetAside) {
    // A preparation made under another actor origin, and a damaged pending item.
    auto foreign_scope = scope();
    // Just the origin differs. The app instance stays the same, so the record is still met by this
    // instance's commands, which then find that it belongs to another Actor.
    foreign_scope.actor_origin = "https://old-hub.example";
    cp::PreparedMutation foreign;
    foreign.contract = std::string(cp::prepared_contract);
    foreign.operation_id = "cprep_old";
    foreign.principal_digest = cp::principal_digest(foreign_scope.principal_id);
    foreign.actor_origin = foreign_scope.actor_origin;
    foreign.app_instance_id = foreign_scope.app_instance_id;
    foreign.operation = "enroll";
    foreign.scope = {"public", "vidudovu", "sha256", std::nullopt};
    ASSERT_TRUE(cp::store_prepared(*keychain_, foreign_scope, foreign));
    // Cut off after its first key, so it cannot be parsed; it is stored where this instance's
    // pending operation is kept.
    const std::string damaged = "{\"contract\":";
    ASSERT_TRUE(keychain_->set(cp::retained_service,
                               cp::pending_account(instance_.context().app_instance_id),
                               crypto::bytes_of(damaged)));

    // The two records show up with different messages: the listing stops at the damaged item, the
    // cancel at the preparation it names.
    EXPECT_EQ(call(Value{{"action", "list"}}).error(), "Retained contact operation is invalid.");
    EXPECT_EQ(call(Value{{"action", "cancel"}, {"operationId", "cprep_old"}}).error(),
              "Retained contact preparation belongs to another account or Actor.");

    // The confirmation has to match exactly, so a lower-case phrase is refused just as an empty
    // one is.
    for (const char* phrase : {"set aside unreadable contact operation", ""}) {
        EXPECT_EQ(call(Value{{"action", "discard_retained"}, {"confirmation", phrase}}).error(),
                  "The exact high-risk confirmation is required.");
    }
    auto discarded = call(
        Value{{"action", "discard_retained"}, {"confirmation", std::string(set_aside_phrase)}});
    ASSERT_TRUE(discarded) << discarded.error();
    // Both records count, the foreign preparation and the damaged item.
    EXPECT_EQ(*discarded, (Value{{"state", "discarded"}, {"count", 2}}));
    // Set aside does not mean deleted: the damaged bytes are still in the keychain, unchanged,
    // under an account made from the instance id and the bytes themselves.
    auto kept = keychain_->get(cp::retained_service,
                               cp::set_aside_account(instance_.context().app_instance_id, damaged));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->view(), damaged);

    EXPECT_TRUE(list().at("pending").is_null());
    // Nothing is left to set aside, and a second call says so instead of answering a count of 0.
    EXPECT_EQ(
        call(Value{{"action", "discard_retained"}, {"confirmation", std::string(set_aside_phrase)}})
            .error(),
        "No unreadable retained contact operation is stored.");
    // The feature works again.
    EXPECT_TRUE(apply(prepare("prepare_enroll"), enroll_phrase));
}

TEST_F(ContactPointCommands, TheHubRefusesRequestsThatDoNotExtendItsHead) {
    ASSERT_TRUE(apply(prepare("prepare_enroll"), enroll_phrase));
    // A second enrolment of the same subject and scope would replace the head.
    auto again = call(Value{{"action", "prepare_enroll"},
                            {"subjectId", "subject-1"},
                            {"scope", contact_scope_value()},
                            {"points", points_json(5, 1)},
                            {"expiresAt", cp::system_unix_seconds() + 86'400}});
    EXPECT_EQ(again.error(), "Actor rejected the contact request (subject_already_enrolled).");
    // The refused request leaves its preparation behind, still without an intent, so it has to be
    // retried or cancelled before another change.
    EXPECT_TRUE(list().at("pending").at("operationId").get<std::string>().starts_with("cprep_"));
}

// Through the dispatcher: the request is read before anything runs, and the
// command holds the native account lock for its whole run, which a failed run
// gives back.
TEST_F(ContactPointCommands, TheDispatcherReadsTheRequestAndHoldsTheLockForTheRun) {
    // entered tells the test that the command has reached the capture, and release lets it go on.
    // A promise can be set once, so mode 1 may serve a single run.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> mode = 0; // 0 runs, 1 waits for the release, 2 throws
    // A copy of the fixture's capture, taken before it is replaced. Calling sources_.capture from
    // the new lambda would call the lambda itself.
    auto capture = sources_.capture;
    sources_.capture = [&, capture]() {
        if (mode == 1) {
            entered.set_value();
            released.wait();
        } else if (mode == 2) {
            throw std::runtime_error("capture broke");
        }
        return capture();
    };
    CommandBindings bindings;
    bind_contact_point_commands(bindings, sources_);
    PendingState state;
    testing::RecordingHost host;
    // Declared after state and host, which it is given, and so destroyed before them.
    Dispatcher dispatcher(std::move(bindings), state, host);
    const auto send = [&](std::string_view text) {
        // The reply may come after send has returned, and a promise cannot be copied into the
        // callback, so the callback shares ownership of it.
        auto replied = std::make_shared<std::promise<CommandOutcome>>();
        auto answer = replied->get_future();
        EXPECT_TRUE(
            dispatcher.dispatch({"native_public_contact_points",
                                 *json::parse(text),
                                 {"main"},
                                 [replied](const CommandOutcome& o) { replied->set_value(o); }}));
        return answer;
    };
    const std::string frame = "invalid args `request` for command `native_public_contact_points`: ";
    EXPECT_EQ(send(R"({"request":{},"expectedDeviceAccountId":"account-1"})").get().error(),
              frame + "missing field `action`");
    EXPECT_EQ(send(R"({"expectedDeviceAccountId":"account-1"})").get().error(),
              frame + "command native_public_contact_points missing required key request");
    // A request may also be an array, as the calls below use it, so what is refused here is the
    // number given for the account.
    EXPECT_EQ(send(R"({"request":["list"],"expectedDeviceAccountId":5})").get().error(),
              "invalid args `expectedDeviceAccountId` for command "
              "`native_public_contact_points`: invalid type: integer `5`, expected a string");
    // The three refused calls did not get as far as the capture.
    EXPECT_EQ(captures_, 0);

    mode = 1;
    auto first = send(R"({"request":{"action":"list"},"expectedDeviceAccountId":"account-1"})");
    // Waiting here makes sure that the first command has read mode 1 and is held inside the
    // capture. Resetting the mode sooner could let it run straight through, and the lock would not
    // be held for the next call.
    entered.get_future().wait();
    mode = 0;
    // The refusal comes while the first command is still held, so the second is turned away and
    // not queued; if it waited for the lock, this get() would not return.
    EXPECT_EQ(send(R"({"request":["list"],"expectedDeviceAccountId":"account-1"})").get().error(),
              "A native account operation is already running.");
    release.set_value();
    auto listed = first.get();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->at("state"), "records");

    mode = 2;
    // The text of the exception does not reach the caller, who gets a fixed message.
    EXPECT_EQ(send(R"({"request":["list"],"expectedDeviceAccountId":"account-1"})").get().error(),
              "Public contact-point readiness task failed.");
    mode = 0;
    // Had the throwing run kept the lock, this call would be answered that an operation is already
    // running.
    EXPECT_TRUE(send(R"({"request":["list"],"expectedDeviceAccountId":"account-1"})").get());
}

} // namespace
} // namespace corvanthel::app
