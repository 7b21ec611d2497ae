/*
 * Defines what a well-formed separation record is and turns it into JSON text and back. Reading
 * takes two stages: read_record_text checks only the JSON shape, and validate then checks how the
 * fields fit together, so callers need both. Word tables link enumerators to their JSON text, and
 * the schemas link members to their JSON names. The helpers for digests, timestamps and ids
 * produce the forms that validate expects. The code keeps no state between calls apart from
 * schemas built once.
 */
#include "corvanthel/fresh_identity/separation_record.hpp"

#include "corvanthel/foundation/validators.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <utility>

namespace corvanthel {

namespace {

// A word's place is its enumerator's number: the text functions index these tables and decoding
// casts the index back. A new enumerator and its word must therefore go in at the same position,
// or records are read with the wrong meaning.
constexpr std::array<std::string_view, 3> separation_status_words{"pending", "needs_intervention",
                                                                  "completed"};
constexpr std::array<std::string_view, 7> separation_checkpoint_words{
    "prepared",
    "candidate_provisioned",
    "candidate_custody_verified",
    "selected_data_copied",
    "old_access_closure_requested",
    "old_access_closed",
    "active_switched",
};
// validate also searches this table, because the record holds its reason as text and not as an
// enumerator.
constexpr std::array<std::string_view, 6> separation_reason_words{
    "candidate_provisioning_failed", "candidate_custody_unverified", "selected_copy_incomplete",
    "old_access_closure_incomplete", "local_switch_incomplete",      "residual_secret_exposure",
};

// Seven days, 7 * 86400 seconds. prepare uses the whole span, so lowering this value alone would
// make each new record invalid.
constexpr std::chrono::seconds separation_lifetime{604800};

template <class E, std::size_t N>
json::DecodeResult decode_separation_word(const json::Value& value,
                                          const std::array<std::string_view, N>& words, E& out,
                                          std::string_view what) {
    // A number is refused even if it equals an enumerator's value; only a whole, exact word is
    // accepted. out is set on a match alone, so after an error it still holds what the caller put
    // there.
    if (!value.is_string()) {
        return std::unexpected(json::invalid_type(value, "a " + std::string(what)));
    }
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == text) {
            out = static_cast<E>(i);
            return {};
        }
    }
    return std::unexpected(json::JsonError{"unknown " + std::string(what) + " \"" + text + "\""});
}

constexpr json::RecordOptions separation_read_options{.forms = json::Forms::ObjectOnly};

using Scope = FreshIdentityCopyScope;
const json::Record<Scope>& separation_scope_schema() {
    // Built on the first call and shared afterwards; C++ runs the initialization of a local static
    // once even when several threads arrive together.
    static const auto schema =
        json::Record<Scope>("FreshIdentityCopyScope", separation_read_options)
            .field("ownerFamily", &Scope::owner_family)
            .field("category", &Scope::category);
    return schema;
}

using Receipt = FreshIdentityCopyReceipt;
const json::Record<Receipt>& separation_receipt_schema() {
    static const auto schema =
        json::Record<Receipt>("FreshIdentityCopyReceipt", separation_read_options)
            .field("ownerFamily", &Receipt::owner_family)
            .field("category", &Receipt::category)
            .field("receiptDigest", &Receipt::receipt_digest);
    return schema;
}

using R = FreshIdentitySeparationRecord;
const json::Record<R>& separation_record_schema() {
    static const auto schema =
        json::Record<R>("FreshIdentitySeparationRecord", separation_read_options)
            .field("contract", &R::contract)
            .field("operationId", &R::operation_id)
            .field("status", &R::status)
            .field("checkpoint", &R::checkpoint)
            .field("oldPrincipalDigest", &R::old_principal_digest)
            .field("oldAppInstanceId", &R::old_app_instance_id)
            .field("candidateAppInstanceId", &R::candidate_app_instance_id)
            .field("candidatePrincipalDigest", &R::candidate_principal_digest)
            .field("selectedCopyScopes", &R::selected_copy_scopes)
            .field("copyReceipts", &R::copy_receipts)
            .field("closureOperationId", &R::closure_operation_id)
            .field("attentionReason", &R::attention_reason)
            .field("startedAt", &R::started_at)
            .field("updatedAt", &R::updated_at)
            .field("expiresAt", &R::expires_at);
    return schema;
}

