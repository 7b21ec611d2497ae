// Replica refusals whose cause is this computer's clock: a carried file made
// later than the clock reads (the two computers' clocks disagree), and a
// journal last written later than it reads (the clock was set back, or set
// right after running ahead). The refusal stands; these say that it is the
// clock, by how much, what to do, and for a journal when the refusal clears.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanthel::app {

// A pairing file made at `made_at` (Unix seconds) read at `now`.
[[nodiscard]] std::string replica_file_ahead_refusal(std::int64_t made_at, std::int64_t now);

// A journal stamped at `stamped_at` (Unix milliseconds) read at `now_ms`.
[[nodiscard]] std::string replica_journal_ahead_refusal(std::int64_t stamped_at,
                                                        std::int64_t now_ms);

// Whether a command's failure is one of the sentences above, which every
// replica command answers as it is rather than with its own sentence.
[[nodiscard]] bool replica_clock_refusal_said(std::string_view failure);

} // namespace corvanthel::app
