// Web intent signing with the real signing helper, its prompts answered by an
// approver program that logs each one (so a refusal can be shown never to
// have reached a prompt) and can change the ceremony while it is open, and
// the local hub reporting this host's state.
#include "corvanthel/signing_host/native_lantrove.hpp"

#include "corvanthel/device_account_records/device_account.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/host_presence/signing_helper_client.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include "intent_fixture.hpp"
#include "linked_app_instance.hpp"
#include "linked_session_fixture.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::signing_host {
namespace {

namespace fs = std::filesystem;
namespace hp = host_presence;

// SetUp copies the helper out of the built app bundle, so the bundle has to be built before these
// tests run: copy_file throws when its source is missing.
const fs::path native_built_helper =
    fs::path(CORVANTHEL_BINARY_DIR) /
    "Corvanthel.app/Contents/MacOS/corvanthel-protected-p256-helper";
const std::string invalid_intent = "actor-hub signing intent is invalid, expired, or mismatched";

// A negative count gives a past time. The fraction of the current second is dropped first, so at
// 12:00:00.7 a count of -1 gives 11:59:59 and 200 gives 12:03:20.
std::string in_seconds(int seconds) {
    return rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(current_instant()) +
                               std::chrono::seconds(seconds));
}

// The registration id is taken from the session so that the account belongs to it, while the
// account space is a fixed value of its own.
DeviceAccountSummary selected_account(const DesktopLinkedSession& session) {
    DeviceAccountSummary a;
    a.contract = std::string(device_account_registry_contract);
    a.device_account_id = "dacc_0001";
    a.actor_registration_id = session.actor_registration_id;
    a.actor_account_space_id = "as_other_space";
    a.actor_account_space_revision = 3;
    a.selected = true;
    a.alignment_state = "aligned";
    return a;
}

