// Recovery phrases in the twelve-to-twenty-four word mnemonic form with the
// English word list: only the words, the word counts and the checksum are used
// (keys come from the vault's own derivation, never from the mnemonic's seed).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/foundation/crypto.hpp"

namespace corvanthel::portable_key_vault {

// The 2048 words in list order, compiled in from the folder's data file.
[[nodiscard]] const std::array<std::string_view, 2048>& english_words();

// The word's position in the list; none for a text that is not one of its words.
[[nodiscard]] std::optional<std::size_t> english_word_index(std::string_view word);

// The phrase's words in lower case joined by single spaces: the text split at
// runs of white space.
[[nodiscard]] crypto::SecureBuffer normalize_phrase(std::string_view phrase);

// True for words separated by single spaces, 12, 15, 18, 21 or 24 of them,
// each from the list, whose last bits are the checksum of the entropy.
[[nodiscard]] bool valid_english_mnemonic(std::string_view phrase);

// The phrase of 16, 20, 24, 28 or 32 bytes of entropy; none for another length.
[[nodiscard]] std::optional<crypto::SecureBuffer> mnemonic_from_entropy(crypto::Bytes entropy);

} // namespace corvanthel::portable_key_vault
