/*
 * Keeps peer-consent records in one JSON ledger inside a private folder and moves each record from
 * candidate through reviewing to confirmed, or to cancelled. Apart from initialize, the journal's
 * operations go through access: it takes the lock, reads and checks the ledger, stamps it with the
 * current time, runs the operation's change on the copy in memory, checks again and writes. A
 * write replaces the ledger by renaming a staging file over it. Two process-wide caches remember
 * record texts already decoded and already checked, so unchanged records cost less on later
 * accesses. A change that fails leaves the stored records as they were.
 */
#include "corvanthel/replica_peer_consent/peer_consent_journal.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/passed_checks.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace corvanthel {
namespace {

constexpr std::string_view peer_staging_prefix = ".preparing-";
constexpr std::string_view peer_candidate_role_source = "source";
constexpr std::string_view peer_candidate_role_target = "target";

std::unexpected<DesktopCoreError> peer_refused() {
    return std::unexpected(replica::mismatch());
}

// Applied to an open descriptor's stat, for the lock file and the ledger alike. The file must be
// regular, have a single link, belong to the effective user and give nothing to group or others:
// mode 0600 passes, while 0640 leaves 040 under the mask and is refused.
bool peer_file_fits(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0 &&
           static_cast<std::uintmax_t>(st.st_size) <= peer_consent_ledger_limit;
}

// Upper-case hex is refused because handles and digests are compared as exact strings.
bool peer_lower_hex_64(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::int64_t peer_whole_seconds(rfc3339::Instant now) {
    // Floor rounds towards the past, so 1000.9 becomes 1000 and a deadline check never sees a
    // second that has not begun.
    return std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
}

json::DecodeResult decode_peer_state(const json::Value& value, PeerConsentState& out) {
    if (value.is_string()) {
        const auto& word = value.get_ref<const std::string&>();
        // The words come from peer_consent_state_word, so reading and writing share one spelling.
        // A new state must join this list too, or a ledger holding it could be written but not
        // read back.
        for (auto state : {PeerConsentState::Candidate, PeerConsentState::Reviewing,
                           PeerConsentState::Confirmed, PeerConsentState::Cancelled}) {
            if (peer_consent_state_word(state) == word) {
                out = state;
                return {};
            }
        }
    }
    return std::unexpected(json::invalid_type(value, "a peer-consent state"));
}

const json::Record<PeerConsentRecord>& peer_record_table() {
    static const auto table = [] {
        using R = PeerConsentRecord;
        json::Record<R> r("PeerConsentRecord");
        // The table only says which fields may be absent. Whether a peer or a confirmation fits
        // the record's state is decided in valid_peer_record.
        r.field("local", &R::local)
            .field("contextDigest", &R::context_digest)
            .field_optional("peer", &R::peer)
            .field_with("state", &R::state, decode_peer_state)
            .field_optional("confirmedAt", &R::confirmed_at)
            .field_optional("confirmedFingerprint", &R::confirmed_fingerprint);
        return r;
    }();
    return table;
}

// The ledger's own members; `records` is read record by record.
struct PeerLedgerFrame {
    std::string contract;
    std::uint32_t owner_uid = 0;
    std::int64_t observed_at = 0;
    std::int64_t retired_created_floor = 0;
    json::Value records;
};

const json::Record<PeerLedgerFrame>& peer_ledger_table() {
    static const auto table = [] {
        using L = PeerLedgerFrame;
        json::Record<L> r("PeerConsentLedger");
        r.field("contract", &L::contract)
            .field("ownerUid", &L::owner_uid)
            .field("observedAt", &L::observed_at)
            .field("retiredCreatedFloor", &L::retired_created_floor)
            .field("records", &L::records);
        return r;
    }();
    return table;
}

// The record as the ledger writes it.
std::string written_peer_record(const PeerConsentRecord& record) {
    // The strict handler makes dump throw on text that is not UTF-8, so a caller must be ready to
    // catch, as read_peer_record and the journal's write are.
    return encode_json(record).dump(-1, ' ', false, json::OrderedValue::error_handler_t::strict);
}

// Texts read into records: room for two full ledgers, so the texts a change
// replaced make way for the new ones.
PassedChecks<std::shared_ptr<const replica::ReadRecord<PeerConsentRecord>>>& read_peer_records() {
    static PassedChecks<std::shared_ptr<const replica::ReadRecord<PeerConsentRecord>>> read(
        2 * peer_consent_record_limit);
    return read;
}

// The ledger's map of records, in its object form or its array form.
const json::DocumentNode* peer_records_node(const json::DocumentNode& ledger) {
    const json::DocumentNode* map = nullptr;
    if (ledger.kind == json::DocumentNode::Kind::Object) {
        for (std::size_t i = 0; i < ledger.keys.size(); ++i) {
            if (ledger.keys[i] == "records") {
                map = &ledger.children[i];
            }
        }
    } else if (ledger.kind == json::DocumentNode::Kind::Array && ledger.children.size() == 5) {
        // In the array form members are found by position; records is the fifth field of
        // peer_ledger_table, hence index 4 of 5. Adding or moving a field there means changing
        // these numbers.
        map = &ledger.children[4];
    }
    // A missing or non-object map gives null, which read_peer_consent_ledger turns into a refusal.
    return map && map->kind == json::DocumentNode::Kind::Object ? map : nullptr;
}

// A record from what its exact text gave when it was read before, else read
// strictly now and kept.
std::optional<std::shared_ptr<const replica::ReadRecord<PeerConsentRecord>>>
read_peer_record(const json::DocumentNode& member) {
    // Without the record's own text there is nothing to decode or to look up, so the record, and
    // with it the ledger, is refused.
    if (member.deferred.empty()) {
        return std::nullopt;
    }
    std::string text(member.deferred);
    // The whole text is the key, so a record that differs in one character is decoded anew.
    if (auto found = read_peer_records().find(text)) {
        return std::move(*found);
    }
    auto value = replica::read_unique_record(text);
    PeerConsentRecord record;
    if (!value || !decode_json(*value, record)) {
        return std::nullopt;
    }
    // Notes whether the writer would produce this same text. If so, write_peer_consent_ledger can
    // copy the text; if not, or if encoding throws, the flag stays false and the record is encoded
    // again on the next write.
    bool written_form = false;
    try {
        written_form = written_peer_record(record) == text;
    } catch (const std::exception&) {
    }
    auto read = std::make_shared<const replica::ReadRecord<PeerConsentRecord>>(
        replica::ReadRecord<PeerConsentRecord>{std::move(text), std::move(record), written_form});
    // The local text has been moved from by now, so the key is taken from the stored copy.
    read_peer_records().remember(read->text, read);
    return read;
}

CandidatePair peer_pair_of(const PeerConsentRecord& record) {
    return {record.local, record.peer};
}

// A confirmed record still counts as open until the earlier pairing end, so it can be exported and
// reviewed after confirmation.
bool peer_record_open(const PeerConsentRecord& record, rfc3339::Instant now) {
    return record.state != PeerConsentState::Cancelled &&
           peer_whole_seconds(now) < peer_pairing_end(record);
}

// The later of the two ends, used for retirement, where peer_pairing_end gives the earlier one.
// With ends of 1300 and 1250, pairing stops at 1250 but the record stays until 1300. Keeping it
// that long keeps the peer's nonce on file while that peer candidate could still be imported.
std::int64_t peer_later_end(const PeerConsentRecord& record) {
    return record.peer ? std::max(record.local.pairing_expires_at, record.peer->pairing_expires_at)
                       : record.local.pairing_expires_at;
}

// The rule every new record passes before it is stored.
std::expected<void, DesktopCoreError> admit_new_peer_record(const PeerConsentLedger& ledger,
                                                            const std::string& handle,
                                                            const PeerConsentRecord& record) {
    // A full ledger refuses new records and does not push out old ones. The floor is in
    // milliseconds: after retiring a record created at second 1000 it is at least 1'000'000, so
    // another created at 1000 is refused and one created at 1001 gets past this test.
    if (ledger.records.size() >= peer_consent_record_limit ||
        record.local.created_at * 1000 <= ledger.retired_created_floor ||
        ledger.records.contains(handle)) {
        return peer_refused();
    }
    return {};
}

// The state is not looked at, so a cancelled record still blocks its peer's nonce until it is
// retired. The excepted handle lets import_candidate be repeated on the record that already holds
// that peer.
bool peer_nonce_taken(const PeerConsentLedger& ledger, std::string_view nonce,
                      std::string_view except_handle) {
    return std::ranges::any_of(ledger.records, [&](const auto& entry) {
        return entry.first != except_handle && entry.second.peer &&
               entry.second.peer->nonce == nonce;
    });
}

std::expected<std::string, DesktopCoreError> fresh_peer_nonce() {
    auto random = crypto::random_bytes(32);
    if (!random) {
        return peer_refused();
    }
    return encoding::base64_encode(random->span());
}

// A random name for each write, so a staging file left by an interrupted write does not collide
// with the next one, which is created with O_EXCL.
std::expected<std::string, DesktopCoreError> staging_peer_name() {
    auto random = crypto::random_bytes(16);
    if (!random) {
        return peer_refused();
    }
    return std::string(peer_staging_prefix) +
           replica::digest(json::Value(encoding::base64_encode(random->span())));
}

} // namespace

// These words are what the ledger stores, so changing one makes existing ledgers with that state
// unreadable. The return after the switch is reached only for a value outside the enumerators.
std::string_view peer_consent_state_word(PeerConsentState state) {
    switch (state) {
    case PeerConsentState::Candidate:
        return "candidate";
    case PeerConsentState::Reviewing:
        return "reviewing";
    case PeerConsentState::Confirmed:
        return "confirmed";
    case PeerConsentState::Cancelled:
        return "cancelled";
    }
    return "candidate";
}

json::DecodeResult decode_json(const json::Value& value, PeerConsentRecord& out) {
    return peer_record_table().read_into(value, out);
}

json::OrderedValue encode_json(PeerConsentState state) {
    return std::string(peer_consent_state_word(state));
}

json::OrderedValue encode_json(const PeerConsentRecord& in) {
    return peer_record_table().write(in);
}

// Reads the outer members through the frame and each record from its own text, so that unchanged
// records can come from the cache. One unreadable record refuses the whole ledger. Contract,
// owner, times and record rules are not judged here; the journal's read does that.
std::expected<PeerConsentLedger, DesktopCoreError> read_peer_consent_ledger(std::string_view text) {
    auto document = replica::read_unique_ledger(text);
    if (!document) {
        return peer_refused();
    }
    auto frame = peer_ledger_table().read(json::to_value(*document));
    const json::DocumentNode* records = peer_records_node(*document);
    if (!frame || !frame->records.is_object() || !records) {
        return peer_refused();
    }
    PeerConsentLedger ledger{.contract = std::move(frame->contract),
                             .owner_uid = frame->owner_uid,
                             .observed_at = frame->observed_at,
                             .retired_created_floor = frame->retired_created_floor,
                             .records = {},
                             .texts = {}};
    for (std::size_t i = 0; i < records->keys.size(); ++i) {
        auto read = read_peer_record(records->children[i]);
        if (!read) {
            return peer_refused();
        }
        // The record is copied for changes to work on, while the shared original goes into texts
        // under the same handle. as_read later compares the two to find out what has changed.
        ledger.records.emplace(records->keys[i], (*read)->record);
        ledger.texts.records.emplace(records->keys[i], std::move(*read));
    }
    return ledger;
}

// The outer object is put together by hand so that a record's kept text can be copied in unparsed.
// Member names must match peer_ledger_table. The map is walked in handle order, so equal records
// come out in the same sequence whatever order they were added in. Throws on text that is not
// UTF-8.
std::string write_peer_consent_ledger(const PeerConsentLedger& ledger) {
    const auto text = [](const auto& value) {
        return json::OrderedValue(value).dump(-1, ' ', false,
                                              json::OrderedValue::error_handler_t::strict);
    };
    std::string out = "{\"contract\":" + text(ledger.contract) +
                      ",\"ownerUid\":" + std::to_string(ledger.owner_uid) +
                      ",\"observedAt\":" + std::to_string(ledger.observed_at) +
                      ",\"retiredCreatedFloor\":" + std::to_string(ledger.retired_created_floor) +
                      ",\"records\":{";
    const char* comma = "";
    for (const auto& [handle, record] : ledger.records) {
        out += comma + text(handle) + ":";
        const auto* kept = as_read(ledger, handle, record);
        // A record edited since reading no longer equals its original, so kept is null and the
        // record is encoded afresh.
        out += kept && kept->written_form ? kept->text : written_peer_record(record);
        comma = ",";
    }
    out += "}}";
    return out;
}

// Detects changes by comparing values, so code that edits ledger.records has no flag to set. The
// pointer refers to an object shared with ledger.texts and should not be kept beyond the ledger.
const replica::ReadRecord<PeerConsentRecord>* as_read(const PeerConsentLedger& ledger,
                                                      const std::string& handle,
                                                      const PeerConsentRecord& record) {
    auto found = ledger.texts.records.find(handle);
    if (found == ledger.texts.records.end() || found->second->record != record) {
        return nullptr;
    }
    return found->second.get();
}

// Gives milliseconds since the epoch, rounded down, and refuses times before second 1. A time of
// 1000 seconds and 250.9 milliseconds gives 1'000'250.
std::expected<std::int64_t, DesktopCoreError> peer_consent_time(rfc3339::Instant now) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    const std::int64_t whole = seconds.time_since_epoch().count();
    if (whole <= 0) {
        return peer_refused();
    }
    return whole * 1000 +
           std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
}

