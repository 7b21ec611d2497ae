// A temporary folder per test (mode 0700, removed afterwards) and small file
// helpers for the installation-integrity tests.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvanthel::testing {

class TempFolderTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the file whole and sets its mode.
    static void put(const std::filesystem::path& path, const std::string& bytes,
                    mode_t mode = 0600);
    [[nodiscard]] static std::string slurp(const std::filesystem::path& path);
    [[nodiscard]] static mode_t mode_of(const std::filesystem::path& path);
    // File names in the folder, sorted.
    [[nodiscard]] static std::vector<std::string> names_in(const std::filesystem::path& folder);
    [[nodiscard]] static bool running_as_root();
    // Runs `body` in a child process whose files may grow to at most
    // `max_file_bytes` (a larger write fails with EFBIG); returns its exit status.
    [[nodiscard]] static int run_with_file_size_limit(std::size_t max_file_bytes,
                                                      const std::function<int()>& body);

    std::filesystem::path root_;
};

// Standard padded base64 of 32 fresh random bytes, standing in for a public key.
[[nodiscard]] std::string fresh_public_key_text();

// Lower-case hex SHA-256.
[[nodiscard]] std::string sha256_hex_of(const std::string& bytes);

} // namespace corvanthel::testing
