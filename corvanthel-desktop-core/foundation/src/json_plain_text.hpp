// Shared by the JSON writer and the pull reader, which both skip runs of text
// that need nothing done several bytes at a time.
#pragma once

#include <cstdint>
#include <cstring>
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
            if (!plain_byte(at[i]))
                return false;
        }
        return true;
    }
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        if (!plain_word(at + i))
            return false;
    }
    // The last word overlaps the one before it when the size is no multiple of eight.
    return plain_word(at + size - 8);
}

} // namespace corvanthel::json::detail
