/*
 * Keeps replica enrollment ceremonies in a private ledger file and moves a ceremony from Pending
 * to Signing to Approved, or to Expired or Cancelled. The operations check the caller's binding or
 * review, read and validate the whole ledger, change it in memory, and replace the file through
 * stamp_and_write. Approval runs in three parts: claim saves Signing, the signer produces an
 * envelope, and finish verifies that envelope and stores it. Passed checks are remembered for the
 * life of the process, keyed by the text they judged, so unchanged records are not checked in full
 * on each read.
 */
#include "corvanthel/replica_ceremony/ceremony_journal.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/passed_checks.hpp"
#include "corvanthel/host_presence/protected_host_signer.hpp"
#include "corvanthel/installation_integrity/installation_continuity.hpp"
#include "corvanthel/replica_ceremony/ceremony_authentication.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_enrollment/replica_proposal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace corvanthel {
namespace {

// The lock has its own file because write replaces the ledger by rename. A lock held on the ledger
// itself would stay with the old, replaced file.
constexpr std::string_view ceremony_lock_name = "ceremonies.lock";
constexpr std::string_view ceremony_ledger_name = "ceremonies.json";
constexpr std::string_view ceremony_staging_prefix = ".preparing-";
// Five minutes in milliseconds, the longest span allowed between a ceremony's creation and its
// expiry.
constexpr std::int64_t ceremony_window_limit_ms = 300'000;

// Refusals decided in this code share one error, so a caller cannot tell from it which check
// failed. Errors from called functions are mostly passed on as they come.
std::unexpected<DesktopCoreError> journal_refused() {
    return std::unexpected(replica::mismatch());
}

// Accepts a regular file with a single link, owned by the effective user and closed to group and
// others. Mode 0600 passes, while 0640 leaves 040 under the mask 077 and is refused. A file of
// exactly ceremony_ledger_limit bytes still fits.
bool private_file_fits(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0 &&
           static_cast<std::uintmax_t>(st.st_size) <= ceremony_ledger_limit;
}

// Uppercase digits are refused, so a given key has only one accepted spelling.
bool is_lower_hex_64(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A missing intent, a missing text member and an unreadable time all give an empty result, which
// ceremony_record_fits treats as an unfit record.
std::optional<std::int64_t> intent_millis(const json::Value& request, std::string_view name) {
    const json::Value* intent = json::member(request, "intent");
    const std::string* text = intent ? replica::text_member(*intent, name) : nullptr;
    if (!text) {
        return std::nullopt;
    }
    auto parsed = rfc3339::parse(*text);
    if (!parsed) {
        return std::nullopt;
    }
    return replica::unix_millis(parsed->instant);
}

// A stored ceremony's own rules, apart from who it belongs to.
bool ceremony_record_fits(const std::string& key, const CeremonyRecord& r) {
    const std::string* role = replica::text_member(r.request, "role");
    if (!role || (*role != "source" && *role != "target")) {
        return false;
    }
    const auto created = intent_millis(r.request, "createdAt");
    const auto expires = intent_millis(r.request, "expiresAt");
    if (!created || !expires) {
        return false;
    }
    // Id, digest and account are worked out again from the stored request. Changing one of them in
    // the ledger without a matching request makes the record unfit.
    if (key != r.handle.id || r.handle.review_digest != replica::digest(r.request) ||
        key != request_ceremony_id(r.request) || r.account != request_account(r.request)) {
        return false;
    }
    if (r.created_at != *created || r.expires_at != *expires) {
        return false;
    }
    // The lifetime must be above zero and at most the limit. Created at 1000 and expiring at
    // 301000 gives 300000 and fits, while expiring at 301001 does not. The account is checked here
    // for length only, since it was already compared with the request's account.
    if (!is_lower_hex_64(key) || r.created_at < 1 || r.account.size() != 64 ||
        r.expires_at - r.created_at <= 0 ||
        r.expires_at - r.created_at > ceremony_window_limit_ms) {
        return false;
    }
    // An approval must be present exactly when the state is Approved, so code that changes one
    // must change the other in the same write.
    return r.approval.has_value() == (r.state == CeremonyState::Approved);
}

// Ceremonies that fit those rules, by their key and text as read.
PassedChecks<>& fitting_ceremonies() {
    // One static shared by the journals of this process, built on first use.
    static PassedChecks<> passed(2 * ceremony_record_limit);
    return passed;
}

// ceremony_record_fits, once for a key and the record's text as read.
bool remembered_fit(const std::string& key, const std::string* text, const CeremonyRecord& r) {
    // The key covers both the ledger key and the record's text, so an edited record gets a fresh
    // check. With no text there is no key, and the full check runs without being remembered.
    std::string checked = text ? check_key({key, *text}) : std::string();
    if (!checked.empty() && fitting_ceremonies().find(checked)) {
        return true;
    }
    if (!ceremony_record_fits(key, r)) {
        return false;
    }
    // Only passes are remembered; an unfit record is judged again the next time.
    if (!checked.empty()) {
        fitting_ceremonies().remember(std::move(checked));
    }
    return true;
}

// A value that cannot be serialized becomes the journal's ordinary refusal.
std::expected<std::string, DesktopCoreError> written_out(const json::Value& value) {
    auto text = json::write_compact(value);
    if (!text) {
        return journal_refused();
    }
    return std::move(*text);
}

// Puts a stored request through the same preparation as a new one, judged at the given time.
// begin, resume and claim pass the present time, while a listing passes the creation time, so its
// result does not depend on when the listing is made.
std::expected<ReplicaEnrollmentReview, DesktopCoreError>
rederive(const json::Value& request, const ReplicaEnrollmentBinding& binding, rfc3339::Instant at) {
    auto text = written_out(request);
    if (!text) {
        return std::unexpected(text.error());
    }
    return prepare_replica_enrollment(*text, binding, at);
}

const json::Value* approval_request(const json::Value& approval) {
    return json::member(approval, "request");
}

// An envelope without a request is compared as a default Value, which avoids following a null
// pointer.
bool same_request(const json::Value& envelope, const json::Value& request) {
    const json::Value* carried = approval_request(envelope);
    return json::same_value(carried ? *carried : json::Value(), request);
}

// A ceremony this binding does not list, told before authenticating it: one
// of the other role (an installation that served as either side keeps both in
// one journal), or one made under an earlier binding (a rotated key, a moved
// origin), whose proposal names another digest for the role. Authenticating
// either against this binding would fail the whole listing. `current` is the
// binding's digest for its own role, when it has one.
bool left_out_of_listing(const json::Value& request, const ReplicaEnrollmentBinding& binding,
                         const std::optional<std::string>& current) {
    // A request without a role is not skipped here. It stays in the listing and goes on to the
    // stricter checks.
    const std::string* role = replica::text_member(request, "role");
    if (!role) {
        return false;
    }
    if (*role != local_role(binding)) {
        return true;
    }
    const json::Value* proposal = json::member(request, "proposal");
    const std::string* named =
        proposal ? replica::text_member(*proposal, *role == "source" ? "sourceBindingDigest"
                                                                     : "targetBindingDigest")
                 : nullptr;
    // Skips only when both digests are known and differ. If either is missing, the ceremony stays
    // in and authentication decides about it.
    return named && current && *named != *current;
}

// What a listing reads of a ceremony, with the decision time of its approval.
struct ListedCeremony {
    // `decided` is empty for a ceremony that has no approval.
    std::string intent_id;
    std::optional<rfc3339::Instant> decided;
};

// The request re-derived as of the ceremony's creation, and its approval
// verified as of its decision, which must not be after now.
std::expected<ListedCeremony, DesktopCoreError>
checked_listing(const CeremonyRecord& r, const ReplicaEnrollmentBinding& binding,
                rfc3339::Instant now) {
    auto review = rederive(r.request, binding, replica::from_unix_millis(r.created_at));
    if (!review) {
        return std::unexpected(review.error());
    }
    if (!r.approval) {
        return ListedCeremony{std::move(review->intent.intent_id), std::nullopt};
    }
    // The verification below receives the envelope but not this record, so the link between the
    // approval and the stored request has to be checked here.
    if (!same_request(*r.approval, r.request)) {
        return journal_refused();
    }
    const json::Value* result = json::member(*r.approval, "result");
    const std::string* decided_text = result ? replica::text_member(*result, "decidedAt") : nullptr;
    const auto decided = decided_text ? rfc3339::parse(*decided_text) : std::nullopt;
    // A missing or unreadable decision time is refused in the same way as one later than now.
    if (!decided || decided->instant > now) {
        return journal_refused();
    }
    auto text = written_out(*r.approval);
    if (!text) {
        return std::unexpected(text.error());
    }
    if (auto verified = verify_replica_enrollment_approval(*text, binding, decided->instant);
        !verified) {
        return std::unexpected(verified.error());
    }
    return ListedCeremony{std::move(review->intent.intent_id), decided->instant};
}

// Ceremonies a listing passed, by the record's text and the binding's.
PassedChecks<ListedCeremony>& passed_listings() {
    static PassedChecks<ListedCeremony> passed(2 * ceremony_record_limit);
    return passed;
}

// The intent id a listing shows for a ceremony of its scope. Both checks are
// judged by the record's own times, so one that passed for this text (the
// record's as read, when there is one) and binding passes again, but for its
// decision not being after now.
std::expected<std::string, DesktopCoreError> listed_intent(const std::string* record_text,
                                                           const CeremonyRecord& r,
                                                           const ReplicaEnrollmentBinding& binding,
                                                           const std::string& binding_text,
                                                           rfc3339::Instant now) {
    // Remembering needs both the record's text as read and the binding's text. If either is
    // absent, the checks run in full and their result is not kept.
    std::optional<std::string> key;
    if (record_text && !binding_text.empty()) {
        key = check_key({*record_text, binding_text});
    }
    std::optional<ListedCeremony> listed = key ? passed_listings().find(*key) : std::nullopt;
    if (!listed) {
        auto made = checked_listing(r, binding, now);
        if (!made) {
            return std::unexpected(made.error());
        }
        // The result is stored before its intent id is moved out below. In the reverse order the
        // remembered entry would hold a moved-from id.
        if (key) {
            passed_listings().remember(std::move(*key), *made);
        }
        return std::move(made->intent_id);
    }
    // The remembered pass may come from a call with a later `now`, so the decision time is
    // compared again with this call's time.
    if (listed->decided && *listed->decided > now) {
        return journal_refused();
    }
    return std::move(listed->intent_id);
}

// Checks the binding is the selected one, then runs `step` on the handle's ceremony.
template <class Step>
auto on_locked_ceremony(const ReplicaCeremonyJournal& journal, const CeremonyHandle& handle,
                        const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                        rfc3339::Instant now, Step step)
    -> std::invoke_result_t<Step, CeremonyLedger&, CeremonyRecord&> {
    // The binding is checked before the journal is touched. A step receives the ledger and record
    // by reference, and the steps below save their own changes with stamp_and_write.
    if (auto ours = selected(binding, context); !ours) {
        return std::unexpected(ours.error());
    }
    return journal.with_ceremony(handle, binding, now, std::move(step));
}

} // namespace

// The presence of a recipient key alone decides the role: a binding with one is the target, and
// one without is the source.
std::string local_role(const ReplicaEnrollmentBinding& binding) {
    return binding.replica_recipient_key_spki ? "target" : "source";
}

// This and sign forward to the wrapped host signer, which lets approve work against the
// ReplicaApprovalSigner interface.
std::expected<void, DesktopCoreError>
ProtectedReplicaApprovalSigner::recheck(const ReplicaSigningContext& signing_context,
                                        const ReplicaEnrollmentBinding& binding,
                                        const ActorAppContext& context) const {
    return signing_context.recheck(signer_, binding, context);
}

std::expected<json::Value, DesktopCoreError> ProtectedReplicaApprovalSigner::sign(
    const ReplicaEnrollmentReview& review, std::string_view review_digest,
    const LantroveSigningIntent& intent, const ActorAppContext& context,
    const ReplicaEnrollmentBinding& binding, const ReplicaSigningContext& signing_context,
    rfc3339::Instant now) const {
    return signer_.sign_replica_enrollment(review, review_digest, intent, context, binding,
                                           signing_context, now);
}

std::expected<ReplicaCeremonyJournal, DesktopCoreError>
ReplicaCeremonyJournal::initialize(const std::filesystem::path& folder, rfc3339::Instant now) {
    auto now_ms = millis(now);
    if (!now_ms) {
        return std::unexpected(now_ms.error());
    }
    // mkdir also fails when the folder exists, so initialize cannot take over or empty an existing
    // journal.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        return journal_refused();
    }
    // Only whether the folder opens as an identity store matters here; the opened store is dropped
    // at once.
    if (!DurableIdentityStore::open(folder)) {
        return journal_refused();
    }
    ReplicaCeremonyJournal journal(folder);
    auto guard = journal.lock();
    if (!guard) {
        return std::unexpected(guard.error());
    }
    // A floor of 0 holds back no ceremony, since creation times must be at least 1. Setting
    // observed_at to now means later reads with an earlier clock are refused.
    CeremonyLedger empty{.contract = std::string(ceremony_ledger_contract),
                         .owner_uid = static_cast<std::uint32_t>(::geteuid()),
                         .observed_at = *now_ms,
                         .retired_created_floor = 0,
                         .records = {},
                         .preparations = {}};
    if (auto written = journal.write(empty); !written) {
        return std::unexpected(written.error());
    }
    // The new folder's entry in its parent must be synced too, or a crash could lose the whole
    // journal. A bare relative name such as "journal" has an empty parent path and is refused.
    const std::filesystem::path parent = folder.parent_path();
    if (parent.empty() || parent == folder || !sync_folder(parent)) {
        return journal_refused();
    }
    return journal;
}

