// Reading and saving the vault, importing and signing with a key, and sealing,
// opening and comparing a passphrase backup, must leave no piece of a key (as
// its WIF text or its raw bytes in either order), the phrase or the passphrase
// in freed heap memory, nor in a block still allocated once the call has
// returned. Both vaults hold keys, so the comparison reads secrets on both sides.
#include "corvanthel/portable_key_vault/encrypted_key_backup.hpp"
#include "corvanthel/portable_key_vault/portable_key_vault.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "freed_memory_watch.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::portable_key_vault {
namespace {

using test_support::FreedMemoryWatch;

constexpr std::string_view window_phrase =
    "legal winner thank year wave sausage worth useful legal "
    "winner thank yellow";
constexpr std::string_view window_passphrase = "window-passphrase correct horse battery";
const PortableKeyCreateRequest window_request{"Scrubbed", "main", "signin", "signin", "identity"};

// Real randomness, a fixed clock and a hundred-thousandth of the requested iterations, so each
// flow can build its own vaults and backup quickly.
DesktopPortableKeyVault window_vault_on(std::shared_ptr<platform::Keychain> keychain) {
    return DesktopPortableKeyVault(
        std::move(keychain),
        {.random = [](std::span<std::uint8_t> out) { return crypto::fill_random(out).has_value(); },
         .now = [] { return std::chrono::sys_seconds(std::chrono::seconds(1769850900)); },
         .derive_backup_key =
             [](std::string_view text, crypto::Bytes salt, std::uint32_t iterations) {
                 return derive_pbkdf2_backup_key(text, salt, iterations / 100000);
             }});
}

// Two vaults with keys, and a backup of the source's keys, made before any watch.
struct BackupWorld {
    // Declared first so that it is destroyed last, after the two vaults whose keychain files lie
    // inside it.
    testing::TempDir home;
    DesktopPortableKeyVault source =
        window_vault_on(platform::make_file_keychain(home.path() / "s"));
    DesktopPortableKeyVault target =
        window_vault_on(platform::make_file_keychain(home.path() / "t"));
    std::string source_ref;
    std::string envelope;
    // Every key's WIF, from both vaults, and the kept seed.
    std::vector<std::string> keys;
    // Gathered from whichever vault keeps a seed. The test expects exactly one between the two.
    std::vector<std::string> seeds;

    // Googletest's fatal assertions cannot be used in a constructor, so failures here are recorded
    // with EXPECT and the test body asserts the resulting counts before it goes on.
    BackupWorld() {
        auto added = source.import_recovery_phrase(window_request, window_phrase,
                                                   {"thank", "useful", "yellow"});
        EXPECT_TRUE(added) << added.error();
        source_ref = added->key_ref;
        // Generated rather than imported from the phrase, so the target holds a key of its own
        // beside which the backup is compared.
        EXPECT_TRUE(target.generate_key(window_request));
        auto exported = source.export_encrypted_backup({source_ref}, true, "lantrove-host:a", false,
                                                       window_passphrase);
        EXPECT_TRUE(exported) << exported.error();
        envelope = exported->envelope_json;
        // The source comes first, so keys[0] is the source's key and keys[1] the target's. The WIF
        // import flow relies on this order when it gives keys[0] to the target.
        for (const auto* vault : {&source, &target}) {
            auto state = vault->read_state();
            EXPECT_TRUE(state);
            for (const auto& record : state->records) {
                keys.push_back(record.key.private_key_wif);
            }
            if (state->seed) {
                seeds.push_back(state->seed->value);
            }
            // The read state carries every private key, so it is wiped once the needed texts have
            // been copied out.
            wipe(*state);
        }
    }
};

// One named operation to run under the watch. The name becomes part of the test's name, so it may
// hold only letters, digits and underscores.
struct Flow {
    const char* name;
    std::function<void(BackupWorld&)> run;
};

class VaultWindowScrub : public ::testing::TestWithParam<Flow> {};

// Every flow gets a newly built world, so a key renamed or imported by one cannot affect another.
// Setup happens before the watch starts, and the flow is the only vault work done while it runs.
TEST_P(VaultWindowScrub, LeavesNoPieceOfASecretFreedOrAllocated) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    BackupWorld world;
    // Guards the indexing below and proves that setup gave each vault one key. With fewer, the
    // flow would run with a secret unwatched.
    ASSERT_EQ(world.keys.size(), 2U);
    ASSERT_EQ(world.seeds.size(), 1U);
    FreedMemoryWatch watch;
    ASSERT_TRUE(watch.watch_secret("the recovery phrase", window_phrase));
    ASSERT_TRUE(watch.watch_secret("the backup passphrase", window_passphrase));
    ASSERT_TRUE(watch.watch_secret("the kept seed", world.seeds[0]));
    for (std::size_t i = 0; i < world.keys.size(); ++i) {
        ASSERT_TRUE(watch.watch_key("vault key " + std::to_string(i), world.keys[i]));
    }

