/*
 * Tests the enrollment of a presence key at three depths: reading single answers, one HTTP
 * exchange against a local HTTPS server, and whole runs against local services with an in-process
 * account service. In a whole run the stored credential yields the session, the routes hand out a
 * challenge, the account service signs a preparation, and the resulting receipt is committed back
 * to that service. Hooks in the account service change the credential or the accounts in the
 * middle of a run. Because many causes share one error text, the tests use counts of prepares,
 * completions and commits to tell how far a run got.
 */
#include "corvanthel/presence_flows/presence_enrollment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "https_test_server.hpp"
#include "linked_app_instance.hpp"
#include "remote_services.hpp"
#include "vidudovu_presence_routes.hpp"

namespace corvanthel::presence_enrollment {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::ShapedReply;
using testing::TestReply;

// Compared as a whole with to_string(), so both the sentence and the code after the colon have to
// match.
const std::string enrollment_rejected = "first native Lantrove host user presence is unavailable: "
                                        "lantrove_presence_enrollment_rejected";
// Kept apart from enrollment_rejected: SessionAndOriginRules expects this text when the access
// token itself is malformed.
const std::string stored_session_refused =
    "the stored desktop actor session is invalid, expired, or belongs to another installation";
// The parentheses matter: with braces this would be a list of two characters, not forty.
// SessionAndOriginRules has a 31-character token and one with a space refused, so keep this one
// long and free of spaces.
const std::string token(40, 't');

// Turns success into "ok" so that one EXPECT_EQ covers both outcomes and a failing check prints
// the real error. It fits any expected whose error type has to_string(), including the one with a
// void value.
std::string error_of(const auto& result) {
    return result ? std::string("ok") : result.error().to_string();
}

// One vidudovu origin whose challenge route answers as each case says.
class VidudovuAnswers : public ::testing::Test {
  protected:
    // The slash makes this the root of the origin; the challenge path is added by the exchange.
    Url base() const { return *Url::parse(server_.origin() + "/"); }
    TrustRoots trust() const { return {.pem = server_.ca_pem(), .ca_file = {}}; }
    // Opens a new exchange for each call and passes an open error on unchanged, so a caller sees
    // either failure in the same result. The limit can be shortened for replies that stall.
    std::expected<ChallengeAnswer, DesktopCoreError>
    ask(std::chrono::milliseconds limit = request_time_limit) const {
        auto exchange = VidudovuEnrollmentExchange::open(base(), token, trust(), limit);
        if (!exchange) {
            return std::unexpected(exchange.error());
        }
        return exchange->request_challenge("p256:x963:presence");
    }
    // A JSON string that makes the whole body exactly `size` bytes.
    static std::string json_of_size(std::size_t size) {
        // The two quotes count towards the size: 16384 gives 16382 letters. A size below 2 would
        // wrap the unsigned subtraction.
        return '"' + std::string(size - 2, 'a') + '"';
    }

