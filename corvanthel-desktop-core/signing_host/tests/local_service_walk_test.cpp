// The fakes the local services program serves, walked the way a fresh
// installation goes through them with the real clients: the device-native
// link, a Persona, a session refresh, then the first native host activation
// with the real signing helper of an installed copy until the hub holds the
// host ready. Nothing is told to the fakes about the installation: they learn
// it from the link, and answer each installation only for itself.
#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/actor_hub/first_native_host.hpp"
#include "corvanthel/actor_hub/native_binding.hpp"
#include "corvanthel/actor_hub/replica_exchange.hpp"
#include "corvanthel/device_account_records/actor_account_sync.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/gateway_enrollment/browser_authorization.hpp"
#include "corvanthel/gateway_enrollment/request_proof.hpp"
#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/linked_session/personas.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/linked_session/vidudovu_account_client.hpp"
#include "corvanthel/presence_flows/presence_enrollment.hpp"
#include "corvanthel/recovery_promotion/recovery_promotion.hpp"
#include "corvanthel/recovery_promotion/recovery_promotion_preparation.hpp"
#include "corvanthel/replica_enrollment/replica_expectation.hpp"
#include "corvanthel/replica_enrollment/replica_model.hpp"
#include "corvanthel/session_flows/session_refresh.hpp"
#include "corvanthel/signing_host/activation_ceremony.hpp"
#include "corvanthel/signing_host/host_activation.hpp"
#include "corvanthel/signing_host/native_lantrove.hpp"
#include "corvanthel/signing_host/protected_signer.hpp"

#include <gtest/gtest.h>

#include "following_browser.hpp"
#include "linked_app_instance.hpp"
#include "local_service_set.hpp"
#include "presence_assertions.hpp"
#include "protected_host_installation.hpp"
#include "replica_world.hpp"
#include "scratch_environment.hpp"
#include "simulated_tpm.hpp"

namespace corvanthel::signing_host {
namespace {

namespace fs = std::filesystem;

// Joined from a build directory macro, so a fixture that names no other helper runs the one in
// this build's app bundle. The parameterized fixture passes its own choice instead.
const fs::path walk_built_helper = fs::path(CORVANTHEL_BINARY_DIR) /
                                   "Corvanthel.app/Contents/MacOS/corvanthel-protected-p256-helper";

// Reads the store at each call instead of keeping a session in memory, so a call made after
// refresh() returns the refreshed session. Both value() calls throw when the entry is missing or
// does not decode, which ends the test there rather than letting it go on with a made-up session.
DesktopLinkedSession stored_session(const testing::LinkedAppInstance& instance) {
    const auto text = instance.entry(linked_session_account(instance.context().app_instance_id));
    return DesktopInstalledSessionCredential::decode(text.value()).value().session();
}

// The identity is copied out of the session itself, so the two agree wherever they are passed side
// by side. A test that needs a mismatch has to build its own identity.
VerifiedApplicationIdentity identity_of(const DesktopLinkedSession& session) {
    return {session.platform, session.application_id, session.signer_identity};
}

// Holds one scratch home, one installed copy and one set of fakes per test. Several app instances
// of a test may share them, so differences in the answers come from the instance and not from the
// set. The methods build their clients anew from what the store holds, and activate() leaves the
// records it was handed in synchronized_ for the test to read.
class LocalServiceWalk : public ::testing::Test {
  protected:
    explicit LocalServiceWalk(const std::optional<testing::ServedNames>& names = std::nullopt,
                              std::string actor_runtime = std::string(testing::local_actor_key_id),
                              const fs::path& helper = walk_built_helper)
        : install_(home_.path(), env_, helper), set_(names, std::move(actor_runtime)) {
        // The same realm constant is returned by the actor_realm source in activate() and put into
        // the expectation of the takeover test. These places have to change together, or the
        // installed copy and the flows would speak of different realms.
        install_.realm = testing::local_actor_realm;
    }

    // The authority the application takes from the release trust files.
    std::expected<VerifiedAuthorityBinding, std::string> release_authority() const {
        // Verifies the trust files again on each call and keeps no copy, so a caller gets the
        // binding or the reason for refusal of that moment.
        return set_.release_trust_files().verified();
    }

    // The actor keys the application takes from the release trust files.
    TrustedActorKeys release_actor_keys() const {
        // A failed verification is recorded as a test failure and yields an empty key set, so the
        // caller still runs on but finds no trusted key. The test fails in either case, with the
        // verification error printed.
        auto verified = release_authority();
        EXPECT_TRUE(verified) << verified.error();
        return verified ? TrustedActorKeys(verified->actor_keys.begin(), verified->actor_keys.end())
                        : TrustedActorKeys{};
    }

    // A persona and a ready host, as a fresh installation gets them.
    void make_ready(const testing::LinkedAppInstance& instance) {
        // The ASSERT macros return from this helper only, not from the test that called it. After
        // a failure here the test body goes on, and its later failures are consequences of the
        // first one printed.
        auto api = account_api(instance);
        ASSERT_TRUE(api) << api.error().to_string();
        ASSERT_TRUE(activate_desktop_persona(*api, "Ada", "manual"));
        auto status = activate(instance);
        ASSERT_TRUE(status) << status.error();
    }

