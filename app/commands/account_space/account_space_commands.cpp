/*
 * Carries out the page's commands for separating an account from its space and for partitioning a
 * space among its members. A separation goes from review through typed confirmation to execution;
 * a partition goes from a review file through the members' approvals to execution. Two kinds of
 * state steer this: the review held in PendingState, and a keychain record of an operation whose
 * outcome at the hub is not yet known. While such a record stands, another execution of its kind
 * is refused until the status command has asked the hub. Partitions that are over are noted, so
 * the listing stops offering them.
 */
#include "commands/account_space/account_space_commands.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <ranges>
#include <set>

#include "commands/account_space/account_space_answers.hpp"
#include "commands/account_space/carrier_files.hpp"
#include "commands/account_space/pending_operations.hpp"
#include "corvanthel/account_space/self_unlink_records.hpp"
#include "corvanthel/actor_hub/account_space_operations.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/validators.hpp"

namespace corvanthel::app {

namespace {

using namespace account_space;
using namespace std::chrono_literals;

// The prior texts refuse new work while an earlier operation has no known outcome; the slot texts
// report that the review slot in PendingState could not be used.
constexpr std::string_view separation_prior =
    "A prior account separation still needs verification.";
constexpr std::string_view separation_slot_unavailable =
    "Account separation review state is unavailable.";
constexpr std::string_view partition_prior = "A prior partition still needs verification.";
constexpr std::string_view partition_slot_unavailable = "Partition review state is unavailable.";
// One text answers each check import_review makes on a well-formed carrier, so the page does not
// learn which of them failed.
constexpr std::string_view review_refused =
    "The partition review is expired, substituted, or belongs to another Actor realm.";
constexpr std::string_view consent_refused =
    "The partition approval is expired, duplicated, or bound to another review.";

// The pending partition review changes only under this lock: two commands that
// each copy it and put it back would otherwise lose the other's change.
std::mutex partition_review_changes;

// The unexpected converts to whichever expected type the caller returns, so one helper serves both
// the commands and the smaller steps below.
std::unexpected<std::string> space_refusal(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Cut down to whole seconds, so 12:00:05.9 is written as second 05 and the text is never later
// than the clock it was read from.
std::string utc_now_text(const AccountSpaceSources& sources) {
    return rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(sources.now()));
}

// Gives two lowercase hex digits per byte, so the 18 bytes its callers ask for become 36
// characters. Empty when the random source fails; callers then refuse instead of going on with a
// predictable id.
std::optional<std::string> random_hex_text(std::size_t bytes) {
    std::vector<std::uint8_t> random(bytes);
    if (!crypto::fill_random(random)) {
        return std::nullopt;
    }
    std::string hex;
    for (const auto byte : random) {
        constexpr char digits[] = "0123456789abcdef";
        // The high four bits come first: byte 0xA7 gives index 10 and then 7, written as "a7".
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// The typed confirmation is asked for only together with a count, so of the separation answers
// only "reviewed" carries it; "idle", "completed" and the rest leave both members null.
json::OrderedValue separation_answer(std::string_view state, std::optional<std::uint64_t> count) {
    SeparationAnswer answer;
    answer.state = std::string(state);
    answer.membership_count = count;
    if (count) {
        answer.required_confirmation = std::string(separation_confirmation);
    }
    return separation_answer_value(answer);
}

// Without a pending review only the state is filled in. With groups of 2 and 1 members and one
// approval so far, groupCounts is [2, 1], approvalCount is 1, and membershipCount and
// requiredApprovalCount are both 3, as each member has to approve.
json::OrderedValue partition_answer(std::string_view state,
                                    const std::optional<PartitionForeground>& pending) {
    PartitionAnswer answer;
    answer.state = std::string(state);
    if (pending) {
        for (const auto& group : pending->review.groups) {
            answer.group_counts.push_back(group.member_principal_ids.size());
        }
        answer.membership_count = pending->review.membership_count;
        answer.approval_count = pending->consents.size();
        answer.required_approval_count = pending->review.membership_count;
        answer.expires_at = pending->expires_at;
        answer.required_confirmation = std::string(partition_confirmation);
        answer.invitation_file = pending->invitation_file;
        answer.consent_file = pending->consent_file;
    }
    return partition_answer_value(answer);
}

// The pending partition review travels in the shell's state as JSON.
json::Value foreground_value(const PartitionForeground& f) {
    json::Value out = json::Value::object();
    out["actorRealm"] = f.actor_realm;
    out["operationId"] = f.operation_id;
    out["expiresAt"] = f.expires_at;
    out["review"] = write_partition_review(f.review);
    out["consents"] = json::Value::array();
    for (const auto& consent : f.consents) {
        out["consents"].push_back(json::to_value(encode_json(consent)));
    }
    // An absent file is written as an explicit null, not left out, because foreground_of looks
    // each key up with at(), which throws on a missing key.
    out["invitationFile"] = f.invitation_file ? json::Value(*f.invitation_file) : json::Value();
    out["consentFile"] = f.consent_file ? json::Value(*f.consent_file) : json::Value();
    return out;
}

// Reads back what foreground_value wrote, so the two must change together. An empty slot and a
// review or consent that no longer decodes both give nullopt: callers then act as if no review
// were held, and one bad consent drops the whole review, not just itself.
std::optional<PartitionForeground> foreground_of(const std::optional<json::Value>& value) {
    if (!value) {
        return std::nullopt;
    }
    PartitionForeground f;
    const json::Value& v = *value;
    f.actor_realm = v.at("actorRealm").get<std::string>();
    f.operation_id = v.at("operationId").get<std::string>();
    f.expires_at = v.at("expiresAt").get<std::string>();
    if (!decode_json(v.at("review"), f.review)) {
        return std::nullopt;
    }
    for (const auto& c : v.at("consents")) {
        AccountSpacePartitionConsent consent;
        if (!decode_json(c, consent)) {
            return std::nullopt;
        }
        f.consents.push_back(std::move(consent));
    }
    if (v.at("invitationFile").is_string()) {
        f.invitation_file = v.at("invitationFile").get<std::string>();
    }
    if (v.at("consentFile").is_string()) {
        f.consent_file = v.at("consentFile").get<std::string>();
    }
    return f;
}

// The outer expected fails when the slot could not be used; the inner optional is empty when no
// review is held. The caller gets a copy, so its changes take effect only through put_foreground,
// and a caller that changes it must hold partition_review_changes from this call until that one.
std::expected<std::optional<PartitionForeground>, std::string>
copy_foreground(PendingState& state) {
    auto copy = state.account_space_partition_review.with(
        [](std::optional<json::Value>& v) { return foreground_of(v); });
    if (!copy) {
        return space_refusal(partition_slot_unavailable);
    }
    return *copy;
}

// Replaces the whole slot; nullopt empties it. Callers hold partition_review_changes, which this
// function does not take itself: the mutex is not recursive, so locking it here too would lock
// twice on one thread.
std::expected<void, std::string> put_foreground(PendingState& state,
                                                const std::optional<PartitionForeground>& f) {
    auto put = state.account_space_partition_review.with([&](std::optional<json::Value>& v) {
        v = f ? std::optional<json::Value>(foreground_value(*f)) : std::nullopt;
    });
    if (!put) {
        return space_refusal(partition_slot_unavailable);
    }
    return {};
}

// The hub client of the session linked now, read afresh for each exchange.
SessionResult<ActorBrokerClient> current_space_client(const AccountSpaceSources& sources) {
    // The session may change between two commands or within one, so nothing is cached here and an
    // error from reading it goes to the caller unchanged.
    auto session = sources.linked_session();
    if (!session) {
        return std::unexpected(session.error());
    }
    return sources.client_for_session(*session);
}

// The linked session and its pending operation of one kind, read afresh by
// every command of that kind.
struct PendingRead {
    DesktopLinkedSession session;
    PendingOperationStore store;
    std::optional<PendingAccountSpaceOperation> pending;
};

// Gives the session together with the store and record found for it, so that a later save or clear
// uses the same app instance the record was looked up under. An empty pending is a normal result;
// an error means the session or the record could not be read.
std::expected<PendingRead, std::string> read_pending(const AccountSpaceSources& sources,
                                                     PendingKind kind) {
    auto session = sources.linked_session();
    if (!session) {
        return std::unexpected(session.error());
    }
    PendingOperationStore store(sources.keychain, kind);
    auto pending = store.load(session->app_instance_id, session->principal_id, sources.now());
    if (!pending) {
        return std::unexpected(pending.error());
    }
    return PendingRead{std::move(*session), std::move(store), std::move(*pending)};
}

// The same, refused with `prior` while an earlier operation of the kind awaits verification.
std::expected<PendingRead, std::string> nothing_pending(const AccountSpaceSources& sources,
                                                        PendingKind kind, std::string_view prior) {
    auto read = read_pending(sources, kind);
    // Only a successful read that found a record is turned into the refusal; a failed read passes
    // through with its own error, so an unreadable record is not taken for an absent one.
    if (read && read->pending) {
        return space_refusal(prior);
    }
    return read;
}

// Kept before the request leaves, so an answer that never arrives is verified later.
std::expected<void, std::string> record_pending(const PendingRead& read,
                                                const std::string& operation_id,
                                                const std::string& occurred_at) {
    // The principal is stored as a digest, not as its id.
    return read.store.save(read.session.app_instance_id,
                           {pending_record_version, operation_id,
                            principal_digest(read.session.principal_id), occurred_at});
}

// Settles an execution whose answer never arrived. With no record there is nothing to ask and the
// state is "idle"; otherwise the hub is asked about the recorded operation id, and its answer
// decides whether the record can go.
CommandOutcome separation_status(const AccountSpaceSources& sources) {
    auto read = read_pending(sources, PendingKind::SelfUnlink);
    if (!read) {
        return std::unexpected(read.error());
    }
    const auto& [session, store, pending] = *read;
    if (!pending) {
        return separation_answer("idle", std::nullopt);
    }
    auto client = current_space_client(sources);
    if (!client) {
        return std::unexpected(client.error());
    }
    auto lookup = account_space_unlink_operation(*client, pending->operation_id);
    // A failed lookup proves nothing about the operation, so the record stays and the next status
    // call asks again. Clearing it here would let a second separation start while the first may
    // have gone through.
    if (!lookup) {
        return separation_answer("verification_pending", std::nullopt);
    }
    store.clear(session.app_instance_id);
    // Not found means the hub has no such operation, so a new attempt may start; an operation it
    // does know counts as completed. The record is cleared in both cases.
    return separation_answer(std::holds_alternative<AccountSpaceOperationNotFound>(*lookup)
                                 ? "retry_allowed"
                                 : "completed",
                             std::nullopt);
}

// Fetches a fresh review from the hub and keeps it for separation_execute. It is refused while an
// earlier separation is unsettled, and a new review replaces the one held before.
CommandOutcome separation_review(const AccountSpaceSources& sources, PendingState& state) {
    auto read = nothing_pending(sources, PendingKind::SelfUnlink, separation_prior);
    if (!read) {
        return std::unexpected(read.error());
    }
    auto client = current_space_client(sources);
    if (!client) {
        return std::unexpected(client.error());
    }
    auto review = review_account_space_self_unlink(*client);
    if (!review) {
        return std::unexpected(error_text(review.error()));
    }
    // These members are the form in which separation_execute gets the review back through
    // read_unlink_review; a key changed on one side only would make the held review unreadable.
    json::Value held{{"contractFamily", review->contract_family},
                     {"contractVersion", review->contract_version},
                     {"accountSpaceId", review->account_space_id},
                     {"revision", review->revision},
                     {"membershipDigest", review->membership_digest},
                     {"membershipCount", review->membership_count},
                     {"reviewToken", review->review_token}};
    if (!state.account_space_unlink_review.with(
            [&](std::optional<json::Value>& slot) { slot = std::move(held); })) {
        return space_refusal(separation_slot_unavailable);
    }
    return separation_answer("reviewed", review->membership_count);
}

// Runs the reviewed separation in a fixed order: confirmation, held review, no earlier operation,
// recorded id, request, then cleanup. The checks before the record leave nothing behind when they
// refuse.
CommandOutcome separation_execute(const AccountSpaceSources& sources, PendingState& state,
                                  const std::string& confirmation) {
    if (confirmation != separation_confirmation) {
        return space_refusal("Type the exact account separation confirmation.");
    }
    // The lambda returns the slot by value, so the review stays held while the request is under
    // way and is dropped only after the hub has confirmed. Hence the two tests that follow: the
    // first for the slot itself, the second for a review inside it.
    auto held = state.account_space_unlink_review.with(
        [](std::optional<json::Value>& slot) { return slot; });
    if (!held) {
        return space_refusal(separation_slot_unavailable);
    }
    if (!*held) {
        return space_refusal("Review account separation again before continuing.");
    }
    auto review = read_unlink_review(**held);
    if (!review) {
        return space_refusal("Review account separation again before continuing.");
    }
    auto read = nothing_pending(sources, PendingKind::SelfUnlink, separation_prior);
    if (!read) {
        return std::unexpected(read.error());
    }
    const auto& [session, store, pending] = *read;
    const auto hex = random_hex_text(18);
    if (!hex) {
        return space_refusal("Account separation operation id is unavailable.");
    }
    const std::string operation_id = "asu_desktop_" + *hex;
    // From here on an early return leaves the record in the keychain, and the next execution is
    // refused until separation_status has asked the hub about this operation id. That is what
    // keeps a lost answer from leading to a second separation.
    if (auto saved = record_pending(*read, operation_id, utc_now_text(sources)); !saved) {
        return std::unexpected(saved.error());
    }
    auto client = current_space_client(sources);
    if (!client) {
        return std::unexpected(client.error());
    }
    auto done = unlink_account_space_self(*client, operation_id, *review);
    if (!done) {
        return std::unexpected(error_text(done.error()));
    }
    // Reached only with the hub's confirmation in hand, so there is nothing left to verify under
    // this id.
    store.clear(session.app_instance_id);
    if (!state.account_space_unlink_review.with(
            [](std::optional<json::Value>& slot) { slot.reset(); })) {
        return space_refusal(separation_slot_unavailable);
    }
    return separation_answer("completed", std::nullopt);
}

// Noted after the hub confirms the partition, or refuses its review as made
// before the space last changed: either stands whatever happens to the note,
// so a failure to keep it only means the review may be offered again, and the
// hub refuses it then.
void note_spent(const AccountSpaceSources& sources, const std::string& operation_id) {
    (void)SpentPartitionStore(sources.keychain).add(operation_id);
}

// The hub's refusal of a review made before the space last changed
// ({"error":"stale_review"}): no later press can make that review current.
bool refused_as_stale(const DesktopCoreError& error) {
    // Status and kind are tested before the body is parsed. A 409 with another error code, or with
    // a body that is not a JSON object, is not stale, so the review is not noted as spent.
    if (error.kind() != DesktopCoreError::Kind::ActorHubRejected || error.status() != 409) {
        return false;
    }
    auto body = json::parse(error.detail());
    const json::Value* code = body && body->is_object() ? json::member(*body, "error") : nullptr;
    // The type is tested first because get_ref throws when the value is not a string.
    return code != nullptr && code->is_string() &&
           code->get_ref<const std::string&>() == "stale_review";
}

// What the listing reads of one carrier to choose what it offers and what it
// names for removal; an unreadable or malformed carrier is neither a review
// nor an approval, and is not known to have expired.
struct ListedCarrier {
    enum class Kind : std::uint8_t { Other, Review, Consent };
    std::string name;
    Kind kind = Kind::Other;
    std::string operation_id;
    std::string partition_digest;
    std::string account_space_id;
    std::uint64_t revision = 0;
    bool expired = false;
};

// Reads one file into the few facts the listing needs. It does not fail: whatever goes wrong
// leaves the carrier named but of kind Other, so one bad file cannot stop the whole listing.
ListedCarrier read_listed_carrier(std::string name, rfc3339::Instant now) {
    ListedCarrier listed;
    listed.name = std::move(name);
    // The kind is known only after the bytes are parsed, so the review limit is used for approvals
    // here too, where import_consent applies its own.
    auto bytes = read_account_space_partition_carrier(listed.name, review_carrier_limit);
    if (!bytes) {
        return listed;
    }
    std::string expires_at;
    // The readers decide the kind, the review reader first. An approval names no account space or
    // revision here, so only reviews can be compared by revision later.
    if (auto review = read_review_carrier(*bytes)) {
        listed.kind = ListedCarrier::Kind::Review;
        listed.operation_id = std::move(review->operation_id);
        listed.partition_digest = std::move(review->reviewed_scope.partition_digest);
        listed.account_space_id = std::move(review->reviewed_scope.source.account_space_id);
        listed.revision = review->reviewed_scope.source.revision;
        expires_at = std::move(review->expires_at);
    } else if (auto consent = read_consent_carrier(*bytes)) {
        listed.kind = ListedCarrier::Kind::Consent;
        listed.operation_id = std::move(consent->operation_id);
        listed.partition_digest = std::move(consent->partition_digest);
        expires_at = std::move(consent->consent.expires_at);
    } else {
        return listed;
    }
    const auto expiry = rfc3339::parse(expires_at);
    // The instant of expiry itself already counts as expired, as in import_review. An expiry that
    // cannot be parsed leaves the carrier unexpired.
    listed.expired = expiry && expiry->instant <= now;
    return listed;
}

// Review carriers stay in the folder, so the listing reads every carrier up to
// its bound and offers only what can still be used: no review carried out from
// here or refused by the hub as stale, none whose account space another review
// in the folder names at a later revision (a separation or partition since
// made it stale), and no approval carrier of such a review; while a review is
// pending, no approval carrier bound to another review either, as its import
// could only be refused. When the folder holds carriers past the bound, a
// newer review may lie among them, so no review is offered. Of what is left
// the reviews come first and the expired last, so the 64 offered are the ones
// a person can use.
CommandOutcome list_carriers(const AccountSpaceSources& sources, PendingState& state) {
    using Kind = ListedCarrier::Kind;
    // Read without partition_review_changes, since the listing only looks at the review and never
    // puts one back.
    auto pending = copy_foreground(state);
    if (!pending) {
        return std::unexpected(pending.error());
    }
    auto listing = list_carrier_file_names();
    if (!listing) {
        return std::unexpected(listing.error());
    }
    // One reading of the clock serves every carrier, so two with the same expiry cannot fall on
    // different sides of it.
    const auto now = sources.now();
    std::vector<ListedCarrier> carriers;
    carriers.reserve(listing->names.size());
    for (auto& name : listing->names) {
        carriers.push_back(read_listed_carrier(std::move(name), now));
    }
    const auto is_review = [](const ListedCarrier& c) { return c.kind == Kind::Review; };
    // The spent record is read once a review needs it, after the folder was
    // resolved: a home without review carriers asks nothing of the keychain.
    std::set<std::string, std::less<>> over;
    if (std::ranges::any_of(carriers, is_review)) {
        auto spent = SpentPartitionStore(sources.keychain).load();
        if (!spent) {
            return std::unexpected(spent.error());
        }
        over = std::move(*spent);
    }
    for (const auto& review : carriers | std::views::filter(is_review)) {
        // Only a strictly later revision counts. With reviews at revisions 4, 4 and 5 for one
        // space, both at 4 are marked over and the one at 5 stays; reviews for other spaces are
        // not touched.
        if (std::ranges::any_of(carriers, [&](const ListedCarrier& other) {
                return is_review(other) && other.account_space_id == review.account_space_id &&
                       other.revision > review.revision;
            })) {
            // Marking the operation id, not the file, also takes out the approval carriers that
            // name the same operation.
            over.insert(review.operation_id);
        }
    }
    const auto is_over = [&](const ListedCarrier& c) {
        return c.kind != Kind::Other && over.contains(c.operation_id);
    };
    // A file of kind Other is still offered, since nothing is known against it; importing it then
    // gives the person the reason it cannot be used.
    const auto offered = [&](const ListedCarrier& c) {
        if (is_over(c)) {
            return false;
        }
        if (c.kind == Kind::Review) {
            return listing->beyond == 0;
        }
        // With a pending review an approval must match it in both operation id and partition
        // digest, two of the bindings import_consent checks. With none pending, approvals are
        // offered whatever review they name.
        return c.kind != Kind::Consent || !*pending ||
               (c.operation_id == (*pending)->operation_id &&
                c.partition_digest == (*pending)->review.partition_digest);
    };
    // The pointers refer into carriers, which must not grow or be reordered from here on.
    std::vector<const ListedCarrier*> listable;
    for (const auto& c : carriers) {
        if (offered(c)) {
            listable.push_back(&c);
        }
    }
    // The pair compares false before true: unexpired reviews, other unexpired files, expired
    // reviews, expired approvals. Being stable, the sort keeps the listing's order within each
    // rank.
    std::ranges::stable_sort(listable, {}, [](const ListedCarrier* c) {
        return std::pair{c->expired, c->kind != Kind::Review};
    });
    auto folder = account_space_carrier_folder();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    CarriersAnswer answer;
    answer.folder = decode_utf8_lossy(folder->native());
    const std::size_t taken = std::min(listable.size(), listed_carrier_limit);
    for (const ListedCarrier* c : listable | std::views::take(taken)) {
        answer.carriers.push_back(c->name);
    }
    // The rank decides only which names make the cut; the page gets those names in plain order.
    std::ranges::sort(answer.carriers);
    // With 70 listable carriers, 64 taken and 5 beyond the bound, unread is 6 + 5 = 11. Carriers
    // left out because they are over or bound to another review are not counted.
    answer.unread = listable.size() - taken + listing->beyond;
    // A folder holding more usable carriers than the listing offers may hide
    // the one the person waits for: the ones no press can use (expired, carried
    // out, refused or out of date), offered or not, are named for removal (the
    // first 256 by name), since nothing removes them.
    if (answer.unread > 0) {
        constexpr std::size_t named_removable_limit = 256;
        for (const auto& c : carriers) {
            // Being out of the offer is not enough to be named: an approval for a review other
            // than the pending one may still be needed, so it is listed here only when expired or
            // over.
            if (c.expired || is_over(c)) {
                answer.removable.push_back(c.name);
            }
        }
        std::ranges::sort(answer.removable);
        if (answer.removable.size() > named_removable_limit) {
            answer.removable.resize(named_removable_limit);
        }
    }
    return carriers_answer_value(answer);
}

// Settles an interrupted partition, or with no record reports the review held in the shell:
// "reviewed" when there is one, "idle" when not.
CommandOutcome partition_status(const AccountSpaceSources& sources, PendingState& state) {
    auto read = read_pending(sources, PendingKind::Partition);
    if (!read) {
        return std::unexpected(read.error());
    }
    const auto& [session, store, pending] = *read;
    if (!pending) {
        auto copy = copy_foreground(state);
        if (!copy) {
            return std::unexpected(copy.error());
        }
        return partition_answer(*copy ? "reviewed" : "idle", *copy);
    }
    auto client = current_space_client(sources);
    if (!client) {
        return std::unexpected(client.error());
    }
    auto lookup = account_space_partition_operation(*client, pending->operation_id);
    // The hub could not be asked, so record and review both stay and a later call tries again.
    if (!lookup) {
        return partition_answer("verification_pending", std::nullopt);
    }
    // The hub never took the operation, so only the record goes. A review still held stays with
    // its approvals, and the partition can be executed again without collecting them anew.
    if (std::holds_alternative<AccountSpaceOperationNotFound>(*lookup)) {
        store.clear(session.app_instance_id);
        return partition_answer("retry_allowed", std::nullopt);
    }
    // Noted before the record goes, so a stop between the two notes it again.
    note_spent(sources, pending->operation_id);
    store.clear(session.app_instance_id);
    // Taken only now, so the exchange with the hub above does not hold up other commands that
    // change the review.
    const std::lock_guard changes(partition_review_changes);
    if (auto put = put_foreground(state, std::nullopt); !put) {
        return std::unexpected(put.error());
    }
    return partition_answer("completed", std::nullopt);
}

// Makes a review file the pending review once it proves to be for this realm, this account space
// and this person, and still in time. Nothing is stored before the last check has passed.
CommandOutcome import_review(const AccountSpaceSources& sources, PendingState& state,
                             const std::string& file_name) {
    auto read = nothing_pending(sources, PendingKind::Partition, partition_prior);
    if (!read) {
        return std::unexpected(read.error());
    }
    const auto& [session, store, pending] = *read;
    auto bytes = read_account_space_partition_carrier(file_name, review_carrier_limit);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto carrier = read_review_carrier(*bytes);
    if (!carrier) {
        return space_refusal("The partition review carrier is malformed.");
    }
    const auto expiry = rfc3339::parse(carrier->expires_at);
    if (!expiry) {
        return space_refusal("The partition review carrier has invalid expiry.");
    }
    const auto now = sources.now();
    if (carrier->contract != review_carrier_contract || carrier->version != carrier_version) {
        return space_refusal(review_refused);
    }
    auto realm = sources.actor_realm();
    if (!realm) {
        return std::unexpected(realm.error());
    }
    // Counts the linked principal over all groups. The result must be exactly 1: at 0 the
    // partition does not concern this person, and at 2 or more it places them twice.
    std::size_t seen = 0;
    for (const auto& group : carrier->reviewed_scope.groups) {
        seen += std::count(group.member_principal_ids.begin(), group.member_principal_ids.end(),
                           session.principal_id);
    }
    // The expiry must lie after now and at most 300 seconds ahead: one equal to now is refused,
    // one 300 seconds ahead is accepted, one 301 seconds ahead is refused. The upper bound keeps a
    // carrier from granting itself a longer life.
    if (carrier->actor_realm != *realm || !is_identifier(carrier->operation_id) ||
        expiry->instant <= now || expiry->instant > now + 300s ||
        !carrier->reviewed_scope.is_valid() ||
        carrier->reviewed_scope.source.account_space_id != session.account_space_id || seen != 1) {
        return space_refusal(review_refused);
    }
    auto folder = account_space_carrier_folder();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // Starts with no consents and no consent file, so importing replaces an earlier pending review
    // together with the approvals gathered for it, even when the same file is imported again. The
    // scope is moved out of the carrier, which must not be read for it afterwards.
    PartitionForeground f{carrier->actor_realm,
                          carrier->operation_id,
                          carrier->expires_at,
                          std::move(carrier->reviewed_scope),
                          {},
                          decode_utf8_lossy((*folder / file_name).native()),
                          std::nullopt};
    const std::lock_guard changes(partition_review_changes);
    if (auto put = put_foreground(state, f); !put) {
        return std::unexpected(put.error());
    }
    return partition_answer("reviewed", f);
}

// Adds one member's approval to the pending review. The file is read and parsed before the lock is
// taken; from the copy to the put the lock is held, so approvals imported at the same time are all
// kept.
CommandOutcome import_consent(const AccountSpaceSources& sources, PendingState& state,
                              const std::string& file_name) {
    auto bytes = read_account_space_partition_carrier(file_name, consent_carrier_limit);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto carrier = read_consent_carrier(*bytes);
    if (!carrier) {
        return space_refusal("The partition approval carrier is malformed.");
    }
    const std::lock_guard changes(partition_review_changes);
    auto copy = copy_foreground(state);
    if (!copy) {
        return std::unexpected(copy.error());
    }
    if (!*copy) {
        return space_refusal("Import the matching partition review first.");
    }
    // Refers into the local copy; a refusal below leaves the held review as it was.
    auto& f = **copy;
    const auto& consent = carrier->consent;
    const auto expiry = rfc3339::parse(consent.expires_at);
    // Either match is enough: a second approval from one issuer is refused even under a new
    // consent id, and so is one consent id used under two issuers.
    const bool duplicate = std::any_of(f.consents.begin(), f.consents.end(), [&](const auto& c) {
        return c.issuer_principal_id == consent.issuer_principal_id ||
               c.consent_id == consent.consent_id;
    });
    // The approval must name this operation and this partition digest, come from a member of the
    // review, and carry the review's expiry. The expiries are compared as text, so the same
    // instant written differently is refused.
    if (carrier->contract != consent_carrier_contract || carrier->version != carrier_version ||
        carrier->operation_id != f.operation_id ||
        carrier->partition_digest != f.review.partition_digest || !consent.is_valid() ||
        consent.expires_at != f.expires_at || !expiry || expiry->instant <= sources.now() ||
        !f.review.has_member(consent.issuer_principal_id) || duplicate) {
        return space_refusal(consent_refused);
    }
    f.consents.push_back(consent);
    if (auto put = put_foreground(state, f); !put) {
        return std::unexpected(put.error());
    }
    return partition_answer("reviewed", f);
}

// Drops the held review with its approvals. While a recorded partition is unsettled this is
// refused, since the hub may already have carried it out. With no review held it still succeeds.
CommandOutcome cancel_partition(const AccountSpaceSources& sources, PendingState& state) {
    auto read =
        nothing_pending(sources, PendingKind::Partition,
                        "An interrupted partition must be verified before it can be dismissed.");
    if (!read) {
        return std::unexpected(read.error());
    }
    const std::lock_guard changes(partition_review_changes);
    if (auto put = put_foreground(state, std::nullopt); !put) {
        return std::unexpected(put.error());
    }
    return partition_answer("idle", std::nullopt);
}

// Asks the hub for this member's consent to the pending review, writes it to a file for the other
// members, and adds it to the review held here. The review is stored last, so a failure on the way
// leaves the held one unchanged.
CommandOutcome approve_partition(const AccountSpaceSources& sources, PendingState& state) {
    auto session = sources.linked_session();
    if (!session) {
        return std::unexpected(session.error());
    }
    // Held through the hub request and the file write, so the review that gets the consent is the
    // one that was sent. Other commands that change the review wait until then.
    const std::lock_guard changes(partition_review_changes);
    auto copy = copy_foreground(state);
    if (!copy) {
        return std::unexpected(copy.error());
    }
    if (!*copy) {
        return space_refusal("Import a fresh partition review before approving.");
    }
    auto& f = **copy;
    const auto expiry = rfc3339::parse(f.expires_at);
    if (!expiry) {
        return space_refusal("The partition review expiry is invalid.");
    }
    // Tested before the hub is asked, which is why the refusal can say that nothing was approved.
    if (expiry->instant <= sources.now()) {
        return space_refusal("The partition review expired. Nothing was approved.");
    }
    const auto hex = random_hex_text(18);
    if (!hex) {
        return space_refusal("Partition consent identity is unavailable.");
    }
    // Read again just before use: the client and the principal in the file name below both come
    // from this session, so the two agree even if the link changed since the check at the top.
    auto again = sources.linked_session();
    if (!again) {
        return std::unexpected(again.error());
    }
    auto client = sources.client_for_session(*again);
    if (!client) {
        return std::unexpected(client.error());
    }
    auto consent =
        approve_account_space_partition(*client, f.actor_realm, f.operation_id,
                                        "aspartitionconsent_" + *hex, f.expires_at, f.review);
    if (!consent) {
        // Only a stale refusal is final for this review. After other errors it is not noted, so
        // the listing may go on offering it.
        if (refused_as_stale(consent.error())) {
            note_spent(sources, f.operation_id);
        }
        return std::unexpected(error_text(consent.error()));
    }
    auto name = carrier_file_name("consent", f.operation_id, again->principal_id);
    if (!name) {
        return std::unexpected(name.error());
    }
    const AccountSpacePartitionConsentCarrier carrier{std::string(consent_carrier_contract),
                                                      std::string(carrier_version), f.operation_id,
                                                      f.review.partition_digest, *consent};
    auto path = write_account_space_partition_carrier(*name, write_consent_carrier(carrier));
    if (!path) {
        return std::unexpected(path.error());
    }
    // This member's own consent counts once, however often it approves.
    std::erase_if(f.consents, [&](const auto& c) {
        return c.issuer_principal_id == consent->issuer_principal_id;
    });
    f.consents.push_back(*consent);
    // Points at the file just written, so after a repeated approval the page shows the latest one.
    f.consent_file = *path;
    if (auto put = put_foreground(state, f); !put) {
        return std::unexpected(put.error());
    }
    return partition_answer("reviewed", f);
}

// Carries out the partition once every member of the review has approved. The lock is held from
// the copy to the end, so no approval or import can change the review between the check and the
// request.
CommandOutcome execute_partition(const AccountSpaceSources& sources, PendingState& state,
                                 const std::string& confirmation) {
    if (confirmation != partition_confirmation) {
        return space_refusal("Type the exact partition confirmation.");
    }
    const std::lock_guard changes(partition_review_changes);
    auto copy = copy_foreground(state);
    if (!copy) {
        return std::unexpected(copy.error());
    }
    if (!*copy) {
        return space_refusal("Import a fresh partition review before continuing.");
    }
    const auto& f = **copy;
    // The views point at strings inside the copied review, which outlives both sets.
    std::set<std::string_view> members;
    for (const auto& group : f.review.groups) {
        members.insert(group.member_principal_ids.begin(), group.member_principal_ids.end());
    }
    std::set<std::string_view> issuers;
    for (const auto& consent : f.consents) {
        issuers.insert(consent.issuer_principal_id);
    }
    // For groups {a, b} and {c} with a count of 3, consents from a, b and c pass. Consents from a
    // and b fail as the sets differ; a, a, b and c fail on their number, which the issuer set
    // alone would hide; and a member named in two groups makes the member set smaller than the
    // count.
    if (members.size() != f.review.membership_count || members != issuers ||
        f.consents.size() != members.size()) {
        return space_refusal("Every affected identity must approve the exact review.");
    }
    auto read = nothing_pending(sources, PendingKind::Partition, partition_prior);
    if (!read) {
        return std::unexpected(read.error());
    }
    const auto& [session, store, pending] = *read;
    const std::string occurred_at = utc_now_text(sources);
    // The request is built, checked and bounded before anything is recorded: a
    // request that could never be sent must not block the next attempt.
    auto client = sources.client_for_session(session);
    if (!client) {
        return std::unexpected(client.error());
    }
    // The same occurred_at goes into the request and the keychain record, so both name one time
    // for the operation.
    auto prepared = prepare_account_space_partition(*client, f.actor_realm, f.operation_id,
                                                    occurred_at, f.review, f.consents);
    if (!prepared) {
        return std::unexpected(error_text(prepared.error()));
    }
    if (auto saved = record_pending(*read, f.operation_id, occurred_at); !saved) {
        return std::unexpected(saved.error());
    }
    auto done = execute_account_space_partition(*client, *prepared);
    // The record stays after any failure, a stale refusal included, and further attempts are
    // refused until partition_status has looked the operation up.
    if (!done) {
        if (refused_as_stale(done.error())) {
            note_spent(sources, f.operation_id);
        }
        return std::unexpected(error_text(done.error()));
    }
    // The same order as in partition_status: note first, then clear. Once the record is gone,
    // nothing would lead back to noting this operation.
    note_spent(sources, f.operation_id);
    store.clear(session.app_instance_id);
    if (auto put = put_foreground(state, std::nullopt); !put) {
        return std::unexpected(put.error());
    }
    return partition_answer("completed", std::nullopt);
}

} // namespace

// Ties the commands to the real session, keychain and clock. Each lambda that needs the session
// sources holds its own shared pointer to them, so they live as long as any copy of the result.
AccountSpaceSources installed_account_space_sources(std::shared_ptr<const SessionSources> sources) {
    AccountSpaceSources out;
    out.linked_session = [sources] { return linked_session(*sources); };
    out.client_for_session = [sources](const DesktopLinkedSession& session) {
        return client_for_session(*sources, session);
    };
    out.actor_realm = [sources] { return configured_actor_realm(*sources); };
    out.keychain = platform::default_keychain();
    out.now = [] { return rfc3339::Instant(std::chrono::system_clock::now()); };
    return out;
}

// Gives each command name its handler. The sources are moved into one shared constant object that
// all the handlers hold, so they stay alive after this function returns, for as long as a handler
// does. The review state is not captured: it comes with each call's context.
void bind_account_space_commands(CommandBindings& bindings, AccountSpaceSources sources) {
    auto s = std::make_shared<const AccountSpaceSources>(std::move(sources));
    bindings.bind("account_space_self_unlink_status",
                  [s](CommandContext&, const CommandArguments&) { return separation_status(*s); });
    bindings.bind(
        "review_account_space_self_unlink",
        [s](CommandContext& c, const CommandArguments&) { return separation_review(*s, c.state); });
    bindings.bind("execute_account_space_self_unlink",
                  [s](CommandContext& c, const CommandArguments& a) {
                      return separation_execute(*s, c.state, a.text("confirmation"));
                  });
    bindings.bind(
        "list_account_space_partition_carriers",
        [s](CommandContext& c, const CommandArguments&) { return list_carriers(*s, c.state); });
    bindings.bind(
        "account_space_partition_status",
        [s](CommandContext& c, const CommandArguments&) { return partition_status(*s, c.state); });
    bindings.bind("import_account_space_partition_review_file",
                  [s](CommandContext& c, const CommandArguments& a) {
                      return import_review(*s, c.state, a.text("fileName"));
                  });
    bindings.bind("import_account_space_partition_consent_file",
                  [s](CommandContext& c, const CommandArguments& a) {
                      return import_consent(*s, c.state, a.text("fileName"));
                  });
    bindings.bind(
        "cancel_account_space_partition",
        [s](CommandContext& c, const CommandArguments&) { return cancel_partition(*s, c.state); });
    bindings.bind(
        "approve_account_space_partition",
        [s](CommandContext& c, const CommandArguments&) { return approve_partition(*s, c.state); });
    bindings.bind("execute_account_space_partition",
                  [s](CommandContext& c, const CommandArguments& a) {
                      return execute_partition(*s, c.state, a.text("confirmation"));
                  });
}

} // namespace corvanthel::app
