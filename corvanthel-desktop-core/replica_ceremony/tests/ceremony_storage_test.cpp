// The journal's folder, files, lock and ledger reading, in temporary folders.
#include "corvanthel/replica_ceremony/ceremony_journal.hpp"

#include "corvanthel/replica_ceremony/preparation_record.hpp"
#include "support/journal_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace corvanthel {
namespace {

using namespace std::chrono_literals;

using test::JournalFixture;
namespace fs = std::filesystem;

TEST(CeremonyStorage, InitializedLedgerReadsBackEmpty) {
    JournalFixture f;
    ASSERT_TRUE(f.journal);
    // The whole text is compared, so the order of the keys and the absence of spaces are fixed
    // too. The owner is the effective user, and the stamp is the time of initialisation in
    // milliseconds.
    EXPECT_EQ(f.ledger_text(),
              R"({"contract":"corvanthel.desktop.replica-ceremonies.v2","ownerUid":)" +
                  std::to_string(::geteuid()) + R"(,"observedAt":)" +
                  std::to_string(replica::unix_millis(f.now)) +
                  R"(,"retiredCreatedFloor":0,"records":{},"preparations":{}})");
    // Exactly 0700: any bit for group or others would fail the comparison.
    EXPECT_EQ(fs::status(f.folder()).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(f.folder() / "ceremonies.lock"));
    // A second initialisation of the same folder fails and changes nothing.
    const std::string before = f.ledger_text();
    // The time is one second later on purpose: had the ledger been rewritten, its observedAt would
    // differ from the text kept above.
    EXPECT_FALSE(ReplicaCeremonyJournal::initialize(f.folder(), f.now + 1s));
    EXPECT_EQ(f.ledger_text(), before);
    // No intermediate folders are made.
    EXPECT_FALSE(ReplicaCeremonyJournal::initialize(f.dir.path() / "a" / "b", f.now));
    // Opening a folder without a ledger leaves the lock file and fails.
    const fs::path bare = f.dir.path() / "bare";
    fs::create_directory(bare);
    // The mode is set outright because a new folder's mode depends on the umask. With 0700 in
    // place, the missing ledger is what makes the opening fail.
    fs::permissions(bare, fs::perms::owner_all);
    EXPECT_FALSE(ReplicaCeremonyJournal::open(bare, f.now));
    EXPECT_TRUE(fs::exists(bare / "ceremonies.lock"));
    EXPECT_TRUE(ReplicaCeremonyJournal::open(f.folder(), f.now));
    // The epoch itself is no time a journal can be made at.
    EXPECT_FALSE(ReplicaCeremonyJournal::initialize(f.dir.path() / "epoch", rfc3339::Instant{}));
    // The smallest time after the epoch still counts as 1 and is not rounded down to zero.
    EXPECT_EQ(millis(rfc3339::Instant{} + 1ms), 1);
}

TEST(CeremonyStorage, FolderAndFileRules) {
    struct Case {
        const char* name;
        // The fixture is passed as const, since a case changes only what is on disk.
        std::function<void(const JournalFixture&)> change;
    };
    const Case cases[] = {
        {"a folder of mode 0750",
         [](const JournalFixture& f) { ::chmod(f.folder().c_str(), 0750); }},
        {"a folder of another owner",
         [](const JournalFixture& f) {
             // Giving a folder to another user needs root. Under any other account the case falls
             // back to mode 0701, so the refusal then comes from the permission bits and not from
             // the owner.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(f.folder().c_str(), 4242, 4242), 0);
             } else {
                 ::chmod(f.folder().c_str(), 0701);
             }
         }},
        {"a ledger of mode 0640",
         [](const JournalFixture& f) { ::chmod(f.ledger_path().c_str(), 0640); }},
        {"a ledger with a second hard link",
         [](const JournalFixture& f) {
             // The ledger's content and mode stay the same; only its link count goes from 1 to 2.
             fs::create_hard_link(f.ledger_path(), f.dir.path() / "second-name");
         }},
        {"a ledger replaced by a symbolic link",
         [](const JournalFixture& f) {
             // The file is moved and then linked to, so a reader that followed the link would find
             // the same valid ledger. The link itself has to be the reason for the refusal.
             fs::rename(f.ledger_path(), f.dir.path() / "moved.json");
             fs::create_symlink(f.dir.path() / "moved.json", f.ledger_path());
         }},
    };
    for (const Case& c : cases) {
        JournalFixture f;
        c.change(f);
        EXPECT_FALSE(ReplicaCeremonyJournal::open(f.folder(), f.now)) << c.name;
    }
    // A new fixture, whose folder meets every rule, is reached through a link: the last part of
    // the folder's own path may not be a symbolic link either.
    JournalFixture f;
    const fs::path link = f.dir.path() / "linked";
    fs::create_directory_symlink(f.folder(), link);
    EXPECT_FALSE(ReplicaCeremonyJournal::open(link, f.now));
}

