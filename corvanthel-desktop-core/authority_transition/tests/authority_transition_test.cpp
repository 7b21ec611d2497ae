/*
 * Exercises the move of a linked desktop session from one actor origin to another: request checks,
 * preparation, host signature, retention in the keychain, submission and installation of the
 * replacement session. Fixtures build an answer or receipt that is accepted as it stands, and the
 * refusal cases change a small piece of it, so a refusal can be traced to that piece.
 * PreparationFixture works without a network and PrepareFixture puts a TLS server under it;
 * InstallFixture hands receipts straight to the installer, while SubmitFixture runs sending,
 * installing and removal of the retained entry as one flow. Keychain write counts, recorded
 * requests and the signer's counters show side effects that the returned values do not.
 */
#include "corvanthel/authority_transition/authority_transition.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "faulty_keychain.hpp"
#include "https_test_server.hpp"
#include "linked_session_fixture.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::authority_transition {
namespace {

using namespace std::chrono_literals;

// Compares the kind alone, so a case passes whichever rule refused it. Where the wording matters,
// a test compares to_string() instead.
bool is_contract_error(const DesktopCoreError& error) {
    return error.kind() == DesktopCoreError::Kind::InvalidRuntimeContract;
}

// Gives the text without added whitespace. Bodies are both sent and expected in this form, so they
// can be compared byte for byte.
std::string compact_text(const json::Value& value) {
    return json::write_compact(value).value();
}

// Signs like the host key; the same message gives the same signature, so a
// repeated approval can produce byte-identical records.
class SoftwareTransitionSigner final : public TransitionHostSigner {
  public:
    // key_ is declared before public_key_ and so is initialized first; the public key is derived
    // from it. Swapping the two declarations would read an empty pointer here.
    SoftwareTransitionSigner()
        : key_(std::make_shared<crypto::P256PrivateKey>(crypto::p256_generate().value())),
          public_key_(crypto::p256_public_key(*key_).value()) {}
    // Notes the challenge and counts the call, then refuses or signs the SHA-256 digest of the
    // message. The method is const because the interface asks for it, which is why the state it
    // changes sits behind shared pointers.
    std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_authority_transition(std::string_view challenge_ref,
                              std::string_view message) const override {
        *last_challenge_ = std::string(challenge_ref);
        // Counted before the refusal check, so a refused call shows up in signatures() as well.
        ++*signatures_;
        // Tested ahead of the cache: a message signed earlier is refused too once refuse() has
        // been called.
        if (*refuse_) {
            return std::unexpected(DesktopCoreError::host_presence_unavailable("cancelled"));
        }
        // operator[] adds an empty entry for a message not met before, so an empty vector means
        // that nothing has been signed for it yet.
        auto& cached = (*cache_)[std::string(message)];
        if (cached.empty()) {
            const auto digest = crypto::sha256(message);
            auto signature = crypto::p256_sign_digest(*key_, digest).value();
            cached.assign(signature.begin(), signature.end());
        }
        // Returns a copy, leaving the cached bytes as they are for the next request with this
        // message.
        return cached;
    }
    [[nodiscard]] const crypto::P256PublicKey& public_key() const { return public_key_; }
    [[nodiscard]] int signatures() const { return *signatures_; }
    [[nodiscard]] const std::string& last_challenge() const { return *last_challenge_; }
    // There is no way back from this, so a test calls it after the approvals that must succeed.
    void refuse() const { *refuse_ = true; }

  private:
    // Copies of the signer share the key, the counters and the cache through these pointers. A
    // copy taken by the code under test would therefore still report to the signer the test holds.
    std::shared_ptr<crypto::P256PrivateKey> key_;
    crypto::P256PublicKey public_key_{};
    std::shared_ptr<int> signatures_ = std::make_shared<int>(0);
    std::shared_ptr<bool> refuse_ = std::make_shared<bool>(false);
    std::shared_ptr<std::string> last_challenge_ = std::make_shared<std::string>();
    // Keyed by the full signing message. ECDSA may give a different signature on every call, so
    // without this map a second approval of the same answer need not produce the same record.
    std::shared_ptr<std::map<std::string, std::vector<std::uint8_t>>> cache_ =
        std::make_shared<std::map<std::string, std::vector<std::uint8_t>>>();
};

// An origin passes only in its canonical spelling, because origins are later compared as plain
// text. Two spellings of one place would otherwise count as different, or a changed one could slip
// past a comparison.
TEST(TransitionOrigins, ExactOriginsAreTheParsersOwnSerialization) {
    struct Case {
        std::string_view text;
        bool accepted;
    };
    const Case cases[] = {
        {"https://actor.example", true},
        {"https://actor.example:8443", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:9000", true},
        {"http://localhost", true},
        {"http://localhost:9000", true},
        {"https://actor.example/", false},
        {"https://actor.example:443", false},
        {"HTTPS://actor.example", false},
        {"https://Actor.example", false},
        {"https://user@actor.example", false},
        {"https://user:pw@actor.example", false},
        {"https://actor.example?", false},
        {"https://actor.example?a=1", false},
        {"https://actor.example#", false},
        {"https://actor.example/hub", false},
        {"http://actor.example", false},
        {"http://[::1]", false},
        {"http://127.1", false},
        {"ftp://actor.example", false},
        {"actor.example", false},
        {"", false},
    };
    // Both functions go through the same table, so they cannot drift apart on these inputs.
    for (const Case& c : cases) {
        EXPECT_EQ(exact_origin(c.text), c.accepted) << c.text;
        EXPECT_EQ(exact_transition_origin(c.text), c.accepted) << c.text;
    }
}

// The accepted form is the prefix in lower case followed by exactly 64 lower-case hex digits.
// Digests are compared as text elsewhere, so one digest must have one spelling.
TEST(TransitionDigests, HashAcceptsOnlyLowerCaseSha256References) {
    const std::string hex(64, 'a');
    struct Case {
        std::string text;
        bool accepted;
    };
    // The lengths are chosen to separate the rules: "A" plus 63 digits is the right length with a
    // wrong case, hex.substr(1) alone is 63 digits, hex plus "a" is 65, and the "g" case has 64
    // characters of which the last is no hex digit. The second accepted entry is 16 digits plus 48
    // zeros.
    const Case cases[] = {
        {"sha256:" + hex, true},
        {"sha256:0123456789abcdef" + std::string(48, '0'), true},
        {"sha256:A" + hex.substr(1), false},
        {"sha256:" + hex.substr(1), false},
        {"sha256:" + hex + "a", false},
        {"SHA256:" + hex, false},
        {"sha256:" + hex.substr(1) + "g", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hash(c.text), c.accepted) << c.text;
    }
}

// Fixes the exact bytes that are hashed, since the other side must arrive at the same digest. The
// preparation digest covers a compact JSON object with requestDigest first and signingMessage
// second.
TEST(TransitionDigests, PreparationDigestEscapesTheLineFeedOfTheSigningMessage) {
    const std::string digest = "sha256:" + std::string(64, 'b');
    // This "\n" is one real line feed and the quotes are plain quotes, as the message is when it
    // is signed.
    const std::string message = std::string(native_approval_contract) + "\n{\"a\":\"/é\"}";
    // Inside the raw strings "\n" is a backslash and an n, and each inner quote carries its
    // backslash: the message as JSON writes it. The slash and the é stay unescaped; escaping
    // either would give other bytes and so another digest.
    const std::string expected_text = R"({"requestDigest":")" + digest + R"(","signingMessage":")" +
                                      std::string(native_approval_contract) +
                                      R"(\n{\"a\":\"/é\"}"})";
    EXPECT_EQ(preparation_digest(digest, message), sha256_reference(expected_text));
    // The configuration digest hashes a label, a line feed and then the configuration text as
    // given, so it differs from a bare SHA-256 of the same text.
    EXPECT_EQ(configuration_digest("{}"),
              sha256_reference("corvanthel.protected-failover-configuration.v1\n{}"));
}

// A request that passes every check. It is returned by value, so a test can spoil one member
// without affecting the next case.
AuthorityTransitionPrepareRequest sample_request() {
    return {
        .contract = std::string(prepare_request_contract),
        .transition_id = "transition-0001",
        .protected_authority_realm_id = "realm-north",
        .new_actor_origin = "https://replacement.example",
        .new_actor_runtime_id = "runtime-south",
        .new_actor_registration_id = "registration-south",
        .configuration_json = R"({"members":["a","b"]})",
        .promotion_evidence_json = R"({"term":2})",
        .expires_at = "2026-06-01T00:10:00Z",
    };
}