    HttpsTestServer server_;
};

TEST_F(VidudovuAnswers, ChallengeRequestCarriesTheBearerAndTheSortedBody) {
    // An empty array is valid JSON but holds no challenge. What ask() makes of it is dropped,
    // since only the recorded request is examined.
    server_.reply("POST", std::string(challenge_path), {.body = "[]"});
    (void)ask();
    const auto requests = server_.requests();
    // Stops the test here if nothing arrived, because the checks below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + token);
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // Compared as bytes, so member order and the absence of spaces are part of what is checked.
    // Equal JSON in another order would fail.
    EXPECT_EQ(
        requests[0].body,
        R"({"contractFamily":"vidudovu-lantrove-host-presence-key-enrollment-challenge-request",)"
        R"("contractVersion":"1","presencePublicKey":"p256:x963:presence",)"
        R"("provider":"desktop_local_account_service"})");
}

// Status, size and shape bounds of every vidudovu answer. A body declared too
// long is refused before it is read: the server never sends it, and reading
// would end in the time limit instead.
TEST_F(VidudovuAnswers, AnswerBounds) {
    struct Case {
        const char* name;
        ShapedReply reply;
        // True expects response_json to give a value; false expects exactly enrollment_rejected.
        bool read;
    };
    // The first two cases sit on either side of the 16384-byte limit. The chunked one adds up to
    // 8000 + 8385 = 16385, and its second piece is only whitespace, which JSON allows at the end,
    // so size alone can refuse it. The refused statuses carry a valid "[]" so that the status
    // alone decides.
    const Case cases[] = {
        {"16384 bytes", {.pieces = {json_of_size(16384)}}, true},
        {"16385 bytes", {.pieces = {json_of_size(16385)}}, false},
        {"16385 chunked", {.pieces = {json_of_size(8000), std::string(8385, ' ')}}, false},
        {"declared 16385, nothing sent", {.declared_length = 16385, .stall = true}, false},
        {"status 201", {.status = 201, .pieces = {"[]"}}, true},
        {"any JSON value", {.pieces = {"7"}}, true},
        {"status 302",
         {.status = 302, .headers = {{"location", "/elsewhere"}}, .pieces = {"[]"}},
         false},
        {"status 409", {.status = 409, .pieces = {"[]"}}, false},
        {"status 500", {.status = 500, .pieces = {"[]"}}, false},
        {"not JSON", {.pieces = {"challenge"}}, false},
    };
    // A plain client is used instead of the exchange, so response_json is tested without the
    // contract rules. That is why a bare 7 passes here although it is no challenge.
    auto http = HttpClientBuilder(std::chrono::milliseconds(5s)).trust_roots(trust()).build();
    ASSERT_TRUE(http);
    for (const auto& c : cases) {
        // One path serves all the cases, with its reply set anew before each request.
        server_.shaped("POST", "/answer", c.reply);
        auto response = http->send({.method = "POST", .url = *Url::parse(server_.url("/answer"))});
        // Refused statuses and the oversized declaration must still arrive as responses. The
        // refusal is the work of response_json, not of send().
        ASSERT_TRUE(response) << c.name;
        auto answer = response_json(std::move(*response));
        EXPECT_EQ(error_of(answer), c.read ? "ok" : enrollment_rejected) << c.name;
    }
    // The redirect was not followed.
    for (const auto& request : server_.requests()) {
        EXPECT_EQ(request.path, "/answer");
    }
}

TEST_F(VidudovuAnswers, StalledOrUnreachableServerIsARequestFailure) {
    // Announces 100 bytes, sends 3 and then goes quiet, so the client has a started body that can
    // end only through its time limit.
    server_.shaped("POST", std::string(challenge_path),
                   {.declared_length = 100, .pieces = {"[1,"}, .stall = true});
    // The steady clock is not moved by changes to the system time. The 15 s bound is loose on
    // purpose for a 1 s limit, leaving room for a slow machine.
    const auto started = std::chrono::steady_clock::now();
    auto stalled = ask(1s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    ASSERT_FALSE(stalled);
    // Only the prefix is fixed, because the rest of the text depends on how the connection failed.
    EXPECT_TRUE(stalled.error().to_string().starts_with("actor-hub request failed: "))
        << stalled.error().to_string();

    // Nothing is expected to listen on port 1 of the loopback address, so the connection fails at
    // once.
    auto closed = Url::parse("https://127.0.0.1:1/");
    auto exchange = VidudovuEnrollmentExchange::open(*closed, token, trust());
    // Opening must succeed even for a dead address: it makes no contact, and the failure belongs
    // to the request.
    ASSERT_TRUE(exchange);
    auto refused = exchange->request_challenge("p256:x963:presence");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with("actor-hub request failed: "));
}

TEST(ChallengeAnswerReading, ReceiptOnlyByItsFamilyChallengeInEitherForm) {
    // The smallest accepted challenge: seven members, all of them strings, the version included.
    const json::Value challenge = {
        {"contractFamily", "vidudovu-lantrove-host-presence-key-enrollment-challenge"},
        {"contractVersion", "1"},
        {"challengeId", "phpct1.a.b"},
        {"challengeRef", "phpc_x"},
        {"challenge", "c"},
        {"provider", "desktop_local_account_service"},
        {"expiresAt", "2026-01-01T00:00:00Z"}};
    auto object = read_challenge_answer(challenge);
    ASSERT_TRUE(object);
    EXPECT_TRUE(std::holds_alternative<Challenge>(*object));
    json::Value array = json::Value::array();
    // The array form has no names, so position alone tells the values apart. The order is spelled
    // out here and must not be sorted or taken from iterating the object.
    for (const char* member : {"contractFamily", "contractVersion", "challengeId", "challengeRef",
                               "challenge", "provider", "expiresAt"}) {
        array.push_back(challenge[member]);
    }
    auto ordered = read_challenge_answer(array);
    ASSERT_TRUE(ordered);
    // Both forms have to give the same Challenge, so later steps need not know which one arrived.
    EXPECT_EQ(std::get<Challenge>(*ordered), std::get<Challenge>(*object));

    // Each variant breaks one rule: an eighth member, the version as the number 1 instead of the
    // string "1", and the receipt's family on a challenge's members. The last shows that the
    // family name alone does not make a receipt.
    auto eighth = challenge;
    eighth["extra"] = "x";
    auto numbered = challenge;
    numbered["contractVersion"] = 1;
    auto receipt_family = challenge;
    receipt_family["contractFamily"] = receipt_contract_family;
    for (const json::Value& refused : {eighth, numbered, receipt_family, json::Value("x")}) {
        auto read = read_challenge_answer(refused);
        ASSERT_FALSE(read) << refused.dump();
        EXPECT_EQ(read.error().to_string(), enrollment_rejected);
    }
}

// The account service as the enrollment sees it: the caller, the device
// accounts, a presence key and preparations signed with it, and the commits it
// is given. `on_prepare` runs while the user would be asked for presence.
class PresenceAccountService final : public AccountServiceTransport {
  public:
    // Notes the operation and picks its hook under the lock, runs the hook with the lock released,
    // then locks again to answer. A missing operation becomes an empty string and ends in the
    // error at the bottom.
    std::expected<json::Value, std::string> exchange(json::Value request) override {
        const std::string operation = request.value("operation", std::string());
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            // Recorded before any answer is built, so failed and unknown operations count too. An
            // empty list therefore proves that the service was not contacted.
            operations.push_back(operation);
            if (operation == "prepare_lantrove_host_presence_enrollment") {
                hook = on_prepare;
            } else if (operation == "commit_lantrove_host_presence_enrollment") {
                hook = on_commit;
            }
        }
        // Runs while mutex_ is free, because a hook that called count() would otherwise wait for a
        // lock its own thread holds. It also runs before the answer, so the caller's next check
        // already sees the change.
        if (hook) {
            hook();
        }
        std::lock_guard lock(mutex_);
        if (operation == "describe_caller") {
            return json::Value{{"result", "caller"},
                               {"payload",
                                {{"platform", caller.platform},
                                 {"applicationId", caller.application_id},
                                 {"appInstanceId", caller.app_instance_id},
                                 {"signerIdentity", caller.signer_identity}}}};
        }
        if (operation == "list_accounts") {
            return json::Value{{"result", "accounts"}, {"payload", accounts}};
        }
        if (operation == "initialize_lantrove_host_presence_enrollment") {
            return json::Value{{"result", "lantrove_host_presence_enrollment_descriptor"},
                               {"payload", descriptor()}};
        }
        if (operation == "prepare_lantrove_host_presence_enrollment") {
            return json::Value{{"result", "lantrove_host_presence_enrollment_preparation"},
                               {"payload", prepare(request["payload"]["request"])}};
        }
        if (operation == "commit_lantrove_host_presence_enrollment") {
            // Keeps the whole request for the tests to inspect. The on_commit hook has run by now,
            // yet the commit is still recorded.
            commits.push_back(request["payload"]["request"]);
            return json::Value{{"result", "updated"}};
        }
        // Any other operation fails, so an operation newly used by the run needs an answer here
        // first.
        return std::unexpected("unexpected " + operation);
    }

