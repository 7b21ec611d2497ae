/*
 * Exercises the checks around a host-key signature: a ceremony captured from source callbacks, the
 * signer wrapper that consults it, and the smaller rules for host records, chain network ids and
 * the activation status text. The ceremony tests build a World, hand its callbacks to a capture,
 * change the World before or after, and expect success or one particular message. The callbacks
 * read the World live, so it has to outlive the ceremony and a change shows at the next read.
 * Table rows build their own state, so one row cannot influence the next.
 */
#include "corvanthel/signing_host/ceremony.hpp"
#include "corvanthel/signing_host/host_activation.hpp"

#include "corvanthel/device_account_records/device_account.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "linked_session_fixture.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::signing_host {
namespace {

using Kind = DesktopCoreError::Kind;

// The registration id comes from valid_session(), which makes the record belong to the linked
// session's actor. Callers choose only the id and the selected flag; a test that needs an account
// of another actor overwrites the registration id afterwards.
DeviceAccountSummary account(std::string id, bool selected) {
    const auto session = test::valid_session();
    DeviceAccountSummary a;
    a.contract = std::string(device_account_registry_contract);
    a.device_account_id = std::move(id);
    a.actor_registration_id = session.actor_registration_id;
    a.actor_account_space_id = "as_other_space";
    a.actor_account_space_revision = 3;
    a.selected = selected;
    a.alignment_state = "aligned";
    return a;
}

// What the ceremony reads, changeable between its checks.
struct World {
    DesktopLinkedSession session = test::valid_session();
    // One selected account by default, so an ordinary capture has an account to remember and a
    // later change to it can be noticed.
    std::vector<DeviceAccountSummary> accounts{account("dacc_0001", true)};
    // Starts equal to the session's own base URL; a capture on an untouched World would otherwise
    // fail with authority_changed.
    std::string hub_url = test::valid_session().actor_base_url;
    // Counts calls to list_accounts, which lets a test prove that a refusal came before the
    // accounts were looked at.
    int account_lists = 0;
    // The candidate mode's view: sessions stored per app instance, the slot's pending one.
    std::map<std::string, DesktopLinkedSession, std::less<>> stored;
    // Empty means that no candidate is pending. It holds the app instance id, the same key that
    // `stored` uses.
    std::string pending;
    // Counts reads of the installation's own session; the candidate tests expect it to stay at
    // zero.
    int current_reads = 0;

