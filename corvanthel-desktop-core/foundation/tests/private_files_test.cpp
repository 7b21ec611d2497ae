/*
 * Checks the private-file helpers against a real file system: creating and checking owner-only
 * folders, atomic writes, bounded reads, durability tracing and file locks. Tests built on the
 * fixtures work inside a fresh temporary folder, put files there with a known mode, call the
 * library, then compare modes, contents and the sorted folder listing. Step order is observed in
 * two ways: a hook that appends to the shared vector g_steps, which a test clears before it
 * records, and a scoped FileOperationLog whose entries are compared directly or passed to
 * durability_faults. Refusals are checked by error code, and often by what was left untouched on
 * disk.
 */
#include "corvanthel/foundation/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace corvanthel {
namespace {

namespace fs = std::filesystem;

// Gives a test its own empty root_, so exact folder listings can be asserted without interference
// from other tests or runs.
class PrivateFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the X characters in place, so the path has to sit in a mutable string,
        // and root_ may be taken from it only after the call has succeeded.
        std::string pattern = (fs::temp_directory_path() / "private-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Uses lstat so that a symbolic link would report its own mode, not that of its target. The
    // mask drops the file type bits and keeps permissions, set-id and sticky bits: a folder's
    // 040700 becomes 0700.
    static mode_t mode_of(const fs::path& path) {
        struct stat st{};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    // The stream is a temporary that is flushed and closed at the end of its statement, so the
    // text is on file before chmod runs. The explicit chmod is needed because the mode of a newly
    // created file depends on the umask.
    static void put(const fs::path& path, const std::string& text, mode_t mode = 0600) {
        std::ofstream(path, std::ios::binary) << text;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    // Hidden names are listed too, so a forgotten dot-prefixed temporary makes an exact comparison
    // fail.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(root_)) {
            out.push_back(entry.path().filename().string());
        }
        // Directory iteration has no defined order; sorting lets callers compare with a fixed
        // list.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root_;
};

TEST_F(PrivateFiles, EnsureCreatesMissingFoldersOwnerOnly) {
    ::umask(0022);
    // Three levels are missing at once. Checking both the outermost and the innermost shows that
    // intermediate folders get 0700 too, where a plain mkdir with 0777 under umask 0022 would give
    // 0755.
    fs::path nested = root_ / "a" / "b" / "c";
    ASSERT_TRUE(ensure_private_directory(nested));
    EXPECT_EQ(mode_of(nested), 0700u);
    EXPECT_EQ(mode_of(root_ / "a"), 0700u);
    EXPECT_TRUE(check_private_directory(nested));
    // A second call finds it as it left it.
    EXPECT_TRUE(ensure_private_directory(nested));
}

// What the durable-step hook saw, in order.
std::vector<std::pair<std::string, fs::path>> g_steps;
// Copies both arguments because the view and the reference need not outlive the call. It is a
// plain function without captures, which is why the record has to live in a global.
void record_step(std::string_view step, const fs::path& path) {
    g_steps.emplace_back(std::string(step), path);
}

// With root_ already present, a is the first folder made. Its parent is synced before b is
// attempted, so b is not built on a folder entry that a power loss could still take away.
TEST_F(PrivateFiles, EnsureSyncsTheParentOfEveryFolderItCreates) {
    g_steps.clear();
    ASSERT_TRUE(ensure_private_directory(root_ / "a" / "b", &record_step));
    using Steps = std::vector<std::pair<std::string, fs::path>>;
    EXPECT_EQ(g_steps, (Steps{{"folder-created", root_ / "a"},
                              {"parent-synced", root_},
                              {"folder-created", root_ / "a" / "b"},
                              {"parent-synced", root_ / "a"}}));
    // Folders already there are not created, so nothing new needs syncing.
    g_steps.clear();
    ASSERT_TRUE(ensure_private_directory(root_ / "a" / "b", &record_step));
    EXPECT_TRUE(g_steps.empty());
}

// A umask of 0777 strips all permission bits, so mkdir with 0700 yields 0700 & ~0777 = 0. The
// expected 0700 can therefore come only from setting the mode again after creation.
TEST_F(PrivateFiles, EnsureRestoresModeTheUmaskTookAway) {
    // The umask belongs to the whole process. The old value is put back before the first
    // assertion, because a failing ASSERT returns at once and would leave later tests unable to
    // use the files they create.
    mode_t old = ::umask(0777);
    auto made = ensure_private_directory(root_ / "strict");
    ::umask(old);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(mode_of(root_ / "strict"), 0700u);
}

TEST_F(PrivateFiles, FoldersThatAreNotPrivateAreRefused) {
    fs::path open_folder = root_ / "open";
    ASSERT_EQ(::mkdir(open_folder.c_str(), 0700), 0);
    // mkdir's mode is filtered by the umask, chmod's is not, so this gives exactly 0755 whatever
    // umask the process has.
    ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);
    fs::path real = root_ / "real";
    ASSERT_TRUE(ensure_private_directory(real));
    fs::path link = root_ / "link";
    // The link leads to a folder that would pass the check itself, so a refusal can only be due to
    // the link.
    fs::create_directory_symlink(real, link);
    put(root_ / "file", "x");

    struct Case {
        fs::path path;
        FileError expected;
    } cases[] = {
        {open_folder, FileError::WrongMode},
        {link, FileError::SymbolicLink},
        {root_ / "file", FileError::NotDirectory},
        {root_ / "absent", FileError::Missing},
    };
    for (const auto& c : cases) {
        auto checked = check_private_directory(c.path);
        ASSERT_FALSE(checked) << c.path;
        EXPECT_EQ(checked.error().code, c.expected) << c.path;
        EXPECT_EQ(checked.error().path, c.path.string());
        // An absent folder is left out here because ensure_private_directory would create it and
        // succeed instead of refusing.
        if (c.expected != FileError::Missing) {
            auto ensured = ensure_private_directory(c.path);
            ASSERT_FALSE(ensured) << c.path;
            EXPECT_EQ(ensured.error().code, c.expected) << c.path;
        }
    }
    // Refusing is all it does: the open folder keeps its mode.
    EXPECT_EQ(mode_of(open_folder), 0755u);
}

TEST_F(PrivateFiles, FolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing a folder's owner needs root";
    }
    fs::path folder = root_ / "theirs";
    ASSERT_TRUE(ensure_private_directory(folder));
    // The test runs as user 0 at this point, so a different owner id makes the folder someone
    // else's. Its mode is still the private one set by the call above, which leaves ownership as
    // the sole reason to refuse.
    ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
    auto checked = check_private_directory(folder);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, FileError::WrongOwner);
    EXPECT_NE(checked.error().message().find(folder.string()), std::string::npos);
}

