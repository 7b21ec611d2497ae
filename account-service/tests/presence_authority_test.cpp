// The installed presence authority against the real signing helper, named by a
// custody record in a temporary home, with an approver that logs each prompt.
#include "corvanthel/account_service/presence/installed_presence_authority.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "presence_custody.hpp"
#include "scratch_environment.hpp"
#include "vault_fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace corvanthel::account_service {
namespace {

namespace fs = std::filesystem;
using Kind = VaultError::Kind;

// Serves as the installation identity of the custody record and the authority, and as the signer
// identity in the bindings.
const std::string authority_identity = "corvanthel-local-installation-v1";
// Thirty-two bytes encoded without padding, the length the authority accepts; a refusal case below
// uses 31.
const std::string challenge_text =
    encoding::base64_encode(std::vector<std::uint8_t>(32, 7), encoding::Base64Alphabet::UrlSafe,
                            encoding::Padding::Unpadded);

// The parse result is dereferenced unchecked, so pass only text that is known to parse.
rfc3339::Instant authority_at(std::string_view text) {
    return rfc3339::parse(text)->instant;
}

std::string digest_ref(std::string_view text) {
    return "sha256:" + encoding::hex_encode_lower(crypto::sha256(text));
}

// A signature that does not decode becomes an empty byte string instead of an error here, which
// leaves the verdict to the check that follows.
std::vector<std::uint8_t> raw_signature(const json::OrderedValue& proof) {
    return encoding::base64_decode(proof["signature"].get<std::string>(),
                                   encoding::Base64Alphabet::UrlSafe, encoding::Padding::Unpadded)
        .value_or(std::vector<std::uint8_t>{});
}

// The signature covers the SHA-256 digest of the text, not the text itself, so callers must
// rebuild the text byte for byte.
bool signed_by(std::string_view key_text, std::string_view signed_text,
               const std::vector<std::uint8_t>& signature) {
    return verify_raw_signature(key_text, crypto::sha256(signed_text), signature).has_value();
}

// Builds a temporary installation for each test: a home, a foreground program, a custody record
// and the caller that belongs to them. The authority is made on demand over that state, with a
// clock the fixture owns. The request and binding builders agree with each other and with the
// caller, so a test that wants a refusal changes one value.
class PresenceAuthorityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home_);
        fs::create_directories(app_);
        const fs::path foreground = app_ / "corvanthel-desktop-corvanthel";
        // The unnamed stream closes at the end of this statement, so the script is fully written
        // before its permissions are set and the custody is installed for it.
        std::ofstream(foreground) << "#!/bin/sh\nexit 0\n";
        fs::permissions(foreground, fs::perms(0755));
        custody_ = testing::install_presence_custody(home_, foreground, authority_identity);
        // Depends on the custody from the line above, so the order of the two matters. Tests alter
        // copies of this caller to play a foreign one.
        caller_ = testing::installed_desktop_caller(custody_, authority_identity);
        env_.set("HOME", home_.string());
        env_.set("CORVANTHEL_KEYCHAIN", "file");
        env_.set("CORVANTHEL_PRESENCE_APPROVER", approver_.program().string());
    }

    // The clock lambda captures the fixture and reads now_ at each call, so an authority must not
    // outlive its test. Authorities made by separate calls share the custody record and the key,
    // which is how a key made through one can be used through another.
    MacOSInstalledPresenceAuthority authority() {
        return MacOSInstalledPresenceAuthority(custody_.record, authority_identity,
                                               [this] { return now_; });
    }

    // Goes through a fresh authority and costs one prompt. A failure is reported without stopping,
    // since a fatal assertion cannot be used in a function that returns a value, and the empty
    // string goes back instead.
    std::string presence_key() {
        auto described = authority().initialize(caller_);
        EXPECT_TRUE(described);
        return described ? described->enrollment["publicKey"].get<std::string>() : "";
    }

    // The caller's platform, application and instance are copied in, so the request matches
    // caller_ unless a test changes it. Expiry is the parameter because the challenge window is
    // what most refusals probe.
    LantroveHostPresenceEnrollmentPreparationRequest preparation(std::string expires_at) const {
        return {"corvanthel.desktop.lantrove-host-presence-enrollment-preparation-request.v1",
                "phpct1.challenge-1",
                "phpc_challenge_1",
                challenge_text,
                std::move(expires_at),
                "realm-1",
                "principal-1",
                "registration-1",
                caller_.platform,
                caller_.application_id,
                caller_.app_instance_id,
                testing::p256_key_text(3)};
    }

    // Installation key 3 and host key 4 are different on purpose, since equal keys are refused.
    // The true at the end of the host key says that user presence is required.
    FirstNativeLantroveHostPresenceRequest presence_request() const {
        return {"corvanthel.desktop.first-native-lantrove-host-presence-request.v1",
                "activate_exact_principal_first_native_host",
                "realm-1",
                "principal-1",
                "registration-1",
                caller_.platform,
                caller_.application_id,
                caller_.app_instance_id,
                testing::p256_key_text(3),
                {"P-256", "lantrove_vault", testing::p256_key_text(4), true}};
    }

    // Takes its names and installation key from presence_request, so the two match by
    // construction. The presence key has to be passed in because it exists only after
    // initialization.
    LantroveHostPresenceEnrollmentBinding binding(const std::string& key) const {
        const auto r = presence_request();
        return {r.actor_realm,
                r.principal_id,
                r.actor_registration_id,
                r.platform,
                r.application_id,
                r.app_instance_id,
                authority_identity,
                r.installation_public_key,
                key,
                "phpe_" + std::string(48, 'c'),
                "desktop_account_service_local_user_presence",
                "macos_keychain_access_control_p256",
                "macos_local_authentication_per_use",
                "2026-03-01T09:00:00Z",
                "active"};
    }

    ::corvanthel::testing::TempDir dir_;
    ::corvanthel::testing::EnvGuard env_;
    // Members are initialized in the order they are declared, so the paths and the approver below
    // must stay after the temporary directory they are built from.
    fs::path home_ = dir_.path() / "home";
    fs::path app_ = dir_.path() / "app";
    testing::PresenceApprover approver_{dir_.path()};
    testing::PresenceCustody custody_;
    VerifiedCaller caller_;
    // The quarter second is deliberate: it shows whether times are cut to whole seconds and lets
    // the window tests work to the millisecond.
    rfc3339::Instant now_ = authority_at("2026-03-01T10:00:00.250Z");
};

