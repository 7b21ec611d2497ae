/*
 * Turns the text of a ceremony ledger into records and back, and derives the digests that name an
 * account and a ceremony. Reading parses the outer document, takes its scalar members, then reads
 * each map member from that member's own text, through process-wide stores keyed by the exact
 * text. The ledger keeps these texts beside its records, and writing compares the two: an
 * unchanged record whose text already has the written form is copied out, while a changed one is
 * serialised again. One member that cannot be read refuses the whole ledger.
 */
#include "corvanthel/replica_ceremony/ceremony_ledger.hpp"

#include "corvanthel/foundation/passed_checks.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"

#include <limits>
#include <vector>

namespace corvanthel {
namespace {

std::unexpected<DesktopCoreError> ledger_refused() {
    return std::unexpected(replica::mismatch());
}

// The members of a record given as an object (no unknown key; `optional`
// names may be absent) or as an array of its values in table order.
std::optional<std::vector<const json::Value*>>
ledger_fields(const json::Value& value, std::initializer_list<std::string_view> names,
              std::size_t required) {
    // One slot per name, in table order; a slot left null means the member was absent. The
    // pointers lead into `value`, so it must outlive the result.
    std::vector<const json::Value*> out(names.size(), nullptr);
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            std::size_t index = 0;
            for (std::string_view name : names) {
                if (name == key) {
                    break;
                }
                ++index;
            }
            if (index == names.size()) {
                return std::nullopt;
            }
            out[index] = &member;
        }
        // Only the first `required` names are demanded, so optional names must stand last in the
        // list. A member that is present but null passes here and is left to its own reader.
        for (std::size_t i = 0; i < required; ++i) {
            if (!out[i]) {
                return std::nullopt;
            }
        }
        return out;
    }
    // Position decides in the array form, so only trailing values can be left out. With the seven
    // names and six required of read_record, six values leave the approval slot null, while five
    // or eight values are refused.
    if (value.is_array() && value.size() >= required && value.size() <= names.size()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            out[i] = &value[i];
        }
        return out;
    }
    return std::nullopt;
}