TEST_F(PrivateFiles, AtomicWriteCreatesAndReplacesWithExactModeAndNoLeftover) {
    ::umask(0077);
    fs::path target = root_ / "record.json";
    ASSERT_TRUE(write_file_atomic(target, std::string_view("first")));
    EXPECT_EQ(mode_of(target), 0600u);
    // Under umask 0077 a file merely created with 0644 would end up as 0600. Expecting 0644 shows
    // that the requested mode is applied in full, and that it replaces the mode of the earlier
    // file.
    ASSERT_TRUE(write_file_atomic(target, std::string_view("second, longer"), 0644));
    EXPECT_EQ(mode_of(target), 0644u);
    auto back = read_file_bounded(target, 100);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "second, longer");
    EXPECT_EQ(names(), std::vector<std::string>{"record.json"});
}

TEST_F(PrivateFiles, AtomicWriteReplacesASymbolicLinkNotItsTarget) {
    fs::path outside = root_ / "outside";
    put(outside, "keep");
    fs::path target = root_ / "target";
    fs::create_symlink(outside, target);
    // Replacing by rename acts on the name, so the link gives way to a regular file. Opening the
    // target for writing would have followed the link and overwritten "keep".
    ASSERT_TRUE(write_file_atomic(target, std::string_view("new")));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(*read_file_bounded(outside, 10), "keep");
    EXPECT_EQ(*read_file_bounded(target, 10), "new");
}

