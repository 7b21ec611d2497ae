/*
 * Remembers the last accepted bootstrap document on disk, one record per network and scope, so
 * that an older document cannot replace a newer one. Opening the cache fixes the policy and the
 * file paths; after that, reading and writing the record happen under the lock file. Accepting a
 * document verifies it, takes the lock, reads the record, verifies again against its checkpoint
 * and writes the new record. Startup compares the installed document with the record and either
 * goes through that same acceptance or falls back to the cached text.
 */
#include "corvanthel/network_bootstrap/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>

#include "corvanthel/foundation/canonical_json.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

namespace corvanthel::network_bootstrap {

// Record-reader hooks for the checkpoint, found by argument-dependent lookup.
static const json::Record<Checkpoint>& checkpoint_schema() {
    // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe.
    static const json::Record<Checkpoint> schema =
        json::Record<Checkpoint>("Checkpoint")
            .field("sequence", &Checkpoint::sequence)
            .field("payloadSha256", &Checkpoint::payload_sha256);
    return schema;
}

// Declared static in the namespace of Checkpoint and not in an unnamed one: argument-dependent
// lookup ignores using-directives, so it would not find a function placed there.
[[maybe_unused]] static json::DecodeResult decode_json(const json::Value& value, Checkpoint& out) {
    return checkpoint_schema().read_into(value, out);
}

[[maybe_unused]] static json::OrderedValue encode_json(const Checkpoint& checkpoint) {
    return checkpoint_schema().write(checkpoint);
}

namespace cache {

namespace {

const json::Record<Record>& record_schema() {
    // The reader requires every member and refuses unknown ones, so adding or renaming a field
    // makes existing record files unreadable, and BootstrapCache::record() then reports them as
    // corrupt.
    static const json::Record<Record> schema = json::Record<Record>("Record")
                                                   .field("network", &Record::network)
                                                   .field("scope", &Record::scope)
                                                   .field("genesis", &Record::genesis)
                                                   .field("checkpoint", &Record::checkpoint)
                                                   .field("wire", &Record::wire);
    return schema;
}

} // namespace

// Checks the shape only. Whether the record fits the policy and its own checkpoint is tested in
// BootstrapCache::record().
std::expected<Record, json::JsonError> read_record(std::string_view text) {
    return record_schema().read_text(text);
}

std::expected<std::string, json::JsonError> write_record(const Record& record) {
    return json::write_compact(record_schema().write(record));
}

} // namespace cache

namespace {

using json::Value;

constexpr std::string_view storage_unsafe =
    "Bootstrap storage is not a private owned regular file/directory";

std::unexpected<std::string> cache_fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// These texts reach the user, so they carry the system's reason alone: a path
// would show the user's home folder.
std::unexpected<std::string> cache_os_error(int err) {
    return std::unexpected(std::string(std::strerror(err)));
}

// An errno of 0 means the failure was not a system error, so the fixed text for the code is used
// instead of strerror.
std::unexpected<std::string> file_error(const FileFailure& failure) {
    if (failure.sys_errno != 0) {
        return cache_os_error(failure.sys_errno);
    }
    return cache_fail(message(failure.code));
}

std::expected<void, std::string> check_folder(const std::filesystem::path& path) {
    struct stat st{};
    // Uses lstat so that a symbolic link is seen as a link and not as the folder it points to.
    if (::lstat(path.c_str(), &st) != 0) {
        return cache_os_error(errno);
    }
    // No permission bit may be set for group or others: 0700 & 077 is 0 and passes, 0750 & 077 is
    // 050 and fails.
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        return cache_fail(storage_unsafe);
    }
    return {};
}

// A link count of 1 rules out a second name for the same file elsewhere on the file system.
bool is_private_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

std::string hex_sha256(std::string_view text) {
    return encoding::hex_encode_lower(crypto::sha256(text));
}

} // namespace