std::expected<std::string, DesktopCoreError> peer_record_id(const PeerConsentRecord& record) {
    // The handle covers the local candidate and the context digest but not the peer, state or
    // confirmation, so it stays the same as the record advances. The random nonce in the candidate
    // keeps two otherwise equal records apart.
    return peer_hash(peer_handle_tag,
                     json::Value::array({candidate_value(record.local), record.context_digest}));
}

// The earlier end governs the pair, so pairing stops as soon as either candidate expires. Until a
// peer is stored, only the local end counts. Callers treat the result as exclusive.
std::int64_t peer_pairing_end(const PeerConsentRecord& record) {
    return record.peer ? std::min(record.local.pairing_expires_at, record.peer->pairing_expires_at)
                       : record.local.pairing_expires_at;
}

std::expected<void, DesktopCoreError>
valid_peer_record(std::string_view handle, const PeerConsentRecord& record, std::int64_t at_ms) {
    // Checks a record against its handle and against the time at_ms, which is the ledger's own
    // stamp when reading and the current time before writing.
    if (auto valid = candidate_valid(record.local); !valid) {
        return valid;
    }
    if (!peer_lower_hex_64(handle) || !peer_lower_hex_64(record.context_digest)) {
        return peer_refused();
    }
    auto id = peer_record_id(record);
    if (!id) {
        return std::unexpected(id.error());
    }
    // Ties the map key to the content: a record moved under another handle, or with its local
    // candidate or context digest edited, no longer matches.
    if (*id != handle) {
        return peer_refused();
    }
    // Creation times are whole seconds, so the division drops the fraction: at 1'000'999 ms, a
    // candidate created at second 1000 is accepted.
    const std::int64_t at_seconds = at_ms / 1000;
    if (record.local.created_at > at_seconds) {
        return peer_refused();
    }
    if (record.peer) {
        if (record.peer->created_at > at_seconds) {
            return peer_refused();
        }
        // The proposal is dropped; making it proves that the two candidates fit together and that
        // their windows overlap.
        if (auto made = proposal(peer_pair_of(record)); !made) {
            return std::unexpected(made.error());
        }
    }
    const bool has_at = record.confirmed_at.has_value();
    const bool has_print = record.confirmed_fingerprint.has_value();
    bool confirmation = false;
    // The state fixes which optional fields are present: a candidate has no peer, a reviewing
    // record has a peer but no confirmation, and a confirmed one has all three fields.
    switch (record.state) {
    case PeerConsentState::Candidate:
        if (record.peer || has_at || has_print) {
            return peer_refused();
        }
        break;
    case PeerConsentState::Reviewing:
        if (!record.peer || has_at || has_print) {
            return peer_refused();
        }
        break;
    case PeerConsentState::Confirmed:
        if (!record.peer || !has_at || !has_print) {
            return peer_refused();
        }
        confirmation = true;
        break;
    case PeerConsentState::Cancelled:
        // A record can be cancelled from any earlier state and keeps what it had, so a
        // confirmation may remain. Its two parts must then come together and with a peer, and they
        // are checked below just like those of a confirmed record.
        if (has_at != has_print || (has_at && !record.peer)) {
            return peer_refused();
        }
        confirmation = has_at;
        break;
    }
    if (!confirmation) {
        return {};
    }
    const std::int64_t confirmed_at = *record.confirmed_at;
    const std::int64_t later_created = std::max(record.local.created_at, record.peer->created_at);
    // The confirmation must fall between the later creation and the earlier end. With creations at
    // 1000 and 1100 and an earlier end of 1250, values from 1'100'000 to 1'249'999 ms pass, while
    // 1'250'000 divides to 1250 and is refused.
    if (confirmed_at > at_ms || confirmed_at < later_created * 1000 ||
        confirmed_at / 1000 >= peer_pairing_end(record)) {
        return peer_refused();
    }
    // Computing the fingerprint again from the stored pair means that a candidate altered after
    // confirmation no longer matches what was compared.
    auto print = fingerprint(peer_pair_of(record));
    if (!print) {
        return std::unexpected(print.error());
    }
    if (*print != *record.confirmed_fingerprint) {
        return peer_refused();
    }
    return {};
}