TEST_F(PrivateFiles, FailedAtomicWriteLeavesOldContentAndNoTemporary) {
    fs::path target = root_ / "item";
    ASSERT_TRUE(write_file_atomic(target, std::string_view("old")));
    // A folder in the way makes the final rename fail after the data is written.
    fs::path blocked = root_ / "blocked";
    // A regular file cannot be renamed over a folder, and the child inside also rules out
    // replacing it as an empty one.
    ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((blocked / "child").c_str(), 0700), 0);
    auto written = write_file_atomic(blocked, std::string_view("new"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, FileError::Io);
    // The listing shows the cleanup: a temporary left beside the target would appear as a third
    // name.
    EXPECT_EQ(names(), (std::vector<std::string>{"blocked", "item"}));
    EXPECT_EQ(*read_file_bounded(target, 10), "old");
    // The writer does not create parent folders. An absent one is reported as Missing, which
    // callers can tell apart from the general Io of the failed rename.
    auto missing_folder = write_file_atomic(root_ / "none" / "x", std::string_view("x"));
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error().code, FileError::Missing);
}

TEST_F(PrivateFiles, TemporaryLeftByACrashIsIgnored) {
    fs::path target = root_ / "item";
    ASSERT_TRUE(write_file_atomic(target, std::string_view("intact")));
    // The recognised form is a dot, the target's name, ".tmp-" and sixteen lowercase hex digits.
    std::string leftover = ".item.tmp-0123456789abcdef";
    put(root_ / leftover, "half-writ");
    EXPECT_TRUE(is_temporary_file_name(leftover));
    // An earlier version's name: ignored by readers, but not one a sweep removes.
    EXPECT_FALSE(is_fresh_temporary_file_name(leftover));
    EXPECT_EQ(*read_file_bounded(target, 100), "intact");
    // A later write is not disturbed by it either.
    ASSERT_TRUE(write_file_atomic(target, std::string_view("next")));
    EXPECT_EQ(*read_file_bounded(target, 100), "next");

    // Near misses of that form: no suffix at all, a dot but no suffix, too few digits, no leading
    // dot, and uppercase digits. A loose match would make readers skip genuine files.
    for (std::string_view name : {"item", ".item", ".item.tmp-0123", "item.tmp-0123456789abcdef",
                                  ".item.tmp-0123456789ABCDEF"}) {
        EXPECT_FALSE(is_temporary_file_name(name)) << name;
    }
}

TEST_F(PrivateFiles, AtomicWriteWithAFixedTemporaryNameReplacesItsLeftover) {
    fs::path target = root_ / "vault";
    // The suffix is appended to the target's name, so this is the very path the write below will
    // use for its temporary. The leftover must be replaced, not treated as a collision.
    put(root_ / "vault.tmp", "partial");
    AtomicWriteOptions options;
    options.temporary_suffix = ".tmp";
    options.hook = &record_step;
    g_steps.clear();
    ASSERT_TRUE(write_file_atomic(target, std::string_view("sealed"), options));
    EXPECT_EQ(names(), std::vector<std::string>{"vault"});
    EXPECT_EQ(*read_file_bounded(target, 100), "sealed");
    std::vector<std::string> steps;
    for (const auto& [step, path] : g_steps) {
        // The hook is given the final target in all steps, even in those that act on the
        // temporary.
        EXPECT_EQ(path, target);
        steps.push_back(step);
    }
    // Data is synced before the rename so that the final name cannot point at incomplete bytes
    // after a power loss; the folder is synced last so that the rename itself lasts.
    EXPECT_EQ(steps, (std::vector<std::string>{"temporary-created", "data-written", "data-synced",
                                               "renamed", "folder-synced"}));
}

