// Small Unicode helpers for texts that come from a remote service or a user:
// lossy UTF-8 decoding, trimming by the Unicode White_Space property, and the
// control-character test.
#pragma once

#include <string>
#include <string_view>

namespace corvanthel {

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// True for a code point with the Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t code_point);

// The text without leading and trailing Unicode white space. The text must be
// valid UTF-8.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

// True when the UTF-8 text holds a code point below U+0020 or in U+007F..U+009F.
[[nodiscard]] bool has_control_character(std::string_view text);

} // namespace corvanthel
