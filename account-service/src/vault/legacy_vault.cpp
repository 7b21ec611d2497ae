/*
 * Turns the plaintext of a legacy vault into a LegacyVaultSnapshotV2 and checks single account
 * records. read_legacy_snapshot feeds a SAX parse into LegacyBuilder, which applies the nesting
 * and repeated-member rules while the tree grows, and a schema table then maps that tree to typed
 * fields. Parse and schema failures both come out as the same VaultUnavailable error.
 * legacy_record_valid is a separate step for the caller: a snapshot that reads without error has
 * not yet had its identifiers, state words or timestamps checked.
 */
#include "corvanthel/account_service/vault/legacy_vault.hpp"

#include "corvanthel/account_service/values/service_values.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace corvanthel::account_service {

namespace {

// Counts open objects and arrays together, the root included: the 127th nested container is
// accepted and the 128th ends the parse.
constexpr std::size_t legacy_max_nesting = 127;

// Builds a Value from the legacy text. Record objects (the snapshot itself and
// everything inside an account entry) refuse a repeated member; the account map
// and the uninterpreted collections keep the last occurrence.
class LegacyBuilder final : public nlohmann::json_sax<json::Value> {
  public:
    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override {
        // Only negative literals arrive here; "-0" must not read as the integer 0.
        return v == 0 ? put(-0.0) : put(v);
    }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(json::Value::object()); }
    bool key(string_t& name) override {
        Frame& frame = stack_.back();
        // The check has to happen here, before the value arrives, because place would simply
        // overwrite the earlier member. A root with "revision" twice is therefore refused.
        if (frame.strict && frame.node->contains(name)) {
            return false;
        }
        // With one frame open, the name belongs to the root object. Remembering it tells open
        // which section the deeper containers lie in.
        if (stack_.size() == 1) {
            root_member_ = name;
        }
        // Moved last, since the check and the copy above still need the name. One pending key is
        // enough: place uses it for a nested container before that container's own keys can
        // replace it.
        key_ = std::move(name);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(json::Value::array()); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    // Returning false ends the parse as failed; position and message are dropped because the
    // caller reports one error for all causes.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    // Empties the builder, so call it once, after a successful parse; a failed one leaves a
    // partial tree behind.
    json::Value take() { return std::move(root_); }

  private:
    struct Frame {
        // Points into the tree under root_. Adding to a container may move its earlier children,
        // but that happens only while the container is the top frame, when no frame points at
        // those children.
        json::Value* node;
        bool strict;
    };

    json::Value* place(json::Value value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json::Value& parent = *stack_.back().node;
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // A repeated member that gets this far lands in the same slot, which is how the last
        // occurrence wins in the lenient objects.
        json::Value& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }

    bool put(json::Value value) {
        place(std::move(value));
        return true;
    }

    bool open(json::Value container) {
        if (stack_.size() >= legacy_max_nesting) {
            return false;
        }
        const std::size_t depth = stack_.size() + 1;
        // Depth counts the container being opened. The root is 1, the "accounts" map is 2 and
        // stays lenient, an account entry is 3 and its "display" object 4, both strict. An object
        // at depth 3 under "deliveries" is lenient.
        const bool strict = depth == 1 || (depth >= 3 && root_member_ == "accounts");
        json::Value* node = place(std::move(container));
        // Arrays have no member names, so they never count as strict, but they do add to the depth
        // of the objects inside them.
        stack_.push_back({node, strict && node->is_object()});
        return true;
    }

    json::Value root_;
    std::vector<Frame> stack_;
    std::string key_;
    std::string root_member_;
};

using LR = LegacyDeviceAccountRecordV2;
const json::Record<LR>& legacy_record_schema() {
    // Built on the first call and shared afterwards. The strings are the member names in stored
    // vaults, so renaming a C++ field must leave them alone.
    static const auto schema = json::Record<LR>("LegacyDeviceAccountRecordV2")
                                   .field("contract", &LR::contract)
                                   .field("deviceAccountId", &LR::device_account_id)
                                   .field("actorRegistrationId", &LR::actor_registration_id)
                                   .field("actorEndpointId", &LR::actor_endpoint_id)
                                   .field("selected", &LR::selected)
                                   .field("defaultAccount", &LR::default_account)
                                   .field("display", &LR::display)
                                   .field("deviceFamilyId", &LR::device_family_id)
                                   .field("enrollmentHosts", &LR::enrollment_hosts)
                                   .field("appInstances", &LR::app_instances)
                                   .field("alignmentState", &LR::alignment_state)
                                   .field("updatedAt", &LR::updated_at);
    return schema;
}

// Checks only the outer shape and copies the value as it is; the contents stay uninterpreted JSON.
json::DecodeResult need_object(const json::Value& value, json::Value& out) {
    if (!value.is_object()) {
        return std::unexpected(json::invalid_type(value, "a map"));
    }
    out = value;
    return {};
}

json::DecodeResult need_array(const json::Value& value, json::Value& out) {
    if (!value.is_array()) {
        return std::unexpected(json::invalid_type(value, "a sequence"));
    }
    out = value;
    return {};
}

// Stops at the first record that does not read, leaving `out` partly filled. The map key is not
// compared with the record's own id here; legacy_record_valid does that.
json::DecodeResult read_accounts(const json::Value& value,
                                 std::map<std::string, LegacyDeviceAccountRecordV2>& out) {
    if (!value.is_object()) {
        return std::unexpected(json::invalid_type(value, "a map"));
    }
    out.clear();
    for (auto it = value.begin(); it != value.end(); ++it) {
        LegacyDeviceAccountRecordV2 record;
        if (auto r = legacy_record_schema().read_into(it.value(), record); !r) {
            return r;
        }
        out.emplace(it.key(), std::move(record));
    }
    return {};
}

// Each value must decode as an unsigned 64-bit number; the first that does not ends the read with
// its error.
json::DecodeResult read_revisions(const json::Value& value,
                                  std::map<std::string, std::uint64_t>& out) {
    if (!value.is_object()) {
        return std::unexpected(json::invalid_type(value, "a map"));
    }
    out.clear();
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::uint64_t revision = 0;
        if (auto r = json::decode_json(it.value(), revision); !r) {
            return r;
        }
        out.emplace(it.key(), revision);
    }
    return {};
}