// The caller's last word comes after the new bytes are durable and before they
// replace the file; a refusal there leaves the old file and no temporary.
TEST_F(PrivateFiles, AtomicWriteAsksBeforeReplacing) {
    fs::path target = root_ / "vault";
    ASSERT_TRUE(write_file_atomic(target, std::string_view("old"), AtomicWriteOptions{}));
    // The refusal runs first, while the file still holds "old"; the second round then shows that
    // the same write goes through once allowed.
    for (const bool allow : {false, true}) {
        AtomicWriteOptions options;
        options.temporary_suffix = ".tmp";
        options.hook = &record_step;
        g_steps.clear();
        std::vector<std::string> steps_before_asked;
        options.before_replacing = [&]() -> FileResult<void> {
            // Takes a snapshot of the steps recorded up to the moment of the question. The vector
            // is compared exactly, so being asked twice would add repeated entries and fail as
            // well.
            for (const auto& entry : g_steps) {
                steps_before_asked.push_back(entry.first);
            }
            if (!allow) {
                // The callback's failure becomes the result of the write: the Busy given here is
                // the code expected from write_file_atomic below.
                return std::unexpected(FileFailure{FileError::Busy, "elsewhere", 0});
            }
            return {};
        };
        auto written = write_file_atomic(target, std::string_view("new"), options);
        EXPECT_EQ(steps_before_asked,
                  (std::vector<std::string>{"temporary-created", "data-written", "data-synced"}))
            << allow;
        EXPECT_EQ(names(), std::vector<std::string>{"vault"}) << allow;
        if (allow) {
            ASSERT_TRUE(written);
            EXPECT_EQ(*read_file_bounded(target, 100), "new");
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().code, FileError::Busy);
            EXPECT_EQ(*read_file_bounded(target, 100), "old");
        }
    }
}

TEST_F(PrivateFiles, AtomicWriteThatKeepsExistingNeverOverwrites) {
    fs::path target = root_ / "kept";
    AtomicWriteOptions keep;
    keep.keep_existing = true;
    ASSERT_TRUE(write_file_atomic(target, std::string_view("first"), keep));
    auto again = write_file_atomic(target, std::string_view("second"), keep);
    ASSERT_FALSE(again);
    // EEXIST in sys_errno is what tells a caller that the name was already taken, as opposed to
    // some other failed step.
    EXPECT_EQ(again.error().sys_errno, EEXIST);
    EXPECT_EQ(*read_file_bounded(target, 100), "first");
    EXPECT_EQ(names(), std::vector<std::string>{"kept"});
}

// A name up to the file system's 255-byte limit is written, replacing or
// keeping, and the temporary it went through is one readers ignore.
TEST_F(PrivateFiles, AtomicWriteTakesNamesUpToTheLongestAllowed) {
    // A temporary of the form seen above adds 22 bytes to the name: one dot, five for ".tmp-" and
    // sixteen digits. 233 + 22 = 255 just fits, 234 + 22 = 256 does not, so from there on the
    // target's name cannot be carried whole in that form.
    for (const std::size_t length : {233u, 234u, 255u}) {
        SCOPED_TRACE(length);
        for (const bool keep : {false, true}) {
            // A different letter for the two modes keeps the names distinct; otherwise the
            // keep_existing write would find the file from the round before and refuse.
            const fs::path target = root_ / std::string(length, keep ? 'k' : 'r');
            std::vector<std::string> temporaries;
            {
                FileOperationLog log;
                AtomicWriteOptions options;
                options.keep_existing = keep;
                ASSERT_TRUE(write_file_atomic(target, std::string_view("whole"), options));
                for (const FileOperation& operation : log.operations(root_)) {
                    if (operation.kind == FileOperationKind::Create) {
                        temporaries.push_back(operation.path.filename().string());
                    }
                }
            }
            EXPECT_EQ(*read_file_bounded(target, 100), "whole");
            ASSERT_EQ(temporaries.size(), 1u);
            EXPECT_TRUE(is_temporary_file_name(temporaries.front())) << temporaries.front();
            EXPECT_TRUE(is_fresh_temporary_file_name(temporaries.front())) << temporaries.front();
        }
    }
    // Three lengths in two modes make six targets, and nothing else may remain.
    EXPECT_EQ(names().size(), 6u);
}