// Runs one change at a time through accept_prepare_request. The size bounds are inclusive: a text
// of exactly the largest size passes and one more character fails. The accepted texts at the bound
// consist of the letter x, so this step measures them and does not ask that they be JSON.
TEST(TransitionPrepareRequest, AcceptanceChecksEachMemberAndBothBounds) {
    struct Case {
        std::string_view name;
        std::function<void(AuthorityTransitionPrepareRequest&)> change;
        bool accepted;
    };
    // The first case changes nothing and proves that the sample itself is accepted; without it the
    // refusals below could all come from a broken sample.
    const Case cases[] = {
        {"as given", [](auto&) {}, true},
        {"other contract", [](auto& r) { r.contract += "x"; }, false},
        {"short transition id", [](auto& r) { r.transition_id = "ab"; }, false},
        {"realm with a slash", [](auto& r) { r.protected_authority_realm_id = "a/b"; }, false},
        {"origin with a slash", [](auto& r) { r.new_actor_origin += "/"; }, false},
        {"runtime id", [](auto& r) { r.new_actor_runtime_id = "-runtime"; }, false},
        {"registration id", [](auto& r) { r.new_actor_registration_id = ""; }, false},
        {"configuration at its bound",
         [](auto& r) { r.configuration_json.assign(largest_configuration, 'x'); }, true},
        {"configuration over its bound",
         [](auto& r) { r.configuration_json.assign(largest_configuration + 1, 'x'); }, false},
        {"evidence at its bound",
         [](auto& r) { r.promotion_evidence_json.assign(largest_promotion_evidence, 'x'); }, true},
        {"evidence over its bound",
         [](auto& r) { r.promotion_evidence_json.assign(largest_promotion_evidence + 1, 'x'); },
         false},
    };
    for (const Case& c : cases) {
        // A new sample for each case, so that changes do not pile up.
        auto request = sample_request();
        c.change(request);
        auto accepted = accept_prepare_request(request);
        EXPECT_EQ(accepted.has_value(), c.accepted) << c.name;
        // error() may be read only when there is no value, hence the guard instead of an
        // unconditional check.
        if (!accepted) {
            EXPECT_TRUE(is_contract_error(accepted.error())) << c.name;
        }
    }
}

// The record can be read from an object by member name or from an array by position, and both must
// give an equal request.
TEST(TransitionPrepareRequest, ReadsTheObjectOrAnArrayOfExactlyNineStrings) {
    const auto request = sample_request();
    // Written to text and parsed again, so the reader works on what would arrive over the wire and
    // not on the value the encoder built.
    const json::Value object =
        json::parse(json::write_compact(encode_json(request)).value()).value();
    // Walking the object yields its values in member order, which is the order the array form
    // relies on.
    json::Value array = json::Value::array();
    for (const auto& item : encode_json(request)) {
        array.push_back(item.get<std::string>());
    }
    EXPECT_EQ(prepare_request_record().read(object).value(), request);
    EXPECT_EQ(prepare_request_record().read(array).value(), request);
    // One item short and one item over: eight and ten strings are both refused, so the array form
    // ignores no surplus and fills in nothing.
    json::Value short_array = array;
    short_array.erase(short_array.size() - 1);
    json::Value long_array = array;
    long_array.push_back("extra");
    EXPECT_FALSE(prepare_request_record().read(short_array));
    EXPECT_FALSE(prepare_request_record().read(long_array));
    EXPECT_FALSE(prepare_request_record().read(json::Value("text")));
    // Written in the order of the record, compactly: the body sent to vidudovu.
    EXPECT_TRUE(
        json::write_compact(encode_json(request))
            .value()
            .starts_with(
                R"({"contract":"corvanthel.vidudovu.authority-transition-prepare-request.v1","transitionId":)"));
}

// vidudovu's answer for a session and request, each piece open to change.
struct AnswerParts {
    // The outer answer, without signingMessage and preparationDigest until finish() adds them.
    json::Value response;
    // The JSON that follows the first line of the signing message. Kept apart so that a test can
    // alter it before the message is put together.
    json::Value body;
};

// answer_parts() and accept() read request_ and session_ when they are called. A test that changes
// request_ first therefore gets an answer that fits the change. request_digest_ is a fixed text
// and does not follow request_.
class PreparationFixture : public ::testing::Test {
  protected:
    DesktopLinkedSession session_ = test::valid_session();
    VerifiedApplicationIdentity identity_ = test::verified_identity();
    AuthorityTransitionPrepareRequest request_ = sample_request();
    SoftwareTransitionSigner signer_;
    // Shared with store_, so a test can switch on faults or read the write count while the store
    // is in use.
    std::shared_ptr<corvanthel::testing::FaultyKeychain> keychain_ =
        std::make_shared<corvanthel::testing::FaultyKeychain>();
    // Must stay below keychain_, because members are initialized in declaration order and the
    // store takes that pointer.
    CredentialStore store_{keychain_};
    const std::string request_digest_ = "sha256:" + std::string(64, 'c');

    // Builds an answer that satisfies the acceptance rules for the present session_ and request_.
    // Signing message and digest are left out so that a case can change the parts first and still
    // get matching ones from finish().
    AnswerParts answer_parts() const {
        const std::string approval_id = "ata_" + std::string(64, 'c');
        // Six of these members are repeated in nativeApproval and must agree with it. The
        // principal, application and instance stand only in the body and are held against the
        // session.
        json::Value body = {
            {"contract", native_approval_contract},      {"approvalId", approval_id},
            {"requestDigest", request_digest_},          {"sessionRef", "session-ref-1"},
            {"issuedAt", "2026-06-01T00:00:00Z"},        {"expiresAt", "2026-06-01T00:05:00Z"},
            {"principalId", session_.principal_id},      {"applicationId", session_.application_id},
            {"appInstanceId", session_.app_instance_id},
        };
        // Has no proof: approve() adds that, and an answer arriving with one is refused.
        json::Value native_approval = {
            {"contract", native_approval_contract}, {"approvalId", approval_id},
            {"requestDigest", request_digest_},     {"sessionRef", "session-ref-1"},
            {"issuedAt", "2026-06-01T00:00:00Z"},   {"expiresAt", "2026-06-01T00:05:00Z"},
        };
        // The old side is taken from the session and the new side from the request, which are the
        // two sources accept() compares against.
        json::Value transition = {
            {"transitionId", request_.transition_id},
            {"actorPrincipalId", session_.principal_id},
            {"actorAccountSpaceId", session_.account_space_id},
            {"actorAccountSpaceRevision", session_.account_space_revision},
            {"oldActorOrigin", session_.actor_base_url},
            {"oldActorRegistrationId", session_.actor_registration_id},
            {"newActorOrigin", request_.new_actor_origin},
            {"newActorRuntimeId", request_.new_actor_runtime_id},
            {"newActorRegistrationId", request_.new_actor_registration_id},
            {"configurationJson", request_.configuration_json},
        };
        // "carriedOn" inside the admission is a member no rule reads; it must pass and survive
        // approval. An unknown member at the top level of the answer is refused instead.
        json::Value response = {
            {"contract", preparation_contract},
            {"requestDigest", request_digest_},
            {"review",
             {{"operation", review_operation},
              {"principalId", session_.principal_id},
              {"fromActorOrigin", session_.actor_base_url},
              {"toActorOrigin", request_.new_actor_origin},
              {"expiresAt", "2026-06-01T00:05:00Z"}}},
            {"admission",
             {{"contract", admission_contract},
              {"transition", transition},
              {"nativeApproval", native_approval},
              {"carriedOn", {{"kept", true}}}}},
        };
        return {std::move(response), std::move(body)};
    }

    // Signing message and digest made from the body, so a change to the body
    // leaves the digest rule satisfied.
    static std::string finish(AnswerParts parts) {
        // The message is the contract name, one line feed and the compact body, which is the
        // layout accept() takes apart again.
        const std::string message =
            std::string(native_approval_contract) + "\n" + compact_text(parts.body);
        parts.response["signingMessage"] = message;
        // Takes requestDigest from the response and not from request_digest_, so an answer with a
        // changed request digest still carries a preparation digest that fits it.
        parts.response["preparationDigest"] =
            preparation_digest(parts.response["requestDigest"].get<std::string>(), message);
        return compact_text(parts.response);
    }