// Covers the four entry points with callers that differ from the installed one in a single field.
// Refusal has to come before the prompt, so that a foreign program cannot make one appear.
TEST_F(PresenceAuthorityTest, CallersOfAnotherInstallationAreRefusedBeforeAnyPrompt) {
    struct Case {
        const char* name;
        void (*change)(VerifiedCaller&);
    };
    const Case cases[] = {
        {"another application", [](VerifiedCaller& c) { c.application_id += ".other"; }},
        {"another platform", [](VerifiedCaller& c) { c.platform = "linux"; }},
        {"another app instance",
         [](VerifiedCaller& c) { c.app_instance_id = "desktop-instance-" + std::string(64, '0'); }},
        {"another signer", [](VerifiedCaller& c) { c.signer_identity = "corvanthel-elsewhere"; }},
    };
    auto presence = authority();
    for (const Case& c : cases) {
        VerifiedCaller caller = caller_;
        c.change(caller);
        auto request = preparation(rfc3339::format_utc(now_ + std::chrono::seconds(60), 0));
        // The request takes over the altered caller's names, so the two agree with each other. The
        // refusal must then come from comparing the caller with the installation, not from a
        // mismatch between request and caller.
        request.platform = caller.platform;
        request.application_id = caller.application_id;
        request.app_instance_id = caller.app_instance_id;
        EXPECT_EQ(presence.initialize(caller).error().kind(), Kind::Unauthorized) << c.name;
        EXPECT_EQ(presence.descriptor(caller).error().kind(), Kind::Unauthorized) << c.name;
        EXPECT_EQ(presence.prepare_enrollment(request, caller).error().kind(), Kind::Unauthorized)
            << c.name;
        EXPECT_EQ(presence.assertion(presence_request(), caller, binding("k")).error().kind(),
                  Kind::Unauthorized)
            << c.name;
    }
    // A logical caller under another signer cannot borrow this one's installation.
    VerifiedCaller borrowed = caller_;
    // Here the real caller asks on behalf of a second one that differs in its signer alone, and
    // the preparation is still refused.
    borrowed.signer_identity = "corvanthel-elsewhere";
    EXPECT_EQ(presence
                  .prepare_enrollment_for_logical_credential(
                      preparation(rfc3339::format_utc(now_ + std::chrono::seconds(60), 0)), caller_,
                      borrowed)
                  .error()
                  .kind(),
              Kind::Unauthorized);
    EXPECT_TRUE(approver_.prompts().empty());

    // Without a custody record, or with a helper that changed, nothing runs.
    std::ofstream(custody_.helper, std::ios::app) << "\n";
    // One appended newline changes the helper's bytes. The caller is the right one here, so the
    // error is about the credential and not about authorization.
    EXPECT_EQ(presence.initialize(caller_).error().kind(), Kind::CredentialUnavailable);
    // Removed last, because the record is what names the helper; without it the changed helper
    // could not be tested.
    fs::remove(custody_.record);
    EXPECT_EQ(presence.descriptor(caller_).error().kind(), Kind::CredentialUnavailable);
    EXPECT_TRUE(approver_.prompts().empty());
}

