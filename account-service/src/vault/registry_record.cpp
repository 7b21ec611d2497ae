/*
 * Converts device account records between structs and JSON, and checks a record's fields, sizes
 * and cross-references. Trees, pull readers and text writers work from shared schema tables, while
 * the rules on content are applied by the validate functions, so a record that was read
 * successfully still has to be validated. Validation first bounds the lists, then sorts views of
 * the app instance ids, and finally uses that sorted range to resolve each enrollment host.
 */
#include "corvanthel/account_service/vault/registry_record.hpp"

#include "corvanthel/account_service/values/service_values.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace corvanthel::account_service {

namespace {

// The detail is registered with a default because the writers below leave it out when it is empty,
// and such text has to be readable again.
const json::Record<DisplayRecord>& display_schema() {
    static const auto schema = json::Record<DisplayRecord>("DisplayRecord")
                                   .field("label", &DisplayRecord::label)
                                   .field_or_default("detail", &DisplayRecord::detail);
    return schema;
}

const json::Record<DeviceAccountRecord>& record_schema() {
    static const auto schema = device_account_record_table<DisplayRecord>("DeviceAccountRecord");
    return schema;
}

// Matches the whole word exactly, case included, so "Active" is not found among the statuses.
template <std::size_t N>
bool registry_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    return std::ranges::find(words, word) != words.end();
}

constexpr std::array<std::string_view, 6> alignment_states = {
    "aligned", "pending", "unavailable", "reconciliation_required", "stale", "revoked"};
constexpr std::array<std::string_view, 3> app_instance_statuses = {"active", "stale", "revoked"};
constexpr std::array<std::string_view, 4> enrollment_states = {"active", "rotated", "revoked",
                                                               "expired"};

// Serves both as the limit on each list and as the size of the stack arrays in validate_record.
// Those arrays are filled without an index check, so the two uses must stay tied to one constant.
constexpr std::size_t max_list_entries = 64;

// An order only for finding repeats and looking identifiers up: by size, then
// by the last eight bytes taken as one word, then byte by byte. Identifiers of
// one list tend to share a long prefix, so a byte comparison from the front
// would run through it on almost every step.
bool id_before(std::string_view a, std::string_view b) {
    // Shorter always sorts first, so "z" comes before "aa". This is not alphabetical order and
    // must not be used for anything shown or stored.
    if (a.size() != b.size()) {
        return a.size() < b.size();
    }
    if (a.size() >= sizeof(std::uint64_t)) {
        std::uint64_t tail_a = 0;
        std::uint64_t tail_b = 0;
        // Copied with memcpy because the tail need not be aligned for a 64-bit read. For a 10-byte
        // identifier this takes bytes 2 to 9. The word is in the machine's byte order, so the
        // resulting order can differ between platforms.
        std::memcpy(&tail_a, a.data() + a.size() - sizeof tail_a, sizeof tail_a);
        std::memcpy(&tail_b, b.data() + b.size() - sizeof tail_b, sizeof tail_b);
        if (tail_a != tail_b) {
            return tail_a < tail_b;
        }
    }
    // Reached for identifiers under eight bytes and for equal tails. It makes two identifiers
    // equivalent only when they are identical, which the binary search in validate_record depends
    // on.
    return a < b;
}

// Sorts the identifiers by id_before; false when one repeats.
bool sorted_unique(std::span<std::string_view> ids) {
    // The caller's views are reordered in place, and validate_record goes on to search them in
    // this order. Sorting puts equal identifiers side by side, so comparing neighbours finds every
    // repeat.
    std::ranges::sort(ids, id_before);
    return std::ranges::adjacent_find(ids) == ids.end();
}

bool top_level_fields_valid(const DeviceAccountRecord& r) {
    // The clause on selected refuses a single combination: a default account that is not selected.
    // A revision of 0 is refused too, while an empty detail is accepted.
    return r.contract == registry_record_contract && identifier(r.device_account_id) &&
           identifier(r.actor_registration_id) &&
           is_account_space_identifier(r.actor_account_space_id) &&
           r.actor_account_space_revision != 0 && identifier(r.actor_endpoint_id) &&
           identifier(r.device_family_id) && !r.display.label.empty() &&
           r.display.label.size() <= 80 && r.display.detail.size() <= 120 &&
           (r.selected || !r.default_account) &&
           registry_one_of(r.alignment_state, alignment_states) && timestamp(r.updated_at);
}

} // namespace

json::DecodeResult decode_json(const json::Value& value, DisplayRecord& out) {
    return display_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, DeviceAccountRecord& out) {
    return record_schema().read_into(value, out);
}
bool pull_json(json::PullReader& r, DisplayRecord& out) {
    return display_schema().pull_into(r, out);
}
bool pull_json(json::PullReader& r, DeviceAccountRecord& out) {
    // Every member the writer writes must be present here, and the writer never
    // spells a value longer than the text it was read from: a record read
    // within the bound writes within it. A longer one is left to the tree reader.
    const std::size_t start = r.offset();
    if (!record_schema().pull_into(r, out)) {
        return false;
    }
    // The length is known only after the pull has finished, so out is already filled when the
    // reader gives up here. A false result means out must not be used.
    if (r.offset() - start > max_account_text_bytes) {
        return r.give_up();
    }
    return true;
}

