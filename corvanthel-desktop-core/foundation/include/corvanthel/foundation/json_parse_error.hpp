// The text of a JSON parser's error without the library's own tag, as the
// readers report it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace corvanthel::json {

// Drops the library's "[json.exception.parse_error.101] " tag.
inline std::string parse_error_text(const nlohmann::detail::exception& error) {
    std::string text = error.what();
    if (auto pos = text.find("] ");
        text.starts_with("[json.exception") && pos != std::string::npos) {
        text.erase(0, pos + 2);
    }
    return text;
}

} // namespace corvanthel::json
