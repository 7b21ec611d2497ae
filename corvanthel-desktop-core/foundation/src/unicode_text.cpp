/*
 * Decodes, repairs and inspects UTF-8 that may be malformed. decode_one is the core: it yields one
 * code point, or the length of the bad prefix, which is at least 1, so a scan that skips it moves
 * forward. The lossy builders run on for_each_code_point_lossy, which passes on the original bytes
 * of good sequences and U+FFFD for bad ones, while validation, trimming and the control check call
 * decode_one themselves. No state is kept between calls.
 */
#include "corvanthel/foundation/unicode_text.hpp"

#include <cstdint>
#include <optional>

namespace corvanthel {

namespace {

// `length` counts the UTF-8 bytes the code point took, 1 to 4, so a scan can step over them.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// One well-formed UTF-8 sequence at the start of `text`; none when the first
// byte does not begin one. `length` of a failure is the maximal invalid prefix.
std::optional<Decoded> decode_one(std::string_view text, std::size_t& invalid_length) {
    // Byte 0 is read without a check, so callers must not pass an empty view; the later bytes are
    // bounds-checked in the loop.
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t first = byte(0);
    invalid_length = 1;
    if (first < 0x80) {
        return Decoded{first, 1};
    }
    std::size_t needed = 0;
    char32_t cp = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only spell values below 0x80 in two bytes.
    // They fall to the last branch, as stray continuation bytes do.
    if (first >= 0xC2 && first <= 0xDF) {
        needed = 1;
        cp = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        needed = 2;
        cp = first & 0x0F;
        // After 0xE0 a second byte below 0xA0 would be an overlong form of a value under 0x800.
        if (first == 0xE0) {
            low = 0xA0;
        }
        // After 0xED a second byte above 0x9F would give a surrogate, U+D800 to U+DFFF.
        if (first == 0xED) {
            high = 0x9F;
        }
    } else if (first >= 0xF0 && first <= 0xF4) {
        needed = 3;
        cp = first & 0x07;
        // The same narrowing for four bytes: 0xF0 needs at least 0x90 to reach U+10000, and 0xF4
        // at most 0x8F to stay within U+10FFFF.
        if (first == 0xF0) {
            low = 0x90;
        }
        if (first == 0xF4) {
            high = 0x8F;
        }
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 1; i <= needed; ++i) {
        if (i >= text.size()) {
            return std::nullopt;
        }
        const std::uint8_t next = byte(i);
        const std::uint8_t lo = i == 1 ? low : 0x80;
        const std::uint8_t hi = i == 1 ? high : 0xBF;
        // The offending byte is not counted in invalid_length, so it is decoded afresh: E2 82 41
        // fails with length 2, and 'A' survives.
        if (next < lo || next > hi) {
            return std::nullopt;
        }
        // Six payload bits per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (next & 0x3F);
        invalid_length = i + 1;
    }
    return Decoded{cp, needed + 1};
}

// The code point that ends at `end` (exclusive) in valid UTF-8, and its start.
Decoded decode_last(std::string_view text, std::size_t end) {
    // Walks back over continuation bytes (10xxxxxx) to the lead byte. `end` must be above 0.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    std::size_t unused = 0;
    auto decoded = decode_one(text.substr(start, end - start), unused);
    return decoded ? Decoded{decoded->code_point, end - start} : Decoded{0xFFFD, 1};
}

// Calls `sink` with each code point and the well-formed bytes it came from, or
// with U+FFFD and no bytes for each maximal invalid sequence.
template <typename Sink> void for_each_code_point_lossy(std::string_view bytes, Sink&& sink) {
    while (!bytes.empty()) {
        std::size_t invalid = 0;
        if (auto decoded = decode_one(bytes, invalid)) {
            sink(decoded->code_point, bytes.substr(0, decoded->length));
            bytes.remove_prefix(decoded->length);
        } else {
            sink(char32_t{0xFFFD}, std::string_view());
            bytes.remove_prefix(invalid);
        }
    }
}

// C0, DEL and C1.
constexpr bool is_control_code_point(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Characters that end a line or reorder the text around them on a terminal
// that follows the bidirectional algorithm: the line and paragraph separators,
// the directional marks, embeddings, overrides and isolates.
constexpr bool is_line_or_direction_control(char32_t cp) {
    return cp == 0x2028 || cp == 0x2029 || cp == 0x200E || cp == 0x200F || cp == 0x061C ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

// Writes the shortest form and does not check for surrogates or values above U+10FFFF, so callers
// must. U+FFFD becomes EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Returns the offset where the bad sequence starts, not that of the byte that broke it: 'a'
// followed by E2 82 gives 1.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t invalid = 0;
        auto decoded = decode_one(bytes.substr(at), invalid);
        if (!decoded) {
            return at;
        }
        at += decoded->length;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) {
    return !first_invalid_utf8(bytes).has_value();
}

std::u32string decode_utf8_lossy_code_points(std::string_view bytes) {
    std::u32string out;
    // Enough for any input, since each code point uses up at least one byte.
    out.reserve(bytes.size());
    for_each_code_point_lossy(bytes, [&](char32_t cp, std::string_view) { out.push_back(cp); });
    return out;
}

// Each control, line separator or direction mark becomes one space, whatever its byte length, so
// the result holds no line break.
std::string printable_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_code_point_lossy(text, [&](char32_t cp, std::string_view sequence) {
        if (is_control_code_point(cp) || is_line_or_direction_control(cp)) {
            out.push_back(' ');
        } else if (sequence.empty()) {
            append_utf8(out, cp);
        } else {
            out.append(sequence);
        }
    });
    return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for_each_code_point_lossy(bytes, [&](char32_t cp, std::string_view sequence) {
        // An empty sequence marks a replacement. Good bytes are copied as they stand, so valid
        // input comes back unchanged.
        if (sequence.empty()) {
            append_utf8(out, cp);
        } else {
            out.append(sequence);
        }
    });
    return out;
}

bool is_unicode_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// The result is a view into the caller's text. The first loop stops at a malformed byte, which is
// not white space.
std::string_view trim_unicode_white_space(std::string_view text) {
    while (!text.empty()) {
        std::size_t invalid = 0;
        auto decoded = decode_one(text, invalid);
        if (!decoded || !is_unicode_white_space(decoded->code_point)) {
            break;
        }
        text.remove_prefix(decoded->length);
    }
    while (!text.empty()) {
        Decoded last = decode_last(text, text.size());
        if (!is_unicode_white_space(last.code_point)) {
            break;
        }
        text.remove_suffix(last.length);
    }
    return text;
}

// Malformed bytes are skipped, not reported: a lone 0x85 is no control here, while C2 85 (U+0085)
// is one. Line separators and direction marks do not count either.
bool has_control_character(std::string_view text) {
    while (!text.empty()) {
        std::size_t invalid = 0;
        auto decoded = decode_one(text, invalid);
        if (!decoded) {
            text.remove_prefix(invalid);
            continue;
        }
        const char32_t cp = decoded->code_point;
        if (is_control_code_point(cp)) {
            return true;
        }
        text.remove_prefix(decoded->length);
    }
    return false;
}

} // namespace corvanthel
