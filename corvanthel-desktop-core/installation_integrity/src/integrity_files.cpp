#include "corvanthel/installation_integrity/integrity_files.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace corvanthel::integrity {

std::expected<std::string, HashFailure> sha256_of_fd(int fd, std::size_t chunk,
                                                     std::uint64_t limit) {
    crypto::Sha256 hasher;
    std::vector<std::uint8_t> buffer(chunk);
    std::uint64_t total = 0;
    while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(HashFailure::Read);
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(n);
        if (total > limit) {
            return std::unexpected(HashFailure::TooLarge);
        }
        hasher.update(crypto::Bytes(buffer.data(), static_cast<std::size_t>(n)));
    }
    return encoding::hex_encode_lower(hasher.finish());
}

std::expected<std::string, std::string> executable_sha256_of(const OpenedFile& file) {
    constexpr std::uint64_t max_bytes = 536870912;
    const struct stat& st = file.st;
    if (!S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return std::unexpected(std::string("broker installed component identity is invalid"));
    }
    if ((st.st_mode & 0111) == 0) {
        return std::unexpected(std::string("broker installed component is not executable"));
    }
    auto digest = sha256_of_fd(file.fd.get(), 65536, max_bytes);
    if (!digest) {
        return std::unexpected(std::string(digest.error() == HashFailure::TooLarge
                                               ? "broker installed component is too large"
                                               : "broker installed component is unreadable"));
    }
    return std::move(*digest);
}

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

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::optional<std::string> random_hex(std::size_t count) {
    auto bytes = crypto::random_bytes(count);
    if (!bytes) {
        return std::nullopt;
    }
    return encoding::hex_encode_lower(bytes->span());
}

} // namespace corvanthel::integrity