    // The binding exchange as the replica commands make it, with the strict model.
    std::expected<ReplicaEnrollmentBinding, std::string>
    verified_binding(const testing::LinkedAppInstance& instance, std::string_view role) {
        // Both inputs of the expectation are fetched first: the release authority from the trust
        // files and the host state from the hub. An installation without a ready host stops here,
        // before a binding is asked for.
        auto authority = release_authority();
        auto host = instance.client().native_host_state();
        if (!authority || !host || !host->key_ref) {
            // One text covers three causes: an authority that did not verify, a hub without a host
            // state, and a host without a key reference. It differs on purpose from the refusal
            // text below, so a test can tell that the expectation itself was reached.
            return std::unexpected("no authority or ready host");
        }
        // What the answer must say is fixed from the release, the app context and the registered
        // host key before the exchange is made. The binding is therefore held against values that
        // do not come from the answer under test.
        auto expectation =
            replica_binding_expectation(*authority, instance.context(), *host, host->public_key,
                                        *host->key_ref, "evm", "mainnet");
        if (!expectation) {
            // AnAddressOriginFailsTheReplicaBindingRules matches this prefix to prove where the
            // refusal happened, so the wording is part of that test.
            return std::unexpected("expectation refused: " + expectation.error().to_string());
        }
        const StrictReplicaEnrollmentModel model;
        auto binding = instance.client().exchange_replica_binding(model, role, *expectation,
                                                                  current_instant());
        if (!binding) {
            return std::unexpected(binding.error().to_string());
        }
        return std::move(*binding);
    }

    // Loads the credential from the instance's store at each call. This is what lets a persona
    // query after refresh() show that the account service accepts the newly stored bearer.
    std::expected<DesktopVidudovuAccountClient, DesktopCoreError>
    account_api(const testing::LinkedAppInstance& instance) {
        const auto session = stored_session(instance);
        return DesktopVidudovuAccountClient::load_from_store(set_.services().auth_url(), session,
                                                             identity_of(session), instance.store(),
                                                             set_.services().trust());
    }

    // A hub client of the app instance whose session `store` holds.
    ActorBrokerClient hub_client(const CredentialStore& store, const ActorAppContext& context) {
        // Takes the store and the context apart, for tests that keep their own store instead of a
        // LinkedAppInstance. The caller must pass a context whose app instance is the one the
        // stored session was saved under, since the proofs are looked up by that id.
        auto proofs = VidudovuDesktopLantroveGatewayProofProvider::load_from_store(
            set_.services().auth_url(), desktop_application_id, context.app_instance_id, store,
            set_.services().trust());
        EXPECT_TRUE(proofs) << proofs.error().to_string();
        return ActorBrokerClient(
            set_.services().hub_url(), context,
            std::make_shared<VidudovuDesktopLantroveGatewayProofProvider>(std::move(*proofs)),
            set_.services().trust());
    }

    // Returns the error text in place of a state when the client or the query fails. A comparison
    // with "ready" or "setup_required" then fails and prints the cause, without a separate check
    // at each call.
    std::string persona_state(const testing::LinkedAppInstance& instance) {
        auto client = account_api(instance);
        if (!client) {
            return client.error().to_string();
        }
        auto presentation = desktop_persona_presentation(*client);
        return presentation ? presentation->state : presentation.error().to_string();
    }

    // The refreshed credential replaces the stored one, as the application does.
    std::expected<DesktopLinkedSession, DesktopCoreError>
    refresh(const testing::LinkedAppInstance& instance) {
        // The session is read once, before the refresh. The account name comes from it, so the
        // commit below writes under the same entry the old credential was read from.
        const auto session = stored_session(instance);
        const std::string account = linked_session_account(session.app_instance_id);
        // Recheck succeeds without looking, because nothing else changes the stored session while
        // a test refreshes it. The commit lambda captures local variables by reference, which
        // holds because the steps are used only within the call that ends this function.
        SessionRefreshSteps steps{
            .recheck = [] { return std::expected<void, DesktopCoreError>{}; },
            .commit = [&](std::string_view token, std::optional<std::string_view> routing,
                          const DesktopLinkedSession& refreshed)
                -> std::expected<void, DesktopCoreError> {
                // The new token, its optional routing part and the refreshed session go into one
                // credential, so they are stored in a single write. Keeping the old session beside
                // a new token would leave an entry whose parts do not belong together.
                auto credential =
                    DesktopInstalledSessionCredential::new_with_routing(token, routing, refreshed);
                if (!credential) {
                    return std::unexpected(credential.error());
                }
                auto text = credential->serialize();
                if (!text) {
                    return std::unexpected(text.error());
                }
                if (!instance.store().set_validated(desktop_application_id, account,
                                                    std::move(*text))) {
                    // A failed write is returned as a storage error instead of being dropped,
                    // since the next client is built from the store and would otherwise carry the
                    // old bearer unnoticed.
                    return std::unexpected(
                        DesktopCoreError(DesktopCoreError::Kind::SessionStorageFailed));
                }
                return {};
            }};
        return refresh_with_work(set_.services().auth_url(), session, instance.enrollment(),
                                 std::nullopt, steps);
    }

