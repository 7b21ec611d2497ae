#pragma once

namespace planted {
int right();
} // namespace planted