// Each write and removal, traced through the recorder, in the order a power
// loss would have to respect: data synced before the name is given, and every
// name given, removed or made followed by a sync of its folder.
TEST_F(PrivateFiles, EveryWriteAndRemovalEndsDurable) {
    using Kind = FileOperationKind;
    const fs::path replaced = root_ / "replaced";
    // Written before a log exists, so that this preparation does not show up among the recorded
    // operations.
    ASSERT_TRUE(write_file_atomic(replaced, std::string_view("old"), AtomicWriteOptions{}));
    // The cases run in order and build on one another: the last removes the file that the first
    // replaced, while "kept" and folder "a" stay behind for the checks after the loop.
    struct Case {
        const char* name;
        std::function<bool()> act;
        std::vector<Kind> kinds;
    } cases[] = {
        {"replacing",
         [&] { return bool(write_file_atomic(replaced, std::string_view("new"))); },
         {Kind::Create, Kind::Write, Kind::FileSync, Kind::Rename, Kind::FolderSync}},
        {"creating exclusively",
         [&] {
             AtomicWriteOptions keep;
             keep.keep_existing = true;
             // Exclusive creation is recorded as Place, not Rename, since a plain rename would
             // silently overwrite a file that is already there.
             return bool(write_file_atomic(root_ / "kept", std::string_view("x"), keep));
         },
         {Kind::Create, Kind::Write, Kind::FileSync, Kind::Place, Kind::FolderSync}},
        {"into folders made on the way",
         [&] {
             // Two folders, each made and then synced into its parent, give four operations,
             // followed by the five of an ordinary write: nine in all.
             return make_folders_durably(root_ / "a" / "b") &&
                    write_file_atomic(root_ / "a" / "b" / "f", std::string_view("x"));
         },
         {Kind::MakeFolder, Kind::FolderSync, Kind::MakeFolder, Kind::FolderSync, Kind::Create,
          Kind::Write, Kind::FileSync, Kind::Rename, Kind::FolderSync}},
        {"removing",
         [&] { return remove_file_durably(replaced).value_or(false); },
         {Kind::Unlink, Kind::FolderSync}},
    };
    for (const auto& c : cases) {
        FileOperationLog log;
        ASSERT_TRUE(c.act()) << c.name;
        const auto operations = log.operations(root_);
        std::vector<Kind> kinds;
        for (const auto& operation : operations) {
            kinds.push_back(operation.kind);
        }
        EXPECT_EQ(kinds, c.kinds) << c.name;
        EXPECT_EQ(durability_faults(operations), std::vector<std::string>{}) << c.name;
    }
    // Exclusive creation leaves only the final name, and refuses a taken one,
    // a dangling link included, without touching it.
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
    AtomicWriteOptions keep;
    keep.keep_existing = true;
    // Starts at a value other than the expected one, so finding Replace afterwards proves that the
    // call stored it. Reaching that stage means the taken name was noticed when the finished
    // temporary was to be placed.
    WriteStage stage = WriteStage::Create;
    keep.failed_stage = &stage;
    for (const char* taken : {"kept", "dangling"}) {
        auto again = write_file_atomic(root_ / taken, std::string_view("y"), keep);
        ASSERT_FALSE(again) << taken;
        EXPECT_EQ(again.error().sys_errno, EEXIST) << taken;
        EXPECT_EQ(stage, WriteStage::Replace) << taken;
    }
    EXPECT_EQ(*read_file_bounded(root_ / "kept", 10), "x");
    // Following the dangling link would have created its target, so its absence shows that the
    // link itself counted as the taken name.
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "dangling", "kept"}));
    // Removing what is not there still syncs the folder, and is no failure.
    FileOperationLog log;
    // A result that holds an error does not compare equal to false, so this checks for success as
    // well as for "nothing removed".
    EXPECT_EQ(remove_file_durably(root_ / "absent"), false);
    EXPECT_EQ(durability_faults(log.operations(root_)), std::vector<std::string>{});
}