    // The cast turns the signed result of the count into the unsigned type that the expectations
    // compare with.
    std::size_t count(std::string_view operation) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::ranges::count(operations, operation));
    }

    // The one source of the key's text form. The enrollment, the signed proof and the digests all
    // use this exact string and would disagree if one of them encoded the key differently.
    std::string public_key() const {
        return "p256:x963:" + encoding::base64_encode(*crypto::p256_public_key(key_));
    }

    // Filled from the linked session by the fixture; the candidate test sets another app instance
    // to make the two disagree.
    LocalApplicationIdentity caller;
    // Empty by default, which the run accepts: the plain enrollment test succeeds with no device
    // account listed.
    json::Value accounts = json::Value::array();
    std::vector<std::string> operations;
    std::vector<json::Value> commits;
    // An empty function tests as false, so without a hook the exchange goes straight to its
    // answer.
    std::function<void()> on_prepare;
    std::function<void()> on_commit;

  private:
    // Returned both in the descriptor and in the preparation, so the two name the same key. The
    // proof text in prepare() repeats these values, so a change here needs the same change there.
    json::Value enrollment() const {
        return {{"algorithm", "P-256"},
                {"contractFamily", "vidudovu-lantrove-host-presence-key"},
                {"contractVersion", "1"},
                {"custodyClass", "desktop_local_account_service"},
                {"provider", "desktop_local_account_service"},
                {"publicKey", public_key()},
                {"viduDovuenticationRequired", true}};
    }
    json::Value descriptor() const {
        return {{"contract", "corvanthel.desktop.lantrove-host-presence-enrollment-descriptor.v1"},
                {"enrollment", enrollment()},
                {"custodyMechanism", "macos_keychain_access_control_p256"},
                {"userPresenceMechanism", "macos_local_authentication_per_use"}};
    }
    // Evidence and proof over what the request names, composed here.
    json::Value prepare(const json::Value& r) const {
        // Keeps members in the order they are added. The digest of this dump goes into the signed
        // text, so reordering these assignments changes the proof.
        json::OrderedValue evidence = json::OrderedValue::object();
        evidence["contract"] = "corvanthel.desktop.lantrove-host-presence-key-policy-evidence.v1";
        evidence["assuranceScope"] = "locally_verified_by_account_service";
        for (const char* member : {"platform", "applicationId", "appInstanceId", "challengeRef"}) {
            evidence[member] = r[member];
        }
        // The challenge and both public keys enter the evidence only as digests.
        evidence["challengeSha256"] = sha256_reference(r["challenge"].get<std::string>());
        evidence["installationPublicKeySha256"] =
            sha256_reference(r["installationPublicKey"].get<std::string>());
        evidence["presencePublicKeySha256"] = sha256_reference(public_key());
        evidence["custodyMechanism"] = "macos_keychain_access_control_p256";
        evidence["userPresenceMechanism"] = "macos_local_authentication_per_use";
        // Every field ends in a newline, so neighbours cannot run together: "ab" then "c" signs
        // differently from "a" then "bc".
        std::string text = "corvanthel.lantrove-host-presence-key-enrollment-proof.v1\n";
        for (const char* member : {"challengeId", "challengeRef", "challenge"}) {
            text += r[member].get<std::string>() + "\n";
        }
        // Seven lines repeat the members of enrollment() in the order listed there, from algorithm
        // to the final true; the evidence digest closes the text.
        text += "P-256\nvidudovu-lantrove-host-presence-key\n1\ndesktop_local_account_service\n"
                "desktop_local_account_service\n" +
                public_key() + "\ntrue\n" + sha256_reference(evidence.dump()) + "\n";
        // Signs the finished text, so nothing may be added to it after this. The signature is sent
        // as unpadded URL-safe base64, while the public key uses the encoder's defaults.
        const auto signature = *crypto::p256_sign_message(key_, crypto::bytes_of(text));
        return {
            {"contract", "corvanthel.desktop.lantrove-host-presence-enrollment-preparation.v1"},
            {"challengeId", r["challengeId"]},
            {"enrollment", enrollment()},
            {"policyEvidence", json::parse(evidence.dump()).value()},
            {"presenceKeyProof",
             {{"algorithm", "ES256"},
              {"signature", encoding::base64_encode(signature, encoding::Base64Alphabet::UrlSafe,
                                                    encoding::Padding::Unpadded)}}}};
    }

    std::mutex mutex_;
    // Generated once per object: a second run on the same service meets the same key, and a new
    // service brings a new one.
    crypto::P256PrivateKey key_ = *crypto::p256_generate();
};

