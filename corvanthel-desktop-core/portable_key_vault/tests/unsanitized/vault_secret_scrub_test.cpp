// A recovery phrase import and a passphrase backup's export, opening and import
// must not leave the phrase, the passphrase or a private key in freed heap
// memory. Results the caller owns are kept until the watch has ended.
#include "corvanthel/portable_key_vault/encrypted_key_backup.hpp"
#include "corvanthel/portable_key_vault/portable_key_vault.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "freed_memory_watch.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::portable_key_vault {
namespace {

using test_support::FreedMemoryWatch;

constexpr std::string_view scrub_phrase = "legal winner thank year wave sausage worth useful legal "
                                          "winner thank yellow";
constexpr std::string_view scrub_passphrase = "scrub-passphrase correct horse battery";
const PortableKeyCreateRequest scrub_request{"Scrubbed", "main", "signin", "signin", "identity"};

// The clock is fixed while the random source stays real. Sealing and opening share the reduced
// iteration count, so they derive the same key: 600000 iterations, for instance, would run as 6.
DesktopPortableKeyVault scrub_vault_on(std::shared_ptr<platform::Keychain> keychain) {
    return DesktopPortableKeyVault(
        std::move(keychain),
        {.random = [](std::span<std::uint8_t> out) { return crypto::fill_random(out).has_value(); },
         .now = [] { return std::chrono::sys_seconds(std::chrono::seconds(1769850900)); },
         .derive_backup_key =
             [](std::string_view text, crypto::Bytes salt, std::uint32_t iterations) {
                 return derive_pbkdf2_backup_key(text, salt, iterations / 100000);
             }});
}

// The key the phrase gives, as the vault keeps it, from a vault of its own.
std::string scrub_phrase_key_wif() {
    // The phrase alone determines the key, so this separate vault yields the same WIF that the
    // watched import will produce. The test needs that text beforehand, to tell the watch what to
    // look for.
    auto scratch = scrub_vault_on(platform::make_memory_keychain());
    EXPECT_TRUE(
        scratch.import_recovery_phrase(scrub_request, scrub_phrase, {"thank", "useful", "yellow"}));
    // The vault started empty, so the imported key is its first record.
    return scratch.read_state()->records.at(0).key.private_key_wif;
}

TEST(PortableVaultScrub, PhraseImportAndBackupLeaveNoSecretInFreedMemory) {
    // The watch needs the ordinary allocator. Skipping shows that nothing was checked, where a
    // pass would not.
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    const std::string wif = scrub_phrase_key_wif();
    testing::TempDir home;
    const auto source = scrub_vault_on(platform::make_file_keychain(home.path() / "source"));
    const auto target = scrub_vault_on(platform::make_file_keychain(home.path() / "target"));

    // These are declared before the watch and so are destroyed after it. Holding each result here
    // keeps secrets that were rightly returned, such as the opened bundle, from being freed while
    // the watch runs.
    std::optional<VaultResult<PortableKeyDescriptor>> added;
    std::optional<VaultResult<EncryptedBackupExport>> exported;
    std::optional<VaultResult<PortableKeyBundle>> opened;
    std::optional<VaultResult<KeyImportComparison>> compared;
    std::optional<VaultResult<KeyImportReceipt>> imported;
    FreedMemoryWatch watch;
    // Each registration is asserted, because a secret that failed to register would never be found
    // and the test would pass without testing it.
    ASSERT_TRUE(watch.watch("the recovery phrase", scrub_phrase));
    ASSERT_TRUE(watch.watch("the backup passphrase", scrub_passphrase));
    ASSERT_TRUE(watch.watch_key("the private key", wif));

    added =
        source.import_recovery_phrase(scrub_request, scrub_phrase, {"thank", "useful", "yellow"});
    ASSERT_TRUE(*added) << added->error();
    // From here each step feeds on the one before: the import's key reference selects what to
    // export, and the envelope goes to the second vault.
    exported = source.export_encrypted_backup({(*added)->key_ref}, true, "lantrove-host:a", false,
                                              scrub_passphrase);
    ASSERT_TRUE(*exported) << exported->error();
    opened = target.open_encrypted_backup((*exported)->envelope_json, scrub_passphrase);
    ASSERT_TRUE(*opened) << opened->error();
    compared = target.compare_encrypted_backup_json((*exported)->envelope_json, scrub_passphrase);
    ASSERT_TRUE(*compared) << compared->error();
    // The import takes the descriptor, hash, acknowledgements and confirmation text from the
    // comparison, so the comparison must come first and use the same envelope.
    imported = target.import_encrypted_backup_merge_only(
        (*exported)->envelope_json, scrub_passphrase, (*compared)->descriptor,
        (*compared)->comparison_hash, (*compared)->required_acknowledgements,
        (*compared)->confirmation_text);
    ASSERT_TRUE(*imported) << imported->error();

    // The watch ends before any held result is wiped or destroyed, so findings concern only what
    // the calls themselves freed.
    const auto findings = watch.stop();
    EXPECT_TRUE(findings.empty()) << test_support::describe(findings);
    if (*opened) {
        // The bundle holds opened key material that belongs to the caller, so it is wiped here
        // before its memory is released.
        wipe(**opened);
    }
}

} // namespace
} // namespace corvanthel::portable_key_vault