// Distinct pairs, each part an identifier.
template <class Entry> bool separation_pairs_sound(const std::vector<Entry>& entries) {
    // Sixteen entries pass and seventeen do not. An empty list is sound, so an operation that
    // copies nothing can still go through all checkpoints.
    if (entries.size() > 16) {
        return false;
    }
    std::set<std::pair<std::string, std::string>> seen;
    for (const Entry& e : entries) {
        if (!fresh_identity_identifier(e.owner_family) || !fresh_identity_identifier(e.category)) {
            return false;
        }
        // The pair counts as a whole: one owner may appear with several categories, and one
        // category with several owners, but the same two together only once.
        if (!seen.emplace(e.owner_family, e.category).second) {
            return false;
        }
    }
    return true;
}

const FreshIdentityJournalError separation_invalid{FreshIdentityJournalErrorKind::Invalid};

} // namespace

std::string_view status_text(FreshIdentitySeparationStatus status) {
    return separation_status_words[static_cast<std::size_t>(status)];
}
std::string_view checkpoint_text(FreshIdentitySeparationCheckpoint checkpoint) {
    return separation_checkpoint_words[static_cast<std::size_t>(checkpoint)];
}
std::string_view reason_text(FreshIdentityAttentionReason reason) {
    return separation_reason_words[static_cast<std::size_t>(reason)];
}

std::string_view FreshIdentityJournalError::message() const {
    switch (kind) {
    case FreshIdentityJournalErrorKind::Missing:
        return "fresh identity operation is missing";
    case FreshIdentityJournalErrorKind::AlreadyExists:
        return "fresh identity operation already exists";
    case FreshIdentityJournalErrorKind::Invalid:
        return "fresh identity journal is invalid";
    case FreshIdentityJournalErrorKind::InvalidTransition:
        return "fresh identity transition is invalid";
    case FreshIdentityJournalErrorKind::Persistence:
        return "fresh identity journal persistence failed";
    }
    // Reached only when kind holds a value outside the named enumerators.
    return "fresh identity journal is invalid";
}

bool fresh_identity_identifier(std::string_view text) {
    return is_extended_identifier(text, 192);
}

bool fresh_identity_digest(std::string_view text) {
    return is_sha256_digest(text);
}

std::string fresh_identity_principal_digest(std::string_view principal_id) {
    return "sha256:" + sha256_hex(principal_id);
}

// Rounds down to the millisecond before printing three decimals, so 12:00:00.1239 becomes
// 12:00:00.123. The text never lies after the instant it was made from.
std::string fresh_identity_timestamp(rfc3339::Instant instant) {
    return rfc3339::format_utc(std::chrono::floor<std::chrono::milliseconds>(instant), 3);
}

FreshIdentityJournalResult<std::string> next_timestamp(std::string_view previous,
                                                       rfc3339::Instant& now) {
    auto parsed = rfc3339::parse(previous);
    if (!parsed) {
        return std::unexpected(separation_invalid);
    }
    if (!(now > parsed->instant)) {
        now = parsed->instant + std::chrono::milliseconds(1);
    }
    return fresh_identity_timestamp(now);
}

// The result depends on operation_id alone, so asking again for the same operation gives the same
// id. The first line of the hashed text keeps these hashes apart from plain hashes of the id. The
// prefix and 48 hex digits make 52 characters.
std::string fresh_identity_closure_operation_id(std::string_view operation_id) {
    std::string text = "corvanthel.fresh-identity.closure.v1\n";
    text.append(operation_id);
    text.push_back('\n');
    return "fic_" + sha256_hex(text).substr(0, 48);
}