    // Runs the real activation for one instance. The ceremony supplies what is known about the
    // installation, the sources supply keys, trust and storage, and the client brings the presence
    // assertion. Each stage's error is passed back as text, so a test can print it.
    std::expected<FirstNativeLantroveHostActivationStatus, std::string>
    activate(const testing::LinkedAppInstance& instance) {
        // The session is copied into the ceremony's callback, so each time the activation asks for
        // it, it gets the same one, even if the store were changed meanwhile.
        const auto session = stored_session(instance);
        auto ceremony = Ceremony::capture({
            .linked_session = [session]() -> std::expected<DesktopLinkedSession, std::string> {
                return session;
            },
            .list_accounts = []() -> std::expected<std::vector<DeviceAccountSummary>, std::string> {
                // An empty list is a successful answer meaning that the device has no accounts
                // yet, as on a fresh installation. It is not the same as an error, which the
                // callback could also return.
                return std::vector<DeviceAccountSummary>{};
            },
            .actor_hub_url = [this]() -> std::expected<std::string, std::string> {
                return set_.services().hub_url().href();
            },
        });
        if (!ceremony) {
            return std::unexpected(ceremony.error());
        }
        const ActivationSources sources{
            .protected_signer =
                [this](const DesktopLinkedSession& linked, bool initialize) {
                    // The activation decides the initialize flag and this callback only hands it
                    // on. The takeover test calls the same function with false, once an activation
                    // has already run on this installation.
                    return protected_signer(install_.sources(), linked, initialize);
                },
            .actor_realm = []() -> std::expected<std::string, std::string> {
                return std::string(testing::local_actor_realm);
            },
            .trusted_keys = [this]() -> std::expected<TrustedActorKeys, std::string> {
                // This callback reports success even if the release did not verify: the activation
                // then gets an empty key set, while the failure is already recorded by
                // release_actor_keys().
                return release_actor_keys();
            },
            .store = instance.store(),
            .trust = set_.services().trust(),
            .synchronize_account =
                [this](const ActorAccountSyncAssertion& assertion,
                       const ActorAppContext&) -> std::expected<void, std::string> {
                // The record is kept for the test instead of being applied to a device account, so
                // a test can check both how many came and what they say.
                synchronized_.push_back(assertion);
                return {};
            },
        };
        return activate_with_ceremony(*ceremony, instance.client_with_presence(presence_), sources,
                                      true);
    }

    // A first native host presence assertion of the issuer, as the account service gives one.
    class IssuedPresence final : public FirstNativeLantroveHostPresenceAssertionProvider {
      public:
        std::expected<json::Value, DesktopCoreError>
        assertion(const FirstNativeLantroveHostPresenceRequest& request) const override {
            // The issue time is cut down to whole seconds, so it is not later than the clock just
            // read. A request answered at 12:00:05.730 gets an assertion issued at 12:00:05;
            // rounding up would put it in the future.
            return issuer.issue(request, {.issued_at = std::chrono::floor<std::chrono::seconds>(
                                              current_instant())});
        }
        testing::PresenceAssertionIssuer issuer;
    };

    // Declaration order matters here: install_ is built from home_ and env_, so both must stand
    // before it. Destruction runs the other way, which keeps the directory and the environment in
    // place until the fakes and the installed copy are gone.
    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::ProtectedHostInstallation install_;
    testing::LocalServiceSet set_;
    std::shared_ptr<IssuedPresence> presence_ = std::make_shared<IssuedPresence>();
    // Grows by what each activation in a test hands on and is not cleared between them, so a test
    // with several activations has to count accordingly.
    std::vector<ActorAccountSyncAssertion> synchronized_;
};

// Once on software keys and once on a simulated TPM of the test.
class LocalServiceWalkOnKeys : public LocalServiceWalk,
                               public ::testing::WithParamInterface<testing::KeyOrigin> {
  protected:
    // The helper must be chosen while the base class is built, before SetUp runs. GetParam is
    // static and googletest sets the parameter before it constructs the fixture, so it can be read
    // here although the parameter base is not constructed yet.
    LocalServiceWalkOnKeys()
        : LocalServiceWalk(std::nullopt, std::string(testing::local_actor_key_id),
                           testing::built_helper_for(
                               ::testing::WithParamInterface<testing::KeyOrigin>::GetParam())) {}

    // Runs after the fixture is built and before the test body, so the environment for the chosen
    // key origin stands before the first helper is started by an activation. When the origin gives
    // a reason for skipping, the body does not run and the reason is shown.
    void SetUp() override {
        origin_.enter(GetParam(), tpm_dir_.path() / "tpm", env_);
        if (!origin_.skipped().empty()) {
            GTEST_SKIP() << origin_.skipped();
        }
    }

    // Kept apart from home_, so the simulated TPM's own files do not mix with the installation's.
    // It stands before origin_ and is therefore removed only after origin_ has been destroyed.
    testing::TempDir tpm_dir_;
    testing::KeyOriginChoice origin_;
};

TEST_P(LocalServiceWalkOnKeys, FreshInstallationGetsAPersonaAndAReadyHost) {
    const testing::LinkedAppInstance instance(set_.services(), "desktop-instance-walk");
    const ActorAppContext context = instance.context();
    // The set was told nothing about this instance, so equality with the client's context shows
    // that the link itself carried the whole identity across. The later steps rely on it.
    ASSERT_EQ(set_.linked(context.app_instance_id), context);

    EXPECT_EQ(persona_state(instance), "setup_required");
    auto api = account_api(instance);
    ASSERT_TRUE(api) << api.error().to_string();
    auto persona = activate_desktop_persona(*api, "Ada", "manual");
    ASSERT_TRUE(persona) << persona.error().to_string();
    EXPECT_EQ(persona->display_name, "Ada");
    EXPECT_EQ(persona_state(instance), "ready");

    // The refreshed bearer is the one every later request carries.
    auto refreshed = refresh(instance);
    ASSERT_TRUE(refreshed) << refreshed.error().to_string();
    EXPECT_EQ(persona_state(instance), "ready");

    auto before = instance.client().native_host_state();
    // Before activation the hub must answer that there is no host. Without this check, the ready
    // state found further down could have been there from the start.
    ASSERT_FALSE(before);
    EXPECT_NE(before.error().to_string().find("404"), std::string::npos)
        << before.error().to_string();

    // A web sign-in is issued only for a ready host.
    const std::string signin = set_.web_signins().open();
    // The same forwarded intent is sent twice, refused with 409 now and issued after the
    // activation. Since the request does not change in between, the difference in the answer comes
    // from the host becoming ready.
    const json::Value forwarded = set_.web_signins().envelope(signin)["actorIntent"];
    auto early = instance.client().issue_web_signin_intent(forwarded);
    ASSERT_FALSE(early);
    EXPECT_NE(early.error().to_string().find("409"), std::string::npos);

    auto status = activate(instance);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->code, "protected_host_ready");
    auto host = instance.client().native_host_state();
    ASSERT_TRUE(host) << host.error().to_string();
    EXPECT_EQ(host->state, "ready");
    EXPECT_EQ(host->app_instance_id, context.app_instance_id);
    EXPECT_EQ(host->principal_id, context.principal_id);

