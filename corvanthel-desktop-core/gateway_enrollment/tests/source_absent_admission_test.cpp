/*
 * Checks how an installation gets admitted somewhere else once its source is gone, from canonical
 * JSON to the final request. An installation signs a target request, an issuer answers with a
 * signed record, and verifying that record against an expectation, an issuer key and a time gives
 * an admission target. The target can be stored and read back, and an admission request is built
 * from it within a narrow time window. The record fixture supplies matching enrollment,
 * expectation and issuer key, and most tests alter one detail at a time. Times are given
 * explicitly, so results do not depend on when the tests run.
 */
#include "corvanthel/gateway_enrollment/source_absent_admission.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "auth_source_absent.hpp"
#include "linked_session_fixture.hpp"
#include "scratch_environment.hpp"

namespace corvanthel {
namespace {

using json::Value;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Kind = DesktopCoreError::Kind;

// 2026-03-01T12:00:00Z
constexpr std::int64_t t0 = 1'772'366'400;

// The extra part adds a fraction of a second, used to show where times are cut to whole seconds
// and where they are compared exactly.
rfc3339::Instant at(std::int64_t unix, rfc3339::Nanoseconds extra = {}) {
    return rfc3339::Instant(seconds(unix)) + extra;
}

// Dereferences the parse result unchecked, so the text has to be a URL that parses, even in cases
// where a later rule is expected to refuse it.
Url url(std::string_view text) {
    return *Url::parse(text);
}

// Independent of any enrollment. The origin is given without a trailing slash, yet the persisted
// form further down has one, because Url normalises it.
SourceAbsentAdmissionTarget sample_target(rfc3339::Instant boundary, rfc3339::Instant expires) {
    return {.vidudovu_origin = url("https://vidudovu.example"),
            .source_vidudovu_realm_id = "realm-source",
            .replacement_actor_member_id = "member-1",
            .principal_id = "principal-1",
            .credential_id = "cred-1",
            .device_id = "device-1",
            .platform = "macos",
            .signer_identity = "signer-1",
            .source_loss_boundary_at = boundary,
            .expires_at = expires};
}

// Order follows the bytes of the names, so "Z" (5A) precedes "a" (61), and "é" (C3 A9) comes last.
// In the value, the control character, quote, backslash and line feed are escaped, while the
// slash, the 7F byte and the accented letter stay raw. Digests are taken over this text, so a
// different escape would give a different digest.
TEST(SourceAbsentCanonicalText, MembersInByteOrderWithOnlyTheFixedEscapes) {
    const Value a = {{"b", -5}, {"a", 0}, {"é", "x"}, {"Z", "\x1f/\x7f\xc3\xa9\"\\\n"}};
    // Filled in another order than the first object, to show that insertion order leaves no trace
    // in the text.
    Value b = Value::object();
    for (const char* key : {"é", "Z", "b", "a"}) {
        b[key] = a[key];
    }
    EXPECT_EQ(*canonical_text(a), "{\"Z\":\"\\u001f/\x7f\xc3\xa9\\\"\\\\\\n\",\"a\":0,\"b\":-5,"
                                  "\"\xc3\xa9\":\"x\"}");
    EXPECT_EQ(*canonical_text(b), *canonical_text(a));
    const SourceAbsentInstallation installation{"app", "inst",  "key", "cred",
                                                "dev", "macos", "sig"};
    // Byte order also decides between names that share a beginning: after "app" come "I", "P" and
    // "l", which puts applicationId behind appPublicKey although the struct lists it first.
    EXPECT_EQ(
        *canonical_text(json::to_value(encode_json(installation))),
        R"({"appInstanceId":"inst","appPublicKey":"key","applicationId":"app",)"
        R"("credentialId":"cred","deviceId":"dev","platform":"macos","signerIdentity":"sig"})");
}

TEST(SourceAbsentValidators, OriginsDigestsAndSingleLineTexts) {
    struct OriginCase {
        const char* text;
        bool accepted;
    };
    // Plain http passes only for loopback hosts. User information, a path beyond "/", and even an
    // empty query or fragment are refused, while a port is allowed.
    for (const auto& c : std::vector<OriginCase>{{"https://vidudovu.example", true},
                                                 {"https://vidudovu.example:8443/", true},
                                                 {"http://localhost:9000/", true},
                                                 {"http://127.0.0.1/", true},
                                                 {"http://[::1]:81", true},
                                                 {"http://vidudovu.example/", false},
                                                 {"https://user@vidudovu.example/", false},
                                                 {"https://vidudovu.example/api", false},
                                                 {"https://vidudovu.example/?", false},
                                                 {"https://vidudovu.example/#", false},
                                                 {"ftp://vidudovu.example/", false}}) {
        EXPECT_EQ(canonical_origin(url(c.text)), c.accepted) << c.text;
    }
    // The prefix must be lower case and is followed by exactly 64 hex digits, which may be in
    // either case.
    const std::string hex(64, 'a');
    EXPECT_TRUE(digest_ref("sha256:" + hex));
    EXPECT_TRUE(digest_ref("sha256:" + std::string(64, 'F')));
    EXPECT_FALSE(digest_ref("sha256:" + hex.substr(1)));
    EXPECT_FALSE(digest_ref("sha256:" + hex + "a"));
    EXPECT_FALSE(digest_ref("SHA256:" + hex));
    EXPECT_FALSE(digest_ref("sha256:" + hex.substr(1) + "g"));
    // A text has 1 to 512 bytes and contains no line feed or carriage return. Other control
    // characters are accepted.
    EXPECT_FALSE(valid_text(""));
    EXPECT_TRUE(valid_text(std::string(512, 'n')));
    EXPECT_TRUE(valid_text("tab\tand\x01control"));
    EXPECT_FALSE(valid_text(std::string(513, 'n')));
    std::string wide;
    // Makes 200 characters but 600 bytes, so the text is refused only if the limit counts bytes.
    for (int i = 0; i < 200; ++i) {
        wide += "\xe2\x82\xac"; // three bytes each
    }
    EXPECT_FALSE(valid_text(wide));
    EXPECT_FALSE(valid_text("a\rb"));
    EXPECT_FALSE(valid_text("a\nb"));
}

// An installation's enrollment and an authority's expectation for it.
class SourceAbsentRecords : public ::testing::Test {
  protected:
    // The expectation takes the application id, instance id and public key from the fresh
    // enrollment, so requests signed by that enrollment and records made from the expectation
    // describe the same installation. The remaining values are fixed and reappear literally in the
    // expected texts.
    void SetUp() override {
        env_.set("HOME", home_.path());
        auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(store_, test::app_id,
                                                                              test::instance_id);
        ASSERT_TRUE(enrollment);
        enrollment_.emplace(std::move(*enrollment));
        expectation_ = SourceAbsentRecoveryTargetExpectation{
            .replacement_vidudovu_origin = url("https://vidudovu.example/"),
            .replacement_actor_origin = url("https://actor.example/"),
            .issuer_realm_id = "realm-issuer",
            .issuer_runtime_id = "runtime-issuer",
            .source_vidudovu_realm_id = "realm-source",
            .principal_id = "principal-1",
            .credential_id = "cred-1",
            .application_id = enrollment_->application_id(),
            .app_instance_id = enrollment_->app_instance_id(),
            .app_public_key = enrollment_->public_key(),
            .device_id = "device-1",
            .platform = "macos",
            .signer_identity = "signer-1",
            .replacement_actor_runtime_id = "actor-runtime-1",
            .replacement_actor_trust_key_ref = "ed25519:trust-1"};
    }

