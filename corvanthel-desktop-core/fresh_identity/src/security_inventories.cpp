/*
 * Reads two kinds of JSON inventory, security dependencies and device access closures, and accepts
 * one only when its records are consistent in themselves. A body is parsed, searched for secret
 * material and decoded through a schema; the inventory's own check then descends into its items,
 * and for closures into the owner entries of each item. One bad entry refuses the whole body, so a
 * caller gets a complete inventory or an error. The same schemas drive encoding, which keeps
 * member names equal in both directions.
 */
#include "corvanthel/fresh_identity/security_inventories.hpp"

#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <algorithm>
#include <set>

namespace corvanthel {

namespace {

using Closure = SecuritySeparationOwnerClosure;
// Built on the first call and kept for the life of the program, so the returned reference stays
// valid; the language makes this initialisation thread-safe. The other four schemas work the same
// way. A member added to the struct also needs a field line, or this schema neither reads nor
// writes it.
const json::Record<Closure>& owner_closure_schema() {
    static const auto schema =
        json::Record<Closure>("SecuritySeparationOwnerClosure")
            .field("ownerFamily", &Closure::owner_family)
            .field("ownerLane", &Closure::owner_lane)
            .field("status", &Closure::status)
            .field("categories", &Closure::categories)
            .field("residualExposureCategories", &Closure::residual_exposure_categories)
            .field("acknowledgedAt", &Closure::acknowledged_at);
    return schema;
}

using Owner = SecurityDependencyOwnerSummary;
const json::Record<Owner>& owner_summary_schema() {
    static const auto schema =
        json::Record<Owner>("SecurityDependencyOwnerSummary")
            .field("ownerFamily", &Owner::owner_family)
            .field("ownerLane", &Owner::owner_lane)
            .field("evidenceStatus", &Owner::evidence_status)
            .field("categories", &Owner::categories)
            .field("activeCredentialCardinality", &Owner::active_credential_cardinality)
            .field("activeSessionCardinality", &Owner::active_session_cardinality)
            .field("observedAt", &Owner::observed_at)
            .field("expiresAt", &Owner::expires_at);
    return schema;
}

using Dependencies = SecurityDependencyInventory;
// The allOwnersFreshComplete flag is taken as the sender wrote it; is_valid later compares it with
// the items.
const json::Record<Dependencies>& dependency_inventory_schema() {
    static const auto schema =
        json::Record<Dependencies>("SecurityDependencyInventory")
            .field("contractFamily", &Dependencies::contract_family)
            .field("contractVersion", &Dependencies::contract_version)
            .field("evidenceClass", &Dependencies::evidence_class)
            .field("items", &Dependencies::items)
            .field("allOwnersFreshComplete", &Dependencies::all_owners_fresh_complete);
    return schema;
}

using Operation = DeviceAccessClosureSummary;
const json::Record<Operation>& closure_summary_schema() {
    static const auto schema = json::Record<Operation>("DeviceAccessClosureSummary")
                                   .field("operationId", &Operation::operation_id)
                                   .field("boundaryStatus", &Operation::boundary_status)
                                   .field("accessClosureStatus", &Operation::access_closure_status)
                                   .field("vidudovuStatus", &Operation::vidudovu_status)
                                   .field("ownerClosure", &Operation::owner_closure)
                                   .field("requiredFollowUp", &Operation::required_follow_up)
                                   .field("updatedAt", &Operation::updated_at);
    return schema;
}

using Closures = DeviceAccessClosureInventory;
// The truncated mark is decoded and handed on to the caller; is_acceptable does not look at it.
const json::Record<Closures>& closure_inventory_schema() {
    static const auto schema = json::Record<Closures>("DeviceAccessClosureInventory")
                                   .field("contractFamily", &Closures::contract_family)
                                   .field("contractVersion", &Closures::contract_version)
                                   .field("items", &Closures::items)
                                   .field("truncated", &Closures::truncated);
    return schema;
}

// True when each word is in the vocabulary and none occurs twice. An empty list passes, so a
// caller that needs at least one word must test for that itself.
template <std::size_t N>
bool inventory_words_from(const std::vector<std::string>& words,
                          const std::array<std::string_view, N>& vocabulary) {
    // The set holds views into the strings of words, which outlive it, so no text is copied.
    std::set<std::string_view> seen;
    for (const auto& w : words) {
        // Insertion reports false for a word already seen: in "credentials", "credentials" the
        // second insert fails and the list is refused.
        if (std::ranges::find(vocabulary, w) == vocabulary.end() || !seen.insert(w).second) {
            return false;
        }
    }
    return true;
}

bool inventory_has(const std::vector<std::string>& words, std::string_view word) {
    return std::ranges::find(words, word) != words.end();
}

// Words are matched byte for byte against these tables, so a new category is refused until it is
// added here.
constexpr std::array<std::string_view, 10> closure_category_words{
    "credentials",
    "broker_grants",
    "subscriptions",
    "lantrove_hosts",
    "enrollment_paths",
    "recovery_policies",
    "backup_decryptors",
    "browser_native_sessions",
    "selected_data_ownership",
    "exported_replicated_keys",
};
constexpr std::array<std::string_view, 8> dependency_category_words{
    "active_sessions",      "onchain_activity",         "active_credentials",
    "personal_namespaces",  "runtime_applications",     "storage_capabilities",
    "payments_or_requests", "messages_or_social_graph",
};
constexpr std::array<std::string_view, 3> follow_up_words{
    "offline_copy_review", "portable_key_rotation", "backup_replica_repair"};

// "unknown" is not accepted here; only an owner whose evidence is missing may carry it.
bool known_cardinality(std::string_view c) {
    return c == "none" || c == "one" || c == "multiple";
}

// Shared front half of both readers: text to value to record, without the record's own validity
// check, which the caller must run. Parse and schema errors are turned into a contract error that
// keeps their message.
template <class T>
std::expected<T, DesktopCoreError> read_inventory_body(std::string_view body,
                                                       const json::Record<T>& schema) {
    auto value = json::parse(body);
    if (!value) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(value.error().message));
    }
    // Runs on the whole parsed value before any of it is decoded into a record, and its error is
    // passed on unchanged.
    if (auto clean = reject_secret_material(*value); !clean) {
        return std::unexpected(clean.error());
    }
    auto record = schema.read(*value);
    if (!record) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(record.error().message));
    }
    return std::move(*record);
}

} // namespace