    // A fatal assertion inside a flow returns only from its lambda, so the searches below still
    // run after a failed flow.
    GetParam().run(world);

    // Live blocks are searched while the watch is still running, then stopping it yields the freed
    // ones. By now the flow's locals are gone, so a secret in a live block was left behind by the
    // call.
    const auto live = watch.live_findings();
    const auto freed = watch.stop();
    EXPECT_TRUE(live.empty()) << test_support::describe(live);
    EXPECT_TRUE(freed.empty()) << test_support::describe(freed);
    // Empty findings mean something only if blocks were searched, so a watch that saw nothing
    // fails here.
    EXPECT_GT(watch.blocks_searched(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Flows, VaultWindowScrub,
    ::testing::Values(
        Flow{"vault_read",
             [](BackupWorld& w) {
                 auto state = w.source.read_state();
                 ASSERT_TRUE(state) << state.error();
                 // The state belongs to the caller and goes out of scope next. Its keys are wiped
                 // first so that the flow tests the vault's own buffers.
                 wipe(*state);
             }},
        Flow{"vault_save",
             [](BackupWorld& w) {
                 auto state = w.source.read_state();
                 ASSERT_TRUE(state) << state.error();
                 // Writes back exactly what was read, so saving is exercised without changing the
                 // keys being watched.
                 EXPECT_TRUE(w.source.write_state(*state));
                 wipe(*state);
             }},
        Flow{"key_update",
             [](BackupWorld& w) {
                 // No secret is passed in or handed back, so any piece found comes from the
                 // vault's own handling of its records.
                 EXPECT_TRUE(w.source.update_key(w.source_ref, "Renamed", "active"));
             }},
        Flow{"key_sign",
             [](BackupWorld& w) {
                 // Signing takes the digest as base64 text, here the 44 characters that encode 32
                 // bytes.
                 const std::string digest = encoding::base64_encode(crypto::sha256("scrub"));
                 EXPECT_TRUE(w.source.sign_digest(w.source_ref, digest, false));
             }},
        Flow{"wif_import",
             [](BackupWorld& w) { EXPECT_TRUE(w.target.import_wif(window_request, w.keys[0])); }},
        Flow{"backup_seal",
             [](BackupWorld& w) {
                 // The result is not wiped, so its own memory is searched too once it is freed:
                 // the envelope must hold no secret in plain form.
                 auto exported = w.source.export_encrypted_backup(
                     {w.source_ref}, true, "lantrove-host:a", false, window_passphrase);
                 EXPECT_TRUE(exported) << exported.error();
             }},
        Flow{"backup_open",
             [](BackupWorld& w) {
                 auto opened = w.target.open_encrypted_backup(w.envelope, window_passphrase);
                 ASSERT_TRUE(opened) << opened.error();
                 // Unlike the sealed envelope, the opened bundle holds plain keys and must be
                 // wiped before it is freed.
                 wipe(*opened);
             }},
        Flow{"backup_compare",
             [](BackupWorld& w) {
                 // The comparison is left unwiped on purpose of the check: neither its descriptor
                 // nor its confirmation text may carry a piece of a secret.
                 auto compared =
                     w.target.compare_encrypted_backup_json(w.envelope, window_passphrase);
                 EXPECT_TRUE(compared) << compared.error();
             }},
        Flow{"backup_import",
             [](BackupWorld& w) {
                 auto compared =
                     w.target.compare_encrypted_backup_json(w.envelope, window_passphrase);
                 ASSERT_TRUE(compared) << compared.error();
                 // The import must be given what the comparison of this same envelope returned, so
                 // this flow covers two openings of the backup and the merge into a vault that
                 // already has a key.
                 auto imported = w.target.import_encrypted_backup_merge_only(
                     w.envelope, window_passphrase, compared->descriptor, compared->comparison_hash,
                     compared->required_acknowledgements, compared->confirmation_text);
                 EXPECT_TRUE(imported) << imported.error();
             }}),
    [](const ::testing::TestParamInfo<Flow>& info) { return std::string(info.param.name); });

} // namespace
} // namespace corvanthel::portable_key_vault