TEST(CeremonyStorage, LedgerSizeAndStrictness) {
    JournalFixture f;
    const std::string text = f.ledger_text();
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    std::string duplicated = text;
    // Position 1 is just after the opening brace, so the added member comes first and the text
    // remains well-formed JSON.
    duplicated.insert(1, R"("ownerUid":0,)");
    std::string unknown = text;
    unknown.insert(1, R"("extra":0,)");
    // The 23 characters replaced are the quoted key, the colon and the 0. The new floor is
    // observedAt plus one millisecond, the smallest value above it.
    const std::string floor_above = std::string(text).replace(
        text.find("\"retiredCreatedFloor\":0"), 23,
        "\"retiredCreatedFloor\":" + std::to_string(replica::unix_millis(f.now) + 1));
    const std::string floor_negative = std::string(text).replace(
        text.find("\"retiredCreatedFloor\":0"), 23, "\"retiredCreatedFloor\":-1");
    // 2 MiB is 2 x 1024 x 1024 = 2,097,152 bytes. Trailing spaces are allowed in JSON, so the
    // first two cases differ in length alone, by one byte on either side of the limit.
    const Case cases[] = {
        {"exactly 2 MiB", text + std::string(2'097'152 - text.size(), ' '), true},
        {"2 MiB and one byte", text + std::string(2'097'153 - text.size(), ' '), false},
        {"a duplicate key", duplicated, false},
        {"an unknown key", unknown, false},
        {"a floor above observedAt", floor_above, false},
        {"a negative floor", floor_negative, false},
        {"another contract", std::string(text).replace(text.find("v2"), 2, "v1"), false},
    };
    for (const Case& c : cases) {
        f.put_ledger(c.text);
        EXPECT_EQ(ReplicaCeremonyJournal::open(f.folder(), f.now).has_value(), c.readable)
            << c.name;
    }
    // A ledger whose text would pass 2 MiB is not written.
    CeremonyLedger big{.contract = std::string(ceremony_ledger_contract),
                       .owner_uid = static_cast<std::uint32_t>(::geteuid()),
                       .observed_at = 1,
                       .retired_created_floor = 0,
                       .records = {},
                       .preparations = {}};
    // The request alone is as long as the limit, so its quotes and the other members are sure to
    // carry the text past it.
    big.records["x"].request = std::string(2'097'152, 'r');
    // The loop leaves its last unreadable text in place, so the good one is put back first; it
    // must then survive the refused write.
    f.put_ledger(text);
    {
        auto guard = f.journal->lock();
        ASSERT_TRUE(guard);
        EXPECT_FALSE(f.journal->write(big));
    }
    EXPECT_EQ(f.ledger_text(), text);
}

TEST(CeremonyStorage, ClockSetBackLocksTheJournalUntilItPasses) {
    JournalFixture f;
    const rfc3339::Instant ahead = f.now + 1h;
    // Listing stamps the ledger with the time it was given, one hour ahead here, and this stamp is
    // what holds the later calls back.
    ASSERT_TRUE(f.journal->list(f.binding(), f.context(), ahead));
    EXPECT_FALSE(f.journal->list(f.binding(), f.context(), f.now));
    // One millisecond before the stamp is refused and the stamp's own time is accepted, so the
    // comparison includes equality.
    EXPECT_FALSE(ReplicaCeremonyJournal::open(f.folder(), ahead - 1ms));
    EXPECT_TRUE(ReplicaCeremonyJournal::open(f.folder(), ahead));
}

TEST(CeremonyStorage, CrashLeftStagingFileIsIgnored) {
    JournalFixture f;
    const fs::path staging = f.folder() / ".preparing-AAAAAAAAAAAAAAAAAAAAAA==";
    std::ofstream(staging) << "{not a ledger";
    ::chmod(staging.c_str(), 0600);
    // The listing has to write the ledger beside the leftover, so it shows both that the leftover
    // is not read and that it does not get in the way.
    auto listed = f.journal->list(f.binding(), f.context(), f.now);
    ASSERT_TRUE(listed) << listed.error().to_string();
    // The leftover is passed over, not tidied away.
    EXPECT_TRUE(fs::exists(staging));
    std::size_t names = 0;
    for (const auto& entry : fs::directory_iterator(f.folder())) {
        (void)entry;
        ++names;
    }
    EXPECT_EQ(names, 3u); // lock, ledger and the leftover: this write left nothing behind
}

TEST(CeremonyStorage, LockIsExclusiveHereAndInAnotherProcess) {
    JournalFixture f;
    {
        auto held = f.journal->lock();
        ASSERT_TRUE(held);
        // A second attempt fails at once and does not wait, even through the same journal object.
        // A method that takes the lock itself, such as list(), must therefore not be called while
        // a guard is held.
        EXPECT_FALSE(f.journal->lock());
        EXPECT_FALSE(f.journal->list(f.binding(), f.context(), f.now));
    }
    // The guard made here is a temporary and is gone at the end of the statement, so the lock is
    // free again before the fork.
    EXPECT_TRUE(f.journal->lock());

    // Two pipes put the processes in step: over `ready` the child says how its attempt went, over
    // `release` the parent lets it go. Without them the parent could try the lock before the child
    // has it or after it has ended.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither runs the rest of the tests nor destroys its
    // copies of the guard and the fixture. Its lock is given up by the end of the process.
    if (child == 0) {
        auto held = f.journal->lock();
        char byte = held ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    // Blocks until the child has made its attempt, so the check of the lock below cannot come too
    // early.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    EXPECT_FALSE(f.journal->lock());
    byte = 'x';
    ASSERT_EQ(::write(release[1], &byte, 1), 1);
    int status = 0;
    // The child must have ended before the lock is tried again, since only its end frees the lock.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(f.journal->lock());
    for (int fd : {ready[0], ready[1], release[0], release[1]}) {
        ::close(fd);
    }
}

} // namespace
} // namespace corvanthel