    // Each callback captures `this`, so the World must stay in place for as long as a ceremony
    // uses these sources. What they return is a copy of the field at that moment: a captured value
    // does not follow later changes, while the next call does see them.
    CeremonySources sources() {
        return {
            .linked_session = [this]() -> std::expected<DesktopLinkedSession, std::string> {
                ++current_reads;
                return session;
            },
            .list_accounts =
                [this]() -> std::expected<std::vector<DeviceAccountSummary>, std::string> {
                ++account_lists;
                return accounts;
            },
            .actor_hub_url = [this]() -> std::expected<std::string, std::string> {
                return hub_url;
            },
            .stored_session =
                [this](std::string_view id) -> std::expected<DesktopLinkedSession, std::string> {
                // The map's transparent comparator lets find() take the string_view directly,
                // without building a std::string for the key.
                const auto found = stored.find(id);
                // An unknown id gives an error. Indexing the map instead would insert a blank
                // session and hide the missing link.
                if (found == stored.end()) {
                    return std::unexpected(std::string("not linked"));
                }
                return found->second;
            },
            .pending_candidate = [this]() -> std::expected<std::string, std::string> {
                return pending;
            },
        };
    }
};

// Every row spoils one field of an otherwise valid session, so the refusal can only come from that
// field. The "Macos" row shows that the platform is matched with its letter case.
TEST(SigningCeremony, CaptureRefusesSessionsOutsideTheHostPolicyBeforeListingAccounts) {
    const struct {
        std::string name;
        std::function<void(DesktopLinkedSession&)> change;
    } cases[] = {
        {"a browser-authorized session",
         [](DesktopLinkedSession& s) { s.auth_provider = "desktop_browser_authorization"; }},
        {"another application", [](DesktopLinkedSession& s) { s.application_id = "com.other"; }},
        {"a mobile platform", [](DesktopLinkedSession& s) { s.platform = "ios"; }},
        {"a platform in another case", [](DesktopLinkedSession& s) { s.platform = "Macos"; }},
    };
    for (const auto& c : cases) {
        World world;
        c.change(world.session);
        auto ceremony = Ceremony::capture(world.sources());
        ASSERT_FALSE(ceremony) << c.name;
        EXPECT_EQ(ceremony.error(), host_policy_refused) << c.name;
        // The right error alone would not show the order. With the policy test moved behind the
        // account listing the message could stay the same, but this count would become 1.
        EXPECT_EQ(world.account_lists, 0) << c.name;
    }
}

// The change is applied between capture() and check(), so check() has to read the sources again
// and compare them with what the capture kept. Differences in the session or the selected account
// give ceremony_changed, differences in the configured hub URL give authority_changed. Even a
// reordered family list counts as a change. For the URL only trailing slashes are forgiven: base
// plus "//" passes, base plus "/v2" does not, and scheme, port and letter case must match as well.
TEST(SigningCeremony, CheckNoticesEveryChangeSinceCapture) {
    const struct {
        std::string name;
        std::function<void(World&)> change;
        std::string_view message; // empty: the check passes
    } cases[] = {
        {"nothing changed", [](World&) {}, ""},
        {"a refreshed session", [](World& w) { w.session.expires_at = "2100-01-02T00:00:00Z"; },
         ceremony_changed},
        {"runtime families reordered",
         [](World& w) { w.session.runtime_families = {"svm", "evm"}; }, ceremony_changed},
        {"another revision", [](World& w) { w.session.account_space_revision += 1; },
         ceremony_changed},
        {"another account selected",
         [](World& w) { w.accounts = {account("dacc_0001", false), account("dacc_0002", true)}; },
         ceremony_changed},
        {"the selected account changed",
         [](World& w) { w.accounts[0].updated_at = "2026-02-01T00:00:00Z"; }, ceremony_changed},
        {"trailing slashes on the configured URL",
         [](World& w) { w.hub_url = w.session.actor_base_url + "//"; }, ""},
        {"an extra path segment", [](World& w) { w.hub_url = w.session.actor_base_url + "/v2"; },
         authority_changed},
        {"another letter case", [](World& w) { w.hub_url = "https://Actor.example/hub"; },
         authority_changed},
        {"another port", [](World& w) { w.hub_url = "https://actor.example:8443/hub"; },
         authority_changed},
        {"another scheme", [](World& w) { w.hub_url = "http://actor.example/hub"; },
         authority_changed},
    };
    for (const auto& c : cases) {
        World world;
        auto ceremony = Ceremony::capture(world.sources());
        // error() may only be called when there is no value. The streamed text is evaluated only
        // if the assertion fails, so this and the similar messages below keep to that.
        ASSERT_TRUE(ceremony) << c.name << ": " << ceremony.error();
        c.change(world);
        auto checked = ceremony->check();
        if (c.message.empty()) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), c.message) << c.name;
        }
    }
}

// Having no account is a valid state to capture, not an error: account() is then empty. The
// absence is remembered like a record would be, so an account that turns up later counts as a
// change.
TEST(SigningCeremony, NoAccountAtCaptureAndCheckPassesButOneAddedBetweenDoesNot) {
    World world;
    world.accounts.clear();
    auto ceremony = Ceremony::capture(world.sources());
    ASSERT_TRUE(ceremony) << ceremony.error();
    EXPECT_FALSE(ceremony->account());
    EXPECT_TRUE(ceremony->check());
    world.accounts = {account("dacc_0001", true)};
    // This is the same ceremony that passed two lines earlier. A passed check is no lasting
    // approval; each call judges the World as it is now.
    EXPECT_EQ(ceremony->check().error(), ceremony_changed);
}

