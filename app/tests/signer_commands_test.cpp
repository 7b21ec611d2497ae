// The signer commands against the local hub, whose signing intents bind a key
// only for a result that verifies and then list it as an active signer.
#include "commands/web_signin/signer_commands.hpp"

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/signing_host/host_activation.hpp"
#include "hub_signing_intents.hpp"
#include "linked_app_instance.hpp"
#include "linked_session_fixture.hpp"
#include "page_answer.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "web_signin_fakes.hpp"

namespace corvanthel::app {
namespace {

namespace ct = corvanthel::testing;
using signing_host::DesktopLantroveSigner;

class SignerCommands : public ::testing::Test {
  public:
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        // Unset so that values in the environment the tests are started from cannot replace the
        // defaults they expect, "Corvanthel desktop" and "chain-testnet".
        env_.unset(std::string(device_label_variable));
        env_.unset("CORVANTHEL_DESKTOP_CHAIN_NETWORK_ID");
        linked_.emplace(services_, test::instance_id);
        hub_.emplace(services_, linked_->context());
        session_.auth_provider = "desktop_browser_authorization";
        session_.device_id = "device-local-1";
        account_.device_account_id = "dacc_0001";
        account_.alignment_state = "aligned";
    }

    WebSigninSources sources() {
        auto sources = testing::registered_hub_sources(*linked_, account_);
        sources.linked_session = [this]() -> SessionResult<DesktopLinkedSession> {
            return session_;
        };
        sources.software_signer = [this] { return DesktopLantroveSigner::load_or_create(store_); };
        sources.signer_reads = [this] {
            auto reads = std::make_shared<signing_host::ProtectedSignerReads>(
                [](const DesktopLinkedSession&)
                    -> SessionResult<signing_host::ProtectedSignerReads::Signer> {
                    return std::unexpected(std::string("no helper here"));
                },
                nullptr, nullptr);
            made_reads_.push_back(reads);
            return reads;
        };
        sources.host_state =
            [this](const ActorBrokerClient&, const DesktopLinkedSession&,
                   signing_host::ProtectedSignerReads* reads) -> SessionResult<NativeHostState> {
            // Keeps the pointer for later comparison and returns what host_ holds at that moment,
            // so a test can change the host between commands.
            status_reads_.push_back(reads);
            return host_;
        };
        sources.activate_native_host =
            [this](signing_host::ProtectedSignerReads* reads) -> SessionResult<void> {
            ++activations_;
            activation_reads_.push_back(reads);
            return {};
        };
        sources.trusted_actor_keys = [this]() -> SessionResult<TrustedActorKeys> {
            return hub_->trusted_keys();
        };
        return sources;
    }

    // Creates the key in store_ when there is none, so a test that checks whether a command made
    // the key must look at store_ before calling this or software().
    std::string software_key_ref() const {
        return DesktopLantroveSigner::load_or_create(store_)->key_ref();
    }
    SignerStatus software(std::string state) const {
        return {std::move(state), software_key_ref(), "os_credential_store_software", "dacc_0001",
                "aligned"};
    }

    ct::TempDir home_;
    ct::EnvGuard env_;
    ct::LocalRemoteServices services_;
    std::optional<ct::LinkedAppInstance> linked_;
    // Built over services_ and linked_, and declared after them so that it is destroyed first.
    std::optional<ct::HubSigningIntents> hub_;
    CredentialStore store_ = CredentialStore::in_memory();
    DesktopLinkedSession session_ = test::valid_session();
    DeviceAccountSummary account_;
    SessionResult<NativeHostState> host_ = std::unexpected(std::string("no host"));
    int activations_ = 0;
    // The reads each command made, and those the host members were handed.
    // Kept alive, so no two commands' reads share an address.
    std::vector<std::shared_ptr<signing_host::ProtectedSignerReads>> made_reads_;
    std::vector<const signing_host::ProtectedSignerReads*> status_reads_, activation_reads_;
};

// The text the page receives, as the bridge writes it.
TEST_F(SignerCommands, StatusBodyKeepsItsMemberOrder) {
    CommandBindings bindings;
    bind_signer_commands(bindings, std::make_shared<const WebSigninSources>(sources()));
    // Compared as text, since comparing parsed values need not show the order. Both sides load the
    // key from store_ and whichever runs first creates it, so the two key references agree.
    EXPECT_EQ(testing::page_answer(bindings, "lantrove_signer_status"),
              R"({"state":"binding_required","keyRef":")" + software_key_ref() +
                  R"(","securityLevel":"os_credential_store_software",)"
                  R"("deviceAccountId":"dacc_0001","accountAlignmentState":"aligned"})");
}