    // Goes through the public entry point with the fixture's request and session, so a test has to
    // supply only the answer text.
    std::expected<PreparedAuthorityTransition, DesktopCoreError>
    accept(const std::string& answer) const {
        return PreparedAuthorityTransition::accept(answer, request_, session_);
    }
    // Parses a new answer on every call. approve() and approve_and_retain_in() consume the value
    // they are called on, so each attempt needs its own.
    PreparedAuthorityTransition prepared() const { return accept(finish(answer_parts())).value(); }
    // Derived from the answer itself, so it fits prepared() until a test alters one of its
    // members.
    AuthorityTransitionExpectation expectation() const { return prepared().expectation().value(); }
};

// The expectation is what a later receipt is held against. It keeps a digest of the configuration
// in place of the text, and its base URL is the origin named in the request.
TEST_F(PreparationFixture, AcceptsTheAnswerAndPinsItsExpectation) {
    auto p = accept(finish(answer_parts()));
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->request_digest, request_digest_);
    EXPECT_EQ(p->review.to_actor_origin, request_.new_actor_origin);
    const auto expected = p->expectation();
    ASSERT_TRUE(expected);
    EXPECT_EQ(*expected,
              (AuthorityTransitionExpectation{
                  .transition_id = request_.transition_id,
                  .request_digest = request_digest_,
                  .configuration_digest = configuration_digest(request_.configuration_json),
                  .new_actor_runtime_id = request_.new_actor_runtime_id,
                  .new_actor_registration_id = request_.new_actor_registration_id,
                  .new_actor_base_url = request_.new_actor_origin,
              }));
}

// Every case must be refused with the contract error. finish() runs after the change, so signing
// message and preparation digest are consistent again and cannot be the cause of the refusal.
TEST_F(PreparationFixture, EachAcceptanceRuleRefusesTheAnswer) {
    using Change = std::function<void(AnswerParts&)>;
    // The written return type matters here and in the two helpers below: plain auto would return a
    // copy, the change would be lost and the untouched answer would be accepted.
    auto admission = [](AnswerParts& a) -> json::Value& { return a.response["admission"]; };
    auto transition = [&](AnswerParts& a) -> json::Value& { return admission(a)["transition"]; };
    auto approval = [&](AnswerParts& a) -> json::Value& { return admission(a)["nativeApproval"]; };
    struct Case {
        std::string_view name;
        Change change;
    };
    // The session's revision is 7. The text "7" and the fraction 7.0 are refused for their type,
    // and 6 for lying behind the session. The contract and approval id cases set the same wrong
    // value in the approval and the body, so the two copies agree and the value itself must be
    // refused. The session reference and expiry cases change one side only and break the
    // agreement.
    const Case cases[] = {
        {"unknown answer member", [](auto& a) { a.response["extra"] = 1; }},
        {"admission not an object", [&](auto& a) { admission(a) = json::Value::array(); }},
        {"no transition", [&](auto& a) { admission(a).erase("transition"); }},
        {"body is an array", [](auto& a) { a.body = json::Value::array({1}); }},
        {"body is a string", [](auto& a) { a.body = "text"; }},
        {"no native approval", [&](auto& a) { admission(a).erase("nativeApproval"); }},
        {"other answer contract", [](auto& a) { a.response["contract"] = "x.v1"; }},
        {"digest in upper case",
         [](auto& a) { a.response["requestDigest"] = "sha256:" + std::string(64, 'C'); }},
        {"other operation", [](auto& a) { a.response["review"]["operation"] = "Move"; }},
        {"review of another principal", [](auto& a) { a.response["review"]["principalId"] = "p"; }},
        {"review from elsewhere",
         [](auto& a) { a.response["review"]["fromActorOrigin"] = "https://other.example"; }},
        {"review to elsewhere",
         [](auto& a) { a.response["review"]["toActorOrigin"] = "https://other.example"; }},
        {"other admission contract", [&](auto& a) { admission(a)["contract"] = "x"; }},
        {"other transition id", [&](auto& a) { transition(a)["transitionId"] = "transition-2"; }},
        {"revision as text", [&](auto& a) { transition(a)["actorAccountSpaceRevision"] = "7"; }},
        {"revision as a fraction",
         [&](auto& a) { transition(a)["actorAccountSpaceRevision"] = 7.0; }},
        {"revision behind", [&](auto& a) { transition(a)["actorAccountSpaceRevision"] = 6; }},
        {"old origin", [&](auto& a) { transition(a)["oldActorOrigin"] = "https://o.example"; }},
        {"old registration", [&](auto& a) { transition(a)["oldActorRegistrationId"] = "r"; }},
        {"new origin", [&](auto& a) { transition(a)["newActorOrigin"] = "https://o.example"; }},
        {"new runtime", [&](auto& a) { transition(a)["newActorRuntimeId"] = "runtime-x"; }},
        {"new registration", [&](auto& a) { transition(a)["newActorRegistrationId"] = "reg-x"; }},
        {"approval names another request",
         [&](auto& a) { approval(a)["requestDigest"] = "sha256:" + std::string(64, 'd'); }},
        {"proof already present", [&](auto& a) { approval(a)["proof"] = json::Value::object(); }},
        {"body of another application", [](auto& a) { a.body["applicationId"] = "other.app"; }},
        {"body of another instance", [](auto& a) { a.body["appInstanceId"] = "instance-x"; }},
        {"body without principal", [](auto& a) { a.body.erase("principalId"); }},
        {"other approval contract",
         [&](auto& a) { approval(a)["contract"] = a.body["contract"] = "x"; }},
        {"other approval id",
         [&](auto& a) { approval(a)["approvalId"] = a.body["approvalId"] = "ata_x"; }},
        {"session reference differs", [](auto& a) { a.body["sessionRef"] = "session-ref-2"; }},
        {"expiry only in the approval", [](auto& a) { a.body.erase("expiresAt"); }},
        {"issue time as a number", [](auto& a) { a.body["issuedAt"] = 1; }},
    };
    for (const Case& c : cases) {
        auto parts = answer_parts();
        c.change(parts);
        // Uses the parts as changed; the next case starts from a new answer_parts().
        auto accepted = accept(finish(std::move(parts)));
        // Stops the test when a case is accepted, as there is no error to read in that event.
        ASSERT_FALSE(accepted) << c.name;
        EXPECT_TRUE(is_contract_error(accepted.error())) << c.name;
    }
}

// Covers what the table above cannot, since finish() would repair it: a message without a body, a
// wrong digest, members absent on both sides and a repeated member.
TEST_F(PreparationFixture, SigningMessageAndDigestMustBeVidudovusOwn) {
    auto parts = answer_parts();
    // Only the first line: nothing after it reads as JSON.
    parts.response["signingMessage"] = std::string(native_approval_contract) + "\n";
    // The digest is computed for the shortened message, so it matches and only the missing body is
    // left to refuse.
    parts.response["preparationDigest"] =
        preparation_digest(request_digest_, parts.response["signingMessage"].get<std::string>());
    EXPECT_FALSE(accept(compact_text(parts.response)));

    auto answer = json::parse(finish(answer_parts())).value();
    // Well formed but wrong, so the form check passes and the comparison has to refuse it.
    answer["preparationDigest"] = "sha256:" + std::string(64, '0');
    EXPECT_FALSE(accept(compact_text(answer)));

    // Members missing on both sides compare as null and pass.
    auto without = answer_parts();
    without.body.erase("sessionRef");
    // Removing a member from one side only is refused, as the expiresAt case above shows; the
    // approval and the body must lose it together.
    without.response["admission"]["nativeApproval"].erase("sessionRef");
    EXPECT_TRUE(accept(finish(std::move(without))));

    // A repeated member makes the answer unreadable.
    const std::string text = finish(answer_parts());
    // substr(1) drops the opening brace, so a second contract member lands in front of the genuine
    // answer. Parsers that keep the first or the last of two equal names would disagree about it,
    // hence the refusal of the whole text.
    EXPECT_FALSE(accept("{\"contract\":\"x\"," + text.substr(1)));
}

