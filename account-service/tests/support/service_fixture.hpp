// A DeviceAccountService on a temporary vault for the service's tests: an
// in-memory keychain whose saves can be made to fail, an actor trust key the
// fixture signs with, and a fixed service clock.
#pragma once

#include "corvanthel/account_service/accounts/device_account_service.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/platform/keychain.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace corvanthel::account_service::testing {

// The real key store, with saves made to fail on demand.
class SwitchableStore final : public VaultCredentialStore {
  public:
    explicit SwitchableStore(OsVaultCredentialStore inner) : inner_(std::move(inner)) {}
    bool fail_saves = false;
    std::expected<std::optional<VaultKey>, VaultError> load_current_key() override;
    std::expected<void, VaultError> store_current_key(crypto::Bytes key) override;
    std::expected<std::optional<VaultKey>, VaultError> load_legacy_key() override;
    std::expected<VaultKey, VaultError> load_or_create_key() override;

  private:
    OsVaultCredentialStore inner_;
};

// The service only holds the authority here; nothing of it is called.
class FakePresenceAuthority final : public FirstNativeLantroveHostPresenceAuthority {
  public:
    std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
    initialize(const VerifiedCaller&) override {
        return std::unexpected(VaultError(VaultError::Kind::Unauthorized));
    }
    std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
    descriptor(const VerifiedCaller&) override {
        return std::unexpected(VaultError(VaultError::Kind::Unauthorized));
    }
    std::expected<LantroveHostPresenceEnrollmentPreparation, VaultError>
    prepare_enrollment_for_logical_credential(LantroveHostPresenceEnrollmentPreparationRequest,
                                              const VerifiedCaller&,
                                              const VerifiedCaller&) override {
        return std::unexpected(VaultError(VaultError::Kind::Unauthorized));
    }
    std::expected<FirstNativeLantroveHostPresenceOutcome, VaultError>
    assertion_for_logical_credential(
        FirstNativeLantroveHostPresenceRequest, const VerifiedCaller&, const VerifiedCaller&,
        std::optional<LantroveHostPresenceEnrollmentBinding>) override {
        return std::unexpected(VaultError(VaultError::Kind::Unauthorized));
    }
};

class ServiceFixture : public ::testing::Test {
  protected:
    // The service clock every opened service gets.
    static constexpr const char* service_clock = "2026-01-01T10:01:00Z";

    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<SwitchableStore> make_store();
    // Writes the snapshot as the vault, then opens the service on it.
    void open_with(const VaultSnapshot& snapshot);
    void open();
    // The vault session alone, on the snapshot written as the vault.
    void open_session_with(const VaultSnapshot& snapshot);
    // What is on disk now, read back through a fresh load.
    VaultSnapshot on_disk();

    ActorLifecycleReceipt receipt(const std::string& account_id, const std::string& issued,
                                  const std::string& expires, const std::string& id = "rcpt-1");
    void sign(ActorLifecycleReceipt& r);
    // Signs with the "actor-key" trust key whatever key id the assertion names.
    void sign(ActorAccountSyncAssertion& a);

    std::filesystem::path home_;
    std::filesystem::path vault_path_;
    std::shared_ptr<platform::Keychain> keychain_ = platform::make_memory_keychain();
    std::optional<crypto::Ed25519KeyPair> signer_;
    SwitchableStore* store_ = nullptr;
    std::optional<DeviceAccountService> service_;
    std::optional<VaultSession> session_;
};

} // namespace corvanthel::account_service::testing
