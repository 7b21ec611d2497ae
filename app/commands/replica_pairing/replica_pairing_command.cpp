/*
 * Reads, validates and runs the pairing actions. A request arrives as JSON and is decoded by a
 * table of action words and keys, then its values are checked without touching disk or account.
 * Only after that is an operation captured and the journals and carrier files opened, all lent to
 * the action as one frame. Actions with a scope share one path that resolves the binding first;
 * the others have their own. A local check stands before and after the action, and the bound
 * command narrows most failures to one general text.
 */
#include "commands/replica_pairing/replica_pairing_command.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

#include "commands/replica_pairing/replica_pairing_answers.hpp"
#include "commands/shared/replica_carrier_files.hpp"
#include "commands/shared/replica_clock.hpp"
#include "commands/shared/replica_journal_root.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"

namespace corvanthel::app {

namespace {

using namespace std::chrono_literals;

// Used for the lower limit of the replica expiry. `begin_target_view` writes the same span as
// `300s` when it sets the pairing end, so the two must be changed together.
constexpr std::int64_t pairing_window_seconds = 300;
// 7,776,000 seconds are 90 days of 86,400 seconds, the furthest ahead a replica expiry may lie.
constexpr std::int64_t replica_span_seconds = 7'776'000;

// Says how a key's JSON value is decoded and, for all kinds but `Text`, also which request member
// receives it.
enum class PairingValue : std::uint8_t { Text, Texts, Seconds, Scope };

struct PairingKey {
    std::string_view name;
    PairingValue kind;
    // Names the string member a `Text` key fills. The other kinds have a fixed destination and
    // leave it null, so it may be followed for `Text` alone.
    std::string PairingRequest::* text = nullptr;
};

struct PairingVariant {
    PairingAction action;
    std::string_view word;
    // The order counts: a request in array form is matched to these keys by position, so
    // reordering them changes what such a request means.
    std::vector<PairingKey> keys;
};

const std::vector<PairingVariant>& pairing_variants() {
    using R = PairingRequest;
    // The one list of what each action accepts. The reader takes both the permitted and the
    // required keys from it, so a new action needs its row here, a case in the validation and a
    // route to a view.
    static const std::vector<PairingVariant> variants{
        {PairingAction::PrepareFiles, "prepare_files", {}},
        {PairingAction::ListFiles, "list_files", {}},
        {PairingAction::PreviewFile,
         "preview_file",
         {{"fileName", PairingValue::Text, &R::file_name}}},
        {PairingAction::BeginTarget,
         "begin_target",
         {{"runtimeFamilyId", PairingValue::Text, &R::runtime_family_id},
          {"runtimeNetworkLaneId", PairingValue::Text, &R::runtime_network_lane_id},
          {"stores", PairingValue::Texts},
          {"replicaExpiresAt", PairingValue::Seconds},
          {"confirmation", PairingValue::Text, &R::confirmation}}},
        {PairingAction::JoinTarget,
         "join_target",
         {{"fileName", PairingValue::Text, &R::file_name},
          {"candidateDigest", PairingValue::Text, &R::candidate_digest},
          {"confirmation", PairingValue::Text, &R::confirmation}}},
        {PairingAction::List, "list", {{"scope", PairingValue::Scope}}},
        {PairingAction::Export,
         "export",
         {{"scope", PairingValue::Scope}, {"handle", PairingValue::Text, &R::handle}}},
        {PairingAction::Import,
         "import",
         {{"scope", PairingValue::Scope},
          {"handle", PairingValue::Text, &R::handle},
          {"fileName", PairingValue::Text, &R::file_name},
          {"candidateDigest", PairingValue::Text, &R::candidate_digest}}},
        {PairingAction::Review,
         "review",
         {{"scope", PairingValue::Scope}, {"handle", PairingValue::Text, &R::handle}}},
        {PairingAction::Confirm,
         "confirm",
         {{"scope", PairingValue::Scope},
          {"handle", PairingValue::Text, &R::handle},
          {"displayedFingerprint", PairingValue::Text, &R::displayed_fingerprint},
          {"independentlyCompared", PairingValue::Text, &R::independently_compared}}},
        {PairingAction::Cancel,
         "cancel",
         {{"scope", PairingValue::Scope}, {"handle", PairingValue::Text, &R::handle}}},
        {PairingAction::RetireExpired,
         "retire_expired",
         {{"scope", PairingValue::Scope}, {"confirmation", PairingValue::Text, &R::confirmation}}},
    };
    return variants;
}

const json::Record<PairingScope>& pairing_scope_table() {
    // Built once by the lambda on first use; later calls get the same constant table.
    static const auto table = [] {
        json::Record<PairingScope> r("PairingScope");
        r.field("role", &PairingScope::role)
            .field("runtimeFamilyId", &PairingScope::runtime_family_id)
            .field("runtimeNetworkLaneId", &PairingScope::runtime_network_lane_id);
        return r;
    }();
    return table;
}

// Writes one decoded value into the member chosen by the key. A failed decode is returned as it
// is, and the caller then drops the partly filled request.
json::DecodeResult read_pairing_value(const json::Value& value, const PairingKey& key,
                                      PairingRequest& out) {
    switch (key.kind) {
    case PairingValue::Text:
        // `out.*key.text` selects the member through the table's pointer, so a `Text` row without
        // a pointer would be undefined behaviour.
        return json::decode_json(value, out.*key.text);
    case PairingValue::Texts:
        return json::decode_json(value, out.stores);
    case PairingValue::Seconds:
        return json::decode_json(value, out.replica_expires_at);
    case PairingValue::Scope:
        return pairing_scope_table().read_into(value, out.scope);
    }
    return {};
}

std::unexpected<json::JsonError> pairing_unreadable(std::string message) {
    return std::unexpected(json::JsonError{std::move(message)});
}

// Refusals of a request's values share this one text, so it does not tell which value was wrong.
std::unexpected<std::string> pairing_invalid() {
    return std::unexpected(std::string(pairing_request_invalid));
}

// Demands exactly 64 characters from 0-9 and a-f. Capital letters are refused, so two accepted
// values can be compared as plain strings.
bool pairing_hex64(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Both identifiers must pass as well as the role, because the scoped actions take their binding
// straight from these three values.
bool pairing_scope_valid(const PairingScope& scope) {
    return (scope.role == "source" || scope.role == "target") &&
           replica::identifier(scope.runtime_family_id) &&
           replica::identifier(scope.runtime_network_lane_id);
}

std::int64_t pairing_seconds(rfc3339::Instant instant) {
    // `floor` rounds down even before the epoch: half a second before it gives -1, where a plain
    // cast would give 0.
    return std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
}

// Whole seconds the date-time type can hold.
bool pairing_representable(std::int64_t seconds) {
    // The largest 64-bit count divided by a billion is 9,223,372,036; taking one off gives
    // 9,223,372,035, which leaves room for a fraction of a second on top.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    return seconds >= -limit && seconds <= limit;
}

// Brings core results into this layer's form: the error becomes its text and the value is moved
// out. It needs a value to move, so results tested only for success are converted where they are
// used.
template <class T> SessionResult<T> pairing_core(std::expected<T, DesktopCoreError> result) {
    if (!result) {
        return std::unexpected(result.error().to_string());
    }
    return std::move(*result);
}

// Everything an action works with, opened by the common frame.
struct PairingFrame {
    // The frame owns nothing. The operation, journal and files must outlive it, which holds
    // because they are locals of `execute_replica_pairing` for the length of the call.
    const ReplicaOperation& operation;
    const ReplicaPeerConsentJournal& journal;
    const ReplicaFiles& files;
};

// Both file actions end in the same listing. Preparing only adds the directory step before it, so
// its answer already shows the folder's contents.
SessionResult<json::OrderedValue> pairing_files_view(const ReplicaFiles& files, bool prepare) {
    if (prepare) {
        if (auto prepared = files.prepare_directory(); !prepared) {
            return std::unexpected(std::move(prepared.error()));
        }
    }
    auto listed = files.listing();
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    return replica_pairing_answer({.state = "files",
                                   .directory = files.directory(),
                                   .files = std::move(listed->names),
                                   .entries = listed->entries});
}

// Callers name the local side: "target" when beginning, "source" when joining, and the scope's own
// role otherwise.
SessionResult<ReplicaEnrollmentBinding> pairing_binding(const ReplicaOperation& operation,
                                                        std::string_view role,
                                                        std::string_view family,
                                                        std::string_view lane) {
    // The binding ends on a local check.
    return operation.binding(role, family, lane);
}

SessionResult<json::OrderedValue> begin_target_view(const PairingFrame& frame,
                                                    const PairingRequest& request) {
    const ReplicaOperation& operation = frame.operation;
    auto binding = pairing_binding(operation, "target", request.runtime_family_id,
                                   request.runtime_network_lane_id);
    if (!binding) {
        return std::unexpected(std::move(binding.error()));
    }
    // One instant serves both as the current time and as the base of the pairing end, so the
    // window is exactly 300 seconds: a start at 1,000,000 ends at 1,000,300. Two clock reads could
    // make it differ.
    const rfc3339::Instant now = operation.now();
    // Relies on the validation having refused seconds outside the representable range; without
    // that the conversion to the finer time type could overflow.
    const rfc3339::Instant replica_expiry{std::chrono::seconds(request.replica_expires_at)};
    auto handle = pairing_core(frame.journal.begin(
        "target", *binding, operation.context(), request.stores, now + 300s, replica_expiry, now));
    if (!handle) {
        return std::unexpected(std::move(handle.error()));
    }
    // Beginning yields a handle, while the page needs the full candidate entry, so the list is
    // read and searched for that handle.
    auto summaries =
        pairing_core(frame.journal.list(*binding, operation.context(), operation.now()));
    if (!summaries) {
        return std::unexpected(std::move(summaries.error()));
    }
    for (const auto& summary : *summaries) {
        if (summary.handle == handle->handle) {
            return replica_pairing_answer(
                {.state = "started", .candidate = pairing_candidate_answer(summary)});
        }
    }
    // Reached when the begin succeeded but the list does not show its handle. The started
    // candidate is not cancelled here.
    return std::unexpected(std::string(pairing_begin_unlisted));
}

SessionResult<json::OrderedValue> join_target_view(const PairingFrame& frame,
                                                   const PairingRequest& request) {
    const ReplicaOperation& operation = frame.operation;
    // This first read serves to learn the family and lane, which a join request does not carry but
    // the binding needs.
    auto first = frame.files.read(request.file_name, operation.now());
    if (!first) {
        return std::unexpected(std::move(first.error()));
    }
    // Only a candidate made by the target side can be joined, and its digest must be the one named
    // in the request, so a file replaced since then is refused.
    if (first->second.role != "target" ||
        first->second.candidate_digest != request.candidate_digest) {
        return pairing_invalid();
    }
    // The peer is the target, so this installation takes the source role, with the family and lane
    // found in the file.
    auto binding = pairing_binding(operation, "source", first->second.runtime_family_id,
                                   first->second.runtime_network_lane_id);
    if (!binding) {
        return std::unexpected(std::move(binding.error()));
    }
    // The file may have been replaced while the binding was being resolved, so it is read again,
    // and the bytes of this second read are the ones used.
    auto second = frame.files.read(request.file_name, operation.now());
    if (!second) {
        return std::unexpected(std::move(second.error()));
    }
    // Ties the second read to the digest named in the request; otherwise the journal could receive
    // a file other than the one the binding was chosen for.
    if (second->second.candidate_digest != request.candidate_digest) {
        return pairing_invalid();
    }
    // Passes on the file's content, not the decoded preview, together with the expected digest.
    // The journal answers with the review, so the page can go straight to the comparison.
    auto review = pairing_core(frame.journal.begin_source_from_peer(
        second->first, request.candidate_digest, *binding, operation.context(), operation.now()));
    if (!review) {
        return std::unexpected(std::move(review.error()));
    }
    return replica_pairing_answer({.state = "review", .review = pairing_review_answer(*review)});
}

SessionResult<json::OrderedValue> scoped_view(const PairingFrame& frame,
                                              const PairingRequest& request) {
    const ReplicaOperation& operation = frame.operation;
    const ReplicaPeerConsentJournal& journal = frame.journal;
    // Resolved once before the switch, so each scoped action works on the journal under the same
    // binding and none runs if the scope has no binding.
    auto binding = pairing_binding(operation, request.scope.role, request.scope.runtime_family_id,
                                   request.scope.runtime_network_lane_id);
    if (!binding) {
        return std::unexpected(std::move(binding.error()));
    }
    const ActorAppContext& context = operation.context();
    // Shared by import, review and confirm, which differ only in the state word.
    auto review_view = [](std::string_view state, const PeerConsentReview& review) {
        return replica_pairing_answer(
            {.state = std::string(state), .review = pairing_review_answer(review)});
    };
    switch (request.action) {
    case PairingAction::List: {
        auto summaries = pairing_core(journal.list(*binding, context, operation.now()));
        if (!summaries) {
            return std::unexpected(std::move(summaries.error()));
        }
        std::vector<json::OrderedValue> candidates;
        for (const auto& summary : *summaries) {
            candidates.push_back(pairing_candidate_answer(summary));
        }
        return replica_pairing_answer({.state = "candidates", .candidates = std::move(candidates)});
    }
    case PairingAction::Export: {
        // Goes from journal to file to path: the journal supplies the content, the file store
        // writes it and chooses the name, and the name is then resolved to the path shown. A
        // failure at the last step leaves the written file in place.
        auto bytes = pairing_core(
            journal.export_candidate(request.handle, *binding, context, operation.now()));
        if (!bytes) {
            return std::unexpected(std::move(bytes.error()));
        }
        auto name = frame.files.export_candidate(*bytes, operation.now());
        if (!name) {
            return std::unexpected(std::move(name.error()));
        }
        auto path = frame.files.file_path(*name);
        if (!path) {
            return std::unexpected(std::move(path.error()));
        }
        return replica_pairing_answer({.state = "exported", .path = std::move(*path)});
    }
    case PairingAction::Import: {
        auto read = frame.files.read(request.file_name, operation.now());
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        // Checked before the journal is called, so a file that is not the chosen one never reaches
        // the candidate behind the handle.
        if (read->second.candidate_digest != request.candidate_digest) {
            return pairing_invalid();
        }
        auto review = pairing_core(journal.import_candidate(request.handle, read->first, *binding,
                                                            context, operation.now()));
        if (!review) {
            return std::unexpected(std::move(review.error()));
        }
        return review_view("review", *review);
    }
    case PairingAction::Review: {
        auto review =
            pairing_core(journal.review(request.handle, *binding, context, operation.now()));
        if (!review) {
            return std::unexpected(std::move(review.error()));
        }
        return review_view("review", *review);
    }
    case PairingAction::Confirm: {
        // Both fingerprints are handed on, the one displayed and the one compared, although the
        // validation has already required them to be equal. Only success matters here, so the
        // error is turned into text directly.
        if (auto confirmed = journal.confirm_comparison(
                request.handle, request.displayed_fingerprint, request.independently_compared,
                *binding, context, operation.now());
            !confirmed) {
            return std::unexpected(confirmed.error().to_string());
        }
        // Read after the confirmation so that the answer shows the journal's new state. If this
        // read fails, the command fails although the comparison has been recorded.
        auto review =
            pairing_core(journal.review(request.handle, *binding, context, operation.now()));
        if (!review) {
            return std::unexpected(std::move(review.error()));
        }
        return review_view("comparison_recorded", *review);
    }
    case PairingAction::Cancel: {
        if (auto cancelled = journal.cancel(request.handle, *binding, context, operation.now());
            !cancelled) {
            return std::unexpected(cancelled.error().to_string());
        }
        return replica_pairing_answer({.state = "cancelled"});
    }
    case PairingAction::RetireExpired: {
        // Retires under this binding only; expired candidates of another role, family or lane need
        // a request with their own scope.
        auto count = pairing_core(journal.retire_expired_for(*binding, context, operation.now()));
        if (!count) {
            return std::unexpected(std::move(count.error()));
        }
        return replica_pairing_answer({.state = "retired", .count = *count});
    }
    // The file, begin and join actions are routed elsewhere and do not arrive here; the branch
    // turns a wrong route into a refusal.
    default:
        return pairing_invalid();
    }
}

SessionResult<json::OrderedValue> pairing_action_view(const PairingFrame& frame,
                                                      const PairingRequest& request) {
    switch (request.action) {
    case PairingAction::PrepareFiles:
        return pairing_files_view(frame.files, true);
    case PairingAction::ListFiles:
        return pairing_files_view(frame.files, false);
    case PairingAction::PreviewFile: {
        auto read = frame.files.read(request.file_name, frame.operation.now());
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        return replica_pairing_answer(
            {.state = "preview", .preview = pairing_preview_answer(read->second)});
    }
    case PairingAction::BeginTarget:
        return begin_target_view(frame, request);
    case PairingAction::JoinTarget:
        return join_target_view(frame, request);
    // Takes each action not named above, which are those from `List` on. A new action without a
    // scope therefore needs its own case, or it would be run with an empty scope.
    default:
        return scoped_view(frame, request);
    }
}

} // namespace

// Accepts two shapes: an object with an "action" member, or an array whose first element is the
// action word. Both are strict, so unknown, missing or surplus values fail and nothing is filled
// in by default. Only shape and types are judged here; the values are left to
// `validate_pairing_request`.
std::expected<PairingRequest, json::JsonError> read_pairing_request(const json::Value& value) {
    const json::Value* word = nullptr;
    if (value.is_object()) {
        word = json::member(value, "action");
    } else if (value.is_array() && !value.empty()) {
        // `word` points into the caller's value and copies nothing, so it is valid only as long as
        // that value is.
        word = &value[0];
    } else {
        return std::unexpected(json::invalid_type(value, "internally tagged enum PairingRequest"));
    }
    if (word == nullptr) {
        return pairing_unreadable("missing field `action`");
    }
    if (!word->is_string()) {
        return std::unexpected(json::invalid_type(*word, "an action word"));
    }
    const auto& words = pairing_variants();
    const auto variant = std::ranges::find_if(words, [&](const PairingVariant& v) {
        return v.word == word->get_ref<const std::string&>();
    });
    if (variant == words.end()) {
        return pairing_unreadable("unknown variant `" + word->get<std::string>() + "`");
    }
    // Members the action has no key for keep their initial values; the action decides which ones
    // may be read later.
    PairingRequest request;
    request.action = variant->action;
    if (value.is_array()) {
        // One element for the word plus one for each key: "export" has two keys, so its array must
        // have exactly three elements. The check also keeps the index `i + 1` below within bounds.
        if (value.size() != variant->keys.size() + 1) {
            return pairing_unreadable("invalid length " + std::to_string(value.size()));
        }
        for (std::size_t i = 0; i < variant->keys.size(); ++i) {
            if (auto read = read_pairing_value(value[i + 1], variant->keys[i], request); !read) {
                return std::unexpected(read.error());
            }
        }
        return request;
    }
    // Unknown names are looked for before the values are read, so an object with both a surplus
    // and a missing field is reported for the surplus one.
    for (const auto& [name, member] : value.items()) {
        if (name == "action") {
            continue;
        }
        if (std::ranges::none_of(variant->keys,
                                 [&](const PairingKey& key) { return key.name == name; })) {
            return pairing_unreadable("unknown field `" + name + "`");
        }
    }
    // Each key in the table is required. Values are read in table order, not in the order of the
    // object, so the first error reported does not depend on how the sender arranged it.
    for (const PairingKey& key : variant->keys) {
        const json::Value* member = json::member(value, key.name);
        if (member == nullptr) {
            return pairing_unreadable("missing field `" + std::string(key.name) + "`");
        }
        if (auto read = read_pairing_value(*member, key, request); !read) {
            return std::unexpected(read.error());
        }
    }
    return request;
}

// Uses only the request and the given time, so it can run before any account or file is touched.
// Later steps depend on it for the expiry range, the role words and the confirmation phrases.
SessionResult<void> validate_pairing_request(const PairingRequest& request, rfc3339::Instant now) {
    // Rests on the declaration order of `PairingAction`: the actions from `List` on are taken to
    // carry a scope. An action added on the wrong side of `List` would skip the scope check or
    // fail it.
    const bool scoped = request.action >= PairingAction::List;
    if (scoped && !pairing_scope_valid(request.scope)) {
        return pairing_invalid();
    }
    bool valid = true;
    switch (request.action) {
    // Nothing further to check: the file actions carry no values, and the scope of `List` has been
    // checked above.
    case PairingAction::PrepareFiles:
    case PairingAction::ListFiles:
    case PairingAction::List:
        break;
    case PairingAction::PreviewFile:
        // Only a file name from which a transfer id can be taken is accepted; the id itself is not
        // needed here.
        valid = replica_transfer_id(request.file_name).has_value();
        break;
    case PairingAction::BeginTarget: {
        // Comes before the range test and has its own text, so an expiry that cannot be held as a
        // time is told apart from one that is merely too near or too far.
        if (!pairing_representable(request.replica_expires_at)) {
            return std::unexpected(std::string(pairing_expiry_invalid));
        }
        // With the clock at 1,000,000 the accepted expiries run from 1,000,301 to 8,776,000:
        // strictly later than the pairing window's end, and at most 90 days ahead.
        const std::int64_t second = pairing_seconds(now);
        // One or two of the known store names are allowed. `adjacent_find` with `greater_equal`
        // looks for a name not smaller than its successor, so finding none means strictly rising
        // order: a duplicate or "profiles" placed first is refused, and each choice of stores has
        // one spelling.
        const auto& stores = request.stores;
        valid = replica::identifier(request.runtime_family_id) &&
                replica::identifier(request.runtime_network_lane_id) &&
                request.confirmation == pairing_begin_phrase &&
                request.replica_expires_at > second + pairing_window_seconds &&
                request.replica_expires_at <= second + replica_span_seconds && !stores.empty() &&
                stores.size() <= 2 &&
                std::ranges::all_of(stores,
                                    [](const std::string& store) {
                                        return store == "continuity_application_state" ||
                                               store == "profiles";
                                    }) &&
                std::ranges::adjacent_find(stores, std::greater_equal<>()) == stores.end();
        break;
    }
    case PairingAction::JoinTarget:
        // The phrase is the user's explicit consent to join and must match exactly; the digest
        // fixes which candidate that consent is for.
        valid = replica_transfer_id(request.file_name).has_value() &&
                pairing_hex64(request.candidate_digest) &&
                request.confirmation == pairing_join_phrase;
        break;
    case PairingAction::Export:
    case PairingAction::Review:
    case PairingAction::Cancel:
        valid = pairing_hex64(request.handle);
        break;
    case PairingAction::Import:
        valid = pairing_hex64(request.handle) &&
                replica_transfer_id(request.file_name).has_value() &&
                pairing_hex64(request.candidate_digest);
        break;
    case PairingAction::Confirm:
        // Three hex values are checked for form, then the displayed fingerprint must equal the one
        // compared independently. A mismatch ends here, before the journal is opened, and records
        // nothing.
        valid = pairing_hex64(request.handle) && pairing_hex64(request.displayed_fingerprint) &&
                pairing_hex64(request.independently_compared) &&
                request.displayed_fingerprint == request.independently_compared;
        break;
    case PairingAction::RetireExpired:
        valid = request.confirmation == pairing_retire_phrase;
        break;
    }
    if (!valid) {
        return pairing_invalid();
    }
    return {};
}

// The common frame of all pairing actions. The order matters: request, account, root, journals,
// files, local check, action, local check. Nothing is opened for an invalid request, and no action
// runs for an account other than the expected one.
SessionResult<json::OrderedValue>
execute_replica_pairing(const ReplicaOperationSources& sources, const PairingRequest& request,
                        std::string_view expected_device_account_id) {
    if (auto valid = validate_pairing_request(request, sources.clock()); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // The expected account id must have 1 to 256 bytes; an empty one is refused here instead of
    // being compared with the selected account.
    if (expected_device_account_id.empty() || expected_device_account_id.size() > 256) {
        return pairing_invalid();
    }
    auto operation = ReplicaOperation::capture(sources);
    if (!operation) {
        return std::unexpected(std::move(operation.error()));
    }
    // The capture ended on a local check.
    if (!operation->selected_account_is(expected_device_account_id)) {
        return std::unexpected(std::string(replica_selected_account_changed));
    }
    auto root = installed_replica_root();
    if (!root) {
        return std::unexpected(std::move(root.error()));
    }
    auto journals = open_replica_journals(*root, operation->now());
    if (!journals) {
        return std::unexpected(std::move(journals.error()));
    }
    // The files are opened for candidates only and under the operation's own carrier scope, below
    // the same root as the journals.
    auto files =
        ReplicaFiles::under_root(ReplicaCarrierKind::Candidate, *root, operation->carrier_scope());
    if (!files) {
        return std::unexpected(std::move(files.error()));
    }
    // Opening the journals and files takes time, so the local state is checked again before the
    // action may write anything.
    if (auto checked = operation->check_local(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto view = pairing_action_view({*operation, journals->peer_consent, *files}, request);
    if (!view) {
        return view;
    }
    // A change during the action withholds the view, but what the action has already written stays
    // written. A failure therefore does not prove that nothing was done.
    if (auto checked = operation->check_local(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return view;
}

void bind_replica_pairing_commands(CommandBindings& bindings, ReplicaOperationSources sources) {
    // Registers the reader under the record's name, so that the handler below can ask its
    // arguments for a decoded `PairingRequest`.
    bindings.bind_record("PairingRequest", record_reader(read_pairing_request));
    auto shared = std::make_shared<const ReplicaOperationSources>(std::move(sources));
    bindings.bind("initialize_native_replica_journals",
                  [shared](CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
                      auto done =
                          initialize_replica_storage(*shared, arguments.text("confirmation"));
                      if (!done) {
                          return std::unexpected(std::move(done.error()));
                      }
                      // Success has no content to report, so a default JSON value is the whole
                      // answer.
                      return json::Value();
                  });
    bindings.bind("native_replica_pairing",
                  [shared](CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
                      const auto& request = arguments.record<PairingRequest>("request");
                      // Refused before anything is written: the pairing would
                      // fail only at the join, after both sides did their part.
                      if (const char* beside = std::getenv(run_beside_variable.data());
                          beside != nullptr && std::string_view(beside) == "1") {
                          // Returned directly, so this text reaches the page and is not replaced
                          // by the general failure below.
                          return std::unexpected(std::string(pairing_hub_shared));
                      }
                      auto view = execute_replica_pairing(
                          *shared, request, arguments.text("expectedDeviceAccountId"));
                      // Failures from the frame and its actions are replaced by one general text
                      // unless they are a clock refusal. The more exact texts produced above are
                      // thus seen by direct callers of `execute_replica_pairing`, not by the page.
                      if (!view) {
                          // A clock that is wrong is said as such: no press
                          // here can put it right.
                          return std::unexpected(replica_clock_refusal_said(view.error())
                                                     ? std::move(view.error())
                                                     : std::string(pairing_failed));
                      }
                      return std::move(*view);
                  });
}

} // namespace corvanthel::app