// The changes are made in the prepared value after accept() has passed it. The refusals therefore
// come from expectation() itself, which checks the form of each text again before pinning it.
TEST_F(PreparationFixture, ExpectationNeedsEveryTransitionTextWellFormed) {
    using Change = std::function<void(json::Value&)>;
    const std::pair<std::string_view, Change> cases[] = {
        {"no configuration", [](auto& t) { t.erase("configurationJson"); }},
        {"configuration as object",
         [](auto& t) { t["configurationJson"] = json::Value::object(); }},
        {"short transition id", [](auto& t) { t["transitionId"] = "ab"; }},
        {"runtime id", [](auto& t) { t["newActorRuntimeId"] = 5; }},
        {"registration id", [](auto& t) { t["newActorRegistrationId"] = "a b c"; }},
        {"origin with a path", [](auto& t) { t["newActorOrigin"] = "https://r.example/x"; }},
    };
    for (const auto& [name, change] : cases) {
        auto p = prepared();
        // In the prepared value, request holds the admission object of the answer, which is why
        // the transition is found directly below it.
        change(p.request["transition"]);
        auto expected = p.expectation();
        ASSERT_FALSE(expected) << name;
        EXPECT_TRUE(is_contract_error(expected.error())) << name;
    }
    auto p = prepared();
    // The request digest is a field of its own outside the admission, so its form needs a separate
    // check.
    p.request_digest = "sha256:short";
    EXPECT_FALSE(p.expectation());
}

// Approval consumes the prepared value and returns the admission with a proof added to
// nativeApproval; all else must come through as it was.
TEST_F(PreparationFixture, ApprovalAddsAVerifiedProofAndKeepsUnreadMembers) {
    auto p = prepared();
    // Copied first, because approve() moves from p and the message is needed afterwards to verify
    // the signature.
    const std::string message = p.signing_message;
    auto approved = std::move(p).approve(signer_);
    ASSERT_TRUE(approved) << approved.error().to_string();
    // The reference shown to the host is the prefix and 32 characters, half as many as the 64 hex
    // digits in the request digest and the approval id.
    EXPECT_EQ(signer_.last_challenge(), "psi_" + std::string(32, 'c'));
    const json::Value& proof = (*approved)["nativeApproval"]["proof"];
    EXPECT_EQ(proof["algorithm"], "ES256");
    const std::string signature = proof["signature"].get<std::string>();
    // An ES256 signature is 64 bytes, two 32-byte numbers. Base64 needs 512 / 6 = 85.3 characters
    // for them, so 86 without padding; with padding it would be 88.
    EXPECT_EQ(signature.size(), 86U);
    auto bytes = encoding::base64_decode(signature, encoding::Base64Alphabet::UrlSafe,
                                         encoding::Padding::Unpadded);
    ASSERT_TRUE(bytes);
    // Verified with the signer's public key over the digest of the message saved above, which ties
    // the proof to the text that was presented for signing.
    EXPECT_TRUE(crypto::p256_verify_digest(signer_.public_key(), crypto::sha256(message), *bytes));
    EXPECT_EQ((*approved)["carriedOn"]["kept"], true);
    // Also pins the member order inside the proof, since the record is later compared as bytes.
    EXPECT_EQ(compact_text(proof).find("{\"algorithm\""), 0U);

    auto not_object = prepared();
    // Text cannot hold a proof member, so the approval must end with the contract error.
    not_object.request["nativeApproval"] = "text";
    auto refused = std::move(not_object).approve(signer_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_contract_error(refused.error()));

    // Comes last because it cannot be undone. The message is already in the signer's cache by now,
    // and the refusal must win all the same.
    signer_.refuse();
    auto cancelled = prepared().approve(signer_);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), DesktopCoreError::Kind::HostPresenceUnavailable);
}

// An application instance has one slot for a pending transition. The same record may be stored
// again, a different one may not replace it.
TEST_F(PreparationFixture, RetainsTheApprovalOnceForTheSession) {
    const auto expected = expectation();
    // The expectation is passed in separately, so the caller's approval is held against the answer
    // and not against itself.
    ASSERT_TRUE(prepared().approve_and_retain_in(signer_, expected, session_, identity_, store_));
    auto stored = store_.get(session_.application_id, retention_account(session_));
    ASSERT_TRUE(stored);
    // Copied out of the stored buffer, so it can be compared with the slot after the later
    // attempts.
    const std::string text(stored->view());
    auto retained = read_retained_text(text);
    ASSERT_TRUE(retained) << retained.error().message;
    EXPECT_TRUE(retained_belongs_to(*retained, session_));
    EXPECT_EQ(retained->expectation, expected);
    // The revision must be written as a bare number; the comma in the pattern rules out 7 as the
    // start of a longer one, such as 70.
    EXPECT_NE(text.find("\"accountSpaceRevision\":7,"), std::string::npos);
    EXPECT_TRUE(retained->request["nativeApproval"].contains("proof"));

    // The very same bytes again: success without a write.
    const int writes = keychain_->writes;
    // Relies on the signer's cache: the same message gives the same signature, hence the same
    // record, and the store need not be written.
    EXPECT_TRUE(prepared().approve_and_retain_in(signer_, expected, session_, identity_, store_));
    EXPECT_EQ(keychain_->writes, writes);

    // Another transition for this instance is refused and the entry stays.
    request_.transition_id = "transition-0002";
    // Made from the changed request_, as is the expectation below. The two agree, so what refuses
    // the call is the entry already in the slot.
    auto other = prepared();
    auto refused =
        std::move(other).approve_and_retain_in(signer_, expectation(), session_, identity_, store_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_contract_error(refused.error()));
    // If the second approval replaced the first, a transition that had been approved and perhaps
    // not yet submitted would be lost.
    EXPECT_EQ(store_.get(session_.application_id, retention_account(session_))->view(), text);

    // Another instance keeps its own entry.
    auto second = session_;
    second.app_instance_id = "desktop-instance-0002";
    // The instance id is part of the account name, so two instances of one application do not
    // share a slot.
    EXPECT_EQ(retention_account(second), "authority-transition-pending-v1:desktop-instance-0002");
}

// The signature count tells the order of the checks: a wrong request digest is found before the
// host is asked to sign, a wrong configuration digest only afterwards. In both cases nothing
// reaches the keychain.
TEST_F(PreparationFixture, RetentionRefusesBeforeOrAfterSigningAndStoresNothing) {
    auto expected = expectation();
    // Well formed, with d in place of c, so it fails on comparison and not on form.
    expected.request_digest = "sha256:" + std::string(64, 'd');
    auto wrong_digest =
        prepared().approve_and_retain_in(signer_, expected, session_, identity_, store_);
    ASSERT_FALSE(wrong_digest);
    EXPECT_TRUE(is_contract_error(wrong_digest.error()));
    EXPECT_EQ(signer_.signatures(), 0);

    // Signed, then found not to match the configuration approved.
    expected = expectation();
    // The digest of "{}" is valid in form but does not belong to the configuration in the request.
    expected.configuration_digest = configuration_digest("{}");
    auto wrong_configuration =
        prepared().approve_and_retain_in(signer_, expected, session_, identity_, store_);
    ASSERT_FALSE(wrong_configuration);
    EXPECT_TRUE(is_contract_error(wrong_configuration.error()));
    // One in total: the first attempt added nothing and the second was signed before it was
    // refused.
    EXPECT_EQ(signer_.signatures(), 1);

    auto other_identity = identity_;
    // A verified identity whose signer differs from the one in the session must not approve for
    // that session.
    other_identity.signer_identity += "x";
    EXPECT_FALSE(
        prepared().approve_and_retain_in(signer_, expectation(), session_, other_identity, store_));
    EXPECT_EQ(keychain_->writes, 0);

    // The slot is read before it is written. A failed read must not be taken for an empty slot, or
    // an entry already there could be overwritten; so the call fails and the write count stays at
    // 0.
    keychain_->fail_reads = true;
    auto unreadable =
        prepared().approve_and_retain_in(signer_, expectation(), session_, identity_, store_);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), DesktopCoreError::Kind::GatewayProofUnavailable);
    EXPECT_EQ(keychain_->writes, 0);
}