// Treats the null slot of an absent member like a wrong type, so a slot from ledger_fields can be
// passed straight in and one result tested.
std::optional<std::string> ledger_text(const json::Value* value) {
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

// Accepts a state as a plain word or as an object with that word as its single key and null as the
// value, so "expired" and {"expired":null} read alike.
std::optional<CeremonyState> read_state(const json::Value* value) {
    if (!value) {
        return std::nullopt;
    }
    const json::Value* word = value;
    std::string key;
    if (value->is_object()) {
        if (value->size() != 1 || !value->begin()->is_null()) {
            return std::nullopt;
        }
        key = value->begin().key();
    } else if (word->is_string()) {
        key = word->get<std::string>();
    } else {
        return std::nullopt;
    }
    // Matching goes through state_word, so reading and writing share one spelling. A new state has
    // to join this list as well as the switch there, or a ledger holding it could be written but
    // would be refused on the next read.
    for (auto state : {CeremonyState::Pending, CeremonyState::Signing, CeremonyState::Approved,
                       CeremonyState::Cancelled, CeremonyState::Expired}) {
        if (state_word(state) == key) {
            return state;
        }
    }
    return std::nullopt;
}

// Checks shape and types only. The request is kept as it stands, and the account is not compared
// with the one request_account would derive from it.
std::optional<CeremonyRecord> read_record(const json::Value& value) {
    auto f = ledger_fields(
        value, {"handle", "account", "request", "createdAt", "expiresAt", "state", "approval"}, 6);
    if (!f) {
        return std::nullopt;
    }
    // The first six slots are filled once ledger_fields succeeds, so slot 0 can be dereferenced
    // without a test. The handle may itself be an object or an array of two.
    auto handle = ledger_fields(*(*f)[0], {"id", "reviewDigest"}, 2);
    if (!handle) {
        return std::nullopt;
    }
    auto id = ledger_text((*handle)[0]);
    auto review = ledger_text((*handle)[1]);
    auto account_text = ledger_text((*f)[1]);
    auto created = replica::integer((*f)[3]);
    auto expires = replica::integer((*f)[4]);
    auto state = read_state((*f)[5]);
    if (!id || !review || !account_text || !created || !expires || !state) {
        return std::nullopt;
    }
    CeremonyRecord record{.handle = {std::move(*id), std::move(*review)},
                          .account = std::move(*account_text),
                          .request = *(*f)[2],
                          .created_at = *created,
                          .expires_at = *expires,
                          .state = *state,
                          .approval = std::nullopt};
    // An absent approval and a null one both become an empty optional, which record_value writes
    // back as null.
    if ((*f)[6] && !(*f)[6]->is_null()) {
        record.approval = *(*f)[6];
    }
    return record;
}

// The role text picks the member of the proposal to return: a role of "source" gives
// proposal.source. A missing role, proposal or party gives JSON null instead of a failure.
json::Value party_of(const json::Value& request) {
    const std::string* role = replica::text_member(request, "role");
    const json::Value* proposal = json::member(request, "proposal");
    if (!role || !proposal) {
        return nullptr;
    }
    const json::Value* party = json::member(*proposal, *role);
    return party ? *party : json::Value();
}

// Puts null in place of an absent member, so the arrays digested below keep their length and the
// position of each part.
json::Value member_or_null(const json::Value& object, std::string_view name) {
    const json::Value* value = json::member(object, name);
    return value ? *value : json::Value();
}

// The key order and the explicit null approval are the written form that read_member compares byte
// for byte with the text it read. Changing either makes records already stored fail that
// comparison, so they are serialised anew on the next write.
json::OrderedValue record_value(const CeremonyRecord& r) {
    json::OrderedValue record = json::OrderedValue::object();
    record["handle"] =
        json::OrderedValue{{"id", r.handle.id}, {"reviewDigest", r.handle.review_digest}};
    record["account"] = r.account;
    record["request"] = json::encode_json(r.request);
    record["createdAt"] = r.created_at;
    record["expiresAt"] = r.expires_at;
    record["state"] = std::string(state_word(r.state));
    record["approval"] = r.approval ? json::encode_json(*r.approval) : json::OrderedValue();
    return record;
}

// Equal members, the JSON ones by value and type, as the writer would write both alike.
bool same_record(const CeremonyRecord& a, const CeremonyRecord& b) {
    // as_read relies on this to notice an edit. A field missing from the comparison could change
    // and still be written out with its old text.
    return a.handle == b.handle && a.account == b.account && a.created_at == b.created_at &&
           a.expires_at == b.expires_at && a.state == b.state &&
           json::same_value(a.request, b.request) &&
           a.approval.has_value() == b.approval.has_value() &&
           (!a.approval || json::same_value(*a.approval, *b.approval));
}

bool same_preparation(const PreparationRecord& a, const PreparationRecord& b) {
    // Covers the eleven fields of the record's JSON table, for the same reason as same_record; a
    // field added to the table belongs here too.
    return a.role == b.role && a.local == b.local && a.context_digest == b.context_digest &&
           a.enrollment_id == b.enrollment_id && a.operation_digest == b.operation_digest &&
           a.intent_id == b.intent_id && a.intent_hash == b.intent_hash &&
           a.expires_at == b.expires_at && a.reserved_at == b.reserved_at &&
           json::same_value(a.body, b.body) && json::same_value(a.observation, b.observation);
}

// Texts read into records, and those of preparations: room for two full ledgers, so
// the texts a change replaced make way for the new ones.
template <class Record>
using ReadRecords = PassedChecks<std::shared_ptr<const replica::ReadRecord<Record>>>;

ReadRecords<CeremonyRecord>& read_ceremony_records() {
    // One store serves the whole process, so a second read of the same ledger finds its records by
    // text even when it fills another CeremonyLedger.
    static ReadRecords<CeremonyRecord> read(64);
    return read;
}

ReadRecords<PreparationRecord>& read_preparations() {
    static ReadRecords<PreparationRecord> read(64);
    return read;
}

std::string written_text(const CeremonyRecord& record) {
    return record_value(record).dump();
}

std::string written_text(const PreparationRecord& preparation) {
    return encode_json(preparation).dump();
}

// The map a ledger holds under `name`, or at `index` of its array form.
const json::DocumentNode* map_node(const json::DocumentNode& ledger, std::string_view name,
                                   std::size_t index) {
    const json::DocumentNode* map = nullptr;
    if (ledger.kind == json::DocumentNode::Kind::Object) {
        for (std::size_t i = 0; i < ledger.keys.size(); ++i) {
            if (ledger.keys[i] == name) {
                map = &ledger.children[i];
            }
        }
    } else if (ledger.kind == json::DocumentNode::Kind::Array && index < ledger.children.size()) {
        map = &ledger.children[index];
    }
    // The map itself must be an object even when the ledger around it is an array, because its
    // keys name the records.
    return map && map->kind == json::DocumentNode::Kind::Object ? map : nullptr;
}

// A member of one of the ledger's maps: from what its exact text gave when it was read
// before, else read strictly now and kept.
template <class Record, class Decode>
std::optional<std::shared_ptr<const replica::ReadRecord<Record>>>
read_member(const json::DocumentNode& member, ReadRecords<Record>& known, Decode decode) {
    if (member.deferred.empty()) {
        return std::nullopt;
    }
    std::string text(member.deferred);
    // The exact bytes are the key, so a single added space means a fresh read. Only texts that
    // decoded are remembered; a refused one is parsed again each time.
    if (auto found = known.find(text)) {
        return std::move(*found);
    }
    auto value = replica::read_unique_record(text);
    if (!value) {
        return std::nullopt;
    }
    std::optional<Record> record = decode(*value);
    if (!record) {
        return std::nullopt;
    }
    std::string written;
    // Writing the record here only tells whether its text already has the written form. If that
    // throws, `written` stays empty, differs from the non-empty text, and the record is still
    // accepted.
    try {
        written = written_text(*record);
    } catch (const std::exception&) {
    }
    // Must be compared before `text` is moved below. A record stored without an approval key gives
    // false, since the writer adds "approval":null.
    const bool written_form = written == text;
    auto read = std::make_shared<const replica::ReadRecord<Record>>(
        replica::ReadRecord<Record>{std::move(text), std::move(*record), written_form});
    // `text` has been moved from by now, so the key is taken from the stored copy.
    known.remember(read->text, read);
    return read;
}

} // namespace