std::expected<ReplicaCeremonyJournal, DesktopCoreError>
ReplicaCeremonyJournal::open(const std::filesystem::path& folder, rfc3339::Instant now) {
    // The ledger is read once to prove that it is valid and is then dropped. Later operations lock
    // and read it again, so the journal object holds no ledger contents that could go stale.
    ReplicaCeremonyJournal journal(folder);
    auto guard = journal.lock();
    if (!guard) {
        return std::unexpected(guard.error());
    }
    if (auto ledger = journal.read(now); !ledger) {
        return std::unexpected(ledger.error());
    }
    return journal;
}

std::expected<CeremonyJournalLock, DesktopCoreError> ReplicaCeremonyJournal::lock() const {
    // The folder is checked again at each lock, since its permissions or owner may have changed
    // since the journal was opened.
    if (!check_private_directory(folder_)) {
        return journal_refused();
    }
    const std::filesystem::path path = folder_ / ceremony_lock_name;
    // O_NOFOLLOW refuses a symbolic link in the last path component, and O_NONBLOCK keeps the open
    // from hanging on a special file. The file may already exist, so mode 0600 alone proves
    // nothing and the checks below are needed.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return journal_refused();
    }
    // The open descriptor is examined rather than the path, so the file that was checked is the
    // one that gets locked.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !private_file_fits(st)) {
        return journal_refused();
    }
    // A lock that cannot be taken gives a refusal with no retry here, so callers must expect one
    // while the journal is in use elsewhere.
    auto held = ScopedFileLock::try_acquire(std::move(fd));
    if (!held) {
        return journal_refused();
    }
    return CeremonyJournalLock(std::move(*held));
}