    // Now it covers the request vidudovu opened and asks for this host's key.
    auto issued = instance.client().issue_web_signin_intent(forwarded);
    ASSERT_TRUE(issued) << issued.error().to_string();
    EXPECT_EQ(issued->scope.request_id, signin);
    EXPECT_EQ(issued->scope.display_code,
              set_.web_signins().request(signin)["displayCode"].get<std::string>());
    // Asserted first because the next line dereferences the key reference.
    ASSERT_TRUE(host->key_ref);
    EXPECT_TRUE(web_intent_matches_host(issued->intent, *host, *host->key_ref));

    // The account record the hub hands on names this installation's account,
    // under the key the release trusts for the actor.
    ASSERT_EQ(synchronized_.size(), 1u);
    const auto& record = synchronized_[0];
    EXPECT_TRUE(release_actor_keys().contains(record.actor_trust_key_id));
    EXPECT_EQ(record.record.actor_registration_id, context.actor_registration_id);
    EXPECT_EQ(record.record.actor_account_space_id, context.account_space_id);
    EXPECT_TRUE(record.record.selected);

    // The host key the hub holds was made where the machine makes keys.
    bool in_tpm = false;
    // Looks through each entry of the scratch keychain directory for the marker of a TPM-made key.
    // Once found, the result stays true whatever follows, and a file that cannot be read counts as
    // empty text.
    for (const auto& item : fs::directory_iterator(home_.path() / "Library/Keychains/corvanthel")) {
        in_tpm =
            in_tpm || read_whole_file(item.path())
                              .value_or("")
                              .find("corvanthel.protected-p256-key.v1 tpm2 ") != std::string::npos;
    }
    // Works in both directions: with the simulated TPM at least one entry must carry the marker,
    // and with software keys none may. A helper that silently fell back to software would fail the
    // first case.
    EXPECT_EQ(in_tpm, GetParam() == testing::KeyOrigin::SimulatedTpm);
}

INSTANTIATE_TEST_SUITE_P(KeyOrigins, LocalServiceWalkOnKeys,
                         ::testing::Values(testing::KeyOrigin::Software,
                                           testing::KeyOrigin::SimulatedTpm),
                         testing::key_origin_name);

TEST_F(LocalServiceWalk, EachInstallationIsAnsweredOnlyForItself) {
    const testing::LinkedAppInstance first(set_.services(), "desktop-instance-first");
    const testing::LinkedAppInstance second(set_.services(), "desktop-instance-second");
    // The test means something only if the two instances differ in more than their id. With a
    // shared principal, the persona set for the first could rightly show up for the second.
    ASSERT_NE(first.context().principal_id, second.context().principal_id);

    auto api = account_api(first);
    ASSERT_TRUE(api) << api.error().to_string();
    ASSERT_TRUE(activate_desktop_persona(*api, "Ada", "manual"));
    EXPECT_EQ(persona_state(first), "ready");
    EXPECT_EQ(persona_state(second), "setup_required");

    ASSERT_TRUE(activate(first));
    // Both clients ask the same hub after only the first was activated. The second must still be
    // without a host, so the hub does not hand out whichever host it saw last.
    EXPECT_TRUE(first.client().native_host_state());
    EXPECT_FALSE(second.client().native_host_state());
}

// The hub asserts a replica binding for each installation with a ready host,
// from that host's registered key, signed with the actor key the release trusts.
TEST_F(LocalServiceWalk, ReplicaBindingsNameTheRequestersReadyHost) {
    const testing::LinkedAppInstance first(set_.services(), "desktop-instance-first");
    const testing::LinkedAppInstance second(set_.services(), "desktop-instance-second");
    auto api = account_api(first);
    ASSERT_TRUE(api) << api.error().to_string();
    ASSERT_TRUE(activate_desktop_persona(*api, "Ada", "manual"));
    ASSERT_TRUE(activate(first));
    const auto host = first.client().native_host_state().value();

    // Posts the raw request instead of going through the strict model, so the test can look at the
    // answer's own fields and a host-less refusal. The challenge is 43 characters plus one padding
    // sign, 44 in all, which is the base64 length of 32 bytes.
    auto ask = [](const testing::LinkedAppInstance& instance, std::string role) {
        const json::Value body{{"audience", instance.context().app_instance_id},
                               {"challenge", std::string(43, 'A') + "="},
                               {"contract", "corvanthel.lantrove.replica-binding-request.v1"},
                               {"role", std::move(role)},
                               {"runtimeFamilyId", "evm"},
                               {"runtimeNetworkLaneId", "mainnet"}};
        return instance.client().replica_post_raw(replica_binding_path, body, 200);
    };
    std::vector<std::string> signing_keys;
    for (const std::string role : {"source", "target"}) {
        auto answer = ask(first, role);
        ASSERT_TRUE(answer) << answer.error().to_string();
        const json::Value assertion = json::parse(*answer).value();
        EXPECT_EQ(assertion["role"], role);
        const json::Value& binding = assertion["binding"];
        EXPECT_EQ(binding["appInstanceId"], first.context().app_instance_id);
        // The key and its reference are compared with the host state read from the hub earlier,
        // which ties the binding to the host registered in the activation and not to a key made
        // for this request.
        EXPECT_EQ(binding["controllerKey"], host.public_key);
        EXPECT_EQ(binding["keyRef"], *host.key_ref);
        EXPECT_EQ(binding["runtimeNetworkLaneId"], "mainnet");
        // The two sides must agree: for "source" the recipient key is null and the role matches,
        // so true equals true; for "target" a key is present and both sides are false.
        EXPECT_EQ(binding["replicaRecipientKeySpki"].is_null(), role == "source");
        signing_keys.push_back(binding["replicaSigningKey"].get<std::string>());
        // The signature covers a text rebuilt from the assertion's fields, not the raw answer. A
        // field changed after signing would therefore change the text and make the verification
        // fail.
        const auto signature =
            encoding::base64_decode(assertion["signature"].get<std::string>()).value();
        const auto& actor = set_.intents().actor_key().public_key();
        EXPECT_TRUE(crypto::ed25519_verify(
            actor, crypto::bytes_of(replica_binding_assertion_signed_text(assertion)), signature));
    }
    // The signing key belongs to the host and not to the role, so asking as source and as target
    // must give the same one. Both elements exist here, because a failed ASSERT in the loop would
    // have left the test.
    EXPECT_EQ(signing_keys[0], signing_keys[1]);
    // An installation without a host is not asserted.
    auto refused = ask(second, "source");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("404"), std::string::npos);
}

