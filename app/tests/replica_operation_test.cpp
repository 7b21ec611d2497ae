#include "commands/shared/replica_operation.hpp"

#include "commands/contact_points/contact_point_commands.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/helper_wire/helper_wire.hpp"
#include "corvanthel/installation_integrity/protected_installation.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/platform/secure_key_store.hpp"
#include "linked_session_fixture.hpp"
#include "replica_homes_fixture.hpp"
#include "session_fakes.hpp"

namespace corvanthel::app {
namespace {

const std::string replica_mismatch_text =
    DesktopCoreError(DesktopCoreError::Kind::InvalidSigningIntent).to_string();

TEST(ReplicaPreparationSelector, AcceptsOnlyPrefixedLowerCaseDigests) {
    const std::string digits(64, 'a');
    struct Case {
        std::string selector;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"sha256:" + digits, true},
        {"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
        {"sha256:" + std::string(63, 'a') + "A", false},
        {"sha256:" + std::string(63, 'a') + "g", false},
        {"sha256:" + std::string(63, 'a'), false},
        {"sha256:" + std::string(65, 'a'), false},
        {"sha512:" + digits, false},
        {"SHA256:" + digits, false},
        {digits + "1234567", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto result = validate_preparation_selector(c.selector);
        EXPECT_EQ(result.has_value(), c.accepted) << c.selector;
        if (!result) {
            EXPECT_EQ(result.error(), replica_selector_invalid);
        }
    }
}

TEST(ReplicaServiceUrl, ComparesTheSerialisedUrls) {
    const Url configured = Url::parse("https://actor.example").value();
    EXPECT_TRUE(require_replica_service_url(configured, "https://actor.example"));
    EXPECT_TRUE(require_replica_service_url(configured, "https://actor.example/"));
    EXPECT_TRUE(require_replica_service_url(configured, "HTTPS://Actor.Example:443"));
    for (const std::string_view other :
         {"https://actor.example/v2", "http://actor.example", "https://actor.example:8443",
          "https://other.example", "https://actor.example/?q"}) {
        const auto result = require_replica_service_url(configured, other);
        ASSERT_FALSE(result) << other;
        EXPECT_EQ(result.error(), replica_service_url_mismatch) << other;
    }
    // An expected text that is no URL reports the parser's own reason.
    const auto unparsable = require_replica_service_url(configured, "actor.example");
    ASSERT_FALSE(unparsable);
    EXPECT_EQ(unparsable.error(), message(UrlError::MissingScheme));
}

NativeHostState ready_host() {
    return {
        .contract = std::string(native_host_state_contract),
        .principal_id = "principal-1",
        .actor_registration_id = "actor-reg-1",
        .app_instance_id = "desktop-instance-0001",
        .device_id = "device-1",
        .public_key = "host-key",
        .key_ref = "pk_desktop_000000000000000000000001",
        .state = "ready",
    };
}

TEST(ReplicaDiscoveryUnchanged, EveryMovedPieceRefusesAndTheHostMustBindTheKey) {
    const NativeHostState host = ready_host();
    const std::string key = host.public_key;
    const std::string ref = *host.key_ref;
    EXPECT_TRUE(require_replica_discovery_unchanged(true, key, ref, key, ref, host, host));

    struct Case {
        std::string name;
        std::function<void(bool&, std::string&, std::string&, NativeHostState&)> change;
        std::string_view expected;
    };
    const std::vector<Case> cases{
        {"authority", [](bool& same, auto&, auto&, auto&) { same = false; },
         replica_discovery_changed},
        {"key", [](auto&, std::string& k, auto&, auto&) { k = "other-key"; },
         replica_discovery_changed},
        {"key ref", [](auto&, auto&, std::string& r, auto&) { r += "2"; },
         replica_discovery_changed},
        {"contract", [](auto&, auto&, auto&, NativeHostState& h) { h.contract += ".v2"; },
         replica_discovery_changed},
        {"principal", [](auto&, auto&, auto&, NativeHostState& h) { h.principal_id += "x"; },
         replica_discovery_changed},
        {"registration",
         [](auto&, auto&, auto&, NativeHostState& h) { h.actor_registration_id += "x"; },
         replica_discovery_changed},
        {"instance", [](auto&, auto&, auto&, NativeHostState& h) { h.app_instance_id += "x"; },
         replica_discovery_changed},
        {"device", [](auto&, auto&, auto&, NativeHostState& h) { h.device_id += "x"; },
         replica_discovery_changed},
        {"record key", [](auto&, auto&, auto&, NativeHostState& h) { h.public_key += "x"; },
         replica_discovery_changed},
        {"record key ref dropped",
         [](auto&, auto&, auto&, NativeHostState& h) { h.key_ref.reset(); },
         replica_discovery_changed},
        {"pending", [](auto&, auto&, auto&, NativeHostState& h) { h.state = "pending"; },
         replica_discovery_changed},
        // The ready test comes first, so a revoked host never reaches the key test.
        {"revoked", [](auto&, auto&, auto&, NativeHostState& h) { h.state = "revoked"; },
         replica_discovery_changed},
    };
    for (const auto& c : cases) {
        bool same = true;
        std::string after_key = key;
        std::string after_ref = ref;
        NativeHostState after = host;
        c.change(same, after_key, after_ref, after);
        const auto result =
            require_replica_discovery_unchanged(same, key, ref, after_key, after_ref, host, after);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
    }

    // Both looks agree, but the record binds another key or key ref.
    NativeHostState elsewhere = host;
    elsewhere.public_key = "someone-else";
    auto bound =
        require_replica_discovery_unchanged(true, key, ref, key, ref, elsewhere, elsewhere);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), replica_mismatch_text);
    NativeHostState other_ref = host;
    other_ref.key_ref = "pk_desktop_000000000000000000000009";
    bound = require_replica_discovery_unchanged(true, key, ref, key, ref, other_ref, other_ref);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), replica_mismatch_text);

    // A record without a key ref binds by its key alone.
    NativeHostState without_ref = host;
    without_ref.key_ref.reset();
    EXPECT_TRUE(
        require_replica_discovery_unchanged(true, key, ref, key, ref, without_ref, without_ref));
}