// An owner must name one to five distinct closure categories. The acknowledgement time has to
// match the status: absent while pending, a valid timestamp once completed or waiting for
// intervention.
bool SecuritySeparationOwnerClosure::is_valid() const {
    if (categories.empty() || categories.size() > 5 ||
        !inventory_words_from(categories, closure_category_words) ||
        !inventory_words_from(residual_exposure_categories, closure_category_words)) {
        return false;
    }
    // Residual exposure may only concern categories the owner covers: with categories
    // "credentials" and "subscriptions", a residual "broker_grants" is refused although it is a
    // known word.
    for (const auto& r : residual_exposure_categories) {
        if (!inventory_has(categories, r)) {
            return false;
        }
    }
    if (!is_identifier(owner_family) || !is_identifier(owner_lane)) {
        return false;
    }
    // A pending owner has not acknowledged yet, so a timestamp here would contradict the status.
    if (status == "pending") {
        return acknowledged_at.empty();
    }
    return (status == "completed" || status == "needs_intervention") &&
           rfc3339::valid(acknowledged_at);
}

// Missing evidence and present evidence obey opposite rules: the first may state nothing, the
// second must state a time span and both cardinalities. The identifier, status and category tests
// after that apply to both.
bool SecurityDependencyOwnerSummary::is_valid() const {
    if (evidence_status == "missing") {
        if (!observed_at.empty() || !expires_at.empty() ||
            active_credential_cardinality != "unknown" || active_session_cardinality != "unknown" ||
            !categories.empty()) {
            return false;
        }
    } else {
        // An unrecognised status also takes this branch and is refused further down. The span must
        // be strictly positive, so equal times fail. The clock is not consulted: whether
        // "fresh_complete" still holds at the moment of reading is not decided here.
        const auto observed = rfc3339::parse(observed_at);
        const auto expires = rfc3339::parse(expires_at);
        // Each cardinality must agree with its category in both directions. With "multiple"
        // credentials but no "active_credentials" category, the comparison is false != true, so
        // the summary is refused; "none" together with that category is refused as well.
        if (!observed || !expires || !(observed->instant < expires->instant) ||
            !known_cardinality(active_credential_cardinality) ||
            !known_cardinality(active_session_cardinality) ||
            inventory_has(categories, "active_credentials") !=
                (active_credential_cardinality != "none") ||
            inventory_has(categories, "active_sessions") !=
                (active_session_cardinality != "none")) {
            return false;
        }
    }
    if (!is_identifier(owner_family) || !is_identifier(owner_lane)) {
        return false;
    }
    if (evidence_status != "fresh_complete" && evidence_status != "fresh_incomplete" &&
        evidence_status != "expired" && evidence_status != "missing") {
        return false;
    }
    // Eight is the size of the vocabulary, so the ban on repeats already implies this limit; the
    // size test merely stops long lists early.
    return categories.size() <= 8 && inventory_words_from(categories, dependency_category_words);
}

// At least one item is required, which also keeps the freshness test below from being true for an
// empty list.
bool SecurityDependencyInventory::is_valid() const {
    if (contract_family != "actor-security-dependency-inventory" || contract_version != "1" ||
        evidence_class != "owner_signed_latest_snapshot" || items.empty() || items.size() > 64) {
        return false;
    }
    if (!std::ranges::all_of(items, [](const auto& i) { return i.is_valid(); })) {
        return false;
    }
    // The sender's flag is recomputed and must match exactly. For one "fresh_complete" and one
    // "expired" item the result is false, so a flag of true is refused; a flag of false over
    // entirely fresh items is refused too.
    const bool all_fresh = std::ranges::all_of(
        items, [](const auto& i) { return i.evidence_status == "fresh_complete"; });
    return all_fresh == all_owners_fresh_complete;
}