    // The record the authority would sign for the expectation, issued at `t`.
    SourceAbsentRecoveryTargetRecord record(std::int64_t t) const {
        // Lives from t to t + 60, the longest lifetime verification accepts, with the source lost
        // an hour before t. Credential and device ids appear twice, at the top level and inside
        // the installation. Digest, issuer key fields and signature stay empty until the record is
        // signed.
        const auto& e = *expectation_;
        return {.contract = std::string(source_absent_target_contract),
                .contract_version = "1",
                .credential_id = e.credential_id,
                .device_id = e.device_id,
                .expires_at = t + 60,
                .installation = {e.application_id, e.app_instance_id, e.app_public_key,
                                 e.credential_id, e.device_id, e.platform, e.signer_identity},
                .principal_id = e.principal_id,
                .replacement_actor_member_id = "member-1",
                .replacement_actor_origin = "https://actor.example/",
                .replacement_actor_runtime_id = e.replacement_actor_runtime_id,
                .replacement_actor_trust_key_ref = e.replacement_actor_trust_key_ref,
                .replacement_vidudovu_origin = "https://vidudovu.example/",
                .source_loss_boundary_at = t - 3600,
                .source_vidudovu_realm_id = e.source_vidudovu_realm_id,
                .witness_digest = sha256_reference("witness"),
                .record_digest = {},
                .issuer_realm_id = e.issuer_realm_id,
                .issuer_runtime_id = e.issuer_runtime_id,
                .issuer_key_id = {},
                .issuer_public_key = {},
                .signature = {}};
    }
    // Writes the record as it stands, without signing. Tests that tamper with a signed record need
    // this one, since signed_body would sign the altered values again.
    std::string body(const SourceAbsentRecoveryTargetRecord& r) const {
        return *json::write_compact(write_target_record(r));
    }
    // Takes the record by value and signs it last, so changes made beforehand are covered by the
    // signature.
    std::string signed_body(SourceAbsentRecoveryTargetRecord r) const {
        return body(testing::signed_target_record(std::move(r), issuer_, "issuer-key-1"));
    }
    std::expected<SourceAbsentAdmissionTarget, DesktopCoreError>
    verify(std::string_view text, rfc3339::Instant now) const {
        return verify_target_response(crypto::bytes_of(text), *expectation_, "issuer-key-1",
                                      issuer_.public_key(), now);
    }

