/*
 * Exercises the record a pending account-space operation leaves for each app, and the list of
 * spent partition operations, against an in-memory keychain that can be told to misbehave. The
 * stores go through a wrapper whose reads and writes can be switched off or altered, while the
 * tests can reach the wrapped keychain directly to see what really landed. Ages are measured from
 * one fixed time, so results do not depend on the clock. Switches stay as set until changed back,
 * so the order of steps within a test matters.
 */
#include "commands/account_space/pending_operations.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/validators.hpp"

namespace corvanthel::app {
namespace {

using namespace std::chrono_literals;
using account_space::PendingAccountSpaceOperation;
using account_space::PendingKind;

// The memory keychain, with writes that can fail or be overwritten behind our back.
class ShakyKeychain : public platform::Keychain {
  public:
    platform::KeychainResult<crypto::SecureBuffer> get(std::string_view service,
                                                       std::string_view account) override {
        // The stores take this default failure as storage being unavailable, not as an absent
        // item, which they report as no record.
        if (!get_works) {
            return std::unexpected(platform::KeychainFailure{});
        }
        return inner->get(service, account);
    }
    platform::KeychainResult<void> set(std::string_view service, std::string_view account,
                                       crypto::Bytes value) override {
        if (!set_works) {
            return std::unexpected(platform::KeychainFailure{});
        }
        // The write reports success although other bytes land, so a store can notice only by
        // reading the item back. An empty string means no replacement.
        if (!replace_with.empty()) {
            return inner->set(service, account,
                              std::span(reinterpret_cast<const std::uint8_t*>(replace_with.data()),
                                        replace_with.size()));
        }
        return inner->set(service, account, value);
    }
    platform::KeychainResult<void> remove(std::string_view service,
                                          std::string_view account) override {
        // Removal follows neither switch, so an item that stays put after failed writes was left
        // there by the store's own choice.
        return inner->remove(service, account);
    }

