/*
 * Exercises the on-disk carriers of a replica candidate: text is exported into a folder for one
 * account scope, then listed and read back, while files, links, modes and locks are planted around
 * it. The fixture creates the journals under a scratch root first, because a carrier folder can
 * only be opened over an existing root, and then prepares the candidate folder. Tests act mostly
 * through one shared handle and check both its answers and the folder itself. Time is passed in as
 * a fixed instant, so expiry does not follow the wall clock.
 */
#include "commands/shared/replica_carrier_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/shared/replica_journal_root.hpp"
#include "corvanthel/carrier/carrier.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "replica_world.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The world, the journals and the exports share this instant, so the candidate stays unexpired
// whenever the tests run. The dereference relies on the literal being valid RFC 3339.
const rfc3339::Instant carrier_time = rfc3339::parse("2026-03-01T12:00:00Z")->instant;
// A scope is 64 lower-case characters here; 63, 65 or a capital among them is refused, as the last
// test shows.
const std::string carrier_scope(64, 'c');

// The stream is a temporary that closes at the end of its statement, so the bytes are written
// before the mode changes. That lets a case plant a 0400 file with content, and chmod gives the
// exact bits whatever the umask.
void carrier_put(const fs::path& path, std::string_view text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// Five characters of prefix and 32 of digit make the 37-character transfer id; the suffix follows
// it.
std::string carrier_name(char digit) {
    return "rpcf_" + std::string(32, digit) + std::string(replica_carrier_suffix);
}

// Members initialise in declaration order and before the constructor's body: the scratch folder,
// the root path inside it, the world, then the handle. Moving files_ above root_ would open it on
// a path not yet built.
class ReplicaCarrierFiles : public ::testing::Test {
  protected:
    ReplicaCarrierFiles() {
        ::chmod(scratch_.path().c_str(), 0700);
        // The initialiser of files_ has already set these journals up, so this call also requires
        // that a second initialisation over an existing root succeeds.
        EXPECT_TRUE(initialize_replica_journals(root_, carrier_time));
        // Only the candidate folder is prepared here. The approval folder stays absent until a
        // test asks for it.
        EXPECT_TRUE(files_.prepare_directory());
    }

    // Gives a fresh handle over the same root and scope. Successive calls share nothing in memory,
    // so what one handle prepares the next must find on disk.
    ReplicaFiles files(ReplicaCarrierKind kind = ReplicaCarrierKind::Candidate) const {
        return ReplicaFiles::under_root(kind, root_, carrier_scope).value();
    }

    // Compact JSON, the exact bytes a later read must return; tests compare payloads with this
    // text byte for byte.
    std::string candidate_text() const {
        return json::write_compact(encode_json(world_.target_candidate)).value();
    }

    // Frames of the candidate under another transfer id or payload kind.
    std::string frames_text(std::string_view id, std::string_view kind) const {
        // The span below only views this string, so the text needs a name that outlives the
        // encoding.
        const std::string text = candidate_text();
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        auto frames =
            carrier::encode(carrier::CarrierProfile::ReplicaEnrollment, bytes, id, kind).value();
        return carrier::write_frame_list_text(frames).value();
    }

    // Rebuilt by hand rather than asked of the handle, so that a change of layout is noticed; the
    // first test compares it with directory().
    fs::path folder() const { return root_ / "candidate-carriers" / carrier_scope; }

    corvanthel::testing::TempDir scratch_;
    fs::path root_ = scratch_.path() / "Broker" / std::string(replica_root_folder_name);
    corvanthel::testing::ReplicaWorld world_{carrier_time};
    // The journals must exist before under_root is called, since a missing root is refused and
    // value() would then throw while the fixture is being built.
    ReplicaFiles files_ = [this] {
        EXPECT_TRUE(initialize_replica_journals(root_, carrier_time));
        return ReplicaFiles::under_root(ReplicaCarrierKind::Candidate, root_, carrier_scope)
            .value();
    }();
};

TEST_F(ReplicaCarrierFiles, AnExportReadsBackAndEachGetsItsOwnName) {
    auto first = files_.export_candidate(candidate_text(), carrier_time);
    auto second = files_.export_candidate(candidate_text(), carrier_time);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    // Same text and same instant, yet two names: a name cannot be derived from the content and
    // time alone, or the second export would collide with the first.
    EXPECT_NE(*first, *second);
    auto listed = files_.list();
    ASSERT_TRUE(listed);
    std::vector<std::string> expected{*first, *second};
    // The listing is sorted by name, while which of the two fresh names sorts first is not known
    // beforehand.
    std::ranges::sort(expected);
    EXPECT_EQ(*listed, expected);

    auto read = files_.read(*first, carrier_time);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->first, candidate_text());
    EXPECT_EQ(read->second, preview_peer_candidate(candidate_text(), carrier_time).value());
    struct stat st{};
    ASSERT_EQ(::stat((folder() / *first).c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well as the permissions, so the mode must be
    // 0600 and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0600U);

    // An expired candidate is neither exported nor read.
    const rfc3339::Instant late =
        rfc3339::Instant(std::chrono::seconds(world_.target_candidate.pairing_expires_at));
    // The instant is the expiry second itself, not one past it, so the end is exclusive: a
    // candidate is already expired when the clock equals pairing_expires_at.
    EXPECT_FALSE(files_.export_candidate(candidate_text(), late));
    EXPECT_FALSE(files_.read(*first, late));
    EXPECT_EQ(files_.directory(), folder().string());
}

// A crash mid-export must not leave a torn file under a carrier name: the file
// is written aside, synced, given its name, and the folder synced after.
TEST_F(ReplicaCarrierFiles, AnExportIsNamedOnlyOnceCompleteAndDurable) {
    // Created before the export, so that the export's own file operations can be found in it.
    FileOperationLog log;
    auto exported = files_.export_candidate(candidate_text(), carrier_time);
    ASSERT_TRUE(exported) << exported.error();
    const auto operations = log.operations(folder());
    // Comparing with an empty list, rather than testing for emptiness, prints the faults
    // themselves when the check fails.
    EXPECT_EQ(durability_faults(operations), std::vector<std::string>{});
    const auto named = std::ranges::find_if(operations, [&](const FileOperation& op) {
        return op.kind == FileOperationKind::Place && op.target == folder() / *exported;
    });
    ASSERT_NE(named, operations.end()) << "the carrier was never given its name";
    // The folder sync has to come last: an entry placed after it could be lost in a crash although
    // the export had reported success.
    EXPECT_EQ(operations.back(), (FileOperation{FileOperationKind::FolderSync, folder(), {}}));
    // One entry in all, so the temporary the bytes were first written to is gone as well.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator{}), 1);
}

// An export killed after its carrier got its name but before the temporary's
// went leaves the carrier with two links; one killed earlier leaves a lone
// temporary. Either is cleared under the folder lock, so the folder lists,
// reads and takes new exports again; nothing else is touched.
TEST_F(ReplicaCarrierFiles, AKilledExportsLeftoverTemporaryIsCleared) {
    // The form that is cleared: a leading dot, the fixed stem, then exactly 16 lower-case
    // hexadecimal digits. The names at the end of this test each depart from it in one way.
    const std::string temporary = ".partial.tmp-0123456789abcdef";
    using Plant = std::function<void(const fs::path& carrier, const fs::path& temporary)>;
    // Each plant receives the finished carrier and the temporary's path; removed says whether the
    // next listing must clear what was planted there.
    struct Case {
        std::string name;
        Plant plant;
        bool removed;
    };
    const std::vector<Case> cases{
        {"a second link of a finished carrier",
         [](const fs::path& carrier, const fs::path& left) { fs::create_hard_link(carrier, left); },
         true},
        {"a lone partial temporary",
         [](const fs::path&, const fs::path& left) { carrier_put(left, "[{\"trans"); }, true},
        {"a folder under the temporary's name",
         [](const fs::path&, const fs::path& left) { fs::create_directory(left); }, false},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty folder; otherwise carriers of the case before would upset
        // the exact listing and the count of two below.
        for (const auto& entry : fs::directory_iterator(folder())) {
            fs::remove_all(entry.path());
        }
        auto exported = files_.export_candidate(candidate_text(), carrier_time);
        ASSERT_TRUE(exported) << c.name << ": " << exported.error();
        const fs::path left = folder() / temporary;
        c.plant(folder() / *exported, left);

        // The listing is what does the clearing here, so it must run before the checks on what is
        // left.
        auto listed = files_.list();
        ASSERT_TRUE(listed) << c.name << ": " << listed.error();
        EXPECT_EQ(*listed, std::vector<std::string>{*exported}) << c.name;
        EXPECT_EQ(fs::exists(left), !c.removed) << c.name;
        // Back to one link matters because a carrier with a second link is refused; clearing the
        // temporary is what makes the finished file acceptable again.
        EXPECT_EQ(fs::hard_link_count(folder() / *exported), 1U) << c.name;
        EXPECT_TRUE(files_.read(*exported, carrier_time)) << c.name;
        auto again = files_.export_candidate(candidate_text(), carrier_time);
        ASSERT_TRUE(again) << c.name << ": " << again.error();
        // The carrier from before the plant and the one exported after it. The planted folder,
        // where it stays, is not a carrier and is not listed.
        EXPECT_EQ(files_.list()->size(), 2U) << c.name;
    }
    // Names the writer never gives stay, and still count as entries.
    for (const std::string kept :
         {".partial.tmp-0123456789ABCDEF", ".partial.tmp-01234", "partial.tmp-0123456789abcdef",
          ".partial.tmp-0123456789abcdefx", ".partial.tmp-notes.tmp-0123456789abcdef"}) {
        // In turn the names have capital digits, five digits, no leading dot, a seventeenth
        // character, and extra text in the middle. Clearing by a looser pattern would delete files
        // that are not the writer's.
        carrier_put(folder() / kept, "x");
        ASSERT_TRUE(files_.list()) << kept;
        EXPECT_TRUE(fs::exists(folder() / kept)) << kept;
    }
}

// Exports and listings of one folder at once each wait for the folder's lock
// in turn; none is answered that the folder is invalid.
TEST_F(ReplicaCarrierFiles, OperationsAtOnceEachWaitTheirTurn) {
    // Few enough that no one waits past the wait even on a loaded machine.
    constexpr int exporters = 2;
    // Two exporters of four rounds make eight carriers, far below the 64 entries a folder may
    // hold, so no export can fail for lack of room.
    constexpr int rounds = 4;
    std::atomic<int> ready{0};
    // One list per thread, the last being the lister's. No two threads touch the same list, so
    // none needs a lock, and they are read only after the joins.
    std::vector<std::string> failures[exporters + 1];
    std::vector<std::thread> threads;
    const std::string candidate = candidate_text();
    // A starting gate: each thread adds itself and spins until all three have arrived, which makes
    // the folder operations overlap instead of running one thread after another.
    const auto start_together = [&ready] {
        ready.fetch_add(1);
        while (ready.load() < exporters + 1) {
            std::this_thread::yield();
        }
    };
    for (int t = 0; t < exporters; ++t) {
        // The index is captured by value because the loop changes it while the thread runs; the
        // rest is captured by reference and outlives the threads through the joins below.
        threads.emplace_back([&, t] {
            start_together();
            for (int i = 0; i < rounds; ++i) {
                if (auto exported = files_.export_candidate(candidate, carrier_time); !exported) {
                    failures[t].push_back("export: " + exported.error());
                }
            }
        });
    }
    threads.emplace_back([&] {
        start_together();
        for (int i = 0; i < rounds; ++i) {
            auto listed = files_.list();
            if (!listed) {
                failures[exporters].push_back("list: " + listed.error());
            } else if (!listed->empty()) {
                // An empty listing is no failure, as the lister may get the lock before the first
                // export. Once a name is listed it must be readable, since nothing here removes
                // carriers.
                if (auto read = files_.read(listed->front(), carrier_time); !read) {
                    failures[exporters].push_back("read: " + read.error());
                }
            }
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& seen : failures) {
        EXPECT_EQ(seen, std::vector<std::string>{});
    }
    // Eight distinct files: had two exports picked one name, or one been lost, the count would
    // fall short even with no error reported.
    EXPECT_EQ(files_.list().value().size(), static_cast<std::size_t>(exporters * rounds));
}

// A folder whose lock another holds past the wait is said to be busy, never
// unavailable or invalid; once the lock is let go the folder works again.
TEST_F(ReplicaCarrierFiles, AFolderHeldPastTheWaitIsBusyNotInvalid) {
    // Exported before the lock is taken, so the busy read below is for a file that does exist.
    auto kept = files_.export_candidate(candidate_text(), carrier_time);
    ASSERT_TRUE(kept) << kept.error();
    {
        // The lock is on the folder's own path and is held by this same thread, so each of the
        // three calls below has to sit out the full wait before it answers.
        auto held = ScopedFileLock::try_acquire(folder());
        ASSERT_TRUE(held);
        EXPECT_EQ(files_.list().error(), replica_carrier_busy);
        EXPECT_EQ(files_.export_candidate(candidate_text(), carrier_time).error(),
                  replica_carrier_busy);
        EXPECT_EQ(files_.read(*kept, carrier_time).error(), replica_carrier_busy);
    }
    // Exactly the first carrier: the export refused as busy left nothing behind.
    EXPECT_EQ(files_.list().value(), std::vector<std::string>{*kept});
    EXPECT_TRUE(files_.export_candidate(candidate_text(), carrier_time));
}

TEST_F(ReplicaCarrierFiles, OnlyExactCarrierNamesAreRead) {
    struct Case {
        std::string name;
        bool carrier;
    };
    // Beside the one good name stand a capital, 31 and 33 digits, a path, a cut suffix and a dash
    // for the underscore. The path case swaps the first three characters for "../", so its length
    // is right and length alone would not catch it.
    const std::vector<Case> cases{
        {carrier_name('a'), true},
        {carrier_name('A'), false},
        {"rpcf_" + std::string(31, 'a') + std::string(replica_carrier_suffix), false},
        {"rpcf_" + std::string(33, 'a') + std::string(replica_carrier_suffix), false},
        {"../" + carrier_name('a').substr(3), false},
        {"rpcf_" + std::string(32, 'a') + ".corvanthel-replica.jso", false},
        {"rpcf-" + std::string(32, 'a') + std::string(replica_carrier_suffix), false},
    };
    for (const auto& c : cases) {
        auto id = replica_transfer_id(c.name);
        EXPECT_EQ(id.has_value(), c.carrier) << c.name;
        if (id) {
            // The transfer id is the name without its suffix: 5 characters of prefix and 32
            // digits, 37 in all.
            EXPECT_EQ(*id, c.name.substr(0, 37));
        } else {
            // A bad name is answered as unavailable, the same text for each form, rather than told
            // apart.
            EXPECT_EQ(files_.read(c.name, carrier_time).error(), replica_carrier_unavailable);
        }
    }
    // An upper-case name in the folder is not listed.
    carrier_put(folder() / carrier_name('A'),
                frames_text("rpcf_" + std::string(32, 'a'), "candidate"));
    // The frames inside carry a valid lower-case id, so it is the file's name alone that keeps it
    // out of the listing.
    EXPECT_TRUE(files_.list()->empty());
}

TEST_F(ReplicaCarrierFiles, FramesMustNameTheFileAndItsKind) {
    const std::string id = "rpcf_" + std::string(32, 'b');
    carrier_put(folder() / carrier_name('b'), frames_text(id, "candidate"));
    EXPECT_TRUE(files_.read(carrier_name('b'), carrier_time));
    // The very frames that were just accepted under their own name; a renamed carrier is refused
    // because its frames still name the old id.
    carrier_put(folder() / carrier_name('d'), frames_text(id, "candidate"));
    EXPECT_FALSE(files_.read(carrier_name('d'), carrier_time)) << "another transfer id";
    // Here id and name agree, so only the payload kind is left to cause the refusal.
    carrier_put(folder() / carrier_name('e'),
                frames_text("rpcf_" + std::string(32, 'e'), "approval"));
    EXPECT_FALSE(files_.read(carrier_name('e'), carrier_time)) << "an approval frame";
}

// The listing's newest-first order and arrival times are the files' status
// change times, which a copy sets on this computer whatever modification time
// it keeps: a file carried in last comes first even when it keeps an old
// modification time and sorts first by name. A file whose frames do not
// decode is still listed, with no payload.
TEST_F(ReplicaCarrierFiles, ArrivalsComeNewestFirstByWhenEachCameIn) {
    // Whole milliseconds, cut and not rounded: 12 s and 345,678,901 ns give 12345. The listing has
    // to cut the same way for the equality below to hold.
    const auto changed_ms = [this](const std::string& name) {
        struct stat st{};
        EXPECT_EQ(::stat((folder() / name).c_str(), &st), 0) << name;
        return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1'000'000;
    };
    // Past a timestamp tick of any kernel, so each file's time differs.
    const auto later = [] { std::this_thread::sleep_for(30ms); };
    auto exported = files_.export_candidate(candidate_text(), carrier_time);
    ASSERT_TRUE(exported) << exported.error();
    later();
    // Well-formed frames under the wrong name, id e in file f, which must list with an empty
    // payload just as the torn text below does.
    carrier_put(folder() / carrier_name('f'),
                frames_text("rpcf_" + std::string(32, 'e'), "candidate"));
    later();
    carrier_put(folder() / carrier_name('9'), "[{\"format\":");
    later();
    carrier_put(folder() / carrier_name('0'),
                frames_text("rpcf_" + std::string(32, '0'), "candidate"));
    // Sets access and modification times to the distant past. The call itself moves the status
    // change time to now, so this file stays the newest arrival; ordering by modification time
    // would put it last.
    const timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder() / carrier_name('0')).c_str(), long_ago, 0), 0);

    auto arrived = files_.arrivals();
    ASSERT_TRUE(arrived) << arrived.error();
    const struct {
        std::string name;
        std::string payload;
    } expected[] = {
        {carrier_name('0'), candidate_text()},
        {carrier_name('9'), ""},
        {carrier_name('f'), ""},
        {*exported, candidate_text()},
    };
    ASSERT_EQ(arrived->files.size(), std::size(expected));
    for (std::size_t i = 0; i < arrived->files.size(); ++i) {
        const auto& file = arrived->files[i];
        EXPECT_EQ(file.name, expected[i].name) << i;
        EXPECT_EQ(file.payload, expected[i].payload) << file.name;
        EXPECT_EQ(file.arrived_at, changed_ms(file.name)) << file.name;
    }
    // The names are the listing's.
    std::vector<std::string> names;
    for (const auto& file : arrived->files) {
        names.push_back(file.name);
    }
    // Arrivals come by time and the listing by name, so the names are sorted before the two are
    // compared.
    std::ranges::sort(names);
    EXPECT_EQ(names, files_.list().value());
}

TEST_F(ReplicaCarrierFiles, EveryCarrierNamedEntryMustBeAPrivateFileOfBoundedSize) {
    using Plant = std::function<void(const fs::path&)>;
    struct Case {
        std::string name;
        Plant plant;
        bool lists;
    };
    // Several plants hold this string by reference, so it has to outlive the case table.
    const std::string good = frames_text("rpcf_" + std::string(32, 'f'), "candidate");
    // Modes that let others read are accepted, but not those that let others write, make the file
    // executable or deny the owner reading. The size limit is inclusive: 524288 bytes list and one
    // more does not. The file of blanks at the limit lists although it holds no frames, as listing
    // does not need a payload.
    const std::vector<Case> cases{
        {"0644", [&](const fs::path& p) { carrier_put(p, good, 0644); }, true},
        {"0400", [&](const fs::path& p) { carrier_put(p, good, 0400); }, true},
        {"0664", [&](const fs::path& p) { carrier_put(p, good, 0664); }, false},
        {"0606", [&](const fs::path& p) { carrier_put(p, good, 0606); }, false},
        {"0700", [&](const fs::path& p) { carrier_put(p, good, 0700); }, false},
        {"0755", [&](const fs::path& p) { carrier_put(p, good, 0755); }, false},
        {"0200", [&](const fs::path& p) { carrier_put(p, good, 0200); }, false},
        {"524288 bytes",
         [](const fs::path& p) { carrier_put(p, std::string(replica_carrier_file_limit, ' ')); },
         true},
        {"524289 bytes",
         [](const fs::path& p) {
             carrier_put(p, std::string(replica_carrier_file_limit + 1, ' '));
         },
         false},
        {"symbolic link",
         [&](const fs::path& p) {
             // The target lies outside the carrier folder, so the link is the only entry there and
             // the refusal must come from the link itself.
             carrier_put(p.parent_path().parent_path() / "elsewhere.json", good);
             fs::create_symlink(p.parent_path().parent_path() / "elsewhere.json", p);
         },
         false},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, false},
        {"second link",
         [&](const fs::path& p) {
             // The other link is made outside the folder, where it cannot pass for a killed
             // export's temporary and be cleared.
             carrier_put(p, good);
             fs::create_hard_link(p, p.parent_path().parent_path() / "copy.json");
         },
         false},
    };
    // The digit matches the id inside the good frames, so the read at the end can succeed once the
    // file is acceptable.
    const fs::path planted = folder() / carrier_name('f');
    for (const auto& c : cases) {
        // Handles a file, a folder or a missing entry alike, and removes a symbolic link without
        // following it.
        fs::remove_all(planted);
        fs::remove(folder().parent_path() / "copy.json");
        c.plant(planted);
        auto listed = files_.list();
        EXPECT_EQ(listed.has_value(), c.lists) << c.name;
        if (!listed) {
            // Only a person can put it right, so each refusal names it.
            const std::string named = replica_carrier_file_refused(planted);
            EXPECT_EQ(listed.error(), named) << c.name;
            EXPECT_EQ(files_.read(carrier_name('f'), carrier_time).error(), named) << c.name;
            // One unacceptable carrier stops the whole folder, exports included, and each
            // operation gives the same text naming the file.
            EXPECT_EQ(files_.export_candidate(candidate_text(), carrier_time).error(), named)
                << c.name;
            EXPECT_TRUE(replica_carrier_refusal_said(named)) << c.name;
        }
    }
    // The last case left this file sharing its data with copy.json. Removing the name first makes
    // the write below create a new file with a single link; truncating in place would keep both
    // links and be refused.
    fs::remove_all(planted);
    carrier_put(planted, good, 0644);
    EXPECT_TRUE(files_.read(carrier_name('f'), carrier_time)) << "a copied-in 0644 file";
}

