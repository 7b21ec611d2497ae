// Every step of a device transfer (sealing it on the source, opening,
// previewing and importing it on the target, the source's confirmation of the
// target's receipt, and loading or saving the target's state and the source's
// ledger) must leave no piece of a transferred key, the confirmation secret or
// the one-use private key in freed heap memory, nor in a block still allocated
// once the call has returned.
#include "corvanthel/key_replication/source_ledger.hpp"
#include "corvanthel/key_replication/target_import.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "freed_memory_watch.hpp"
#include "key_replication_fixtures.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::key_replication {
namespace {

namespace pkv = portable_key_vault;
using std::chrono::minutes;
using std::chrono::seconds;
using test_support::FreedMemoryWatch;

const rfc3339::Instant scrub_begun = rfc3339::parse("2026-12-15T06:00:00Z")->instant;
const rfc3339::Instant scrub_now = scrub_begun + seconds(40);
// Base64 characters of an RSA-3072 PKCS#8 key up to the end of its public
// exponent (about 420 bytes), with room to spare.
constexpr std::size_t public_part_text = 600;

// A target with its invitation, a sealed transfer of two keys for it, and the
// source's ledger holding the transfer, all made before any watch.
// The keychains keep their items on disk: one holding them in the heap would
// be found holding what it was given.
struct TransferWorld {
    corvanthel::testing::TempDir home;
    std::shared_ptr<platform::Keychain> keychain = platform::make_file_keychain(home.path() / "t");
    TargetStateStore store{keychain};
    pkv::DesktopPortableKeyVault vault{keychain};
    SourceLedgerStore ledger{platform::make_file_keychain(home.path() / "s")};
    TargetRecipientState state;
    pkv::PortableKeyBundle bundle;
    SourceTransferSigner signer = SourceTransferSigner::generate().value();
    PortableSourceAuthorization authorization;
    std::string source_receipt_id;
    std::vector<carrier::CarrierFrame> frames;
    std::string transfer_code;
    std::vector<std::string> secrets;

    TransferWorld() {
        EXPECT_TRUE(create_receive_invitation(store, "lantrove-host:target-1", scrub_begun));
        state = store.load().value().value();
        pkv::DesktopPortableKeyVault source(platform::make_memory_keychain());
        const pkv::PortableKeyCreateRequest request{"Key", "main", "signin", "signin", "identity"};
        const std::vector<std::string> refs{source.generate_key(request)->key_ref,
                                            source.generate_key(request)->key_ref};
        bundle =
            source.build_export_bundle(refs, false, "lantrove-host:source-1", false, true).value();
        authorization =
            testing::issue_source_authorization({.invitation_id = state.invitation.invitation_id,
                                                 .source_app_instance_id = "source-1",
                                                 .key = signer.key(),
                                                 .issued_at = scrub_now,
                                                 .expires_at = scrub_now + minutes(5)});
        auto out = seal().value();
        source_receipt_id = out.source_receipt_id;
        frames = std::move(out.envelope_frames);
        transfer_code = out.transfer_code;
        for (const auto& key : bundle.keys) {
            secrets.push_back(key.private_key_wif);
        }
        secrets.push_back(*bundle.destination_confirmation_secret);
        // The key's text past its public part: its first bytes are the same
        // structure every RSA key's text starts with, and the modulus and
        // exponent that follow stand in the invitation too.
        secrets.push_back(state.private_key_pkcs8_base64.substr(public_part_text));
    }

    [[nodiscard]] TypedTransferCodes codes() const {
        return {.comparison_code = state.invitation.comparison_code,
                .transfer_code = transfer_code};
    }
    Result<DeviceImportPreview> preview() {
        return preview_target_import(store, vault, frames, codes(),
                                     testing::test_trusted_actor_keys(), scrub_now);
    }
    // The source's side: the bundle sealed for the invitation, recorded in the ledger.
    Result<SourceTransferOutput> seal() {
        return seal_source_transfer_with_recorder(
            bundle, state.invitation, signer, authorization, testing::test_trusted_actor_keys(),
            scrub_now, [this](SourceTransferRecord record, rfc3339::Instant now) {
                return ledger.record(std::move(record), now);
            });
    }
    // The import the user approved after the preview.
    Result<DeviceImportResult> import(const DeviceImportPreview& p) {
        const TargetImportRequest request{.envelope_frames = frames,
                                          .comparison_code = state.invitation.comparison_code,
                                          .transfer_code = transfer_code,
                                          .expected_replication_id = p.replication_id,
                                          .expected_envelope_sha256 = p.envelope_sha256,
                                          .expected_descriptor = p.comparison.descriptor,
                                          .expected_comparison_hash = p.comparison.comparison_hash,
                                          .acknowledgements =
                                              p.comparison.required_acknowledgements,
                                          .confirmation_text = p.comparison.confirmation_text};
        return commit_target_import(store, vault, request, testing::test_trusted_actor_keys(),
                                    scrub_now);
    }