    // Public so that tests can plant and inspect items without meeting the switches.
    std::shared_ptr<platform::Keychain> inner = platform::make_memory_keychain();
    bool get_works = true;
    bool set_works = true;
    std::string replace_with;
};

const auto now = rfc3339::parse("2026-12-15T03:00:00Z")->instant;

// A negative offset is a past time: -23h gives 2026-12-14T04:00:00Z. The record carries a digest
// of the principal, so a load has to digest its own principal to compare.
PendingAccountSpaceOperation record_at(std::chrono::seconds offset,
                                       std::string principal = "principal-1") {
    return {1, "aspartition_1", account_space::principal_digest(principal),
            rfc3339::format_utc(now + offset)};
}

TEST(PendingOperations, LoadsOnlyCurrentRecordsAndDropsTheRest) {
    struct Case {
        const char* what;
        PendingAccountSpaceOperation record;
        bool kept;
    };
    // The age limit is exclusive: 23 hours is kept and exactly 24 is dropped. A time slightly
    // ahead is tolerated, with the cut-off somewhere between four and six minutes.
    const Case cases[] = {
        {"just saved", record_at(0s), true},
        {"23 hours old", record_at(-23h), true},
        {"24 hours old", record_at(-24h), false},
        {"four minutes ahead", record_at(4min), true},
        {"six minutes ahead", record_at(6min), false},
        {"another principal's", record_at(0s, "principal-2"), false},
    };
    for (const auto kind : {PendingKind::SelfUnlink, PendingKind::Partition}) {
        for (const auto& c : cases) {
            // A fresh keychain for each case, because a record kept by the previous case would
            // make the next save refuse a different one.
            auto keychain = std::make_shared<ShakyKeychain>();
            const PendingOperationStore store(keychain, kind);
            // Saving accepts old, future and foreign records alike; time and principal are judged
            // on load.
            ASSERT_TRUE(store.save("app-1", c.record)) << c.what;
            const auto loaded = store.load("app-1", "principal-1", now);
            // Dropping a record is a successful load with an empty optional, not an error.
            ASSERT_TRUE(loaded) << c.what;
            EXPECT_EQ(loaded->has_value(), c.kept) << c.what;
            // A dropped record is gone from the keychain, not merely ignored.
            EXPECT_EQ(
                keychain->inner->get(desktop_application_id, store.account("app-1")).has_value(),
                c.kept)
                << c.what;
        }
    }
}

TEST(PendingOperations, SavesOnceAndProvesTheWrite) {
    auto keychain = std::make_shared<ShakyKeychain>();
    const PendingOperationStore store(keychain, PendingKind::Partition);
    // The full item name is pinned because a record saved under one name would not be found under
    // another.
    EXPECT_EQ(store.account("app-1"), "account-space-partition-pending-v1:app-1");
    ASSERT_TRUE(store.save("app-1", record_at(0s)));
    // Saving the identical record again succeeds, so a retry is harmless. A record differing by
    // one second counts as another operation and is refused while the first is pending.
    EXPECT_TRUE(store.save("app-1", record_at(0s)));
    EXPECT_EQ(store.save("app-1", record_at(1s)).error(),
              "A prior partition still needs verification.");
    // The refused save left the first record untouched.
    EXPECT_EQ(*store.load("app-1", "principal-1", now), record_at(0s));

    // The failing saves below use apps of their own; under app-1 the record already there would be
    // refused first as a prior partition.
    auto bad = record_at(0s);
    bad.operation_id = "a/b";
    EXPECT_EQ(store.save("app-2", bad).error(), "Partition recovery state is invalid.");

    keychain->set_works = false;
    EXPECT_EQ(store.save("app-3", record_at(0s)).error(),
              "Partition recovery state could not be persisted.");
    keychain->set_works = true;
    // The write claims success but stores an empty object, so this error can come only from
    // reading the item back.
    keychain->replace_with = "{}";
    EXPECT_EQ(store.save("app-4", record_at(0s)).error(),
              "Partition recovery state could not be verified.");

    // A failed read must surface as an error; answering with no record would let a caller believe
    // nothing is pending.
    keychain->get_works = false;
    EXPECT_EQ(store.load("app-1", "principal-1", now).error(),
              "Partition recovery storage is unavailable.");

    const PendingOperationStore separation(keychain, PendingKind::SelfUnlink);
    // Reads must work again and the replacement must be cleared before this save, since saving
    // also verifies what was written.
    keychain->get_works = true;
    keychain->replace_with.clear();
    ASSERT_TRUE(separation.save("app-1", record_at(0s)));
    EXPECT_EQ(separation.save("app-1", record_at(1s)).error(),
              "A prior account separation still needs verification.");
    separation.clear("app-1");
    EXPECT_EQ(*separation.load("app-1", "principal-1", now), std::nullopt);
    // The partition's record is a separate item.
    EXPECT_TRUE(store.load("app-1", "principal-1", now)->has_value());
}

// The spent operations keep the newest 64, in one item of their own; a record
// that cannot be read does not block the listing, and is set aside, not lost.
TEST(SpentPartitions, KeepsTheNewestAndSetsAsideAnUnreadableRecord) {
    auto keychain = std::make_shared<ShakyKeychain>();
    const SpentPartitionStore spent(keychain);
    // An item that was never written counts as an empty list.
    EXPECT_TRUE(spent.load()->empty());
    // With 70 additions and room for 64, numbers 0 to 5 fall out and 6 to 69 stay. Age follows the
    // order of adding, not string order, where "aspartition_10" sorts before "aspartition_5".
    for (int i = 0; i < 70; ++i) {
        ASSERT_TRUE(spent.add("aspartition_" + std::to_string(i)));
    }
    // A repeat must not take a second place: if it did, aspartition_6 would be pushed out and the
    // check below would fail.
    ASSERT_TRUE(spent.add("aspartition_69")) << "the same operation again";
    const auto kept = *spent.load();
    EXPECT_EQ(kept.size(), 64U);
    EXPECT_FALSE(kept.contains("aspartition_5"));
    EXPECT_TRUE(kept.contains("aspartition_6"));
    EXPECT_TRUE(kept.contains("aspartition_69"));
    EXPECT_EQ(spent.add("a/b").error(), "Partition recovery state is invalid.");
    // The pending record of the same kind is another item.
    EXPECT_EQ(
        *PendingOperationStore(keychain, PendingKind::Partition).load("app-1", "principal-1", now),
        std::nullopt);

    const auto put = [&](std::string_view account, const std::string& text) {
        // A failed assertion here leaves only the lambda, not the whole test.
        ASSERT_TRUE(keychain->inner->set(
            desktop_application_id, account,
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    };
    const auto stored = [&](std::string_view account) -> std::optional<std::string> {
        auto item = keychain->inner->get(desktop_application_id, account);
        return item ? std::optional<std::string>(std::string(item->view())) : std::nullopt;
    };
    const std::string slot = "account-space-partition-spent-v1";
    // In turn: the list is missing, the text is not JSON, an operation id is invalid, and an
    // unknown member sits beside a good list.
    for (const std::string unreadable :
         {"{}", "not json", R"({"operations":["a/b"]})", R"({"operations":[],"more":1})"}) {
        SCOPED_TRACE(unreadable);
        put(slot, unreadable);
        // Loading is what moves the unreadable text away, so it has to come before the checks on
        // both items.
        EXPECT_TRUE(spent.load()->empty());
        EXPECT_EQ(stored(slot), std::nullopt);
        // The name is derived from the contents, using the first 16 hex digits of their hash, so
        // different damaged texts land in different items instead of replacing one another.
        const std::string aside = spent_set_aside_account(unreadable);
        EXPECT_EQ(aside, "account-space-partition-spent-set-aside-v1:" +
                             sha256_hex(unreadable).substr(0, 16));
        EXPECT_EQ(stored(aside), unreadable);
    }
    // Once the slot is free, adding starts a new list and takes nothing from the texts set aside.
    ASSERT_TRUE(spent.add("aspartition_1"));
    EXPECT_EQ(*spent.load(), (std::set<std::string, std::less<>>{"aspartition_1"}));

    // Where it cannot be copied aside, it stays where it is: counted as none,
    // and not written over by the next operation noted.
    const std::string damaged = R"({"operations":["aspartition_1"],"more":2})";
    put(slot, damaged);
    keychain->set_works = false;
    EXPECT_TRUE(spent.load()->empty());
    EXPECT_EQ(spent.add("aspartition_2").error(),
              "Partition recovery state could not be persisted.");
    EXPECT_EQ(stored(slot), damaged);
    keychain->set_works = true;
    // The damaged text is still in the slot, so the first load after writes recover completes the
    // move.
    EXPECT_TRUE(spent.load()->empty());
    EXPECT_EQ(stored(spent_set_aside_account(damaged)), damaged);
    EXPECT_EQ(stored(slot), std::nullopt);

    keychain->get_works = false;
    EXPECT_EQ(spent.load().error(), "Partition recovery storage is unavailable.");
    // Adding reads the current list first, so a failed read is reported even though writes work at
    // this point.
    EXPECT_EQ(spent.add("aspartition_70").error(), "Partition recovery storage is unavailable.");
    keychain->get_works = true;
    keychain->set_works = false;
    EXPECT_EQ(spent.add("aspartition_70").error(),
              "Partition recovery state could not be persisted.");
}

} // namespace
} // namespace corvanthel::app
