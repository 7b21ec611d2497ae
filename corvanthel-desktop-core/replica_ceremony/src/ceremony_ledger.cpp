#include "corvanthel/replica_ceremony/ceremony_ledger.hpp"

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
        for (std::size_t i = 0; i < required; ++i) {
            if (!out[i]) {
                return std::nullopt;
            }
        }
        return out;
    }
    if (value.is_array() && value.size() >= required && value.size() <= names.size()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            out[i] = &value[i];
        }
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> ledger_text(const json::Value* value) {
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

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
    for (auto state : {CeremonyState::Pending, CeremonyState::Signing, CeremonyState::Approved,
                       CeremonyState::Cancelled, CeremonyState::Expired}) {
        if (state_word(state) == key) {
            return state;
        }
    }
    return std::nullopt;
}

std::optional<CeremonyRecord> read_record(const json::Value& value) {
    auto f = ledger_fields(
        value, {"handle", "account", "request", "createdAt", "expiresAt", "state", "approval"}, 6);
    if (!f) {
        return std::nullopt;
    }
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
    if ((*f)[6] && !(*f)[6]->is_null()) {
        record.approval = *(*f)[6];
    }
    return record;
}

json::Value party_of(const json::Value& request) {
    const std::string* role = replica::text_member(request, "role");
    const json::Value* proposal = json::member(request, "proposal");
    if (!role || !proposal) {
        return nullptr;
    }
    const json::Value* party = json::member(*proposal, *role);
    return party ? *party : json::Value();
}

json::Value member_or_null(const json::Value& object, std::string_view name) {
    const json::Value* value = json::member(object, name);
    return value ? *value : json::Value();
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
    return "pending";
}

std::expected<CeremonyLedger, DesktopCoreError> read_ceremony_ledger(std::string_view text) {
    auto value = replica::read_unique_json(text);
    if (!value) {
        return ledger_refused();
    }
    auto f = ledger_fields(
        *value,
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
    if (!contract || !owner || *owner < 0 || *owner > std::numeric_limits<std::uint32_t>::max() ||
        !observed || !floor || !(*f)[4]->is_object() || !(*f)[5]->is_object()) {
        return ledger_refused();
    }
    ledger.contract = std::move(*contract);
    ledger.owner_uid = static_cast<std::uint32_t>(*owner);
    ledger.observed_at = *observed;
    ledger.retired_created_floor = *floor;
    for (const auto& [key, member] : (*f)[4]->items()) {
        auto record = read_record(member);
        if (!record) {
            return ledger_refused();
        }
        ledger.records.emplace(key, std::move(*record));
    }
    for (const auto& [key, member] : (*f)[5]->items()) {
        PreparationRecord record;
        if (!decode_json(member, record)) {
            return ledger_refused();
        }
        ledger.preparations.emplace(key, std::move(record));
    }
    return ledger;
}

std::string write_ceremony_ledger(const CeremonyLedger& ledger) {
    json::OrderedValue records = json::OrderedValue::object();
    for (const auto& [key, r] : ledger.records) {
        json::OrderedValue record = json::OrderedValue::object();
        record["handle"] =
            json::OrderedValue{{"id", r.handle.id}, {"reviewDigest", r.handle.review_digest}};
        record["account"] = r.account;
        record["request"] = json::encode_json(r.request);
        record["createdAt"] = r.created_at;
        record["expiresAt"] = r.expires_at;
        record["state"] = std::string(state_word(r.state));
        record["approval"] = r.approval ? json::encode_json(*r.approval) : json::OrderedValue();
        records[key] = std::move(record);
    }
    json::OrderedValue preparations = json::OrderedValue::object();
    for (const auto& [key, p] : ledger.preparations) {
        preparations[key] = encode_json(p);
    }
    json::OrderedValue out = json::OrderedValue::object();
    out["contract"] = ledger.contract;
    out["ownerUid"] = ledger.owner_uid;
    out["observedAt"] = ledger.observed_at;
    out["retiredCreatedFloor"] = ledger.retired_created_floor;
    out["records"] = std::move(records);
    out["preparations"] = std::move(preparations);
    return out.dump();
}

std::expected<std::int64_t, DesktopCoreError> millis(rfc3339::Instant instant) {
    const std::int64_t value = replica::unix_millis(instant);
    if (value <= 0) {
        return ledger_refused();
    }
    return value;
}

std::string account(const ReplicaEnrollmentBinding& b) {
    return replica::digest(json::Value::array({b.actor_ref, b.principal_id, b.app_instance_id}));
}

std::expected<void, DesktopCoreError> selected(const ReplicaEnrollmentBinding& binding,
                                               const ActorAppContext& context) {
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
    const json::Value* intent = json::member(request, "intent");
    return replica::digest(
        json::Value::array({member_or_null(party, "actorRef"), member_or_null(party, "principalId"),
                            member_or_null(request, "appInstanceId"),
                            intent ? member_or_null(*intent, "intentId") : json::Value()}));
}

std::string request_account(const json::Value& request) {
    const json::Value party = party_of(request);
    return replica::digest(
        json::Value::array({member_or_null(party, "actorRef"), member_or_null(party, "principalId"),
                            member_or_null(request, "appInstanceId")}));
}

} // namespace corvanthel
