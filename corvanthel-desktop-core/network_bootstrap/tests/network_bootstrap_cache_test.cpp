/*
 * Tests the record on disk that remembers the last accepted bootstrap document of a network and
 * scope. The tests feed signed fixture documents to a cache in a private temporary folder, then
 * check the returned document, the error or the bytes left on disk. They cover which document wins
 * by sequence, payload digest and expiry, how the exclusive lock behaves, and which modes, links,
 * sizes and contents are refused. Time is passed in as an argument, so expiry needs no waiting.
 */
#include "corvanthel/network_bootstrap/cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "network_bootstrap_fixture.hpp"

namespace corvanthel::network_bootstrap {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::BootstrapFixture;
using testing::TempDir;

constexpr std::uint64_t cache_now = BootstrapFixture::now;
constexpr std::string_view unsafe_text =
    "Bootstrap storage is not a private owned regular file/directory";

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, const std::string& text) {
    testing::write_text_file(path, text);
}

class CacheTest : public ::testing::Test {
  protected:
    // The mode is set explicitly because a new folder gets whatever the umask leaves, and the
    // cache refuses a folder that the group can read.
    CacheTest() {
        dir = temp.path() / "cache";
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms::owner_all);
    }

    BootstrapCache open_cache() {
        auto cache = BootstrapCache::open(dir, fixture.policy_text());
        EXPECT_TRUE(cache) << cache.error();
        return std::move(*cache);
    }

    // A document of the fixture with another sequence (and so another payload).
    std::string document_with_sequence(std::uint64_t sequence) {
        BootstrapFixture f = copy();
        f.payload["sequence"] = sequence;
        return f.document();
    }

    BootstrapFixture copy() {
        BootstrapFixture f;
        f.payload = fixture.payload;
        f.policy = fixture.policy;
        return f;
    }

    // The lock lasts until the function returns, so the next startup does not find the cache busy.
    // Calling this while the test itself holds the lock counts as a failure.
    std::optional<cache::Record> stored(const BootstrapCache& cache) {
        auto lock = cache.lock();
        EXPECT_TRUE(lock) << lock.error();
        auto record = cache.record();
        EXPECT_TRUE(record) << record.error();
        return record ? *record : std::nullopt;
    }

    void expect_error_starts(const std::expected<VerifiedBootstrap, std::string>& result,
                             std::string_view text) {
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(text)) << result.error();
    }

    TempDir temp;
    fs::path dir;
    BootstrapFixture fixture;
};

TEST_F(CacheTest, RecordAndLockNamesComeFromNetworkAndScope) {
    BootstrapCache cache = open_cache();
    // The file name is the lowercase hex SHA-256 of a compact JSON array with networkId and scope.
    // If the spelling of that array changed, records already stored would no longer be found.
    std::string name = encoding::hex_encode_lower(
        crypto::sha256(std::string_view(R"(["corvanthel-test","local"])")));
    EXPECT_EQ(cache.record_path(), fs::canonical(dir) / (name + ".json"));
    EXPECT_EQ(cache.lock_path(), fs::canonical(dir) / (name + ".lock"));

    BootstrapFixture other;
    other.policy["networkId"] = "corvanthel-other";
    auto second = BootstrapCache::open(dir, other.policy_text());
    ASSERT_TRUE(second);
    EXPECT_NE(second->record_path(), cache.record_path());
}

TEST_F(CacheTest, OpenRefusesPoliciesWithoutNetworkOrScope) {
    // A networkId of the wrong type counts as missing. The last policy is only spaces, one byte
    // over the limit; it gets the size error, so the length is checked before parsing.
    struct {
        std::string policy;
        std::string expected;
    } const cases[] = {
        {R"({"scope":"local"})", "Bootstrap network missing"},
        {R"({"networkId":1,"scope":"local"})", "Bootstrap network missing"},
        {R"({"networkId":"n"})", "Bootstrap scope missing"},
        {std::string(max_text_bytes + 1, ' '), "Bootstrap policy exceeds limit"},
    };
    for (const auto& c : cases) {
        auto cache = BootstrapCache::open(dir, c.policy);
        ASSERT_FALSE(cache);
        EXPECT_EQ(cache.error(), c.expected);
    }
    EXPECT_FALSE(BootstrapCache::open(dir, "{"));
    EXPECT_FALSE(BootstrapCache::open(temp.path() / "missing", fixture.policy_text()));
}