// Looks at the record alone and not at the clock, so a record past its expires_at still passes as
// long as updated_at is not later than that. Every failed rule gives the same Invalid, without
// saying which one.
FreshIdentityJournalResult<void> validate(const FreshIdentitySeparationRecord& r) {
    using C = FreshIdentitySeparationCheckpoint;
    auto started = rfc3339::parse(r.started_at);
    auto updated = rfc3339::parse(r.updated_at);
    auto expires = rfc3339::parse(r.expires_at);
    // The three parse results come first because && stops at the first false, and the time
    // comparisons further down dereference them. Comparisons of the form (a) == (b) demand both or
    // neither: at Prepared the candidate digest must be empty, and from CandidateProvisioned on it
    // must be there. In the same way a closure id exists exactly from OldAccessClosureRequested
    // on, and a reason exactly with NeedsIntervention.
    const bool sound =
        started && updated && expires && r.contract == fresh_identity_journal_contract &&
        fresh_identity_identifier(r.operation_id) &&
        fresh_identity_identifier(r.old_app_instance_id) &&
        fresh_identity_identifier(r.candidate_app_instance_id) &&
        r.candidate_app_instance_id != r.old_app_instance_id &&
        fresh_identity_digest(r.old_principal_digest) &&
        separation_pairs_sound(r.selected_copy_scopes) && separation_pairs_sound(r.copy_receipts) &&
        std::ranges::all_of(
            r.copy_receipts,
            [](const Receipt& c) { return fresh_identity_digest(c.receipt_digest); }) &&
        started->instant <= updated->instant && updated->instant <= expires->instant &&
        expires->instant - started->instant <= separation_lifetime &&
        (r.status == FreshIdentitySeparationStatus::Completed) ==
            (r.checkpoint == C::ActiveSwitched) &&
        (r.status == FreshIdentitySeparationStatus::NeedsIntervention) ==
            !r.attention_reason.empty() &&
        (r.attention_reason.empty() ||
         std::ranges::find(separation_reason_words, r.attention_reason) !=
             separation_reason_words.end()) &&
        (r.checkpoint == C::Prepared) == r.candidate_principal_digest.empty() &&
        (r.candidate_principal_digest.empty() ||
         fresh_identity_digest(r.candidate_principal_digest)) &&
        (r.checkpoint < C::OldAccessClosureRequested) == r.closure_operation_id.empty() &&
        (r.closure_operation_id.empty() || fresh_identity_identifier(r.closure_operation_id));
    if (!sound) {
        return std::unexpected(separation_invalid);
    }
    // Before this checkpoint a receipt would claim a copy that the record does not yet show as
    // done. The < relies on the enumerators following the order of the steps.
    if (r.checkpoint < C::SelectedDataCopied) {
        if (!r.copy_receipts.empty()) {
            return std::unexpected(separation_invalid);
        }
        return {};
    }
    // Sets make the comparison independent of list order. Repeated pairs were refused above, so
    // equal sets mean exactly one receipt for each selected scope and none for anything else.
    std::set<std::pair<std::string, std::string>> selected;
    std::set<std::pair<std::string, std::string>> received;
    for (const auto& s : r.selected_copy_scopes) {
        selected.emplace(s.owner_family, s.category);
    }
    for (const auto& c : r.copy_receipts) {
        received.emplace(c.owner_family, c.category);
    }
    if (selected != received) {
        return std::unexpected(separation_invalid);
    }
    return {};
}

std::string write_record_text(const FreshIdentitySeparationRecord& record) {
    // Every text of a record that passed validate is ASCII, so this cannot fail.
    return json::write_compact(separation_record_schema().write(record)).value_or(std::string{});
}

// Checks names and types only; load calls validate on the result before handing it out.
std::expected<FreshIdentitySeparationRecord, json::JsonError>
read_record_text(std::string_view text) {
    return separation_record_schema().read_text(text);
}

json::DecodeResult decode_json(const json::Value& value, FreshIdentitySeparationStatus& out) {
    return decode_separation_word(value, separation_status_words, out, "separation status");
}
json::DecodeResult decode_json(const json::Value& value, FreshIdentitySeparationCheckpoint& out) {
    return decode_separation_word(value, separation_checkpoint_words, out, "separation checkpoint");
}
json::DecodeResult decode_json(const json::Value& value, FreshIdentityCopyScope& out) {
    return separation_scope_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, FreshIdentityCopyReceipt& out) {
    return separation_receipt_schema().read_into(value, out);
}
// JSON carries the word and not the number, so stored text does not depend on how the enumerators
// are numbered.
json::OrderedValue encode_json(FreshIdentitySeparationStatus status) {
    return std::string(status_text(status));
}
json::OrderedValue encode_json(FreshIdentitySeparationCheckpoint checkpoint) {
    return std::string(checkpoint_text(checkpoint));
}
json::OrderedValue encode_json(const FreshIdentityCopyScope& scope) {
    return separation_scope_schema().write(scope);
}
json::OrderedValue encode_json(const FreshIdentityCopyReceipt& receipt) {
    return separation_receipt_schema().write(receipt);
}

} // namespace corvanthel