// The check itself catches each way a write can be left undone by a power loss.
TEST_F(PrivateFiles, DurabilityFaultsNameEachUnsyncedStep) {
    using Kind = FileOperationKind;
    const fs::path folder = "/d";
    const fs::path temporary = "/d/.f.tmp-0";
    const fs::path final_name = "/d/f";
    const FileOperation create{Kind::Create, temporary, {}};
    const FileOperation write{Kind::Write, temporary, {}};
    const FileOperation sync{Kind::FileSync, temporary, {}};
    const FileOperation rename{Kind::Rename, temporary, final_name};
    const FileOperation place{Kind::Place, temporary, final_name};
    const FileOperation folder_sync{Kind::FolderSync, folder, {}};
    // An empty fault means that the sequence must be accepted. Position matters, not mere
    // presence: create, write, sync, folder_sync, rename contains a folder sync, but it comes
    // before the rename and so does not cover it.
    struct Case {
        std::vector<FileOperation> operations;
        std::string fault;
    } cases[] = {
        {{create, write, sync, rename, folder_sync}, ""},
        {{create, write, rename, folder_sync}, "named before its data was synced: /d/f"},
        {{create, write, sync, rename}, "folder not synced after naming: /d/f"},
        {{create, write, sync, folder_sync, rename}, "folder not synced after naming: /d/f"},
        {{create, write, sync, place, folder_sync}, ""},
        {{create, write, place, folder_sync}, "named before its data was synced: /d/f"},
        {{create, write, sync, place}, "folder not synced after naming: /d/f"},
        {{FileOperation{Kind::Create, final_name, {}}, FileOperation{Kind::Write, final_name, {}},
          FileOperation{Kind::FileSync, final_name, {}}, folder_sync},
         "written in place, never renamed or linked: /d/f"},
        {{FileOperation{Kind::Unlink, final_name, {}}}, "folder not synced after removing: /d/f"},
        {{FileOperation{Kind::MakeFolder, folder, {}}, folder_sync},
         "parent not synced after making folder: /d"},
    };
    for (const auto& c : cases) {
        auto faults = durability_faults(c.operations);
        // The whole list is compared, so a sequence with one defect must yield one message and no
        // follow-on faults.
        EXPECT_EQ(faults,
                  c.fault.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.fault})
            << c.fault;
    }
}

TEST_F(PrivateFiles, BoundedReadLimits) {
    fs::path file = root_ / "data";
    put(file, std::string(10, 'z'));
    // The limit is inclusive: ten bytes pass with a limit of 10, and with 9 the read fails instead
    // of returning a shortened text.
    auto at_limit = read_file_bounded(file, 10);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->size(), 10u);
    auto over = read_file_bounded(file, 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, FileError::TooLarge);

    put(root_ / "empty", "");
    // Zero is a valid limit, and an empty file meets it; success with an empty string differs from
    // a failure.
    auto empty = read_file_bounded(root_ / "empty", 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
}

TEST_F(PrivateFiles, BoundedReadRefusals) {
    fs::path file = root_ / "data";
    put(file, "secret");
    fs::create_symlink(file, root_ / "link");
    put(root_ / "shared", "x", 0640);
    put(root_ / "linked", "x");
    // A second hard link raises the link count to 2, which the strict options refuse for "linked".
    ASSERT_EQ(::link((root_ / "linked").c_str(), (root_ / "second-name").c_str()), 0);
    // A plain open of a FIFO for reading blocks until a writer appears. No writer exists here, so
    // the read has to refuse without waiting for one.
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(root_ / "folder");

    // With these flags on, mode 0640 and a second hard link are refused. Link, FIFO and folder
    // need no flag: they are refused with default options.
    const ReadOptions strict{true, true, true};
    struct Case {
        const char* name;
        ReadOptions options;
        FileError expected;
    } cases[] = {
        {"absent", {}, FileError::Missing},       {"link", {}, FileError::SymbolicLink},
        {"shared", strict, FileError::WrongMode}, {"linked", strict, FileError::MultipleLinks},
        {"fifo", {}, FileError::NotRegularFile},  {"folder", {}, FileError::NotRegularFile},
    };
    for (const auto& c : cases) {
        auto read = read_file_bounded(root_ / c.name, 100, c.options);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().code, c.expected) << c.name;
        EXPECT_EQ(read.error().path, (root_ / c.name).string());
    }
    // The checks are opt-in.
    EXPECT_TRUE(read_file_bounded(root_ / "shared", 100));
    EXPECT_TRUE(read_file_bounded(root_ / "linked", 100));
    // This file has mode 0600, one hard link and the current owner. The symbolic link made to it
    // does not raise its link count.
    EXPECT_TRUE(read_file_bounded(file, 100, strict));
}

