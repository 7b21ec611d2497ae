/*
 * Turns the JSON of approval, exchange and reconstruction requests into typed structs, then judges
 * their values in a separate pass. The two action-tagged requests share one template reader driven
 * by a table of variants, while the reconstruction selection and the nested records go through
 * field tables. Reading settles only shape: a request that was read can still hold an unusable
 * role, digest or phrase. The acceptance functions therefore have to run on the result before a
 * body relies on it. The tables are function-local statics, built on first use and then shared.
 */
#include "commands/replica_approval/replica_approval_requests.hpp"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "commands/shared/replica_carrier_files.hpp"
#include "commands/shared/replica_operation.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"

namespace corvanthel::app {

namespace {

// Counted in bytes by size(), not in characters: 128 two-byte UTF-8 characters already reach the
// limit.
constexpr std::size_t approval_account_id_limit = 256;

const json::Record<ApprovalScope>& approval_scope_record() {
    // The lambda runs once, on the first call, and C++ makes that initialization thread-safe;
    // later calls return a reference to the same table.
    static const auto table = [] {
        json::Record<ApprovalScope> r("ApprovalScope");
        r.field("role", &ApprovalScope::role)
            .field("runtimeFamilyId", &ApprovalScope::runtime_family_id)
            .field("runtimeNetworkLaneId", &ApprovalScope::runtime_network_lane_id);
        return r;
    }();
    return table;
}

const json::Record<PeerSelection>& peer_selection_record() {
    static const auto table = [] {
        json::Record<PeerSelection> r("PeerSelection");
        r.field("peerConsentId", &PeerSelection::peer_consent_id);
        return r;
    }();
    return table;
}

const json::Record<ApprovalSelection>& approval_selection_record() {
    static const auto table = [] {
        json::Record<ApprovalSelection> r("ApprovalSelection");
        r.field("ceremonyId", &ApprovalSelection::ceremony_id)
            .field("reviewDigest", &ApprovalSelection::review_digest);
        return r;
    }();
    return table;
}

// The sequence is the one numeric member of this record; its range, like the form of the digests,
// is left to validate_reconstruction_selection.
const json::Record<ReplicaReconstructionSelection>& reconstruction_selection_record() {
    using S = ReplicaReconstructionSelection;
    static const auto table = [] {
        json::Record<S> r("ReplicaReconstructionSelection");
        r.field("expectedDeviceAccount", &S::expected_device_account)
            .field("runtimeFamilyId", &S::runtime_family_id)
            .field("runtimeNetworkLaneId", &S::runtime_network_lane_id)
            .field("operation", &S::operation)
            .field("descriptorDigest", &S::descriptor_digest)
            .field("manifestDigest", &S::manifest_digest)
            .field("throughSequence", &S::through_sequence);
        return r;
    }();
    return table;
}

// One key of a tagged request: a nested record or a text member.
enum class TaggedValue : std::uint8_t { Scope, Peer, Ceremony, Text };

// Describes where one key's value goes. `text` must be set when the kind is Text, because
// read_tagged_value dereferences it unchecked; for the nested kinds it stays null and the
// destination comes from the caller. A null `given` is what makes a key required.
template <class Request> struct TaggedKey {
    std::string_view name;
    TaggedValue kind;
    std::string Request::* text = nullptr;
    // Set for a key the variant may leave out: it records whether it was given.
    bool Request::* given = nullptr;
};

// The order of `keys` is part of the request format, since the array form matches values to keys
// by position. Reordering them changes what an existing array means, and a key with `given` set
// has to follow the required ones.
template <class Request, class Action> struct TaggedVariant {
    Action action;
    std::string_view word;
    std::vector<TaggedKey<Request>> keys;
};

// Nested kinds are decoded into the three references, whichever members of the request those are,
// and Text goes through the key's member pointer into `out`. The result is the decoder's own, so
// its error reaches the caller unchanged.
template <class Request>
json::DecodeResult read_tagged_value(const json::Value& value, const TaggedKey<Request>& key,
                                     ApprovalScope& scope, PeerSelection& peer,
                                     ApprovalSelection& ceremony, Request& out) {
    switch (key.kind) {
    case TaggedValue::Scope:
        return approval_scope_record().read_into(value, scope);
    case TaggedValue::Peer:
        return peer_selection_record().read_into(value, peer);
    case TaggedValue::Ceremony:
        return approval_selection_record().read_into(value, ceremony);
    case TaggedValue::Text:
        return json::decode_json(value, out.*key.text);
    }
    return {};
}

std::unexpected<json::JsonError> tagged_unreadable(std::string message) {
    return std::unexpected(json::JsonError{std::move(message)});
}

// Reads the action word, then exactly that variant's keys, into `request`
// through `nested`, which names where the three nested records go.
template <class Request, class Action, class Nested>
std::expected<Request, json::JsonError>
read_tagged_request(const json::Value& value, std::string_view type_name,
                    const std::vector<TaggedVariant<Request, Action>>& variants, Nested nested) {
    const json::Value* word = nullptr;
    // An object carries the action under its name, an array as its first element. An empty array
    // has no action word to look at and is refused as a wrong type, together with scalars and
    // null.
    if (value.is_object()) {
        word = json::member(value, "action");
    } else if (value.is_array() && !value.empty()) {
        word = &value[0];
    } else {
        return std::unexpected(
            json::invalid_type(value, "internally tagged enum " + std::string(type_name)));
    }
    if (word == nullptr) {
        return tagged_unreadable("missing field `action`");
    }
    if (!word->is_string()) {
        return std::unexpected(json::invalid_type(*word, "an action word"));
    }
    const auto variant = std::ranges::find_if(variants, [&](const auto& v) {
        return v.word == word->template get_ref<const std::string&>();
    });
    if (variant == variants.end()) {
        return tagged_unreadable("unknown variant `" + word->template get<std::string>() + "`");
    }
    Request request;
    request.action = variant->action;
    // The destinations are looked up from the local `request` at each call, so the pointers refer
    // to the object being filled and are not kept past the read.
    auto read_one = [&](const json::Value& member, const TaggedKey<Request>& key) {
        auto [scope, peer, ceremony] = nested(request);
        return read_tagged_value(member, key, *scope, *peer, *ceremony, request);
    };
    // For "prepare_files" the keys are scope and an optional peer, so one is required and an array
    // of two or three elements passes, the action word included. "issue" has two required keys and
    // accepts exactly three elements.
    const auto required = static_cast<std::size_t>(
        std::ranges::count_if(variant->keys, [](const auto& key) { return key.given == nullptr; }));
    if (value.is_array()) {
        // Keys that may be left out come last, so a shorter array leaves them out.
        if (value.size() < required + 1 || value.size() > variant->keys.size() + 1) {
            return tagged_unreadable("invalid length " + std::to_string(value.size()));
        }
        // Element 0 is the action word, so value i + 1 belongs to key i. In ["issue", scope, peer]
        // the loop runs for i = 0 and 1, reading scope and then peer.
        for (std::size_t i = 0; i + 1 < value.size(); ++i) {
            if (auto read = read_one(value[i + 1], variant->keys[i]); !read) {
                return std::unexpected(read.error());
            }
            if (variant->keys[i].given != nullptr) {
                request.*variant->keys[i].given = true;
            }
        }
        return request;
    }
    // Extra keys are refused before a value is decoded, so an object with both an unknown and a
    // missing key reports the unknown one. The check is per action: "peer" is fine for "issue" but
    // unknown for "list".
    for (const auto& [name, member] : value.items()) {
        if (name != "action" && std::ranges::none_of(variant->keys, [&](const auto& key) {
                return key.name == name;
            })) {
            return tagged_unreadable("unknown field `" + name + "`");
        }
    }
    for (const auto& key : variant->keys) {
        const json::Value* member = json::member(value, key.name);
        // An absent optional key leaves its flag false and its member at the default, which is how
        // the acceptance check later tells "not given" from "given but malformed".
        if (member == nullptr) {
            if (key.given != nullptr) {
                continue;
            }
            return tagged_unreadable("missing field `" + std::string(key.name) + "`");
        }
        if (auto read = read_one(*member, key); !read) {
            return std::unexpected(read.error());
        }
        if (key.given != nullptr) {
            request.*key.given = true;
        }
    }
    return request;
}

// An approval as an array has six elements: the word, scope, peer, ceremony, displayed digest and
// confirmation. Cancelling names no peer, so a cancel request that carries one is refused as
// having an unknown field.
const std::vector<TaggedVariant<ApprovalRequest, ApprovalAction>>& approval_variants() {
    using R = ApprovalRequest;
    using A = ApprovalAction;
    constexpr TaggedKey<R> scope{"scope", TaggedValue::Scope};
    constexpr TaggedKey<R> peer{"peer", TaggedValue::Peer};
    constexpr TaggedKey<R> ceremony{"ceremony", TaggedValue::Ceremony};
    constexpr TaggedKey<R> confirmation{"confirmation", TaggedValue::Text, &R::confirmation};
    static const std::vector<TaggedVariant<R, A>> variants{
        {A::Issue, "issue", {scope, peer}},
        {A::Resume, "resume", {scope, peer, ceremony}},
        {A::List, "list", {scope}},
        {A::Approve,
         "approve",
         {scope,
          peer,
          ceremony,
          {"displayedReviewDigest", TaggedValue::Text, &R::displayed_review_digest},
          confirmation}},
        {A::Cancel, "cancel", {scope, ceremony, confirmation}},
    };
    return variants;
}

// Two descriptors share the JSON name "peer": `peer` is required, while `listed_for` may be left
// out and records its presence in `peer_given`. A variant uses one or the other. The wire name
// "localCeremony" fills the shared Ceremony kind.
const std::vector<TaggedVariant<ExchangeRequest, ExchangeAction>>& exchange_variants() {
    using R = ExchangeRequest;
    using A = ExchangeAction;
    constexpr TaggedKey<R> scope{"scope", TaggedValue::Scope};
    constexpr TaggedKey<R> peer{"peer", TaggedValue::Peer};
    constexpr TaggedKey<R> local{"localCeremony", TaggedValue::Ceremony};
    constexpr TaggedKey<R> file_name{"fileName", TaggedValue::Text, &R::file_name};
    constexpr TaggedKey<R> confirmation{"confirmation", TaggedValue::Text, &R::confirmation};
    // A listing may name the pairing its files are looked at for.
    constexpr TaggedKey<R> listed_for{"peer", TaggedValue::Peer, nullptr, &R::peer_given};
    static const std::vector<TaggedVariant<R, A>> variants{
        {A::ListRetained, "list_retained", {scope, local}},
        {A::RetryRetained,
         "retry_retained",
         {scope, peer, local, {"operation", TaggedValue::Text, &R::operation}, confirmation}},
        {A::PrepareFiles, "prepare_files", {scope, listed_for}},
        {A::ListFiles, "list_files", {scope, listed_for}},
        {A::ExportApproval, "export_approval", {scope, peer, local}},
        {A::PreviewPeerApproval, "preview_peer_approval", {scope, peer, local, file_name}},
        {A::Prepare,
         "prepare",
         {scope,
          peer,
          local,
          file_name,
          {"previewDigest", TaggedValue::Text, &R::preview_digest},
          confirmation}},
    };
    return variants;
}

// Accepting one spelling of a digest matters because digests are compared as plain strings; the
// same value in upper case would not compare equal.
bool approval_hex64(std::string_view text) {
    return exact_lower_hex_identifier(text, "", 64);
}

bool approval_account_id_valid(std::string_view id) {
    return !id.empty() && id.size() <= approval_account_id_limit;
}

} // namespace

bool ApprovalScope::validate() const {
    return (role == "source" || role == "target") && replica::identifier(runtime_family_id) &&
           replica::identifier(runtime_network_lane_id);
}

// This and handle() are plain copies in opposite directions and check nothing, so a selection that
// came from a request needs validate() before its handle is used.
ApprovalSelection ApprovalSelection::from(const CeremonyHandle& handle) {
    return {.ceremony_id = handle.id, .review_digest = handle.review_digest};
}

CeremonyHandle ApprovalSelection::handle() const {
    return {.id = ceremony_id, .review_digest = review_digest};
}

bool ApprovalSelection::validate() const {
    return approval_hex64(ceremony_id) && approval_hex64(review_digest);
}

std::expected<ApprovalRequest, json::JsonError> read_approval_request(const json::Value& value) {
    // The tuple order is fixed by read_one, which unpacks it as scope, peer, ceremony.
    return read_tagged_request(
        value, "ApprovalRequest", approval_variants(),
        [](ApprovalRequest& r) { return std::tuple{&r.scope, &r.peer, &r.ceremony}; });
}

std::expected<ExchangeRequest, json::JsonError> read_exchange_request(const json::Value& value) {
    return read_tagged_request(
        value, "ExchangeRequest", exchange_variants(),
        [](ExchangeRequest& r) { return std::tuple{&r.scope, &r.peer, &r.local_ceremony}; });
}

std::expected<ReplicaReconstructionSelection, json::JsonError>
read_reconstruction_selection(const json::Value& value) {
    return reconstruction_selection_record().read(value);
}

bool approval_request_acceptable(const ApprovalRequest& request,
                                 std::string_view expected_device_account_id) {
    if (!approval_account_id_valid(expected_device_account_id) || !request.scope.validate()) {
        return false;
    }
    // Computed for every action but consulted only where the action has a peer. For a listing the
    // member is still empty, and the result is ignored.
    const bool peer_valid = approval_hex64(request.peer.peer_consent_id);
    switch (request.action) {
    case ApprovalAction::List:
        return true;
    case ApprovalAction::Issue:
        return peer_valid;
    case ApprovalAction::Resume:
        return peer_valid && request.ceremony.validate();
    case ApprovalAction::Approve:
        // The digest shown to the user must equal the digest of the selected ceremony, so an
        // approval given while looking at one review cannot be applied to another. The
        // confirmation phrase is matched exactly, case and spacing included.
        return peer_valid && request.ceremony.validate() &&
               request.confirmation == approval_confirm_phrase &&
               request.displayed_review_digest == request.ceremony.review_digest;
    case ApprovalAction::Cancel:
        return request.ceremony.validate() && request.confirmation == approval_cancel_phrase;
    }
    return false;
}

bool exchange_request_acceptable(const ExchangeRequest& request,
                                 std::string_view expected_device_account_id) {
    if (!approval_account_id_valid(expected_device_account_id) || !request.scope.validate()) {
        return false;
    }
    const bool peer_valid = approval_hex64(request.peer.peer_consent_id);
    // These checks also run on members the action does not carry, which are then empty; the switch
    // decides which results count.
    const bool local_valid = request.local_ceremony.validate();
    const bool file_valid = replica_transfer_id(request.file_name).has_value();
    switch (request.action) {
    case ExchangeAction::PrepareFiles:
    case ExchangeAction::ListFiles:
        // A listing without a peer passes; one that names a peer needs a well-formed consent id,
        // so a malformed id is refused rather than treated as no filter.
        return !request.peer_given || peer_valid;
    case ExchangeAction::ListRetained:
        return local_valid;
    case ExchangeAction::RetryRetained:
        // The retained operation is named by a preparation selector, the same rule that
        // validate_reconstruction_selection applies to its operation and digests.
        return peer_valid && local_valid &&
               validate_preparation_selector(request.operation).has_value() &&
               request.confirmation == exchange_retry_phrase;
    case ExchangeAction::ExportApproval:
        return peer_valid && local_valid;
    case ExchangeAction::PreviewPeerApproval:
        return peer_valid && local_valid && file_valid;
    case ExchangeAction::Prepare:
        return peer_valid && local_valid && file_valid && approval_hex64(request.preview_digest) &&
               request.confirmation == exchange_prepare_phrase;
    }
    return false;
}

SessionResult<void>
validate_reconstruction_selection(const ReplicaReconstructionSelection& selection) {
    // The checks run in a fixed order and the first failure picks the sentence: selectors, then
    // account and sequence, then runtime scope. A selection with both a bad digest and a bad
    // family id reports the selector.
    for (const std::string* digest :
         {&selection.operation, &selection.descriptor_digest, &selection.manifest_digest}) {
        if (!validate_preparation_selector(*digest)) {
            return std::unexpected(std::string(preparation_selector_invalid));
        }
    }
    // The sequence is accepted from 1 up to and including safe_integer_max. The default of 0
    // fails, and the limit is cast to unsigned so that both sides of the comparison have the same
    // signedness.
    if (!approval_account_id_valid(selection.expected_device_account) ||
        selection.through_sequence < 1 ||
        selection.through_sequence > static_cast<std::uint64_t>(replica::safe_integer_max)) {
        return std::unexpected(std::string(reconstruction_selection_invalid));
    }
    if (!replica::identifier(selection.runtime_family_id) ||
        !replica::identifier(selection.runtime_network_lane_id)) {
        return std::unexpected(std::string(reconstruction_scope_invalid));
    }
    return {};
}

void bind_replica_approval_records(CommandBindings& bindings) {
    bindings.bind_record("ApprovalRequest", record_reader(read_approval_request));
    bindings.bind_record("ExchangeRequest", record_reader(read_exchange_request));
    bindings.bind_record("ReplicaReconstructionSelection",
                         record_reader(read_reconstruction_selection));
}

} // namespace corvanthel::app