// Follows one key through the exchange: the status creates it and reports binding_required,
// enabling sends one binding and consumes one intent, and from then on both commands report ready.
// The binding count staying at 1 after the second enable shows that nothing more was sent.
TEST_F(SignerCommands, SoftwareSignerIsBoundOnceAndThenReady) {
    // Asking the status creates the key, which the hub does not trust yet.
    auto before = lantrove_signer_status(sources());
    ASSERT_TRUE(before) << before.error();
    // Checked before software() is called, because that helper would create a missing key itself
    // and hide a status command that had not.
    EXPECT_TRUE(store_.get(credential_service, signing_host::software_signer_account));
    EXPECT_EQ(*before, software("binding_required"));

    auto enabled = enable_lantrove_signer(sources());
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_EQ(*enabled, software("ready"));
    ASSERT_EQ(hub_->binding_bodies().size(), 1u);
    auto binding = json::parse(hub_->binding_bodies()[0]).value();
    EXPECT_EQ(binding["keyRef"], software_key_ref());
    EXPECT_EQ(binding["keyClass"], "device_manager");
    EXPECT_EQ(binding["algorithm"], "ECDSA_P256_SHA256_X963");
    // The device id is the session's, while the label and network are the defaults, as SetUp unset
    // both variables.
    EXPECT_EQ(binding["deviceId"], "device-local-1");
    EXPECT_EQ(binding["deviceLabel"], "Corvanthel desktop");
    EXPECT_EQ(binding["securityLevel"], "os_credential_store_software");
    EXPECT_EQ(binding["chainNetworkId"], "chain-testnet");
    EXPECT_EQ(hub_->consumed(), 1u);

    auto after = lantrove_signer_status(sources());
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, software("ready"));
    // An active signer is not bound again.
    auto again = enable_lantrove_signer(sources());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, software("ready"));
    EXPECT_EQ(hub_->binding_bodies().size(), 1u);
}

// Each case spoils a different step, and the consumed count shows how far enabling got: 0 when the
// returned intent is refused before use, 1 when it was consumed but the outcome did not confirm
// the binding.
TEST_F(SignerCommands, EnableRefusesWhatTheHubDidNotBindForThisSigner) {
    struct Case {
        const char* name;
        std::function<void(SignerCommands&)> change;
        std::string error;
        std::size_t consumed;
    };
    const std::vector<Case> cases{
        {"intent for another key",
         [](SignerCommands& t) {
             // The hub makes and issues this intent itself, but for pk_desktop_other instead of
             // the software signer's key, so the mismatch is found before anything is consumed.
             t.services_.hub_route(
                 "POST", std::string(public_key_binding_path), [&t](const ct::RecordedRequest&) {
                     auto intent = t.hub_->fresh_intent("public_key_binding", "pk_desktop_other",
                                                        std::string(64, 'a'));
                     t.hub_->issue(intent);
                     return ct::TestReply{.status = 201, .body = write_signing_intent(intent)};
                 });
         },
         std::string(binding_intent_mismatch), 0},
        {"another device trusted",
         [](SignerCommands& t) { t.hub_->set_trusted_device("device-local-2"); },
         std::string(binding_not_confirmed), 1},
        {"not consumed",
         [](SignerCommands& t) {
             // The intent is still consumed, hence the count of 1; only the state in the reply is
             // altered, and "pending" does not confirm a binding.
             t.hub_->edit_consumed([](json::Value& reply) { reply["state"] = "pending"; });
         },
         std::string(binding_not_confirmed), 1},
    };
    for (const auto& c : cases) {
        hub_.reset();
        // Rebuilt before the change is applied, since a change made first would go to the hub
        // being discarded. The consumed count starts again as well, so the second and third cases
        // each expect 1, not a running total.
        hub_.emplace(services_, linked_->context());
        c.change(*this);
        auto enabled = enable_lantrove_signer(sources());
        ASSERT_FALSE(enabled) << c.name;
        EXPECT_EQ(enabled.error(), c.error) << c.name;
        EXPECT_EQ(hub_->consumed(), c.consumed) << c.name;
    }
}