// A linked app instance of the local services, the presence routes of its auth
// host and an account service that knows it.
class PresenceEnrollmentRun : public ::testing::Test {
  protected:
    // Takes the session from the stored credential and gives the same identity to the account
    // service and to the routes. A test that wants a mismatch changes one side afterwards.
    PresenceEnrollmentRun() : routes_(services_), instance_(services_, "desktop-instance-7") {
        auto stored = instance_.store().get(desktop_application_id, account());
        // The exact stored text is kept, as touch_credential() needs it to produce a different
        // byte order.
        credential_text_ = std::string(stored->view());
        session_ = DesktopInstalledSessionCredential::decode(credential_text_)->session();
        service_->caller = {session_.platform, session_.application_id, session_.app_instance_id,
                            session_.signer_identity};
        routes_.set_account({session_.principal_id, session_.actor_registration_id,
                             session_.platform, session_.application_id, session_.app_instance_id,
                             instance_.enrollment().public_key()});
    }

    // Must name the same instance as the constructor, or lookups in the store miss the credential.
    std::string account() const { return linked_session_account("desktop-instance-7"); }

    // The ordinary form, with the candidate argument left at its default. Each call starts again
    // from the store, so it sees what earlier steps left there.
    std::expected<void, DesktopCoreError> run() {
        return enroll_from_store(instance_.store(),
                                 {.base = services_.auth_url(), .trust = services_.trust()},
                                 "realm-main", session_, client_);
    }

