// Feeds arbitrary argument lists (NUL-separated) to the helper's argument
// reader and its whole run. An accepted request must satisfy every rule the
// reader stands for, and a refused one must end with the failure line only.
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/protected_p256/keychain_custody.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using namespace corvanthel;

// Answers at once with a cancellation, so a run that reaches the prompt neither waits for a person
// nor gets an approval.
class RefusingPrompt final : public platform::PresencePrompt {
  public:
    platform::PresenceAnswer ask(std::string_view) override {
        return platform::PresenceAnswer::Cancelled;
    }
};

void check_request(const protected_p256::ProtectedRequest& r) {
    namespace hp = host_presence;
    if (!hp::is_helper_purpose(r.purpose) || !hp::is_lower_hex64(r.key_scope)) {
        __builtin_trap();
    }
    // Key operations sign nothing: the reference must repeat the operation's name and all digest
    // bytes must be zero.
    if (hp::is_key_operation(r.operation)) {
        if (r.challenge_ref != r.operation ||
            std::ranges::any_of(r.digest, [](std::uint8_t b) { return b != 0; })) {
            __builtin_trap();
        }
        return;
    }
    // The prefix depends on purpose and operation together; the empty case is tested first because
    // the next check dereferences it.
    auto prefix = hp::signing_prefix(r.purpose, r.operation);
    if (!prefix || !hp::is_challenge_reference(r.challenge_ref, *prefix)) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> args;
    std::size_t start = 0;
    // Running to i == size lets the end of input close the last argument: "a\0b" gives "a" and
    // "b", and empty input gives one empty argument. Text after the 64th argument is dropped.
    for (std::size_t i = 0; i <= text.size() && args.size() < 64; ++i) {
        if (i == text.size() || text[i] == '\0') {
            args.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    auto request = protected_p256::read_protected_request(args);
    if (request) {
        check_request(*request);
    }

    // Static, so one in-memory store serves successive inputs, while the prompt and custody are
    // rebuilt for each.
    static const platform::SecureKeyStore store(platform::make_memory_keychain(), {});
    RefusingPrompt prompt;
    protected_p256::KeychainCustody custody(store, prompt);
    auto run = protected_p256::run_protected_helper(args, custody);
    // Status 0 must match acceptance both ways, so an accepted request exits with 0 even when the
    // prompt cancels it.
    if (request.has_value() != (run.status == 0)) {
        __builtin_trap();
    }
    if (run.status != 0 && (!run.standard_output.empty() ||
                            run.standard_error != protected_p256::request_failed_line)) {
        __builtin_trap();
    }
    return 0;
}
