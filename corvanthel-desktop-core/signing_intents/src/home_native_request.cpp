/*
 * Reads, checks and writes the requests by which a home runtime asks this application to open one
 * of its Lantrove screens, and holds the one request being worked on. JSON first passes a strict
 * schema, which settles only its shape; validation then checks the values against the clock and
 * the operation table. A claimed request occupies a single slot under a mutex until a matching
 * completion clears it. The operation table ties the parts together: it gives the wire name, the
 * capability a request must state and the destination shown for it.
 */
#include "corvanthel/signing_intents/home_native_request.hpp"

#include <chrono>

#include "corvanthel/foundation/url.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/signing_intents/strict_record.hpp"

namespace corvanthel {

using signing_intents::Node;
using signing_intents::ReadResult;
using signing_intents::StrictRecord;

namespace {

struct OperationRow {
    std::string_view wire;
    std::string_view capability;
    std::string_view destination;
};

// Rows are found by the enumerator's numeric value, so their order must follow the enum's. A row
// moved or inserted here alone would give operations each other's names, capabilities and
// destinations.
constexpr std::array<OperationRow, 8> operation_rows{{
    {"home_lantrove_overview", "lantrove_broker", "Lantrove"},
    {"home_account_review", "lantrove_broker", "Apps"},
    {"home_alignment_review", "lantrove_broker", "Lantrove"},
    {"home_unlink_review", "lantrove_broker", "Settings"},
    {"home_session_revoke_review", "lantrove_broker", "Settings"},
    {"home_key_management", "key_inventory", "Lantrove"},
    {"home_backup_management", "encrypted_backup_assembly", "Recovery"},
    {"home_restore_management", "continuity_coordination", "Recovery"},
}};

const OperationRow& row(HomeNativeLantroveOperation operation) {
    // A value past the last row makes at() throw instead of reading beyond the table.
    return operation_rows.at(static_cast<std::size_t>(operation));
}

std::optional<HomeNativeLantroveOperation> operation_named(std::string_view name) {
    // The reverse of row(): the index of the matching name becomes the enumerator. The match is
    // exact, including case.
    for (std::size_t i = 0; i < operation_rows.size(); ++i) {
        if (operation_rows[i].wire == name) {
            return static_cast<HomeNativeLantroveOperation>(i);
        }
    }
    return std::nullopt;
}

json::JsonError unknown_variant(const Node& node, const std::string& name) {
    std::string text = "unknown variant `" + name + "`, expected one of ";
    for (std::size_t i = 0; i < operation_rows.size(); ++i) {
        if (i) {
            text += ", ";
        }
        text += "`" + std::string(operation_rows[i].wire) + "`";
    }
    return signing_intents::fault_at(node, std::move(text));
}

// A wire name, or an object whose single member is a wire name holding null.
ReadResult read_operation(const Node& node, HomeNativeLantroveOperation& out) {
    if (node.kind == Node::Kind::Scalar && node.scalar.is_string()) {
        const auto& name = node.scalar.get_ref<const std::string&>();
        auto op = operation_named(name);
        if (!op) {
            return std::unexpected(unknown_variant(node, name));
        }
        out = *op;
        return {};
    }
    if (node.kind == Node::Kind::Object) {
        // Both "home_key_management" and {"home_key_management":null} read as the same operation.
        // Keys are counted with repeats when the node came from text, so the same name given twice
        // is refused there, while a parsed value has already reduced it to one.
        if (node.keys.size() != 1) {
            return std::unexpected(signing_intents::fault_at(
                node, "invalid value: map with " + std::to_string(node.keys.size()) +
                          " keys, expected map with a single key"));
        }
        auto op = operation_named(node.keys[0]);
        if (!op) {
            return std::unexpected(unknown_variant(node, node.keys[0]));
        }
        // The name is checked before its value, so an unknown name is reported first even when the
        // value is wrong too.
        const Node& value = node.children[0];
        if (value.kind != Node::Kind::Scalar || !value.scalar.is_null()) {
            return std::unexpected(signing_intents::invalid_type(value, "unit variant"));
        }
        out = *op;
        return {};
    }
    return std::unexpected(signing_intents::invalid_type(node, "string or map"));
}

// Always holds a text, which is why the writers below dereference it unchecked. The optional is
// there only to fit the schema's Write signature, where no value would leave the member out.
std::optional<std::string> write_operation(HomeNativeLantroveOperation operation) {
    std::string out;
    signing_intents::append_json_string(out, wire_name(operation));
    return out;
}

// The count goes only into the error text for an array that is too short; the length enforced is
// the number of members registered. Adding a member means changing the number by hand as well.
template <class T> StrictRecord<T> home_schema_of(std::string name, int fields) {
    return StrictRecord<T>("struct " + name,
                           "struct " + name + " with " + std::to_string(fields) + " elements");
}

const StrictRecord<HomeNativeLantroveApplicationIdentity>& home_identity_schema() {
    // Built on first use and kept for the life of the program. The request schema holds a
    // reference to this one, so it must not become a temporary.
    static const auto s = [] {
        using I = HomeNativeLantroveApplicationIdentity;
        auto r = home_schema_of<I>("HomeNativeLantroveApplicationIdentity", 3);
        r.text("platform", &I::platform)
            .text("applicationId", &I::application_id)
            .text("signerIdentity", &I::signer_identity);
        return r;
    }();
    return s;
}

const StrictRecord<HomeNativeLantroveRuntimeContext>& runtime_context_schema() {
    static const auto s = [] {
        using C = HomeNativeLantroveRuntimeContext;
        auto r = home_schema_of<C>("HomeNativeLantroveRuntimeContext", 5);
        r.text("runtimeId", &C::runtime_id)
            .text("runtimeFamilyId", &C::runtime_family_id)
            .text("runtimeNetworkLaneId", &C::runtime_network_lane_id)
            .text("runtimeOrigin", &C::runtime_origin)
            .text("runtimePersonaId", &C::runtime_persona_id);
        return r;
    }();
    return s;
}

// A free function, because the operation type is not one StrictRecord knows. It therefore
// interrupts the chained calls in the schemas below.
template <class T>
StrictRecord<T>& operation_member(StrictRecord<T>& r, std::string name,
                                  HomeNativeLantroveOperation T::* field) {
    return r.member(
        std::move(name), signing_intents::Presence::Required,
        [field](const Node& n, T& out) { return read_operation(n, out.*field); },
        [field](const T& in) { return write_operation(in.*field); });
}

const StrictRecord<HomeNativeLantroveRequest>& request_schema() {
    static const auto s = [] {
        using R = HomeNativeLantroveRequest;
        auto r = home_schema_of<R>("HomeNativeLantroveRequest", 15);
        r.text("contract", &R::contract)
            .text("requestId", &R::request_id)
            .text("actorRegistrationId", &R::actor_registration_id)
            .text("callerAppInstanceId", &R::caller_app_instance_id)
            .record("verifiedApplicationIdentity", &R::verified_application_identity,
                    home_identity_schema())
            .text("intentId", &R::intent_id)
            .text("intentHash", &R::intent_hash)
            .text("requiredHostCapability", &R::required_host_capability)
            .text("requestedKeyClass", &R::requested_key_class);
        // Must stay between requestedKeyClass and callbackMode: registration order is both the
        // order written and the position read in the array form, where this is the tenth element.
        operation_member(r, "operationKind", &R::operation_kind);
        r.text("callbackMode", &R::callback_mode)
            .text("state", &R::state)
            .text("createdAt", &R::created_at)
            .text("expiresAt", &R::expires_at)
            .record("homeRuntimeContext", &R::home_runtime_context, runtime_context_schema());
        return r;
    }();
    return s;
}

const StrictRecord<HomeNativeLantroveCompletion>& completion_schema() {
    static const auto s = [] {
        using C = HomeNativeLantroveCompletion;
        auto r = home_schema_of<C>("HomeNativeLantroveCompletion", 5);
        r.text("contract", &C::contract).text("requestId", &C::request_id);
        operation_member(r, "operation", &C::operation);
        r.text("state", &C::state).text("consumedAt", &C::consumed_at);
        return r;
    }();
    return s;
}

bool has_prefixed_identifier(std::string_view text, std::string_view prefix) {
    // The identifier rule is applied to the whole text, prefix included.
    return text.starts_with(prefix) && is_identifier(text);
}

// Upper-case digits are refused, so a hash has just one accepted spelling and can be compared as
// text.
bool is_lower_hex(std::string_view text, std::size_t length) {
    if (text.size() != length) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Only https, or plain http to this machine, and written exactly as its origin.
bool is_secure_origin_text(std::string_view text) {
    auto url = Url::parse(text);
    if (!url) {
        return false;
    }
    // Lowered only for the loopback comparison; the final test still uses the text as it was
    // given.
    const std::string host = ascii_lower(url->hostname());
    const bool secure = url->scheme() == "https" ||
                        (url->scheme() == "http" &&
                         (host == "localhost" || host == "127.0.0.1" || host == "[::1]"));
    // Comparing with the serialized origin refuses anything beyond scheme, host and port, such as
    // a path or a trailing slash, and any spelling that parsing would normalise.
    return secure && url->serialize_origin() == text;
}

bool checks_hold(const HomeNativeLantroveRequest& r, rfc3339::Instant now) {
    using std::chrono::seconds;
    // Both times must parse before the long condition below, which dereferences them.
    const auto created = canonical_actor_timestamp(r.created_at);
    const auto expires = canonical_actor_timestamp(r.expires_at);
    if (!created || !expires) {
        return false;
    }
    const auto& identity = r.verified_application_identity;
    const auto& runtime = r.home_runtime_context;
    // The stated capability must be the one the table gives for the operation, so a request cannot
    // pair a review with the key inventory. The application id must equal the runtime id, and only
    // the persona may be empty. For a request created at 12:00:00, expiry may be 12:04:00 at the
    // latest, and it is accepted from 11:59:30, allowing 30 seconds of clock difference, until
    // just before its expiry.
    return r.contract == home_native_request_contract &&
           is_home_lantrove_request_ref(r.request_id) && is_identifier(r.actor_registration_id) &&
           has_prefixed_identifier(r.caller_app_instance_id, "home_runtime_") &&
           has_prefixed_identifier(r.intent_id, "home_intent_") &&
           is_lower_hex(r.intent_hash, 64) &&
           r.required_host_capability == required_host_capability(r.operation_kind) &&
           r.requested_key_class == "device_manager" && r.callback_mode == "app_link_hint" &&
           r.state == "pending" && identity.platform == "web_runtime" &&
           identity.signer_identity == "actor_verified_runtime_session" &&
           identity.application_id == runtime.runtime_id && is_identifier(runtime.runtime_id) &&
           runtime.runtime_family_id == "home" && is_identifier(runtime.runtime_network_lane_id) &&
           (runtime.runtime_persona_id.empty() || is_identifier(runtime.runtime_persona_id)) &&
           is_secure_origin_text(runtime.runtime_origin) && *created < *expires &&
           *expires <= *created + seconds(240) && *created <= now + seconds(30) && now < *expires;
}

} // namespace

// The returned view points into the constant table, so it stays valid for the whole program.
std::string_view wire_name(HomeNativeLantroveOperation operation) {
    return row(operation).wire;
}
std::string_view required_host_capability(HomeNativeLantroveOperation operation) {
    return row(operation).capability;
}
std::string_view destination(HomeNativeLantroveOperation operation) {
    return row(operation).destination;
}

std::expected<HomeNativeLantroveOperation, json::JsonError>
read_home_native_operation(const json::Value& value) {
    HomeNativeLantroveOperation out{};
    if (auto r = read_operation(signing_intents::from_value(value), out); !r) {
        return std::unexpected(r.error());
    }
    return out;
}

std::expected<HomeNativeLantroveApplicationIdentity, json::JsonError>
read_home_native_application_identity(const json::Value& value) {
    return home_identity_schema().read_value(value);
}

std::expected<HomeNativeLantroveRuntimeContext, json::JsonError>
read_home_native_runtime_context(const json::Value& value) {
    return runtime_context_schema().read_value(value);
}

// Success means only that the members are present and of the right types. The values still have to
// pass validate_home_native_lantrove_request before the request is acted on.
std::expected<HomeNativeLantroveRequest, json::JsonError>
read_home_native_request(const json::Value& value) {
    return request_schema().read_value(value);
}

std::expected<HomeNativeLantroveCompletion, json::JsonError>
read_home_native_completion(const json::Value& value) {
    return completion_schema().read_value(value);
}

std::string write_home_native_request(const HomeNativeLantroveRequest& request) {
    return request_schema().write(request);
}

std::string write_home_native_completion(const HomeNativeLantroveCompletion& completion) {
    return completion_schema().write(completion);
}

bool is_home_lantrove_request_ref(std::string_view text) {
    constexpr std::string_view prefix = "request_";
    // The limits include the eight bytes of the prefix, so 24 to 96 characters must follow it.
    if (text.size() < 32 || text.size() > 104 || !text.starts_with(prefix)) {
        return false;
    }
    for (char c : text.substr(prefix.size())) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::expected<void, DesktopCoreError>
validate_home_native_lantrove_request(const HomeNativeLantroveRequest& request,
                                      rfc3339::Instant now) {
    // Every failed check gives the same error kind, so the caller cannot tell which one it was.
    if (!checks_hold(request, now)) {
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidBrokerActivation));
    }
    return {};
}

bool confirms(const HomeNativeLantroveCompletion& completion,
              const ClaimedHomeNativeOperation& claimed) {
    // The consumed time has to be a canonical timestamp but is not compared with the clock.
    // Request id and operation must both match, so a completion for another operation under the
    // same id does not confirm this claim.
    return completion.contract == home_native_completion_contract &&
           completion.state == "consumed" && canonical_actor_timestamp(completion.consumed_at) &&
           completion.request_id == claimed.request_id && completion.operation == claimed.operation;
}

HomeNativeOperationActivation activation_for(HomeNativeLantroveOperation operation) {
    return {operation, std::string(destination(operation))};
}

std::string
write_home_native_activation(const std::optional<HomeNativeOperationActivation>& activation) {
    // No activation is written as the JSON word null, so the result is a complete JSON value in
    // either case.
    if (!activation) {
        return "null";
    }
    std::string out =
        "{\"operation\":" + *write_operation(activation->operation) + ",\"destination\":";
    signing_intents::append_json_string(out, activation->destination);
    return out + "}";
}

std::string
write_home_native_operation_completion(const HomeNativeOperationCompletion& completion) {
    std::string out = "{\"operation\":" + *write_operation(completion.operation) + ",\"state\":";
    signing_intents::append_json_string(out, completion.state);
    return out + "}";
}

std::optional<ClaimedHomeNativeOperation> PendingHomeNativeOperation::current() const {
    // The claim is copied out under the lock, so the caller's copy is unaffected by a later claim
    // or completion.
    std::lock_guard lock(mutex_);
    return claimed_;
}

std::pair<PendingHomeNativeOperation::ClaimOutcome, std::optional<ClaimedHomeNativeOperation>>
PendingHomeNativeOperation::claim(const ClaimedHomeNativeOperation& claimed) {
    std::lock_guard lock(mutex_);
    // The first claim takes the slot and keeps it until complete() clears it; nothing here expires
    // it. Testing and storing under one lock means two threads cannot both be told Stored.
    if (!claimed_) {
        claimed_ = claimed;
        return {ClaimOutcome::Stored, claimed_};
    }
    if (claimed_->request_id == claimed.request_id) {
        // A repeated request gets back the claim already stored, not the one just passed in, even
        // if their other members differ.
        return {ClaimOutcome::AlreadyClaimed, claimed_};
    }
    // The holder's claim is not returned to a different request, and the slot is left as it was.
    return {ClaimOutcome::HeldForAnother, std::nullopt};
}

bool PendingHomeNativeOperation::complete(const ClaimedHomeNativeOperation& completed) {
    std::lock_guard lock(mutex_);
    // Compares the whole claim, not just the request id. An empty slot equals no claim, so
    // completing twice returns false the second time, and a late completion cannot clear a
    // different claim that has since taken the slot.
    if (claimed_ != completed) {
        return false;
    }
    claimed_.reset();
    return true;
}

} // namespace corvanthel
