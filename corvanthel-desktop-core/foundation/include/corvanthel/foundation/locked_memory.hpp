// The crypto library's pool of locked memory, where it keeps the secrets it
// holds while it works.
#pragma once

#include <cstddef>

namespace corvanthel::crypto {

// Sizes the pool, which the library otherwise maps at 512 KiB one guarded page
// at a time (a map, a protect, a lock and an unmap each) in every process: for a
// program that runs for one request that costs more than its work. What the
// pool cannot hold comes from the heap and is still wiped when freed. Takes
// effect only before the first secret is held; later calls change nothing.
void size_locked_memory_pool(std::size_t kib);

} // namespace corvanthel::crypto