TEST(RetainedTransition, ReadsOnlyTheExactRecord) {
    // The revision is 2^64 - 1, the largest unsigned 64-bit value, which a double cannot hold
    // exactly. The request members are given as b, then a, to show how the writer orders them.
    RetainedAuthorityTransition retained{
        .contract = std::string(retained_contract),
        .request = {{"b", 1}, {"a", 2}},
        .expectation = {"transition-0001", "sha256:" + std::string(64, 'c'),
                        "sha256:" + std::string(64, 'd'), "runtime-south", "registration-south",
                        "https://replacement.example"},
        .principal_id = "principal",
        .account_space_id = "as_space",
        .account_space_revision = 18'446'744'073'709'551'615ULL,
        .actor_registration_id = "registration",
        .actor_base_url = "https://actor.example",
        .application_id = "app",
        .app_instance_id = "instance",
    };
    const std::string text = write_retained(retained).value();
    // The record keeps its own member order, contract, request, expectation, while the members
    // inside the request come out sorted by name: a before b.
    EXPECT_TRUE(text.starts_with(
        R"({"contract":"corvanthel.desktop.retained-authority-transition.v1","request":{"a":2,"b":1},"expectation":{"transitionId":)"));
    auto back = read_retained_text(text);
    ASSERT_TRUE(back);
    // Reading through a floating-point number would round the value, and the entry would then no
    // longer match the session it was stored for.
    EXPECT_EQ(back->account_space_revision, retained.account_space_revision);
    // Cuts off the closing brace and appends one more member, so the text stays valid JSON and
    // only the strict member list can refuse it.
    EXPECT_FALSE(read_retained_text(text.substr(0, text.size() - 1) + R"(,"extra":1})"));
    auto missing = json::parse(text).value();
    // No member is optional, and below, a revision given as text is not converted to a number.
    missing.erase("appInstanceId");
    EXPECT_FALSE(read_retained_text(compact_text(missing)));
    auto revision_text = json::parse(text).value();
    revision_text["accountSpaceRevision"] = "7";
    EXPECT_FALSE(read_retained_text(compact_text(revision_text)));
}

// ---- installation -------------------------------------------------------------------

class InstallFixture : public ::testing::Test {
  protected:
    DesktopLinkedSession session_ = test::valid_session();
    VerifiedApplicationIdentity identity_ = test::verified_identity();
    std::shared_ptr<corvanthel::testing::FaultyKeychain> keychain_ =
        std::make_shared<corvanthel::testing::FaultyKeychain>();
    CredentialStore store_{keychain_};
    // A fixed clock, which by the window test further down stands at 2026-06-01T00:00:00Z. It is
    // passed to the installer, so limits can be tested to the nanosecond.
    rfc3339::Instant now_ = test::test_now();
    // Differs from the token already installed, so a test can tell which credential is in the
    // store.
    const std::string new_token_ = std::string(48, 'N');
    // What the receipt has to confirm. receipt() fills its members from here, so the two agree
    // until a test changes one.
    AuthorityTransitionExpectation expectation_{
        .transition_id = "transition-0001",
        .request_digest = "sha256:" + std::string(64, 'c'),
        .configuration_digest = "sha256:" + std::string(64, 'd'),
        .new_actor_runtime_id = "runtime-south",
        .new_actor_registration_id = "registration-south",
        .new_actor_base_url = "https://replacement.example",
    };

    // Makes the one keychain write that the refusal test counts on.
    void SetUp() override { install_current_credential(); }

    // Separate from SetUp because a successful install replaces the stored credential; a test that
    // installs again must first put the original back.
    void install_current_credential() {
        auto credential = DesktopInstalledSessionCredential::new_with_routing(
            test::test_token(), test::attestation_for(test::test_token()), session_, now_);
        ASSERT_TRUE(credential);
        // Uses the application id and account under which the installer looks up the current
        // credential.
        ASSERT_TRUE(store_.set_validated(session_.application_id,
                                         linked_session_account(session_.app_instance_id),
                                         credential->serialize().value()));
    }

    // Members about the transition and the new actor come from expectation_, the remaining
    // identity from session_, so the replacement differs from the old session in registration,
    // base URL, expiry and token. The attestation is made for the new token; appliedAt lies ten
    // seconds before now_.
    json::Value receipt() const {
        return {
            {"contract", receipt_contract},
            {"transitionId", expectation_.transition_id},
            {"status", "applied"},
            {"requestDigest", expectation_.request_digest},
            {"evidenceDigest", "sha256:" + std::string(64, 'e')},
            {"configurationDigest", expectation_.configuration_digest},
            {"promotionTerm", 3},
            {"committedLogPosition", 42},
            {"newActorRuntimeId", expectation_.new_actor_runtime_id},
            {"appliedAt", "2026-05-31T23:59:50Z"},
            {"idempotent", false},
            {"replacementSession",
             {
                 {"contract", replacement_session_contract},
                 {"accessToken", new_token_},
                 {"principalId", session_.principal_id},
                 {"accountSpaceId", session_.account_space_id},
                 {"accountSpaceRevision", session_.account_space_revision},
                 {"actorRegistrationId", expectation_.new_actor_registration_id},
                 {"actorBaseUrl", expectation_.new_actor_base_url},
                 {"deviceId", session_.device_id},
                 {"appInstanceId", session_.app_instance_id},
                 {"applicationId", session_.application_id},
                 {"platform", session_.platform},
                 {"signerIdentity", session_.signer_identity},
                 {"assuranceClass", session_.assurance_class},
                 {"runtimeFamilies", session_.runtime_families},
                 {"expiresAt", "2026-06-02T00:00:00Z"},
                 {"routingAttestation", test::attestation_for(new_token_)},
             }},
        };
    }

    // Runs the installer directly on a body, with the fixed clock and no HTTP.
    std::expected<InstalledAuthorityTransition, DesktopCoreError>
    install(const json::Value& body) const {
        return install_from_store(compact_text(body), expectation_, session_, identity_, now_,
                                  store_);
    }

    // Gives the raw stored text as a copy, so a test can hold it across later calls. The entry
    // must be present, as the result is dereferenced directly.
    std::string stored_credential() const {
        return std::string(
            store_.get(session_.application_id, linked_session_account(session_.app_instance_id))
                ->view());
    }
};

// Shows what the replacement may change and how times are treated: the session keeps the expiry
// text as received, while the evidence holds it in UTC without the fraction.
TEST_F(InstallFixture, InstallsTheReplacementSessionAndFillsTheEvidence) {
    auto body = receipt();
    // Ahead of the session's 7, which is accepted and carried into the new session; a lower number
    // is refused.
    body["replacementSession"]["accountSpaceRevision"] = 9;
    // 10:00:00.5 at +02:00 is 08:00:00.5 in UTC and appears in the evidence as 08:00:00Z.
    body["replacementSession"]["expiresAt"] = "2026-06-01T10:00:00.5+02:00";
    // 02:00:05.75 at +02:00 is 00:00:05.75 in UTC, so 5.75 seconds ahead of now_ and still within
    // the 30 allowed; the evidence drops the .75.
    body["appliedAt"] = "2026-06-01T02:00:05.75+02:00";
    body["idempotent"] = true;
    auto installed = install(body);
    ASSERT_TRUE(installed) << installed.error().to_string();

    // Starts from the old session and sets four members, so the comparison also proves that the
    // others were left alone.
    auto expected_session = session_;
    expected_session.actor_registration_id = "registration-south";
    expected_session.actor_base_url = "https://replacement.example";
    expected_session.expires_at = "2026-06-01T10:00:00.5+02:00";
    expected_session.account_space_revision = 9;
    EXPECT_EQ(installed->session, expected_session);

    const auto& evidence = installed->evidence;
    EXPECT_EQ(evidence.contract, evidence_contract);
    EXPECT_EQ(evidence.applied_at, "2026-06-01T00:00:05Z");
    EXPECT_EQ(evidence.session_expires_at, "2026-06-01T08:00:00Z");
    EXPECT_EQ(evidence.promotion_term, 3U);
    EXPECT_EQ(evidence.committed_log_position, 42U);
    EXPECT_EQ(evidence.source_principal_id, session_.principal_id);
    EXPECT_EQ(evidence.new_actor_base_url, "https://replacement.example");
    // The attestation is handed back in the evidence, the only place where it remains, as the
    // stored credential does not carry it.
    EXPECT_EQ(evidence.routing_attestation, test::attestation_for(new_token_));

    // The written credential carries the new token, the new session and no
    // routing attestation.
    auto written = DesktopInstalledSessionCredential::decode(stored_credential());
    ASSERT_TRUE(written);
    // Read back from the store and not from the result, so this proves what was written.
    EXPECT_EQ(written->access_token(), new_token_);
    EXPECT_EQ(written->session(), expected_session);
    EXPECT_FALSE(written->routing_attestation().has_value());
}

