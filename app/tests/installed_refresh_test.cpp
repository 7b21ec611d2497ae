/*
 * Tests the refresh of a device-native session against local auth and hub servers, with the
 * session kept in a file-backed keychain under a temporary home. The fixture creates an account
 * through the scripted sources, which write to that keychain, and registers the stored session
 * with the auth server as refreshable. The refresh command then goes through sources that take the
 * session, the store, the trust roots and the renewal from the installed implementation and
 * everything else from the script. The tests compare the stored credential before and after, and
 * count what each server saw.
 */
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "commands/session/device_native_account.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "session_dispatch.hpp"
#include "session_fakes.hpp"
#include "vidudovu_roads.hpp"

namespace corvanthel::app {
namespace {

using json::Value;
using namespace std::chrono_literals;

// The scripted installation, except that the stored session is read and
// renewed the way the installed application does it: the keychain (its file
// store in the temporary home) and the system's roots with the extra CA file.
class InstalledRenewal final : public SessionSources {
  public:
    // Shares the scripted sources with the fixture, so a later change there, such as a new caller
    // id, is seen by the next command.
    explicit InstalledRenewal(std::shared_ptr<testing::FakeSessionSources> scripted)
        : scripted_(std::move(scripted)) {}

    std::expected<VerifiedAuthorityBinding, std::string> authority_binding() const override {
        return scripted_->authority_binding();
    }
    std::expected<Url, std::string>
    discovered_service_url(std::string_view service,
                           std::string_view expected_origin) const override {
        return scripted_->discovered_service_url(service, expected_origin);
    }
    std::expected<std::shared_ptr<AccountServiceTransport>, std::string>
    account_service_transport() const override {
        return scripted_->account_service_transport();
    }
    std::expected<std::optional<AuthorityTransitionRoute>, std::string>
    transition_route(const DesktopLinkedSession& session) const override {
        return scripted_->transition_route(session);
    }
    // The store, the trust roots, the stored session and its renewal all come from the installed
    // sources. Mixing in the scripted ones here would leave the real keychain and CA handling
    // untested.
    CredentialStore store() const override { return installed_->store(); }
    TrustRoots trust() const override { return installed_->trust(); }
    std::expected<DesktopLinkedSession, DesktopCoreError>
    stored_refreshable_session(std::string_view app_instance_id,
                               const VerifiedApplicationIdentity& identity) const override {
        return installed_->stored_refreshable_session(app_instance_id, identity);
    }
    std::expected<void, DesktopCoreError>
    renew_session(const Url& vidudovu_url, const DesktopLinkedSession& session,
                  const DeviceAccountClient& accounts) const override {
        return installed_->renew_session(vidudovu_url, session, accounts);
    }

  private:
    std::shared_ptr<testing::FakeSessionSources> scripted_;
    // Made while the fixture's members are initialized, which is before its constructor body sets
    // HOME, the keychain choice and the CA path.
    std::shared_ptr<const SessionSources> installed_ = installed_session_sources();
};

class InstalledRefresh : public ::testing::Test {
  protected:
    InstalledRefresh() {
        // The environment has to be in place before the first keychain use below, or the session
        // would not land in the temporary home.
        env_.set("HOME", home_.path());
        env_.set("CORVANTHEL_KEYCHAIN", "file");
        const auto ca = home_.path() / "local-ca.pem";
        // The CA file is written before the variable names it, so a reader of the variable finds a
        // complete file.
        EXPECT_TRUE(write_file_atomic(ca, services_.ca_pem()));
        env_.set(std::string(extra_trust_ca_variable), ca.string());
        scripted_->binding.actor.base_url = services_.hub_server().origin();
        scripted_->binding.vidudovu.base_url = services_.auth_server().origin();
        // The account is created through the scripted sources but read back by the installed ones,
        // so both must use the same keychain.
        scripted_->store_ = CredentialStore::keychain();
        scripted_->trust_ = services_.trust();
        // A device-native account of this installation, in the keychain.
        auto status = start_device_native_account(*scripted_);
        EXPECT_TRUE(status) << status.error();
        // Read back only after the account exists. The auth server must know the same
        // registration, device and account space values that the client will present.
        const auto session = stored();
        services_.roads().register_refreshable(
            session.actor_registration_id,
            {{"deviceId", session.device_id},
             {"accountSpaceId", session.account_space_id},
             {"accountSpaceRevision", session.account_space_revision},
             {"assuranceClass", session.assurance_class},
             {"runtimeFamilies", session.runtime_families}});
    }