TEST_F(PrivateFiles, BoundedReadRefusesFileOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing a file's owner needs root";
    }
    fs::path file = root_ / "theirs";
    put(file, "x");
    ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0);
    // Only the owner check is switched on, so neither mode nor link count can be the cause of the
    // refusal.
    auto read = read_file_bounded(file, 100, ReadOptions{.require_owner = true});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, FileError::WrongOwner);
}

TEST_F(PrivateFiles, ReadExactlyNoticesAFileChangedInPlace) {
    fs::path file = root_ / "data";
    put(file, "abc");
    auto opened = open_file_bounded(file, 100);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size, 3u);
    // The file grows from 3 to 6 bytes while it is open. The buffer matches the recorded size of 3
    // and could still be filled, so the failure has to come from noticing the growth, not from a
    // short read.
    std::ofstream(file, std::ios::app) << "def";
    std::array<std::byte, 3> out{};
    auto read = read_exactly(*opened, out);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, FileError::Io);
}

// Reuses the temporary folder under a suite name of its own, so the lock tests can be selected
// separately.
class FileLock : public PrivateFiles {};

// Meaningful only right after the expected close: descriptor numbers are reused, so a later open
// could make the same number valid again.
bool is_closed(int fd) {
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

TEST_F(FileLock, SecondHandleInThisProcessIsBusyAndClosed) {
    fs::path path = root_ / "lock";
    auto first = ScopedFileLock::try_acquire(path);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(mode_of(path), 0600u);

    // Opens the file separately within the same process. The lock has to conflict between open
    // handles, as one owned by the process as a whole would let this second attempt through.
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    // Ownership of the descriptor passes to the call, which must close it even when it fails;
    // otherwise each busy attempt would leak one.
    auto second = ScopedFileLock::try_acquire(UniqueFd(raw));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, FileError::Busy);
    EXPECT_TRUE(is_closed(raw));

    auto by_path = ScopedFileLock::try_acquire(path);
    ASSERT_FALSE(by_path);
    EXPECT_EQ(by_path.error().code, FileError::Busy);
    EXPECT_EQ(by_path.error().path, path.string());
}

TEST_F(FileLock, AnotherProcessGetsBusyWhileHeldAndTheLockAfterRelease) {
    fs::path path = root_ / "lock";
    auto child_result = [&] {
        pid_t pid = ::fork();
        if (pid == 0) {
            // The child reports through its exit code: 0 for acquired, 10 for busy, 20 for another
            // error. _exit skips the test framework's exit handlers and the flushing of buffers
            // copied from the parent.
            auto lock = ScopedFileLock::try_acquire(path);
            ::_exit(lock ? 0 : (lock.error().code == FileError::Busy ? 10 : 20));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal has no exit code; -1 matches neither expected value, so it
        // fails the comparison.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    {
        auto held = ScopedFileLock::try_acquire(path);
        ASSERT_TRUE(held);
        EXPECT_EQ(child_result(), 10);
    }
    EXPECT_EQ(child_result(), 0);
}

TEST_F(FileLock, RetryingAcquireWaitsForABriefHolderAndGivesUpOnALongOne) {
    fs::path path = root_ / "lock";
    auto held = ScopedFileLock::try_acquire(path);
    ASSERT_TRUE(held);
    // Nobody releases the lock during these three attempts, so the call must come back with Busy
    // after a few milliseconds instead of waiting on.
    auto gave_up =
        ScopedFileLock::acquire(path, {.attempts = 3, .pause = std::chrono::milliseconds(1)});
    ASSERT_FALSE(gave_up);
    EXPECT_EQ(gave_up.error().code, FileError::Busy);

    // The guard moves into the thread and then into a local variable, so the lock is released when
    // the body ends after about 20 ms. The waiter's 1000 attempts with 2 ms pauses allow roughly
    // two seconds, which leaves room for a slow thread start.
    std::thread holder([lock = std::move(*held)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ScopedFileLock released = std::move(lock);
    });
    auto waited =
        ScopedFileLock::acquire(path, {.attempts = 1000, .pause = std::chrono::milliseconds(2)});
    // Destroying a thread that is still joinable ends the program, so it is joined before the test
    // can return.
    holder.join();
    EXPECT_TRUE(waited) << waited.error().message();
}

TEST_F(FileLock, FolderLocksLikeAFileAndHandleIsUsable) {
    fs::path folder = root_ / "carrier";
    ASSERT_TRUE(ensure_private_directory(folder));
    put(folder / "entry", "x");
    auto held = ScopedFileLock::try_acquire(folder);
    ASSERT_TRUE(held) << held.error().message();
    struct stat st{};
    // Looking up "entry" relative to held->fd() works only if the guard keeps an open handle to
    // the folder itself.
    EXPECT_EQ(::fstatat(held->fd(), "entry", &st, AT_SYMLINK_NOFOLLOW), 0);

    auto dir = open_private_directory(folder);
    ASSERT_TRUE(dir);
    // The folder is already locked through its path; a handle opened on its own must meet the same
    // lock.
    auto again = ScopedFileLock::try_acquire(std::move(*dir));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, FileError::Busy);
}

