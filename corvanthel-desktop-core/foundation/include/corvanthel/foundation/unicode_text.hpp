// Small Unicode helpers for texts that come from a remote service, a user or
// the file system: the one UTF-8 well-formedness rule, lossy decoding, trimming by the Unicode
// White_Space property, the control-character test, and outside text made safe for one log line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The offset of the first byte that does not begin a well-formed sequence.
[[nodiscard]] std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// The same decoding as code points, for callers that compare or fold them.
[[nodiscard]] std::u32string decode_utf8_lossy_code_points(std::string_view bytes);

// Appends the code point's UTF-8 bytes (it must be a scalar value, below U+110000).
void append_utf8(std::string& out, char32_t code_point);

// True for a code point with the Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t code_point);

// The text without leading and trailing Unicode white space. The text must be
// valid UTF-8.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

// True when the UTF-8 text holds a code point below U+0020 or in U+007F..U+009F.
[[nodiscard]] bool has_control_character(std::string_view text);

// Outside text for one line of a log or the terminal: each control character
// (line breaks and escape sequences' ESC included), the line and paragraph
// separators and the bidirectional marks, embeddings, overrides and isolates
// become a space and bytes that are not UTF-8 become U+FFFD, so the text can
// neither start a line of its own, reorder the line, nor steer the terminal.
[[nodiscard]] std::string printable_line(std::string_view text);

} // namespace corvanthel
