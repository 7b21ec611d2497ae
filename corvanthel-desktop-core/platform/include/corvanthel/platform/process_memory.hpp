// Keeping this process's memory to itself: no core file, no debugger attach
// and no /proc/<pid>/mem read by another process of the same user.
#pragma once

#include <expected>

namespace corvanthel::platform {

// Makes the calling process non-dumpable. The kernel then also closes its
// /proc entries (its executable link, its memory map) to the user's other
// processes, so a process whose peers check it through them must stay as it
// is. The error is errno's.
[[nodiscard]] std::expected<void, int> keep_memory_private();

// Whether the calling process is non-dumpable.
[[nodiscard]] bool memory_kept_private();

} // namespace corvanthel::platform