// The installer anchors the application's entry of the identity policy, and the
// peer check then knows the application by the anchored id: so must the authority.
TEST_F(PresenceAuthorityTest, AnAnchoredApplicationIsKnownByItsAnchoredInstance) {
    std::ifstream in(custody_.foreground, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string digest = encoding::hex_encode_lower(crypto::sha256(bytes));
    // The anchor is captured from the real foreground file and the digest just computed from its
    // bytes, so entry, anchor and file describe the same program.
    auto anchor = InstallationIdentityAnchor::capture(
        "macos", caller_.application_id, authority_identity, custody_.foreground.string(), digest);
    ASSERT_TRUE(anchor);
    const MacOsExecutableIdentity entry{digest, caller_.application_id, authority_identity,
                                        custody_.foreground.string(), *anchor};
    // Builds an authority that differs from the fixture's in one thing, the single identity entry
    // it is given. The entry is taken by value, so the original stays usable for the next check.
    auto with = [&](MacOsExecutableIdentity listed) {
        return MacOSInstalledPresenceAuthority(custody_.record, authority_identity,
                                               [this] { return now_; }, {std::move(listed)});
    };
    VerifiedCaller anchored = caller_;
    anchored.app_instance_id = anchor->app_instance_id;
    // If both ids were equal, the acceptance and the refusal below would contradict each other, so
    // the test stops here.
    ASSERT_NE(anchored.app_instance_id, caller_.app_instance_id);

    EXPECT_TRUE(with(entry).initialize(anchored));
    // The path-derived id is no longer what the peer check hands this application.
    EXPECT_EQ(with(entry).initialize(caller_).error().kind(), Kind::Unauthorized);
    // An anchored entry that names another executable vouches for no caller.
    MacOsExecutableIdentity elsewhere = entry;
    // The digest, application and anchor stay as they were; the path alone no longer names the
    // foreground program. That must be enough to refuse the caller accepted above.
    elsewhere.executable = (app_ / "elsewhere").string();
    EXPECT_EQ(with(elsewhere).initialize(anchored).error().kind(), Kind::Unauthorized);
}

// Follows one preparation from a missing key to a proof that verifies, then tries requests that
// must fail before the prompt. The prompt count is checked along the way: one after the key is
// made, two after the preparation, and still two after the refusals.
TEST_F(PresenceAuthorityTest, PreparationIsSignedByThePresenceKeyWithinTheChallengeWindow) {
    auto presence = authority();
    // No key exists until initialize has run, so there is nothing to describe yet. The single
    // prompt counted below also shows that this call did not raise one.
    EXPECT_EQ(presence.descriptor(caller_).error().kind(), Kind::CredentialUnavailable);
    const std::string key = presence_key();
    ASSERT_EQ(approver_.prompts().size(), 1u);
    auto described = presence.descriptor(caller_);
    ASSERT_TRUE(described);
    EXPECT_EQ(described->enrollment["publicKey"], key);
    EXPECT_EQ(described->custody_mechanism, "macos_keychain_access_control_p256");

    // 125 seconds ahead of the fixture's clock is 10:02:05.250, written with three decimals so
    // that the quarter second is kept. This is accepted, while the first refusal below lies about
    // a second further out.
    const auto request = preparation(rfc3339::format_utc(now_ + std::chrono::seconds(125), 3));
    auto prepared = presence.prepare_enrollment(request, caller_);
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(approver_.prompts().size(), 2u);
    const json::OrderedValue& evidence = prepared->policy_evidence;
    // Both digests are taken over the encoded text of the challenge and the key, not over the
    // bytes they decode to.
    EXPECT_EQ(evidence["challengeSha256"], digest_ref(challenge_text));
    EXPECT_EQ(evidence["presencePublicKeySha256"], digest_ref(key));
    EXPECT_EQ(evidence["appInstanceId"], caller_.app_instance_id);
    // The signed text is a tag line followed by eleven values, each ended by a newline, the last
    // one included. Order and line ends are part of what is signed, so a swapped or missing line
    // makes the check fail. The final value is the digest of the dumped policy evidence, which
    // ties the evidence to the proof.
    std::string proof_text = "corvanthel.lantrove-host-presence-key-enrollment-proof.v1\n";
    for (const std::string& line :
         {request.challenge_id, request.challenge_ref, request.challenge, std::string("P-256"),
          std::string("vidudovu-lantrove-host-presence-key"), std::string("1"),
          std::string("desktop_local_account_service"),
          std::string("desktop_local_account_service"), key, std::string("true"),
          digest_ref(evidence.dump())}) {
        proof_text += line + "\n";
    }
    EXPECT_TRUE(signed_by(key, proof_text, raw_signature(prepared->presence_key_proof)));

    // Refused requests never reach the prompt.
    struct Refusal {
        const char* name;
        LantroveHostPresenceEnrollmentPreparationRequest request;
    };
    // The window is tested from both ends: 10:02:06.251 is 126.001 seconds ahead, and 10:00:00.250
    // is the current instant, so an expiry equal to now already counts as past. The offset row
    // means 10:01:00 in UTC, well inside the window, so it is refused for its form and not for its
    // time. The last two rows start as the accepted request and are changed below.
    std::vector<Refusal> refusals = {
        {"expires 126 s ahead", preparation("2026-03-01T10:02:06.251Z")},
        {"already expired", preparation("2026-03-01T10:00:00.250Z")},
        {"expiry with an offset", preparation("2026-03-01T11:01:00+01:00")},
        {"installation key is the presence key", request},
        {"challenge of 31 bytes", request},
    };
    // These two lines address rows by position, so a row inserted above them in the table would
    // shift the changes onto the wrong case.
    refusals[3].request.installation_public_key = key;
    refusals[4].request.challenge =
        encoding::base64_encode(std::vector<std::uint8_t>(31, 7), encoding::Base64Alphabet::UrlSafe,
                                encoding::Padding::Unpadded);
    for (const Refusal& r : refusals) {
        EXPECT_EQ(presence.prepare_enrollment(r.request, caller_).error().kind(),
                  Kind::Unauthorized)
            << r.name;
    }
    EXPECT_EQ(approver_.prompts().size(), 2u);

    // A prompt that was shown and answered with 1 is an error about the credential here. The
    // assertion test further down expects an ordinary outcome with a code for the same answer.
    approver_.answer_with(1);
    EXPECT_EQ(presence.prepare_enrollment(request, caller_).error().kind(),
              Kind::CredentialUnavailable);
}

// Separates three results: a mismatch is an error, a state the user may meet is a successful call
// with a code, and a good request gives a signed assertion. The signature is then checked against
// claims rebuilt from the assertion's own members.
TEST_F(PresenceAuthorityTest, AssertionIsSignedOverClaimsRebuiltFromIt) {
    auto presence = authority();
    const std::string key = presence_key();
    // Making the key has already raised a prompt, so later counts are compared with this number
    // and not with zero.
    const std::size_t prompts = approver_.prompts().size();

    // A missing binding is no error: the call succeeds and says that enrollment is unavailable.
    // The exact text also shows that the assertion member is left out when there is none.
    auto none = presence.assertion(presence_request(), caller_, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(encode_json(*none).dump(),
              R"({"contract":"corvanthel.desktop.first-native-lantrove-host-presence-outcome.v1",)"
              R"("state":"unavailable","code":"lantrove_host_presence_enrollment_unavailable"})");

    // The change receives both the binding and the request, as some rows spoil one and some the
    // other.
    struct Mismatch {
        const char* name;
        void (*change)(LantroveHostPresenceEnrollmentBinding&,
                       FirstNativeLantroveHostPresenceRequest&);
    };
    // Each row starts from a pair that matches and alters one value. The binding rows break its
    // tie to the signer, the installation key, the presence key or the mechanism; the request rows
    // break rules on the host key and the instance. These are refused as Unauthorized, in contrast
    // to the revoked binding below.
    const Mismatch mismatches[] = {
        {"binding of another signer",
         [](auto& b, auto&) { b.signer_identity = "corvanthel-elsewhere"; }},
        {"binding of another installation key",
         [](auto& b, auto&) { b.installation_public_key = testing::p256_key_text(5); }},
        {"binding of another presence key",
         [](auto& b, auto&) { b.presence_public_key = testing::p256_key_text(5); }},
        {"binding with other mechanisms",
         [](auto& b, auto&) { b.custody_mechanism = "macos_secure_enclave_p256_non_exportable"; }},
        {"host key equal to the installation key",
         [](auto&, auto& r) { r.host_key.public_key = r.installation_public_key; }},
        {"host key without user presence",
         [](auto&, auto& r) { r.host_key.user_presence_required = false; }},
        {"request for another instance", [](auto&, auto& r) { r.app_instance_id += "x"; }},
    };
    for (const Mismatch& m : mismatches) {
        auto b = binding(key);
        auto r = presence_request();
        m.change(b, r);
        EXPECT_EQ(presence.assertion(r, caller_, b).error().kind(), Kind::Unauthorized) << m.name;
    }
    auto revoked = binding(key);
    // The binding still matches in its other fields, so revocation is reported as an outcome with
    // its own code instead of an error.
    revoked.state = "revoked";
    EXPECT_EQ(presence.assertion(presence_request(), caller_, revoked)->code,
              "lantrove_host_presence_binding_revoked");
    // Neither the missing binding, nor the mismatches, nor the revoked binding may have raised a
    // prompt.
    EXPECT_EQ(approver_.prompts().size(), prompts);

    auto outcome = presence.assertion(presence_request(), caller_, binding(key));
    ASSERT_TRUE(outcome) << outcome.error().message();
    ASSERT_EQ(outcome->code, "first_native_lantrove_host_presence_asserted");
    EXPECT_EQ(approver_.prompts().size(), prompts + 1);
    // Refers into outcome, which has to stay alive and unchanged until the claims are checked.
    const json::OrderedValue& a = *outcome->assertion;
    // The clock reads 10:00:00.250 and the issue time drops the fraction. Expiry lies 120 seconds
    // after that cut time, hence 10:02:00 exactly.
    EXPECT_EQ(a["issuedAt"], "2026-03-01T10:00:00Z");
    EXPECT_EQ(a["expiresAt"], "2026-03-01T10:02:00Z");
    EXPECT_EQ(a["proof"]["publicKey"], key);

    // The signature covers the dumped text, and an ordered value keeps its members in the order
    // they were added. They are therefore inserted in byte order of their names, which is why
    // single assignments alternate with loops; capitals sort first, so appInstanceId precedes
    // applicationId. Moving one line would change the text and break the check.
    json::OrderedValue claims = json::OrderedValue::object();
    for (const char* member : {"activationIntent", "actorRealm", "actorRegistrationId",
                               "appInstanceId", "applicationId", "contract"}) {
        claims[member] = a[member];
    }
    // The claims are flat: this value and the provider are lifted out of the nested evidence, and
    // the presence key out of the proof.
    claims["evidenceDigest"] = a["userPresenceEvidence"]["evidenceDigest"];
    claims["expiresAt"] = a["expiresAt"];
    // The host key enters the claims as a digest of its dumped form, so the order of its members
    // matters as well.
    claims["hostKeyDigest"] = digest_ref(a["hostKey"].dump());
    for (const char* member : {"issuedAt", "platform", "presenceNonce"}) {
        claims[member] = a[member];
    }
    claims["presencePublicKey"] = a["proof"]["publicKey"];
    claims["principalId"] = a["principalId"];
    claims["provider"] = a["userPresenceEvidence"]["provider"];
    claims["requestBodySha256"] = a["requestBodySha256"];
    EXPECT_TRUE(signed_by(key, claims.dump(), raw_signature(a["proof"])));

    // A second assertion for the same request carries a fresh nonce.
    auto again = presence.assertion(presence_request(), caller_, binding(key));
    ASSERT_TRUE(again && again->assertion);
    // The clock has not moved and the request is the same, so the difference cannot come from
    // either of them.
    EXPECT_NE((*again->assertion)["presenceNonce"], a["presenceNonce"]);

    // The approver's answer decides the code: 1 stands for a user who cancelled, 2 for a prompt
    // that failed. Both come back as successful calls without an assertion, so a caller has to
    // read the code and not just test for an error.
    for (const auto& [status, code] : {std::pair{1, "lantrove_host_presence_cancelled"},
                                       std::pair{2, "lantrove_host_presence_os_prompt_failed"}}) {
        approver_.answer_with(status);
        auto refused = presence.assertion(presence_request(), caller_, binding(key));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->code, code);
        EXPECT_FALSE(refused->assertion);
    }
}

} // namespace
} // namespace corvanthel::account_service