// Each change must give the contract error and leave the old credential untouched; a partly
// trusted receipt must not cost the user a working session.
TEST_F(InstallFixture, ReceiptAndReplacementMutationsAreRefusedAndNothingIsWritten) {
    using Change = std::function<void(json::Value&)>;
    auto session = [](json::Value& b) -> json::Value& { return b["replacementSession"]; };
    // The status is compared exactly, so "Applied" fails. Term and log position start at 1, so 0
    // and -1 are refused. The idempotent member must be a boolean: null is no better than leaving
    // it out. Revision 6 lies behind the session's 7. Digest cases with 64 times f are valid in
    // form and fail on comparison, while "sha256:E" fails on form.
    const std::pair<std::string_view, Change> cases[] = {
        {"extra receipt member", [](auto& b) { b["extra"] = 1; }},
        {"no idempotent", [](auto& b) { b.erase("idempotent"); }},
        {"null idempotent", [](auto& b) { b["idempotent"] = nullptr; }},
        {"extra session member", [&](auto& b) { session(b)["extra"] = 1; }},
        {"other contract", [](auto& b) { b["contract"] = "x"; }},
        {"status Applied", [](auto& b) { b["status"] = "Applied"; }},
        {"status pending", [](auto& b) { b["status"] = "pending"; }},
        {"other transition", [](auto& b) { b["transitionId"] = "transition-0002"; }},
        {"other request digest",
         [](auto& b) { b["requestDigest"] = "sha256:" + std::string(64, 'f'); }},
        {"evidence digest form", [](auto& b) { b["evidenceDigest"] = "sha256:E"; }},
        {"other configuration",
         [](auto& b) { b["configurationDigest"] = "sha256:" + std::string(64, 'f'); }},
        {"term 0", [](auto& b) { b["promotionTerm"] = 0; }},
        {"position 0", [](auto& b) { b["committedLogPosition"] = 0; }},
        {"negative term", [](auto& b) { b["promotionTerm"] = -1; }},
        {"other runtime", [](auto& b) { b["newActorRuntimeId"] = "runtime-x"; }},
        {"applied at unreadable", [](auto& b) { b["appliedAt"] = "yesterday"; }},
        {"session contract", [&](auto& b) { session(b)["contract"] = "x"; }},
        {"principal", [&](auto& b) { session(b)["principalId"] = "other"; }},
        {"account space", [&](auto& b) { session(b)["accountSpaceId"] = "as_other"; }},
        {"revision behind", [&](auto& b) { session(b)["accountSpaceRevision"] = 6; }},
        {"registration", [&](auto& b) { session(b)["actorRegistrationId"] = "reg-x"; }},
        {"base url", [&](auto& b) { session(b)["actorBaseUrl"] = "https://o.example"; }},
        {"device", [&](auto& b) { session(b)["deviceId"] = "device-x"; }},
        {"instance", [&](auto& b) { session(b)["appInstanceId"] = "instance-x"; }},
        {"application", [&](auto& b) { session(b)["applicationId"] = "app-x"; }},
        {"platform", [&](auto& b) { session(b)["platform"] = "other"; }},
        {"signer", [&](auto& b) { session(b)["signerIdentity"] = "other"; }},
        {"assurance", [&](auto& b) { session(b)["assuranceClass"] = "other"; }},
        {"families reordered",
         [&](auto& b) { session(b)["runtimeFamilies"] = json::Value::array({"svm", "evm"}); }},
        {"expiry unreadable", [&](auto& b) { session(b)["expiresAt"] = "soon"; }},
    };
    // No credential is put back inside the loop, because a refused receipt must not have changed
    // it.
    const std::string before = stored_credential();
    for (const auto& [name, change] : cases) {
        auto body = receipt();
        change(body);
        auto installed = install(body);
        ASSERT_FALSE(installed) << name;
        EXPECT_TRUE(is_contract_error(installed.error())) << name;
    }
    EXPECT_EQ(stored_credential(), before);
    // The single write is the one made in SetUp; comparing the text alone would miss a write of
    // identical bytes.
    EXPECT_EQ(keychain_->writes, 1);
}

// The clock stands at 2026-06-01T00:00:00Z. A receipt may be applied up to 30 seconds ahead of it,
// the bound included, and no lower limit shows even at a year. The expiry must lie after the
// present moment and at most 7 days and 5 seconds away, also inclusive.
TEST_F(InstallFixture, ClockWindowsOfTheReceiptAndTheSession) {
    struct Case {
        std::string_view name;
        std::string applied_at;
        std::string expires_at;
        bool installed;
    };
    // Seven days after now is 2026-06-08T00:00:00Z, so 00:00:05 on that day is the last accepted
    // expiry and one nanosecond more is refused. In the last case the session expires at second 10
    // and the change is applied at second 20: each time is inside its own window, and they are not
    // compared with each other.
    const Case cases[] = {
        {"applied 30 s ahead", "2026-06-01T00:00:30Z", "2026-06-02T00:00:00Z", true},
        {"applied 30 s and 1 ns ahead", "2026-06-01T00:00:30.000000001Z", "2026-06-02T00:00:00Z",
         false},
        {"applied a year ago", "2025-06-01T00:00:00Z", "2026-06-02T00:00:00Z", true},
        {"expires now", "2026-05-31T23:00:00Z", "2026-06-01T00:00:00Z", false},
        {"expires in 7 d 5 s", "2026-05-31T23:00:00Z", "2026-06-08T00:00:05Z", true},
        {"expires 1 ns later", "2026-05-31T23:00:00Z", "2026-06-08T00:00:05.000000001Z", false},
        {"applied after expiry, each in its window", "2026-06-01T00:00:20Z", "2026-06-01T00:00:10Z",
         true},
    };
    for (const Case& c : cases) {
        // Needed for every case: after a successful install the store holds the replacement
        // session, and the next call would no longer find the credential of session_.
        install_current_credential();
        auto body = receipt();
        body["appliedAt"] = c.applied_at;
        body["replacementSession"]["expiresAt"] = c.expires_at;
        auto installed = install(body);
        EXPECT_EQ(installed.has_value(), c.installed) << c.name;
    }
}

// Goes through the inputs around the receipt: body size, the expectation's form, token and
// attestation, and the credential being replaced. Which error kind comes back depends on the input
// that failed.
TEST_F(InstallFixture, BodyExpectationAndCredentialChecks) {
    EXPECT_TRUE(is_contract_error(
        install_from_store("", expectation_, session_, identity_, now_, store_).error()));
    // Spaces would be harmless in JSON, so the length is what matters; an empty body ends in the
    // same contract error.
    const std::string big(largest_receipt + 1, ' ');
    EXPECT_TRUE(is_contract_error(
        install_from_store(big, expectation_, session_, identity_, now_, store_).error()));
    // Padding to exactly the limit still reads.
    std::string exact = compact_text(receipt());
    // Trailing spaces are legal whitespace after the JSON value, so the body stays readable at
    // exactly the limit.
    exact.append(largest_receipt - exact.size(), ' ');
    EXPECT_TRUE(install_from_store(exact, expectation_, session_, identity_, now_, store_));

    // The install above succeeded and replaced the credential, so the original is stored again for
    // the next checks.
    install_current_credential();
    auto malformed = expectation_;
    // With the final slash this is no exact origin, so the expectation breaks the rule its own
    // members must meet.
    malformed.new_actor_base_url = "https://replacement.example/";
    EXPECT_TRUE(is_contract_error(
        install_from_store(compact_text(receipt()), malformed, session_, identity_, now_, store_)
            .error()));

    // A token that breaks the token rule, or an attestation for another token.
    auto body = receipt();
    body["replacementSession"]["accessToken"] = "short";
    // A bad token fails where the new credential is built, hence the stored-session kind and not
    // the contract error.
    EXPECT_EQ(install(body).error().kind(), DesktopCoreError::Kind::InvalidStoredSession);
    body = receipt();
    // Genuine in form but made for the old token, so it must not be accepted alongside the new
    // one.
    body["replacementSession"]["routingAttestation"] = test::attestation_for(test::test_token());
    EXPECT_FALSE(install(body));

    // The installed credential vanished meanwhile: the contract error.
    ASSERT_TRUE(
        store_.remove(session_.application_id, linked_session_account(session_.app_instance_id)));
    EXPECT_TRUE(is_contract_error(install(receipt()).error()));

    // A credential for another session: the stored-session error.
    auto other = session_;
    // One ahead of the 7 in session_, enough for the stored credential to count as another
    // session's.
    other.account_space_revision = 8;
    auto credential = DesktopInstalledSessionCredential::new_with_routing(
        test::test_token(), std::nullopt, other, now_);
    ASSERT_TRUE(store_.set_validated(session_.application_id,
                                     linked_session_account(session_.app_instance_id),
                                     credential->serialize().value()));
    EXPECT_EQ(install(receipt()).error().kind(), DesktopCoreError::Kind::InvalidStoredSession);
}