    // Stores the same credential under another byte order: equal in meaning, not in bytes.
    void touch_credential() {
        // Parsing and dumping again is expected to reorder the members. The check on the next line
        // guards this, since unchanged bytes would leave the tests with no change to detect.
        auto reordered = json::parse(credential_text_).value().dump();
        ASSERT_NE(reordered, credential_text_);
        ASSERT_TRUE(instance_.store().set_validated(desktop_application_id, account(),
                                                    crypto::SecureBuffer(reordered)));
    }

    // Declared first because the routes and the instance are built from it. Members are destroyed
    // in reverse order, so it also outlives them.
    testing::LocalRemoteServices services_;
    testing::VidudovuPresenceRoutes routes_;
    testing::LinkedAppInstance instance_;
    std::string credential_text_;
    DesktopLinkedSession session_;
    std::shared_ptr<PresenceAccountService> service_ = std::make_shared<PresenceAccountService>();
    // Has to follow service_, which its initializer uses. Both refer to one object, so tests can
    // steer and inspect the service behind the client.
    DeviceAccountClient client_{service_};
};

TEST_F(PresenceEnrollmentRun, EnrollsAndCommitsTheReceipt) {
    // The run reports one general error, so the routes' own reason is printed beside it.
    ASSERT_EQ(error_of(run()), "ok") << routes_.last_refusal();
    EXPECT_EQ(routes_.completions(), 1u);
    EXPECT_EQ(routes_.last_refusal(), "");
    ASSERT_EQ(service_->commits.size(), 1u);
    const json::Value& commit = service_->commits[0];
    EXPECT_EQ(commit["actorRealm"], "realm-main");
    EXPECT_EQ(commit["installationPublicKey"], instance_.enrollment().public_key());
    // Ties the receipt to the key that signed the preparation, not merely to some enrolled key.
    EXPECT_EQ(commit["receipt"]["publicKeyDigest"], sha256_reference(service_->public_key()));
    EXPECT_EQ(commit["receipt"]["idempotent"], false);
    // The selection at the start and six currency checks.
    EXPECT_EQ(service_->count("list_accounts"), 7u);
}