    // A missing or unreadable entry gives an empty string, so two reads can be compared without
    // handling errors.
    [[nodiscard]] std::string stored_text() const {
        auto text = CredentialStore::keychain().get(
            desktop_application_id,
            linked_session_account(scripted_->service->caller.app_instance_id));
        return text ? std::string(text->view()) : std::string();
    }
    // Needs a stored session that decodes, since the result is dereferenced at once.
    [[nodiscard]] DesktopLinkedSession stored() const {
        return DesktopInstalledSessionCredential::decode(stored_text())->session();
    }

    CommandOutcome refresh() { return commands_.dispatch("refresh_device_native_session").get(); }

    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
    corvanthel::testing::LocalRemoteServices services_;
    std::shared_ptr<testing::FakeSessionSources> scripted_ =
        std::make_shared<testing::FakeSessionSources>();
    // Declared last because it is built from scripted_.
    testing::SessionDispatch commands_{std::make_shared<InstalledRenewal>(scripted_)};
};

TEST_F(InstalledRefresh, RenewsTheKeychainSessionWithItsWindowsAtTheBounds) {
    // Each refused row passes one bound by a single second and keeps the other window exactly at
    // its bound, so the refusal can only come from the window that was moved.
    const struct {
        const char* name;
        std::chrono::seconds challenge_lifetime;
        std::chrono::seconds answer_lifetime;
        bool renewed;
    } cases[] = {
        {"both windows at their bounds", 125s, 604'805s, true},
        {"a challenge a second too long", 126s, 604'805s, false},
        {"an answer a second too long", 125s, 604'806s, false},
    };
    // Taken after the constructor has run, so requests made while creating the account do not
    // count.
    const auto hub_requests = services_.hub_server().requests().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services_.roads().set_refresh_challenge_lifetime(c.challenge_lifetime);
        // The answer's expiry is taken when the host answers, as the client's clock is read.
        auto expires = std::make_shared<std::string>();
        // The edit runs when the server answers, and the shared string carries the chosen expiry
        // back to the test. Computing it up front would shorten the lifetime by the time the
        // request took and blur a bound of one second.
        services_.roads().edit_refresh_answers([expires, lifetime = c.answer_lifetime](Value& a) {
            *expires = rfc3339::format_utc(current_instant() + lifetime, 3);
            a["expiresAt"] = *expires;
        });
        // From the second row on, this is the session the first row renewed.
        const std::string before = stored_text();
        auto outcome = refresh();
        if (c.renewed) {
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_TRUE(outcome->is_null());
            // The stored expiry must equal the answer's text exactly, which also shows that the
            // renewed session reached the keychain.
            EXPECT_EQ(stored().expires_at, *expires);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), refresh_unfinished_text);
            // A refused renewal leaves the stored credential unchanged to the byte, even in the
            // last row, where the host had already completed its side.
            EXPECT_EQ(stored_text(), before);
        }
    }
    // The host completed the first and the last; the client kept only the first.
    EXPECT_EQ(services_.roads().refreshes_completed(), 2U);
    // No device account is listed: the hub is never asked.
    EXPECT_EQ(services_.hub_server().requests().size(), hub_requests);
}

TEST_F(InstalledRefresh, OnlyADeviceNativeSessionOfThisInstallationIsRenewable) {
    // The constructor stored the session under the caller's earlier id. The keychain account is
    // derived from that id, so nothing is stored under the new one.
    scripted_->service->caller.app_instance_id = "desktop-instance-0002";
    auto outcome = refresh();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "The original native account credential is unavailable. Refresh "
                               "cannot create a replacement account.");
    // The refusal comes before the auth server completes any refresh, so the original registration
    // is not renewed on behalf of another instance.
    EXPECT_EQ(services_.roads().refreshes_completed(), 0U);
}

} // namespace
} // namespace corvanthel::app