// The three overall statuses must form a permitted combination that the owners' own statuses
// support.
bool DeviceAccessClosureSummary::is_valid() const {
    if (!is_identifier(operation_id)) {
        return false;
    }
    const bool some_pending =
        std::ranges::any_of(owner_closure, [](const auto& o) { return o.status == "pending"; });
    const bool some_intervention = std::ranges::any_of(
        owner_closure, [](const auto& o) { return o.status == "needs_intervention"; });
    // True for an empty list as well, but the emptiness test further down refuses that case.
    const bool all_completed =
        std::ranges::all_of(owner_closure, [](const auto& o) { return o.status == "completed"; });
    const bool revocation_sent = vidudovu_status == "pending" || vidudovu_status == "delivered";
    // Four combinations are allowed: nothing started, revocations pending, remote access closed,
    // and intervention needed. With one owner completed and one pending, a committed boundary and
    // a "delivered" revocation, "revocations_pending" fits, while
    // "remote_access_closed_follow_up_pending" fails because not all owners are completed.
    // Intervention needs a cause: an expired or invalid revocation, or an owner that asks for it.
    const bool statuses_agree =
        (boundary_status == "boundary_prepared" && vidudovu_status == "not_started" &&
         access_closure_status == "not_started") ||
        (boundary_status == "boundary_committed" && revocation_sent &&
         access_closure_status == "revocations_pending" && some_pending) ||
        (boundary_status == "boundary_committed" && revocation_sent &&
         access_closure_status == "remote_access_closed_follow_up_pending" && all_completed) ||
        (access_closure_status == "needs_intervention" &&
         (vidudovu_status == "expired" || vidudovu_status == "invalid" || some_intervention));
    if (!statuses_agree) {
        return false;
    }
    // One to 64 valid owner entries are needed, and at least one must belong to the "vidudovu"
    // family.
    if (owner_closure.empty() || owner_closure.size() > 64 ||
        !std::ranges::all_of(owner_closure, [](const auto& o) { return o.is_valid(); }) ||
        std::ranges::none_of(owner_closure,
                             [](const auto& o) { return o.owner_family == "vidudovu"; })) {
        return false;
    }
    if (required_follow_up.size() > 3 ||
        !inventory_words_from(required_follow_up, follow_up_words)) {
        return false;
    }
    return rfc3339::valid(updated_at);
}

// Unlike the dependency inventory, an empty list is acceptable here; at most 32 items are.
bool DeviceAccessClosureInventory::is_acceptable() const {
    return contract_family == "actor-device-access-closure-inventory" && contract_version == "1" &&
           items.size() <= 32 &&
           std::ranges::all_of(items, [](const auto& i) { return i.is_valid(); });
}

// A body that decodes but breaks the rules gives InvalidRuntimeContract, apart from the contract
// errors of parsing and decoding. An earlier error skips the check and is returned as it came.
std::expected<DeviceAccessClosureInventory, DesktopCoreError>
read_device_access_closure_inventory(std::string_view body) {
    auto inventory = read_inventory_body(body, closure_inventory_schema());
    if (inventory && !inventory->is_acceptable()) {
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidRuntimeContract));
    }
    return inventory;
}

// Same path as the closure reader, with the stricter is_valid, which demands at least one item.
std::expected<SecurityDependencyInventory, DesktopCoreError>
read_security_dependency_inventory(std::string_view body) {
    auto inventory = read_inventory_body(body, dependency_inventory_schema());
    if (inventory && !inventory->is_valid()) {
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidRuntimeContract));
    }
    return inventory;
}

// The decode overloads fill the record through its schema and call no validity check themselves,
// so a record obtained this way still needs is_valid or is_acceptable.
json::DecodeResult decode_json(const json::Value& value, SecuritySeparationOwnerClosure& out) {
    return owner_closure_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, SecurityDependencyOwnerSummary& out) {
    return owner_summary_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, SecurityDependencyInventory& out) {
    return dependency_inventory_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, DeviceAccessClosureSummary& out) {
    return closure_summary_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, DeviceAccessClosureInventory& out) {
    return closure_inventory_schema().read_into(value, out);
}
// Encoding does not validate either: a record that breaks the rules is written as it stands.
json::OrderedValue encode_json(const SecuritySeparationOwnerClosure& record) {
    return owner_closure_schema().write(record);
}
json::OrderedValue encode_json(const SecurityDependencyOwnerSummary& record) {
    return owner_summary_schema().write(record);
}
json::OrderedValue encode_json(const SecurityDependencyInventory& record) {
    return dependency_inventory_schema().write(record);
}
json::OrderedValue encode_json(const DeviceAccessClosureSummary& record) {
    return closure_summary_schema().write(record);
}
json::OrderedValue encode_json(const DeviceAccessClosureInventory& record) {
    return closure_inventory_schema().write(record);
}

} // namespace corvanthel
