// The witness of the host key's keychain item: it vouches only for an item
// seen alike on both sides of a successful read and settled before it, and
// stands only while the item is untouched.
#include "corvanthel/signing_host/protected_key_witness.hpp"

#include "corvanthel/helper_wire/helper_wire.hpp"
#include "corvanthel/platform/secure_key_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "scratch_environment.hpp"

namespace corvanthel::signing_host {
namespace {

using namespace std::chrono_literals;

// The fixture's tag and each witness are derived from this one scope, so they refer to the same
// keychain item.
const std::string scope(64, 'a');
const std::string label(platform::secure_key_label);

class KeyWitness : public ::testing::Test {
  public:
    // Creates the item under test and a second key for write() to copy from. EXPECT is used
    // because ASSERT returns from the function, which a constructor does not allow.
    KeyWitness() {
        const platform::SecureKeyStore store(keychain_, home_.path() / "locks");
        EXPECT_TRUE(store.create(tag_));
        EXPECT_TRUE(store.create("another"));
        // Lets the new items grow older than the 50 ms settle time the cases use.
        std::this_thread::sleep_for(60ms);
    }

    // Copies the value stored under another tag over the item. Passing tag_ itself writes the same
    // bytes again, a write that changes no content. It needs the source item to exist.
    void write(const std::string& from) {
        auto value = keychain_->get(label, from);
        ASSERT_TRUE(value);
        ASSERT_TRUE(keychain_->set(label, tag_, value->span()));
    }

    // Declared first because the keychain's path below is made from it.
    testing::TempDir home_;
    std::shared_ptr<platform::Keychain> keychain_ =
        platform::make_file_keychain(home_.path() / "keychain");
    std::string tag_ =
        host_presence::protected_key_tag(host_presence::purpose_lantrove_host, scope);
};

TEST_F(KeyWitness, VouchesOnlyForASettledItemSeenAlikeAroundASuccessfulRead) {
    struct Case {
        std::string name;
        std::function<bool(KeyWitness&)> read;
        std::chrono::nanoseconds settle;
        bool vouched;
    };
    // The order matters, as this loop never waits. The rewrite leaves the item too fresh for a 50
    // ms settle time, so a case expected to succeed cannot follow it without a pause. The 1h case
    // needs none: an item made moments ago is always younger than that.
    const std::vector<Case> cases{
        {"read succeeds, item settled", [](KeyWitness&) { return true; }, 50ms, true},
        {"read fails", [](KeyWitness&) { return false; }, 50ms, false},
        {"item rewritten during the read",
         [](KeyWitness& t) {
             t.write(t.tag_);
             return true;
         },
         50ms, false},
        {"item changed within the settle time", [](KeyWitness&) { return true; }, 1h, false},
    };
    for (const auto& c : cases) {
        ProtectedKeyWitness witness(keychain_, scope);
        witness.vouch_across([&] { return c.read(*this); }, c.settle);
        EXPECT_EQ(witness.unchanged(), c.vouched) << c.name;
    }
}

TEST_F(KeyWitness, AnyWriteOrRemovalOfTheItemEndsIt) {
    struct Case {
        std::string name;
        std::function<void(KeyWitness&)> change;
        bool unchanged;
    };
    // Removal has to stay last, because write(tag_) at the top of the loop reads the item before
    // setting it and would find nothing.
    const std::vector<Case> cases{
        {"untouched", [](KeyWitness&) {}, true},
        {"read", [](KeyWitness& t) { ASSERT_TRUE(t.keychain_->get(label, t.tag_)); }, true},
        {"same bytes written again", [](KeyWitness& t) { t.write(t.tag_); }, false},
        {"another key written", [](KeyWitness& t) { t.write("another"); }, false},
        {"removed", [](KeyWitness& t) { ASSERT_TRUE(t.keychain_->remove(label, t.tag_)); }, false},
    };
    for (const auto& c : cases) {
        write(tag_);
        std::this_thread::sleep_for(60ms);
        ProtectedKeyWitness witness(keychain_, scope);
        // Uses the default settle time, which the 60 ms wait above has to outlast.
        witness.vouch_across([] { return true; });
        // Shows the witness standing before the change, so that a false afterwards is due to the
        // change itself.
        ASSERT_TRUE(witness.unchanged()) << c.name;
        c.change(*this);
        EXPECT_EQ(witness.unchanged(), c.unchanged) << c.name;
    }
}

// A read that began after the item's last settled change vouches for it; one
// during which the item was written, or right after such a write, does not.
TEST_F(KeyWitness, VouchesSinceAReadBeganOnlyForAnItemSettledBeforeIt) {
    struct Case {
        std::string name;
        std::function<void(KeyWitness&)> during;
        std::chrono::nanoseconds settle;
        bool vouched;
    };
    const std::vector<Case> cases{
        {"untouched", [](KeyWitness&) {}, 50ms, true},
        {"rewritten during the read", [](KeyWitness& t) { t.write(t.tag_); }, 50ms, false},
        {"changed within the settle time", [](KeyWitness&) {}, 1h, false},
        // Last: the item is gone for good.
        {"removed during the read",
         [](KeyWitness& t) { ASSERT_TRUE(t.keychain_->remove(label, t.tag_)); }, 50ms, false},
    };
    for (const auto& c : cases) {
        write(tag_);
        // Puts the write 60 ms before the start time taken below: old enough for a settle time of
        // 50 ms, too recent for one of 1h.
        std::this_thread::sleep_for(60ms);
        ProtectedKeyWitness witness(keychain_, scope);
        // Taken after the wait and before the change, so a write made by the case falls after the
        // start. Unlike vouch_across, vouch_since does not run the read but is only told when it
        // began.
        const auto started = std::chrono::system_clock::now();
        c.during(*this);
        witness.vouch_since(started, c.settle);
        EXPECT_EQ(witness.unchanged(), c.vouched) << c.name;
    }
}

TEST(KeyWitnessStores, AStoreThatCannotTellAnIdentityVouchesForNothing) {
    const testing::TempDir locks;
    // Covers a keychain held in memory and no keychain at all; the null one has no store in which
    // to create a key.
    for (auto keychain :
         {platform::make_memory_keychain(), std::shared_ptr<platform::Keychain>()}) {
        if (keychain) {
            const platform::SecureKeyStore store(keychain, locks.path());
            ASSERT_TRUE(store.create(
                host_presence::protected_key_tag(host_presence::purpose_lantrove_host, scope)));
        }
        ProtectedKeyWitness witness(keychain, scope);
        bool read = false;
        // The lambda sets the flag and returns true, and the settle time is zero, so neither a
        // failed read nor a fresh item can explain the refusal. The flag shows that the read still
        // runs when nothing can be vouched for.
        witness.vouch_across([&] { return read = true; }, 0ns);
        EXPECT_TRUE(read);
        EXPECT_FALSE(witness.unchanged());
    }
}

} // namespace
} // namespace corvanthel::signing_host