TEST_F(ReplicaCarrierFiles, SixtyFourEntriesAtMost) {
    for (int i = 0; i < 64; ++i) {
        carrier_put(folder() / ("note-" + std::to_string(i)), "x");
    }
    auto listed = files_.list();
    ASSERT_TRUE(listed);
    // The notes use up room without being carriers: exactly 64 entries still list, and the list of
    // names is empty.
    EXPECT_TRUE(listed->empty());
    EXPECT_FALSE(files_.export_candidate(candidate_text(), carrier_time)) << "no room";
    fs::remove(folder() / "note-0");
    auto exported = files_.export_candidate(candidate_text(), carrier_time);
    ASSERT_TRUE(exported) << "63 entries leave room for one";
    // The new carrier brings the folder back to 64 entries, but only it is listed.
    EXPECT_EQ(files_.list()->size(), 1U);
    carrier_put(folder() / "note-0", "x");
    EXPECT_FALSE(files_.list()) << "65 entries";
}

// The page warns of a filling folder from the count the limit uses: entries
// of any name, not only the carrier files listed.
TEST_F(ReplicaCarrierFiles, AListingCountsTheFoldersEntriesOfAnyName) {
    // Writes the index as two hexadecimal digits at the end: 39 gives 39 / 16 = 2 and 39 % 16 = 7,
    // so the name ends in 27. It holds for indexes below 256.
    const auto carrier_named = [](int i) {
        std::string hex(32, '0');
        hex[31] = "0123456789abcdef"[i % 16];
        hex[30] = "0123456789abcdef"[i / 16];
        return "rpcf_" + hex + std::string(replica_carrier_suffix);
    };
    struct Case {
        std::string name;
        int carriers;
        int others;
        bool folder;
    };
    const Case cases[] = {
        {"empty", 0, 0, false},
        {"carriers only", 3, 0, false},
        {"notes and a sub-folder beside a carrier", 1, 2, true},
        {"40 carriers and 24 other entries", 40, 23, true},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder());
        ASSERT_TRUE(files_.prepare_directory()) << c.name;
        for (int i = 0; i < c.carriers; ++i) {
            // The content decodes to nothing, yet the file counts as a carrier in both listings,
            // because its name decides that.
            carrier_put(folder() / carrier_named(i), "x");
        }
        for (int i = 0; i < c.others; ++i) {
            carrier_put(folder() / ("note-" + std::to_string(i)), "x");
        }
        if (c.folder) {
            fs::create_directory(folder() / "kept");
        }
        // For the last case 40 + 23 + 1 = 64, the most a folder may hold while still listing.
        const auto entries = static_cast<std::size_t>(c.carriers + c.others + (c.folder ? 1 : 0));
        auto listed = files_.listing();
        ASSERT_TRUE(listed) << c.name;
        EXPECT_EQ(listed->entries, entries) << c.name;
        EXPECT_EQ(listed->names.size(), static_cast<std::size_t>(c.carriers)) << c.name;
        auto arrived = files_.arrivals();
        ASSERT_TRUE(arrived) << c.name;
        EXPECT_EQ(arrived->entries, entries) << c.name;
        EXPECT_EQ(arrived->files.size(), static_cast<std::size_t>(c.carriers)) << c.name;
    }
    // Relies on the last case having left its 64 entries in place; moving that case up the table
    // would leave room and let the export succeed.
    EXPECT_FALSE(files_.export_candidate(candidate_text(), carrier_time)) << "64 entries";
}

TEST_F(ReplicaCarrierFiles, TheAccountScopeAndRootAreChecked) {
    for (const std::string& scope :
         {std::string(63, 'c'), std::string(65, 'c'), std::string(63, 'c') + "C"}) {
        // The scope becomes a folder name, and it is checked when the handle is made, before any
        // folder is touched.
        EXPECT_FALSE(ReplicaFiles::under_root(ReplicaCarrierKind::Candidate, root_, scope))
            << scope;
    }
    EXPECT_FALSE(ReplicaFiles::under_root(ReplicaCarrierKind::Candidate,
                                          scratch_.path() / "missing", carrier_scope));
    // A listing that has not been prepared finds no folder.
    EXPECT_FALSE(files(ReplicaCarrierKind::Approval).list());
    // Prepares through one temporary handle and lists through another, so the folder on disk is
    // all that carries over.
    ASSERT_TRUE(files(ReplicaCarrierKind::Approval).prepare_directory());
    EXPECT_TRUE(files(ReplicaCarrierKind::Approval).list());
    // The approval folder holds no candidates.
    EXPECT_FALSE(
        files(ReplicaCarrierKind::Approval).export_candidate(candidate_text(), carrier_time));
}

} // namespace
} // namespace corvanthel::app