    testing::TempDir home_;
    testing::EnvGuard env_;
    CredentialStore store_ = CredentialStore::in_memory();
    // Optional because the enrollment can only be created in SetUp, where HOME is already
    // redirected.
    std::optional<DesktopLantroveGatewayEnrollment> enrollment_;
    std::optional<SourceAbsentRecoveryTargetExpectation> expectation_;
    // A new key pair for each test, so signatures differ between runs and are verified instead of
    // compared with fixed text.
    crypto::Ed25519KeyPair issuer_ = *crypto::ed25519_generate();
};

TEST_F(SourceAbsentRecords, TargetRequestIsDigestedAndSignedOverItsCanonicalText) {
    // The 999 milliseconds are dropped, not rounded: issued_at is t0, and the request expires 30
    // seconds after that whole second.
    auto request =
        build_target_request(*enrollment_, *expectation_, "n-1", at(t0, milliseconds(999)));
    ASSERT_TRUE(request) << request.error().to_string();
    EXPECT_EQ(request->issued_at, t0);
    EXPECT_EQ(request->expires_at, t0 + 30);
    // This is the request without its digest and signature, which are computed from it and so
    // cannot be part of it. The digest also covers a leading line naming its purpose, so the same
    // JSON digested for another purpose gives another value.
    const std::string unsigned_text =
        R"({"audience":"corvanthel-rt-vidudovu","contract":"corvanthel.vidudovu.source-absent-)"
        R"(recovery-target-request.v1","contractVersion":"1","credentialId":"cred-1","expiresAt":)" +
        std::to_string(t0 + 30) + R"(,"installation":{"appInstanceId":")" +
        enrollment_->app_instance_id() + R"(","appPublicKey":")" + enrollment_->public_key() +
        R"(","applicationId":")" + enrollment_->application_id() +
        R"(","credentialId":"cred-1","deviceId":"device-1","platform":"macos","signerIdentity":)"
        R"("signer-1"},"issuedAt":)" +
        std::to_string(t0) +
        R"(,"nonce":"n-1","principalId":"principal-1","requestPath":"/api/device-native/source-)"
        R"(absent-recovery-target","sourceVidudovuRealmId":"realm-source"})";
    EXPECT_EQ(
        request->request_digest,
        sha256_reference("corvanthel.vidudovu.source-absent-recovery-target-request-digest.v1\n" +
                         unsigned_text));
    // The signature covers a text derived from the digest, not the request JSON itself, so
    // verifying it takes only the digest and the public key.
    const std::string proof = target_request_proof_text(request->request_digest);
    EXPECT_EQ(proof.size(), 216U);
    // Skips the 10 characters of "p256:x963:" to reach the base64 of the public point.
    auto point = encoding::base64_decode(std::string_view(enrollment_->public_key()).substr(10));
    auto der = encoding::base64_decode(request->application_proof_signature);
    ASSERT_TRUE(point && der);
    EXPECT_TRUE(crypto::p256_verify_message_der(*crypto::p256_public_key_from_sec1(*point),
                                                crypto::bytes_of(proof), *der));
    auto text = canonical_target_request(*request);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(R"({"applicationProofSignature":")"));
    EXPECT_EQ(text->find_first_of(" \n"), std::string::npos);

    // Same nonce and same whole second, so the digest repeats; a new nonce alone changes it. Only
    // the digests are compared, not the signatures.
    auto again = build_target_request(*enrollment_, *expectation_, "n-1", at(t0));
    EXPECT_EQ(again->request_digest, request->request_digest);
    auto other = build_target_request(*enrollment_, *expectation_, "n-2", at(t0));
    EXPECT_NE(other->request_digest, request->request_digest);
}