// Runs the real ceremony against scratch state: a copied helper holds the host key, a shell script
// answers its prompts, and a local hub serves the host record. SetUp leaves all of it in a state
// where intent() is signed, so a test changes just the one thing it is about and then calls
// sign(). Prompts are counted from the script's log, beginning after SetUp's own.
class WebIntentSigning : public ::testing::Test {
  public:
    void SetUp() override {
        fs::create_directories(home_);
        // These variables are set before the linked app is built and the signer first used, so
        // that neither starts with the real home or keychain.
        env_.set("HOME", home_.string());
        env_.set("CORVANTHEL_KEYCHAIN", "file");
        env_.set("CORVANTHEL_PRESENCE_APPROVER", approver_.string());
        // Logs the prompt; once armed, the session changes while the prompt is open.
        std::ofstream(approver_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_.string()
                                 << "'\nif [ -f '" << armed_.string() << "' ]; then touch '"
                                 << changed_.string() << "'; fi\nexit 0\n";
        // The stream above is a temporary, closed at the end of its statement, so the script is
        // complete by now. It still needs the execute bit before it can be run as a program.
        fs::permissions(approver_, fs::perms(0700));

        // Built here and not as a plain member because it must come after the environment is set.
        linked_.emplace(services_, test::instance_id);
        context_ = linked_->context();

        helper_ = dir_.path() / "corvanthel-protected-p256-helper";
        fs::copy_file(native_built_helper, helper_);
        fs::permissions(helper_, fs::perms(0700));
        // The digest is taken from the copy, since the copy's path is what is passed along with
        // it. If the read fails, value() throws and the test ends in SetUp.
        digest_ = sha256_hex(read_file_bounded(helper_, 16 * 1024 * 1024).value());
        // The scope joins the fixture intent's hub with the linked app's principal and instance.
        // The client below and make_signer() both use it, so they reach the same host key.
        scope_ = *lantrove_host_key_scope(fixture_.intent.actor_hub_id, context_.principal_id,
                                          context_.app_instance_id);
        auto client = hp::InstalledProtectedP256Signer::create(
            helper_, digest_, std::string(hp::purpose_lantrove_host), "macos", scope_);
        ASSERT_TRUE(client);
        // The key has to exist before make_signer() is called, because its public key and key
        // reference are read from the signer right after.
        ASSERT_TRUE(client->initialize_after_user_approval());
        auto signer = make_signer();
        ASSERT_TRUE(signer) << signer.error();
        public_key_ = signer->public_key();
        key_ref_ = signer->key_ref();
        // Setting up the key may log prompts of its own. With one line logged by now, a signing
        // that prompts once makes two, and new_prompts() gives 1.
        prompts_before_ = prompts();
        hub_reports("ready", key_ref_);
    }

    // Each call builds a new signer over the same helper, digest and scope, so the ceremony's
    // signer holds the key whose reference SetUp stored. The create error is replaced by a fixed
    // text.
    std::expected<ProtectedFirstNativeLantroveHostSigner, std::string> make_signer() const {
        auto signer =
            ProtectedFirstNativeLantroveHostSigner::create(helper_, digest_, "macos", scope_);
        if (!signer) {
            return std::unexpected(std::string("protected signer unavailable"));
        }
        return std::move(*signer);
    }

    // A missing key reference is written as JSON null and not left out, which is how the
    // binding_required case reports a host without a key.
    json::Value host_record(std::string_view state, std::optional<std::string> key_ref,
                            std::string public_key) const {
        return json::Value{{"contract", "corvanthel.lantrove.native-host-state.v1"},
                           {"principalId", context_.principal_id},
                           {"actorRegistrationId", context_.actor_registration_id},
                           {"appInstanceId", context_.app_instance_id},
                           {"deviceId", "device-0001"},
                           {"publicKey", std::move(public_key)},
                           {"keyRef", key_ref ? json::Value(*key_ref) : json::Value(nullptr)},
                           {"state", std::string(state)}};
    }
    // Always reports this host's own public key; a test that needs a foreign key builds the record
    // itself and passes it to hub_reports_record().
    void hub_reports(std::string_view state, std::optional<std::string> key_ref) {
        hub_reports_record(host_record(state, std::move(key_ref), public_key_));
    }
    // The refusal cases call this repeatedly and rely on a later reply taking the place of the
    // earlier one.
    void hub_reports_record(const json::Value& record) {
        services_.hub_reply("GET", std::string(host_state_path), {.body = record.dump()});
    }

    // A current web sign-in intent of the shared vidudovu lane for this host's key.
    template <class Change> LantroveSigningIntent intent(Change change) const {
        return fixture_.changed([&](LantroveSigningIntent& i) {
            i.intent_id = "psi_0123456789abcdef";
            i.actor_registration_ref = context_.actor_registration_id;
            i.operation_kind = "web_signin";
            i.network_context.runtime_family_id = "vidudovu";
            i.network_context.runtime_network_lane_id = "shared";
            i.requested_key_ref = key_ref_;
            // The intent starts 5 seconds in the past and ends 200 ahead, so it is already current
            // when it is signed and leaves time for the helper and its prompt.
            i.created_at = in_seconds(-5);
            i.expires_at = in_seconds(200);
            // Runs last, so a test can override any of the defaults above.
            change(i);
        });
    }
    LantroveSigningIntent intent() const {
        return intent([](LantroveSigningIntent&) {});
    }

    // The callbacks hold this fixture and read its members when called, not when built. A test can
    // therefore alter session_ or the marker files beforehand, but the sources must not outlive
    // the fixture.
    WebIntentSources sources() {
        return {
            .ceremony =
                {
                    .linked_session = [this]() -> std::expected<DesktopLinkedSession, std::string> {
                        DesktopLinkedSession current = session_;
                        // The approver creates this file while the prompt is open, if armed.
                        // Sessions read before the prompt then differ from those read after it in
                        // expires_at alone; session_ itself stays as it was.
                        if (fs::exists(changed_)) {
                            current.expires_at = "2100-01-02T00:00:00Z";
                        }
                        return current;
                    },
                    .list_accounts =
                        [this]() -> std::expected<std::vector<DeviceAccountSummary>, std::string> {
                        return std::vector<DeviceAccountSummary>{selected_account(session_)};
                    },
                    .actor_hub_url = [this]() -> std::expected<std::string, std::string> {
                        return session_.actor_base_url;
                    },
                },
            .protected_signer = [this](const DesktopLinkedSession&)
                -> std::expected<ProtectedFirstNativeLantroveHostSigner, std::string> {
                // Counts requests for a signer, so a test can show that a refusal came before one
                // was even asked for.
                ++signers_built_;
                return make_signer();
            },
            .trusted_actor_keys = [this]() -> std::expected<TrustedActorKeys, std::string> {
                return fixture_.trusted_keys;
            },
            .now = [] { return current_instant(); },
        };
    }

    std::expected<LantroveSigningResult, std::string> sign(const LantroveSigningIntent& i) {
        return sign_web_intent(linked_->client(), i, sources());
    }

    // A log that does not exist yet cannot be opened and counts as 0. The script writes the prompt
    // text and one newline, so the count equals the number of prompts only while that text has no
    // line break in it.
    std::size_t prompts() const {
        std::ifstream in(log_);
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) {
            ++lines;
        }
        return lines;
    }
    std::size_t new_prompts() const { return prompts() - prompts_before_; }

