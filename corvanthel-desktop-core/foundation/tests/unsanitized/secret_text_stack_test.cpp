// Writing or reading a document that holds a key must leave no piece of it in
// the dead frames of the calling thread's stack either, where it stays until
// later calls happen to overwrite it.
#include "corvanthel/foundation/json.hpp"

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "corvanthel/foundation/crypto.hpp"
#include "freed_memory_watch.hpp"

namespace corvanthel {
namespace {

using test_support::FreedMemoryWatch;

constexpr std::string_view stack_wif = "L1aW4aubDFB7yfras2S1mN3bqg9nwySY8nkoLmJebSLD5BWv3ENZ";

// At 52 characters the key is too long for a std::string's inline buffer, so each call puts a
// fresh copy on the heap, which the caller has to wipe.
json::Value key_document() {
    return json::Value{{"label", "main"}, {"privateKeyWif", std::string(stack_wif)}};
}

// Each flow keeps its buffers and documents local to `run`, so its frames are dead by the time the
// stack is searched.
struct StackFlow {
    const char* name;
    std::function<void()> run;
};

TEST(SecretTextStack, WritingAndReadingAKeyLeaveNoCopyOnTheStack) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    const std::string text =
        R"({"label":"main","privateKeyWif":")" + std::string(stack_wif) + "\"}";
    const StackFlow flows[] = {
        {"compact secret writer",
         [] {
             json::Value document = key_document();
             auto written = json::write_compact_secret(document);
             EXPECT_TRUE(written);
             // The document still holds its own copy of the key after the write, so it is wiped
             // before its destructor gives the storage back.
             json::wipe(document);
         }},
        {"secret reader",
         [&text] {
             auto parsed = json::parse_secret(text);
             EXPECT_TRUE(parsed);
         }},
        {"text writer into a wiping buffer",
         [] {
             // Declared before the writer, whose callback appends to it by reference, so it
             // outlives the writer.
             crypto::SecureBuffer out;
             json::TextWriter writer([&out](std::string_view chunk) { out.append(chunk); });
             writer.begin_object();
             writer.key("privateKeyWif");
             writer.string(stack_wif);
             writer.end_object();
             EXPECT_TRUE(writer.finish());
         }},
    };
    for (const StackFlow& flow : flows) {
        // A new watch for each flow ties a finding to the flow named in the failure message.
        FreedMemoryWatch watch;
        ASSERT_TRUE(watch.watch_secret("the key", stack_wif));
        flow.run();
        // Read straight after the flow returns: any call made in between could overwrite the dead
        // frames and hide a copy left there.
        const auto live = watch.live_findings();
        const auto freed = watch.stop();
        EXPECT_TRUE(live.empty()) << flow.name << ":\n" << test_support::describe(live);
        EXPECT_TRUE(freed.empty()) << flow.name << ":\n" << test_support::describe(freed);
    }
}

} // namespace
} // namespace corvanthel