namespace {

// The rules that judge a record by the time T it is checked at, in the order
// valid_peer_record applies them: every other rule it applies gives the same
// answer at any time.
std::expected<void, DesktopCoreError> peer_record_times_hold(const PeerConsentRecord& record,
                                                             std::int64_t at_ms) {
    // A new rule in valid_peer_record that depends on at_ms must be repeated here, or records
    // found in the cache would skip it.
    const std::int64_t at_seconds = at_ms / 1000;
    if (record.local.created_at > at_seconds ||
        (record.peer && record.peer->created_at > at_seconds) ||
        (record.confirmed_at && *record.confirmed_at > at_ms)) {
        return peer_refused();
    }
    return {};
}

// Records that passed every rule, by their handle and text as read.
PassedChecks<>& passed_peer_records() {
    static PassedChecks<> passed(2 * peer_consent_record_limit);
    return passed;
}

// valid_peer_record of a record read from `text`, its exact text in the
// ledger, when there is one: what does not depend on the time is checked once
// for that text and handle.
std::expected<void, DesktopCoreError> valid_read_peer_record(std::string_view handle,
                                                             const std::string* text,
                                                             const PeerConsentRecord& record,
                                                             std::int64_t at_ms) {
    // The handle is part of the key because the same text under another handle must fail the
    // handle rule. Without a text the key stays empty and the cache is neither asked nor filled.
    std::string key = text ? check_key({handle, *text}) : std::string();
    if (!key.empty() && passed_peer_records().find(key)) {
        return peer_record_times_hold(record, at_ms);
    }
    auto valid = valid_peer_record(handle, record, at_ms);
    // Only a pass is remembered, so a refused record is judged in full each time.
    if (valid && !key.empty()) {
        passed_peer_records().remember(std::move(key));
    }
    return valid;
}

std::expected<void, DesktopCoreError> check_all_peer_records(const PeerConsentLedger& ledger,
                                                             std::int64_t at_ms) {
    for (const auto& [handle, record] : ledger.records) {
        // A record changed or added in this transaction has no matching text, so it gets the full
        // check and not the shortened one.
        const auto* read = as_read(ledger, handle, record);
        if (auto valid =
                valid_read_peer_record(handle, read ? &read->text : nullptr, record, at_ms);
            !valid) {
            return valid;
        }
    }
    return {};
}

} // namespace

