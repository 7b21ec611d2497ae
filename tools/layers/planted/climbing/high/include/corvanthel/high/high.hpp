#pragma once

namespace planted {
inline int high() {
    return 1;
}
} // namespace planted