TEST_F(SourceAbsentRecords, ExpectationsAndNoncesAreCheckedBeforeAnythingIsBuilt) {
    using Bend = std::function<void(SourceAbsentRecoveryTargetExpectation&)>;
    struct Case {
        const char* name;
        Bend bend;
        std::string nonce;
        bool built;
    };
    // Key and trust references are checked here for their prefix and length, not for what follows
    // the prefix. "p256:x963" lacks the final colon and fails, while "p256:x963:" alone passes.
    // The trust reference of 8 + 505 bytes exceeds the 512-byte text limit by one.
    const std::vector<Case> cases = {
        {"512-byte nonce", nullptr, std::string(512, 'n'), true},
        {"513-byte nonce", nullptr, std::string(513, 'n'), false},
        {"empty nonce", nullptr, "", false},
        {"nonce with a line feed", nullptr, "a\nb", false},
        {"bare key prefix", [](auto& e) { e.app_public_key = "p256:x963:"; }, "n", true},
        {"nine-byte key", [](auto& e) { e.app_public_key = "p256:x963"; }, "n", false},
        {"bare trust prefix", [](auto& e) { e.replacement_actor_trust_key_ref = "ed25519:"; }, "n",
         true},
        {"513-byte trust ref",
         [](auto& e) { e.replacement_actor_trust_key_ref = "ed25519:" + std::string(505, 'k'); },
         "n", false},
        {"plain http actor origin",
         [](auto& e) { e.replacement_actor_origin = url("http://actor.example/"); }, "n", false},
        {"two-byte device", [](auto& e) { e.device_id = "d1"; }, "n", false},
    };
    for (const auto& c : cases) {
        // Each case alters its own copy, so one change cannot leak into the next.
        auto e = *expectation_;
        if (c.bend) {
            c.bend(e);
        }
        auto request = build_target_request(*enrollment_, e, c.nonce, at(t0));
        EXPECT_EQ(request.has_value(), c.built) << c.name;
        if (!request) {
            EXPECT_EQ(request.error().kind(), Kind::InvalidAlignmentBootstrap) << c.name;
        }
    }
}

