/*
 * Checks how the replica journals' folder is laid down, opened, refused and reported absent,
 * working on real files below a scratch home. Most tests provision a root at one fixed instant,
 * change something on disk and then ask for the journals back, so file modes, links, locks and
 * ledger text are the state under test. Provisioning has to come before any damage, and loops over
 * cases wipe the home first so that no case inherits another's. The last tests need no root on
 * disk: they cover how HOME is read and the phrase that guards initialisation.
 */
#include "commands/shared/replica_journal_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/shared/replica_clock.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Roots are provisioned at this instant and opened a second or more later, so the clock reads
// behind a ledger only where a test moves the ledger's stamp.
const rfc3339::Instant root_time = rfc3339::parse("2026-03-01T12:00:00Z")->instant;

// Reads in binary so that a marker's final line feed compares byte for byte. A file that cannot be
// opened reads as an empty string, not as an error.
std::string root_file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates in place, so an existing file keeps its inode. The temporary stream is closed at the
// end of its statement, before the mode is set, and the explicit chmod makes the mode independent
// of the umask.
void root_write_text(const fs::path& path, std::string_view text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// A ledger's text with one of its numbers set to `value`.
std::string with_number(const std::string& text, const std::string& member, std::int64_t value) {
    // Replaces the first match only, and expects no space around the colon: for observedAt and 5,
    // "observedAt":17 becomes "observedAt":5. Text without the member comes back unchanged.
    return std::regex_replace(text, std::regex("\"" + member + "\":-?\\d+"),
                              "\"" + member + "\":" + std::to_string(value),
                              std::regex_constants::format_first_only);
}

// Milliseconds since the epoch, the unit in which the tests below write ledger stamps.
std::int64_t root_millis(rfc3339::Instant at) {
    return std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
}

// Supplies a private scratch folder and the path of a root inside it. Neither the home nor the
// root exists at the start: a test either provisions them or builds the folders by hand.
class ReplicaJournalRoot : public ::testing::Test {
  protected:
    // The scratch folder is itself above the root, and a folder there that group or others may
    // write gets the root refused.
    ReplicaJournalRoot() {
        ::chmod(scratch_.path().c_str(), 0700);
        env_.set("HOME", home_.string());
    }

    // Tells whether the root opens at the given time, and also fails the test if a refusal carries
    // any message but the general one. A test expecting another message must call
    // open_replica_journals itself.
    bool opens(rfc3339::Instant at = root_time + 1s) const {
        auto opened = open_replica_journals(root_, at);
        if (!opened) {
            EXPECT_EQ(opened.error(), replica_storage_unavailable);
        }
        return opened.has_value();
    }

    // Lists what stands in the root's parent folder, so a staging folder left beside the root
    // would show up. Directory order is unspecified, hence the sort before comparing.
    std::vector<std::string> broker_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_.parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        std::ranges::sort(names);
        return names;
    }

    corvanthel::testing::TempDir scratch_;
    corvanthel::testing::EnvGuard env_;
    // The initialisers build on each other, so these members must stay declared in the order
    // scratch folder, home, root.
    fs::path home_ = scratch_.path() / "home";
    fs::path root_ = home_ / "Library/Application Support/Corvanthel/Broker" /
                     std::string(replica_root_folder_name);
};

TEST_F(ReplicaJournalRoot, ProvisionsOnceAndASecondRunUsesTheCompleteRoot) {
    EXPECT_FALSE(opens()) << "an absent root";
    auto made = initialize_replica_journals(root_, root_time);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(root_file_text(root_ / "complete"), replica_completion_marker);
    EXPECT_FALSE(fs::exists(root_ / "complete.pending"));
    // The root is the only entry, so a successful run leaves no staging folder behind.
    EXPECT_EQ(broker_entries(), std::vector<std::string>{std::string(replica_root_folder_name)});
    // The empty string stands for the home itself, so the home and the two folders below it are
    // checked.
    for (const auto* folder : {"", "/Library", "/Library/Application Support"}) {
        struct stat st{};
        ASSERT_EQ(::stat((home_.string() + folder).c_str(), &st), 0);
        // The mask keeps the setuid, setgid and sticky bits too, so 01700 would fail here although
        // its permission bits are 0700.
        EXPECT_EQ(st.st_mode & 07777, 0700U) << folder;
    }
    EXPECT_TRUE(opens());

    // A record made in between survives a second initialisation.
    const std::string before = root_file_text(root_ / "complete");
    const auto mode = fs::status(root_ / "complete").permissions();
    auto again = initialize_replica_journals(root_, root_time + 2s);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(root_file_text(root_ / "complete"), before);
    EXPECT_EQ(fs::status(root_ / "complete").permissions(), mode);
    EXPECT_EQ(broker_entries(), std::vector<std::string>{std::string(replica_root_folder_name)});
}

