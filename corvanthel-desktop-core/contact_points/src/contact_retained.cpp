/*
 * Keeps prepared and pending mutation records as JSON text in the platform keychain, one slot per
 * kind and app instance. Storing writes a record through a strict schema into a SecureBuffer and
 * sets it under an account name made of a prefix and the app instance id. Loading reads the text
 * back through the same schema and then checks the record against the caller's scope, so a load
 * yields a record, nothing, or a message. A slot whose text cannot be read or belongs to another
 * scope fails to load until it is overwritten, cleared, or copied aside and emptied by
 * set_aside_unreadable.
 */
#include "corvanthel/contact_points/contact_retained.hpp"

#include <utility>

#include "corvanthel/contact_points/contact_codecs.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/signing_intents/strict_record.hpp"

namespace corvanthel::contact_points {

namespace {

using signing_intents::Node;
using signing_intents::Presence;
using signing_intents::ReadResult;
using signing_intents::StrictRecord;

// Rebuilds a JSON value from a parsed node by recursion, so that members without a schema of their
// own are kept whole. For objects, keys and children run in parallel: keys[i] names children[i].
json::Value retained_value_of(const Node& node) {
    if (node.kind == Node::Kind::Array) {
        json::Value out = json::Value::array();
        for (const Node& child : node.children) {
            out.push_back(retained_value_of(child));
        }
        return out;
    }
    if (node.kind == Node::Kind::Object) {
        json::Value out = json::Value::object();
        for (std::size_t i = 0; i < node.keys.size(); ++i) {
            out[node.keys[i]] = retained_value_of(node.children[i]);
        }
        return out;
    }
    return node.scalar;
}

// The kind is tested first because scalar is not the value of an array or object node; without
// that test a container could pass for null.
bool retained_null(const Node& node) {
    return node.kind == Node::Kind::Scalar && node.scalar.is_null();
}

// Registers a required member that may hold any JSON value. Its reader never refuses a node, so
// whatever rules such a member has must be checked elsewhere.
template <class T> void retained_any(StrictRecord<T>& s, std::string name, json::Value T::* field) {
    s.member(
        std::move(name), Presence::Required,
        [field](const Node& n, T& out) -> ReadResult {
            out.*field = retained_value_of(n);
            return {};
        },
        [field](const T& in) -> std::optional<std::string> {
            // A value that cannot be rendered is written as null instead of failing the whole
            // record.
            return json::write_compact(in.*field).value_or("null");
        });
}

// Null or absent is none, written as null. `presence` says whether the positional
// form may stop before it.
template <class T, class S>
void retained_optional(StrictRecord<T>& s, std::string name, std::optional<S> T::* field,
                       const StrictRecord<S>& schema, Presence presence) {
    // Both lambdas keep a reference to schema and run long after this call returns, so schema must
    // outlive the record schema being built; a temporary passed here would dangle.
    s.member(
        std::move(name), presence,
        [field, &schema](const Node& n, T& out) -> ReadResult {
            if (retained_null(n)) {
                (out.*field).reset();
                return {};
            }
            // The nested record is read into a local first, so a failed read leaves the field as
            // it was.
            S inner{};
            if (auto r = schema.read_into(n, inner); !r) {
                return r;
            }
            out.*field = std::move(inner);
            return {};
        },
        [field, &schema](const T& in) -> std::optional<std::string> {
            return in.*field ? schema.write(*(in.*field)) : std::string("null");
        });
}

// Built on the first call and shared afterwards, so the returned reference stays valid for the
// lambdas and callers that hold it. The 11 agrees with the members registered below: eight texts,
// scope, request and replacementController. Keep the two in step when adding a member.
const StrictRecord<PreparedMutation>& prepared_schema() {
    static const auto schema = [] {
        using R = PreparedMutation;
        auto s = signing_intents::named_record<R>("PreparedMutation", 11);
        s.text("contract", &R::contract)
            .text("operationId", &R::operation_id)
            .text("accountDigest", &R::account_digest)
            .text("principalDigest", &R::principal_digest)
            .text("actorOrigin", &R::actor_origin)
            .text("appInstanceId", &R::app_instance_id)
            .text("operation", &R::operation)
            .text("subjectId", &R::subject_id)
            .record("scope", &R::scope, contact_scope_schema());
        retained_any(s, "request", &R::request);
        retained_optional(s, "replacementController", &R::replacement_controller,
                          controller_record_schema(), Presence::Defaulted);
        return s;
    }();
    return schema;
}

// Built once, like prepared_schema, and the 12 again agrees with the members registered. The
// request and review are kept as free JSON through retained_any, while the intent and the result
// are read by schemas of their own.
const StrictRecord<PendingMutation>& pending_schema() {
    static const auto schema = [] {
        using R = PendingMutation;
        auto s = signing_intents::named_record<R>("PendingMutation", 12);
        s.text("contract", &R::contract)
            .text("operationId", &R::operation_id)
            .text("accountDigest", &R::account_digest)
            .text("principalDigest", &R::principal_digest)
            .text("actorOrigin", &R::actor_origin)
            .text("appInstanceId", &R::app_instance_id);
        retained_any(s, "request", &R::request);
        s.record("intent", &R::intent, contact_intent_schema());
        retained_any(s, "review", &R::review);
        s.text("reviewDigest", &R::review_digest);
        // A null result reads as none, so a pending record can be stored before there is a signing
        // result.
        retained_optional(s, "result", &R::result, signing_result_schema(), Presence::Optional);
        retained_optional(s, "replacementController", &R::replacement_controller,
                          controller_record_schema(), Presence::Defaulted);
        return s;
    }();
    return schema;
}

// Takes the string by value so it can be wiped here once its contents are in the buffer. The text
// can include a replacement controller and its seed, so it should not linger in ordinary memory.
// The copy must come before the wipe.
crypto::SecureBuffer retained_text_buffer(std::string text) {
    crypto::SecureBuffer out{std::string_view(text)};
    crypto::wipe(text);
    return out;
}

Check retained_storage() {
    return std::unexpected(std::string(retained_storage_unavailable));
}

// What loading a slot found: a record, nothing, or why not.
enum class SlotFault : std::uint8_t { Storage, Unreadable, Foreign };

// The fault lets set_aside_slot tell a keychain failure from a bad record; the message is what
// load_record hands on to callers.
struct SlotFailure {
    SlotFault fault;
    std::string message;
};

// Tells load_slot what differs between the two record kinds: contract, messages, account name,
// reader and where the operation is kept. The general form has no body, so using load_slot with
// another record type does not compile.
template <class R> struct SlotKind;

template <> struct SlotKind<PreparedMutation> {
    static constexpr std::string_view contract = prepared_contract;
    static constexpr std::string_view invalid = prepared_invalid;
    static constexpr std::string_view foreign = prepared_foreign;
    static std::string account(std::string_view id) { return prepared_account(id); }
    static auto read(std::string_view text) { return read_prepared_text(text); }
    static bool rehome(const PreparedMutation& r) { return r.operation == "rehome"; }
};

template <> struct SlotKind<PendingMutation> {
    static constexpr std::string_view contract = pending_contract;
    static constexpr std::string_view invalid = pending_invalid;
    static constexpr std::string_view foreign = pending_foreign;
    static std::string account(std::string_view id) { return pending_account(id); }
    static auto read(std::string_view text) { return read_pending_text(text); }
    // A pending record has no operation field of its own; the operation is taken from the intent
    // it carries.
    static bool rehome(const PendingMutation& r) {
        return r.intent.contact_point_mutation.operation == "rehome";
    }
};

// Loads one slot and sorts the outcome. A missing keychain item is a success with no value, other
// keychain errors are Storage, text the schema refuses is Unreadable, and a parsed record that
// fails the scope checks is Foreign. If raw is given, it receives the stored text even when the
// record is then refused.
template <class R>
std::expected<std::optional<R>, SlotFailure> load_slot(platform::Keychain& keychain,
                                                       const RetainedScope& scope,
                                                       crypto::SecureBuffer* raw = nullptr) {
    using K = SlotKind<R>;
    auto text = keychain.get(retained_service, K::account(scope.app_instance_id));
    if (!text) {
        if (text.error().code == platform::KeychainError::Missing) {
            return std::optional<R>{};
        }
        return std::unexpected(
            SlotFailure{SlotFault::Storage, std::string(retained_storage_unavailable)});
    }
    // Parsing has to come before the move below, because the view points into the buffer that is
    // given away to raw.
    auto record = K::read(text->view());
    if (raw != nullptr) {
        *raw = std::move(*text);
    }
    if (!record) {
        return std::unexpected(SlotFailure{SlotFault::Unreadable, std::string(K::invalid)});
    }
    // The record holds the principal as a digest, so the scope's id is hashed before comparing.
    // The last line demands a replacement controller for a rehome and forbids one otherwise: an
    // "advance" that carries one compares false with true and is Foreign. The account digest is
    // not compared here; for pending records require_pending does that.
    const bool bound = record->contract == K::contract &&
                       record->principal_digest == principal_digest(scope.principal_id) &&
                       record->actor_origin == scope.actor_origin &&
                       record->app_instance_id == scope.app_instance_id &&
                       K::rehome(*record) == record->replacement_controller.has_value();
    if (!bound) {
        return std::unexpected(SlotFailure{SlotFault::Foreign, std::string(K::foreign)});
    }
    return std::optional<R>(std::move(*record));
}

template <class R>
Outcome<std::optional<R>> load_record(platform::Keychain& keychain, const RetainedScope& scope) {
    auto loaded = load_slot<R>(keychain, scope);
    if (!loaded) {
        return std::unexpected(std::move(loaded.error().message));
    }
    return std::move(*loaded);
}

Check store_text(platform::Keychain& keychain, const std::string& account,
                 const crypto::SecureBuffer& text) {
    // Empty text is refused before set is called, so it cannot replace a record already in the
    // slot.
    if (text.empty()) {
        return retained_storage();
    }
    if (!keychain.set(retained_service, account, text.span())) {
        return retained_storage();
    }
    return {};
}

Check clear_account(platform::Keychain& keychain, const std::string& account) {
    if (!keychain.remove(retained_service, account)) {
        return retained_storage();
    }
    return {};
}

// A slot whose record fails the load checks: its text copied aside, then the slot emptied.
template <class R>
Outcome<bool> set_aside_slot(platform::Keychain& keychain, const RetainedScope& scope) {
    crypto::SecureBuffer raw;
    auto loaded = load_slot<R>(keychain, scope, &raw);
    // An empty slot also counts as loaded, so false covers both a good record and no record;
    // neither needs moving.
    if (loaded) {
        return false;
    }
    // When the keychain itself failed there is no text to copy, so the slot must not be emptied.
    if (loaded.error().fault == SlotFault::Storage) {
        return std::unexpected(std::move(loaded.error().message));
    }
    // The copy is written before the slot is cleared, so a failed set leaves the original in
    // place. If the clearing fails instead, a later run can repeat both steps: the name is derived
    // from the text, so the same text goes to the same account.
    const std::string aside = set_aside_account(scope.app_instance_id, raw.view());
    if (!keychain.set(retained_service, aside, raw.span())) {
        return std::unexpected(std::string(retained_storage_unavailable));
    }
    if (auto cleared = clear_account(keychain, SlotKind<R>::account(scope.app_instance_id));
        !cleared) {
        return std::unexpected(cleared.error());
    }
    return true;
}

} // namespace

crypto::SecureBuffer write_prepared_text(const PreparedMutation& record) {
    return retained_text_buffer(prepared_schema().write(record));
}

crypto::SecureBuffer write_pending_text(const PendingMutation& record) {
    return retained_text_buffer(pending_schema().write(record));
}

// Checks the record's shape but not its owner; the comparison with a scope happens in load_slot.
std::expected<PreparedMutation, json::JsonError> read_prepared_text(std::string_view text) {
    return prepared_schema().read_text(text);
}

std::expected<PendingMutation, json::JsonError> read_pending_text(std::string_view text) {
    return pending_schema().read_text(text);
}

std::string prepared_account(std::string_view app_instance_id) {
    return std::string(prepared_account_prefix) + std::string(app_instance_id);
}

std::string pending_account(std::string_view app_instance_id) {
    return std::string(pending_account_prefix) + std::string(app_instance_id);
}

// Joins the prefix, the app instance id, a colon and the first 16 of the 64 hex digits of the
// text's SHA-256. Different texts thus get different accounts, short of a match in those 64 bits,
// and earlier copies are not overwritten.
std::string set_aside_account(std::string_view app_instance_id, std::string_view text) {
    const std::string digest = hex(crypto::sha256(crypto::bytes_of(text)));
    return std::string(set_aside_account_prefix) + std::string(app_instance_id) + ":" +
           digest.substr(0, 16);
}

Outcome<std::optional<PreparedMutation>> load_prepared(platform::Keychain& keychain,
                                                       const RetainedScope& scope) {
    return load_record<PreparedMutation>(keychain, scope);
}

Outcome<std::optional<PendingMutation>> load_pending(platform::Keychain& keychain,
                                                     const RetainedScope& scope) {
    return load_record<PendingMutation>(keychain, scope);
}

// The account name comes from scope and the contents from record, and the two are not compared
// here. A record that disagrees with the scope is stored and then refused as foreign by
// load_prepared. The same holds for store_pending.
Check store_prepared(platform::Keychain& keychain, const RetainedScope& scope,
                     const PreparedMutation& record) {
    return store_text(keychain, prepared_account(scope.app_instance_id),
                      write_prepared_text(record));
}

Check store_pending(platform::Keychain& keychain, const RetainedScope& scope,
                    const PendingMutation& record) {
    return store_text(keychain, pending_account(scope.app_instance_id), write_pending_text(record));
}

Check clear_prepared(platform::Keychain& keychain, const RetainedScope& scope) {
    return clear_account(keychain, prepared_account(scope.app_instance_id));
}

Check clear_pending(platform::Keychain& keychain, const RetainedScope& scope) {
    return clear_account(keychain, pending_account(scope.app_instance_id));
}

Outcome<PendingMutation> require_pending(platform::Keychain& keychain, const RetainedScope& scope,
                                         std::string_view account_id,
                                         std::string_view operation_id) {
    // A malformed operation id is refused before the keychain is read.
    if (auto bounded = identifier(operation_id, subject_id_limit); !bounded) {
        return std::unexpected(bounded.error());
    }
    auto loaded = load_pending(keychain, scope);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    if (!*loaded) {
        return std::unexpected(std::string(no_pending_operation));
    }
    // The slot is named by app instance alone, so its record may belong to another account or
    // operation than the caller's. The account id is compared by digest, the only form in which
    // the record holds it, and both mismatches give the same message.
    if ((*loaded)->operation_id != operation_id ||
        (*loaded)->account_digest != digest(account_domain, account_id)) {
        return std::unexpected(std::string(pending_other_account));
    }
    return std::move(**loaded);
}

// Returns how many slots were moved, from 0 to 2. The slots are handled one after the other
// without rollback: if the pending slot fails after the prepared one was moved, the caller gets
// the error, and the next call finds the prepared slot empty and does not count it.
Outcome<std::size_t> set_aside_unreadable(platform::Keychain& keychain,
                                          const RetainedScope& scope) {
    std::size_t count = 0;
    auto prepared = set_aside_slot<PreparedMutation>(keychain, scope);
    if (!prepared) {
        return std::unexpected(prepared.error());
    }
    count += *prepared ? 1 : 0;
    auto pending = set_aside_slot<PendingMutation>(keychain, scope);
    if (!pending) {
        return std::unexpected(pending.error());
    }
    count += *pending ? 1 : 0;
    return count;
}

} // namespace corvanthel::contact_points