// Takes no lock itself, so the caller must hold the journal lock, and must keep it through the
// following write if it changes the ledger.
std::expected<CeremonyLedger, DesktopCoreError>
ReplicaCeremonyJournal::read(rfc3339::Instant now) const {
    auto opened = open_no_follow(folder_ / ceremony_ledger_name);
    if (!opened || !private_file_fits(opened->st)) {
        return journal_refused();
    }
    // Asking for one byte more than the limit reveals a file that grew after its size was checked.
    // A full read of limit + 1 bytes is then refused instead of being cut short and parsed.
    auto text = read_up_to(opened->fd.get(), ceremony_ledger_limit + 1);
    if (!text || text->size() > ceremony_ledger_limit) {
        return journal_refused();
    }
    opened->fd.reset();
    auto ledger = read_ceremony_ledger(*text);
    if (!ledger) {
        return std::unexpected(ledger.error());
    }
    if (ledger->contract != ceremony_ledger_contract || ledger->owner_uid != ::geteuid() ||
        ledger->records.size() > ceremony_record_limit ||
        ledger->preparations.size() > ceremony_record_limit || ledger->observed_at < 1) {
        return journal_refused();
    }
    auto now_ms = millis(now);
    if (!now_ms) {
        return std::unexpected(now_ms.error());
    }
    // Time may not run backwards between operations: with observed_at 5000, a read at 4000 is
    // refused and one at 5000 passes. The floor must lie between 0 and observed_at.
    if (ledger->observed_at > *now_ms || ledger->retired_created_floor < 0 ||
        ledger->retired_created_floor > ledger->observed_at) {
        return journal_refused();
    }
    // Preparations are validated against now and, where available, their text as read; otherwise
    // an empty text is passed.
    for (const auto& [key, preparation] : ledger->preparations) {
        const auto* read = as_read(*ledger, key, preparation);
        if (auto valid =
                preparation.validate_read(key, read ? read->text : std::string_view(), now);
            !valid) {
            return std::unexpected(valid.error());
        }
    }
    // One unfit record refuses the whole ledger. Skipping it instead would let the next write save
    // a ledger around a damaged entry.
    for (const auto& [key, record] : ledger->records) {
        const auto* read = as_read(*ledger, key, record);
        if (!remembered_fit(key, read ? &read->text : nullptr, record)) {
            return journal_refused();
        }
    }
    return std::move(*ledger);
}