// Finds a record only for the binding and context it was made with. The result points into the
// caller's map, so an edit through it changes the ledger that access will write; it must not be
// used after the entry is erased or the ledger is gone.
std::expected<PeerConsentRecord*, DesktopCoreError>
peer_consent_record(std::map<std::string, PeerConsentRecord>& records, std::string_view handle,
                    const ReplicaEnrollmentBinding& binding, const ActorAppContext& context) {
    auto found = records.find(std::string(handle));
    if (found == records.end() || found->second.local.binding != binding) {
        return peer_refused();
    }
    auto digest = local_context(binding, context);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    if (*digest != found->second.context_digest) {
        return peer_refused();
    }
    return &found->second;
}

std::expected<OrderedCandidates, DesktopCoreError> ordered_record(const PeerConsentRecord& record) {
    return ordered(peer_pair_of(record));
}

// Fails for a record without a peer, since proposal needs both candidates. Origins come from the
// proposal and so are already in source and target order, while local_role tells which of the two
// is this side.
std::expected<PeerConsentReview, DesktopCoreError> review_record(std::string_view handle,
                                                                 const PeerConsentRecord& record) {
    const CandidatePair pair = peer_pair_of(record);
    auto made = proposal(pair);
    if (!made) {
        return std::unexpected(made.error());
    }
    auto print = fingerprint(pair);
    if (!print) {
        return std::unexpected(print.error());
    }
    return PeerConsentReview{
        .handle = std::string(handle),
        .fingerprint = std::move(*print),
        .source_origin = made->source.origin,
        .target_origin = made->target.origin,
        .local_role = record.local.role,
        .stores = made->stores,
        .runtime_family_id = record.local.binding.runtime_family_id,
        .runtime_network_lane_id = record.local.binding.runtime_network_lane_id,
        .mode = made->mode,
        .pairing_expires_at = peer_pairing_end(record),
        .replica_expires_at = made->expires_at,
        .comparison_recorded = record.state == PeerConsentState::Confirmed,
    };
}

std::expected<ReplicaPeerConsentJournal, DesktopCoreError>
ReplicaPeerConsentJournal::initialize(const std::filesystem::path& folder, rfc3339::Instant now) {
    auto now_ms = peer_consent_time(now);
    if (!now_ms) {
        return std::unexpected(now_ms.error());
    }
    // mkdir fails when the folder already exists, so an existing journal is not reset, and when
    // the parent is missing.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        return peer_refused();
    }
    const std::filesystem::path lock_path = folder / peer_consent_lock_name;
    // O_EXCL insists on creating the lock file itself, and O_NOFOLLOW refuses a symbolic link in
    // its place.
    UniqueFd fd(
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return peer_refused();
    }
    if (::fsync(fd.get()) != 0) {
        return peer_refused();
    }
    // The lock is held until the function returns, which covers writing the first ledger.
    auto held = ScopedFileLock::try_acquire(std::move(fd));
    if (!held) {
        return peer_refused();
    }
    ReplicaPeerConsentJournal journal(folder);
    const PeerConsentLedger empty{.contract = std::string(peer_consent_contract),
                                  .owner_uid = static_cast<std::uint32_t>(::geteuid()),
                                  .observed_at = *now_ms,
                                  .retired_created_floor = 0,
                                  .records = {}};
    // Written directly, because access would begin by reading a ledger that does not exist yet.
    if (auto written = journal.write(empty); !written) {
        return std::unexpected(written.error());
    }
    const std::filesystem::path parent = folder.parent_path();
    // The new folder is an entry in its parent, so the parent must be synced for the folder to
    // survive a crash.
    if (parent.empty() || parent == folder || !sync_folder(parent)) {
        return peer_refused();
    }
    return journal;
}

