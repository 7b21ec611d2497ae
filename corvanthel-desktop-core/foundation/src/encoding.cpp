/*
 * Converts bytes to Base64, hex, Base58 and checksummed Base58 text and back. Encoders return
 * plain text, while decoders return either the bytes or an EncodingError, which message turns into
 * a sentence. Base64 and Base58 decoding look characters up in tables built at compile time from
 * the same alphabets the encoders index, so the two directions cannot drift apart. The checksummed
 * pair wraps plain Base58: encoding appends four hash bytes before converting, and decoding
 * converts first, then checks and strips them. Calls share only constant tables.
 */
#include "corvanthel/foundation/encoding.hpp"

#include "corvanthel/foundation/crypto.hpp"

#include <algorithm>
#include <array>

namespace corvanthel::encoding {

namespace {

// The longest Base58 text any caller decodes: a WIF has 51 or 52 characters.
// Decoding takes time growing with the square of the length, so longer text is
// InvalidLength before any of it is read.
constexpr std::size_t base58_max_text = 64;

constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet only at values 62 and 63, so a text using neither decodes the
// same under both.
constexpr std::string_view url_safe_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view base58_alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The largest real value in these tables is 63, so this marker cannot collide with one.
constexpr std::uint8_t invalid = 0xff;

// Inverts an alphabet: 'B' gives 1 in Base64 but 10 in Base58. With 256 entries, a lookup by
// unsigned char needs no bounds check.
constexpr std::array<std::uint8_t, 256> reverse_table(std::string_view alphabet) {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto standard_values = reverse_table(standard_alphabet);
constexpr auto url_safe_values = reverse_table(url_safe_alphabet);
constexpr auto base58_values = reverse_table(base58_alphabet);

// digits must hold 16 characters, because each half byte indexes it unchecked; 0x2f becomes "2f",
// high half first.
std::string hex_encode(std::span<const std::uint8_t> bytes, std::string_view digits) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

// Returns 0 to 15, or -1 for a character that is not accepted. Uppercase counts as an error unless
// letter_case is AllowUpper.
int hex_value(char c, HexCase letter_case) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (letter_case == HexCase::AllowUpper && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Returns a view, not a copy, so it is valid only while the storage behind text lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

std::string_view message(EncodingError error) {
    switch (error) {
    case EncodingError::InvalidCharacter:
        return "the text contains a character outside its alphabet";
    case EncodingError::InvalidLength:
        return "the text has an invalid length";
    case EncodingError::InvalidPadding:
        return "the text has invalid padding";
    case EncodingError::NonCanonical:
        return "the text is not in canonical form";
    case EncodingError::InvalidChecksum:
        return "the checksum does not match";
    }
    // Reached only by a value that matches no case above, so the function still returns a
    // sentence.
    return "the text is not in canonical form";
}

// --- Base64 ------------------------------------------------------------------------------------

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Padding padding) {
    std::string_view digits =
        alphabet == Base64Alphabet::Standard ? standard_alphabet : url_safe_alphabet;
    std::string text;
    // Rounds up to whole groups of four characters: 5 bytes give 7 / 3 * 4 = 8. Unpadded output
    // may use less.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                              std::uint32_t{bytes[i + 2]};
        text += digits[(group >> 18) & 0x3f];
        text += digits[(group >> 12) & 0x3f];
        text += digits[(group >> 6) & 0x3f];
        text += digits[group & 0x3f];
    }
    std::size_t rest = bytes.size() - i;
    // One or two bytes are left over, and the missing ones count as zero bits. The single byte
    // 0x41 gives the six-bit values 16 and 16, so "QQ", then two '=' when padded.
    if (rest != 0) {
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) {
            group |= std::uint32_t{bytes[i + 1]} << 8;
        }
        text += digits[(group >> 18) & 0x3f];
        text += digits[(group >> 12) & 0x3f];
        if (rest == 2) {
            text += digits[(group >> 6) & 0x3f];
        }
        if (padding == Padding::Padded) {
            text.append(3 - rest, '=');
        }
    }
    return text;
}

std::string base64_encode(std::string_view text, Base64Alphabet alphabet, Padding padding) {
    return base64_encode(bytes_of(text), alphabet, padding);
}

std::expected<std::vector<std::uint8_t>, EncodingError>
base64_decode(std::string_view text, Base64Alphabet alphabet, Padding padding) {
    const auto& values = alphabet == Base64Alphabet::Standard ? standard_values : url_safe_values;

    // '=' is let through here so that a misplaced one is reported as InvalidPadding, not
    // InvalidCharacter. The cast keeps bytes of 0x80 and above from becoming negative indexes
    // where char is signed.
    for (char c : text) {
        if (c != '=' && values[static_cast<unsigned char>(c)] == invalid) {
            return std::unexpected(EncodingError::InvalidCharacter);
        }
    }
    std::string_view body = text;
    if (padding == Padding::Padded) {
        if (text.size() % 4 != 0) {
            return std::unexpected(EncodingError::InvalidLength);
        }
        std::size_t pads = 0;
        // Strips at most two signs, the most a valid group can end with. In "A===" the third stays
        // in body and fails the search below.
        while (pads < 2 && pads < body.size() && body[body.size() - 1 - pads] == '=') {
            ++pads;
        }
        body = text.substr(0, text.size() - pads);
    }
    // Without padding nothing was stripped, so a single '=' anywhere is an error.
    if (body.find('=') != std::string_view::npos) {
        return std::unexpected(EncodingError::InvalidPadding);
    }
    // A lone last character carries only 6 bits, too few for a byte.
    if (body.size() % 4 == 1) {
        return std::unexpected(padding == Padding::Padded ? EncodingError::InvalidPadding
                                                          : EncodingError::InvalidLength);
    }

    std::vector<std::uint8_t> bytes;
    bytes.reserve(body.size() / 4 * 3 + 2);
    std::uint32_t group = 0;
    int bits = 0;
    for (char c : body) {
        group = (group << 6) | values[static_cast<unsigned char>(c)];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(group >> bits));
            // Keeps just the bits not yet written out, so group never grows past 12 bits and what
            // remains at the end is the unused tail.
            group &= (1u << bits) - 1;
        }
    }
    // Leftover bits must be zero, so that each byte sequence has one accepted text per alphabet
    // and padding mode. "QQ" decodes to 0x41, but "QR" leaves a 1 behind and is refused.
    if (group != 0) {
        return std::unexpected(EncodingError::NonCanonical);
    }
    return bytes;
}

