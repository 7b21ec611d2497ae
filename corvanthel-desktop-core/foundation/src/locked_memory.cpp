#include "corvanthel/foundation/locked_memory.hpp"

#include <botan/secmem.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace corvanthel::crypto {

void size_locked_memory_pool(std::size_t kib) {
    static std::once_flag once;
    std::call_once(once, [kib] {
        // The library reads its pool size from the environment once, when its
        // first secure buffer is made; the variable is put back afterwards so
        // programs this one starts keep their own.
        constexpr const char* variable = "BOTAN_MLOCK_POOL_SIZE";
        const char* before = std::getenv(variable);
        const std::optional<std::string> previous =
            before != nullptr ? std::optional<std::string>(before) : std::nullopt;
        ::setenv(variable, std::to_string(kib).c_str(), 1);
        {
            const Botan::secure_vector<std::uint8_t> first(1);
        }
        if (previous) {
            ::setenv(variable, previous->c_str(), 1);
        } else {
            ::unsetenv(variable);
        }
    });
}

} // namespace corvanthel::crypto