// Pins the first and last members of the written evidence, since its readers may depend on the
// text. Empty members are written as "" and not left out.
TEST(TransitionEvidence, RecordKeepsItsMembersInOrder) {
    AuthorityTransitionCompletionEvidence evidence;
    evidence.contract = std::string(evidence_contract);
    evidence.promotion_term = 1;
    evidence.committed_log_position = 2;
    const std::string text = json::write_compact(encode_json(evidence)).value();
    EXPECT_TRUE(text.starts_with(
        R"({"contract":"corvanthel.desktop.authority-transition-completion-evidence.v1","transitionId":"","requestDigest":)"));
    EXPECT_TRUE(text.ends_with(R"("sessionExpiresAt":"","routingAttestation":""})"));
    // Reads the text back and compares whole records, so the members between the two ends are
    // covered too.
    EXPECT_EQ(evidence_record().read_text(text).value(), evidence);
}

// ---- submission over HTTPS ---------------------------------------------------------

class SubmitFixture : public ::testing::Test {
  protected:
    // A TLS server in the test process; its recorded requests show whether anything was sent and
    // with which token.
    testing::HttpsTestServer server_;
    testing::TempDir dir_;
    testing::EnvGuard env_;
    DesktopLinkedSession session_ = test::valid_session();
    VerifiedApplicationIdentity identity_ = test::verified_identity();
    std::shared_ptr<corvanthel::testing::FaultyKeychain> keychain_ =
        std::make_shared<corvanthel::testing::FaultyKeychain>();
    CredentialStore store_{keychain_};
    const std::string new_token_ = std::string(48, 'M');
    AuthorityTransitionExpectation expectation_{
        .transition_id = "transition-0001",
        .request_digest = "sha256:" + std::string(64, 'c'),
        .configuration_digest = "sha256:" + std::string(64, 'd'),
        .new_actor_runtime_id = "runtime-south",
        .new_actor_registration_id = "registration-south",
        .new_actor_base_url = "https://replacement.example",
    };
    // The approval has arbitrary content and no proof. Submission sends the retained request as it
    // stands, so the test can check that nothing is added or reordered.
    json::Value request_ = {{"contract", admission_contract}, {"nativeApproval", {{"z", 1}}}};

    // Makes the client trust the test server through the extra CA variable, then stores a current
    // credential and a retained entry for the same session. All of this must be in place before
    // the first request.
    void SetUp() override {
        const auto ca = dir_.path() / "ca.pem";
        std::ofstream(ca) << server_.ca_pem();
        // Set through the guard member, whose lifetime is that of the fixture.
        env_.set(std::string(extra_trust_ca_variable), ca.string());
        // No instant is passed here, unlike in InstallFixture, and submit_retained takes none
        // either; these tests therefore run on the real clock.
        auto credential = DesktopInstalledSessionCredential::new_with_routing(
            test::test_token(), std::nullopt, session_);
        ASSERT_TRUE(store_.set_validated(session_.application_id,
                                         linked_session_account(session_.app_instance_id),
                                         credential->serialize().value()));
        retain(session_);
        // The receipt is built when a request arrives, so its applied time is current however long
        // the set-up took.
        server_.route("POST", std::string(submit_path), [this](const testing::RecordedRequest&) {
            return testing::TestReply{.body = receipt_text()};
        });
    }

    // Takes the session as a parameter so that a test can store an entry belonging to another
    // revision. The account name follows the instance id, so such an entry lands in the same slot.
    void retain(const DesktopLinkedSession& session) {
        const RetainedAuthorityTransition retained{
            .contract = std::string(retained_contract),
            .request = request_,
            .expectation = expectation_,
            .principal_id = session.principal_id,
            .account_space_id = session.account_space_id,
            .account_space_revision = session.account_space_revision,
            .actor_registration_id = session.actor_registration_id,
            .actor_base_url = session.actor_base_url,
            .application_id = session.application_id,
            .app_instance_id = session.app_instance_id,
        };
        ASSERT_TRUE(store_.set_validated(session.application_id, retention_account(session),
                                         crypto::SecureBuffer(write_retained(retained).value())));
    }

    // The same receipt as in InstallFixture but with times taken from the real clock: applied now
    // and expiring 24 hours later, well inside the 7 days allowed.
    std::string receipt_text() const {
        const auto now = current_instant();
        json::Value body = {
            {"contract", receipt_contract},
            {"transitionId", expectation_.transition_id},
            {"status", "applied"},
            {"requestDigest", expectation_.request_digest},
            {"evidenceDigest", "sha256:" + std::string(64, 'e')},
            {"configurationDigest", expectation_.configuration_digest},
            {"promotionTerm", 3},
            {"committedLogPosition", 42},
            {"newActorRuntimeId", expectation_.new_actor_runtime_id},
            {"appliedAt", rfc3339::format_utc(now)},
            {"idempotent", false},
            {"replacementSession",
             {
                 {"contract", replacement_session_contract},
                 {"accessToken", new_token_},
                 {"principalId", session_.principal_id},
                 {"accountSpaceId", session_.account_space_id},
                 {"accountSpaceRevision", session_.account_space_revision},
                 {"actorRegistrationId", expectation_.new_actor_registration_id},
                 {"actorBaseUrl", expectation_.new_actor_base_url},
                 {"deviceId", session_.device_id},
                 {"appInstanceId", session_.app_instance_id},
                 {"applicationId", session_.application_id},
                 {"platform", session_.platform},
                 {"signerIdentity", session_.signer_identity},
                 {"assuranceClass", session_.assurance_class},
                 {"runtimeFamilies", session_.runtime_families},
                 {"expiresAt", rfc3339::format_utc(now + std::chrono::hours(24))},
                 {"routingAttestation", test::attestation_for(new_token_)},
             }},
        };
        return compact_text(body);
    }

    // The suffix lets a test try base URLs with extra slashes, a path or a query on the same
    // server.
    [[nodiscard]] Url vidudovu(std::string_view suffix = "/") const {
        return Url::parse(server_.origin() + std::string(suffix)).value();
    }
    [[nodiscard]] bool retained_present() const {
        return store_.get(session_.application_id, retention_account(session_)).has_value();
    }
};

// The whole path: read the entry, send it with the current token, install the replacement, remove
// the entry. Slashes at the end of the base URL make no difference.
TEST_F(SubmitFixture, SendsTheRetainedApprovalInstallsAndRemovesTheEntry) {
    auto installed = submit_retained(store_, vidudovu("///"), session_, identity_);
    ASSERT_TRUE(installed) << installed.error().to_string();
    EXPECT_EQ(installed->session.actor_base_url, "https://replacement.example");
    // Removed once the replacement is installed, so the same approval is not submitted a second
    // time.
    EXPECT_FALSE(retained_present());
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1U);
    // The old token, as the new one arrives only with the reply.
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + test::test_token());
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // Exactly the retained bytes; the approval was signed earlier and must not be rebuilt on the
    // way out.
    EXPECT_EQ(requests[0].body, compact_text(request_));

    // Nothing retained any more: the not-linked error, nothing sent.
    auto again = submit_retained(store_, vidudovu(), session_, identity_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), DesktopCoreError::Kind::ActorAccountRequired);
    EXPECT_EQ(server_.requests().size(), 1U);
}

// None of these may reach the server, and the entry must stay so that submission can be tried
// again.
TEST_F(SubmitFixture, RefusalsBeforeSendingLeaveTheEntry) {
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
        Url url;
        DesktopCoreError::Kind kind;
    };
    // The base may hold an origin and slashes only, so a path or a query is a contract error. A
    // store that cannot be read has a kind of its own and is not reported as having nothing
    // retained.
    const Case cases[] = {
        {"base with a path", [] {}, vidudovu("/api"),
         DesktopCoreError::Kind::InvalidRuntimeContract},
        {"base with a query", [] {}, vidudovu("/?a"),
         DesktopCoreError::Kind::InvalidRuntimeContract},
        {"unreadable store", [this] { keychain_->fail_reads = true; }, vidudovu(),
         DesktopCoreError::Kind::GatewayProofUnavailable},
    };
    for (const Case& c : cases) {
        c.arrange();
        auto result = submit_retained(store_, c.url, session_, identity_);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), c.kind) << c.name;
        // Cleared so that the next case and retained_present() below can read the store.
        keychain_->fail_reads = false;
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(retained_present());

    // An entry of another session revision is not this session's.
    auto other = session_;
    // One behind the 7 in session_. The entry sits in this instance's slot, yet it was approved
    // for a different state of the account space.
    other.account_space_revision = 6;
    ASSERT_TRUE(store_.remove(session_.application_id, retention_account(session_)));
    retain(other);
    auto foreign = submit_retained(store_, vidudovu(), session_, identity_);
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(is_contract_error(foreign.error()));
    EXPECT_TRUE(server_.requests().empty());
}