// --- Hex ---------------------------------------------------------------------------------------

std::string hex_encode_lower(std::span<const std::uint8_t> bytes) {
    return hex_encode(bytes, "0123456789abcdef");
}

std::string hex_encode_upper(std::span<const std::uint8_t> bytes) {
    return hex_encode(bytes, "0123456789ABCDEF");
}

std::expected<std::vector<std::uint8_t>, EncodingError> hex_decode(std::string_view text,
                                                                   HexCase letter_case) {
    // An even length also guarantees that text[i + 1] below exists. Empty text decodes to no
    // bytes.
    if (text.size() % 2 != 0) {
        return std::unexpected(EncodingError::InvalidLength);
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_value(text[i], letter_case);
        int low = hex_value(text[i + 1], letter_case);
        if (high < 0 || low < 0) {
            return std::unexpected(EncodingError::InvalidCharacter);
        }
        bytes.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return bytes;
}

// --- Base58 ------------------------------------------------------------------------------------

std::string base58_encode(std::span<const std::uint8_t> bytes) {
    // Leading zero bytes add nothing to the number, so they are counted here and written as one
    // '1' each.
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) {
        ++zeros;
    }
    // Base-58 digits, least significant first; log(256)/log(58) < 1.37. A key's
    // bytes pass through here, so the work buffer is one that wipes itself.
    crypto::SecureBuffer digits((bytes.size() - zeros) * 137 / 100 + 1);
    std::size_t length = 0;
    // Multiplies the number so far by 256 and adds the next byte. For the bytes 1, 0 the digits go
    // from 1 to 24, 4, since 256 = 4 * 58 + 24, and the text is "5R".
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
        std::uint32_t carry = bytes[i];
        for (std::size_t j = 0; j < length; ++j) {
            carry += std::uint32_t{digits.data()[j]} << 8;
            digits.data()[j] = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        // The carry left over becomes new top digits. Slots are read only below length, so each is
        // written before it is read.
        while (carry != 0) {
            digits.data()[length++] = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
    }
    std::string text;
    text.reserve(zeros + length);
    text.append(zeros, '1');
    for (std::size_t j = length; j-- > 0;) {
        text += base58_alphabet[digits.data()[j]];
    }
    return text;
}

std::expected<std::vector<std::uint8_t>, EncodingError> base58_decode(std::string_view text) {
    if (text.size() > base58_max_text) {
        return std::unexpected(EncodingError::InvalidLength);
    }
    // The mirror of encoding: each leading '1' stands for one zero byte.
    std::size_t ones = 0;
    while (ones < text.size() && text[ones] == '1') {
        ++ones;
    }
    // Bytes, least significant first; log(58)/log(256) < 0.733. A WIF's key
    // passes through here, so the work buffer is one that wipes itself.
    crypto::SecureBuffer bytes((text.size() - ones) * 733 / 1000 + 1);
    std::size_t length = 0;
    for (std::size_t i = ones; i < text.size(); ++i) {
        std::uint8_t value = base58_values[static_cast<unsigned char>(text[i])];
        if (value == invalid) {
            return std::unexpected(EncodingError::InvalidCharacter);
        }
        std::uint32_t carry = value;
        // Multiplies the number so far by 58 and adds the new value. For "5R", 4 * 58 + 24 = 256
        // leaves byte 0 and carries 1, giving the bytes 1, 0 once reversed.
        for (std::size_t j = 0; j < length; ++j) {
            carry += std::uint32_t{bytes.data()[j]} * 58;
            bytes.data()[j] = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry != 0) {
            bytes.data()[length++] = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
    }
    // Sized once, so no growing leaves a copy behind; the caller wipes it.
    std::vector<std::uint8_t> result;
    result.reserve(ones + length);
    result.assign(ones, 0);
    for (std::size_t j = length; j-- > 0;) {
        result.push_back(bytes.data()[j]);
    }
    return result;
}

std::string base58check_encode(std::span<const std::uint8_t> payload) {
    // The check is the first four bytes of a double SHA-256 over the payload alone.
    auto check = crypto::sha256(crypto::sha256(payload));
    crypto::SecureBuffer data;
    data.reserve(payload.size() + 4);
    data.append(payload);
    data.append(crypto::Bytes(check.data(), 4));
    return base58_encode(data.span());
}

std::expected<std::vector<std::uint8_t>, EncodingError> base58check_decode(std::string_view text) {
    auto data = base58_decode(text);
    if (!data) {
        return data;
    }
    // Must come before the subtraction below, which would wrap around for fewer than four bytes.
    // Exactly four bytes means an empty payload, which is still checked.
    if (data->size() < 4) {
        // Freeing a vector does not clear its memory, so the decoded bytes are wiped before the
        // error return drops them.
        crypto::wipe(*data);
        return std::unexpected(EncodingError::InvalidLength);
    }
    // Points into data, so data must not be resized until the check has been compared.
    std::span<const std::uint8_t> payload(data->data(), data->size() - 4);
    auto check = crypto::sha256(crypto::sha256(payload));
    if (!std::equal(check.begin(), check.begin() + 4, data->end() - 4)) {
        // A mistyped WIF still holds most of its key.
        crypto::wipe(*data);
        return std::unexpected(EncodingError::InvalidChecksum);
    }
    // Shrinking does not reallocate, so no second copy of the payload is made.
    data->resize(data->size() - 4);
    return data;
}

} // namespace corvanthel::encoding
