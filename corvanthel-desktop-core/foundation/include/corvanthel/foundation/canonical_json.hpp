// The one exact text of a JSON value that the network bootstrap signs, hashes and
// compares: whole numbers within ±(2^53 − 1), printable-ASCII strings, bounded
// containers and nesting, sorted members, no white space.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::canonical_json {

// Errors are the fixed "Bootstrap ..." texts; callers pass depth 0.
[[nodiscard]] std::expected<std::string, std::string> encode(const json::Value& value,
                                                             std::size_t depth = 0);

} // namespace corvanthel::canonical_json