std::expected<ReplicaPeerConsentJournal, DesktopCoreError>
ReplicaPeerConsentJournal::open(const std::filesystem::path& folder, rfc3339::Instant now) {
    ReplicaPeerConsentJournal journal(folder);
    // The empty change makes access lock, read and check the whole ledger, so a bad journal is
    // refused at opening. It also means that opening writes: the stored observed_at moves to now.
    if (auto opened = journal.access(
            now, [](PeerConsentLedger&) { return std::expected<void, DesktopCoreError>{}; });
        !opened) {
        return std::unexpected(opened.error());
    }
    return journal;
}

std::expected<PeerConsentLock, DesktopCoreError> ReplicaPeerConsentJournal::lock() const {
    if (!check_private_directory(folder_)) {
        return peer_refused();
    }
    const std::filesystem::path path = folder_ / peer_consent_lock_name;
    // Without O_CREAT a missing lock file is a refusal, not a reason to make a new one. O_NONBLOCK
    // keeps open from waiting on a special file, which the stat check then refuses.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return peer_refused();
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !peer_file_fits(st)) {
        return peer_refused();
    }
    // A lock that cannot be taken is returned as a refusal; nothing here tries again.
    auto held = ScopedFileLock::try_acquire(std::move(fd));
    if (!held) {
        return peer_refused();
    }
    return PeerConsentLock(std::move(*held));
}

std::expected<PeerConsentLedger, DesktopCoreError>
ReplicaPeerConsentJournal::read(rfc3339::Instant now) const {
    auto opened = open_no_follow(folder_ / peer_consent_ledger_name);
    if (!opened || !peer_file_fits(opened->st)) {
        return peer_refused();
    }
    // The file may grow after its size was checked. Asking for one byte more than the limit lets
    // such a file show itself as too long, so it is refused and not cut off.
    auto text = read_up_to(opened->fd.get(), peer_consent_ledger_limit + 1);
    opened->fd.reset();
    if (!text || text->size() > peer_consent_ledger_limit) {
        return peer_refused();
    }
    auto ledger = read_peer_consent_ledger(*text);
    if (!ledger) {
        return std::unexpected(ledger.error());
    }
    if (ledger->contract != peer_consent_contract || ledger->owner_uid != ::geteuid() ||
        ledger->observed_at <= 0) {
        return peer_refused();
    }
    auto now_ms = peer_consent_time(now);
    if (!now_ms) {
        return std::unexpected(now_ms.error());
    }
    // A stamp later than now means the clock has gone back since the last access: with 5000
    // stored, a now of 4999 is refused. The floor comes from creation times already in the past,
    // so it cannot exceed the stamp.
    if (ledger->observed_at > *now_ms || ledger->records.size() > peer_consent_record_limit ||
        ledger->retired_created_floor < 0 || ledger->retired_created_floor > ledger->observed_at) {
        return peer_refused();
    }
    // Judged at the time the ledger was stamped, not now, because its records had to hold when
    // they were written.
    if (auto valid = check_all_peer_records(*ledger, ledger->observed_at); !valid) {
        return std::unexpected(valid.error());
    }
    return std::move(*ledger);
}

