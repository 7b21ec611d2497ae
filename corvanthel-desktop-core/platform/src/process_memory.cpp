/*
 * Clears the process's dumpable flag through prctl, which stops core dumps and ptrace attachment
 * by unprivileged processes, and reads it back.
 */
#include "corvanthel/platform/process_memory.hpp"

#include <sys/prctl.h>

#include <cerrno>

namespace corvanthel::platform {

std::expected<void, int> keep_memory_private() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

bool memory_kept_private() {
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}

} // namespace corvanthel::platform