TEST_F(SourceAbsentRecords, TargetRecordsAreVerifiedAgainstTheExpectationKeyAndClock) {
    using Bend = std::function<void(SourceAbsentRecoveryTargetRecord&)>;
    using Text = std::function<std::string(std::string)>;
    // The two hooks act on different sides of signing. before_signing changes the record first, so
    // its signature is valid and the refusal must come from a rule on the content. text edits the
    // finished JSON, to test how strictly it is read.
    struct Case {
        const char* name;
        Bend before_signing;
        Text text;
        rfc3339::Instant now;
        std::optional<Kind> refusal;
    };
    const auto now = at(t0);
    const Kind runtime = Kind::InvalidRuntimeContract;
    // Expiry has to lie after now and at most 60 seconds ahead: t + 1 passes, t and t + 61 fail.
    // The loss boundary may equal now but not follow it. The out-of-range value is one second
    // before the year 0000. Origins are compared after normalising, so case and the default port
    // do not matter. The member id "m" gets the error kind of the target's own validation, and
    // malformed JSON has a third kind.
    const std::vector<Case> cases = {
        {"valid", nullptr, nullptr, now, std::nullopt},
        {"sub-second now", nullptr, nullptr, at(t0, milliseconds(999)), std::nullopt},
        {"expires at t", [](auto& r) { r.expires_at = t0; }, nullptr, now, runtime},
        {"expires at t+1", [](auto& r) { r.expires_at = t0 + 1; }, nullptr, now, std::nullopt},
        {"expires at t+61", [](auto& r) { r.expires_at = t0 + 61; }, nullptr, now, runtime},
        {"boundary at t", [](auto& r) { r.source_loss_boundary_at = t0; }, nullptr, now,
         std::nullopt},
        {"boundary at t+1", [](auto& r) { r.source_loss_boundary_at = t0 + 1; }, nullptr, now,
         runtime},
        {"boundary out of range", [](auto& r) { r.source_loss_boundary_at = -62'167'219'201; },
         nullptr, now, runtime},
        {"origins in other case and with default port",
         [](auto& r) {
             r.replacement_vidudovu_origin = "HTTPS://VIDUDOVU.example:443";
             r.replacement_actor_origin = "https://Actor.Example";
         },
         nullptr, now, std::nullopt},
        {"other actor origin",
         [](auto& r) { r.replacement_actor_origin = "https://other.example/"; }, nullptr, now,
         runtime},
        {"other signer identity", [](auto& r) { r.installation.signer_identity = "signer-2"; },
         nullptr, now, runtime},
        {"upper-case witness", [](auto& r) { r.witness_digest = "sha256:" + std::string(64, 'A'); },
         nullptr, now, std::nullopt},
        {"malformed witness", [](auto& r) { r.witness_digest = "sha256:x"; }, nullptr, now,
         runtime},
        {"issuer realm with a line feed", [](auto& r) { r.issuer_realm_id = "realm\n"; }, nullptr,
         now, runtime},
        {"member id not an identifier", [](auto& r) { r.replacement_actor_member_id = "m"; },
         nullptr, now, Kind::InvalidAlignmentBootstrap},
        {"trailing white space", nullptr, [](std::string s) { return s + " \r\n\t"; }, now,
         std::nullopt},
        {"trailing comma", nullptr, [](std::string s) { return s + ","; }, now,
         Kind::InvalidActorHubContract},
        {"second object", nullptr, [](std::string s) { return s + "{}"; }, now,
         Kind::InvalidActorHubContract},
        {"extra empty member", nullptr, [](std::string s) { return s.insert(1, R"("extra":"",)"); },
         now, Kind::InvalidActorHubContract},
    };
    for (const auto& c : cases) {
        auto r = record(t0);
        if (c.before_signing) {
            c.before_signing(r);
        }
        // Signing comes between the two hooks, which is what keeps their effects apart.
        std::string text = signed_body(std::move(r));
        if (c.text) {
            text = c.text(text);
        }
        auto target = verify(text, c.now);
        EXPECT_EQ(target.has_value(), !c.refusal.has_value())
            << c.name << ": " << (target ? "" : target.error().to_string());
        if (!target && c.refusal) {
            EXPECT_EQ(target.error().kind(), *c.refusal) << c.name;
        }
    }
    auto valid = verify(signed_body(record(t0)), now);
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->replacement_actor_member_id, "member-1");
    // The record's whole seconds turn into an instant, here the end of the full 60-second
    // lifetime.
    EXPECT_EQ(valid->expires_at, at(t0 + 60));
}

