#include "integrity_files.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace corvanthel::integrity {

namespace {

std::expected<OpenedFile, OpenFailure> open_and_stat(const std::filesystem::path& path, int flags) {
    int raw;
    do {
        raw = ::open(path.c_str(), flags);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        return std::unexpected(OpenFailure{true, errno});
    }
    OpenedFile file{UniqueFd(raw), {}};
    if (::fstat(file.fd.get(), &file.st) != 0) {
        return std::unexpected(OpenFailure{false, errno});
    }
    return file;
}

} // namespace

std::expected<OpenedFile, OpenFailure> open_no_follow(const std::filesystem::path& path) {
    return open_and_stat(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

std::expected<OpenedFile, OpenFailure> open_folder_no_follow(const std::filesystem::path& path) {
    return open_and_stat(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::expected<std::string, int> read_up_to(int fd, std::size_t limit) {
    std::string out;
    std::vector<char> buffer(std::min<std::size_t>(limit, 65536) + 1);
    while (out.size() < limit) {
        std::size_t room = std::min(buffer.size(), limit - out.size());
        ssize_t n = ::read(fd, buffer.data(), room);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno);
        }
        if (n == 0) {
            break;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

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

std::string sha256_hex(std::string_view bytes) {
    return encoding::hex_encode_lower(crypto::sha256(bytes));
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

bool is_hex64(std::string_view text) {
    return is_lower_hex64(ascii_lower(text));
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

bool write_all(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> random_hex(std::size_t count) {
    auto bytes = crypto::random_bytes(count);
    if (!bytes) {
        return std::nullopt;
    }
    return encoding::hex_encode_lower(bytes->span());
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status{};
    if (!fd || ::fstat(fd.get(), &status) != 0) return std::nullopt;
    // Sized once: the service executable is megabytes and is read several times.
    std::string bytes(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) bytes.resize(bytes.size() * 2);
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

} // namespace corvanthel::integrity