// The replica rules take only an origin under a domain name: the services on
// 127.0.0.1 never pass them, the same services under names do.
TEST_F(LocalServiceWalk, AnAddressOriginFailsTheReplicaBindingRules) {
    const testing::LinkedAppInstance instance(set_.services(), "desktop-instance-first");
    // Getting a persona and a ready host works under the address origin too. The refusal below
    // thus comes from the replica rules and not from an installation that was never set up.
    make_ready(instance);
    auto refused = verified_binding(instance, "source");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("expectation refused: ")) << refused.error();
}

class NamedLocalServiceWalk : public LocalServiceWalk {
  protected:
    NamedLocalServiceWalk() : LocalServiceWalk(testing::ServedNames{}) {}
};

TEST_F(NamedLocalServiceWalk, EachReadyInstallationGetsAVerifiedBindingInEitherRole) {
    // The port is known only once the server runs, so the expected origin is put together here. It
    // is checked against the service's own URL first, so a wrong name shows up before any binding
    // is judged.
    const std::string hub_origin =
        "https://hub.corvanthel.test:" + std::to_string(set_.services().hub_server().port());
    ASSERT_EQ(set_.services().hub_url().serialize_origin(), hub_origin);
    const testing::LinkedAppInstance first(set_.services(), "desktop-instance-first");
    const testing::LinkedAppInstance second(set_.services(), "desktop-instance-second");
    make_ready(first);
    make_ready(second);
    // Two installations in two roles make four bindings, all fetched after both hosts are ready. A
    // hub that answered with the latest host would give the first installation the second one's id
    // and fail.
    for (const auto* instance : {&first, &second}) {
        for (const std::string role : {"source", "target"}) {
            auto binding = verified_binding(*instance, role);
            ASSERT_TRUE(binding) << role << ": " << binding.error();
            EXPECT_EQ(binding->origin, hub_origin);
            EXPECT_EQ(binding->app_instance_id, instance->context().app_instance_id);
            // Only a target receives replica data under a recipient key, so the optional must be
            // filled for "target" and empty for "source".
            EXPECT_EQ(binding->replica_recipient_key_spki.has_value(), role == "target");
        }
    }
}

class OwnRuntimeLocalServiceWalk : public LocalServiceWalk {
  protected:
    // Names are needed here as well, since the test verifies a replica binding and the rules
    // refuse an address origin.
    OwnRuntimeLocalServiceWalk() : LocalServiceWalk(testing::ServedNames{}, "rt-other") {}
};

// A set given a runtime of its own is that actor throughout: the release names
// it, and the host activation and the replica binding it signs verify against
// that release.
TEST_F(OwnRuntimeLocalServiceWalk, TheReleaseAndTheBindingsNameTheSetsOwnRuntime) {
    const auto authority = release_authority();
    ASSERT_TRUE(authority) << authority.error();
    EXPECT_EQ(authority->actor.runtime_id, "rt-other");
    const testing::LinkedAppInstance instance(set_.services(), "desktop-instance-first");
    make_ready(instance);
    auto binding = verified_binding(instance, "target");
    ASSERT_TRUE(binding) << binding.error();
    EXPECT_EQ(binding->actor_ref, "rt-other");
    // The key id is the runtime id behind a fixed prefix, so "rt-other" must give
    // "actor-runtime:rt-other". An id still built from the default runtime would differ here
    // although the signature might verify.
    EXPECT_EQ(binding->actor_key_id, "actor-runtime:rt-other");
}