std::expected<void, DesktopCoreError>
ReplicaCeremonyJournal::write(const CeremonyLedger& ledger) const {
    const std::string text = write_ceremony_ledger(ledger);
    // The size is checked before the disk is touched, so an oversized ledger leaves the present
    // file as it was. read would refuse such a file anyway.
    if (text.size() > ceremony_ledger_limit) {
        return journal_refused();
    }
    auto random = crypto::random_bytes(16);
    if (!random) {
        return journal_refused();
    }
    std::string name = encoding::base64_encode(random->span());
    // Base64 may contain '/', which would split the name into path parts, so it is replaced before
    // the path is built.
    std::ranges::replace(name, '/', '_');
    std::ranges::replace(name, '+', '-');
    const std::filesystem::path staging = folder_ / (std::string(ceremony_staging_prefix) + name);
    // Becomes true only after both the rename and the folder sync succeed. The unlink further down
    // clears a staging file left by a failed step; after a successful rename that name no longer
    // exists.
    bool ok = false;
    {
        // O_EXCL makes an existing staging name an error, so another file is never overwritten.
        UniqueFd fd(
            ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // The order matters: the contents are synced before the rename, so a crash leaves either
        // the old ledger or a complete new one. The folder sync then makes the rename durable. If
        // that sync fails, the call is refused although the new ledger is already in place.
        if (fd.get() >= 0 && write_all(fd.get(), text) && ::fsync(fd.get()) == 0) {
            fd.reset();
            ok = ::rename(staging.c_str(), (folder_ / ceremony_ledger_name).c_str()) == 0 &&
                 sync_folder(folder_).has_value();
        }
    }
    ::unlink(staging.c_str());
    if (!ok) {
        return journal_refused();
    }
    return {};
}

// Also used by list, resume and completed, which change no record. Saving observed_at there still
// moves the journal's clock forward, so a later read with an earlier time is refused.
std::expected<void, DesktopCoreError>
ReplicaCeremonyJournal::stamp_and_write(CeremonyLedger& ledger, rfc3339::Instant now) const {
    auto now_ms = millis(now);
    if (!now_ms) {
        return std::unexpected(now_ms.error());
    }
    ledger.observed_at = *now_ms;
    return write(ledger);
}

// The whole handle must match, the review digest as well as the id, and the account must be the
// binding's. The pointer leads into the map and stays valid only while the map and that entry
// exist.
std::expected<CeremonyRecord*, DesktopCoreError>
ReplicaCeremonyJournal::record(std::map<std::string, CeremonyRecord>& records,
                               const CeremonyHandle& handle,
                               const ReplicaEnrollmentBinding& binding) {
    auto found = records.find(handle.id);
    if (found == records.end() || found->second.handle != handle ||
        found->second.account != account(binding)) {
        return journal_refused();
    }
    return &found->second;
}

std::expected<CeremonyHandle, DesktopCoreError>
ReplicaCeremonyJournal::begin(const ReplicaEnrollmentReview& review, rfc3339::Instant now) const {
    auto guard = lock();
    if (!guard) {
        return std::unexpected(guard.error());
    }
    auto ledger = read(now);
    if (!ledger) {
        return std::unexpected(ledger.error());
    }
    // Only the success of the re-derivation is used. What gets stored is the request from the
    // review passed in.
    if (auto again = rederive(review.request, review.binding, now); !again) {
        return std::unexpected(again.error());
    }
    // The same actor, principal, app instance and intent give the same id, so beginning an intent
    // twice meets the duplicate check below. The formula must agree with request_ceremony_id,
    // since read refuses a ledger whose key differs from it.
    const std::string id = replica::digest(
        json::Value::array({review.binding.actor_ref, review.binding.principal_id,
                            review.binding.app_instance_id, review.intent.intent_id}));
    const auto created = rfc3339::parse(review.intent.created_at);
    const auto expires = rfc3339::parse(review.intent.expires_at);
    if (!created || !expires) {
        return journal_refused();
    }
    const std::int64_t created_ms = replica::unix_millis(created->instant);
    // The creation time must be later than the floor: with a floor of 1000, a ceremony created at
    // 1000 is refused and one at 1001 passes. A full ledger refuses new ceremonies and does not
    // push out old ones.
    if (ledger->records.contains(id) || ledger->records.size() >= ceremony_record_limit ||
        created_ms <= ledger->retired_created_floor) {
        return journal_refused();
    }
    CeremonyHandle handle{id, review.review_digest};
    ledger->records.emplace(id, CeremonyRecord{.handle = handle,
                                               .account = account(review.binding),
                                               .request = review.request,
                                               .created_at = created_ms,
                                               .expires_at = replica::unix_millis(expires->instant),
                                               .state = CeremonyState::Pending,
                                               .approval = std::nullopt});
    if (auto written = stamp_and_write(*ledger, now); !written) {
        return std::unexpected(written.error());
    }
    return handle;
}

std::expected<std::vector<CeremonySummary>, DesktopCoreError>
ReplicaCeremonyJournal::list(const ReplicaEnrollmentBinding& binding,
                             const ActorAppContext& context, rfc3339::Instant now) const {
    if (auto ours = selected(binding, context); !ours) {
        return std::unexpected(ours.error());
    }
    const std::string role = local_role(binding);
    // The recipient key is parsed only to refuse a malformed one before the lock is taken.
    if (binding.replica_recipient_key_spki) {
        if (auto key = replica::recipient(*binding.replica_recipient_key_spki); !key) {
            return std::unexpected(key.error());
        }
    }
    auto guard = lock();
    if (!guard) {
        return std::unexpected(guard.error());
    }
    auto ledger = read(now);
    if (!ledger) {
        return std::unexpected(ledger.error());
    }
    const std::int64_t now_ms = replica::unix_millis(now);
    const std::string own_account = account(binding);
    // If the binding cannot be serialized the text is empty, which turns off remembering in
    // listed_intent but does not stop the listing.
    const std::string binding_text = json::write_compact(encode_json(binding)).value_or("");
    std::optional<std::string> own_digest;
    // Without a digest, own_digest stays empty and no ceremony is left out on account of its
    // binding digest.
    if (auto digest = replica_enrollment_binding_digest(binding, role)) {
        own_digest = std::move(*digest);
    }
    std::vector<CeremonySummary> out;
    for (const auto& [key, r] : ledger->records) {
        if (r.account != own_account || left_out_of_listing(r.request, binding, own_digest)) {
            continue;
        }
        const auto* read = as_read(*ledger, key, r);
        const std::string* text = read ? &read->text : nullptr;
        auto scope = text ? remembered_scope(*text, r, binding, context, now)
                          : authenticated_scope(r, binding, context, now);
        // A ceremony that belongs here but fails authentication fails the whole listing; it is not
        // quietly dropped.
        if (!scope) {
            return std::unexpected(scope.error());
        }
        if (now_ms <= 0 || r.created_at > now_ms) {
            return journal_refused();
        }
        // These ceremonies are authentic but belong to another runtime family or lane, so they are
        // passed over without an error.
        if (scope->role != role || scope->runtime_family_id != binding.runtime_family_id ||
            scope->runtime_network_lane_id != binding.runtime_network_lane_id) {
            continue;
        }
        auto intent_id = listed_intent(text, r, binding, binding_text, now);
        if (!intent_id) {
            return std::unexpected(intent_id.error());
        }
        // `expired` is worked out from now, while `state` is shown as stored, so a summary can be
        // both Pending and expired. The end is inclusive: with expiry at 5000, a listing at 5000
        // says expired and one at 4999 does not.
        out.push_back(CeremonySummary{.handle = r.handle,
                                      .intent_id = std::move(*intent_id),
                                      .created_at = r.created_at,
                                      .expires_at = r.expires_at,
                                      .expired = now_ms >= r.expires_at,
                                      .state = r.state});
    }
    // Repeats the test from the loop for listings where no record reached it, such as an empty
    // ledger.
    if (now_ms <= 0) {
        return journal_refused();
    }
    if (auto written = stamp_and_write(*ledger, now); !written) {
        return std::unexpected(written.error());
    }
    return out;
}

std::expected<ReplicaEnrollmentReview, DesktopCoreError>
ReplicaCeremonyJournal::resume(const CeremonyHandle& handle,
                               const ReplicaEnrollmentBinding& binding,
                               const ActorAppContext& context, rfc3339::Instant now) const {
    auto request =
        on_locked_ceremony(*this, handle, binding, context, now,
                           [&](CeremonyLedger& ledger,
                               CeremonyRecord& r) -> std::expected<json::Value, DesktopCoreError> {
                               if (r.state != CeremonyState::Pending) {
                                   return journal_refused();
                               }
                               // The request is copied out so that it can be used after the step
                               // has ended and the ledger is gone.
                               json::Value out = r.request;
                               if (auto written = stamp_and_write(ledger, now); !written) {
                                   return std::unexpected(written.error());
                               }
                               return out;
                           });
    if (!request) {
        return std::unexpected(request.error());
    }
    // The request is judged as of now and after the save, so a refusal here leaves the record
    // Pending but observed_at already moved on.
    return rederive(*request, binding, now);
}

std::expected<ReplicaEnrollmentReview, DesktopCoreError>
ReplicaCeremonyJournal::claim(const CeremonyHandle& handle, const ReplicaEnrollmentBinding& binding,
                              const ActorAppContext& context, const LantroveSigningIntent& intent,
                              rfc3339::Instant now) const {
    return on_locked_ceremony(
        *this, handle, binding, context, now,
        [&](CeremonyLedger& ledger,
            CeremonyRecord& r) -> std::expected<ReplicaEnrollmentReview, DesktopCoreError> {
            if (r.state != CeremonyState::Pending) {
                return journal_refused();
            }
            // The expiry moment itself counts as too late. The Expired state is saved first and
            // the call is still refused, so later claims fail on the state alone.
            if (replica::unix_millis(now) >= r.expires_at) {
                r.state = CeremonyState::Expired;
                if (auto written = stamp_and_write(ledger, now); !written) {
                    return std::unexpected(written.error());
                }
                return journal_refused();
            }
            // The review is rebuilt and compared with the caller's digest and intent before the
            // state changes, so a failure here leaves the ceremony Pending and open to another
            // claim.
            auto review = rederive(r.request, binding, now);
            if (!review) {
                return std::unexpected(review.error());
            }
            if (auto same = review->recheck(handle.review_digest, intent, binding, context, now);
                !same) {
                return std::unexpected(same.error());
            }
            // Signing is saved before the review is handed out, so a second claim finds the
            // ceremony no longer Pending and is refused. Nothing here moves it back to Pending.
            r.state = CeremonyState::Signing;
            if (auto written = stamp_and_write(ledger, now); !written) {
                return std::unexpected(written.error());
            }
            return std::move(*review);
        });
}

std::expected<json::Value, DesktopCoreError>
ReplicaCeremonyJournal::approve(const CeremonyHandle& handle,
                                const ProtectedFirstNativeLantroveHostSigner& signer,
                                const FreshSigningContextProvider& provider) const {
    // The temporary wrapper lives until the whole call returns, which covers its use by reference
    // in the other overload.
    return approve(handle, ProtectedReplicaApprovalSigner(signer), provider);
}

std::expected<json::Value, DesktopCoreError>
ReplicaCeremonyJournal::approve(const CeremonyHandle& handle, const ReplicaApprovalSigner& signer,
                                const FreshSigningContextProvider& provider) const {
    // The provider is called twice, before and after signing, because the account, keys or host
    // may change while the signer works.
    auto first = provider();
    if (!first) {
        return journal_refused();
    }
    if (auto same = signer.recheck(first->signing_context, first->binding, first->context); !same) {
        return std::unexpected(same.error());
    }
    // The time is read afresh at each step from here on, so time spent signing counts in the later
    // checks.
    auto review = claim(handle, first->binding, first->context, first->intent, current_instant());
    if (!review) {
        return std::unexpected(review.error());
    }
    auto envelope = signer.sign(*review, handle.review_digest, first->intent, first->context,
                                first->binding, first->signing_context, current_instant());
    // A failure from here on leaves the record in Signing: claim will refuse it, but cancel still
    // accepts it.
    if (!envelope) {
        return std::unexpected(envelope.error());
    }
    auto second = provider();
    if (!second) {
        return journal_refused();
    }
    // The second context must match the one that was signed under, field by field. A change in any
    // of the compared fields discards the envelope before it is stored.
    const ReplicaSigningContext& s1 = first->signing_context;
    const ReplicaSigningContext& s2 = second->signing_context;
    if (s2.account_space_revision != s1.account_space_revision || s2.authority != s1.authority ||
        s2.binding != s1.binding || s2.native_host != s1.native_host ||
        s2.account_space != s1.account_space ||
        s2.application_identity != s1.application_identity) {
        return journal_refused();
    }
    if (auto same = signer.recheck(s2, second->binding, second->context); !same) {
        return std::unexpected(same.error());
    }
    if (auto same = review->recheck(handle.review_digest, second->intent, second->binding,
                                    second->context, current_instant());
        !same) {
        return std::unexpected(same.error());
    }
    // Uses the second binding and context, so the stored approval is verified against the newest
    // state and not the one from before signing.
    return finish(handle, *envelope, second->binding, second->context, current_instant());
}

std::expected<json::Value, DesktopCoreError>
ReplicaCeremonyJournal::finish(const CeremonyHandle& handle, const json::Value& envelope,
                               const ReplicaEnrollmentBinding& binding,
                               const ActorAppContext& context, rfc3339::Instant now) const {
    return on_locked_ceremony(
        *this, handle, binding, context, now,
        [&](CeremonyLedger& ledger,
            CeremonyRecord& r) -> std::expected<json::Value, DesktopCoreError> {
            // Requiring Signing means a cancel that lands while the signer works wins: finish then
            // refuses the envelope.
            if (r.state != CeremonyState::Signing || !same_request(envelope, r.request)) {
                return journal_refused();
            }
            auto text = written_out(envelope);
            if (!text) {
                return std::unexpected(text.error());
            }
            if (auto verified = verify_replica_enrollment_approval(*text, binding, now);
                !verified) {
                return std::unexpected(verified.error());
            }
            // State and approval change together, and only after verification, because
            // ceremony_record_fits refuses a record that has one without the other.
            r.state = CeremonyState::Approved;
            r.approval = envelope;
            if (auto written = stamp_and_write(ledger, now); !written) {
                return std::unexpected(written.error());
            }
            return envelope;
        });
}

std::expected<void, DesktopCoreError>
ReplicaCeremonyJournal::cancel(const CeremonyHandle& handle,
                               const ReplicaEnrollmentBinding& binding,
                               const ActorAppContext& context, rfc3339::Instant now) const {
    return on_locked_ceremony(
        *this, handle, binding, context, now,
        [&](CeremonyLedger& ledger, CeremonyRecord& r) -> std::expected<void, DesktopCoreError> {
            // Approved, Expired and Cancelled are final for this call. The cancelled record stays
            // in the ledger, so begin still refuses the same intent as a duplicate while it is
            // there.
            if (r.state != CeremonyState::Pending && r.state != CeremonyState::Signing) {
                return journal_refused();
            }
            r.state = CeremonyState::Cancelled;
            return stamp_and_write(ledger, now);
        });
}

std::expected<json::Value, DesktopCoreError>
ReplicaCeremonyJournal::completed(const CeremonyHandle& handle,
                                  const ReplicaEnrollmentBinding& binding,
                                  const ActorAppContext& context, rfc3339::Instant now) const {
    auto approval =
        on_locked_ceremony(*this, handle, binding, context, now,
                           [&](CeremonyLedger& ledger,
                               CeremonyRecord& r) -> std::expected<json::Value, DesktopCoreError> {
                               if (r.state != CeremonyState::Approved || !r.approval) {
                                   return journal_refused();
                               }
                               json::Value out = *r.approval;
                               // The stored approval must still carry this record's request before
                               // it is given out.
                               if (!same_request(out, r.request)) {
                                   return journal_refused();
                               }
                               if (auto written = stamp_and_write(ledger, now); !written) {
                                   return std::unexpected(written.error());
                               }
                               return out;
                           });
    if (!approval) {
        return std::unexpected(approval.error());
    }
    auto text = written_out(*approval);
    if (!text) {
        return std::unexpected(text.error());
    }
    // Verified as of now, unlike a listing, which verifies as of the decision time. An approval
    // can therefore be listed and still be refused here.
    if (auto verified = verify_replica_enrollment_approval(*text, binding, now); !verified) {
        return std::unexpected(verified.error());
    }
    return approval;
}

// The list is taken by value so the matching summary can be moved out of it. The whole handle is
// compared, and an empty result means no summary matched.
std::optional<CeremonySummary> find_summary(std::vector<CeremonySummary> summaries,
                                            const CeremonyHandle& handle) {
    for (CeremonySummary& summary : summaries) {
        if (summary.handle == handle) {
            return std::move(summary);
        }
    }
    return std::nullopt;
}

} // namespace corvanthel