std::string_view state_word(CeremonyState state) {
    switch (state) {
    case CeremonyState::Pending:
        return "pending";
    case CeremonyState::Signing:
        return "signing";
    case CeremonyState::Approved:
        return "approved";
    case CeremonyState::Cancelled:
        return "cancelled";
    case CeremonyState::Expired:
        return "expired";
    }
    // Reached only by a value outside the enumeration, as the switch returns for each named state.
    return "pending";
}

std::expected<CeremonyLedger, DesktopCoreError> read_ceremony_ledger(std::string_view text) {
    auto document = replica::read_unique_ledger(text);
    if (!document) {
        return ledger_refused();
    }
    // The scalars come from this plain value, the maps from the document nodes that carry their
    // members' texts. The slots in `f` point into it, so it has to stay a named object.
    const json::Value value = json::to_value(*document);
    auto f = ledger_fields(
        value,
        {"contract", "ownerUid", "observedAt", "retiredCreatedFloor", "records", "preparations"},
        6);
    if (!f) {
        return ledger_refused();
    }
    CeremonyLedger ledger;
    auto contract = ledger_text((*f)[0]);
    auto owner = replica::integer((*f)[1]);
    auto observed = replica::integer((*f)[2]);
    auto floor = replica::integer((*f)[3]);
    // The indexes 4 and 5 are the places of these names in the list above and must move with it.
    const json::DocumentNode* records = map_node(*document, "records", 4);
    const json::DocumentNode* preparations = map_node(*document, "preparations", 5);
    // The range test precedes the narrowing cast: 4294967296 is refused here, where the cast would
    // turn it into 0.
    if (!contract || !owner || *owner < 0 || *owner > std::numeric_limits<std::uint32_t>::max() ||
        !observed || !floor || !records || !preparations) {
        return ledger_refused();
    }
    ledger.contract = std::move(*contract);
    ledger.owner_uid = static_cast<std::uint32_t>(*owner);
    ledger.observed_at = *observed;
    ledger.retired_created_floor = *floor;
    for (std::size_t i = 0; i < records->keys.size(); ++i) {
        auto read = read_member<CeremonyRecord>(
            records->children[i], read_ceremony_records(),
            [](const json::Value& member) { return read_record(member); });
        if (!read) {
            return ledger_refused();
        }
        // Copies the record out first, because the next line gives the pointer away.
        ledger.records.emplace(records->keys[i], (*read)->record);
        ledger.texts.records.emplace(records->keys[i], std::move(*read));
    }
    for (std::size_t i = 0; i < preparations->keys.size(); ++i) {
        auto read = read_member<PreparationRecord>(
            preparations->children[i], read_preparations(),
            [](const json::Value& member) -> std::optional<PreparationRecord> {
                // Decodes the form only. Whether the record agrees with its key and its request is
                // decided by PreparationRecord::validate or validate_read.
                PreparationRecord record;
                if (!decode_json(member, record)) {
                    return std::nullopt;
                }
                return record;
            });
        if (!read) {
            return ledger_refused();
        }
        ledger.preparations.emplace(preparations->keys[i], (*read)->record);
        ledger.texts.preparations.emplace(preparations->keys[i], std::move(*read));
    }
    return ledger;
}

