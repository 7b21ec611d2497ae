// The ceremony ledger's records as they are stored: the ledger itself, each
// ceremony with its handle, account, retained request, window, state and
// approval, and the retained preparations. Reading is strict (duplicate or
// unknown keys refused; the array form of each record and a state written as
// {"word":null} accepted); writing is compact with fixed member orders.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_ceremony/preparation_record.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"

namespace corvanthel {

inline constexpr std::string_view ceremony_ledger_contract =
    "corvanthel.desktop.replica-ceremonies.v2";

enum class CeremonyState : std::uint8_t { Pending, Signing, Approved, Cancelled, Expired };
[[nodiscard]] std::string_view state_word(CeremonyState state);

struct CeremonyHandle {
    std::string id;            // 64 hex digits
    std::string review_digest; // digest of the retained request
    bool operator==(const CeremonyHandle&) const = default;
};

struct CeremonyRecord {
    CeremonyHandle handle;
    std::string account;
    json::Value request;
    std::int64_t created_at = 0; // Unix milliseconds
    std::int64_t expires_at = 0; // Unix milliseconds
    CeremonyState state = CeremonyState::Pending;
    std::optional<json::Value> approval;
    bool operator==(const CeremonyRecord&) const = default;
};

// The exact text each record and preparation of a ledger was read from, with
// what it gave: one still the same needs no second check and is written out
// as it stood. It plays no part in comparing ledgers.
struct CeremonyLedgerTexts {
    std::map<std::string, std::shared_ptr<const replica::ReadRecord<CeremonyRecord>>> records;
    std::map<std::string, std::shared_ptr<const replica::ReadRecord<PreparationRecord>>>
        preparations;
    bool operator==(const CeremonyLedgerTexts&) const { return true; }
};

struct CeremonyLedger {
    std::string contract;
    std::uint32_t owner_uid = 0;
    std::int64_t observed_at = 0;           // Unix milliseconds
    std::int64_t retired_created_floor = 0; // Unix milliseconds
    std::map<std::string, CeremonyRecord> records;
    std::map<std::string, PreparationRecord> preparations;
    CeremonyLedgerTexts texts = {};
    bool operator==(const CeremonyLedger&) const = default;
};

// The ledger text read strictly into its records; no rule beyond the form. A
// record whose exact text was read before is not read again.
[[nodiscard]] std::expected<CeremonyLedger, DesktopCoreError>
read_ceremony_ledger(std::string_view text);
[[nodiscard]] std::string write_ceremony_ledger(const CeremonyLedger& ledger);
// The text the ledger was read from for the record or preparation under `key`,
// while it is still exactly what that text gave.
[[nodiscard]] const replica::ReadRecord<CeremonyRecord>*
as_read(const CeremonyLedger& ledger, const std::string& key, const CeremonyRecord& record);
[[nodiscard]] const replica::ReadRecord<PreparationRecord>*
as_read(const CeremonyLedger& ledger, const std::string& key, const PreparationRecord& preparation);

// Milliseconds since the epoch; refused when not above 0.
[[nodiscard]] std::expected<std::int64_t, DesktopCoreError> millis(rfc3339::Instant instant);
// The account digest of a local binding: its actor, principal and app instance.
[[nodiscard]] std::string account(const ReplicaEnrollmentBinding& binding);
// The linked session speaks for the binding, in this application.
[[nodiscard]] std::expected<void, DesktopCoreError>
selected(const ReplicaEnrollmentBinding& binding, const ActorAppContext& context);

// The identifier and account digest a request names for its own side;
// missing members count as null.
[[nodiscard]] std::string request_ceremony_id(const json::Value& request);
[[nodiscard]] std::string request_account(const json::Value& request);

} // namespace corvanthel