TEST(ReplicaCarrierScope, DigestsExactlyTheSixValues) {
    ActorAppContext context;
    context.principal_id = "principal-1";
    context.account_space_id = "as_space1";
    context.actor_registration_id = "actor-reg-1";
    context.app_instance_id = "desktop-instance-0001";
    const std::string scope =
        replica_carrier_scope("realm-main", "runtime-1", "https://actor.example", context);
    EXPECT_EQ(scope, "ecd27e72a41667ef99753ab25b904e591f140d40ffd7cc6bacfe3ab4c95b2f06");

    // The account space, its revision and the signer play no part.
    ActorAppContext refreshed = context;
    refreshed.account_space_id = "as_space2";
    refreshed.account_space_revision = 99;
    refreshed.signer_identity = "other.signer";
    EXPECT_EQ(replica_carrier_scope("realm-main", "runtime-1", "https://actor.example", refreshed),
              scope);

    // Quotation marks escaped, other characters written as UTF-8.
    ActorAppContext escaped = context;
    escaped.principal_id = "pr\xC3\xAFncipal\"1";
    EXPECT_EQ(replica_carrier_scope("realm-main", "runtime-1", "https://actor.example", escaped),
              "399cee2cfbe37c3f8485cbf5df46c8e563123aaa83298505cad9b081cafba9b7");

    std::vector<std::string> seen{scope};
    auto differs = [&](const std::string& other) {
        EXPECT_EQ(std::ranges::count(seen, other), 0) << other;
        seen.push_back(other);
    };
    differs(replica_carrier_scope("realm-other", "runtime-1", "https://actor.example", context));
    differs(replica_carrier_scope("realm-main", "runtime-2", "https://actor.example", context));
    differs(replica_carrier_scope("realm-main", "runtime-1", "https://actor2.example", context));
    for (auto member : {&ActorAppContext::principal_id, &ActorAppContext::app_instance_id,
                        &ActorAppContext::actor_registration_id}) {
        ActorAppContext moved = context;
        moved.*member += "x";
        differs(replica_carrier_scope("realm-main", "runtime-1", "https://actor.example", moved));
    }
    // Values are not concatenated: a character moved across a boundary counts.
    differs(replica_carrier_scope("realm-mai", "nruntime-1", "https://actor.example", context));
}

// Capture with the session, account list and installation scripted: every
// refusal that comes before the signer and the hub.
class ReplicaCapture : public ::testing::Test {
  public:
    ReplicaCapture() {
        session_ = corvanthel::test::valid_session();
        session_.actor_base_url = "https://actor.example";
        accounts_.push_back(account("dacct_1", true));
    }

    DeviceAccountSummary account(std::string id, bool selected) const {
        DeviceAccountSummary summary;
        summary.contract = "corvanthel.device-account.registry-record.v3";
        summary.device_account_id = std::move(id);
        summary.actor_registration_id = session_.actor_registration_id;
        summary.actor_account_space_id = session_.account_space_id;
        summary.actor_account_space_revision = session_.account_space_revision;
        summary.selected = selected;
        summary.alignment_state = "aligned";
        return summary;
    }

