/*
 * Gives each test its own folder, vault and fixed signing key, then opens either the service or a
 * bare session on the vault. Every store is built on the one in-memory keychain, so a key saved
 * through a short-lived store is found again by the next. store_ is a plain pointer to the store
 * that the open service or session owns, which lets a test set fail_saves on it while it is in
 * use. Opening must come before on_disk(), which loads through that pointer.
 */
#include "service_fixture.hpp"

#include "corvanthel/foundation/encoding.hpp"

#include <unistd.h>

namespace corvanthel::account_service::testing {

namespace fs = std::filesystem;

std::expected<std::optional<VaultKey>, VaultError> SwitchableStore::load_current_key() {
    return inner_.load_current_key();
}
std::expected<void, VaultError> SwitchableStore::store_current_key(crypto::Bytes key) {
    return inner_.store_current_key(key);
}
std::expected<std::optional<VaultKey>, VaultError> SwitchableStore::load_legacy_key() {
    return inner_.load_legacy_key();
}
// The switch is checked before the inner store is reached, so a refused call creates no key. The
// other three calls ignore it and keep working.
std::expected<VaultKey, VaultError> SwitchableStore::load_or_create_key() {
    if (fail_saves) {
        return std::unexpected(VaultError(VaultError::Kind::CredentialUnavailable));
    }
    return inner_.load_or_create_key();
}

void ServiceFixture::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep tests running in parallel apart; remove_all clears what an
    // earlier run with the same name left behind.
    home_ = fs::temp_directory_path() / ("registry-service-" + std::to_string(::getpid()) + "-" +
                                         info->test_suite_name() + "-" + info->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::replace);
    vault_path_ = home_ / "vault" / "device-account-vault-v3.enc";
    signer_ = *crypto::ed25519_keypair_from_seed(std::vector<std::uint8_t>(32, 9));
}

// The owners go before the folder they work in. store_ must not be used after this.
void ServiceFixture::TearDown() {
    service_.reset();
    session_.reset();
    fs::remove_all(home_);
}

std::unique_ptr<SwitchableStore> ServiceFixture::make_store() {
    return std::make_unique<SwitchableStore>(*credential_store(keychain_));
}

// A snapshot that fails validation is not written. A failed ASSERT leaves only this function, not
// the calling test, and service_ may then still be empty.
void ServiceFixture::open_with(const VaultSnapshot& snapshot) {
    auto store = make_store();
    auto bytes = write_snapshot(snapshot);
    ASSERT_TRUE(bytes);
    auto valid = validate_snapshot(snapshot);
    ASSERT_TRUE(valid) << valid.error().message();
    ASSERT_TRUE(EncryptedVaultFile(vault_path_).save_text(bytes->view(), *store));
    open();
}

void ServiceFixture::open_session_with(const VaultSnapshot& snapshot) {
    open_with(snapshot);
    service_.reset(); // lets go of the vault lock
    auto store = make_store();
    store_ = store.get();
    auto opened = VaultSession::open(EncryptedVaultFile(vault_path_), std::move(store));
    ASSERT_TRUE(opened) << opened.error().message();
    session_.emplace(std::move(*opened));
}

// Reset service_ before calling this a second time: otherwise the old service is replaced only
// after the new one has tried to open the same vault.
void ServiceFixture::open() {
    auto store = make_store();
    // Taken before the move, which leaves `store` null.
    store_ = store.get();
    auto opened = DeviceAccountService::open_with_actor_sync_presence_and_receipt_policy(
        EncryptedVaultFile(vault_path_), std::move(store),
        TrustedApplicationPolicy::corvanthel_desktop("macos", "TEAM.signer"),
        ActorTrustKeys{{"actor-key", signer_->public_key()}},
        std::make_unique<FakePresenceAuthority>(), ActorTrustKeys{});
    ASSERT_TRUE(opened) << opened.error().message();
    service_.emplace(std::move(*opened));
    // Parsed once and captured by value, so time stands still at 10:01:00. A request from the
    // vault fixtures, issued at 10:00:00 and expiring at 10:05:00, is one minute old and has four
    // left.
    const auto clock = rfc3339::parse(service_clock)->instant;
    service_->set_clock([clock] { return clock; });
}

VaultSnapshot ServiceFixture::on_disk() {
    auto value = EncryptedVaultFile::load_current_value(vault_path_, *store_);
    EXPECT_TRUE(value);
    return *read_snapshot(*value);
}

// The enrollment id follows the pattern used by account(): for "da-1" both give "enr-da-1". A test
// that changes a signed field afterwards has to call sign() again.
ActorLifecycleReceipt ServiceFixture::receipt(const std::string& account_id,
                                              const std::string& issued, const std::string& expires,
                                              const std::string& id) {
    ActorLifecycleReceipt r{std::string(lifecycle_receipt_contract),
                            id,
                            std::string(device_account_removal),
                            account_id,
                            "enr-" + account_id,
                            "runtime-1",
                            "actor-key",
                            issued,
                            expires,
                            ""};
    sign(r);
    return r;
}

// The text is "Ed25519:", the key id, a colon and the base64 signature. The id comes from the
// receipt but the key is signer_, so a receipt naming another id still carries this key's
// signature.
void ServiceFixture::sign(ActorLifecycleReceipt& r) {
    auto signature =
        crypto::ed25519_sign(*signer_, crypto::bytes_of(actor_lifecycle_receipt_payload(r)));
    r.actor_signature =
        "Ed25519:" + r.actor_trust_key_id + ":" + encoding::base64_encode(signature);
}

void ServiceFixture::sign(ActorAccountSyncAssertion& a) {
    auto signature =
        crypto::ed25519_sign(*signer_, crypto::bytes_of(actor_account_sync_payload(a)));
    a.actor_signature =
        "Ed25519:" + a.actor_trust_key_id + ":" + encoding::base64_encode(signature);
}

} // namespace corvanthel::account_service::testing
