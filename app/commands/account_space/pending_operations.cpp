/*
 * Keeps two sorts of recovery state in the keychain. PendingOperationStore holds at most one
 * unsettled operation for each kind and app instance: `save` before a request goes out, `load` to
 * find it again, `clear` once it is settled. SpentPartitionStore holds one list of partition
 * operation ids, oldest first and capped, shared by the whole application. Both write through
 * `store_verified`, which reads each item back before reporting success. An unusable pending
 * record is dropped, while an unreadable spent list is copied aside first.
 */
#include "commands/account_space/pending_operations.hpp"

#include <algorithm>
#include <mutex>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/validators.hpp"

namespace corvanthel::app {

namespace {

// Lets one set of store methods serve both kinds. The differing prefixes give a self-unlink and a
// partition of the same app instance separate slots, so neither blocks the other.
struct PendingTexts {
    std::string_view account_prefix;
    std::string_view unavailable;
    std::string_view invalid;
    std::string_view still_pending;
    std::string_view not_persisted;
    std::string_view not_verified;
};

// The returned reference points at static data, so callers may keep it. Any kind other than
// SelfUnlink gets the partition texts.
const PendingTexts& pending_texts(account_space::PendingKind kind) {
    static constexpr PendingTexts self_unlink{
        "account-space-self-unlink-pending-v1:",
        "Account separation recovery storage is unavailable.",
        "Account separation recovery state is invalid.",
        "A prior account separation still needs verification.",
        "Account separation recovery state could not be persisted.",
        "Account separation recovery state could not be verified."};
    static constexpr PendingTexts partition{"account-space-partition-pending-v1:",
                                            "Partition recovery storage is unavailable.",
                                            "Partition recovery state is invalid.",
                                            "A prior partition still needs verification.",
                                            "Partition recovery state could not be persisted.",
                                            "Partition recovery state could not be verified."};
    return kind == account_space::PendingKind::SelfUnlink ? self_unlink : partition;
}

std::unexpected<std::string> pending_failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Writes an item and reads it back, so a keychain that drops writes is caught.
std::expected<void, std::string> store_verified(platform::Keychain& keychain, std::string_view name,
                                                const std::string& text,
                                                std::string_view not_persisted,
                                                std::string_view not_verified) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!keychain.set(desktop_application_id, name, bytes)) {
        return pending_failure(not_persisted);
    }
    // A failed or differing read back is reported but not undone: whatever the keychain now holds
    // stays there.
    auto back = keychain.get(desktop_application_id, name);
    if (!back || back->view() != text) {
        return pending_failure(not_verified);
    }
    return {};
}

} // namespace

// The keychain may be null; `load` and `save` then answer that storage is unavailable and `clear`
// does nothing.
PendingOperationStore::PendingOperationStore(std::shared_ptr<platform::Keychain> keychain,
                                             account_space::PendingKind kind)
    : keychain_(std::move(keychain)), kind_(kind) {}

std::string PendingOperationStore::account(std::string_view app_instance_id) const {
    return std::string(pending_texts(kind_).account_prefix) + std::string(app_instance_id);
}

// An empty optional means there is no operation to settle; an error means the keychain could not
// tell. Callers must keep the two apart, since only the first shows that nothing is pending. This
// is not a pure read, as it can empty the slot.
std::expected<std::optional<account_space::PendingAccountSpaceOperation>, std::string>
PendingOperationStore::load(std::string_view app_instance_id, std::string_view principal_id,
                            rfc3339::Instant now) const {
    const auto& texts = pending_texts(kind_);
    if (!keychain_) {
        return pending_failure(texts.unavailable);
    }
    auto stored = keychain_->get(desktop_application_id, account(app_instance_id));
    if (!stored) {
        if (stored.error().code == platform::KeychainError::Missing) {
            return std::nullopt;
        }
        return pending_failure(texts.unavailable);
    }
    auto record =
        account_space::current_pending_operation(kind_, stored->view(), principal_id, now);
    // `save` refuses while a different record sits in the slot, so one that no longer counts for
    // this principal and time must go, or it would block later operations.
    if (!record) {
        clear(app_instance_id);
    }
    return record;
}

// The record is written out and checked before the keychain is touched, so an invalid one leaves
// the slot unchanged.
std::expected<void, std::string>
PendingOperationStore::save(std::string_view app_instance_id,
                            const account_space::PendingAccountSpaceOperation& record) const {
    const auto& texts = pending_texts(kind_);
    const std::string text = account_space::write_pending_operation(record);
    if (text.empty() || text.size() > account_space::pending_record_limit ||
        !is_identifier(record.operation_id)) {
        return pending_failure(texts.invalid);
    }
    if (!keychain_) {
        return pending_failure(texts.unavailable);
    }
    const std::string name = account(app_instance_id);
    // Saving the same record twice succeeds without a second write, so a retry is harmless. A
    // different record found here is kept and the new one refused: its operation may still have an
    // unknown outcome.
    if (auto current = keychain_->get(desktop_application_id, name); current) {
        if (current->view() == text) {
            return {};
        }
        return pending_failure(texts.still_pending);
    }
    return store_verified(*keychain_, name, text, texts.not_persisted, texts.not_verified);
}

// The result of the removal is dropped, so a caller cannot tell a removed item from one that was
// missing or could not be removed.
void PendingOperationStore::clear(std::string_view app_instance_id) const {
    if (keychain_) {
        (void)keychain_->remove(desktop_application_id, account(app_instance_id));
    }
}