    ReplicaOperationSources sources() {
        ReplicaOperationSources made{
            .session = fakes_,
            .ceremony = {
                .linked_session = [this]() -> SessionResult<DesktopLinkedSession> {
                    return session_;
                },
                .list_accounts = [this]() -> SessionResult<std::vector<DeviceAccountSummary>> {
                    return accounts_;
                },
                .actor_hub_url = [this]() -> SessionResult<std::string> {
                    return session_.actor_base_url;
                },
            },
            .signer = {},
            .authority = [this]() -> SessionResult<VerifiedAuthorityBinding> {
                ++authority_reads_;
                return installed_;
            },
        };
        return made;
    }

    std::string refusal() { return testing::refusal_of(ReplicaOperation::capture(sources())); }

    DesktopLinkedSession session_;
    std::vector<DeviceAccountSummary> accounts_;
    std::shared_ptr<testing::FakeSessionSources> fakes_ =
        std::make_shared<testing::FakeSessionSources>();
    VerifiedAuthorityBinding installed_ = fakes_->binding;
    int authority_reads_ = 0;
};

TEST_F(ReplicaCapture, RefusesWithoutASelectedAccountBeforeReadingTheAuthority) {
    accounts_.clear();
    EXPECT_EQ(refusal(), replica_no_selected_account);
    EXPECT_EQ(authority_reads_, 0);
}

TEST_F(ReplicaCapture, RefusesAnAccountOfAnotherAccountSpaceOrRevision) {
    accounts_.front().actor_account_space_revision += 1;
    EXPECT_EQ(refusal(), replica_account_session_stale);
    accounts_.front() = account("dacct_1", true);
    accounts_.front().actor_account_space_id = "as_other";
    EXPECT_EQ(refusal(), replica_account_session_stale);
}

TEST_F(ReplicaCapture, RefusesAnythingButTheInstalledServicesAndAuthority) {
    struct Case {
        std::string name;
        std::function<void(ReplicaCapture&)> change;
        std::string_view expected;
    };
    const std::vector<Case> cases{
        {"actor hub URL with a path",
         [](ReplicaCapture& t) { t.fakes_->discovered_actor = "https://actor.example/v2"; },
         replica_service_url_mismatch},
        {"vidudovu URL with a path",
         [](ReplicaCapture& t) { t.fakes_->discovered_vidudovu = "https://vidudovu.example/x"; },
         replica_service_url_mismatch},
        {"session on another scheme",
         [](ReplicaCapture& t) { t.session_.actor_base_url = "http://actor.example"; },
         replica_authority_selection},
        {"session with another port",
         [](ReplicaCapture& t) { t.session_.actor_base_url = "https://actor.example:444"; },
         replica_authority_selection},
        {"session in upper case",
         [](ReplicaCapture& t) { t.session_.actor_base_url = "https://ACTOR.example"; },
         replica_authority_selection},
        {"configured realm differs from the installed binding",
         [](ReplicaCapture& t) { t.installed_.actor.realm_id = "realm-other"; },
         replica_authority_selection},
    };
    for (const auto& c : cases) {
        ReplicaCapture& fresh = *this;
        fresh.session_ = corvanthel::test::valid_session();
        fresh.session_.actor_base_url = "https://actor.example";
        fresh.accounts_ = {account("dacct_1", true)};
        fresh.fakes_->discovered_actor.reset();
        fresh.fakes_->discovered_vidudovu.reset();
        fresh.installed_ = fresh.fakes_->binding;
        c.change(fresh);
        EXPECT_EQ(refusal(), c.expected) << c.name;
    }
}

TEST_F(ReplicaCapture, TrailingSlashesOfTheSessionUrlPassTheAuthorityCheck) {
    // Past the authority checks, the next step loads the request-proof
    // provider, which this scripted store has no enrollment for.
    const Url vidudovu = Url::parse(fakes_->binding.vidudovu.base_url).value();
    const auto provider = shared_proof_provider(*fakes_, vidudovu, session_.app_instance_id);
    ASSERT_FALSE(provider);
    session_.actor_base_url = "https://actor.example//";
    EXPECT_EQ(refusal(), provider.error());
}

// A linked source home, as the replica ceremonies capture their operation from.
class ReplicaOperationHomes : public testing::ReplicaHomes {};

