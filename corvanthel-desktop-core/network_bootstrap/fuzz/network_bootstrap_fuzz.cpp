// Feeds arbitrary policy and document texts to bootstrap verification. The input is
// the policy text, a NUL byte and the document text; a verified document must also
// verify against its own checkpoint, and resolving it must not fail unexpectedly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/network_bootstrap/verify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel::network_bootstrap;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto split = input.find('\0');
    std::string_view policy = input.substr(0, split);
    std::string_view document =
        split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);
    constexpr std::uint64_t now = 1'000'000;
    auto verified = verify(document, policy, now, std::nullopt);
    if (!verified) {
        if (!verified.error().starts_with("Bootstrap ")) {
            __builtin_trap();
        }
        return 0;
    }
    auto again = verify(document, policy, now, verified->checkpoint());
    if (!again || again->payload_sha256() != verified->payload_sha256()) {
        __builtin_trap();
    }
    auto rollback = verify(document, policy, now,
                           Checkpoint{verified->sequence() + 1, verified->payload_sha256()});
    if (verified->sequence() + 1 < (std::uint64_t{1} << 53) &&
        (rollback || rollback.error() != "Bootstrap rollback")) {
        __builtin_trap();
    }
    for (const char* role : {"vidudovu", "actor"}) {
        auto service = verified->resolve(role, role, std::nullopt, std::nullopt, now);
        if (!service && !service.error().starts_with("Bootstrap ")) {
            __builtin_trap();
        }
    }
    return 0;
}