TEST_F(ReplicaJournalRoot, AnythingNotAsProvisionedIsUnavailable) {
    using Damage = std::function<void(const fs::path&)>;
    // Each damage runs on a freshly provisioned root, which would have opened without it.
    struct Case {
        std::string name;
        Damage damage;
    };
    const std::string marker(replica_completion_marker);
    // Modes are varied by little on purpose: 0640 only adds group read to a private lock, and
    // 01700 only adds the sticky bit to a private folder, yet both must be refused.
    const std::vector<Case> cases{
        {"marker without its line feed",
         [&](const fs::path& r) { root_write_text(r / "complete", marker.substr(0, 46)); }},
        {"marker with one byte more",
         [&](const fs::path& r) { root_write_text(r / "complete", marker + "x"); }},
        {"complete.pending left beside complete",
         [&](const fs::path& r) { root_write_text(r / "complete.pending", marker); }},
        {"complete missing", [](const fs::path& r) { fs::remove(r / "complete"); }},
        {"complete with a second link",
         [](const fs::path& r) { fs::create_hard_link(r / "complete", r / "complete.copy"); }},
        {"journal file readable by others",
         [](const fs::path& r) { ::chmod((r / "peer-consent/peers.json").c_str(), 0644); }},
        {"ceremony lock readable by others",
         [](const fs::path& r) { ::chmod((r / "ceremony/ceremonies.lock").c_str(), 0640); }},
        {"journal folder of mode 0750",
         [](const fs::path& r) { ::chmod((r / "ceremony").c_str(), 0750); }},
        {"journal folder with the sticky bit",
         [](const fs::path& r) { ::chmod((r / "peer-consent").c_str(), 01700); }},
        {"journal folder as a symbolic link",
         [](const fs::path& r) {
             // Moving the folder keeps its journals reachable through the link, so the refusal
             // cannot come from a missing ledger.
             fs::rename(r / "peer-consent", r / "moved");
             fs::create_directory_symlink(r / "moved", r / "peer-consent");
         }},
        {"marker as a symbolic link",
         [](const fs::path& r) {
             // Read through the link, the marker still has the right bytes, so comparing its
             // content alone would accept it.
             fs::rename(r / "complete", r / "marker");
             fs::create_symlink(r / "marker", r / "complete");
         }},
        {"provision lock missing", [](const fs::path& r) { fs::remove(r / "provision.lock"); }},
    };
    for (const auto& c : cases) {
        // Without this, the damage from the case before would make the next initialisation refuse.
        fs::remove_all(home_);
        ASSERT_TRUE(initialize_replica_journals(root_, root_time)) << c.name;
        c.damage(root_);
        EXPECT_FALSE(opens()) << c.name;
        // Nor does a second initialisation repair it.
        auto again = initialize_replica_journals(root_, root_time + 2s);
        ASSERT_FALSE(again) << c.name;
        EXPECT_EQ(again.error(), replica_storage_unavailable) << c.name;
    }
}