TEST_F(FileLock, MovedGuardKeepsTheLockUntilItsLastOwnerDrops) {
    fs::path path = root_ / "lock";
    auto make = [&] {
        auto lock = ScopedFileLock::try_acquire(path);
        EXPECT_TRUE(lock);
        // Moves the guard out of a local result that is destroyed on return. That destructor must
        // not release the lock which has just been handed on.
        return std::move(*lock);
    };
    std::optional<ScopedFileLock> owner;
    owner.emplace(make());
    EXPECT_EQ(ScopedFileLock::try_acquire(path).error().code, FileError::Busy);

    ScopedFileLock moved = std::move(*owner);
    // Destroys the moved-from guard while its successor is alive. If it still held the descriptor,
    // the lock would be gone and the next attempt would succeed.
    owner.reset();
    EXPECT_EQ(ScopedFileLock::try_acquire(path).error().code, FileError::Busy);

    // Assigning over a held guard releases the lock it held.
    auto other = ScopedFileLock::try_acquire(root_ / "other");
    ASSERT_TRUE(other);
    moved = std::move(*other);
    EXPECT_TRUE(ScopedFileLock::try_acquire(path));
}

TEST_F(FileLock, DroppingAGuardOfADeletedFileIsQuiet) {
    fs::path path = root_ / "lock";
    {
        auto held = ScopedFileLock::try_acquire(path);
        ASSERT_TRUE(held);
        // Removes the name while the lock is held, so the guard's destructor runs for a file that
        // no longer has a path. The attempt after the block then creates a new file.
        fs::remove(path);
    }
    EXPECT_TRUE(ScopedFileLock::try_acquire(path));
}

TEST_F(FileLock, SymbolicLinkAndOtherFileTypesAreRefused) {
    put(root_ / "real", "");
    fs::create_symlink(root_ / "real", root_ / "link");
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        FileError expected;
    } cases[] = {{"link", FileError::SymbolicLink},
                 {"dangling", FileError::SymbolicLink},
                 {"fifo", FileError::NotRegularFile}};
    for (const auto& c : cases) {
        auto lock = ScopedFileLock::try_acquire(root_ / c.name);
        ASSERT_FALSE(lock) << c.name;
        EXPECT_EQ(lock.error().code, c.expected) << c.name;
    }
    // Acquiring creates a missing lock file, so following the dangling link would have made this
    // one.
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST(FileFailureText, NamesThePathAndTheReason) {
    FileFailure f{FileError::WrongMode, "/home/u/x", 0};
    EXPECT_EQ(f.message(), "path is accessible to other users: /home/u/x");
    // The third field is an errno value. When it is not 0, the system's text for it is added in
    // parentheses; with 0, as above, the message ends at the path.
    FileFailure io{FileError::Io, "/x", ENOSPC};
    EXPECT_EQ(io.message(), "file operation failed: /x (No space left on device)");
}

} // namespace
} // namespace corvanthel
