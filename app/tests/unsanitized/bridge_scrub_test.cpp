// The page's bridge keeps no copy of a secret it carried: the passphrase, WIF
// text or recovery phrase the page sends, and the phrase it is answered, are
// driven through the window's bridge (call text in, answer text out), and no
// 16-byte piece of any of them (as text, hex or base64) may be left in memory
// freed during the call, still allocated once it has returned, or on the stack
// of a thread that ran the command.
#include <algorithm>
#include <alloca.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <pthread.h>

#include <gtest/gtest.h>

#include "commands/portable_keys/portable_key_commands.hpp"
#include "corvanthel/foundation/process.hpp"
#include "freed_memory_watch.hpp"
#include "scratch_environment.hpp"
#include "shell/command_gate.hpp"
#include "shell/webview_host.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

namespace pkv = portable_key_vault;
using test_support::FreedMemoryWatch;

constexpr std::string_view bridge_key = "5f1c0e6a9b2d48f3a7c61e0d2b9f4a83";
constexpr std::string_view passphrase = "bridge scrub passphrase: correct horse battery staple";
// A key of no pattern, so a piece of its bytes is never found in zeroed memory.
constexpr std::string_view wif = "KxsVuSZtksK9HJ46Hudxv91Er2qQuX5JS3QmV3ucH7jjdjuxBiSn";
constexpr std::string_view phrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";
// The phrase the vault prepares from sixteen bytes of 0x80.
constexpr std::string_view prepared_phrase =
    "letter advice cage absurd amount doctor acoustic avoid letter advice cage above";
constexpr std::string_view create_request =
    R"({"label":"Scrubbed","network":"main","keyType":"signin","category":"signin",)"
    R"("role":"identity"})";