    // Must stay the first member: the paths below are initialized from it in declaration order,
    // and it is destroyed after everything that uses the directory.
    testing::TempDir dir_;
    testing::EnvGuard env_;
    fs::path home_ = dir_.path() / "home";
    fs::path log_ = dir_.path() / "prompts";
    fs::path approver_ = dir_.path() / "approver";
    fs::path armed_ = dir_.path() / "armed";
    fs::path changed_ = dir_.path() / "changed";
    testing::LocalRemoteServices services_;
    // Declared after services_, which it is built on, so that it is destroyed first.
    std::optional<testing::LinkedAppInstance> linked_;
    ActorAppContext context_;
    DesktopLinkedSession session_ = test::valid_session();
    test::AttestedIntentFixture fixture_;
    fs::path helper_;
    std::string digest_;
    std::string scope_;
    std::string public_key_;
    std::string key_ref_;
    std::size_t prompts_before_ = 0;
    int signers_built_ = 0;
};

TEST_F(WebIntentSigning, AMatchingIntentIsSignedByTheHostKeyAfterOnePrompt) {
    // Kept in a variable because the signature is checked against this very intent; a second
    // intent() call could carry later times and so different signed bytes.
    const LantroveSigningIntent signed_intent = intent();
    auto result = sign(signed_intent);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(new_prompts(), 1u);
    EXPECT_EQ(result->outcome, "approved");
    EXPECT_EQ(result->intent_id, signed_intent.intent_id);
    EXPECT_EQ(result->key_ref, key_ref_);
    EXPECT_EQ(result->public_key, public_key_);
    auto der = encoding::base64_decode(result->signature);
    ASSERT_TRUE(der);
    auto key = hp::decode_public_key(public_key_);
    ASSERT_TRUE(key);
    // Checks the signature itself and not just the reported outcome: it must verify over the
    // canonical bytes of the intent that was passed in, under the key the hub knows for this host.
    EXPECT_TRUE(crypto::p256_verify_message_der(
        *key, crypto::bytes_of(canonical_signing_data(signed_intent)), *der));
}

TEST_F(WebIntentSigning, RefusalsComeBeforeAnyPrompt) {
    using T = WebIntentSigning;
    // This error covers a wrong operation, family, lane or key reference and a host not yet bound.
    // A revoked host, a foreign public key and an expired intent give invalid_intent instead.
    const std::string mismatch(web_signin_mismatch);
    struct Case {
        const char* name;
        std::function<void(LantroveSigningIntent&)> change_intent;
        std::function<void(T&)> change_host;
        std::string error;
    };
    const auto same_host = [](T&) {};
    const auto same_intent = [](LantroveSigningIntent&) {};
    const std::vector<Case> cases{
        {"another operation", [](auto& i) { i.operation_kind = "public_key_binding"; }, same_host,
         mismatch},
        {"another lane", [](auto& i) { i.network_context.runtime_network_lane_id = "private"; },
         same_host, mismatch},
        {"another family", [](auto& i) { i.network_context.runtime_family_id = "home"; }, same_host,
         mismatch},
        {"a lane differing in case",
         [](auto& i) { i.network_context.runtime_network_lane_id = "Shared"; }, same_host,
         mismatch},
        {"the software signer's key",
         [](auto& i) { i.requested_key_ref = "pk_desktop_698bea63dc44a344663ff142"; }, same_host,
         mismatch},
        {"a host still to be bound", same_intent,
         [](T& t) { t.hub_reports("binding_required", std::nullopt); }, mismatch},
        {"a revoked host", same_intent, [](T& t) { t.hub_reports("revoked", t.key_ref_); },
         invalid_intent},
        {"a host of another key", same_intent,
         [](T& t) {
             // State and key reference stay right and only the public key is a freshly generated
             // one, so the refusal can come from nothing but the key comparison.
             t.hub_reports_record(t.host_record(
                 "ready", t.key_ref_,
                 "p256:x963:" +
                     encoding::base64_encode(*crypto::p256_public_key(*crypto::p256_generate()))));
         },
         invalid_intent},
        {"an expired intent",
         [](auto& i) {
             // Creation still lies before expiry, 99 seconds apart, so the intent is well ordered
             // and fails only because its end has passed.
             i.created_at = in_seconds(-100);
             i.expires_at = in_seconds(-1);
         },
         same_host, invalid_intent},
        {"an unattested intent", [](auto& i) { i.actor_attestation.key_id = "hub-key-unknown"; },
         same_host, "actor-hub signing intent attestation is not trusted"},
    };
    for (const auto& c : cases) {
        // Restores a good host before each case. Without this the record left by the foreign key
        // case would refuse the expired intent with the same error, and that case would pass for
        // the wrong reason.
        hub_reports("ready", key_ref_);
        c.change_host(*this);
        auto result = sign(intent(c.change_intent));
        // Stops at the first case that is signed after all, since error() may not be read from a
        // result that holds a value.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        // The count runs on over all cases, so the first case that fails here is the one that
        // prompted; those after it would fail too.
        EXPECT_EQ(new_prompts(), 0u) << c.name;
    }
}