std::expected<BootstrapCache, std::string>
BootstrapCache::open(const std::filesystem::path& directory, std::string_view policy_text) {
    // Has to come before canonical(), which resolves links; after it a linked folder could no
    // longer be recognised.
    if (auto r = check_folder(directory); !r) {
        return std::unexpected(r.error());
    }
    std::error_code ec;
    auto canonical = std::filesystem::canonical(directory, ec);
    if (ec) {
        return std::unexpected(ec.message());
    }
    if (policy_text.size() > max_text_bytes) {
        return cache_fail("Bootstrap policy exceeds limit");
    }
    auto policy = json::parse(policy_text);
    if (!policy) {
        return std::unexpected(policy.error().message);
    }
    const Value* network = json::member(*policy, "networkId");
    if (!network || !network->is_string()) {
        return cache_fail("Bootstrap network missing");
    }
    const Value* scope = json::member(*policy, "scope");
    if (!scope || !scope->is_string()) {
        return cache_fail("Bootstrap scope missing");
    }
    // Hashing the JSON array keeps the two parts apart: "a" with "bc" gives ["a","bc"] and "ab"
    // with "c" gives ["ab","c"], while joining them plainly would give "abc" twice.
    auto name = json::write_compact(Value::array({*network, *scope}));
    if (!name) {
        return std::unexpected(name.error().message);
    }

    BootstrapCache cache;
    cache.directory_ = std::move(canonical);
    // The name is made of hex digits, so no character of the network or scope, such as a slash,
    // can reach the path.
    cache.record_path_ = cache.directory_ / (hex_sha256(*name) + ".json");
    cache.policy_text_ = std::string(policy_text);
    cache.network_id_ = network->get<std::string>();
    cache.scope_ = scope->get<std::string>();
    if (const Value* genesis = json::member(*policy, "chainGenesis")) {
        cache.chain_genesis_ = *genesis;
    }
    return cache;
}

// Same stem as the record, so each network and scope has its own lock.
std::filesystem::path BootstrapCache::lock_path() const {
    auto path = record_path_;
    path.replace_extension("lock");
    return path;
}

