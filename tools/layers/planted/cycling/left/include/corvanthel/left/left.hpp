/*
 * Includes right's header though left() uses nothing from it; right.cpp includes this one, which
 * closes the cycle.
 */
#pragma once

#include "corvanthel/right/right.hpp"

namespace planted {
inline int left() {
    return 1;
}
} // namespace planted