TEST_F(SourceAbsentRecords, SignedMembersAndIssuerKeysCannotBeSwapped) {
    const auto now = at(t0);
    // Signed once and then altered, the reverse of the test above: here the signature or an issuer
    // field no longer fits the rest.
    const auto signed_record = testing::signed_target_record(record(t0), issuer_, "issuer-key-1");
    using Bend = std::function<void(SourceAbsentRecoveryTargetRecord&)>;
    for (const auto& [name, bend] : std::vector<std::pair<const char*, Bend>>{
             {"record digest in upper case",
              [](auto& r) {
                  // Raises the whole reference and then puts the 7-character prefix back, leaving
                  // only the hex digits in upper case. The witness digest may be upper case, but
                  // this digest must equal the computed one exactly.
                  for (auto& ch : r.record_digest) {
                      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                  }
                  r.record_digest.replace(0, 7, "sha256:");
              }},
             {"other key id", [](auto& r) { r.issuer_key_id = "issuer-key-2"; }},
             {"unpadded issuer key", [](auto& r) { r.issuer_public_key.pop_back(); }},
             {"33-byte issuer key",
              [](auto& r) {
                  std::vector<std::uint8_t> key(33, 7);
                  r.issuer_public_key = encoding::base64_encode(key);
              }},
             {"other member id", [](auto& r) { r.replacement_actor_member_id = "member-2"; }},
             {"signature of 63 bytes", [](auto& r) {
                  // Shortened after decoding, so the text is still correct base64 and only the
                  // length of 63 instead of 64 bytes is wrong.
                  auto raw = *encoding::base64_decode(r.signature);
                  raw.pop_back();
                  r.signature = encoding::base64_encode(raw);
              }}}) {
        auto r = signed_record;
        bend(r);
        auto refused = verify(body(r), now);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().kind(), Kind::InvalidRuntimeContract) << name;
    }
    // The record is intact here; only the key held by the caller differs. The issuer key written
    // in the record is therefore not enough to make it acceptable.
    auto other_key =
        verify_target_response(crypto::bytes_of(body(signed_record)), *expectation_, "issuer-key-1",
                               crypto::ed25519_generate()->public_key(), now);
    ASSERT_FALSE(other_key);
    EXPECT_EQ(other_key.error().kind(), Kind::InvalidRuntimeContract);
    // Size is judged before parsing: empty input and 65,537 bytes give the runtime kind, not the
    // one used for malformed JSON.
    for (const std::string& bad : {std::string(), std::string(65'537, ' ')}) {
        auto refused = verify(bad, now);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), Kind::InvalidRuntimeContract);
    }
    // Again an intact record, this time checked with a different key id on the caller's side.
    auto bad_id = verify_target_response(crypto::bytes_of(body(signed_record)), *expectation_, "k",
                                         issuer_.public_key(), now);
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error().kind(), Kind::InvalidRuntimeContract);
}