    // Made before the watch by the flows that need them.
    std::optional<DeviceImportPreview> reviewed;
    std::optional<DeviceImportResult> imported;
    std::optional<SourceTransferLedger> loaded_ledger;
    void review() { reviewed = preview().value(); }
    void import_once() {
        review();
        imported = import(*reviewed).value();
    }
};

struct Flow {
    const char* name;
    std::function<void(TransferWorld&)> run;
    // Done before the watch begins.
    std::function<void(TransferWorld&)> prepare = [](TransferWorld&) {};
};

class TransferScrub : public ::testing::TestWithParam<Flow> {};

TEST_P(TransferScrub, LeavesNoPieceOfASecretFreedOrAllocated) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    TransferWorld world;
    ASSERT_EQ(world.secrets.size(), 4U);
    GetParam().prepare(world);
    FreedMemoryWatch watch;
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(watch.watch_key("transferred key " + std::to_string(i), world.secrets[i]));
    }
    ASSERT_TRUE(watch.watch_secret("the confirmation secret", world.secrets[2]));
    ASSERT_TRUE(watch.watch_secret("the one-use private key", world.secrets[3]));

    GetParam().run(world);

    const auto live = watch.live_findings();
    const auto freed = watch.stop();
    EXPECT_TRUE(live.empty()) << test_support::describe(live);
    EXPECT_TRUE(freed.empty()) << test_support::describe(freed);
}

INSTANTIATE_TEST_SUITE_P(
    Flows, TransferScrub,
    ::testing::Values(Flow{"open",
                           [](TransferWorld& w) {
                               auto opened = open_target_bundle(w.frames, w.codes(),
                                                                testing::test_trusted_actor_keys(),
                                                                scrub_now, w.state);
                               ASSERT_TRUE(opened) << opened.error();
                               pkv::wipe(opened->bundle);
                           }},
                      Flow{"preview",
                           [](TransferWorld& w) {
                               auto previewed = w.preview();
                               EXPECT_TRUE(previewed) << previewed.error();
                           }},
                      Flow{"target_state_load",
                           [](TransferWorld& w) {
                               auto loaded = w.store.load();
                               ASSERT_TRUE(loaded) << loaded.error();
                               EXPECT_TRUE(loaded->has_value());
                           }},
                      Flow{"target_state_save",
                           [](TransferWorld& w) { EXPECT_TRUE(w.store.save(w.state)); }},
                      Flow{"source_ledger_load",
                           [](TransferWorld& w) {
                               auto loaded = w.ledger.load();
                               ASSERT_TRUE(loaded) << loaded.error();
                               EXPECT_EQ(loaded->records.size(), 1U);
                           }},
                      Flow{"source_ledger_save",
                           [](TransferWorld& w) { EXPECT_TRUE(w.ledger.save(*w.loaded_ledger)); },
                           [](TransferWorld& w) { w.loaded_ledger = w.ledger.load().value(); }},
                      Flow{"source_seal",
                           [](TransferWorld& w) {
                               auto sealed = w.seal();
                               EXPECT_TRUE(sealed) << sealed.error();
                           }},
                      Flow{"import",
                           [](TransferWorld& w) {
                               auto imported = w.import(*w.reviewed);
                               ASSERT_TRUE(imported) << imported.error();
                               EXPECT_FALSE(imported->receipt_json.empty());
                           },
                           [](TransferWorld& w) { w.review(); }},
                      Flow{"import_repeated",
                           [](TransferWorld& w) {
                               auto again = w.import(*w.reviewed);
                               ASSERT_TRUE(again) << again.error();
                               EXPECT_EQ(again->receipt_json, w.imported->receipt_json);
                           },
                           [](TransferWorld& w) { w.import_once(); }},
                      Flow{"source_confirm",
                           [](TransferWorld& w) {
                               auto confirmed = w.ledger.confirm(
                                   w.source_receipt_id, w.imported->receipt_json.view(),
                                   source_confirmation_phrase, scrub_now);
                               EXPECT_TRUE(confirmed) << confirmed.error();
                           },
                           [](TransferWorld& w) { w.import_once(); }}),
    [](const ::testing::TestParamInfo<Flow>& info) { return std::string(info.param.name); });

} // namespace
} // namespace corvanthel::key_replication