// Only a root never provisioned is absent: whatever else stands at its name,
// or a folder above it that others may write, is storage to look at.
TEST_F(ReplicaJournalRoot, AbsentOnlyWhereNothingWasEverProvisioned) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> leave;
        // False covers a complete root as well as a broken one: absent means nothing was ever
        // there, not that the journals fail to open.
        bool absent;
    };
    // The link to nothing is the subtle case: a check that follows links finds no target, yet the
    // name is taken and the answer must be false.
    const std::vector<Case> cases{
        {"never provisioned", [](const fs::path&) {}, true},
        {"complete",
         [](const fs::path& r) { ASSERT_TRUE(initialize_replica_journals(r, root_time)); }, false},
        {"its marker removed",
         [](const fs::path& r) {
             // A failed ASSERT inside this lambda returns from the lambda only; the loop still
             // reaches its own check.
             ASSERT_TRUE(initialize_replica_journals(r, root_time));
             fs::remove(r / "complete");
         },
         false},
        {"an empty folder", [](const fs::path& r) { fs::create_directory(r); }, false},
        {"a file", [](const fs::path& r) { root_write_text(r, "not a folder"); }, false},
        {"a symbolic link to nothing",
         [](const fs::path& r) { fs::create_directory_symlink(r.string() + ".gone", r); }, false},
        {"nothing, in a folder its group may write",
         [](const fs::path& r) { ::chmod(r.parent_path().c_str(), 0770); }, false},
        {"nothing, and no folder above it either",
         [](const fs::path& r) { fs::remove_all(r.parent_path()); }, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(home_);
        fs::create_directories(root_.parent_path());
        // Sets the five folders from Broker up to the home to 0700, because create_directories
        // leaves modes to the umask and a group-writable one would turn the never provisioned case
        // false. The scratch folder ends the walk and is not touched.
        for (fs::path folder = root_.parent_path(); folder != scratch_.path();
             folder = folder.parent_path()) {
            ::chmod(folder.c_str(), 0700);
        }
        c.leave(root_);
        EXPECT_EQ(replica_root_absent(root_), c.absent) << c.name;
    }
}

// Each mode is put back before the next is tried, so every refusal has a single cause.
TEST_F(ReplicaJournalRoot, FoldersAboveTheRootMustBeTheUsersAlone) {
    ASSERT_TRUE(initialize_replica_journals(root_, root_time));
    const fs::path library = home_ / "Library";
    ::chmod(library.c_str(), 0770);
    EXPECT_FALSE(opens()) << "group-writable folder above the root";
    ::chmod(library.c_str(), 0700);
    ::chmod(home_.c_str(), 0702);
    EXPECT_FALSE(opens()) << "other-writable home";
    ::chmod(home_.c_str(), 0700);
    // Opening again with the modes restored shows that the refusals came from the folders above
    // and left the root usable.
    EXPECT_TRUE(opens());

    // A sticky, world-writable folder is accepted only as root's /tmp.
    const fs::path shared = scratch_.path() / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    // This folder has the same 01777 mode a shared temporary folder has, but lies in the scratch
    // folder and is not /tmp, so the mode alone must not get it accepted.
    EXPECT_FALSE(validate_replica_ancestors(shared));
    struct stat tmp{};
    // The acceptance is checked only on a machine whose /tmp belongs to root and is sticky;
    // elsewhere it is skipped.
    if (::stat("/tmp", &tmp) == 0 && tmp.st_uid == 0 && (tmp.st_mode & S_ISVTX) != 0) {
        EXPECT_TRUE(validate_replica_ancestors("/tmp"));
    }
    EXPECT_FALSE(validate_replica_ancestors("relative/path"));
    // This names the same folder as home_, which was accepted just before, so it is the ".." in
    // the path that is refused.
    EXPECT_FALSE(validate_replica_ancestors(home_ / ".." / "home"));

    // A home reached through a symbolic link.
    const fs::path linked = scratch_.path() / "linked-home";
    fs::create_directory_symlink(home_, linked);
    // Calls the function directly because opens() uses only root_. The root behind the link is
    // complete and opens under its own path, so the link is the one difference.
    EXPECT_FALSE(open_replica_journals(linked / "Library/Application Support/Corvanthel/Broker" /
                                           std::string(replica_root_folder_name),
                                       root_time + 1s));
}

TEST_F(ReplicaJournalRoot, AnInterruptedProvisioningLeavesNoRootAndARerunWorks) {
    // What a provisioning killed before its rename leaves: a staging folder
    // with part of the layout, which nothing reads.
    const fs::path broker = root_.parent_path();
    fs::create_directories(broker);
    const fs::path staging = broker / (std::string(replica_root_staging_prefix) + "0123");
    fs::create_directory(staging);
    ::chmod(staging.c_str(), 0700);
    root_write_text(staging / "provision.lock", "");
    fs::create_directory(staging / "peer-consent");
    // The marker's text is complete but still under its pending name, inside a folder that does
    // not have the root's name.
    root_write_text(staging / "complete.pending", replica_completion_marker);
    EXPECT_FALSE(fs::exists(root_));
    EXPECT_FALSE(opens());

    auto made = initialize_replica_journals(root_, root_time);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(opens());
    EXPECT_TRUE(fs::exists(staging)) << "a leftover is left alone";
}