TEST(SourceAbsentTarget, ValidatesPersistsAndLoadsBack) {
    // The fractions of 250 and 750 milliseconds are there for the persistence steps below, where
    // they get lost.
    const auto target = sample_target(at(t0, milliseconds(250)), at(t0 + 90, milliseconds(750)));
    using Bend = std::function<void(SourceAbsentAdmissionTarget&)>;
    // Identifiers of 2 and of 129 bytes are refused, as are a leading underscore and a slash;
    // colon, underscore, hyphen and dot are fine further in. The boundary must lie strictly before
    // the expiry, so equal times fail.
    for (const auto& [name, bend, valid] : std::vector<std::tuple<const char*, Bend, bool>>{
             {"as given", [](auto&) {}, true},
             {"plain http", [](auto& t) { t.vidudovu_origin = url("http://vidudovu.example"); },
              true},
             {"longer path", [](auto& t) { t.vidudovu_origin = url("https://v.example/api"); },
              false},
             {"other scheme", [](auto& t) { t.vidudovu_origin = url("wss://v.example/"); }, false},
             {"identifier of 2 bytes", [](auto& t) { t.device_id = "d1"; }, false},
             {"identifier of 129 bytes", [](auto& t) { t.platform = std::string(129, 'p'); },
              false},
             {"identifier starting with _", [](auto& t) { t.principal_id = "_p1"; }, false},
             {"identifier with a slash", [](auto& t) { t.signer_identity = "a/b"; }, false},
             {"identifier with every allowed mark", [](auto& t) { t.credential_id = "c1:_-.x"; },
              true},
             {"boundary at expiry", [](auto& t) { t.source_loss_boundary_at = t.expires_at; },
              false}}) {
        auto t = target;
        bend(t);
        auto result = t.validate();
        EXPECT_EQ(result.has_value(), valid) << name;
        if (!result) {
            EXPECT_EQ(result.error().kind(), Kind::InvalidAlignmentBootstrap) << name;
        }
    }
    const auto expires = target.expires_at;
    // A target can be used during the last 60 seconds before it expires: exactly 60 seconds ahead
    // passes, 61 is too early, and the moment of expiry is already too late.
    EXPECT_TRUE(target.validate_at(expires - seconds(60)));
    EXPECT_FALSE(target.validate_at(expires - seconds(61)));
    EXPECT_FALSE(target.validate_at(expires));

    const auto persisted = target.persisted();
    auto text = write_persisted_target(persisted);
    ASSERT_TRUE(text);
    // Stored members keep this fixed order instead of the sorted one, and both times are cut to
    // whole seconds, so the expiry of t0 + 90.75 is written as t0 + 90.
    EXPECT_EQ(*text, R"({"vidudovuOrigin":"https://vidudovu.example/","sourceVidudovuRealmId":)"
                     R"("realm-source","replacementActorMemberId":"member-1","principalId":)"
                     R"("principal-1","credentialId":"cred-1","deviceId":"device-1","platform":)"
                     R"("macos","signerIdentity":"signer-1","sourceLossBoundaryAt":)" +
                         std::to_string(t0) + R"(,"expiresAt":)" + std::to_string(t0 + 90) + "}");
    // White space after the object is tolerated when reading; the "x" in the list below is not.
    auto read = read_persisted_target(*text + "\n ");
    ASSERT_TRUE(read);
    auto back = SourceAbsentAdmissionTarget::from_persisted(*read);
    ASSERT_TRUE(back);
    // The round trip cannot restore the fractions, so the expected value is the original with both
    // times cut down.
    auto whole = target;
    whole.source_loss_boundary_at = at(t0);
    whole.expires_at = at(t0 + 90);
    EXPECT_EQ(*back, whole);

    // expiresAt is the last member, so cutting it off leaves an open object to which another
    // ending can be attached. The endings try an extra member, a missing one, a fractional number,
    // a number given as text and trailing characters.
    const std::string tail = R"(,"expiresAt":)" + std::to_string(t0 + 90) + "}";
    const std::string head = text->substr(0, text->size() - tail.size());
    for (const std::string& bad :
         {head + tail.substr(0, tail.size() - 1) + R"(,"extra":1})", head + "}",
          head + R"(,"expiresAt":1.5})", head + R"(,"expiresAt":"1"})", *text + "x"}) {
        EXPECT_FALSE(read_persisted_target(bad)) << bad;
    }
    // This value has the right shape but cannot become a target, which is reported as a bad stored
    // session, not as a bad bootstrap.
    auto unparsable = persisted;
    unparsable.vidudovu_origin = "not a url";
    EXPECT_EQ(SourceAbsentAdmissionTarget::from_persisted(unparsable).error().kind(),
              Kind::InvalidStoredSession);
    auto distant = persisted;
    // The first second of the year 10000, one past the last time that can be written with a
    // four-digit year.
    distant.expires_at = 253'402'300'800;
    EXPECT_EQ(SourceAbsentAdmissionTarget::from_persisted(distant).error().kind(),
              Kind::InvalidStoredSession);
    // Loading does not look at the clock, so a target that expired long ago still loads. Callers
    // learn about the expiry from validate_at or when they build a request.
    auto expired = persisted;
    expired.source_loss_boundary_at = 10;
    expired.expires_at = 20;
    EXPECT_TRUE(SourceAbsentAdmissionTarget::from_persisted(expired));
}

