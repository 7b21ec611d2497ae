/*
 * Checks the recovery phrase functions against fixed data, from the word list up to whole phrases.
 * The word list is tied to one digest first, because turning entropy into words and checking a
 * phrase both depend on each word's index. Known entropy and phrase pairs then run through
 * generation and validation, and near misses of one good phrase must fail. Normalizing is tested
 * apart, since validation itself forgives neither case nor spacing.
 */
#include "corvanthel/portable_key_vault/recovery_phrase.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvanthel/foundation/encoding.hpp"

namespace corvanthel::portable_key_vault {
namespace {

// Covers the list's exact bytes, with a line feed after every word, the last included. A changed
// line ending or a lost final newline gives another digest.
constexpr std::string_view word_list_sha256 =
    "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda";

TEST(RecoveryPhrase, TheShippedAndTheEmbeddedWordListsAreTheStandardOne) {
    // Binary mode, since text mode on Windows would translate line endings before they are hashed.
    std::ifstream file(std::string(CORVANTHEL_SOURCE_DIR) +
                           "/corvanthel-desktop-core/portable_key_vault/data/english.txt",
                       std::ios::binary);
    ASSERT_TRUE(file);
    std::stringstream shipped;
    shipped << file.rdbuf();
    EXPECT_EQ(encoding::hex_encode_lower(crypto::sha256(shipped.str())), word_list_sha256);

    // Rebuilds the file's bytes from the compiled-in words, so one digest proves that both copies
    // agree in content and order.
    std::string embedded;
    for (auto word : english_words()) {
        embedded.append(word).push_back('\n');
    }
    EXPECT_EQ(encoding::hex_encode_lower(crypto::sha256(embedded)), word_list_sha256);
    // The list has 2048 words, so an index fills exactly 11 bits, from 0 to 2047. Lookup is case
    // sensitive.
    EXPECT_EQ(english_word_index("abandon"), 0u);
    EXPECT_EQ(english_word_index("zoo"), 2047u);
    EXPECT_FALSE(english_word_index("Zoo"));
}

TEST(RecoveryPhrase, EntropyGivesThePublishedPhrases) {
    const std::vector<std::pair<std::string, std::string>> vectors{
        {"00000000000000000000000000000000",
         "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "about"},
        {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
         "legal winner thank year wave sausage worth useful legal winner thank yellow"},
        {"80808080808080808080808080808080",
         "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"},
        {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong"},
        {"9e885d952ad362caeb4efe34a8e91bd2",
         "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic"},
        {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
         "hamster diagram private dutch cause delay private meat slide toddler razor book happy "
         "fancy gospel tennis maple dilemma loan word shrug inflict delay length"},
    };
    // 16 bytes give 128 bits plus 4 of checksum, 132 in all, or 12 words of 11 bits. 32 bytes give
    // 256 plus 8, or 24 words.
    for (const auto& [entropy, phrase] : vectors) {
        auto made = mnemonic_from_entropy(encoding::hex_decode(entropy).value());
        ASSERT_TRUE(made) << entropy;
        EXPECT_EQ(made->view(), phrase);
        EXPECT_TRUE(valid_english_mnemonic(phrase)) << phrase;
    }
    // Entropy must be 128 to 256 bits in steps of 32, so 120 and 136 bits are both refused.
    EXPECT_FALSE(mnemonic_from_entropy(std::vector<std::uint8_t>(15)));
    EXPECT_FALSE(mnemonic_from_entropy(std::vector<std::uint8_t>(17)));
}

TEST(RecoveryPhrase, OnlyWellFormedPhrasesWithTheirChecksumAreValid) {
    const std::string twelve =
        "legal winner thank year wave sausage worth useful legal winner thank yellow";
    // Each entry breaks the valid phrase in one way. In the first, every word is in the list, so
    // only the checksum can reject it.
    const std::vector<std::pair<std::string, std::string>> invalid{
        {"wrong checksum word",
         "legal winner thank year wave sausage worth useful legal winner thank year"},
        {"eleven words", "legal winner thank year wave sausage worth useful legal winner thank"},
        {"thirteen words", twelve + " yellow"},
        {"word outside the list", "legal winner thank year wave sausage worth useful legal "
                                  "winner thank yellowish"},
        {"upper case", "LEGAL winner thank year wave sausage worth useful legal winner thank "
                       "yellow"},
        {"double space", "legal  winner thank year wave sausage worth useful legal winner thank "
                         "yellow"},
        {"trailing space", twelve + " "},
        {"empty", ""},
    };
    EXPECT_TRUE(valid_english_mnemonic(twelve));
    for (const auto& [name, phrase] : invalid) {
        EXPECT_FALSE(valid_english_mnemonic(phrase)) << name;
    }
}

TEST(RecoveryPhrase, NormalizingSplitsAtAnyWhiteSpaceAndLowersLetters) {
    // U+3000 takes three bytes in UTF-8, so splitting byte by byte on ASCII spaces would miss it.
    EXPECT_EQ(normalize_phrase("  Legal\tWINNER \n thank\u3000year  ").view(),
              "legal winner thank year");
    EXPECT_EQ(normalize_phrase(" \t ").view(), "");
}

} // namespace
} // namespace corvanthel::portable_key_vault
