/*
 * Keeps a contact controller's record, including its Ed25519 seed, in the keychain and derives the
 * public key from that seed. Storing and finding both compute the item name from principal,
 * subject and scope, so the three must be the same on both sides. The record travels as JSON text:
 * write_controller_record produces it, and read_controller_record_text parses it before
 * find_controller checks whom it belongs to. Seed text is held in secure buffers, and the plain
 * string copies made while reading are wiped.
 */
#include "corvanthel/contact_points/contact_controller.hpp"

#include "corvanthel/contact_points/contact_codecs.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <chrono>
#include <utility>

namespace corvanthel::contact_points {

namespace {

using signing_intents::Node;
using signing_intents::Presence;
using signing_intents::ReadResult;
using signing_intents::StrictRecord;

constexpr std::string_view storage_unavailable = "Protected contact storage is unavailable.";
constexpr std::string_view controller_not_held =
    "This installation does not hold the contact controller.";
constexpr std::string_view controller_invalid = "Protected contact controller is invalid.";
constexpr std::string_view controller_unavailable = "Contact controller is unavailable.";

// Parsed copies of a stored record hold the seed text; they are wiped before release.
void wipe_node_strings(Node& node) {
    if (node.scalar.is_string()) {
        crypto::wipe(node.scalar.get_ref<std::string&>());
    }
    for (Node& child : node.children) {
        wipe_node_strings(child);
    }
}

// The destructor body runs before the node member is destroyed, so the strings still exist when
// they are wiped, and it runs on every way out of the reader, failed reads included.
struct WipedNode {
    Node node;
    ~WipedNode() { wipe_node_strings(node); }
};

std::unexpected<std::string> controller_failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Pairs a fault code with its text, so a caller can branch on the code; some faults share a text.
std::unexpected<ControllerLoadFailure> load_failure(ControllerLoadFault fault,
                                                    std::string_view text) {
    return std::unexpected(ControllerLoadFailure{fault, std::string(text)});
}

// The record holds only a digest of the principal, so the id is hashed again for the comparison.
// No expected anchor is passed in, so anchor_ref only has to be a well-formed digest.
bool controller_matches(const ControllerRecord& record, std::string_view principal_id,
                        std::string_view subject_id, const ContactScope& scope) {
    return record.contract == controller_contract &&
           record.principal_digest == principal_digest(principal_id) &&
           record.subject_id == subject_id && record.scope == scope &&
           is_sha256_digest(record.anchor_ref);
}

} // namespace

// Built once on first use and then shared; the static makes that initialization thread-safe and
// keeps the returned reference valid. Member names must stay in step with write_controller_record,
// and the "7 elements" text with the number of members listed.
const StrictRecord<ControllerRecord>& controller_record_schema() {
    static const auto schema = [] {
        using R = ControllerRecord;
        StrictRecord<R> s("struct ControllerRecord", "struct ControllerRecord with 7 elements");
        s.text("contract", &R::contract)
            .text("principalDigest", &R::principal_digest)
            .text("subjectId", &R::subject_id)
            .record("scope", &R::scope, contact_scope_schema())
            .text("anchorRef", &R::anchor_ref)
            .member(
                "authorityEpoch", Presence::Required,
                [](const Node& n, R& out) {
                    return signing_intents::read_i64_value(n, out.authority_epoch);
                },
                [](const R& in) -> std::optional<std::string> {
                    return std::to_string(in.authority_epoch);
                })
            .member(
                "seedBase64", Presence::Required,
                [](const Node& n, R& out) -> ReadResult {
                    // The seed passes through an ordinary string here. The wipe stands between the
                    // copy and the return, so it happens whether or not the read succeeded.
                    std::string text;
                    auto r = signing_intents::read_text_value(n, text);
                    if (r) {
                        out.seed_base64 = crypto::SecureBuffer(std::string_view(text));
                    }
                    crypto::wipe(text);
                    return r;
                },
                // Nested in a record written as text; the keychain entry itself is
                // written by write_controller_record, straight into a wiped buffer.
                [](const R& in) -> std::optional<std::string> {
                    std::string out;
                    signing_intents::append_json_string(out, in.seed_base64.view());
                    return out;
                });
        return s;
    }();
    return schema;
}

// Copies field by field because the seed buffer is duplicated through its own clone. A field added
// to the record must be added here too, or clones will carry its default.
ControllerRecord ControllerRecord::clone() const {
    ControllerRecord copy;
    copy.contract = contract;
    copy.principal_digest = principal_digest;
    copy.subject_id = subject_id;
    copy.scope = scope;
    copy.anchor_ref = anchor_ref;
    copy.authority_epoch = authority_epoch;
    copy.seed_base64 = seed_base64.clone();
    return copy;
}

// from_value builds a second tree that holds the seed text, and WipedNode clears that tree. The
// value passed in stays the caller's to wipe.
std::expected<ControllerRecord, json::JsonError> read_controller_record(const json::Value& value) {
    WipedNode tree{signing_intents::from_value(value)};
    return controller_record_schema().read(tree.node);
}

std::expected<ControllerRecord, json::JsonError>
read_controller_record_text(std::string_view text) {
    // A repeated member is an error, so a record naming seedBase64 twice is refused instead of one
    // of the two being picked.
    auto value = json::parse_secret(text, {.duplicates = json::Duplicates::Refuse});
    if (!value) {
        return std::unexpected(value.error());
    }
    return read_controller_record(**value);
}

// Each chunk goes straight into the secure buffer, so the finished text never sits in an ordinary
// string. An empty buffer means the writer failed.
crypto::SecureBuffer write_controller_record(const ControllerRecord& record) {
    crypto::SecureBuffer out;
    json::TextWriter w([&out](std::string_view chunk) { out.append(chunk); });
    w.begin_object();
    w.key("contract");
    w.string(record.contract);
    w.key("principalDigest");
    w.string(record.principal_digest);
    w.key("subjectId");
    w.string(record.subject_id);
    // The scope in its own member order, as its writer lists it.
    w.key("scope");
    w.begin_object();
    w.key("kind");
    w.string(record.scope.kind);
    w.key("runtimeFamilyId");
    w.string(record.scope.runtime_family_id);
    w.key("runtimeNetworkLaneId");
    w.string(record.scope.runtime_network_lane_id);
    w.key("contextId");
    // contextId is written in either case, as null when the scope has none, so the member itself
    // is never left out.
    if (record.scope.context_id) {
        w.string(*record.scope.context_id);
    } else {
        w.null();
    }
    w.end_object();
    w.key("anchorRef");
    w.string(record.anchor_ref);
    w.key("authorityEpoch");
    w.signed_integer(record.authority_epoch);
    w.key("seedBase64");
    w.string(record.seed_base64.view());
    w.end_object();
    // Drops a partial text, so a caller gets either a complete record or nothing.
    if (!w.finish()) {
        out.clear();
    }
    return out;
}

std::string principal_digest(std::string_view principal_id) {
    return digest(principal_domain, principal_id);
}

// The parts are hashed as a canonical JSON array and not joined as text, so "ab" with "c" and "a"
// with "bc" give different bytes. The name keeps 32 hex digits, the first 128 bits of the SHA-256.
// Changing any of this would leave records already stored under names no lookup asks for.
Outcome<std::string> controller_name(std::string_view principal_id, std::string_view subject_id,
                                     const ContactScope& scope) {
    json::Value named = json::Value::array();
    named.push_back(std::string(principal_id));
    named.push_back(std::string(subject_id));
    named.push_back(write_contact_scope(scope));
    auto bytes = canonical(named);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    const std::string sum = hex(crypto::sha256(*bytes));
    return std::string(controller_account_prefix) + sum.substr(0, 32);
}

Outcome<crypto::SecureBuffer> controller_seed(std::string_view seed_base64) {
    auto decoded = encoding::base64_decode(seed_base64);
    if (!decoded) {
        return controller_failure(controller_unavailable);
    }
    // The decoded bytes are wiped right after the copy and before the length test, so a seed of
    // the wrong size is cleared as well.
    crypto::SecureBuffer seed(*decoded);
    crypto::wipe(*decoded);
    if (seed.size() != 32) {
        return controller_failure(controller_unavailable);
    }
    return seed;
}

Outcome<std::string> controller_public(std::string_view seed_base64) {
    auto seed = controller_seed(seed_base64);
    if (!seed) {
        return std::unexpected(seed.error());
    }
    auto pair = crypto::ed25519_keypair_from_seed(*seed);
    if (!pair) {
        return controller_failure(controller_unavailable);
    }
    return encoding::base64_encode(pair->public_key());
}

// Keeps the reasons for failure apart, from a name that cannot be built to a stored record that
// fails its checks, and returns a record only after it has matched the caller's principal, subject
// and scope.
std::expected<ControllerRecord, ControllerLoadFailure>
find_controller(platform::Keychain& keychain, std::string_view principal_id,
                std::string_view subject_id, const ContactScope& scope) {
    auto name = controller_name(principal_id, subject_id, scope);
    if (!name) {
        return load_failure(ControllerLoadFault::NameInvalid, name.error());
    }
    auto text = keychain.get(desktop_application_id, *name);
    if (!text) {
        // Missing and a refused read carry the same text, so only the fault code tells them apart.
        // Unavailable leaves the switch and ends as ReadRefused.
        switch (text.error().code) {
        case platform::KeychainError::InvalidName:
            return load_failure(ControllerLoadFault::StoreRefused, storage_unavailable);
        case platform::KeychainError::Missing:
            return load_failure(ControllerLoadFault::Missing, controller_not_held);
        case platform::KeychainError::Unavailable:
            break;
        }
        return load_failure(ControllerLoadFault::ReadRefused, controller_not_held);
    }
    auto record = read_controller_record_text(text->view());
    // A record that cannot be parsed and one that belongs elsewhere give the same fixed text, so
    // no parser detail about a seed-bearing record reaches the message.
    if (!record || !controller_matches(*record, principal_id, subject_id, scope)) {
        return load_failure(ControllerLoadFault::RecordInvalid, controller_invalid);
    }
    return std::move(*record);
}

// The same lookup for callers that need only a text: the fault code is dropped.
Outcome<ControllerRecord> load_controller(platform::Keychain& keychain,
                                          std::string_view principal_id,
                                          std::string_view subject_id, const ContactScope& scope) {
    auto record = find_controller(keychain, principal_id, subject_id, scope);
    if (!record) {
        return std::unexpected(std::move(record.error().message));
    }
    return std::move(*record);
}

// The name uses the record's own subject and scope but the principal passed in.
// record.principal_digest must be the digest of that same principal, or a later find_controller
// will reach the item and refuse it as invalid.
Check store_controller(platform::Keychain& keychain, std::string_view principal_id,
                       const ControllerRecord& record) {
    auto name = controller_name(principal_id, record.subject_id, record.scope);
    if (!name) {
        return std::unexpected(name.error());
    }
    const crypto::SecureBuffer text = write_controller_record(record);
    // A complete record has at least its braces, so empty text can only mean that writing failed;
    // stopping here keeps an empty item out of the keychain.
    if (text.empty()) {
        return controller_failure(storage_unavailable);
    }
    if (!keychain.set(desktop_application_id, *name, text)) {
        return controller_failure(storage_unavailable);
    }
    return {};
}

// Wall-clock time cut down to whole seconds, so it can step backwards when the system clock is
// set.
std::int64_t system_unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Binds the three outside services, keychain, clock and random bytes, to the platform's own.
ContactEnvironment ContactEnvironment::system() {
    return ContactEnvironment{
        .keychain = platform::default_keychain(),
        .now = system_unix_seconds,
        .random = [](std::size_t n) { return crypto::random_bytes(n); },
    };
}

} // namespace corvanthel::contact_points
