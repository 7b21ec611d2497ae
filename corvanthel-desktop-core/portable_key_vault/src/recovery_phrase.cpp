/*
 * Converts entropy to an English mnemonic phrase, checks such a phrase, and folds free-form input
 * into the spelling the check accepts. valid_english_mnemonic splits on single spaces and compares
 * lower-case words, so free-form input needs normalize_phrase first. Encoding and checking share
 * phrase_bits_at, the 11-bit word width and the word list. Both must keep the same bit order, or
 * generated phrases would fail the check.
 */
#include "corvanthel/portable_key_vault/recovery_phrase.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "corvanthel/foundation/unicode_text.hpp"

namespace corvanthel::portable_key_vault {

// Generated at build time from data/english.txt.
extern const std::array<std::string_view, 2048> english_word_list;

namespace {

constexpr std::size_t phrase_bits_per_word = 11;

// The length of the UTF-8 sequence a lead byte starts, and its code point.
std::size_t phrase_code_point_at(std::string_view text, std::size_t at, char32_t& out) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    char32_t value = lead;
    if (lead >= 0xF0) {
        length = 4;
        value = lead & 0x07U;
    } else if (lead >= 0xE0) {
        length = 3;
        value = lead & 0x0FU;
    } else if (lead >= 0xC0) {
        length = 2;
        value = lead & 0x1FU;
    }
    // A sequence cut off by the end of the text becomes U+FFFD with length 1, so the caller still
    // moves forward and does not read past the end.
    if (at + length > text.size()) {
        out = 0xFFFD;
        return 1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 6U) | (static_cast<unsigned char>(text[at + i]) & 0x3FU);
    }
    out = value;
    return length;
}

// Reads `count` bits at bit offset `from` of `bytes`, most significant first.
std::uint32_t phrase_bits_at(crypto::Bytes bytes, std::size_t from, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t bit = from + i;
        value = (value << 1U) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1U);
    }
    return value;
}

} // namespace

const std::array<std::string_view, 2048>& english_words() {
    return english_word_list;
}

std::optional<std::size_t> english_word_index(std::string_view word) {
    const auto& words = english_word_list;
    // Binary search works only while the list stays sorted by byte value; lower_bound gives an
    // insertion point for a missing word, hence the equality test.
    const auto found = std::lower_bound(words.begin(), words.end(), word);
    if (found == words.end() || *found != word) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - words.begin());
}

crypto::SecureBuffer normalize_phrase(std::string_view phrase) {
    crypto::SecureBuffer out;
    out.reserve(phrase.size());
    bool in_word = false;
    for (std::size_t at = 0; at < phrase.size();) {
        char32_t code_point = 0;
        const std::size_t length = phrase_code_point_at(phrase, at, code_point);
        if (is_unicode_white_space(code_point)) {
            in_word = false;
        } else {
            // The space is written when a later word begins, so leading, trailing and repeated
            // white space leave no trace.
            if (!in_word && !out.empty()) {
                out.append(std::string_view(" "));
            }
            in_word = true;
            for (std::size_t i = 0; i < length; ++i) {
                char c = phrase[at + i];
                // Only ASCII capitals are folded; the bytes of multi-byte characters lie outside
                // this range and pass unchanged.
                if (c >= 'A' && c <= 'Z') {
                    c = static_cast<char>(c - 'A' + 'a');
                }
                out.append(std::string_view(&c, 1));
            }
        }
        at += length;
    }
    return out;
}

bool valid_english_mnemonic(std::string_view phrase) {
    std::vector<std::uint16_t> indexes;
    std::size_t start = 0;
    // With <=, an empty phrase or a trailing space still yields a last empty word to look up
    // instead of being skipped.
    while (start <= phrase.size()) {
        std::size_t end = phrase.find(' ', start);
        if (end == std::string_view::npos) {
            end = phrase.size();
        }
        auto index = english_word_index(phrase.substr(start, end - start));
        if (!index || indexes.size() == 24) {
            return false;
        }
        indexes.push_back(static_cast<std::uint16_t>(*index));
        start = end + 1;
    }
    const std::size_t words = indexes.size();
    if (words < 12 || words % 3 != 0) {
        return false;
    }
    // Twelve words give 132 bits: 4 of checksum and 16 bytes of entropy; 24 words give 264, 8 and
    // 32.
    const std::size_t total_bits = words * phrase_bits_per_word;
    const std::size_t checksum_bits = total_bits / 33;
    const std::size_t entropy_bytes = (total_bits - checksum_bits) / 8;
    crypto::SecureBuffer packed((total_bits + 7) / 8);
    for (std::size_t w = 0; w < words; ++w) {
        for (std::size_t b = 0; b < phrase_bits_per_word; ++b) {
            if ((indexes[w] >> (phrase_bits_per_word - 1 - b)) & 1U) {
                const std::size_t bit = w * phrase_bits_per_word + b;
                packed.data()[bit / 8] |= static_cast<std::uint8_t>(0x80U >> (bit % 8));
            }
        }
    }
    crypto::wipe(indexes);
    const auto digest = crypto::sha256(packed.span().first(entropy_bytes));
    // The checksum starts right after the entropy bytes and must equal the leading bits of their
    // SHA-256.
    return phrase_bits_at(packed.span(), entropy_bytes * 8, checksum_bits) ==
           phrase_bits_at(digest, 0, checksum_bits);
}

std::optional<crypto::SecureBuffer> mnemonic_from_entropy(crypto::Bytes entropy) {
    if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0) {
        return std::nullopt;
    }
    const std::size_t checksum_bits = entropy.size() / 4;
    const auto digest = crypto::sha256(entropy);
    crypto::SecureBuffer bits(entropy.size() + 1);
    std::copy(entropy.begin(), entropy.end(), bits.data());
    // With 16 to 32 bytes of entropy the checksum is 4 to 8 bits, so one digest byte is enough,
    // and the word loop stops before its unused low bits. For 16 bytes, (128 + 4) / 11 gives 12
    // words.
    bits.data()[entropy.size()] = digest[0];
    const std::size_t words = (entropy.size() * 8 + checksum_bits) / phrase_bits_per_word;
    crypto::SecureBuffer phrase;
    phrase.reserve(words * 9);
    for (std::size_t w = 0; w < words; ++w) {
        if (w != 0) {
            phrase.append(std::string_view(" "));
        }
        const auto index =
            phrase_bits_at(bits.span(), w * phrase_bits_per_word, phrase_bits_per_word);
        phrase.append(english_word_list[index]);
    }
    return phrase;
}

} // namespace corvanthel::portable_key_vault