std::expected<BootstrapCache::Lock, std::string> BootstrapCache::lock() const {
    // Tested again on each call, since owner or mode may have changed after open().
    if (auto r = check_folder(directory_); !r) {
        return std::unexpected(r.error());
    }
    auto path = lock_path();
    int raw;
    do {
        // O_NOFOLLOW refuses a symbolic link as the last path component, O_NONBLOCK keeps a
        // special file from stalling the open, and O_CLOEXEC keeps the descriptor out of programs
        // started with exec. The mode 0600 applies only when the file is created, so an existing
        // one still needs the check below.
        raw = ::open(path.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        return cache_os_error(errno);
    }
    UniqueFd fd(raw);
    struct stat st{};
    // Asks the open descriptor rather than the path, so the file tested is the very one that gets
    // locked.
    if (::fstat(fd.get(), &st) != 0) {
        return cache_os_error(errno);
    }
    if (!is_private_file(st)) {
        return cache_fail(storage_unsafe);
    }
    auto locked = ScopedFileLock::try_acquire(std::move(fd));
    if (!locked) {
        if (locked.error().code == FileError::Busy) {
            return cache_fail("Bootstrap cache is busy; retry");
        }
        return cache_os_error(locked.error().sys_errno);
    }
    return Lock(std::move(*locked));
}

std::expected<std::optional<cache::Record>, std::string> BootstrapCache::record() const {
    auto file = open_file_bounded(
        record_path_, cache::max_record_bytes,
        {.require_owner = true, .require_private_mode = true, .require_single_link = true});
    if (!file) {
        const FileFailure& failure = file.error();
        switch (failure.code) {
        case FileError::Missing:
            // The one failure that is not an error: nothing has been accepted yet.
            return std::nullopt;
        case FileError::NotRegularFile:
        case FileError::WrongOwner:
        case FileError::WrongMode:
        case FileError::MultipleLinks:
            return cache_fail(storage_unsafe);
        case FileError::TooLarge:
            return cache_fail("Bootstrap cache exceeds limit");
        default:
            return file_error(failure);
        }
    }
    std::string text(file->size, '\0');
    if (auto r = read_exactly(*file, std::as_writable_bytes(std::span(text.data(), text.size())));
        !r) {
        return file_error(r.error());
    }

    auto record = cache::read_record(text);
    if (!record) {
        return cache_fail("Bootstrap cache corrupt");
    }
    if (record->network != network_id_ || record->scope != scope_ || !record->genesis.is_object()) {
        return cache_fail("Bootstrap cache profile mismatch");
    }
    // Compares only the members stored in the record. A cached {"a":1} passes against a policy
    // with {"a":1,"b":2}, but fails against {"a":2} or {"b":2}, so a policy may add genesis
    // members but not change or drop one.
    for (auto it = record->genesis.begin(); it != record->genesis.end(); ++it) {
        const Value* current = json::member(chain_genesis_, it.key());
        if (!current || *current != it.value()) {
            return cache_fail("Bootstrap cached genesis mismatch");
        }
    }
    auto wire = json::parse(record->wire);
    if (!wire) {
        return cache_fail("Bootstrap cached wire corrupt");
    }
    // A missing payload is encoded as null here and then refused by the sequence test below.
    const Value* payload = json::member(*wire, "payload");
    auto payload_text = canonical_json::encode(payload ? *payload : Value());
    if (!payload_text) {
        return cache_fail(payload_text.error());
    }
    const Value* sequence = payload ? json::member(*payload, "sequence") : nullptr;
    // Recomputes the checkpoint from the stored document, so the two halves of the record have to
    // agree. The type test comes first because get would otherwise run on a negative number or a
    // string.
    if (!sequence || !sequence->is_number_unsigned() ||
        sequence->get<std::uint64_t>() != record->checkpoint.sequence ||
        hex_sha256(*payload_text) != record->checkpoint.payload_sha256) {
        return cache_fail("Bootstrap cache checkpoint corrupt");
    }
    return std::optional<cache::Record>(std::move(*record));
}

std::expected<VerifiedBootstrap, std::string> BootstrapCache::accept(std::string_view document,
                                                                     std::uint64_t now) const {
    // Turns away an invalid document before the lock is taken or the record is read.
    if (auto r = verify(document, policy_text_, now, std::nullopt); !r) {
        return std::unexpected(r.error());
    }
    // Held until the function returns, so no other lock holder can change the record between the
    // read and the write.
    auto guard = lock();
    if (!guard) {
        return std::unexpected(guard.error());
    }
    auto current = record();
    if (!current) {
        return std::unexpected(current.error());
    }

    std::optional<Checkpoint> checkpoint;
    if (*current) {
        checkpoint = (*current)->checkpoint;
    }
    // This second pass brings in the stored checkpoint, which could only be read under the lock.
    auto verified = verify(document, policy_text_, now, checkpoint);
    if (!verified) {
        return verified;
    }
    // Skips the write when nothing would change. If the policy has gained genesis members, the
    // same document is written again with the wider genesis.
    if (*current && (*current)->wire == document && (*current)->genesis == chain_genesis_) {
        return verified;
    }

    cache::Record next{network_id_, scope_, chain_genesis_, verified->checkpoint(),
                       std::string(document)};
    auto text = cache::write_record(next);
    if (!text) {
        return std::unexpected(text.error().message);
    }
    // A failed write fails the whole call although the document verified; otherwise it would be in
    // use without a checkpoint to guard it.
    if (auto r = write_file_atomic(record_path_, *text, 0600); !r) {
        return file_error(r.error());
    }
    return verified;
}

std::expected<VerifiedBootstrap, std::string> BootstrapCache::startup(std::string_view document,
                                                                      std::uint64_t now) const {
    // A failure is kept and not returned yet, because the cached document may still serve.
    auto installed = verify(document, policy_text_, now, std::nullopt);
    std::optional<Lock> guard;
    {
        auto taken = lock();
        if (!taken) {
            return std::unexpected(taken.error());
        }
        guard.emplace(std::move(*taken));
    }
    auto current = record();
    if (!current) {
        return std::unexpected(current.error());
    }

    if (!*current) {
        if (!installed) {
            return installed;
        }
        // accept() takes the lock itself and never waits for it, so holding on here could end in
        // "busy". Another process may store a record in the gap; accept() reads it afresh and
        // checks against that one.
        guard.reset();
        return accept(document, now);
    }
    const cache::Record& cached = **current;
    // With a cached sequence of 7, an installed 7 or 8 goes to accept(), while 6 falls through to
    // the cached text. That text is verified again with the current policy and time, so being in
    // the cache does not spare it those checks.
    if (installed && installed->sequence() >= cached.checkpoint.sequence) {
        guard.reset();
        return accept(document, now);
    }
    // The installed document is invalid or older than what was already accepted.
    return verify(cached.wire, policy_text_, now, cached.checkpoint);
}

} // namespace corvanthel::network_bootstrap