// A call's text as the window's bridge posts it, built where no copy is let go.
crypto::SecureBuffer call_text(std::string_view command,
                               std::initializer_list<std::string_view> args) {
    crypto::SecureBuffer text;
    for (const auto part :
         {std::string_view(R"({"key":")"), bridge_key, std::string_view(R"(","command":")"),
          command, std::string_view(R"(","args":{)")}) {
        text.append(part);
    }
    for (const auto part : args) {
        text.append(part);
    }
    text.append(std::string_view("}}"));
    return text;
}

// The window's side of the application over the portable key commands.
struct Bridge {
    explicit Bridge(CommandBindings bindings) : dispatcher(std::move(bindings), state, host) {}
    PendingState state;
    testing::RecordingHost host;
    Dispatcher dispatcher;
    const ApplicationContext context = inner();
    CommandGate gate{context.permissions, dispatcher};
};

class BridgeScrub : public ::testing::Test {
  protected:
    BridgeScrub() { env_.set("HOME", home_.path().string()); }

    CommandBindings bindings() {
        CommandBindings bound;
        bind_portable_key_commands(
            bound, {.gate = []() -> SessionResult<std::string> { return "app_instance_scrub"; },
                    .vault =
                        [this] {
                            auto environment = pkv::system_vault_environment();
                            environment.derive_backup_key = [](std::string_view text,
                                                               crypto::Bytes salt, std::uint32_t) {
                                return pkv::derive_pbkdf2_backup_key(text, salt, 1);
                            };
                            if (fixed_entropy_) {
                                environment.random = [](std::span<std::uint8_t> out) {
                                    std::ranges::fill(out, std::uint8_t{0x80});
                                    return true;
                                };
                            }
                            return pkv::DesktopPortableKeyVault(on_target_ ? target_ : source_,
                                                                environment);
                        }});
        return bound;
    }

    struct Trace {
        std::vector<FreedMemoryWatch::Finding> freed;
        std::vector<FreedMemoryWatch::Finding> live;
    };

    // Sends the call through a bridge of its own over `bound` and hands its
    // answer to `check`; by the time this returns the bridge is gone, its
    // workers with it, and what is found of a secret in a block freed since the
    // call was sent, left allocated, or on the stack of a thread that ran the
    // command is given back.
    Trace trace(std::string_view what, CommandBindings bound, crypto::SecureBuffer text,
                const std::function<void(const BridgeAnswer&)>& check) {
        FreedMemoryWatch watch;
        for (const auto& [name, secret] :
             {std::pair{"the passphrase", passphrase}, std::pair{"the recovery phrase", phrase},
              std::pair{"the prepared phrase", prepared_phrase}}) {
            EXPECT_TRUE(watch.watch_secret(name, secret));
        }
        EXPECT_TRUE(watch.watch_key("the imported key", wif));
        {
            Bridge bridge(std::move(bound));
            auto replied = std::make_shared<std::promise<BridgeAnswer>>();
            auto answered = replied->get_future();
            answer_bridge_message(
                &bridge.gate, text.view(), bridge_key, page_source(),
                [replied](BridgeAnswer answer) { replied->set_value(std::move(answer)); });
            text.clear();
            EXPECT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready)
                << what;
            check(answered.get());
        }
        Trace found;
        found.live = watch.live_findings();
        found.freed = watch.stop();
        EXPECT_GT(watch.blocks_searched(), 0u) << what;
        return found;
    }

    // As trace(), over the portable key commands, and nothing may be found.
    void expect_no_trace(std::string_view what, crypto::SecureBuffer text,
                         const std::function<void(const BridgeAnswer&)>& check) {
        const Trace found = trace(what, bindings(), std::move(text), check);
        EXPECT_TRUE(found.freed.empty()) << what << ", freed:\n"
                                         << test_support::describe(found.freed);
        EXPECT_TRUE(found.live.empty()) << what << ", still allocated:\n"
                                        << test_support::describe(found.live);
    }

    // The answer's members, for an answer that carries no secret.
    static json::Value answer_value(const BridgeAnswer& answer) {
        EXPECT_TRUE(answer) << (answer ? "" : answer.error());
        return answer ? json::parse(answer->view()).value_or(json::Value()) : json::Value();
    }

    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
    std::shared_ptr<platform::Keychain> source_ =
        platform::make_file_keychain(home_.path() / "source-keychain");
    std::shared_ptr<platform::Keychain> target_ =
        platform::make_file_keychain(home_.path() / "target-keychain");
    std::atomic<bool> on_target_ = false;
    std::atomic<bool> fixed_entropy_ = false;
};

TEST_F(BridgeScrub, SecretsThePageSendsOrIsAnsweredLeaveNoCopy) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    std::string key_ref;
    expect_no_trace(
        "a WIF import",
        call_text("portable_key_import_wif",
                  {R"("request":)", create_request, R"(,"privateKeyWif":")", wif, "\""}),
        [&](const BridgeAnswer& answer) { key_ref = answer_value(answer).value("keyRef", ""); });
    ASSERT_FALSE(key_ref.empty());

    std::string bundle_id;
    const std::string key_refs = json::Value::array({key_ref}).dump();
    expect_no_trace("a backup file export",
                    call_text("portable_key_export_backup_file",
                              {R"("keyRefs":)", key_refs,
                               R"(,"includeSeed":false,"highRiskConfirmed":false,"passphrase":")",
                               passphrase, "\""}),
                    [&](const BridgeAnswer& answer) {
                        bundle_id = answer_value(answer).value("bundleId", "");
                    });
    ASSERT_FALSE(bundle_id.empty());

    // The backup is opened in another vault, one that already holds a key.
    on_target_ = true;
    expect_no_trace("a recovery phrase import",
                    call_text("portable_key_import_recovery_phrase",
                              {R"("request":)", create_request, R"(,"phrase":")", phrase,
                               R"(","expectedWords":["thank","useful","yellow"])"}),
                    [&](const BridgeAnswer& answer) {
                        EXPECT_EQ(answer_value(answer).value("source", ""), "mnemonic");
                    });

    fixed_entropy_ = true;
    expect_no_trace(
        "a recovery phrase preparation", call_text("portable_key_prepare_recovery_phrase", {}),
        [&](const BridgeAnswer& answer) {
            ASSERT_TRUE(answer) << answer.error();
            // Compared in pieces: a whole expected text would be a copy of our own.
            constexpr std::string_view head = R"({"phrase":")";
            constexpr std::string_view tail =
                R"(","wordCount":12,"confirmationPositions":[3,8,12]})";
            const std::string_view text = answer->view();
            ASSERT_EQ(text.size(), head.size() + prepared_phrase.size() + tail.size());
            EXPECT_EQ(text.substr(0, head.size()), head);
            EXPECT_EQ(text.substr(head.size(), prepared_phrase.size()), prepared_phrase);
            EXPECT_EQ(text.substr(head.size() + prepared_phrase.size()), tail);
        });
    fixed_entropy_ = false;

    json::Value preview;
    const std::string bundle = json::Value(bundle_id).dump();
    expect_no_trace("a backup file preview",
                    call_text("portable_key_backup_file_import_preview",
                              {R"("bundleId":)", bundle, R"(,"passphrase":")", passphrase, "\""}),
                    [&](const BridgeAnswer& answer) { preview = answer_value(answer); });
    ASSERT_TRUE(preview.contains("comparisonHash")) << preview.dump();

    const std::string reviewed =
        json::Value{{"expectedDescriptor", preview["descriptor"]},
                    {"expectedComparisonHash", preview["comparisonHash"]},
                    {"acknowledgements", preview["requiredAcknowledgements"]},
                    {"confirmationText", preview["confirmationText"]}}
            .dump();
    expect_no_trace("a backup file import",
                    call_text("portable_key_import_backup_file",
                              {R"("bundleId":)", bundle, R"(,"passphrase":")", passphrase, "\",",
                               std::string_view(reviewed).substr(1, reviewed.size() - 2)}),
                    [&](const BridgeAnswer& answer) {
                        EXPECT_EQ(answer_value(answer)["addedKeyRefs"],
                                  json::Value::array({key_ref}));
                    });
}

