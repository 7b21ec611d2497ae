/*
 * Builds, serialises and checks the record of a reserved preparation. A submission is made by
 * judging a request and deriving its digests, ids and expiry, with the candidates taken from the
 * consent journal and the approvals from the caller. Validation later derives these values again
 * as of the reservation time, remembers passes by key and text, and then checks a stored
 * observation. The same observation check judges a new answer against the record and what was
 * recorded before. The time comes from the caller throughout.
 */
#include "corvanthel/replica_ceremony/preparation_record.hpp"

#include "corvanthel/foundation/passed_checks.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/replica_ceremony/preparation_request.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_peer_consent/peer_consent_journal.hpp"

#include <chrono>
#include <optional>

namespace corvanthel {
namespace {

std::unexpected<DesktopCoreError> record_refused() {
    return std::unexpected(replica::mismatch());
}

const json::Record<PreparationRecord>& preparation_record_table() {
    // Built once and used by both decode_json and encode_json, so one table defines both
    // directions. The names and their order also shape the text that the ledger compares with what
    // it read, and `observation` is the one optional field.
    static const auto record = [] {
        using P = PreparationRecord;
        json::Record<P> r("PreparationRecord");
        r.field("body", &P::body)
            .field("role", &P::role)
            .field("local", &P::local)
            .field("contextDigest", &P::context_digest)
            .field("enrollmentId", &P::enrollment_id)
            .field("operationDigest", &P::operation_digest)
            .field("intentId", &P::intent_id)
            .field("intentHash", &P::intent_hash)
            .field("expiresAt", &P::expires_at)
            .field("reservedAt", &P::reserved_at)
            .field_optional("observation", &P::observation);
        return r;
    }();
    return record;
}

// The `<role><suffix>` member of the body, then its `inner` member.
const json::Value* body_member(const json::Value& body, std::string_view role,
                               std::string_view suffix, std::string_view inner) {
    // With role "source", suffix "Approval" and inner "result" this looks up sourceApproval and
    // then its result. Either one missing gives null.
    const json::Value* outer = json::member(body, std::string(role) + std::string(suffix));
    return outer ? json::member(*outer, inner) : nullptr;
}

// What a record derives from its request, judged as of its reservation.
std::expected<void, DesktopCoreError> reservation_holds(const PreparationRecord& r,
                                                        std::string_view key) {
    // Judging at the reservation time makes the verdict depend on the record and key alone, not on
    // when it is asked. That is what lets validate_read remember a pass.
    auto judged = preparation_evidence(r.body, r.role, replica::from_unix_millis(r.reserved_at));
    if (!judged) {
        return std::unexpected(judged.error());
    }
    // The digest is computed again from the body and role, so a change to either no longer fits
    // the key. Enrollment and expiry must likewise equal those of the judged proposal, not just be
    // well formed.
    if (corvanthel::operation_digest(judged->evidence) != key ||
        r.enrollment_id != judged->proposal.enrollment_id ||
        r.expires_at != judged->proposal.expires_at) {
        return record_refused();
    }
    // The intent is read from the approval of the record's own role, so a record with role
    // "target" looks in targetApproval and not in sourceApproval.
    const json::Value* result_intent = body_member(r.body, r.role, "Approval", "result");
    const json::Value* id = result_intent ? json::member(*result_intent, "intentId") : nullptr;
    const json::Value* hash = result_intent ? json::member(*result_intent, "intentHash") : nullptr;
    if (!id || !id->is_string() || *id != r.intent_id || !hash || !hash->is_string() ||
        *hash != r.intent_hash) {
        return record_refused();
    }
    // The stored binding must be the one in the candidate of the same role. It is encoded and
    // turned into a plain value first, so that both sides are compared as JSON.
    const json::Value* candidate_binding = body_member(r.body, r.role, "Candidate", "binding");
    if (!candidate_binding ||
        !json::same_value(*candidate_binding, json::to_value(encode_json(r.local)))) {
        return record_refused();
    }
    return {};
}

// Records whose reservation passed, by their key and text: room for two full
// ledgers, so the texts a recorded answer replaced make way for the new ones.
PassedChecks<>& passed_preparations() {
    // Holds only the keys of passes and lives as long as the process. A key pushed out costs a new
    // judgement and changes no result.
    static PassedChecks<> passed(64);
    return passed;
}

} // namespace

std::int64_t replica::unix_millis(rfc3339::Instant instant) {
    // Rounds toward the past, also before the epoch: one nanosecond before it gives -1, where a
    // plain cast would give 0 and hide the sign.
    return static_cast<std::int64_t>(
        std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count());
}

rfc3339::Instant replica::from_unix_millis(std::int64_t millis) {
    // Going to the finer nanosecond unit loses nothing, so unix_millis returns the number that was
    // put in here.
    return rfc3339::Instant{
        std::chrono::duration_cast<rfc3339::Nanoseconds>(std::chrono::milliseconds(millis))};
}

json::DecodeResult decode_json(const json::Value& value, PreparationRecord& out) {
    // Fills the fields without comparing them with each other; a decoded record still has to go
    // through validate.
    return preparation_record_table().read_into(value, out);
}

json::OrderedValue encode_json(const PreparationRecord& in) {
    return preparation_record_table().write(in);
}

std::expected<void, DesktopCoreError>
PreparationRecord::selected(const ReplicaEnrollmentBinding& binding,
                            const ActorAppContext& context) const {
    // The digest covers context fields that the direct comparisons leave out, such as the account
    // space revision, so a change there is refused as well. The function name needs its namespace
    // because the member context_digest hides it here.
    if (context.principal_id != binding.principal_id ||
        context.app_instance_id != binding.app_instance_id ||
        context.actor_registration_id != binding.actor_registration_ref ||
        context.application_id != desktop_application_id || binding != local ||
        corvanthel::context_digest(context) != context_digest) {
        return record_refused();
    }
    return {};
}

std::expected<void, DesktopCoreError> PreparationRecord::validate(std::string_view key,
                                                                  rfc3339::Instant now) const {
    // Without a text there is no key for the store of passes, so this form judges the reservation
    // in full on each call.
    return validate_read(key, {}, now);
}

std::expected<void, DesktopCoreError> PreparationRecord::validate_read(std::string_view key,
                                                                       std::string_view text,
                                                                       rfc3339::Instant now) const {
    // Both times are in milliseconds, and a clock that stands before the reservation is refused.
    // `now` is not compared with `expires_at` here, so being past its expiry does not by itself
    // refuse a record.
    const std::int64_t now_ms = replica::unix_millis(now);
    if (reserved_at <= 0 || now_ms <= 0 || now_ms < reserved_at || key != operation_digest) {
        return record_refused();
    }
    // Judged as of the reservation: passed once for this text and key, it passes again.
    std::string checked = text.empty() ? std::string() : check_key({key, text});
    // A remembered key skips the comparison of the fields, so `text` must be the text this record
    // was read from. An empty key means that the store is not used.
    if (checked.empty() || !passed_preparations().find(checked)) {
        if (auto reserved = reservation_holds(*this, key); !reserved) {
            return reserved;
        }
        // Only a pass is kept. A refusal has already returned and will be judged again next time.
        if (!checked.empty()) {
            passed_preparations().remember(std::move(checked));
        }
    }
    if (observation.is_null()) {
        return {};
    }
    // This part depends on `now`, so it stays outside the remembered result. The observation is
    // written out again to go through the same checks as a newly received answer.
    auto observed_text = json::write_compact(observation);
    if (!observed_text) {
        return record_refused();
    }
    if (auto observed = parse_observation(*observed_text, now); !observed) {
        return std::unexpected(observed.error());
    }
    return {};
}

std::expected<LocalPreparationObservation, DesktopCoreError>
PreparationRecord::parse_observation(std::string_view result_text, rfc3339::Instant now) const {
    auto result = replica::parse(result_text);
    if (!result) {
        return std::unexpected(result.error());
    }
    const json::Value& r = *result;
    // Three members with all three names present leaves no room for an unknown one.
    if (!r.is_object() || r.size() != 3 || !r.contains("contract") || !r.contains("receipt") ||
        !r.contains("lifecycle")) {
        return record_refused();
    }
    const std::string* contract = replica::text_member(r, "contract");
    if (!contract || *contract != preparation_result_contract) {
        return record_refused();
    }
    const json::Value& receipt = r.at("receipt");
    if (auto shape =
            replica::exact(receipt, {"contract", "enrollmentId", "operationDigest", "intentId",
                                     "intentHash", "role", "decision", "preparedAt", "expiresAt"});
        !shape) {
        return std::unexpected(shape.error());
    }
    const auto prepared_at = replica::integer(json::member(receipt, "preparedAt"));
    const std::string* lifecycle = replica::text_member(r, "lifecycle");
    if (!prepared_at || !lifecycle) {
        return record_refused();
    }
    const auto text_is = [&](std::string_view name, std::string_view expected) {
        const std::string* text = replica::text_member(receipt, name);
        return text && *text == expected;
    };
    // Ties the receipt to this record: one made for another operation, intent or role is refused
    // even if it is well formed.
    if (!text_is("contract", prepared_receipt_contract) ||
        !text_is("enrollmentId", enrollment_id) || !text_is("operationDigest", operation_digest) ||
        !text_is("intentId", intent_id) || !text_is("intentHash", intent_hash) ||
        !text_is("role", role) || !text_is("decision", "prepared")) {
        return record_refused();
    }
    const auto receipt_expiry = replica::integer(json::member(receipt, "expiresAt"));
    if (!receipt_expiry || *receipt_expiry != expires_at) {
        return record_refused();
    }
    // The receipt counts in seconds and `reserved_at` in milliseconds, hence the division, which
    // rounds down. With a reservation at 5900 and an expiry of 10, a preparedAt of 5 is accepted,
    // while 4 and 10 are refused; so is one later than the current second.
    if (*prepared_at >= expires_at || *prepared_at < reserved_at / 1000 ||
        *prepared_at > replica::unix_seconds(now)) {
        return record_refused();
    }
    if (*lifecycle != "prepared" && *lifecycle != "revoked" && *lifecycle != "expired") {
        return record_refused();
    }
    // Once an answer is recorded, its receipt may not change. The lifecycle can stay as it is or
    // move from "prepared" to "revoked" or "expired"; from those two there is no way back or
    // across.
    if (!observation.is_null()) {
        const json::Value* recorded_receipt = json::member(observation, "receipt");
        if (!recorded_receipt || !json::same_value(*recorded_receipt, receipt)) {
            return record_refused();
        }
        const std::string* recorded = replica::text_member(observation, "lifecycle");
        if (!recorded || (*recorded != "prepared" && *recorded != *lifecycle)) {
            return record_refused();
        }
    }
    return LocalPreparationObservation{*lifecycle, receipt};
}

std::expected<ReplicaPreparationSubmission, DesktopCoreError> ReplicaPreparationSubmission::create(
    std::shared_ptr<const ConfirmedPeerConsent> consent, const json::Value& source_candidate,
    const json::Value& target_candidate, const json::Value& source_approval,
    const json::Value& target_approval, std::string local_role, ReplicaEnrollmentBinding local,
    const ActorAppContext& context, rfc3339::Instant now) {
    // These are the five names that preparation_evidence demands. It also checks their number, so
    // adding a member here would make it refuse the request.
    json::Value request{{"contract", prepare_request_contract},
                        {"sourceCandidate", source_candidate},
                        {"targetCandidate", target_candidate},
                        {"sourceApproval", source_approval},
                        {"targetApproval", target_approval}};
    auto judged = preparation_evidence(request, local_role, now);
    if (!judged) {
        return std::unexpected(judged.error());
    }
    const json::Value* result = body_member(request, local_role, "Approval", "result");
    const json::Value* id = result ? json::member(*result, "intentId") : nullptr;
    const json::Value* hash = result ? json::member(*result, "intentHash") : nullptr;
    if (!id || !id->is_string() || !hash || !hash->is_string()) {
        return record_refused();
    }
    // Uses the same instant as the judgement above. A value of zero or less is refused now because
    // validate_read would refuse the record later.
    const std::int64_t reserved_at = replica::unix_millis(now);
    if (reserved_at <= 0) {
        return record_refused();
    }
    // The request and role are moved only after the judgement and lookups that needed them. A null
    // observation stands for no answer yet, and validate_read then stops after the reservation.
    PreparationRecord record{.body = std::move(request),
                             .role = std::move(local_role),
                             .local = std::move(local),
                             .context_digest = corvanthel::context_digest(context),
                             .enrollment_id = judged->proposal.enrollment_id,
                             .operation_digest = operation_digest(judged->evidence),
                             .intent_id = id->get<std::string>(),
                             .intent_hash = hash->get<std::string>(),
                             .expires_at = judged->proposal.expires_at,
                             .reserved_at = reserved_at,
                             .observation = nullptr};
    return ReplicaPreparationSubmission{std::move(consent), std::move(record)};
}

std::expected<ReplicaPreparationSubmission, DesktopCoreError>
prepare_submission(const JournalConfirmedPeerConsent& consent, std::string_view source_approval,
                   std::string_view target_approval, const ReplicaEnrollmentBinding& binding,
                   const ActorAppContext& context, rfc3339::Instant now) {
    // The approvals are verified before the journal is accessed, so a refused pair returns without
    // reaching it.
    if (auto verified =
            consent.verify_pair(source_approval, target_approval, binding, context, now);
        !verified) {
        return std::unexpected(verified.error());
    }
    // The callback can return only success or an error, so the submission leaves it through this
    // variable.
    std::optional<ReplicaPreparationSubmission> made;
    auto done =
        ReplicaPeerConsentJournal::at(consent.journal())
            .access(now, [&](PeerConsentLedger& ledger) -> std::expected<void, DesktopCoreError> {
                // The consent is looked up by handle, binding and context, so the candidates below
                // come from the journal's record and not from the caller.
                auto record =
                    peer_consent_record(ledger.records, consent.handle(), binding, context);
                if (!record) {
                    return std::unexpected(record.error());
                }
                auto both = ordered_record(**record);
                if (!both) {
                    return std::unexpected(both.error());
                }
                auto source = replica::parse(source_approval);
                if (!source) {
                    return std::unexpected(source.error());
                }
                auto target = replica::parse(target_approval);
                if (!target) {
                    return std::unexpected(target.error());
                }
                // The submission gets its own copy of the consent, so it does not depend on the
                // caller's object staying alive. The same `now` serves the verification, the
                // journal and the reservation.
                auto submission = ReplicaPreparationSubmission::create(
                    std::make_shared<JournalConfirmedPeerConsent>(consent),
                    candidate_value(both->source), candidate_value(both->target), *source, *target,
                    consent.local_role(), binding, context, now);
                if (!submission) {
                    return std::unexpected(submission.error());
                }
                made.emplace(std::move(*submission));
                return {};
            });
    if (!done) {
        return std::unexpected(done.error());
    }
    // Filled by this point, since the callback's only success return comes right after emplace and
    // a failed access has already returned.
    return std::move(*made);
}

} // namespace corvanthel