// Replica intents are issued for the requester's own host key, and a
// preparation is taken only from an installation one of its candidates names.
TEST_F(LocalServiceWalk, ReplicaIntentsAndPreparationsAreTheRequestersOwn) {
    const testing::LinkedAppInstance first(set_.services(), "desktop-instance-first");
    const testing::LinkedAppInstance second(set_.services(), "desktop-instance-second");
    auto api = account_api(first);
    ASSERT_TRUE(api) << api.error().to_string();
    ASSERT_TRUE(activate_desktop_persona(*api, "Ada", "manual"));
    ASSERT_TRUE(activate(first));
    const auto host = first.client().native_host_state().value();

    // The same body is sent by both installations below. The first is answered with 201 and the
    // second with 404, so the ready host of the requester is what decides.
    const json::Value issue{{"proposal", json::Value::object()},
                            {"role", "target"},
                            {"runtimeFamilyId", "evm"},
                            {"runtimeNetworkLaneId", "mainnet"}};
    auto issued = first.client().replica_post_raw(replica_issue_path, issue, 201);
    ASSERT_TRUE(issued) << issued.error().to_string();
    const json::Value request = json::parse(*issued).value();
    EXPECT_EQ(request["appInstanceId"], first.context().app_instance_id);
    // The intent is fetched back by its id rather than read from the issuing answer, which shows
    // that the hub kept it as pending and that the ordinary intent route serves it.
    auto intent = first.client().signing_intent(request["intent"]["intentId"].get<std::string>());
    ASSERT_TRUE(intent) << intent.error().to_string();
    EXPECT_EQ(intent->requested_key_ref, *host.key_ref);
    EXPECT_EQ(intent->actor_registration_ref, first.context().actor_registration_id);
    EXPECT_EQ(intent->state, "pending");
    auto hostless = second.client().replica_post_raw(replica_issue_path, issue, 201);
    ASSERT_FALSE(hostless);
    EXPECT_NE(hostless.error().to_string().find("404"), std::string::npos);

    // A valid pair of two other installations is not this one's to prepare.
    const auto now = std::chrono::floor<std::chrono::seconds>(current_instant());
    // This world makes its own source and target, unrelated to the instances above. The request is
    // therefore well formed, and the 403 comes from the requester not being among its candidates,
    // not from a broken body.
    const testing::ReplicaWorld world(now);
    const json::Value others =
        world.prepare_request(world.envelope("source", world.issue("source"), now),
                              world.envelope("target", world.issue("target"), now));
    auto not_party = first.client().replica_post_raw(replica_prepare_path, others, 200);
    ASSERT_FALSE(not_party);
    EXPECT_NE(not_party.error().to_string().find("403"), std::string::npos);

    // The switches: only an accepted preparation's lifecycle, only counted stores.
    auto& hub = set_.replicas();
    // A digest of the right form, the prefix and 64 digits, that no preparation here has produced.
    // With a permitted lifecycle it gives 404, while "prepared" gives 400 for the same digest, so
    // the lifecycle word is judged before the operation is looked up.
    const std::string unknown = "sha256:" + std::string(64, '0');
    EXPECT_EQ(
        hub.switch_lifecycle(json::Value{{"operation", unknown}, {"lifecycle", "revoked"}}.dump())
            .status,
        404);
    EXPECT_EQ(
        hub.switch_lifecycle(json::Value{{"operation", unknown}, {"lifecycle", "prepared"}}.dump())
            .status,
        400);
    // A negative count is refused as a whole, so it leaves no half-set store behind for the
    // manifest check that follows.
    EXPECT_EQ(hub.switch_stores(R"({"stores":{"profiles":{"puts":-1,"deletions":0}}})").status,
              400);
    ASSERT_EQ(hub.switch_stores(R"({"stores":{"profiles":{"puts":5,"deletions":2},)"
                                R"("settings":{"puts":1,"deletions":0}}})")
                  .status,
              204);
    const json::Value asked{{"descriptorDigest", unknown}, {"throughSequence", 3}};
    auto manifest = first.client().replica_post_raw(replica_manifest_path, asked, 200);
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    const json::Value reported = json::parse(*manifest).value()["manifest"];
    // The total is the sum over both stores: 5 puts and 2 deletions in profiles plus 1 put and 0
    // deletions in settings make 8. The sequence 3 in the request does not cut it down.
    EXPECT_EQ(reported["records"], 8);
    EXPECT_EQ(reported["stores"]["profiles"]["puts"], 5);
    EXPECT_EQ(reported["stores"]["settings"]["deletions"], 0);

    // A lost answer: only the next one on a replica path, and only there.
    EXPECT_EQ(hub.switch_lose_answer(R"({"path":"/local/replica-reconstruction/stores"})").status,
              400);
    ASSERT_EQ(
        hub.switch_lose_answer(json::Value{{"path", std::string(replica_manifest_path)}}.dump())
            .status,
        204);
    auto lost = first.client().replica_post_raw(replica_manifest_path, asked, 200);
    ASSERT_FALSE(lost);
    EXPECT_NE(lost.error().to_string().find("502"), std::string::npos);
    // The identical request succeeds right after the 502, so the switch is used up by one answer
    // and a client's retry gets through.
    EXPECT_TRUE(first.client().replica_post_raw(replica_manifest_path, asked, 200));
}