// The hub URL is already wrong before the capture, so nothing changes in between. The caller gets
// no ceremony at all, with the same message a later change of hub would give.
TEST(SigningCeremony, CaptureFailsWhenItsOwnFirstCheckFails) {
    World world;
    world.hub_url = "https://elsewhere.example/hub";
    auto ceremony = Ceremony::capture(world.sources());
    ASSERT_FALSE(ceremony);
    EXPECT_EQ(ceremony.error(), authority_changed);
}

// A host key that signs at once; the test may change the world while it does.
class PromptSigner final : public FirstNativeLantroveHostSigner {
  public:
    // A new key for each signer, so tests compare with public_key() and never with a fixed text.
    PromptSigner() : key_(*crypto::p256_generate()) {}
    std::string public_key() const override {
        return "p256:x963:" + encoding::base64_encode(*crypto::p256_public_key(key_));
    }
    std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_after_explicit_user_presence(std::string_view proof) const override {
        // Counted before the hook and the signing, so `asked` says how often the prompt was
        // reached even when the caller throws the signature away.
        ++asked;
        // Calling an empty std::function throws, hence the test. The hook runs before the
        // signature exists, which places its change after the guard's first check and before its
        // second.
        if (during_prompt) {
            during_prompt();
        }
        auto signature = *crypto::p256_sign_message(key_, crypto::bytes_of(proof));
        return std::vector<std::uint8_t>(signature.begin(), signature.end());
    }
    std::function<void()> during_prompt;
    // Mutable because the signing override is const.
    mutable int asked = 0;

  private:
    crypto::P256PrivateKey key_;
};

// The guard has to check the ceremony on both sides of the prompt. With a change beforehand the
// user must not be asked at all (0 prompts). With a change during the prompt the inner signer has
// been asked once and has signed, yet the signature must be withheld.
TEST(GuardedActivationSigner, SignsOnlyWhileTheCeremonyHolds) {
    const struct {
        std::string name;
        bool change_before;
        bool change_during;
        int prompts;
        bool signs;
    } cases[] = {
        {"unchanged", false, false, 1, true},
        {"changed before the prompt", true, false, 0, false},
        {"changed during the prompt", false, true, 1, false},
    };
    for (const auto& c : cases) {
        World world;
        auto ceremony = Ceremony::capture(world.sources());
        ASSERT_TRUE(ceremony);
        PromptSigner inner;
        // The guard works on this very `inner`, not on a copy: the hook is attached to it below,
        // after construction, and the prompt count is read from it.
        GuardedActivationSigner guarded(inner, *ceremony);
        EXPECT_EQ(guarded.public_key(), inner.public_key());
        if (c.change_before) {
            world.session.expires_at = "2100-01-02T00:00:00Z";
        }
        if (c.change_during) {
            inner.during_prompt = [&] { world.hub_url = "https://elsewhere.example/"; };
        }
        auto signature = guarded.sign_after_explicit_user_presence("{}");
        EXPECT_EQ(inner.asked, c.prompts) << c.name;
        if (c.signs) {
            ASSERT_TRUE(signature) << c.name;
            // 64 bytes is the fixed-width form of a P-256 signature, two 32-byte numbers, and not
            // the variable-length DER form.
            EXPECT_EQ(signature->size(), 64U) << c.name;
        } else {
            ASSERT_FALSE(signature) << c.name;
            // One row changes the session and the other the hub URL, but both surface as this
            // single text. The ceremony's own messages do not reach the caller of the guard.
            EXPECT_EQ(signature.error().to_string(),
                      "the stored desktop actor session is invalid, expired, or belongs to "
                      "another installation")
                << c.name;
        }
    }
}