// Both variables are sent as set, the empty text included; unset or not
// text, each gives its default.
TEST_F(SignerCommands, BindingRequestTakesTheVariablesAsSet) {
    auto signer = DesktopLantroveSigner::load_or_create(store_);
    ASSERT_TRUE(signer);
    const struct {
        std::optional<std::string> label;
        std::optional<std::string> network;
        std::string sent_label;
        std::string sent_network;
    } cases[] = {
        {"Studio Mac", "chain-mainnet", "Studio Mac", "chain-mainnet"},
        {"", "", "", ""},
        {" desk ", "not an identifier!", " desk ", "not an identifier!"},
        {"\xff", "\xfe", "Corvanthel desktop", "chain-testnet"},
        {std::nullopt, std::nullopt, "Corvanthel desktop", "chain-testnet"},
    };
    for (const auto& c : cases) {
        for (const auto& [variable, value] :
             {std::pair{std::string(device_label_variable), c.label},
              std::pair{std::string("CORVANTHEL_DESKTOP_CHAIN_NETWORK_ID"), c.network}}) {
            if (value) {
                env_.set(variable, *value);
            } else {
                // Needed because the previous row leaves its values set: without it the last row
                // would still see the bytes of the fourth.
                env_.unset(variable);
            }
        }
        // Text is passed on without trimming or an identifier check, so " desk " keeps its spaces.
        // The bytes 0xff and 0xfe cannot occur in UTF-8, so the fourth row gets both defaults.
        auto request = software_binding_request(*signer, "device-local-1");
        ASSERT_TRUE(request) << request.error();
        EXPECT_EQ(request->device_label, c.sent_label) << c.sent_label;
        EXPECT_EQ(request->chain_network_id, c.sent_network) << c.sent_network;
    }
    // Building a request does not send it; the first binding reaches the hub with the enable
    // below.
    EXPECT_TRUE(hub_->binding_bodies().empty());

    // The empty network reaches the hub as the empty text.
    env_.set("CORVANTHEL_DESKTOP_CHAIN_NETWORK_ID", "");
    auto enabled = enable_lantrove_signer(sources());
    ASSERT_TRUE(enabled) << enabled.error();
    ASSERT_EQ(hub_->binding_bodies().size(), 1u);
    EXPECT_EQ(json::parse(hub_->binding_bodies()[0]).value()["chainNetworkId"], "");
}

// A device-native activation whose worker ends without an answer has its own text.
TEST_F(SignerCommands, AnActivationThatEndsAbnormallyIsReportedAsSuch) {
    session_.auth_provider = "device_native";
    auto sources = this->sources();
    sources.activate_native_host = [](signing_host::ProtectedSignerReads*) -> SessionResult<void> {
        throw std::runtime_error("activation worker broke");
    };
    // The exception does not escape and its text is not passed on; the caller gets this fixed
    // message. The check after it shows that a failed activation does not fall back to creating a
    // software key.
    EXPECT_EQ(enable_lantrove_signer(sources).error(), "Protected activation task failed.");
    EXPECT_FALSE(store_.get(credential_service, signing_host::software_signer_account));
}

TEST_F(SignerCommands, DeviceNativeSessionsReportTheProtectedHost) {
    session_.auth_provider = "device_native";
    NativeHostState host;
    host.state = "binding_required";
    host_ = host;
    const SignerStatus expected{"binding_required", "", "protected_local_user_presence",
                                "dacc_0001", "aligned"};
    auto status = lantrove_signer_status(sources());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, expected);
    // Enabling activates the host and never touches the software key.
    auto enabled = enable_lantrove_signer(sources());
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_EQ(*enabled, expected);
    EXPECT_EQ(activations_, 1);
    EXPECT_FALSE(store_.get(credential_service, signing_host::software_signer_account));
    EXPECT_TRUE(hub_->binding_bodies().empty());
    // Each command has reads of its own, and enabling reads the status over
    // the activation's, so the key the activation read is not read again.
    ASSERT_EQ(made_reads_.size(), 2U);
    // Two commands make two reads objects, yet the status is read twice and the activation once,
    // because enabling reads the status as well as activating.
    ASSERT_EQ(status_reads_.size(), 2U);
    ASSERT_EQ(activation_reads_.size(), 1U);
    EXPECT_EQ(status_reads_[0], made_reads_[0].get());
    EXPECT_EQ(activation_reads_[0], made_reads_[1].get());
    EXPECT_EQ(status_reads_[1], made_reads_[1].get());
    EXPECT_NE(made_reads_[0], made_reads_[1]);

    host.state = "ready";
    host.key_ref = "pk_desktop_host";
    // host_ holds a copy, so edits to `host` reach the commands only once it is assigned again.
    host_ = host;
    EXPECT_EQ(lantrove_signer_status(sources())->key_ref, "pk_desktop_host");
    host_ = std::unexpected(std::string("protected signer unavailable"));
    EXPECT_EQ(lantrove_signer_status(sources()).error(), "protected signer unavailable");
}

} // namespace
} // namespace corvanthel::app