std::expected<void, DesktopCoreError>
ReplicaPeerConsentJournal::write(const PeerConsentLedger& ledger) const {
    std::string text;
    try {
        // Encoding and the size check come before any file is touched, so a ledger that cannot be
        // stored leaves the current one in place.
        text = write_peer_consent_ledger(ledger);
    } catch (const std::exception&) {
        // Text that is not UTF-8 has no JSON form.
        return peer_refused();
    }
    if (text.size() > peer_consent_ledger_limit) {
        return peer_refused();
    }
    auto name = staging_peer_name();
    if (!name) {
        return std::unexpected(name.error());
    }
    // Staged in the same folder so that the rename stays on one file system and swaps the ledger
    // in one step. After a successful rename the staging name is gone and the unlink finds
    // nothing; on failure it clears the leftover.
    const std::filesystem::path staging = folder_ / *name;
    bool ok = false;
    {
        UniqueFd fd(
            ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // The content is synced before the rename, otherwise a crash could leave the ledger's name
        // on incomplete data. Syncing the folder afterwards makes the rename itself last.
        if (fd.get() >= 0 && write_all(fd.get(), text) && ::fsync(fd.get()) == 0) {
            fd.reset();
            ok = ::rename(staging.c_str(), (folder_ / peer_consent_ledger_name).c_str()) == 0 &&
                 sync_folder(folder_).has_value();
        }
    }
    ::unlink(staging.c_str());
    if (!ok) {
        return peer_refused();
    }
    return {};
}

// The caller must hold the lock, since nothing here takes it and another process could otherwise
// write between this read and write.
std::expected<void, DesktopCoreError>
ReplicaPeerConsentJournal::locked_transaction(rfc3339::Instant now, const Change& change) const {
    auto ledger = read(now);
    if (!ledger) {
        return std::unexpected(ledger.error());
    }
    auto now_ms = peer_consent_time(now);
    if (!now_ms) {
        return std::unexpected(now_ms.error());
    }
    // The stamp is written before the change runs, so even a refused operation moves the stored
    // time forward. After a refused cancel at 5000, a later call with a time of 4000 is turned
    // away by read.
    ledger->observed_at = *now_ms;
    if (auto stamped = write(*ledger); !stamped) {
        return stamped;
    }
    // The change edits only the copy in memory; if it fails, returning here drops its edits.
    if (auto changed = change(*ledger); !changed) {
        return changed;
    }
    // Checks the result at the current time, so a change that leaves a record breaking the rules
    // is not stored.
    if (auto valid = check_all_peer_records(*ledger, *now_ms); !valid) {
        return valid;
    }
    return write(*ledger);
}

std::expected<void, DesktopCoreError>
ReplicaPeerConsentJournal::access(rfc3339::Instant now, const Change& change) const {
    // The guard lives until the transaction has returned, so the read, the change and both writes
    // happen under one lock.
    auto guard = lock();
    if (!guard) {
        return std::unexpected(guard.error());
    }
    return locked_transaction(now, change);
}

std::expected<std::vector<PeerConsentSummary>, DesktopCoreError>
ReplicaPeerConsentJournal::list(const ReplicaEnrollmentBinding& binding,
                                const ActorAppContext& context, rfc3339::Instant now) const {
    // Computed before taking the lock, so a context that does not fit the binding fails without
    // touching the ledger.
    auto digest = local_context(binding, context);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    std::vector<PeerConsentSummary> summaries;
    auto done =
        access(now, [&](PeerConsentLedger& ledger) -> std::expected<void, DesktopCoreError> {
            const std::int64_t seconds = peer_whole_seconds(now);
            for (const auto& [handle, record] : ledger.records) {
                // Records of other contexts are passed over without an error. Expired and
                // cancelled records of this one are listed, marked by expired and state.
                if (record.context_digest != *digest || record.local.binding != binding) {
                    continue;
                }
                const std::int64_t end = peer_pairing_end(record);
                summaries.push_back({.handle = handle,
                                     .local_role = record.local.role,
                                     .pairing_end = end,
                                     .expired = seconds >= end,
                                     .state = record.state});
            }
            return {};
        });
    // Even a listing ends with a ledger write; if that fails, the collected summaries are dropped.
    if (!done) {
        return std::unexpected(done.error());
    }
    return summaries;
}

std::expected<void, DesktopCoreError>
ReplicaPeerConsentJournal::cancel(std::string_view handle, const ReplicaEnrollmentBinding& binding,
                                  const ActorAppContext& context, rfc3339::Instant now) const {
    // Neither state nor expiry is checked, so cancelling works on a confirmed or expired record
    // and may be repeated. The record keeps its peer and confirmation and stays in the ledger
    // until retired. A consent object already handed out fails its next check_current.
    return access(now, [&](PeerConsentLedger& ledger) -> std::expected<void, DesktopCoreError> {
        auto record = peer_consent_record(ledger.records, handle, binding, context);
        if (!record) {
            return std::unexpected(record.error());
        }
        (*record)->state = PeerConsentState::Cancelled;
        return {};
    });
}

std::expected<std::size_t, DesktopCoreError>
ReplicaPeerConsentJournal::retire_expired_for(const ReplicaEnrollmentBinding& binding,
                                              const ActorAppContext& context,
                                              rfc3339::Instant now) const {
    // The binding and context must agree with each other, but they do not narrow the work: without
    // a selector, expired records of every context are retired.
    if (auto digest = local_context(binding, context); !digest) {
        return std::unexpected(digest.error());
    }
    return retire_matching(std::nullopt, now);
}

std::expected<std::size_t, DesktopCoreError>
ReplicaPeerConsentJournal::retire_matching(const std::optional<PeerConsentSelector>& selector,
                                           rfc3339::Instant now) const {
    std::size_t retired = 0;
    auto done =
        access(now, [&](PeerConsentLedger& ledger) -> std::expected<void, DesktopCoreError> {
            const std::int64_t seconds = peer_whole_seconds(now);
            for (auto it = ledger.records.begin(); it != ledger.records.end();) {
                const PeerConsentRecord& record = it->second;
                const bool selected =
                    !selector || (record.local.binding == selector->binding &&
                                  record.context_digest == selector->context_digest);
                // Retirement waits for the later pairing end: with ends of 1300 and 1250, the
                // record stays through 1299 and goes at 1300, whatever its state.
                if (!selected || seconds < peer_later_end(record)) {
                    ++it;
                    continue;
                }
                // Raising the floor to the retired creation time keeps the same record from being
                // admitted again. It never goes down: with a floor of 1'200'000, retiring a record
                // created at 1000 leaves it there.
                ledger.retired_created_floor =
                    std::max(ledger.retired_created_floor, record.local.created_at * 1000);
                // erase returns the next entry, so the loop must not advance as well. The text
                // kept under the handle does no harm, since the writer walks the records only.
                it = ledger.records.erase(it);
                ++retired;
            }
            return {};
        });
    if (!done) {
        return std::unexpected(done.error());
    }
    return retired;
}

std::expected<PeerConsentHandle, DesktopCoreError> ReplicaPeerConsentJournal::begin(
    std::string_view role, const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
    const std::vector<std::string>& stores, rfc3339::Instant pairing_expires_at,
    rfc3339::Instant replica_expires_at, rfc3339::Instant now) const {
    auto digest = local_context(binding, context);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    auto nonce = fresh_peer_nonce();
    if (!nonce) {
        return std::unexpected(nonce.error());
    }
    // The caller's times are rounded down to whole seconds, so a pairing end of 1300.9 is stored
    // as 1300.
    PeerConsentRecord record{
        .local = {.contract = std::string(peer_candidate_contract),
                  .purpose = std::string(peer_candidate_purpose),
                  .role = std::string(role),
                  .binding = binding,
                  .nonce = std::move(*nonce),
                  .created_at = peer_whole_seconds(now),
                  .pairing_expires_at = peer_whole_seconds(pairing_expires_at),
                  .replica_expires_at = peer_whole_seconds(replica_expires_at),
                  .stores = stores,
                  .mode = std::string(peer_candidate_mode)},
        .context_digest = std::move(*digest),
        .peer = std::nullopt,
        .state = PeerConsentState::Candidate,
        .confirmed_at = std::nullopt,
        .confirmed_fingerprint = std::nullopt,
    };
    // The role, stores and times come straight from the caller, so they are checked here, before
    // the lock is taken.
    if (auto valid = candidate_valid(record.local); !valid) {
        return std::unexpected(valid.error());
    }
    auto handle = peer_record_id(record);
    if (!handle) {
        return std::unexpected(handle.error());
    }
    auto done =
        access(now, [&](PeerConsentLedger& ledger) -> std::expected<void, DesktopCoreError> {
            // The limit, floor and duplicate rules need the current ledger, so they can be judged
            // only inside access, under the lock.
            if (auto admitted = admit_new_peer_record(ledger, *handle, record); !admitted) {
                return admitted;
            }
            ledger.records.emplace(*handle, record);
            return {};
        });
    if (!done) {
        return std::unexpected(done.error());
    }
    return PeerConsentHandle{std::move(*handle)};
}

std::expected<PeerConsentReview, DesktopCoreError>
ReplicaPeerConsentJournal::begin_source_from_peer(std::string_view candidate_bytes,
                                                  std::string_view expected_digest,
                                                  const ReplicaEnrollmentBinding& binding,
                                                  const ActorAppContext& context,
                                                  rfc3339::Instant now) const {
    // The preview checks that the peer candidate is within its window now, which parse_candidate
    // alone would not do.
    auto preview = preview_peer_candidate(candidate_bytes, now);
    if (!preview) {
        return std::unexpected(preview.error());
    }
    // This side is about to be the source, so the peer must be a target. The expected digest holds
    // the caller to the candidate seen earlier.
    if (preview->role != peer_candidate_role_target ||
        preview->candidate_digest != expected_digest) {
        return peer_refused();
    }
    auto peer = parse_candidate(candidate_bytes);
    if (!peer) {
        return std::unexpected(peer.error());
    }
    auto digest = local_context(binding, context);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    auto nonce = fresh_peer_nonce();
    if (!nonce) {
        return std::unexpected(nonce.error());
    }
    // Pairing end, replica end and stores are copied from the peer, so they agree when ordered
    // compares them. The window runs from now: for a peer of 1000 to 1300 accepted at 1100, the
    // local one is 200 seconds. The record starts as reviewing because both candidates are already
    // known.
    PeerConsentRecord record{
        .local = {.contract = std::string(peer_candidate_contract),
                  .purpose = std::string(peer_candidate_purpose),
                  .role = std::string(peer_candidate_role_source),
                  .binding = binding,
                  .nonce = std::move(*nonce),
                  .created_at = peer_whole_seconds(now),
                  .pairing_expires_at = peer->pairing_expires_at,
                  .replica_expires_at = peer->replica_expires_at,
                  .stores = peer->stores,
                  .mode = std::string(peer_candidate_mode)},
        .context_digest = std::move(*digest),
        .peer = *peer,
        .state = PeerConsentState::Reviewing,
        .confirmed_at = std::nullopt,
        .confirmed_fingerprint = std::nullopt,
    };
    auto handle = peer_record_id(record);
    if (!handle) {
        return std::unexpected(handle.error());
    }
    // Building the review validates both candidates and their fit, so a peer from another runtime
    // family or lane is refused before anything is stored.
    auto review = review_record(*handle, record);
    if (!review) {
        return std::unexpected(review.error());
    }
    auto done =
        access(now, [&](PeerConsentLedger& ledger) -> std::expected<void, DesktopCoreError> {
            if (auto admitted = admit_new_peer_record(ledger, *handle, record); !admitted) {
                return admitted;
            }
            // No handle is excepted because this record is new: a peer nonce already on file
            // belongs to another record.
            if (peer_nonce_taken(ledger, record.peer->nonce, {})) {
                return peer_refused();
            }
            ledger.records.emplace(*handle, record);
            return {};
        });
    if (!done) {
        return std::unexpected(done.error());
    }
    return std::move(*review);
}

std::expected<std::string, DesktopCoreError> ReplicaPeerConsentJournal::export_candidate(
    std::string_view handle, const ReplicaEnrollmentBinding& binding,
    const ActorAppContext& context, rfc3339::Instant now) const {
    std::string bytes;
    auto done =
        access(now, [&](PeerConsentLedger& ledger) -> std::expected<void, DesktopCoreError> {
            auto record = peer_consent_record(ledger.records, handle, binding, context);
            if (!record) {
                return std::unexpected(record.error());
            }
            // The local candidate can be exported before and after a peer is stored, until the
            // record is cancelled or its pairing ends.
            if (!peer_record_open(**record, now)) {
                return peer_refused();
            }
            auto text = json::write_compact(encode_json((*record)->local));
            if (!text || text->size() > peer_candidate_export_limit) {
                return peer_refused();
            }
            // Copied out because the ledger ends with access; the bytes are returned only if the
            // final write succeeds as well.
            bytes = std::move(*text);
            return {};
        });
    if (!done) {
        return std::unexpected(done.error());
    }
    return bytes;
}

std::expected<PeerConsentReview, DesktopCoreError> ReplicaPeerConsentJournal::import_candidate(
    std::string_view handle, std::string_view candidate_bytes,
    const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
    rfc3339::Instant now) const {
    auto received = parse_candidate(candidate_bytes);
    if (!received) {
        return std::unexpected(received.error());
    }
    const std::int64_t seconds = peer_whole_seconds(now);
    // Checked before the lock is taken, as expiry depends only on the received candidate and the
    // time. The end is exclusive.
    if (received->created_at > seconds || seconds >= received->pairing_expires_at) {
        return peer_refused();
    }
    std::optional<PeerConsentReview> review;
    auto done =
        access(now, [&](PeerConsentLedger& ledger) -> std::expected<void, DesktopCoreError> {
            // One peer candidate may serve only one record. The record being imported into is
            // excepted, so that repeating the same import is not refused.
            if (peer_nonce_taken(ledger, received->nonce, handle)) {
                return peer_refused();
            }
            auto record = peer_consent_record(ledger.records, handle, binding, context);
            if (!record) {
                return std::unexpected(record.error());
            }
            PeerConsentRecord& found = **record;
            if (!peer_record_open(found, now)) {
                return peer_refused();
            }
            // The first import stores the peer and moves the record to reviewing. A repeat with an
            // equal candidate changes nothing and returns the review again, even once confirmed. A
            // different candidate is refused, so a stored peer cannot be swapped.
            if (!found.peer) {
                if (found.state != PeerConsentState::Candidate) {
                    return peer_refused();
                }
                found.peer = *received;
                found.state = PeerConsentState::Reviewing;
            } else if (*found.peer != *received) {
                return peer_refused();
            }
            // The two candidates are first matched here. If they do not fit, the error makes
            // access drop the peer just set, and the stored record remains a candidate.
            auto made = review_record(handle, found);
            if (!made) {
                return std::unexpected(made.error());
            }
            review = std::move(*made);
            return {};
        });
    if (!done) {
        return std::unexpected(done.error());
    }
    return std::move(*review);
}

std::expected<PeerConsentReview, DesktopCoreError>
ReplicaPeerConsentJournal::review(std::string_view handle, const ReplicaEnrollmentBinding& binding,
                                  const ActorAppContext& context, rfc3339::Instant now) const {
    std::optional<PeerConsentReview> review;
    auto done =
        access(now, [&](PeerConsentLedger& ledger) -> std::expected<void, DesktopCoreError> {
            auto record = peer_consent_record(ledger.records, handle, binding, context);
            if (!record) {
                return std::unexpected(record.error());
            }
            if (!peer_record_open(**record, now)) {
                return peer_refused();
            }
            // A record that has no peer yet passes the open check but is refused here, because a
            // review needs both candidates.
            auto made = review_record(handle, **record);
            if (!made) {
                return std::unexpected(made.error());
            }
            review = std::move(*made);
            return {};
        });
    if (!done) {
        return std::unexpected(done.error());
    }
    return std::move(*review);
}

std::expected<void, DesktopCoreError> ReplicaPeerConsentJournal::confirm_comparison(
    std::string_view handle, std::string_view displayed_fingerprint,
    std::string_view compared_fingerprint, const ReplicaEnrollmentBinding& binding,
    const ActorAppContext& context, rfc3339::Instant now) const {
    return access(now, [&](PeerConsentLedger& ledger) -> std::expected<void, DesktopCoreError> {
        auto record = peer_consent_record(ledger.records, handle, binding, context);
        if (!record) {
            return std::unexpected(record.error());
        }
        PeerConsentRecord& found = **record;
        // Only a reviewing record can be confirmed, so a second call is refused and cannot move
        // the confirmation time.
        if (found.state != PeerConsentState::Reviewing ||
            peer_whole_seconds(now) >= peer_pairing_end(found) ||
            !peer_lower_hex_64(compared_fingerprint)) {
            return peer_refused();
        }
        auto print = fingerprint(peer_pair_of(found));
        if (!print) {
            return std::unexpected(print.error());
        }
        // Three values must agree: the fingerprint computed from the stored pair, the one
        // displayed and the one compared. The first test catches a display that belongs to another
        // pair, the second a mismatch in the comparison itself.
        if (*print != displayed_fingerprint || compared_fingerprint != displayed_fingerprint) {
            return peer_refused();
        }
        auto now_ms = peer_consent_time(now);
        if (!now_ms) {
            return std::unexpected(now_ms.error());
        }
        // State, time and fingerprint are set together, since valid_peer_record refuses a
        // confirmed record that lacks either of the others. The time equals the one access checks
        // against, so it does not count as lying in the future.
        found.state = PeerConsentState::Confirmed;
        found.confirmed_at = *now_ms;
        found.confirmed_fingerprint = std::string(compared_fingerprint);
        return {};
    });
}

std::expected<JournalConfirmedPeerConsent, DesktopCoreError>
ReplicaPeerConsentJournal::confirmed(std::string_view handle,
                                     const ReplicaEnrollmentBinding& binding,
                                     const ActorAppContext& context, rfc3339::Instant now) const {
    std::optional<JournalConfirmedPeerConsent> consent;
    auto done =
        access(now, [&](PeerConsentLedger& ledger) -> std::expected<void, DesktopCoreError> {
            auto record = peer_consent_record(ledger.records, handle, binding, context);
            if (!record) {
                return std::unexpected(record.error());
            }
            const PeerConsentRecord& found = **record;
            // A confirmation does not outlast the pairing: from the earlier end onwards, no
            // consent object is given out.
            if (found.state != PeerConsentState::Confirmed ||
                peer_whole_seconds(now) >= peer_pairing_end(found)) {
                return peer_refused();
            }
            auto both = ordered_record(found);
            if (!both) {
                return std::unexpected(both.error());
            }
            auto made = proposal(peer_pair_of(found));
            if (!made) {
                return std::unexpected(made.error());
            }
            // The consent gets the folder and handle along with the expected values, so
            // check_current can later open the journal again and compare the stored record with
            // them.
            consent.emplace(folder_, std::string(handle), found.context_digest, std::move(*made),
                            both->source.binding, both->target.binding, found.local.role,
                            peer_pairing_end(found));
            return {};
        });
    if (!done) {
        return std::unexpected(done.error());
    }
    return std::move(*consent);
}

} // namespace corvanthel