// The public key must match exactly. The key reference is compared only when the record has one:
// absent is accepted, "pk_desktop_ref" is accepted, "pk_desktop_other" is refused. Of the states
// tried here only "revoked" is refused, so a caller that needs "ready" must look at the state
// itself.
TEST(HostOfSigner, AcceptsOnlyThisKeyUnrevoked) {
    NativeHostState base{.contract = "corvanthel.lantrove.native-host-state.v1",
                         .principal_id = "principal-1",
                         .actor_registration_id = "actor-reg-1",
                         .app_instance_id = "instance-1",
                         .device_id = "device-1",
                         .public_key = "p256:x963:KEY",
                         .key_ref = std::nullopt,
                         .state = "binding_required"};
    const struct {
        std::string name;
        std::function<void(NativeHostState&)> change;
        bool accepted;
    } cases[] = {
        {"no key ref yet", [](NativeHostState&) {}, true},
        {"ready with this key ref",
         [](NativeHostState& h) {
             h.state = "ready";
             h.key_ref = "pk_desktop_ref";
         },
         true},
        {"another public key", [](NativeHostState& h) { h.public_key = "p256:x963:OTHER"; }, false},
        {"revoked", [](NativeHostState& h) { h.state = "revoked"; }, false},
        {"another key ref", [](NativeHostState& h) { h.key_ref = "pk_desktop_other"; }, false},
        {"an unknown state passes through", [](NativeHostState& h) { h.state = "pending"; }, true},
    };
    for (const auto& c : cases) {
        auto host = base;
        c.change(host);
        auto result = require_host_of_signer(host, "p256:x963:KEY", "pk_desktop_ref");
        EXPECT_EQ(result.has_value(), c.accepted) << c.name;
        if (!result) {
            // All refusals share this kind; the caller cannot tell from it whether the key, the
            // reference or the state was at fault.
            EXPECT_EQ(result.error().kind(), Kind::InvalidSigningIntent) << c.name;
        }
    }
}

// Only an unset variable falls back to "chain-testnet". A value that is set but unusable, the
// empty string included, is an error, so a mistyped setting cannot quietly select the default
// network.
TEST(BindingChainNetwork, TakesOnlyAnIdentifier) {
    const struct {
        std::string name;
        std::optional<std::string> value;
        std::expected<std::string, std::string> expected;
    } cases[] = {
        {"unset", std::nullopt, "chain-testnet"},
        {"an identifier", "chain-mainnet", "chain-mainnet"},
        {"empty", "", std::unexpected(std::string(chain_network_invalid))},
        {"two characters", "ab", std::unexpected(std::string(chain_network_invalid))},
        {"with a space", "chain net", std::unexpected(std::string(chain_network_invalid))},
        {"with a quote", "chain\"x", std::unexpected(std::string(chain_network_invalid))},
    };
    for (const auto& c : cases) {
        testing::EnvGuard env;
        if (c.value) {
            env.set(std::string(chain_network_variable), *c.value);
        } else {
            // Unset explicitly, since the environment the tests run in may already carry the
            // variable.
            env.unset(std::string(chain_network_variable));
        }
        // Comparing the whole expected covers value and error at once: the "ab" row fails both
        // when a network id comes back and when the message differs.
        EXPECT_EQ(binding_chain_network_id(), c.expected) << c.name;
    }
}

// Compares the exact bytes, so member order and the absence of spaces are fixed too, not just the
// JSON meaning.
TEST(ActivationStatus, GoldenBytes) {
    EXPECT_EQ(write_activation_status(), R"({"state":"active","code":"protected_host_ready"})");
}