// An installation the hub can prove but that the auth host never linked
// through the device-native road (one aligned from another device, say): the
// fakes that answer per installation do not know it.
TEST_F(LocalServiceWalk, InstallationTheAuthHostDidNotLinkIsRefused) {
    const testing::LinkedAppInstance linked(set_.services(), "desktop-instance-linked");
    const std::string id = "desktop-instance-unlinked";
    const CredentialStore store = CredentialStore::in_memory();
    auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
        store, desktop_application_id, id, set_.services().trust());
    ASSERT_TRUE(enrollment) << enrollment.error().to_string();
    // Starts from a session that was really linked and changes only the instance id. The principal
    // stays the same, so the refusals below come from the unknown installation and not from an
    // unknown user.
    DesktopLinkedSession session = stored_session(linked);
    session.app_instance_id = id;
    // The session is issued directly by the services, past the link flow, and is bound to this
    // installation's own enrollment key. The hub can thus check its proofs although the auth host
    // never recorded a link.
    const auto issued =
        set_.services().issue_session(id, enrollment->public_key(), session.principal_id);
    auto credential = DesktopInstalledSessionCredential::new_with_routing(
        issued.access_token, issued.routing_attestation, session);
    ASSERT_TRUE(credential) << credential.error().to_string();
    ASSERT_TRUE(store.set_validated(desktop_application_id, linked_session_account(id),
                                    *credential->serialize()));
    const ActorBrokerClient client = hub_client(store, session.actor_context());

    const json::Value asked = {{"keyRef", "host-key-1"}};
    auto refused = client.send("POST", public_key_binding_path, asked);
    ASSERT_FALSE(refused);
    // The whole text is compared, since a 404 alone could also come from a wrong path. The named
    // error shows that the request was recognised and the installation was not.
    EXPECT_EQ(
        refused.error().to_string(),
        R"(actor-hub rejected the request (404 Not Found): {"error":"unknown_app_instance"})");
    // The linked installation is answered all the while.
    auto accepted = linked.client().send("POST", public_key_binding_path, asked);
    EXPECT_TRUE(accepted) << accepted.error().to_string();

    // Nor does the auth host enroll a presence key for an installation it
    // cannot name in a receipt.
    const json::Value presence_key = {{"presencePublicKey", "p256:x963:AAAA"}};
    auto unlinked_api = DesktopVidudovuAccountClient::load_from_store(
        set_.services().auth_url(), session, identity_of(session), store, set_.services().trust());
    ASSERT_TRUE(unlinked_api) << unlinked_api.error().to_string();
    auto unenrolled = unlinked_api->send(AccountApiMethod::Post,
                                         presence_enrollment::challenge_path, presence_key);
    ASSERT_FALSE(unenrolled);
    EXPECT_EQ(unenrolled.error().status(), 401) << unenrolled.error().to_string();
    auto linked_api = account_api(linked);
    ASSERT_TRUE(linked_api) << linked_api.error().to_string();
    auto challenge =
        linked_api->send(AccountApiMethod::Post, presence_enrollment::challenge_path, presence_key);
    EXPECT_TRUE(challenge) << challenge.error().to_string();
}

// The browser road: the installation registers with the hub, which then keeps
// a device account for it and hands on the record signed for the release.
TEST_F(LocalServiceWalk, BrowserLinkedInstallationGetsASignedDeviceAccountRecord) {
    const std::string id = "desktop-instance-browser";
    const CredentialStore store = CredentialStore::in_memory();
    auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
        store, desktop_application_id, id, set_.services().trust());
    ASSERT_TRUE(enrollment) << enrollment.error().to_string();
    testing::FollowingBrowser browser(set_.services().trust());
    const VerifiedApplicationIdentity identity{std::string(host_platform_word),
                                               std::string(desktop_application_id), "signer-1"};
    // The opener lets the test's browser follow the authorization pages by itself, and the 20
    // seconds bound the wait so that a broken flow fails instead of hanging. The device id is the
    // one registered with the hub below.
    auto session = link_existing_account_through_browser(*enrollment, set_.services().auth_url(),
                                                         identity, "device-7", browser.opener(),
                                                         std::chrono::seconds(20));
    ASSERT_TRUE(session) << session.error().to_string();
    ASSERT_EQ(set_.linked(id), session->actor_context());

    const ActorBrokerClient client = hub_client(store, session->actor_context());
    auto registered = client.register_app_instance("device-7", "broker_client");
    ASSERT_TRUE(registered) << registered.error().to_string();
    // Registration alone must not create a device account. The 404 here shows that the record read
    // further down comes from the enrollment sent in between.
    auto absent = client.send("GET", device_account_registry_path);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().status(), 404);
    ASSERT_TRUE(client.send("POST", device_account_enrollments_path,
                            json::Value{{"deviceAccountId", "dacc_browser"}}));
    auto record = client.send("GET", device_account_registry_path);
    ASSERT_TRUE(record) << record.error().to_string();
    auto assertion = read_actor_account_sync_assertion(*record);
    ASSERT_TRUE(assertion) << record->dump();
    EXPECT_TRUE(release_actor_keys().contains(assertion->actor_trust_key_id));
    EXPECT_EQ(assertion->record.actor_registration_id, session->actor_registration_id);
    // The id was chosen by the enrollment request above, so finding it in the signed record ties
    // that request to what the hub hands on.
    EXPECT_EQ(assertion->record.device_account_id, "dacc_browser");
}