namespace {

constexpr std::string_view spent_account = "account-space-partition-spent-v1";
constexpr std::string_view spent_set_aside_prefix = "account-space-partition-spent-set-aside-v1:";
constexpr std::size_t spent_operation_limit = 64;
constexpr std::size_t spent_record_limit = 16'384;
constexpr std::string_view spent_storage_unavailable = "Partition recovery storage is unavailable.";

// {"operations":[...]}, oldest first: anything else is unreadable.
std::optional<std::vector<std::string>> read_spent_record(std::string_view text) {
    // Tested before parsing, so an oversized item costs no parsing work.
    if (text.size() > spent_record_limit) {
        return std::nullopt;
    }
    auto value = json::parse(text, {.duplicates = json::Duplicates::Refuse});
    // Exactly one key is accepted, so a record with added fields counts as unreadable, not as a
    // list to be rewritten without them. An empty array is valid and gives an empty list.
    if (!value || !value->is_object() || value->size() != 1 || !value->contains("operations") ||
        !(*value)["operations"].is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& each : (*value)["operations"]) {
        // One bad entry makes the whole record unreadable; dropping just that entry would lose it
        // at the next write.
        if (!each.is_string() || !is_identifier(each.get<std::string>())) {
            return std::nullopt;
        }
        out.push_back(each.get<std::string>());
    }
    return out;
}

} // namespace

SpentPartitionStore::SpentPartitionStore(std::shared_ptr<platform::Keychain> keychain)
    : keychain_(std::move(keychain)) {}

// The name comes from the text itself, using the first 16 hex digits of its hash. Setting the same
// text aside again lands on the same item, while a different unreadable text gets its own.
std::string spent_set_aside_account(std::string_view text) {
    return std::string(spent_set_aside_prefix) + sha256_hex(text).substr(0, 16);
}

// There are three outcomes: an error when the keychain cannot be read, an empty optional when the
// record is unreadable and could not be copied aside, and otherwise the list. A missing record, or
// one just set aside, gives an empty list.
std::expected<std::optional<std::vector<std::string>>, std::string>
SpentPartitionStore::load_in_order() const {
    if (!keychain_) {
        return pending_failure(spent_storage_unavailable);
    }
    auto stored = keychain_->get(desktop_application_id, spent_account);
    if (!stored) {
        if (stored.error().code == platform::KeychainError::Missing) {
            return std::vector<std::string>{};
        }
        return pending_failure(spent_storage_unavailable);
    }
    auto record = read_spent_record(stored->view());
    if (record) {
        return std::move(*record);
    }
    // Copied to an item of its own, its text unchanged, before the slot is
    // emptied; a copy that fails leaves the slot as it was.
    if (!keychain_->set(desktop_application_id, spent_set_aside_account(stored->view()),
                        stored->span())) {
        return std::nullopt;
    }
    (void)keychain_->remove(desktop_application_id, spent_account);
    return std::vector<std::string>{};
}

std::expected<std::set<std::string, std::less<>>, std::string> SpentPartitionStore::load() const {
    auto in_order = load_in_order();
    if (!in_order) {
        return std::unexpected(in_order.error());
    }
    // An unreadable record still in its slot counts here as no spent partitions, so a listing can
    // go on. `add` treats the same case as a failure because it would overwrite the slot.
    if (!*in_order) {
        return std::set<std::string, std::less<>>{};
    }
    return std::set<std::string, std::less<>>((*in_order)->begin(), (*in_order)->end());
}

// Reads the list, appends the id, trims from the old end and writes the whole list back. On an
// error the caller cannot count on the id having been recorded.
std::expected<void, std::string> SpentPartitionStore::add(std::string_view operation_id) const {
    if (!is_identifier(operation_id)) {
        return pending_failure("Partition recovery state is invalid.");
    }
    // Two partitions finishing at once would each put back the list it read.
    static std::mutex changes;
    // The mutex is static and so shared by all store objects in this process, but not with another
    // process. It is held from the read until the write is verified.
    const std::lock_guard lock(changes);
    auto loaded = load_in_order();
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    // A new list written over an unreadable record not yet set aside would lose it.
    if (!*loaded) {
        return pending_failure("Partition recovery state could not be persisted.");
    }
    auto& operations = *loaded;
    // An id already listed keeps its place and is not written again, so adding it twice does not
    // make it newer.
    if (std::ranges::find(*operations, operation_id) != operations->end()) {
        return {};
    }
    operations->emplace_back(operation_id);
    // Trimming drops the oldest ids. With 64 held, a new one makes 65 and the first is erased; a
    // longer stored list is cut down to its newest 64 in one go.
    if (operations->size() > spent_operation_limit) {
        operations->erase(operations->begin(),
                          operations->end() - static_cast<std::ptrdiff_t>(spent_operation_limit));
    }
    json::Value listed = json::Value::array();
    for (const auto& each : *operations) {
        listed.push_back(each);
    }
    auto written = json::write_compact(json::Value{{"operations", std::move(listed)}});
    if (!written) {
        return pending_failure("Partition recovery state is invalid.");
    }
    // The keychain is not null here, because `load_in_order` has already refused that case.
    return store_verified(*keychain_, spent_account, *written,
                          "Partition recovery state could not be persisted.",
                          "Partition recovery state could not be verified.");
}

} // namespace corvanthel::app
