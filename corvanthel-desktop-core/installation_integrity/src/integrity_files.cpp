/*
 * Hashes opened files and handles the hex text used for digests and random names. The executable
 * check first judges the fstat data taken at open, then hashes through the same handle and turns
 * failure codes into broker messages.
 */
#include "corvanthel/installation_integrity/integrity_files.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/file_digests.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace corvanthel::integrity {

std::expected<std::string, HashFailure> sha256_of_fd(int fd, std::uint64_t limit) {
    auto digest = file_digests().sha256(fd, limit);
    if (!digest) {
        return std::unexpected(digest.error() == FileDigestFailure::TooLarge ? HashFailure::TooLarge
                                                                             : HashFailure::Read);
    }
    return encoding::hex_encode_lower(*digest);
}

std::expected<std::string, std::string> executable_sha256_of(const OpenedFile& file) {
    constexpr std::uint64_t max_bytes = 536870912;
    const struct stat& st = file.st;
    if (!S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return std::unexpected(std::string("broker installed component identity is invalid"));
    }
    // One execute bit of any class is enough: 0744 passes, 0644 does not.
    if ((st.st_mode & 0111) == 0) {
        return std::unexpected(std::string("broker installed component is not executable"));
    }
    // The limit is applied again while reading, because the file may have grown since its fstat.
    auto digest = sha256_of_fd(file.fd.get(), max_bytes);
    if (!digest) {
        return std::unexpected(std::string(digest.error() == HashFailure::TooLarge
                                               ? "broker installed component is too large"
                                               : "broker installed component is unreadable"));
    }
    return std::move(*digest);
}

// Upper-case digits are refused, so text in mixed case must go through ascii_lower first.
bool is_lower_hex64(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Only A to Z change, whatever the locale; bytes of multi-byte characters stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The count is in bytes, so the text is twice as long: 16 gives 32 digits.
std::optional<std::string> random_hex(std::size_t count) {
    auto bytes = crypto::random_bytes(count);
    if (!bytes) {
        return std::nullopt;
    }
    return encoding::hex_encode_lower(bytes->span());
}

} // namespace corvanthel::integrity
