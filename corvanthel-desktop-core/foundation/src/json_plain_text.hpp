// Shared by the JSON writer and readers: runs of text that need nothing done,
// found several bytes at a time, and the escapes a string may hold.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace corvanthel::json::detail {

// Whether eight bytes are all printable ASCII other than a quote or a backslash:
// nothing that ends or escapes a string, nor anything for the UTF-8 check.
inline bool plain_word(const char* at) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t w = 0;
    std::memcpy(&w, at, sizeof w);
    const auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t control = (w - ones * 0x20) & ~w & highs;
    return ((w & highs) | control | zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\'))) ==
           0;
}

inline bool plain_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
}

// Whether all of `text` is plain, as plain_word has it.
inline bool plain_text(std::string_view text) {
    const char* at = text.data();
    const std::size_t size = text.size();
    if (size < 8) {
        for (std::size_t i = 0; i < size; ++i) {
            if (!plain_byte(at[i])) {
                return false;
            }
        }
        return true;
    }
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        if (!plain_word(at + i)) {
            return false;
        }
    }
    // The last word overlaps the one before it when the size is no multiple of eight.
    return plain_word(at + size - 8);
}

// A hexadecimal digit's value, or -1.
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The byte a one-letter escape such as "\n" stands for; nothing for "u" or a
// letter that is no escape.
inline std::optional<char> short_escape(char letter) {
    switch (letter) {
    case '"':
    case '\\':
    case '/':
        return letter;
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return std::nullopt;
    }
}

} // namespace corvanthel::json::detail
