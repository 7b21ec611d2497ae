/*
 * Gives each test its own temporary folder, with helpers that write, read and inspect files in it.
 * SetUp stores the new folder in root_, and TearDown removes whatever is left under that path. The
 * size-limit helper forks, because a lowered limit would otherwise stay on the test process.
 */
#include "integrity_fixture.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvanthel::testing {

namespace fs = std::filesystem;

void TempFolderTest::SetUp() {
    // mkdtemp overwrites the X characters in place, so the string must be writable and afterwards
    // holds the real path.
    std::string pattern = (fs::temp_directory_path() / "integrity-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
}

void TempFolderTest::TearDown() {
    std::error_code ignored;
    // Folders a test made read-only must be opened up again to be removed.
    for (auto it = fs::recursive_directory_iterator(root_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // Links are skipped because chmod follows them and would change a folder outside root_.
        // The mode is set before the iterator's increment enters the folder.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            ::chmod(it->path().c_str(), 0700);
        }
    }
    fs::remove_all(root_, ignored);
}

void TempFolderTest::put(const fs::path& path, const std::string& bytes, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good()) << path;
    }
    // Set after the stream has closed, so a read-only mode doesn't hinder the write, and the umask
    // has no say in the result.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string TempFolderTest::slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t TempFolderTest::mode_of(const fs::path& path) {
    struct stat st{};
    // lstat reports on a link itself, not its target. The mask drops the file type and keeps the
    // permission, setuid, setgid and sticky bits.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> TempFolderTest::names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool TempFolderTest::running_as_root() {
    // Root bypasses ordinary permission bits, so a test expecting a refused open must know about
    // it.
    return ::geteuid() == 0;
}

int TempFolderTest::run_with_file_size_limit(std::size_t max_file_bytes,
                                             const std::function<int()>& body) {
    pid_t child = ::fork();
    // SIGXFSZ is ignored first, since its default action would kill the child before a write could
    // return an error. _exit skips the exit handlers and stdio buffers copied from the parent.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit{max_file_bytes, max_file_bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Only the low eight bits of the body's result arrive, so 256 reads as 0. A child ended by a
    // signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string fresh_public_key_text() {
    // The trust files' readers check form and length, not the curve point.
    auto bytes = crypto::random_bytes(32);
    EXPECT_TRUE(bytes);
    return encoding::base64_encode(bytes->span());
}

std::string sha256_hex_of(const std::string& bytes) {
    return encoding::hex_encode_lower(crypto::sha256(bytes));
}

} // namespace corvanthel::testing