TEST_F(SourceAbsentRecords, AdmissionRequestIsBuiltOnlyInsideTheTargetsWindow) {
    // With this expiry, t0 is exactly 60 seconds ahead, the earliest moment at which a request can
    // be built.
    auto target = sample_target(at(t0 - 10), at(t0 + 60));
    const auto clock = at(t0);
    struct Case {
        const char* name;
        rfc3339::Instant now;
        rfc3339::Instant clock;
        std::string nonce;
        bool built;
    };
    // Two times are checked. now must fall in the last 60 seconds, which is why being past the
    // boundary does not help at 70 seconds before expiry. The separate clock must also be before
    // the expiry, so a suitable now cannot hide that the target has run out.
    for (const auto& c :
         std::vector<Case>{{"60 s before expiry", at(t0), clock, "n", true},
                           {"61 s before expiry", at(t0 - 1), clock, "n", false},
                           {"at the boundary, 70 s before expiry", at(t0 - 10), clock, "n", false},
                           {"clock at expiry", at(t0), at(t0 + 60), "n", false},
                           {"512-byte nonce", at(t0), clock, std::string(512, 'n'), true},
                           {"513-byte nonce", at(t0), clock, std::string(513, 'n'), false},
                           {"nonce with a line feed", at(t0), clock, "n\n", false}}) {
        auto request = build_request(*enrollment_, target, c.nonce, c.now, c.clock);
        EXPECT_EQ(request.has_value(), c.built) << c.name;
        if (!request) {
            EXPECT_EQ(request.error().kind(), Kind::InvalidAlignmentBootstrap) << c.name;
        }
    }
    // A boundary equal to now is accepted, so the source may have been lost in that very second.
    target.source_loss_boundary_at = at(t0);
    EXPECT_TRUE(build_request(*enrollment_, target, "n", at(t0), clock));

    // The fraction is dropped from issued_at here as well, which is why the request built again at
    // plain t0 below has the same digest.
    auto request = build_request(*enrollment_, target, "n", at(t0, milliseconds(900)), clock);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->issued_at, t0);
    auto without = canonical_without_proof(*request);
    ASSERT_TRUE(without);
    // The text without proof starts with "audience", while the full body starts with
    // "applicationProofSignature", which sorts before it. The order of expiresAt, installation and
    // issuedAt is checked because the digest depends on it.
    EXPECT_TRUE(without->starts_with(R"({"audience":"corvanthel-rt-vidudovu","contract":)"));
    EXPECT_TRUE(without->ends_with(R"("sourceVidudovuRealmId":"realm-source"})"));
    EXPECT_LT(without->find(R"("expiresAt")"), without->find(R"("installation")"));
    EXPECT_LT(without->find(R"("installation")"), without->find(R"("issuedAt")"));
    // The leading line differs from the one used for target requests, so a digest made for one
    // kind of request cannot stand for the other.
    EXPECT_EQ(
        request->request_digest,
        sha256_reference("corvanthel.vidudovu.source-absent-native-admission-request-digest.v1\n" +
                         *without));
    auto body = canonical_json(*request);
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->starts_with(R"({"applicationProofSignature":")"));
    auto again = build_request(*enrollment_, target, "n", at(t0), clock);
    EXPECT_EQ(again->request_digest, request->request_digest);
}

} // namespace
} // namespace corvanthel