// The first run enrolls the key. The second still asks for a challenge but gets a receipt in
// reply, so there are two challenge requests and two commits, yet only one preparation and one
// completion.
TEST_F(PresenceEnrollmentRun, EnrolledKeyIsCommittedWithoutANewPreparation) {
    ASSERT_EQ(error_of(run()), "ok");
    ASSERT_EQ(error_of(run()), "ok");
    EXPECT_EQ(service_->count("prepare_lantrove_host_presence_enrollment"), 1u);
    EXPECT_EQ(routes_.completions(), 1u);
    EXPECT_EQ(routes_.challenge_requests(), 2u);
    ASSERT_EQ(service_->commits.size(), 2u);
    EXPECT_EQ(service_->commits[1]["receipt"]["idempotent"], true);
    // The counter covers both runs: 7 from the full one and 5 from the shorter one. Adding or
    // removing a currency check changes these numbers.
    EXPECT_EQ(service_->count("list_accounts"), 7u + 5u);
}

// Receipts that break a rule: nothing is committed. The idempotent ones come
// from the challenge request of a second run.
TEST_F(PresenceEnrollmentRun, ReceiptRules) {
    struct Case {
        const char* name;
        bool second_run;
        // Applied to an otherwise valid receipt, so each case breaks a single rule.
        std::function<void(json::OrderedValue&)> edit;
    };
    const Case cases[] = {
        {"no session refresh", false, [](auto& r) { r["sessionRefreshRequired"] = false; }},
        {"state pending", false, [](auto& r) { r["state"] = "pending"; }},
        {"upper-case digest", false,
         [](auto& r) {
             // The first seven characters stay as they are and only the rest changes case, which
             // shows that the digest's letter case matters.
             std::string d = r["publicKeyDigest"];
             std::ranges::transform(d.begin() + 7, d.end(), d.begin() + 7, ::toupper);
             r["publicKeyDigest"] = d;
         }},
        {"other provider", false, [](auto& r) { r["provider"] = "elsewhere"; }},
        {"version 2", false, [](auto& r) { r["contractVersion"] = "2"; }},
        {"extra member", false, [](auto& r) { r["extra"] = 1; }},
        {"not idempotent on the challenge", true, [](auto& r) { r["idempotent"] = false; }},
    };
    for (const auto& c : cases) {
        // Everything is built anew for each case, so none starts with a key that an earlier case
        // enrolled.
        testing::LocalRemoteServices services;
        testing::VidudovuPresenceRoutes routes(services);
        testing::LinkedAppInstance instance(services, "desktop-instance-8");
        auto service = std::make_shared<PresenceAccountService>();
        DeviceAccountClient client(service);
        auto session =
            DesktopInstalledSessionCredential::decode(
                instance.store()
                    .get(desktop_application_id, linked_session_account("desktop-instance-8"))
                    ->view())
                ->session();
        service->caller = {session.platform, session.application_id, session.app_instance_id,
                           session.signer_identity};
        routes.set_account({session.principal_id, session.actor_registration_id, session.platform,
                            session.application_id, session.app_instance_id,
                            instance.enrollment().public_key()});
        auto run = [&] {
            return enroll_from_store(instance.store(),
                                     {.base = services.auth_url(), .trust = services.trust()},
                                     "realm-main", session, client);
        };
        if (c.second_run) {
            ASSERT_EQ(error_of(run()), "ok") << c.name;
        }
        // Set only after the optional first run, which must enroll the key with an untouched
        // receipt.
        routes.edit_receipts(c.edit);
        EXPECT_EQ(error_of(run()), enrollment_rejected) << c.name;
        // With a second run the one commit is from the first; the edited receipt adds none.
        EXPECT_EQ(service->commits.size(), c.second_run ? 1u : 0u) << c.name;
    }
}