json::OrderedValue encode_json(const DisplayRecord& record) {
    json::OrderedValue object = display_schema().write(record);
    // An absent detail and an empty one thus share one written form, in which the member is
    // missing.
    if (record.detail.empty()) {
        object.erase("detail");
    }
    return object;
}
json::OrderedValue encode_json(const DeviceAccountRecord& record) {
    return record_schema().write(record);
}

void write_text(json::TextWriter& w, const DisplayRecord& record) {
    display_schema().write_to(w, record, record.detail.empty() ? "detail" : "");
}
void write_text(json::TextWriter& w, const DeviceAccountRecord& record) {
    record_schema().write_to(w, record);
}

std::expected<DeviceAccountRecord, json::JsonError>
read_device_account_record(const json::Value& value) {
    return record_schema().read(value);
}

std::expected<DeviceAccountRecord, json::JsonError>
read_device_account_record_text(std::string_view text) {
    return record_schema().read_text(text);
}

std::expected<std::string, json::JsonError>
write_device_account_record(const DeviceAccountRecord& record) {
    return json::write_compact(encode_json(record));
}

json::Value to_json_value(const DeviceAccountRecord& record) {
    return json::to_value(encode_json(record));
}

namespace {

// Reports the first failure in a fixed order: top-level fields, sizes, app instances, enrollment
// hosts. With measure_text false nothing is written into the measuring writer, but the limits on
// the lists still apply.
std::expected<void, VaultError> validate_record(const DeviceAccountRecord& record,
                                                bool measure_text) {
    if (!top_level_fields_valid(record)) {
        return std::unexpected(VaultError::invalid_record("top-level fields"));
    }
    // Measured, not produced: only the length of the record's text matters here.
    json::TextWriter measure;
    if (measure_text) {
        write_text(measure, record);
    }
    if (measure.failed() || measure.size() > max_account_text_bytes ||
        record.app_instances.size() > max_list_entries ||
        record.enrollment_hosts.size() > max_list_entries) {
        return std::unexpected(VaultError::invalid_record("bounded account projection"));
    }
    // The lists are bounded above, so their identifiers fit sorted on the stack.
    std::array<std::string_view, max_list_entries> instance_ids;
    std::size_t instances = 0;
    for (const AppInstance& app : record.app_instances) {
        if (!identifier(app.app_instance_id) || !identifier(app.product_id) ||
            !registry_one_of(app.status, app_instance_statuses) || !timestamp(app.last_seen_at)) {
            return std::unexpected(VaultError::invalid_record("appInstances"));
        }
        // The views point into the record's own strings, so they stay valid only while the record
        // is alive and unchanged.
        instance_ids[instances++] = app.app_instance_id;
    }
    // Limited to the filled slots: the rest are empty views, and two of those would count as a
    // repeat.
    const auto known = std::span(instance_ids).first(instances);
    if (!sorted_unique(known)) {
        return std::unexpected(VaultError::invalid_record("appInstances"));
    }
    std::array<std::string_view, max_list_entries> enrollment_ids;
    std::size_t enrollments = 0;
    for (const EnrollmentHost& host : record.enrollment_hosts) {
        // The search must use the same order as the sort above. A match also shows that
        // app_instance_id is well formed, since the listed ids have passed identifier. Several
        // hosts may name one app instance, whatever its status; only enrollment_id has to be
        // unique.
        if (!identifier(host.enrollment_id) ||
            !std::ranges::binary_search(known, std::string_view(host.app_instance_id), id_before) ||
            !registry_one_of(host.state, enrollment_states) || !timestamp(host.last_validated_at)) {
            return std::unexpected(VaultError::invalid_record("enrollmentHosts"));
        }
        enrollment_ids[enrollments++] = host.enrollment_id;
    }
    if (!sorted_unique(std::span(enrollment_ids).first(enrollments))) {
        return std::unexpected(VaultError::invalid_record("enrollmentHosts"));
    }
    return {};
}

} // namespace

std::expected<void, VaultError> validate(const DeviceAccountRecord& record) {
    return validate_record(record, true);
}

// Saves writing the record out just to measure it. The caller must already know that its text
// fits, as pull_json establishes for what it reads.
std::expected<void, VaultError> validate_except_text_size(const DeviceAccountRecord& record) {
    return validate_record(record, false);
}

// One entry has to match the id and the product and be active; an id from one entry and a product
// from another do not combine. An empty list gives false.
bool active_app(const DeviceAccountRecord& record, const VerifiedCaller& caller) {
    return std::ranges::any_of(record.app_instances, [&](const AppInstance& app) {
        return app.app_instance_id == caller.app_instance_id &&
               app.product_id == caller.application_id && app.status == "active";
    });
}

} // namespace corvanthel::account_service