TEST_F(ReplicaJournalRoot, TheProvisionLockStopsASecondOpenerAtOnce) {
    ASSERT_TRUE(initialize_replica_journals(root_, root_time));
    // Held until the test ends, so both calls below meet it. They must fail and not wait: the
    // holder is this same thread, and a waiting call would never return.
    auto held = ScopedFileLock::try_acquire(root_ / "provision.lock");
    ASSERT_TRUE(held);
    EXPECT_FALSE(opens());
    auto second = initialize_replica_journals(root_, root_time + 1s);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), replica_storage_unavailable);
}

// A journal last written later than the clock reads is said as the clock's
// doing only where that is all that holds the journals shut: a ledger that is
// also another user's, or holds a record no journal wrote, needs repairing,
// and waiting would only lead there. Nothing is written or kept locked on the
// way, and the time said is when both journals open again.
TEST_F(ReplicaJournalRoot, TheClockIsSaidOnlyWhereItIsAllThatHoldsTheJournalsShut) {
    using Edit = std::function<std::string(std::string)>;
    const rfc3339::Instant now = root_time + 1s;
    // Between two seconds, so the time said is the next whole one.
    const std::int64_t ahead = root_millis(root_time + 2min) + 250;
    // With the first stamp at 12:02:00.250, this one is 12:03:00.250, so the two cases with both
    // ledgers ahead can tell which stamp was reported.
    const std::int64_t further = ahead + 60'000;
    const Edit as_written = [](std::string text) { return text; };
    const auto stamped = [](std::int64_t at) -> Edit {
        return [at](std::string text) { return with_number(text, "observedAt", at); };
    };
    // Captures both edits by value, since the parameters are gone by the time the returned edit
    // runs.
    const auto and_then = [](Edit first, Edit second) -> Edit {
        return [=](std::string text) { return second(first(std::move(text))); };
    };
    // Changes only the uid written in the ledger's text; the file itself still belongs to the user
    // running the test. Adding one makes it differ from whoever that is.
    const Edit another_owner = [](std::string text) {
        return with_number(text, "ownerUid", static_cast<std::int64_t>(::geteuid()) + 1);
    };
    // Relies on a freshly provisioned ledger, whose records are empty: if that text were not
    // found, replace would throw. The added record has a 64-character key and no members.
    const Edit unwritten_record = [](std::string text) {
        const std::string empty = "\"records\":{}";
        return text.replace(text.find(empty), empty.size(),
                            "\"records\":{\"" + std::string(64, 'a') + "\":{}}");
    };
    struct Case {
        std::string name;
        Edit peers;
        Edit ceremonies;
        std::optional<std::int64_t> clears; // the stamp the clock must reach; none for a repair
    };
    // In the last case the pairing ledger alone would justify naming a time, so the other ledger
    // has to be examined before the clock is blamed.
    const std::vector<Case> cases{
        {"the pairing ledger stamped ahead", stamped(ahead), as_written, ahead},
        {"the ceremony ledger stamped ahead", as_written, stamped(ahead), ahead},
        {"both stamped ahead, the ceremonies later", stamped(ahead), stamped(further), further},
        {"both stamped ahead, the pairings later", stamped(further), stamped(ahead), further},
        {"the pairing ledger stamped ahead and another user's",
         and_then(stamped(ahead), another_owner), as_written, std::nullopt},
        {"the pairing ledger stamped ahead with a record no journal wrote",
         and_then(stamped(ahead), unwritten_record), as_written, std::nullopt},
        {"the ceremony ledger stamped ahead and another user's", as_written,
         and_then(stamped(ahead), another_owner), std::nullopt},
        {"the pairing ledger stamped ahead beside a ceremony ledger of another user",
         stamped(ahead), another_owner, std::nullopt},
    };
    const fs::path peers = root_ / "peer-consent/peers.json";
    const fs::path ceremonies = root_ / "ceremony/ceremonies.json";
    // Each journal writes by renaming a new file over the ledger: the ledger
    // held open before is then no longer under its name.
    const auto still_in_place = [](const fs::path& path, const UniqueFd& held) {
        // The held descriptor keeps the old inode in use, so its number cannot be given to a
        // replacement file and make the two look alike. A ledger renamed over would also drop to
        // zero links.
        struct stat named{};
        struct stat open{};
        return ::stat(path.c_str(), &named) == 0 && ::fstat(held.get(), &open) == 0 &&
               open.st_nlink == 1 && named.st_ino == open.st_ino;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_);
        ASSERT_TRUE(initialize_replica_journals(root_, root_time));
        std::vector<fs::path> edited;
        for (const auto& [path, edit] : {std::pair{peers, c.peers}, {ceremonies, c.ceremonies}}) {
            const std::string before = root_file_text(path);
            // Rewriting in place with mode 0600 keeps the ledger a private file under its own
            // name, so a refusal comes from its contents.
            root_write_text(path, edit(before));
            // Only ledgers whose text really changed are watched for writes. When one side is
            // as_written, the list has a single path.
            if (root_file_text(path) != before) {
                edited.push_back(path);
            }
        }
        // Opened after the edits and before the journals, in the same order as edited, so that one
        // index serves both lists below.
        std::vector<UniqueFd> held;
        for (const auto& path : edited) {
            held.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        }

        auto opened = open_replica_journals(root_, now);
        ASSERT_FALSE(opened);
        // The refusal is built from the exact stamp, milliseconds included, and the time of this
        // attempt. Cases without a stamp must give the general message even though a ledger is
        // also ahead.
        EXPECT_EQ(opened.error(), c.clears
                                      ? replica_journal_ahead_refusal(*c.clears, root_millis(now))
                                      : std::string(replica_storage_unavailable));
        for (std::size_t i = 0; i < edited.size(); ++i) {
            EXPECT_TRUE(still_in_place(edited[i], held[i])) << edited[i] << " was written";
        }
        for (const auto* lock : {"peer-consent/peers.lock", "ceremony/ceremonies.lock"}) {
            // The lock taken here is a temporary and is let go within the statement, so it does
            // not block the opening that follows.
            EXPECT_TRUE(ScopedFileLock::try_acquire(root_ / lock)) << lock << " is still held";
        }
        if (c.clears) {
            // Rounds the stamp up to a whole second: 12:02:00.250 becomes 12:02:01, while an exact
            // 12:02:00.000 would stay. Rounding down would try the journals a quarter of a second
            // too early.
            EXPECT_TRUE(opens(rfc3339::Instant{std::chrono::seconds((*c.clears + 999) / 1000)}))
                << "at the time said";
        }
    }
}