using LS = LegacyVaultSnapshotV2;
const json::Record<LS>& legacy_snapshot_schema() {
    static const auto schema =
        json::Record<LS>("LegacyVaultSnapshotV2")
            .field("schemaVersion", &LS::schema_version)
            .field("revision", &LS::revision)
            .field_with("accounts", &LS::accounts, read_accounts)
            .field_with("deliveries", &LS::deliveries, need_object)
            .field_with("bootstrapRequests", &LS::bootstrap_requests, need_object, true)
            .field_with("audit", &LS::audit, need_array)
            .field_with("accountSyncRevisions", &LS::account_sync_revisions, read_revisions, true)
            .field_with("lifecycleCompletions", &LS::lifecycle_completions, need_object, true);
    return schema;
}

// The label needs 1 to 80 bytes, while the detail may be empty and goes up to 120. The limits
// count bytes, so 40 two-byte UTF-8 letters already fill a label.
bool display_valid(const DisplayRecord& display) {
    return !display.label.empty() && display.label.size() <= 80 && display.detail.size() <= 120;
}

template <std::size_t N>
bool legacy_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    return std::ranges::find(words, word) != words.end();
}

} // namespace

// The record schema writes through encode_json; legacy records are never written,
// but the table needs the writers of its members to exist.
json::OrderedValue encode_json(const std::map<std::string, LegacyDeviceAccountRecordV2>&) {
    return json::OrderedValue::object();
}
json::OrderedValue encode_json(const std::map<std::string, std::uint64_t>&) {
    return json::OrderedValue::object();
}

std::expected<LegacyVaultSnapshotV2, VaultError> read_legacy_snapshot(std::string_view plaintext) {
    const VaultError unavailable(VaultError::Kind::VaultUnavailable);
    LegacyBuilder builder;
    bool ok = false;
    // Exceptions derived from std::exception that are thrown during parsing become the same error
    // as a refused text, so they do not reach the caller.
    try {
        ok = json::sax_parse_text(plaintext, &builder);
    } catch (const std::exception&) {
        return std::unexpected(unavailable);
    }
    // The parser would skip a byte-order mark; a vault never starts with one.
    if (!ok || plaintext.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(unavailable);
    }
    auto snapshot = legacy_snapshot_schema().read(builder.take());
    if (!snapshot) {
        return std::unexpected(unavailable);
    }
    return std::move(*snapshot);
}

// `key` is the name the record was stored under in the accounts map. The checks stop at the first
// failure and do not say which rule was broken.
bool legacy_record_valid(std::string_view key, const LegacyDeviceAccountRecordV2& record) {
    static constexpr std::array<std::string_view, 6> alignment_states = {
        "pending", "aligned", "reconciliation_required", "unavailable", "stale", "revoked"};
    static constexpr std::array<std::string_view, 3> instance_statuses = {"active", "stale",
                                                                          "revoked"};
    static constexpr std::array<std::string_view, 4> host_states = {"active", "rotated", "revoked",
                                                                    "expired"};
    if (record.contract != legacy_registry_record_contract) {
        return false;
    }
    if (!identifier(record.device_account_id) || !identifier(record.actor_registration_id) ||
        !identifier(record.actor_endpoint_id) || !identifier(record.device_family_id)) {
        return false;
    }
    if (!display_valid(record.display)) {
        return false;
    }
    // A default account must also be selected; selected without default is fine.
    if (record.default_account && !record.selected) {
        return false;
    }
    if (!legacy_one_of(record.alignment_state, alignment_states)) {
        return false;
    }
    if (!timestamp(record.updated_at)) {
        return false;
    }
    if (record.app_instances.size() > 64 || record.enrollment_hosts.size() > 64) {
        return false;
    }
    // Holds views into the record's own strings, which outlive this call. insert reports false for
    // an id already present, so a repeated instance id refuses the record.
    std::set<std::string_view> instances;
    for (const AppInstance& instance : record.app_instances) {
        if (!identifier(instance.app_instance_id) || !identifier(instance.product_id) ||
            !legacy_one_of(instance.status, instance_statuses) ||
            !timestamp(instance.last_seen_at) ||
            !instances.insert(instance.app_instance_id).second) {
            return false;
        }
    }
    // Every host must name an instance of the same record, so hosts without instances cannot be
    // valid.
    if (record.app_instances.empty() && !record.enrollment_hosts.empty()) {
        return false;
    }
    std::set<std::string_view> enrollments;
    for (const EnrollmentHost& host : record.enrollment_hosts) {
        // Needs the complete instance set from the loop above. Membership also covers the form of
        // app_instance_id, since the ids in the set passed identifier. Two hosts may share an
        // instance, but not an enrollment id.
        if (!identifier(host.enrollment_id) || !instances.contains(host.app_instance_id) ||
            !legacy_one_of(host.state, host_states) || !timestamp(host.last_validated_at) ||
            !enrollments.insert(host.enrollment_id).second) {
            return false;
        }
    }
    // Ties the map key to the id inside the record. As map keys are unique, records that pass
    // cannot share a device account id within one snapshot.
    return key == record.device_account_id;
}

} // namespace corvanthel::account_service