// A takeover expects exactly this host: the hub's record of it names the
// recovery authority, the protected key its reference.
TEST_F(ReplicaOperationHomes, RecoveryExpectationNamesTheCapturedHost) {
    source_.link();
    source_.enter();
    auto operation = ReplicaOperation::capture(source_.operation_sources());
    ASSERT_TRUE(operation) << operation.error();
    const auto expected = operation->recovery_expectation("realm-recovery");
    EXPECT_EQ(expected.authority_realm_id, "realm-recovery");
    EXPECT_EQ(expected.owner_principal_id, source_.session->principal_id);
    EXPECT_EQ(expected.actor_registration_id, source_.session->actor_registration_id);
    EXPECT_EQ(expected.recovery_authority_id, operation->host().device_id);
    EXPECT_FALSE(expected.recovery_authority_id.empty());
    // The host recorded for the session this home selected, not another.
    EXPECT_EQ(expected.recovery_authority_id, source_.session->device_id);
    EXPECT_EQ(expected.recovery_key_ref, *operation->host().key_ref);
    EXPECT_EQ(expected.recovery_key_ref, operation->signer().key_ref());
    EXPECT_EQ(operation->recovery_expectation("realm-a").authority_realm_id, "realm-a");
}

// Within one command the account service is asked who the caller is once; the
// account list, which can move, is still asked for at every check, and the
// next command asks for the caller again.
TEST_F(ReplicaOperationHomes, OneCommandAsksForTheCallerOnceAndTheAccountsAtEveryCheck) {
    source_.link();
    source_.enter();
    auto& service = *source_.sources->service;
    const auto callers_before = service.count("describe_caller");
    const auto operation = ReplicaOperation::capture(source_.operation_sources());
    ASSERT_TRUE(operation) << operation.error();
    EXPECT_EQ(service.count("describe_caller") - callers_before, 1U);

    const auto negotiations = service.count("negotiate");
    const auto lists = service.count("list_accounts");
    constexpr std::size_t checks = 3;
    for (std::size_t i = 0; i < checks; ++i) {
        ASSERT_TRUE(operation->check_local());
    }
    EXPECT_EQ(service.count("describe_caller") - callers_before, 1U);
    EXPECT_EQ(service.count("negotiate"), negotiations);
    // The ceremony is checked twice in each local check.
    EXPECT_EQ(service.count("list_accounts") - lists, 2 * checks);

    ASSERT_TRUE(ReplicaOperation::capture(source_.operation_sources()));
    EXPECT_EQ(service.count("describe_caller") - callers_before, 2U);
}

// A binding checks locally before its hub request and on each side of the
// fresh host record; the account's own checks fold into those, and right
// after the capture, which ended on one, its first check is not made again.
TEST_F(ReplicaOperationHomes, ABindingChecksLocallyOnceBetweenEachOfItsSteps) {
    source_.link();
    source_.enter();
    auto& service = *source_.sources->service;
    auto operation = ReplicaOperation::capture(source_.operation_sources());
    ASSERT_TRUE(operation) << operation.error();
    const std::string account = operation->ceremony().account()->device_account_id;
    using Check = ReplicaOperation::LocalCheck;
    const std::vector<std::tuple<std::string, std::function<bool()>, std::size_t>> cases = {
        {"a binding", [&] { return operation->binding("source", "evm", "mainnet").has_value(); },
         3},
        {"the account's binding",
         [&] {
             return operation->binding_for_account(account, "source", "evm", "mainnet").has_value();
         },
         3},
        {"the account's binding right after a check",
         [&] {
             return operation
                 ->binding_for_account(account, "source", "evm", "mainnet", Check::JustMade)
                 .has_value();
         },
         2},
    };
    for (const auto& [name, bind, checks] : cases) {
        const auto lists = service.count("list_accounts");
        ASSERT_TRUE(bind()) << name;
        // The ceremony is checked twice in each local check.
        EXPECT_EQ(service.count("list_accounts") - lists, 2 * checks) << name;
    }
    // Another account is refused before anything is asked of the hub.
    EXPECT_EQ(operation->binding_for_account("dacc_other", "source", "evm", "mainnet").error(),
              replica_selected_account_changed);
}

