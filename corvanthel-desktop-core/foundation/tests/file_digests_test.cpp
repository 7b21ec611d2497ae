#include "corvanthel/foundation/file_digests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvanthel/foundation/unique_fd.hpp"

namespace corvanthel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileDigestsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "file-digests-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        file_ = dir_ / "program";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    void write(const std::string& text) const { std::ofstream(file_, std::ios::binary) << text; }
    std::expected<crypto::Sha256Digest, FileDigestFailure>
    digest(FileDigests& digests, std::uint64_t limit = UINT64_MAX) {
        UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
        return digests.sha256(fd.get(), limit);
    }

    fs::path dir_;
    fs::path file_;
};

// A settled file is read once; a rewrite that keeps the size and puts the old
// modification time back is still seen, because its change time moved.
TEST_F(FileDigestsTest, RemembersASettledFileAndSeesARewrite) {
    FileDigests digests(10ms);
    const std::string program(1 << 16, 'p');
    write(program);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(digest(digests), crypto::sha256(program));
    const auto read_once = digests.bytes_read();
    EXPECT_EQ(read_once, program.size());
    ASSERT_EQ(digest(digests), crypto::sha256(program));
    EXPECT_EQ(digests.bytes_read(), read_once);

    struct stat before{};
    ASSERT_EQ(::stat(file_.c_str(), &before), 0);
    {
        UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(fd.get(), "q", 1, 4096), 1);
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
    std::string rewritten = program;
    rewritten[4096] = 'q';
    EXPECT_EQ(digest(digests), crypto::sha256(rewritten));
}

// A file changed just now could still be written within the same clock tick,
// so it is read again on every check.
TEST_F(FileDigestsTest, ReadsAFreshFileEveryTime) {
    FileDigests digests;
    write("fresh");
    ASSERT_TRUE(digest(digests));
    ASSERT_TRUE(digest(digests));
    EXPECT_EQ(digests.bytes_read(), 10u);
}

// The whole file counts whatever the handle's position, and the limit holds for
// a remembered file as for a read one.
TEST_F(FileDigestsTest, HashesFromTheStartAndKeepsTheLimit) {
    FileDigests digests(0ns);
    write("0123456789");
    UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    char skipped[4];
    ASSERT_EQ(::read(fd.get(), skipped, sizeof skipped), 4);
    EXPECT_EQ(digests.sha256(fd.get()), crypto::sha256(std::string_view("0123456789")));
    EXPECT_EQ(digest(digests, 9).error(), FileDigestFailure::TooLarge);
    EXPECT_TRUE(digest(digests, 10));

    UniqueFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(digests.sha256(folder.get()).error(), FileDigestFailure::Read);
    // A pipe with no writer reads as empty: refused, not the digest of nothing.
    ASSERT_EQ(::mkfifo((dir_ / "handle-pipe").c_str(), 0600), 0);
    UniqueFd pipe(::open((dir_ / "handle-pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_EQ(digests.sha256(pipe.get()).error(), FileDigestFailure::Read);
}

// By path: only a regular file within the limit has a digest, and a pipe where a
// file was expected is refused at once rather than waited on.
TEST_F(FileDigestsTest, DigestByPathOnlyOfARegularFile) {
    write("0123456789");
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(path_sha256(file_), crypto::sha256(std::string_view("0123456789")));
    EXPECT_FALSE(path_sha256(file_, 9));
    for (const fs::path& other : {dir_ / "missing", dir_, dir_ / "pipe"}) {
        SCOPED_TRACE(other.string());
        EXPECT_FALSE(path_sha256(other));
        EXPECT_FALSE(same_file_contents(other, other));
    }
    std::ofstream(dir_ / "copy", std::ios::binary) << "0123456789";
    EXPECT_TRUE(same_file_contents(file_, dir_ / "copy"));
}

// A settled file is read once and then served while it stays the same file,
// unchanged, at its path; any change since is read again, and a path that no
// longer names a regular file fails as a read would, in each case after a
// served check.
TEST_F(FileDigestsTest, SettledTextIsServedUntilTheFileChanges) {
    const std::string text = R"({"record":"as signed"})";
    const std::string other = R"({"record":"as edited"})";
    auto put_back_times = [](const fs::path& file, const struct stat& before) {
        const timespec times[2] = {before.st_atim, before.st_mtim};
        return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
    };
    struct Change {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::optional<std::string> read_after; // nothing: the read fails
        std::optional<FileError> failure;
    };
    const std::vector<Change> changes = {
        {"unchanged", [](const fs::path&) {}, text, std::nullopt},
        {"rewritten in place with the same size and times",
         [&](const fs::path& file) {
             struct stat before{};
             ASSERT_EQ(::stat(file.c_str(), &before), 0);
             std::ofstream(file, std::ios::binary) << other;
             ASSERT_TRUE(put_back_times(file, before));
         },
         other, std::nullopt},
        {"replaced by another file of the same size",
         [&](const fs::path& file) {
             std::ofstream(file.string() + ".new", std::ios::binary) << other;
             fs::rename(file.string() + ".new", file);
         },
         other, std::nullopt},
        {"removed", [](const fs::path& file) { fs::remove(file); }, std::nullopt,
         FileError::Missing},
        {"replaced by a link to its own copy",
         [&](const fs::path& file) {
             fs::rename(file, file.string() + ".kept");
             fs::create_symlink(file.string() + ".kept", file);
         },
         std::nullopt, FileError::SymbolicLink},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        SettledFileTexts texts(10ms);
        const fs::path file = dir_ / "record";
        std::error_code ignored;
        fs::remove(file, ignored);
        std::ofstream(file, std::ios::binary) << text;
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(texts.read(file, 1024), text);
        ASSERT_EQ(texts.read(file, 1024), text);
        EXPECT_EQ(texts.reads(), 1u);
        change.make(file);
        auto after = texts.read(file, 1024);
        if (change.read_after) {
            EXPECT_EQ(after, *change.read_after);
        } else {
            ASSERT_FALSE(after);
            EXPECT_EQ(after.error().code, *change.failure);
        }
        fs::remove(file.string() + ".kept", ignored);
    }
}

// A file changed just now, or larger than the bound, is read each time.
TEST_F(FileDigestsTest, FreshOrOversizedTextIsReadEveryTime) {
    SettledFileTexts texts;
    write("fresh");
    EXPECT_EQ(texts.read(file_, 1024), "fresh");
    EXPECT_EQ(texts.read(file_, 1024), "fresh");
    EXPECT_EQ(texts.reads(), 2u);

    SettledFileTexts settled(10ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(settled.read(file_, 4).error().code, FileError::TooLarge);
    EXPECT_EQ(settled.read(file_, 4).error().code, FileError::TooLarge);
    EXPECT_EQ(settled.reads(), 2u);
}

} // namespace
} // namespace corvanthel