// The replacement credential means the same, yet the run stops: the stored bytes are compared, not
// their meaning. One preparation and no completion place the stop right after the prompt.
TEST_F(PresenceEnrollmentRun, CredentialChangedWhileThePresencePromptIsOpenStopsTheRun) {
    service_->on_prepare = [this] { touch_credential(); };
    EXPECT_EQ(error_of(run()), enrollment_rejected);
    EXPECT_EQ(service_->count("prepare_lantrove_host_presence_enrollment"), 1u);
    EXPECT_EQ(routes_.completions(), 0u);
    EXPECT_TRUE(service_->commits.empty());
}

TEST_F(PresenceEnrollmentRun, SelectionMovedOrGoneStopsTheRun) {
    const json::Value selected =
        json::parse(R"({"contract":"corvanthel.device-account.registry-record.v3",
            "deviceAccountId":"dacc_1","actorRegistrationId":"","actorAccountSpaceId":"",
            "actorAccountSpaceRevision":0,"actorEndpointId":"aend_1","selected":true,
            "defaultAccount":true,"display":null,"deviceFamilyId":"fam_1","enrollmentHosts":[],
            "appInstances":[],"alignmentState":"aligned","updatedAt":"2026-05-01T10:00:00Z"})")
            .value();
    // Takes the session's own registration and account space, so that the run starts with a
    // selection that matches it.
    auto account = selected;
    account["actorRegistrationId"] = session_.actor_registration_id;
    account["actorAccountSpaceId"] = session_.account_space_id;
    account["actorAccountSpaceRevision"] = session_.account_space_revision;
    auto renamed = account;
    // Only the timestamp differs, so even a small edit of the selected record counts as a move.
    renamed["updatedAt"] = "2026-05-02T10:00:00Z";
    for (const json::Value& later : {json::Value::array(), json::Value::array({renamed})}) {
        // Put back on each pass, because the previous hook left its own list behind.
        service_->accounts = json::Value::array({account});
        service_->on_prepare = [this, later] { service_->accounts = later; };
        EXPECT_EQ(error_of(run()), enrollment_rejected) << later.dump();
    }
    // One preparation per pass: both runs got through the first selection and were stopped only by
    // the change.
    EXPECT_EQ(service_->count("prepare_lantrove_host_presence_enrollment"), 2u);
    EXPECT_EQ(routes_.completions(), 0u);
}

// A fresh-identity candidate is not the account service's caller yet, and the
// account it leaves stays selected: only the candidate form of the run enrolls it.
TEST_F(PresenceEnrollmentRun, ACandidateIsEnrolledOnlyInTheCandidateForm) {
    service_->caller.app_instance_id = "desktop-instance-old";
    service_->accounts = json::parse(R"([{"contract":"corvanthel.device-account.registry-record.v3",
        "deviceAccountId":"dacc_old","actorRegistrationId":"areg_old","actorAccountSpaceId":"as_old",
        "actorAccountSpaceRevision":3,"actorEndpointId":"aend_1","selected":true,
        "defaultAccount":true,"display":null,"deviceFamilyId":"fam_1","enrollmentHosts":[],
        "appInstances":[],"alignmentState":"aligned","updatedAt":"2026-05-01T10:00:00Z"}])")
                             .value();
    // Any error will do here; what matters is that the ordinary form commits nothing.
    EXPECT_NE(error_of(run()), "ok");
    EXPECT_EQ(service_->commits.size(), 0u);

    const auto candidate = enroll_from_store(
        instance_.store(), {.base = services_.auth_url(), .trust = services_.trust()}, "realm-main",
        session_, client_, true);
    ASSERT_EQ(error_of(candidate), "ok") << routes_.last_refusal();
    ASSERT_EQ(service_->commits.size(), 1u);
    // The commit names the candidate's own app instance, not the old one that the service still
    // reports as its caller.
    EXPECT_EQ(service_->commits[0]["appInstanceId"], session_.app_instance_id);
}