// The host key is read through the helper once, at capture; a recheck starts
// the helper again only when the key's keychain item moved, and then ends as
// a changed or missing key always has.
TEST_F(ReplicaOperationHomes, RechecksStartTheHelperOnlyForAMovedKeyItem) {
    source_.link();
    source_.enter();
    auto keychain =
        platform::make_file_keychain(source_.home.path() / "Library" / "Keychains" / "corvanthel");
    int reads = 0;
    auto sources = source_.operation_sources();
    sources.read_signer = [&reads, signer = sources.signer](const DesktopLinkedSession& session) {
        ++reads;
        return signing_host::protected_signer(signer, session, false);
    };
    sources.keychain = [keychain] { return keychain; };

    const std::string label(platform::secure_key_label);
    const platform::SecureKeyStore store(keychain, source_.home.path() / "key-locks");
    ASSERT_TRUE(store.create("another-key"));
    const auto another = keychain->get(label, "another-key");
    ASSERT_TRUE(another);
    const auto first = ReplicaOperation::capture(sources);
    ASSERT_TRUE(first) << first.error();
    const std::string tag = host_presence::protected_key_tag(host_presence::purpose_lantrove_host,
                                                             first->signer().key_scope());
    const auto original = keychain->get(label, tag);
    ASSERT_TRUE(original);
    const auto same_bytes = [&] { ASSERT_TRUE(keychain->set(label, tag, original->span())); };

    // What the helper's read says now, as the recheck reported before the item was watched.
    const auto helper_refusal = [&]() -> std::string {
        auto read =
            signing_host::protected_signer(source_.install.sources(), *source_.session, false);
        return read ? std::string("a key") : read.error();
    };
    // A newer release, or a custody record that is not this installation's,
    // placed under the running command.
    auto& install = source_.install;
    struct Case {
        std::string name;
        std::function<void()> change;
        int helper_reads;
        std::function<std::string()> refusal; // none: the recheck passes
    };
    const std::vector<Case> cases{
        {"unchanged", [] {}, 0, {}},
        {"replaced with another key",
         [&] { ASSERT_TRUE(keychain->set(label, tag, another->span())); }, 1,
         [] { return std::string(replica_discovery_changed); }},
        {"deleted", [&] { ASSERT_TRUE(keychain->remove(label, tag)); }, 1, helper_refusal},
        {"rewritten with the same bytes", same_bytes, 1, {}},
        {"release sequence raised between reads", [&] { ++install.verified.release_sequence; }, 0,
         [] { return std::string(signing_host::custody_policy_stale); }},
        {"custody record replaced", [&] { install.record_another_installation(); }, 0,
         [] { return std::string("protected custody installation identity changed"); }},
        // The checks pass, yet the kept signer runs the former helper.
        {"a newer release with another helper", [&] { install.install_newer_release(); }, 1, {}},
    };
    for (const auto& c : cases) {
        same_bytes();
        install.verified = install.evidence();
        install.restore_custody_record();
        // Past the clock tick of that write, so the capture can vouch for the item.
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        reads = 0;
        const auto operation = ReplicaOperation::capture(sources);
        ASSERT_TRUE(operation) << c.name << ": " << operation.error();
        ASSERT_EQ(reads, 1) << c.name;
        c.change();
        const auto expected = c.refusal ? c.refusal() : std::string();
        const auto checked = operation->check_local();
        EXPECT_EQ(reads - 1, c.helper_reads) << c.name;
        if (expected.empty()) {
            EXPECT_TRUE(checked) << c.name << ": " << testing::refusal_of(checked);
        } else {
            EXPECT_EQ(testing::refusal_of(checked), expected) << c.name;
            EXPECT_NE(expected, "a key") << c.name;
        }
    }
}

// The contact-point list a linked home opens its Recovery page with runs over
// the sources it is handed and reads the host key through the helper once,
// however many times the call rechecks the host around its hub requests.
TEST_F(ReplicaOperationHomes, ContactPointListReadsTheHostKeyThroughTheHelperOnce) {
    source_.link();
    source_.enter();
    // Past the clock tick of the key's write, so the capture can vouch for its item.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    int reads = 0;
    auto keychain =
        platform::make_file_keychain(source_.home.path() / "Library" / "Keychains" / "corvanthel");
    const auto sources = replica_contact_point_sources([&] {
        auto made = source_.operation_sources();
        made.keychain = [keychain] { return keychain; };
        made.read_signer = [&reads, signer = made.signer](const DesktopLinkedSession& session) {
            ++reads;
            return signing_host::protected_signer(signer, session, false);
        };
        return made;
    });
    // The account the linked home selected.
    const std::string account = "dacc_1";
    auto listed = execute_contact_request(sources, ContactPointRequest{}, account);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->at("state"), "records");
    EXPECT_EQ(reads, 1);

    EXPECT_EQ(execute_contact_request(sources, ContactPointRequest{}, "another-account").error(),
              "The selected Device Account changed. Refresh before pairing.");
}

} // namespace
} // namespace corvanthel::app