TEST_F(WebIntentSigning, SessionOutsideTheHostPolicyStopsBeforeTheSigner) {
    // sources() reads session_ when the ceremony asks for it, so changing the provider here is
    // enough to reach the policy check.
    session_.auth_provider = "desktop_browser_authorization";
    auto result = sign(intent());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), host_policy_refused);
    EXPECT_EQ(signers_built_, 0);
    EXPECT_EQ(new_prompts(), 0u);
}

// Breaks one source at a time, the signer, the trusted keys and then the hub, while the others
// keep working, so each message can only come from the broken one.
TEST_F(WebIntentSigning, ServiceFailuresPassTheirMessagesOn) {
    auto no_signer = sources();
    no_signer.protected_signer = [](const DesktopLinkedSession&)
        -> std::expected<ProtectedFirstNativeLantroveHostSigner, std::string> {
        return std::unexpected(std::string("The installed protected-custody policy is stale."));
    };
    // Calls sign_web_intent directly because sign() builds its own working sources.
    auto unsigned_result = sign_web_intent(linked_->client(), intent(), no_signer);
    ASSERT_FALSE(unsigned_result);
    EXPECT_EQ(unsigned_result.error(), "The installed protected-custody policy is stale.");

    auto no_keys = sources();
    no_keys.trusted_actor_keys = []() -> std::expected<TrustedActorKeys, std::string> {
        return std::unexpected(
            std::string("Actor trust is not provisioned for this exact Corvanthel executable"));
    };
    auto keyless = sign_web_intent(linked_->client(), intent(), no_keys);
    ASSERT_FALSE(keyless);
    EXPECT_EQ(keyless.error(),
              "Actor trust is not provisioned for this exact Corvanthel executable");

    // Comes last because it replaces the good host record, which the two checks above still need.
    services_.hub_reply("GET", std::string(host_state_path),
                        {.status = 404, .body = R"({"error":"host_not_found"})"});
    auto hostless = sign(intent());
    ASSERT_FALSE(hostless);
    EXPECT_TRUE(hostless.error().starts_with("actor-hub rejected the request (404"))
        << hostless.error();
    // One check at the end covers all three failures, as the count is never reset.
    EXPECT_EQ(new_prompts(), 0u);
}

TEST_F(WebIntentSigning, ASessionChangeDuringThePromptDiscardsTheSignature) {
    // An empty file is enough, since the script only tests that it exists. It must be there before
    // signing: the approver then creates changed_, and the next session read returns another
    // expiry.
    std::ofstream(armed_) << "";
    auto result = sign(intent());
    // One prompt, which the approver accepted, shows that the refusal came after the approval and
    // not from an earlier check.
    EXPECT_EQ(new_prompts(), 1u);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ceremony_changed);
}

TEST_F(WebIntentSigning, AHostStateChangeDuringThePromptDiscardsTheSignature) {
    // The first look finds the host ready; every later one finds it keyed anew.
    auto looks = std::make_shared<int>(0);
    const json::Value first = host_record("ready", key_ref_, public_key_);
    const json::Value later = host_record("ready", key_ref_, public_key_);
    json::Value moved = later;
    // Only the device differs; state, key reference and public key stay the same. A second look
    // that compared just the keys would miss this change.
    moved["deviceId"] = "device-0002";
    // A handler takes the place of SetUp's fixed reply so that the answer can depend on the count:
    // the first request makes it 1 and gets the original record, the second makes it 2 and gets
    // the moved one.
    services_.hub_route("GET", std::string(host_state_path),
                        [looks, first, moved](const testing::RecordedRequest&) {
                            return testing::TestReply{.body =
                                                          (++*looks == 1 ? first : moved).dump()};
                        });
    auto result = sign(intent());
    EXPECT_EQ(new_prompts(), 1u);
    // One look comes before the prompt and one after it. Dropping the second would let the
    // signature through.
    EXPECT_EQ(*looks, 2);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), web_signin_host_changed);
}

} // namespace
} // namespace corvanthel::signing_host