// Three things decide here: the candidate's stored session, the slot's pending id and the accounts
// registered to the candidate. A row fills either capture_message or check_message, as a failed
// capture leaves nothing to check.
TEST(SigningCeremony, CandidateIsJudgedByItsOwnSessionAndTheSlotsPendingCandidate) {
    // The account being left stays selected throughout; the candidate has none yet.
    DesktopLinkedSession candidate = test::valid_session();
    // These ids set the candidate apart from the World's own session. The default account
    // dacc_0001 carries the registration of valid_session(), so it does not count as the
    // candidate's.
    candidate.app_instance_id = "freshapp_0001";
    candidate.principal_id = "principal-candidate";
    candidate.actor_registration_id = "areg_candidate";
    const struct {
        std::string name;
        std::function<void(World&)> before_capture;
        std::function<void(World&)> before_check;
        std::string_view capture_message; // empty: captured
        std::string_view check_message;   // empty: the check passes
    } cases[] = {
        {"authorized and unchanged", [](World&) {}, [](World&) {}, "", ""},
        {"the installation's own session changed meanwhile", [](World&) {},
         [](World& w) { w.session.expires_at = "2100-01-02T00:00:00Z"; }, "", ""},
        {"no pending candidate", [](World& w) { w.pending.clear(); }, [](World&) {},
         candidate_not_authorized, ""},
        {"another pending candidate", [](World& w) { w.pending = "freshapp_0002"; }, [](World&) {},
         candidate_not_authorized, ""},
        {"the slot's candidate replaced after capture", [](World&) {},
         [](World& w) { w.pending = "freshapp_0002"; }, "", ceremony_changed},
        {"an account of the candidate's own appears", [](World&) {},
         [](World& w) {
             // account() stamps the registration of valid_session(), so the next line replaces it;
             // without that the new record would not be the candidate's own.
             w.accounts.push_back(account("dacc_candidate", true));
             w.accounts.back().actor_registration_id = "areg_candidate";
         },
         "", ceremony_changed},
        {"the candidate's stored session refreshed", [](World&) {},
         [](World& w) { w.stored["freshapp_0001"].expires_at = "2100-01-02T00:00:00Z"; }, "",
         ceremony_changed},
    };
    for (const auto& c : cases) {
        World world;
        // Session and pending id are put in place before the row's first change, so a row can take
        // away or replace exactly one of them.
        world.stored.emplace(candidate.app_instance_id, candidate);
        world.pending = candidate.app_instance_id;
        c.before_capture(world);
        auto ceremony = Ceremony::capture_fresh_identity_candidate(world.sources(), candidate);
        if (!c.capture_message.empty()) {
            ASSERT_FALSE(ceremony) << c.name;
            EXPECT_EQ(ceremony.error(), c.capture_message) << c.name;
            continue;
        }
        ASSERT_TRUE(ceremony) << c.name << ": " << ceremony.error();
        EXPECT_TRUE(ceremony->fresh_identity_candidate());
        EXPECT_FALSE(ceremony->account()) << c.name;
        c.before_check(world);
        auto checked = ceremony->check();
        if (c.check_message.empty()) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), c.check_message) << c.name;
        }
        // Covers capture and check together. Since the installation's session is not read, a
        // change to it cannot disturb the candidate's ceremony.
        EXPECT_EQ(world.current_reads, 0) << c.name;
    }
}

// The pending id matches and `stored` is left empty, yet the error is the policy refusal and not
// "not linked". The policy is therefore judged on the session passed in, before the sources are
// consulted.
TEST(SigningCeremony, CandidateOutsideTheHostPolicyIsRefusedFirst) {
    World world;
    DesktopLinkedSession candidate = test::valid_session();
    candidate.auth_provider = "desktop_browser_authorization";
    world.pending = candidate.app_instance_id;
    auto ceremony = Ceremony::capture_fresh_identity_candidate(world.sources(), candidate);
    ASSERT_FALSE(ceremony);
    EXPECT_EQ(ceremony.error(), host_policy_refused);
    EXPECT_EQ(world.account_lists, 0);
}

} // namespace
} // namespace corvanthel::signing_host