std::string write_ceremony_ledger(const CeremonyLedger& ledger) {
    // The outer object is put together by hand so that kept member texts can be inserted without
    // parsing them. The contract and the keys go through dump, which quotes and escapes them.
    std::string out = "{\"contract\":" + json::OrderedValue(ledger.contract).dump() +
                      ",\"ownerUid\":" + std::to_string(ledger.owner_uid) +
                      ",\"observedAt\":" + std::to_string(ledger.observed_at) +
                      ",\"retiredCreatedFloor\":" + std::to_string(ledger.retired_created_floor) +
                      ",\"records\":{";
    const char* comma = "";
    for (const auto& [key, r] : ledger.records) {
        out += comma + json::OrderedValue(key).dump() + ":";
        // A kept text needs both conditions: the record is unchanged, and the text equals what the
        // writer would give. Otherwise an array form, for example, would be carried into the
        // output.
        const auto* kept = as_read(ledger, key, r);
        out += kept && kept->written_form ? kept->text : record_value(r).dump();
        comma = ",";
    }
    out += "},\"preparations\":{";
    comma = "";
    for (const auto& [key, p] : ledger.preparations) {
        out += comma + json::OrderedValue(key).dump() + ":";
        const auto* kept = as_read(ledger, key, p);
        out += kept && kept->written_form ? kept->text : encode_json(p).dump();
        comma = ",";
    }
    out += "}}";
    return out;
}

const replica::ReadRecord<CeremonyRecord>*
as_read(const CeremonyLedger& ledger, const std::string& key, const CeremonyRecord& record) {
    // Null means that the key has no text in this ledger or that its record has changed since the
    // read. The result is borrowed from `ledger.texts`, so it should not be held beyond the
    // ledger.
    auto found = ledger.texts.records.find(key);
    if (found == ledger.texts.records.end() || !same_record(found->second->record, record)) {
        return nullptr;
    }
    return found->second.get();
}

const replica::ReadRecord<PreparationRecord>* as_read(const CeremonyLedger& ledger,
                                                      const std::string& key,
                                                      const PreparationRecord& preparation) {
    auto found = ledger.texts.preparations.find(key);
    if (found == ledger.texts.preparations.end() ||
        !same_preparation(found->second->record, preparation)) {
        return nullptr;
    }
    return found->second.get();
}

std::expected<std::int64_t, DesktopCoreError> millis(rfc3339::Instant instant) {
    // The epoch and earlier instants are refused. As unix_millis rounds down, an instant 0.4 ms
    // after the epoch gives 0 and is refused too.
    const std::int64_t value = replica::unix_millis(instant);
    if (value <= 0) {
        return ledger_refused();
    }
    return value;
}

std::string account(const ReplicaEnrollmentBinding& b) {
    // The order of the three parts is part of the digest. request_account builds the same array
    // from a request, so equal identifiers give equal digests on both sides.
    return replica::digest(json::Value::array({b.actor_ref, b.principal_id, b.app_instance_id}));
}

std::expected<void, DesktopCoreError> selected(const ReplicaEnrollmentBinding& binding,
                                               const ActorAppContext& context) {
    // The actor registration has different names on the two sides, but its values must be equal
    // like the others. The context must also carry this desktop application's own id.
    if (context.principal_id != binding.principal_id ||
        context.app_instance_id != binding.app_instance_id ||
        context.actor_registration_id != binding.actor_registration_ref ||
        context.application_id != desktop_application_id) {
        return ledger_refused();
    }
    return {};
}

std::string request_ceremony_id(const json::Value& request) {
    const json::Value party = party_of(request);
    // Adds the intent's id to the parts used by request_account, so two intents of one account get
    // different ceremony ids. Absent parts are digested as null.
    const json::Value* intent = json::member(request, "intent");
    return replica::digest(
        json::Value::array({member_or_null(party, "actorRef"), member_or_null(party, "principalId"),
                            member_or_null(request, "appInstanceId"),
                            intent ? member_or_null(*intent, "intentId") : json::Value()}));
}

std::string request_account(const json::Value& request) {
    // Keep these parts and their order in step with account(), or the digest of a binding and that
    // of its request would no longer agree.
    const json::Value party = party_of(request);
    return replica::digest(
        json::Value::array({member_or_null(party, "actorRef"), member_or_null(party, "principalId"),
                            member_or_null(request, "appInstanceId")}));
}

} // namespace corvanthel