TEST_F(CacheTest, FirstStartupWritesTheRecord) {
    BootstrapCache cache = open_cache();
    auto verified = cache.startup(fixture.document(), cache_now);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->sequence(), 7u);

    // Written out by hand to pin the stored format: member order, no white space, no final
    // newline. The document is kept as a JSON string and not as nested JSON, which preserves its
    // exact signed text.
    std::string expected =
        R"({"network":"corvanthel-test","scope":"local","genesis":{"chain-a":")" +
        std::string(64, 'a') + R"("},"checkpoint":{"sequence":7,"payloadSha256":")" +
        fixture.payload_digest() + R"("},"wire":)" + Value(fixture.document()).dump() + "}";
    EXPECT_EQ(read_all(cache.record_path()), expected);
    struct stat st{};
    ASSERT_EQ(::stat(cache.record_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(cache.lock_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(CacheTest, FirstStartupWithAnInvalidDocumentWritesNothing) {
    BootstrapCache cache = open_cache();
    // An expiry equal to the current time already counts as expired, so the end of the window is
    // exclusive.
    fixture.payload["expiresAt"] = cache_now;
    expect_error_starts(cache.startup(fixture.document(), cache_now), "Bootstrap validity window");
    EXPECT_FALSE(fs::exists(cache.record_path()));
}

TEST_F(CacheTest, StartupDecisionsAgainstARecordOfSequenceSeven) {
    BootstrapCache cache = open_cache();
    std::string seven = fixture.document();
    ASSERT_TRUE(cache.startup(seven, cache_now));
    std::string record_seven = read_all(cache.record_path());

    // Older installed document: the cached one is used, the record unchanged.
    auto older = cache.startup(document_with_sequence(6), cache_now);
    ASSERT_TRUE(older) << older.error();
    EXPECT_EQ(older->sequence(), 7u);
    EXPECT_EQ(read_all(cache.record_path()), record_seven);

    // Same payload signed with the other policy key: the new text is recorded.
    BootstrapFixture resigned = copy();
    // The key id and signature change while the payload digest stays the same, which is why an
    // equal sequence is no conflict here.
    resigned.key_id = "release-2";
    std::string seven_again = resigned.document_signed_by(resigned.other_key);
    ASSERT_TRUE(cache.startup(seven_again, cache_now));
    EXPECT_EQ(stored(cache)->wire, seven_again);

    // Same sequence, other payload.
    BootstrapFixture changed = copy();
    // Another releaseId changes the payload digest while the sequence stays 7. Two payloads for
    // one sequence are refused outright, and startup does not fall back to the cached document.
    changed.payload["releaseId"] = "release-2024.9";
    expect_error_starts(cache.startup(changed.document(), cache_now), "Bootstrap equivocation");
    EXPECT_EQ(stored(cache)->wire, seven_again);

    // Newer document: replaces the record.
    std::string eight = document_with_sequence(8);
    auto newer = cache.startup(eight, cache_now);
    ASSERT_TRUE(newer) << newer.error();
    EXPECT_EQ(newer->sequence(), 8u);
    EXPECT_EQ(stored(cache)->checkpoint.sequence, 8u);

    // Rollback refused across a fresh open of the same folder.
    BootstrapCache reopened = open_cache();
    // The same old document has two outcomes: accept reports the rollback as an error, while
    // startup resolves to the cached sequence 8.
    auto rolled = reopened.accept(seven, cache_now);
    expect_error_starts(rolled, "Bootstrap rollback");
    auto used = reopened.startup(seven, cache_now);
    ASSERT_TRUE(used);
    EXPECT_EQ(used->sequence(), 8u);
}

TEST_F(CacheTest, InvalidInstalledDocumentFallsBackToTheCachedOne) {
    BootstrapCache cache = open_cache();
    ASSERT_TRUE(cache.startup(fixture.document(), cache_now));
    BootstrapFixture expired = copy();
    // Sequence 9 is above the recorded 7, so only the expiry rules this document out. issuedAt
    // moves back too, which keeps the start of the window before its new end.
    expired.payload["sequence"] = 9;
    expired.payload["expiresAt"] = cache_now - 1;
    expired.payload["issuedAt"] = cache_now - 1000;
    auto used = cache.startup(expired.document(), cache_now);
    ASSERT_TRUE(used) << used.error();
    EXPECT_EQ(used->sequence(), 7u);

    // Once the cached document expires too, its own error is the result.
    expect_error_starts(cache.startup(expired.document(), cache_now + 86'400),
                        "Bootstrap validity window");
}

TEST_F(CacheTest, ExpiredNewerRecordIsNotReplacedByAnOlderDocument) {
    BootstrapCache cache = open_cache();
    BootstrapFixture short_lived = copy();
    short_lived.payload["sequence"] = 9;
    // Document 9 lasts ten seconds and the second startup runs at twenty. Using document 7 then
    // would undo the rollback protection, so the expiry error is returned.
    short_lived.payload["expiresAt"] = cache_now + 10;
    ASSERT_TRUE(cache.startup(short_lived.document(), cache_now));
    expect_error_starts(cache.startup(fixture.document(), cache_now + 20),
                        "Bootstrap validity window");
    EXPECT_EQ(stored(cache)->checkpoint.sequence, 9u);
}

TEST_F(CacheTest, NewGenesisMemberIsAcceptedAndRewritten) {
    ASSERT_TRUE(open_cache().startup(fixture.document(), cache_now));
    // The policy may gain chains: a recorded genesis still matches if the policy has its members
    // and more. The policy is read on open, so the edit has to come before the second open_cache.
    fixture.policy["chainGenesis"]["chain-b"] = std::string(64, 'b');
    BootstrapCache cache = open_cache();
    ASSERT_TRUE(cache.startup(fixture.document(), cache_now));
    EXPECT_EQ(stored(cache)->genesis, fixture.policy["chainGenesis"]);
}

TEST_F(CacheTest, TwoNetworksKeepIndependentRecords) {
    BootstrapCache first = open_cache();
    ASSERT_TRUE(first.startup(fixture.document(), cache_now));
    BootstrapFixture other = copy();
    other.policy["networkId"] = "corvanthel-other";
    other.payload["networkId"] = "corvanthel-other";
    // Sequence 3 would be a rollback against the first network's 7 if the two shared a record.
    other.payload["sequence"] = 3;
    auto second = BootstrapCache::open(dir, other.policy_text());
    ASSERT_TRUE(second);
    auto verified = second->startup(other.document(), cache_now);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->sequence(), 3u);
    EXPECT_EQ(stored(first)->checkpoint.sequence, 7u);
}

TEST_F(CacheTest, LockIsExclusiveAndNeverWaits) {
    BootstrapCache cache = open_cache();
    auto held = cache.lock();
    ASSERT_TRUE(held) << held.error();
    // This attempt comes from the same process. A lock that only separates processes, as classic
    // POSIX record locks do, would let it through.
    auto second = cache.lock();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Bootstrap cache is busy; retry");
    EXPECT_EQ(cache.startup(fixture.document(), cache_now).error(),
              "Bootstrap cache is busy; retry");

    // Another process meets the same lock.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves through _exit to skip destructors and the test framework's shutdown,
        // which belong to the parent. Its exit status is the whole report: 0 means it saw the busy
        // error.
        auto r = cache.startup(fixture.document(), cache_now);
        ::_exit(!r && r.error() == "Bootstrap cache is busy; retry" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Assigning an error destroys the lock object inside the expected, and that releases the lock.
    held = std::unexpected(std::string("released"));
    EXPECT_TRUE(cache.startup(fixture.document(), cache_now));
}

TEST_F(CacheTest, UnsafeStorageIsRefused) {
    BootstrapCache cache = open_cache();
    ASSERT_TRUE(cache.startup(fixture.document(), cache_now));

    struct Case {
        std::string name;
        std::function<void()> damage;
        std::function<void()> repair;
    };
    const fs::path record = cache.record_path();
    const fs::path lock = cache.lock_path();
    // Read access for the group or for others is enough to be refused. So is a second hard link,
    // since the file could then be changed through a name outside the folder. Each repair restores
    // good storage, so the next case fails only for its own damage.
    const Case cases[] = {
        {"folder 0750", [&] { fs::permissions(dir, fs::perms(0750)); },
         [&] { fs::permissions(dir, fs::perms(0700)); }},
        {"record 0640", [&] { fs::permissions(record, fs::perms(0640)); },
         [&] { fs::permissions(record, fs::perms(0600)); }},
        {"lock 0604", [&] { fs::permissions(lock, fs::perms(0604)); },
         [&] { fs::permissions(lock, fs::perms(0600)); }},
        {"record with a second hard link", [&] { fs::create_hard_link(record, temp.path() / "x"); },
         [&] { fs::remove(temp.path() / "x"); }},
        {"lock with a second hard link", [&] { fs::create_hard_link(lock, temp.path() / "y"); },
         [&] { fs::remove(temp.path() / "y"); }},
        {"lock is a folder",
         [&] {
             fs::rename(lock, temp.path() / "l");
             fs::create_directory(lock);
         },
         [&] {
             fs::remove(lock);
             fs::rename(temp.path() / "l", lock);
         }},
    };
    for (const Case& c : cases) {
        c.damage();
        auto result = cache.startup(fixture.document(), cache_now);
        ASSERT_FALSE(result) << c.name;
        if (c.name == "lock is a folder") {
            EXPECT_FALSE(result.error().empty());
        } else {
            EXPECT_EQ(result.error(), unsafe_text) << c.name;
        }
        c.repair();
        EXPECT_TRUE(cache.startup(fixture.document(), cache_now)) << c.name;
    }
}

TEST_F(CacheTest, SymbolicLinksAreNeverFollowed) {
    fs::path real = temp.path() / "real";
    fs::create_directory(real);
    fs::permissions(real, fs::perms::owner_all);
    fs::path link = temp.path() / "link";
    fs::create_directory_symlink(real, link);
    auto via_link = BootstrapCache::open(link, fixture.policy_text());
    ASSERT_FALSE(via_link);
    EXPECT_EQ(via_link.error(), unsafe_text);

    BootstrapCache cache = open_cache();
    ASSERT_TRUE(cache.startup(fixture.document(), cache_now));
    fs::path elsewhere = temp.path() / "elsewhere.json";
    // The moved file keeps its contents and mode, so following the link would lead to a valid
    // record. ELOOP is what POSIX open reports when told not to follow links and the last path
    // part is one.
    fs::rename(cache.record_path(), elsewhere);
    fs::create_symlink(elsewhere, cache.record_path());
    auto result = cache.startup(fixture.document(), cache_now);
    ASSERT_FALSE(result);
    // The system's reason only: the path would show the user's home folder.
    EXPECT_EQ(result.error(), std::strerror(ELOOP));
}

TEST_F(CacheTest, RecordSizeBound) {
    BootstrapCache cache = open_cache();
    ASSERT_TRUE(cache.startup(fixture.document(), cache_now));
    std::string text = read_all(cache.record_path());
    // White space after the object keeps it a valid record of exactly the bound.
    std::string padded = text + std::string(cache::max_record_bytes - text.size(), ' ');
    // The file is now exactly max_record_bytes long and is accepted; one more space below is
    // refused, so the bound is inclusive.
    write_all(cache.record_path(), padded);
    EXPECT_TRUE(cache.startup(fixture.document(), cache_now));
    write_all(cache.record_path(), padded + " ");
    expect_error_starts(cache.startup(fixture.document(), cache_now),
                        "Bootstrap cache exceeds limit");
}

TEST_F(CacheTest, DamagedRecordsStopResolutionWithoutShowingThePath) {
    BootstrapCache cache = open_cache();
    ASSERT_TRUE(cache.startup(fixture.document(), cache_now));
    const std::string good = read_all(cache.record_path());
    auto record = cache::read_record(good);
    ASSERT_TRUE(record);

    // Changes a copy of the good record and serialises it, so the record stays well formed and
    // reaches the checks that come after parsing.
    auto written = [&](auto edit) {
        cache::Record r = *record;
        edit(r);
        return *cache::write_record(r);
    };
    // The repeated member puts network "x" before the real one, so a parser that keeps the last
    // value would accept it. The sequence case replaces the 12 characters of "sequence":7 with
    // 2^64, one more than 64 bits can hold. Its offset is found in good, so write_record has to
    // reproduce the same text up to that point.
    struct {
        std::string name;
        std::string text;
        std::string expected;
    } const cases[] = {
        {"not JSON", "{", "Bootstrap cache corrupt"},
        {"extra member", good.substr(0, good.size() - 1) + R"(,"extra":1})",
         "Bootstrap cache corrupt"},
        {"repeated member", R"({"network":"x",)" + good.substr(1), "Bootstrap cache corrupt"},
        {"sequence too large for u64",
         written([](cache::Record&) {
         }).replace(good.find("\"sequence\":7"), 12, "\"sequence\":18446744073709551616"),
         "Bootstrap cache corrupt"},
        {"other network", written([](cache::Record& r) { r.network = "corvanthel-other"; }),
         "Bootstrap cache profile mismatch"},
        {"genesis not an object", written([](cache::Record& r) { r.genesis = Value::array(); }),
         "Bootstrap cache profile mismatch"},
        {"genesis the policy lacks",
         written([](cache::Record& r) { r.genesis["chain-z"] = std::string(64, 'f'); }),
         "Bootstrap cached genesis mismatch"},
        {"wire not JSON", written([](cache::Record& r) { r.wire = "{"; }),
         "Bootstrap cached wire corrupt"},
        {"wire payload not canonical",
         written([](cache::Record& r) { r.wire = R"({"payload":1.5})"; }),
         "Bootstrap noncanonical number"},
        {"checkpoint digest altered",
         written([](cache::Record& r) { r.checkpoint.payload_sha256 = std::string(64, '0'); }),
         "Bootstrap cache checkpoint corrupt"},
        {"checkpoint sequence altered",
         written([](cache::Record& r) { r.checkpoint.sequence = 6; }),
         "Bootstrap cache checkpoint corrupt"},
    };
    for (const auto& c : cases) {
        write_all(cache.record_path(), c.text);
        // The installed document is valid, yet startup does not turn to it: that would let a
        // damaged record wipe out the highest sequence seen.
        auto result = cache.startup(fixture.document(), cache_now);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
        // Nothing repairs or replaces a damaged record.
        EXPECT_EQ(read_all(cache.record_path()), c.text) << c.name;
    }

    // The array form of the record and of its checkpoint is read too.
    Value array = Value::array(
        {record->network, record->scope, record->genesis,
         Value::array({record->checkpoint.sequence, record->checkpoint.payload_sha256}),
         record->wire});
    // In array form the position gives the meaning: network, scope, genesis, the pair of sequence
    // and digest, then the wire.
    write_all(cache.record_path(), array.dump());
    EXPECT_TRUE(cache.startup(fixture.document(), cache_now));
}

TEST_F(CacheTest, AcceptVerifiesBeforeTakingTheLock) {
    BootstrapCache cache = open_cache();
    // The lock is held on purpose. If accept took it first, the result would be the busy error;
    // the contract error shows that verification comes before locking.
    auto held = cache.lock();
    ASSERT_TRUE(held);
    fixture.payload["contract"] = "other";
    auto result = cache.accept(fixture.document(), cache_now);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Bootstrap contract");
}

} // namespace
} // namespace corvanthel::network_bootstrap
