// A command's reads of the protected host key on a linked home with the real
// helper: the activation over a ready host reads the key through the helper
// once, and the command's later read of it (the fresh-identity custody check)
// starts nothing while the key's keychain item stands.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "commands/shared/host_commands.hpp"
#include "corvanthel/helper_wire/helper_wire.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/platform/secure_key_store.hpp"
#include "replica_homes_fixture.hpp"

namespace corvanthel::app::testing {
namespace {

TEST_F(ReplicaHomes, ActivationAndALaterReadOfTheKeyStartTheHelperOnce) {
    source_.link();
    source_.enter();
    // Past the clock tick of the key's write, so the first read can vouch for its item.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    auto keychain =
        platform::make_file_keychain(source_.home.path() / "Library" / "Keychains" / "corvanthel");
    int reads = 0;
    const HostCommandSources host{
        .session = source_.sources,
        .signer = source_.install.sources(),
        .trusted_actor_keys = [this]() -> SessionResult<TrustedActorKeys> {
            return source_set_.intents().trusted_keys();
        },
        .read_signer =
            [&](const DesktopLinkedSession& session) {
                ++reads;
                return signing_host::protected_signer(source_.install.sources(), session, false);
            },
        .keychain = [keychain] { return keychain; },
    };
    const auto prompts = source_.install.prompts().size();
    const auto ceremony = signing_host::Ceremony::capture(ceremony_sources(source_.sources));
    ASSERT_TRUE(ceremony) << ceremony.error();
    const auto command = command_signer_reads(host);
    const auto activated = activate_captured_ceremony(host, *ceremony, false, *command);
    ASSERT_TRUE(activated) << activated.error();
    EXPECT_EQ(reads, 1);
    const auto later = command->read(*source_.session);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(reads, 1);
    // A ready host signs nothing.
    EXPECT_EQ(source_.install.prompts().size(), prompts);

    // Another key written into the item is read through the helper and answered.
    DesktopLinkedSession elsewhere = *source_.session;
    elsewhere.app_instance_id = "desktop-instance-elsewhere";
    const auto other = signing_host::protected_signer(source_.install.sources(), elsewhere, true);
    ASSERT_TRUE(other) << other.error();
    const std::string label(platform::secure_key_label);
    const auto tag_of = [](const ProtectedFirstNativeLantroveHostSigner& signer) {
        return host_presence::protected_key_tag(host_presence::purpose_lantrove_host,
                                                signer.key_scope());
    };
    const auto other_value = keychain->get(label, tag_of(*other));
    ASSERT_TRUE(other_value);
    ASSERT_TRUE(keychain->set(label, tag_of(*later), other_value->span()));
    const auto moved = command->read(*source_.session);
    EXPECT_EQ(reads, 2);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->public_key(), other->public_key());
    EXPECT_NE(moved->public_key(), later->public_key());
}

} // namespace
} // namespace corvanthel::app::testing