// A missing HOME is an error with no other lookup in its place, and a relative one is refused, not
// resolved against the working directory.
TEST(ReplicaInstalledRoot, HomeMustBeSetAndAbsolute) {
    corvanthel::testing::EnvGuard env;
    env.unset("HOME");
    auto unset = installed_replica_root();
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error(), "HOME is required for the Corvanthel broker helper");
    env.set("HOME", "relative/home");
    auto relative = installed_replica_root();
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), "HOME must be an absolute directory");
}

TEST(ReplicaStorageCommand, OnlyTheExactPhraseReachesTheOperation) {
    int authority_reads = 0;
    // Only the session read is filled in. It fails at once, which ends the operation before it
    // needs any of the empty sources.
    ReplicaOperationSources sources{
        .session = nullptr,
        .ceremony = {.linked_session = [&]() -> SessionResult<DesktopLinkedSession> {
                         // Counts reads of the linked session, despite the counter's name; the
                         // authority source is left empty.
                         ++authority_reads;
                         return std::unexpected(std::string("no session"));
                     },
                     .list_accounts = {},
                     .actor_hub_url = {}},
        .signer = {},
        .authority = {},
    };
    // Wrong case, a space at either end and an empty phrase are all refused, so the input is
    // neither trimmed nor case-folded before comparing.
    for (const std::string_view phrase :
         {"initialize local replica journals", "INITIALIZE LOCAL REPLICA JOURNALS ",
          " INITIALIZE LOCAL REPLICA JOURNALS", ""}) {
        auto refused = initialize_replica_storage(sources, phrase);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), replica_initialize_required) << phrase;
    }
    // The phrase is checked before the session is read, so a refused phrase touches no account.
    EXPECT_EQ(authority_reads, 0);
    auto captured = initialize_replica_storage(sources, replica_initialize_phrase);
    ASSERT_FALSE(captured);
    // The session's own error coming back unchanged shows that the exact phrase got past the
    // check.
    EXPECT_EQ(captured.error(), "no session");
}

} // namespace
} // namespace corvanthel::app
