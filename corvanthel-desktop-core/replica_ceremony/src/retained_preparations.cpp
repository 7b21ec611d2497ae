/*
 * Reserves approved preparations in the ceremony ledger, then lists them and hands them back to
 * the binding and context they were made for. A reservation is matched against an approved
 * ceremony and stored under its operation digest; later lookups by that key run one locked pass
 * that reads the ledger, checks ownership, acts on the record and writes. A reserved preparation
 * joins such a lookup to a peer consent, which is checked again at each use. Storing an
 * observation ends the release of the preparation body, while the receipt request stays available
 * through the plain lookup. Listings authenticate the approval inside a record again before
 * reporting it.
 */
#include "corvanthel/replica_ceremony/retained_preparations.hpp"

#include "corvanthel/foundation/passed_checks.hpp"
#include "corvanthel/replica_ceremony/ceremony_authentication.hpp"
#include "corvanthel/replica_ceremony/preparation_request.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"

#include <algorithm>
#include <set>

namespace corvanthel {
namespace {

// One mismatch error covers an absent key, a wrong role, a missing consent and a full ledger
// alike, so callers cannot tell from it which check refused.
std::unexpected<DesktopCoreError> preparation_refused() {
    return std::unexpected(replica::mismatch());
}

// The preparation's approval for its role, or null when it has none.
json::Value own_approval(const PreparationRecord& record, std::string_view role) {
    // The member name is built from the role, so "source" reads `sourceApproval` and "target"
    // reads `targetApproval`.
    const json::Value* approval = json::member(record.body, std::string(role) + "Approval");
    return approval ? *approval : json::Value();
}

// Derived from the last stored observation and the clock, so expiry shows here without any write
// to the record. With `expires_at` 1000, a "prepared" observation reads "prepared" at second 999
// and "expired" at 1000. Without an observation, or without a lifecycle text in it, the word is
// "unknown".
std::string status_word(const PreparationRecord& record, rfc3339::Instant now) {
    const std::string* lifecycle = record.observation.is_null()
                                       ? nullptr
                                       : replica::text_member(record.observation, "lifecycle");
    if (!lifecycle) {
        return "unknown";
    }
    if (*lifecycle == "prepared") {
        return replica::unix_seconds(now) < record.expires_at ? "prepared" : "expired";
    }
    // Other lifecycles pass through as they were observed; the expiry time does not change them.
    return *lifecycle;
}

// An authenticated scope can still name another family, lane or role than the binding's. The full
// listing skips such a record, while the listing for one ceremony refuses.
bool scope_is_local(const AuthenticatedScope& scope, const ReplicaEnrollmentBinding& binding) {
    return scope.runtime_family_id == binding.runtime_family_id &&
           scope.runtime_network_lane_id == binding.runtime_network_lane_id &&
           scope.role == local_role(binding);
}

// Looks the key up under the lock, checks it belongs to the caller, lets
// `change` act on it and writes the ledger with a new `observedAt`.
template <class Change>
auto with_retained(const ReplicaCeremonyJournal& journal, const std::string& key,
                   const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                   rfc3339::Instant now, Change change)
    -> decltype(change(std::declval<PreparationRecord&>())) {
    // The guard lives until the function returns, so the read, the change and the write form one
    // step for others that take this lock.
    auto guard = journal.lock();
    if (!guard) {
        return std::unexpected(guard.error());
    }
    auto ledger = journal.read(now);
    if (!ledger) {
        return std::unexpected(ledger.error());
    }
    auto found = ledger->preparations.find(key);
    if (found == ledger->preparations.end()) {
        return preparation_refused();
    }
    // Ownership is settled before `change` sees the record, so the callbacks below need no check
    // of their own.
    if (auto ours = found->second.selected(binding, context); !ours) {
        return std::unexpected(ours.error());
    }
    // `change` gets a reference into the ledger just read, so its edits are what the write below
    // stores. If it fails, the function returns before that write and the edits vanish with the
    // local ledger.
    auto changed = change(found->second);
    if (!changed) {
        return changed;
    }
    // Plain lookups write here too, so a failed write fails even a call that changed nothing in
    // the record.
    if (auto written = journal.stamp_and_write(*ledger, now); !written) {
        return std::unexpected(written.error());
    }
    return changed;
}

} // namespace

std::expected<PreparationRecord, DesktopCoreError>
JournalPreparationLookup::record(const ReplicaEnrollmentBinding& binding,
                                 const ActorAppContext& context, rfc3339::Instant now) const {
    // The record is returned by value, so the caller holds a snapshot that outlives the lock and
    // does not follow later changes to the ledger.
    return with_retained(
        journal_, key_, binding, context, now,
        [](PreparationRecord& r) -> std::expected<PreparationRecord, DesktopCoreError> {
            return r;
        });
}

std::expected<json::Value, DesktopCoreError>
JournalPreparationLookup::request(const ReplicaEnrollmentBinding& binding,
                                  const ActorAppContext& context, rfc3339::Instant now) const {
    auto r = record(binding, context, now);
    if (!r) {
        return std::unexpected(r.error());
    }
    // Built from fields of the retained record, without looking at its observation, so the same
    // receipt can be asked for again after an answer has been stored.
    return json::Value{{"contract", receipt_request_contract},
                       {"enrollmentId", r->enrollment_id},
                       {"intentId", r->intent_id},
                       {"approvedIntentHash", r->intent_hash},
                       {"operationDigest", r->operation_digest}};
}

std::expected<LocalPreparationObservation, DesktopCoreError>
JournalPreparationLookup::observe(std::string_view answer, const ReplicaEnrollmentBinding& binding,
                                  const ActorAppContext& context, rfc3339::Instant now) const {
    return with_retained(
        journal_, key_, binding, context, now,
        [&](PreparationRecord& r) -> std::expected<LocalPreparationObservation, DesktopCoreError> {
            // The answer is first read against this record and the time; only an answer that
            // passes is kept. On either failure the earlier observation stays in the ledger.
            auto observed = r.parse_observation(answer, now);
            if (!observed) {
                return std::unexpected(observed.error());
            }
            auto whole = replica::parse(answer);
            if (!whole) {
                return std::unexpected(whole.error());
            }
            // The whole answer is kept, not the typed result, because `status_word` later reads
            // `lifecycle` from it. It replaces any earlier observation, and from here on the
            // reserved preparation no longer gives out its body.
            r.observation = std::move(*whole);
            return observed;
        });
}

std::expected<std::pair<ReplicaEnrollmentBinding, ReplicaEnrollmentBinding>, DesktopCoreError>
JournalPreparationLookup::reconstruction_bindings(const ReplicaEnrollmentBinding& binding,
                                                  const ActorAppContext& context,
                                                  rfc3339::Instant now) const {
    auto r = record(binding, context, now);
    if (!r) {
        return std::unexpected(r.error());
    }
    // Only a preparation held in the target role yields the pair; a source record is refused even
    // for its owner.
    if (r->role != "target") {
        return preparation_refused();
    }
    // A missing candidate, a candidate without `binding` and a binding that cannot be read all
    // come back as nullopt, which the check below turns into one refusal.
    const auto binding_of = [&](const char* name) -> std::optional<ReplicaEnrollmentBinding> {
        const json::Value* candidate = json::member(r->body, name);
        const json::Value* value = candidate ? json::member(*candidate, "binding") : nullptr;
        if (!value) {
            return std::nullopt;
        }
        auto read = read_replica_enrollment_binding(*value);
        return read ? std::optional(std::move(*read)) : std::nullopt;
    };
    auto source = binding_of("sourceCandidate");
    auto target = binding_of("targetCandidate");
    // The target candidate in the body must equal the caller's binding as a whole. The returned
    // pair is source first, target second; both have the same type, so a swap would still compile.
    if (!source || !target || *target != binding) {
        return preparation_refused();
    }
    return std::pair{std::move(*source), std::move(*target)};
}

std::expected<json::Value, DesktopCoreError>
JournalReservedPreparation::request(const ReplicaEnrollmentBinding& binding,
                                    const ActorAppContext& context, rfc3339::Instant now) const {
    // `resume_preparation` passes on its caller's pointer without testing it, so a null consent is
    // caught here.
    if (!consent_) {
        return preparation_refused();
    }
    // The consent is checked against the present binding, context and time before the ledger is
    // locked, so a consent that fails leaves the ledger without a new stamp.
    if (auto current = consent_->check_current(binding, context, now); !current) {
        return std::unexpected(current.error());
    }
    auto r = lookup_.record(binding, context, now);
    if (!r) {
        return std::unexpected(r.error());
    }
    // The evidence is judged again at this `now`; having passed at reservation does not carry over
    // to a later request.
    auto judged = preparation_evidence(r->body, r->role, now);
    if (!judged) {
        return std::unexpected(judged.error());
    }
    // The body must carry the very proposal the consent was given for, and no answer may have been
    // stored yet. After one successful `observe`, this call refuses.
    if (judged->proposal != consent_->proposal() || !r->observation.is_null()) {
        return preparation_refused();
    }
    // `r` is this call's own copy, so moving the body out leaves the ledger's record whole.
    return std::move(r->body);
}

std::expected<LocalPreparationObservation, DesktopCoreError>
JournalReservedPreparation::observe(std::string_view answer,
                                    const ReplicaEnrollmentBinding& binding,
                                    const ActorAppContext& context, rfc3339::Instant now) const {
    if (!consent_) {
        return preparation_refused();
    }
    if (auto current = consent_->check_current(binding, context, now); !current) {
        return std::unexpected(current.error());
    }
    // Unlike `request`, this neither judges the evidence again nor minds an earlier observation,
    // so a preparation can be observed repeatedly while its consent is current.
    return lookup_.observe(answer, binding, context, now);
}

std::expected<JournalReservedPreparation, DesktopCoreError>
reserve_preparation(const ReplicaCeremonyJournal& journal, const CeremonyHandle& handle,
                    ReplicaPreparationSubmission submission,
                    const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                    rfc3339::Instant now) {
    if (!submission.consent) {
        return preparation_refused();
    }
    if (auto current = submission.consent->check_current(binding, context, now); !current) {
        return std::unexpected(current.error());
    }
    // Refers into the by-value `submission`. The callback below fills in the record and moves it
    // away, so after that only `submission.consent` may still be used.
    PreparationRecord& record = submission.record;
    if (auto ours = record.selected(binding, context); !ours) {
        return std::unexpected(ours.error());
    }
    auto key = journal.with_ceremony(
        handle, binding, now,
        [&](CeremonyLedger& ledger,
            const CeremonyRecord& ceremony) -> std::expected<std::string, DesktopCoreError> {
            // The ceremony must be approved, and its stored approval must equal the one the record
            // carries for its own role. This ties the preparation to the handle the caller named.
            if (ceremony.state != CeremonyState::Approved || !ceremony.approval ||
                !json::same_value(*ceremony.approval, own_approval(record, record.role))) {
                return preparation_refused();
            }
            // The operation digest is the key, so one operation is reserved at most once; a second
            // attempt is refused and does not replace the first.
            std::string key = record.operation_digest;
            // The size is tested before the insertion, so the last accepted record brings the
            // count to exactly `ceremony_record_limit`.
            if (ledger.preparations.contains(key) ||
                ledger.preparations.size() >= ceremony_record_limit) {
                return preparation_refused();
            }
            auto reserved_at = millis(now);
            if (!reserved_at) {
                return std::unexpected(reserved_at.error());
            }
            // Set before `validate`, so the record is checked in the form in which it is stored.
            record.reserved_at = *reserved_at;
            if (auto valid = record.validate(key, now); !valid) {
                return std::unexpected(valid.error());
            }
            ledger.preparations.emplace(key, std::move(record));
            // No key is returned unless this write succeeds, so the caller gets a reserved
            // preparation only for a record that was stored.
            if (auto written = journal.stamp_and_write(ledger, now); !written) {
                return std::unexpected(written.error());
            }
            return key;
        });
    if (!key) {
        return std::unexpected(key.error());
    }
    return JournalReservedPreparation(JournalPreparationLookup(journal, std::move(*key)),
                                      std::move(submission.consent));
}

std::expected<std::vector<PreparationSummary>, DesktopCoreError>
preparation_list(const ReplicaCeremonyJournal& journal, const ReplicaEnrollmentBinding& binding,
                 const ActorAppContext& context, rfc3339::Instant now) {
    if (auto ours = selected(binding, context); !ours) {
        return std::unexpected(ours.error());
    }
    auto guard = journal.lock();
    if (!guard) {
        return std::unexpected(guard.error());
    }
    auto ledger = journal.read(now);
    if (!ledger) {
        return std::unexpected(ledger.error());
    }
    // Computed once, since it is compared with each record of this account.
    const std::string current_context = context_digest(context);
    std::vector<PreparationSummary> out;
    for (const auto& [key, record] : ledger->preparations) {
        // Records of another actor, principal or app instance are passed over before their content
        // is examined, so a broken one among them cannot fail this listing.
        if (record.local.actor_ref != binding.actor_ref ||
            record.local.principal_id != binding.principal_id ||
            record.local.app_instance_id != binding.app_instance_id) {
            continue;
        }
        // Made under an earlier binding or account-space revision: left out
        // like another account's, so one stale record cannot lock the listing.
        if (record.local != binding || record.context_digest != current_context) {
            continue;
        }
        // From here the record is this binding's own, and content that is missing or unreadable
        // fails the whole listing instead of being skipped.
        const json::Value approval = own_approval(record, record.role);
        const json::Value* request = json::member(approval, "request");
        const json::Value* intent_value = request ? json::member(*request, "intent") : nullptr;
        if (!intent_value) {
            return preparation_refused();
        }
        auto intent = read_signing_intent(*intent_value);
        if (!intent) {
            return preparation_refused();
        }
        const auto created = rfc3339::parse(intent->created_at);
        const auto expires = rfc3339::parse(intent->expires_at);
        if (!created || !expires) {
            return preparation_refused();
        }
        // The approval is put into the shape of an approved ceremony so that the ceremony checks
        // can judge it. The handle has an empty id, because there is no ceremony behind it here;
        // its digest and the two times are taken from the request and its intent.
        const CeremonyRecord check{.handle = {"", replica::digest(*request)},
                                   .account = account(binding),
                                   .request = *request,
                                   .created_at = replica::unix_millis(created->instant),
                                   .expires_at = replica::unix_millis(expires->instant),
                                   .state = CeremonyState::Approved,
                                   .approval = approval};
        // Made from the preparation and the binding alone.
        const auto* read = as_read(*ledger, key, record);
        // With an `as_read` entry, the scope comes through `remembered_scope`, under a key made of
        // the word "preparation" and the entry's text. Ceremonies use their text alone, so the two
        // kinds of key are built differently. Without an entry the record is authenticated
        // directly.
        auto scope = read ? remembered_scope(check_key({"preparation", read->text}), check, binding,
                                             context, now)
                          : authenticated_scope(check, binding, context, now);
        if (!scope) {
            return std::unexpected(scope.error());
        }
        if (!scope_is_local(*scope, binding)) {
            continue;
        }
        if (auto ours = record.selected(binding, context); !ours) {
            return std::unexpected(ours.error());
        }
        out.push_back({key, record.role, status_word(record, now), record.expires_at});
    }
    // Listing stamps the ledger as well. The error returns above come before this, so a listing
    // that fails leaves the stored ledger as it was.
    if (auto written = journal.stamp_and_write(*ledger, now); !written) {
        return std::unexpected(written.error());
    }
    return out;
}

std::expected<JournalPreparationLookup, DesktopCoreError>
preparation_lookup(const ReplicaCeremonyJournal& journal, std::string_view key,
                   const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                   rfc3339::Instant now) {
    JournalPreparationLookup lookup(journal, std::string(key));
    // The record is fetched once and dropped, so a lookup is returned only for a key that exists
    // and belongs to the caller. Later calls on the lookup repeat that check.
    if (auto r = lookup.record(binding, context, now); !r) {
        return std::unexpected(r.error());
    }
    return lookup;
}

std::expected<JournalReservedPreparation, DesktopCoreError>
resume_preparation(const ReplicaCeremonyJournal& journal, std::string_view key,
                   std::shared_ptr<const ConfirmedPeerConsent> consent,
                   const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                   rfc3339::Instant now) {
    auto lookup = preparation_lookup(journal, key, binding, context, now);
    if (!lookup) {
        return std::unexpected(lookup.error());
    }
    JournalReservedPreparation reserved(std::move(*lookup), std::move(consent));
    // Run for its checks alone; the body is thrown away. A null or outdated consent, a different
    // proposal or an already stored observation therefore stops the resume here.
    if (auto body = reserved.request(binding, context, now); !body) {
        return std::unexpected(body.error());
    }
    return reserved;
}

std::expected<std::vector<PreparationSummary>, DesktopCoreError>
preparation_list_for_ceremony(const ReplicaCeremonyJournal& journal, const CeremonyHandle& handle,
                              const ReplicaEnrollmentBinding& binding,
                              const ActorAppContext& context, rfc3339::Instant now) {
    if (auto ours = selected(binding, context); !ours) {
        return std::unexpected(ours.error());
    }
    auto belonging = journal.with_ceremony(
        handle, binding, now,
        [&](CeremonyLedger& ledger, const CeremonyRecord& ceremony)
            -> std::expected<std::set<std::string>, DesktopCoreError> {
            if (ceremony.state != CeremonyState::Approved || !ceremony.approval) {
                return preparation_refused();
            }
            const auto* read = as_read(ledger, handle.id, ceremony);
            auto scope = read ? remembered_scope(read->text, ceremony, binding, context, now)
                              : authenticated_scope(ceremony, binding, context, now);
            if (!scope) {
                return std::unexpected(scope.error());
            }
            // The caller named this ceremony, so a foreign scope is refused instead of giving an
            // empty list.
            if (!scope_is_local(*scope, binding)) {
                return preparation_refused();
            }
            std::set<std::string> keys;
            // A preparation belongs to the ceremony when its role matches and its whole approval
            // is the same JSON value; the record holds no ceremony handle to compare.
            for (const auto& [key, record] : ledger.preparations) {
                if (record.role == scope->role &&
                    json::same_value(own_approval(record, scope->role), *ceremony.approval)) {
                    keys.insert(key);
                }
            }
            return keys;
        });
    if (!belonging) {
        return std::unexpected(belonging.error());
    }
    // Called after `with_ceremony` has returned, because it takes the journal's lock itself. The
    // ledger is thus read twice, and a summary is kept only if its key turned up in both passes.
    auto all = preparation_list(journal, binding, context, now);
    if (!all) {
        return std::unexpected(all.error());
    }
    std::vector<PreparationSummary> out;
    for (PreparationSummary& summary : *all) {
        if (belonging->contains(summary.key)) {
            out.push_back(std::move(summary));
        }
    }
    return out;
}

std::expected<JournalReservedPreparation, DesktopCoreError> resume_preparation_for_ceremony(
    const ReplicaCeremonyJournal& journal, const CeremonyHandle& handle, std::string_view key,
    std::shared_ptr<const ConfirmedPeerConsent> consent, const ReplicaEnrollmentBinding& binding,
    const ActorAppContext& context, rfc3339::Instant now) {
    auto listed = preparation_list_for_ceremony(journal, handle, binding, context, now);
    if (!listed) {
        return std::unexpected(listed.error());
    }
    // Keeps a caller from resuming, through this ceremony, a preparation that is its own but was
    // approved in another one.
    if (std::ranges::none_of(*listed, [&](const PreparationSummary& s) { return s.key == key; })) {
        return preparation_refused();
    }
    return resume_preparation(journal, key, std::move(consent), binding, context, now);
}

} // namespace corvanthel