// The same calls in a process whose stack limit, which its workers' stacks
// take too, is below the clear's full reach: they end, and leave nothing.
TEST(BridgeScrubOnASmallStack, SecretsThePageSendsOrIsAnsweredLeaveNoCopy) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    ASSERT_FALSE(error) << error.message();
    auto ran = run_process(
        {.program = "/bin/sh",
         .args = {"-c", R"(ulimit -s 64 && exec "$0" "$1")", self.string(),
                  "--gtest_filter=BridgeScrub.SecretsThePageSendsOrIsAnsweredLeaveNoCopy"},
         .timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(ran) << message(ran.error());
    EXPECT_TRUE(ran->success()) << (ran->exited ? "exit status " + std::to_string(ran->exit_status)
                                                : "signal " + std::to_string(ran->term_signal))
                                << "\n"
                                << ran->stdout_text << ran->stderr_text;
    EXPECT_NE(ran->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << ran->stdout_text;
}

// A copy of the key 70 and 100 KiB below the caller's frame, deeper than the
// dispatcher's clear reaches, left behind once this returns.
[[gnu::noinline]] void plant_key_far_down() {
    constexpr std::size_t depth = 104 * 1024;
    auto* frame = static_cast<volatile char*>(alloca(depth));
    for (const std::size_t below : {std::size_t{70 * 1024}, std::size_t{100 * 1024}}) {
        for (std::size_t i = 0; i < wif.size(); ++i) {
            frame[depth - below + i] = wif[i];
        }
    }
}

TEST_F(BridgeScrub, ACopyLeftDeepOnTheWorkerOfATaskCommandIsFound) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    // The workers' stacks take the size of the stack limit, which may not hold the plant.
    pthread_attr_t defaults;
    std::size_t worker_stack = 0;
    if (pthread_getattr_default_np(&defaults) == 0) {
        (void)pthread_attr_getstacksize(&defaults, &worker_stack);
        pthread_attr_destroy(&defaults);
    }
    if (worker_stack < 256 * 1024) {
        GTEST_SKIP() << "the workers' stacks are too small to plant 100 KiB down";
    }
    // The import runs as a task, on a dispatcher worker, not the calling thread.
    CommandBindings bound = bindings();
    const CommandBody* import = bound.find("portable_key_import_wif");
    ASSERT_NE(import, nullptr);
    bound.bind("portable_key_import_wif",
               [import = *import](CommandContext& context, const CommandArguments& arguments) {
                   plant_key_far_down();
                   return import(context, arguments);
               });
    const Trace found = trace(
        "a WIF import that leaves a copy deep in a frame", std::move(bound),
        call_text("portable_key_import_wif",
                  {R"("request":)", create_request, R"(,"privateKeyWif":")", wif, "\""}),
        [](const BridgeAnswer& answer) { EXPECT_TRUE(answer) << (answer ? "" : answer.error()); });
    const auto on_a_worker = std::ranges::count_if(found.live, [](const auto& finding) {
        return finding.ended_thread && finding.pattern_name.starts_with("the imported key (text");
    });
    EXPECT_GT(on_a_worker, 0) << test_support::describe(found.live)
                              << test_support::describe(found.freed);
}

} // namespace
} // namespace corvanthel::app
