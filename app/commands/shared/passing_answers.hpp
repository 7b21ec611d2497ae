// Whether a service's failure says anything of what was asked. A passing one
// says nothing: no answer came, the server failed, it asked to be asked later
// (408, 429) or sent the request elsewhere (a redirect, never followed). What
// was asked about is kept and the same call may be made again. Every other
// failure is a definite answer and keeps its own text. The page tells the two
// apart by the lead a passing failure's text starts with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvanthel/foundation/error.hpp"

namespace corvanthel::app {

inline constexpr std::string_view passing_failure_lead = "Corvanthel's service did not answer: ";

[[nodiscard]] bool passing_status(std::uint16_t status);
// A hub or runtime request that got no answer, or a passing status.
[[nodiscard]] bool passing_failure(const DesktopCoreError& error);
// `detail` behind the lead. A core error's display text is `error_text`
// (session_clients.hpp), which leads it where it is passing.
[[nodiscard]] std::string passing_text(std::string_view detail);

} // namespace corvanthel::app