// A ready host takes over as writer through both takeover stages: each intent
// checked, each authorization signed by the real helper after its approver,
// retained, submitted, verified by the hub with the key it holds, and cleared.
TEST_F(LocalServiceWalk, ReadyHostTakesOverThroughBothStages) {
    namespace rp = recovery_promotion;
    namespace rpp = recovery_promotion_preparation;
    const testing::LinkedAppInstance instance(set_.services(), "desktop-instance-takeover");
    // No persona is set up first: the activation does not need one here, and neither do the
    // takeover stages.
    ASSERT_TRUE(activate(instance));
    const auto session = stored_session(instance);
    const auto identity = identity_of(session);
    // Asks for the signer without initializing, so it must be the key the activation made. The hub
    // holds that key, and a new one would not verify there.
    auto host = protected_signer(install_.sources(), session, false);
    ASSERT_TRUE(host) << host.error();
    const rp::ProtectedRecoveryHostSigner signer(*host);
    // One expectation is used for both stages: realm, principal, registration, device and the key
    // reference reported by the signer itself. An intent meant for another host or account has to
    // fail against it before anything is signed.
    const rp::RecoveryPromotionExpectation expected{
        std::string(testing::local_actor_realm), session.principal_id,
        session.actor_registration_id, session.device_id, signer.key_ref()};
    const auto client = instance.client();
    const auto& store = instance.store();
    // The clock is read again at each step, so the checks run on the time of that step and not on
    // the time the test began.
    const auto now = [] { return rp::unix_seconds(current_instant()); };
    // Checked before the first request, so a client, session and identity that do not belong
    // together are caught while nothing has been signed or stored.
    ASSERT_TRUE(rpp::validate_client_binding(client, expected, session, identity));

    auto intent = client.send("POST", rpp::preparation_path,
                              json::Value{{"contract", rpp::request_contract}});
    ASSERT_TRUE(intent) << intent.error().to_string();
    auto prepared = rpp::PreparedRecoveryPromotionPreparation::parse(
        json::write_compact(*intent).value(), expected, now());
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    const auto& review = prepared->review;
    // The handle and the confirmation are given back from the review just parsed, in place of a
    // person approving it. The authorization is written to the store in the same call, before it
    // is sent, so it outlives a lost answer.
    ASSERT_TRUE(prepared->approve_and_retain(review.handle, review.confirmation, signer, expected,
                                             session, identity, now(), store));
    // What is submitted comes from the store and not from the prepared object, the way a retry
    // after a restart would have to do it. This proves that the retained form is complete enough
    // to send.
    auto retry = rpp::load_retained(expected, session, identity, now(), store);
    ASSERT_TRUE(retry) << retry.error().to_string();
    const auto path =
        rp::intent_approval_path(retry->approval.intent_id, "authorize-takeover-preparation");
    auto answer = client.send("POST", *path, rpp::approval_value(retry->approval));
    ASSERT_TRUE(answer) << answer.error().to_string();
    auto result = rpp::parse_result(json::write_compact(*answer).value(), *retry, now());
    ASSERT_TRUE(result) << result.error().to_string();
    // Cleared only after the answer has been parsed against the retained authorization. Removing
    // it earlier would leave nothing to send again if the answer were lost or refused.
    ASSERT_TRUE(store.remove(session.application_id, rpp::retention_account(session)));
    // The result is moved from and must not be used afterwards. The evidence it becomes is the
    // body of the takeover request, so the second stage cannot begin without a completed first
    // one.
    const auto evidence = std::move(*result).into_recovery_promotion_evidence();

    auto takeover = client.send("POST", rp::takeover_path, evidence.request_body());
    ASSERT_TRUE(takeover) << takeover.error().to_string();
    auto promotion = rp::PreparedRecoveryPromotion::parse(json::write_compact(*takeover).value(),
                                                          expected, now());
    ASSERT_TRUE(promotion) << promotion.error().to_string();
    // The second stage repeats the pattern of the first with its own review, so approving the
    // preparation does not approve the takeover itself.
    ASSERT_TRUE(promotion->approve_and_retain(promotion->review.handle,
                                              promotion->review.confirmation, signer, expected,
                                              session, identity, now(), store));
    auto promotion_retry = rp::load_retained(expected, session, identity, store);
    ASSERT_TRUE(promotion_retry) << promotion_retry.error().to_string();
    auto consumed = client.send(
        "POST",
        *rp::intent_approval_path(promotion_retry->approval.intent_id, "authorize-takeover"),
        rp::approval_value(promotion_retry->approval));
    ASSERT_TRUE(consumed) << consumed.error().to_string();
    auto final_result = rp::read_result(*consumed);
    ASSERT_TRUE(final_result);
    // Reading the result only shows that it has the right form. This step holds it against the
    // retained authorization, so a completed result of another takeover would not be accepted.
    ASSERT_TRUE(final_result->validate(*promotion_retry));
    EXPECT_EQ(final_result->state, "completed");
    // Clearing names the authorization the result speaks of, and comes after the validation so
    // that the retained copy is kept until the outcome is known to be its own.
    ASSERT_TRUE(
        rp::clear_retained(final_result->authorization_id, expected, session, identity, store));
    // Both stages together count as one takeover. A count of 2 would mean that the preparation was
    // counted as well, and 0 that the hub answered without completing it.
    EXPECT_EQ(set_.takeovers().completed_takeovers(), 1u);
}

} // namespace
} // namespace corvanthel::signing_host