// The credential changes while the service handles the commit, so the run's check after it fails
// although the commit is recorded. A caller must not take this error as proof that nothing was
// committed.
TEST_F(PresenceEnrollmentRun, ChangeAfterTheCommitIsReportedButTheCommitStands) {
    service_->on_commit = [this] { touch_credential(); };
    EXPECT_EQ(error_of(run()), enrollment_rejected);
    EXPECT_EQ(service_->commits.size(), 1u);
}

TEST_F(PresenceEnrollmentRun, MissingOrForeignCredentialIsRefusedBeforeAnyRequest) {
    auto other = session_;
    // One differing field is enough for the stored credential to count as foreign.
    other.device_id = "device_other";
    EXPECT_EQ(error_of(enroll_from_store(instance_.store(),
                                         {.base = services_.auth_url(), .trust = services_.trust()},
                                         "realm-main", other, client_)),
              enrollment_rejected);
    ASSERT_TRUE(instance_.store().remove(desktop_application_id, account()));
    EXPECT_EQ(error_of(run()), enrollment_rejected);
    // Covers both refusals above, the foreign session and the removed credential: neither
    // contacted the account service.
    EXPECT_TRUE(service_->operations.empty());
    EXPECT_EQ(routes_.challenge_requests(), 0u);
}

// The session, realm, origin and token rules of the run itself.
TEST_F(PresenceEnrollmentRun, SessionAndOriginRules) {
    struct Case {
        const char* name;
        // Works on fresh copies of the four inputs, so a case names only what it breaks and leaves
        // the others valid.
        std::function<void(DesktopLinkedSession&, std::string& base, std::string& realm,
                           std::string& access)>
            change;
        std::string error;
    };
    const std::string auth = services_.auth_url().href();
    // The path and query cases append to an address that ends in a slash, so "api/" becomes a path
    // and not part of the host. Replacing one character with a space keeps the token's length,
    // leaving that character as the only fault.
    const Case cases[] = {
        {"browser session",
         [](auto& s, auto&, auto&, auto&) { s.auth_provider = "desktop_browser_authorization"; },
         enrollment_rejected},
        {"realm not an identifier", [](auto&, auto&, auto& realm, auto&) { realm = "r"; },
         enrollment_rejected},
        {"base with a path", [](auto&, auto& base, auto&, auto&) { base += "api/"; },
         enrollment_rejected},
        {"base with a query", [](auto&, auto& base, auto&, auto&) { base += "?x=1"; },
         enrollment_rejected},
        {"http to another host",
         [](auto&, auto& base, auto&, auto&) { base = "http://auth.example/"; },
         enrollment_rejected},
        {"short token", [](auto&, auto&, auto&, auto& access) { access = std::string(31, 'a'); },
         stored_session_refused},
        {"token with a space", [](auto&, auto&, auto&, auto& access) { access[3] = ' '; },
         stored_session_refused},
    };
    // Copied within the same expression, while the decoded credential it comes from still exists.
    const std::string stored_token(
        DesktopInstalledSessionCredential::decode(credential_text_)->access_token());
    for (const auto& c : cases) {
        DesktopLinkedSession session = session_;
        std::string base = auth;
        std::string realm = "realm-main";
        std::string access = stored_token;
        c.change(session, base, realm, access);
        const Url url = *Url::parse(base);
        // Calls the inner step directly with a currency check that always succeeds. The store
        // plays no part, so a refusal comes from the inputs themselves.
        auto result = enroll_with({.base = url, .trust = services_.trust()}, session, client_,
                                  instance_.enrollment(), access, realm,
                                  [] { return std::expected<void, DesktopCoreError>(); });
        EXPECT_EQ(error_of(result), c.error) << c.name;
    }
    // Every case was refused locally, before the access token could be sent to any of these
    // addresses.
    EXPECT_EQ(routes_.challenge_requests(), 0u);
}

} // namespace
} // namespace corvanthel::presence_enrollment