// Lets a caller see what is pending without submitting it. The three failures keep different
// kinds: unreadable store, entry of another session, no entry. The removal comes last since the
// earlier checks need the entry.
TEST_F(SubmitFixture, TheRetainedExpectationReadsWithoutSending) {
    EXPECT_EQ(retained_expectation(store_, session_, identity_).value(), expectation_);
    keychain_->fail_reads = true;
    EXPECT_EQ(retained_expectation(store_, session_, identity_).error().kind(),
              DesktopCoreError::Kind::GatewayProofUnavailable);
    keychain_->fail_reads = false;
    auto moved = session_;
    // As after an installed transition: same instance, so the entry is found, but a different
    // registration, so it does not belong.
    moved.actor_registration_id = "registration-south";
    EXPECT_TRUE(is_contract_error(retained_expectation(store_, moved, identity_).error()));
    ASSERT_TRUE(store_.remove(session_.application_id, retention_account(session_)));
    EXPECT_EQ(retained_expectation(store_, session_, identity_).error().kind(),
              DesktopCoreError::Kind::ActorAccountRequired);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SubmitFixture, ARejectionNamesItsStatusAndKeepsTheEntry) {
    // Takes the place of the receipt route from SetUp. The body holds a member that must not turn
    // up in the error.
    server_.reply("POST", std::string(submit_path), {.status = 409, .body = R"({"secret":1})"});
    auto result = submit_retained(store_, vidudovu(), session_, identity_);
    ASSERT_FALSE(result);
    // Compared in full, which shows that the message carries the status and a fixed text and
    // nothing from the reply body.
    EXPECT_EQ(result.error().to_string(),
              "runtime rejected the request (409 Conflict): authority transition rejected");
    EXPECT_TRUE(retained_present());
}

// Once the replacement is installed the old session is gone, so a failure to clean up must not
// hide the result; the caller would be left without the session it now needs.
TEST_F(SubmitFixture, AFailedRemovalStillReturnsTheInstalledSession) {
    keychain_->fail_removals = true;
    auto installed = submit_retained(store_, vidudovu(), session_, identity_);
    ASSERT_TRUE(installed) << installed.error().to_string();
    EXPECT_EQ(installed->evidence.transition_id, "transition-0001");
    EXPECT_TRUE(retained_present());
    // The leftover does not belong to the installed session and is refused
    // before anything is sent.
    auto leftover = submit_retained(store_, vidudovu(), installed->session, identity_);
    ASSERT_FALSE(leftover);
    EXPECT_TRUE(is_contract_error(leftover.error()));
    // Still the single request of the first submission.
    EXPECT_EQ(server_.requests().size(), 1U);
}

// ---- preparation over HTTPS --------------------------------------------------------

class PrepareFixture : public PreparationFixture {
  protected:
    // Adds the network side to PreparationFixture, whose session, request, answer and store are
    // used unchanged.
    testing::HttpsTestServer server_;
    testing::TempDir dir_;
    testing::EnvGuard env_;

    // Sets up trust in the test server and an installed credential, from which prepare_from_store
    // takes the bearer token. No approval is retained here, as preparation comes before that step.
    void SetUp() override {
        const auto ca = dir_.path() / "ca.pem";
        std::ofstream(ca) << server_.ca_pem();
        env_.set(std::string(extra_trust_ca_variable), ca.string());
        auto credential = DesktopInstalledSessionCredential::new_with_routing(
            test::test_token(), std::nullopt, session_);
        ASSERT_TRUE(store_.set_validated(session_.application_id,
                                         linked_session_account(session_.app_instance_id),
                                         credential->serialize().value()));
        // Builds the answer on arrival from the request_ of that moment, so it fits a request the
        // test has changed.
        server_.route("POST", std::string(prepare_path), [this](const testing::RecordedRequest&) {
            return testing::TestReply{.body = finish(answer_parts())};
        });
    }
    [[nodiscard]] Url vidudovu(std::string_view suffix = "/") const {
        return Url::parse(server_.origin() + std::string(suffix)).value();
    }
    // Uses the fixture's request_ at the time of the call, which is how the cases below can alter
    // it first.
    std::expected<PreparedAuthorityTransition, DesktopCoreError> prepare(const Url& url) const {
        return prepare_from_store(url, request_, session_, identity_, store_);
    }
};

// Checks both directions: what the server received and that its answer went through the same
// acceptance as in the tests without a network.
TEST_F(PrepareFixture, SendsTheRequestWithTheBearerAndAcceptsTheAnswer) {
    auto prepared = prepare(vidudovu("//"));
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    EXPECT_EQ(prepared->request_digest, request_digest_);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1U);
    // The extra slashes of the base must not end up in the path.
    EXPECT_EQ(requests[0].path, prepare_path);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + test::test_token());
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // The compact record in its fixed member order.
    EXPECT_EQ(requests[0].body, json::write_compact(encode_json(request_)).value());
}

// Compares the full error text and whether a request went out. Checks on store, request size and
// base URL come before sending; checks on the answer necessarily after it.
TEST_F(PrepareFixture, RefusalsBeforeSendingAndAnswersRefused) {
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
        std::string_view suffix;
        std::string error;
        bool sent;
    };
    const std::string contract = contract_error().to_string();
    const std::string not_linked =
        "this desktop application must be linked to a Corvanthel actor account";
    const std::string oversized(largest_preparation + 1, ' ');
    // An unreadable store is reported here as not linked, unlike in submission. A 409 with a short
    // body gives the rejection text without the body, but with an oversized body the contract
    // error: the size limit applies to refusals as well and takes precedence over the status. Each
    // case that reaches the server sets its own reply, so the order among them does not matter.
    const Case cases[] = {
        {"unreadable store", [this] { keychain_->fail_reads = true; }, "/", not_linked, false},
        {"configuration over its bound",
         [this] { request_.configuration_json.assign(largest_configuration + 1, 'x'); }, "/",
         contract, false},
        {"base with a path", [] {}, "/api", contract, false},
        {"conflict",
         [this] {
             server_.reply("POST", std::string(prepare_path),
                           {.status = 409, .body = R"({"detail":"secret"})"});
         },
         "/",
         "runtime rejected the request (409 Conflict): authority transition preparation rejected",
         true},
        {"answer over its bound",
         [&, this] { server_.reply("POST", std::string(prepare_path), {.body = oversized}); }, "/",
         contract, true},
        {"refusal over its bound",
         [&, this] {
             server_.reply("POST", std::string(prepare_path), {.status = 409, .body = oversized});
         },
         "/", contract, true},
        {"answer for another transition",
         [this] {
             server_.route(
                 "POST", std::string(prepare_path), [this](const testing::RecordedRequest&) {
                     auto parts = answer_parts();
                     // Changed before finish(), so message and digest are right and the answer is
                     // refused for naming a transition that was not asked for.
                     parts.response["admission"]["transition"]["transitionId"] = "transition-other";
                     return testing::TestReply{.body = finish(std::move(parts))};
                 });
         },
         "/", contract, true},
        // Last: the credential stays removed.
        {"no installed credential",
         [this] {
             ASSERT_TRUE(store_.remove(session_.application_id,
                                       linked_session_account(session_.app_instance_id)));
         },
         "/", not_linked, false},
    };
    for (const Case& c : cases) {
        // Saved before arrange() runs, since a case may change request_; it is put back at the end
        // of the loop.
        const auto saved_request = request_;
        // Requests accumulate over the whole test, so each case is judged by the increase and not
        // by the total.
        const auto before = server_.requests().size();
        c.arrange();
        auto result = prepare(vidudovu(c.suffix));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().to_string(), c.error) << c.name;
        // Grows by one for the cases marked as sent and stays the same for the others, which also
        // shows that a refused answer is not requested again.
        EXPECT_EQ(server_.requests().size(), before + (c.sent ? 1 : 0)) << c.name;
        keychain_->fail_reads = false;
        request_ = saved_request;
    }
}

} // namespace
} // namespace corvanthel::authority_transition
