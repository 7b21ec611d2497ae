// Loading the contact controller from the keychain, and the retained records of
// a rehome that carry the successor controller, must leave no piece of a
// controller seed (its bytes, hex or base64 text) in freed heap memory, nor in
// a block still allocated once the load has returned.
#include "corvanthel/contact_points/contact_controller.hpp"
#include "corvanthel/contact_points/contact_retained.hpp"

#include "contact_fixture.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "freed_memory_watch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace corvanthel::contact_points {
namespace {

using test::ContactScene;
using test_support::FreedMemoryWatch;

// Unlike the scene's first seed, so the stored successor is told apart.
constexpr std::string_view successor_seed_base64 = "TM0Imyj/ltqdtsNG7BFOD1uKMZ81q6Yk2oz27U+4pvs=";

// A keychain holding the three entries the flows read: the current controller, a prepared rehome
// and a pending rehome. The scene must stay declared before the scope, whose initializer reads the
// scene's principal.
struct ContactWorld {
    ContactScene scene;
    RetainedScope scope{"https://hub.example:8443", scene.principal, "instance-1"};

    ContactWorld() {
        scene.store(scene.record(scene.public_scope));
        PreparedMutation prepared;
        prepared.contract = std::string(prepared_contract);
        prepared.operation_id = "cprep_" + std::string(32, 'a');
        prepared.account_digest = digest(account_domain, "account-1");
        prepared.principal_digest = principal_digest(scene.principal);
        prepared.actor_origin = scope.actor_origin;
        prepared.app_instance_id = scope.app_instance_id;
        prepared.operation = "rehome";
        prepared.subject_id = scene.subject;
        prepared.scope = scene.public_scope;
        prepared.request = json::Value{{"operation", "rehome"}};
        // The stored controller has the default epoch 1, so the successor takes epoch 2 for the
        // same scope.
        prepared.replacement_controller =
            scene.record(scene.public_scope, 2, successor_seed_base64);
        // GoogleTest's fatal assertions cannot be used in a constructor, hence the non-fatal form
        // for both stores.
        EXPECT_TRUE(store_prepared(*scene.keychain, scope, prepared));

        PendingMutation pending;
        pending.contract = std::string(pending_contract);
        pending.operation_id = "psi_intent1";
        // Reusing the digests of the prepared record keeps both retained records on the same
        // account and principal.
        pending.account_digest = prepared.account_digest;
        pending.principal_digest = prepared.principal_digest;
        pending.actor_origin = scope.actor_origin;
        pending.app_instance_id = scope.app_instance_id;
        pending.request = json::Value{{"operation", "rehome"}};
        pending.intent.contract = "corvanthel.lantrove.signing-intent.v1";
        // The intent carries the same identifier as the operation that retains it.
        pending.intent.intent_id = pending.operation_id;
        pending.intent.expires_at = "2026-01-01T00:00:00Z";
        pending.intent.contact_point_mutation.operation = "rehome";
        pending.intent.contact_point_mutation.scope = scene.public_scope;
        pending.review = json::Value{{"risk", "high"}};
        pending.review_digest = digest(review_domain, "{}");
        pending.replacement_controller = scene.record(scene.public_scope, 2, successor_seed_base64);
        EXPECT_TRUE(store_pending(*scene.keychain, scope, pending));
    }
};

// One load to run under the watch. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores.
struct Flow {
    const char* name;
    std::function<void(ContactWorld&)> run;
};

class ContactScrub : public ::testing::TestWithParam<Flow> {};

TEST_P(ContactScrub, LeavesNoPieceOfASeedFreedOrAllocated) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    // The entries are stored and the seeds decoded before the watch exists, so only the flow runs
    // between registering the seeds and collecting findings.
    ContactWorld world;
    // The watch is given the raw seed bytes, not the base64 text. Both buffers are declared before
    // the watch and so are destroyed after it.
    const auto first = encoding::base64_decode(test::rfc8032_seed_base64).value();
    const auto successor = encoding::base64_decode(successor_seed_base64).value();
    FreedMemoryWatch watch;
    // The length is passed explicitly because raw seed bytes may contain a zero, which would cut a
    // C string short.
    ASSERT_TRUE(watch.watch_secret(
        "the controller seed",
        std::string_view(reinterpret_cast<const char*>(first.data()), first.size())));
    ASSERT_TRUE(watch.watch_secret(
        "the successor seed",
        std::string_view(reinterpret_cast<const char*>(successor.data()), successor.size())));

    // What the flow loads is local to its lambda and is destroyed before this call returns, so a
    // piece found afterwards was left behind by the load or its clean-up. A fatal assertion inside
    // ends only the lambda, and the findings below are still checked.
    GetParam().run(world);

    // Live blocks are examined while the watch is still running; stopping it then yields the
    // findings in freed memory. Both are collected before the seed buffers of this test are
    // released.
    const auto live = watch.live_findings();
    const auto freed = watch.stop();
    EXPECT_TRUE(live.empty()) << test_support::describe(live);
    EXPECT_TRUE(freed.empty()) << test_support::describe(freed);
}

INSTANTIATE_TEST_SUITE_P(
    Flows, ContactScrub,
    ::testing::Values(Flow{"controller_load",
                           [](ContactWorld& w) {
                               auto loaded = load_controller(*w.scene.keychain, w.scene.principal,
                                                             w.scene.subject, w.scene.public_scope);
                               ASSERT_TRUE(loaded) << loaded.error();
                               // Deriving the public half makes the run use the seed as well as
                               // load it, so copies made during the derivation are covered too.
                               EXPECT_TRUE(controller_public(loaded->seed_base64.view()));
                           }},
                      Flow{"prepared_load",
                           [](ContactWorld& w) {
                               auto loaded = load_prepared(*w.scene.keychain, w.scope);
                               ASSERT_TRUE(loaded) << loaded.error();
                               // The outer result reports a failed load, the inner one whether a
                               // record was there. Without this check a load that found nothing
                               // would pass with no seed ever read.
                               EXPECT_TRUE(loaded->has_value());
                           }},
                      Flow{"pending_load",
                           [](ContactWorld& w) {
                               // The pending record holds the same successor seed as the prepared
                               // one but comes back through its own loader, so it needs its own
                               // run.
                               auto loaded = load_pending(*w.scene.keychain, w.scope);
                               ASSERT_TRUE(loaded) << loaded.error();
                               EXPECT_TRUE(loaded->has_value());
                           }}),
    [](const ::testing::TestParamInfo<Flow>& info) { return std::string(info.param.name); });

} // namespace
} // namespace corvanthel::contact_points
